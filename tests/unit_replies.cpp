// The replies the helper writes by itself go straight to the assistant, so
// each must be one line of valid JSON-RPC carrying the request's id exactly
// as sent, with the members the assistant's MCP client looks for.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <optional>
#include <string>
#include <vector>

#include "bridge.h"
#include "json.h"

namespace {

const std::string goneText =
    "Pelno quit, was updated, or refused the connection before answering. Open Pelno (and check Settings "
    "\xE2\x96\xB8 AI Assistants), then make the call again.";

std::string text(simdjson::dom::element element)
{
    std::string_view value;
    EXPECT_EQ(element.get(value), simdjson::SUCCESS);
    return std::string(value);
}

bool isEmptyObject(simdjson::dom::element element)
{
    simdjson::dom::object object;
    return element.get(object) == simdjson::SUCCESS && object.size() == 0;
}

// One line of valid UTF-8 beginning with the envelope and the id, verbatim.
void expectEnvelope(const std::string& reply, const std::string& id)
{
    EXPECT_EQ(reply.find_first_of("\r\n"), std::string::npos);
    EXPECT_TRUE(simdjson::validate_utf8(reply.data(), reply.size()));
    std::string prefix = R"({"jsonrpc":"2.0","id":)" + id + ",";
    EXPECT_EQ(reply.substr(0, prefix.size()), prefix);
}

TEST(OfflineReply, AnswersEachRequestAsTheOfflineServer)
{
    ASSERT_EQ(goneText.size(), 145u);
    enum Kind { None, Initialize, ToolList, ToolCall, EmptyList, Empty };
    struct Row {
        std::string request;
        Kind kind;
        std::string id = "";      // as it must appear in the reply
        std::string detail = "";  // Initialize: the protocolVersion; EmptyList: the list's member
    };
    const std::vector<Row> rows = {
        {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})",
         Initialize, "1", "2025-03-26"},
        // A version we have never heard of comes back unchanged: the client
        // decides whether it can live with it.
        {R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})", Initialize,
         "2", "2099-01-01"},
        {R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":"a\"b\u00e9"}})", Initialize,
         "3", "a\"b\xC3\xA9"},
        // Without a usable version, the one we speak.
        {R"({"jsonrpc":"2.0","id":4,"method":"initialize"})", Initialize, "4", "2025-06-18"},
        {R"({"jsonrpc":"2.0","id":5,"method":"initialize","params":["2099-01-01"]})", Initialize, "5", "2025-06-18"},
        {R"({"jsonrpc":"2.0","id":6,"method":"initialize","params":{"protocolVersion":20990101}})", Initialize, "6",
         "2025-06-18"},
        {R"({"jsonrpc":"2.0","id":"s","method":"tools/list","params":{}})", ToolList, R"("s")"},
        {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"pelno_status","arguments":{}}})", ToolCall,
         "7"},
        {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"anything_else"}})", ToolCall, "8"},
        // Clients ask for these lists though the offline server declares
        // tools only, and their result schemas reject a result without the list.
        {R"({"jsonrpc":"2.0","id":15,"method":"prompts/list","params":{"cursor":"c"}})", EmptyList, "15", "prompts"},
        {R"({"jsonrpc":"2.0","id":11,"method":"resources/list"})", EmptyList, "11", "resources"},
        {R"({"jsonrpc":"2.0","id":"t","method":"resources/templates/list","params":{}})", EmptyList, R"("t")",
         "resourceTemplates"},
        // Whatever else is asked gets an empty result, so that the client
        // never waits; method names are case-sensitive.
        {R"({"jsonrpc":"2.0","id":9,"method":"ping"})", Empty, "9"},
        {R"({"jsonrpc":"2.0","id":10,"method":"Tools/List"})", Empty, "10"},
        {R"({"jsonrpc":"2.0","id":16,"method":"Prompts/List"})", Empty, "16"},
        {R"({"jsonrpc":"2.0","id":17,"method":"resources/read","params":{"uri":"file:///x"}})", Empty, "17"},
        {R"({"jsonrpc":"2.0","id":12,"method":""})", Empty, "12"},
        // Ids keep their type and spelling.
        {R"({"jsonrpc":"2.0","id":null,"method":"tools/list"})", ToolList, "null"},
        {R"({"jsonrpc":"2.0","id":"7","method":"ping"})", Empty, R"("7")"},
        {R"({"jsonrpc":"2.0","id":"\u0041","method":"ping"})", Empty, R"("\u0041")"},
        {R"({"jsonrpc":"2.0","id":-0.5e3,"method":"ping"})", Empty, "-0.5e3"},
        {R"({"jsonrpc":"2.0","id":1e400,"method":"ping"})", Empty, "1e400"},
        {R"({"jsonrpc":"2.0","id":{"a" : [1, "x y"]},"method":"ping"})", Empty, R"({"a":[1,"x y"]})"},
        {R"({ "method" : "tools/call" , "id" : 13 })", ToolCall, "13"},
        // A missing "jsonrpc" member is no reason to leave a client hanging.
        {R"({"id":14,"method":"tools/list"})", ToolList, "14"},
        // No answer: notifications, and lines that are no request.
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", None},
        {R"({"jsonrpc":"2.0","method":"initialize","params":{}})", None},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/list")", None},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"} x)", None},
        {R"([{"jsonrpc":"2.0","id":1,"method":"tools/list"}])", None},
        {"1", None},
        {"", None},
        {R"({"jsonrpc":"2.0","id":1,"method":5})", None},
        {R"({"jsonrpc":"2.0","id":1})", None},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"x":tru}})", None},
    };
    simdjson::dom::parser parser;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.request);
        auto reply = offlineReply(row.request);
        if (row.kind == None) {
            EXPECT_FALSE(reply.has_value()) << *reply;
            continue;
        }
        ASSERT_TRUE(reply.has_value());
        expectEnvelope(*reply, row.id);
        if (row.id == "1e400") {
            // No double holds this id, so a DOM parse refuses the reply; the
            // envelope and the member that follows it are all there is to see.
            EXPECT_EQ(*reply, R"({"jsonrpc":"2.0","id":1e400,"result":{}})");
            continue;
        }
        simdjson::dom::element root;
        ASSERT_EQ(parser.parse(*reply).get(root), simdjson::SUCCESS) << *reply;
        simdjson::dom::object envelope;
        ASSERT_EQ(root.get(envelope), simdjson::SUCCESS);
        EXPECT_EQ(envelope.size(), 3u) << "jsonrpc, id and result only";
        EXPECT_EQ(text(root["jsonrpc"]), "2.0");
        EXPECT_EQ(root["error"].error(), simdjson::NO_SUCH_FIELD);
        simdjson::dom::element result;
        ASSERT_EQ(root["result"].get(result), simdjson::SUCCESS);

        switch (row.kind) {
        case Initialize: {
            EXPECT_EQ(text(result["protocolVersion"]), row.detail);
            simdjson::dom::object capabilities;
            ASSERT_EQ(result["capabilities"].get(capabilities), simdjson::SUCCESS);
            EXPECT_EQ(capabilities.size(), 1u);
            // The helper tells the assistant when Pelno's own tools arrive.
            simdjson::dom::object tools;
            ASSERT_EQ(capabilities["tools"].get(tools), simdjson::SUCCESS);
            EXPECT_EQ(tools.size(), 1u);
            bool listChanged = false;
            EXPECT_EQ(tools["listChanged"].get(listChanged), simdjson::SUCCESS);
            EXPECT_TRUE(listChanged);
            EXPECT_EQ(text(result["serverInfo"]["name"]), "pelno");
            EXPECT_EQ(text(result["serverInfo"]["title"]), "Pelno");
            EXPECT_EQ(text(result["serverInfo"]["version"]), "0");
            EXPECT_EQ(text(result["instructions"]), offMessage);
            break;
        }
        case ToolList: {
            simdjson::dom::array tools;
            ASSERT_EQ(result["tools"].get(tools), simdjson::SUCCESS);
            ASSERT_EQ(tools.size(), 1u);
            simdjson::dom::element tool = tools.at(0);
            simdjson::dom::object toolObject;
            ASSERT_EQ(tool.get(toolObject), simdjson::SUCCESS);
            EXPECT_EQ(toolObject.size(), 4u);
            EXPECT_EQ(text(tool["name"]), "pelno_status");
            EXPECT_EQ(text(tool["title"]), "Pelno status");
            EXPECT_EQ(text(tool["description"]), "Says whether Pelno can be controlled right now.");
            simdjson::dom::object schema;
            ASSERT_EQ(tool["inputSchema"].get(schema), simdjson::SUCCESS);
            EXPECT_EQ(schema.size(), 2u);
            EXPECT_EQ(text(schema["type"]), "object");
            EXPECT_TRUE(isEmptyObject(schema["properties"]));
            break;
        }
        case ToolCall: {
            simdjson::dom::array content;
            ASSERT_EQ(result["content"].get(content), simdjson::SUCCESS);
            ASSERT_EQ(content.size(), 1u);
            EXPECT_EQ(text(content.at(0)["type"]), "text");
            EXPECT_EQ(text(content.at(0)["text"]), offMessage);
            bool isError = false;
            EXPECT_EQ(result["isError"].get(isError), simdjson::SUCCESS);
            EXPECT_TRUE(isError);
            break;
        }
        case EmptyList: {
            simdjson::dom::object object;
            simdjson::dom::array list;
            ASSERT_EQ(result.get(object), simdjson::SUCCESS);
            EXPECT_EQ(object.size(), 1u) << *reply;
            ASSERT_EQ(result[row.detail].get(list), simdjson::SUCCESS) << *reply;
            EXPECT_EQ(list.size(), 0u);
            break;
        }
        case Empty:
            EXPECT_TRUE(isEmptyObject(result));
            break;
        case None:
            break;
        }
    }
}

