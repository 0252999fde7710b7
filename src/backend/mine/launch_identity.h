#pragma once
// Who the game runs as: name, UUID, token, user type and the extra JVM
// arguments of the account kind. A maker-service account plays through the
// authlib-injector agent against the maker's Yggdrasil-compatible root,
// whose game token is checked (and renewed) before every launch.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/velkapi/auth/session.h"
#include "backend/velkapi/profile.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "platform/http/transport.h"

namespace kx::mine {

struct LaunchIdentity {
  std::string Name;
  std::string UUID;
  std::string AccessToken;
  std::string UserType;  // "msa", or "legacy"
  std::vector<std::string> JVMArgs;

  bool operator==(const LaunchIdentity&) const = default;
};

// Where an identity is resolved against. Blank members take the process's
// own: the configured game root, the selected API endpoint, and that
// endpoint with "/mine" for the authentication root.
struct IdentityRoots {
  std::string GameRoot;
  std::string APIBase;
  std::string YggdrasilRoot;

  std::string apiBase() const;
  std::string yggdrasilRoot() const;
};

using Session = velkapi::auth::Session;

// Renewal of an expired official session; reports whether it renewed and
// stored a new one. The default is the official sign-in's own renewal;
// tests install their own.
using OfficialRefresher = std::function<Result<bool>(const Context& ctx)>;
// Installs f and returns the previous one; nullptr restores the default.
OfficialRefresher SetOfficialSessionRefresher(OfficialRefresher f);

// Limits of the token check; tests shrink them.
struct IdentityTimings {
  std::chrono::nanoseconds validateTimeout = std::chrono::seconds(10);
};
IdentityTimings SetIdentityTimings(IdentityTimings t);

// session may be null (no stored session). Renewed tokens and the chosen
// profile are written back to the session store.
Result<LaunchIdentity> resolveLaunchIdentity(const Context& ctx, std::string_view mode, std::string_view nickname,
                                             Session* session, const IdentityRoots& roots = {});
Result<LaunchIdentity> resolveOfficial(const Session* session);
Result<LaunchIdentity> resolveVelkAPI(const Context& ctx, Session* session, const IdentityRoots& roots = {});
Result<LaunchIdentity> resolveEmpty(std::string_view nickname);

struct ProfileWithToken {
  velkapi::YggdrasilProfile profile;
  std::string token;  // the bearer token that worked
};
Result<ProfileWithToken> fetchVelkAPIProfileWithRefresh(const Context& ctx, std::string_view baseURL,
                                                        std::string_view bearer, Session* session);

struct yggValidateRequest {
  std::string accessToken;
  std::string clientToken;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = yggValidateRequest;
    return fields(field("accessToken", &R::accessToken), field("clientToken", &R::clientToken, omitempty));
  }
};

Result<bool> validateYggdrasilAccessToken(const Context& ctx, std::string_view rootURL, std::string_view accessToken,
                                          std::string_view clientToken);
Result<std::string> ensureValidYggdrasilAccessToken(const Context& ctx, std::string_view rootURL,
                                                    std::string_view apiBase, Session* session,
                                                    std::string_view gameToken);

// "authlib.jar" in the session folder of the game root.
Result<std::string> authlibJarPath(std::string_view gameRoot = {});
// Brings the agent jar up to date and logs what is in place; only logs.
void WarmAuthlibInjector(const Context& ctx, const IdentityRoots& roots = {});

// "-javaagent:<jar>=<root>", the root without a trailing "/".
std::string authlibAgentArg(std::string_view jarPath, std::string_view yggRoot);

// 32 lower-case hex digits of the version-3 UUID of "OfflinePlayer:" and
// the trimmed name.
std::string offlineUUIDHex(std::string_view nickname);
// Trimmed, hyphens removed, lower case.
std::string normalizeUUID(std::string_view uuid);

// At most 32768 bytes of a body, taken 1024 at a time.
std::string ioReadAllLimited(std::string_view body);

}  // namespace kx::mine
