#!/usr/bin/env bash
# Fuzzes the JSON layer and the line cutting with libFuzzer, ASan and UBSan:
#   bash scripts/fuzz.sh [seconds]     (default 600, shared by the targets)
# Builds build-fuzz with clang, starts from the seed corpus in
# tests/fuzz/corpus and keeps the inputs it learns in build-fuzz/corpus-<target>,
# outside the repository, so the next run goes on from there. An input that
# breaks a property is saved in build-fuzz/findings and makes the status 1:
# once understood it belongs in tests/fuzz/corpus or a unit test, with the fix.
# KEEP_GOING=1 fuzzes on past findings (libFuzzer's fork mode), collecting
# them all, for a campaign while a known fault is still open.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
targets=(fuzz_json fuzz_lines)
per=$(( seconds / ${#targets[@]} ))
[ "$per" -ge 1 ] || per=1
mode=()
[ "${KEEP_GOING:-0}" = 1 ] && mode=(-fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DPELNO_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if ! cmake --build build-fuzz -j"$(nproc)" >build-fuzz/build.log 2>&1; then
  cat build-fuzz/build.log
  exit 1
fi
mkdir -p build-fuzz/findings
touch build-fuzz/findings/.started  # what is newer was found by this run

status=0
for target in "${targets[@]}"; do
  log=build-fuzz/$target.log
  mkdir -p "build-fuzz/corpus-$target"
  echo "=== $target for ${per}s"
  # Deep nesting needs long inputs; -timeout turns a hang into a finding.
  if ! build-fuzz/tests/fuzz/$target "build-fuzz/corpus-$target" tests/fuzz/corpus \
      -dict=tests/fuzz/json.dict -max_total_time="$per" -max_len=65536 -timeout=10 \
      -artifact_prefix="build-fuzz/findings/$target-" -print_final_stats=1 "${mode[@]}" >"$log" 2>&1; then
    status=1
    grep -E -A3 "PROPERTY BROKEN|ERROR:|SUMMARY|Test unit written" "$log" | head -n 30
  fi
  grep -E "^#[0-9]+" "$log" | tail -n 1
  grep -E "stat::(number_of_executed_units|average_exec_per_sec|new_units_added)" "$log" || true
  found=$(find build-fuzz/findings -name "$target-*" -newer build-fuzz/findings/.started | sort)
  if [ -n "$found" ]; then
    status=1
    echo "findings:"
    echo "$found"
  fi
done
exit $status
