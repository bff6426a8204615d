#!/bin/sh
# The long fuzzing campaign (not part of the test suite): builds the plain
# C++ parts natively with clang, AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs each fuzz target for FUZZ_SECONDS (default 900) or FUZZ_RUNS
# executions, keeping its corpus in build/fuzz/corpus-<target>. Exits non-zero
# when a target finds something; the input is left as build/fuzz/<target>-*.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
out=build/fuzz
cmake -S tests/native -B "$out" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$out" -j"$(nproc)" >/dev/null
found=0
for target in decoder roundtrip signature tagreader logline proxylist; do
  mkdir -p "$out/corpus-$target"
  limit="-max_total_time=${FUZZ_SECONDS:-900}"
  [ -n "${FUZZ_RUNS:-}" ] && limit="-runs=$FUZZ_RUNS"
  echo "== $target"
  if ! "$out/${target}_fuzz" "$limit" -timeout=10 -print_final_stats=1 -artifact_prefix="$out/$target-" \
      "$out/corpus-$target" "tests/fuzz/corpus/$target" >"$out/$target.log" 2>&1; then
    found=1
  fi
  grep -E "^(Done|stat::number_of_executed_units|stat::average_exec_per_sec|SUMMARY)" "$out/$target.log" || true
done
exit $found
