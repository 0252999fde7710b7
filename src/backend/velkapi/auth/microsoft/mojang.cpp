/*
 * Keeps the player's official Minecraft session and renews it through Microsoft, Xbox Live, XSTS
 * and the Minecraft services. A renewal trades the stored Microsoft refresh token for an access
 * token, and minecraftFromMicrosoft carries that through the chain, each step needing the token of
 * the one before. EnsureSession and RefreshOfficialSessionIfExpired load the session, decide
 * whether to renew, and save both stored forms on success. Besides the store there are two shared
 * values, the options and the text of the last failed renewal, each behind its own mutex.
 */
#include "backend/velkapi/auth/microsoft/mojang.h"

#include <functional>
#include <initializer_list>
#include <mutex>
#include <string_view>

#include "backend/addons/config/dirs.h"
#include "backend/addons/config/endpoint.h"
#include "backend/velkapi/auth/microsoft/login_error.h"
#include "backend/velkapi/auth/microsoft/microsoft_email_log.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/paths.h"
#include "core/strings.h"
#include "platform/http/client.h"
#include "platform/http/url.h"

namespace kx::velkapi::auth::microsoft {

namespace {

// Both partial clears: the record as stored (the whole form overriding the
// split keys), the forgotten fields emptied and their keys deleted, then
// the whole record written back without them.
void clearPart(const std::function<void(Session&)>& forget, std::initializer_list<std::string_view> keys) {
  Session s;
  s.LoadSplit();
  s.Load();
  // Has to run after both loads, or they would fill the forgotten fields again, and before Save,
  // which writes the record back.
  forget(s);
  // The emptied fields alone would not do: LoadSession prefers the split keys, so a key left
  // behind would bring its old value back.
  for (std::string_view k : keys) s.Delete(k);
  s.Save();
}

std::mutex optionsMu;
// To be called with optionsMu held. The defaults are built on first use, under that lock, so
// DefaultOptions must not call CurrentOptions or SetOptions.
Options& options() {
  static Options o = DefaultOptions();
  return o;
}

std::mutex brokenMu;
// Text of the last failed renewal, empty for none. It lives in memory, so a restart forgets it.
std::string broken;

std::int64_t nowUnix() {
  const Clock* c = CurrentOptions().clock;
  // A null clock means the system clock. A clock put in the options is used through a plain
  // pointer and has to outlive its use.
  const WallTime t = c ? c->Now() : SystemClock().Now();
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Bodies of the chain's requests; members in sorted key order, as the
// services' own clients send them.
struct xblProperties {
  std::string AuthMethod = "RPS";
  // Filled by minecraftFromMicrosoft; the other members are fixed and keep their defaults.
  std::string RpsTicket;
  std::string SiteName = std::string(kXboxSiteName);
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = xblProperties;
    return fields(field("AuthMethod", &R::AuthMethod), field("RpsTicket", &R::RpsTicket),
                  field("SiteName", &R::SiteName));
  }
};
struct xblRequest {
  xblProperties Properties;
  std::string RelyingParty = std::string(kXboxRelyingParty);
  std::string TokenType = "JWT";
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = xblRequest;
    return fields(field("Properties", &R::Properties), field("RelyingParty", &R::RelyingParty),
                  field("TokenType", &R::TokenType));
  }
};
struct xstsProperties {
  std::string SandboxId = "RETAIL";
  // Takes the token of the Xbox Live step; the request sends a list with that one element.
  std::vector<std::string> UserTokens;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = xstsProperties;
    return fields(field("SandboxId", &R::SandboxId), field("UserTokens", &R::UserTokens));
  }
};
struct xstsRequest {
  xstsProperties Properties;
  std::string RelyingParty = std::string(kXSTSRelyingParty);
  std::string TokenType = "JWT";
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = xstsRequest;
    return fields(field("Properties", &R::Properties), field("RelyingParty", &R::RelyingParty),
                  field("TokenType", &R::TokenType));
  }
};
struct mcLoginRequest {
  // Must remain the first member: minecraftFromMicrosoft fills the struct by position.
  std::string identityToken;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("identityToken", &mcLoginRequest::identityToken));
  }
};

