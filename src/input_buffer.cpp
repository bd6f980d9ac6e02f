// Bytes read into memory and cut into lines: the growable Buffer, the line
// cutter that standard input and the application's connection share, and
// standard input's buffer, whose operations keep the line it handed out
// last readable for as long as it may be in use.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "bridge.h"
#include "input_buffer.h"
#include "short_copy.h"
#include "utf8.h"
#include "warm_block.h"

namespace {

// A buffer past this size is given back once the long line that made it so
// is done with.
const size_t largeBuffer = 16 << 20;
// Standard input's buffer past this size (that of the most the helper reads
// ahead) is kept from growing by many lines at once, and given back once a
// burst of them is over.
const size_t burstBuffer = 4 << 20;

// A buffer growing to this size takes the block kept warm (warm_block.h)
// when there is one: it copies at most this much, and saves faulting in
// every page beyond it. Buffers that stay smaller are never given back, and
// so never fault their pages in twice.
const size_t takesWarmFrom = burstBuffer;

// Gives back most of `buffer` when it is larger than `past`.
void shrinkPast(Buffer& buffer, size_t past)
{
    if (buffer.capacity <= past) return;
    size_t capacity = buffer.size + readSize;
    // A block of a size worth keeping goes to be kept warm, and the few
    // bytes left move to a small block of their own.
    if (buffer.capacity <= warmBlockLimit) {
        if (auto* small = static_cast<char*>(malloc(capacity))) {
            if (buffer.size > 0) memcpy(small, buffer.data, buffer.size);
            keepWarm({buffer.data, buffer.capacity});
            buffer.data = small;
            buffer.capacity = capacity;
            return;
        }
    }
    if (void* shrunk = realloc(buffer.data, capacity)) {
        buffer.data = static_cast<char*>(shrunk);
        buffer.capacity = capacity;
    }
}

}  // namespace

