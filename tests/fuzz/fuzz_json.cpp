// libFuzzer target for the JSON layer. Every input goes through parseMessage
// (compared with the reference reader in reference.h, and read again into a
// message reused from its first line) and through the text codecs, and the
// properties the helper relies on are checked: an id read from a line reads
// back the same, one string id has one key however it is spelled, a
// cancellation naming an id finds that key, UTF-8 repair gives valid text,
// base64 round-trips and refuses anything but its own output. A broken
// property aborts, so libFuzzer keeps the input as a finding.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base64.h"
#include "json.h"
#include "reference.h"
#include "utf8.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail = {})
{
    fprintf(stderr, "PROPERTY BROKEN: %s\n%.*s\n", what, int(detail.size()), detail.data());
    abort();
}

bool same(const Message& a, const Message& b)
{
    return a.hasId == b.hasId && a.id == b.id && a.idKey == b.idKey && a.hasMethod == b.hasMethod &&
           a.methodIsText == b.methodIsText && a.method == b.method && a.protocolVersion == b.protocolVersion &&
           a.carriesProtocolVersion == b.carriesProtocolVersion;
}

std::string describe(const Message& m)
{
    return "id=" + (m.hasId ? m.id : "-") + " key=" + m.idKey + " method=" + (m.hasMethod ? m.method : "-") +
           (m.methodIsText ? " (text)" : "") + " protocolVersion=" + m.protocolVersion.value_or("-") +
           (m.carriesProtocolVersion ? " (revision in _meta)" : "");
}

// Every character as a \uXXXX escape (a pair above U+FFFF): the spelling
// furthest from the canonical one.
std::string allEscaped(std::string_view text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    auto unit = [&](uint32_t u) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += hex[u >> shift & 15];
    };
    while (!text.empty()) {
        size_t n = reference::utf8Sequence(text);
        uint32_t point = static_cast<unsigned char>(text[0]) & (n == 1 ? 0x7F : n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
        for (size_t k = 1; k < n; k++) point = point << 6 | (static_cast<unsigned char>(text[k]) & 0x3F);
        if (point >= 0x10000) {
            unit(0xD800 + ((point - 0x10000) >> 10));
            unit(0xDC00 + ((point - 0x10000) & 0x3FF));
        } else {
            unit(point);
        }
        text.remove_prefix(n);
    }
    return out + "\"";
}

// The id a parse kept must parse again to itself, and a string id spelled
// another way must find the same key.
void checkIdReadsBack(const Message& m)
{
    std::string again = "{\"id\":" + m.id + "}";
    auto reread = parseMessage(again);
    if (!reread || !reread->hasId || reread->id != m.id || reread->idKey != m.idKey)
        fail("the id text does not parse back to the same id and key", again);
    // Cancelling the request must find it by the key it waits under.
    std::string cancel = R"({"method":"notifications/cancelled","params":{"requestId":)" + m.id + "}}";
    if (cancelledRequestKey(cancel) != m.idKey) fail("a cancellation of an id names another key", cancel);

    reference::Reader r(m.id);
    std::optional<std::string> text;
    if (!r.string(&text) || !text) return;  // not a string, or a lone surrogate (keyed as written)
    std::string canonical;
    appendJsonString(canonical, *text);
    for (const std::string& spelling : {canonical, allEscaped(*text)}) {
        auto other = parseMessage("{\"id\":" + spelling + "}");
        if (!other || other->idKey != m.idKey) fail("another spelling of a string id gets another key", spelling);
    }
}

