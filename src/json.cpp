// The JSON layer. A line is checked against the strict JSON grammar by a
// small scanner of our own that keeps its nesting on a bit stack instead of
// the call stack, so no line, however deep, can exhaust a thread's stack;
// on the way it picks out the few top-level members the helper needs.
// Replies are written by hand from fixed templates, which is all the helper
// ever sends.
#include "json.h"

#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__AVX2__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace {

// The scanning steps below are inlined into the loops that use them: a
// typical message is a few dozen short tokens, and calls would cost more
// than the scanning itself.

// Open containers of the value being checked beyond the innermost 64, one
// bit each (1: object), in words of 64 levels. Thread-local because the main
// thread and every reader check lines at once; only lines nested deeper
// than 64 levels touch it.
thread_local std::vector<uint64_t> nesting;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The unread part of a line. Every scanning function takes the cursor and
// returns false, leaving it anywhere, when the text is not valid JSON there.
struct Cursor {
    const char* at;
    const char* end;
    const char* begin;  // the start of the line
    // Set where the bytes run on past the line, into the next ones: a line
    // feed then ends the line, as the end of the bytes would, instead of
    // being white space. Nothing else can take a line feed, so the line is
    // read exactly as it would be cut off there.
    bool feedEnds = false;
#if defined(__SSE2__)
    // What ends a plain run inside a string (see stopsRun), made once a line
    // rather than once a string: scanning reads them where they lie.
    __m128i flip = _mm_set1_epi8(2), past = _mm_set1_epi8(0x21), backslash = _mm_set1_epi8('\\');
#endif
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skipSpace(Cursor& c)
{
    while (c.at < c.end && isSpace(*c.at) && !(c.feedEnds && *c.at == '\n')) c.at++;
}

// Most lines are minified: white space is rarely there, and one test says so.
[[gnu::always_inline]] inline void skipAnySpace(Cursor& c)
{
    if (c.at < c.end && static_cast<unsigned char>(*c.at) <= ' ') skipSpace(c);
}

[[gnu::always_inline]] inline bool take(Cursor& c, char expected)
{
    if (c.at == c.end || *c.at != expected) return false;
    c.at++;
    return true;
}

// A string's plain run ends at a quote, a backslash, a control byte (the
// line feed among them: a line never holds one) or a byte of 0x80 or more,
// whose UTF-8 sequence is checked where it stands. So one look at each byte
// both scans the string and checks its UTF-8, and a line that parses is
// known to be valid UTF-8: outside strings the grammar takes ASCII alone.
// Three of the four kinds are one signed comparison: 0x21 > (byte ^ 2)
// holds for the control bytes (still below 0x20), the quote (0x22 ^ 2 is
// 0x20) and every byte of 0x80 or more (negative), and for nothing else.
[[gnu::always_inline]] inline bool stopsRun(unsigned char byte)
{
    return int8_t(byte ^ 2) < 0x21 || byte == '\\';
}

#if defined(__AVX2__)
// The bytes from `at` (at least 64 of them) that end a plain run, 64 at a
// time: the rest of a long string once its first sixteen bytes held no
// end. `end` when none of the 64-byte blocks holds one.
const char* longStringStop(const char* at, const char* end)
{
    __m256i flip = _mm256_set1_epi8(2), past = _mm256_set1_epi8(0x21), backslash = _mm256_set1_epi8('\\');
    // Hidden from the compiler, which would otherwise rewrite the one
    // signed comparison as two steps (a minimum and an equality).
    asm("" : "+x"(past));
    auto stops = [&](__m256i bytes) {
        return _mm256_or_si256(_mm256_cmpgt_epi8(past, _mm256_xor_si256(bytes, flip)),
                               _mm256_cmpeq_epi8(bytes, backslash));
    };
    auto stopIn64 = [&](const char* from) -> const char* {
        __m256i low = stops(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from)));
        __m256i high = stops(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 32)));
        __m256i any = _mm256_or_si256(low, high);
        if (_mm256_testz_si256(any, any)) return nullptr;
        uint64_t mask = uint32_t(_mm256_movemask_epi8(low)) | uint64_t(uint32_t(_mm256_movemask_epi8(high))) << 32;
        return from + __builtin_ctzll(mask);
    };
    // Many strings end within the first 64 bytes: one step for those.
    if (const char* stop = stopIn64(at)) return stop;
    at += 64;
    // Then 128 bytes a step while none ends the run, and 64 to find which
    // does: the loop's own bookkeeping is a good part of its cost, so it
    // compares with a bound worked out once.
    if (end - at >= 128) {
        for (const char* last = end - 128; at <= last; at += 128) {
            __m256i first = _mm256_or_si256(stops(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at))),
                                            stops(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 32))));
            __m256i second = _mm256_or_si256(stops(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 64))),
                                             stops(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 96))));
            __m256i any = _mm256_or_si256(first, second);
            if (!_mm256_testz_si256(any, any)) break;
        }
    }
    for (; end - at >= 64; at += 64)
        if (const char* stop = stopIn64(at)) return stop;
    return at;
}
#elif defined(__ARM_NEON)
// Which of sixteen bytes end a plain run, four bits a byte (NEON has no
// byte mask: the narrowing shift is the usual stand-in).
[[gnu::always_inline]] inline uint64_t runStops(const char* at)
{
    uint8x16_t bytes = vld1q_u8(reinterpret_cast<const uint8_t*>(at));
    uint8x16_t low = vcltq_s8(veorq_s8(vreinterpretq_s8_u8(bytes), vdupq_n_s8(2)), vdupq_n_s8(0x21));
    uint8x16_t stop = vorrq_u8(low, vceqq_u8(bytes, vdupq_n_u8('\\')));
    return vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(stop), 4)), 0);
}
#endif

