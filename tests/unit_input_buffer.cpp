// Standard input's buffer: a line handed out stays as it was while a write
// to the application reads ahead after it, whether the read lands in the
// buffer's free end or makes the buffer outgrow its block.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "bridge.h"
#include "unit_streams.h"

namespace {

TEST(InputBuffer, ReadingAheadLeavesTheLineHandedOutAsItWas)
{
    struct Case {
        const char* name;
        std::string before;  // lines handed out before the one that is checked
        bool roomAfter;      // the buffer has a free end, else it is full
    };
    const Case cases[] = {
        {"the last line buffered, a free end after it", "", true},
        {"the last line buffered after others, a free end after it", "{\"id\":0}\nnot json\n", true},
        {"the last line buffered, the buffer full", "", false},
        {"the last line buffered after others, the buffer full", "{\"id\":0}\n", false},
    };
    const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x"}})";
    // More than the line: written over it, the read would change all of it.
    const std::string ahead = std::string(2 * line.size(), 'a') + "\n";
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        StreamRedirect standardInput(0, ends[0]);
        close(ends[0]);
        ASSERT_TRUE(standardInput.ok());
        input.reset();

        std::string stream = row.before + line + "\n";
        if (row.roomAfter) {
            ASSERT_EQ(write(ends[1], stream.data(), stream.size()), ssize_t(stream.size()));
            input.read();
        } else {
            freeBuffer(input.bytes);
            input.setUnread(stream);  // exactly as large as it needs to be
        }
        std::optional<Message> message;
        std::optional<std::string_view> handedOut;
        for (size_t taken = 0; taken < row.before.size(); taken += handedOut->size() + 1)
            handedOut = input.takeLine(message);
        handedOut = input.takeLine(message);
        ASSERT_TRUE(handedOut);
        ASSERT_EQ(*handedOut, line);
        ASSERT_EQ(row.roomAfter, input.bytes.capacity > input.bytes.size);

        // While the line is being written, the assistant sends more.
        ASSERT_EQ(write(ends[1], ahead.data(), ahead.size()), ssize_t(ahead.size()));
        input.readWhileWriting(4 << 20);
        EXPECT_EQ(input.readAhead, ahead.size());
        EXPECT_EQ(*handedOut, line);

        auto next = input.takeLine(message);
        ASSERT_TRUE(next);
        EXPECT_EQ(*next, ahead.substr(0, ahead.size() - 1));

        standardInput.restore();
        close(ends[1]);
        input.reset();
        input.clear();
    }
}

}  // namespace
