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

// The scanning steps below are inlined into the one loop that reads a
// line: a typical message is a few dozen short tokens, and calls (or a
// cursor kept in memory between them) would cost more than the scanning.

// Open containers of the value being checked beyond the innermost 64, one
// bit each (1: object), in words of 64 levels. Thread-local because the main
// thread and every reader check lines at once; only lines nested deeper
// than 64 levels touch it.
thread_local std::vector<uint64_t> nesting;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first byte from `at` that is not white space. With `feedEnds` the
// bytes run on past the line, into the next ones: a line feed then ends the
// line, as the end of the bytes would, instead of being white space.
// Nothing else can take a line feed, so the line is read exactly as it
// would be cut off there.
[[gnu::noinline]] const char* skipSpace(const char* at, const char* end, bool feedEnds)
{
    while (at < end && isSpace(*at) && !(feedEnds && *at == '\n')) at++;
    return at;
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
// The first byte from `at` (at least 64 bytes) that ends a plain run,
// looked for 64 bytes at a time: the rest of a long string once its first
// sixteen bytes held no end. Where fewer than 64 bytes are left when no
// 64-byte block holds one.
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

// What ends a plain run (see stopsRun), as sixteen-byte constants. They
// are read from memory where they are used, folded into the comparisons:
// where the compiler can see their values, it rebuilds them in registers
// before every string instead, or spills them to the stack.
struct alignas(16) RunStopBytes {
    uint8_t flip[16], past[16], backslash[16];
};
constexpr RunStopBytes makeRunStopBytes()
{
    RunStopBytes bytes{};
    for (int i = 0; i < 16; i++) bytes.flip[i] = 2, bytes.past[i] = 0x21, bytes.backslash[i] = '\\';
    return bytes;
}
const RunStopBytes runStopBytes = makeRunStopBytes();
using RunStops = const RunStopBytes*;

// runStopBytes, its address hidden from the optimizer (see above): taken
// once a line.
[[gnu::always_inline]] inline RunStops runStopConstants()
{
    RunStops k = &runStopBytes;
    asm("" : "+r"(k));
    return k;
}

#if defined(__SSE2__)
// Which of the sixteen bytes at `from` end a plain run, as a byte mask.
[[gnu::always_inline]] inline __m128i runStopBytesAt(const char* from, RunStops k)
{
    auto constant = [](const uint8_t* bytes) { return *reinterpret_cast<const __m128i*>(bytes); };
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    return _mm_or_si128(_mm_cmplt_epi8(_mm_xor_si128(bytes, constant(k->flip)), constant(k->past)),
                        _mm_cmpeq_epi8(bytes, constant(k->backslash)));
}
#endif

// The first byte from `at` that ends a plain run (see stopsRun); `end` when
// there is none. Long string values (file contents, base64) are most of the
// bytes of a large line, so this runs sixteen bytes at a time where it can.
// `begin` is the start of the line: the bytes before `at` down to it may be
// read, never written.
[[gnu::always_inline]] inline const char* stringStop(const char* at, [[maybe_unused]] const char* begin,
                                                    const char* end, [[maybe_unused]] RunStops k)
{
#if defined(__SSE2__)
    auto stopBytes = [&](const char* from) { return runStopBytesAt(from, k); };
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
    if (at < end && end - begin >= 16) {
        unsigned mask = unsigned(stopMask(end - 16)) >> (16 - (end - at));
        return mask ? at + __builtin_ctz(mask) : end;
    }
#elif defined(__ARM_NEON)
    // Long strings: 64 bytes a step while none ends the run.
    for (; end - at >= 64; at += 64)
        if ((runStops(at) | runStops(at + 16) | runStops(at + 32) | runStops(at + 48)) != 0) break;
    for (; end - at >= 16; at += 16)
        if (uint64_t stops = runStops(at)) return at + (__builtin_ctzll(stops) >> 2);
    if (at < end && end - begin >= 16) {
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

// Steps over the well-formed UTF-8 sequences from `at` (a byte of 0x80 or
// more) that follow one another, as in text that is not mostly ASCII: the
// byte after them; null at an ill-formed one.
const char* skipSequences(const char* at, const char* end)
{
    do {
        size_t good;
        size_t length = sequenceLength(at, end, good);
        if (length == 0) return nullptr;
        at += length;
    } while (at < end && static_cast<unsigned char>(*at) >= 0x80);
    return at;
}

// Steps over the escape a backslash at `at` starts: the byte after it; null
// when it is not one the grammar knows. Lone surrogate escapes ("\udc00")
// are accepted: the grammar allows them and JavaScript clients write them
// for broken strings.
const char* skipEscape(const char* at, const char* end)
{
    if (end - at < 2) return nullptr;
    char kind = at[1];
    if (kind == 'u') {
        if (end - at < 6 || !isHexDigit(at[2]) || !isHexDigit(at[3]) || !isHexDigit(at[4]) || !isHexDigit(at[5]))
            return nullptr;
        return at + 6;
    }
    if (kind == '"' || kind == '\\' || kind == '/' || kind == 'b' || kind == 'f' || kind == 'n' || kind == 'r' ||
        kind == 't')
        return at + 2;
    return nullptr;
}

// Scans the string literal whose opening quote `at` is on: the byte after
// its closing quote, `escaped` set when it holds an escape; null when it is
// not a valid string. Its UTF-8 is checked on the way.
[[gnu::always_inline]] inline const char* scanString(const char* at, const char* begin, const char* end,
                                                    [[maybe_unused]] RunStops k, bool& escaped)
{
    // Most strings are short: where sixteen bytes follow the quote, one
    // look finds the end of most, with no other test.
#if defined(__SSE2__) || defined(__ARM_NEON)
    if (end - at > 16) {
#if defined(__SSE2__)
        uint64_t stops = unsigned(_mm_movemask_epi8(runStopBytesAt(at + 1, k)));
        const int bitsPerByte = 1;
#else
        uint64_t stops = runStops(at + 1);
        const int bitsPerByte = 4;
#endif
        if (stops) {
            at += 1 + __builtin_ctzll(stops) / bitsPerByte;
            if (*at == '"') return at + 1;
            goto stop;
        }
        at += 17;
#if defined(__AVX2__)
        // One that goes on past them is likely long: wider steps. They end
        // at the first byte that stops the run, or where too few are left.
        if (end - at >= 64) {
            at = longStringStop(at, end);
            if (at < end && stopsRun(static_cast<unsigned char>(*at))) goto stop;
        }
#endif
    } else {
        at++;
    }
#else
    at++;
#endif
    for (;;) {
        at = stringStop(at, begin, end, k);
#if defined(__SSE2__) || defined(__ARM_NEON)
    stop:  // at a byte that ends a plain run, or at `end`
#endif
        if (at == end) return nullptr;
        if (*at == '"') return at + 1;
        if (static_cast<unsigned char>(*at) >= 0x80) {
            if (!(at = skipSequences(at, end))) return nullptr;
        } else if (*at == '\\') {
            escaped = true;
            if (!(at = skipEscape(at, end))) return nullptr;
        } else {
            return nullptr;  // a control byte
        }
    }
}

// Scans the number `at` is on: the byte after it; null when it is not one.
// We check the grammar ourselves and never convert: numbers no double or
// integer can hold (1e400, thirty digits) must still travel as ids.
[[gnu::always_inline]] inline const char* scanNumber(const char* at, const char* end)
{
    if (*at == '-') at++;
    if (at == end || !isDigit(*at)) return nullptr;
    if (*at == '0') {
        at++;
    } else {
        while (at < end && isDigit(*at)) at++;
    }
    if (at < end && *at == '.') {
        at++;
        if (at == end || !isDigit(*at)) return nullptr;
        while (at < end && isDigit(*at)) at++;
    }
    if (at < end && (*at == 'e' || *at == 'E')) {
        at++;
        if (at < end && (*at == '+' || *at == '-')) at++;
        if (at == end || !isDigit(*at)) return nullptr;
        while (at < end && isDigit(*at)) at++;
    }
    return at;
}

// Steps over `word` (true, false or null) at `at`: the byte after it; null
// when it is not there.
[[gnu::always_inline]] inline const char* scanWord(const char* at, const char* end, std::string_view word)
{
    if (size_t(end - at) < word.size() || memcmp(at, word.data(), word.size()) != 0) return nullptr;
    return at + word.size();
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

// The top-level members the helper reads.
enum class Member : uint8_t { other, id, method, params };

// The member a top-level name is (see also knownTopLevelName). Compared
// with loads of known size, not calls to memcmp: a call here, even where
// seldom taken, costs the loop that reads a line some of its registers.
[[gnu::always_inline]] inline Member topLevelMember(std::string_view name)
{
    auto sixBytesAre = [&](const char* text) {
        uint32_t head, textHead;
        uint16_t tail, textTail;
        memcpy(&head, name.data(), 4);
        memcpy(&textHead, text, 4);
        memcpy(&tail, name.data() + 4, 2);
        memcpy(&textTail, text + 4, 2);
        return head == textHead && tail == textTail;
    };
    if (name.size() == 2) return name[0] == 'i' && name[1] == 'd' ? Member::id : Member::other;
    if (name.size() != 6) return Member::other;
    if (sixBytesAre("method")) return Member::method;
    if (sixBytesAre("params")) return Member::params;
    return Member::other;
}

// The byte after the name at `at` (nine bytes or more) and its colon, when
// it is one of the top-level names most lines hold, written without escapes
// or white space; `member` says which. Null otherwise.
[[gnu::always_inline]] inline const char* knownTopLevelName(const char* at, Member& member)
{
    auto word = [](const char* text) {
        uint64_t value;
        memcpy(&value, text, 8);
        return value;
    };
    if (memcmp(at, "\"id\":", 5) == 0) {
        member = Member::id;
        return at + 5;
    }
    uint64_t first = word(at);
    if (at[8] != ':') return nullptr;
    if (first == word("\"method\"")) member = Member::method;
    else if (first == word("\"params\"")) member = Member::params;
    else if (first == word("\"result\"")) member = Member::other;
    else return nullptr;
    return at + 9;
}

// The name whose body (the text between its quotes) is `body`, decoded
// when `escaped`; absent for a name with a lone surrogate, which is no name
// we look for. Kept out of the loop that reads a line: names are rarely
// escaped.
[[gnu::noinline]] std::optional<std::string> decodedName(std::string_view body)
{
    std::string name;
    if (!decodeString(body, name)) return std::nullopt;
    return name;
}

// The member a name written with escapes is.
Member escapedTopLevelMember(std::string_view body)
{
    auto name = decodedName(body);
    return name ? topLevelMember(*name) : Member::other;
}

// Whether a name (its body; `escaped`: written with escapes) is `wanted`.
// Kept out of the loop that reads a line: names are rarely escaped.
[[gnu::noinline]] bool escapedNameIs(std::string_view body, std::string_view wanted)
{
    auto name = decodedName(body);
    return name && *name == wanted;
}

// Whether a name in "params" is "_meta".
[[gnu::always_inline]] inline bool isMeta(std::string_view body, bool escaped)
{
    if (escaped) return escapedNameIs(body, "_meta");
    return body.size() == 5 && memcmp(body.data(), "_meta", 5) == 0;
}

// Whether a name in "params" is "requestId".
[[gnu::always_inline]] inline bool isRequestId(std::string_view body, bool escaped)
{
    if (escaped) return escapedNameIs(body, "requestId");
    return body.size() == 9 && memcmp(body.data(), "requestId", 9) == 0;
}

// Whether a name in params._meta is the one by which a request names its revision.
[[gnu::always_inline]] inline bool namesProtocolVersion(std::string_view body, bool escaped)
{
    const std::string_view name = "io.modelcontextprotocol/protocolVersion";
    if (escaped) return escapedNameIs(body, name);
    return body == name;
}

// Whether a name is "protocolVersion".
[[gnu::always_inline]] inline bool isProtocolVersion(std::string_view body, bool escaped)
{
    if (escaped) {
        auto name = decodedName(body);
        return name && *name == "protocolVersion";
    }
    return body.size() == 15 && memcmp(body.data(), "protocolVersion", 15) == 0;
}

// The body of the string literal `literal`.
std::string_view stringBody(std::string_view literal) { return literal.substr(1, literal.size() - 2); }

// Makes `text` a copy of `bytes`. Sized, then written over: the strings of
// a reused message mostly keep their size from one line to the next (ids
// count up), and then this is a copy and no more.
void copyInto(std::string& text, std::string_view bytes)
{
    text.resize(bytes.size());
    memcpy(text.data(), bytes.data(), bytes.size());
}

// Makes `key` the id key of an id: `id` is its minified text, `raw` its
// text as written (`escaped`: a string holding an escape).
[[gnu::always_inline]] inline void makeIdKey(std::string_view raw, bool escaped, std::string_view id,
                                             std::string& key)
{
    // Two spellings of one string ("\u0041" and "A") must find the same
    // entry, so the key holds the string re-escaped canonically; a string
    // with a lone surrogate cannot be decoded and keys as written.
    std::string text;
    if (raw[0] == '"' && escaped && decodeString(stringBody(raw), text)) {
        key.assign("{\"id\":");
        appendJsonString(key, text);
        key += '}';
        return;
    }
    // The usual case: the id as written.
    key.resize(id.size() + 7);
    char* at = key.data();
    memcpy(at, "{\"id\":", 6);
    memcpy(at + 6, id.data(), id.size());
    at[6 + id.size()] = '}';
}

// Keeps the "id" value `raw` (`escaped`: a string holding an escape). An
// object may name "id" twice: the last counts.
void keepId(std::string_view raw, bool escaped, Message& message)
{
    message.hasId = true;
    if (raw[0] == '{' || raw[0] == '[') message.id = minified(raw);
    else copyInto(message.id, raw);
    makeIdKey(raw, escaped, message.id, message.idKey);
}

// Keeps the "method" value `raw` (`escaped`: a string holding an escape).
void keepMethod(std::string_view raw, bool escaped, Message& message)
{
    message.hasMethod = true;
    message.methodIsText = raw[0] == '"';
    if (!message.methodIsText) return;  // emptied when the line is read
    // A method that cannot be decoded matches no name we know: keep it as written.
    if (!escaped) copyInto(message.method, stringBody(raw));
    else if (!decodeString(stringBody(raw), message.method)) message.method.assign(raw);
}

// Keeps the string literal `literal` as params.protocolVersion.
void keepProtocolVersion(std::string_view literal, bool escaped, Message& message)
{
    std::string text;
    if (!escaped) message.protocolVersion = std::string(stringBody(literal));
    else if (decodeString(stringBody(literal), text)) message.protocolVersion = std::move(text);
    else message.protocolVersion.reset();
}

// Opens a container on the nesting stack: `depth` open ones, the innermost
// 64 of them bits of `shallow` (1: object), and `nesting` holding the levels
// below those, so ordinary lines never touch memory for their nesting.
[[gnu::always_inline]] inline void push(size_t& depth, uint64_t& shallow, bool isObject)
{
    if (depth >= 64 && depth % 64 == 0) {
        if (depth / 64 > nesting.size()) nesting.resize(depth / 64);
        nesting[depth / 64 - 1] = shallow;
    }
    shallow = shallow << 1 | uint64_t(isObject);
    depth++;
}

// Closes the innermost container that push opened.
[[gnu::always_inline]] inline void pop(size_t& depth, uint64_t& shallow)
{
    depth--;
    shallow >>= 1;
    if (depth >= 64 && depth % 64 == 0) shallow = nesting[depth / 64 - 1];
}

// Steps over white space at `at`, where there is any: most lines are
// minified, and one test says there is none.
[[gnu::always_inline]] inline const char* skipAnySpace(const char* at, const char* end, bool feedEnds)
{
    return at < end && static_cast<unsigned char>(*at) <= ' ' ? skipSpace(at, end, feedEnds) : at;
}

// Steps over `expected` at `at`, or after white space there: the byte
// after it; null when it is not there. In a minified line it simply is.
[[gnu::always_inline]] inline const char* skipPast(const char* at, const char* end, bool feedEnds, char expected)
{
    if (at < end && *at == expected) return at + 1;
    at = skipAnySpace(at, end, feedEnds);
    return at < end && *at == expected ? at + 1 : nullptr;
}

// What a reading of one object looks for. A line is read for its message;
// a cancellation is read once more for the request it names, which costs
// the reading of every other line nothing; params._meta is read on its own,
// when a line has one, so that the loop need not know how deep it is.
enum class Reading : uint8_t { message, cancellation, meta };

template <bool feedEnds, Reading reading>
const char* readMessage(std::string_view bytes, Message& message, std::optional<std::string>* requestIdKey);

// Reads the object params._meta at `at` (before `end`): the byte after it,
// null when it is no valid object; notes in `message` whether it names the
// request's revision.
template <bool feedEnds>
[[gnu::noinline]] const char* readMeta(const char* at, const char* end, Message& message)
{
    return readMessage<feedEnds, Reading::meta>(std::string_view(at, size_t(end - at)), message, nullptr);
}

// Keeps the scalar `raw` (`escaped`: a string holding an escape) as the key
// of the request a cancellation names, made as the keys of ids are.
[[gnu::noinline]] void keepRequestId(std::string_view raw, bool escaped, std::optional<std::string>& key)
{
    key.emplace();
    makeIdKey(raw, escaped, raw, *key);
}

// Reads the JSON object that `bytes` begin with into `message`: where it
// ends, the white space after it included; null when the bytes do not begin
// with a valid JSON object. With `feedEnds`, the object must end before the
// first line feed. `reading` says what is read (see Reading); with
// Reading::cancellation, params.requestId goes into `requestIdKey`, and
// with Reading::meta the object's own names are those of params._meta.
//
// One loop reads every value of the line, however deep, with the cursor
// `at` kept in a register: `value` is at the first byte of a value, `next`
// after a complete one, `name` at a member's name, `knownName` and
// `topLevelValue` after a top-level one. Open containers are bits on a
// stack, never calls. The members the helper reads are noted at their
// names and kept when their values end.
template <bool feedEnds, Reading reading>
const char* readMessage(std::string_view bytes, Message& message, std::optional<std::string>* requestIdKey)
{
    const char* const begin = bytes.data();
    const char* const end = begin + bytes.size();
    const char* at = begin;
    size_t depth = 0;  // open containers (see push)
    uint64_t shallow = 0;
    Member pending = Member::other;  // the top-level member whose value is being read
    const char* pendingStart = nullptr;  // and where that value starts
    size_t readDepth = 1;  // members deeper than this are never read: 2 within a "params" object
    bool escaped = false;  // the last string read holds an escape
    const RunStops k = runStopConstants();

    // Nearly every line opens with this member, written just so, and most
    // go on with the id: a comparison each takes them whole.
    const std::string_view usualStart = R"({"jsonrpc":"2.0",)", usualId = R"("id":)";
    if (reading != Reading::meta && bytes.size() > usualStart.size() + usualId.size() && memcmp(begin, usualStart.data(), usualStart.size()) == 0) {
        at += usualStart.size();
        push(depth, shallow, true);
        if (memcmp(at, usualId.data(), usualId.size()) != 0) goto name;
        at += usualId.size();
        pending = Member::id;
        goto knownName;
    }
    at = skipAnySpace(at, end, feedEnds);
    if (at == end || *at != '{') return nullptr;

value:
    // At the first byte of a value (at < end). Strings first: most values are.
    if (*at == '"') {
        escaped = false;
        if (!(at = scanString(at, begin, end, k, escaped))) return nullptr;
        goto next;
    }
    switch (*at) {
    case '{':
    case '[': {
        bool isObject = *at == '{';
        at = skipAnySpace(at + 1, end, feedEnds);
        if (at < end && *at == (isObject ? '}' : ']')) {
            at++;  // empty: a complete value
            break;
        }
        push(depth, shallow, isObject);
        if (isObject) goto name;
        if (at == end) return nullptr;
        goto value;
    }
    case 't':
        if (!(at = scanWord(at, end, "true"))) return nullptr;
        break;
    case 'f':
        if (!(at = scanWord(at, end, "false"))) return nullptr;
        break;
    case 'n':
        if (!(at = scanWord(at, end, "null"))) return nullptr;
        break;
    default:
        if (!(at = scanNumber(at, end))) return nullptr;
    }

next:
    // After a complete value: keep it if the helper reads it, then go on
    // to the container's next value or close it. (`escaped` is the last
    // string's, which is the value itself when the value is a string: the
    // only case in which keepId and keepMethod look at it.)
    if (pending != Member::other && depth == 1) {
        std::string_view raw(pendingStart, size_t(at - pendingStart));
        if (pending == Member::id) keepId(raw, escaped, message);
        else if (pending == Member::method) keepMethod(raw, escaped, message);
        else readDepth = 1;
        pending = Member::other;
    }
    if (depth == 0) return feedEnds && at < end && *at == '\n' ? at : skipAnySpace(at, end, feedEnds);
    at = skipAnySpace(at, end, feedEnds);
    if (at == end) return nullptr;
    if (*at == ',') {
        at++;
        if (shallow & 1) goto name;
        at = skipAnySpace(at, end, feedEnds);
        if (at == end) return nullptr;
        goto value;
    }
    // The innermost container's closing bracket: ']' or, 0x20 above it, '}'.
    if (*at != char(']' + ((shallow & 1) << 5))) return nullptr;
    at++;
    pop(depth, shallow);
    goto next;

name:
    // At a member's name, or white space before it; on to its value.
    {
        if (at == end || *at != '"') {
            at = skipAnySpace(at, end, feedEnds);
            if (at == end || *at != '"') return nullptr;
        }
        if (reading != Reading::meta && depth == 1 && end - at >= 9) {
            // The names the helper reads, and "result", written just so
            // (as nearly every client writes them) are taken whole, with
            // their colon.
            if (const char* after = knownTopLevelName(at, pending)) {
                at = after;
                goto knownName;
            }
        }
        const char* nameStart = at + 1;
        escaped = false;
        if (!(at = scanString(at, begin, end, k, escaped))) return nullptr;
        std::string_view body(nameStart, size_t(at - 1 - nameStart));
        bool nameEscaped = escaped;
        if (!(at = skipPast(at, end, feedEnds, ':'))) return nullptr;
        at = skipAnySpace(at, end, feedEnds);
        if (at == end) return nullptr;
        if (depth > readDepth) goto value;
        if constexpr (reading == Reading::meta) {
            if (namesProtocolVersion(body, nameEscaped)) message.carriesProtocolVersion = true;
            goto value;
        }
        if (depth == 2) {
            // A member of "params".
            if (*at == '"' && isProtocolVersion(body, nameEscaped)) {
                const char* start = at;
                escaped = false;
                if (!(at = scanString(at, begin, end, k, escaped))) return nullptr;
                keepProtocolVersion(std::string_view(start, size_t(at - start)), escaped, message);
                goto next;
            }
            if (*at == '{' && isMeta(body, nameEscaped)) {
                if (!(at = readMeta<feedEnds>(at, end, message))) return nullptr;
                goto next;
            }
            if constexpr (reading == Reading::cancellation) {
                if (*at != '{' && *at != '[' && isRequestId(body, nameEscaped)) {
                    // A scalar, read here whole; containers name no request.
                    const char* start = at;
                    escaped = false;
                    if (*at == '"') at = scanString(at, begin, end, k, escaped);
                    else if (*at == 't') at = scanWord(at, end, "true");
                    else if (*at == 'f') at = scanWord(at, end, "false");
                    else if (*at == 'n') at = scanWord(at, end, "null");
                    else at = scanNumber(at, end);
                    if (!at) return nullptr;
                    keepRequestId(std::string_view(start, size_t(at - start)), escaped, *requestIdKey);
                    goto next;
                }
            }
            goto value;
        }
        pending = nameEscaped ? escapedTopLevelMember(body) : topLevelMember(body);
        goto topLevelValue;
    }
knownName:
    // After a top-level name taken whole, with its colon: `pending` says which.
    at = skipAnySpace(at, end, feedEnds);
    if (at == end) return nullptr;
topLevelValue:
    // At the value of a top-level member, `pending` says which.
    pendingStart = at;
    if (pending == Member::params) {
        // An object may name "params" twice: the last counts.
        message.protocolVersion.reset();
        message.carriesProtocolVersion = false;
        if constexpr (reading == Reading::cancellation) requestIdKey->reset();
        readDepth = *at == '{' ? 2 : 1;
    }
    goto value;
}

// Makes `into` a new, empty message. Out of line: the loops reuse one
// message, so this is rare, and inlined it costs the loop that reads a line
// registers (measured).
[[gnu::noinline]] void startMessage(std::optional<Message>& into) { into.emplace(); }

// Readies `into` for a new message. Its id, key and method keep their
// memory, and their text until the message is read (see finishMessage).
[[gnu::always_inline]] inline void clearMessage(std::optional<Message>& into)
{
    if (!into) {
        startMessage(into);
        return;
    }
    Message& message = *into;
    message.hasId = message.hasMethod = message.methodIsText = message.carriesProtocolVersion = false;
    message.protocolVersion.reset();
}

// Empties the strings of `message` that its line did not set.
[[gnu::always_inline]] inline void finishMessage(Message& message)
{
    if (!message.hasId) message.id.clear(), message.idKey.clear();
    if (!message.methodIsText) message.method.clear();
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
    // (An empty view may have no data: null is then both its end and failure.)
    const char* end = readMessage<false, Reading::message>(line, *into, nullptr);
    if (!end || end != line.data() + line.size()) into.reset();
    else finishMessage(*into);
    trimNesting();
    return into.has_value();
}

std::optional<std::string> cancelledRequestKey(std::string_view line)
{
    Message message;
    std::optional<std::string> key;
    const char* end = readMessage<false, Reading::cancellation>(line, message, &key);
    trimNesting();
    if (!end || end != line.data() + line.size()) return std::nullopt;
    return key;
}

std::optional<size_t> parseLineAt(std::string_view bytes, std::optional<Message>& into)
{
    clearMessage(into);
    const char* end = readMessage<true, Reading::message>(bytes, *into, nullptr);
    trimNesting();
    if (end && end < bytes.data() + bytes.size() && *end == '\n') {
        finishMessage(*into);
        return size_t(end - bytes.data());
    }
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
