#pragma once
// The server's own message inside a transport error. A refused request's
// error ends with the reply body; when that body is a JSON object with a
// "message", the page shows the message alone.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kx::server::ads {

// The first "message" string value in text, with each backslash before a
// double quote removed (no other escape is decoded); nothing when there is
// none or it is empty.
std::optional<std::string> serverMessage(std::string_view text);

// The error with the server's message as its whole text, when the text
// quotes one; else the error unchanged.
Error friendlyErr(const Error& err);

}  // namespace kx::server::ads
