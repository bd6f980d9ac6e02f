// The session on every connection: a connection the helper makes after the
// assistant's session began starts with the assistant's last initialize of
// the 2025 revisions, under an id of the helper's own, and its
// notifications/initialized, so that Pelno knows the assistant (its
// clientInfo, and whether it can be asked through elicitation) on each.
// Pelno's answer to that id is the helper's business alone: the assistant
// never sees it, and nothing else on its standard output changes.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <chrono>
#include <memory>
#include <thread>

#include "harness.h"

namespace {

using namespace std::chrono;

const std::string initialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
const std::string toolsChanged = R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";
const std::string outdated = R"({"jsonrpc":"2.0","method":"pelno/helperOutdated"})";
const std::string modernMeta = R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}})";

std::string clientParams(const std::string& name)
{
    return R"({"protocolVersion":"2025-06-18","capabilities":{"elicitation":{},"roots":{"listChanged":true}},)"
           R"("clientInfo":{"name":")" + name + R"(","version":"1.0"}})";
}

std::string initializeLine(const std::string& id, const std::string& name)
{
    return requestLine(id, "initialize", clientParams(name));
}

std::string callLine(const std::string& id) { return requestLine(id, "tools/call", R"({"name":"echo","arguments":{"text":"x"}})"); }

std::string resultLine(const std::string& id, const std::string& result = "{}")
{
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + result + "}";
}

std::string minified(std::string_view json)
{
    simdjson::dom::parser parser;
    simdjson::dom::element element;
    if (parser.parse(json.data(), json.size()).get(element)) return "<not JSON: " + std::string(json) + ">";
    return simdjson::minify(element);
}

// The params of a request line, minified; "" when it has none.
std::string paramsOf(const std::string& line)
{
    simdjson::dom::parser parser;
    simdjson::dom::element params;
    if (parser.parse(line).at_key("params").get(params)) return "";
    return simdjson::minify(params);
}

// Reads the lines the helper sends first on `connection` on its own: the
// initialize of `assistantInitialize`'s params under an id of its own (a
// JSON string that is none of `assistantIds`), then, with `withInitialized`,
// the notifications/initialized. Returns that id as JSON text; "" after a
// failed expectation.
std::string expectOpening(AppConnection& connection, const std::string& assistantInitialize, bool withInitialized,
                          const std::vector<std::string>& assistantIds)
{
    auto line = connection.readLine();
    EXPECT_TRUE(line) << "the connection began with nothing";
    if (!line) return "";
    simdjson::dom::parser parser;
    simdjson::dom::object request;
    std::string_view version, method;
    if (parser.parse(*line).get(request) || request.size() != 4 || request["jsonrpc"].get(version) ||
        version != "2.0" || request["method"].get(method) || method != "initialize") {
        ADD_FAILURE() << "not the session's initialize: " << *line;
        return "";
    }
    std::string id = idOf(*line);
    if (id.empty() || id.front() != '"') {
        ADD_FAILURE() << "the helper's own id is no string: " << *line;
        return "";
    }
    for (auto& used : assistantIds) EXPECT_NE(minified(id), minified(used)) << "an id of the assistant's: " << *line;
    EXPECT_EQ(paramsOf(*line), paramsOf(assistantInitialize)) << "not the assistant's params: " << *line;
    if (withInitialized) {
        EXPECT_EQ(connection.readLine().value_or("<none>"), initialized);
    }
    return id;
}

// Pelno's answer to the helper's own initialize, as an SDK server writes it.
std::string initializeAnswer(const std::string& id, bool error)
{
    if (error) return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32602,"message":"unsupported"}})";
    return resultLine(id, R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"app","version":"1"}})");
}

