#include "backend/mine/launch_identity.h"

#include <openssl/evp.h>

#include <ctime>
#include <mutex>

#include "backend/addons/config/config.h"
#include "backend/addons/config/endpoint.h"
#include "backend/velkapi/auth/microsoft/launcher_refresh.h"
#include "backend/velkapi/auth/microsoft/mojang.h"
#include "backend/velkapi/auth/velkapi/velkapi.h"
#include "backend/velkapi/authlib/ensure.h"
#include "backend/velkapi/client.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strings.h"
#include "platform/http/client.h"

namespace kx::mine {

namespace {

std::mutex g_identityHooksMu;
OfficialRefresher g_officialRefresher;
IdentityTimings g_timings;

Result<bool> refreshOfficial(const Context& ctx) {
  OfficialRefresher f;
  {
    std::lock_guard lk(g_identityHooksMu);
    f = g_officialRefresher;
  }
  return f ? f(ctx) : velkapi::auth::microsoft::RefreshOfficialSessionIfExpired(ctx);
}

IdentityTimings timings() {
  std::lock_guard lk(g_identityHooksMu);
  return g_timings;
}

std::string trimBase(std::string_view s) { return std::string(strings::TrimRight(strings::TrimSpaceView(s), "/")); }

std::string firstNonBlank(std::string_view a, std::string_view b) {
  std::string x = strings::TrimSpace(a);
  return x.empty() ? strings::TrimSpace(b) : x;
}

}  // namespace

std::string IdentityRoots::apiBase() const {
  return trimBase(strings::TrimSpace(APIBase).empty() ? config::GetEndpoint() : APIBase);
}

std::string IdentityRoots::yggdrasilRoot() const {
  if (!strings::TrimSpace(YggdrasilRoot).empty()) return trimBase(YggdrasilRoot);
  if (!strings::TrimSpace(APIBase).empty()) return trimBase(APIBase) + "/mine";
  return trimBase(config::GetYggdrasilEndpoint());
}

OfficialRefresher SetOfficialSessionRefresher(OfficialRefresher f) {
  std::lock_guard lk(g_identityHooksMu);
  return std::exchange(g_officialRefresher, std::move(f));
}

IdentityTimings SetIdentityTimings(IdentityTimings t) {
  std::lock_guard lk(g_identityHooksMu);
  return std::exchange(g_timings, t);
}

std::string offlineUUIDHex(std::string_view nickname) {
  std::string input = "OfflinePlayer:" + strings::TrimSpace(nickname);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(input.data(), input.size(), md, &n, EVP_md5(), nullptr);
  md[6] = (md[6] & 0x0f) | 0x30;
  md[8] = (md[8] & 0x3f) | 0x80;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

std::string normalizeUUID(std::string_view uuid) {
  std::string out;
  for (char c : strings::TrimSpaceView(uuid))
    if (c != '-') out.push_back(c);
  return strings::ASCIIToLower(out);
}

std::string ioReadAllLimited(std::string_view body) { return std::string(body.substr(0, 32768)); }

std::string authlibAgentArg(std::string_view jarPath, std::string_view yggRoot) {
  return "-javaagent:" + std::string(jarPath) + "=" + trimBase(yggRoot);
}

Result<std::string> authlibJarPath(std::string_view gameRoot) {
  std::string root = strings::TrimSpace(gameRoot);
  if (root.empty()) root = KX_TRY(config::GameRoot());
  std::string dir = KX_TRY(velkapi::auth::microsoft::SessionDir(root));
  return JoinPath({dir, "authlib.jar"});
}

Result<LaunchIdentity> resolveEmpty(std::string_view nickname) {
  std::string name = strings::TrimSpace(nickname);
  if (name.empty()) return Fail("empty profile: nickname is required");
  return LaunchIdentity{name, offlineUUIDHex(name), "0", "legacy", {}};
}

Result<LaunchIdentity> resolveOfficial(const Session* s) {
  if (!s || strings::TrimSpace(s->McAccessToken).empty() || strings::TrimSpace(s->Username).empty() ||
      strings::TrimSpace(s->UUID).empty())
    return Fail("official запуск: нет Minecraft сессии (сделай auth-microsoft)");
  return LaunchIdentity{strings::TrimSpace(s->Username), strings::TrimSpace(s->UUID),
                        strings::TrimSpace(s->McAccessToken), "msa", {}};
}

Result<ProfileWithToken> fetchVelkAPIProfileWithRefresh(const Context& ctx, std::string_view baseURL,
                                                        std::string_view bearer, Session* session) {
  auto client = velkapi::NewClient(baseURL);
  auto first = client.GetProfile(ctx, bearer);
  if (first) return ProfileWithToken{*first, std::string(bearer)};
  if (!Is(first.error(), velkapi::ErrInvalidToken()) || !session) return Fail(first.error());
  if (strings::TrimSpace(session->RefreshToken).empty()) return Fail(first.error());
  // The process's one renewal; it stores the tokens itself, and the record
  // in hand takes the store's, so a later save never brings back a spent
  // refresh token.
  auto renewed = velkapi::auth::microsoft::RenewLauncherToken(ctx, baseURL, bearer);
  if (!renewed) return Fail(first.error());
  if (auto now = velkapi::auth::microsoft::LoadSession()) *session = std::move(*now);
  auto second = KX_TRY(client.GetProfile(ctx, *renewed));
  return ProfileWithToken{second, *renewed};
}

Result<bool> validateYggdrasilAccessToken(const Context& ctx, std::string_view rootURL, std::string_view accessToken,
                                          std::string_view clientToken) {
  std::string root = trimBase(rootURL);
  std::string token = strings::TrimSpace(accessToken);
  if (root.empty()) return Fail("yggdrasil validate: empty base url");
  if (token.empty()) return Fail("yggdrasil validate: empty access token");
  http::Client client;
  client.timeout = timings().validateTimeout;
  http::Request req(ctx, "POST", root + "/authserver/validate");
  req.header.Set("Content-Type", "application/json");
  req.body = json::Marshal(yggValidateRequest{token, strings::TrimSpace(clientToken)});
  req.max_body = 32768;
  req.truncate_body = true;
  auto resp = KX_TRY(client.Do(req));
  if (resp.status_code >= 200 && resp.status_code <= 299) return true;
  if (resp.status_code >= 500)
    return Fail(Sprintf("yggdrasil validate http %d: %s", resp.status_code, ioReadAllLimited(resp.body)));
  return false;
}

Result<std::string> ensureValidYggdrasilAccessToken(const Context& ctx, std::string_view rootURL,
                                                    std::string_view apiBase, Session* s,
                                                    std::string_view gameToken) {
  if (!s) return Fail("velkapi запуск: нет сессии");
  std::string token = firstNonBlank(gameToken, s->AccessToken);
  if (token.empty()) return Fail("velkapi запуск: empty game access token");
  auto valid = validateYggdrasilAccessToken(ctx, rootURL, token, s->YgClientToken);
  if (!valid) {
    log::Printf("velkapi запуск: yggdrasil validate недоступен (%v), продолжаем с текущим токеном", valid.error());
    return token;
  }
  if (*valid) return token;
  std::string refresh = strings::TrimSpace(s->RefreshToken);
  if (refresh.empty()) return Fail("velkapi запуск: access token invalid and refresh token is empty");
  // The one renewal: it spends the refresh token the other windows and the
  // launcher-token renewals share, and writes back only the tokens.
  auto renewed = velkapi::auth::microsoft::RenewAccessToken(ctx, apiBase, token);
  if (!renewed) {
    const Error& err = renewed.error();
    if (Is(err, velkapi::auth::microsoft::ErrAccessRefreshRefused()) ||
        Is(err, velkapi::auth::microsoft::ErrNoRefreshToken()))
      return Fail("velkapi запуск: refresh access token failed");
    log::Printf("velkapi запуск: refresh access token недоступен (%v), продолжаем с текущим токеном", err);
    return token;
  }
  if (auto now = velkapi::auth::microsoft::LoadSession()) *s = std::move(*now);
  return *renewed;
}

Result<LaunchIdentity> resolveVelkAPI(const Context& ctx, Session* s, const IdentityRoots& roots) {
  if (!s) return Fail("velkapi запуск: нет сессии");
  std::string bearer = firstNonBlank(s->LauncherToken, s->AccessToken);
  if (bearer.empty())
    return Fail("velkapi запуск: нет launcher access token (сделай auth-microsoft или auth-velkauth)");
  std::string gameToken = firstNonBlank(s->AccessToken, s->LauncherToken);
  std::string base = roots.apiBase();
  std::string jar = KX_TRY(authlibJarPath(roots.GameRoot));
  auto info = velkapi::authlib::EnsureJar(ctx, jar, base);
  if (!info) return Fail(Wrap(info.error(), "velkapi запуск: authlib-injector"));
  log::Printf("velkapi запуск: authlib-injector %s (%s) — %s", info->Version, info->Source, jar);
  std::string yggRoot = roots.yggdrasilRoot();
  std::vector<std::string> jvmArgs{authlibAgentArg(jar, yggRoot)};

  auto fetched = fetchVelkAPIProfileWithRefresh(ctx, base, bearer, s);
  if (!fetched) {
    const Error& err = fetched.error();
    std::string storedName = strings::TrimSpace(s->YgSelectedProfileName);
    std::string storedID = strings::TrimSpace(s->YgSelectedProfileID);
    if (!Is(err, velkapi::ErrInvalidToken()) && !storedName.empty() && !storedID.empty()) {
      log::Printf("velkapi запуск: /api/profile недоступен (%v), запускаем офлайн с сохранённой идентичностью %s", err,
                  storedName);
      return LaunchIdentity{storedName, normalizeUUID(storedID), gameToken, "legacy", jvmArgs};
    }
    return Fail(Wrap(err, "velkapi запуск: cannot fetch /api/profile"));
  }
  const auto& p = fetched->profile;
  std::string name = strings::TrimSpace(p.username);
  std::string uuid = normalizeUUID(p.uuid);
  if (name.empty() || uuid.empty()) return Fail("velkapi запуск: empty UnOfficial profile");
  if (strings::TrimSpace(s->YgSelectedProfileName) != name || strings::TrimSpace(s->YgSelectedProfileID) != uuid) {
    s->YgSelectedProfileName = name;
    s->YgSelectedProfileID = uuid;
    (void)velkapi::auth::SaveFields(*s, {"yg_selected_profile_id", "yg_selected_profile_name"});
  }
  std::string token = KX_TRY(ensureValidYggdrasilAccessToken(ctx, yggRoot, base, s, gameToken));
  return LaunchIdentity{name, uuid, strings::TrimSpace(token), "legacy", jvmArgs};
}

Result<LaunchIdentity> resolveLaunchIdentity(const Context& ctx, std::string_view mode, std::string_view nickname,
                                             Session* session, const IdentityRoots& roots) {
  if (mode == "empty") return resolveEmpty(nickname);
  if (mode == "velkapi") return resolveVelkAPI(ctx, session, roots);
  if (mode == "official" || mode.empty()) {
    if (auto renewed = refreshOfficial(ctx); renewed && *renewed && session) {
      if (auto fresh = velkapi::auth::microsoft::LoadSession()) *session = *fresh;
    }
    return resolveOfficial(session);
  }
  if (mode == "unofficial") return Fail("unofficial запуск сейчас отключён (use velkapi or empty)");
  return Fail(Sprintf("unknown launch mode: %q (use official|velkapi|empty)", mode));
}

void WarmAuthlibInjector(const Context& ctx, const IdentityRoots& roots) {
  auto jar = authlibJarPath(roots.GameRoot);
  if (!jar) {
    log::Printf("authlib-injector: прогрев пропущен: %v", jar.error());
    return;
  }
  auto info = velkapi::authlib::EnsureJar(ctx, *jar, roots.apiBase());
  if (!info) {
    log::Printf("authlib-injector: прогрев: %v", info.error());
    return;
  }
  auto [at, ok] = velkapi::authlib::LastCheck(*jar);
  if (ok) {
    std::time_t t = WallClock::to_time_t(at);
    std::tm tm{};
    localtime_r(&t, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &tm);
    log::Printf("authlib-injector: %s (%s), сверка с velkapi %s", info->Version, info->Source, std::string(when));
    return;
  }
  log::Printf("authlib-injector: %s (%s), velkapi пока не отвечал про версию", info->Version, info->Source);
}

}  // namespace kx::mine
