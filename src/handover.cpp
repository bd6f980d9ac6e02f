// Self-update: noticing that our executable was replaced on disk, and
// re-executing the new one in place, passing every unfinished line on
// through the environment so that the assistant loses nothing. Both sides of
// that handover are here, because an older and a newer helper must read each
// other: the lines to replay, joined by line feeds, in PELNO_MCP_REPLAY, and
// the unfinished input line, base64-encoded, in PELNO_MCP_PARTIAL; besides
// them, variables an older helper ignores, each left out when there is
// nothing to say.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include "base64.h"
#include "bridge.h"
#include "json.h"
#include "opening.h"
#include "platform.h"
#include "utf8.h"

namespace {

const char* const replayVariable = "PELNO_MCP_REPLAY";
const char* const partialVariable = "PELNO_MCP_PARTIAL";
// Present when the assistant was given the offline tool list and has not yet
// been told to list the tools again (toolsListedOffline).
const char* const listedVariable = "PELNO_MCP_LISTED_OFFLINE";
// The session's opening (opening.h): the assistant's initialize and its
// notifications/initialized, each ended by a line feed, base64-encoded.
const char* const openingVariable = "PELNO_MCP_INITIALIZE";

// Sets the handover environment and execs selfPath; returns only on failure.
void restartUpdated(const std::vector<std::string>& replaying, const std::optional<std::string>& partial)
{
    if (!replaying.empty()) {
        std::string joined;
        for (const std::string& line : replaying) {
            if (!joined.empty()) joined += '\n';
            joined += line;
        }
        setenv(replayVariable, joined.c_str(), 1);
    } else {
        unsetenv(replayVariable);
    }
    if (partial) {
        setenv(partialVariable, base64Encode(*partial).c_str(), 1);
    } else {
        unsetenv(partialVariable);
    }
    if (toolsListedOffline) setenv(listedVariable, "1", 1);
    std::string opening = keptOpening();
    if (!opening.empty()) setenv(openingVariable, base64Encode(opening).c_str(), 1);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(strdup(argument.c_str()));
    argv.push_back(nullptr);
    execv(selfPath.c_str(), argv.data());
    for (char* argument : argv) free(argument);
    unsetenv(replayVariable);
    unsetenv(partialVariable);
    unsetenv(listedVariable);
    unsetenv(openingVariable);
}

// Empties each request line that a later line of `lines` cancels: the
// assistant has given up on it, and a restarted helper must not send it to
// Pelno again. The cancellation itself still goes on, for Pelno to hear.
void dropCancelledRequests(std::vector<std::string>& lines)
{
    try {
        std::unordered_set<std::string> cancelled;  // keys cancelled after the line at hand
        std::optional<Message> message;
        for (size_t i = lines.size(); i-- > 0;) {
            if (!parseMessage(lines[i], message)) continue;
            if (message->isCancellation()) {
                if (auto key = cancelledRequestKey(lines[i])) cancelled.insert(std::move(*key));
            } else if (message->isRequest() && cancelled.erase(message->idKey) > 0) lines[i].clear();
        }
    } catch (const std::bad_alloc&) {
        // Without the memory to find them, the requests are replayed as
        // they are, their cancellations after them.
    }
}

}  // namespace

void takeHandedOverState()
{
    if (const char* lines = getenv(replayVariable)) {
        forEachLine(lines, [](std::string_view line) { replay.emplace_back(line); });
    }
    if (const char* partial = getenv(partialVariable)) {
        if (auto bytes = base64Decode(partial)) input.setUnread(*bytes);
    }
    toolsListedOffline = getenv(listedVariable) != nullptr;
    if (const char* opening = getenv(openingVariable)) {
        if (auto lines = base64Decode(opening)) takeOverOpening(*lines);
    }
    unsetenv(replayVariable);
    unsetenv(partialVariable);
    unsetenv(listedVariable);
    unsetenv(openingVariable);
}

std::optional<std::string> fileStamp(const std::string& path)
{
    struct stat status{};
    if (stat(path.c_str(), &status) != 0) return std::nullopt;
    timespec modified = modificationTime(status);
    return std::to_string(uint64_t(status.st_ino)) + "-" + std::to_string(int64_t(modified.tv_sec)) + "-" +
           std::to_string(int64_t(modified.tv_nsec)) + "-" + std::to_string(int64_t(status.st_size));
}

bool wasUpdated()
{
    // A file that cannot be examined now is taken for one in the middle of
    // being replaced: not (yet) an update.
    auto now = fileStamp(selfPath);
    if (!now) return false;
    return !startStamp || *now != *startStamp;
}

std::optional<std::string> cutInput(std::string_view unread, std::vector<std::string>& lines)
{
    size_t last = unread.rfind('\n');
    if (last == std::string_view::npos) {
        if (unread.empty()) return std::nullopt;
        return std::string(unread);
    }
    std::string text = isValidUtf8(unread.substr(0, last + 1)) ? std::string(unread.substr(0, last + 1))
                                                               : repairUtf8(unread.substr(0, last + 1));
    forEachLine(text, [&](std::string_view line) { lines.emplace_back(line); });
    if (last + 1 == unread.size()) return std::nullopt;
    return std::string(unread.substr(last + 1));
}

void handOverAndRestart(std::optional<std::string> current)
{
    std::vector<std::string> collected = takeHandedOverLines();
    if (current) collected.push_back(std::move(*current));
    for (std::string& line : replay) collected.push_back(std::move(line));
    replay.clear();
    std::optional<std::string> partial = input.handOver(collected);
    dropCancelledRequests(collected);

    // A line holding a NUL byte cannot travel in an environment variable.
    // It is never valid JSON, so it carries no request and is owed no
    // answer: it is left out.
    std::vector<std::string> replaying;
    for (const std::string& line : collected)
        if (!line.empty() && line.find('\0') == std::string::npos) replaying.push_back(line);
    {
        // Holding `output` keeps the exec from cutting a line on standard
        // output in half.
        Guard guard(output);
        restartUpdated(replaying, partial);
    }

    // The restart failed: we go on, and every handed-over request gets its answer.
    if (partial) input.setUnread(*partial);
    std::vector<WaitingEntry> lost;
    for (const std::string& line : collected) {
        auto message = parseMessage(line);
        if (message && message->isRequest()) {
            lost.emplace_back().setRequest(*message);
        }
    }
    tellGone(lost);
}