struct xui {
  std::string uhs;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("uhs", &xui::uhs));
  }
};
struct displayClaims {
  std::vector<xui> Xui;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("xui", &displayClaims::Xui));
  }
};
struct xboxAuthResponse {
  std::string Token;
  displayClaims DisplayClaims;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = xboxAuthResponse;
    return fields(field("Token", &R::Token), field("DisplayClaims", &R::DisplayClaims));
  }
  // An empty list gives an empty hash instead of a read past its end; the callers treat a blank
  // hash as missing.
  std::string userHash() const { return DisplayClaims.Xui.empty() ? "" : DisplayClaims.Xui.front().uhs; }
};
struct mcEntitlements {
  // Left undecoded, because only whether the list is empty matters.
  std::vector<json::Raw> Items;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("items", &mcEntitlements::Items));
  }
};

// 2 << 20 is 2097152 bytes, for the chain's replies and the token endpoint's alike.
constexpr std::int64_t kMaxReply = std::int64_t{2} << 20;

// The one JSON exchange of the chain. Its failure texts name the method,
// the URL and the status exactly, since the sign-in errors read them.
template <class Body, class Reply>
kx::Status doJSON(const Context& ctx, const http::Client& client, std::string_view method, const std::string& url,
                  std::string_view token, const Body* body, Reply* reply) {
  http::Request req(ctx, std::string(method), url);
  req.header.Set("Accept", "application/json");
  // A null body sends neither content nor Content-Type, as the two GET requests of the chain need.
  if (body) {
    req.header.Set("Content-Type", "application/json");
    req.body = json::Marshal(*body);
  }
  if (auto t = strings::TrimSpace(token); !t.empty()) req.header.Set("Authorization", "Bearer " + t);
  req.max_body = kMaxReply;
  req.truncate_body = true;
  auto resp = client.Do(req);
  if (!resp) return Fail(resp.error());
  if (resp->status_code < 200 || resp->status_code > 299) {
    // login_error.cpp reads this text: "minecraft/profile http 404" spans the URL and the status,
    // and the XErr number sits in the body. Changing the order or leaving out the body would
    // change the codes users see.
    return Fail(Sprintf("%s %s http %d: %s", method, url, resp->status_code, resp->body));
  }
  // A 2xx reply that does not parse is a failure too. With a null reply the body is ignored.
  if (reply) KX_CHECK(json::Unmarshal(resp->body, *reply));
  return Ok();
}

// Gives the template a body type for requests without a body, since a bare nullptr would not let
// the compiler deduce one.
struct noBody {
  static constexpr auto json_fields() { return kx::json::fields(); }
};

Result<msTokenResponse> postMSForm(const Context& ctx, std::string_view tenant, const http::Values& form) {
  const std::string url = CurrentOptions().hosts.login + "/" + http::PathEscape(tenant) + "/oauth2/v2.0/token";
  http::Request req(ctx, "POST", url);
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.header.Set("Accept", "application/json");
  req.body = form.Encode();
  req.max_body = kMaxReply;
  req.truncate_body = true;
  http::Client client;
  auto resp = client.Do(req);
  if (!resp) return Fail(resp.error());
  if (resp->status_code < 200 || resp->status_code > 299) {
    return Fail(Sprintf("ms token http %d: %s", resp->status_code, resp->body));
  }
  msTokenResponse tok;
  KX_CHECK(json::Unmarshal(resp->body, tok));
  // A 2xx status alone is not taken as success: the reply may still hold an error member, or lack
  // the access token tested next.
  if (!tok.Error.empty()) return Fail(Sprintf("ms token error: %s: %s", tok.Error, tok.ErrorDesc));
  if (strings::TrimSpace(tok.AccessToken).empty()) return Fail("ms access_token is empty");
  return tok;
}

}  // namespace

