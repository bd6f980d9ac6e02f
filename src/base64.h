// Base64, the standard alphabet with padding: how the handover carries an
// unfinished input line, which may hold any bytes, in an environment variable.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Standard base64 with padding.
std::string base64Encode(std::string_view bytes);

// Decodes strict base64 (standard alphabet, padding, nothing else); absent otherwise.
std::optional<std::string> base64Decode(std::string_view text);
