// The steps that scan one JSON token (white space, a string, a number, a
// word) and check it against the grammar, for the message reader in
// json.cpp. They are inlined into its one loop: a typical message is a few
// dozen short tokens, and calls (or a cursor kept in memory between them)
// would cost more than the scanning. In an unnamed namespace for that
// reason: only json.cpp includes this.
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
            if (!(at = skipUtf8Sequences(at, end))) return nullptr;
        } else if (*at == '\\') {
            escaped = true;
            if (!(at = skipEscape(at, end))) return nullptr;
        } else {
            return nullptr;  // a control byte
        }
    }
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