bool reserveBuffer(Buffer& buffer, size_t capacity)
{
    if (capacity <= buffer.capacity) return true;
    if (capacity >= takesWarmFrom) {
        if (WarmBlock warm = takeWarmBlock(capacity); warm.data) {
            if (buffer.size > 0) copyLongBytes(warm.data, buffer.data, buffer.size);
            free(buffer.data);
            buffer.data = warm.data;
            buffer.capacity = warm.capacity;
            return true;
        }
    }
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

void shrinkBuffer(Buffer& buffer) { shrinkPast(buffer, largeBuffer); }

void freeBuffer(Buffer& buffer)
{
    free(buffer.data);
    buffer = Buffer{};
}

std::string_view asValidLine(std::string_view bytes, std::optional<Message>& message, std::string& repaired)
{
    // A line that parses is valid UTF-8 (parsing checks it on the way).
    if (parseMessage(bytes, message) || isValidUtf8(bytes)) return bytes;
    repaired = repairUtf8(bytes);
    parseMessage(repaired, message);
    return repaired;
}

std::optional<std::string_view> searchLine(std::string_view bytes, size_t& searched, std::optional<Message>& message,
                                           std::string& repaired, size_t& taken)
{
    // No bytes: there may be no memory behind them, and memchr must not get its null.
    if (bytes.empty()) return std::nullopt;
    // Only the bytes not searched before are searched.
    auto* feed = static_cast<const char*>(memchr(bytes.data() + searched, '\n', bytes.size() - searched));
    if (!feed) {
        searched = bytes.size();
        return std::nullopt;
    }
    searched = 0;
    taken = size_t(feed - bytes.data()) + 1;
    return asValidLine(bytes.substr(0, taken - 1), message, repaired);
}

std::optional<std::string_view> InputBuffer::takeRest(std::optional<Message>& message)
{
    // Lines dropped for want of memory leave the loop to try the next one.
    for (;;) {
        if (start == bytes.size) {
            // All handed out, a long line perhaps: its memory is not kept
            // until more input comes, which may be long.
            giveBackBurst();
            return std::nullopt;
        }
        std::string_view unread(bytes.data + start, bytes.size - start);
        size_t taken = 0;
        try {
            auto line = cutLine(unread, scanned, parsing, message, lineInHand, taken);
            if (!line && !ended) {
                giveBackBurst();
                return std::nullopt;
            }
            // At the end of input the unfinished rest is the last line.
            if (!line) {
                taken = unread.size();
                line = asValidLine(unread, message, lineInHand);
            }
            start += taken;
            scanned = 0;
            return line;
        } catch (const std::bad_alloc&) {
            dropLine(taken);
        }
    }
}

void InputBuffer::dropLine(size_t taken)
{
    // No memory to parse or repair the line: it is dropped, as a line too
    // long to hold is. `taken` is 0 when its length was not known yet.
    lineInHand = std::string();
    std::string_view unread(bytes.data + start, bytes.size - start);
    if (taken == 0) {
        auto* feed = static_cast<const char*>(memchr(unread.data(), '\n', unread.size()));
        if (!feed && !ended) {
            scanned = unread.size();
            return;
        }
        taken = feed ? size_t(feed - unread.data()) + 1 : unread.size();
    }
    start += taken;
    scanned = 0;
}

std::optional<std::string_view> InputBuffer::handOut(std::string line, std::optional<Message>& message)
{
    forgetHandedOut();
    lineInHand = std::move(line);
    try {
        return asValidLine(lineInHand, message, lineInHand);
    } catch (const std::bad_alloc&) {
        lineInHand = std::string();
        message.reset();
        return std::nullopt;
    }
}

void InputBuffer::giveBackBurst()
{
    // No line is complete, and the line handed out last is no longer in
    // use: a buffer that a burst of input or one long line made large is
    // given back now, while the helper may wait long for more. Not while a
    // long line is still arriving: its next read would grow it all again.
    if (bytes.capacity <= burstBuffer || unreadSize() >= readSize) return;
    compact();
    shrinkPast(bytes, burstBuffer);
}

void InputBuffer::compact()
{
    if (start == 0) return;
    memmove(bytes.data, bytes.data + start, bytes.size - start);
    bytes.size -= start;
    start = 0;
}

void InputBuffer::dropUnfinishedLine()
{
    // Its bytes so far are dropped, and so are the rest up to its line feed
    // as they arrive (skipDroppedLine). It is lost, and so is any request in
    // it, which we never got to know; every line after it is served as usual.
    // Only where the unread input is that one unfinished line.
    clear();
    shrinkBuffer(bytes);
    droppingLine = true;
}

void InputBuffer::skipDroppedLine(size_t from)
{
    if (!droppingLine || from >= bytes.size) return;
    auto* feed = static_cast<const char*>(memchr(bytes.data + from, '\n', bytes.size - from));
    if (!feed) {
        bytes.size = from;
        return;
    }
    size_t after = size_t(feed - bytes.data) + 1;
    memmove(bytes.data + from, bytes.data + after, bytes.size - after);
    bytes.size -= after - from;
    droppingLine = false;
}

size_t InputBuffer::readInto(char* into, size_t size)
{
    // Nothing now on a non-blocking description (another process sharing it
    // took the bytes poll announced) is not the end: the caller's poll comes next.
    ssize_t n = readOnce(0, into, size);
    if (n > 0) return size_t(n);
    if (n != notNow) ended = true;
    return 0;
}

void InputBuffer::read()
{
    // Drop the bytes already handed out when the read needs the room and
    // they are most of the buffer: moving the unread rest then costs at most
    // an eighth of a byte per byte handed out. Otherwise the buffer grows, up
    // to about nine times the longest unfinished line it held. Past
    // burstBuffer the rest moves once it is no longer than what was handed
    // out: many complete lines read ahead would otherwise make it grow to
    // nine times their size.
    size_t unread = unreadSize();
    bool large = bytes.size >= burstBuffer;
    if (bytes.capacity - bytes.size < readSize && start > 0 && (start / 8 >= unread || (large && start >= unread)))
        compact();
    // Let go of the memory a very long line needed once it is all handed out.
    if (bytes.size < readSize) shrinkBuffer(bytes);
    if (!reserveBuffer(bytes, bytes.size + readSize)) {
        compact();
        if (!reserveBuffer(bytes, bytes.size + readSize)) dropUnfinishedLine();
        if (!reserveBuffer(bytes, bytes.size + readSize)) {
            ended = true;  // not even one read's worth of memory: nothing more can be read
            return;
        }
    }
    size_t from = bytes.size;
    // Standard input is the same description for as long as the process runs.
    static const bool inputIsPipe = isPipe(0);
    if (inputIsPipe && scanned >= longLineInPipe) {
        // A long line through a pipe: pieces, up to a readSize of them while
        // the pipe has more at once, so that the request loop goes round once
        // for them all.
        for (size_t taken = 0; taken < readSize;) {
            size_t read = readInto(bytes.data + bytes.size, std::min(pipePiece, readSize - taken));
            bytes.size += read;
            taken += read;
            if (read < pipePiece || !readableNow(0)) break;
        }
    } else {
        bytes.size += readInto(bytes.data + from, readSize);
    }
    skipDroppedLine(from);
}

void InputBuffer::readWhileWriting(size_t limit)
{
    if (unreadSize() >= limit) return;
    size_t room = std::min(readSize, limit - unreadSize());
    if (bytes.capacity == bytes.size) {
        // No room after the unread bytes: they move to a block of their own.
        // The old block may hold the line being written, so it is kept
        // until the next takeLine, or freed now when an earlier growth
        // during the same write made it and nothing was handed out of it.
        size_t unread = bytes.size - start;
        size_t capacity = std::max(unread + room, 2 * unread);
        auto* grown = static_cast<char*>(malloc(capacity));
        if (!grown) {
            readAheadRefused = true;
            return;
        }
        if (unread > 0) copyLongBytes(grown, bytes.data + start, unread);
        if (outgrown) free(bytes.data);
        else outgrown = bytes.data;
        bytes = Buffer{grown, unread, capacity};
        start = 0;
    }
    size_t from = bytes.size;
    size_t size = std::min(room, bytes.capacity - from);
    size_t read = readInto(bytes.data + from, size);
    bytes.size += read;
    readAhead += read;
    skipDroppedLine(from);
}

void InputBuffer::setUnread(std::string_view unread)
{
    clear();
    if (unread.empty() || !reserveBuffer(bytes, unread.size())) return;
    memcpy(bytes.data, unread.data(), unread.size());
    bytes.size = unread.size();
}

std::optional<std::string> InputBuffer::handOver(std::vector<std::string>& lines)
{
    auto partial = cutInput(std::string_view(bytes.data + start, bytes.size - start), lines);
    clear();
    return partial;
}

void InputBuffer::clear() { bytes.size = start = scanned = 0; }

void InputBuffer::reset()
{
    clear();
    ended = droppingLine = readAheadRefused = unwatchable = false;
    readAhead = 0;
    free(outgrown);
    outgrown = nullptr;
}
