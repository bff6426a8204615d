#!/bin/sh
# Installs what is missing, builds with the test preset and runs the whole
# test suite under Wine, on an Xvfb display when none is given.
set -eu
cd "$(dirname "$0")/.."
sh scripts/build.sh test
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1024x768x24" ctest --preset test
fi
exec ctest --preset test
