// The vector scans find the first byte that ends a string's plain run and
// the first byte that is not ASCII, sixteen or more bytes at a time: each
// must agree with the byte-by-byte rule wherever that byte falls in or
// across the blocks, and wherever the bytes end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vector_scan.h"

namespace {

// The byte-by-byte answer of stringStop (and of firstLook, up to its sixteen bytes).
const char* stopByteByByte(const char* at, const char* end)
{
    while (at < end && !stopsRun(static_cast<unsigned char>(*at))) at++;
    return at;
}

TEST(VectorScan, RunStopsAreFoundAtEveryOffset)
{
    // Each byte that ends a run, and a byte just outside each of those ranges.
    const std::vector<char> stops = {'"', '\\', '\x00', '\x1f', '\n', char(0x80), char(0xff)};
    const std::vector<char> plain = {'a', ' ', '!', '#', '[', ']', '\x7f'};
    for (char c : plain) EXPECT_FALSE(stopsRun(static_cast<unsigned char>(c))) << int(c);
    const RunStops k = runStopConstants();
    for (char stop : stops) {
        EXPECT_TRUE(stopsRun(static_cast<unsigned char>(stop))) << int(stop);
        for (size_t length : {1u, 15u, 16u, 17u, 63u, 64u, 65u, 130u, 300u}) {
            for (size_t at = 0; at <= length; at++) {
                // `at == length`: no stop within the bytes at all.
                std::string text(length, 'x');
                if (at < length) text[at] = stop;
                for (size_t from : {size_t(0), size_t(1), std::min(at, length)}) {
                    SCOPED_TRACE(std::to_string(int(stop)) + " at " + std::to_string(at) + " of " +
                                 std::to_string(length) + " from " + std::to_string(from));
                    const char* begin = text.data();
                    const char* end = begin + length;
                    ASSERT_EQ(stringStop(begin + from, begin, end, k), stopByteByByte(begin + from, end));
                    // The first look: the first stop of sixteen bytes or
                    // the byte after them, where more than sixteen are left.
                    const char* look = firstLook(begin + from, end, k);
                    if (!hasVectorSteps || end - (begin + from) <= 16) {
                        ASSERT_EQ(look, nullptr);
                    } else {
                        ASSERT_EQ(look, stopByteByByte(begin + from, begin + from + 16));
                    }
                }
            }
        }
    }
}

TEST(VectorScan, TheFirstNonAsciiByteIsFoundAtEveryOffset)
{
    for (char high : {char(0x80), char(0xc3), char(0xff)}) {
        for (size_t length : {0u, 1u, 15u, 16u, 17u, 63u, 64u, 65u, 130u, 300u}) {
            for (size_t at = 0; at <= length; at++) {
                std::string text(length, 'a');
                if (at < length) text[at] = high;
                SCOPED_TRACE(std::to_string(at) + " of " + std::to_string(length));
                ASSERT_EQ(skipAscii(text.data(), text.data() + length), text.data() + at);
            }
        }
    }
}

}  // namespace
