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
#include "short_copy.h"

// ---- Process-wide variables (declared and documented in bridge.h) ----------
std::string socketPath;
std::string pelnoApp;
std::string selfPath;
std::optional<std::string> startStamp;
std::vector<std::string> arguments;
int wake[2] = {-1, -1};

Mutex lock;
std::optional<int> pelno;
WaitingTable waiting;
std::vector<WaitingNode> answeredEntries;
int64_t sentCount = 0;
std::optional<std::vector<WaitingEntry>> handOver;
std::atomic<bool> handOverAsked{false};
int readersOwingReplies = 0;
int writingTo = -1;
bool closeAfterWrite = false;
std::condition_variable repliesWritten;
void (*readerGapHook)() = nullptr;
std::atomic<bool> connectionEndWoke{false};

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
// This thread took a connection and has not yet heard that one ended
// (connectionEndWoke). Main thread only.
bool perhapsConnected = false;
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
    perhapsConnected = true;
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

// After `written` bytes of `lines` went to `fd` (lines each ended by a line
// feed, or by the end of `lines`, whose feed then counts as written after
// it): a request whose line was not written whole, or whose connection
// ended meanwhile, is answered here unless the reader already took it. A
// line written whole before a failure reached the application, which may
// answer it: while its reader runs, it is left to the reader. Requests are
// found again by parsing their lines, which only happens after a failure.
void settle(int fd, size_t written, std::string_view lines) EXCLUDES(lock)
{
    if (lines.empty()) return;
    // The position of a line's feed; the line was written whole when `written` lies past it.
    size_t lastFeed = lines.back() == '\n' ? lines.size() - 1 : lines.size();
    bool allWritten = written > lastFeed;
    if (allWritten) {
        Guard guard(lock);
        if (pelno == fd) return;
    }
    std::vector<std::pair<std::string, bool>> keys;  // id key, line written whole
    forEachLine(lines, [&](std::string_view line) {
        size_t feed = size_t(line.data() - lines.data()) + line.size();
        auto message = parseMessage(line);
        if (message && message->hasId) keys.emplace_back(std::move(message->idKey), written > feed);
    });
    std::vector<WaitingEntry> lost;
    lost.reserve(keys.size());  // so that taking entries cannot fail half way
    {
        Guard guard(lock);
        bool connected = pelno == fd;
        for (const auto& [key, whole] : keys) {
            if (connected && whole) continue;
            auto found = waiting.find(key);
            if (found == waiting.end()) continue;
            lost.push_back(std::move(found->second));
            waiting.erase(found);
        }
    }
    tellGone(lost);
}

