// PelnoMCP: an MCP server on standard input and output that forwards every
// line to the Pelno application's socket and copies the application's lines
// back, answering by itself whenever the application cannot answer.
//
// This file holds start-up, the process-wide variables several files share,
// and the request loop.
#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <fcntl.h>
#include <new>
#include <unistd.h>

#include "bridge.h"
#include "json.h"
#include "platform.h"
#include "id_hash.h"
#include "opening.h"

// ---- Process-wide variables (declared and documented in bridge.h) ----------
std::string socketPath;
std::string pelnoApp;
std::string selfPath;
std::optional<std::string> startStamp;
std::vector<std::string> arguments;
int wake[2] = {-1, -1};

Mutex output;

std::deque<std::string> replay;
InputBuffer input;
bool toolsListedOffline = false;

namespace {

// A failed launch blocks further launches for this long. It is measured on
// the monotonic clock, so that setting the wall clock cannot block or
// unblock launches.
const auto launchThrottle = std::chrono::seconds(60);
// When a launch last failed. Main thread only: the request loop and the wait for input.
std::optional<std::chrono::steady_clock::time_point> lastFailedOpen;
// How long start-up waits for the socket of an application it launched
// before it reads input: assistants go on without a server that has not
// answered initialize within a second or two, and a Mac application often
// takes a few seconds to start. The rest of the launch window is tried
// from the wait for input.
const auto startupWait = std::chrono::milliseconds(500);
// Until when a launch made at start-up may still come to listen; absent
// when none is under way. Main thread only.
std::optional<std::chrono::steady_clock::time_point> launchUnderWayUntil;
// While not connected, how often the wait for input tries to connect, so
// that an application that starts listening is found without a line from
// the assistant. An attempt that fails is a socket and a connect call, so
// an idle helper still costs next to nothing.
const auto idleRetry = std::chrono::seconds(1);
// When the wait for input next tries to connect. Main thread only.
std::chrono::steady_clock::time_point nextAttempt;
// The connection as this thread knows it: the one it took last, until it
// hears from a reader that a connection ended (connectionNow). Main
// thread only.
std::optional<int> knownConnection;
// Tells an assistant in the 2025 revisions of MCP to list the tools again.
const std::string_view toolsChanged = R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";

// True while a launch made at start-up may still come to listen; once its
// window has passed, it counts as a launch that failed then.
bool launchUnderWay()
{
    if (!launchUnderWayUntil) return false;
    if (std::chrono::steady_clock::now() <= *launchUnderWayUntil) return true;
    lastFailedOpen = *launchUnderWayUntil;
    launchUnderWayUntil.reset();
    return false;
}

// Waits for the socket of the launch under way, for the rest of its window,
// instead of launching the application again; absent when the launch failed.
std::optional<int> awaitLaunchUnderWay()
{
    auto fd = awaitSocket(*launchUnderWayUntil);
    if (!fd) {
        lastFailedOpen = std::chrono::steady_clock::now();
        launchUnderWayUntil.reset();
    }
    return fd;
}

// What follows every new connection, once its reader runs: launches are
// allowed again, no launch is under way any more, and an assistant that was
// given the offline tool list is told to list the tools again.
void connectionMade()
{
    lastFailedOpen.reset();
    launchUnderWayUntil.reset();
    if (!toolsListedOffline) return;
    toolsListedOffline = false;
    tellAssistantLine(toolsChanged);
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
    // realpath is the same everywhere, so it needs no platform layer.
    char* resolved = realpath(path.c_str(), nullptr);
    if (!resolved) return path;
    std::string result(resolved);
    free(resolved);
    return result;
}

// The current connection, looked at under the lock only once a reader has
// said that a connection ended: a line of a busy exchange, and the wait for
// input at every lull in one, take no lock for it. A connection that ends
// after the look is found out when the batch is written to it, and the
// batch's requests are answered as lost, as when it ends during the write.
std::optional<int> connectionNow() EXCLUDES(lock)
{
    // The notice is taken before the connection is looked at, so that a
    // connection ending after the look gives it again.
    bool ended = connectionEndedSinceLastLook();
    if (knownConnection && !ended) return knownConnection;
    knownConnection = currentConnection();
    return knownConnection;
}

// Lines that arrive together are written to the application together: one
// write for a batch instead of one per line. A batch is written as soon as
// no further line is waiting in the input, so a lone request is never held.
const size_t batchLimit = 65536;
// Lines forwarded to batchFd and not yet written. Main thread only: forward, flushForwarded.
std::string batch;
// The connection the batch goes to, -1 when the batch is empty. Main thread only: forward, flushForwarded.
int batchFd = -1;

// The connection whose first forwarded line has not gone out yet: the
// session's opening goes out before it (opening.h). -1 when none. Main
// thread only: adoptConnection, forward.
int openingDueOn = -1;

// Makes `fd` the connection, starts its reader and does what follows every
// new connection (connectionMade).
void adoptConnection(int fd) EXCLUDES(lock)
{
    takeConnection(fd);
    knownConnection = fd;
    openingDueOn = fd;
    startReading(fd);
    connectionMade();
}

// Grows the batch for `size` more bytes; false without the memory. Out of
// line: a batch mostly has the room already (batchHasRoom).
[[gnu::noinline]] bool growBatch(size_t size)
{
    try {
        batch.reserve(batch.size() + size);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Makes room for `size` more bytes in the batch; false without the memory.
inline bool batchHasRoom(size_t size) { return batch.capacity() - batch.size() >= size || growBatch(size); }

// Sends `line`, whose message is `message`, to the application on `fd`. A
// request is registered with the batch it goes out in, in the hold of the
// lock that begins the batch's write, so it is waiting before a byte of it
// is written, and whatever happens to the connection it is answered
// exactly once.
void forward(std::string_view line, int fd, const std::optional<Message>& message) EXCLUDES(lock)
{
    if (batchFd != fd) flushForwarded();
    // A connection made after the session began begins as the session did,
    // unless the assistant is beginning it anew right now. Pelno's answer to
    // that initialize is the reader's to drop, and no one else's to answer.
    if (openingDueOn == fd) {
        openingDueOn = -1;
        bool opensSession = message && isInitialize(*message);
        std::string opening = opensSession ? std::string() : openingLines();
        if (!opening.empty() && batchHasRoom(opening.size() + line.size() + 1)) {
            batch += opening;
            batchFd = fd;
        }
    }
    // A long line goes out on its own rather than being copied into the
    // batch, and so does one there is no memory to copy.
    if (line.size() >= batchLimit || !batchHasRoom(line.size() + 1)) {
        flushForwarded();
        if (message && message->isRequest() && !queueRequest(line, *message)) return;
        sendToConnection(fd, line, true);
        return;
    }
    if (message && message->isRequest() && !queueRequest(line, *message)) return;
    batch += line;
    batch += '\n';
    batchFd = fd;
    if (batch.size() >= batchLimit || (replay.empty() && !input.hasUnread())) flushForwarded();
}

}  // namespace

void flushForwarded()
{
    if (batchFd < 0) return;
    sendToConnection(batchFd, batch, false);
    batch.clear();
    batchFd = -1;
    // Do not keep a buffer that one burst made large.
    if (batch.capacity() > 4 * batchLimit) batch.shrink_to_fit();
}

namespace {

// Forwards `line` or answers it offline: true; or starts a handover with
// it, which passes it on: false, and `line` may be gone.
bool sendOrAnswer(std::string_view line, const std::optional<Message>& message)
{
    // Pelno must hear of a cancellation too: it is forwarded as any line.
    if (message && message->isCancellation())
        if (auto key = cancelledRequestKey(line)) forgetCancelled(*key);
    std::optional<int> fd = connectionNow();
    if (!fd) {
        flushForwarded();
        if (wasUpdated()) {
            handOverAndRestart(std::string(line));
            return false;
        }
        auto now = std::chrono::steady_clock::now();
        bool isCall = message && message->methodIsText && message->method == "tools/call";
        if (isCall && launchUnderWay()) {
            fd = awaitLaunchUnderWay();
        } else if (isCall && (!lastFailedOpen || now - *lastFailedOpen > launchThrottle)) {
            fd = connectOrOpen(nullptr);
            if (!fd) lastFailedOpen = std::chrono::steady_clock::now();
        } else {
            fd = connectToPelno();
        }
        if (!fd) {
            auto reply = message ? offlineReplyFor(*message) : std::nullopt;
            if (reply) tellAssistantLine(*reply);
            // Only an assistant in the 2025 revisions learns of new tools from
            // notifications/tools/list_changed: 2026-07-28 carries notifications
            // on subscriptions/listen, which the offline server does not serve.
            if (reply && message->method == "tools/list" && !message->carriesProtocolVersion) toolsListedOffline = true;
            return true;
        }
        adoptConnection(*fd);
    }
    forward(line, *fd, message);
    return true;
}

}  // namespace

void routeLine(std::string_view line, const std::optional<Message>& message)
{
    if (line.empty()) return;
    // Noted only once routed: a notifications/initialized that made the
    // connection goes out as itself, not once more in the opening before
    // it. A line passed on to a handover is noted by the next generation.
    if (sendOrAnswer(line, message) && message && mayOpenSession(*message)) noteOpening(line, *message);
}

namespace {

// While not connected, makes the plain connection attempt that is due (no
// launch, no preference read) and takes a connection it makes; the
// milliseconds the wait for input may last before the next one is due, -1
// while connected. What was forwarded has been sent.
int connectMeanwhile() EXCLUDES(lock)
{
    // A connection ending after the look gives its notice again and wakes the wait.
    if (connectionNow()) return -1;
    if (std::chrono::steady_clock::now() >= nextAttempt) {
        auto fd = connectToPelno();
        // Timed from after the attempt, so that a slow one never makes the next due at once.
        nextAttempt = std::chrono::steady_clock::now() + (launchUnderWay() ? launchPause : idleRetry);
        if (fd) {
            // An outdated helper leaves the connection to the updated one,
            // which makes it at its start; the descriptor closes at the exec.
            if (wasUpdated()) handOverAndRestart(std::nullopt);
            adoptConnection(*fd);
            return -1;
        }
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(nextAttempt - std::chrono::steady_clock::now());
    return int(std::max<int64_t>(left.count(), 0));
}

}  // namespace

std::optional<std::string_view> nextLine(std::optional<Message>& message)
{
    for (;;) {
        // A handover a reader asked for comes before any further line,
        // handed-over ones included: they are all passed on to it.
        if (handOverIsDue()) {
            flushForwarded();
            handOverAndRestart(std::nullopt);
        }
        if (auto line = lineAtHand(message)) return line;
        if (input.ended) return std::nullopt;
        // Nothing more to route until input arrives: what was forwarded goes out now.
        flushForwarded();
        if (!waitForInput(connectMeanwhile())) return std::nullopt;
    }
}

namespace {

// Gives each of the standard descriptors 0, 1 and 2 that is not open a
// /dev/null of its own, before we make any descriptor: otherwise the first
// socket or pipe we make would take its number, and we would read the
// application's lines as the assistant's, or write its replies back into
// it. They are opened read-only, so that a missing standard input reads as
// the end of input and a missing standard output fails the first write;
// both then end the helper as they would on a real stream. Not
// close-on-exec: they are the standard streams a re-executed helper keeps.
void openMissingStandardDescriptors()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free number is `fd`, as those below it are open by now.
        int opened;
        do {
            opened = open("/dev/null", O_RDONLY);
        } while (opened < 0 && errno == EINTR);
        if (opened >= 0 && opened != fd) close(opened);
    }
}

// An assistant ends us with SIGTERM, SIGINT or SIGHUP, often without closing
// our input first; that is an ordinary end, with status 0. _exit is all the
// handler may safely do, and all there is to do: nothing is flushed at the
// end of a generation anyway. Exec resets the handlers for a launched
// application and for our own re-execution.
void endOnSignal(int) { _exit(0); }

void endOnTerminationSignals()
{
    struct sigaction action{};
    action.sa_handler = endOnSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) (void)sigaction(signal, &action, nullptr);
}

// The whole helper: start-up and the request loop; the exit status. The
// tests' build of this file has no main to call it, hence maybe_unused.
[[maybe_unused]] int runHelper(int argc, char** argv)
{
    openMissingStandardDescriptors();
    endOnTerminationSignals();
    returnLargeBlocksToSystem();
    drawIdHashKey();
    drawOpeningId();
    reserveReusedEntries();
    signal(SIGPIPE, SIG_IGN);
    arguments.assign(argv, argv + argc);
    auto support = applicationSupportDirectory();
    socketPath = (support ? *support : std::string()) + "/Pelno/ai.sock";
    std::string executable = executablePath();
    pelnoApp = dropComponents(executable, 3);
    selfPath = executable;
    startStamp = fileStamp(selfPath);
    takeHandedOverState();

    // A launch that fails here counts like one for a tool call: the first
    // tool call must not wait for the application all over again. One still
    // under way is waited for from the wait for input, for the rest of its window.
    Launch launch = Launch::none;
    auto launchedAt = std::chrono::steady_clock::now();
    auto first = connectOrOpen(&launch, startupWait);
    if (launch == Launch::failed) lastFailedOpen = std::chrono::steady_clock::now();
    if (launch == Launch::underWay) launchUnderWayUntil = launchedAt + launchWindow;
    // No other thread exists yet, so nothing can start a child between pipe()
    // and marking both ends close-on-exec; neither end may outlive a re-execution.
    if (pipe(wake) != 0) {
        wake[0] = wake[1] = -1;
    } else if (fcntl(wake[0], F_SETFD, FD_CLOEXEC) != 0 || fcntl(wake[1], F_SETFD, FD_CLOEXEC) != 0) {
        close(wake[0]);
        close(wake[1]);
        wake[0] = wake[1] = -1;
    }
    if (first) adoptConnection(*first);

    std::optional<Message> message;
    for (;;) {
        auto line = nextLine(message);
        if (!line) break;
        // Running out of memory costs the line that needed it, never the
        // process: the places where an answer could be lost deal with it
        // themselves, and this catches the rest.
        try {
            routeLine(*line, message);
        } catch (const std::bad_alloc&) {
        }
    }
    flushForwarded();
    return 0;
}

}  // namespace

#ifndef PELNO_NO_MAIN
// Ends with _exit: a reader thread may still be running, and static
// destructors must not pull the shared state from under it.
int main(int argc, char** argv) { _exit(runHelper(argc, argv)); }
#endif
