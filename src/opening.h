// The session's opening: the assistant's last initialize request and its
// notifications/initialized, kept so that every connection the helper makes
// to Pelno begins as the session did, with Pelno told who the assistant is
// and what it can do (elicitation, sampling, roots). The helper sends that
// initialize under an id of its own, and Pelno's answer to it is dropped.
#pragma once

#include <string>
#include <string_view>

#include "json.h"

// Start-up: draws the random part of the id of the helper's own initialize.
void drawOpeningId();
// The id key (as Message::idKey) of the helper's own initialize; constant
// after start-up, read by every reader.
const std::string& openingIdKey();
// Whether `message` is an initialize of the 2025 revisions, which opens a
// session (a request that names its revision in _meta opens none).
bool isInitialize(const Message& message);
// Whether `message` may open the session: an initialize or a
// notifications/initialized, as far as a look at its method's length and
// first byte tells. Inline: it is asked of every line.
inline bool mayOpenSession(const Message& message)
{
    const std::string& method = message.method;
    return message.methodIsText && ((method.size() == 10 && method[0] == 'i') || (method.size() == 25 && method[0] == 'n'));
}
// Keeps `line` when it opens the session: an initialize, which replaces the
// one kept, or the notifications/initialized that follows one. Call after
// the line was routed. Main thread only.
void noteOpening(std::string_view line, const Message& message);
// The lines to send first on a new connection, each ended by a line feed:
// the kept initialize under the helper's own id, then the kept
// notifications/initialized; empty when the assistant sent no initialize.
// Main thread only.
std::string openingLines();
// For a handover: the assistant's own lines as kept, each ended by a line
// feed (empty when none), and taking them over from a previous generation.
std::string keptOpening();
void takeOverOpening(std::string_view lines);
