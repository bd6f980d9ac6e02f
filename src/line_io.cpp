// Line-framed input and output: standard input cut into lines (handed-over
// lines first), whole-line writes to any descriptor, and the few calls that
// read and write descriptors, where interrupted calls and descriptors that
// another process made non-blocking are dealt with once for everyone.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "bridge.h"
#include "json.h"
#include "utf8.h"

namespace {

using Clock = std::chrono::steady_clock;

const size_t readSize = 65536;
const size_t largeBuffer = 16 << 20;
const size_t none = size_t(-1);

// The input's state beyond what bridge.h shares. Main thread only.
size_t inputScanned = 0;  // nextLine, clearInput: bytes after inputStart known to hold no line feed
bool inputEnded = false;  // nextLine, a write to the application that waits: the end of input, or a read error, was seen
Buffer readAhead;         // a write to the application that waits; emptied into `input` by takeReadAhead
std::string lineInHand;   // nextLine: a replayed or repaired line it handed out
bool droppingLine = false;  // nextLine, takeReadAhead: the line being read could not be held and is skipped
bool readAheadRefused = false;  // a write to the application that waits: no memory to read further ahead during it
bool inputUnwatchable = false;  // nextLine: poll answered POLLNVAL for stdin, a device it cannot watch

// Where nextLine found the next line feed (its offset after inputStart);
// `none` when unknown. Main thread only.
size_t knownFeed = none;

// Once the assistant has closed its end of standard input, a write to the
// application that takes no byte for this long ends the generation: the
// application has stopped reading, and no one is left to wait for it.
const auto stallLimit = std::chrono::seconds(1);
// How often such a write is tried again meanwhile. A socket reports room
// only once most of its buffer is free again, and an application that reads
// slowly frees less than that in a second, yet it frees some: trying again
// is how we see that progress.
const auto stallRetry = std::chrono::milliseconds(100);
// How often the wait for input looks for a pending handover when there is
// no self-pipe to wake it.
const auto handOverLook = std::chrono::milliseconds(100);
// What poll reports, besides POLLHUP, for a stream whose other end has shut
// its sending side: POLLRDHUP on Linux; macOS reports POLLHUP itself.
#ifdef POLLRDHUP
const short inputHangUp = POLLRDHUP;
#else
const short inputHangUp = 0;
#endif
// How much standard input a write to a stalled application reads ahead. We
// read ahead only to see whether the assistant has hung up where poll does
// not say so. Beyond it an assistant that goes on sending to an application
// that reads nothing is held back, as a full pipe would hold it back, and
// its end is seen from poll's hang-up alone (a closed pipe or socket, and a
// half-closed socket on Linux and macOS).
const size_t readAheadLimit = 4 << 20;

// Hands out `bytes` as a line, and what parsing it found into `message`.
// A line that parses is valid UTF-8 (parsing checks it on the way) and is
// handed out where it lies, as is any other valid line; one that needs
// repair is repaired into lineInHand and parsed as repaired. Absent when
// there is no memory for parsing or repairing it.
std::optional<std::string_view> handOut(std::string_view bytes, std::optional<Message>& message)
{
    try {
        if (parseMessage(bytes, message) || isValidUtf8(bytes)) return bytes;
        lineInHand = repairUtf8(bytes);
        parseMessage(lineInHand, message);
        return lineInHand;
    } catch (const std::bad_alloc&) {
        lineInHand = std::string();
        message.reset();
        return std::nullopt;
    }
}

// The line being read could not be held: its bytes so far are dropped, and
// so are the rest up to its line feed as they arrive (skipDroppedLine). It
// is lost, and so is any request in it, which we never got to know; every
// line after it is served as usual. Only where the unread input is that one
// unfinished line.
void dropUnfinishedLine()
{
    saveUnsavedLines();
    clearInput();
    shrinkBuffer(input);
    droppingLine = true;
}

// Of the bytes from `from` to the end of `buffer`, just read, drops those
// that belong to a line being dropped, up to and including its line feed.
void skipDroppedLine(Buffer& buffer, size_t from)
{
    // No bytes read: the buffer may be unallocated, and memchr must not get its null.
    if (!droppingLine || from >= buffer.size) return;
    auto* feed = static_cast<const char*>(memchr(buffer.data + from, '\n', buffer.size - from));
    if (!feed) {
        buffer.size = from;
        return;
    }
    size_t after = size_t(feed - buffer.data) + 1;
    memmove(buffer.data + from, buffer.data + after, buffer.size - after);
    buffer.size -= after - from;
    droppingLine = false;
}

// Reads once from standard input into `into`; the count of bytes read. Sets
// inputEnded at the end of input or on a real error. An interrupted read, and
// one that finds nothing on a non-blocking description (another process
// sharing it took the bytes poll announced), read nothing: the caller's poll
// comes next.
size_t readStandardInput(char* into, size_t size)
{
    ssize_t n = read(0, into, size);
    if (n > 0) return size_t(n);
    if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) inputEnded = true;
    return 0;
}