Result<Session> LoadSession() {
  Session s;
  // The whole form is read only when the split keys give no session.
  if (!s.LoadSplit()) s.Load();
  return s;
}

// Signs out of the API and leaves the Microsoft and Minecraft fields in place. The fields emptied
// and the keys listed have to match: a field without its key could come back from the split form.
void ClearVelkAPITokens() {
  clearPart(
      [](Session& s) {
        s.AccessToken.clear();
        s.LauncherToken.clear();
        s.RefreshToken.clear();
        s.LauncherSessionID.clear();
        s.LauncherAccessToken.clear();
        s.LauncherRefreshToken.clear();
        s.LauncherExpiresAt = 0;
      },
      {"AccessToken", "LauncherToken", "RefreshToken", "launcher_session_id", "launcher_access_token",
       "launcher_refresh_token", "launcher_expires_at"});
}

// The counterpart of ClearVelkAPITokens: forgets the Microsoft account and the Minecraft profile
// and leaves the API tokens.
void ClearOfficialSession() {
  clearPart(
      [](Session& s) {
        s.MicrosoftTenant.clear();
        s.MicrosoftRefreshToken.clear();
        s.MicrosoftEmail.clear();
        s.McAccessToken.clear();
        s.McExpiresAt = 0;
        s.HasJavaEdition = false;
        s.UUID.clear();
        s.Username.clear();
      },
      {"microsoft_tenant", "ms_refresh_token", "microsoft_email", "mc_access_token", "mc_expires_at",
       "has_java_entitlement", "uuid", "username"});
}

Result<std::string> SessionDir(std::string_view gameRoot) {
  std::string base = KX_TRY(config::RequireGameDirectory(gameRoot));
  // The directory is made here if it is missing, so callers get a path they can write to or an
  // error.
  std::string dir = JoinPath({base, "cache"});
  KX_CHECK(MkdirAll(dir, 0755));
  return dir;
}

Options DefaultOptions() {
  Options o;
  o.clientID = BuiltClientID();
  // QA mode runs the sign-in against loopback fakes of the services (the
  // QA addresses answer empty outside it), with a test registration: a
  // build carries no application id of its own.
  for (auto [name, host] : {std::pair{"KESTROVA_QA_MICROSOFT_LOGIN_URL", &o.hosts.login},
                            std::pair{"KESTROVA_QA_XBOX_USER_URL", &o.hosts.xboxUser},
                            std::pair{"KESTROVA_QA_XSTS_URL", &o.hosts.xsts},
                            std::pair{"KESTROVA_QA_MINECRAFT_SERVICES_URL", &o.hosts.minecraft},
                            std::pair{"KESTROVA_QA_MICROSOFT_GRAPH_URL", &o.hosts.graph}})
    if (std::string base = config::QABaseURL(name); !base.empty()) *host = std::move(base);
  if (config::QAEnabled()) {
    // A blank variable leaves the id the build gave.
    if (std::string id = strings::TrimSpace(Getenv("KESTROVA_QA_MICROSOFT_CLIENT_ID")); !id.empty())
      o.clientID = std::move(id);
  }
  return o;
}

// Returns a copy, so a caller that keeps it works with one consistent set of addresses and limits
// even if SetOptions runs meanwhile.
Options CurrentOptions() {
  std::lock_guard lk(optionsMu);
  return options();
}

Options SetOptions(Options o) {
  std::lock_guard lk(optionsMu);
  // After the swap o holds the previous options, which the caller can pass back later to restore
  // them.
  std::swap(options(), o);
  return o;
}

// ---------------------------------------------------------------- official state

