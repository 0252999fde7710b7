#pragma once
// A game server's status as the multiplayer screen sees it: the address is
// resolved (through the "_minecraft._tcp" SRV record when no port is
// given), the handshake and status exchange run over one TCP connection,
// and a ping measures the round trip. One deadline covers everything.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace kx::mine::serverping {

inline constexpr int kDefaultPort = 25565;
inline constexpr std::int64_t kMaxPacket = 1048576;

struct VersionInfo {
  std::string name;
  std::int64_t protocol = 0;
  bool operator==(const VersionInfo&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("name", &VersionInfo::name), field("protocol", &VersionInfo::protocol));
  }
};

struct PlayerSample {
  std::string name;
  std::string id;
  bool operator==(const PlayerSample&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("name", &PlayerSample::name), field("id", &PlayerSample::id));
  }
};

struct PlayersInfo {
  std::int64_t online = 0;
  std::int64_t max = 0;
  std::vector<PlayerSample> sample;
  bool operator==(const PlayersInfo&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("online", &PlayersInfo::online), field("max", &PlayersInfo::max),
                  field("sample", &PlayersInfo::sample, omitempty));
  }
};

struct Result {
  std::string Address;
  std::string Host;
  int Port = 0;
  std::string ResolvedHost;
  int ResolvedPort = 0;
  std::string ResolvedAddress;
  std::int64_t LatencyMs = 0;
  VersionInfo Version;
  PlayersInfo Players;
  std::string MOTD;
  std::string DescriptionRaw;
  std::string Favicon;
  bool EnforcesSecure = false;
  bool PreviewsChat = false;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = Result;
    return fields(field("address", &R::Address), field("host", &R::Host), field("port", &R::Port),
                  field("resolvedHost", &R::ResolvedHost), field("resolvedPort", &R::ResolvedPort),
                  field("resolvedAddress", &R::ResolvedAddress), field("latencyMs", &R::LatencyMs),
                  field("version", &R::Version), field("players", &R::Players), field("motd", &R::MOTD),
                  field("descriptionRaw", &R::DescriptionRaw), field("favicon", &R::Favicon, omitempty),
                  field("enforcesSecureChat", &R::EnforcesSecure, omitempty),
                  field("previewsChat", &R::PreviewsChat, omitempty));
  }
};

// Asks the server at address; timeout below 1 ns means 5 s.
kx::Result<Result> Ping(const Context& ctx, std::string_view address, Duration timeout);

// The name server the SRV look-up asks instead of the system's (tests run
// their own); nullopt restores the system's. Returns the previous one.
struct NameServer {
  std::string ip;
  int port = 53;
};
std::optional<NameServer> SetNameServer(std::optional<NameServer> ns);

// ------------------------------------------------------------ internal

struct splitResult {
  std::string host;
  int port = kDefaultPort;
  bool portGiven = false;
};
kx::Result<splitResult> splitAddress(std::string_view address);
kx::Result<int> parsePort(std::string_view text);

struct srvAnswer {
  std::string target;
  int port = 0;
};
std::optional<srvAnswer> resolveMinecraftSRV(const Context& ctx, std::string_view host);

void writeVarInt(std::string& out, std::uint32_t v);
// The value and the bytes it took.
kx::Result<std::pair<std::int32_t, size_t>> readVarIntFromBytes(std::string_view b);
void writeString(std::string& out, std::string_view s);
// The text and the bytes it took.
kx::Result<std::pair<std::string, size_t>> readStringFromBytes(std::string_view b);

std::string flattenDescription(const json::Value* v);

}  // namespace kx::mine::serverping
