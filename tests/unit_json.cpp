// The JSON message reader decides which lines are messages, which waiting request a
// reply answers (through the id key) and what text a reply carries back, so
// these tests pin down its strictness and its exact outputs.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <optional>
#include <pthread.h>
#include <string>
#include <vector>

#include "json.h"

namespace {

using namespace std::string_literals;

TEST(ParseMessage, IdTextStaysAsSentAndKeyIsCanonical)
{
    struct Row {
        std::string line;
        std::string id;   // what a reply must carry back
        std::string key;  // what matches a reply to its request
    };
    const std::vector<Row> rows = {
        {R"({"id":0})", "0", R"({"id":0})"},
        {R"({"id":null})", "null", R"({"id":null})"},
        {R"({"id":18446744073709551615})", "18446744073709551615", R"({"id":18446744073709551615})"},
        {R"({"id":-9223372036854775808})", "-9223372036854775808", R"({"id":-9223372036854775808})"},
        {R"({"id":1.5})", "1.5", R"({"id":1.5})"},
        // Numbers no double or integer can hold still identify a request.
        {R"({"id":1e400})", "1e400", R"({"id":1e400})"},
        {R"({"id":-0.0E-7})", "-0.0E-7", R"({"id":-0.0E-7})"},
        {R"({"id":123456789012345678901234567890})", "123456789012345678901234567890",
         R"({"id":123456789012345678901234567890})"},
        {R"({"id":true})", "true", R"({"id":true})"},
        {R"({"id":false})", "false", R"({"id":false})"},
        {R"({"id":"abc"})", R"("abc")", R"({"id":"abc"})"},
        {R"({"id":""})", R"("")", R"({"id":""})"},
        // Another spelling of the same string: the reply repeats the
        // spelling, the key is the canonical one.
        {R"({"id":"\u0041"})", R"("\u0041")", R"({"id":"A"})"},
        // A lone surrogate is valid JSON but no text: such an id keys as written.
        {R"({"id":"\ud800x"})", R"("\ud800x")", R"({"id":"\ud800x"})"},
        {R"({"id":"\/\u00e9\ud83d\ude00\u001F\u000a"})", R"("\/\u00e9\ud83d\ude00\u001F\u000a")",
         "{\"id\":\"/\xC3\xA9\xF0\x9F\x98\x80\\u001f\\n\"}"},
        {R"({"id":"q\"b\\n\nz\u0000"})", R"("q\"b\\n\nz\u0000")", R"({"id":"q\"b\\n\nz\u0000"})"},
        {"{\"id\":\"\xC3\xA9\"}", "\"\xC3\xA9\"", "{\"id\":\"\xC3\xA9\"}"},
        // Compound ids travel minified; white space inside strings is kept.
        {R"({"id":{"b" : [1, 2] }})", R"({"b":[1,2]})", R"({"id":{"b":[1,2]}})"},
        {R"({"id":[ 1, "a b" , {} , [ ] ] , "method":"m"})", R"([1,"a b",{},[]])", R"({"id":[1,"a b",{},[]]})"},
        // White space around the value and members before and after.
        {R"({ "method" : "m" , "id" : 7 , "params" : {} })", "7", R"({"id":7})"},
        {"{\"id\":\t\"x\"\r\n}", R"("x")", R"({"id":"x"})"},
        // An escaped key spelling is still the "id" member.
        {R"({"i\u0064":5})", "5", R"({"id":5})"},
        // An object may name "id" twice: the last one counts, whole.
        {R"({"id":"\u0041","id":12})", "12", R"({"id":12})"},
        {R"({"id":123456,"id":"\u0042"})", R"("\u0042")", R"({"id":"B"})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        auto message = parseMessage(row.line);
        ASSERT_TRUE(message.has_value());
        EXPECT_TRUE(message->hasId);
        EXPECT_EQ(message->id, row.id);
        EXPECT_EQ(message->idKey, row.key);
    }
}

TEST(ParseMessage, KeysTellTypesApartButNotSpellings)
{
    struct Row {
        std::string a, b;
        bool sameKey;
    };
    const std::vector<Row> rows = {
        {R"({"id":7})", R"({"id":"7"})", false},
        {R"({"id":null})", R"({"id":"null"})", false},
        {R"({"id":true})", R"({"id":"true"})", false},
        {R"({"id":"A"})", R"({"id":"\u0041"})", true},
        {R"({"id":"/"})", R"({"id":"\/"})", true},
        {R"({"id":"\n"})", R"({"id":"\u000A"})", true},
        {R"({"id":[1,2]})", R"({"id":[ 1 , 2 ]})", true},
        {R"({"id":1})", R"({"id":1.0})", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.a + " vs " + row.b);
        auto a = parseMessage(row.a), b = parseMessage(row.b);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->idKey == b->idKey, row.sameKey) << a->idKey << " / " << b->idKey;
    }
}

