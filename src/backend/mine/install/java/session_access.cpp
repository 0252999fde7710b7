// The runtime installer's view of the device's account session, over the
// accounts package: tokens come from the stored session, new ones go back
// into it (field by field, then whole), and refreshes ask the selected API
// endpoint.
#include "backend/addons/config/endpoint.h"
#include "backend/mine/install/java/runtime.h"
#include "backend/velkapi/auth/microsoft/mojang.h"
#include "backend/velkapi/auth/session.h"
#include "backend/velkapi/auth/velkapi/velkapi.h"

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

  Result<LauncherRefresh> RefreshLauncherToken(const std::string& refreshToken) override {
    auto r = KX_TRY(auth::velkapi::RefreshLauncherTokenAt(config::GetEndpoint(), refreshToken));
    return LauncherRefresh{r.OK, r.Token, r.RefreshToken};
  }
};

}  // namespace

std::shared_ptr<SessionAccess> AccountSession() {
  static const auto access = std::make_shared<AccountSessionAccess>();
  return access;
}

}  // namespace kx::mine::install::java
