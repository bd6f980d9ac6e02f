// Scanning bytes for the few that matter, sixteen or more at a time: the
// bytes that end a plain run of a JSON string (for the message reader) and
// the first byte that is not ASCII (for UTF-8 checking). This is the one
// place that picks the processor's vector instructions: AVX2 where the build
// turns it on (CMakeLists.txt), SSE2 on any other x86-64, NEON on arm64,
// and a byte loop elsewhere; the scanners that use these steps have no
// #if of their own.
//
// Everything here is in an unnamed namespace: each file that includes it
// gets its own copy, built with that file's instruction set, and the
// message reader inlines it into its loop.
#pragma once

#include <cstdint>

#if defined(__AVX2__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace {

// Whether the steps below look at sixteen or more bytes at once here.
#if defined(__SSE2__) || defined(__ARM_NEON)
constexpr bool hasVectorSteps = true;
#else
constexpr bool hasVectorSteps = false;
#endif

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

// Which of the sixteen bytes at `from` end a plain run, one bit a byte.
[[gnu::always_inline]] inline unsigned runStops(const char* from, RunStops k)
{
    return unsigned(_mm_movemask_epi8(runStopBytesAt(from, k)));
}
const int runStopBits = 1;  // bits per byte in a runStops mask
#elif defined(__ARM_NEON)
// Which of the sixteen bytes at `from` end a plain run, four bits a byte
// (NEON has no byte mask: the narrowing shift is the usual stand-in).
[[gnu::always_inline]] inline uint64_t runStops(const char* from, RunStops)
{
    uint8x16_t bytes = vld1q_u8(reinterpret_cast<const uint8_t*>(from));
    uint8x16_t low = vcltq_s8(veorq_s8(vreinterpretq_s8_u8(bytes), vdupq_n_s8(2)), vdupq_n_s8(0x21));
    uint8x16_t stop = vorrq_u8(low, vceqq_u8(bytes, vdupq_n_u8('\\')));
    return vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(stop), 4)), 0);
}
const int runStopBits = 4;
#endif

#if defined(__SSE2__) || defined(__ARM_NEON)
// The byte among the sixteen at `from` that `stops` (their runStops, not
// 0) names first.
[[gnu::always_inline]] inline const char* firstStop(const char* from, uint64_t stops)
{
    return from + __builtin_ctzll(stops) / runStopBits;
}

// Whether any of the 64 bytes at `from` ends a plain run.
[[gnu::always_inline]] inline bool anyStopIn64(const char* from, RunStops k)
{
#if defined(__SSE2__)
    __m128i any = _mm_or_si128(_mm_or_si128(runStopBytesAt(from, k), runStopBytesAt(from + 16, k)),
                               _mm_or_si128(runStopBytesAt(from + 32, k), runStopBytesAt(from + 48, k)));
    return _mm_movemask_epi8(any) != 0;
#else
    return (runStops(from, k) | runStops(from + 16, k) | runStops(from + 32, k) | runStops(from + 48, k)) != 0;
#endif
}
#endif

#if defined(__AVX2__)
// The first byte from `at` (at least 64 bytes before `end`) that ends a
// plain run, looked for 64 bytes at a time. Where fewer than 64 bytes are
// left when no 64-byte block holds one.
inline const char* longStringStop(const char* at, const char* end)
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
#endif

// The first byte from `at` that ends a plain run (see stopsRun); `end` when
// there is none. The string scans come here for what their first look
// (firstLook) did not settle: a string longer than sixteen bytes, the rest
// after an escape or a UTF-8 sequence, the last bytes of a line. Long
// string values (file contents, base64) are most of the bytes of a large
// line, so the bytes are looked at in wide steps. `begin` is the start of
// the line: the bytes before `at` down to it may be read, never written.
[[gnu::always_inline]] inline const char* stringStop(const char* at, [[maybe_unused]] const char* begin,
                                                    const char* end, [[maybe_unused]] RunStops k)
{
#if defined(__AVX2__)
    // One look at 64 bytes costs about two at sixteen, so even a short rest
    // starts with one.
    if (end - at >= 64) {
        at = longStringStop(at, end);
        // A stop, or where fewer than 64 bytes are left.
        if (at == end || stopsRun(static_cast<unsigned char>(*at))) return at;
    }
#elif defined(__SSE2__) || defined(__ARM_NEON)
    // A 64-byte step is four looks here: sixteen bytes first, as the rest
    // after an escape is often short.
    if (end - at >= 16) {
        if (auto stops = runStops(at, k)) return firstStop(at, stops);
        at += 16;
    }
    for (; end - at >= 64; at += 64)
        if (anyStopIn64(at, k)) break;  // the loop below finds which byte
#endif
#if defined(__SSE2__) || defined(__ARM_NEON)
    for (; end - at >= 16; at += 16)
        if (auto stops = runStops(at, k)) return firstStop(at, stops);
    // Fewer than sixteen bytes are left: look at the line's last sixteen,
    // ignoring those before `at`, rather than byte by byte.
    if (at < end && end - begin >= 16) {
        auto stops = runStops(end - 16, k) >> (runStopBits * (16 - (end - at)));
        return stops ? at + __builtin_ctzll(stops) / runStopBits : end;
    }
#endif
    for (; at < end; at++)
        if (stopsRun(static_cast<unsigned char>(*at))) return at;
    return end;
}

// One look at the sixteen bytes at `at`, where more than sixteen are left:
// the first of them that ends a plain run, or the byte after them when none
// does. Null when it did not look: too few bytes are left, or the
// processor has no vector steps. A first look that settles most strings.
[[gnu::always_inline]] inline const char* firstLook([[maybe_unused]] const char* at, [[maybe_unused]] const char* end,
                                                   [[maybe_unused]] RunStops k)
{
#if defined(__SSE2__)
    // The bit past the mask stands for the byte after the sixteen.
    if (end - at > 16) return at + __builtin_ctz(runStops(at, k) | 1u << 16);
#elif defined(__ARM_NEON)
    if (end - at > 16) {
        uint64_t stops = runStops(at, k);
        return at + (stops ? __builtin_ctzll(stops) / runStopBits : 16);
    }
#endif
    return nullptr;
}

// The first byte from `at` that is not ASCII; `end` when there is none. Text
// is mostly ASCII, so this is where checking UTF-8 spends its time: whole
// blocks at once where the processor allows. (Lines that parse never come
// here: the string scan checks their UTF-8.)
inline const char* skipAscii(const char* at, const char* end)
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
