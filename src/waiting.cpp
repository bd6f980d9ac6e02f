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
#include <bit>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <new>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

#include "bridge.h"
#include "id_hash.h"
#include "json.h"
#include "short_copy.h"
#include "waiting.h"

Mutex lock;
void (*readerGapHook)() = nullptr;

// A request line's copy, kept for a replay after a handover, its bytes
// right after it. Made, read and freed by the main thread only: an entry
// carries it, and whoever takes the entry off the table hands it back
// (a reader through `dropped`), so that a reader never touches a line.
struct ReplayLine {
    uint32_t size;
    uint32_t capacity;
    char* bytes() { return reinterpret_cast<char*>(this + 1); }
};

namespace {

// The id of an id key {"id":<id>}, as WaitingEntry::key holds it (the
// whole key should one ever be shorter, as IdKeyHash takes it).
inline std::string_view keyId(std::string_view idKey)
{
    return idKey.size() >= 7 ? idKey.substr(6, idKey.size() - 7) : idKey;
}

// The hash an entry is filed under for the id key `idKey`.
uint32_t hashOf(std::string_view idKey) { return uint32_t(IdKeyHash{}(idKey)); }

// An open-addressing table of entries with linear probing: each entry lies
// at the first free slot at or after its home (its hash's low bits), and
// no empty slot lies between the two, which dropAt keeps by moving entries
// back instead of leaving marks. At most half the slots are used.
struct Table {
    std::unique_ptr<WaitingEntry[]> slots;  // null while the table has never been needed
    size_t mask = 0;                        // the number of slots less one
    size_t count = 0;                       // the slots in use
    // Where the latest entry of each order modulo the number of slots lies,
    // as many as there are slots: the application mostly answers in the
    // order it was asked, and an answer found through this needs no hash of
    // its id. Only a hint: a slot read from it is used only when it holds
    // the order looked for and the answer's id, and a table's ids are
    // unique, so a stale hint costs a hash and nothing else.
    std::unique_ptr<uint32_t[]> slotOfOrder;
    // The order after that of the entry answered last: the next answer's, likely.
    int64_t nextAnswered = 1;
};

// Where slotOfOrder holds the slot of the entry of `order`.
uint32_t& hintOf(Table& table, int64_t order) { return table.slotOfOrder[size_t(order) & table.mask]; }

// The least number of slots a table keeps (64 bytes each).
const size_t smallestTable = 256;

// The slot of the entry whose id key's id is `key`, under `hash`, or the
// empty slot where it would go. The table has slots.
size_t probe(const Table& table, uint32_t hash, std::string_view key)
{
    for (size_t at = hash & table.mask;; at = (at + 1) & table.mask) {
        const WaitingEntry& slot = table.slots[at];
        if (slot.order == 0 || (slot.hash == hash && slot.key() == key)) return at;
    }
}

// Asks the memory for the home slot of `hash` ahead of its use, to be written.
void askForHome(const Table& table, uint32_t hash) { __builtin_prefetch(&table.slots[hash & table.mask], 1); }

// The entry under the id key `idKey`, null when none.
WaitingEntry* findEntry(Table& table, std::string_view idKey)
{
    if (!table.slots) return nullptr;
    WaitingEntry& slot = table.slots[probe(table, hashOf(idKey), keyId(idKey))];
    return slot.order != 0 ? &slot : nullptr;
}

// The entry an answer under the id key `idKey` is for, null when none:
// first looked for where the entry after the one answered last lies.
WaitingEntry* findAnswered(Table& table, std::string_view idKey)
{
    if (!table.slots) return nullptr;
    int64_t order = table.nextAnswered;
    WaitingEntry& likely = table.slots[hintOf(table, order)];
    if (likely.order == order && likely.key() == keyId(idKey)) return &likely;
    return findEntry(table, idKey);
}

// Takes `entry`, one of the table's, off it, its ids freed; its line must
// have been handed on. The entries after it up to the next empty slot move
// back where that keeps each reachable from its home.
void dropAt(Table& table, WaitingEntry& entry)
{
    entry.freeText();
    size_t hole = size_t(&entry - table.slots.get());
    for (size_t next = (hole + 1) & table.mask; table.slots[next].order != 0; next = (next + 1) & table.mask) {
        size_t home = table.slots[next].hash & table.mask;
        // The entry at `next` may move to the hole when the hole lies on its way from home.
        if (((next - home) & table.mask) >= ((next - hole) & table.mask)) {
            table.slots[hole] = std::move(table.slots[next]);
            // A later entry of the same order modulo the slots keeps its hint.
            uint32_t& hint = hintOf(table, table.slots[hole].order);
            if (hint == next) hint = uint32_t(hole);
            hole = next;
        }
    }
    table.slots[hole].order = 0;  // freed or moved from: it holds no text or line
    table.count--;
}

// Takes `entry`, one of the table's, off it, and gives it back whole.
WaitingEntry removeAt(Table& table, WaitingEntry& entry)
{
    WaitingEntry taken = std::move(entry);
    dropAt(table, entry);
    return taken;
}

// Sizes the table for `needed` entries: grown when they would fill more
// than half of it, shrunk when they would fill less than an eighth, so that
// a burst does not leave a large table behind. False, with nothing
// changed, without the memory for it.
bool fitTable(Table& table, size_t needed)
{
    size_t slots = table.slots ? table.mask + 1 : 0;
    if (needed * 2 <= slots && (needed * 8 >= slots || slots == smallestTable)) return true;
    size_t wanted = std::max(smallestTable, std::bit_ceil(needed * 2));
    std::unique_ptr<WaitingEntry[]> fresh(new (std::nothrow) WaitingEntry[wanted]);
    std::unique_ptr<uint32_t[]> hints(new (std::nothrow) uint32_t[wanted]());
    if (!fresh || !hints) return false;
    size_t mask = wanted - 1;
    for (size_t i = 0; i < slots; i++) {
        if (table.slots[i].order == 0) continue;
        size_t at = table.slots[i].hash & mask;
        while (fresh[at].order != 0) at = (at + 1) & mask;
        fresh[at] = std::move(table.slots[i]);
    }
    table.slots = std::move(fresh);
    table.slotOfOrder = std::move(hints);
    table.mask = mask;
    // Each hint goes to the latest of the entries whose orders share it.
    for (size_t at = 0; at <= mask; at++) {
        int64_t order = table.slots[at].order;
        if (order == 0) continue;
        uint32_t& hint = hintOf(table, order);
        int64_t held = table.slots[hint].order;
        if (held == 0 || &hintOf(table, held) != &hint || held < order) hint = uint32_t(at);
    }
    return true;
}

// ---- Shared with the readers, under `lock` ---------------------------------
// The current connection; set by the main thread, cleared by its reader.
std::optional<int> pelno GUARDED_BY(lock);
// The forwarded requests without an answer, under their id keys.
Table waiting GUARDED_BY(lock);
// The lines of entries a reader took off `waiting` (answered, or answered
// with a gone reply), for the main thread to take at its next
// registration. It always has room for one line per waiting entry, made by
// the main thread when it registers, so that a reader never allocates.
std::vector<ReplayLine*> dropped GUARDED_BY(lock);
// Requests registered so far in this generation; gives each its order.
int64_t sentCount GUARDED_BY(lock) = 0;
// Requests a reader set aside for a handover the main thread has not
// started yet, with their lines; absent when none is due.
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
std::vector<WaitingEntry> queued;
// The lines taken from `dropped` in that hold, released after it; empty
// in between.
std::vector<ReplayLine*> collected;
// Line copies to reuse for the next requests, each of at most
// reusedLineCapacity bytes; never grown past its start-up capacity.
std::vector<ReplayLine*> spareLines;
// The line copies that exist, spares included.
size_t lineCount = 0;

// Line copies of up to this many bytes are kept for reuse; a longer one is freed.
const size_t reusedLineCapacity = 1024;

// The longest request line a handover replays. No environment holds more
// (macOS gives the arguments and the environment 1 MiB together, Linux one
// string 128 KiB), so a longer one is not copied for a replay that could
// never happen: at a handover it is answered with a gone reply instead.
const size_t longestReplayedLine = 1 << 20;

// A copy of `line`, in a spare when one is large enough; null without the memory for it.
ReplayLine* copyLine(std::string_view line)
{
    ReplayLine* copy = nullptr;
    if (!spareLines.empty()) {
        copy = spareLines.back();
        spareLines.pop_back();
        if (copy->capacity < line.size()) {
            ::operator delete(copy);
            copy = nullptr;
            lineCount--;
        }
    }
    if (!copy) {
        // Short lines get room to spare, so that a reused copy mostly fits the next line.
        size_t capacity = line.size() <= reusedLineCapacity ? std::min(reusedLineCapacity, line.size() * 2) : line.size();
        copy = static_cast<ReplayLine*>(::operator new(sizeof(ReplayLine) + capacity, std::nothrow));
        if (!copy) return nullptr;
        copy->capacity = uint32_t(capacity);
        lineCount++;
    }
    copyLongBytes(copy->bytes(), line.data(), line.size());
    copy->size = uint32_t(line.size());
    return copy;
}

// Gives back a line copy no entry carries any more: kept for reuse when
// short and there is room, freed otherwise.
void releaseLine(ReplayLine* line)
{
    if (!line) return;
    if (line->capacity <= reusedLineCapacity && spareLines.size() < spareLines.capacity()) {
        spareLines.push_back(line);
        return;
    }
    ::operator delete(line);
    lineCount--;
}

// Gives back the lines of `entries`, which have left the table.
void releaseLines(std::vector<WaitingEntry>& entries)
{
    for (WaitingEntry& entry : entries) {
        releaseLine(entry.line);
        entry.line = nullptr;
    }
}

// Gives back the lines taken from `dropped`; done outside the lock.
void releaseCollected()
{
    for (ReplayLine* line : collected) releaseLine(line);
    collected.clear();
    // Do not keep the room a burst needed.
    if (collected.capacity() > 4096) collected = {};
}

// Puts the queued entries into `waiting`, in their order, and takes the
// lines readers dropped since the last registration into `collected`.
// False, with nothing registered, without the memory for the table or for
// the room `dropped` must have: the table is sized first, so that either
// all are registered or none.
bool registerQueued() REQUIRES(lock)
{
    if (queued.empty()) return true;
    size_t needed = waiting.count + queued.size();
    try {
        collected.reserve(needed);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!fitTable(waiting, needed)) return false;
    collected.swap(dropped);
    // A batch's entries land in slots all over the table, most of them last
    // written by the reader that emptied them, on another core: each one
    // asked for ahead of its turn arrives while the entries before it are
    // stored, instead of stalling the hold of the lock in turn (1 to 5%
    // more pipelined requests a second, measured).
    const size_t askedAhead = 32, count = queued.size();
    for (size_t i = 0; i < std::min(askedAhead, count); i++) askForHome(waiting, queued[i].hash);
    int64_t order = sentCount;
    for (size_t i = 0; i < count; i++) {
        if (i + askedAhead < count) askForHome(waiting, queued[i + askedAhead].hash);
        WaitingEntry& entry = queued[i];
        entry.order = ++order;
        size_t at = probe(waiting, entry.hash, entry.key());
        WaitingEntry& slot = waiting.slots[at];
        // A request reusing the id of one still waiting takes its place.
        if (slot.order != 0) releaseLine(slot.line);
        else waiting.count++;
        slot = std::move(entry);
        hintOf(waiting, slot.order) = uint32_t(at);
    }
    sentCount = order;
    queued.clear();
    return true;
}

// Begins a write to connection `fd`, registering the queued requests: false
// when the connection has already ended, or there was no memory to
// register them; the queued requests are then answered as lost.
bool beginWrite(int fd) EXCLUDES(lock)
{
    bool begun;
    {
        Guard guard(lock);
        begun = pelno == fd && registerQueued();
        if (begun) writingTo = fd;
    }
    releaseCollected();
    if (begun) return true;
    tellGone(queued);
    releaseLines(queued);
    queued.clear();
    return false;
}

// Ends the write begun by beginWrite, closing `fd` when its reader ended it
// meanwhile; true when `fd` is still the current connection.
bool endWrite(int fd) EXCLUDES(lock)
{
    bool mustClose, connected;
    {
        Guard guard(lock);
        writingTo = -1;
        mustClose = closeAfterWrite;
        closeAfterWrite = false;
        connected = pelno == fd;
    }
    if (mustClose) close(fd);
    return connected;
}

// After `written` bytes of `lines` went to `fd` (lines each ended by a line
// feed, or by the end of `lines`, whose feed then counts as written after
// it), `fd` being still connected after the write when `connected`: a
// request whose line was not written whole, or whose connection ended
// meanwhile, is answered here unless the reader already took it. A line
// written whole before a failure reached the application, which may answer
// it: while its reader runs, it is left to the reader. Requests are found
// again by parsing their lines, which only happens after a failure.
void settle(int fd, size_t written, std::string_view lines, bool connected) EXCLUDES(lock)
{
    if (lines.empty()) return;
    // The position of a line's feed; the line was written whole when `written` lies past it.
    size_t lastFeed = lines.back() == '\n' ? lines.size() - 1 : lines.size();
    if (written > lastFeed && connected) return;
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
        connected = pelno == fd;
        for (const auto& [key, whole] : keys) {
            if (connected && whole) continue;
            if (WaitingEntry* entry = findEntry(waiting, key)) lost.push_back(removeAt(waiting, *entry));
        }
    }
    tellGone(lost);
    releaseLines(lost);
}

}  // namespace

