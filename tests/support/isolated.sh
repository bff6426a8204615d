#!/bin/sh
# Runs one end-to-end suite apart from the others, so that the suites can
# run side by side: a Wine prefix of its own (a copy of the build tree's,
# its large system folders linked, not copied), an Xvfb display of its own,
# and a network namespace of its own, where the updater's built-in server
# port and every helper server's port are the suite's alone, with a second
# name for loopback, cdn.stoneleaf.test (a server of another name), in
# /etc/hosts for the suite alone.
#   isolated.sh BASE_PREFIX WORK_DIR DISPLAY_NUMBER command [args...]
# Everything the suite's Wine started ends with it. Needs root (for the
# namespace); tests/CMakeLists.txt runs the suites one after another where
# that is not to be had.
set -eu
base=$1
work=$2
display=$3
shift 3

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

# A display left locked by a suite that was killed is taken over.
lock=/tmp/.X$display-lock
if [ -f "$lock" ] && ! kill -0 "$(tr -d ' ' < "$lock")" 2>/dev/null; then
  rm -f "$lock" "/tmp/.X11-unix/X$display"
fi

{ cat /etc/hosts; echo "127.0.0.1 cdn.stoneleaf.test"; } > "$work/hosts"

export WINEPREFIX="$prefix" E2E_WORK_DIR="$work/e2e"
exec unshare -n -m sh -c '
  ip link set lo up
  mount --bind "$2" /etc/hosts
  display=$1
  shift 2
  status=0
  xvfb-run -n "$display" -s "-screen 0 1024x768x24" "$@" || status=$?
  wineserver -k 2>/dev/null || true
  exit $status' isolated "$display" "$work/hosts" "$@"
