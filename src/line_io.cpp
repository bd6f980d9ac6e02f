// Line-framed input and output: standard input cut into lines (handed-over
// lines first), and whole-line writes to any descriptor.
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include "bridge.h"
#include "json.h"

namespace {

const size_t readSize = 65536;

// Decodes one line, repairing ill-formed UTF-8 only when there is any.
std::string decodeLine(const char* bytes, size_t length)
{
    std::string_view view(bytes, length);
    return isValidUtf8(view) ? std::string(view) : repairUtf8(view);
}

// Drops the bytes already returned once they are at least half of the
// buffer, so each byte is moved a bounded number of times.
void compactInput()
{
    if (inputStart == 0 || inputStart < input.size() - inputStart) return;
    input.erase(0, inputStart);
    inputStart = 0;
}

// Reads once from standard input into `input`; sets inputEnded at EOF or error.
void readInput()
{
    compactInput();
    size_t old = input.size();
    input.resize(old + readSize);
    ssize_t n = read(0, input.data() + old, readSize);
    input.resize(old + (n > 0 ? size_t(n) : 0));
    if (n == 0 || (n < 0 && errno != EINTR)) inputEnded = true;
}

}  // namespace

std::optional<std::string> nextLine()
{
    for (;;) {
        bool pending;
        {
            std::lock_guard guard(lock);
            pending = handOver.has_value();
        }
        if (pending) handOverAndRestart(std::nullopt);

        if (!replay.empty()) {
            std::string line = std::move(replay.front());
            replay.pop_front();
            return line;
        }

        // Only the bytes not searched before are scanned for a line feed.
        size_t unread = input.size() - inputStart;
        const char* from = input.data() + inputStart;
        if (inputScanned < unread) {
            auto* feed = static_cast<const char*>(memchr(from + inputScanned, '\n', unread - inputScanned));
            if (feed) {
                size_t length = size_t(feed - from);
                std::string line = decodeLine(from, length);
                inputStart += length + 1;
                inputScanned = 0;
                if (inputStart == input.size()) input.clear(), inputStart = 0;
                return line;
            }
            inputScanned = unread;
        }

        if (inputEnded) {
            if (unread == 0) return std::nullopt;
            std::string line = decodeLine(from, unread);
            input.clear();
            inputStart = inputScanned = 0;
            return line;
        }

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

bool writeBytes(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(size_t(n));
    }
    return true;
}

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