void checkParse(std::string_view input)
{
    auto got = parseMessage(input);
    reference::Expected expected = reference::read(input);
    if (!expected.tooDeep) {
        if (got.has_value() != expected.valid)
            fail(got ? "accepted a line the reference refuses" : "refused a line the reference accepts", input);
        if (got && expected.fieldsKnown && !same(*got, expected.message))
            fail("members differ from the reference",
                 std::string(input) + "\n got:      " + describe(*got) + "\n expected: " + describe(expected.message));
        // A cancellation is read once more, for the request it names.
        auto key = cancelledRequestKey(input);
        if (key.has_value() && !got) fail("a line that is no message names a cancelled request", input);
        if (got && expected.fieldsKnown && key != expected.requestIdKey)
            fail("the cancelled request differs from the reference",
                 std::string(input) + "\n got:      " + key.value_or("-") + "\n expected: " +
                     expected.requestIdKey.value_or("-"));
    }
    if (got && got->hasId) checkIdReadsBack(*got);

    // Parsed where it lies, its end unknown, the line up to the first line
    // feed must read as it does cut off there; without a line feed, no line.
    std::optional<Message> at;
    std::optional<size_t> length = parseLineAt(input, at);
    size_t feed = input.find('\n');
    std::optional<Message> cut = feed == std::string_view::npos ? std::nullopt : parseMessage(input.substr(0, feed));
    if (length.has_value() != cut.has_value() || (length && (*length != feed || !same(*at, *cut))))
        fail("parsing a line where it lies differs from parsing it cut off", input);

    // Parsed in parts, as reads deliver a line: wherever its parse paused,
    // going on with more of the bytes must end as parsing them at once
    // does, the last part being all of them; a parse that did not pause
    // leaves the line to be searched for its line feed, and is done.
    size_t step = std::max<size_t>(1, input.size() / 16);
    for (size_t first = 1; first < input.size(); first += step) {
        std::optional<Message> parts;
        LineProgress progress;
        std::optional<size_t> got;
        for (size_t to = first;; to = std::min(input.size(), to + step)) {
            got = parseLineAt(input.substr(0, to), parts, progress);
            if (got || !progress.paused || to == input.size()) {
                if (to == input.size() && got != length) fail("a line parsed in parts ends otherwise than whole", input);
                break;
            }
            // Meanwhile the message serves another line.
            parseMessage(R"({"id":"x","method":"y","params":{"protocolVersion":"z"}})", parts);
        }
        if (got && (got != length || !same(*parts, *at))) fail("a line parsed in parts reads otherwise than whole", input);
    }

    // A message reused for the rest of the input, after the first line,
    // must read it as a new one does: nothing of the first line stays.
    if (feed != std::string_view::npos) {
        std::optional<Message> reused;
        parseMessage(input.substr(0, feed), reused);
        std::string_view rest = input.substr(feed + 1);
        bool isMessage = parseMessage(rest, reused);
        auto fresh = parseMessage(rest);
        if (isMessage != fresh.has_value() || reused.has_value() != fresh.has_value() ||
            (fresh && !same(*reused, *fresh)))
            fail("a reused message reads a line otherwise than a new one", input);
    }
}

void checkUtf8(std::string_view input)
{
    bool valid = isValidUtf8(input);
    if (valid != reference::validUtf8(input)) fail("isValidUtf8 disagrees with the reference", input);
    std::string repaired = repairUtf8(input);
    if (!reference::validUtf8(repaired)) fail("repairUtf8 returned invalid UTF-8", input);
    if (valid && repaired != input) fail("repairUtf8 changed valid UTF-8", input);

    // Any text written as a JSON string must read back as the same text.
    std::string literal;
    appendJsonString(literal, repaired);
    reference::Reader r(literal);
    std::optional<std::string> text;
    if (!r.string(&text) || r.i != literal.size() || text != repaired)
        fail("appendJsonString does not read back", literal);
}

void checkBase64(std::string_view input)
{
    std::string encoded = base64Encode(input);
    if (encoded.size() != (input.size() + 2) / 3 * 4) fail("base64Encode has the wrong length", input);
    if (base64Decode(encoded) != std::optional<std::string>(input)) fail("base64 does not round-trip", input);
    // Strict decoding: one spelling per byte string, so whatever decodes
    // must be exactly what encoding its result gives.
    if (auto decoded = base64Decode(input); decoded && base64Encode(*decoded) != input)
        fail("base64Decode accepted a non-canonical text", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    checkParse(input);
    checkUtf8(input);
    checkBase64(input);
    return 0;
}
