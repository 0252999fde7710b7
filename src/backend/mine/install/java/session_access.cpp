// The runtime installer's view of the device's account session, over the
// accounts package: tokens come from the stored session, new ones go back
// into it (field by field, then whole), and refreshes ask the selected API
// endpoint.
#include "backend/addons/config/endpoint.h"
#include "backend/mine/install/java/runtime.h"
#include "backend/velkapi/auth/microsoft/launcher_refresh.h"
#include "backend/velkapi/auth/microsoft/mojang.h"
#include "backend/velkapi/auth/session.h"
#include "core/strings.h"

namespace kx::mine::install::java {
namespace {

namespace auth = kx::velkapi::auth;

class AccountSessionAccess final : public SessionAccess {
 public:
  SessionTokens Load() override {
    auto s = auth::microsoft::LoadSession().value_or(auth::Session{});
    return SessionTokens{s.LauncherToken, s.LauncherAccessToken, s.LauncherRefreshToken, s.RefreshToken};
  }

  void Save(const SessionTokens& t) override {
    auto s = auth::microsoft::LoadSession().value_or(auth::Session{});
    s.LauncherToken = t.LauncherToken;
    s.LauncherAccessToken = t.LauncherAccessToken;
    s.LauncherRefreshToken = t.LauncherRefreshToken;
    s.RefreshToken = t.RefreshToken;
    (void)s.SaveSplit();
    (void)s.Save();
  }

  // Through the process's one renewal: the runtime's own lock keeps only
  // its tasks apart, not the other parts of the program that renew the
  // same refresh token. The token the session hands out now is the one
  // that was refused (or none, when there is none yet).
  Result<LauncherRefresh> RefreshLauncherToken(const std::string& /*refreshToken*/) override {
    auto s = auth::microsoft::LoadSession().value_or(auth::Session{});
    std::string rejected = strings::TrimSpace(s.LauncherToken);
    if (rejected.empty()) rejected = strings::TrimSpace(s.LauncherAccessToken);
    auto r = auth::microsoft::RenewLauncherToken(Context::Background(), config::GetEndpoint(), rejected);
    if (!r) {
      if (Is(r.error(), auth::microsoft::ErrLauncherRefreshRefused())) return LauncherRefresh{false, "", ""};
      if (Is(r.error(), auth::microsoft::ErrNoRefreshToken())) return Fail("launcher refresh token is empty");
      return Fail(r.error());
    }
    auto now = auth::microsoft::LoadSession().value_or(auth::Session{});
    return LauncherRefresh{true, *r, now.RefreshToken};
  }
};

}  // namespace

std::shared_ptr<SessionAccess> AccountSession() {
  static const auto access = std::make_shared<AccountSessionAccess>();
  return access;
}

}  // namespace kx::mine::install::java
