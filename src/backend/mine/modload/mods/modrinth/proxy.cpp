// Which Modrinth is in force (its public API or the maker's mirror), the
// mirror's bearer token, and the three address forms of one download.
#include <mutex>
#include <utility>

#include "backend/addons/config/endpoint.h"
#include "backend/addons/uimemory/store.h"
#include "backend/mine/modload/mods/core/ops.h"
#include "backend/mine/modload/mods/modrinth/api.h"
#include "backend/velkapi/auth/microsoft/launcher_refresh.h"
#include "backend/velkapi/auth/microsoft/mojang.h"
#include "backend/velkapi/auth/velkapi/velkapi.h"
#include "core/strings.h"
#include "platform/http/client.h"
#include "platform/http/errors.h"
#include "platform/http/url.h"

namespace kx::mine::modload::mods::modrinth {

namespace {

constexpr std::string_view kMirrorCDN = "/api/mods/modrinth/cdn";
constexpr std::string_view kMirrorAPI = "/api/mods/modrinth/v2";

// Guards the value behind originsRef. Readers take a copy through origins(), so the lock is not
// held while addresses are built or requests run.
std::mutex originsMu;
// Call only with originsMu held, as origins() and SetOrigins do.
Origins& originsRef() {
  static Origins o;
  return o;
}
Origins origins() {
  std::lock_guard lk(originsMu);
  return originsRef();
}

// Read afresh on each call, so nothing is cached; a blank value counts as unset.
std::string envBase() {
  const char* v = ::getenv("MODRINTH_API_BASE_URL");
  return v ? strings::TrimSpace(v) : "";
}

// A base in the mirror's own layout is a mirror: its downloads are asked
// from it as well, not from the zone's mirror or Modrinth's CDN the base
// was set to replace. Empty when the base is unset or laid out otherwise.
std::string envMirrorOrigin() {
  // Trailing slashes go first, or a base ending in "v2/" would fail the suffix test. Cutting the
  // suffix then leaves the origin that kMirrorCDN and the fetch path are appended to.
  std::string base(strings::TrimRight(envBase(), "/"));
  if (!strings::HasSuffix(base, kMirrorAPI)) return "";
  auto u = http::ParseURL(base);
  if (!u || strings::TrimSpaceView(u->Hostname()).empty() || !u->raw_query.empty() || !u->fragment.empty()) return "";
  return base.substr(0, base.size() - kMirrorAPI.size());
}

// An origin set through SetOrigins wins, then a mirror named by the environment, and last the
// configured zone's host.
std::string proxyOrigin() {
  Origins o = origins();
  if (!o.proxyOrigin.empty()) return o.proxyOrigin;
  if (std::string mirror = envMirrorOrigin(); !mirror.empty()) return mirror;
  return config::ZoneHost("mods");
}

std::string cdnHost() { return origins().cdnHost; }

// Only the mirror's own hosts may receive the launcher token: the domain
// must be the URL's host (or its parent), not just appear somewhere in it.
bool baseOnZoneHost(std::string_view base) {
  auto u = http::ParseURL(base);
  if (!u) return false;
  std::string host = strings::ToLower(strings::TrimSpaceView(u->Hostname()));
  if (host.empty()) return false;
  Origins o = origins();
  Strings zones = o.zoneDomains;
  // The two built-in zones apply only when none were set; a list that was set replaces them
  // entirely.
  if (zones.empty()) zones = {std::string(config::kMainZone), std::string(config::kSecondZone)};
  for (const auto& z : zones) {
    std::string zone = strings::ToLower(strings::TrimSpaceView(z));
    // A blank zone would make the suffix just ".", which any host ending in a dot would match.
    if (zone.empty()) continue;
    // The added dot keeps the match on a label boundary: for zone "b.c", host "x.b.c" passes and
    // "xb.c" does not.
    if (host == zone || strings::HasSuffix(host, "." + zone)) return true;
  }
  return false;
}

// Gives the address inside a fetch wrapper: the path must end in "/fetch", and the first "url"
// parameter is taken. Empty means the address is not a wrapper.
std::string fetchOriginalURL(const http::URL& u) {
  if (!strings::HasSuffix(strings::ToLower(strings::TrimSpaceView(u.path)), "/fetch")) return "";
  auto values = u.Query();
  auto all = values.All("url");
  return all.empty() ? "" : strings::TrimSpace(all.front());
}

// The path is cut after the mirror's CDN prefix: "/api/mods/modrinth/cdn/data/X/f.jar" becomes
// "/data/X/f.jar" on the CDN host. The escaped path is used so that encoded characters survive,
// and a query is not carried over. A prefix with nothing after it gives an empty string.
std::string proxyCDNToModrinthCDN(const http::URL& u) {
  std::string p = u.EscapedPath();
  auto at = p.find(kMirrorCDN);
  if (at == std::string::npos || at + kMirrorCDN.size() >= p.size()) return "";
  return "https://" + cdnHost() + p.substr(at + kMirrorCDN.size());
}

// Only addresses on the CDN host have this form. For others the result is empty, and
// RewriteDownloadURL turns to the fetch form.
std::string modrinthProxyCDNURL(std::string_view url) {
  auto u = http::ParseURL(CanonicalDownloadURL(url));
  if (!u || strings::ToLower(strings::TrimSpaceView(u->Hostname())) != cdnHost()) return "";
  return proxyOrigin() + std::string(kMirrorCDN) + u->EscapedPath();
}

// The address is made canonical first, so a wrapper is not wrapped again, then escaped whole so
// that its own query cannot mix with this one.
std::string modrinthProxyFetchURL(std::string_view url) {
  std::string c = CanonicalDownloadURL(url);
  if (c.empty()) return "";
  return proxyOrigin() + "/api/mods/modrinth/fetch?url=" + http::QueryEscape(c);
}

Result<velkapi::auth::Session> loadSession() {
  auto s = velkapi::auth::microsoft::LoadSession();
  if (!s) return Fail("launcher session is missing");
  return *s;
}

}  // namespace

bool OnZoneHost(std::string_view url) { return baseOnZoneHost(url); }

// Swaps under one lock and hands back the previous value, so a caller can restore it later.
Origins SetOrigins(Origins o) {
  std::lock_guard lk(originsMu);
  return std::exchange(originsRef(), std::move(o));
}

// A missing setting or any word other than these four means off.
bool GetUseProxy() {
  auto v = uimemory::Get("modrinth.useProxy");
  if (!v) return false;
  std::string s = strings::ToLower(strings::TrimSpaceView(*v));
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

// The environment's base beats the user's setting and is used as it stands: no "/v2" is added,
// unlike the public address.
std::string apiBaseURL() {
  if (std::string env = envBase(); !env.empty()) return std::string(strings::TrimRight(env, "/"));
  if (GetUseProxy()) return proxyOrigin() + "/api/mods/modrinth/v2";
  return origins().publicAPI + "/v2";
}

// With a base set in the environment the user's setting is ignored, and the answer depends on
// whether that base lies on a zone host.
bool IsProxyMode() {
  if (std::string env = envBase(); !env.empty()) return baseOnZoneHost(env);
  return GetUseProxy();
}

// Probes the public API whatever base or mirror is in force. An HTTP status outside 2xx gives
// false, while a transport failure gives an error; Connectivity folds both into "not available".
Result<bool> CheckDirectAccess(const Context& ctx) {
  static const http::Client client{.transport = nullptr, .timeout = std::chrono::seconds(5), .check_redirect = {}};
  ScopedContext probe(ctx, std::chrono::seconds(5));
  http::Request req(probe, "GET", origins().publicAPI + "/v2/tag/game_version");
  req.header.Set("Accept", "application/json");
  req.header.Set("User-Agent", std::string(kUserAgent));
  // Only the status matters: the body is left unread.
  http::BodySink head{.on_head = [](const http::Response&) -> Status { return Fail(http::ErrAbortBody()); },
                      .on_data = {}};
  auto resp = KX_TRY(client.Do(req, &head));
  return resp.status_code >= 200 && resp.status_code <= 299;
}

ModrinthConnectivity Connectivity(const Context& ctx) {
  return {.DirectAvailable = CheckDirectAccess(ctx).value_or(false), .UseProxy = GetUseProxy()};
}

Result<std::string> loadLauncherToken() {
  auto s = KX_TRY(loadSession());
  // The first non-blank token wins, so the order of this list is the preference.
  for (const std::string* t : {&s.LauncherToken, &s.LauncherAccessToken, &s.AccessToken}) {
    if (std::string v = strings::TrimSpace(*t); !v.empty()) return v;
  }
  return Fail("launcher token is empty");
}

// Runs on the background context, so a cancelled caller does not break off a renewal halfway. Only
// the missing refresh token gets its own message; other errors pass through unchanged.
Result<std::string> refreshLauncherToken(std::string_view rejected) {
  auto r = velkapi::auth::microsoft::RenewLauncherToken(Context::Background(), config::GetEndpoint(), rejected);
  if (!r && Is(r.error(), velkapi::auth::microsoft::ErrNoRefreshToken())) return Fail("launcher refresh token is empty");
  return r;
}

// Peels one fetch wrapper per turn, then maps a mirror CDN address to Modrinth's CDN. A fetch
// address wrapping a mirror CDN one takes one turn to unwrap and a second to map. Text that does
// not parse comes back trimmed, as does any address that needs no change.
std::string CanonicalDownloadURL(std::string_view url) {
  std::string t = strings::TrimSpace(url);
  // A record or index may nest fetch wrappers without end; past this many
  // the address is left as it stands.
  for (int depth = 0; !t.empty(); ++depth) {
    auto u = http::ParseURL(t);
    if (!u) return t;
    // At the limit the wrapper is no longer opened, so inner is empty and the branch below must
    // return; this is what ends the loop.
    std::string inner = depth < kMaxFetchWrappers ? fetchOriginalURL(*u) : "";
    if (inner.empty()) {
      if (std::string direct = proxyCDNToModrinthCDN(*u); !direct.empty()) return direct;
      return t;
    }
    t = std::move(inner);
  }
  return t;
}

Strings downloadURLCandidates(std::string_view url, bool proxyFirst) {
  std::string c = CanonicalDownloadURL(url);
  std::string p = modrinthProxyCDNURL(c);
  std::string f = modrinthProxyFetchURL(c);
  // The mirror goes first only if the caller asks for it and a mirror is in use. The other forms
  // stay in the list either way, as fallbacks for the download.
  bool mirrorFirst = proxyFirst && (IsProxyMode() || !envMirrorOrigin().empty());
  return uniqueURLs(mirrorFirst ? Strings{p, f, c} : Strings{c, p, f});
}

// Gives one address, not a list: the canonical one outside proxy mode, otherwise the mirror's CDN
// form, or its fetch form for hosts other than the CDN.
std::string RewriteDownloadURL(std::string_view url) {
  std::string c = CanonicalDownloadURL(url);
  if (c.empty() || !IsProxyMode()) return c;
  if (std::string p = modrinthProxyCDNURL(c); !p.empty()) return p;
  return modrinthProxyFetchURL(c);
}

}  // namespace kx::mine::modload::mods::modrinth
