// The JSON layer. Lines are parsed with simdjson's On-Demand API, walking
// every value so that only strict JSON counts as a message; replies are
// written by hand from fixed templates, which is all the helper ever sends.
#include "json.h"

#include <cctype>
#include <simdjson.h>

using namespace simdjson;

namespace {

// One parser and one padded copy per thread: the main thread and each reader
// parse at the same time, and reusing them keeps the hot path free of
// allocations once the buffers have grown to the largest line seen.
thread_local ondemand::parser lineParser;
thread_local std::string lineBuffer;
thread_local ondemand::parser idParser;  // for the rare object or array id
thread_local std::string idBuffer;

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimRight(std::string_view s)
{
    while (!s.empty() && isJsonSpace(s.back())) s.remove_suffix(1);
    return s;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// True when `s` is exactly one JSON number. We check the grammar ourselves
// because simdjson refuses valid numbers it cannot represent (1e400, huge
// integers), and those must still travel as ids.
bool isJsonNumber(std::string_view s)
{
    size_t i = 0, n = s.size();
    if (i < n && s[i] == '-') i++;
    if (i == n) return false;
    if (s[i] == '0') {
        i++;
    } else if (isDigit(s[i])) {
        while (i < n && isDigit(s[i])) i++;
    } else {
        return false;
    }
    if (i < n && s[i] == '.') {
        i++;
        if (i == n || !isDigit(s[i])) return false;
        while (i < n && isDigit(s[i])) i++;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        i++;
        if (i < n && (s[i] == '+' || s[i] == '-')) i++;
        if (i == n || !isDigit(s[i])) return false;
        while (i < n && isDigit(s[i])) i++;
    }
    return i == n;
}

// True when the body of a string literal (between its quotes) uses only the
// escapes JSON allows. Checking escapes by hand spares unescaping a
// multi-megabyte argument just to validate it, and accepts lone surrogate
// escapes ("\udc00"), which the grammar allows and which clients do send
// (JavaScript writes them for broken strings), while simdjson refuses them.
bool hasValidEscapes(std::string_view body)
{
    size_t i = 0;
    while ((i = body.find('\\', i)) != std::string_view::npos) {
        if (i + 1 >= body.size()) return false;
        char c = body[i + 1];
        if (c == 'u') {
            if (i + 6 > body.size()) return false;
            for (size_t k = i + 2; k < i + 6; k++)
                if (!isxdigit(static_cast<unsigned char>(body[k]))) return false;
            i += 6;
        } else if (c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't') {
            i += 2;
        } else {
            return false;
        }
    }
    return true;
}

// The literal of a string value, quotes included; absent when malformed.
std::optional<std::string_view> stringLiteral(ondemand::value& value)
{
    std::string_view raw = trimRight(value.raw_json_token());
    if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"' || !hasValidEscapes(raw.substr(1, raw.size() - 2)))
        return std::nullopt;
    return raw;
}

bool validateValue(ondemand::value value);

bool validateObject(ondemand::object object)
{
    for (auto field : object) {
        std::string_view key;
        ondemand::value value;
        if (field.unescaped_key().get(key) || field.value().get(value) || !validateValue(value)) return false;
    }
    return true;
}

// True when `value` and everything inside it is valid JSON; consumes it.
bool validateValue(ondemand::value value)
{
    ondemand::json_type type;
    if (value.type().get(type)) return false;
    switch (type) {
    case ondemand::json_type::object: {
        ondemand::object object;
        return !value.get_object().get(object) && validateObject(object);
    }
    case ondemand::json_type::array: {
        ondemand::array array;
        if (value.get_array().get(array)) return false;
        for (auto element : array) {
            ondemand::value inner;
            if (element.get(inner) || !validateValue(inner)) return false;
        }
        return true;
    }
    case ondemand::json_type::string:
        return stringLiteral(value).has_value();
    case ondemand::json_type::number:
        return isJsonNumber(trimRight(value.raw_json_token()));
    case ondemand::json_type::boolean: {
        bool flag;
        return !value.get_bool().get(flag);
    }
    case ondemand::json_type::null: {
        bool isNull = false;
        return !value.is_null().get(isNull) && isNull;
    }
    }
    return false;
}

// Starts a document over `text`: in place when `readable` bytes from its
// start may be read (simdjson reads a little past the end), else from a copy
// in `buffer`, which only ever grows, so steady state allocates nothing.
bool startDocument(ondemand::parser& parser, std::string& buffer, std::string_view text, ondemand::document& doc,
                   size_t readable = 0)
{
    size_t need = text.size() + SIMDJSON_PADDING;
    if (readable >= need) return !parser.iterate(padded_string_view(text.data(), text.size(), readable)).get(doc);
    if (buffer.capacity() < need) buffer.reserve(need);
    buffer.assign(text.data(), text.size());
    return !parser.iterate(padded_string_view(buffer.data(), buffer.size(), buffer.capacity())).get(doc);
}

// A document is whole when nothing but white space follows its value.
bool atEnd(ondemand::document& doc)
{
    const char* where;
    return doc.current_location().get(where) == OUT_OF_BOUNDS;
}

// Reads an object or array id: validates it with its own parser (the line's
// parser is busy) and returns it minified.
std::optional<std::string> compoundId(std::string_view raw)
{
    ondemand::document doc;
    if (!startDocument(idParser, idBuffer, raw, doc)) return std::nullopt;
    ondemand::value value;
    if (doc.get_value().get(value) || !validateValue(value) || !atEnd(doc)) return std::nullopt;
    std::string minified(raw.size(), '\0');
    size_t length = 0;
    if (minify(raw.data(), raw.size(), minified.data(), length)) return std::nullopt;
    minified.resize(length);
    return minified;
}

// Fills the id members of `message` from the "id" value; false when invalid.
bool readId(ondemand::value value, Message& message)
{
    ondemand::json_type type;
    if (value.type().get(type)) return false;
    message.hasId = true;
    message.idKey = "{\"id\":";
    if (type == ondemand::json_type::object || type == ondemand::json_type::array) {
        std::string_view raw;
        if (type == ondemand::json_type::object) {
            ondemand::object object;
            if (value.get_object().get(object) || object.raw_json().get(raw)) return false;
        } else {
            ondemand::array array;
            if (value.get_array().get(array) || array.raw_json().get(raw)) return false;
        }
        auto id = compoundId(raw);
        if (!id) return false;
        message.id = std::move(*id);
        message.idKey += message.id;
    } else {
        message.id = trimRight(value.raw_json_token());
        if (type == ondemand::json_type::string) {
            // Two spellings of one string ("\u0041" and "A") must find the
            // same entry, so the key holds the string re-escaped canonically;
            // a string that cannot be decoded (a lone surrogate) keys as written.
            if (!stringLiteral(value)) return false;
            std::string_view text;
            if (value.get_string().get(text)) message.idKey += message.id;
            else appendJsonString(message.idKey, text);
        } else {
            if (!validateValue(value)) return false;
            message.idKey += message.id;
        }
    }
    message.idKey += '}';
    return true;
}

// Reads params.protocolVersion while validating the rest of "params".
bool readParams(ondemand::value value, Message& message)
{
    message.protocolVersion.reset();
    ondemand::json_type type;
    if (value.type().get(type)) return false;
    if (type != ondemand::json_type::object) return validateValue(value);
    ondemand::object params;
    if (value.get_object().get(params)) return false;
    for (auto field : params) {
        std::string_view key;
        ondemand::value inner;
        if (field.unescaped_key().get(key) || field.value().get(inner)) return false;
        ondemand::json_type innerType;
        if (key == "protocolVersion" && !inner.type().get(innerType) && innerType == ondemand::json_type::string) {
            std::string_view text;
            if (!stringLiteral(inner)) return false;
            if (!inner.get_string().get(text)) message.protocolVersion = std::string(text);
        } else if (!validateValue(inner)) {
            return false;
        }
    }
    return true;
}

// parseMessage without letting go of large buffers.
std::optional<Message> parseLine(std::string_view line, size_t readable)
{
    ondemand::document doc;
    if (!startDocument(lineParser, lineBuffer, line, doc, readable)) return std::nullopt;
    ondemand::object object;
    if (doc.get_object().get(object)) return std::nullopt;
    Message message;
    for (auto field : object) {
        std::string_view key;
        ondemand::value value;
        if (field.unescaped_key().get(key) || field.value().get(value)) return std::nullopt;
        bool valid;
        if (key == "id") {
            valid = readId(value, message);
        } else if (key == "method") {
            ondemand::json_type type;
            if (value.type().get(type)) return std::nullopt;
            message.hasMethod = true;
            message.methodIsText = type == ondemand::json_type::string;
            message.method.clear();
            if (message.methodIsText) {
                // A method that cannot be decoded matches no name we know.
                auto literal = stringLiteral(value);
                std::string_view text;
                valid = literal.has_value();
                if (valid) message.method = value.get_string().get(text) ? *literal : text;
            } else {
                valid = validateValue(value);
            }
        } else if (key == "params") {
            valid = readParams(value, message);
        } else {
            valid = validateValue(value);
        }
        if (!valid) return std::nullopt;
    }
    if (!atEnd(doc)) return std::nullopt;
    return message;
}

}  // namespace

std::optional<Message> parseMessage(std::string_view line, size_t readable)
{
    std::optional<Message> message = parseLine(line, readable);
    // The parser keeps buffers sized for the largest line it has seen; after
    // a very long one, let them go rather than hold them for good.
    if (line.size() > (16 << 20)) {
        lineParser = ondemand::parser();
        lineBuffer = std::string();
    }
    return message;
}

void appendJsonString(std::string& out, std::string_view text)
{
    static const char hex[] = "0123456789abcdef";
    out += '"';
    size_t plain = 0;  // start of the run of bytes that need no escape
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text, plain, i - plain);
        plain = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    out.append(text, plain, text.size() - plain);
    out += '"';
}

