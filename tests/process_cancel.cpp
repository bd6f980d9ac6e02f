// Cancellation: once the assistant cancels a request it ignores any answer
// to it, and the user expects the action not to run again. The helper
// forwards the cancellation for Pelno to hear, and from then on owes the
// request nothing: no gone reply when Pelno quits, no replay after an
// update, and no memory however many requests are cancelled.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

std::string cancellation(const std::string& id)
{
    return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + id +
           R"(,"reason":"The user interrupted the call"}})";
}

class Cancel : public testing::TestWithParam<StreamKind> {};

INSTANTIATE_TEST_SUITE_P(Kinds, Cancel, testing::Values(StreamKind::pipes, StreamKind::socketPairs),
                         [](const auto& info) { return std::string(nameOf(info.param)); });

TEST_P(Cancel, ACancelledCallIsNeitherAnsweredAsLostNorReplayed)
{
    for (bool updated : {false, true}) {
        SCOPED_TRACE(updated ? "Pelno tells an updated helper it is outdated" : "Pelno quits");
        Connected c(Streams{GetParam()});
        ASSERT_TRUE(c.connection);
        // 7 is cancelled; "8" is not, since a cancellation of the number 8
        // names another request (ids match as replies match them).
        std::vector<std::string> calls = {requestLine("6", "tools/call"), requestLine("7", "tools/call"),
                                          requestLine(R"("8")", "tools/call")};
        for (const auto& line : calls) c.helper.sendLine(line);
        ASSERT_EQ(c.connection->readLines(3), calls);
        c.helper.sendLine(cancellation("7"));
        c.helper.sendLine(cancellation("8"));
        ASSERT_EQ(c.connection->readLines(2), (std::vector<std::string>{cancellation("7"), cancellation("8")}))
            << "Pelno must hear every cancellation unchanged";

        if (updated) {
            replaceExecutable(c.sandbox, "generation 2");
            c.connection->sendLine(R"({"jsonrpc":"2.0","method":"pelno/helperOutdated"})");
            ASSERT_TRUE(c.connection->atEof());
            auto again = c.app.accept();
            ASSERT_TRUE(again);
            ASSERT_EQ(again->readLines(2), (std::vector<std::string>{calls[0], calls[2]}));
            EXPECT_FALSE(again->readLine(300)) << "the cancelled call was sent again";
            // Pelno's late answer to the cancelled call is still copied, as
            // any reply whose request is not waiting.
            again->sendLine(R"({"jsonrpc":"2.0","id":7,"result":{"content":[],"isError":false}})");
            EXPECT_EQ(idOf(c.helper.readLine().value_or("")), "7");
            again->close();
        } else {
            c.connection->close();
        }
        auto gone = c.helper.readLines(2);
        ASSERT_EQ(gone.size(), 2u);
        EXPECT_TRUE(isGoneReply(gone[0], "6", "tools/call")) << gone[0];
        EXPECT_TRUE(isGoneReply(gone[1], R"("8")", "tools/call")) << gone[1];
        EXPECT_TRUE(c.helper.quietFor(300)) << "a cancelled call got an answer";
        c.helper.closeInput();
        EXPECT_EQ(c.helper.waitExit(), 0);
    }
}

TEST_P(Cancel, ManyCancelledCallsLeaveNothingWaiting)
{
    // As MCP asks of it, Pelno answers none of them; each would otherwise
    // be held until the connection ends and then answered as lost.
    Connected c(Streams{GetParam()});
    ASSERT_TRUE(c.connection);
    // 50,000 calls, each cancelled at once, in rounds that Pelno reads as
    // they come, so that the helper never waits long to write.
    const int rounds = 10, callsPerRound = 5000;
    for (int round = 0; round < rounds; round++) {
        std::string burst;
        for (int i = round * callsPerRound; i < (round + 1) * callsPerRound; i++) {
            std::string id = i % 2 ? std::to_string(i) : "\"c" + std::to_string(i) + "\"";
            burst += requestLine(id, "tools/call", R"({"name":"slow","arguments":{}})") + "\n" + cancellation(id) + "\n";
        }
        ASSERT_TRUE(c.helper.send(burst));
        ASSERT_EQ(c.connection->readLines(2 * callsPerRound, 30000).size(), size_t(2 * callsPerRound));
    }
    c.helper.sendLine(requestLine(R"("last")", "ping"));
    auto rest = c.connection->readLines(1, 30000);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(idOf(rest[0]), "\"last\"") << rest[0];
    c.connection->close();
    auto gone = c.helper.readLine(5000);
    ASSERT_TRUE(gone);
    EXPECT_TRUE(isGoneReply(*gone, "\"last\"", "ping")) << *gone;
    EXPECT_TRUE(c.helper.quietFor(500)) << "cancelled calls were still waiting";
}

}  // namespace

namespace {

// Ids that are arrays or objects are no JSON-RPC ids, yet a request may
// carry one, and the helper waits for its answer as for any other. Its
// cancellation names it the same way and must forget it just the same.
TEST_P(Cancel, ACallWithAnArrayOrObjectIdIsForgottenWhenCancelled)
{
    for (std::string id : {"[1,2]", R"({"a":1})"}) {
        SCOPED_TRACE("id " + id);
        Connected c(Streams{GetParam()});
        ASSERT_TRUE(c.connection);
        std::vector<std::string> calls = {requestLine(id, "tools/call"), requestLine(R"("kept")", "tools/call")};
        for (const auto& line : calls) c.helper.sendLine(line);
        ASSERT_EQ(c.connection->readLines(2), calls);
        c.helper.sendLine(cancellation(id));
        ASSERT_EQ(c.connection->readLine().value_or("<none>"), cancellation(id));
        c.connection->close();
        auto gone = c.helper.readLine();
        ASSERT_TRUE(gone) << "no gone reply for the call not cancelled";
        EXPECT_TRUE(isGoneReply(*gone, R"("kept")", "tools/call")) << *gone;
        EXPECT_TRUE(c.helper.quietFor(300)) << "the cancelled call got an answer";
    }
}

}  // namespace
