// A request the assistant has cancelled is owed nothing: wherever it waits
// when its cancellation is routed or handed over, it must be neither
// answered as lost nor sent to Pelno again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "bridge.h"
#include "unit_streams.h"
#include "json.h"

namespace {

std::string cancellation(const std::string& id)
{
    return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + id +
           R"(,"reason":"timed out"}})";
}

std::string request(const std::string& id, const std::string& method)
{
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + R"("})";
}

void route(const std::string& line)
{
    auto message = parseMessage(line);
    ASSERT_TRUE(message);
    routeLine(line, message);
}

// A connection on which `ids` were forwarded as tools/call requests and
// wait (the application end is in `application`, the test's to close),
// the helper's end taken as the current one, with no reader.
void forwardOnNewConnection(const std::vector<std::string>& ids, int& application)
{
    int sockets[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    application = sockets[1];
    takeConnection(sockets[0]);
    for (const std::string& id : ids) route(request(id, "tools/call"));
    ASSERT_EQ(waitingCount(), ids.size());
}

// Requests with `ids` set aside for a handover, as a reader does when the
// application says we are outdated.
void setAside(const std::vector<std::string>& ids)
{
    int application = -1;
    forwardOnNewConnection(ids, application);
    endConnection(*currentConnection(), true);
    close(application);
    ASSERT_TRUE(handOverIsDue());
}

TEST(Cancel, TakesTheRequestFromWhereverItWaits)
{
    // A reader has just set two aside for a handover the main thread has
    // not started, and two more wait on the next connection.
    setAside({R"("n\u0069ne")", "10"});
    int application = -1;
    forwardOnNewConnection({"7", R"("7")"}, application);
    for (std::string id : {"7", R"("nine")", "5"}) {
        auto message = parseMessage(cancellation(id));
        ASSERT_TRUE(message && message->isCancellation());
        routeLine(cancellation(id), message);
    }
    // 7 and "7" are different ids; "nine" is the same string however spelt.
    EXPECT_FALSE(isWaiting(R"({"id":7})"));
    EXPECT_TRUE(isWaiting(R"({"id":"7"})"));
    EXPECT_EQ(handedOverIds(), std::vector<std::string>{"10"});
    close(*currentConnection());
    close(application);
    resetWaiting();
}

TEST(Cancel, AHandoverLeavesOutRequestsCancelledAfterThem)
{
    int outputPipe[2];
    ASSERT_EQ(pipe2(outputPipe, O_CLOEXEC), 0);
    std::string savedSelf = selfPath;
    selfPath = "/nonexistent/PelnoMCP";  // the restart fails, and every request it carried is answered as lost
    setAside({"6", "7", R"("8")"});
    // The cancellations were still unread when the handover began; the one
    // for 8 names the number, not the string, and cancels nothing. A request
    // sent after its cancellation reuses the id and is not cancelled by it.
    replay = {cancellation("7"), cancellation("8"), cancellation("11"), R"({"jsonrpc":"2.0","id":11,"method":"ping"})"};
    {
        StreamRedirect standardOutput(1, outputPipe[1]);
        ASSERT_TRUE(standardOutput.ok());
        handOverAndRestart(std::nullopt);
    }
    close(outputPipe[1]);
    selfPath = savedSelf;

    std::string written = readToEnd(outputPipe[0]);
    close(outputPipe[0]);
    EXPECT_EQ(written, goneReply("6", "tools/call") + "\n" + goneReply(R"("8")", "tools/call") + "\n" +
                           goneReply("11", "ping") + "\n");
    EXPECT_TRUE(replay.empty());
    EXPECT_FALSE(handOverIsDue());
    resetWaiting();
}

}  // namespace