// The first byte from `at` that ends a plain run (see stopsRun); `end` when
// there is none. Long string values (file contents, base64) are most of the
// bytes of a large line, so this runs sixteen bytes at a time where it can.
[[gnu::always_inline]] inline const char* stringStop(const Cursor& c, const char* at)
{
    const char* end = c.end;
#if defined(__SSE2__)
    auto stopBytes = [&](const char* from) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        return _mm_or_si128(_mm_cmplt_epi8(_mm_xor_si128(bytes, c.flip), c.past), _mm_cmpeq_epi8(bytes, c.backslash));
    };
    auto stopMask = [&](const char* from) { return _mm_movemask_epi8(stopBytes(from)); };
    if (end - at >= 16) {
        if (int mask = stopMask(at)) return at + __builtin_ctz(unsigned(mask));
        at += 16;
        // A string that goes on past sixteen bytes is likely long: wider steps.
#if defined(__AVX2__)
        if (end - at >= 64) at = longStringStop(at, end);
#else
        for (; end - at >= 64; at += 64) {
            __m128i any = _mm_or_si128(_mm_or_si128(stopBytes(at), stopBytes(at + 16)),
                                       _mm_or_si128(stopBytes(at + 32), stopBytes(at + 48)));
            if (_mm_movemask_epi8(any) != 0) break;  // the loop below finds which byte
        }
#endif
    }
    for (; end - at >= 16; at += 16)
        if (int mask = stopMask(at)) return at + __builtin_ctz(unsigned(mask));
    // Fewer than sixteen bytes are left: look at the line's last sixteen,
    // ignoring those before `at`, rather than byte by byte.
    if (at < end && end - c.begin >= 16) {
        unsigned mask = unsigned(stopMask(end - 16)) >> (16 - (end - at));
        return mask ? at + __builtin_ctz(mask) : end;
    }
