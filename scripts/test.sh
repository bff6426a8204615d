#!/bin/sh
# Installs what is missing, builds with the test preset and runs the whole
# test suite under Wine, on an Xvfb display when none is given, side by side
# (those that share the desktop one after the other).
set -eu
cd "$(dirname "$0")/.."
sh scripts/build.sh test
jobs=$(nproc)
# The end-to-end suites spend most of their time waiting on the network and
# on timers: on a machine of few cores, two of them to a core. The fuzzers
# and the release builds, which keep their cores busy, count as two each
# (tests/CMakeLists.txt).
[ "$jobs" -ge 4 ] || jobs=$((jobs * 2))
if [ -z "${DISPLAY:-}" ]; then
  exec sh tests/support/xvfb.sh ctest --preset test -j"$jobs"
fi
exec ctest --preset test -j"$jobs"