// Sends pings until one is answered offline: the helper has seen its
// connection end (a ping that still went to it gets a gone reply).
void waitUntilOffline(Helper& helper, const std::string& prefix)
{
    auto deadline = steady_clock::now() + seconds(3);
    for (int i = 0; steady_clock::now() < deadline; i++) {
        std::string id = "\"" + prefix + std::to_string(i) + "\"";
        helper.sendLine(requestLine(id, "ping"));
        auto reply = helper.readLine();
        ASSERT_TRUE(reply);
        if (isOfflineReply(*reply, id, "ping")) return;
        ASSERT_TRUE(isGoneReply(*reply, id, "ping")) << *reply;
        std::this_thread::sleep_for(milliseconds(50));
    }
    FAIL() << "the helper never saw its connection end";
}

class Session : public testing::TestWithParam<StreamKind> {};

INSTANTIATE_TEST_SUITE_P(Kinds, Session, testing::Values(StreamKind::pipes, StreamKind::socketPairs),
                         [](const auto& info) { return std::string(nameOf(info.param)); });

// Pelno starts after the assistant: what the helper keeps of the session,
// and so what begins the connection it makes in the background.
TEST_P(Session, WhatTheAssistantSentOfflineBeginsTheConnection)
{
    struct Case {
        const char* name;
        // The assistant's lines while Pelno is unreachable. The helper tries
        // to connect at each line, so each list ends with a request: its
        // offline answer tells that every line went before Pelno listened.
        std::vector<std::string> offline;
        std::optional<size_t> kept;        // which of them the connection begins with, under the helper's id
        bool withInitialized;              // and notifications/initialized after it
        bool announced;                    // the helper answered a 2025 tools/list offline
        std::string next;                  // the assistant's line once Pelno listens
    };
    const std::string modernCall =
        requestLine("9", "tools/call", R"({"name":"echo","arguments":{"text":"x"},)" + modernMeta.substr(1));
    const Case cases[] = {
        {"initialize, initialized, tools/list",
         {initializeLine("1", "first"), initialized, requestLine("2", "tools/list")}, 0, true, true, callLine("9")},
        {"the last of two initializes, not followed by initialized",
         {initializeLine("1", "first"), initialized, initializeLine("\"2\"", "second")}, 2, false, false, callLine("9")},
        // A request naming 2026-07-28 in _meta belongs to that revision,
        // which has no initialize: it replaces nothing.
        {"an initialize naming 2026-07-28 after a 2025 one",
         {initializeLine("1", "first"), initialized, requestLine("2", "initialize", modernMeta)}, 0, true, false,
         callLine("9")},
        {"no initialize", {initialized, requestLine("1", "tools/list")}, std::nullopt, false, true, callLine("9")},
        {"a 2026-07-28 session",
         {requestLine("1", "server/discover", modernMeta), requestLine("2", "initialize", modernMeta),
          requestLine("3", "tools/list", modernMeta)},
         std::nullopt, false, false, modernCall},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        Sandbox sandbox;
        Helper helper(sandbox, Streams{GetParam()});
        std::vector<std::string> ids;
        for (auto& line : row.offline) {
            helper.sendLine(line);
            if (idOf(line).empty()) continue;
            ids.push_back(idOf(line));
            auto reply = helper.readLine();
            ASSERT_TRUE(reply) << "no offline answer to " << line;
            EXPECT_EQ(idOf(*reply), ids.back()) << *reply;
        }
        ids.push_back(idOf(row.next));

        FakeApp app(sandbox.socketPath);
        auto connection = app.accept(2500);
        ASSERT_TRUE(connection) << "not found within 2.5 s";
        if (row.announced) {
            EXPECT_EQ(helper.readLine(2000).value_or("<none>"), toolsChanged);
        }
        helper.sendLine(row.next);
        std::string own;
        if (row.kept) {
            own = expectOpening(*connection, row.offline[*row.kept], row.withInitialized, ids);
            ASSERT_FALSE(own.empty());
        }
        EXPECT_EQ(connection->readLine().value_or("<none>"), row.next);
        if (row.kept) connection->sendLine(initializeAnswer(own, false));
        connection->sendLine(resultLine("9"));
        EXPECT_EQ(helper.readLine().value_or("<none>"), resultLine("9"));
        EXPECT_TRUE(helper.quietFor(300)) << "more on stdout than the answer to the call";
    }
}

