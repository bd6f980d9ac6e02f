// A request the assistant has cancelled is owed nothing: wherever it waits
// when its cancellation is routed or handed over, it must be neither
// answered as lost nor sent to Pelno again.
#include <gtest/gtest.h>

#include <fcntl.h>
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

WaitingEntry entryFor(const std::string& id, const std::string& method)
{
    WaitingEntry entry;
    entry.id = id;
    entry.method = method;
    entry.line = R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + R"("})";
    return entry;
}

TEST(Cancel, TakesTheRequestFromWhereverItWaits)
{
    // Not connected, and no application to connect to: routing a line only
    // tries once and answers a cancellation (a notification) with nothing.
    {
        Guard guard(lock);
        waiting.try_emplace(R"({"id":7})", entryFor("7", "tools/call"));
        waiting.try_emplace(R"({"id":"7"})", entryFor(R"("7")", "tools/call"));
        // A reader has just set one aside for a handover nextLine has not started.
        handOver.emplace();
        handOver->push_back(entryFor(R"("n\u0069ne")", "tools/call"));
        handOver->push_back(entryFor("10", "ping"));
    }
    for (std::string id : {"7", R"("nine")", "5"}) {
        auto message = parseMessage(cancellation(id));
        ASSERT_TRUE(message && message->isCancellation());
        routeLine(cancellation(id), message);
    }
    Guard guard(lock);
    // 7 and "7" are different ids; "nine" is the same string however spelt.
    EXPECT_EQ(waiting.count(R"({"id":7})"), 0u);
    EXPECT_EQ(waiting.count(R"({"id":"7"})"), 1u);
    ASSERT_TRUE(handOver);
    ASSERT_EQ(handOver->size(), 1u);
    EXPECT_EQ(handOver->front().id, "10");
    waiting.clear();
    handOver.reset();
}

TEST(Cancel, AHandoverLeavesOutRequestsCancelledAfterThem)
{
    int outputPipe[2];
    ASSERT_EQ(pipe2(outputPipe, O_CLOEXEC), 0);
    std::string savedSelf = selfPath;
    selfPath = "/nonexistent/PelnoMCP";  // the restart fails, and every request it carried is answered as lost
    {
        Guard guard(lock);
        handOver.emplace();
        for (std::string id : {"6", "7", R"("8")"}) handOver->push_back(entryFor(id, "tools/call"));
        handOverAsked = true;
    }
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
}

}  // namespace
