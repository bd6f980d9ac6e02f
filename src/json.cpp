// The JSON message reader and writer. A line is checked against the strict
// JSON grammar by a small scanner of our own (its token steps in
// json_scan.h): one loop reads the members of the line's object and of its
// params, which the helper needs, and one checks every other object or
// array without reading it, keeping its nesting on a bit stack instead of
// the call stack, so no line, however deep, can exhaust a thread's stack.
// A line whose bytes run out inside a string before its line feed comes
// pauses there (LineProgress), and goes on when more of it arrives.
// Replies are written by hand from fixed templates, which is all the helper
// ever sends.
#include "json.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "json_scan.h"
#include "short_copy.h"

namespace {

// Open containers of the value being checked beyond the innermost 64, one
// bit each (1: object), in words of 64 levels. Thread-local because the main
// thread and every reader check lines at once; only lines nested deeper
// than 64 levels touch it.
thread_local std::vector<uint64_t> nesting;

// Decodes the body of a valid string literal into `out`; false when it
// holds a lone surrogate, which no UTF-8 text can carry.
bool decodeString(std::string_view body, std::string& out)
{
    out.clear();
    auto hex4 = [](const char* p) {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++) {
            char h = p[i];
            v = v << 4 | uint32_t(isDigit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
        }
        return v;
    };
    for (size_t i = 0; i < body.size();) {
        size_t slash = body.find('\\', i);
        if (slash == std::string_view::npos) slash = body.size();
        out.append(body, i, slash - i);
        if (slash == body.size()) break;
        char kind = body[slash + 1];
        i = slash + 2;
        if (kind != 'u') {
            static const char from[] = "\"\\/bfnrt", to[] = "\"\\/\b\f\n\r\t";
            out += to[strchr(from, kind) - from];
            continue;
        }
        uint32_t code = hex4(body.data() + i);
        i += 4;
        if (code >= 0xDC00 && code <= 0xDFFF) return false;
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (i + 6 > body.size() || body[i] != '\\' || body[i + 1] != 'u') return false;
            uint32_t low = hex4(body.data() + i + 2);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
        }
        if (code < 0x80) {
            out += char(code);
        } else if (code < 0x800) {
            out += char(0xC0 | code >> 6);
            out += char(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += char(0xE0 | code >> 12);
            out += char(0x80 | ((code >> 6) & 0x3F));
            out += char(0x80 | (code & 0x3F));
        } else {
            out += char(0xF0 | code >> 18);
            out += char(0x80 | ((code >> 12) & 0x3F));
            out += char(0x80 | ((code >> 6) & 0x3F));
            out += char(0x80 | (code & 0x3F));
        }
    }
    return true;
}

// `text` without white space outside its strings (the text is valid JSON).
std::string minified(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    bool inString = false;
    for (size_t i = 0; i < text.size(); i++) {
        char ch = text[i];
        if (inString) {
            out += ch;
            if (ch == '\\') out += text[++i];
            else if (ch == '"') inString = false;
        } else if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r') {
            out += ch;
            inString = ch == '"';
        }
    }
    return out;
}

// What the reader does with the value of a top-level member: keeps it as
// the id, keeps it as the method, reads into it for params.protocolVersion
// and params._meta, or reads past it.
enum class Member : uint8_t { other, id, method, params };

// A top-level name the reader knows, written as nearly every client writes
// it: in quotes, without escapes or white space, with its colon.
struct TopLevelName {
    std::string_view written;
    Member member;
};

// Every top-level name the reader knows: the one list of them. A name not
// here is read past, as "jsonrpc", "result" and "error" are; those three are
// listed so that, written just so, they are taken whole with their colon
// instead of scanned as strings. The most frequent come first.
constexpr TopLevelName topLevelNames[] = {
    {R"("id":)", Member::id},         {R"("method":)", Member::method}, {R"("params":)", Member::params},
    {R"("result":)", Member::other},  {R"("error":)", Member::other},   {R"("jsonrpc":)", Member::other},
};

// The longest entry of topLevelNames.
constexpr size_t longestTopLevelName = 10;