bool isValidUtf8(std::string_view bytes) { return validate_utf8(bytes.data(), bytes.size()); }

std::string repairUtf8(std::string_view bytes)
{
    static const char replacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size() + 16);
    size_t i = 0, n = bytes.size();
    while (i < n) {
        unsigned char b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            out += static_cast<char>(b);
            i++;
            continue;
        }
        // Length of the sequence a lead byte starts, and the range its
        // second byte must lie in (which rules out overlongs, surrogates and
        // code points above U+10FFFF).
        size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) length = 2;
        else if (b == 0xE0) length = 3, low = 0xA0;
        else if (b == 0xED) length = 3, high = 0x9F;
        else if (b >= 0xE1 && b <= 0xEF) length = 3;
        else if (b == 0xF0) length = 4, low = 0x90;
        else if (b == 0xF4) length = 4, high = 0x8F;
        else if (b >= 0xF1 && b <= 0xF3) length = 4;
        size_t good = 1;  // bytes of the sequence that are fine so far
        while (length != 0 && good < length && i + good < n) {
            unsigned char c = static_cast<unsigned char>(bytes[i + good]);
            unsigned char lo = good == 1 ? low : 0x80, hi = good == 1 ? high : 0xBF;
            if (c < lo || c > hi) break;
            good++;
        }
        if (length != 0 && good == length) {
            out.append(bytes, i, length);
        } else {
            out += replacement;  // one per maximal ill-formed subpart
        }
        i += good;
    }
    return out;
}