// Pelno quits and comes back, twice: the helper finds it in the background
// the first time and connects for the assistant's next line the second.
// Whether Pelno answers the helper's initialize (with a result or an error)
// or drops the connection before it does, the assistant sees nothing of it:
// no copy, and no gone reply either.
TEST_P(Session, PelnoQuittingAndComingBackIsToldTheSessionAgain)
{
    Connected c{Streams{GetParam()}};
    ASSERT_TRUE(c.connection);
    const std::string initialize = initializeLine("1", "assistant");
    c.helper.sendLine(initialize);
    c.helper.sendLine(initialized);
    // At start-up the assistant's own initialize is the first line: nothing
    // is sent before it.
    EXPECT_EQ(c.connection->readLines(2), (std::vector<std::string>{initialize, initialized}));
    c.connection->sendLine(initializeAnswer("1", false));
    EXPECT_EQ(c.helper.readLine().value_or("<none>"), initializeAnswer("1", false));

    std::unique_ptr<FakeApp> app;
    std::optional<AppConnection> connection = std::move(c.connection);
    struct Round {
        const char* name;
        bool atALine;         // the connection is made for the call, not found before it
        bool answerOpening;   // Pelno answers the helper's initialize before the call
        bool openingError;    // with an error
    };
    const Round rounds[] = {
        {"found in the background, initialize answered", false, true, false},
        {"made at a line, initialize answered with an error", true, true, true},
        {"found in the background, dropped before answering", false, false, false},
    };
    int n = 0;
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.name);
        std::string id = std::to_string(10 + n);
        connection->close();
        if (app) app->stop();
        else c.app.stop();
        waitUntilOffline(c.helper, "offline" + std::to_string(n++));
        app = std::make_unique<FakeApp>(c.sandbox.socketPath);
        if (round.atALine) c.helper.sendLine(callLine(id));
        connection = app->accept(2500);
        ASSERT_TRUE(connection) << "not found within 2.5 s";
        if (!round.atALine) c.helper.sendLine(callLine(id));
        std::string own = expectOpening(*connection, initialize, true, {"1", id});
        ASSERT_FALSE(own.empty());
        EXPECT_EQ(connection->readLine().value_or("<none>"), callLine(id));
        if (!round.answerOpening) {
            // The call waits, the helper's initialize too: the call alone is
            // answered by the helper when the connection ends.
            connection->close();
            auto gone = c.helper.readLine();
            ASSERT_TRUE(gone);
            EXPECT_TRUE(isGoneReply(*gone, id, "tools/call")) << *gone;
        } else {
            connection->send(initializeAnswer(own, round.openingError) + "\n" + resultLine(id) + "\n");
            EXPECT_EQ(c.helper.readLine().value_or("<none>"), resultLine(id));
        }
        EXPECT_TRUE(c.helper.quietFor(300)) << "more on stdout than the answer to the call";
    }
}

