#include "backend/mine/smartstart.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>

#include "backend/addons/config/endpoint.h"
#include "backend/mine/launch_identity.h"
#include "backend/velkapi/auth/microsoft/mojang.h"
#include "backend/velkapi/relay/loopback.h"
#include "core/goformat.h"
#include "core/strings.h"

namespace kx::mine {

namespace {

struct HostPort {
  std::string_view host, port;
};

// Go's net.SplitHostPort: the port follows the last colon; a host holding a
// colon must be bracketed, and brackets appear nowhere else.
std::optional<HostPort> splitHostPort(std::string_view s) {
  size_t i = s.rfind(':');
  if (i == std::string_view::npos) return std::nullopt;
  size_t j = 0, k = 0;
  std::string_view host;
  if (s.front() == '[') {
    size_t end = s.find(']');
    if (end == std::string_view::npos || end + 1 != i) return std::nullopt;
    host = s.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = s.substr(0, i);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (s.find('[', j) != std::string_view::npos || s.find(']', k) != std::string_view::npos) return std::nullopt;
  return HostPort{host, s.substr(i + 1)};
}

// strconv.Atoi: decimal with an optional sign.
std::optional<std::int64_t> atoi(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}


std::mutex g_smartStartHooksMu;
StartOperations g_start;
RelayJoinFunc g_relayJoin;
PackLookup g_packs;

// Given: present and not blank.
bool given(const std::optional<std::string>& s) { return s && !strings::TrimSpace(*s).empty(); }
std::string trimmed(const std::optional<std::string>& s) { return s ? strings::TrimSpace(*s) : std::string(); }

bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// uuid.Parse's forms: 8-4-4-4-12, braced, behind "urn:uuid:", or 32 hex.
bool parsesAsUUID(std::string_view s) {
  if (s.size() == 32) return isHex(s);
  if (s.size() == 36 + 9 && strings::ASCIIEqualFold(s.substr(0, 9), "urn:uuid:")) s.remove_prefix(9);
  else if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

Result<LaunchMode> normalizeProfile(std::string_view profile) {
  std::string p = strings::ToLower(strings::TrimSpace(profile));
  if (p.empty() || p == "official") return LaunchMode("official");
  if (p == "velkapi" || p == "empty") return LaunchMode(p);
  return Fail(Sprintf("unknown profile: %q (use Official|Velkapi|Empty)", profile));
}

template <class F>
F hook(F& slot) {
  std::lock_guard lk(g_smartStartHooksMu);
  return slot;
}

Result<RelayJoinIdentity> relayJoinIdentityForOfficial(const velkapi::auth::Session& s) {
  std::string name = strings::TrimSpace(s.Username), uuid = strings::TrimSpace(s.UUID);
  if (name.empty() || uuid.empty()) return Fail("official запуск: нет Minecraft сессии (сделай auth-microsoft)");
  return RelayJoinIdentity{name, uuid, "online"};
}

Result<RelayJoinIdentity> relayJoinIdentityForVelkAPI(const Context& ctx, velkapi::auth::Session* s) {
  if (!s) return Fail("velkapi запуск: нет сессии");
  std::string bearer = strings::TrimSpace(s->LauncherToken);
  if (bearer.empty()) bearer = strings::TrimSpace(s->AccessToken);
  if (bearer.empty())
    return Fail("velkapi запуск: нет launcher access token (сделай auth-microsoft или auth-velkauth)");
  std::string base(strings::TrimRight(strings::TrimSpaceView(config::GetEndpoint()), "/"));
  auto got = fetchVelkAPIProfileWithRefresh(ctx, base, bearer, s);
  if (!got) return Fail(Wrap(got.error(), "velkapi запуск: cannot fetch /api/profile"));
  std::string name = strings::TrimSpace(got->profile.username), uuid = strings::TrimSpace(got->profile.uuid);
  if (name.empty() || uuid.empty()) return Fail("velkapi запуск: empty UnOfficial profile");
  return RelayJoinIdentity{name, uuid, "velkapi"};
}

// Runs the stop function when the scope ends, whatever its outcome.
struct StopOnExit {
  StopFunc stop;
  ~StopOnExit() {
    if (stop) (void)stop();
  }
};

}  // namespace

namespace detail {

Result<ServerTarget> parseServerData(std::string_view serverData) {
  std::string_view s = strings::TrimSpaceView(serverData);
  if (s.empty()) return Fail("empty server_data");
  auto split = splitHostPort(s);
  if (!split) return ServerTarget{std::string(s), kDefaultGamePort};
  std::string host = strings::TrimSpace(split->host);
  if (host.empty()) return Fail("server_data: empty host");
  auto port = atoi(strings::TrimSpaceView(split->port));
  if (!port || *port < 1 || *port > 65535) return Fail("server_data: invalid port");
  return ServerTarget{std::move(host), *port};
}

}  // namespace detail

StartOperations SetStartOperations(StartOperations ops) {
  std::lock_guard lk(g_smartStartHooksMu);
  return std::exchange(g_start, std::move(ops));
}

RelayJoinFunc SetRelayJoin(RelayJoinFunc f) {
  std::lock_guard lk(g_smartStartHooksMu);
  return std::exchange(g_relayJoin, std::move(f));
}

PackLookup SetPackLookup(PackLookup lookup) {
  std::lock_guard lk(g_smartStartHooksMu);
  return std::exchange(g_packs, std::move(lookup));
}

std::string localPackFingerprint(std::string_view packID) {
  auto packs = hook(g_packs);
  if (packs.loaded && !packs.loaded() && packs.init) packs.init();
  if (!packs.loaded || !packs.loaded() || !packs.fingerprint) return "";
  return strings::TrimSpace(packs.fingerprint(strings::TrimSpaceView(packID)));
}

bool isLikelyPackID(std::string_view s) {
  s = strings::TrimSpaceView(s);
  return !s.empty() && parsesAsUUID(s);
}

Status Validate(StartData* d) {
  if (!d) return Fail("nil StartData");
  return d->Validate();
}

Status StartData::Validate() {
  if (!Launch.Modpack && Launch.Vanilla && isLikelyPackID(*Launch.Vanilla)) {
    Launch.Modpack = strings::TrimSpace(*Launch.Vanilla);
    Launch.Vanilla.reset();
  }
  if (given(Launch.Vanilla) == given(Launch.Modpack)) return Fail("launch must have exactly one of: vanilla or modpack");
  if (given(RelaySession)) {
    ServerData.reset();
    WorldName.reset();
  }
  if (given(WorldName) && given(ServerData)) return Fail("world_name cannot be used with server_data (use one)");
  if (SecureBoot && SecureBoot->Enabled) {
    std::string mode = strings::ToLower(strings::TrimSpace(SecureBoot->Mode));
    if (!mode.empty() && mode != "hard" && mode != "medium" && mode != "easy")
      return Fail(Sprintf("unknown secure_boot mode: %q (use hard|medium|easy)", SecureBoot->Mode));
  }
  return Ok();
}

Result<RelayJoinIdentity> resolveRelayJoinIdentity(const Context& ctx, const LaunchMode& mode) {
  auto session = velkapi::auth::microsoft::LoadSession();
  if (mode == "velkapi") return relayJoinIdentityForVelkAPI(ctx, session ? &*session : nullptr);
  if (mode == "official") {
    if (!session) return Fail("official запуск: нет Minecraft сессии (сделай auth-microsoft)");
    return relayJoinIdentityForOfficial(*session);
  }
  return Fail(Sprintf("unsupported profile for relay join: %s", mode));
}

Result<RelayJoin> startRelayJoinProxy(const Context& ctx, const StartData& data, const LaunchMode& mode) {
  if (mode != "official" && mode != "velkapi") return Fail("relay_session requires profile official or velkapi");
  if (!given(data.RelaySession)) return Fail("relay_session is required");
  auto who = KX_TRY(resolveRelayJoinIdentity(ctx, mode));
  auto join = hook(g_relayJoin);
  if (!join) return Fail("relay join is not available in this build");
  return join(ctx, 0, trimmed(data.RelaySession), who.userName, who.uuid, who.onlineMode);
}

std::string resolveInstalledPackIDFromRelayJoin(const RelayJoinReply& reply) {
  if (!reply.Modpack) return "";
  std::string uuid = strings::TrimSpace(reply.Modpack->uuid);
  std::string fingerprint = strings::TrimSpace(reply.Modpack->fingerprint);
  if (uuid.empty() && fingerprint.empty()) return "";
  auto packs = hook(g_packs);
  if (packs.loaded && !packs.loaded() && packs.init) packs.init();
  if (!packs.loaded || !packs.loaded()) return "";
  if (!uuid.empty() && packs.hasPack && packs.hasPack(uuid)) return uuid;
  if (packs.findByFingerprint) {
    if (auto id = packs.findByFingerprint(fingerprint)) return strings::TrimSpace(*id);
  }
  return "";
}

Status StartData::RunContext(const Context& ctx) {
  KX_CHECK(Validate());
  LaunchMode mode = KX_TRY(normalizeProfile(Profile));
  std::string nickname;
  if (mode == "empty") {
    nickname = trimmed(Nickname);
    if (nickname.empty()) return Fail("empty profile: nickname is required");
  }
  if (SecureBoot && SecureBoot->Enabled && strings::EqualFold(strings::TrimSpace(SecureBoot->Mode), "hard")) {
    mode = "empty";
    if (nickname.empty()) nickname = "Player";
  }
  LaunchOptions opts;
  opts.Mode = mode;
  opts.Nickname = nickname;
  opts.SecureBoot = SecureBoot;
  StopOnExit relay;
  if (given(RelaySession)) {
    auto join = KX_TRY(startRelayJoinProxy(ctx, *this, mode));
    relay.stop = std::move(join.stop);
    if (std::string packID = resolveInstalledPackIDFromRelayJoin(join.reply); !packID.empty() && !Launch.Modpack) {
      Launch.Modpack = packID;
      Launch.Vanilla.reset();
    }
    opts.Host = velkapi::relay::SessionLoopbackIP(trimmed(RelaySession));
    opts.Port = join.reply.LocalPort;
  } else if (given(ServerData)) {
    auto target = KX_TRY(detail::parseServerData(*ServerData));
    opts.Host = target.host;
    opts.Port = target.port;
  }
  if (given(WorldName)) opts.WorldName = trimmed(WorldName);
  auto ops = hook(g_start);
  if (given(Launch.Modpack)) {
    if (!ops.pack) return Fail("game launch is not available in this build");
    return ops.pack(ctx, trimmed(Launch.Modpack), opts);
  }
  if (!ops.vanilla) return Fail("game launch is not available in this build");
  return ops.vanilla(ctx, trimmed(Launch.Vanilla), opts);
}

Result<RelayJoinProxyHandle> StartRelayJoinProxyForRunningClient(const Context& ctx, StartData data) {
  KX_CHECK(data.Validate());
  if (!given(data.RelaySession)) return Fail("relay_session is required");
  std::string p = strings::ToLower(strings::TrimSpace(data.Profile));
  if (!p.empty() && p != "official" && p != "velkapi") return Fail("relay_session requires profile official or velkapi");
  auto join = KX_TRY(startRelayJoinProxy(ctx, data, p.empty() ? LaunchMode("official") : LaunchMode(p)));
  return RelayJoinProxyHandle{strings::TrimSpace(join.reply.SessionID), join.reply.LocalPort, std::move(join.stop)};
}

std::pair<bool, Status> launchMinecraftSecure(const LaunchPrepared*) {
  return {true, Fail("secure_boot is available only on Windows")};
}

}  // namespace kx::mine