void WaitingEntry::setRequest(const Message& message)
{
    std::string_view key = keyId(message.idKey), original = message.id;
    if (original == key) original = {};
    freeText();
    size_t total = key.size() + original.size();
    char* to = text;
    if (total > sizeof text) {
        to = new char[total];
        uint32_t sizes[2] = {uint32_t(key.size()), uint32_t(original.size())};
        memcpy(text, &to, sizeof to);
        memcpy(text + sizeof to, sizes, sizeof sizes);
        onHeap = true;
    } else {
        keySize = uint8_t(key.size());
        idSize = uint8_t(original.size());
    }
    copyBytes(to, key.data(), key.size());
    copyBytes(to + key.size(), original.data(), original.size());
    hash = hashOf(message.idKey);
    isToolCall = std::string_view(message.method) == "tools/call";
    carriesProtocolVersion = message.carriesProtocolVersion;
}

std::string_view WaitingEntry::key() const
{
    if (!onHeap) return {text, keySize};
    const char* bytes;
    uint32_t size;
    memcpy(&bytes, text, sizeof bytes);
    memcpy(&size, text + sizeof bytes, sizeof size);
    return {bytes, size};
}

std::string_view WaitingEntry::id() const
{
    std::string_view key = this->key();
    uint32_t size = idSize;
    if (onHeap) memcpy(&size, text + sizeof(char*) + sizeof size, sizeof size);
    return size == 0 ? key : std::string_view(key.data() + key.size(), size);
}

