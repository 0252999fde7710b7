#pragma once
// The play-with frames of the shared API WebSocket: the server's list and
// join/leave announcements applied to the store, and the client's report
// and list request.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/velkapi/playwith/store.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace kx::velkapi::playwith {

// Applies one received frame to DefaultStore (or to store); other types
// and frames that are not JSON objects are ignored.
void HandleWSMessage(std::string_view raw);
void HandleWSMessage(Store& store, std::string_view raw);

// How this client reaches the host, sent through the shared WebSocket.
Status Report(const Context& ctx, std::uint64_t hostUserID, std::string_view connectType, std::string_view status,
              std::string_view onlineMode);
Status ReportDisconnect(const Context& ctx, std::uint64_t hostUserID, std::string_view connectType);
// Asks the server for the group list; a host id of 0 is left out.
Status RequestList(const Context& ctx, std::uint64_t hostUserID);

// The members of a frame's "play_with" array, in its order.
std::vector<Member> membersFromAny(const json::Value* v);
Member memberFromMap(const json::Value& obj);
// Readers of decoded values: numbers as JSON carries them.
std::string asString(const json::Value* v);
std::int64_t asInt64(const json::Value* v);
// prefix "-" and the Unix time in nanoseconds.
std::string newRequestID(std::string_view prefix);

}  // namespace kx::velkapi::playwith
