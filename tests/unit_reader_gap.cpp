// A reader that has taken requests off the waiting table owes their gone
// replies; a handover that re-executed in that moment would lose them. The
// handover must wait for the reader, however the two threads are timed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <sys/socket.h>
#include <unistd.h>

#include "bridge.h"
#include "unit_streams.h"

namespace {

using namespace std::chrono;

std::promise<void>* readerInGap;
std::shared_future<void>* releaseReader;

void holdReaderInGap()
{
    readerInGap->set_value();
    releaseReader->wait();
}

TEST(ReaderGap, HandoverWaitsForGoneRepliesAReaderOwes)
{
    int outputPipe[2], sockets[2];
    ASSERT_EQ(pipe2(outputPipe, O_CLOEXEC), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    std::string savedSelf = selfPath;
    selfPath = "/nonexistent/PelnoMCP";  // the restart fails and returns

    std::promise<void> inGap, release;
    std::shared_future<void> released = release.get_future().share();
    readerInGap = &inGap;
    releaseReader = &released;
    readerGapHook = holdReaderInGap;
    takeConnection(sockets[0]);
    std::string request = R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})";
    routeLine(request, parseMessage(request));
    ASSERT_TRUE(isWaiting(R"({"id":1})"));
    StreamRedirect standardOutput(1, outputPipe[1]);
    ASSERT_TRUE(standardOutput.ok());
    startReading(sockets[0]);
    close(sockets[1]);  // the application quits with the request waiting
    ASSERT_EQ(inGap.get_future().wait_for(seconds(5)), std::future_status::ready);

    std::atomic<bool> handedOver{false};
    auto handover = std::async(std::launch::async, [&] {
        handOverAndRestart(std::nullopt);
        handedOver = true;
    });
    std::this_thread::sleep_for(milliseconds(200));
    bool overtook = handedOver;
    release.set_value();
    bool finished = handover.wait_for(seconds(5)) == std::future_status::ready;

    standardOutput.restore();
    readerGapHook = nullptr;
    selfPath = savedSelf;
    EXPECT_FALSE(overtook) << "the handover did not wait for the reader's gone replies";
    ASSERT_TRUE(finished) << "the handover never went on after the reader answered";

    close(outputPipe[1]);
    std::string written = readToEnd(outputPipe[0]);
    close(outputPipe[0]);
    EXPECT_NE(written.find(goneReply("1", "tools/call") + "\n"), std::string::npos) << written;
    EXPECT_FALSE(currentConnection());
    EXPECT_EQ(waitingCount(), 0u);
    // The request's line copy, handed back by the reader, waits for a
    // registration that never comes.
    resetWaiting();
}

}  // namespace
