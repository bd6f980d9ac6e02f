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
std::condition_variable repliesWritten;
void (*readerGapHook)() = nullptr;

std::mutex output;

std::deque<std::string> replay;
std::string input;
size_t inputStart = 0;
size_t inputScanned = 0;
bool inputEnded = false;
std::optional<std::chrono::steady_clock::time_point> lastFailedOpen;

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
        if (auto bytes = base64Decode(partial)) input = std::move(*bytes);
    }
    unsetenv("PELNO_MCP_REPLAY");
    unsetenv("PELNO_MCP_PARTIAL");
}

// Sends `line` to the application on `fd`, registering it first when it is a
// request, so that it is answered exactly once whatever happens to the connection.
void forward(const std::string& line, const std::optional<Message>& message, int fd)
{
    bool isRequest = message && message->hasId && message->methodIsText;
    if (isRequest) {
        std::lock_guard guard(lock);
        sentCount++;
        waiting[message->idKey] = WaitingEntry{message->id, message->method, line, sentCount};
    }
    bool written = writeAll(fd, line);
    std::optional<WaitingEntry> lost;
    {
        std::lock_guard guard(lock);
        if ((!written || pelno != fd) && message && message->hasId) {
            auto found = waiting.find(message->idKey);
            if (found != waiting.end()) {
                lost = std::move(found->second);
                waiting.erase(found);
            }
        }
    }
    if (lost) answer(goneReply(lost->id, lost->method));
}

}  // namespace

void routeLine(const std::string& line)
{
    if (line.empty()) return;
    std::optional<Message> message = parseMessage(line);
    std::optional<int> fd;
    {
        std::lock_guard guard(lock);
        fd = pelno;
    }
    if (!fd) {
        if (wasUpdated()) {
            handOverAndRestart(line);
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
            answer(offlineReply(line));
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
    return 0;
}

#ifndef PELNO_NO_MAIN
// Ends with _exit: a reader thread may still be running, and static
// destructors must not pull the shared state from under it.
int main(int argc, char** argv) { _exit(runHelper(argc, argv)); }
#endif