// Drops the bytes already returned from the front of `input`.
void compactInput()
{
    if (inputStart == 0) return;
    memmove(input.data, input.data + inputStart, input.size - inputStart);
    input.size -= inputStart;
    inputStart = 0;
}

// Reads once from standard input into `input`; sets inputEnded at EOF or
// error. Called only when the unread input holds no line feed.
void readInput()
{
    // Waiting lines among the bytes already returned are saved only when
    // those bytes move or are written over; most are answered by then.
    // Drop the bytes already returned when the read needs the room and they
    // are most of the buffer: moving the unread rest then costs at most an
    // eighth of a byte per byte returned. Otherwise the buffer grows, up to
    // about nine times the longest unfinished line it held.
    size_t unread = input.size - inputStart;
    if (input.capacity - input.size < readSize && inputStart > 0 && inputStart / 8 >= unread) {
        saveUnsavedLines(input.data, input.data + unread);
        compactInput();
    }
    // Growing or shrinking may move the buffer; otherwise the read lands after input.size.
    bool shrinking = input.size < readSize && input.capacity > largeBuffer;
    if (shrinking || input.capacity - input.size < readSize) saveUnsavedLines();
    else saveUnsavedLines(input.data + input.size, input.data + input.size + readSize);
    // Let go of the memory a very long line needed once it is all returned.
    if (input.size < readSize) shrinkBuffer(input);
    if (!reserveBuffer(input, input.size + readSize)) {
        compactInput();
        if (!reserveBuffer(input, input.size + readSize)) dropUnfinishedLine();
        if (!reserveBuffer(input, input.size + readSize)) {
            inputEnded = true;  // not even one read's worth of memory: nothing more can be read
            return;
        }
    }
    size_t from = input.size;
    input.size += readStandardInput(input.data + input.size, readSize);
    skipDroppedLine(input, from);
}

// Reads once from standard input into readAhead, while a write to the
// application waits. (Not into `input`: the line being written may lie there.)
// Without memory for it, reading ahead stops until the write is over.
void readInputAhead()
{
    size_t room = std::min(readSize, readAheadLimit - readAhead.size);
    if (!reserveBuffer(readAhead, readAhead.size + room)) {
        readAheadRefused = true;
        return;
    }
    readAhead.size += readStandardInput(readAhead.data + readAhead.size, room);
}

// Moves the first `done` bytes out of the parts still to write.
void advance(iovec*& next, int& count, size_t done)
{
    while (count > 0 && done >= next->iov_len) done -= next->iov_len, next++, count--;
    if (count > 0) next->iov_base = static_cast<char*>(next->iov_base) + done, next->iov_len -= done;
}

// Waits until `fd` is ready for `events`; false when poll itself fails. A
// descriptor poll cannot watch (POLLNVAL, as macOS answers for some devices)
// gets stallRetry instead, so that trying again never spins.
bool waitUntilReady(int fd, short events)
{
    pollfd ready{fd, events, 0};
    while (poll(&ready, 1, -1) < 0)
        if (errno != EINTR) return false;
    if (ready.revents & POLLNVAL) (void)poll(nullptr, 0, int(std::chrono::milliseconds(stallRetry).count()));
    return true;
}

