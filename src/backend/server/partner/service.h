#pragma once
// Partner pages ask for the launcher token to act as the signed-in user on
// the partner's side. Only partners the launcher knows get it (the token
// acts as the user everywhere on the maker's API), and every known partner
// gets the same one; it is renewed when it has a minute or less to live, so
// the page never receives one that dies in its hands.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/velkapi/partner_jwt.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/window_context.h"

namespace kx::server::partner {

// The key of the server catalog's pages, the one partner built in.
inline constexpr std::string_view kServerCatalogPartner = "servers";
// The partners a launcher hands the token to unless told otherwise.
std::vector<std::string> BuiltInPartners();

class Service : public WindowContextHolder {
 public:
  // clock: the time the token's expiry is judged against (tests).
  // partners: the keys allowed a token, compared exactly after trimming.
  explicit Service(const Clock& clock = SystemClock(), std::vector<std::string> partners = BuiltInPartners());

  // partnerKey names the asking page; the token is the same for every
  // allowed one, and any other key is refused with "unknown partner %q"
  // and no token.
  Result<velkapi::PartnerJWTGetResponse> GetJWT(std::string partnerKey);
  // The same as GetJWT: a token with more than a minute left is kept.
  Result<velkapi::PartnerJWTGetResponse> RefreshJWT(std::string partnerKey);
  // Tokens are not kept per partner, so there is nothing to forget.
  void ClearJWT(std::string partnerKey);

 private:
  const Clock& clock_;
  std::vector<std::string> partners_;
};

std::unique_ptr<Service> New();

// A token is renewed when now + this reaches its expiry.
inline constexpr std::int64_t kRenewAheadSeconds = 60;

}  // namespace kx::server::partner
