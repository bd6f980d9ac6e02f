#!/usr/bin/env python3
"""Drives one visible assistant session through PelnoMCP and prints it.

Lays out a demo bundle (build/demo/Pelno.app) with pelno-sim standing in for
the Pelno application, starts the helper from it on pipes, the way an AI
assistant would, and walks through seven steps, each printing its requests
and exactly their answers:

1. the offline answers while Pelno is closed and its AI connection is off;
2. Pelno arriving mid-session: notifications/tools/list_changed, then
   Pelno's own tools;
3. Pelno knowing the assistant on that connection (its whoami tool), although
   the assistant's initialize went to the helper while it was offline;
4. a call cancelled: the cancellation reaches Pelno and the helper forgets
   the call;
5. Pelno quitting while a call waits: the helper's "gone" answer, for that
   call only;
6. the helper's executable replaced while a call waits: Pelno says the helper
   is outdated, the helper re-executes itself in the same process and the
   call is answered by Pelno, once;
7. with the AI connection on and Pelno closed, a tool call launching Pelno.

Every answer is matched to its request by id, never by counting lines: the
helper also writes notifications, and a stand-in that answers out of order
must not shift what the demo shows. Every wait has a deadline; a step that
misses one says so and the demo exits with status 1. The stand-ins the demo
starts itself are strict, as an MCP server may be (no request served on a
connection before its initialize), so each answer they give also shows that
the helper opened that connection with the assistant's initialize. Each
writes a log, which the demo reads to know when a line has reached Pelno
instead of sleeping and hoping it has.
"""
import json, os, queue, shutil, signal, subprocess, sys, threading, time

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
helper_path = os.path.join(macos, "PelnoMCP")
sim_path = os.path.join(macos, "pelno-sim")
with open(os.path.join(bundle, "Contents", "Info.plist"), "w") as f:
    f.write('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
            '<key>CFBundleIdentifier</key><string>com.example.pelno-demo</string>'
            '<key>CFBundleExecutable</key><string>pelno-sim</string></dict></plist>\n')
preference = os.path.join(root, "config", "com.example.pelno-demo.plist")
launched_pid_file = os.path.join(root, "launched.pid")
launched_log = os.path.join(root, "launched.log")

def set_preference(on):
    with open(preference, "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
                '<key>AIAssistants.enabled</key><%s/></dict></plist>\n' % ("true" if on else "false"))

base_env = {"PATH": "/usr/bin:/bin", "HOME": os.path.join(root, "home"),
            "XDG_DATA_HOME": os.path.join(root, "data"), "XDG_CONFIG_HOME": os.path.join(root, "config")}
# The helper passes its environment on to a Pelno it launches: this is how the
# launched stand-in learns its options. The stand-ins the demo starts itself
# get theirs as arguments, and an environment without this variable, since
# the sim reads it after its arguments.
helper_env = dict(base_env, PELNO_SIM_OPTIONS="--pid-file %s --log %s --idle-exit-ms 5000 --strict"
                  % (launched_pid_file, launched_log))

CLIENT_INFO = {"name": "demo-assistant", "version": "1.0"}
bold = sys.stdout.isatty()


class DemoFailure(Exception):
    pass


def short(text, limit=150):
    return text if len(text) <= limit else text[:limit - 1] + "…"

step = None

def title(text):
    global step
    step = text.split(".", 1)[0]
    print("\n\033[1m%s\033[0m" % text if bold else "\n" + text)

def note(text):
    print("    · %s" % text)

def key(id):
    # 7 and "7" are different ids, as the helper matches them.
    return json.dumps(id)


def deadline_wait(what, timeout, condition, interval=0.02):
    """Waits until condition() returns something true, at most timeout
    seconds; returns it, or fails naming what did not happen."""
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= end:
            raise DemoFailure("%s: not within %g s" % (what, timeout))
        time.sleep(interval)


