// The helper as an MCP server of its own, while no application is listening.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base64.h"
#include "bridge.h"
#include "harness.h"
#include "json.h"

namespace {

TEST(Offline, ConversationIsAnsweredInOrderAndQuietly)
{
    Sandbox sandbox;
    Helper helper(sandbox);
    // Requests are answered; notifications, unparsable lines, empty lines and
    // lines that are not objects get nothing.
    helper.send(requestLine("1", "initialize", R"({"protocolVersion":"2025-03-26"})") + "\n" +
                R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
                "\n"
                "not json\n"
                "[1,2]\n" +
                requestLine(R"("list")", "tools/list") + "\n" +
                requestLine("3", "tools/call", R"({"name":"pelno_status","arguments":{}})") + "\n" +
                requestLine("null", "ping") + "\n");
    auto lines = helper.readLines(4);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(isOfflineReply(lines[0], "1", "initialize")) << lines[0];
    EXPECT_NE(lines[0].find(R"("protocolVersion":"2025-03-26")"), std::string::npos) << lines[0];
    EXPECT_TRUE(isOfflineReply(lines[1], R"("list")", "tools/list")) << lines[1];
    EXPECT_TRUE(isOfflineReply(lines[2], "3", "tools/call")) << lines[2];
    EXPECT_EQ(lines[3], R"({"jsonrpc":"2.0","id":null,"result":{}})");
    EXPECT_TRUE(helper.quietFor(200));
    helper.closeInput();
    EXPECT_EQ(helper.waitExit(), 0);
    EXPECT_EQ(helper.stderrText(), "");
}

TEST(Offline, HandedOverLinesAndPartialLineComeFirst)
{
    Sandbox sandbox;
    std::string half = R"({"jsonrpc":"2.0","id":"part","met)";
    Helper helper(sandbox, {"PELNO_MCP_REPLAY=" + requestLine("1", "ping") + "\n\n" +
                                R"({"jsonrpc":"2.0","method":"notifications/x"})" "\n" + requestLine("2", "ping"),
                            "PELNO_MCP_PARTIAL=" + base64Encode(half)});
    helper.send(R"(hod":"ping"})" "\n" + requestLine("3", "ping") + "\n");
    auto lines = helper.readLines(4);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(idOf(lines[0]), "1");
    EXPECT_EQ(idOf(lines[1]), "2");
    EXPECT_EQ(idOf(lines[2]), "\"part\"");
    EXPECT_EQ(idOf(lines[3]), "3");
}

TEST(Offline, InvalidPartialIsIgnored)
{
    Sandbox sandbox;
    Helper helper(sandbox, {"PELNO_MCP_PARTIAL=not base64!"});
    helper.sendLine(requestLine("1", "ping"));
    auto line = helper.readLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(idOf(*line), "1");
}

TEST(Offline, LargeAndIllFormedLinesAreAnswered)
{
    Sandbox sandbox;
    Helper helper(sandbox);
    std::string big = requestLine("8", "tools/call", R"({"name":"x","arguments":{"text":")" +
                                                         std::string(8 << 20, 'a') + R"("}})");
    helper.sendLine(big);
    // Invalid UTF-8 inside a string is repaired to U+FFFD, which leaves valid JSON.
    helper.sendLine(R"({"jsonrpc":"2.0","id":"caf)" "\xFF" R"(","method":"ping"})");
    auto lines = helper.readLines(2, 10000);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(isOfflineReply(lines[0], "8", "tools/call")) << lines[0];
    EXPECT_EQ(idOf(lines[1]), "\"caf\xEF\xBF\xBD\"");
}

TEST(Offline, ASessionThatLosesPelnoIsAnsweredInItsOwnRevision)
{
    // A client of the revision that names itself in every request's _meta
    // never negotiates again: when Pelno quits, the lost call and every
    // offline answer must be in that revision, while a client of the older
    // revisions on the same helper gets exactly what it always got.
    Connected c;
    ASSERT_TRUE(c.connection);
    const std::string meta = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"})";
    std::vector<std::string> calls = {requestLine("1", "tools/call", R"({"name":"t",)" + meta + "}"),
                                      requestLine("2", "tools/call", R"({"name":"t"})")};
    for (const auto& line : calls) c.helper.sendLine(line);
    ASSERT_EQ(c.connection->readLines(2), calls);
    c.connection->close();
    c.app.stop();
    auto gone = c.helper.readLines(2);
    ASSERT_EQ(gone.size(), 2u);
    EXPECT_EQ(gone[0], goneReply("1", "tools/call", true));
    EXPECT_NE(gone[0].find(R"("resultType":"complete")"), std::string::npos);
    EXPECT_EQ(gone[1], goneReply("2", "tools/call"));
    for (const std::string& method : {std::string("tools/list"), std::string("tools/call"), std::string("ping")}) {
        for (const std::string& params : {"{" + meta + "}", std::string("{}")}) {
            std::string request = requestLine("3", method, params);
            c.helper.sendLine(request);
            EXPECT_EQ(c.helper.readLine().value_or(""), *offlineReply(request)) << request;
        }
    }
}

// The harness's reply checks, which the tests above rely on, must tell the
// helper's own replies apart by structure and refuse near misses.
TEST(ReplyChecks, TellGoneFromOfflineRepliesByTheirStructure)
{
    for (std::string method : {"initialize", "tools/list", "tools/call", "ping"}) {
        SCOPED_TRACE(method);
        std::string offline = *offlineReply(requestLine("7", method));
        std::string gone = goneReply("7", method);
        EXPECT_TRUE(isOfflineReply(offline, "7", method)) << offline;
        EXPECT_TRUE(isGoneReply(gone, "7", method)) << gone;
        EXPECT_FALSE(isGoneReply(offline, "7", method)) << offline;
        EXPECT_FALSE(isOfflineReply(gone, "7", method)) << gone;
        EXPECT_FALSE(isOfflineReply(offline, "8", method)) << "another id";
        EXPECT_FALSE(isGoneReply(gone, "8", method)) << "another id";
    }
    // Ids no double holds are compared as sent.
    EXPECT_TRUE(isGoneReply(goneReply("1e400", "ping"), "1e400", "ping"));
    EXPECT_TRUE(isOfflineReply(*offlineReply(requestLine("1e400", "ping")), "1e400", "ping"));
    EXPECT_FALSE(isGoneReply(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"x"}})", "1", "ping"));
    EXPECT_FALSE(isGoneReply(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":""}})", "1", "ping"));
    EXPECT_FALSE(isGoneReply(R"({"jsonrpc":"1.0","id":1,"error":{"code":-32001,"message":"x"}})", "1", "ping"));
    EXPECT_FALSE(isGoneReply(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":"x"},"x":0})", "1", "ping"));
    EXPECT_FALSE(isGoneReply(R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"x"}]}})", "1",
                             "tools/call"));
    EXPECT_FALSE(isOfflineReply(R"({"jsonrpc":"2.0","id":1,"result":{"a":1}})", "1", "ping"));
    EXPECT_FALSE(isOfflineReply(R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})", "1", "tools/list"));
}

}  // namespace
