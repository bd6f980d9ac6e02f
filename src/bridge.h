// Shared state and operations of the helper: every process-wide variable that
// more than one file uses is declared here once, with who writes it, and the
// operations files call in one another. A variable or function that one file
// uses lives in that file, local to it; the waiting requests and their
// connection live behind the operations of waiting.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "input_buffer.h"
#include "json.h"
#include "thread_safety.h"
#include "waiting.h"

// ---- Process-wide variables ------------------------------------------------
// Constants: written by start-up before any reader thread exists, read freely.
extern std::string socketPath;                 // constant; start-up
extern std::string pelnoApp;                   // constant; start-up
extern std::string selfPath;                   // constant; start-up
extern std::optional<std::string> startStamp;  // constant; start-up
extern std::vector<std::string> arguments;     // constant; start-up (argv, passed on at re-execution)
extern int wake[2];                            // constant; start-up (self-pipe, -1 when none)

// Guards every write to standard output; a holding covers whole lines.
extern Mutex output;

// Main thread only.
extern std::deque<std::string> replay;  // main; start-up, lineAtHand, handover
extern InputBuffer input;               // main; lineAtHand, the wait for input, the request loop, handover
extern bool toolsListedOffline;         // main; the offline tool list was given since the last connection (passed on at a handover)

// ---- Operations ------------------------------------------------------------
// Calls `each` for every non-empty line of `text`, cut at its line feeds
// (left out); the bytes after the last line feed count as a line. Each line
// is a view into `text`. Off the hot path: the reader and the input cut their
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
// The next line at hand, without waiting: a handed-over line first, then a
// complete line of standard input (at its end, the unfinished rest), as
// valid UTF-8 (repaired where needed), valid until the next call; into
// `message` what parsing it found. Absent when no line is at hand.
std::optional<std::string_view> lineAtHand(std::optional<Message>& message);
// Waits until standard input or the self-pipe `wake` has something, or
// `timeout` milliseconds have passed (-1: no limit), and reads what standard
// input has. Returns at once when input was read ahead since the last line
// was taken (those bytes are no longer in the pipe) or has ended. False when
// poll itself fails, which ends input for the request loop.
bool waitForInput(int timeout);
// True when `fd` is a pipe (or a FIFO), which long lines pass in pieces (pipePiece).
bool isPipe(int fd);
// True when a read of `fd` would not wait now: it has bytes, or has ended.
bool readableNow(int fd);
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
// only.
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
// `fresh` were searched for a line feed before and hold none (`progress`
// says how far parsing them got: see cutLine), and puts the
// id keys of the requests they answer into `keys`; the length of those
// lines, their line feeds included. Only responses (an "id" and no
// "method") count: a request of the application's own carries an id from
// its own numbering and must not take the entry of an assistant's request
// that happens to share it. A line with broken UTF-8 is parsed as it will
// be repaired. `mayBeOutdated` is set when a line is the outdated notice,
// `answersOpening` when one answers the helper's own initialize (opening.h),
// whose key is not put into `keys`.
// `message` is scratch, kept by the caller so that its strings' memory
// serves line after line. Throws std::bad_alloc when memory runs out.
size_t findAnswered(std::string_view bytes, size_t fresh, LineProgress& progress, std::vector<std::string>& keys,
                    std::optional<Message>& message, bool& mayBeOutdated, bool& answersOpening);
// Copies a chunk of complete lines into `rest` without the answers to the
// helper's own initialize, which are not the assistant's to see.
void removeOpeningAnswer(std::string_view chunk, std::string& rest);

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
// The same for a request that could not be made an entry.
void tellGone(const Message& request) EXCLUDES(lock, output);

// handover.cpp
// "<inode>-<mtime s>-<mtime ns>-<size>" of the file; absent when it cannot be examined.
std::optional<std::string> fileStamp(const std::string& path);
// True when our executable on disk is not the one we started from.
bool wasUpdated();
// Re-executes the updated helper with every unfinished line; returns only
// when that failed, after answering the handed-over requests. The caller
// has sent what it forwarded first (flushForwarded), so that every line
// already routed has reached the application or been answered.
void handOverAndRestart(std::optional<std::string> current) EXCLUDES(lock, output);
// Cuts unread input into its complete lines (repaired, empty ones dropped,
// appended to `lines`) and returns the incomplete rest, absent when none.
std::optional<std::string> cutInput(std::string_view unread, std::vector<std::string>& lines);
// Takes over the lines and the incomplete line a previous generation left
// us in the environment, and removes them from it. Start-up only.
void takeHandedOverState();

// main.cpp
// The next line to route, as lineAtHand gives it, waiting for input as long
// as it takes; meanwhile it starts a handover that is due, sends what was
// forwarded and connects when it can. Absent at the end of input.
std::optional<std::string_view> nextLine(std::optional<Message>& message) EXCLUDES(lock, output);
// Routes one line from the assistant: forward, answer offline, or hand over.
void routeLine(std::string_view line, const std::optional<Message>& message) EXCLUDES(lock);
// Writes the batch of forwarded lines and answers those that did not make it.
void flushForwarded() EXCLUDES(lock);