// The member the name `body` (the text between its quotes, without
// escapes) is, from topLevelNames entry `i` on. Unrolled at compile time,
// so that each comparison is of a known size with known text, which the
// compiler mostly turns into loads.
template <size_t i = 0>
[[gnu::always_inline]] inline Member topLevelMember(std::string_view body)
{
    if constexpr (i == std::size(topLevelNames)) {
        return Member::other;
    } else {
        constexpr std::string_view name = topLevelNames[i].written.substr(1, topLevelNames[i].written.size() - 3);
        if (body.size() == name.size() && memcmp(body.data(), name.data(), name.size()) == 0)
            return topLevelNames[i].member;
        return topLevelMember<i + 1>(body);
    }
}

// The byte after the name at `at` (longestTopLevelName bytes or more) and
// its colon, when it is an entry of topLevelNames from `i` on, written just
// so; `member` says which. Null otherwise. Unrolled as topLevelMember is.
template <size_t i = 0>
[[gnu::always_inline]] inline const char* knownTopLevelName(const char* at, Member& member)
{
    if constexpr (i == std::size(topLevelNames)) {
        return nullptr;
    } else {
        constexpr std::string_view written = topLevelNames[i].written;
        static_assert(written.size() <= longestTopLevelName);
        if (memcmp(at, written.data(), written.size()) == 0) {
            member = topLevelNames[i].member;
            return at + written.size();
        }
        return knownTopLevelName<i + 1>(at, member);
    }
}

// The name whose body (the text between its quotes) is `body`, decoded
// when `escaped`; absent for a name with a lone surrogate, which is no name
// we look for. Kept out of the loop that reads a line: names are rarely
// escaped.
[[gnu::noinline]] std::optional<std::string> decodedName(std::string_view body)
{
    std::string name;
    if (!decodeString(body, name)) return std::nullopt;
    return name;
}

// The member a name written with escapes is.
Member escapedTopLevelMember(std::string_view body)
{
    auto name = decodedName(body);
    return name ? topLevelMember(*name) : Member::other;
}

// Whether a name (its body; `escaped`: written with escapes) is `wanted`.
// Kept out of the loop that reads a line: names are rarely escaped.
[[gnu::noinline]] bool escapedNameIs(std::string_view body, std::string_view wanted)
{
    auto name = decodedName(body);
    return name && *name == wanted;
}

// Whether a name in "params" is "_meta".
[[gnu::always_inline]] inline bool isMeta(std::string_view body, bool escaped)
{
    if (escaped) return escapedNameIs(body, "_meta");
    return body.size() == 5 && memcmp(body.data(), "_meta", 5) == 0;
}

// Whether a name in "params" is "requestId".
[[gnu::always_inline]] inline bool isRequestId(std::string_view body, bool escaped)
{
    if (escaped) return escapedNameIs(body, "requestId");
    return body.size() == 9 && memcmp(body.data(), "requestId", 9) == 0;
}

// Whether a name in params._meta is the one by which a request names its revision.
[[gnu::always_inline]] inline bool namesProtocolVersion(std::string_view body, bool escaped)
{
    const std::string_view name = "io.modelcontextprotocol/protocolVersion";
    if (escaped) return escapedNameIs(body, name);
    return body == name;
}

// Whether a name is "protocolVersion".
[[gnu::always_inline]] inline bool isProtocolVersion(std::string_view body, bool escaped)
{
    if (escaped) {
        auto name = decodedName(body);
        return name && *name == "protocolVersion";
    }
    return body.size() == 15 && memcmp(body.data(), "protocolVersion", 15) == 0;
}

// The body of the string literal `literal`.
std::string_view stringBody(std::string_view literal) { return literal.substr(1, literal.size() - 2); }

// Makes `key` the id key {"id":<id>} of the id whose text is `id`, as written.
[[gnu::always_inline]] inline void makePlainIdKey(std::string_view id, std::string& key)
{
    key.resize(id.size() + 7);
    char* at = key.data();
    memcpy(at, "{\"id\":", 6);
    copyBytes(at + 6, id.data(), id.size());
    at[6 + id.size()] = '}';
}

// Makes `key` the id key of an id: `id` is its minified text, `raw` its
// text as written (`escaped`: a string holding an escape).
void makeIdKey(std::string_view raw, bool escaped, std::string_view id, std::string& key)
{
    // Two spellings of one string ("\u0041" and "A") must find the same
    // entry, so the key holds the string re-escaped canonically; a string
    // with a lone surrogate cannot be decoded and keys as written.
    std::string text;
    if (raw[0] == '"' && escaped && decodeString(stringBody(raw), text)) {
        key.assign("{\"id\":");
        appendJsonString(key, text);
        key += '}';
        return;
    }
    makePlainIdKey(id, key);
}