TEST(OfflineReply, ARequestNamingItsRevisionIsAnsweredInIt)
{
    // A request whose _meta names its revision (2026-07-28) belongs to a
    // client that rejects a result without resultType, and that revision has
    // no initialize or ping: what the offline server does not serve is an
    // unknown method. Discovery keeps its empty answer, so that a client
    // that probes falls back to a revision any Pelno serves.
    const std::string meta = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                             R"("io.modelcontextprotocol/clientCapabilities":{}})";
    const std::string serverInfo = R"("resultType":"complete","_meta":{"io.modelcontextprotocol/serverInfo":)"
                                   R"({"name":"pelno","title":"Pelno","version":"0"}})";
    const std::string tool =
        R"({"name":"pelno_status","title":"Pelno status","description":"Says whether Pelno can be controlled )"
        R"(right now.","inputSchema":{"type":"object","properties":{}}})";
    std::string offText;
    appendJsonString(offText, offMessage);
    const std::string notFound = R"("error":{"code":-32601,"message":"Method not found"}})";
    struct Row {
        std::string method;
        std::optional<std::string> reply;  // after {"jsonrpc":"2.0","id":1,
    };
    const std::vector<Row> rows = {
        {"tools/list", R"("result":{"tools":[)" + tool + R"(],"ttlMs":0,"cacheScope":"private",)" + serverInfo + "}}"},
        {"tools/call", R"("result":{"content":[{"type":"text","text":)" + offText + R"(}],"isError":true,)" +
                           serverInfo + "}}"},
        {"server/discover", R"("result":{}})"},
        {"initialize", notFound},
        {"ping", notFound},
        // The 2025 answers' empty lists are no result of this revision.
        {"prompts/list", notFound},
        {"resources/list", notFound},
        {"resources/templates/list", notFound},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.method);
        auto reply = offlineReply(R"({"jsonrpc":"2.0","id":1,"method":")" + row.method + R"(","params":{)" + meta + "}}");
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, R"({"jsonrpc":"2.0","id":1,)" + *row.reply);
        simdjson::dom::parser parser;
        EXPECT_EQ(parser.parse(*reply).error(), simdjson::SUCCESS);
    }
    // Notifications get nothing, in any revision.
    EXPECT_FALSE(offlineReply(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{)" + meta + "}}"));
    // The same requests without the name in _meta get exactly today's answers.
    for (const std::string& params : {std::string(R"({"_meta":{"progressToken":1}})"),
                                      std::string(R"({"x":{)") + meta + "}}"}) {
        for (std::string method : {"tools/list", "tools/call", "ping"}) {
            SCOPED_TRACE(params + " " + method);
            EXPECT_EQ(offlineReply(R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}"),
                      offlineReply(R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"("})"));
        }
    }
}

