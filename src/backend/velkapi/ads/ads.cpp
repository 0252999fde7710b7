/*
 * Turns each marketplace operation into one request and hands back the transport's Result as it
 * is, without looking at the status inside the reply. Reads put their arguments in the query
 * string; Book and Bid send a JSON body.
 */
#include "backend/velkapi/ads/ads.h"

#include "backend/velkapi/profile/transport_export.h"
#include "platform/http/url.h"

namespace kx::velkapi::ads {

std::string calendarPath(std::string_view placement, std::string_view from, std::string_view to) {
  // Each value is escaped on its own, so an "&" or "=" inside one cannot start another key.
  return "/api/ads/calendar?from=" + http::QueryEscape(from) + "&placement=" + http::QueryEscape(placement) +
         "&to=" + http::QueryEscape(to);
}

Result<ActiveResponse> Active(const Context& ctx, std::string_view placement) {
  // The one call that goes through DoPublicGET, and its path has no "/api" prefix; the others use
  // DoJSON.
  return profile::DoPublicGET<ActiveResponse>(ctx, "/ads/active?placement=" + http::QueryEscape(placement));
}

Result<PlacementsResponse> Placements(const Context& ctx) {
  return profile::DoJSON<PlacementsResponse>(ctx, "GET", "/api/ads/placements");
}

Result<CalendarResponse> Calendar(const Context& ctx, std::string_view placement, std::string_view from,
                                  std::string_view to) {
  return profile::DoJSON<CalendarResponse>(ctx, "GET", calendarPath(placement, from, to));
}

Result<BookResponse> Book(const Context& ctx, std::string_view placement, std::uint64_t serverID,
                          std::string_view day, std::string_view kind, std::int64_t fromHour, std::int64_t toHour) {
  return profile::DoJSON<BookResponse>(
      ctx, "POST", "/api/ads/book",
      BookRequest{std::string(placement), serverID, std::string(day), std::string(kind), fromHour, toHour});
}

Result<BidResponse> Bid(const Context& ctx, std::string_view placement, std::uint64_t serverID, std::string_view day,
                        std::string_view amount) {
  return profile::DoJSON<BidResponse>(
      ctx, "POST", "/api/ads/bid",
      BidRequest{std::string(placement), serverID, std::string(day), std::string(amount)});
}

Result<MyResponse> My(const Context& ctx) { return profile::DoJSON<MyResponse>(ctx, "GET", "/api/ads/my"); }

}  // namespace kx::velkapi::ads