TEST(ParseMessage, OnlyOneStrictJsonObjectIsAMessage)
{
    struct Row {
        std::string line;
        bool accepted;
    };
    const std::vector<Row> rows = {
        // Something after the object.
        {R"({"a":1} x)", false},
        {R"({"a":1}x)", false},
        {R"({"a":1}{})", false},
        {R"({"a":1},)", false},
        {R"({"a":1}})", false},
        {R"({"id":1} {"id":2})", false},
        // Broken strings.
        {"{\"a\":\"x\x01y\"}", false},
        {"{\"a\":\"x\ty\"}", false},
        {"{\"a\":\"x\ny\"}", false},
        {R"({"a":"\x"})", false},
        {R"({"a":"\u12"})", false},
        {R"({"a":"b})", false},
        {"{\"a\":\"\xFF\"}", false},
        {R"({'a':1})", false},
        // The usual first member, which is taken whole, then anything.
        {R"({"jsonrpc":"2.0",)", false},
        {R"({"jsonrpc":"2.0",})", false},
        {R"({"jsonrpc":"2.0",,"id":1})", false},
        {R"({"jsonrpc":"2.0","id":1)", false},
        {R"({"jsonrpc":"2.0","id":1} )", true},
        {R"({"jsonrpc":"2.0", "id":1})", true},
        {R"({"jsonrpc":"2.0","jsonrpc":"2.0"})", true},
        {R"({"jsonrpc":"2.0"})", true},
        // Broken structure.
        {R"({"a":1,})", false},
        {R"({"a":[1,2,]})", false},
        {R"({"a" 1})", false},
        {R"({"a":1 "b":2})", false},
        {R"({,})", false},
        {R"({"a":[1})", false},
        {R"({"a":1)", false},
        {R"({"a":{"b":1})", false},
        // Broken literals and numbers.
        {R"({"a":01})", false},
        {R"({"a":1.})", false},
        {R"({"a":-})", false},
        {R"({"a":.5})", false},
        {R"({"a":+1})", false},
        {R"({"a":1e})", false},
        {R"({"a":1e+})", false},
        {R"({"a":0x1})", false},
        {R"({"a":NaN})", false},
        {R"({"a":tru})", false},
        {R"({"a":nul})", false},
        {R"({"a":falsey})", false},
        // Not an object at the top.
        {R"([{"id":1}])", false},
        {"5", false},
        {R"("s")", false},
        {"null", false},
        {"", false},
        {"   ", false},
        // A bad value anywhere fails the whole line, however deep.
        {R"({"id":1,"method":"m","params":{"x":[1,{"y":nul}]}})", false},
        {R"({"id":1,"method":"m","params":[1,{"y":[01]}]})", false},
        {R"({"id":1,"method":"m","params":{"protocolVersion":"\q"}})", false},
        {R"({"id":1,"method":"m","other":{"a":[true,fals]}})", false},
        {R"({"id":1,"method":tru})", false},
        {R"({"id":1,"method":"\x"})", false},
        // A bad id.
        {R"({"id":01})", false},
        {R"({"id":1.})", false},
        {R"({"id":-})", false},
        {R"({"id":tru})", false},
        {R"({"id":nul})", false},
        {R"({"id":"\x"})", false},
        {R"({"id":[1,]})", false},
        {R"({"id":{"a"}})", false},
        {R"({"id":{"a":01}})", false},
        {R"({"id":[1,{"b":nul}]})", false},
        // Accepted: white space around, any member set, any order.
        {"{\"a\":1} \t\r\n", true},
        {" \t\r\n{\"a\":1}", true},
        {"{}", true},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", true},
        {R"({"a":[1,-0,0.5e-3,1E+2,true,false,null,"\"\\\/\b\f\n\r\t\u00e9",{}]})", true},
        {R"({"id":1,"method":"m","params":{"x":[1,{"y":null}]}})", true},
        // Lone surrogate escapes are allowed by the grammar, and clients send
        // them for broken strings: such a request must still be answered.
        {R"({"id":1,"method":"tools/call","params":{"arguments":{"t":"a\udc00b"}}})", true},
        {R"({"id":1,"method":"\ud800"})", true},
        // Escapes that are malformed, however.
        {R"({"id":1,"method":"m","params":{"t":"\u12"}})", false},
        {R"({"id":1,"method":"m","params":{"t":"\u12g4"}})", false},
        {R"({"id":1,"method":"m","params":{"t":"\"}})", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(parseMessage(row.line).has_value(), row.accepted);
    }
    // An empty view, with or without data, is no message either.
    EXPECT_FALSE(parseMessage(std::string_view()));
    EXPECT_FALSE(parseMessage(std::string_view("", 0)));
}