#elif defined(__ARM_NEON)
    // Long strings: 64 bytes a step while none ends the run.
    for (; end - at >= 64; at += 64)
        if ((runStops(at) | runStops(at + 16) | runStops(at + 32) | runStops(at + 48)) != 0) break;
    for (; end - at >= 16; at += 16)
        if (uint64_t stops = runStops(at)) return at + (__builtin_ctzll(stops) >> 2);
    if (at < end && end - c.begin >= 16) {
        uint64_t stops = runStops(end - 16) >> (4 * (16 - (end - at)));
        return stops ? at + (__builtin_ctzll(stops) >> 2) : end;
    }
#endif
    for (; at < end; at++)
        if (stopsRun(static_cast<unsigned char>(*at))) return at;
    return end;
}

// How many bytes from `at` (a byte of 0x80 or more) form a well-formed
// UTF-8 sequence; 0 when they do not, with `good` set to the length of the
// maximal ill-formed subpart, which repair replaces by one U+FFFD.
inline size_t sequenceLength(const char* at, const char* end, size_t& good)
{
    unsigned char b = static_cast<unsigned char>(*at);
    // Length of the sequence a lead byte starts, and the range its second
    // byte must lie in (which rules out overlongs, surrogates and code
    // points above U+10FFFF).
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) length = 2;
    else if (b == 0xE0) length = 3, low = 0xA0;
    else if (b == 0xED) length = 3, high = 0x9F;
    else if (b >= 0xE1 && b <= 0xEF) length = 3;
    else if (b == 0xF0) length = 4, low = 0x90;
    else if (b == 0xF4) length = 4, high = 0x8F;
    else if (b >= 0xF1 && b <= 0xF3) length = 4;
    good = 1;  // bytes of the sequence that are fine so far
    while (length != 0 && good < length && at + good < end) {
        unsigned char c = static_cast<unsigned char>(at[good]);
        unsigned char lo = good == 1 ? low : 0x80, hi = good == 1 ? high : 0xBF;
        if (c < lo || c > hi) break;
        good++;
    }
    return length != 0 && good == length ? length : 0;
}

// Steps over the well-formed UTF-8 sequences from the cursor (on a byte of
// 0x80 or more) that follow one another, as in text that is not mostly
// ASCII; false at an ill-formed one.
bool skipSequences(Cursor& c)
{
    do {
        size_t good;
        size_t length = sequenceLength(c.at, c.end, good);
        if (length == 0) return false;
        c.at += length;
    } while (c.at < c.end && static_cast<unsigned char>(*c.at) >= 0x80);
    return true;
}

// Scans a string literal whose opening quote the cursor is on; `body` gets
// the text between the quotes and `escaped` whether it holds any escape.
// Its UTF-8 is checked on the way. Lone surrogate escapes
// ("\udc00") are accepted: the grammar allows them and JavaScript clients
// write them for broken strings.
[[gnu::always_inline]] inline bool scanString(Cursor& c, std::string_view* body = nullptr, bool* escaped = nullptr)
{
    const char* start = ++c.at;
    bool anyEscape = false;
    for (;;) {
        c.at = stringStop(c, c.at);
        if (c.at == c.end) return false;
        if (*c.at == '"') break;
        if (static_cast<unsigned char>(*c.at) >= 0x80) {
            if (!skipSequences(c)) return false;
            continue;
        }
        if (*c.at != '\\') return false;  // a control byte
        anyEscape = true;
        if (c.end - c.at < 2) return false;
        char kind = c.at[1];
        if (kind == 'u') {
            if (c.end - c.at < 6 || !isHexDigit(c.at[2]) || !isHexDigit(c.at[3]) || !isHexDigit(c.at[4]) ||
                !isHexDigit(c.at[5]))
                return false;
            c.at += 6;
        } else if (kind == '"' || kind == '\\' || kind == '/' || kind == 'b' || kind == 'f' || kind == 'n' ||
                   kind == 'r' || kind == 't') {
            c.at += 2;
        } else {
            return false;
        }
    }
    if (body) *body = std::string_view(start, size_t(c.at - start));
    if (escaped) *escaped = anyEscape;
    c.at++;
    return true;
}