// Keeps an "id" value that is not its own key's text: an object or an
// array (kept minified) or a string holding an escape.
[[gnu::noinline]] void keepUnusualId(std::string_view raw, bool escaped, Message& message)
{
    if (raw[0] == '{' || raw[0] == '[') message.id = minified(raw);
    else copyInto(message.id, raw);
    makeIdKey(raw, escaped, message.id, message.idKey);
}

// Keeps the "id" value `raw` (`escaped`: a string holding an escape). An
// object may name "id" twice: the last counts. Inlined, as keepMethod is,
// where the reader's loop has ended: a call saved registers for copies of
// a few bytes (about 50 instructions a request and its reply, measured).
[[gnu::always_inline]] inline void keepId(std::string_view raw, bool escaped, Message& message)
{
    message.hasId = true;
    // The usual id, a number or a string without escapes, is its own
    // minified text and its own key's text.
    if (raw[0] == '{' || raw[0] == '[' || escaped) return keepUnusualId(raw, escaped, message);
    copyInto(message.id, raw);
    makePlainIdKey(raw, message.idKey);
}

// Keeps the "method" value `raw` (`escaped`: a string holding an escape).
[[gnu::always_inline]] inline void keepMethod(std::string_view raw, bool escaped, Message& message)
{
    message.hasMethod = true;
    message.methodIsText = raw[0] == '"';
    if (!message.methodIsText) return;  // emptied when the line is read
    // A method that cannot be decoded matches no name we know: keep it as written.
    if (!escaped) copyInto(message.method, stringBody(raw));
    else if (!decodeString(stringBody(raw), message.method)) message.method.assign(raw);
}

// Keeps the string literal `literal` as params.protocolVersion.
void keepProtocolVersion(std::string_view literal, bool escaped, Message& message)
{
    std::string text;
    if (!escaped) message.protocolVersion = std::string(stringBody(literal));
    else if (decodeString(stringBody(literal), text)) message.protocolVersion = std::move(text);
    else message.protocolVersion.reset();
}

// Opens a container on the nesting stack: `depth` open ones, the innermost
// 64 of them bits of `shallow` (1: object), and `nesting` holding the levels
// below those, so ordinary lines never touch memory for their nesting.
[[gnu::always_inline]] inline void push(size_t& depth, uint64_t& shallow, bool isObject)
{
    if (depth >= 64 && depth % 64 == 0) {
        if (depth / 64 > nesting.size()) nesting.resize(depth / 64);
        nesting[depth / 64 - 1] = shallow;
    }
    shallow = shallow << 1 | uint64_t(isObject);
    depth++;
}

// Closes the innermost container that push opened.
[[gnu::always_inline]] inline void pop(size_t& depth, uint64_t& shallow)
{
    depth--;
    shallow >>= 1;
    if (depth >= 64 && depth % 64 == 0) shallow = nesting[depth / 64 - 1];
}

// How nearly every tool's result opens: text content, written just so.
// skipContainer takes it whole, as if it had stepped through it, and goes
// on at the text's value.
constexpr std::string_view usualResult = R"({"content":[{"type":"text","text":)";