void WaitingEntry::takeFrom(WaitingEntry& other) noexcept
{
    // Every member is plain data (what makes the type non-trivial is the
    // ownership of the heap text): one cache line copied at once.
    memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof *this);
    // The text on the heap and the line are this entry's alone now.
    other.onHeap = false;
    other.keySize = other.idSize = 0;
    other.line = nullptr;
}

void WaitingEntry::freeText() noexcept
{
    if (onHeap) {
        // Freed on whichever thread ends the entry: only ids too long for
        // `text` are on the heap, and they are rare.
        char* bytes;
        memcpy(&bytes, text, sizeof bytes);
        delete[] bytes;
    }
    onHeap = false;
    keySize = idSize = 0;
}

void reserveReusedEntries()
{
    // Enough for the requests of several full batches of short lines, and
    // for as many answered meanwhile: with fewer, a busy exchange allocates
    // a copy for most requests. At most 4 MiB stay held after a burst.
    spareLines.reserve(4096);
}

bool queueRequest(std::string_view line, const Message& message)
{
    WaitingEntry* entry = nullptr;
    try {
        // Made in place: nothing is answered twice if either fails, as the
        // request is then not sent.
        entry = &queued.emplace_back();
        entry->setRequest(message);
    } catch (const std::bad_alloc&) {
        if (entry) queued.pop_back();
        // Not sent, so nothing else can answer it.
        tellGone(message);
        return false;
    }
    // Without the memory for the copy the request still goes out; it is
    // then answered as lost at a handover, as a longer line is.
    if (line.size() <= longestReplayedLine) entry->line = copyLine(line);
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
    std::string_view id = keyId(key);
    auto isCancelled = [&](WaitingEntry& entry) {
        if (entry.key() != id) return false;
        releaseLine(entry.line);
        entry.line = nullptr;
        return true;
    };
    std::erase_if(queued, isCancelled);
    std::optional<WaitingEntry> taken;  // its line released after the lock is
    {
        Guard guard(lock);
        if (WaitingEntry* entry = findEntry(waiting, key)) taken = removeAt(waiting, *entry);
        // A reader may have just set the request aside for a handover that
        // the main thread has not started yet. Rare; the lines are the main
        // thread's to release.
        if (handOver) std::erase_if(*handOver, isCancelled);
    }
    if (taken) releaseLine(taken->line);
}

