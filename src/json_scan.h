// The steps that scan one JSON token (white space, a string, a number, a
// word) and check it against the grammar, for the message reader in
// json.cpp. They are inlined into its two loops (the members it reads, the
// values it skips): a typical message is a few dozen short tokens, and
// calls (or a cursor kept in memory between them) would cost more than the
// scanning. Only a string that its first look does not settle is scanned
// out of line. In an unnamed namespace for that reason: only json.cpp
// includes this.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "utf8.h"
#include "vector_scan.h"

namespace {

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

// Where a string literal ends, as the out-of-line string scans find it.
struct StringEnd {
    const char* at;  // the byte after the closing quote; where the scan stopped when not `closed`
    bool escaped;    // the string holds an escape
    bool closed;     // the string is valid and complete
};

// Scans the rest of a string literal from `at`, a byte inside it, byte
// run by byte run: the byte after its closing quote, and whether it holds
// an escape; not closed when it is not valid, or not complete before `end`,
// at the byte where it stopped: `end`, or an escape, a UTF-8 sequence or a
// control byte. Its UTF-8 is checked on the way.
[[gnu::noinline]] inline StringEnd scanStringSlowly(const char* at, const char* begin, const char* end, RunStops k)
{
    bool escaped = false;
    for (;;) {
        if (at == end) return {at, escaped, false};
        auto byte = static_cast<unsigned char>(*at);
        if (!stopsRun(byte)) {
            at = stringStop(at, begin, end, k);
        } else if (byte == '"') {
            return {at + 1, escaped, true};
        } else if (byte >= 0x80) {
            const char* illFormed;
            if (const char* after = skipUtf8Sequences(at, end, illFormed)) at = after;
            else return {illFormed, escaped, false};
        } else if (byte == '\\') {
            escaped = true;
            if (const char* after = skipEscape(at, end)) at = after;
            else return {at, escaped, false};
        } else {
            return {at, escaped, false};  // a control byte
        }
    }
}

// The same for the strings that the first look in scanString did not
// settle, with `at` where it stopped (or after the quote, where it did not
// look): mostly long plain strings, which end at the next byte that stops
// their run. Out of line, as is the general case it leaves to
// scanStringSlowly: inlined, they would cost the reader's loops registers
// at every string, most of which never come here. Also where a paused
// line goes on, anywhere inside a string.
[[gnu::noinline]] inline StringEnd scanStringFrom(const char* at, const char* begin, const char* end, RunStops k)
{
    if (at != end && !stopsRun(static_cast<unsigned char>(*at))) at = stringStop(at, begin, end, k);
    if (at != end && *at == '"') return {at + 1, false, true};
    return scanStringSlowly(at, begin, end, k);
}

// Scans the string literal whose opening quote `at` is on: where it ends,
// or where the scan stopped (see scanStringSlowly).
[[gnu::always_inline]] inline StringEnd scanStringEnd(const char* at, const char* begin, const char* end, RunStops k)
{
    // Most strings are short and plain: one look at the sixteen bytes after
    // the quote finds the end of most, with no other test.
    const char* look = firstLook(at + 1, end, k);
    if (look && *look == '"') return {look + 1, false, true};
    return scanStringFrom(look ? look : at + 1, begin, end, k);
}

// The same as the byte after the closing quote, `escaped` set when the
// string holds an escape; null when it is not a valid string.
[[gnu::always_inline]] inline const char* scanString(const char* at, const char* begin, const char* end, RunStops k,
                                                    bool& escaped)
{
    StringEnd found = scanStringEnd(at, begin, end, k);
    if (found.escaped) escaped = true;
    return found.closed ? found.at : nullptr;
}

// Whether a string scan that stopped at `stop` may only have run out of
// bytes: at `end`, or at an escape or a UTF-8 sequence that `end` may cut
// short, with no line feed after it. Those bytes are scanned again when
// the line goes on.
inline bool ranOut(const char* stop, const char* end)
{
    if (stop == end) return true;
    auto byte = static_cast<unsigned char>(*stop);
    return end - stop < 6 && (byte == '\\' || byte >= 0x80) && !memchr(stop, '\n', size_t(end - stop));
}

// The first byte from `at` that is not a digit; `end` when there is none.
// Eight bytes at a time where eight are left: ids and counts are mostly a
// few digits, and a byte loop costs several instructions a digit.
[[gnu::always_inline]] inline const char* skipDigits(const char* at, const char* end)
{
    while (end - at >= 8) {
        uint64_t word;
        memcpy(&word, at, 8);
        // Digits become 0 to 9. Adding 0x76 to a byte's low seven bits
        // sets its top bit from 10 on, without a carry into the next byte;
        // a byte of 0x80 or more has it already.
        uint64_t bytes = word ^ 0x3030303030303030u;
        uint64_t notDigit = (((bytes & 0x7F7F7F7F7F7F7F7Fu) + 0x7676767676767676u) | bytes) & 0x8080808080808080u;
        // The bytes are loaded little-endian, as on every processor we build for.
        if (notDigit) return at + __builtin_ctzll(notDigit) / 8;
        at += 8;
    }
    while (at < end && isDigit(*at)) at++;
    return at;
}

// Scans the number `at` is on: the byte after it; null when it is not one.
// We check the grammar ourselves and never convert: numbers no double or
// integer can hold (1e400, thirty digits) must still travel as ids.
[[gnu::always_inline]] inline const char* scanNumber(const char* at, const char* end)
{
    if (*at == '-') at++;
    if (at == end || !isDigit(*at)) return nullptr;
    at = *at == '0' ? at + 1 : skipDigits(at, end);
    if (at < end && *at == '.') {
        at++;
        if (at == end || !isDigit(*at)) return nullptr;
        at = skipDigits(at, end);
    }
    if (at < end && (*at == 'e' || *at == 'E')) {
        at++;
        if (at < end && (*at == '+' || *at == '-')) at++;
        if (at == end || !isDigit(*at)) return nullptr;
        at = skipDigits(at, end);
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

}  // namespace
