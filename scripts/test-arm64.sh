#!/usr/bin/env bash
# Cross-builds the unit tests and the corpus replay for aarch64 Linux and runs
# them under qemu-user: the JSON scanner's NEON path, which Apple silicon
# runs, is otherwise never built or run on these x86-64 machines. The
# process tests are left out: they start the real helper, which would need
# the emulator registered with the kernel (binfmt).
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
dir=build-arm64

# The target's libplist and simdjson come from Debian's arm64 packages, so
# dpkg must know the architecture; the tests run on those packages' C and
# C++ runtime (libc6:arm64, libstdc++6:arm64). libsimdjson-dev is not
# multi-arch: the native one supplies the header (see
# tests/arm64/simdjson-config.cmake).
missing=()
for p in cmake make python3 g++-aarch64-linux-gnu qemu-user googletest libsimdjson-dev \
         libplist-dev:arm64 libsimdjson14:arm64 libc6:arm64 libstdc++6:arm64; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  dpkg --print-foreign-architectures | grep -qx arm64 || dpkg --add-architecture arm64
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # Other builds on the machine may hold the package lock for a while.
  apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}" </dev/null
fi

build() {  # log name, command...
  local log=$dir/$1.log; shift
  if ! "$@" >"$log" 2>&1; then
    cat "$log"
    echo "arm64: failed: $*"
    exit 1
  fi
}

# GoogleTest is built from Debian's sources for the target, once.
mkdir -p "$dir"
gtest=$PWD/$dir/googletest
if [ ! -f "$gtest/install/lib/libgtest.a" ]; then
  echo "=== $dir: GoogleTest for aarch64"
  build gtest-configure cmake -S /usr/src/googletest -B "$gtest" -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/tests/arm64/toolchain.cmake" -DCMAKE_INSTALL_PREFIX="$gtest/install" \
    -DCMAKE_INSTALL_LIBDIR=lib
  build gtest-build cmake --build "$gtest" -j2
  build gtest-install cmake --install "$gtest"
fi

echo "=== $dir"
build configure cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELNO_E2E=OFF \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/tests/arm64/toolchain.cmake" \
  -DCMAKE_PREFIX_PATH="$gtest/install" -Dsimdjson_DIR="$PWD/tests/arm64"
build build cmake --build "$dir" -j2 --target unit_tests fuzz_verdicts
grep -E "warning:" "$dir/build.log" || true

# The vector scans (src/vector_scan.h) must really have taken their NEON
# branches. Only the ASCII skip that UTF-8 checking uses reduces a 16-byte
# vector to its largest byte (vmaxvq_u8, umaxv), and only the run stops
# narrow one by shifting (vshrn_n_u16, shrn); compares on .16b vectors alone
# could come from the compiler vectorizing plain loops.
aarch64-linux-gnu-objdump -d "$dir/CMakeFiles/pelno_parts.dir/src/utf8.cpp.o" >"$dir/utf8.disassembly"
if ! grep -qE "umaxv\s+b[0-9]+, v[0-9]+\.16b" "$dir/utf8.disassembly"; then
  echo "arm64: utf8.cpp was built without its NEON path"
  exit 1
fi
aarch64-linux-gnu-objdump -d "$dir/CMakeFiles/pelno_parts.dir/src/json.cpp.o" >"$dir/json.disassembly"
if ! grep -qE "shrn\s+v[0-9]+\.8b, v[0-9]+\.8h, #4" "$dir/json.disassembly"; then
  echo "arm64: json.cpp was built without its NEON path"
  exit 1
fi

# Emulated code runs several times slower; the deadlines leave room for that.
status=0
echo "=== $dir: unit tests under qemu-aarch64"
timeout 300 qemu-aarch64 "$dir/tests/unit_tests" || { echo "arm64: unit tests failed (status $?)"; status=1; }
echo "=== $dir: corpus replay under qemu-aarch64"
timeout 120 python3 tests/fuzz/replay.py qemu-aarch64 "$dir/tests/fuzz/fuzz_verdicts" tests/fuzz/corpus ||
  { echo "arm64: corpus replay failed (status $?)"; status=1; }
if [ $status -ne 0 ]; then
  echo "arm64: FAILED (unit tests or corpus replay, see above)"
  exit 1
fi
echo "arm64: unit tests and corpus replay passed under qemu-aarch64 ($((SECONDS - start)) s)"