kx::Status RequireConfigForLogin() {
  Options o = CurrentOptions();
  // Tests for blank values only; whether the service accepts them shows at the sign-in.
  if (strings::TrimSpace(o.tenant).empty() || strings::TrimSpace(o.clientID).empty())
    return Fail("microsoft constants are empty");
  return Ok();
}

void ClearSession() {
  Session empty;
  // Both stored forms have to go. With just the split keys cleared, LoadSession would fall back to
  // the whole form and find the session again.
  empty.ClearSplit();
  empty.Clear();
  setOfficialBroken(nullptr);
}

// Null forgets the recorded failure. Only the text is kept, so the error need not outlive the
// call.
void setOfficialBroken(const Error* err) {
  std::lock_guard lk(brokenMu);
  broken = err ? err->message() : "";
}

std::string officialBroken() {
  std::lock_guard lk(brokenMu);
  return broken;
}

// Judges the stored fields without a request. A null session gives the default status.
Status statusFromSession(const Session* s) {
  Status st;
  if (!s) return st;
  st.Username = strings::TrimSpace(s->Username);
  st.UUID = strings::TrimSpace(s->UUID);
  // Expiry plays no part here: a session whose token ran out still counts as authorized, and
  // shouldRefreshMinecraftSession looks at the time.
  st.Authorized = !strings::TrimSpace(s->McAccessToken).empty() && !st.Username.empty() && !st.UUID.empty();
  st.HasJava = s->HasJavaEdition;
  // With neither name nor id no account is signed in, so an old failure must not ask for a new
  // sign-in.
  if (st.Username.empty() && st.UUID.empty()) return st;
  // A recorded failure goes before the expiry test, so the user sees the actual cause.
  if (std::string b = officialBroken(); !b.empty()) {
    st.NeedsReauth = true;
    st.Error = b;
  } else if (s->McExpiresAt > 0 && s->McExpiresAt <= nowUnix() && strings::TrimSpace(s->MicrosoftRefreshToken).empty()) {
    // Reached only without a refresh token; with one, an expired session can still be renewed
    // silently. An expiry of 0 means not known and does not count as expired.
    st.NeedsReauth = true;
    st.Error = "minecraft session expired";
  }
  return st;
}

bool shouldRefreshMinecraftSession(const Session* s, const Status* st) {
  if (!s || strings::TrimSpace(s->MicrosoftRefreshToken).empty()) return false;
  // A session lacking its token, name or id is renewed whatever its expiry, since the chain fills
  // all three.
  if (!st || !st->Authorized) return true;
  // The moment of expiry counts as expired: with an expiry of 1000, a clock at 999 gives false and
  // one at 1000 gives true.
  return s->McExpiresAt > 0 && s->McExpiresAt <= nowUnix();
}

kx::Status refreshAndSaveMinecraftSession(const Context& ctx, Session& s) {
  KX_CHECK(refreshMinecraftSession(ctx, &s));
  // Both forms are written because either may be read later: LoadSession prefers the split one,
  // while clearPart lets the whole one override it.
  s.SaveSplit();
  s.Save();
  // Only after success; until then statusFromSession goes on asking for a new sign-in.
  setOfficialBroken(nullptr);
  return Ok();
}

Status OfficialStatusFromStore() {
  auto s = LoadSession();
  if (!s) return {};
  return statusFromSession(&*s);
}

// A failed renewal is not an error here: the status comes back with Authorized off. The failure is
// not recorded either, unlike in RefreshOfficialSessionIfExpired.
Result<Status> EnsureSession(const Context& ctx) {
  Session s = KX_TRY(LoadSession());
  Status st = statusFromSession(&s);
  if (shouldRefreshMinecraftSession(&s, &st)) {
    if (refreshAndSaveMinecraftSession(ctx, s)) st = statusFromSession(&s);
    else st.Authorized = false;
  }
  return st;
}

