// The session's opening (see opening.h).
#include <cstdint>
#include <optional>

#include "bridge.h"
#include "opening.h"
#include "platform.h"

namespace {

// The id of the helper's own initialize: a string no assistant uses, with
// a random part so that no assistant's id can be it by chance; and its key.
// Constant after start-up.
std::string openingId = "\"pelno-mcp-init\"";
std::string openingKey = "{\"id\":\"pelno-mcp-init\"}";

// The assistant's last initialize line, and the notifications/initialized
// line that followed it; empty when none. Main thread only.
std::string initializeLine;
std::string initializedLine;

}  // namespace

void drawOpeningId()
{
    uint8_t random[8];
    if (!randomBytes(random, sizeof random)) return;  // the fixed id still names no assistant's request
    static const char hex[] = "0123456789abcdef";
    std::string id = "\"pelno-mcp-init-";
    for (uint8_t byte : random) id += hex[byte >> 4], id += hex[byte & 15];
    id += '"';
    openingId = id;
    openingKey = "{\"id\":" + id + "}";
}

const std::string& openingIdKey() { return openingKey; }

namespace {

// Whether `message` has the text method `name`.
bool hasMethod(const Message& message, std::string_view name)
{
    return message.methodIsText && message.method == name;
}

}  // namespace

bool isInitialize(const Message& message)
{
    return message.hasId && hasMethod(message, "initialize") && !message.carriesProtocolVersion;
}

void noteOpening(std::string_view line, const Message& message)
{
    if (isInitialize(message)) {
        initializeLine.assign(line);
        initializedLine.clear();
    } else if (!message.hasId && hasMethod(message, "notifications/initialized") && !initializeLine.empty()) {
        initializedLine.assign(line);
    }
}

std::string openingLines()
{
    if (initializeLine.empty()) return {};
    // The same request with the helper's own id: its params as the assistant wrote them.
    std::string lines = R"({"jsonrpc":"2.0","id":)" + openingId + R"(,"method":"initialize")";
    if (auto params = memberText(initializeLine, "params")) {
        lines += ",\"params\":";
        lines += *params;
    }
    lines += "}\n";
    if (!initializedLine.empty()) lines += initializedLine + "\n";
    return lines;
}

std::string keptOpening()
{
    if (initializeLine.empty()) return {};
    std::string lines = initializeLine + "\n";
    if (!initializedLine.empty()) lines += initializedLine + "\n";
    return lines;
}

void takeOverOpening(std::string_view lines)
{
    forEachLine(lines, [](std::string_view line) {
        if (auto message = parseMessage(line)) noteOpening(line, *message);
    });
}