TEST(ParseMessage, NeitherSkipsNorRefusesWhatTheGrammarSays)
{
    struct Row {
        std::string line;
        bool accepted;
    };
    const std::vector<Row> rows = {
        // A member after a string value is read as such, never skipped over.
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","x":"y":{"z":NaN, "bad": tru}}})", false},
        {R"({"id":1,"method":"ping","":"":}})", false},
        {R"({"id":1,"method":"ping","a":"b","c"})", false},
        {R"({"id":1,"method":"ping","a":"b":"c"})", false},
        {R"({"id":1,"method":"ping","params":{"a":"b":1}})", false},
        {R"({"id":1,"method":"ping","params":{"protocolVersion":"x":1}})", false},
        {R"({"id":"a":1,"method":"ping"})", false},
        {R"({"id":1,"method":"ping":1})", false},
        {R"({"id":1,"method":"ping","a":["b":1]})", false},
        // Keys are strings like any other: a lone surrogate escape is allowed there too.
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"\udc00":1}})", true},
        {R"({"\ud800":1,"id":1,"method":"ping"})", true},
        {R"({"id":1,"method":"m","params":{"a":{"\udbff\udbff":[{"\ud800x":null}]}}})", true},
        {R"({"id":{"\udc00":1},"method":"ping"})", true},
        // A key is still checked, escapes and all.
        {R"({"id":1,"method":"m","params":{"\x":1}})", false},
        {R"({"id":1,"method":"m","params":{"\u12":1}})", false},
        {"{\"id\":1,\"method\":\"m\",\"params\":{\"a\x01\":1}}", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(parseMessage(row.line).has_value(), row.accepted);
    }
    // A key with a lone surrogate is not "id", whatever follows.
    auto message = parseMessage(R"({"i\ud800d":1,"method":"ping"})");
    ASSERT_TRUE(message.has_value());
    EXPECT_FALSE(message->hasId);
}

// `open` repeated `depth` times, then `middle`, then `close` as often.
std::string nested(size_t depth, std::string_view open, std::string_view middle, std::string_view close)
{
    std::string text;
    text.reserve(depth * (open.size() + close.size()) + middle.size());
    for (size_t i = 0; i < depth; i++) text += open;
    text += middle;
    for (size_t i = 0; i < depth; i++) text += close;
    return text;
}

// Runs `work` on a thread with a small stack: whatever it parses must not
// need more, however deep the line nests.
void onSmallStack(void (*work)())
{
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 256 << 10), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes, [](void* f) -> void* {
        reinterpret_cast<void (*)()>(f)();
        return nullptr;
    }, reinterpret_cast<void*>(work)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

TEST(ParseMessage, DepthTakesNoStack)
{
    onSmallStack([] {
        struct Row {
            std::string line;
            bool accepted;
            std::string id;
        };
        const size_t deep = 1000000;
        const std::vector<Row> rows = {
            {R"({"id":1,"method":"tools/call","params":)" + nested(deep, "[", "", "]") + "}", true, "1"},
            {R"({"id":2,"method":"m","params":{"a":)" + nested(deep, R"({"k":[)", "0", "]}") + "}}", true, "2"},
            // A reply as deep as a request.
            {R"({"jsonrpc":"2.0","id":3,"result":)" + nested(deep, "[", R"("x")", "]") + "}", true, "3"},
            {R"({"id":)" + nested(100000, "[", "", "]") + "}", true, nested(100000, "[", "", "]")},
            // Deep and broken: one bracket short, one too many, or the wrong kind.
            {R"({"id":4,"method":"m","params":)" + nested(deep, "[", "", "]").substr(1) + "}", false, ""},
            {R"({"id":5,"method":"m","params":)" + nested(deep, "[", "", "]") + "]}", false, ""},
            {R"({"id":6,"method":"m","params":)" + nested(deep, "[", "", "}") + "}", false, ""},
            {R"({"id":7,"method":"m","params":)" + nested(deep, "{\"a\":", "1", "]") + "}", false, ""},
            {nested(deep, "{\"a\":", "1", "}"), true, ""},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.line.substr(0, 40));
            auto message = parseMessage(row.line);
            EXPECT_EQ(message.has_value(), row.accepted);
            if (message && !row.id.empty()) {
                EXPECT_EQ(message->id, row.id);
            }
        }
    });
}

TEST(ParseMessage, ClosersMatchTheirOpenersAtEveryDepth)
{
    // Objects and arrays alternate, so every closer is checked against the
    // kind of its own level, including where the nesting record spills.
    for (size_t depth : {1, 2, 63, 64, 65, 66, 127, 128, 129, 200}) {
        SCOPED_TRACE(depth);
        std::string open, close;
        for (size_t i = 0; i < depth; i++) {
            open += i % 2 ? "[" : R"({"k":)";
            close.insert(0, i % 2 ? "]" : "}");
        }
        std::string prefix = R"({"id":1,"params":)";
        EXPECT_TRUE(parseMessage(prefix + open + "0" + close + "}"));
        for (size_t level : {size_t(0), depth / 2, depth - 1}) {
            std::string wrong = close;
            wrong[level] = wrong[level] == '}' ? ']' : '}';
            EXPECT_FALSE(parseMessage(prefix + open + "0" + wrong + "}")) << "closer " << level;
        }
    }
}

