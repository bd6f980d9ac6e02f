// libFuzzer target for line cutting: the input reader (nextLine, fed
// through a real pipe on standard input in chunks), the cut of unread input
// at a handover (cutInput) and the removal of the application's "helper
// outdated" notice (removeOutdated). Each is compared with a plain split of
// the bytes at line feeds. The first input byte sets the chunk size; the
// rest is the stream.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "bridge.h"
#include "json.h"
#include "utf8.h"

namespace {

// A pipe holds 64 KiB; the whole stream must fit, since it is written
// before the reader is asked for a line that needs its last bytes.
const size_t maxStream = 60000;

[[noreturn]] void fail(const char* what, std::string_view detail = {})
{
    fprintf(stderr, "PROPERTY BROKEN: %s\n%.*s\n", what, int(detail.size()), detail.data());
    abort();
}

// The pieces of `bytes` between line feeds; the last one is what follows the last feed.
std::vector<std::string_view> split(std::string_view bytes)
{
    std::vector<std::string_view> pieces;
    for (;;) {
        size_t feed = bytes.find('\n');
        pieces.push_back(bytes.substr(0, feed));
        if (feed == std::string_view::npos) return pieces;
        bytes.remove_prefix(feed + 1);
    }
}

void checkCutInput(std::string_view stream)
{
    std::vector<std::string_view> pieces = split(stream);
    std::vector<std::string> expected = {"earlier"};
    for (size_t k = 0; k + 1 < pieces.size(); k++)
        if (!pieces[k].empty()) expected.push_back(repairUtf8(pieces[k]));
    std::optional<std::string> partial;
    if (!pieces.back().empty()) partial = std::string(pieces.back());

    std::vector<std::string> lines = {"earlier"};
    if (cutInput(stream, lines) != partial) fail("cutInput: wrong partial line", stream);
    if (lines != expected) fail("cutInput: wrong lines", stream);
}

// Feeds `stream` to nextLine through standard input, `chunk` bytes at a
// time, asking for a line only when one is sure to come (so nothing blocks).
void checkNextLine(std::string_view stream, size_t chunk)
{
    int ends[2];
    if (pipe(ends) != 0 || dup2(ends[0], 0) < 0) fail("no pipe");
    close(ends[0]);
    input.reset();

    size_t written = 0, taken = 0;
    bool closed = false;
    for (;;) {
        std::string_view pending = stream.substr(taken, written - taken);
        size_t feed = pending.find('\n');
        if (feed == std::string_view::npos && !closed) {
            // Bytes at hand can only be some of those written and not taken yet.
            if (input.hasUnread() && pending.empty()) fail("input.hasUnread with no bytes at hand", stream);
            size_t n = std::min(chunk, stream.size() - written);
            if (n > 0 && write(ends[1], stream.data() + written, n) != ssize_t(n)) fail("short write to the pipe");
            written += n;
            if (written == stream.size()) {
                close(ends[1]);
                closed = true;
            }
            continue;
        }
        std::optional<Message> message;
        std::optional<std::string_view> line = nextLine(message);
        if (pending.empty()) {
            if (line) fail("nextLine returned a line after the end of input", stream);
            return;
        }
        // Lines go on as valid UTF-8: they must be repaired.
        std::string expected = repairUtf8(pending.substr(0, feed));
        if (!line || *line != expected) fail("nextLine returned the wrong line", stream);
        auto reparsed = parseMessage(*line);
        if (message.has_value() != reparsed.has_value() || (message && message->idKey != reparsed->idKey))
            fail("nextLine's parse differs from the line's", stream);
        taken += feed == std::string_view::npos ? pending.size() : feed + 1;
    }
}

void checkRemoveOutdated(std::string_view stream)
{
    // The reader passes only whole lines, a chunk that ends with a line feed.
    std::string_view chunk = stream.substr(0, stream.rfind('\n') + 1);
    std::string expected;
    bool found = false;
    std::vector<std::string_view> pieces = split(chunk);
    for (std::string_view piece : pieces) {
        if (piece == R"({"jsonrpc":"2.0","method":"pelno/helperOutdated"})") found = true;
        else if (!piece.empty()) expected.append(piece).append("\n");
    }
    bool valid = isValidUtf8(chunk);
    std::string rest = "untouched";
    bool removed = removeOutdated(chunk, rest);
    if (removed != (found && valid)) fail("removeOutdated: wrong verdict", chunk);
    if (removed ? rest != expected : rest != "untouched") fail("removeOutdated: wrong rest", chunk);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > maxStream + 1) return 0;
    std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    checkCutInput(stream);
    checkNextLine(stream, size_t(data[0]) + 1);
    checkRemoveOutdated(stream);
    return 0;
}
