#include "backend/velkapi/payments/payments.h"

#include "backend/velkapi/profile/transport_export.h"
#include "platform/http/url.h"

namespace kx::velkapi::payments {

Result<MethodsResponse> Methods(const Context& ctx) {
  return profile::DoPublicGET<MethodsResponse>(ctx, "/payments/api/methods");
}

Result<TopupResponse> CreateTopup(const Context& ctx, std::string_view provider, std::string_view amount) {
  return profile::DoJSON<TopupResponse>(ctx, "POST", "/api/payments/topup",
                                        topupRequest{std::string(provider), std::string(amount)});
}

Result<StatusResponse> Status(const Context& ctx, std::string_view publicID) {
  return profile::DoPublicGET<StatusResponse>(ctx, "/payments/status/" + http::PathEscape(publicID));
}

Result<HistoryResponse> History(const Context& ctx) {
  return profile::DoJSON<HistoryResponse>(ctx, "GET", "/api/payments/history");
}

}  // namespace kx::velkapi::payments