// Writes to connection `fd` unless it has already ended; the count of bytes
// written (0 when it had ended). A reader whose connection ends during the write leaves
// closing the descriptor to us: closing it under a write in progress would be
// a race, and the number could even be reused by then.
size_t writeToConnection(int fd, std::string_view bytes, bool isLine) EXCLUDES(lock)
{
    {
        Guard guard(lock);
        if (pelno != fd) return 0;
        writingTo = fd;
    }
    // A line goes out with its line feed; a cut line counts as not written.
    size_t written = sendAsMuchAsItCan(fd, bytes, isLine);
    if (isLine && written < bytes.size() + 1) written = 0;
    bool mustClose;
    {
        Guard guard(lock);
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
// Lines forwarded to batchFd and not yet written. Main thread only: forward, flushForwarded.
std::string batch;
// The connection the batch goes to, -1 when the batch is empty. Main thread only: forward, flushForwarded.
int batchFd = -1;

// The entry for the next request, filled outside the lock: a node that a
// reader matched earlier when there is one. A waiting entry is made by this
// thread and freed by a reader, and memory freed on another thread is dear
// to allocate again. Main thread only.
WaitingNode spareEntry;
// Where a node is made when no reader has handed one back. Main thread only.
WaitingTable entryMaker;

// The longest request line a handover replays. No environment holds more
// (macOS gives the arguments and the environment 1 MiB together, Linux one
// string 128 KiB), so a longer one is not copied for a replay that could
// never happen: at a handover it is answered with a gone reply instead.
const size_t longestReplayedLine = 1 << 20;

// Copies an entry's unsaved line into it; without memory for that, the
// entry is kept from being replayed.
void saveLine(WaitingEntry& entry) REQUIRES(lock)
{
    if (entry.unsaved.empty()) return;
    try {
        entry.line.assign(entry.unsaved);
    } catch (const std::bad_alloc&) {
        entry.line.clear();
    }
    entry.unsaved = {};
}

// Fills spareEntry for the request `message` read from `line`.
void prepareEntry(std::string_view line, const Message& message)
{
    if (!spareEntry) {
        entryMaker.try_emplace(message.idKey);
        spareEntry = entryMaker.extract(entryMaker.begin());
    } else {
        copyInto(spareEntry.key(), message.idKey);
    }
    WaitingEntry& entry = spareEntry.mapped();
    copyInto(entry.id, message.id);
    copyInto(entry.method, message.method);
    entry.carriesProtocolVersion = message.carriesProtocolVersion;
    entry.line.clear();
    entry.unsaved = {};
    if (line.size() > longestReplayedLine) return;
    // A line of `input` (not one nextLine repaired or replayed) stays there
    // until the bytes are reused, even where nextLine already emptied it.
    if (line.size() <= copiedAtOnce || !input.holds(line)) {
        entry.line.append(line);  // emptied above: appending is the cheaper copy
        return;
    }
    input.keepUnsaved(message.idKey, line);
    entry.unsaved = line;
}

// Puts the prepared entry into `waiting` and takes the next spare. False,
// with the entry still the spare, when the table had no memory to grow.
bool registerPrepared() REQUIRES(lock)
{
    spareEntry.mapped().order = ++sentCount;
    WaitingTable::insert_return_type inserted;
    try {
        inserted = waiting.insert(std::move(spareEntry));
    } catch (const std::bad_alloc&) {
        return false;  // an insert that fails changes nothing
    }
    // A request reusing the id of one still waiting takes its place.
    if (!inserted.inserted) inserted.position->second = std::move(inserted.node.mapped());
    spareEntry = WaitingNode();
    if (!answeredEntries.empty()) {
        spareEntry = std::move(answeredEntries.back());
        answeredEntries.pop_back();
    }
    return true;
}

// Makes `fd` the connection, starts its reader and does what follows every
// new connection (connectionMade). `pelno` is set under `lock` in the same
// hold that registers the prepared request when `withRequest`, so that the
// request is waiting before a byte of it is written. Whether it was registered.
bool adoptConnection(int fd, bool withRequest) EXCLUDES(lock)
{
    bool registered = false;
    {
        Guard guard(lock);
        pelno = fd;
        if (withRequest) registered = registerPrepared();
    }
    startReading(fd);
    connectionMade();
    return registered;
}

// Takes the request under `key` off the waiting table, wherever it waits:
// its assistant has cancelled it and ignores any answer from now on, so it
// gets no gone reply, is never replayed after an update, and holds no
// memory. A reply Pelno still sends for it is copied like any reply whose
// request is not waiting. A key nothing waits under changes nothing.
void forgetCancelled(const std::string& key) EXCLUDES(lock)
{
    WaitingNode taken;  // freed after the lock is released
    Guard guard(lock);
    taken = waiting.extract(key);
    keepForReuse(taken);
    // A reader may have just set the request aside for a handover that
    // nextLine has not started yet. Rare: the keys are made only then.
    if (!handOver) return;
    std::erase_if(*handOver, [&](const WaitingEntry& entry) {
        auto message = parseMessage("{\"id\":" + entry.id + "}");
        return message && message->idKey == key;
    });
}

// Makes room for `size` more bytes in the batch; false without the memory.
bool batchHasRoom(size_t size)
{
    if (batch.capacity() - batch.size() >= size) return true;
    try {
        batch.reserve(batch.size() + size);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Sends `line` to the application on `fd`; a request on it is already registered.
void forward(std::string_view line, int fd) EXCLUDES(lock)
{
    if (batchFd != fd) flushForwarded();
    // A long line goes out on its own rather than being copied into the
    // batch, and so does one there is no memory to copy.
    if (line.size() >= batchLimit || !batchHasRoom(line.size() + 1)) {
        flushForwarded();
        settle(fd, writeToConnection(fd, line, true), line);
        return;
    }
    batch += line;
    batch += '\n';
    batchFd = fd;
    if (batch.size() >= batchLimit || (replay.empty() && !input.hasUnread())) flushForwarded();
}

}  // namespace

void saveUnsavedLines(const char* from, const char* to)
{
    std::vector<UnsavedLine>& unsavedLines = input.unsaved;
    if (unsavedLines.empty()) return;
    auto overwritten = [&](const char* begin, const char* end) { return !from || (end > from && begin < to); };
    Guard guard(lock);
    size_t kept = 0;
    for (UnsavedLine& unsaved : unsavedLines) {
        if (!overwritten(unsaved.begin, unsaved.end)) {
            unsavedLines[kept++] = std::move(unsaved);
            continue;
        }
        auto found = waiting.find(unsaved.key);
        if (found != waiting.end()) saveLine(found->second);
    }
    unsavedLines.resize(kept);
    // Entries a reader handed over are few, and seldom there at all.
    if (handOver)
        for (WaitingEntry& entry : *handOver)
            if (!entry.unsaved.empty() && overwritten(entry.unsaved.data(), entry.unsaved.data() + entry.unsaved.size()))
                saveLine(entry);
    // A spare entry is never replayed: its line is filled afresh.
    if (spareEntry) spareEntry.mapped().unsaved = {};
}

void flushForwarded()
{
    if (batchFd < 0) return;
    settle(batchFd, writeToConnection(batchFd, batch, false), batch);
    batch.clear();
    batchFd = -1;
    // Do not keep a buffer that one burst made large.
    if (batch.capacity() > 4 * batchLimit) batch.shrink_to_fit();
}

void routeLine(std::string_view line, const std::optional<Message>& message)
{
    if (line.empty()) return;
    // Pelno must hear of a cancellation too: it is forwarded as any line.
    if (message && message->isCancellation())
        if (auto key = cancelledRequestKey(line)) forgetCancelled(*key);
    // A request is registered in the same hold of `lock` that finds the
    // connection, so it is waiting before a byte of it is written, and
    // whatever happens to the connection it is answered exactly once.
    bool isRequest = message && message->isRequest();
    if (isRequest) prepareEntry(line, *message);
    std::optional<int> fd;
    bool registered = false;
    {
        Guard guard(lock);
        fd = pelno;
        if (fd && isRequest) registered = registerPrepared();
    }
    if (!fd) {
        flushForwarded();
        if (wasUpdated()) {
            handOverAndRestart(std::string(line));
            return;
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
            return;
        }
        registered = adoptConnection(*fd, isRequest);
    }
    // A request we could not register would never be answered if its
    // reply were lost: it is answered as lost now instead.
    if (isRequest && !registered) {
        tellGone(spareEntry.mapped());
        return;
    }
    forward(line, *fd);
}

int connectMeanwhile()
{
    // A connection this thread took stays, as far as it knows, until a
    // reader says one ended: until then nothing is due, and the wait for
    // input, which comes at every lull in a busy exchange, takes no lock.
    // The flag is cleared before `pelno` is looked at, so that a connection
    // ending after the look sets it again and wakes the wait.
    bool ended = connectionEndWoke.exchange(false);
    if (perhapsConnected && !ended) return -1;
    {
        Guard guard(lock);
        perhapsConnected = pelno.has_value();
        if (perhapsConnected) return -1;
    }
    if (std::chrono::steady_clock::now() >= nextAttempt) {
        auto fd = connectToPelno();
        // Timed from after the attempt, so that a slow one never makes the next due at once.
        nextAttempt = std::chrono::steady_clock::now() + (launchUnderWay() ? launchPause : idleRetry);
        if (fd) {
            // An outdated helper leaves the connection to the updated one,
            // which makes it at its start; the descriptor closes at the exec.
            if (wasUpdated()) handOverAndRestart(std::nullopt);
            adoptConnection(*fd, false);
            return -1;
        }
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(nextAttempt - std::chrono::steady_clock::now());
    return int(std::max<int64_t>(left.count(), 0));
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
    drawIdHashKey();
    {
        // Readers keep answered entries only where there is room already, so
        // that taking an answer never fails for memory. No reader exists yet:
        // the lock is taken only so that the rule has no exception to check.
        Guard guard(lock);
        answeredEntries.reserve(1024);
    }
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
    if (first) adoptConnection(*first, false);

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