void sendToConnection(int fd, std::string_view lines, bool isLine)
{
    // Nothing of these lines was registered if the write does not begin:
    // their requests are answered there, and no other is theirs to answer.
    if (!beginWrite(fd)) return;
    size_t written = sendAsMuchAsItCan(fd, lines, isLine);
    // A line goes out with its line feed; a cut line counts as not written.
    if (isLine && written < lines.size() + 1) written = 0;
    bool connected = endWrite(fd);
    settle(fd, written, lines, connected);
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
    if (!taken) return lines;
    // Every entry set aside carries its line (endConnection).
    for (const WaitingEntry& entry : *taken) lines.emplace_back(entry.line->bytes(), entry.line->size);
    releaseLines(*taken);
    return lines;
}

void takeAnswered(const std::vector<std::string>& keys)
{
    if (keys.empty()) return;
    Guard guard(lock);
    for (const std::string& key : keys) {
        WaitingEntry* entry = findAnswered(waiting, key);
        if (!entry) continue;
        // `dropped` has room for it (registerQueued).
        if (entry->line) dropped.push_back(entry->line);
        entry->line = nullptr;
        waiting.nextAnswered = entry->order + 1;
        dropAt(waiting, *entry);
    }
}

void endConnection(int fd, bool handingOver)
{
    std::vector<WaitingEntry> owed;  // answered here, oldest first
    Table unsorted;                  // the entries, when there was no memory to sort them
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
            taken.reserve(waiting.count);
        } catch (const std::bad_alloc&) {
            std::swap(unsorted, waiting);
        }
        for (size_t i = 0; waiting.slots && i <= waiting.mask; i++) {
            if (waiting.slots[i].order == 0) continue;
            taken.push_back(std::move(waiting.slots[i]));
            waiting.slots[i].order = 0;
        }
        waiting.count = 0;
        std::sort(taken.begin(), taken.end(), [](auto& a, auto& b) { return a.order < b.order; });
        try {
            handingOver = handingOver && !unsorted.slots;
            if (handingOver) {
                if (!handOver) handOver.emplace();
                handOver->reserve(handOver->size() + taken.size());
                owed.reserve(taken.size());
            }
        } catch (const std::bad_alloc&) {
            handingOver = false;
        }
        if (handingOver) {
            // The requests go to the restarted helper, with their lines, but
            // for those too long to replay: they get their gone replies here.
            // Both lists have room already, so nothing below can fail.
            for (WaitingEntry& entry : taken) (entry.line ? *handOver : owed).push_back(std::move(entry));
            handOverAsked = true;
        } else {
            owed.swap(taken);
        }
        // The lines of the entries answered here go back to the main
        // thread; `dropped` has room for one per entry that waited.
        for (WaitingEntry& entry : owed)
            if (entry.line) dropped.push_back(std::exchange(entry.line, nullptr));
        for (size_t i = 0; unsorted.slots && i <= unsorted.mask; i++)
            if (unsorted.slots[i].line) dropped.push_back(std::exchange(unsorted.slots[i].line, nullptr));
        // A handover must wait for these replies (takeHandedOverLines).
        if (!owed.empty() || unsorted.count != 0) readersOwingReplies++;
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
    if (owed.empty() && unsorted.count == 0) return;
    if (readerGapHook) readerGapHook();
    tellGone(owed);
    for (size_t i = 0; unsorted.slots && i <= unsorted.mask; i++)
        if (unsorted.slots[i].order != 0) tellGone(unsorted.slots[i]);
    Guard guard(lock);
    if (--readersOwingReplies == 0) repliesWritten.notify_all();
}

