#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (in build-fuzz/) and runs each for the given
# time, starting from the seed corpus; prints the executions and what each run found.
#
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
#   SECONDS  how long each target runs (default: 60)
#   TARGET   reply, request_head, search_query, record, config_writer, syslog, bulk, otlp_json,
#            otlp_protobuf, loki_json, loki_protobuf (default: all)
# New inputs that reach new code go to build-fuzz/corpus/<target>; a crash is written to
# build-fuzz/findings/<target>/ and ends that target's run. Copy a small, telling input into
# fuzz/corpus/<target>/ to keep it: CTest replays that folder on every test run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(reply request_head search_query record config_writer syslog bulk otlp_json otlp_protobuf loki_json loki_protobuf)

# clang and its runtime (libFuzzer) are needed only here, not by the build or the tests.
scripts/setup.sh clang libclang-rt-dev
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DRAVIX_FUZZ=ON -DRAVIX_TESTS=OFF -DRAVIX_BENCH=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]/#/fuzz_}" >/dev/null

status=0
for target in "${targets[@]}"; do
  corpus=build-fuzz/corpus/$target
  findings=build-fuzz/findings/$target
  mkdir -p "$corpus" "$findings"
  log=build-fuzz/fuzz_$target.log
  set +e
  build-fuzz/fuzz/fuzz_"$target" "$corpus" fuzz/corpus/"$target" -max_total_time="$seconds" \
    -artifact_prefix="$findings/" -print_final_stats=1 >"$log" 2>&1
  result=$?
  set -e
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  found=$(find "$findings" -type f | wc -l)
  printf '%-14s %10s executions in %ss, corpus %s inputs, %s findings%s\n' "$target" "${runs:-?}" \
    "$seconds" "$(find "$corpus" -type f | wc -l)" "$found" \
    "$([ "$result" -ne 0 ] && echo " (exit $result, see $log)")"
  [ "$result" -eq 0 ] || status=1
done
exit $status
