// UTF-8 repair decides what text an ill-formed line carries on, and the
// check which lines need it: both are pinned byte for byte, and the check
// against an independent validator wherever a sequence falls in the blocks
// the vector code skips.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <random>
#include <string>
#include <vector>

#include "utf8.h"

namespace {

// "61 EF BF BD" -> the bytes; keeps byte-level expectations readable.
std::string fromHex(std::string_view hex)
{
    std::string out;
    int high = -1;
    for (char c : hex) {
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0) continue;
        if (high < 0) {
            high = v;
        } else {
            out += char(high << 4 | v);
            high = -1;
        }
    }
    return out;
}

TEST(Utf8, RepairReplacesEachMaximalIllFormedSubpart)
{
    // Expected outputs are what Python's bytes.decode('utf-8', 'replace')
    // gives, the usual "maximal subpart" practice.
    struct Row {
        const char* input;
        const char* output;
    };
    const std::vector<Row> rows = {
        {"61 F1 80 80 E1 80 C2 62 80 63 80 BF 64",
         "61 EFBFBD EFBFBD EFBFBD 62 EFBFBD 63 EFBFBD EFBFBD 64"},
        // Overlongs.
        {"C0 AF", "EFBFBD EFBFBD"},
        {"C1 BF", "EFBFBD EFBFBD"},
        {"E0 80 AF", "EFBFBD EFBFBD EFBFBD"},
        {"E0 9F BF", "EFBFBD EFBFBD EFBFBD"},
        {"F0 8F BF BF", "EFBFBD EFBFBD EFBFBD EFBFBD"},
        // Surrogates and code points past U+10FFFF.
        {"ED A0 80", "EFBFBD EFBFBD EFBFBD"},
        {"F4 90 80 80", "EFBFBD EFBFBD EFBFBD EFBFBD"},
        {"F5 80 80 80", "EFBFBD EFBFBD EFBFBD EFBFBD"},
        {"F8 88 80 80 80", "EFBFBD EFBFBD EFBFBD EFBFBD EFBFBD"},
        // Sequences cut off by the end of the text.
        {"C3", "EFBFBD"},
        {"E2 82", "EFBFBD"},
        {"E0 A0", "EFBFBD"},
        {"F0 9F 98", "EFBFBD"},
        {"F0 90 80", "EFBFBD"},
        {"F4 8F BF", "EFBFBD"},
        {"61 F0", "61 EFBFBD"},
        // Cut off by an ASCII byte, which survives.
        {"C2 0A 41", "EFBFBD 0A 41"},
        {"E2 82 41 F0 9F 98 0A", "EFBFBD 41 EFBFBD 0A"},
        // Bytes that never occur in UTF-8.
        {"FF", "EFBFBD"},
        {"FE", "EFBFBD"},
        {"FF FE", "EFBFBD EFBFBD"},
        // Well-formed text is left alone, including the edges of each range.
        {"", ""},
        {"00 41 7F", "00 41 7F"},
        {"C2 80 C3 A9 DF BF", "C2 80 C3 A9 DF BF"},
        {"E0 A0 80 E2 82 AC ED 9F BF EE 80 80 EF BF BD EF BF BF", "E0 A0 80 E2 82 AC ED 9F BF EE 80 80 EF BF BD EF BF BF"},
        {"F0 90 80 80 F0 9F 98 80 F4 8F BF BF", "F0 90 80 80 F0 9F 98 80 F4 8F BF BF"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input);
        std::string input = fromHex(row.input), output = fromHex(row.output);
        EXPECT_EQ(repairUtf8(input), output);
        // Well-formed exactly when repair has nothing to do.
        EXPECT_EQ(isValidUtf8(input), input == output);
        EXPECT_TRUE(isValidUtf8(repairUtf8(input)));
    }
}

TEST(Utf8, CheckAgreesWithSimdjsonOnRandomText)
{
    // Text of mostly ASCII runs (long enough for the block-wise skip) with
    // sequences that are well-formed, cut short, overlong, surrogates or
    // stray bytes, checked against an independent validator.
    const std::vector<std::string> pieces = {
        "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", "\xEF\xBF\xBD", "\xC3", "\xE2\x82",
        "\xF0\x9F\x98", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF", "\x80", "\xBF",
    };
    std::mt19937 random(20261215);
    for (int round = 0; round < 20000; round++) {
        std::string text;
        int parts = int(random() % 6);
        for (int p = 0; p < parts; p++) {
            text.append(random() % 3 == 0 ? size_t(random() % 100) : size_t(random() % 8), 'a');
            if (random() % 4 != 0) text += pieces[random() % 6];  // mostly well-formed
            else text += pieces[random() % pieces.size()];
        }
        text.append(size_t(random() % 70), 'z');
        SCOPED_TRACE(text);
        bool valid = simdjson::validate_utf8(text.data(), text.size());
        ASSERT_EQ(isValidUtf8(text), valid);
        ASSERT_EQ(repairUtf8(text) == text, valid);
        ASSERT_TRUE(simdjson::validate_utf8(repairUtf8(text).data(), repairUtf8(text).size()));
    }
}

TEST(Utf8, ASequenceIsSeenAtEveryOffsetOfABlock)
{
    // ASCII is skipped 16, 64 or 128 bytes at a time: a sequence, good or
    // broken, must be seen wherever it falls in or across those blocks.
    const std::vector<std::string> pieces = {"\xC3\xA9", "\xF0\x9F\x98\x80", "\xE2\x82", "\xED\xA0\x80", "\x80"};
    for (const std::string& piece : pieces) {
        for (size_t at = 0; at < 300; at++) {
            std::string text = std::string(at, 'a') + piece + std::string(300 - at, 'b');
            SCOPED_TRACE(std::to_string(at) + ": " + piece);
            bool valid = simdjson::validate_utf8(text.data(), text.size());
            ASSERT_EQ(isValidUtf8(text), valid);
            ASSERT_EQ(isValidUtf8(text.substr(0, at + piece.size())), valid);
        }
    }
}

}  // namespace
