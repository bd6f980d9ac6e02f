// The waiting requests and their connection: the table of forwarded
// requests, the connection they wait on, the requests set aside for a
// handover, and the handshakes between the main thread, which writes to the
// connection, and its reader, which ends it. See waiting.h for the rules.
//
// Threads: the main thread registers, writes and hands over; each
// connection's reader takes answered requests and ends its connection.
// Everything the two share is guarded by `lock`, which is held only for
// bookkeeping: never across a read or a write, never with `output`.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <new>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>

#include "bridge.h"
#include "id_hash.h"
#include "json.h"
#include "short_copy.h"
#include "waiting.h"

Mutex lock;
void (*readerGapHook)() = nullptr;

namespace {

using WaitingTable = std::unordered_map<std::string, WaitingEntry, IdKeyHash>;
using WaitingNode = WaitingTable::node_type;

// ---- Shared with the readers, under `lock` ---------------------------------
// The current connection; set by the main thread, cleared by its reader.
std::optional<int> pelno GUARDED_BY(lock);
// The forwarded requests without an answer, under their id keys.
WaitingTable waiting GUARDED_BY(lock);
// A few entries taken off `waiting` (answered or cancelled), for the main
// thread to reuse: an entry is made on the main thread and freed by a
// reader, and memory freed on another thread is dear to allocate again.
// Never grown past its start-up capacity.
std::vector<WaitingNode> reused GUARDED_BY(lock);
// Requests registered so far in this generation; gives each its order.
int64_t sentCount GUARDED_BY(lock) = 0;
// Requests a reader set aside for a handover the main thread has not
// started yet; absent when none is due.
std::optional<std::vector<WaitingEntry>> handOver GUARDED_BY(lock);
// Readers that took entries and have not answered them yet; a handover
// waits until there are none (repliesWritten).
int readersOwingReplies GUARDED_BY(lock) = 0;
std::condition_variable repliesWritten;
// The connection the main thread is writing to now, -1 when none, and
// whether its reader ended it meanwhile: the writer then closes it, since
// closing a descriptor under a write in progress would be a race, and its
// number could even be reused by then.
int writingTo GUARDED_BY(lock) = -1;
bool closeAfterWrite GUARDED_BY(lock) = false;

// ---- Read without the lock -------------------------------------------------
// Whether `handOver` is set; written with it, read by the main thread at every line.
std::atomic<bool> handOverAsked{false};
// Set by a reader in the hold that ends its connection: the main thread
// looks at the connection under the lock only after it, and at most one
// wake byte for a connection's end waits in the pipe.
std::atomic<bool> connectionEndWoke{false};

// ---- Main thread only ------------------------------------------------------
// The requests of the batch being gathered, oldest first, made outside the
// lock and registered in the hold that begins the batch's write.
std::vector<WaitingNode> queued;
// Entries to fill for the next requests: reused ones, taken from `reused`
// in that hold, so that the main thread seldom allocates one.
std::vector<WaitingNode> spares;
// Where a node is made when there is none to reuse.
WaitingTable entryMaker;

// Reused entries are those whose line needed no more memory than this;
// one that held a longer line is freed.
const size_t reusedLineCapacity = 1024;

// The longest request line a handover replays. No environment holds more
// (macOS gives the arguments and the environment 1 MiB together, Linux one
// string 128 KiB), so a longer one is not copied for a replay that could
// never happen: at a handover it is answered with a gone reply instead.
const size_t longestReplayedLine = 1 << 20;

// Makes `copy` a copy of `line`, in its own memory when that is large
// enough; throws std::bad_alloc.
void copyLine(LineCopy& copy, std::string_view line)
{
    if (copy.capacity < line.size()) {
        copy = LineCopy{};
        copy.bytes = std::make_unique_for_overwrite<char[]>(line.size());
        copy.capacity = line.size();
    }
    copyLongBytes(copy.bytes.get(), line.data(), line.size());
    copy.size = line.size();
}

// Keeps `node`, just taken off `waiting`, for reuse when there is room and
// its line was short; otherwise it is freed with `node` by its owner.
void keepForReuse(WaitingNode& node) REQUIRES(lock)
{
    if (node && reused.size() < reused.capacity() && node.mapped().line.capacity <= reusedLineCapacity)
        reused.push_back(std::move(node));
}

// Puts the queued entries into `waiting`, in their order, and takes
// entries to reuse for the next ones. False, with nothing registered, when
// the table had no memory to grow: inserting a node into a table reserved
// for it allocates nothing, so that either all are registered or none.
bool registerQueued() REQUIRES(lock)
{
    if (queued.empty()) return true;
    // Only when the table must grow: libstdc++'s reserve rehashes to the
    // size asked for, shrinking a table that a burst made large.
    size_t needed = waiting.size() + queued.size();
    if (needed > waiting.bucket_count() * waiting.max_load_factor()) {
        try {
            waiting.reserve(needed);
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    for (WaitingNode& node : queued) {
        node.mapped().order = ++sentCount;
        auto inserted = waiting.insert(std::move(node));
        // A request reusing the id of one still waiting takes its place.
        if (!inserted.inserted) inserted.position->second = std::move(inserted.node.mapped());
    }
    queued.clear();
    // `spares` has room for these, reserved at start-up: taking them allocates nothing.
    while (!reused.empty() && spares.size() < spares.capacity()) {
        spares.push_back(std::move(reused.back()));
        reused.pop_back();
    }
    return true;
}

// Begins a write to connection `fd`, registering the queued requests: false
// when the connection has already ended, or there was no memory to
// register them; the queued requests are then answered as lost.
bool beginWrite(int fd) EXCLUDES(lock)
{
    {
        Guard guard(lock);
        if (pelno == fd && registerQueued()) {
            writingTo = fd;
            return true;
        }
    }
    std::vector<WaitingEntry> lost;
    for (WaitingNode& node : queued) {
        try {
            lost.push_back(std::move(node.mapped()));
        } catch (const std::bad_alloc&) {
            tellGone(node.mapped());
        }
    }
    queued.clear();
    tellGone(lost);
    return false;
}

// Ends the write begun by beginWrite, closing `fd` when its reader ended it meanwhile.
void endWrite(int fd) EXCLUDES(lock)
{
    bool mustClose;
    {
        Guard guard(lock);
        writingTo = -1;
        mustClose = closeAfterWrite;
        closeAfterWrite = false;
    }
    if (mustClose) close(fd);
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
    if (written > lastFeed) {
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

}  // namespace

void reserveReusedEntries()
{
    // Enough for the requests of several full batches of short lines, and
    // for as many answered meanwhile: with fewer, a busy exchange allocates
    // (and frees on the reader's thread) an entry for most requests. At
    // most a few MiB stay held after a burst.
    spares.reserve(4096);
    Guard guard(lock);
    reused.reserve(4096);
}

bool queueRequest(std::string_view line, const Message& message)
{
    WaitingNode node;
    if (!spares.empty()) {
        node = std::move(spares.back());
        spares.pop_back();
        copyInto(node.key(), message.idKey);
    } else {
        entryMaker.try_emplace(message.idKey);
        node = entryMaker.extract(entryMaker.begin());
    }
    WaitingEntry& entry = node.mapped();
    copyInto(entry.id, message.id);
    entry.isToolCall = std::string_view(message.method) == "tools/call";
    entry.carriesProtocolVersion = message.carriesProtocolVersion;
    entry.line.size = 0;
    if (line.size() <= longestReplayedLine) {
        // Without the memory for the copy the request still goes out; it is
        // then answered as lost at a handover, as a longer line is.
        try {
            copyLine(entry.line, line);
        } catch (const std::bad_alloc&) {
            entry.line = LineCopy{};
        }
    }
    try {
        queued.push_back(std::move(node));
    } catch (const std::bad_alloc&) {
        // Not sent, so nothing else can answer it. A push_back that fails
        // leaves the node as it was.
        tellGone(node.mapped());
        return false;
    }
    return true;
}

void takeConnection(int fd)
{
    Guard guard(lock);
    pelno = fd;
}

void forgetCancelled(const std::string& key)
{
    // A request of the batch being gathered still goes out, but is not
    // registered: Pelno's answer to it is copied like any unasked-for one.
    std::erase_if(queued, [&](const WaitingNode& node) { return node.key() == key; });
    WaitingNode taken;  // freed after the lock is released
    Guard guard(lock);
    taken = waiting.extract(key);
    keepForReuse(taken);
    // A reader may have just set the request aside for a handover that the
    // main thread has not started yet. Rare: the keys are made only then.
    if (!handOver) return;
    std::erase_if(*handOver, [&](const WaitingEntry& entry) {
        auto message = parseMessage("{\"id\":" + entry.id + "}");
        return message && message->idKey == key;
    });
}

void sendToConnection(int fd, std::string_view lines, bool isLine)
{
    // Nothing of these lines was registered if the write does not begin:
    // their requests are answered there, and no other is theirs to answer.
    if (!beginWrite(fd)) return;
    size_t written = sendAsMuchAsItCan(fd, lines, isLine);
    // A line goes out with its line feed; a cut line counts as not written.
    if (isLine && written < lines.size() + 1) written = 0;
    endWrite(fd);
    settle(fd, written, lines);
}

bool handOverIsDue() { return handOverAsked; }

bool connectionEndedSinceLastLook()
{
    // Looked at for every line: a load, with the exchange only when set.
    return connectionEndWoke.load(std::memory_order_relaxed) && connectionEndWoke.exchange(false);
}

std::optional<int> currentConnection()
{
    Guard guard(lock);
    return pelno;
}

std::vector<std::string> takeHandedOverLines()
{
    std::optional<std::vector<WaitingEntry>> taken;
    {
        Guard guard(lock);
        while (readersOwingReplies != 0) lock.wait(repliesWritten);
        taken.swap(handOver);
        handOverAsked = false;
    }
    std::vector<std::string> lines;
    if (taken)
        for (const WaitingEntry& entry : *taken) lines.emplace_back(entry.line.text());
    return lines;
}

void takeAnswered(const std::vector<std::string>& keys)
{
    if (keys.empty()) return;
    Guard guard(lock);
    for (const std::string& key : keys) {
        WaitingNode node = waiting.extract(key);
        keepForReuse(node);
    }
}

void endConnection(int fd, bool handingOver)
{
    std::vector<WaitingEntry> owed;  // answered here, oldest first
    WaitingTable unsorted;           // the entries, when there was no memory to sort them
    bool writerCloses, noticeWasSet;
    {
        Guard guard(lock);
        if (pelno == fd) pelno.reset();
        // Noticed in the same hold: a main thread that has not seen the
        // notice yet looked at the connection before it ended.
        noticeWasSet = connectionEndWoke.exchange(true);
        writerCloses = writingTo == fd;
        if (writerCloses) closeAfterWrite = true;
        // Short of memory, whatever cannot be made here is done without:
        // the order of the gone replies, then the handover. Every entry
        // still gets its one answer.
        std::vector<WaitingEntry> taken;
        try {
            taken.reserve(waiting.size());
        } catch (const std::bad_alloc&) {
            unsorted.swap(waiting);
        }
        for (auto& [key, entry] : waiting) taken.push_back(std::move(entry));
        waiting.clear();
        std::sort(taken.begin(), taken.end(), [](auto& a, auto& b) { return a.order < b.order; });
        try {
            handingOver = handingOver && unsorted.empty();
            if (handingOver) {
                if (!handOver) handOver.emplace();
                handOver->reserve(handOver->size() + taken.size());
                owed.reserve(taken.size());
            }
        } catch (const std::bad_alloc&) {
            handingOver = false;
        }
        if (handingOver) {
            // The requests go to the restarted helper, but for those too
            // long to replay: they get their gone replies here. Both lists
            // have room already, so nothing below can fail.
            for (WaitingEntry& entry : taken) (entry.line.size == 0 ? owed : *handOver).push_back(std::move(entry));
            handOverAsked = true;
        } else {
            owed.swap(taken);
        }
        // A handover must wait for these replies (takeHandedOverLines).
        if (!owed.empty() || !unsorted.empty()) readersOwingReplies++;
    }
    if (writerCloses) {
        // The main thread closes it once its write returns; shutting the
        // sending side makes sure that write does return. It is shut on its
        // own, first: once the application has shut its end, our receiving
        // side is shut, and macOS then answers SHUT_RDWR with ENOTCONN and
        // leaves the sending side open. Neither result needs acting on: a
        // failure means the connection is gone, which ends the write as well.
        shutdown(fd, SHUT_WR);
        shutdown(fd, SHUT_RD);
    } else {
        close(fd);
    }
    // While connected the main thread waits for input without a limit, and
    // looks at the connection only after this notice: woken, it starts the
    // handover, or goes back to trying to connect now and then. One byte at
    // most waits for a connection's end, however many end before the main
    // thread runs; a handover always has its own.
    if (handingOver || !noticeWasSet) (void)writeAllBytes(wake[1], "\1");
    if (owed.empty() && unsorted.empty()) return;
    if (readerGapHook) readerGapHook();
    tellGone(owed);
    for (auto& [key, entry] : unsorted) tellGone(entry);
    Guard guard(lock);
    if (--readersOwingReplies == 0) repliesWritten.notify_all();
}

bool isWaiting(const std::string& key)
{
    Guard guard(lock);
    return waiting.count(key) > 0;
}

size_t waitingCount()
{
    Guard guard(lock);
    return waiting.size();
}

std::vector<std::string> handedOverIds()
{
    std::vector<std::string> ids;
    Guard guard(lock);
    if (handOver)
        for (const WaitingEntry& entry : *handOver) ids.push_back(entry.id);
    return ids;
}

void resetWaiting()
{
    {
        Guard guard(lock);
        pelno.reset();
        waiting.clear();
        handOver.reset();
        handOverAsked = false;
        sentCount = 0;
    }
    connectionEndWoke = true;
}
