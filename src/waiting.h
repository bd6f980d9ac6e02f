// The forwarded requests that wait for their answers, and the connection to
// the application they wait on: their one owner. Every rule by which each
// request gets exactly one answer is kept in waiting.cpp, behind the
// operations below:
// - a request is waiting before a byte of it is written to the application;
// - an entry leaves the table only under `lock`, and whoever takes it answers
//   it: the reader by copying the application's reply, or this file with a
//   gone reply, or a handover by replaying its line;
// - a cancelled request is forgotten wherever it waits, and owed nothing;
// - a handover waits for every gone reply a reader has taken on;
// - a request's line copy is the main thread's alone: a reader that takes
//   an entry off the table hands its line back, and never reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"
#include "thread_safety.h"

struct ReplayLine;

// One forwarded request whose answer has not arrived yet, as the waiting
// table holds it: one cache line, all that a reader looks at or needs for a
// gone reply. Its line, kept for a replay after a handover, lives in memory
// only the main thread touches (see waiting.cpp).
struct alignas(64) WaitingEntry {
    int64_t order = 0;   // when it was registered: 1 for the first of a generation, then 2, 3...; 0 in an empty slot
    ReplayLine* line = nullptr;  // the main thread's; null when too long to replay (or no memory for it)
    uint32_t hash = 0;   // the low half of the id key's IdKeyHash
    bool isToolCall = false;  // its "method" is tools/call, the one whose gone reply differs
    bool carriesProtocolVersion = false;  // answered in the revision it names (see Message)
    // Whether the id texts below did not fit in `text`, which then holds a
    // pointer to them (owned) and their two sizes.
    bool onHeap = false;
    // The sizes of the id key's id (the key less its {"id": and }) and,
    // after it in `text`, of the id's original text when that differs (0
    // when the same).
    uint8_t keySize = 0, idSize = 0;
    char text[39];

    WaitingEntry() {}
    WaitingEntry(WaitingEntry&& other) noexcept { takeFrom(other); }
    WaitingEntry& operator=(WaitingEntry&& other) noexcept
    {
        if (this != &other) freeText(), takeFrom(other);
        return *this;
    }
    ~WaitingEntry() { freeText(); }

    // Makes this entry's ids those of `message`, and its flags; throws
    // std::bad_alloc when long ids find no memory.
    void setRequest(const Message& message);
    // The id key's id (as Message::idKey, less {"id": and }), which replies are matched by.
    std::string_view key() const;
    // The request's "id" as its original minified JSON text, which a gone reply echoes.
    std::string_view id() const;
    // Frees the id texts when they are on the heap: the entry then has no ids.
    void freeText() noexcept;

private:
    void takeFrom(WaitingEntry& other) noexcept;
};

// Guards everything waiting.cpp keeps. Declared here only so that other
// files' annotations can say that they are never called holding it: no
// other file takes it. It is never held across a read or a write of a
// descriptor, nor together with `output`.
extern Mutex lock;

// Start-up, before any reader exists: makes room for the copies of
// answered requests' lines kept for reuse, so that keeping one never
// allocates.
void reserveReusedEntries() EXCLUDES(lock);

// ---- The request loop (main thread) ----------------------------------------
// Makes the entry for the request `message` read from `line`, which goes
// out in the batch being gathered, outside the lock; sendToConnection
// registers the batch's requests in the one hold of the lock that begins
// its write. The line is copied for a replay unless it is too long for any
// environment. False when there was no memory for the entry: the request is
// then answered as lost here, and must not be sent.
bool queueRequest(std::string_view line, const Message& message) EXCLUDES(lock);
// Makes `fd`, just connected, the current connection. The caller then
// starts its reader.
void takeConnection(int fd) EXCLUDES(lock);
// Forgets the request under `key`, wherever it waits or is queued: its
// assistant has cancelled it and ignores any answer from now on.
void forgetCancelled(const std::string& key) EXCLUDES(lock);
// Registers the queued requests and writes forwarded `lines` (each ended by
// a line feed, or with `isLine` one line without it, the queued requests'
// lines among them) to connection `fd`, unless it has ended, and answers
// with a gone reply each request among them that the application may never
// have got whole. A line the application got whole is left to the reader
// while it runs.
void sendToConnection(int fd, std::string_view lines, bool isLine) EXCLUDES(lock);
// True when a reader has set requests aside for a handover: the main thread
// must start it before it routes another line. Costs no lock.
bool handOverIsDue();
// True when a connection ended since the last call, so that the main
// thread, which waits for input without a limit while connected, looks
// again; costs no lock.
bool connectionEndedSinceLastLook();
// The current connection, absent when none.
std::optional<int> currentConnection() EXCLUDES(lock);

// ---- The handover (main thread) --------------------------------------------
// Takes the lines of the requests set aside for a handover, oldest first,
// once no reader still owes gone replies (those would be lost to the
// exec); the handover is then no longer due.
std::vector<std::string> takeHandedOverLines() EXCLUDES(lock);

// ---- A connection's reader -------------------------------------------------
// Takes the requests under `keys` off the table: the application's replies
// to them are about to be copied. Allocates nothing that could fail.
void takeAnswered(const std::vector<std::string>& keys) EXCLUDES(lock);
// Ends connection `fd`: it stops being the current one, its descriptor is
// closed (now, or by a write still in progress when it returns), and every
// request waiting is either set aside for a handover, when `handingOver`
// (the application said we are outdated, and our executable has changed),
// or answered with a gone reply, oldest first. A request too long to replay
// is answered either way.
void endConnection(int fd, bool handingOver) EXCLUDES(lock);

// ---- Tests only ------------------------------------------------------------
// Called by a reader after it has taken entries and before it answers them
// (null outside tests).
extern void (*readerGapHook)();
// Whether a request waits under `key`, and how many wait.
bool isWaiting(const std::string& key) EXCLUDES(lock);
size_t waitingCount() EXCLUDES(lock);
// The number of slots of the waiting table, and how many of the main
// thread's line copies exist (waiting, set aside, or spare for reuse).
size_t waitingTableSlots() EXCLUDES(lock);
size_t lineCopies();
// The ids of the requests set aside for a handover.
std::vector<std::string> handedOverIds() EXCLUDES(lock);
// Back to the state of start-up: no connection, nothing waiting or set
// aside; the next look at the connection is due.
void resetWaiting() EXCLUDES(lock);