TEST(ParseMessage, TheUsualResultIsCheckedAsAnyOtherValue)
{
    // A result that opens as most tools' do is taken whole up to its text:
    // what follows must still close those three containers in order and be
    // valid to the last byte, and the opening cut short anywhere is no
    // value. Each line must read as the same line with a space in that
    // opening, which the general steps check, and as simdjson says.
    const std::string usual = R"({"content":[{"type":"text","text":)";
    const std::vector<std::string> tails = {
        R"("hello"}]})",
        R"("a\"b\u00e9"},{"type":"text","text":"c"}]})",
        R"("x"}],"isError":false})",
        R"(17}]})",
        R"({"a":[null,{}]}}]})",
        R"("x"} ] })",
        R"("x"}]})" + std::string(" "),
        R"("x"}])",
        R"("x"]}})",
        R"("x"}}})",
        R"("x"}]}])",
        R"("x"},]})",
        R"("x",}]})",
        R"("x")",
        R"("x\q"}]})",
        "\"\x01\"}]}",
        "\"\xc3\x28\"}]}",
        R"(tru}]})",
        "",
    };
    simdjson::dom::parser parser;
    auto check = [&](const std::string& result) {
        std::string line = R"({"jsonrpc":"2.0","id":5,"result":)" + result + "}";
        std::string spaced = line;
        spaced.insert(line.find("\"content\":") + 10, " ");
        SCOPED_TRACE(line);
        simdjson::dom::element element;
        bool valid = parser.parse(line).get(element) == simdjson::SUCCESS;
        auto message = parseMessage(line);
        EXPECT_EQ(message.has_value(), valid);
        EXPECT_EQ(parseMessage(spaced).has_value(), valid);
        if (message) {
            EXPECT_EQ(message->idKey, R"({"id":5})");
        }
        std::optional<Message> atHand;
        auto length = parseLineAt(line + "\n" + usual + "\"y\"}]}\n", atHand);
        EXPECT_EQ(length.has_value(), valid);
        if (length) {
            EXPECT_EQ(*length, line.size());
        }
    };
    for (const std::string& tail : tails) check(usual + tail);
    for (size_t cut = 1; cut < usual.size(); cut++) check(usual.substr(0, cut) + R"("x"}]})");
}

TEST(ParseMessage, StringsEndWhereverTheirQuoteFalls)
{
    // Long strings are scanned in blocks: a quote, an escape or a control
    // byte must be seen at any offset, near the end of the line too.
    for (size_t length = 0; length < 300; length += length < 80 ? 1 : 37) {
        std::string text(length, 'a');
        std::string before = R"({"id":1,"method":"m","params":{"t":")", after = R"("}})";
        ASSERT_TRUE(parseMessage(before + text + after)) << length;
        for (size_t at = 0; at < length; at++) {
            SCOPED_TRACE(std::to_string(length) + " at " + std::to_string(at));
            std::string control = text, escaped = text, quoted = text;
            control[at] = '\x1f';
            escaped.replace(at, 1, "\\\"");
            quoted[at] = '"';
            EXPECT_FALSE(parseMessage(before + control + after));
            EXPECT_TRUE(parseMessage(before + escaped + after));
            EXPECT_FALSE(parseMessage(before + quoted + after));
        }
    }
}

TEST(ParseMessage, UnicodeIsCheckedWhereverItFallsInAString)
{
    // Parsing checks UTF-8 in the same look at each byte that scans a
    // string: every sequence, well-formed or not, must be judged at any
    // offset of a block and next to the line's end, alone or in a run.
    struct Piece {
        std::string bytes;
        bool valid;
    };
    const Piece pieces[] = {
        {"\xC3\xA9", true},           {"\xE2\x82\xAC", true},      {"\xF0\x9F\x98\x80", true},
        {"\xF4\x8F\xBF\xBF", true},   {"\xE2\x82\xAC\xC3\xA9", true}, {"\x7F", true},
        {"\x80", false},               {"\xC3", false},               {"\xC0\xAF", false},
        {"\xE2\x82", false},           {"\xED\xA0\x80", false},      {"\xF4\x90\x80\x80", false},
        {"\xF8\x88\x80\x80\x80", false}, {"\xC3\xA9\x80", false},      {"\xE2\x82\xAC\xFF", false},
    };
    const std::string before = R"({"id":1,"method":"m","params":{"t":")", after = R"("}})";
    for (size_t length : {0, 1, 15, 16, 17, 63, 64, 65, 127, 128, 129, 200}) {
        for (const Piece& piece : pieces) {
            for (size_t at = 0; at <= length; at += at < 20 || length - at < 20 ? 1 : 7) {
                std::string text(length, 'a');
                text.insert(at, piece.bytes);
                SCOPED_TRACE(std::to_string(length) + " at " + std::to_string(at));
                EXPECT_EQ(parseMessage(before + text + after).has_value(), piece.valid);
                // In a member name and in the id too.
                EXPECT_EQ(parseMessage(R"({")" + text + R"(":0})").has_value(), piece.valid);
                auto id = parseMessage(R"({"id":")" + text + R"("})");
                ASSERT_EQ(id.has_value(), piece.valid);
                if (id) {
                    EXPECT_EQ(id->id, "\"" + text + "\"");
                }
            }
        }
    }
    // Outside strings, no byte of 0x80 or more belongs to the grammar.
    for (std::string line : {"{\"id\":1\xC2\xA0}", "{\xC3\xA9\"id\":1}", "{\"id\":\xE2\x80\x9C" "1\xE2\x80\x9D}"})
        EXPECT_FALSE(parseMessage(line)) << line;
}

