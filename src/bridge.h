// Shared state and operations of the helper: every process-wide variable is
// declared here once, with the mutex that guards it and who writes it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// One forwarded request whose answer has not arrived yet.
struct WaitingEntry {
    std::string id;      // the request's "id" as its original minified JSON text
    std::string method;  // the request's "method"
    std::string line;    // the line as forwarded, replayed after a handover
    int64_t order = 0;   // sentCount just after this request was registered
};

// ---- Process-wide variables ------------------------------------------------
// Constants: written by start-up before any reader thread exists, read freely.
extern std::string socketPath;                 // constant; start-up
extern const std::string_view offMessage;      // constant
extern std::string pelnoApp;                   // constant; start-up
extern std::string selfPath;                   // constant; start-up
extern std::optional<std::string> startStamp;  // constant; start-up
extern std::vector<std::string> arguments;     // constant; start-up (argv, passed on at re-execution)
extern int wake[2];                            // constant; start-up (self-pipe, -1 when none)
extern const std::string_view outdatedLine;    // constant

// Guarded by `lock`.
extern std::mutex lock;
extern std::optional<int> pelno;                             // lock; set by the request loop, cleared by the reader
extern std::unordered_map<std::string, WaitingEntry> waiting;  // lock; added by the request loop, removed by whoever answers
extern int64_t sentCount;                                    // lock; request loop
extern std::optional<std::vector<std::string>> handOver;     // lock; set by a reader, taken by the handover
extern int readersOwingReplies;                              // lock; readers that took entries and have not answered them yet
extern std::condition_variable repliesWritten;               // signalled (with lock) when readersOwingReplies drops to 0

// Guards every write to standard output; a holding covers whole lines.
extern std::mutex output;

// Main thread only.
extern std::deque<std::string> replay;                                      // main; start-up, nextLine, handover
extern std::string input;                                                   // main; nextLine, handover (bytes from inputStart on are unread)
extern size_t inputStart;                                                   // main; first byte of `input` not yet returned
extern size_t inputScanned;                                                 // main; bytes after inputStart known to hold no line feed
extern bool inputEnded;                                                     // main; nextLine
extern std::optional<std::chrono::steady_clock::time_point> lastFailedOpen;  // main; request loop

// ---- Operations ------------------------------------------------------------
// line_io.cpp
std::optional<std::string> nextLine();
bool writeAll(int fd, std::string_view line);
bool writeBytes(int fd, std::string_view bytes);

// app_link.cpp
std::optional<int> connectToPelno();
std::optional<int> connectOrOpen();
bool connectionIsOn();
void openPelno();
void startReading(int fd);
// Removes every copy of the outdated notification from a chunk of complete
// lines; false (and `rest` untouched) when the chunk holds none.
bool removeOutdated(std::string_view chunk, std::string& rest);
// Tests only: called by a reader after it has taken entries and before it
// answers them.
extern void (*readerGapHook)();

// replies.cpp
std::optional<std::string> offlineReply(std::string_view to);
std::optional<std::string> goneReply(std::string_view id, std::string_view method);

// handover.cpp
std::optional<std::string> fileStamp(const std::string& path);
bool wasUpdated();
void handOverAndRestart(std::optional<std::string> current);
// Cuts unread input into its complete lines (repaired, empty ones dropped,
// appended to `lines`) and returns the incomplete rest, absent when none.
std::optional<std::string> cutInput(std::string_view unread, std::vector<std::string>& lines);
void restartUpdated(const std::vector<std::string>& replaying, const std::optional<std::string>& partial);

// main.cpp
void routeLine(const std::string& line);
int runHelper(int argc, char** argv);
