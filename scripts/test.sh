#!/bin/sh
# Installs what is missing, builds with the test preset and runs the whole
# test suite under Wine, on an Xvfb display when none is given, a test per
# core side by side (those that share the desktop one after the other).
set -eu
cd "$(dirname "$0")/.."
sh scripts/build.sh test
jobs=$(nproc)
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1024x768x24" ctest --preset test -j"$jobs"
fi
exec ctest --preset test -j"$jobs"