bool isWaiting(const std::string& key)
{
    Guard guard(lock);
    return findEntry(waiting, key) != nullptr;
}

size_t waitingCount()
{
    Guard guard(lock);
    return waiting.count;
}

size_t waitingTableSlots()
{
    Guard guard(lock);
    return waiting.slots ? waiting.mask + 1 : 0;
}

size_t lineCopies() { return lineCount; }

std::vector<std::string> handedOverIds()
{
    std::vector<std::string> ids;
    Guard guard(lock);
    if (handOver)
        for (const WaitingEntry& entry : *handOver) ids.emplace_back(entry.id());
    return ids;
}

void resetWaiting()
{
    {
        Guard guard(lock);
        pelno.reset();
        for (size_t i = 0; waiting.slots && i <= waiting.mask; i++) releaseLine(waiting.slots[i].line);
        waiting = Table{};
        if (handOver) releaseLines(*handOver);
        handOver.reset();
        for (ReplayLine* line : dropped) releaseLine(line);
        dropped.clear();
        // And the spares: a test's process that ends must hold none.
        for (ReplayLine* line : spareLines) ::operator delete(line);
        lineCount -= spareLines.size();
        spareLines.clear();
        handOverAsked = false;
        sentCount = 0;
    }
    connectionEndWoke = true;
}
