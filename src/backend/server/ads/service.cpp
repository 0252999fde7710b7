#include "backend/server/ads/service.h"

#include <chrono>

#include "backend/server/ads/friendly.h"
#include "core/strings.h"

namespace kx::server::ads {

namespace {

using namespace std::chrono_literals;
namespace api = velkapi::ads;

// Runs call on a fresh context of the given time-out; its error passes the
// friendly rule.
template <class F>
auto withTimeout(std::chrono::seconds timeout, F call) -> decltype(call(Context::Background())) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
  auto r = call(ctx);
  if (!r) return Fail(friendlyErr(r.error()));
  return r;
}

}  // namespace

std::unique_ptr<Service> New() { return std::make_unique<Service>(); }

Result<api::ActiveResponse> Service::Active(const std::string& placement) {
  return withTimeout(15s, [&](const Context& ctx) { return api::Active(ctx, strings::TrimSpace(placement)); });
}

Result<api::PlacementsResponse> Service::Placements() {
  return withTimeout(20s, [](const Context& ctx) { return api::Placements(ctx); });
}

Result<api::CalendarResponse> Service::Calendar(const std::string& placement, const std::string& from,
                                                const std::string& to) {
  return withTimeout(20s, [&](const Context& ctx) {
    return api::Calendar(ctx, strings::TrimSpace(placement), strings::TrimSpace(from), strings::TrimSpace(to));
  });
}

Result<api::BookResponse> Service::Book(const std::string& placement, std::uint64_t serverID, const std::string& day,
                                        const std::string& kind, std::int64_t fromHour, std::int64_t toHour) {
  return withTimeout(30s, [&](const Context& ctx) {
    return api::Book(ctx, strings::TrimSpace(placement), serverID, strings::TrimSpace(day), strings::TrimSpace(kind),
                     fromHour, toHour);
  });
}

Result<api::BidResponse> Service::Bid(const std::string& placement, std::uint64_t serverID, const std::string& day,
                                      const std::string& amount) {
  return withTimeout(30s, [&](const Context& ctx) {
    return api::Bid(ctx, strings::TrimSpace(placement), serverID, strings::TrimSpace(day),
                    strings::TrimSpace(amount));
  });
}

Result<api::MyResponse> Service::My() {
  return withTimeout(20s, [](const Context& ctx) { return api::My(ctx); });
}

}  // namespace kx::server::ads