// Checks the object or array that `at` is on, however deep, and reads
// nothing of it: the byte after it; null when it is not a valid value. With
// `feedEnds`, it must end before the first line feed (see skipSpace).
//
// One loop steps through every value in it, with the cursor `at` kept in a
// register: `open` is at an opening bracket, `value` at the first byte of a
// value, `next` after a complete one, `name` at a member's name. Open
// containers are bits on a stack, never calls. Out of line: the reader
// comes here for the few containers a line has whose insides the helper
// never reads ("arguments", "result"), and inlined, these steps would cost
// the reader's own loop registers. Its steps for a value repeat those of
// readMessage on purpose: shared through one function, GCC's code for both
// loops grew (17 instructions a request and its reply, measured).
//
// With `progress`, bytes that run out inside a string value pause the
// check there (see LineProgress): `progress` then says so, and holds where.
// The instance `resuming` goes on from such a pause, with `at` where it was.
template <bool feedEnds, bool resuming = false>
[[gnu::noinline]] const char* skipContainer(const char* at, const char* begin, const char* end, RunStops k,
                                            LineProgress* progress)
{
    size_t depth = 0;  // open containers (see push)
    uint64_t shallow = 0;
    bool escaped;  // what scanString says of a string; nothing here needs it

    if constexpr (resuming) {
        depth = progress->containerDepth;
        shallow = progress->shallow;
        StringEnd found = scanStringFrom(at, begin, end, k);
        at = found.at;
        if (!found.closed) goto stringStopped;
        goto next;
    }
    if (size_t(end - at) > usualResult.size() && memcmp(at, usualResult.data(), usualResult.size()) == 0) {
        // The three containers it opens, as push would note them: an
        // object, in it an array, in that an object.
        at += usualResult.size();
        depth = 3;
        shallow = 0b101;
        goto value;
    }

open:
    {
        bool isObject = *at == '{';
        at = skipAnySpace(at + 1, end, feedEnds);
        if (at < end && *at == (isObject ? '}' : ']')) {
            at++;  // empty: a complete value
            goto next;
        }
        push(depth, shallow, isObject);
        if (isObject) goto name;
        if (at == end) return nullptr;
    }

value:
    // At the first byte of a value (at < end). Strings first: most values are.
    if (*at == '"') {
        StringEnd found = scanStringEnd(at, begin, end, k);
        at = found.at;
        if (!found.closed) goto stringStopped;
        goto next;
    }
    switch (*at) {
    case '{':
    case '[':
        goto open;
    case 't':
        if (!(at = scanWord(at, end, "true"))) return nullptr;
        break;
    case 'f':
        if (!(at = scanWord(at, end, "false"))) return nullptr;
        break;
    case 'n':
        if (!(at = scanWord(at, end, "null"))) return nullptr;
        break;
    default:
        if (!(at = scanNumber(at, end))) return nullptr;
    }

next:
    // After a complete value: on to the container's next value, or close it.
    if (depth == 0) return at;
    at = skipAnySpace(at, end, feedEnds);
    if (at == end) return nullptr;
    if (*at == ',') {
        at++;
        if (shallow & 1) goto name;
        at = skipAnySpace(at, end, feedEnds);
        if (at == end) return nullptr;
        goto value;
    }
    // The innermost container's closing bracket: ']' or, 0x20 above it, '}'.
    if (*at != char(']' + ((shallow & 1) << 5))) return nullptr;
    at++;
    pop(depth, shallow);
    goto next;

name:
    // At a member's name, or white space before it; on to its value.
    if (at == end || *at != '"') {
        at = skipAnySpace(at, end, feedEnds);
        if (at == end || *at != '"') return nullptr;
    }
    if (!(at = scanString(at, begin, end, k, escaped))) return nullptr;
    if (!(at = skipPast(at, end, feedEnds, ':'))) return nullptr;
    at = skipAnySpace(at, end, feedEnds);
    if (at == end) return nullptr;
    goto value;

stringStopped:
    // A string value is not valid, or its bytes ran out at `at`: a pause,
    // where the line may go on and the innermost 64 levels are all there
    // are (the deeper ones are in `nesting`, which other lines reuse
    // meanwhile).
    if (progress && depth <= 64 && ranOut(at, end)) {
        progress->paused = true;
        progress->inContainer = true;
        progress->containerDepth = uint8_t(depth);
        progress->shallow = shallow;
        progress->resumeAt = size_t(at - begin);
    }
    return nullptr;
}

// What a reading of one object looks for. A line is read for its message;
// a cancellation is read once more for the request it names, which costs
// the reading of every other line nothing; params._meta is read on its own,
// when a line has one, so that the loop need not know what object it is in.
enum class Reading : uint8_t { message, cancellation, meta };

template <bool feedEnds, Reading reading, bool resuming = false>
const char* readMessage(std::string_view bytes, Message& message, std::optional<std::string>* requestIdKey,
                        LineProgress* progress);

// Reads the object params._meta at `at` (before `end`): the byte after it,
// null when it is no valid object; notes in `message` whether it names the
// request's revision.
template <bool feedEnds>
[[gnu::noinline]] const char* readMeta(const char* at, const char* end, Message& message)
{
    return readMessage<feedEnds, Reading::meta>(std::string_view(at, size_t(end - at)), message, nullptr, nullptr);
}

// Keeps the scalar `raw` (`escaped`: a string holding an escape) as the key
// of the request a cancellation names, made as the keys of ids are.
[[gnu::noinline]] void keepRequestId(std::string_view raw, bool escaped, std::optional<std::string>& key)
{
    key.emplace();
    makeIdKey(raw, escaped, raw, *key);
}

