// When a write of several forwarded lines fails part way, the lines that
// reached the application whole may still be answered by it: while their
// reader runs they are left to it, and only the rest get gone replies here.
// Otherwise a request could be answered twice. A batch's requests are
// registered only when its write begins: a connection that ended before
// then leaves them to be answered here, each once.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "bridge.h"
#include "unit_streams.h"
#include "json.h"

namespace {

// Reads from `fd` until `count` bytes have come or the stream ends.
size_t readAtLeast(int fd, size_t count)
{
    std::string got;
    char buffer[4096];
    while (got.size() < count) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, size_t(n));
    }
    return got.size();
}

TEST(Settle, LinesWrittenWholeAreLeftToTheReader)
{
    signal(SIGPIPE, SIG_IGN);  // as the helper does at start
    int sockets[2], outputPipe[2], inputPipe[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    // A small send buffer, so that the batch below is cut part way.
    int sendBuffer = 4096;
    ASSERT_EQ(setsockopt(sockets[0], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer), 0);
    ASSERT_EQ(pipe2(outputPipe, O_CLOEXEC), 0);
    // Standard input stays open and silent: the assistant is still there.
    ASSERT_EQ(pipe2(inputPipe, O_CLOEXEC), 0);

    std::string first = R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})";
    // Both lines fit one batch (under 64 KiB), which is far larger than the
    // socket's buffer, so the write is cut inside the second line.
    std::string second = R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"pad":")" + std::string(60000, 'a') + "\"}}";
    auto key = [](const std::string& line) { return parseMessage(line)->idKey; };
    takeConnection(sockets[0]);  // connected, and its reader still runs

    // The application reads the first line and a little more, then quits.
    std::thread application([&] {
        readAtLeast(sockets[1], first.size() + 1 + 1000);
        close(sockets[1]);
    });
    StreamRedirect standardOutput(1, outputPipe[1]), standardInput(0, inputPipe[0]);
    // Not ASSERT: the application's thread must be joined whatever happens.
    EXPECT_TRUE(standardOutput.ok());
    EXPECT_TRUE(standardInput.ok());
    // The two lines arrive together: while the second waits in the input, the
    // first is held in the batch; the second, with nothing after it, sends both.
    input.setUnread(first + "\n" + second + "\n");
    std::string routed;
    for (int i = 0; i < 2; i++) {
        std::optional<Message> message;
        auto line = nextLine(message);
        ASSERT_TRUE(line);
        routed += std::string(*line) + "\n";
        routeLine(*line, message);
    }
    standardOutput.restore();
    standardInput.restore();
    application.join();
    close(outputPipe[1]);
    EXPECT_EQ(routed, first + "\n" + second + "\n");

    std::string written = readToEnd(outputPipe[0]);
    EXPECT_TRUE(isWaiting(key(first))) << "a line the application got whole was answered here";
    EXPECT_FALSE(isWaiting(key(second)));
    EXPECT_EQ(written, goneReply("2", "ping") + "\n") << "one gone reply only, for the line that was cut";

    resetWaiting();
    input.clear();
    close(sockets[0]);
    close(outputPipe[0]);
    close(inputPipe[0]);
    close(inputPipe[1]);
}

TEST(Settle, ABatchWhoseConnectionEndedBeforeItsWriteIsAnsweredHere)
{
    signal(SIGPIPE, SIG_IGN);
    int sockets[2], outputPipe[2], inputPipe[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    ASSERT_EQ(pipe2(outputPipe, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(inputPipe, O_CLOEXEC), 0);
    const std::string first = R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})";
    const std::string second = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
    takeConnection(sockets[0]);
    {
        StreamRedirect standardOutput(1, outputPipe[1]), standardInput(0, inputPipe[0]);
        EXPECT_TRUE(standardOutput.ok());
        EXPECT_TRUE(standardInput.ok());
        // The first request is held in the batch while the second waits in the input.
        input.setUnread(first + "\n" + second + "\n");
        std::optional<Message> message;
        auto line = nextLine(message);
        EXPECT_TRUE(line && *line == first);
        if (line) routeLine(*line, message);
        // Its reader ends the connection before the batch is written, as
        // when the application quits: nothing of the batch is registered yet.
        endConnection(sockets[0], false);
        line = nextLine(message);
        EXPECT_TRUE(line && *line == second);
        // Not connected now, and no application to connect to: the batch's
        // request is answered as lost, and the second line offline.
        if (line) routeLine(*line, message);
    }
    close(outputPipe[1]);
    std::string written = readToEnd(outputPipe[0]);
    EXPECT_EQ(written, goneReply("1", "tools/call") + "\n" + *offlineReply(second) + "\n");
    EXPECT_EQ(waitingCount(), 0u);
    std::string received = readToEnd(sockets[1]);
    EXPECT_EQ(received, "") << "the batch was written to a connection that had ended";
    resetWaiting();
    input.reset();
    close(sockets[1]);
    close(outputPipe[0]);
    close(inputPipe[0]);
    close(inputPipe[1]);
}

}  // namespace