TEST(ParseMessage, ALineParsedWhereItLiesEndsAtItsLineFeed)
{
    // Parsing a line among the ones after it must find its line feed and
    // read it exactly as if it had been cut off there: a line feed is never
    // white space, nor part of a string or a word, and a line that ends
    // before its value does is no message.
    const std::vector<std::string> lines = {
        R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
        R"({"id":"a\"b","method":"m","params":{"protocolVersion":"x"}} )",
        "{\"id\":[1,{\"a\":null}]}\r",
        R"({"jsonrpc":"2.0","id":1)",
        R"({"id":tru)",
        R"({"id":1.)",
        R"({"a":"\)",
        R"({"a":"\u00)",
        "{\"a\":\"\xC3",
        R"({"a":)",
        R"({)",
        "",
        "x",
        std::string(100, ' ') + R"({"id":2})",
        R"({"t":")" + std::string(300, 'a') + R"("})",
        R"({"id":3,"params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
        R"({"method":"notifications/cancelled","params":{"requestId":"r"1"}})",
    };
    for (const std::string& line : lines) {
        auto whole = parseMessage(line);
        for (std::string after : {"\n", "\n{\"id\":9}\n", "\n\n", "\ne\"}\n"}) {
            SCOPED_TRACE(line + after);
            std::optional<Message> message;
            auto length = parseLineAt(line + after, message);
            ASSERT_EQ(length.has_value(), whole.has_value());
            if (!length) continue;
            EXPECT_EQ(*length, line.size());
            EXPECT_EQ(message->idKey, whole->idKey);
            EXPECT_EQ(message->protocolVersion, whole->protocolVersion);
            EXPECT_EQ(message->carriesProtocolVersion, whole->carriesProtocolVersion);
        }
        // Without its line feed a line is not known to be whole.
        std::optional<Message> message;
        EXPECT_FALSE(parseLineAt(line, message));
    }
}

// Every member a message is read for must match.
void expectSameMessage(const std::optional<Message>& got, const std::optional<Message>& expected)
{
    ASSERT_EQ(got.has_value(), expected.has_value());
    if (!got) return;
    EXPECT_EQ(got->hasId, expected->hasId);
    EXPECT_EQ(got->id, expected->id);
    EXPECT_EQ(got->idKey, expected->idKey);
    EXPECT_EQ(got->hasMethod, expected->hasMethod);
    EXPECT_EQ(got->methodIsText, expected->methodIsText);
    EXPECT_EQ(got->method, expected->method);
    EXPECT_EQ(got->protocolVersion, expected->protocolVersion);
    EXPECT_EQ(got->carriesProtocolVersion, expected->carriesProtocolVersion);
}

// Parses `line` and its line feed in parts, as reads deliver them: up to
// `cuts` (ascending) first, then whole, with `into` serving another line
// between the parts as the reader's scratch message does. What the last
// part finds: the line's length when it is a message.
std::optional<size_t> parsedInParts(const std::string& line, const std::vector<size_t>& cuts,
                                    std::optional<Message>& into, LineProgress& progress)
{
    std::string bytes = line + "\n{\"id\":9}\n";
    for (size_t cut : cuts) {
        if (parseLineAt(std::string_view(bytes).substr(0, cut), into, progress)) return std::nullopt;  // never
        if (!progress.paused) break;
        parseMessage(R"({"jsonrpc":"2.0","id":"other","method":"x","params":{"protocolVersion":"y"}})", into);
    }
    // A line whose parse did not pause is searched and parsed whole: as a new line.
    if (!progress.paused) progress = LineProgress{};
    return parseLineAt(bytes, into, progress);
}

