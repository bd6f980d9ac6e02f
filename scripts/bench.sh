#!/usr/bin/env bash
# Measures every figure of docs/performance.md in one run, for PelnoMCP and
# the three plainest bridges between standard streams and a Unix-domain
# socket: socat (`socat STDIO UNIX-CONNECT:`), OpenBSD netcat (`nc -U`) and
# scripts/bench/relay.cpp. Each runs between a driver playing the assistant
# on its standard streams and a stand-in application on a socket of its own,
# both in scripts/bench/bench.cpp.
#
# A round starts each bridge once and runs, in that one process: an
# initialize (start-up), 2,000 round trips of a 150-byte request (median and
# 99th percentile), the resident memory then, 100,000 pipelined requests,
# 64 requests answered by 4 MiB replies, 640 pipelined 100 KiB request lines,
# one 64 MiB reply line, one 64 MiB request line, the peak memory, and the
# time from closing its input to its exit; its CPU time is that of the whole
# round. Rounds take the bridges in turns, each round starting one later;
# each figure is the median over rounds, and each ratio the helper's median
# over the peer's, from the same run. The same workloads with the driver
# straight on the socket show what the driver and application allow.
#
# Instructions are counted under valgrind's callgrind, each bridge in a fresh
# process per workload: a small and a large amount of the same work, the
# difference divided by the extra work, so start-up and exit drop out; each
# count is the median of several such pairs, as thread timing moves the
# pipelined one by a few hundred instructions.
#
#   bash scripts/bench.sh [--quick] [--rounds N] [--counts N]
#
# The full run (15 rounds, counts the median of 5 pairs) takes about four
# minutes, on 2 cores as on 15; --quick (2 rounds, 1 pair) under one. It prints the
# tables in the page's markdown, with the number of cores, the date and the
# commit.
# Installs what it misses with apt-get, builds the helper with CMake in
# build/, and the driver and relay with g++ in build/bench/.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=15
counts=5
while [ $# -gt 0 ]; do
  case $1 in
    --quick) rounds=2 counts=1 ;;
    --rounds) rounds=${2:?}; shift ;;
    --counts) counts=${2:?}; shift ;;
    *) echo "usage: bash scripts/bench.sh [--quick] [--rounds N] [--counts N]" >&2; exit 2 ;;
  esac
  shift
done

# The helper's build (its CMake project configures the tests too), then the
# peers and callgrind.
missing=()
for p in cmake make g++ pkg-config libplist-dev libgtest-dev libsimdjson-dev python3 socat netcat-openbsd valgrind; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target PelnoMCP >/dev/null
mkdir -p build/bench
g++ -std=c++20 -O2 -pthread -Wall -Wextra -o build/bench/relay scripts/bench/relay.cpp
g++ -std=c++20 -O2 -pthread -Wall -Wextra -o build/bench/bench scripts/bench/bench.cpp

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/Pelno"
# Every wait in the driver has its own deadline; this one bounds the whole.
# The commit the helper was built from, for the page to name beside the date.
commit=$(git describe --always --dirty 2>/dev/null || echo unknown)
timeout --kill-after=10 2700 build/bench/bench --work "$work" --helper "$PWD/build/PelnoMCP" \
  --relay "$PWD/build/bench/relay" --rounds "$rounds" --counts "$counts" --commit "$commit"