// True means renewed and saved, false that nothing needed doing. Despite the name it also renews a
// session that is incomplete but not expired.
Result<bool> RefreshOfficialSessionIfExpired(const Context& ctx) {
  Session s = KX_TRY(LoadSession());
  Status st = statusFromSession(&s);
  if (!shouldRefreshMinecraftSession(&s, &st)) return false;
  if (auto r = refreshAndSaveMinecraftSession(ctx, s); !r) {
    // Recorded so that later status calls report NeedsReauth with this text, until a renewal
    // succeeds or ClearSession runs.
    setOfficialBroken(&r.error());
    return Fail(r.error());
  }
  return true;
}

// ---------------------------------------------------------------- token endpoint and chain

Result<msTokenResponse> exchangeCodeForToken(const Context& ctx, std::string_view tenant, std::string_view clientID,
                                             std::string_view redirectURI, std::string_view code,
                                             std::string_view verifier) {
  http::Values form;
  form.Set("client_id", std::string(clientID));
  form.Set("grant_type", "authorization_code");
  form.Set("code", std::string(code));
  // Must equal the address used in the authorization request, and the verifier must be the one
  // whose challenge was sent there; the token endpoint refuses the code otherwise.
  form.Set("redirect_uri", std::string(redirectURI));
  form.Set("code_verifier", std::string(verifier));
  return postMSForm(ctx, tenant, form);
}

Result<msTokenResponse> exchangeRefreshForToken(const Context& ctx, std::string_view tenant,
                                                std::string_view clientID, std::string_view refreshToken,
                                                std::string_view scope) {
  http::Values form;
  form.Set("client_id", std::string(clientID));
  form.Set("grant_type", "refresh_token");
  form.Set("refresh_token", std::string(refreshToken));
  form.Set("scope", std::string(scope));
  return postMSForm(ctx, tenant, form);
}

// Five requests in a fixed order: Xbox Live, XSTS, Minecraft login, entitlements, profile. Each
// result feeds the next, except the entitlements, which merely explain a missing profile.
Result<ChainResult> minecraftFromMicrosoft(const Context& ctx, std::string_view msAccessToken) {
  const std::string msToken = strings::TrimSpace(msAccessToken);
  if (msToken.empty()) return Fail("empty ms access token");
  const Options o = CurrentOptions();
  http::Client client;
  client.timeout = o.timings.chainRequest;

  xblRequest xblReq;
  // The "d=" prefix is part of the ticket's format, so it is added to the trimmed token here.
  xblReq.Properties.RpsTicket = "d=" + msToken;
  xboxAuthResponse xbl;
  KX_CHECK(doJSON(ctx, client, "POST", o.hosts.xboxUser + "/user/authenticate", "", &xblReq, &xbl));
  std::string uhs = xbl.userHash();
  if (strings::TrimSpace(xbl.Token).empty() || strings::TrimSpace(uhs).empty()) return Fail("xbl token/uhs is empty");

  xstsRequest xstsReq;
  xstsReq.Properties.UserTokens = {xbl.Token};
  xboxAuthResponse xsts;
  if (auto st = doJSON(ctx, client, "POST", o.hosts.xsts + "/xsts/authorize", "", &xstsReq, &xsts); !st) {
    // A known refusal number already gives a finished LoginError, which ClassifyLoginError later
    // finds in the chain and returns. Other failures go up as they are and are classified by their
    // text.
    if (auto le = xstsError(st.error())) {
      authTracef("xsts_denied code=%s err=%v", AsLoginError(*le)->Code, st.error());
      return Fail(*le);
    }
    authTracef("xsts_fail err=%v", st.error());
    return Fail(st.error());
  }
  // The hash from XSTS goes with the token sent next, so it wins; the Xbox Live one stays when
  // XSTS gives none.
  if (auto h = xsts.userHash(); !strings::TrimSpace(h).empty()) uhs = h;
  if (strings::TrimSpace(xsts.Token).empty() || strings::TrimSpace(uhs).empty())
    return Fail("xsts token/uhs is empty");

  ChainResult out;
  // Hash "42" and token "abc" give "XBL3.0 x=42;abc".
  mcLoginRequest mcReq{"XBL3.0 x=" + uhs + ";" + xsts.Token};
  KX_CHECK(doJSON(ctx, client, "POST", o.hosts.minecraft + "/authentication/login_with_xbox", "", &mcReq, &out.login));
  if (strings::TrimSpace(out.login.AccessToken).empty()) return Fail("minecraft access token is empty");

  mcEntitlements ent;
  const noBody* none = nullptr;
  // A failed request counts as not owned and does not stop the chain, because the profile request
  // below decides.
  const bool owned = doJSON(ctx, client, "GET", o.hosts.minecraft + "/entitlements/mcstore", out.login.AccessToken,
                            none, &ent) &&
                     !ent.Items.empty();

  if (auto st = doJSON(ctx, client, "GET", o.hosts.minecraft + "/minecraft/profile", out.login.AccessToken, none,
                       &out.profile);
      !st) {
    // A 404 means there is no profile. With an entitlement the game is bought but has no name yet,
    // otherwise there is no game; the two need different advice.
    if (strings::Contains(st.error().message(), "http 404")) {
      if (owned) {
        authTracef("mc_profile_missing entitlement=true");
        return Fail(NewLoginError("no_profile", loginErrorText("no_profile"), st.error()));
      }
      authTracef("mc_profile_missing entitlement=false");
      return Fail(NewLoginError("no_java_edition", loginErrorText("no_java_edition"), st.error()));
    }
    authTracef("mc_profile_fail err=%v", st.error());
    // %w keeps the cause in the chain, so deadline and cancellation are still recognised behind
    // this prefix.
    return Fail(Errorf("mc_profile check failed: %w", st.error()));
  }
  authTracef("mc_profile_ok username=%s entitlement=%v", strings::TrimSpace(out.profile.Name), owned);
  // Ownership only tells the two refusals apart; a profile means the game
  // is there.
  out.owned = true;
  return out;
}

kx::Status refreshMinecraftSession(const Context& ctx, Session* s) {
  if (!s || strings::TrimSpace(s->MicrosoftRefreshToken).empty()) return Fail("no ms_refresh_token");
  std::string tenant = strings::TrimSpace(s->MicrosoftTenant);
  // A session stored without a tenant uses the built-in one.
  if (tenant.empty()) tenant = std::string(kTenant);
  const Options o = CurrentOptions();
  msTokenResponse tok = KX_TRY(exchangeRefreshForToken(ctx, tenant, o.clientID, s->MicrosoftRefreshToken, kScope));
  // The server may rotate the refresh token. The old one is kept when the reply brings none, and
  // likewise the old address below when no new one is found.
  if (!strings::TrimSpace(tok.RefreshToken).empty()) s->MicrosoftRefreshToken = tok.RefreshToken;
  if (auto mail = MicrosoftEmailFromTokenResponse(ctx, &tok); !mail.empty()) s->MicrosoftEmail = mail;
  ChainResult chain = KX_TRY(minecraftFromMicrosoft(ctx, tok.AccessToken));
  // The Minecraft fields are set only once the whole chain has passed, so token, name and id
  // belong to the same account.
  s->McAccessToken = chain.login.AccessToken;
  // ExpiresIn is a duration in seconds and is stored as a point in time: at 1000 with 86400 left,
  // 87400 is saved.
  s->McExpiresAt = nowUnix() + chain.login.ExpiresIn;
  s->UUID = chain.profile.ID;
  s->Username = chain.profile.Name;
  s->HasJavaEdition = chain.owned;
  return Ok();
}

// Gives code outside this unit the same clock as the expiry tests, including one set through the
// options.
std::int64_t microsoftNowUnix() { return nowUnix(); }

}  // namespace kx::velkapi::auth::microsoft
