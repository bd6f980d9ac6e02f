// Lines cut from a stream when a read ends inside a line, inside a
// character, or right after a line feed: a line is parsed where it lies
// before its end is known, and its UTF-8 checked on the way, so a read that
// ends inside a line must not end the line there, nor a character cut by a
// read be taken for broken, nor a broken one get through. Standard input
// (nextLine) and the application's replies (findAnswered) alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "bridge.h"
#include "unit_streams.h"
#include "json.h"
#include "utf8.h"

namespace {

// Feeds `stream` to nextLine through a pipe on standard input, written in
// pieces that end at `cuts`, each read before the next is written (so reads
// end there too), and returns the lines it hands out. nextLine is asked only
// when a line is sure to come, so nothing waits.
std::vector<std::string> linesRead(std::string_view stream, const std::vector<size_t>& cuts)
{
    int ends[2];
    EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
    StreamRedirect standardInput(0, ends[0]);
    close(ends[0]);
    EXPECT_TRUE(standardInput.ok());
    input.reset();

    std::vector<std::string> lines;
    size_t written = 0, taken = 0, next = 0;
    bool closed = false;
    for (;;) {
        std::string_view pending = stream.substr(taken, written - taken);
        if (pending.find('\n') == std::string_view::npos && !closed) {
            size_t until = next < cuts.size() ? cuts[next++] : stream.size();
            if (until > written && write(ends[1], stream.data() + written, until - written) != ssize_t(until - written))
                ADD_FAILURE() << "short write to the pipe";
            written = std::max(written, until);
            if (written == stream.size()) {
                close(ends[1]);
                closed = true;
            }
            continue;
        }
        std::optional<Message> message;
        auto line = nextLine(message);
        if (!line) break;
        lines.emplace_back(*line);
        // What nextLine parsed is what the line it hands out parses to.
        EXPECT_EQ(message.has_value(), parseMessage(*line).has_value());
        size_t feed = pending.find('\n');
        taken += feed == std::string_view::npos ? pending.size() : feed + 1;
        // Empty lines are handed out too; only the last bytes end the stream.
        if (taken >= stream.size() && closed) {
            EXPECT_FALSE(nextLine(message).has_value());
            break;
        }
    }
    standardInput.restore();
    input.reset();
    return lines;
}

// What nextLine must hand out for `stream`: each line, repaired.
std::vector<std::string> expectedLines(std::string_view stream)
{
    std::vector<std::string> lines;
    while (!stream.empty()) {
        size_t feed = stream.find('\n');
        lines.push_back(repairUtf8(stream.substr(0, feed)));
        if (feed == std::string_view::npos) break;
        stream.remove_prefix(feed + 1);
    }
    return lines;
}

TEST(Lines, ReadsThatEndAnywhereGiveTheSameLines)
{
    struct Case {
        const char* name;
        std::string stream;
    };
    const Case cases[] = {
        {"two-byte characters", "{\"a\":\"\xc3\xa9t\xc3\xa9\"}\n{\"b\":\"\xc3\xa9\"}\nlast \xc3\xa9\n"},
        {"three-byte characters", "{\"a\":\"\xe2\x82\xac\xe2\x82\xac\"}\n\xe2\x82\xac\n{\"b\":1}\n"},
        {"four-byte characters", "{\"a\":\"\xf0\x9f\x98\x80\"}\n\xf0\x9f\x98\x80\xf0\x9f\x98\x80\nend"},
        {"a cut character in a later line", "{\"a\":\"\xc3\xa9\"}\nbroken \xe2\x82 here\n{\"c\":\"\xe2\x82\xac\"}\n"},
        {"a lone continuation byte", "ok \xc3\xa9\n\x80 after\nok again \xc3\xa9\n"},
        {"a run of continuation bytes", "\xf0\x9f\x98\x80\x80\x80\n\xc3\xa9\n"},
        {"an overlong form and a surrogate", "\xc0\xaf\n\xed\xa0\x80\n\xc3\xa9\n"},
        {"a lead byte at the very end", "\xc3\xa9\nx\xe2"},
        {"empty lines", "\n\xc3\xa9\n\n\xe2\x82\xac\n"},
        {"messages", "{\"id\":1,\"method\":\"m\"}\n{\"jsonrpc\":\"2.0\",\"id\":\"\xc3\xa9\"}\n{\"id\":2} \n{\"id\":3}"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> expected = expectedLines(row.stream);
        // One cut at every offset, then two cuts at every pair of offsets.
        for (size_t cut = 0; cut <= row.stream.size(); cut++) {
            SCOPED_TRACE("cut at " + std::to_string(cut));
            ASSERT_EQ(linesRead(row.stream, {cut}), expected);
        }
        for (size_t first = 1; first < row.stream.size(); first++)
            for (size_t second = first + 1; second < row.stream.size(); second++) {
                SCOPED_TRACE("cuts at " + std::to_string(first) + " and " + std::to_string(second));
                ASSERT_EQ(linesRead(row.stream, {first, second}), expected);
            }
    }
}

// What findAnswered must find in `stream`: the keys of the responses among
// its complete lines, each line parsed as it will be repaired.
std::vector<std::string> expectedKeys(std::string_view stream)
{
    std::vector<std::string> keys;
    size_t last = stream.rfind('\n');
    forEachLine(stream.substr(0, last == std::string_view::npos ? 0 : last), [&](std::string_view line) {
        auto message = parseMessage(repairUtf8(line));
        if (message && message->hasId && !message->hasMethod) keys.push_back(message->idKey);
    });
    return keys;
}

// What the reader keeps from one read of its connection to the next.
struct Reader {
    std::string carry;  // the unfinished line
    std::vector<std::string> found, keys;  // the keys of all answers so far, and of the last read's
    std::optional<Message> scratch;
    LineProgress progress;
    bool outdated = false, answersOpening = false;
};

// Hands `bytes` to `reader` as one read, cut as the reader thread cuts its
// reads (the carried bytes already searched): the length of the complete
// lines, which leave the carry.
size_t readReply(Reader& reader, std::string_view bytes)
{
    size_t old = reader.carry.size();
    reader.carry += bytes;
    size_t length = findAnswered(reader.carry, old, reader.progress, reader.keys, reader.scratch, reader.outdated,
                                 reader.answersOpening);
    reader.found.insert(reader.found.end(), reader.keys.begin(), reader.keys.end());
    reader.carry.erase(0, length);
    return length;
}

TEST(Lines, RepliesCutAnywhereGiveTheSameAnswers)
{
    // The reader's cutting, fed as reads arrive: whatever is left of a read
    // is carried to the next, already searched.
    std::string longText(6000, 'x');
    const std::vector<std::string> lines = {
        R"({"jsonrpc":"2.0","id":1,"result":{}})",
        "",
        R"({"jsonrpc":"2.0","id":"two","result":{"text":")" + longText + "\"}}",
        R"({"jsonrpc":"2.0","id":3,"method":"own/request"})",
        "not json",
        "{\"id\":\"\xc3\xa9\xff\",\"error\":{}}",
        R"({"jsonrpc":"2.0","method":"pelno/helperOutdated"})",
        R"({"id":[4,{"a":5}],"result":0} )",
        R"({"jsonrpc":"2.0","id":6,"result":")" + longText + "\xe2\x82\xac\"}",
    };
    std::string stream;
    for (const std::string& line : lines) stream += line + "\n";
    stream += R"({"id":7,"result":)";  // unfinished: never a line
    std::vector<std::string> expected = expectedKeys(stream);
    ASSERT_EQ(expected.size(), 5u);