// Scans a number. We check the grammar ourselves and never convert: numbers
// no double or integer can hold (1e400, thirty digits) must still travel as ids.
[[gnu::always_inline]] inline bool scanNumber(Cursor& c)
{
    take(c, '-');
    if (c.at == c.end || !isDigit(*c.at)) return false;
    if (*c.at == '0') {
        c.at++;
    } else {
        while (c.at < c.end && isDigit(*c.at)) c.at++;
    }
    if (c.at < c.end && *c.at == '.') {
        c.at++;
        if (c.at == c.end || !isDigit(*c.at)) return false;
        while (c.at < c.end && isDigit(*c.at)) c.at++;
    }
    if (c.at < c.end && (*c.at == 'e' || *c.at == 'E')) {
        c.at++;
        if (c.at < c.end && (*c.at == '+' || *c.at == '-')) c.at++;
        if (c.at == c.end || !isDigit(*c.at)) return false;
        while (c.at < c.end && isDigit(*c.at)) c.at++;
    }
    return true;
}

[[gnu::always_inline]] inline bool scanWord(Cursor& c, std::string_view word)
{
    if (size_t(c.end - c.at) < word.size() || memcmp(c.at, word.data(), word.size()) != 0) return false;
    c.at += word.size();
    return true;
}

// A scalar: string, number, true, false or null.
[[gnu::always_inline]] inline bool scanScalar(Cursor& c)
{
    switch (*c.at) {
    case '"': return scanString(c);
    case 't': return scanWord(c, "true");
    case 'f': return scanWord(c, "false");
    case 'n': return scanWord(c, "null");
    default: return scanNumber(c);
    }
}

// Steps over `expected`, and over white space before it only where the
// line has some: in a minified line the byte is simply there.
[[gnu::always_inline]] inline bool takeAfterSpace(Cursor& c, char expected)
{
    if (c.at < c.end && *c.at == expected) {
        c.at++;
        return true;
    }
    skipAnySpace(c);
    return take(c, expected);
}

// Scans `"key" :` up to the member's value.
[[gnu::always_inline]] inline bool scanKey(Cursor& c, std::string_view* body = nullptr, bool* escaped = nullptr)
{
    if (c.at == c.end || *c.at != '"') {
        skipAnySpace(c);
        if (c.at == c.end || *c.at != '"') return false;
    }
    if (!scanString(c, body, escaped) || !takeAfterSpace(c, ':')) return false;
    skipAnySpace(c);
    return c.at < c.end;
}

// Scans one value of any kind and depth, the cursor on its first byte.
// Containers are tracked on `nesting`, never by recursion.
bool scanValue(Cursor& c)
{
    if (*c.at != '{' && *c.at != '[') return scanScalar(c);
    // The innermost 64 levels live in `shallow`; `nesting` holds the levels
    // below them, so ordinary lines never touch memory for their nesting.
    size_t depth = 0;
    uint64_t shallow = 0;
    auto push = [&](bool isObject) {
        if (depth >= 64 && depth % 64 == 0) {
            if (depth / 64 > nesting.size()) nesting.resize(depth / 64);
            nesting[depth / 64 - 1] = shallow;
        }
        shallow = shallow << 1 | uint64_t(isObject);
        depth++;
    };
    auto pop = [&] {
        depth--;
        shallow >>= 1;
        if (depth >= 64 && depth % 64 == 0) shallow = nesting[depth / 64 - 1];
    };
    auto innermostIsObject = [&] { return (shallow & 1) != 0; };
    for (;;) {
        // At the start of a value.
        if (c.at == c.end) return false;
        if (*c.at == '{' || *c.at == '[') {
            bool isObject = *c.at == '{';
            c.at++;
            skipAnySpace(c);
            if (c.at < c.end && *c.at == (isObject ? '}' : ']')) {
                c.at++;  // empty: a complete value
            } else {
                push(isObject);
                if (isObject && !scanKey(c)) return false;
                continue;
            }
        } else if (!scanScalar(c)) {
            return false;
        }
        // After a complete value: close containers until one goes on.
        for (;;) {
            if (depth == 0) return true;
            bool isObject = innermostIsObject();
            if (takeAfterSpace(c, ',')) {
                if (isObject && !scanKey(c)) return false;
                if (!isObject) skipAnySpace(c);
                break;
            }
            if (!take(c, isObject ? '}' : ']')) return false;
            pop();
        }
    }
}

