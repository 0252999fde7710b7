#include "backend/server/partner/service.h"

#include <algorithm>
#include <chrono>

#include "backend/addons/config/endpoint.h"
#include "backend/velkapi/auth/microsoft/launcher_refresh.h"
#include "backend/velkapi/auth/microsoft/mojang.h"
#include "core/goformat.h"
#include "core/strings.h"

namespace kx::server::partner {

namespace {

std::int64_t unixSeconds(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
}

}  // namespace

std::vector<std::string> BuiltInPartners() { return {std::string(kServerCatalogPartner)}; }

Service::Service(const Clock& clock, std::vector<std::string> partners) : clock_(clock) {
  for (auto& p : partners) {
    if (std::string k = strings::TrimSpace(p); !k.empty()) partners_.push_back(std::move(k));
  }
}

std::unique_ptr<Service> New() { return std::make_unique<Service>(); }

Result<velkapi::PartnerJWTGetResponse> Service::GetJWT(std::string partnerKey) {
  const std::string key = strings::TrimSpace(partnerKey);
  if (key.empty() || std::find(partners_.begin(), partners_.end(), key) == partners_.end())
    return Fail(Sprintf("unknown partner %q", key));

  auto loaded = velkapi::auth::microsoft::LoadSession();
  if (!loaded) return Fail(Errorf("cannot load session: %w", loaded.error()));
  const velkapi::auth::Session& s = *loaded;

  std::string token = strings::TrimSpace(s.LauncherToken);
  if (token.empty()) token = strings::TrimSpace(s.AccessToken);
  if (token.empty()) return Fail("empty launcher bearer token (not authorized)");

  auto info = velkapi::LauncherJWTInfo(token);
  const bool due = !info || unixSeconds(clock_) + kRenewAheadSeconds >= info->exp;
  // A failed renewal is silent: the token in hand still works for a while.
  // The process's one renewal, so a page asking while a transport renews
  // never spends the same refresh token twice.
  if (due && !strings::TrimSpaceView(s.RefreshToken).empty()) {
    if (auto fresh =
            velkapi::auth::microsoft::RenewLauncherToken(Context::Background(), config::GetEndpoint(), token)) {
      token = *fresh;
      info = velkapi::LauncherJWTInfo(token);
    }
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