TEST(ParseMessage, ALineParsedInPartsReadsAsParsedWhole)
{
    // A line arriving read by read is parsed on from where its bytes ran out
    // inside a string: wherever the reads cut it, it must read exactly as it
    // does whole. Long strings where a cut falls in the first look, in a
    // wide step or its tail; escapes and UTF-8 sequences cut short; strings
    // in the line's object, in params, deep in a container; the id and
    // method after the cut.
    const std::string longText(200, 'a');
    struct Row {
        std::string line;
        bool pauses;  // a read that ends in its long strings pauses the parse
    };
    const std::vector<Row> rows = {
        {R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"x","arguments":{"pad":")" + longText +
             R"("}}})",
         true},
        {R"({"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"a":[1,{"b":")" + longText +
             R"(\n\u00e9\"","c":"\ud83d\ude00"}]}},"id":"\u0041)" + longText + R"("})",
         true},
        {"{\"jsonrpc\":\"2.0\",\"id\":\"" + longText + "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80" + longText +
             "\",\"result\":\"\xe2\x82\xac" + longText + "\"}",
         true},
        {R"({"id":7,"method":"m\u00e9)" + longText + R"(","params":{"protocolVersion":"2025-06-18","x":")" +
             longText + R"(","_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
         true},
        {R"({"jsonrpc":"2.0","id":[1,")" + longText + R"("],"result":{"content":[{"type":"text","text":")" +
             longText + R"("}]}})",
         true},
        {R"({"id":1,"result":{"deep":)" + std::string(63, '[') + "\"" + longText + "\"" + std::string(63, ']') +
             "}}",
         true},
        // Deeper than 64 levels a line is searched for its line feed instead.
        {R"({"id":1,"result":{"deep":)" + std::string(65, '[') + "\"" + longText + "\"" + std::string(65, ']') +
             "}}",
         false},
        // Not messages, wherever the reads cut them.
        {std::string(3, '[') + "\"" + longText + "\"" + std::string(3, ']'), false},
        {R"({"id":1,"result":")" + longText + "\\x\"}", true},
        {"{\"id\":1,\"result\":\"" + longText + "\xc3\x28\"}", true},
        {"{\"id\":1,\"result\":\"" + longText + "\xe2\x82\"}", true},
        {R"({"id":1,"result":")" + longText + R"(\u00g0"})", true},
        {R"({"id":1,"result":")" + longText + "\t\"}", true},
        {R"({"id":1,"result":")" + longText + R"("} x)", true},
        {R"({"id":1,"result":")" + longText, true},
    };
    for (const auto& [line, pausesInItsStrings] : rows) {
        SCOPED_TRACE(line);
        auto whole = parseMessage(line);
        auto expectWhole = [&](std::optional<size_t> length, const std::optional<Message>& got) {
            ASSERT_EQ(length.has_value(), whole.has_value());
            if (length) {
                EXPECT_EQ(*length, line.size());
            }
            expectSameMessage(got, whole);
        };
        size_t pauses = 0;
        for (size_t first = 1; first <= line.size(); first++) {
            SCOPED_TRACE("cut at " + std::to_string(first));
            std::optional<Message> into;
            LineProgress progress;
            expectWhole(parsedInParts(line, {first}, into, progress), into);
            LineProgress cut;
            parseLineAt(line.substr(0, first), into, cut);
            pauses += cut.paused;
            // And in three parts, the second cut a little later or far on.
            for (size_t second : {first + 1, first + 5, first + 97})
                if (second <= line.size()) {
                    LineProgress again;
                    expectWhole(parsedInParts(line, {first, second}, into, again), into);
                }
        }
        // The long strings are where the reads cut most lines: there the parse pauses.
        if (pausesInItsStrings) EXPECT_GT(pauses, line.size() / 2);
        else EXPECT_EQ(pauses, 0u);
    }
}

TEST(ParseMessage, AReusedMessageKeepsNothingOfTheLineBefore)
{
    // The loops parse line after line into one message, whose strings keep
    // their text until a line sets or empties them: every line must read
    // exactly as it does into a new message, whatever came before it.
    const std::vector<std::string> lines = {
        R"({"jsonrpc":"2.0","id":123456789,"method":"tools/call","params":{"protocolVersion":"2025-06-18"}})",
        R"({"jsonrpc":"2.0","id":7,"result":{}})",
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
        R"({"jsonrpc":"2.0","id":"\u0041b","method":5})",
        R"({"jsonrpc":"2.0","id":"Ab","method":"m\u00e9thode"})",
        R"({"id":[1, {"a" : 2}],"method":{"x":1}})",
        R"({"jsonrpc":"2.0","id":1,"method":"ping")",
        R"({"jsonrpc":"2.0","id" : 12,"method" :"ping","params" : {"protocolVersion" : "x"}})",
        R"({"jsonrpc":"2.0","result":{"id":3},"id":null})",
        R"({"jsonrpc":"2.0","id":8,"id":"last","method":"a","method":"b"})",
        R"({})",
        R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"x"})",
        R"({"jsonrpc":"2.0","id":2,"params":{"protocolVersion":1}})",
        R"({"jsonrpc":"2.0","id":4,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":4}})",
        R"({"jsonrpc":"2.0","id":5,"method":"tools/list","params":{"_meta":{}}})",
    };
    std::optional<Message> reused, reusedAt;
    for (int round = 0; round < 2; round++) {
        for (const std::string& line : lines) {
            SCOPED_TRACE(line);
            auto fresh = parseMessage(line);
            EXPECT_EQ(parseMessage(line, reused), fresh.has_value());
            expectSameMessage(reused, fresh);
            EXPECT_EQ(parseLineAt(line + "\n{}\n", reusedAt).has_value(), fresh.has_value());
            expectSameMessage(reusedAt, fresh);
        }
    }
}

