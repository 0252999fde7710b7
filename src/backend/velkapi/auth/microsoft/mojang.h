#pragma once
// The official (Microsoft) half of the account session: loading and
// clearing the session, telling whether the official account is usable,
// renewing its Minecraft token from the stored Microsoft refresh token,
// the token endpoint of the Microsoft identity platform and the Xbox Live,
// XSTS and Minecraft services chain. Every caller loads the session afresh
// before it needs a token; nothing is cached.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/velkapi/auth/session.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "platform/http/transport.h"

namespace kx::velkapi::auth::microsoft {

// The stored session: the per-field form, else (when none of its keys
// exists) the whole-record form. A store that cannot be read gives an empty
// record; the error is always empty.
Result<Session> LoadSession();

// Forgets the maker-service tokens and keeps the official account.
void ClearVelkAPITokens();
// Forgets the Microsoft and Minecraft part and keeps the maker-service
// tokens.
void ClearOfficialSession();

// "cache" in the game root, made 0755 when missing, for the other users of
// that folder (the authlib-injector jar).
Result<std::string> SessionDir(std::string_view gameRoot);

// ---------------------------------------------------------------- constants

inline constexpr std::string_view kTenant = "consumers";
inline constexpr std::string_view kScope = "openid profile email offline_access XboxLive.signin";
// The values the Xbox services define for this flow; they travel inside
// the requests whatever address the requests go to.
inline constexpr std::string_view kXboxSiteName = "user.auth.xboxlive.com";
inline constexpr std::string_view kXboxRelyingParty = "http://auth.xboxlive.com";
inline constexpr std::string_view kXSTSRelyingParty = "rp://api.minecraftservices.com/";

// Where the services are reached: the real hosts, which tests replace by
// loopback fakes. Each is a scheme and a host, without a trailing "/".
struct Hosts {
  std::string login = "https://login.microsoftonline.com";
  std::string xboxUser = "https://user.auth.xboxlive.com";
  std::string xsts = "https://xsts.auth.xboxlive.com";
  std::string minecraft = "https://api.minecraftservices.com";
  std::string graph = "https://graph.microsoft.com";
};

struct Timings {
  // The browser sign-in's whole wait for the redirect.
  std::chrono::nanoseconds loginWait = std::chrono::minutes(15);
  // How long the loopback page outlives its sign-in.
  std::chrono::nanoseconds serverLinger = std::chrono::minutes(2);
  // Each request of the chain, its reply included.
  std::chrono::nanoseconds chainRequest = std::chrono::seconds(30);
  std::chrono::nanoseconds graphRequest = std::chrono::seconds(12);
  std::chrono::nanoseconds discoveryRequest = std::chrono::seconds(8);
};

struct Options {
  Hosts hosts;
  Timings timings;
  // The loopback redirect addresses, tried in this order.
  std::vector<std::string> redirectCandidates = {"http://localhost:18080/auth", "http://localhost:52101/auth"};
  // The application (client) id, fixed in the build (QA mode may name a
  // test registration).
  std::string clientID;
  std::string tenant = std::string(kTenant);
  // nullptr: SystemClock().
  const Clock* clock = nullptr;
};
// The process's options (the build's values unless replaced).
Options CurrentOptions();
// Installs o and returns the previous options (tests).
Options SetOptions(Options o);
// Options as built.
Options DefaultOptions();
// The application id of the build.
std::string BuiltClientID();

// ---------------------------------------------------------------- official state

struct Status {
  bool Authorized = false;
  std::string Username;
  std::string UUID;
  bool HasJava = false;
  bool NeedsReauth = false;
  std::string Error;
};

// "microsoft constants are empty" while the tenant or the application id
// is blank.
kx::Status RequireConfigForLogin();

// Sign-out of the whole session: every per-field key, the whole-record
// entry and the official-broken flag.
void ClearSession();

Status OfficialStatusFromStore();
Result<Status> EnsureSession(const Context& ctx);
// True when the session was renewed and stored. A failure is remembered in
// the official-broken flag.
Result<bool> RefreshOfficialSessionIfExpired(const Context& ctx);

Status statusFromSession(const Session* s);
bool shouldRefreshMinecraftSession(const Session* s, const Status* st);
kx::Status refreshAndSaveMinecraftSession(const Context& ctx, Session& s);
void setOfficialBroken(const Error* err);
std::string officialBroken();
// Unix seconds of the options' clock.
std::int64_t microsoftNowUnix();

// ---------------------------------------------------------------- token endpoint and chain

struct msTokenResponse {
  std::string TokenType;
  std::string Scope;
  std::int64_t ExpiresIn = 0;
  std::string AccessToken;
  std::string RefreshToken;
  std::string IDToken;
  std::string Error;
  std::string ErrorDesc;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = msTokenResponse;
    return fields(field("token_type", &R::TokenType), field("scope", &R::Scope), field("expires_in", &R::ExpiresIn),
                  field("access_token", &R::AccessToken), field("refresh_token", &R::RefreshToken),
                  field("id_token", &R::IDToken), field("error", &R::Error),
                  field("error_description", &R::ErrorDesc));
  }
};

struct mcLoginResponse {
  std::string AccessToken;
  std::string TokenType;
  std::int64_t ExpiresIn = 0;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = mcLoginResponse;
    return fields(field("access_token", &R::AccessToken), field("token_type", &R::TokenType),
                  field("expires_in", &R::ExpiresIn));
  }
};

struct mcSkin {
  std::string ID, State, URL, Variant, Alias;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = mcSkin;
    return fields(field("id", &R::ID, omitempty), field("state", &R::State, omitempty),
                  field("url", &R::URL, omitempty), field("variant", &R::Variant, omitempty),
                  field("alias", &R::Alias, omitempty));
  }
};

struct mcCape {
  std::string ID, State, URL, Alias;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = mcCape;
    return fields(field("id", &R::ID, omitempty), field("state", &R::State, omitempty),
                  field("url", &R::URL, omitempty), field("alias", &R::Alias, omitempty));
  }
};

struct mcProfile {
  std::string ID;
  std::string Name;
  std::vector<mcSkin> Skins;
  std::vector<mcCape> Capes;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = mcProfile;
    return fields(field("id", &R::ID), field("name", &R::Name), field("skins", &R::Skins, omitempty),
                  field("capes", &R::Capes, omitempty));
  }
};

struct ChainResult {
  mcLoginResponse login;
  mcProfile profile;
  bool owned = false;
};

Result<msTokenResponse> exchangeCodeForToken(const Context& ctx, std::string_view tenant, std::string_view clientID,
                                             std::string_view redirectURI, std::string_view code,
                                             std::string_view verifier);
Result<msTokenResponse> exchangeRefreshForToken(const Context& ctx, std::string_view tenant,
                                                std::string_view clientID, std::string_view refreshToken,
                                                std::string_view scope);
Result<ChainResult> minecraftFromMicrosoft(const Context& ctx, std::string_view msAccessToken);
// Renews the official fields of s in memory.
kx::Status refreshMinecraftSession(const Context& ctx, Session* s);

}  // namespace kx::velkapi::auth::microsoft
