/*
 * Defines the JSON shapes of the ad marketplace and the calls that exchange them. A struct's
 * json_fields pairs wire keys with members; Book and Bid build the request structs, and the
 * response structs are the types the transport is asked to return. The calendar nests deepest: a
 * response holds days, a day may hold one auction, and an auction holds its bids. Prices and
 * amounts stay text throughout, so no rounding happens here.
 */
#pragma once
// The maker's marketplace of the launcher's ad placements: the servers
// advertised in a placement (no sign-in needed), the placements, a
// placement's calendar, booking a day or hours, bidding for a day, and the
// account's own bookings and bids. Each function is one call of the
// generic transport; every value travels unchecked.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace kx::velkapi::ads {

struct ActiveAd {
  // The same unsigned 64-bit type that BookRequest and BidRequest send, so an id taken from here
  // can be passed on without narrowing.
  std::uint64_t server_id = 0;
  std::string server_name, server_icon, source;
  // The strings are the wire contract and the member pointers say where each value lives. A member
  // can be renamed freely if its pointer follows; changing a string changes the protocol.
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = ActiveAd;
    return fields(field("server_id", &R::server_id), field("server_name", &R::server_name),
                  field("server_icon", &R::server_icon), field("source", &R::source));
  }
};

struct Placement {
  std::string key, title;
  bool enabled = false;
  std::int64_t slot_count = 0;
  // Prices are not parsed here, so a caller that wants to calculate must convert them and cope
  // with text that is no number. sell_mode is likewise plain text rather than an enum, so code
  // that branches on it needs a path for unknown values.
  std::string day_price, hour_price, sell_mode;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = Placement;
    return fields(field("key", &R::key), field("title", &R::title), field("enabled", &R::enabled),
                  field("slot_count", &R::slot_count), field("day_price", &R::day_price),
                  field("hour_price", &R::hour_price), field("sell_mode", &R::sell_mode));
  }
};

struct CalendarBid {
  std::string server_name, amount;
  // An entry names its server but carries no id, so this flag is what tells the account's own bid
  // from the rest.
  bool mine = false;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = CalendarBid;
    return fields(field("server_name", &R::server_name), field("amount", &R::amount), field("mine", &R::mine));
  }
};

struct CalendarAuction {
  std::string status, min_bid;
  std::int64_t closes_at = 0;
  std::vector<CalendarBid> bids;
  // With omitempty the key is left out when the text is empty, so an empty my_bid and a missing
  // one mean the same to the reader.
  std::string my_bid;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = CalendarAuction;
    return fields(field("status", &R::status), field("min_bid", &R::min_bid), field("closes_at", &R::closes_at),
                  field("bids", &R::bids, nullempty), field("my_bid", &R::my_bid, omitempty));
  }
};

struct CalendarDay {
  std::string day, sell_mode, day_price, hour_price;
  std::int64_t slot_count = 0;
  // A list of hour numbers, separate from day_available: neither is worked out from the other
  // here, so a caller should read both as received.
  std::vector<std::int64_t> busy_hours;
  bool day_available = false;
  // Empty for a day without an auction; test it before reaching for the bids or the closing time.
  std::optional<CalendarAuction> auction;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = CalendarDay;
    return fields(field("day", &R::day), field("sell_mode", &R::sell_mode), field("day_price", &R::day_price),
                  field("hour_price", &R::hour_price), field("slot_count", &R::slot_count),
                  field("busy_hours", &R::busy_hours, nullempty), field("day_available", &R::day_available),
                  field("auction", &R::auction, omitempty));
  }
};

struct ActiveResponse {
  // Starts false, as in the other responses, so a default-constructed reply does not pass for a
  // success.
  bool status = false;
  std::vector<ActiveAd> ads;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("status", &ActiveResponse::status), field("ads", &ActiveResponse::ads, nullempty));
  }
};

struct PlacementsResponse {
  bool status = false;
  // Separate from the enabled of each Placement in items; the two flags are not combined here.
  bool enabled = false;
  std::vector<Placement> items;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = PlacementsResponse;
    return fields(field("status", &R::status), field("enabled", &R::enabled), field("items", &R::items, nullempty));
  }
};

struct CalendarResponse {
  bool status = false;
  bool enabled = false;
  std::string placement;
  std::vector<CalendarDay> days;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = CalendarResponse;
    return fields(field("status", &R::status), field("enabled", &R::enabled), field("placement", &R::placement),
                  field("days", &R::days, nullempty));
  }
};

struct BookResponse {
  bool status = false;
  std::string message;
  // Kept as a raw JSON value, so its inner shape is not fixed by this type and a caller must check
  // for the parts it reads. Book does not test status either, so a Result that holds a value may
  // still hold a status of false, with message beside it.
  json::Value booking;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = BookResponse;
    return fields(field("status", &R::status), field("message", &R::message), field("booking", &R::booking));
  }
};

struct BidResponse {
  bool status = false;
  std::string message;
  json::Value bid;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = BidResponse;
    return fields(field("status", &R::status), field("message", &R::message), field("bid", &R::bid));
  }
};

struct MyResponse {
  bool status = false;
  // Elements stay raw JSON, as with the single booking and bid above; a new key inside them needs
  // no change here.
  std::vector<json::Value> bookings, bids;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = MyResponse;
    return fields(field("status", &R::status), field("bookings", &R::bookings, nullempty),
                  field("bids", &R::bids, nullempty));
  }
};

// Book fills this by position, so the member order is part of the contract: hours 9 and 12 land in
// from_hour and to_hour. Swapping those two members would still compile and would send the range
// reversed.
struct BookRequest {
  std::string placement;
  std::uint64_t server_id = 0;
  std::string day, kind;
  std::int64_t from_hour = 0, to_hour = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = BookRequest;
    return fields(field("placement", &R::placement), field("server_id", &R::server_id), field("day", &R::day),
                  field("kind", &R::kind), field("from_hour", &R::from_hour), field("to_hour", &R::to_hour));
  }
};

struct BidRequest {
  std::string placement;
  std::uint64_t server_id = 0;
  // Both are strings and Bid fills them by position, so exchanging them would go unnoticed by the
  // compiler. amount is sent exactly as the caller wrote it.
  std::string day, amount;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = BidRequest;
    return fields(field("placement", &R::placement), field("server_id", &R::server_id), field("day", &R::day),
                  field("amount", &R::amount));
  }
};

// The text arguments of these calls are copied into a path or a request struct before the
// transport is called, so the views need to stay valid just for the length of the call.
Result<ActiveResponse> Active(const Context& ctx, std::string_view placement);
Result<PlacementsResponse> Placements(const Context& ctx);
Result<CalendarResponse> Calendar(const Context& ctx, std::string_view placement, std::string_view from,
                                  std::string_view to);
Result<BookResponse> Book(const Context& ctx, std::string_view placement, std::uint64_t serverID,
                          std::string_view day, std::string_view kind, std::int64_t fromHour, std::int64_t toHour);
Result<BidResponse> Bid(const Context& ctx, std::string_view placement, std::uint64_t serverID, std::string_view day,
                        std::string_view amount);
Result<MyResponse> My(const Context& ctx);

// "/api/ads/calendar?" and the three keys in key order, each value a
// query component.
std::string calendarPath(std::string_view placement, std::string_view from, std::string_view to);

}  // namespace kx::velkapi::ads