// Scans one value of any kind, as scanValue does, but a scalar (most member
// values are) without the call.
[[gnu::always_inline]] inline bool scanMemberValue(Cursor& c)
{
    return *c.at != '{' && *c.at != '[' ? scanScalar(c) : scanValue(c);
}

// Decodes the body of a valid string literal into `out`; false when it
// holds a lone surrogate, which no UTF-8 text can carry.
bool decodeString(std::string_view body, std::string& out)
{
    out.clear();
    auto hex4 = [](const char* p) {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++) {
            char h = p[i];
            v = v << 4 | uint32_t(isDigit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
        }
        return v;
    };
    for (size_t i = 0; i < body.size();) {
        size_t slash = body.find('\\', i);
        if (slash == std::string_view::npos) slash = body.size();
        out.append(body, i, slash - i);
        if (slash == body.size()) break;
        char kind = body[slash + 1];
        i = slash + 2;
        if (kind != 'u') {
            static const char from[] = "\"\\/bfnrt", to[] = "\"\\/\b\f\n\r\t";
            out += to[strchr(from, kind) - from];
            continue;
        }
        uint32_t code = hex4(body.data() + i);
        i += 4;
        if (code >= 0xDC00 && code <= 0xDFFF) return false;
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (i + 6 > body.size() || body[i] != '\\' || body[i + 1] != 'u') return false;
            uint32_t low = hex4(body.data() + i + 2);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
        }
        if (code < 0x80) {
            out += char(code);
        } else if (code < 0x800) {
            out += char(0xC0 | code >> 6);
            out += char(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += char(0xE0 | code >> 12);
            out += char(0x80 | ((code >> 6) & 0x3F));
            out += char(0x80 | (code & 0x3F));
        } else {
            out += char(0xF0 | code >> 18);
            out += char(0x80 | ((code >> 12) & 0x3F));
            out += char(0x80 | ((code >> 6) & 0x3F));
            out += char(0x80 | (code & 0x3F));
        }
    }
    return true;
}

// A member's name as text: the body itself when it has no escapes, else
// decoded into `scratch`. A name with a lone surrogate is no name we look
// for, and comes back empty-handed as absent.
std::optional<std::string_view> memberName(std::string_view body, bool escaped, std::string& scratch)
{
    if (!escaped) return body;
    if (!decodeString(body, scratch)) return std::nullopt;
    return std::string_view(scratch);
}

// `text` without white space outside its strings (the text is valid JSON).
std::string minified(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    bool inString = false;
    for (size_t i = 0; i < text.size(); i++) {
        char ch = text[i];
        if (inString) {
            out += ch;
            if (ch == '\\') out += text[++i];
            else if (ch == '"') inString = false;
        } else if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r') {
            out += ch;
            inString = ch == '"';
        }
    }
    return out;
}

