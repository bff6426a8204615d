#!/bin/sh
# Benchmarks the updater under Wine against the loopback server (not part of
# the test suite). BENCH_REPEATS sets the number of runs per row (default 7).
set -eu
cd "$(dirname "$0")/.."
sh scripts/build.sh test
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1024x768x24" python3 bench/run_bench.py
fi
exec python3 bench/run_bench.py
