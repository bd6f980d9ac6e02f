#!/usr/bin/env bash
# Runs the end-to-end test of PelnoMCP with the official MCP TypeScript SDK.
# usage: tests/e2e/run.sh /abs/path/to/PelnoMCP /abs/path/to/pelno-sim [TEST_FILE]
# TEST_FILE is one of the *.test.mjs beside this script (default sdk_e2e.test.mjs).
set -euo pipefail

if [ "$#" -lt 2 ] || [ "$#" -gt 3 ]; then
    echo "usage: $0 PELNO_BIN PELNO_SIM [TEST_FILE] (absolute paths)" >&2
    exit 2
fi
test_file="${3:-sdk_e2e.test.mjs}"
case "$test_file" in
    *.test.mjs) ;;
    *) echo "$0: not a test file: $test_file" >&2; exit 2 ;;
esac
for binary in "$1" "$2"; do
    case "$binary" in
        /*) ;;
        *) echo "$0: not an absolute path: $binary" >&2; exit 2 ;;
    esac
    if [ ! -x "$binary" ]; then
        echo "$0: not an executable file: $binary" >&2
        exit 2
    fi
done

cd "$(dirname "${BASH_SOURCE[0]}")"
if [ ! -f "$test_file" ]; then
    echo "$0: no such test file beside it: $test_file" >&2
    exit 2
fi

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
PELNO_BIN="$1" PELNO_SIM="$2" timeout 80 \
    node --test --test-timeout=70000 "$test_file" </dev/null || status=$?
[ "$status" -eq 124 ] && echo "$0: the node test run did not finish within 80 s" >&2
exit "$status"
