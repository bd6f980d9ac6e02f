// The short copies of ids, keys and methods: two overlapping words for
// most sizes, so every size and every earlier size of the target must give
// exactly the source's bytes, none before or after them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "short_copy.h"

namespace {

TEST(ShortCopy, EverySizeOverEverySizeCopiesExactly)
{
    std::string source;
    for (int i = 0; i < 40; i++) source += char(i < 26 ? 'a' + i : 'A' + i - 26);
    for (size_t size = 0; size <= source.size(); size++) {
        for (size_t before : {size_t(0), size_t(1), size, size + 1, size_t(64)}) {
            SCOPED_TRACE(std::to_string(size) + " bytes over " + std::to_string(before));
            std::string target(before, '#');
            copyInto(target, std::string_view(source).substr(0, size));
            ASSERT_EQ(target, source.substr(0, size));
            // The bytes go where they are asked to and nowhere else.
            char bytes[48];
            memset(bytes, '#', sizeof bytes);
            copyBytes(bytes + 4, source.data(), size);
            ASSERT_EQ(std::string(bytes + 4, size), source.substr(0, size));
            ASSERT_EQ(std::string(bytes, 4), "####");
            ASSERT_EQ(std::string(bytes + 4 + size, sizeof bytes - 4 - size), std::string(sizeof bytes - 4 - size, '#'));
        }
    }
}

}  // namespace
