// PelnoMCP: an MCP server on standard input and output that forwards every
// line to the Pelno application's socket and copies the application's lines
// back, answering by itself whenever the application cannot answer.
//
// This file holds start-up, the process-wide variables and the request loop.
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "bridge.h"
#include "json.h"
#include "platform.h"

// ---- Process-wide variables (declared and documented in bridge.h) ----------
std::string socketPath;
const std::string_view offMessage =
    "Pelno's AI connection is off or Pelno isn't running. In Pelno, open Settings \u25B8 AI Assistants and turn on "
    "\u201CLet AI assistants control Pelno\u201D, then quit and reopen this AI app so it can load Pelno's tools.";
std::string pelnoApp;
std::string selfPath;
std::optional<std::string> startStamp;
std::vector<std::string> arguments;
int wake[2] = {-1, -1};
const std::string_view outdatedLine = R"({"jsonrpc":"2.0","method":"pelno/helperOutdated"})";

std::mutex lock;
std::optional<int> pelno;
std::unordered_map<std::string, WaitingEntry> waiting;
int64_t sentCount = 0;
std::optional<std::vector<std::string>> handOver;
int readersOwingReplies = 0;
int writingTo = -1;
bool closeAfterWrite = false;
std::condition_variable repliesWritten;
void (*readerGapHook)() = nullptr;

std::mutex output;

std::deque<std::string> replay;
Buffer input;
size_t inputStart = 0;
size_t inputScanned = 0;
bool inputEnded = false;
std::string lineInHand;
std::optional<std::chrono::steady_clock::time_point> lastFailedOpen;
std::string batch;
std::vector<BatchedLine> batchLines;
int batchFd = -1;

namespace {

// A failed launch blocks further launches for this long. It is measured on
// the monotonic clock, so that setting the wall clock cannot block or
// unblock launches.
const auto launchThrottle = std::chrono::seconds(60);

// Writes one line to standard output, or ends the process when the
// assistant is no longer reading.
void answer(const std::optional<std::string>& reply)
{
    if (!reply) return;
    std::lock_guard guard(output);
    if (!writeAll(1, *reply)) _exit(0);
}

// `path` without its last `count` components.
std::string dropComponents(std::string path, int count)
{
    for (int i = 0; i < count; i++) {
        size_t slash = path.rfind('/');
        path.resize(slash == std::string::npos ? 0 : slash);
    }
    return path.empty() ? "/" : path;
}

// The executable we run from, links resolved; argument 0 when the system cannot say.
std::string executablePath()
{
    auto reported = runningExecutablePath();
    std::string path = reported ? *reported : (arguments.empty() ? std::string() : arguments[0]);
    auto resolved = resolvedPath(path);
    return resolved ? *resolved : path;
}

// Takes over the lines and the incomplete line a previous generation left us.
void takeHandedOverState()
{
    if (const char* lines = getenv("PELNO_MCP_REPLAY")) {
        std::string_view rest(lines);
        while (!rest.empty()) {
            size_t feed = rest.find('\n');
            if (feed != 0) replay.emplace_back(rest.substr(0, feed));
            if (feed == std::string_view::npos) break;
            rest.remove_prefix(feed + 1);
        }
    }
    if (const char* partial = getenv("PELNO_MCP_PARTIAL")) {
        if (auto bytes = base64Decode(partial)) setInput(*bytes);
    }
    unsetenv("PELNO_MCP_REPLAY");
    unsetenv("PELNO_MCP_PARTIAL");
}

// After `written` bytes of `lines` went to `fd`: a request whose line was
// not written whole, or whose connection ended meanwhile, is answered here
// unless the reader already took it. A line written whole before a failure
// reached the application, which may answer it: it is left to the reader.
void settle(int fd, size_t written, const std::vector<BatchedLine>& lines)
{
    std::vector<WaitingEntry> lost;
    {
        std::lock_guard guard(lock);
        bool connected = pelno == fd;
        if (connected && (lines.empty() || written >= lines.back().end)) return;
        for (const BatchedLine& line : lines) {
            if (!line.key) continue;
            auto found = waiting.find(*line.key);
            if (found == waiting.end()) continue;
            lost.push_back(std::move(found->second));
            waiting.erase(found);
        }
    }
    if (lost.empty()) return;
    std::lock_guard guard(output);
    for (const WaitingEntry& entry : lost) {
        auto reply = goneReply(entry.id, entry.method);
        if (reply && !writeAll(1, *reply)) _exit(0);
    }
}

// Writes to connection `fd` unless it has already ended; the count of bytes
// written (0 when it had ended). A reader whose connection ends during the write leaves
// closing the descriptor to us: closing it under a write in progress would be
// a race, and the number could even be reused by then.
size_t writeToConnection(int fd, std::string_view bytes, bool isLine)
{
    {
        std::lock_guard guard(lock);
        if (pelno != fd) return 0;
        writingTo = fd;
    }
    // A line goes out with its line feed; a cut line counts as not written.
    size_t written = isLine ? (writeAll(fd, bytes) ? bytes.size() + 1 : 0) : writeSome(fd, bytes);
    bool mustClose;
    {
        std::lock_guard guard(lock);
        writingTo = -1;
        mustClose = closeAfterWrite;
        closeAfterWrite = false;
    }
    if (mustClose) close(fd);
    return written;
}

// Lines that arrive together are written to the application together: one
// write for a batch instead of one per line. A batch is written as soon as
// no further line is waiting in the input, so a lone request is never held.
const size_t batchLimit = 65536;

// Sends `line` to the application on `fd`, registering it first when it is a
// request, so that it is answered exactly once whatever happens to the connection.
void forward(std::string_view line, const std::optional<Message>& message, int fd)
{
    if (message && message->hasId && message->methodIsText) {
        // The copy of the line, which a handover would replay, is made outside the lock.
        WaitingEntry entry{message->id, message->method, std::string(line), 0};
        std::lock_guard guard(lock);
        entry.order = ++sentCount;
        waiting[message->idKey] = std::move(entry);
    }
    BatchedLine batched;
    if (message && message->hasId) batched.key = message->idKey;
    if (batchFd != fd) flushForwarded();
    if (line.size() >= batchLimit) {
        // A long line goes out on its own rather than being copied into the batch.
        flushForwarded();
        batched.end = line.size() + 1;
        settle(fd, writeToConnection(fd, line, true), {batched});
        return;
    }
    batch += line;
    batch += '\n';
    batched.end = batch.size();
    batchLines.push_back(std::move(batched));
    batchFd = fd;
    if (batch.size() >= batchLimit || !lineIsBuffered()) flushForwarded();
}

}  // namespace