TEST(ParseMessage, MethodAndProtocolVersion)
{
    struct Row {
        std::string line;
        bool hasId;
        bool methodIsText;
        std::string method;
        std::optional<std::string> protocolVersion;
    };
    const std::vector<Row> rows = {
        {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{}}})",
         true, true, "initialize", "2025-03-26"},
        {R"({"params":{"capabilities":{},"protocolVersion":"2099\u002d01-01"},"method":"initialize","id":1})", true, true,
         "initialize", "2099-01-01"},
        {R"({"id":1,"method":"initialize","params":{"protocolVersion":""}})", true, true, "initialize", ""},
        // Only a string directly inside an object "params" counts.
        {R"({"id":1,"method":"initialize","params":{"protocolVersion":20250618}})", true, true, "initialize",
         std::nullopt},
        {R"({"id":1,"method":"initialize","params":{"protocolVersion":null}})", true, true, "initialize", std::nullopt},
        {R"({"id":1,"method":"initialize","params":{"protocolVersion":["2025-06-18"]}})", true, true, "initialize",
         std::nullopt},
        {R"({"id":1,"method":"initialize","params":[{"protocolVersion":"2025-06-18"}]})", true, true, "initialize",
         std::nullopt},
        {R"({"id":1,"method":"initialize","params":"2025-06-18"})", true, true, "initialize", std::nullopt},
        {R"({"id":1,"method":"initialize","params":{"x":{"protocolVersion":"2025-06-18"}}})", true, true,
         "initialize", std::nullopt},
        {R"({"id":1,"method":"initialize","protocolVersion":"2025-06-18"})", true, true, "initialize", std::nullopt},
        // Method spellings and types.
        {R"({"id":1,"method":"tools\/list"})", true, true, "tools/list", std::nullopt},
        {R"({"id":1,"m\u0065thod":"ping"})", true, true, "ping", std::nullopt},
        {R"({"id":1,"method":""})", true, true, "", std::nullopt},
        {R"({"id":1,"method":5})", true, false, "", std::nullopt},
        {R"({"id":1,"method":null})", true, false, "", std::nullopt},
        {R"({"id":1,"method":{"name":"tools/list"}})", true, false, "", std::nullopt},
        {R"({"id":1})", true, false, "", std::nullopt},
        // Notifications carry no id.
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", false, true, "notifications/initialized",
         std::nullopt},
        {R"({"jsonrpc":"2.0","ID":1,"Id":2,"method":"x"})", false, true, "x", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        auto message = parseMessage(row.line);
        ASSERT_TRUE(message.has_value());
        EXPECT_EQ(message->hasId, row.hasId);
        EXPECT_EQ(message->methodIsText, row.methodIsText);
        EXPECT_EQ(message->method, row.method);
        EXPECT_EQ(message->protocolVersion, row.protocolVersion);
    }
}

