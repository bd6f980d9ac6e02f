// Base64 carries an unfinished input line across a handover, between an
// older and a newer helper: the encoding must be the standard one, and the
// decoding strict, so that each byte string has one spelling.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base64.h"

namespace {

using namespace std::string_literals;

TEST(Base64, EncodesAndDecodesStandardVectors)
{
    struct Row {
        std::string bytes;
        std::string text;
    };
    const std::vector<Row> rows = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xFF\xFE\x00"s, "//4A"},
        {"\xFB\xFF", "+/8="},
        {"\x00"s, "AA=="},
        {"\x00\x00"s, "AAA="},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(base64Encode(row.bytes), row.text);
        EXPECT_EQ(base64Decode(row.text), row.bytes);
    }
}

TEST(Base64, RoundTripsRandomBinary)
{
    std::mt19937 random(20240611);
    for (size_t length = 0; length < 200; length++) {
        SCOPED_TRACE(length);
        std::string bytes(length, '\0');
        for (char& c : bytes) c = char(random() & 255);
        std::string text = base64Encode(bytes);
        EXPECT_EQ(text.size(), (length + 2) / 3 * 4);
        EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
        EXPECT_EQ(base64Decode(text), bytes);
    }
}

TEST(Base64, DecodeRejectsAnythingButStrictPaddedText)
{
    const std::vector<std::string> rejected = {
        "A", "AA", "AAA", "AAAAA", "Zm9vYg=", "Zm9vYg",  // wrong length
        "AA-A", "AA_A", "AA A", "AA\nA", "AAAA\nAAA", "AAAA\r\nAA", "AA.A", "AA\xC3\xA9",
        "AA\0A"s,                                 // outside the alphabet
        "AA=A", "A=AA", "=AAA", "AA==AAAA", "AAA=AAAA", "a===", "====", "A===",  // misplaced padding
        // Bits the padding drops must be zero, so that each byte string has
        // one spelling (found by fuzzing: "NaN=" decoded as "5\xA3").
        "NaN=", "AB==", "AAB=", "Zm9vYh==", "Zm9vYmF=",
    };
    for (const std::string& text : rejected) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(base64Decode(text).has_value());
    }
    EXPECT_EQ(base64Decode(""), "");
    EXPECT_EQ(base64Decode("AA=="), "\x00"s);
    EXPECT_EQ(base64Decode("AAA="), "\x00\x00"s);
    EXPECT_EQ(base64Decode("AAAA"), "\x00\x00\x00"s);
}

}  // namespace