// Waits until `fd` may take more bytes; false when poll itself fails.
bool waitToWrite(int fd) { return waitUntilReady(fd, POLLOUT); }

// What a write to the application that waits knows of the assistant
// meanwhile. One per write.
struct AssistantWatch {
    bool hungUp = false;      // the assistant has hung up
    Clock::time_point since;  // since when nothing moved: the last byte written, or the hang-up if later
    bool resting = false;     // stdin has bytes we cannot take now: left alone for one stallRetry
};

// Waits until the application's connection `fd` may take more bytes,
// watching standard input meanwhile. It stays registered for reading: macOS
// reports nothing at all, not even a hang-up, for an entry that asks for no
// events. Its end shows as a hang-up (POLLHUP for a pipe, and on macOS for a
// half-closed socket; POLLRDHUP for a half-closed socket on Linux), or as the
// end of the bytes read ahead. Once the read-ahead is full, readable bytes
// alone are left for stallRetry at a time, or poll would report them again at
// once. Ends the generation, as the end of input does, once the assistant has
// hung up and nothing has moved for stallLimit. False when poll itself fails.
bool waitForApplication(int fd, AssistantWatch& watch)
{
    bool reading = !inputEnded && readAhead.size < readAheadLimit && !readAheadRefused;
    bool watching = !inputEnded && !watch.hungUp && !watch.resting;
    pollfd fds[2] = {{fd, POLLOUT, 0}, {watching ? 0 : -1, short(POLLIN | inputHangUp), 0}};
    int timeout = -1;
    if (watch.hungUp) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(watch.since + stallLimit - Clock::now());
        if (left.count() <= 0) _exit(0);
        timeout = int(std::min(left, std::chrono::milliseconds(stallRetry)).count());
    } else if (watch.resting) {
        timeout = int(std::chrono::milliseconds(stallRetry).count());
    }
    watch.resting = false;
    if (poll(fds, 2, timeout) < 0) return errno == EINTR;
    short events = fds[1].revents;
    if (events == 0) return true;
    bool ended = events & (POLLHUP | POLLERR | inputHangUp);
    // POLLNVAL: a device poll cannot watch, which is left alone like a full read-ahead.
    if (reading && !(events & POLLNVAL)) readInputAhead();
    else if (!ended) watch.resting = true;
    if ((ended || inputEnded) && !watch.hungUp) {
        watch.hungUp = true;
        watch.since = Clock::now();
    }
    return true;
}

