#pragma once
// Partner pages ask for the launcher token to act as the signed-in user on
// the partner's side. Every partner gets the same token; it is renewed when
// it has a minute or less to live, so the page never receives one that dies
// in its hands.
#include <memory>
#include <string>

#include "backend/velkapi/partner_jwt.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/window_context.h"

namespace kx::server::partner {

class Service : public WindowContextHolder {
 public:
  // clock: the time the token's expiry is judged against (tests).
  explicit Service(const Clock& clock = SystemClock()) : clock_(clock) {}

  // partnerKey names the asking page; the token is the same for all.
  Result<velkapi::PartnerJWTGetResponse> GetJWT(std::string partnerKey);
  // The same as GetJWT: a token with more than a minute left is kept.
  Result<velkapi::PartnerJWTGetResponse> RefreshJWT(std::string partnerKey);
  // Tokens are not kept per partner, so there is nothing to forget.
  void ClearJWT(std::string partnerKey);

 private:
  const Clock& clock_;
};

std::unique_ptr<Service> New();

// A token is renewed when now + this reaches its expiry.
inline constexpr std::int64_t kRenewAheadSeconds = 60;

}  // namespace kx::server::partner
