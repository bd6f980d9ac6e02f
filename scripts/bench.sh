#!/usr/bin/env bash
# Measures PelnoMCP side by side with socat (`socat STDIO UNIX-CONNECT:`), both
# forwarding between a driver on their standard streams and a stand-in
# application on Pelno's socket:
#   pipelined  100,000 requests of 150 bytes written at once, each answered
#              with a short reply: messages per second
#   long line  one 64 MiB request line (short reply), then one short request
#              answered with a 64 MiB reply line: MiB per second each way
# Wall times are medians of runs taken in turns (PelnoMCP, then socat); the
# ratio is PelnoMCP's figure over socat's. With valgrind installed it also
# counts, under callgrind, the instructions each spends per pipelined round
# trip: two runs of 20,000 and 60,000 requests, the difference divided by
# 40,000, so start-up drops out.
#   bash scripts/bench.sh [runs]      (default 5)
# Installs socat with apt-get when it is missing, and builds the helper with
# CMake in build/. The driver and the application are the Python below.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
if ! command -v socat >/dev/null 2>&1; then
  echo "installing: socat"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends socat </dev/null
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target PelnoMCP >/dev/null
helper=$PWD/build/PelnoMCP

work=$(mktemp -d)
app=""
trap '[ -n "$app" ] && kill "$app" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/Pelno"
sock=$work/Pelno/ai.sock

cat >"$work/bench.py" <<'EOF'
import os, socket, statistics, subprocess, sys, threading, time

BIG = 64 << 20
PAD = b"x" * 64

def app(path):
    # Answers every line that has an "id" with a short result, or with a
    # BIG-byte one when its method is "big"; one write per read.
    server = socket.socket(socket.AF_UNIX)
    server.bind(path)
    server.listen(64)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()

def serve(conn):
    parts = []
    while True:
        data = conn.recv(1 << 20)
        if not data:
            return
        if b"\n" not in data:
            parts.append(data)
            continue
        parts.append(data)
        lines = b"".join(parts).split(b"\n")
        parts = [lines.pop()]
        out = []
        for line in lines:
            at = line.find(b'"id":', 0, 200)
            if at < 0:
                continue
            id = line[at + 5:line.find(b",", at)]
            if b'"method":"big"' in line[:200]:
                out.append(b'{"jsonrpc":"2.0","id":%s,"result":{"text":"%s"}}\n' % (id, b"x" * BIG))
            else:
                out.append(b'{"jsonrpc":"2.0","id":%s,"result":{}}\n' % id)
        if out:
            conn.sendall(b"".join(out))

def request(id):
    line = b'{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"echo","arguments":{"text":"' % id
    return line + PAD[:150 - len(line) - 5] + b'"}}}\n'

def exchange(command, payload, replies):
    # Writes `payload` while reading until `replies` lines came back; the seconds taken.
    bridge = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
    start = time.perf_counter()
    writer = threading.Thread(target=bridge.stdin.write, args=(payload,))
    writer.start()
    seen = 0
    while seen < replies:
        chunk = bridge.stdout.read1(1 << 20) if hasattr(bridge.stdout, "read1") else os.read(bridge.stdout.fileno(), 1 << 20)
        if not chunk:
            sys.exit("bench: %s ended early" % command[0])
        seen += chunk.count(b"\n")
    elapsed = time.perf_counter() - start
    writer.join()
    bridge.stdin.close()
    bridge.wait()
    return elapsed

def main():
    if sys.argv[1] == "app":
        return app(sys.argv[2])
    if sys.argv[1] == "pipe":  # pipe N COMMAND...: one pipelined run, for counting
        n = int(sys.argv[2])
        exchange(sys.argv[3:], b"".join(request(i) for i in range(n)), n)
        return
    runs, helper, sock = int(sys.argv[2]), sys.argv[3], sys.argv[4]
    bridges = {"PelnoMCP": ["env", "XDG_DATA_HOME=" + os.path.dirname(os.path.dirname(sock)), helper],
               "socat": ["socat", "STDIO", "UNIX-CONNECT:" + sock]}
    n = 100000
    pipelined = b"".join(request(i) for i in range(n))
    long_request = b'{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"text":"' + b"x" * BIG + b'"}}\n'
    big_reply = b'{"jsonrpc":"2.0","id":2,"method":"big"}\n'
    figures = {name: {"pipelined": [], "long request": [], "long reply": []} for name in bridges}
    for _ in range(runs):
        for name, command in bridges.items():
            figures[name]["pipelined"].append(n / exchange(command, pipelined, n))
            figures[name]["long request"].append(BIG / 2**20 / exchange(command, long_request, 1))
            figures[name]["long reply"].append(BIG / 2**20 / exchange(command, big_reply, 1))
    units = {"pipelined": "msg/s", "long request": "MiB/s", "long reply": "MiB/s"}
    print("median of %d runs     PelnoMCP        socat           ratio" % runs)
    for key, unit in units.items():
        ours, theirs = (statistics.median(figures[name][key]) for name in bridges)
        print("%-20s %8.0f %-6s %8.0f %-6s x%.2f" % (key, ours, unit, theirs, unit, ours / theirs))

main()
EOF

python3 "$work/bench.py" app "$sock" &
app=$!
for _ in $(seq 50); do [ -S "$sock" ] && break; sleep 0.1; done
python3 "$work/bench.py" times "$runs" "$helper" "$sock"

if command -v valgrind >/dev/null 2>&1; then
  count() {  # requests, then the bridge's command: the instructions it spends on them
    local n=$1; shift
    python3 "$work/bench.py" pipe "$n" env "XDG_DATA_HOME=$work" \
      valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$@" 2>/dev/null
    awk '/^(summary|totals):/ { print $2; exit }' "$work/cg.out"
  }
  for command in "$helper" "socat STDIO UNIX-CONNECT:$sock"; do
    read -ra words <<<"$command"
    small=$(count 20000 "${words[@]}")
    large=$(count 60000 "${words[@]}")
    echo "instructions per pipelined round trip, $(basename "${words[0]}"): $(( (large - small) / 40000 ))"
  done
else
  echo "(valgrind is not installed: no instruction counts)"
fi
