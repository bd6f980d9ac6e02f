// Shared state and operations of the helper: every process-wide variable that
// more than one file uses is declared here once, with the mutex that guards it
// and who writes it. A variable or function that one file uses lives in that
// file, local to it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

#include "id_hash.h"
#include "input_buffer.h"
#include "json.h"
#include "thread_safety.h"

// One forwarded request whose answer has not arrived yet.
struct WaitingEntry {
    std::string id;      // the request's "id" as its original minified JSON text
    std::string method;  // the request's "method"
    std::string line;    // the line as forwarded, replayed after a handover; empty when too long for that
    int64_t order = 0;   // sentCount just after this request was registered
    bool carriesProtocolVersion = false;  // answered in the revision it names (see Message)
    // Instead of `line`: the line where it still lies in `input`, not copied
    // yet. Only the main thread reads its bytes, and `input` has them copied
    // into `line` (saveUnsavedLines) before it moves or overwrites them.
    std::string_view unsaved;
};

// Request lines up to this long are copied into their waiting entry at
// once; a longer one stays where it lies in `input` until those bytes are
// about to be reused. An answered entry whose line held no more than this
// is kept for the request loop to reuse; one that held a longer line is freed.
inline constexpr size_t copiedAtOnce = 1024;


// ---- Process-wide variables ------------------------------------------------
// Constants: written by start-up before any reader thread exists, read freely.
extern std::string socketPath;                 // constant; start-up
extern std::string pelnoApp;                   // constant; start-up
extern std::string selfPath;                   // constant; start-up
extern std::optional<std::string> startStamp;  // constant; start-up
extern std::vector<std::string> arguments;     // constant; start-up (argv, passed on at re-execution)
extern int wake[2];                            // constant; start-up (self-pipe, -1 when none)

// Guarded by `lock`, as GUARDED_BY says (checked where clang builds with
// -Wthread-safety). No thread holds it while it takes `output`, nor the
// other way round, and no thread holds it across a read or a write of a
// descriptor, which may wait for as long as the other end pleases.
extern Mutex lock;
extern std::optional<int> pelno GUARDED_BY(lock);           // set by the request loop, cleared by the reader
using WaitingTable = std::unordered_map<std::string, WaitingEntry, IdKeyHash>;
using WaitingNode = WaitingTable::node_type;
extern WaitingTable waiting GUARDED_BY(lock);  // added by the request loop, removed by whoever answers
extern std::vector<WaitingNode> answeredEntries GUARDED_BY(lock);           // a few entries readers matched, for the request loop to reuse (never grown past its start-up capacity)
// Takes `node`, just taken off `waiting` (answered or cancelled), into
// answeredEntries for the request loop to reuse when there is room and its
// line was short; otherwise leaves it to its owner to free. Inline: a
// reader calls it for every reply.
inline void keepForReuse(WaitingNode& node) REQUIRES(lock)
{
    if (node && answeredEntries.size() < answeredEntries.capacity() && node.mapped().line.capacity() <= copiedAtOnce)
        answeredEntries.push_back(std::move(node));
}
extern int64_t sentCount GUARDED_BY(lock);                                  // request loop
extern std::optional<std::vector<WaitingEntry>> handOver GUARDED_BY(lock);  // set by a reader, taken by the handover
extern std::atomic<bool> handOverAsked;  // whether handOver is set; written with it, read without the lock by nextLine at every line
extern int readersOwingReplies GUARDED_BY(lock);  // readers that took entries and have not answered them yet
extern int writingTo GUARDED_BY(lock);            // connection the main thread is writing to now, -1 when none
extern bool closeAfterWrite GUARDED_BY(lock);     // set by a reader that ended during that write
extern std::condition_variable repliesWritten;    // signalled (with lock) when readersOwingReplies drops to 0; waited for with lock.wait

// Tests only: called by a reader after it has taken entries and before it
// answers them (constant outside tests).
extern void (*readerGapHook)();

// Set by a reader that woke the main thread for its connection's end, so
// that at most one such wake byte waits in the pipe; cleared by the main
// thread when it next looks whether it is connected (connectMeanwhile).
extern std::atomic<bool> connectionEndWoke;

