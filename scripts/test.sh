#!/usr/bin/env bash
# Builds and runs every test: first the macOS check (every source of the
# macOS build compiled and linked for arm64 and x86_64) and the check of the
# lock rules (the library built with clang's thread-safety analysis, every
# finding an error: a shared variable touched without its mutex, a function
# called holding a mutex it must not hold), then the whole suite
# on a normal build (including the end-to-end test with the official MCP SDK
# client, and the second run of process tests against a helper that sees
# macOS's kernel answers), again on a ThreadSanitizer build and on an
# AddressSanitizer + UndefinedBehaviorSanitizer build; then the fuzz targets:
# their seed corpus, then 90 seconds of fuzzing; last the unit tests and the
# corpus replay built for arm64 and run under qemu (scripts/test-arm64.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

run_suite() {  # build-dir, extra cmake arguments...
  local dir=$1; shift
  echo "=== $dir"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  if ! cmake --build "$dir" -j"$jobs" >"$dir/build.log" 2>&1; then
    cat "$dir/build.log"
    return 1
  fi
  grep -E "warning:" "$dir/build.log" || true
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 300
}

echo "=== macOS check"
bash scripts/check-macos.sh

echo "=== lock rules"
CC=clang CXX=clang++ cmake -S . -B build-locks -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELNO_THREAD_SAFETY=ON \
  -DPELNO_E2E=OFF >/dev/null
cmake --build build-locks -j"$jobs" --target pelno

run_suite build
# Kernels with wide address-space randomisation break ThreadSanitizer's
# memory layout; setarch -R runs the suite without it.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
setarch "$(uname -m)" -R bash -c "set -euo pipefail; $(declare -f run_suite); jobs=$jobs; run_suite build-tsan -DPELNO_SANITIZE=thread -DPELNO_E2E=OFF"
export ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1"
# Built without AVX2, so the 16-byte scanning path that macOS builds use is
# tested too.
run_suite build-asan -DPELNO_SANITIZE=address -DPELNO_E2E=OFF -DPELNO_HOST_HAS_AVX2=OFF
# The fuzz build replays the seeds through every property; the short run
# catches what a change broke near them, scripts/fuzz.sh runs the long campaigns.
CC=clang CXX=clang++ run_suite build-fuzz -DPELNO_FUZZ=ON
bash scripts/fuzz.sh 90
bash scripts/test-arm64.sh
