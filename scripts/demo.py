#!/usr/bin/env python3
"""Drives one visible assistant session through PelnoMCP and prints it.

Lays out a demo bundle (build/demo/Pelno.app) with pelno-sim standing in for
the Pelno application, starts the helper from it the way an AI assistant
would, and walks through: offline answers, a tool call that launches the
application, forwarded answers, the application quitting while a call waits,
and the next call bringing it back. The stand-in is strict, as an MCP server
may be: it serves no request on a connection before that connection's
initialize, which the helper sends on each for the assistant.
"""
import json, os, select, shutil, signal, subprocess, sys, time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
root = os.path.abspath(os.path.join(build, "demo"))
shutil.rmtree(root, ignore_errors=True)
bundle = os.path.join(root, "Pelno.app")
macos = os.path.join(bundle, "Contents", "MacOS")
os.makedirs(macos)
for d in ("home", "data", "config"):
    os.makedirs(os.path.join(root, d))
shutil.copy2(os.path.join(build, "PelnoMCP"), macos)
shutil.copy2(os.path.join(build, "sim", "pelno-sim"), macos)
with open(os.path.join(bundle, "Contents", "Info.plist"), "w") as f:
    f.write('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
            '<key>CFBundleIdentifier</key><string>com.example.pelno-demo</string>'
            '<key>CFBundleExecutable</key><string>pelno-sim</string></dict></plist>\n')
preference = os.path.join(root, "config", "com.example.pelno-demo.plist")
pid_file = os.path.join(root, "sim.pid")

def set_preference(on):
    with open(preference, "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
                '<key>AIAssistants.enabled</key><%s/></dict></plist>\n' % ("true" if on else "false"))

env = {"PATH": "/usr/bin:/bin", "HOME": os.path.join(root, "home"),
       "XDG_DATA_HOME": os.path.join(root, "data"), "XDG_CONFIG_HOME": os.path.join(root, "config"),
       "PELNO_SIM_OPTIONS": "--pid-file %s --idle-exit-ms 5000 --strict" % pid_file}
set_preference(False)
helper = subprocess.Popen([os.path.join(macos, "PelnoMCP")], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=env)
pending = b""

def short(text, limit=150):
    return text if len(text) <= limit else text[:limit] + "…"

def say(text):
    print("\n\033[1m%s\033[0m" % text)

def send(message):
    line = json.dumps(message, ensure_ascii=False)
    print("  assistant → %s" % short(line))
    helper.stdin.write(line.encode() + b"\n")
    helper.stdin.flush()
    return time.monotonic()

def receive(count=1, timeout=15):
    global pending
    deadline = time.monotonic() + timeout
    lines = []
    while len(lines) < count:
        while b"\n" in pending and len(lines) < count:
            line, pending = pending.split(b"\n", 1)
            lines.append(line.decode())
            print("  helper    ← %s" % short(lines[-1]))
        if len(lines) == count:
            break
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([helper.stdout], [], [], left)[0]:
            sys.exit("demo: no answer within %d s" % timeout)
        chunk = os.read(helper.stdout.fileno(), 65536)
        if not chunk:
            sys.exit("demo: the helper closed its output")
        pending += chunk
    return lines

def call(id, name, arguments=None):
    return {"jsonrpc": "2.0", "id": id, "method": "tools/call", "params": {"name": name, "arguments": arguments or {}}}

try:
    say("1. Pelno is not running and its AI connection is off: the helper answers by itself.")
    send({"jsonrpc": "2.0", "id": 1, "method": "initialize",
          "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "demo", "version": "1"}}})
    receive()
    send({"jsonrpc": "2.0", "method": "notifications/initialized"})
    send({"jsonrpc": "2.0", "id": 2, "method": "tools/list"})
    receive()
    print("  (a tool call now would be answered with the same advice, and would hold off")
    print("   launching Pelno for a minute, so the demo skips it)")

    say("2. The user turns the AI connection on. The next tool call launches Pelno in the background.")
    set_preference(True)
    started = send(call(4, "echo", {"text": "hello from the assistant"}))
    receive(2)  # the helper tells the assistant that Pelno's tools are there, then the answer
    print("  (launched and answered in %.2f s)" % (time.monotonic() - started))
    print("  Pelno knows the assistant, although the helper answered its initialize:")
    send(call(11, "whoami"))
    receive()

    say("3. Pelno is running: lines are forwarded both ways, several requests at once.")
    send({"jsonrpc": "2.0", "id": 5, "method": "tools/list"})
    send(call(6, "sleep", {"ms": 300}))
    send(call(7, "echo", {"text": "answered before the sleep"}))
    receive(3)

    say("4. Pelno quits while a call is still waiting: the helper answers it itself.")
    send(call(8, "sleep", {"ms": 5000}))
    time.sleep(0.2)
    send(call(9, "quit"))
    receive(2)

    say("5. The next call brings Pelno back.")
    started = send(call(10, "echo", {"text": "welcome back"}))
    receive()
    print("  (relaunched and answered in %.2f s)" % (time.monotonic() - started))
    send(call(12, "whoami"))
    receive()

    say("6. The assistant closes the session: the helper exits.")
    helper.stdin.close()
    status = helper.wait(timeout=5)
    print("  exit status %d, stderr %r" % (status, helper.stderr.read().decode()))
finally:
    if helper.poll() is None:
        helper.kill()
    try:
        os.kill(int(open(pid_file).read()), signal.SIGTERM)
    except (OSError, ValueError):
        pass
