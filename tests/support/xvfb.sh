#!/bin/sh
# Runs a command on an Xvfb display of its own, which ends with it:
#   xvfb.sh command [args...]
# Xvfb picks a free display number itself and writes it once it takes
# connections (-displayfd): no two runs can pick the same number, and there
# is no signal to miss between starting the server and waiting for it (a
# wrapper that waits for a signal can wait for ever if the signal came
# first). A server that is not up within 30 s ends the run with its log.
set -eu
dir=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$dir/display" >"$dir/log" 2>&1 &
xvfb=$!
tries=0
until [ -s "$dir/display" ]; do
  if ! kill -0 "$xvfb" 2>/dev/null || [ "$tries" -ge 300 ]; then
    echo "xvfb.sh: Xvfb did not come up within 30 s:" >&2
    cat "$dir/log" >&2
    kill "$xvfb" 2>/dev/null || true
    rm -rf "$dir"
    exit 1
  fi
  sleep 0.1
  tries=$((tries + 1))
done
DISPLAY=:$(cat "$dir/display")
export DISPLAY
status=0
"$@" || status=$?
kill "$xvfb" 2>/dev/null || true
wait "$xvfb" 2>/dev/null || true
rm -rf "$dir"
exit $status
