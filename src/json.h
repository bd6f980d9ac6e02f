// The JSON message reader and writer: reads the few members the helper
// needs from one line, and writes string literals for compact replies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// What the helper needs to know of one line whose top-level value is an object.
struct Message {
    bool hasId = false;
    std::string id;     // the "id" value as minified JSON text, exactly as sent
    std::string idKey;  // {"id":<id>}, with a string id re-escaped canonically
    bool hasMethod = false;     // a "method" member of any type
    bool methodIsText = false;
    std::string method;  // decoded "method" when it is a string
    std::optional<std::string> protocolVersion;  // decoded params.protocolVersion when a string
    // params._meta holds "io.modelcontextprotocol/protocolVersion": the
    // request names its revision itself (2026-07-28 and later), and every
    // answer to it must be in that revision's form.
    bool carriesProtocolVersion = false;

    // A request: an id and a text method. Only requests are owed an answer.
    bool isRequest() const { return hasId && methodIsText; }
    // A response from the other side: an id and no method.
    bool isResponse() const { return hasId && !hasMethod; }
    // A cancellation: no answer is wanted any more for the request it
    // names (see cancelledRequestKey).
    bool isCancellation() const { return !hasId && methodIsText && method == "notifications/cancelled"; }
};

// Parses one line as strict JSON; absent unless it is valid UTF-8 and a
// single valid JSON object with nothing after it. Takes stack space
// independent of the line's nesting depth, and is safe to call from several
// threads at once.
std::optional<Message> parseMessage(std::string_view line);

// The same into `into`, whose strings keep their memory from one line to
// the next where it already holds a message: for the loops that parse line
// after line. True when the line is a message.
bool parseMessage(std::string_view line, std::optional<Message>& into);

// Parses the line that `bytes` begin with, its end not known yet (more
// lines may follow it): the line's length, where its line feed is, when the
// line is a message as parseMessage says; absent, and `into` empty, when it
// is not one or its line feed is not among the bytes. Parsing finds the
// line feed on the way, so a line is looked at only once.
std::optional<size_t> parseLineAt(std::string_view bytes, std::optional<Message>& into);

// Where parseLineAt stopped in a line whose bytes ran out inside a string
// before its line feed came: what it needs to go on from there once more
// of the line is at hand, so that a long line arriving read by read is
// looked at once. Positions are offsets from the line's start, as its bytes
// may move in between. A line whose bytes run out anywhere else, or inside
// a value nested deeper than 64 levels, is not paused.
struct LineProgress {
    bool paused = false;  // parsing can go on (what follows holds)
    size_t parsed = 0;    // the line's bytes it had, none of them a line feed
    std::optional<Message> message;  // what those bytes have set so far
    // The rest is the reader's own state (json.cpp): the string where it
    // stopped, the members noted so far, the containers open around it.
    bool inContainer = false;
    bool hasId = false, hasMethod = false, idEscaped = false, methodEscaped = false, escaped = false;
    uint8_t depth = 0, pending = 0, containerDepth = 0;
    uint64_t shallow = 0;
    size_t resumeAt = 0, pendingStart = 0, idStart = 0, idSize = 0, methodStart = 0, methodSize = 0;
};

// parseLineAt for a line that may arrive in parts: with `progress` paused,
// `bytes` are the same line's, more of them, and parsing goes on where it
// paused. Absent, with `progress` paused, when the bytes ran out where
// parsing can go on; absent and not paused as parseLineAt says otherwise.
std::optional<size_t> parseLineAt(std::string_view bytes, std::optional<Message>& into, LineProgress& progress);

// The id key (as Message::idKey) of the request that the cancellation
// `line` names in params.requestId, whatever JSON value that member is (an
// object or array keys by its minified text, as such an id does); absent
// unless the line is a message with that member. Read apart from
// parseMessage, so that reading every other line costs nothing more.
std::optional<std::string> cancelledRequestKey(std::string_view line);

// The value of the top-level member `name` of the JSON object `line` (the
// last, when it is there twice), as written; absent when the object has no
// such member or the line is no valid JSON object. Off the hot path: for the
// rare lines the helper writes anew from parts of the assistant's.
std::optional<std::string_view> memberText(std::string_view line, std::string_view name);

// Appends `text` (valid UTF-8) as a JSON string literal with canonical escapes.
void appendJsonString(std::string& out, std::string_view text);