    std::mt19937 random(7);
    for (int round = 0; round < 300; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        Reader reader;
        size_t read = 0;
        while (read < stream.size()) {
            // Small reads in early rounds, up to whole lines later.
            size_t n = std::min(stream.size() - read, size_t(random() % (round < 100 ? 40 : 9000)) + 1);
            size_t lastFeed = (reader.carry + stream.substr(read, n)).rfind('\n');
            ASSERT_EQ(readReply(reader, std::string_view(stream).substr(read, n)),
                      lastFeed == std::string::npos ? 0 : lastFeed + 1);
            read += n;
        }
        EXPECT_EQ(reader.found, expected);
        EXPECT_TRUE(reader.outdated);
        EXPECT_FALSE(reader.answersOpening);
        EXPECT_EQ(reader.carry, R"({"id":7,"result":)");
    }
}

TEST(Lines, ALongReplyArrivingReadByReadIsParsedOnFromWhereItStopped)
{
    // Once its long string has begun, every read of a long line leaves its
    // parse paused where the bytes ran out, after all of them: the next read
    // goes on from there, and no read parses the line from its start again
    // or searches it for its line feed. Escapes and UTF-8 sequences in the
    // string are cut by reads of every size.
    std::string text;
    for (int i = 0; i < 40000; i++) text += "ab\\n\xc3\xa9\\u20ac\xe2\x82\xac";
    const std::string head = R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":")";
    const std::string stream = head + text + "\"}]}}\n";
    for (size_t readSize : {size_t(1), size_t(7), size_t(4096), size_t(65536)}) {
        SCOPED_TRACE("reads of " + std::to_string(readSize));
        Reader reader;
        for (size_t read = 0; read < stream.size();) {
            size_t n = std::min(readSize, stream.size() - read);
            readReply(reader, std::string_view(stream).substr(read, n));
            read += n;
            if (read > head.size() && read < stream.size() - 5) {
                ASSERT_TRUE(reader.progress.paused) << "after " << read << " bytes";
                ASSERT_EQ(reader.progress.parsed, read);
            }
        }
        EXPECT_EQ(reader.found, std::vector<std::string>{R"({"id":5})"});
        EXPECT_TRUE(reader.carry.empty());
    }
}

}  // namespace