// Checks the object or array params.requestId at `at` and keeps it as the
// key of the request a cancellation names: the byte after it, null when it
// is no valid value. A request with this id was keyed by its minified text
// (see keepUnusualId), so the key is made from that too, or the request
// would stay waiting and be answered after all. Out of line: such ids are
// rare, and the scalar path is the one every cancellation takes.
template <bool feedEnds>
[[gnu::noinline]] const char* keepContainerRequestId(const char* at, const char* begin, const char* end, RunStops k,
                                                     std::optional<std::string>& key)
{
    const char* start = at;
    if (!(at = skipContainer<feedEnds>(at, begin, end, k, nullptr))) return nullptr;
    key.emplace();
    makePlainIdKey(minified(std::string_view(start, size_t(at - start))), *key);
    return at;
}

// Notes readMessage's state in `progress` where it pauses (see there),
// the line starting at `begin`; the string it pauses in is noted already.
[[gnu::noinline]] void pauseReading(LineProgress& progress, const char* begin, int depth, Member pending,
                                    const char* pendingStart, std::string_view id, std::string_view method,
                                    bool idEscaped, bool methodEscaped, bool escaped)
{
    progress.paused = true;
    progress.depth = uint8_t(depth);
    progress.pending = uint8_t(pending);
    progress.pendingStart = pendingStart ? size_t(pendingStart - begin) : 0;
    progress.hasId = id.data() != nullptr;
    progress.idStart = progress.hasId ? size_t(id.data() - begin) : 0;
    progress.idSize = id.size();
    progress.hasMethod = method.data() != nullptr;
    progress.methodStart = progress.hasMethod ? size_t(method.data() - begin) : 0;
    progress.methodSize = method.size();
    progress.idEscaped = idEscaped;
    progress.methodEscaped = methodEscaped;
    progress.escaped = escaped;
}

