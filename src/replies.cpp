// The replies the helper composes itself: the offline MCP server that stands
// in while the application cannot be reached, and the answer to a request
// whose reply was lost with the connection.
#include <new>

#include "bridge.h"
#include "json.h"

namespace {

const std::string_view defaultProtocolVersion = "2025-06-18";

const std::string_view goneText =
    "Pelno quit, was updated, or refused the connection before answering. "
    "Open Pelno (and check Settings \u25B8 AI Assistants), then make the call again.";

const std::string_view toolList =
    R"({"tools":[{"name":"pelno_status","title":"Pelno status",)"
    R"("description":"Says whether Pelno can be controlled right now.",)"
    R"("inputSchema":{"type":"object","properties":{}}}]})";

// Who the offline server is, in initialize and in every result of the
// revision that requests name themselves.
const std::string_view serverInfo = R"({"name":"pelno","title":"Pelno","version":"0"})";

// Ends a result object begun in `result`: in that revision's form when
// `carriesProtocolVersion`, with `extra` members first (without a comma).
void closeResult(std::string& result, bool carriesProtocolVersion, std::string_view extra = {})
{
    if (carriesProtocolVersion) {
        result += ',';
        if (!extra.empty()) {
            result += extra;
            result += ',';
        }
        // That revision's clients reject a result without these: the
        // result is final, and who answered it.
        result += R"("resultType":"complete","_meta":{"io.modelcontextprotocol/serverInfo":)";
        result += serverInfo;
        result += '}';
    }
    result += '}';
}

// {"content":[{"type":"text","text":<text>}],"isError":true}
std::string toolError(std::string_view text, bool carriesProtocolVersion)
{
    std::string result = R"({"content":[{"type":"text","text":)";
    appendJsonString(result, text);
    result += R"(}],"isError":true)";
    closeResult(result, carriesProtocolVersion);
    return result;
}

// The offline tool list.
std::string toolListFor(bool carriesProtocolVersion)
{
    std::string result(toolList.substr(0, toolList.size() - 1));
    // Its cache may not outlive this answer: once Pelno is back, its own
    // tools must be listed.
    closeResult(result, carriesProtocolVersion, R"("ttlMs":0,"cacheScope":"private")");
    return result;
}

// {"jsonrpc":"2.0","id":<id>,<member>:<value>}
std::string reply(std::string_view id, std::string_view member, std::string_view value)
{
    std::string out = R"({"jsonrpc":"2.0","id":)";
    out.reserve(out.size() + id.size() + member.size() + value.size() + 8);
    out += id;
    out += ",\"";
    out += member;
    out += "\":";
    out += value;
    out += '}';
    return out;
}

}  // namespace

const std::string_view offMessage =
    "Pelno's AI connection is off or Pelno isn't running. In Pelno, open Settings \u25B8 AI Assistants and turn on "
    "\u201CLet AI assistants control Pelno\u201D, then quit and reopen this AI app so it can load Pelno's tools.";

std::optional<std::string> offlineReply(std::string_view to)
{
    auto message = parseMessage(to);
    if (!message) return std::nullopt;
    return offlineReplyFor(*message);
}

std::optional<std::string> offlineReplyFor(const Message& message)
{
    if (!message.isRequest()) return std::nullopt;
    const std::string& method = message.method;
    if (message.carriesProtocolVersion) {
        // A request in the revision that names itself gets that revision's
        // answers. Its discovery keeps the empty answer, which is no
        // discovery result: a client then starts in an older revision,
        // which any Pelno serves, instead of one Pelno may not.
        if (method == "tools/list") return reply(message.id, "result", toolListFor(true));
        if (method == "tools/call") return reply(message.id, "result", toolError(offMessage, true));
        if (method == "server/discover") return reply(message.id, "result", "{}");
        return reply(message.id, "error", R"({"code":-32601,"message":"Method not found"})");
    }
    if (method == "initialize") {
        std::string result = R"({"protocolVersion":)";
        appendJsonString(result, message.protocolVersion ? std::string_view(*message.protocolVersion)
                                                          : defaultProtocolVersion);
        result += R"(,"capabilities":{"tools":{"listChanged":true}},"serverInfo":)";
        result += serverInfo;
        result += R"(,"instructions":)";
        appendJsonString(result, offMessage);
        result += '}';
        return reply(message.id, "result", result);
    }
    if (method == "tools/list") return reply(message.id, "result", toolList);
    if (method == "tools/call") return reply(message.id, "result", toolError(offMessage, false));
    // Lists that clients ask for although the offline server declares only
    // tools: an empty list, which their result schemas accept, where an
    // empty result is rejected.
    if (method == "prompts/list") return reply(message.id, "result", R"({"prompts":[]})");
    if (method == "resources/list") return reply(message.id, "result", R"({"resources":[]})");
    if (method == "resources/templates/list") return reply(message.id, "result", R"({"resourceTemplates":[]})");
    return reply(message.id, "result", "{}");
}

std::string goneReply(std::string_view id, std::string_view method, bool carriesProtocolVersion)
{
    if (method == "tools/call") return reply(id, "result", toolError(goneText, carriesProtocolVersion));
    std::string error = R"({"code":-32001,"message":)";
    appendJsonString(error, goneText);
    error += '}';
    return reply(id, "error", error);
}

namespace {

// The method of a waiting request as far as its gone reply depends on it.
std::string_view methodOf(const WaitingEntry& entry) { return entry.isToolCall ? "tools/call" : ""; }

// Answers the request `id` with its gone reply on standard output, when
// there is the memory to compose it.
void tellGoneLine(std::string_view id, std::string_view method, bool carriesProtocolVersion)
{
    try {
        tellAssistantLine(goneReply(id, method, carriesProtocolVersion));
    } catch (const std::bad_alloc&) {
    }
}

// The gone replies of `entries` in their order, each ended by a line feed.
std::string goneReplies(const std::vector<WaitingEntry>& entries)
{
    std::string replies;
    for (const WaitingEntry& entry : entries) {
        replies += goneReply(entry.id(), methodOf(entry), entry.carriesProtocolVersion);
        replies += '\n';
    }
    return replies;
}

}  // namespace

void tellGone(const std::vector<WaitingEntry>& entries)
{
    try {
        tellAssistant(goneReplies(entries));
        return;
    } catch (const std::bad_alloc&) {
    }
    // Short of memory for all of them at once: one at a time, each in its
    // own write; an entry whose reply cannot be made at all goes unanswered.
    for (const WaitingEntry& entry : entries) tellGone(entry);
}

void tellGone(const WaitingEntry& entry) { tellGoneLine(entry.id(), methodOf(entry), entry.carriesProtocolVersion); }

void tellGone(const Message& request) { tellGoneLine(request.id, request.method, request.carriesProtocolVersion); }
