// Lines built to break a parser: nesting far deeper than any client sends,
// and near-JSON that a lax parser would take. Each must be answered, or
// refused, exactly as an ordinary line of its kind, from either side.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

std::string deepArray(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

const size_t deep = 100000;
const std::string invalid = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","x":"y":{"z":NaN, "bad": tru}}})";
const std::string surrogateKey = R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"\udc00":1}})";

TEST(HostileLines, AnsweredOfflineLikeAnyOtherLine)
{
    Sandbox sandbox;
    Helper helper(sandbox);
    helper.sendLine(requestLine("1", "tools/call", R"({"name":"x","arguments":{"a":)" + deepArray(deep) + "}}"));
    helper.sendLine(invalid);
    helper.sendLine(surrogateKey);
    helper.sendLine(requestLine("3", "ping"));
    auto lines = helper.readLines(3, 10000);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(idOf(lines[0]), "1");
    EXPECT_TRUE(isOfflineReply(lines[0], "1", "tools/call")) << lines[0];
    EXPECT_EQ(idOf(lines[1]), "2");  // the invalid line (id 7) gets nothing
    EXPECT_EQ(idOf(lines[2]), "3");
    EXPECT_TRUE(helper.quietFor(200));
}

TEST(HostileLines, CrossTheLinkAndAreAnsweredOnce)
{
    Connected c;
    ASSERT_TRUE(c.connection);
    std::string deepRequest = requestLine("1", "tools/call", R"({"name":"x","arguments":{"a":)" + deepArray(deep) + "}}");
    c.helper.sendLine(deepRequest);
    c.helper.sendLine(invalid);
    c.helper.sendLine(surrogateKey);
    auto forwarded = c.connection->readLines(3, 10000);
    ASSERT_EQ(forwarded.size(), 3u);
    EXPECT_EQ(forwarded[0], deepRequest);
    EXPECT_EQ(forwarded[1], invalid);
    EXPECT_EQ(forwarded[2], surrogateKey);

    // A reply as deep is copied through and settles its request.
    std::string deepReply = R"({"jsonrpc":"2.0","id":1,"result":{"content":)" + deepArray(deep) + "}}";
    c.connection->sendLine(deepReply);
    auto copied = c.helper.readLine(10000);
    ASSERT_TRUE(copied);
    EXPECT_EQ(*copied, deepReply);

    // The application quits: only the request it never answered is owed a
    // reply; the invalid line was never a request.
    c.connection->close();
    auto gone = c.helper.readLines(2, 3000);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(idOf(gone[0]), "2");
    EXPECT_TRUE(isGoneReply(gone[0], "2", "tools/list")) << gone[0];
}

}  // namespace
