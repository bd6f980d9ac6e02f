// Bytes read into memory and cut into lines: the growable Buffer, the one
// line cutter that standard input and the application's connection share,
// and InputBuffer, which owns everything the helper knows of standard input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"

// The most one read asks for.
inline constexpr size_t readSize = 65536;

// A long line through a pipe goes in pieces of this size: standard output
// is written so, and standard input read so while a line of over
// longLineInPipe arrives. A pipe that one side fills or empties whole makes
// the other wait until it is done, and the two then take turns instead of
// working at once; pieces well under the pipe's size (64 KiB on Linux, 16
// to 64 KiB on macOS) let one side work on a piece while the other moves
// the next. On Linux a 64 MiB line goes through a pipe two to three times
// as fast so, either way. A socket pair is the other way round: there whole
// writes are fastest, and reads of any size cost the same.
inline constexpr size_t pipePiece = 8 << 10;
// The unfinished line past which standard input is read in pipePiece
// pieces: shorter lines and runs of short ones are read a readSize at a
// time, as each read costs a wait for input too.
inline constexpr size_t longLineInPipe = 1 << 20;

// A line whose bytes so far are fewer than this, and whose parse did not
// pause, is parsed from its start again when more arrive: its bytes may
// have run out in its first members, where parsing cannot pause. At most
// this much again a read, so a line arriving in many reads stays linear.
inline constexpr size_t parsedAgainBelow = 1 << 10;

// A growable byte buffer. Unlike std::string it grows with realloc, which
// moves a large block by remapping its pages instead of copying (and faulting
// in) every byte again: a 64 MiB line costs one pass over fresh memory, not three.
struct Buffer {
    char* data = nullptr;
    size_t size = 0;
    size_t capacity = 0;
};

// Makes room for `capacity` bytes; false when memory ran out.
bool reserveBuffer(Buffer& buffer, size_t capacity);
// Gives back most of a buffer that one very long line made large.
void shrinkBuffer(Buffer& buffer);
// Gives the buffer's memory back.
void freeBuffer(Buffer& buffer);

// Cuts the first line off `bytes`, of which the first `searched` bytes are
// known to hold no line feed: the line as valid UTF-8, without its line
// feed, and into `message` what parsing it found. A line not searched yet is
// parsed where it lies, which finds its line feed too: most lines are
// messages, and so each of their bytes is looked at once. When the bytes
// run out first, inside a string, the parse pauses in `progress` and goes
// on from there at the next call, with more of the line: a long line
// arriving read by read is looked at once too. A line that is no message,
// or whose bytes ran out anywhere else, is searched for its line feed from
// where that stopped and parsed again then (or, while it is shorter than
// parsedAgainBelow, parsed from its start again). A line that needs repair is
// repaired into `repaired`, and parsed as repaired. `taken` is set to the
// bytes the line takes, its line feed included, as soon as that is known.
// Absent when `bytes` hold no line feed; `searched` then covers them all.
// `searched` and `progress` are the caller's, kept from call to call while
// the line is unfinished; `searched` 0 starts a new line. Throws
// std::bad_alloc when memory runs out.
inline std::optional<std::string_view> cutLine(std::string_view bytes, size_t& searched, LineProgress& progress,
                                               std::optional<Message>& message, std::string& repaired, size_t& taken);
// `bytes` as valid UTF-8, as they lie or repaired into `repaired`, and what
// parsing them found into `message`. Throws std::bad_alloc.
std::string_view asValidLine(std::string_view bytes, std::optional<Message>& message, std::string& repaired);

// Standard input: the bytes read from it, the lines handed out of them, and
// what is known of its end. Main thread only.
//
// The rule its operations keep: the line handed out last is in use until
// the next takeLine or handOut, since it may be being written to the
// application. Until then nothing is written over it and its block is not
// freed, though bytes are read ahead after it meanwhile. A line that must
// outlive that (a waiting request's, for a replay) is copied by its user.
struct InputBuffer {
    Buffer bytes;        // [0, start) handed out, [start, size) unread
    size_t start = 0;    // the first byte not yet handed out
    size_t scanned = 0;  // bytes after `start` known to hold no line feed
    LineProgress parsing;  // how far parsing the line at `start` got (see cutLine)
    // Bytes read ahead since the last takeLine, while a write to the
    // application waited: the wait for input must look at them first.
    size_t readAhead = 0;
    // A block read-ahead outgrew while the line handed out last lay in it;
    // freed at the next takeLine.
    char* outgrown = nullptr;
    std::string lineInHand;            // a replayed or repaired line handed out
    bool ended = false;             // the end of input, or a read error, was seen
    bool droppingLine = false;      // the line being read could not be held and is skipped
    bool readAheadRefused = false;  // no memory to read further ahead during this write to the application
    bool unwatchable = false;       // poll answered POLLNVAL for stdin, a device it cannot watch