// An update: the new image's connection begins with the session's
// initialize, then the replayed requests, each answered once.
TEST_P(Session, UpdatedHelperBeginsItsConnectionWithTheSession)
{
    enum Start {
        answeredByPelno,   // Pelno listened at start-up and answered the assistant's initialize
        waitingOnPelno,    // the same, but it had not answered when the update came
        answeredOffline,   // Pelno came later: its connection began with the helper's initialize, unanswered
    };
    struct Case {
        const char* name;
        Start start;
    };
    const Case cases[] = {
        {"the assistant's initialize answered by Pelno", answeredByPelno},
        {"the assistant's initialize still waiting", waitingOnPelno},
        {"the helper's own initialize still waiting", answeredOffline},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        Sandbox sandbox;
        std::optional<FakeApp> app;
        if (row.start != answeredOffline) app.emplace(sandbox.socketPath);
        Helper helper(sandbox, Streams{GetParam()});
        const std::string initialize = initializeLine("1", "assistant"), call = callLine("2");
        helper.sendLine(initialize);
        helper.sendLine(initialized);
        std::optional<AppConnection> connection;
        if (row.start == answeredOffline) {
            // The ping's answer tells that the helper read every line
            // before Pelno listened (it tries to connect at each).
            helper.sendLine(requestLine("\"p\"", "ping"));
            EXPECT_TRUE(isOfflineReply(helper.readLine().value_or(""), "1", "initialize"));
            ASSERT_TRUE(isOfflineReply(helper.readLine().value_or(""), "\"p\"", "ping"));
            app.emplace(sandbox.socketPath);
            connection = app->accept(2500);
            ASSERT_TRUE(connection) << "not found within 2.5 s";
            helper.sendLine(call);
            ASSERT_FALSE(expectOpening(*connection, initialize, true, {"1", "2"}).empty());
            EXPECT_EQ(connection->readLine().value_or("<none>"), call);
        } else {
            connection = app->accept();
            ASSERT_TRUE(connection);
            helper.sendLine(call);
            EXPECT_EQ(connection->readLines(3), (std::vector<std::string>{initialize, initialized, call}));
            if (row.start == answeredByPelno) {
                connection->sendLine(initializeAnswer("1", false));
                EXPECT_EQ(helper.readLine().value_or("<none>"), initializeAnswer("1", false));
            }
        }

        replaceExecutable(sandbox, "generation 2");
        connection->sendLine(outdated);
        EXPECT_TRUE(connection->atEof());
        auto again = app->accept();
        ASSERT_TRUE(again);
        std::vector<std::string> answers;
        if (row.start == waitingOnPelno) {
            // The replay begins with the assistant's own initialize: it goes
            // as it is, with nothing before it, and is answered once.
            EXPECT_EQ(again->readLines(2), (std::vector<std::string>{initialize, call}));
            answers = {initializeAnswer("1", false), resultLine("2")};
        } else {
            std::string own = expectOpening(*again, initialize, true, {"1", "2"});
            ASSERT_FALSE(own.empty());
            EXPECT_EQ(again->readLine().value_or("<none>"), call);
            again->sendLine(initializeAnswer(own, false));
            answers = {resultLine("2")};
        }
        for (auto& answer : answers) again->sendLine(answer);
        EXPECT_EQ(helper.readLines(answers.size()), answers);
        EXPECT_TRUE(helper.quietFor(300)) << "more on stdout than the answers";
    }
}