// Reads the JSON object that `bytes` begin with into `message`: where it
// ends, the white space after it included; null when the bytes do not begin
// with a valid JSON object. With `feedEnds`, the object must end before the
// first line feed. `reading` says what is read (see Reading); with
// Reading::cancellation, params.requestId goes into `requestIdKey`, and
// with Reading::meta the object's own names are those of params._meta.
//
// The helper reads members of two objects only: the line's own, and its
// "params" when that is an object. One loop steps through their members
// with the cursor `at` kept in a register: `value` is at the first byte of
// a member's value, `next` after a complete one, `name` at a member's name,
// `knownName` and `topLevelValue` after a top-level one. Every other object
// or array is checked, unread, by skipContainer. So `depth` is 1 in the
// line's object (in _meta, for Reading::meta) and 2 in "params", and every
// open container is an object.
// The members the helper reads are noted at their names and kept when
// their values end.
//
// A line read for its message before its line feed is known (`feedEnds`)
// pauses where its bytes run out inside a string value, its own or one in
// a container skipContainer checks: `progress` (never null then) holds
// this loop's state, and the instance `resuming` goes on from there. (An
// instance of its own: a test at every line would cost every line.)
template <bool feedEnds, Reading reading, bool resuming>
const char* readMessage(std::string_view bytes, Message& message, std::optional<std::string>* requestIdKey,
                        LineProgress* progress)
{
    constexpr bool resumable = feedEnds && reading == Reading::message;
    const char* const begin = bytes.data();
    const char* const end = begin + bytes.size();
    const char* at = begin;
    int depth = 1;  // 2 within "params"
    Member pending = Member::other;  // the top-level member whose value is being read
    const char* pendingStart = nullptr;  // and where that value starts
    std::string_view id, method;  // the values of "id" and "method" (the last of each), as written
    bool idEscaped = false, methodEscaped = false;  // and whether they are strings holding an escape
    bool escaped = false;  // the last string read holds an escape
    const RunStops k = runStopConstants();

    // Nearly every line opens with this member, written just so, and most
    // go on with the id: a comparison each takes them whole.
    const std::string_view usualStart = R"({"jsonrpc":"2.0",)", usualId = R"("id":)";
    if constexpr (resuming) {
        // On from the pause, in the string it stopped in: once a pause is
        // taken up it is over, whatever happens next.
        progress->paused = false;
        depth = progress->depth;
        pending = Member(progress->pending);
        pendingStart = begin + progress->pendingStart;
        if (progress->hasId) id = std::string_view(begin + progress->idStart, progress->idSize);
        if (progress->hasMethod) method = std::string_view(begin + progress->methodStart, progress->methodSize);
        idEscaped = progress->idEscaped;
        methodEscaped = progress->methodEscaped;
        escaped = progress->escaped;
        at = begin + progress->resumeAt;
        if (progress->inContainer) {
            if (!(at = skipContainer<feedEnds, true>(at, begin, end, k, progress))) goto containerStopped;
            goto next;
        }
        StringEnd found = scanStringFrom(at, begin, end, k);
        if (found.escaped) escaped = true;
        at = found.at;
        if (!found.closed) goto stringStopped;
        goto next;
    }
    if (reading != Reading::meta && bytes.size() > usualStart.size() + usualId.size() && memcmp(begin, usualStart.data(), usualStart.size()) == 0) {
        at += usualStart.size();
        if (memcmp(at, usualId.data(), usualId.size()) != 0) goto name;
        at += usualId.size();
        pending = Member::id;
        goto knownName;
    }
    at = skipAnySpace(at, end, feedEnds);
    if (at == end || *at != '{') return nullptr;

openObject:
    // At the opening brace of the object at `depth`, the line's or "params".
    at = skipAnySpace(at + 1, end, feedEnds);
    if (at < end && *at == '}') goto closeObject;  // empty
    goto name;

value:
    // At the first byte of a member's value (at < end). Strings first: most values are.
    if (*at == '"') {
        StringEnd found = scanStringEnd(at, begin, end, k);
        escaped = found.escaped;
        at = found.at;
        if (!found.closed) goto stringStopped;
        goto next;
    }
    switch (*at) {
    case '{':
    case '[':
        if (!(at = skipContainer<feedEnds>(at, begin, end, k, resumable ? progress : nullptr))) goto containerStopped;
        break;
    case 't':
        if (!(at = scanWord(at, end, "true"))) return nullptr;
        break;
    case 'f':
        if (!(at = scanWord(at, end, "false"))) return nullptr;
        break;
    case 'n':
        if (!(at = scanWord(at, end, "null"))) return nullptr;
        break;
    default:
        if (!(at = scanNumber(at, end))) return nullptr;
    }

next:
    // After a complete value: keep it if the helper reads it, then go on
    // to the object's next member or close it. (`escaped` is that of the
    // last string this loop scanned, which is the value itself when the
    // value is a string: the only case in which keepId and keepMethod look
    // at it.)
    if (pending != Member::other && depth == 1) {
        std::string_view raw(pendingStart, size_t(at - pendingStart));
        switch (pending) {
        case Member::id: id = raw, idEscaped = escaped; break;
        case Member::method: method = raw, methodEscaped = escaped; break;
        case Member::params:
        case Member::other: break;
        }
        pending = Member::other;
    }
    at = skipAnySpace(at, end, feedEnds);
    if (at == end) return nullptr;
    if (*at == ',') {
        at++;
        goto name;
    }
    if (*at != '}') return nullptr;

closeObject:
    at++;
    // "params" ends: its value, the object, is complete.
    if (--depth == 1) goto next;
    // The line's object is complete. What it holds is kept only now:
    // calls in the loop would cost every step of it registers.
    if (id.data()) keepId(id, idEscaped, message);
    if (method.data()) keepMethod(method, methodEscaped, message);
    return feedEnds && at < end && *at == '\n' ? at : skipAnySpace(at, end, feedEnds);

name:
    // At a member's name, or white space before it; on to its value.
    {
        if (at == end || *at != '"') {
            at = skipAnySpace(at, end, feedEnds);
            if (at == end || *at != '"') return nullptr;
        }
        if (reading != Reading::meta && depth == 1 && size_t(end - at) >= longestTopLevelName) {
            // The names of topLevelNames, written just so, are taken
            // whole with their colon.
            if (const char* after = knownTopLevelName(at, pending)) {
                at = after;
                goto knownName;
            }
        }
        const char* nameStart = at + 1;
        escaped = false;
        if (!(at = scanString(at, begin, end, k, escaped))) return nullptr;
        std::string_view body(nameStart, size_t(at - 1 - nameStart));
        bool nameEscaped = escaped;
        if (!(at = skipPast(at, end, feedEnds, ':'))) return nullptr;
        at = skipAnySpace(at, end, feedEnds);
        if (at == end) return nullptr;
        if constexpr (reading == Reading::meta) {
            if (namesProtocolVersion(body, nameEscaped)) message.carriesProtocolVersion = true;
            goto value;
        }
        if (depth == 2) {
            // A member of "params".
            if (*at == '"' && isProtocolVersion(body, nameEscaped)) {
                const char* start = at;
                escaped = false;
                if (!(at = scanString(at, begin, end, k, escaped))) return nullptr;
                keepProtocolVersion(std::string_view(start, size_t(at - start)), escaped, message);
                goto next;
            }
            if (*at == '{' && isMeta(body, nameEscaped)) {
                if (!(at = readMeta<feedEnds>(at, end, message))) return nullptr;
                goto next;
            }
            if constexpr (reading == Reading::cancellation) {
                if (isRequestId(body, nameEscaped)) {
                    if (*at == '{' || *at == '[') {
                        if (!(at = keepContainerRequestId<feedEnds>(at, begin, end, k, *requestIdKey))) return nullptr;
                        goto next;
                    }
                    // A scalar, read here whole.
                    const char* start = at;
                    escaped = false;
                    if (*at == '"') at = scanString(at, begin, end, k, escaped);
                    else if (*at == 't') at = scanWord(at, end, "true");
                    else if (*at == 'f') at = scanWord(at, end, "false");
                    else if (*at == 'n') at = scanWord(at, end, "null");
                    else at = scanNumber(at, end);
                    if (!at) return nullptr;
                    keepRequestId(std::string_view(start, size_t(at - start)), escaped, *requestIdKey);
                    goto next;
                }
            }
            goto value;
        }
        pending = nameEscaped ? escapedTopLevelMember(body) : topLevelMember(body);
        goto topLevelValue;
    }
knownName:
    // After a top-level name taken whole, with its colon: `pending` says which.
    at = skipAnySpace(at, end, feedEnds);
    if (at == end) return nullptr;
topLevelValue:
    // At the value of a top-level member, `pending` says which.
    pendingStart = at;
    if (pending != Member::params) goto value;
    // An object may name "params" twice: the last counts.
    message.protocolVersion.reset();
    message.carriesProtocolVersion = false;
    if constexpr (reading == Reading::cancellation) requestIdKey->reset();
    if (*at != '{') goto value;
    // Its members are read, one level down.
    depth = 2;
    goto openObject;

stringStopped:
    // A string value is not valid, or its bytes ran out at `at`: a pause
    // where the line may go on.
    if constexpr (resumable) {
        if (ranOut(at, end)) {
            progress->inContainer = false;
            progress->resumeAt = size_t(at - begin);
            pauseReading(*progress, begin, depth, pending, pendingStart, id, method, idEscaped, methodEscaped, escaped);
        }
    }
    return nullptr;

containerStopped:
    // skipContainer found the value not valid, or paused in it.
    if constexpr (resumable) {
        if (progress->paused)
            pauseReading(*progress, begin, depth, pending, pendingStart, id, method, idEscaped, methodEscaped, escaped);
    }
    return nullptr;
}

