// Line-framed input and output: standard input cut into lines (handed-over
// lines first), and whole-line writes to any descriptor.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include "bridge.h"
#include "json.h"

namespace {

const size_t readSize = 65536;
const size_t largeBuffer = 16 << 20;
const size_t none = size_t(-1);

// Where lineIsBuffered found the next line feed (its offset after
// inputStart), so that nextLine need not search again; `none` when unknown.
// Main thread only.
size_t knownFeed = none;

// UTF-8 is checked once for all complete lines buffered, not line by line:
// `input` up to checkedTo was checked, and checkedValid says whether it is
// all valid (else each line there is checked alone). Main thread only.
size_t checkedTo = 0;
bool checkedValid = false;

// Hands out `length` bytes of `input` from inputStart as a line. Valid
// UTF-8 is handed out where it lies; a line that needs repair is repaired
// into lineInHand.
std::string_view takeLine(size_t length)
{
    std::string_view bytes(input.data + inputStart, length);
    size_t end = inputStart + length;
    if (end > checkedTo) {
        // Up to the last line feed buffered; the line's own ends at `end`.
        size_t last = input.size;
        while (last > end && input.data[last - 1] != '\n') last--;
        checkedValid = isValidUtf8(std::string_view(input.data + inputStart, last - inputStart));
        checkedTo = last;
    }
    if (checkedValid || isValidUtf8(bytes)) return bytes;
    lineInHand = repairUtf8(bytes);
    return lineInHand;
}

// Reads once from standard input into `input`; sets inputEnded at EOF or error.
void readInput()
{
    // Drop the bytes already returned once they are at least half of the
    // buffer, so each byte is moved a bounded number of times.
    if (inputStart > 0 && inputStart >= input.size - inputStart) {
        memmove(input.data, input.data + inputStart, input.size - inputStart);
        input.size -= inputStart;
        checkedTo = checkedTo > inputStart ? checkedTo - inputStart : 0;
        inputStart = 0;
    }
    // Let go of the memory a very long line needed once it is all returned.
    if (input.size < readSize) shrinkBuffer(input);
    if (!reserveBuffer(input, input.size + readSize)) {
        inputEnded = true;  // out of memory: nothing more can be read
        return;
    }
    ssize_t n = read(0, input.data + input.size, readSize);
    if (n > 0) input.size += size_t(n);
    if (n == 0 || (n < 0 && errno != EINTR)) inputEnded = true;
}

}  // namespace

bool reserveBuffer(Buffer& buffer, size_t capacity)
{
    if (capacity <= buffer.capacity) return true;
    capacity = std::max(capacity, buffer.capacity * 2);
    void* grown = realloc(buffer.data, capacity);
    if (!grown) return false;
    buffer.data = static_cast<char*>(grown);
    buffer.capacity = capacity;
    return true;
}

void clearInput()
{
    input.size = inputStart = inputScanned = checkedTo = 0;
    knownFeed = none;
}

void setInput(std::string_view bytes)
{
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

std::optional<std::string_view> nextLine()
{
    for (;;) {
        bool pending;
        {
            std::lock_guard guard(lock);
            pending = handOver.has_value();
        }
        if (pending) handOverAndRestart(std::nullopt);

        if (!replay.empty()) {
            lineInHand = std::move(replay.front());
            replay.pop_front();
            // Lines from the environment get the same repair as standard input.
            if (!isValidUtf8(lineInHand)) lineInHand = repairUtf8(lineInHand);
            return lineInHand;
        }

        // Only the bytes not searched before are scanned for a line feed.
        size_t unread = input.size - inputStart;
        const char* from = input.data + inputStart;
        if (knownFeed == none && inputScanned < unread) {
            auto* feed = static_cast<const char*>(memchr(from + inputScanned, '\n', unread - inputScanned));
            if (feed) knownFeed = size_t(feed - from);
            else inputScanned = unread;
        }
        if (knownFeed != none) {
            std::string_view line = takeLine(knownFeed);
            inputStart += knownFeed + 1;
            inputScanned = 0;
            knownFeed = none;
            if (inputStart == input.size) input.size = inputStart = checkedTo = 0;  // the line stays readable
            return line;
        }

        if (inputEnded) {
            if (unread == 0) return std::nullopt;
            std::string_view line = takeLine(unread);
            clearInput();  // the line stays readable
            return line;
        }

        // Nothing more to route until input arrives: what was forwarded goes out now.
        flushForwarded();
        pollfd fds[2] = {{0, POLLIN, 0}, {wake[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (fds[1].revents) {
            char byte;
            (void)!read(wake[0], &byte, 1);
        }
        if (fds[0].revents) readInput();
    }
}

bool lineIsBuffered()
{
    if (!replay.empty()) return true;
    size_t unread = input.size - inputStart;
    if (knownFeed != none || (inputEnded && unread > 0)) return true;
    if (inputScanned >= unread) return false;
    // Whatever is found here, nextLine need not search these bytes again.
    const char* from = input.data + inputStart;
    if (auto* feed = static_cast<const char*>(memchr(from + inputScanned, '\n', unread - inputScanned))) {
        knownFeed = size_t(feed - from);
        return true;
    }
    inputScanned = unread;
    return false;
}

size_t writeSome(int fd, std::string_view bytes)
{
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += size_t(n);
    }
    return written;
}

bool writeBytes(int fd, std::string_view bytes) { return writeSome(fd, bytes) == bytes.size(); }

bool writeAll(int fd, std::string_view line)
{
    // The line and its line feed go out in one call, without copying the line.
    iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {const_cast<char*>("\n"), 1}};
    iovec* next = parts;
    int count = 2;
    while (count > 0) {
        ssize_t n = writev(fd, next, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        size_t done = size_t(n);
        while (count > 0 && done >= next->iov_len) done -= next->iov_len, next++, count--;
        if (count > 0) next->iov_base = static_cast<char*>(next->iov_base) + done, next->iov_len -= done;
    }
    return true;
}