TEST(GoneReply, InTheRequestsRevisionOnlyAToolCallChanges)
{
    std::string text;
    appendJsonString(text, goneText);
    EXPECT_EQ(goneReply("1", "tools/call", true),
              R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":)" + text +
                  R"(}],"isError":true,"resultType":"complete","_meta":{"io.modelcontextprotocol/serverInfo":)"
                  R"({"name":"pelno","title":"Pelno","version":"0"}}}})");
    // An error reply has no result to carry resultType: it keeps its form.
    for (std::string method : {"tools/list", "ping", ""}) EXPECT_EQ(goneReply("1", method, true), goneReply("1", method));
}

TEST(GoneReply, ToolCallsGetAToolErrorEverythingElseAnError)
{
    struct MethodRow {
        std::string method;
        bool toolError;
    };
    const std::vector<MethodRow> methods = {
        {"tools/call", true}, {"initialize", false}, {"tools/list", false}, {"", false}, {"Tools/Call", false},
    };
    const std::vector<std::string> ids = {"null", R"("x")", "7", R"("\u0041")", R"({"a":[1,2]})"};
    simdjson::dom::parser parser;
    for (const MethodRow& row : methods) {
        for (const std::string& id : ids) {
            SCOPED_TRACE(row.method + " " + id);
            std::string reply = goneReply(id, row.method);
            expectEnvelope(reply, id);
            simdjson::dom::element root;
            ASSERT_EQ(parser.parse(reply).get(root), simdjson::SUCCESS) << reply;
            simdjson::dom::object envelope;
            ASSERT_EQ(root.get(envelope), simdjson::SUCCESS);
            EXPECT_EQ(envelope.size(), 3u);
            EXPECT_EQ(text(root["jsonrpc"]), "2.0");
            if (row.toolError) {
                EXPECT_EQ(root["error"].error(), simdjson::NO_SUCH_FIELD);
                simdjson::dom::array content;
                ASSERT_EQ(root["result"]["content"].get(content), simdjson::SUCCESS);
                ASSERT_EQ(content.size(), 1u);
                EXPECT_EQ(text(content.at(0)["type"]), "text");
                EXPECT_EQ(text(content.at(0)["text"]), goneText);
                bool isError = false;
                EXPECT_EQ(root["result"]["isError"].get(isError), simdjson::SUCCESS);
                EXPECT_TRUE(isError);
            } else {
                EXPECT_EQ(root["result"].error(), simdjson::NO_SUCH_FIELD);
                int64_t code = 0;
                EXPECT_EQ(root["error"]["code"].get(code), simdjson::SUCCESS);
                EXPECT_EQ(code, -32001);
                EXPECT_EQ(text(root["error"]["message"]), goneText);
            }
        }
    }
}

}  // namespace