// Reads the "id" value into `message`.
bool readId(Cursor& c, Message& message)
{
    const char* start = c.at;
    bool isString = *c.at == '"';
    std::string_view body;
    bool escaped = false;
    if (isString ? !scanString(c, &body, &escaped) : !scanMemberValue(c)) return false;
    std::string_view raw(start, size_t(c.at - start));
    message.hasId = true;
    // Appended to emptied strings, not assigned: that copies a short id
    // with less work, and an object may name "id" twice (the last counts).
    message.id.clear();
    message.idKey.clear();
    if (*start == '{' || *start == '[') message.id = minified(raw);
    else message.id.append(raw);
    // Two spellings of one string ("\u0041" and "A") must find the same
    // entry, so the key holds the string re-escaped canonically; a string
    // with a lone surrogate cannot be decoded and keys as written.
    std::string text;
    if (isString && escaped && decodeString(body, text)) {
        message.idKey.assign("{\"id\":");
        appendJsonString(message.idKey, text);
        message.idKey += '}';
        return true;
    }
    // The usual case: the id as written.
    message.idKey.append("{\"id\":", 6).append(message.id).push_back('}');
    return true;
}

// Reads the "method" value into `message`.
bool readMethod(Cursor& c, Message& message)
{
    message.hasMethod = true;
    message.methodIsText = *c.at == '"';
    message.method.clear();
    if (!message.methodIsText) return scanValue(c);
    const char* start = c.at;
    std::string_view body;
    bool escaped = false;
    if (!scanString(c, &body, &escaped)) return false;
    // A method that cannot be decoded matches no name we know: keep it as written.
    if (!escaped) message.method.append(body);
    else if (!decodeString(body, message.method)) message.method.assign(start, size_t(c.at - start));
    return true;
}

// Reads the members of the object whose opening brace the cursor is on:
// `each(name, c)` reads a member's value, the cursor on its first byte, and
// says whether it was valid. A name is absent when it holds a lone
// surrogate, which makes it no name we look for.
template <typename Each>
bool readMoreMembers(Cursor& c, Each each);

template <typename Each>
bool readMembers(Cursor& c, Each each)
{
    c.at++;
    skipAnySpace(c);
    if (take(c, '}')) return true;
    return readMoreMembers(c, each);
}

// Reads the members from the one whose name the cursor is on (or white
// space before it) to the object's closing brace, as readMembers does.
template <typename Each>
bool readMoreMembers(Cursor& c, Each each)
{
    std::string scratch;
    for (;;) {
        std::string_view body;
        bool escaped = false;
        if (!scanKey(c, &body, &escaped) || !each(memberName(body, escaped, scratch), c)) return false;
        if (takeAfterSpace(c, ',')) continue;
        return take(c, '}');
    }
}

// Reads params.protocolVersion while checking the rest of "params".
bool readParams(Cursor& c, Message& message)
{
    message.protocolVersion.reset();
    if (*c.at != '{') return scanValue(c);
    return readMembers(c, [&](std::optional<std::string_view> name, Cursor& c) {
        if (name != "protocolVersion" || *c.at != '"') return scanMemberValue(c);
        std::string_view value;
        bool escaped = false;
        if (!scanString(c, &value, &escaped)) return false;
        std::string text;
        if (!escaped) message.protocolVersion = std::string(value);
        else if (decodeString(value, text)) message.protocolVersion = std::move(text);
        else message.protocolVersion.reset();
        return true;
    });
}

// Reads the JSON object that `bytes` begin with into `message`: where it
// ends, the white space after it included; null when the bytes do not begin
// with a valid JSON object. With `feedEnds`, the object must end before the
// first line feed.
const char* readMessage(std::string_view bytes, Message& message, bool feedEnds)
{
    Cursor c{bytes.data(), bytes.data() + bytes.size(), bytes.data()};
    c.feedEnds = feedEnds;
    auto each = [&](std::optional<std::string_view> name, Cursor& c) {
        return name == "id"       ? readId(c, message)
               : name == "method" ? readMethod(c, message)
               : name == "params" ? readParams(c, message)
                                  : scanMemberValue(c);
    };
    // Nearly every line opens with this member, written just so: one
    // comparison takes it, and its comma, whole.
    const std::string_view usualStart = R"({"jsonrpc":"2.0",)";
    bool valid;
    if (bytes.size() > usualStart.size() && memcmp(bytes.data(), usualStart.data(), usualStart.size()) == 0) {
        c.at += usualStart.size();
        valid = readMoreMembers(c, each);
    } else {
        skipAnySpace(c);
        if (c.at == c.end || *c.at != '{') return nullptr;
        valid = readMembers(c, each);
    }
    skipAnySpace(c);
    return valid ? c.at : nullptr;
}

