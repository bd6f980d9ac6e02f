// Launching the application on demand: only when its preference says so,
// in the background, and not again within a minute of a failed launch.
#include <gtest/gtest.h>

#include <chrono>

#include "harness.h"

namespace {

using namespace std::chrono;

std::string echoCall(const std::string& id, const std::string& text)
{
    return requestLine(id, "tools/call", R"({"name":"echo","arguments":{"text":")" + text + "\"}}");
}

TEST(Launch, PreferenceOnLaunchesTheApplicationInTheBackground)
{
    Sandbox sandbox;
    sandbox.setPreference("<true/>");
    // Handed-over state must not leak into the application we launch. The
    // handed-over initialize (an assistant "handed-over" that declared
    // elicitation, and its notifications/initialized) begins the connection.
    Helper helper(sandbox, {"PELNO_MCP_REPLAY=" + requestLine("0", "ping"), "PELNO_MCP_PARTIAL=e30=",
                            "PELNO_MCP_INITIALIZE="
                            "eyJqc29ucnBjIjoiMi4wIiwiaWQiOjEsIm1ldGhvZCI6ImluaXRpYWxpemUiLCJwYXJhbXMiOnsicHJvdG9jb2xWZXJzaW9uIjoi"
                            "MjAyNS0wNi0xOCIsImNhcGFiaWxpdGllcyI6eyJlbGljaXRhdGlvbiI6e319LCJjbGllbnRJbmZvIjp7Im5hbWUiOiJoYW5kZWQt"
                            "b3ZlciIsInZlcnNpb24iOiIyIn19fQp7Impzb25ycGMiOiIyLjAiLCJtZXRob2QiOiJub3RpZmljYXRpb25zL2luaXRpYWxpemVk"
                            "In0K"});
    helper.sendLine("");  // completes the handed-over "{}" (not a request)
    helper.sendLine(echoCall("1", "hello"));
    auto lines = helper.readLines(2, 15000);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], R"({"jsonrpc":"2.0","id":0,"result":{}})");
    EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"hello"}]}})");
    EXPECT_EQ(logLines(sandbox, "argv"), std::vector<std::string>{"argv --for-assistant"});
    EXPECT_EQ(logLines(sandbox, "env"),
              std::vector<std::string>{"env PELNO_MCP_REPLAY=unset PELNO_MCP_PARTIAL=unset "
                                       "PELNO_MCP_LISTED_OFFLINE=unset PELNO_MCP_INITIALIZE=unset"});
    EXPECT_EQ(logLines(sandbox, "client"),
              std::vector<std::string>{R"(client {"clientInfo":{"name":"handed-over","version":"2"},)"
                                       R"("capabilities":{"elicitation":{}}})"});
    EXPECT_TRUE(helper.quietFor(100));
}

TEST(Launch, PreferenceNotTrueLaunchesNothing)
{
    for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("<false/>"),
                                             std::optional<std::string>("<string>true</string>"),
                                             std::optional<std::string>("<integer>1</integer>")}) {
        SCOPED_TRACE(value.value_or("(missing)"));
        Sandbox sandbox;
        sandbox.setPreference(value);
        Helper helper(sandbox);
        auto start = steady_clock::now();
        helper.sendLine(echoCall("1", "x"));
        auto line = helper.readLine();
        ASSERT_TRUE(line);
        EXPECT_TRUE(isOfflineReply(*line, "1", "tools/call")) << *line;
        EXPECT_LT(steady_clock::now() - start, milliseconds(2000));  // no 10 s wait for a socket
        EXPECT_TRUE(logLines(sandbox, "argv").empty());
    }
}

TEST(Launch, FailedLaunchIsNotRepeatedWithinAMinute)
{
    Sandbox sandbox;
    // An application that starts but does not listen in time. The preference
    // is still off, so start-up launches nothing.
    Helper helper(sandbox, {"PELNO_SIM_OPTIONS=--log " + sandbox.logPath + " --listen-delay-ms 12000"});
    helper.sendLine(requestLine("0", "ping"));
    ASSERT_TRUE(helper.readLine());
    sandbox.setPreference("<true/>");
    auto start = steady_clock::now();
    helper.sendLine(echoCall("1", "x"));
    auto first = helper.readLine(15000);
    ASSERT_TRUE(first);
    EXPECT_TRUE(isOfflineReply(*first, "1", "tools/call")) << *first;
    EXPECT_GE(steady_clock::now() - start, milliseconds(9500));
    // A tool call right after the failed launch makes a plain attempt only.
    start = steady_clock::now();
    helper.sendLine(echoCall("2", "x"));
    auto second = helper.readLine();
    ASSERT_TRUE(second);
    EXPECT_TRUE(isOfflineReply(*second, "2", "tools/call")) << *second;
    EXPECT_LT(steady_clock::now() - start, milliseconds(1000));
    EXPECT_EQ(logLines(sandbox, "argv").size(), 1u);
}

const std::string toolsChanged = R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";

// An application that takes 3 s to listen after start-up launched it costs
// the assistant nothing at start: its first lines get the offline answers at
// once. Once the application listens, the helper connects without waiting
// for a line and tells the assistant, once, to list the tools again; the
// next list is the application's.
TEST(Launch, SlowApplicationArrivesAfterTheOfflineAnswersAndIsAnnounced)
{
    for (StreamKind kind : {StreamKind::pipes, StreamKind::socketPairs}) {
        SCOPED_TRACE(nameOf(kind));
        Sandbox sandbox;
        sandbox.setPreference("<true/>");
        auto start = steady_clock::now();
        Helper helper(sandbox,
                      {"PELNO_SIM_OPTIONS=--log " + sandbox.logPath + " --pid-file " + sandbox.root +
                       "/sim.pid --idle-exit-ms 30000 --listen-delay-ms 3000"},
                      std::nullopt, {}, Streams{kind});
        helper.sendLine(requestLine("1", "initialize", R"({"protocolVersion":"2025-06-18"})"));
        helper.sendLine(requestLine("2", "tools/list"));
        auto first = helper.readLines(2, 1000);
        ASSERT_EQ(first.size(), 2u) << "not answered within 1 s of the start";
        EXPECT_TRUE(isOfflineReply(first[0], "1", "initialize")) << first[0];
        EXPECT_TRUE(isOfflineReply(first[1], "2", "tools/list")) << first[1];
        // Nothing more is sent until the notification arrives.
        auto told = helper.readLine(8000);
        auto toldAt = steady_clock::now() - start;
        ASSERT_TRUE(told);
        EXPECT_EQ(*told, toolsChanged);
        EXPECT_GE(toldAt, milliseconds(3000));
        EXPECT_LT(toldAt, milliseconds(5500));
        EXPECT_EQ(logLines(sandbox, "listening").size(), 1u);
        helper.sendLine(requestLine("3", "tools/list"));
        auto list = helper.readLine();
        ASSERT_TRUE(list);
        EXPECT_EQ(idOf(*list), "3");
        EXPECT_NE(list->find(R"("name":"echo")"), std::string::npos) << "not the application's list: " << *list;
        EXPECT_TRUE(helper.quietFor(1500)) << "told more than once";
        EXPECT_EQ(logLines(sandbox, "argv").size(), 1u);
        helper.closeInput();
        EXPECT_EQ(helper.waitExit(), 0);
    }
}

}  // namespace