// Writes the parts to `fd` until all are written or the descriptor fails; the
// count of bytes written. A full non-blocking descriptor is waited for. The
// application's connection stays blocking for the reader thread, so it is
// written without waiting (MSG_DONTWAIT) and waited for by
// waitForApplication, which watches the assistant meanwhile.
size_t writeParts(int fd, iovec* next, int count, bool toApplication)
{
    size_t written = 0;
    // inputEnded belongs to the main thread, the only one that writes to the application.
    AssistantWatch watch;
    watch.hungUp = toApplication && inputEnded;
    if (toApplication) readAheadRefused = false;  // memory may have come back since the last write
    // When bytes last moved is taken when a wait begins after progress, not
    // at every write, since most writes never wait.
    bool moved = true;
    advance(next, count, 0);
    while (count > 0) {
        ssize_t n;
        if (toApplication) {
            msghdr message{};
            message.msg_iov = next;
            message.msg_iovlen = count;
            n = sendmsg(fd, &message, MSG_DONTWAIT);
        } else {
            n = writev(fd, next, count);
        }
        if (n > 0) {
            written += size_t(n);
            moved = true;
            advance(next, count, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
        if (toApplication && moved) watch.since = Clock::now();
        moved = false;
        if (!(toApplication ? waitForApplication(fd, watch) : waitToWrite(fd))) break;
    }
    return written;
}

// Writes to standard output, or ends the process when the assistant no
// longer reads it: with SIGPIPE ignored, a closed stdout fails the write.
void writeToAssistant(iovec* parts, int count, size_t size)
{
    Guard guard(output);
    if (writeParts(1, parts, count, false) != size) _exit(0);
}

}  // namespace

bool reserveBuffer(Buffer& buffer, size_t capacity)
{
    if (capacity <= buffer.capacity) return true;
    // Doubling keeps growth cheap; short of memory for that, exactly what
    // is asked for may still fit.
    size_t doubled = std::max(capacity, buffer.capacity * 2);
    void* grown = realloc(buffer.data, doubled);
    if (grown) capacity = doubled;
    else if (doubled == capacity || !(grown = realloc(buffer.data, capacity))) return false;
    buffer.data = static_cast<char*>(grown);
    buffer.capacity = capacity;
    return true;
}

void clearInput()
{
    input.size = inputStart = inputScanned = 0;
    knownFeed = none;
}

void resetInput()
{
    clearInput();
    inputEnded = droppingLine = readAheadRefused = inputUnwatchable = false;
    freeBuffer(readAhead);
}

void setInput(std::string_view bytes)
{
    saveUnsavedLines();
    clearInput();
    if (!reserveBuffer(input, bytes.size())) return;
    memcpy(input.data, bytes.data(), bytes.size());
    input.size = bytes.size();
}

void shrinkBuffer(Buffer& buffer)
{
    if (buffer.capacity <= largeBuffer) return;
    size_t capacity = buffer.size + readSize;
    if (void* shrunk = realloc(buffer.data, capacity)) {
        buffer.data = static_cast<char*>(shrunk);
        buffer.capacity = capacity;
    }
}

void freeBuffer(Buffer& buffer)
{
    free(buffer.data);
    buffer = Buffer{};
}

std::optional<std::string_view> nextLine(std::optional<Message>& message)
{
    for (;;) {
        if (handOverAsked) handOverAndRestart(std::nullopt);
        takeReadAhead();

        if (!replay.empty()) {
            lineInHand = std::move(replay.front());
            replay.pop_front();
            // Lines from the environment get the same repair as standard input.
            if (auto line = handOut(lineInHand, message)) return line;
            continue;
        }

        size_t unread = input.size - inputStart;
        const char* from = input.data + inputStart;
        // A line is first parsed where it lies, which finds its line feed
        // too: most lines are messages, and short, and so each of their
        // bytes is looked at once. Once per line, and only so far: a line
        // that turns out longer, or no message, is searched for its line
        // feed as before and parsed again then.
        if (knownFeed == none && inputScanned == 0 && unread > 0) {
            if (auto length = parseLineAt(std::string_view(from, std::min(unread, parsedWhereItLies)), message)) {
                inputStart += *length + 1;
                if (inputStart == input.size) input.size = inputStart = 0;  // the line stays readable
                return std::string_view(from, *length);
            }
        }
        // Only the bytes not searched before are scanned for a line feed.
        if (knownFeed == none && inputScanned < unread) {
            auto* feed = static_cast<const char*>(memchr(from + inputScanned, '\n', unread - inputScanned));
            if (feed) knownFeed = size_t(feed - from);
            else inputScanned = unread;
        }
        if (knownFeed != none) {
            auto line = handOut(std::string_view(from, knownFeed), message);
            inputStart += knownFeed + 1;
            inputScanned = 0;
            knownFeed = none;
            if (inputStart == input.size) input.size = inputStart = 0;  // the line stays readable
            if (line) return line;
            continue;  // no memory to repair it: dropped, as a line too long to hold is
        }

        if (inputEnded) {
            if (unread == 0) return std::nullopt;
            auto line = handOut(std::string_view(from, unread), message);
            clearInput();  // the line stays readable
            if (line) return line;
            continue;
        }

        // Nothing more to route until input arrives: what was forwarded goes out now.
        flushForwarded();
        // A write that waited for the application may have read input ahead, or seen its end.
        if (readAhead.size > 0 || inputEnded) continue;
        pollfd fds[2] = {{inputUnwatchable ? -1 : 0, POLLIN, 0}, {wake[0], POLLIN, 0}};
        // Without a self-pipe (we were left no descriptors for one) nothing
        // wakes us for a handover a reader asks for, and a stdin poll cannot
        // watch does not wake us for input: we look now and then.
        int timeout = wake[0] < 0 || inputUnwatchable ? int(handOverLook.count()) : -1;
        // While not connected the wait also ends when the next connection attempt is due.
        int untilAttempt = connectMeanwhile();
        if (untilAttempt >= 0 && (timeout < 0 || untilAttempt < timeout)) timeout = untilAttempt;
        if (poll(fds, 2, timeout) < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (fds[1].revents) {
            char byte;
            (void)readSome(wake[0], &byte, 1);
        }
        // macOS answers POLLNVAL at once, every time, for devices it cannot
        // poll: from then on stdin is read at every look instead.
        if (fds[0].revents & POLLNVAL) inputUnwatchable = true;
        if (fds[0].revents || inputUnwatchable) readInput();
    }
}

bool inputIsBuffered()
{
    return !replay.empty() || input.size > inputStart;
}

void takeReadAhead()
{
    if (readAhead.size == 0) return;
    skipDroppedLine(readAhead, 0);
    // As in readInput: only a buffer that moves, or bytes written over, need the waiting lines saved.
    if (input.capacity - input.size < readAhead.size) saveUnsavedLines();
    else saveUnsavedLines(input.data + input.size, input.data + input.size + readAhead.size);
    if (!reserveBuffer(input, input.size + readAhead.size)) {
        compactInput();
        if (!reserveBuffer(input, input.size + readAhead.size)) {
            // The unfinished line at the end of the input cannot grow: it is
            // dropped, and so is its rest at the front of the read-ahead.
            size_t end = input.size;
            while (end > inputStart && input.data[end - 1] != '\n') end--;
            input.size = end;
            inputScanned = std::min(inputScanned, input.size - inputStart);
            droppingLine = true;
            skipDroppedLine(readAhead, 0);
        }
    }
    if (reserveBuffer(input, input.size + readAhead.size)) {
        memcpy(input.data + input.size, readAhead.data, readAhead.size);
        input.size += readAhead.size;
    } else {
        inputEnded = true;  // complete lines alone fill our memory: nothing more can be held
    }
    // Stalls are rare: the memory goes back at once.
    freeBuffer(readAhead);
}

ssize_t readSome(int fd, char* into, size_t size)
{
    for (;;) {
        ssize_t n = read(fd, into, size);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK)) return -1;
        if (!waitUntilReady(fd, POLLIN)) return -1;
    }
}

bool writeAllBytes(int fd, std::string_view bytes)
{
    iovec parts[1] = {{const_cast<char*>(bytes.data()), bytes.size()}};
    return writeParts(fd, parts, 1, false) == bytes.size();
}

bool writeAll(int fd, std::string_view line)
{
    // The line and its line feed go out in one call, without copying the line.
    iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {const_cast<char*>("\n"), 1}};
    return writeParts(fd, parts, 2, false) == line.size() + 1;
}

size_t sendAsMuchAsItCan(int fd, std::string_view bytes, bool lineFeed)
{
    iovec parts[2] = {{const_cast<char*>(bytes.data()), bytes.size()}, {const_cast<char*>("\n"), 1}};
    return writeParts(fd, parts, lineFeed ? 2 : 1, true);
}

void tellAssistant(std::string_view lines)
{
    if (lines.empty()) return;
    iovec parts[1] = {{const_cast<char*>(lines.data()), lines.size()}};
    writeToAssistant(parts, 1, lines.size());
}

void tellAssistantLine(std::string_view line)
{
    iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {const_cast<char*>("\n"), 1}};
    writeToAssistant(parts, 2, line.size() + 1);
}