// Empties `into` for a new message, keeping the memory of its strings.
void clearMessage(std::optional<Message>& into)
{
    if (!into) {
        into.emplace();
        return;
    }
    Message& message = *into;
    message.hasId = message.hasMethod = message.methodIsText = false;
    message.id.clear();
    message.idKey.clear();
    message.method.clear();
    message.protocolVersion.reset();
}

// A line nested millions deep leaves a large nesting stack behind: let it go.
void trimNesting()
{
    if (nesting.size() > 4096) std::vector<uint64_t>().swap(nesting);
}

}  // namespace

bool parseMessage(std::string_view line, std::optional<Message>& into)
{
    clearMessage(into);
    if (readMessage(line, *into, false) != line.data() + line.size()) into.reset();
    trimNesting();
    return into.has_value();
}

std::optional<size_t> parseLineAt(std::string_view bytes, std::optional<Message>& into)
{
    clearMessage(into);
    const char* end = readMessage(bytes, *into, true);
    trimNesting();
    if (end && end < bytes.data() + bytes.size() && *end == '\n') return size_t(end - bytes.data());
    into.reset();
    return std::nullopt;
}

std::optional<Message> parseMessage(std::string_view line)
{
    // One result, filled where it is returned: a Message is several strings to move.
    std::optional<Message> result;
    parseMessage(line, result);
    return result;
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

namespace {

// The first byte from `at` that is not ASCII; `end` when there is none. Text
// is mostly ASCII, so this is where checking UTF-8 spends its time: whole
// blocks at once where the processor allows. (Lines that parse never come
// here: the string scan checks their UTF-8.)
const char* skipAscii(const char* at, const char* end)
{
#if defined(__AVX2__)
    for (; end - at >= 64; at += 64) {
        __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
        __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 32));
        if (_mm256_movemask_epi8(_mm256_or_si256(low, high)) != 0) break;
    }
#endif
#if defined(__SSE2__)
    for (; end - at >= 16; at += 16)
        if (int mask = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at))))
            return at + __builtin_ctz(unsigned(mask));
#elif defined(__ARM_NEON)
    for (; end - at >= 16; at += 16)
        if (vmaxvq_u8(vld1q_u8(reinterpret_cast<const uint8_t*>(at))) >= 0x80) break;
#endif
    while (at < end && static_cast<unsigned char>(*at) < 0x80) at++;
    return at;
}

}  // namespace

bool isValidUtf8(std::string_view bytes)
{
    const char* end = bytes.data() + bytes.size();
    for (const char* at = skipAscii(bytes.data(), end); at < end; at = skipAscii(at, end)) {
        size_t good;
        size_t length = sequenceLength(at, end, good);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

std::string repairUtf8(std::string_view bytes)
{
    static const char replacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size() + 16);
    const char* end = bytes.data() + bytes.size();
    const char* at = bytes.data();
    while (at < end) {
        const char* ascii = at;
        at = skipAscii(at, end);
        out.append(ascii, size_t(at - ascii));
        if (at == end) break;
        size_t good;
        size_t length = sequenceLength(at, end, good);
        if (length != 0) out.append(at, length);
        else out += replacement;  // one per maximal ill-formed subpart
        at += good;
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
        // The bits the padding drops must be zero: otherwise one byte string
        // would have several spellings, and only one is the encoding.
        if (padding > 0 && (v & ((1u << (8 * padding)) - 1)) != 0) return std::nullopt;
        out += char(v >> 16);
        if (padding < 2) out += char((v >> 8) & 255);
        if (padding < 1) out += char(v & 255);
    }
    return out;
}
