#include "backend/server/payments/service.h"

#include <chrono>

#include "backend/velkapi/profile.h"
#include "core/strings.h"

namespace kx::server::payments {

namespace {

using namespace std::chrono_literals;
namespace api = velkapi::payments;

// Runs call on a fresh context of its own time-out, not the window's.
template <class F>
auto withTimeout(std::chrono::seconds timeout, F call) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
  return call(ctx);
}

}  // namespace

std::unique_ptr<Service> New() { return std::make_unique<Service>(); }

Result<api::MethodsResponse> Service::Methods() {
  return withTimeout(20s, [](const Context& ctx) { return api::Methods(ctx); });
}

Result<api::TopupResponse> Service::CreateTopup(const std::string& provider, const std::string& amount) {
  return withTimeout(30s, [&](const Context& ctx) {
    return api::CreateTopup(ctx, strings::TrimSpace(provider), strings::TrimSpace(amount));
  });
}

Result<api::StatusResponse> Service::Status(const std::string& publicID) {
  auto r = withTimeout(20s, [&](const Context& ctx) { return api::Status(ctx, strings::TrimSpace(publicID)); });
  // The wallet changed: every later profile read goes to the server. Byte
  // for byte: no other spelling means paid.
  if (r && r->payment.status == "succeeded") velkapi::ClearProfileCache();
  return r;
}

Result<api::HistoryResponse> Service::History() {
  return withTimeout(20s, [](const Context& ctx) { return api::History(ctx); });
}

}  // namespace kx::server::payments