TEST(ParseMessage, RevisionInMetaAndCancelledRequest)
{
    // A request names its revision only through params._meta itself; a
    // cancellation names its request by the id key a reply would carry.
    const std::string revision = R"("io.modelcontextprotocol/protocolVersion":"2026-07-28")";
    struct Row {
        std::string params;  // the value of "params"
        bool carriesProtocolVersion;
        std::optional<std::string> requestIdKey;
    };
    const std::vector<Row> rows = {
        {R"({"_meta":{)" + revision + "}}", true, std::nullopt},
        {R"({"name":"x","_meta":{"progressToken":1,"a":{"b":[{}]},)" + revision + R"(},"arguments":{}})", true,
         std::nullopt},
        {R"({ "_meta" : { "io.modelcontextprotocol\/protocolVersion" : 1 } })", true, std::nullopt},
        {R"({"_meta":{)" + revision + "}}", true, std::nullopt},
        // Anywhere else the same name says nothing: deeper in _meta, in
        // another member, after an empty or a closed _meta, or at the top.
        {R"({"_meta":{"x":{)" + revision + "}}}", false, std::nullopt},
        {R"({"arguments":{"_meta":{)" + revision + "}}}", false, std::nullopt},
        {R"({"_meta":{},"arguments":{)" + revision + "}}", false, std::nullopt},
        {R"({"_meta":{"a":[1,{}]},"arguments":{)" + revision + "}}", false, std::nullopt},
        {R"({"_meta":[{)" + revision + "}]}", false, std::nullopt},
        {"{" + revision + "}", false, std::nullopt},
        {"[{" + revision + "}]", false, std::nullopt},
        // Request ids of each kind, keyed as the ids of requests are.
        {R"({"requestId":7,"reason":"x"})", false, R"({"id":7})"},
        {R"({"requestId":"7"})", false, R"({"id":"7"})"},
        {R"({"requestId":"A"})", false, R"({"id":"A"})"},
        {R"({"requestId":-1.5e3})", false, R"({"id":-1.5e3})"},
        {R"({"requestId":null})", false, R"({"id":null})"},
        {R"({"requestId":{"a":1}})", false, R"({"id":{"a":1}})"},
        {R"({"requestId":[7]})", false, R"({"id":[7]})"},
        {R"({"requestId": [ 7 , { "a" : [ ] } ] ,"reason":"x"})", false, R"({"id":[7,{"a":[]}]})"},
        {R"({"requestId":{ "a" :{"b":[1,[2,{}]]},"c":" x\" y "}})", false, R"({"id":{"a":{"b":[1,[2,{}]]},"c":" x\" y "}})"},
        {R"({"requestId":1,"requestId":[2]})", false, R"({"id":[2]})"},
        {R"({"requestId":[1],"requestId":2})", false, R"({"id":2})"},
        {R"({"x":{"requestId":7}})", false, std::nullopt},
        {R"({"_meta":{"requestId":7}})", false, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.params);
        std::string line = R"({"jsonrpc":"2.0","method":"m","params":)" + row.params + "}";
        auto message = parseMessage(line);
        ASSERT_TRUE(message.has_value());
        EXPECT_EQ(message->carriesProtocolVersion, row.carriesProtocolVersion);
        EXPECT_EQ(cancelledRequestKey(line), row.requestIdKey);
        // Parsed where it lies, among other lines, a line reads the same.
        std::optional<Message> at;
        ASSERT_TRUE(parseLineAt(line + "\n" + line, at));
        EXPECT_EQ(at->carriesProtocolVersion, row.carriesProtocolVersion);
    }
    // At the top level neither counts, and a later "params" replaces an earlier one.
    std::string top = R"({"method":"m","requestId":7,"_meta":{)" + revision + "}}";
    EXPECT_FALSE(parseMessage(top)->carriesProtocolVersion);
    EXPECT_FALSE(cancelledRequestKey(top));
    std::string twice = R"({"params":{"requestId":1,"_meta":{)" + revision + R"(}},"params":{}})";
    EXPECT_FALSE(parseMessage(twice)->carriesProtocolVersion);
    EXPECT_FALSE(cancelledRequestKey(twice));
    // Whatever the id, the cancellation names the key its request was kept by.
    for (std::string id : {std::string("7"), std::string(R"("\u0037")"), std::string(R"([ "\u0037" , null ])"),
                           std::string(R"({ "a" : { "b" : [ 1 ] } })"), std::string(100, '[') + std::string(100, ']')}) {
        SCOPED_TRACE(id);
        auto request = parseMessage(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"x"})");
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(cancelledRequestKey(R"({"method":"notifications/cancelled","params":{"requestId":)" + id + "}}"),
                  request->idKey);
    }
    // A line that is no message names nothing.
    EXPECT_FALSE(cancelledRequestKey(R"({"params":{"requestId":1}} x)"));
    EXPECT_FALSE(cancelledRequestKey(R"({"params":{"requestId":1,"_meta":{"a":}}})"));
    EXPECT_FALSE(cancelledRequestKey(R"({"params":{"requestId":[7,]}})"));
    EXPECT_FALSE(cancelledRequestKey(R"({"params":{"requestId":{"a" 1}}})"));
    EXPECT_FALSE(cancelledRequestKey(R"({"params":{"requestId":[7]]}})"));
    EXPECT_FALSE(parseMessage(R"({"params":{"_meta":{)" + revision + "}"));
    // Only a notification cancels.
    EXPECT_TRUE(parseMessage(R"({"method":"notifications/cancelled","params":{"requestId":1}})")->isCancellation());
    EXPECT_FALSE(parseMessage(R"({"id":2,"method":"notifications/cancelled","params":{"requestId":1}})")->isCancellation());
    EXPECT_FALSE(parseMessage(R"({"method":"notifications/progress","params":{"requestId":1}})")->isCancellation());
}

TEST(AppendJsonString, EscapesCanonicallyAndParsesBack)
{
    struct Row {
        std::string text;
        std::string literal;
    };
    const std::vector<Row> rows = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"a\"b", R"("a\"b")"},
        {"a\\b", R"("a\\b")"},
        {"/", R"("/")"},
        {"\n\t\r\b\f", R"("\n\t\r\b\f")"},
        {"\x01\x1f\x0b", R"("\u0001\u001f\u000b")"},
        {"a\0b"s, R"("a\u0000b")"},
        {"\x7f", "\"\x7f\""},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
        {"\"\\\n\"", R"("\"\\\n\"")"},
    };
    simdjson::dom::parser parser;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.literal);
        // Appends, keeping what is already there.
        std::string out = "x";
        appendJsonString(out, row.text);
        EXPECT_EQ(out, "x" + row.literal);
        std::string literal = out.substr(1);

        // Valid JSON that decodes to the original text, and already canonical:
        // an id written with it keys to itself.
        auto message = parseMessage(R"({"id":)" + literal + "}");
        ASSERT_TRUE(message.has_value());
        EXPECT_EQ(message->id, literal);
        EXPECT_EQ(message->idKey, R"({"id":)" + literal + "}");
        std::string_view decoded;
        ASSERT_EQ(parser.parse(literal).get(decoded), simdjson::SUCCESS);
        EXPECT_EQ(decoded, row.text);
    }
}

}  // namespace
