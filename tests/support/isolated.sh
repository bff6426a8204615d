#!/bin/sh
# Runs one end-to-end suite apart from the others, so that the suites can
# run side by side: a Wine prefix of its own (a copy of the build tree's,
# its large system folders linked, not copied), an Xvfb display of its own
# (tests/support/xvfb.sh), and a network namespace of its own, where the
# updater's built-in server port and every helper server's port are the
# suite's alone, with a second name for loopback, cdn.stoneleaf.test (a
# server of another name), in /etc/hosts for the suite alone.
#   isolated.sh BASE_PREFIX WORK_DIR command [args...]
# Everything the suite's Wine started ends with it. Needs root (for the
# namespace); tests/CMakeLists.txt runs the suites one after another where
# that is not to be had.
set -eu
here=$(cd "$(dirname "$0")" && pwd)

# Inside the namespace (isolated.sh --inside HOSTS command...).
if [ "${1:-}" = --inside ]; then
  hosts=$2
  shift 2
  ip link set lo up
  mount --bind "$hosts" /etc/hosts
  status=0
  sh "$here/xvfb.sh" sh "$here/isolated.sh" --on-display "$@" || status=$?
  wineserver -k 2>/dev/null || true
  exit $status
fi
# On the suite's display (isolated.sh --on-display command...): the copy's
# wineserver, Wine's services and its desktop are started first with none
# of the suite's output, as for the build tree's prefix (wine-prefix.sh): a
# test's Wine program that started them would hand its output pipe on to
# them, and a test reading that pipe would wait until they end, which is
# when the suite ends.
if [ "${1:-}" = --on-display ]; then
  shift
  sh "$here/wine-prefix.sh" "$WINEPREFIX" "${DRIVER_EXE:-}"
  exec "$@"
fi

base=$1
work=$2
shift 2

prefix=$work/prefix
rm -rf "$work"
mkdir -p "$work/e2e"
# Wine writes its registry and the users' folders, never the DLLs it
# installed: those are linked, everything else is copied.
mkdir -p "$prefix/drive_c/windows"
# (The hidden files too: without .update-timestamp Wine would set the
# prefix up again.)
for entry in "$base"/* "$base"/.[!.]* "$base"/drive_c/* "$base"/drive_c/windows/*; do
  [ -e "$entry" ] || [ -L "$entry" ] || continue
  name=${entry#"$base"/}
  case "$name" in
    drive_c|drive_c/windows) continue ;;
    drive_c/windows/system32|drive_c/windows/syswow64|drive_c/windows/winsxs) cp -al "$entry" "$prefix/$name" ;;
    *) cp -a "$entry" "$prefix/$name" ;;
  esac
done
rm -f "$prefix/desktop-holder.pid"

{ cat /etc/hosts; echo "127.0.0.1 cdn.stoneleaf.test"; } > "$work/hosts"

export WINEPREFIX="$prefix" E2E_WORK_DIR="$work/e2e"
exec unshare -n -m sh "$here/isolated.sh" --inside "$work/hosts" "$@"
