// A slow reference reader of one line, written to be obviously right rather
// than fast: a recursive-descent check of strict JSON (RFC 8259) that also
// works out what parseMessage must report for the line. The fuzz target
// compares the helper's parser with it on every input, and the corpus replay
// checks both against Python's json module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json.h"

namespace reference {

// Length of the well-formed UTF-8 sequence `s` starts with; 0 when none.
// Decodes the code point and then rules out overlongs, surrogates and values
// past U+10FFFF, unlike the helper's byte-range tables.
inline size_t utf8Sequence(std::string_view s)
{
    if (s.empty()) return 0;
    unsigned char lead = static_cast<unsigned char>(s[0]);
    if (lead < 0x80) return 1;
    size_t length;
    uint32_t point;
    if ((lead & 0xE0) == 0xC0) length = 2, point = lead & 0x1F;
    else if ((lead & 0xF0) == 0xE0) length = 3, point = lead & 0x0F;
    else if ((lead & 0xF8) == 0xF0) length = 4, point = lead & 0x07;
    else return 0;
    if (s.size() < length) return 0;
    for (size_t k = 1; k < length; k++) {
        unsigned char c = static_cast<unsigned char>(s[k]);
        if ((c & 0xC0) != 0x80) return 0;
        point = point << 6 | (c & 0x3F);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < least[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
    return length;
}

inline bool validUtf8(std::string_view s)
{
    while (!s.empty()) {
        size_t n = utf8Sequence(s);
        if (n == 0) return false;
        s.remove_prefix(n);
    }
    return true;
}

inline void appendUtf8(std::string& out, uint32_t point)
{
    if (point < 0x80) {
        out += char(point);
    } else if (point < 0x800) {
        out += char(0xC0 | point >> 6);
        out += char(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        out += char(0xE0 | point >> 12);
        out += char(0x80 | (point >> 6 & 0x3F));
        out += char(0x80 | (point & 0x3F));
    } else {
        out += char(0xF0 | point >> 18);
        out += char(0x80 | (point >> 12 & 0x3F));
        out += char(0x80 | (point >> 6 & 0x3F));
        out += char(0x80 | (point & 0x3F));
    }
}

// What parseMessage must report for a line.
struct Expected {
    bool valid = false;
    bool tooDeep = false;  // nested past maxDepth: the reference gives no verdict
    // False when a member that decides a field ("id", "method", "params",
    // params.protocolVersion, params.requestId) appears twice: JSON leaves the meaning of
    // repeated names open, so only the verdict is compared then.
    bool fieldsKnown = true;
    Message message;
    // What cancelledRequestKey must give: params.requestId's key.
    std::optional<std::string> requestIdKey;
};

class Reader {
public:
    // Far deeper than any client nests; keeps this reader's recursion within
    // the stack of a sanitizer build.
    static constexpr int maxDepth = 4000;

    explicit Reader(std::string_view text) : s(text) {}

    std::string_view s;
    size_t i = 0;
    int depth = 0;
    bool tooDeep = false;

    void space()
    {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
    }
    bool peek(char c) const { return i < s.size() && s[i] == c; }
    bool take(char c)
    {
        if (!peek(c)) return false;
        i++;
        return true;
    }
    bool word(std::string_view w)
    {
        if (s.substr(i, w.size()) != w) return false;
        i += w.size();
        return true;
    }
    bool hex4(uint32_t& v)
    {
        if (s.size() - i < 4) return false;
        v = 0;
        for (int k = 0; k < 4; k++) {
            char c = s[i++];
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return false;
            v = v << 4 | uint32_t(d);
        }
        return true;
    }

    // A string literal; `text` gets its decoded value, or nothing when a
    // lone surrogate escape leaves it without one (valid JSON all the same).
    bool string(std::optional<std::string>* text)
    {
        if (!take('"')) return false;
        std::string out;
        bool decodable = true;
        for (;;) {
            if (i >= s.size()) return false;
            unsigned char c = static_cast<unsigned char>(s[i]);
            if (c == '"') {
                i++;
                break;
            }
            if (c < 0x20) return false;
            if (c != '\\') {
                size_t n = utf8Sequence(s.substr(i));
                if (n == 0) return false;
                out.append(s.substr(i, n));
                i += n;
                continue;
            }
            i++;
            if (i >= s.size()) return false;
            char e = s[i++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                uint32_t unit;
                if (!hex4(unit)) return false;
                if (unit >= 0xD800 && unit <= 0xDBFF && s.substr(i, 2) == "\\u") {
                    size_t next = i;
                    i += 2;
                    uint32_t low;
                    if (!hex4(low)) return false;
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                        break;
                    }
                    i = next;  // the next escape stands on its own
                }
                if (unit >= 0xD800 && unit <= 0xDFFF) decodable = false;
                else appendUtf8(out, unit);
                break;
            }
            default: return false;
            }
        }
        if (text) *text = decodable ? std::optional<std::string>(out) : std::nullopt;
        return true;
    }

    bool digits()
    {
        size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
        return i > start;
    }

    bool number()
    {
        take('-');
        if (take('0')) {
            // No more digits: JSON has no leading zeros.
        } else if (i < s.size() && s[i] >= '1' && s[i] <= '9') {
            digits();
        } else {
            return false;
        }
        if (take('.') && !digits()) return false;
        if (take('e') || take('E')) {
            if (!take('+')) take('-');
            if (!digits()) return false;
        }
        return true;
    }

    // An object's members, each value read by member(key) (key absent when
    // it holds a lone surrogate); `minified` gets the object without white space.
    template <class Member>
    bool object(std::string* minified, Member member)
    {
        if (++depth > maxDepth) {
            tooDeep = true;
            return false;
        }
        if (!take('{')) return false;
        if (minified) *minified += '{';
        space();
        if (!peek('}')) {
            for (;;) {
                space();
                size_t start = i;
                std::optional<std::string> key;
                if (!string(&key)) return false;
                if (minified) *minified += std::string(s.substr(start, i - start)) + ':';
                space();
                if (!take(':') || !member(key)) return false;
                space();
                if (!take(',')) break;
                if (minified) *minified += ',';
            }
        }
        if (!take('}')) return false;
        if (minified) *minified += '}';
        depth--;
        return true;
    }

    // Any value, with the white space before it; `minified` gets it without white space.
    bool value(std::string* minified)
    {
        space();
        if (i >= s.size()) return false;
        size_t start = i;
        bool ok;
        if (s[i] == '{') {
            return object(minified, [&](const std::optional<std::string>&) { return value(minified); });
        } else if (s[i] == '[') {
            if (++depth > maxDepth) {
                tooDeep = true;
                return false;
            }
            i++;
            if (minified) *minified += '[';
            space();
            if (!peek(']')) {
                for (;;) {
                    if (!value(minified)) return false;
                    space();
                    if (!take(',')) break;
                    if (minified) *minified += ',';
                }
            }
            if (!take(']')) return false;
            if (minified) *minified += ']';
            depth--;
            return true;
        } else if (s[i] == '"') {
            ok = string(nullptr);
        } else if (s[i] == 't') {
            ok = word("true");
        } else if (s[i] == 'f') {
            ok = word("false");
        } else if (s[i] == 'n') {
            ok = word("null");
        } else {
            ok = number();
        }
        if (ok && minified) *minified += s.substr(start, i - start);
        return ok;
    }
};

// The key parseMessage gives a decoded string id: the canonical spelling.
inline std::string stringKey(const std::string& text)
{
    std::string key = "{\"id\":";
    appendJsonString(key, text);
    return key + "}";
}

// Reads one line the way parseMessage must: a single object, members read
// in order.
inline Expected read(std::string_view line)
{
    Reader r(line);
    Expected e;
    Message& m = e.message;
    int ids = 0, methods = 0, params = 0, versions = 0, requestIds = 0;
    r.space();
    bool ok = r.peek('{') && r.object(nullptr, [&](const std::optional<std::string>& key) {
        if (key == "id") {
            ids++;
            m.hasId = true;
            m.id.clear();
            r.space();
            if (r.peek('"')) {
                size_t start = r.i;
                std::optional<std::string> text;
                if (!r.string(&text)) return false;
                m.id = line.substr(start, r.i - start);
                // A string without a text (a lone surrogate) keys as written.
                m.idKey = text ? stringKey(*text) : "{\"id\":" + m.id + "}";
                return true;
            }
            if (!r.value(&m.id)) return false;
            m.idKey = "{\"id\":" + m.id + "}";
            return true;
        }
        if (key == "method") {
            methods++;
            m.hasMethod = true;
            r.space();
            m.methodIsText = r.peek('"');
            m.method.clear();
            if (!m.methodIsText) return r.value(nullptr);
            size_t start = r.i;
            std::optional<std::string> text;
            if (!r.string(&text)) return false;
            // A method without a text keeps its literal, which names no method.
            m.method = text ? *text : std::string(line.substr(start, r.i - start));
            return true;
        }
        if (key == "params") {
            params++;
            m.protocolVersion.reset();
            m.carriesProtocolVersion = false;
            e.requestIdKey.reset();
            r.space();
            if (!r.peek('{')) return r.value(nullptr);
            return r.object(nullptr, [&](const std::optional<std::string>& inner) {
                r.space();
                if (inner == "requestId") {
                    // Any value names a request, keyed as an id is: a
                    // string by its text, anything else minified.
                    requestIds++;
                    size_t start = r.i;
                    std::optional<std::string> text;
                    std::string id;
                    if (r.peek('"')) {
                        if (!r.string(&text)) return false;
                        id = line.substr(start, r.i - start);
                    } else if (!r.value(&id)) {
                        return false;
                    }
                    e.requestIdKey = text ? stringKey(*text) : "{\"id\":" + id + "}";
                    return true;
                }
                if (inner == "_meta" && r.peek('{')) {
                    return r.object(nullptr, [&](const std::optional<std::string>& name) {
                        if (name == "io.modelcontextprotocol/protocolVersion") m.carriesProtocolVersion = true;
                        r.space();
                        return r.value(nullptr);
                    });
                }
                if (inner != "protocolVersion" || !r.peek('"')) return r.value(nullptr);
                versions++;
                std::optional<std::string> text;
                if (!r.string(&text)) return false;
                m.protocolVersion = text;
                return true;
            });
        }
        return r.value(nullptr);
    });
    r.space();
    e.valid = ok && r.i == line.size();
    e.tooDeep = r.tooDeep;
    e.fieldsKnown = ids <= 1 && methods <= 1 && params <= 1 && versions <= 1 && requestIds <= 1;
    return e;
}

}  // namespace reference