// Guards every write to standard output; a holding covers whole lines.
extern Mutex output;

// Main thread only.
extern std::deque<std::string> replay;  // main; start-up, nextLine, handover
extern InputBuffer input;               // main; nextLine, the request loop, handover
extern bool toolsListedOffline;         // main; the offline tool list was given since the last connection (passed on at a handover)

// ---- Operations ------------------------------------------------------------
// Calls `each` for every non-empty line of `text`, cut at its line feeds
// (left out); the bytes after the last line feed count as a line. Each line
// is a view into `text`. Off the hot path: the reader and nextLine cut their
// buffers with cutLine, so that each byte is searched only once.
template <typename Function>
void forEachLine(std::string_view text, Function each)
{
    while (!text.empty()) {
        size_t feed = text.find('\n');
        std::string_view line = text.substr(0, feed);
        if (!line.empty()) each(line);
        if (feed == std::string_view::npos) break;
        text.remove_prefix(feed + 1);
    }
}

// line_io.cpp
// The next line as valid UTF-8 (repaired where needed), valid until the
// next call, and into `message` what parsing it found; absent at the end of
// input. Starts a pending handover before it returns anything. Callers
// hold neither `lock` nor `output`: flushing the batch, connecting meanwhile
// and a handover take them.
std::optional<std::string_view> nextLine(std::optional<Message>& message) EXCLUDES(lock, output);
// What readOnce returns when a non-blocking descriptor has nothing now.
inline constexpr ssize_t notNow = -2;
// One read, retried while interrupted: the count of bytes read, 0 at the end
// of the stream, -1 on an error, or notNow. On a blocking descriptor it may
// wait, and so may every read and write below: none is called under `lock`.
ssize_t readOnce(int fd, char* into, size_t size) EXCLUDES(lock);
// The I/O calls below retry interrupted calls and wait out descriptors that
// are non-blocking (a parent may share ours with that flag set): only a real
// error or the end of a stream stops them.
// Reads what `fd` has, waiting for it; 0 at the end of the stream, -1 on an error.
ssize_t readSome(int fd, char* into, size_t size) EXCLUDES(lock);
// Writes all of the bytes; false unless every one was written. A caller
// that writes standard output with it holds `output`, as every write there does.
bool writeAllBytes(int fd, std::string_view bytes) EXCLUDES(lock);
// Sends as much of `bytes` (and a line feed after them when `lineFeed`) as it
// can to the application's connection `fd`; the count of bytes sent. Reads
// standard input ahead while the application takes nothing, and ends the
// generation (status 0, as the end of input does) when the assistant has
// hung up and the application has taken nothing for a second. Main thread
// only; reading ahead may save waiting lines (saveUnsavedLines), under `lock`.
size_t sendAsMuchAsItCan(int fd, std::string_view bytes, bool lineFeed) EXCLUDES(lock);
// Standard output belongs to the assistant. These write whole lines there
// (`lines`: each ended by a line feed; `line`: one, without it) under
// `output`, which they take themselves (callers must not hold it), and end
// the process, status 0, when the assistant no longer reads them.
void tellAssistant(std::string_view lines) EXCLUDES(lock, output);
void tellAssistantLine(std::string_view line) EXCLUDES(lock, output);

