#!/usr/bin/env bash
# Builds PelnoMCP and the stand-in application, then runs one visible session.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target PelnoMCP pelno-sim >/dev/null
python3 scripts/demo.py build