namespace {
const char base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

std::string base64Encode(std::string_view bytes)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
        out += base64Alphabet[v >> 18];
        out += base64Alphabet[(v >> 12) & 63];
        out += base64Alphabet[(v >> 6) & 63];
        out += base64Alphabet[v & 63];
    }
    size_t rest = bytes.size() - i;
    if (rest > 0) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | (rest == 2 ? uint32_t(uint8_t(bytes[i + 1])) << 8 : 0);
        out += base64Alphabet[v >> 18];
        out += base64Alphabet[(v >> 12) & 63];
        out += rest == 2 ? base64Alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> base64Decode(std::string_view text)
{
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        // "=" may only end the last quantum: "xx==" or "xxx=".
        int padding = 0;
        if (i + 4 == text.size() && text[i + 3] == '=') padding = text[i + 2] == '=' ? 2 : 1;
        uint32_t v = 0;
        for (size_t j = 0; j < 4 - size_t(padding); j++) {
            int d = base64Value(text[i + j]);
            if (d < 0) return std::nullopt;
            v = v << 6 | uint32_t(d);
        }
        v <<= 6 * padding;
        out += char(v >> 16);
        if (padding < 2) out += char((v >> 8) & 255);
        if (padding < 1) out += char(v & 255);
    }
    return out;
}

const size_t parsePadding = SIMDJSON_PADDING;
