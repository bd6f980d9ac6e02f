// Input read ahead while a write to the application waited is no longer in
// the stream: the wait for the next line must look at those bytes before it
// waits on standard input, or it waits for bytes it already holds. The case
// that needs it: a forwarded request is held in the batch because the next
// line is still unfinished; with nothing complete left, the batch is written,
// the application's socket is full, and while the write waits the rest of
// the unfinished line (and perhaps more) is read ahead.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "bridge.h"
#include "unit_streams.h"

namespace {

using namespace std::chrono;

// Bytes written to `fd`, our end of the helper's standard input, that the
// helper has not read yet; -1 when the kernel cannot say.
int unreadAt(int fd, bool isSocket)
{
    int count = 0;
    return ioctl(fd, isSocket ? SIOCOUTQ : FIONREAD, &count) == 0 ? count : -1;
}

TEST(ReadAhead, LineFinishedDuringAStalledWriteIsRouted)
{
    struct Case {
        const char* name;
        bool socketInput;  // standard input is a socket pair, else a pipe
        bool lineAfter;    // a whole line follows the finished one in the read-ahead
    };
    const Case cases[] = {
        {"pipe, the rest of the line", false, false},
        {"pipe, the rest of the line and one more", false, true},
        {"socket pair, the rest of the line", true, false},
        {"socket pair, the rest of the line and one more", true, true},
    };
    auto request = [](int id) {
        return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":"x"}})";
    };
    const std::string held = request(1), unfinished = request(2), after = request(3);
    const size_t cut = unfinished.size() / 2;
    const auto deadline = seconds(10);

    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        int stdinEnds[2], sockets[2], wakePipe[2];
        ASSERT_EQ(row.socketInput ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stdinEnds)
                                  : pipe2(stdinEnds, O_CLOEXEC), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
        // With no self-pipe the wait for input gives up every 100 ms and
        // looks again, which would hide a wait on bytes already read.
        ASSERT_EQ(pipe2(wakePipe, O_CLOEXEC), 0);
        StreamRedirect standardInput(0, stdinEnds[0]);
        close(stdinEnds[0]);
        ASSERT_TRUE(standardInput.ok());
        int savedWake[2] = {wake[0], wake[1]};
        wake[0] = wakePipe[0];
        wake[1] = wakePipe[1];

        // The application's socket is full before the helper writes, so its
        // write waits whatever the socket's buffer size.
        std::string filler;
        const std::string chunk(4096, 'f');
        for (ssize_t n; (n = send(sockets[0], chunk.data(), chunk.size(), MSG_DONTWAIT)) > 0;)
            filler.append(chunk, 0, size_t(n));
        ASSERT_FALSE(filler.empty());
        takeConnection(sockets[0]);
        input.reset();
        input.setUnread(held + "\n" + unfinished.substr(0, cut));
        // Still in the stream when the write begins: only the read-ahead can take it.
        std::string rest = unfinished.substr(cut) + "\n" + (row.lineAfter ? after + "\n" : "");
        ASSERT_EQ(write(stdinEnds[1], rest.data(), rest.size()), ssize_t(rest.size()));

        // The request loop, as the helper runs it, until input ends.
        std::thread loop([] {
            std::optional<Message> message;
            while (auto line = nextLine(message)) routeLine(*line, message);
            flushForwarded();
        });

        // The application reads nothing until the helper has read all of
        // standard input, which it can only have done while its write waited.
        auto until = steady_clock::now() + deadline;
        int unread;
        while ((unread = unreadAt(stdinEnds[1], row.socketInput)) > 0 && steady_clock::now() < until)
            std::this_thread::sleep_for(milliseconds(1));
        const std::string expected = filler + held + "\n" + unfinished + "\n" + (row.lineAfter ? after + "\n" : "");
        std::string received;
        for (until = steady_clock::now() + deadline; received.size() < expected.size();) {
            auto left = duration_cast<milliseconds>(until - steady_clock::now()).count();
            pollfd readable{sockets[1], POLLIN, 0};
            if (left <= 0 || poll(&readable, 1, int(left)) <= 0) break;
            char buffer[65536];
            ssize_t n = read(sockets[1], buffer, sizeof buffer);
            if (n <= 0) break;
            received.append(buffer, size_t(n));
        }
        // The end of input wakes a loop that waits in vain, so that it ends either way.
        close(stdinEnds[1]);
        loop.join();

        standardInput.restore();
        wake[0] = savedWake[0];
        wake[1] = savedWake[1];
        close(wakePipe[0]);
        close(wakePipe[1]);
        EXPECT_EQ(unread, 0) << "standard input was not read ahead while the write waited";
        EXPECT_TRUE(received == expected)
            << "the application got " << received.size() - std::min(received.size(), filler.size()) << " of "
            << expected.size() - filler.size() << " bytes of the routed lines within "
            << duration_cast<seconds>(deadline).count() << " s";
        // The next wait for input looks at the connection again, as after a reader ends it.
        resetWaiting();
        input.reset();
        close(sockets[0]);
        close(sockets[1]);
    }
}

}  // namespace
