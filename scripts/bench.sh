#!/bin/sh
# Benchmarks the updater under Wine against the loopback server (not part of
# the test suite). BENCH_REPEATS sets the number of runs per row (default 7).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
sh scripts/install-deps.sh
cmake --preset test >/dev/null
cmake --build --preset test -j"$(nproc)" >/dev/null
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1024x768x24" python3 bench/run_bench.py
fi
exec python3 bench/run_bench.py
