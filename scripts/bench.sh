#!/bin/sh
# Benchmarks the updater under Wine against the loopback server (not part of
# the test suite). BENCH_REPEATS sets the number of runs per row (default 7).
set -eu
cd "$(dirname "$0")/.."
sh scripts/build.sh test
# The same updater without its log, for the up-to-date row's pair.
cmake --preset test -B build/bench-nolog -DSTONELEAF_LOG=OFF -DSTONELEAF_TESTS=OFF -DSTONELEAF_NATIVE_TESTS=OFF >/dev/null
cmake --build build/bench-nolog --target StoneleafPatcher -j"$(nproc)" >/dev/null
export BENCH_NOLOG_EXE="$PWD/build/bench-nolog/StoneleafPatcher.exe"
if [ -z "${DISPLAY:-}" ]; then
  exec sh tests/support/xvfb.sh python3 bench/run_bench.py
fi
exec python3 bench/run_bench.py
