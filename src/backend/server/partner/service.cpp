#include "backend/server/partner/service.h"

#include <chrono>

#include "backend/addons/config/endpoint.h"
#include "backend/velkapi/auth/microsoft/mojang.h"
#include "backend/velkapi/auth/velkapi/velkapi.h"
#include "core/goformat.h"
#include "core/strings.h"

namespace kx::server::partner {

namespace {

std::int64_t unixSeconds(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
}

// Renews the session's launcher token and stores it; false leaves the
// session as it was.
bool renewLauncherToken(velkapi::auth::Session& s) {
  const std::string refresh = strings::TrimSpace(s.RefreshToken);
  if (refresh.empty()) return false;
  auto r = velkapi::auth::velkapi::RefreshLauncherTokenAt(config::GetEndpoint(), refresh);
  if (!r || !r->OK || strings::TrimSpaceView(r->Token).empty()) return false;
  s.LauncherToken = strings::TrimSpace(r->Token);
  if (std::string rt = strings::TrimSpace(r->RefreshToken); !rt.empty()) s.RefreshToken = rt;
  (void)s.SaveSplit();
  (void)s.Save();
  return true;
}

}  // namespace

std::unique_ptr<Service> New() { return std::make_unique<Service>(); }

Result<velkapi::PartnerJWTGetResponse> Service::GetJWT(std::string /*partnerKey*/) {
  auto loaded = velkapi::auth::microsoft::LoadSession();
  if (!loaded) return Fail(Errorf("cannot load session: %w", loaded.error()));
  velkapi::auth::Session s = std::move(*loaded);

  std::string token = strings::TrimSpace(s.LauncherToken);
  if (token.empty()) token = strings::TrimSpace(s.AccessToken);
  if (token.empty()) return Fail("empty launcher bearer token (not authorized)");

  auto info = velkapi::LauncherJWTInfo(token);
  const bool due = !info || unixSeconds(clock_) + kRenewAheadSeconds >= info->exp;
  // A failed renewal is silent: the token in hand still works for a while.
  if (due && renewLauncherToken(s)) {
    token = s.LauncherToken;
    info = velkapi::LauncherJWTInfo(token);
  }

  velkapi::PartnerJWTGetResponse out;
  out.status = true;
  out.token = token;
  if (info) {
    out.expires_at = info->exp;
    out.kid = info->kid;
  }
  return out;
}

Result<velkapi::PartnerJWTGetResponse> Service::RefreshJWT(std::string partnerKey) {
  return GetJWT(std::move(partnerKey));
}

void Service::ClearJWT(std::string /*partnerKey*/) {}

}  // namespace kx::server::partner