// app_link.cpp
// How long a launched application has to start listening, the launcher's
// own run included; after that the launch counts as failed.
inline constexpr std::chrono::milliseconds launchWindow{10000};
// The pause before each connection attempt while a launch is under way.
inline constexpr std::chrono::milliseconds launchPause{250};
// What connectOrOpen did about launching the application.
enum class Launch {
    none,      // nothing launched: the application answered at once, or its preference is not on
    failed,    // the launcher failed, or no socket appeared within launchWindow
    underWay,  // launched, and the wait ended before launchWindow did
};
// One connection attempt to the application's socket; absent when none.
std::optional<int> connectToPelno();
// A connection, launching the application when its preference allows and
// then waiting up to `wait` (at most launchWindow) for its socket; absent
// when none results. `launch`, when given, says what came of the launch.
std::optional<int> connectOrOpen(Launch* launch, std::chrono::milliseconds wait = launchWindow);
// Tries to connect after every launchPause until `deadline`; the first
// connection, or absent.
std::optional<int> awaitSocket(std::chrono::steady_clock::time_point deadline);
// Starts the detached reader thread that from now on owns connection `fd`.
void startReading(int fd) EXCLUDES(lock);
// Removes every copy of the outdated notification from a chunk of complete
// lines; false (and `rest` untouched) when the chunk holds none.
bool removeOutdated(std::string_view chunk, std::string& rest);
// Cuts the complete lines at the front of `bytes`, of which those before
// `fresh` were searched for a line feed before and hold none, and puts the
// id keys of the requests they answer into `keys`; the length of those
// lines, their line feeds included. Only responses (an "id" and no
// "method") count: a request of the application's own carries an id from
// its own numbering and must not take the entry of an assistant's request
// that happens to share it. A line with broken UTF-8 is parsed as it will
// be repaired. `mayBeOutdated` is set when a line is the outdated notice.
// `message` is scratch, kept by the caller so that its strings' memory
// serves line after line. Throws std::bad_alloc when memory runs out.
size_t findAnswered(std::string_view bytes, size_t fresh, std::vector<std::string>& keys,
                    std::optional<Message>& message, bool& mayBeOutdated);

// replies.cpp
// The offline server's advice: how to turn the connection on (constant).
extern const std::string_view offMessage;
// The offline server's answer to one line; absent when it is owed none.
std::optional<std::string> offlineReply(std::string_view to);
// The same for a line already parsed.
struct Message;
std::optional<std::string> offlineReplyFor(const Message& message);
// The answer to a request whose reply was lost (id as JSON text), in the
// revision the request named when `carriesProtocolVersion`. Throws
// std::bad_alloc when memory runs out.
std::string goneReply(std::string_view id, std::string_view method, bool carriesProtocolVersion = false);
// Answers each of `entries` with its gone reply on standard output, in
// their order; short of memory, as many as can be composed. Never throws.
void tellGone(const std::vector<WaitingEntry>& entries) EXCLUDES(lock, output);
void tellGone(const WaitingEntry& entry) EXCLUDES(lock, output);

// handover.cpp
// "<inode>-<mtime s>-<mtime ns>-<size>" of the file; absent when it cannot be examined.
std::optional<std::string> fileStamp(const std::string& path);
// True when our executable on disk is not the one we started from.
bool wasUpdated();
// Re-executes the updated helper with every unfinished line; returns only
// when that failed, after answering the handed-over requests.
void handOverAndRestart(std::optional<std::string> current) EXCLUDES(lock, output);
// Cuts unread input into its complete lines (repaired, empty ones dropped,
// appended to `lines`) and returns the incomplete rest, absent when none.
std::optional<std::string> cutInput(std::string_view unread, std::vector<std::string>& lines);
// Takes over the lines and the incomplete line a previous generation left
// us in the environment, and removes them from it. Start-up only.
void takeHandedOverState();

// main.cpp
// Routes one line from the assistant: forward, answer offline, or hand over.
void routeLine(std::string_view line, const std::optional<Message>& message) EXCLUDES(lock);
// While not connected, makes the plain connection attempt that is due (no
// launch, no preference read) and takes a connection it makes; the
// milliseconds the wait for input may last before the next one is due, -1
// while connected. Main thread, from the wait for input.
int connectMeanwhile() EXCLUDES(lock);
// Writes the batch of forwarded lines and answers those that did not make it.
void flushForwarded() EXCLUDES(lock);
// Copies the waiting lines that still lie in `input` (input.unsaved) into
// their entries: all of them, or with `from`, those with bytes in [from,
// to), which are about to be written over. Called by `input` before it
// moves its bytes or writes over bytes it handed out. Never throws: a line
// it has no memory for is not replayed.
void saveUnsavedLines(const char* from = nullptr, const char* to = nullptr) EXCLUDES(lock);