// The new image of an update finds the session's initialize in
// PELNO_MCP_INITIALIZE (base64 of its line and, when the assistant sent it,
// the notifications/initialized line, each ended by a line feed) and begins
// its first connection with it; an older helper's handover has none.
TEST_P(Session, HandedOverInitializeBeginsTheFirstConnection)
{
    const std::string handedOver =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
        R"("capabilities":{"elicitation":{}},"clientInfo":{"name":"handed-over","version":"2"}}})";
    struct Case {
        const char* name;
        std::optional<std::string> variable;
        bool withInitialized;
    };
    const Case cases[] = {
        {"initialize and initialized",
         "eyJqc29ucnBjIjoiMi4wIiwiaWQiOjEsIm1ldGhvZCI6ImluaXRpYWxpemUiLCJwYXJhbXMiOnsicHJvdG9jb2xWZXJzaW9uIjoiMjAy"
         "NS0wNi0xOCIsImNhcGFiaWxpdGllcyI6eyJlbGljaXRhdGlvbiI6e319LCJjbGllbnRJbmZvIjp7Im5hbWUiOiJoYW5kZWQtb3ZlciIs"
         "InZlcnNpb24iOiIyIn19fQp7Impzb25ycGMiOiIyLjAiLCJtZXRob2QiOiJub3RpZmljYXRpb25zL2luaXRpYWxpemVkIn0K",
         true},
        {"initialize alone",
         "eyJqc29ucnBjIjoiMi4wIiwiaWQiOjEsIm1ldGhvZCI6ImluaXRpYWxpemUiLCJwYXJhbXMiOnsicHJvdG9jb2xWZXJzaW9uIjoiMjAy"
         "NS0wNi0xOCIsImNhcGFiaWxpdGllcyI6eyJlbGljaXRhdGlvbiI6e319LCJjbGllbnRJbmZvIjp7Im5hbWUiOiJoYW5kZWQtb3ZlciIs"
         "InZlcnNpb24iOiIyIn19fQo=",
         false},
        {"from an older helper", std::nullopt, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        Sandbox sandbox;
        FakeApp app(sandbox.socketPath);
        std::vector<std::string> environment;
        if (row.variable) environment.push_back("PELNO_MCP_INITIALIZE=" + *row.variable);
        Helper helper(sandbox, environment, std::nullopt, {}, Streams{GetParam()});
        auto connection = app.accept();
        ASSERT_TRUE(connection);
        helper.sendLine(callLine("5"));
        std::string own;
        if (row.variable) {
            own = expectOpening(*connection, handedOver, row.withInitialized, {"1", "5"});
            ASSERT_FALSE(own.empty());
        }
        EXPECT_EQ(connection->readLine().value_or("<none>"), callLine("5"));
        if (row.variable) connection->sendLine(initializeAnswer(own, false));
        connection->sendLine(resultLine("5"));
        EXPECT_EQ(helper.readLine().value_or("<none>"), resultLine("5"));
        EXPECT_TRUE(helper.quietFor(300)) << "more on stdout than the answer to the call";
    }
}

// A strict Pelno (pelno-sim --strict refuses every request on a connection
// before its initialize) serves the same session across every kind of
// connection: found in the background, made again after an update, and
// after Pelno quit and started again. Each time it knows the assistant, as
// its whoami tool tells.
TEST_P(Session, StrictPelnoServesTheSessionOnEveryConnection)
{
    Sandbox sandbox;
    Helper helper(sandbox, Streams{GetParam()});
    const std::string params = R"({"protocolVersion":"2025-06-18","capabilities":{"elicitation":{}},)"
                               R"("clientInfo":{"name":"strict-client","version":"3"}})";
    helper.sendLine(requestLine("1", "initialize", params));
    helper.sendLine(initialized);
    // Read before Pelno listens, as the ping's answer tells.
    helper.sendLine(requestLine("\"p\"", "ping"));
    EXPECT_TRUE(isOfflineReply(helper.readLine().value_or(""), "1", "initialize"));
    ASSERT_TRUE(isOfflineReply(helper.readLine().value_or(""), "\"p\"", "ping"));
    const std::string whoami = R"({"content":[{"type":"text","text":"{\"clientInfo\":{\"name\":\"strict-client\",)"
                               R"(\"version\":\"3\"},\"capabilities\":{\"elicitation\":{}}}"}]})";
    auto callWhoami = [&](const std::string& id) {
        helper.sendLine(requestLine(id, "tools/call", R"({"name":"whoami","arguments":{}})"));
        EXPECT_EQ(helper.readLine(3000).value_or("<none>"), resultLine(id, whoami));
    };

    // The sim's third request is the echo below, which it answers with the
    // outdated notice instead: the helper's initialize is the first, whoami
    // the second, whether the helper finds the sim in the background or
    // connects for the call.
    auto sim = std::make_unique<Sim>(sandbox, std::vector<std::string>{"--strict", "--outdated-after", "3"});
    callWhoami("2");

    replaceExecutable(sandbox, "generation 2");
    helper.sendLine(callLine("3"));
    EXPECT_EQ(helper.readLine(5000).value_or("<none>"),
              R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"x"}]}})");
    callWhoami("4");

    sim->quit();
    waitUntilOffline(helper, "offline");
    sim = std::make_unique<Sim>(sandbox, std::vector<std::string>{"--strict"});
    callWhoami("5");
    EXPECT_TRUE(helper.quietFor(300)) << "more on stdout than the answers";
    EXPECT_EQ(logLines(sandbox, "refused"), std::vector<std::string>{});
    // Each of the three connections began with the assistant's initialize.
    EXPECT_EQ(logLines(sandbox, "client").size(), 3u);
}

}  // namespace