// Makes `into` a new, empty message. Out of line: the loops reuse one
// message, so this is rare, and inlined it costs the loop that reads a line
// registers (measured).
[[gnu::noinline]] void startMessage(std::optional<Message>& into) { into.emplace(); }

// Readies `into` for a new message. Its id, key and method keep their
// memory, and their text until the message is read (see finishMessage).
[[gnu::always_inline]] inline void clearMessage(std::optional<Message>& into)
{
    if (!into) {
        startMessage(into);
        return;
    }
    Message& message = *into;
    message.hasId = message.hasMethod = message.methodIsText = message.carriesProtocolVersion = false;
    message.protocolVersion.reset();
}

// Empties the strings of `message` that its line did not set.
[[gnu::always_inline]] inline void finishMessage(Message& message)
{
    if (!message.hasId) message.id.clear(), message.idKey.clear();
    if (!message.methodIsText) message.method.clear();
}

// A line nested millions deep leaves a large nesting stack behind: let it go.
void trimNesting()
{
    if (nesting.size() > 4096) std::vector<uint64_t>().swap(nesting);
}

}  // namespace

bool parseMessage(std::string_view line, std::optional<Message>& into)
{
    clearMessage(into);
    // (An empty view may have no data: null is then both its end and failure.)
    const char* end = readMessage<false, Reading::message>(line, *into, nullptr, nullptr);
    if (!end || end != line.data() + line.size()) into.reset();
    else finishMessage(*into);
    trimNesting();
    return into.has_value();
}