    // The next line as valid UTF-8 (repaired where needed), valid until the
    // next call, and into `message` what parsing it found; at the end of
    // input, the unfinished rest. Absent when no line is complete.
    std::optional<std::string_view> takeLine(std::optional<Message>& message);
    // Hands out a line from elsewhere (a replayed one) as takeLine would;
    // absent when there is no memory to parse or repair it.
    std::optional<std::string_view> handOut(std::string line, std::optional<Message>& message);
    // Reads once from standard input; sets `ended` at its end or on an
    // error. Only where no line handed out is in use: the buffer may move.
    void read();
    // Reads once from standard input while a write to the application
    // waits, after every byte handed out: the line being written stays where
    // it is. Reads nothing once `limit` bytes are unread, however many lines
    // were taken since the last read. Sets `readAheadRefused` when there is
    // no memory for it.
    void readWhileWriting(size_t limit);
    // Replaces the unread input by `unread` (the unfinished line of a handover).
    void setUnread(std::string_view unread);
    // True when bytes of another line (perhaps not all of it yet) are at hand.
    bool hasUnread() const { return bytes.size > start; }
    // The bytes read and not yet handed out.
    size_t unreadSize() const { return bytes.size - start; }
    // Cuts the unread input into its complete lines (appended to `lines`)
    // and returns the unfinished rest, absent when none; the input is then
    // empty. For a handover.
    std::optional<std::string> handOver(std::vector<std::string>& lines);
    // Empties the buffer, forgetting everything known about its bytes.
    void clear();
    // Forgets all input, its end included, as at start-up: for a harness
    // that feeds one standard input after another.
    void reset();

    // The steps the operations above are made of.
    std::optional<std::string_view> takeRest(std::optional<Message>& message);
    void dropLine(size_t taken);
    void forgetHandedOut();
    void giveBackBurst();
    void compact();
    void dropUnfinishedLine();
    void skipDroppedLine(size_t from);
    size_t readInto(char* into, size_t size);
};

// ---- The paths every line takes, inline: they cost a few instructions
// each, and a call would cost as much again.

// cutLine's search for a line feed, where parsing where it lies found no line.
std::optional<std::string_view> searchLine(std::string_view bytes, size_t& searched, std::optional<Message>& message,
                                           std::string& repaired, size_t& taken);

inline std::optional<std::string_view> cutLine(std::string_view bytes, size_t& searched, LineProgress& progress,
                                               std::optional<Message>& message, std::string& repaired, size_t& taken)
{
    // A pause is this line's only while every byte searched is one it parsed.
    bool goesOn = searched > 0 && progress.paused && progress.parsed == searched;
    if (!bytes.empty() && (goesOn || searched < parsedAgainBelow)) {
        if (!goesOn) progress.paused = false;
        if (auto length = parseLineAt(bytes, message, progress)) {
            searched = 0;
            taken = *length + 1;
            return bytes.substr(0, *length);
        }
        if (progress.paused) {
            searched = bytes.size();
            return std::nullopt;
        }
    }
    return searchLine(bytes, searched, message, repaired, taken);
}

inline void InputBuffer::forgetHandedOut()
{
    // The line handed out last is no longer in use: its bytes may be reused.
    readAhead = 0;
    if (outgrown) {
        free(outgrown);
        outgrown = nullptr;
    }
    if (start == bytes.size) bytes.size = start = 0;
}

inline std::optional<std::string_view> InputBuffer::takeLine(std::optional<Message>& message)
{
    forgetHandedOut();
    if (start < bytes.size) {
        size_t taken = 0;
        try {
            if (auto line =
                    cutLine({bytes.data + start, bytes.size - start}, scanned, parsing, message, lineInHand, taken)) {
                start += taken;
                scanned = 0;
                return line;
            }
        } catch (const std::bad_alloc&) {
            dropLine(taken);
        }
    }
    return takeRest(message);
}
