// Line-framed input and output: the wait for standard input's next line
// (handed-over lines first), whole-line writes to any descriptor, and the
// few calls that read, write and poll descriptors, where interrupted calls
// and descriptors that another process made non-blocking are dealt with
// once for everyone.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "bridge.h"
#include "json.h"
#include "platform.h"
#include "utf8.h"

namespace {

using Clock = std::chrono::steady_clock;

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
// How much standard input a write to a stalled application reads ahead,
// counted over every byte not yet handed out, so that a loop that takes
// lines one write after another never holds more. We read ahead only to see
// whether the assistant has hung up where poll does not say so. Beyond it an
// assistant that goes on sending to an application that reads nothing is
// held back, as a full pipe would hold it back, and its end is seen from
// poll's hang-up alone (a closed pipe or socket, and a half-closed socket
// on Linux and macOS).
const size_t readAheadLimit = 4 << 20;

// One writev, or with `dontWait` one sendmsg that does not wait
// (MSG_DONTWAIT), retried while interrupted: the count of bytes written, -1
// on an error, or notNow when the descriptor is full and non-blocking.
ssize_t writeOnce(int fd, iovec* parts, int count, bool dontWait)
{
    for (;;) {
        ssize_t n;
        if (dontWait) {
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = count;
            n = sendmsg(fd, &message, MSG_DONTWAIT);
        } else {
            n = writev(fd, parts, count);
        }
        if (n >= 0) return n;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return notNow;
        if (errno != EINTR) return -1;
    }
}

// One poll: the count of ready descriptors, or -1 when poll itself fails.
// An interrupted poll counts as one that found nothing ready (0, every
// `revents` cleared): callers look again, as after a timeout.
int pollOnce(pollfd* fds, nfds_t count, int timeout)
{
    int ready = poll(fds, count, timeout);
    if (ready >= 0 || errno != EINTR) return ready;
    for (nfds_t i = 0; i < count; i++) fds[i].revents = 0;
    return 0;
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
    int count;
    while ((count = pollOnce(&ready, 1, -1)) == 0) {
    }
    if (count < 0) return false;
    if (ready.revents & POLLNVAL) (void)pollOnce(nullptr, 0, int(std::chrono::milliseconds(stallRetry).count()));
    return true;
}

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
    bool reading = !input.ended && input.unreadSize() < readAheadLimit && !input.readAheadRefused;
    bool watching = !input.ended && !watch.hungUp && !watch.resting;
    pollfd fds[2] = {{fd, POLLOUT, 0}, {watching ? 0 : -1, short(POLLIN | pollReadHangUp), 0}};
    int timeout = -1;
    if (watch.hungUp) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(watch.since + stallLimit - Clock::now());
        if (left.count() <= 0) _exit(0);
        timeout = int(std::min(left, std::chrono::milliseconds(stallRetry)).count());
    } else if (watch.resting) {
        timeout = int(std::chrono::milliseconds(stallRetry).count());
    }
    watch.resting = false;
    if (pollOnce(fds, 2, timeout) < 0) return false;
    short events = fds[1].revents;
    if (events == 0) return true;
    bool ended = events & (POLLHUP | POLLERR | pollReadHangUp);
    // POLLNVAL: a device poll cannot watch, which is left alone like a full read-ahead.
    if (reading && !(events & POLLNVAL)) input.readWhileWriting(readAheadLimit);
    else if (!ended) watch.resting = true;
    if ((ended || input.ended) && !watch.hungUp) {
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
size_t writeParts(int fd, iovec* next, int count, bool toApplication, size_t piece = SIZE_MAX)
{
    size_t written = 0;
    // The input belongs to the main thread, the only one that writes to the application.
    AssistantWatch watch;
    watch.hungUp = toApplication && input.ended;
    if (toApplication) input.readAheadRefused = false;  // memory may have come back since the last write
    // When bytes last moved is taken when a wait begins after progress, not
    // at every write, since most writes never wait.
    bool moved = true;
    advance(next, count, 0);
    while (count > 0) {
        // The next piece: the parts' first `piece` bytes.
        iovec parts[2];
        int partCount = 0;
        for (size_t left = piece; partCount < std::min(count, 2) && left > 0; partCount++) {
            parts[partCount] = next[partCount];
            parts[partCount].iov_len = std::min(left, next[partCount].iov_len);
            left -= parts[partCount].iov_len;
        }
        ssize_t n = writeOnce(fd, parts, partCount, toApplication);
        if (n > 0) {
            written += size_t(n);
            moved = true;
            advance(next, count, size_t(n));
            continue;
        }
        if (n != notNow) break;
        if (toApplication && moved) watch.since = Clock::now();
        moved = false;
        if (!(toApplication ? waitForApplication(fd, watch) : waitUntilReady(fd, POLLOUT))) break;
    }
    return written;
}

// Writes to standard output, or ends the process when the assistant no
// longer reads it: with SIGPIPE ignored, a closed stdout fails the write.
void writeToAssistant(iovec* parts, int count, size_t size)
{
    Guard guard(output);
    // The most one write takes. Standard output is the same description
    // for as long as the process runs.
    static const size_t piece = isPipe(1) ? pipePiece : SIZE_MAX;
    if (writeParts(1, parts, count, false, piece) != size) _exit(0);
}

}  // namespace

