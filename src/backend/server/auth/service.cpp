#include "backend/server/auth/service.h"

#include "backend/velkapi/auth/microsoft/mojang.h"
#include "core/log.h"
#include "core/strings.h"

namespace kx::server::auth {

namespace {

std::mutex g_mu;
OfficialRefresher g_refresher;
Context g_windowCtx;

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

Context Service::WindowContext() const {
  std::lock_guard lk(mu_);
  return ctx_;
}

bool Service::triggerOfficialRefreshAsync() {
  if (refreshing_.exchange(true)) return false;
  OfficialRefresher refresh;
  {
    std::lock_guard lk(g_mu);
    refresh = g_refresher;
  }
  bool started = tasks_.Go([this, refresh = std::move(refresh)](const Context& group) {
    if (refresh) {
      ScopedContext ctx(group, kOfficialRefreshLimit);
      if (auto st = refresh(ctx); !st) log::Printf("auth: official refresh: %v", st.error());
    }
    refreshing_.store(false);
  });
  if (!started) refreshing_.store(false);
  return started;
}

Result<AuthStatusResponse> Service::AuthStatus() {
  auto session = velkapi::auth::microsoft::LoadSession();
  if (!session) return Fail(session.error());
  AuthStatusResponse r;
  const auto& s = *session;
  r.OfficialAuthorized = !strings::TrimSpace(s.McAccessToken).empty();
  if (r.OfficialAuthorized) r.OfficialUsername = strings::TrimSpace(s.Username);
  // The bearer rule: the launcher access token, else the launcher token,
  // else the access token.
  r.Authorized = !strings::TrimSpace(s.LauncherAccessToken).empty() || !strings::TrimSpace(s.LauncherToken).empty() ||
                 !strings::TrimSpace(s.AccessToken).empty();
  if (r.Authorized) r.Username = strings::TrimSpace(s.YgSelectedProfileName);
  return r;
}

std::unique_ptr<Service> New() { return std::make_unique<Service>(); }

}  // namespace kx::server::auth
