#pragma once
// The ad placement page's service: the servers advertised in a placement,
// the placements, a placement's calendar, booking and bidding, and the
// account's own bookings and bids. Each call trims its texts, runs on a
// fresh context with its own time-out (closing the page does not cancel
// it) and shows the page the server's message where the error quotes one.
#include <cstdint>
#include <memory>
#include <string>

#include "backend/velkapi/ads/ads.h"
#include "core/error.h"
#include "core/window_context.h"

namespace kx::server::ads {

class Service : public WindowContextHolder {
 public:
  Result<velkapi::ads::ActiveResponse> Active(const std::string& placement);
  Result<velkapi::ads::PlacementsResponse> Placements();
  Result<velkapi::ads::CalendarResponse> Calendar(const std::string& placement, const std::string& from,
                                                  const std::string& to);
  Result<velkapi::ads::BookResponse> Book(const std::string& placement, std::uint64_t serverID,
                                          const std::string& day, const std::string& kind, std::int64_t fromHour,
                                          std::int64_t toHour);
  Result<velkapi::ads::BidResponse> Bid(const std::string& placement, std::uint64_t serverID, const std::string& day,
                                        const std::string& amount);
  Result<velkapi::ads::MyResponse> My();
};

std::unique_ptr<Service> New();

}  // namespace kx::server::ads