std::optional<std::string_view> lineAtHand(std::optional<Message>& message)
{
    while (!replay.empty()) {
        // Lines from the environment get the same repair as standard input.
        auto line = input.handOut(std::move(replay.front()), message);
        replay.pop_front();
        if (line) return line;
    }
    return input.takeLine(message);
}

bool waitForInput(int timeout)
{
    // A write that waited for the application may have read input ahead,
    // or seen its end: those bytes are no longer in the pipe, and poll
    // would wait for them in vain.
    if (input.readAhead > 0 || input.ended) return true;
    pollfd fds[2] = {{input.unwatchable ? -1 : 0, POLLIN, 0}, {wake[0], POLLIN, 0}};
    // Without a self-pipe (we were left no descriptors for one) nothing
    // wakes us for a handover a reader asks for, and a stdin poll cannot
    // watch does not wake us for input: we look now and then.
    if (wake[0] < 0 || input.unwatchable)
        if (timeout < 0 || timeout > int(handOverLook.count())) timeout = int(handOverLook.count());
    if (pollOnce(fds, 2, timeout) < 0) return false;
    if (fds[1].revents) {
        char byte;
        (void)readSome(wake[0], &byte, 1);
    }
    // macOS answers POLLNVAL at once, every time, for devices it cannot
    // poll: from then on stdin is read at every look instead.
    if (fds[0].revents & POLLNVAL) input.unwatchable = true;
    if (fds[0].revents || input.unwatchable) input.read();
    return true;
}

bool isPipe(int fd)
{
    struct stat status;
    return fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode);
}

bool readableNow(int fd)
{
    pollfd ready{fd, POLLIN, 0};
    return pollOnce(&ready, 1, 0) > 0 && (ready.revents & (POLLIN | POLLHUP | POLLERR));
}

ssize_t readOnce(int fd, char* into, size_t size)
{
    for (;;) {
        ssize_t n = read(fd, into, size);
        if (n >= 0) return n;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return notNow;
        if (errno != EINTR) return -1;
    }
}

ssize_t readSome(int fd, char* into, size_t size)
{
    for (;;) {
        ssize_t n = readOnce(fd, into, size);
        if (n != notNow) return n;
        if (!waitUntilReady(fd, POLLIN)) return -1;
    }
}

bool writeAllBytes(int fd, std::string_view bytes)
{
    iovec parts[1] = {{const_cast<char*>(bytes.data()), bytes.size()}};
    return writeParts(fd, parts, 1, false) == bytes.size();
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
