#pragma once
// The launch request's side of a launch: the flat options record a request
// hands to the launch sequence, and the reader of a "host[:port]" target.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kx::mine {

// The port the game uses for a server address without one.
inline constexpr std::int64_t kDefaultGamePort = 25565;

// What a launch starts with once its request has been checked.
struct LaunchOptions {
  std::string Host;  // server or relay host to join; empty when none
  std::int64_t Port = 0;
  std::string WorldName;  // single-player world to open; empty when none
};

struct ServerTarget {
  std::string host;
  std::int64_t port = 0;
};

namespace detail {
// A host alone, "host:port", or "[v6-literal]:port". A text that cannot be
// split into host and port is all host, with the game's default port.
// Errors: "empty server_data", "server_data: empty host", "server_data:
// invalid port".
Result<ServerTarget> parseServerData(std::string_view serverData);
}  // namespace detail

}  // namespace kx::mine
