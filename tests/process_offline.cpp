// The helper as an MCP server of its own, while no application is listening.
#include <gtest/gtest.h>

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
    EXPECT_NE(lines[0].find(R"("id":1,"result":{"protocolVersion":"2025-03-26")"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(R"("id":"list","result":{"tools":[{"name":"pelno_status")"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(R"("id":3,"result":{"content":[{"type":"text","text":"Pelno's AI connection is off)"),
              std::string::npos) << lines[2];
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
    EXPECT_EQ(idOf(lines[0]), "8");
    EXPECT_TRUE(isOfflineReply(lines[0]));
    EXPECT_EQ(idOf(lines[1]), "\"caf\xEF\xBF\xBD\"");
}

}  // namespace