std::optional<std::string> cancelledRequestKey(std::string_view line)
{
    Message message;
    std::optional<std::string> key;
    const char* end = readMessage<false, Reading::cancellation>(line, message, &key, nullptr);
    trimNesting();
    if (!end || end != line.data() + line.size()) return std::nullopt;
    return key;
}

std::optional<size_t> parseLineAt(std::string_view bytes, std::optional<Message>& into, LineProgress& progress)
{
    // A paused line's message so far waits in `progress`, as `into` may
    // serve other lines meanwhile.
    const char* end;
    if (progress.paused) {
        into.swap(progress.message);
        end = readMessage<true, Reading::message, true>(bytes, *into, nullptr, &progress);
    } else {
        clearMessage(into);
        end = readMessage<true, Reading::message>(bytes, *into, nullptr, &progress);
    }
    trimNesting();
    if (end && end < bytes.data() + bytes.size() && *end == '\n') {
        finishMessage(*into);
        return size_t(end - bytes.data());
    }
    if (progress.paused) {
        progress.parsed = bytes.size();
        into.swap(progress.message);
    }
    into.reset();
    return std::nullopt;
}

std::optional<size_t> parseLineAt(std::string_view bytes, std::optional<Message>& into)
{
    LineProgress progress;
    return parseLineAt(bytes, into, progress);
}

std::optional<Message> parseMessage(std::string_view line)
{
    // One result, filled where it is returned: a Message is several strings to move.
    std::optional<Message> result;
    parseMessage(line, result);
    return result;
}

namespace {

// The byte after the value at `at` (at < end), a line's value of any kind;
// null when it is not a valid value.
const char* skipValue(const char* at, const char* begin, const char* end, RunStops k)
{
    bool escaped = false;
    switch (*at) {
    case '"': return scanString(at, begin, end, k, escaped);
    case '{':
    case '[': return skipContainer<false>(at, begin, end, k, nullptr);
    case 't': return scanWord(at, end, "true");
    case 'f': return scanWord(at, end, "false");
    case 'n': return scanWord(at, end, "null");
    default: return scanNumber(at, end);
    }
}

// memberText's walk over the members of the object `line`.
std::optional<std::string_view> lastMemberValue(std::string_view line, std::string_view name)
{
    const char* const begin = line.data();
    const char* const end = begin + line.size();
    const RunStops k = runStopConstants();
    std::optional<std::string_view> found;
    const char* at = skipAnySpace(begin, end, false);
    if (at == end || *at != '{') return std::nullopt;
    at = skipAnySpace(at + 1, end, false);
    if (at < end && *at == '}') at++;
    else
        for (;;) {
            // At a member's name.
            if (at == end || *at != '"') return std::nullopt;
            const char* nameStart = at + 1;
            bool escaped = false;
            if (!(at = scanString(at, begin, end, k, escaped))) return std::nullopt;
            std::string_view body(nameStart, size_t(at - 1 - nameStart));
            bool wanted = escaped ? escapedNameIs(body, name) : body == name;
            if (!(at = skipPast(at, end, false, ':'))) return std::nullopt;
            at = skipAnySpace(at, end, false);
            const char* value = at;
            if (at == end || !(at = skipValue(at, begin, end, k))) return std::nullopt;
            if (wanted) found = std::string_view(value, size_t(at - value));
            at = skipAnySpace(at, end, false);
            if (at == end) return std::nullopt;
            if (*at++ == '}') break;
            if (at[-1] != ',') return std::nullopt;
            at = skipAnySpace(at, end, false);
        }
    if (skipAnySpace(at, end, false) != end) return std::nullopt;
    return found;
}

}  // namespace

std::optional<std::string_view> memberText(std::string_view line, std::string_view name)
{
    auto found = lastMemberValue(line, name);
    trimNesting();
    return found;
}

void appendJsonString(std::string& out, std::string_view text)
{
    static const char hex[] = "0123456789abcdef";
    out += '"';
    size_t plain = 0;  // start of the run of bytes that need no escape
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text, plain, i - plain);
        plain = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    out.append(text, plain, text.size() - plain);
    out += '"';
}