void flushForwarded()
{
    if (batchFd < 0) return;
    settle(batchFd, writeToConnection(batchFd, batch, false), batchLines);
    batch.clear();
    batchLines.clear();
    batchFd = -1;
    // Do not keep a buffer that one burst made large.
    if (batch.capacity() > 4 * batchLimit) batch.shrink_to_fit();
}

void routeLine(std::string_view line)
{
    if (line.empty()) return;
    std::optional<Message> message = parseMessage(line, Utf8::valid);  // nextLine repaired it
    std::optional<int> fd;
    {
        std::lock_guard guard(lock);
        fd = pelno;
    }
    if (!fd) {
        flushForwarded();
        if (wasUpdated()) {
            handOverAndRestart(std::string(line));
            return;
        }
        auto now = std::chrono::steady_clock::now();
        bool isCall = message && message->methodIsText && message->method == "tools/call";
        if (isCall && (!lastFailedOpen || now - *lastFailedOpen > launchThrottle)) {
            fd = connectOrOpen();
            if (!fd) lastFailedOpen = std::chrono::steady_clock::now();
        } else {
            fd = connectToPelno();
        }
        if (!fd) {
            answer(message ? offlineReplyFor(*message) : std::nullopt);
            return;
        }
        {
            std::lock_guard guard(lock);
            pelno = fd;
        }
        startReading(*fd);
        lastFailedOpen.reset();
    }
    forward(line, message, *fd);
}

int runHelper(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    arguments.assign(argv, argv + argc);
    auto support = applicationSupportDirectory();
    socketPath = (support ? *support : std::string()) + "/Pelno/ai.sock";
    std::string executable = executablePath();
    pelnoApp = dropComponents(executable, 3);
    selfPath = executable;
    startStamp = fileStamp(selfPath);
    takeHandedOverState();

    pelno = connectOrOpen();
    if (pipe2(wake, O_CLOEXEC) != 0) wake[0] = wake[1] = -1;
    if (pelno) startReading(*pelno);

    while (auto line = nextLine()) routeLine(*line);
    flushForwarded();
    return 0;
}

#ifndef PELNO_NO_MAIN
// Ends with _exit: a reader thread may still be running, and static
// destructors must not pull the shared state from under it.
int main(int argc, char** argv) { _exit(runHelper(argc, argv)); }
#endif