class Helper:
    """The helper as the assistant sees it: what it is sent, and what it
    writes, each line sorted by its id as soon as it arrives."""

    def __init__(self):
        self.proc = subprocess.Popen([helper_path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=helper_env)
        self.lines = queue.Queue()
        self.waiting = {}     # key → method of each request sent and not yet answered
        self.answered = set()  # keys of the requests answered so far
        self.cancelled = set()  # keys of the requests cancelled
        self.notifications = []  # methods of the notifications not yet looked for
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        # A thread of its own, so that every wait below can be given a
        # deadline through the queue, whatever the pipe does.
        for line in self.proc.stdout:
            self.lines.put(line.decode("utf-8", "replace").rstrip("\n"))
        self.lines.put(None)

    def send(self, message):
        line = json.dumps(message, ensure_ascii=False, separators=(",", ":"))
        print("  assistant → %s" % short(line))
        if "id" in message and "method" in message:
            self.waiting[key(message["id"])] = message["method"]
        if message.get("method") == "notifications/cancelled":
            cancelled = key(message["params"]["requestId"])
            self.waiting.pop(cancelled, None)
            self.cancelled.add(cancelled)
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()
        return time.monotonic()

    def _take(self, timeout):
        """Shows and sorts the next line the helper writes; returns the
        parsed message, or None when nothing came within timeout."""
        try:
            line = self.lines.get(timeout=max(timeout, 0))
        except queue.Empty:
            return None
        if line is None:
            raise DemoFailure("the helper closed its output")
        try:
            message = json.loads(line)
        except ValueError:
            raise DemoFailure("the helper wrote a line that is not JSON: %s" % short(line))
        if not isinstance(message, dict):
            raise DemoFailure("the helper wrote something other than an object: %s" % short(line))
        if "method" in message and "id" not in message:
            print("  helper    ⇠ notification %s" % short(line, 135))
            self.notifications.append(message["method"])
            return message
        if "method" in message or "id" not in message:
            raise DemoFailure("the helper wrote neither an answer nor a notification: %s" % short(line))
        k = key(message["id"])
        if k in self.cancelled:
            raise DemoFailure("the cancelled request %s was answered: %s" % (k, short(line)))
        if k in self.answered:
            raise DemoFailure("request %s was answered a second time: %s" % (k, short(line)))
        if k not in self.waiting:
            raise DemoFailure("an answer to no request of ours: %s" % short(line))
        print("  helper    ← %s" % short(line))
        del self.waiting[k]
        self.answered.add(k)
        message["_key"] = k
        return message

    def answers(self, ids, timeout=10):
        """Waits for the answer to each request in ids, showing each line
        the helper writes meanwhile; returns the answers by id. An answer to
        a request of another step, or to none, fails the demo: each step
        shows exactly its own answers."""
        wanted = {key(i): i for i in ids}
        got = {}
        end = time.monotonic() + timeout
        while len(got) < len(wanted):
            message = self._take(end - time.monotonic())
            if message is None:
                missing = ", ".join(k for k in wanted if k not in got)
                raise DemoFailure("no answer to request %s within %g s" % (missing, timeout))
            k = message.pop("_key", None)
            if k is None:
                continue
            if k not in wanted:
                raise DemoFailure("request %s was answered while this step waited for %s"
                                  % (k, ", ".join(k for k in wanted if k not in got)))
            got[wanted[k]] = message
        return got

    def answer(self, id, timeout=10):
        return self.answers([id], timeout)[id]

    def notification(self, method, timeout):
        """Waits for a notification from the helper (answers arriving
        meanwhile fail the demo: none is due)."""
        end = time.monotonic() + timeout
        while method not in self.notifications:
            message = self._take(end - time.monotonic())
            if message is None:
                raise DemoFailure("no %s within %g s" % (method, timeout))
            if "_key" in message:
                raise DemoFailure("an answer came while no request was waiting")
        self.notifications.remove(method)

    def finish(self, timeout=5):
        """Closes the helper's input, as an assistant ending the session
        does, and waits for it to exit; nothing may come after the last
        answer."""
        self.proc.stdin.close()
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise DemoFailure("the helper did not exit within %g s of the end of its input" % timeout)
        while True:
            try:
                line = self.lines.get(timeout=timeout)
            except queue.Empty:
                raise DemoFailure("the helper's output did not end with it")
            if line is None:
                break
            raise DemoFailure("the helper wrote after the last answer: %s" % short(line))
        return status, self.proc.stderr.read().decode()


class Sim:
    """A pelno-sim the demo starts and stops itself, listening on the
    socket the helper looks at, and its log."""

    def __init__(self, name, *options):
        self.log = os.path.join(root, name + ".log")
        self.proc = subprocess.Popen([sim_path, "--log", self.log, "--idle-exit-ms", "0", "--strict", *options],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, env=base_env)
        self.wait_for("pelno-sim listening", lambda kind, text: kind == "listening")

    def entries(self):
        """The log's complete lines, as (kind, text) pairs."""
        return read_log(self.log)

    def wait_for(self, what, match, count=1, timeout=5):
        """Waits until count log lines match; returns them."""
        def found():
            if self.proc.poll() is not None:
                raise DemoFailure("pelno-sim ended while the demo waited for: %s" % what)
            hits = [text for kind, text in self.entries() if match(kind, text)]
            return hits if len(hits) >= count else None
        return deadline_wait(what, timeout, found)

    def received(self, id, method=None):
        """A matcher for log lines of a message with this id, or of a
        notification with this method, that reached the sim."""
        def match(kind, text):
            if kind != "recv":
                return False
            try:
                message = json.loads(text)
            except ValueError:
                return False
            if method:
                return message.get("method") == method
            return message.get("id") == id and "method" in message
        return match

    def stop(self, timeout=5):
        # SIGTERM: the sim quits at once, without a word to anyone, as an
        # application quitting (or crashing) does.
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise DemoFailure("pelno-sim did not stop within %g s" % timeout)


def read_log(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except FileNotFoundError:
        return []
    # A line still being written has no line feed yet; the sim writes each
    # with one write, but the demo need not rely on it.
    entries = []
    for line in text.split("\n")[:-1]:
        kind, _, rest = line.partition(" ")
        entries.append((kind, rest))
    return entries


def call(id, name, arguments=None):
    return {"jsonrpc": "2.0", "id": id, "method": "tools/call", "params": {"name": name, "arguments": arguments or {}}}

def text_of(answer):
    """The text of a tool result, or of an error."""
    if "error" in answer:
        return answer["error"].get("message", "")
    content = answer.get("result", {}).get("content") or [{}]
    return content[0].get("text", "")

def tool_names(answer):
    return ", ".join(tool["name"] for tool in answer["result"]["tools"])

def expect(condition, why):
    if not condition:
        raise DemoFailure(why)

def executable_of(pid):
    """The file the process runs, as the system names it (with " (deleted)"
    once that file is replaced), inside the demo's directory."""
    return os.path.relpath(os.readlink("/proc/%d/exe" % pid), root)

def sockets_of(pid):
    """How many sockets the process holds: the helper's only ones are its
    connections to Pelno (its standard streams here are pipes)."""
    count = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            count += os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:")
        except OSError:
            pass  # closed meanwhile
    return count

def compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


set_preference(False)
helper = Helper()
sims = []

def run():
    title("1. Pelno is closed and its AI connection is off: the helper answers by itself.")
    print("   In the assistant: Pelno's server is connected, with one tool, pelno_status, whose calls give advice.")
    helper.send({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                 "params": {"protocolVersion": "2025-06-18", "capabilities": {"elicitation": {}},
                            "clientInfo": CLIENT_INFO}})
    answer = helper.answer(1)
    expect(answer["result"]["serverInfo"]["name"] == "pelno", "the offline initialize is not the helper's")
    helper.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
    helper.send({"jsonrpc": "2.0", "id": 2, "method": "tools/list"})
    note("tools: %s" % tool_names(helper.answer(2)))
    helper.send(call(3, "pelno_status"))
    answer = helper.answer(3)
    expect(answer["result"].get("isError"), "the offline tool call is no tool error")
    note("advice: %s" % short(text_of(answer), 130))

    title("2. The user opens Pelno with its AI connection on: the helper finds it by itself.")
    print("   In the assistant: Pelno's own tools appear mid-session, without a restart (in clients that list again).")
    sims.append(Sim("pelno-1"))
    note("pelno-sim started, listening (pid %d); the assistant sends nothing meanwhile" % sims[-1].proc.pid)
    started = time.monotonic()
    helper.notification("notifications/tools/list_changed", timeout=5)
    note("the helper connected and told the assistant after %.2f s (it looks about once a second)"
         % (time.monotonic() - started))
    helper.send({"jsonrpc": "2.0", "id": 4, "method": "tools/list"})
    note("tools: %s" % tool_names(helper.answer(4)))

    title("3. Pelno knows the assistant, although the assistant's initialize went to the offline helper.")
    print("   In the assistant: Pelno can ask the user things through it (elicitation), as it declared.")
    helper.send(call(5, "whoami"))
    client = json.loads(text_of(helper.answer(5)))
    expect(client["clientInfo"] == CLIENT_INFO, "Pelno does not know the assistant: %s" % client)
    note("Pelno says it serves %s, with capabilities %s" % (compact(client["clientInfo"]),
                                                           compact(client["capabilities"])))
    opening = [json.loads(text) for kind, text in sims[-1].entries() if kind == "recv"][0]
    expect(opening.get("method") == "initialize", "the connection began with %s" % compact(opening))
    note("the helper began the connection with the assistant's initialize, under an id of its own (%s);"
         % compact(opening["id"]))
    note("Pelno answered that too, and the helper kept it from the assistant (an answer to no request of ours would stop the demo)")

    title("4. The user interrupts a slow call: the cancellation goes to Pelno and the helper forgets the call.")
    print("   In the assistant: the call stops at once; nothing more ever comes for it.")
    sim = sims[-1]
    helper.send(call(6, "sleep", {"ms": 60000}))
    sim.wait_for("the call reaching Pelno", sim.received(6))
    helper.send({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": 6, "reason": "user"}})
    sim.wait_for("the cancellation reaching Pelno", sim.received(None, "notifications/cancelled"))
    note("pelno-sim received the cancellation and ignores it, as it ignores every notification:")
    note("its sleep goes on. It would answer in a minute; the helper would pass that on, and the assistant ignore it.")
    note("the helper itself will never answer call 6: see the next step")

    title("5. Pelno quits while a call waits: the helper answers the call itself.")
    print("   In the assistant: the call fails with advice to open Pelno and try again, instead of hanging.")
    helper.send(call(7, "sleep", {"ms": 60000}))
    sim.wait_for("the call reaching Pelno", sim.received(7))
    sim.stop()
    note("pelno-sim stopped (SIGTERM) with calls 6 and 7 unanswered")
    answer = helper.answer(7)
    expect(answer["result"].get("isError"), "the gone answer is no tool error")
    note("call 7 alone got the gone answer: cancelled call 6, which was waiting longer, got none")

    title("6. Pelno updates the helper while a call waits: the helper re-executes itself and the call is replayed.")
    print("   In the assistant: nothing but a slower answer; the server process, its pipes and the session stay.")
    # The sim counts every request it is sent: the helper's own initialize
    # on the new connection, the whoami below, then the call, which it
    # answers only with the outdated notice before hanging up. So the call
    # is, for certain, waiting when the notice comes.
    sims.append(Sim("pelno-2", "--outdated-after", "3"))
    sim = sims[-1]
    pid = helper.proc.pid
    # The helper finds the new Pelno within a second by itself, and at once
    # when a line comes; either way its initialize goes out only before the
    # first line it forwards. The answer says the connection is made, so the
    # update below reaches a connected helper.
    helper.send(call(8, "whoami"))
    client = json.loads(text_of(helper.answer(8)))
    expect(client["clientInfo"] == CLIENT_INFO, "Pelno does not know the assistant: %s" % client)
    note("pelno-sim started again, and knows the assistant. Helper pid %d runs %s" % (pid, executable_of(pid)))
    with open(helper_path, "rb") as f:
        image = f.read()
    # A changed copy, as an installer would leave: the same program with a
    # few bytes more after its end, renamed over the old one as one step.
    new_path = helper_path + ".new"
    extra = b"\0demo update\0"
    with open(new_path, "wb") as f:
        f.write(image + extra)
    os.chmod(new_path, 0o755)
    os.rename(new_path, helper_path)
    expect(executable_of(pid).endswith(" (deleted)"), "the helper does not run the replaced file")
    note("a new PelnoMCP (%d bytes more) renamed over the bundle's; the running image is now %s"
         % (len(extra), executable_of(pid)))
    helper.send(call(9, "sleep", {"ms": 300}))
    answer = helper.answer(9)
    expect(text_of(answer) == "slept 300 ms", "call 9 was not answered by Pelno: %s" % answer)
    receipts = sim.wait_for("the call's replay reaching Pelno", sim.received(9), count=2)
    clients = sim.wait_for("the second connection's initialize", lambda kind, text: kind == "client", count=2)
    note("pelno-sim (--outdated-after 3) met call 9 with {\"method\":\"pelno/helperOutdated\"} and hung up;")
    note("the helper re-executed itself, connected anew, began with the initialize of %s,"
         % compact(json.loads(clients[1])["clientInfo"]))
    note("and sent call 9 again: Pelno received it %d times, once on each connection; the assistant got one answer"
         % len(receipts))
    expect(helper.proc.poll() is None, "the helper ended")
    expect(os.stat("/proc/%d/exe" % pid).st_ino == os.stat(helper_path).st_ino, "the helper runs the old file still")
    note("helper pid %d (the same) now runs %s" % (pid, executable_of(pid)))

    title("7. Pelno is closed, its AI connection on: a tool call launches Pelno in the background.")
    print("   In the assistant: the first call takes a moment longer, and is answered by Pelno.")
    sim.stop()
    sims.pop()
    # A call written to the old connection before the helper's reader saw it
    # end would get the gone answer (the write fails), not a launch: the
    # demo waits until the helper has let go of the connection.
    deadline_wait("the helper letting go of the ended connection", 5, lambda: sockets_of(pid) == 0)
    set_preference(True)
    note("pelno-sim stopped, and the helper let go of its connection; the preference AIAssistants.enabled turned on")
    started = helper.send(call(10, "echo", {"text": "hello from the assistant"}))
    answer = helper.answer(10, timeout=15)
    took = time.monotonic() - started
    expect(text_of(answer) == "hello from the assistant", "call 10 was not answered by Pelno: %s" % answer)
    launched = deadline_wait("the launched pelno-sim's pid file", 5,
                             lambda: open(launched_pid_file).read().strip() if os.path.exists(launched_pid_file) else None)
    argv = [text for kind, text in read_log(launched_log) if kind == "argv"]
    note("launched pelno-sim (pid %s, arguments %r) and answered in %.2f s" % (launched, argv[0] if argv else "?", took))

    title("8. The assistant ends the session by closing the helper's input: the helper exits.")
    status, errors = helper.finish()
    note("exit status %d, stderr %r" % (status, errors))
    expect(status == 0, "the helper exited with status %d" % status)
    expect(helper.waiting == {}, "requests left unanswered: %s" % ", ".join(helper.waiting))


try:
    run()
    status = 0
except DemoFailure as failure:
    sys.stdout.flush()
    print("\ndemo: step %s: %s" % (step, failure), file=sys.stderr)
    status = 1
finally:
    if helper.proc.poll() is None:
        helper.proc.kill()
        helper.proc.wait()
    for sim in sims:
        if sim.proc.poll() is None:
            sim.proc.kill()
            sim.proc.wait()
    # The launched stand-in is no child of ours (the helper detaches it):
    # its pid file names it.
    try:
        os.kill(int(open(launched_pid_file).read()), signal.SIGTERM)
    except (OSError, ValueError):
        pass
sys.exit(status)
