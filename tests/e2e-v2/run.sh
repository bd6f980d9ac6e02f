#!/usr/bin/env bash
# Runs the end-to-end test of PelnoMCP with the official MCP TypeScript SDK v2
# client, which speaks both the 2025 revisions and 2026-07-28.
# usage: tests/e2e-v2/run.sh /abs/path/to/PelnoMCP
set -euo pipefail

if [ "$#" -ne 1 ]; then
    echo "usage: $0 PELNO_BIN (absolute path)" >&2
    exit 2
fi
case "$1" in
    /*) ;;
    *) echo "$0: not an absolute path: $1" >&2; exit 2 ;;
esac
if [ ! -x "$1" ]; then
    echo "$0: not an executable file: $1" >&2
    exit 2
fi

cd "$(dirname "${BASH_SOURCE[0]}")"

# Both steps have a deadline of their own, together under the four minutes
# ctest gives this test, so a stalled registry or a hung helper fails the run
# with a message here instead of being killed silently; the test file also
# puts a deadline on every step. Nothing reads standard input.
status=0
timeout 150 npm ci --no-audit --no-fund --loglevel=error </dev/null >/dev/null || status=$?
if [ "$status" -ne 0 ]; then
    [ "$status" -eq 124 ] && echo "$0: npm ci did not finish within 150 s" >&2
    echo "$0: npm ci failed (status $status)" >&2
    exit "$status"
fi
PELNO_BIN="$1" timeout 80 \
    node --test --test-timeout=70000 sdk_v2_e2e.test.mjs </dev/null || status=$?
[ "$status" -eq 124 ] && echo "$0: the node test run did not finish within 80 s" >&2
exit "$status"
