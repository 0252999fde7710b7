#pragma once
// The launch request and the operation that carries it out: check it,
// settle the account kind, join a friend's relay session first when one is
// named, and hand a pack launch or a version launch to the launch sequence.
// RunContext blocks until the launched game has ended.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/model/modpack.h"
#include "backend/velkapi/playin.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace kx::mine {

// The port the game uses for a server address without one.
inline constexpr std::int64_t kDefaultGamePort = 25565;

struct SecureBootOptions {
  bool Enabled = false;
  bool Explicit = false;
  bool ShowLogsWindow = false;
  std::string Mode;
  std::vector<std::string> Allowlist;
  std::vector<std::string> Denylist;
  bool PacketPayloadCapture = false;

  bool operator==(const SecureBootOptions&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using S = SecureBootOptions;
    return fields(field("enabled", &S::Enabled), field("explicit", &S::Explicit, omitempty),
                  field("show_logs_window", &S::ShowLogsWindow), field("mode", &S::Mode),
                  field("allowlist", &S::Allowlist, omitempty), field("denylist", &S::Denylist, omitempty),
                  field("packet_payload_capture", &S::PacketPayloadCapture, omitempty));
  }
};

// What to start: a game version id or an installed pack's id.
struct LaunchTarget {
  std::optional<std::string> Vanilla;
  std::optional<std::string> Modpack;

  bool operator==(const LaunchTarget&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using T = LaunchTarget;
    return fields(field("vanilla", &T::Vanilla, omitempty), field("modpack", &T::Modpack, omitempty));
  }
};

// The normalised account kind: "official", "velkapi" or "empty".
using LaunchMode = std::string;

// What a launch starts with once its request has been checked.
struct LaunchOptions {
  LaunchMode Mode;
  std::string Nickname;  // for "empty" only
  std::optional<model::Modpack> Modpack;  // filled in by the pack start
  std::string Host;  // server or relay host to join; empty when none
  std::int64_t Port = 0;
  std::string WorldName;  // single-player world to open; empty when none
  std::optional<SecureBootOptions> SecureBoot;
  // The player's Java settings of the pack: JVM options after the
  // version's own, and the runtime's major (0: the version's).
  std::vector<std::string> JavaArgs;
  int JavaMajor = 0;

  bool operator==(const LaunchOptions&) const = default;
};

struct StartData {
  LaunchTarget Launch;
  std::string Profile;
  std::optional<std::string> Nickname;
  std::optional<std::string> ServerData;
  std::optional<std::string> RelaySession;
  std::optional<std::string> WorldName;
  std::optional<SecureBootOptions> SecureBoot;

  bool operator==(const StartData&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using S = StartData;
    return fields(field("launch", &S::Launch), field("profile", &S::Profile),
                  field("nickname", &S::Nickname, omitempty), field("server_data", &S::ServerData, omitempty),
                  field("relay_session", &S::RelaySession, omitempty),
                  field("world_name", &S::WorldName, omitempty), field("secure_boot", &S::SecureBoot, omitempty));
  }

  // Checks and normalises the request in place.
  Status Validate();
  // Runs the request to the end of the game.
  Status RunContext(const Context& ctx);
  Status Run() { return RunContext(Context::Background()); }
};

// Validate of an absent request.
Status Validate(StartData* data);

// --------------------------------------------------------- the neighbours
//
// The version and pack launch, the relay join and the pack store live in
// other packages (the pack store and the relay client above this one);
// each installs its operations here at start-up.

struct StartOperations {
  std::function<Status(const Context&, std::string_view versionID, const LaunchOptions&)> vanilla;
  std::function<Status(const Context&, std::string_view packID, const LaunchOptions&)> pack;
};
// Installs ops and returns the previous ones; an operation left empty fails
// with "game launch is not available in this build".
StartOperations SetStartOperations(StartOperations ops);

// The relay service's answer to a join.
struct RelayJoinReply {
  std::string SessionID;
  std::int64_t LocalPort = 0;
  std::optional<velkapi::PlayInModpack> Modpack;
};
using StopFunc = std::function<Status()>;
struct RelayJoin {
  RelayJoinReply reply;
  StopFunc stop;
};
// Joins the session and opens the local proxy for the game: (context,
// local port, session id, user name, UUID, online-mode word).
using RelayJoinFunc = std::function<Result<RelayJoin>(const Context&, std::int64_t localPort, std::string_view sessionID,
                                                      std::string_view userName, std::string_view uuid,
                                                      std::string_view onlineMode)>;
RelayJoinFunc SetRelayJoin(RelayJoinFunc f);

// The read side of the process-wide pack store.
struct PackLookup {
  std::function<bool()> loaded;
  // Loads the store from the configured game root (errors are the store's
  // own to report).
  std::function<void()> init;
  std::function<bool(std::string_view packID)> hasPack;
  // The id of a loaded pack with that fingerprint (any letter case).
  std::function<std::optional<std::string>(std::string_view fingerprint)> findByFingerprint;
  // The fingerprint on a loaded pack's record, as stored.
  std::function<std::string(std::string_view packID)> fingerprint;
};
PackLookup SetPackLookup(PackLookup lookup);
// The installed store's fingerprint of a pack (the store is loaded first
// when it is not yet), trimmed; empty for an unknown pack or without a
// store.
std::string localPackFingerprint(std::string_view packID);

// ------------------------------------------------------------ the request

struct RelayJoinProxyHandle {
  std::string SessionID;
  std::int64_t LocalPort = 0;
  StopFunc stop;

  Status Stop() const { return stop ? stop() : Ok(); }
};

// Opens only the relay-join proxy, for a game that is already running.
Result<RelayJoinProxyHandle> StartRelayJoinProxyForRunningClient(const Context& ctx, StartData data);

// The protected launch, unavailable here: always handled, with the error
// "secure_boot is available only on Windows".
struct LaunchPrepared;
std::pair<bool, Status> launchMinecraftSecure(const LaunchPrepared* prepared);

struct ServerTarget {
  std::string host;
  std::int64_t port = 0;
};

// A UUID in the 8-4-4-4-12 form, in braces, behind "urn:uuid:", or as 32
// hex digits.
bool isLikelyPackID(std::string_view s);

struct RelayJoinIdentity {
  std::string userName, uuid, onlineMode;
};

namespace detail {
// A host alone, "host:port", or "[v6-literal]:port". A text that cannot be
// split into host and port is all host, with the game's default port.
// Errors: "empty server_data", "server_data: empty host", "server_data:
// invalid port".
Result<ServerTarget> parseServerData(std::string_view serverData);
}  // namespace detail

Result<RelayJoin> startRelayJoinProxy(const Context& ctx, const StartData& data, const LaunchMode& mode);
Result<RelayJoinIdentity> resolveRelayJoinIdentity(const Context& ctx, const LaunchMode& mode);
std::string resolveInstalledPackIDFromRelayJoin(const RelayJoinReply& reply);

}  // namespace kx::mine
