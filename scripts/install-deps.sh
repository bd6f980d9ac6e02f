#!/usr/bin/env bash
# Installs the Debian packages that building, the demo and the tests need
# (clang and its runtime libraries for the fuzz build, LLVM's Mach-O tools
# for the macOS check),
# skipping apt-get entirely when they are all there already.
set -euo pipefail
missing=()
for p in cmake make g++ pkg-config libsimdjson-dev libplist-dev libgtest-dev python3 clang libclang-rt-14-dev llvm; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi
