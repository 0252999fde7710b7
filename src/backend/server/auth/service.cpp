#include "backend/server/auth/service.h"

#include <condition_variable>
#include <cstdint>

#include "backend/addons/config/endpoint.h"
#include "backend/addons/connectivity/monitor.h"
#include "backend/velkapi/auth/microsoft/account_change.h"
#include "backend/velkapi/auth/microsoft/authlauncher.h"
#include "backend/velkapi/auth/microsoft/login_error.h"
#include "backend/velkapi/auth/microsoft/mojang.h"
#include "backend/velkapi/auth/microsoft/launcher_refresh.h"
#include "backend/velkapi/auth/velkapi/velkapi.h"
#include "backend/velkapi/client.h"
#include "backend/velkapi/friends/ws.h"
#include "core/log.h"
#include "core/strings.h"

namespace kx::server::auth {

namespace ms = velkapi::auth::microsoft;
namespace acct = velkapi::auth::velkapi;
using velkapi::auth::Session;

namespace {

constexpr auto kPingLimit = std::chrono::seconds(2);
constexpr auto kProfileLimit = std::chrono::seconds(7);
constexpr auto kOfficialReauthLimit = std::chrono::seconds(15);
constexpr std::string_view kMissingOnDevice = "microsoft session missing on this device";

std::mutex g_mu;
OfficialRefresher g_refresher;
Context g_windowCtx;
EmitFn g_emit;

std::atomic<bool> g_refreshing{false};

// The status cache and the one computation in flight. A clear of the
// cache moves cacheGen on, a change of the session sessionGen as well: a
// computation that began before a clear is neither joined nor kept, and
// one that began before a change of the session is made again, as it may
// have read the account that left.
struct Inflight {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  AuthStatusResponse resp;
  std::uint64_t cacheGen = 0;
  std::uint64_t sessionGen = 0;
};
std::mutex g_cacheMu;
std::optional<AuthStatusResponse> g_cached;
SteadyClock::time_point g_cachedUntil;
std::shared_ptr<Inflight> g_inflight;
std::uint64_t g_cacheGen = 0;
std::uint64_t g_sessionGen = 0;

// The account the last status handed out named; unset before the first.
struct ShownAccount {
  bool authorized = false;
  std::string login, username, uuid;
  bool operator==(const ShownAccount&) const = default;
};
std::optional<ShownAccount> g_shown;  // under g_cacheMu

ShownAccount shownAccount(const AuthStatusResponse& r) {
  if (!r.Authorized) return {};
  return {true, r.Login, r.Username, r.UUID};
}

// Under g_cacheMu: true when r names another account than the status
// handed out before it.
bool noteShownLocked(const AuthStatusResponse& r) {
  // Out of reach, a read cannot tell whether the session still holds; the
  // page keeps what it shows (what a read of its own says is its own).
  if (r.OflineMode && !r.Authorized) return false;
  ShownAccount now = shownAccount(r);
  const bool changed = g_shown && *g_shown != now;
  g_shown = std::move(now);
  return changed;
}

void sessionChanged() {
  std::lock_guard lk(g_cacheMu);
  g_cached.reset();
  ++g_cacheGen;
  ++g_sessionGen;
}

void emitSessionChanged(const AuthStatusResponse& r) {
  EmitFn emit;
  {
    std::lock_guard lk(g_mu);
    emit = g_emit;
  }
  if (!emit) return;
  AuthSessionChange ev{r};
  ev.LauncherToken.clear();
  emit(std::string(kSessionEvent), json::Marshal(ev));
}

std::mutex g_memoMu;
LinkedOfficial g_memo;

std::string trim(std::string_view s) { return strings::TrimSpace(s); }

void saveSessionState(const Session& s) {
  if (!s.SaveSplit()) log::Printf("auth: SaveSplit returned false");
  if (!s.Save()) log::Printf("auth: Save returned false");
}

std::optional<Session> loadSession() {
  auto s = ms::LoadSession();
  if (!s) return std::nullopt;
  return *s;
}

// The session has no launcher token yet: nothing was rejected, so the
// renewal always asks the server; s then holds what the store holds.
bool refreshVelkAPILauncherToken(Session& s, const std::string& base) {
  if (trim(s.RefreshToken).empty()) return false;
  if (!ms::RenewLauncherToken(Context::Background(), base, "")) return false;
  if (auto now = loadSession()) s = std::move(*now);
  return true;
}

void persistVelkAPITokens(Session& s, std::string_view access, std::string_view launcher, std::string_view refresh) {
  s.AccessToken = trim(access);
  s.LauncherToken = trim(launcher);
  s.LauncherAccessToken = s.LauncherToken;
  s.RefreshToken = trim(refresh);
  saveSessionState(s);
}

void refreshWhenLauncherTokenMissing(Session& s, const std::string& base) {
  if (trim(s.LauncherToken).empty() && !trim(s.RefreshToken).empty()) refreshVelkAPILauncherToken(s, base);
}

std::optional<Session> reauthorizeVelkAPIFromOfficial(const std::string& base) {
  auto stored = loadSession();
  if (!stored || !hasStoredOfficialSession(*stored)) return std::nullopt;
  {
    ScopedContext ctx(Context::Background(), kOfficialReauthLimit);
    auto st = ms::EnsureSession(ctx);
    if (!st || !st->Authorized) return std::nullopt;
  }
  auto s = loadSession();
  if (!s || trim(s->McAccessToken).empty()) return std::nullopt;
  auto r = acct::LoginAt(base, trim(s->MicrosoftEmail), "", trim(s->McAccessToken));
  if (r.Err) {
    log::Printf("official VelkAPI auto-login failed: %v", *r.Err);
    return std::nullopt;
  }
  if (!r.OK) {
    log::Printf("official VelkAPI auto-login rejected: %s", trim(r.Message));
    return std::nullopt;
  }
  persistVelkAPITokens(*s, r.AccessToken, r.LauncherToken, r.RefreshToken);
  refreshWhenLauncherTokenMissing(*s, base);
  return s;
}

struct Resolved {
  Session session;
  std::string bearer;
};

std::optional<Resolved> resolveVelkAPISession(const std::string& base) {
  auto s = loadSession();
  if (!s) return std::nullopt;
  if (trim(s->LauncherAccessToken).empty() && trim(s->LauncherToken).empty() && !trim(s->RefreshToken).empty()) {
    if (refreshVelkAPILauncherToken(*s, base)) {
      if (auto b = pickVelkAPIBearer(&*s); !b.empty()) return Resolved{*s, b};
    }
  }
  if (auto b = pickVelkAPIBearer(&*s); !b.empty()) return Resolved{*s, b};
  if (auto re = reauthorizeVelkAPIFromOfficial(base)) return Resolved{*re, pickVelkAPIBearer(&*re)};
  return std::nullopt;
}

void applyVelkAPIAuthorized(AuthStatusResponse& r, const Session& s, const velkapi::UserInfo& p) {
  r.LauncherToken = pickVelkAPIBearer(&s);
  r.Authorized = true;
  r.Login = trim(p.Login);
  r.Avatar = trim(p.Avatar);
  std::string linkedUUID = trim(p.OficialUUID);
  if (linkedUUID.empty() && p.Official) linkedUUID = trim(p.Official->uuid);
  rememberServerLinkedOfficial(p.Official ? trim(p.Official->username) : "", linkedUUID);
  if (p.Unofficial) {
    r.Username = trim(p.Unofficial->username);
    r.UUID = trim(p.Unofficial->uuid);
  } else if (p.Official) {
    r.Username = trim(p.Official->username);
    r.UUID = trim(p.Official->uuid);
  }
  if (!r.OfficialAuthorized && !r.OfficialNeedsReauth) {
    auto memo = serverLinkedOfficial();
    if (!memo.uuid.empty()) {
      r.OfficialNeedsReauth = true;
      r.OfficialUsername = memo.username;
      r.OfficialUUID = memo.uuid;
      r.OfficialError = std::string(kMissingOnDevice);
    }
  }
}

bool readProfileAndApply(const velkapi::Client& client, AuthStatusResponse& r, const Session& s,
                         const std::string& bearer) {
  ScopedContext ctx(Context::Background(), kProfileLimit);
  auto p = client.GetUserInfo(ctx, bearer);
  if (!p) return false;
  applyVelkAPIAuthorized(r, s, *p);
  return true;
}

bool tryVelkAPIProfileAfterOfficialReauth(const velkapi::Client& client, const std::string& base,
                                          AuthStatusResponse& r) {
  auto s = reauthorizeVelkAPIFromOfficial(base);
  if (!s) return false;
  return readProfileAndApply(client, r, *s, pickVelkAPIBearer(&*s));
}

bool recoverVelkAPIProfile(const velkapi::Client& client, const std::string& base, AuthStatusResponse& r,
                           Session s) {
  if (!trim(s.RefreshToken).empty() && refreshVelkAPILauncherToken(s, base))
    return readProfileAndApply(client, r, s, trim(s.LauncherToken));
  return tryVelkAPIProfileAfterOfficialReauth(client, base, r);
}

void clearVelkAPIAuthStatus(AuthStatusResponse& r) {
  r.Authorized = false;
  r.LauncherToken.clear();
}

void fillVelkAPIAuthStatus(AuthStatusResponse& r) {
  std::string base = trim(r.ApiEndpoint);
  if (base.empty()) base = config::GetEndpoint();
  auto resolved = resolveVelkAPISession(base);
  if (!resolved || resolved->bearer.empty()) return;
  auto client = velkapi::NewClient(base);
  ScopedContext ctx(Context::Background(), kProfileLimit);
  auto p = client.GetUserInfo(ctx, resolved->bearer);
  if (p) {
    applyVelkAPIAuthorized(r, resolved->session, *p);
  } else if (isVelkAPIInvalidTokenErr(p.error())) {
    if (!recoverVelkAPIProfile(client, base, r, resolved->session)) clearVelkAPIAuthStatus(r);
  } else {
    r.OflineMode = true;
    r.Authorized = false;
  }
}

AuthSimpleResponse buildAuthSimpleResponse(const Session& s, const std::string& base, std::string message) {
  AuthSimpleResponse r;
  const std::string bearer = pickVelkAPIBearer(&s);
  r.OK = !bearer.empty();
  r.AccessToken = bearer;
  r.LauncherToken = bearer;
  r.ApiEndpoint = base;
  r.Message = std::move(message);
  return r;
}

AuthSimpleResponse failed(const std::string& base, std::string message, std::string code = "") {
  AuthSimpleResponse r;
  r.ApiEndpoint = base;
  r.Message = std::move(message);
  r.Code = std::move(code);
  return r;
}

// Before every way of signing in anew, at its end and at sign-out: nothing
// cached may outlive the account it was read for, and what is kept per
// account (the messenger's store) is closed before the call returns.
void forgetCachedAccount() {
  sessionChanged();
  velkapi::ClearProfileCache();
  ms::NotifyAccountChanged();
  velkapi::friends::ReconnectShared();
}

// The end of a sign-in or registration with the maker's service.
AuthSimpleResponse finishVelkAPILogin(const acct::AuthResult& r, const std::string& base) {
  if (r.Err) return failed(base, r.Err->message());
  if (!r.OK) return failed(base, r.Message);
  Session s = loadSession().value_or(Session{});
  persistVelkAPITokens(s, r.AccessToken, r.LauncherToken, r.RefreshToken);
  refreshWhenLauncherTokenMissing(s, base);
  forgetCachedAccount();
  return buildAuthSimpleResponse(s, base, r.Message);
}

OfficialStatusResponse fromOfficial(const ms::Status& st) {
  OfficialStatusResponse r;
  r.Authorized = st.Authorized && !st.NeedsReauth;
  r.Username = trim(st.Username);
  r.UUID = trim(st.UUID);
  r.NeedsReauth = st.NeedsReauth;
  r.Error = st.Error;
  return r;
}

// Ends every way the session may change, whatever it returns: the status
// is read anew past the change, which tells the page when another account
// is signed in now, or none. Not once the window is closing: nobody is
// left to tell, and its end would wait for the read.
class StatusReadAtEnd {
 public:
  explicit StatusReadAtEnd(Service& s) : s_(s) {}
  ~StatusReadAtEnd() {
    if (!s_.WindowContext().Done()) (void)s_.AuthStatus();
  }
  StatusReadAtEnd(const StatusReadAtEnd&) = delete;
  StatusReadAtEnd& operator=(const StatusReadAtEnd&) = delete;

 private:
  Service& s_;
};

OfficialRefresher currentRefresher() {
  std::lock_guard lk(g_mu);
  if (g_refresher) return g_refresher;
  return [](const Context& ctx) { return ms::RefreshOfficialSessionIfExpired(ctx); };
}

}  // namespace

OfficialRefresher setOfficialRefresher(OfficialRefresher r) {
  std::lock_guard lk(g_mu);
  std::swap(g_refresher, r);
  return r;
}

Context packageWindowContext() {
  std::lock_guard lk(g_mu);
  return g_windowCtx;
}

// ---------------------------------------------------------------- package helpers

void clearAuthStatusCache() {
  std::lock_guard lk(g_cacheMu);
  g_cached.reset();
  ++g_cacheGen;
}

void resetShownSession() {
  std::lock_guard lk(g_cacheMu);
  g_shown.reset();
}

std::string pickVelkAPIBearer(const Session* s) {
  if (!s) return "";
  for (const auto* t : {&s->LauncherAccessToken, &s->LauncherToken, &s->AccessToken}) {
    if (auto v = trim(*t); !v.empty()) return v;
  }
  return "";
}

bool isVelkAPIInvalidTokenErr(const Error& err) {
  if (Is(err, velkapi::ErrInvalidToken())) return true;
  const std::string& m = err.message();
  return strings::Contains(m, "http 401") || strings::Contains(m, "http 403");
}

bool hasStoredOfficialSession(const Session& s) {
  return !trim(s.MicrosoftTenant).empty() || !trim(s.MicrosoftRefreshToken).empty() ||
         !trim(s.McAccessToken).empty() || !trim(s.Username).empty() || !trim(s.UUID).empty() ||
         s.McExpiresAt > 0;
}

void rememberServerLinkedOfficial(std::string username, std::string uuid) {
  std::lock_guard lk(g_memoMu);
  g_memo = {std::move(username), std::move(uuid), true};
}

LinkedOfficial serverLinkedOfficial() {
  std::lock_guard lk(g_memoMu);
  return g_memo;
}

void resetServerLinkedOfficial() {
  std::lock_guard lk(g_memoMu);
  g_memo = {};
}

OfficialStatusResponse officialStatusResponse() {
  ms::Status st = ms::OfficialStatusFromStore();
  if (st.Authorized || st.NeedsReauth) return fromOfficial(st);
  if (auto memo = serverLinkedOfficial(); !memo.uuid.empty()) {
    OfficialStatusResponse r;
    r.Username = memo.username;
    r.UUID = memo.uuid;
    r.NeedsReauth = true;
    r.Error = std::string(kMissingOnDevice);
    return r;
  }
  return {};
}

void emitOfficialChanged() {
  EmitFn emit;
  {
    std::lock_guard lk(g_mu);
    emit = g_emit;
  }
  if (emit) emit("auth:official", json::Marshal(officialStatusResponse()));
}

// ---------------------------------------------------------------- service

Service::~Service() { tasks_.Stop(); }

void Service::Startup(const Context& ctx) {
  {
    std::lock_guard lk(mu_);
    ctx_ = ctx;
  }
  {
    std::lock_guard lk(g_mu);
    g_windowCtx = ctx;
  }
  triggerOfficialRefreshAsync();
}

void Service::SetEmitter(EmitFn emit) {
  std::lock_guard lk(g_mu);
  g_emit = std::move(emit);
}

Context Service::WindowContext() const {
  std::lock_guard lk(mu_);
  return ctx_;
}

bool Service::triggerOfficialRefreshAsync() {
  bool expected = false;
  if (!g_refreshing.compare_exchange_strong(expected, true)) return false;
  OfficialRefresher refresh = currentRefresher();
  bool started = tasks_.Go([refresh = std::move(refresh)](const Context& group) {
    {
      ScopedContext ctx(group, kOfficialRefreshLimit);
      auto r = refresh(ctx);
      if (!r) {
        log::Printf("official session refresh: %v", r.error());
        clearAuthStatusCache();
        emitOfficialChanged();
      } else if (*r) {
        clearAuthStatusCache();
        emitOfficialChanged();
      }
    }
    g_refreshing.store(false);
  });
  if (!started) g_refreshing.store(false);
  return started;
}

void Service::fillOfficialAuthStatus(AuthStatusResponse& r) {
  ms::Status st = ms::OfficialStatusFromStore();
  r.OfficialAuthorized = false;
  r.OfficialUsername.clear();
  r.OfficialUUID.clear();
  r.OfficialNeedsReauth = false;
  r.OfficialError.clear();
  if (st.Authorized || st.NeedsReauth) {
    r.OfficialAuthorized = st.Authorized && !st.NeedsReauth;
    r.OfficialUsername = trim(st.Username);
    r.OfficialUUID = trim(st.UUID);
    r.OfficialNeedsReauth = st.NeedsReauth;
    r.OfficialError = st.Error;
  }
  triggerOfficialRefreshAsync();
}

Result<AuthStatusResponse> Service::computeAuthStatus() {
  AuthStatusResponse r;
  {
    ScopedContext ctx(Context::Background(), kPingLimit);
    auto ping = config::PingEndpoint(ctx);
    if (!ping) ::kx::connectivity::ReportKestrovaFailure(ping.error());
    r.OflineMode = !ping;
  }
  r.ApiEndpoint = config::GetEndpoint();
  fillOfficialAuthStatus(r);
  fillVelkAPIAuthStatus(r);
  return r;
}

Result<AuthStatusResponse> Service::AuthStatus() {
  std::shared_ptr<Inflight> mine;
  {
    std::unique_lock lk(g_cacheMu);
    if (g_cached && g_cachedUntil > SteadyClock::now()) return *g_cached;
    if (auto running = g_inflight; running && running->cacheGen == g_cacheGen) {
      lk.unlock();
      std::unique_lock wl(running->mu);
      running->cv.wait(wl, [&] { return running->done; });
      return running->resp;
    }
    mine = std::make_shared<Inflight>();
    mine->cacheGen = g_cacheGen;
    mine->sessionGen = g_sessionGen;
    g_inflight = mine;
  }
  AuthStatusResponse r;
  bool changed = false;
  for (;;) {
    r = *computeAuthStatus();
    std::lock_guard lk(g_cacheMu);
    if (mine->sessionGen != g_sessionGen) {
      mine->cacheGen = g_cacheGen;
      mine->sessionGen = g_sessionGen;
      continue;
    }
    if (mine->cacheGen == g_cacheGen) {
      g_cached = r;
      g_cachedUntil = SteadyClock::now() + kAuthStatusTTL;
    }
    if (g_inflight == mine) g_inflight.reset();
    changed = noteShownLocked(r);
    break;
  }
  if (changed) emitSessionChanged(r);
  {
    std::lock_guard lk(mine->mu);
    mine->resp = r;
    mine->done = true;
  }
  mine->cv.notify_all();
  return r;
}

Result<AuthSimpleResponse> Service::LoginVelkAPI(std::string login, std::string password) {
  StatusReadAtEnd follow(*this);
  ms::ClearVelkAPITokens();
  forgetCachedAccount();
  const std::string base = config::GetEndpoint();
  return finishVelkAPILogin(acct::LoginAt(base, trim(login), password, ""), base);
}

Result<AuthSimpleResponse> Service::RegisterVelkAPI(std::string email, std::string password, std::string username) {
  StatusReadAtEnd follow(*this);
  ms::ClearSession();
  forgetCachedAccount();
  const std::string base = config::GetEndpoint();
  const std::string mail = trim(email);
  if (mail.empty()) return failed(base, "");
  std::string name = trim(username);
  if (name.empty()) {
    auto at = mail.find('@');
    name = trim(at == std::string::npos || at == 0 ? std::string_view(mail) : std::string_view(mail).substr(0, at));
  }
  if (name.empty()) return failed(base, "");
  return finishVelkAPILogin(acct::RegisterAt(base, name, mail, password), base);
}

Result<AuthSimpleResponse> Service::LoginMicrosoftAndVelkAPI() {
  StatusReadAtEnd follow(*this);
  ms::ClearSession();
  forgetCachedAccount();
  const std::string base = config::GetEndpoint();
  ScopedContext ctx(WindowContext(), kMicrosoftLoginLimit);
  auto res = ms::LoginMojangAndVelkAPI(ctx, base);
  if (res.err) {
    Error le = ms::ClassifyLoginError(*res.err);
    const auto* d = ms::AsLoginError(le);
    log::Printf("LoginMicrosoftAndVelkAPI: %s: %v", d->Code, *res.err);
    return failed(base, d->Text, d->Code);
  }
  if (res.ok && res.session) {
    Session s = *res.session;
    refreshWhenLauncherTokenMissing(s, base);
    forgetCachedAccount();
    return buildAuthSimpleResponse(s, base, res.message);
  }
  log::Printf("LoginMicrosoftAndVelkAPI: refused: %s", res.message);
  return failed(base, res.message, "velkapi");
}

Result<AuthSimpleResponse> Service::RefreshVelkAPI() {
  const std::string base = config::GetEndpoint();
  auto s = loadSession();
  if (!s) return failed(base, "no session");
  const std::string refresh = trim(s->RefreshToken);
  if (refresh.empty()) return failed(base, "refresh token is empty");
  StatusReadAtEnd follow(*this);
  log::Printf("RefreshVelkAPI: calling %s/user/refresh/launcher (hasRefreshToken=%v)",
              std::string(strings::TrimRight(base, "/")), true);
  // Through the process's one renewal, so a transport renewing at the same
  // moment never spends the same refresh token.
  auto r = ms::RenewLauncherToken(Context::Background(), base, "");
  if (!r) {
    // What was read with the token the refresh was meant to replace is
    // read again: the token may be refused by now.
    velkapi::ClearProfileCache();
    clearAuthStatusCache();
    if (Is(r.error(), ms::ErrLauncherRefreshRefused()) || Is(r.error(), ms::ErrNoRefreshToken())) {
      log::Printf("RefreshVelkAPI: refresh launcher failed: %v", r.error());
      return failed(base, "refresh launcher failed");
    }
    log::Printf("RefreshVelkAPI: refresh launcher error: %v", r.error());
    return failed(base, r.error().message());
  }
  // The access token through the same renewal: it spends the refresh token
  // the launcher token's renewal has just replaced. A failure leaves the
  // access token as it was.
  if (auto a = ms::RenewAccessToken(Context::Background(), base, ""); !a)
    log::Printf("RefreshVelkAPI: refresh access: %v", a.error());
  s = loadSession();
  if (!s) return failed(base, "no session");
  velkapi::ClearProfileCache();
  sessionChanged();
  return buildAuthSimpleResponse(*s, base, "");
}

Result<AuthSimpleResponse> Service::Logout() {
  StatusReadAtEnd follow(*this);
  ms::ClearSession();
  forgetCachedAccount();
  AuthSimpleResponse r;
  r.OK = true;
  r.ApiEndpoint = config::GetEndpoint();
  return r;
}

OfficialStatusResponse Service::OfficialStatus() {
  triggerOfficialRefreshAsync();
  return officialStatusResponse();
}

bool Service::ClearProfileCache() {
  velkapi::ClearProfileCache();
  clearAuthStatusCache();
  return true;
}

void Service::AccountChangedIn(const std::string& window) {
  sessionChanged();
  velkapi::ClearProfileCache();
  ms::NotifyAccountChangedFrom(window);
  velkapi::friends::ReconnectShared();
  if (!WindowContext().Done()) (void)AuthStatus();
}

std::unique_ptr<Service> New() { return std::make_unique<Service>(); }

}  // namespace kx::server::auth
