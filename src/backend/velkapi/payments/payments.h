#pragma once
// Wallet top-ups through outside payment providers and the payment
// history: the ways to pay and one payment's state need no sign-in; a
// top-up and the history go with the account's token.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace kx::velkapi::payments {

struct TopupMethod {
  std::string provider, title;
  bool test_mode = false;
  std::string min_amount, max_amount;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = TopupMethod;
    return fields(field("provider", &R::provider), field("title", &R::title), field("test_mode", &R::test_mode),
                  field("min_amount", &R::min_amount), field("max_amount", &R::max_amount));
  }
};

struct Payment {
  std::string public_id, provider, amount, currency, status;
  bool credited = false;
  bool is_test = false;
  std::string pay_url;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> paid_at;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = Payment;
    return fields(field("public_id", &R::public_id), field("provider", &R::provider), field("amount", &R::amount),
                  field("currency", &R::currency), field("status", &R::status), field("credited", &R::credited),
                  field("is_test", &R::is_test), field("pay_url", &R::pay_url), field("created_at", &R::created_at),
                  field("paid_at", &R::paid_at));
  }
};

struct MethodsResponse {
  bool status = false;
  std::string message;
  std::vector<TopupMethod> methods;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = MethodsResponse;
    return fields(field("status", &R::status), field("message", &R::message), field("methods", &R::methods, nullempty));
  }
};

// A new payment (TopupResponse) or one payment's current state
// (StatusResponse).
struct PaymentResponse {
  bool status = false;
  std::string message;
  Payment payment;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = PaymentResponse;
    return fields(field("status", &R::status), field("message", &R::message), field("payment", &R::payment));
  }
};
using TopupResponse = PaymentResponse;
using StatusResponse = PaymentResponse;

struct HistoryResponse {
  bool status = false;
  std::string message;
  std::vector<Payment> payments;
  std::map<std::string, std::string> balances;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = HistoryResponse;
    return fields(field("status", &R::status), field("message", &R::message),
                  field("payments", &R::payments, nullempty), field("balances", &R::balances, nullempty));
  }
};

struct topupRequest {
  std::string provider, amount;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("provider", &topupRequest::provider), field("amount", &topupRequest::amount));
  }
};

Result<MethodsResponse> Methods(const Context& ctx);
Result<TopupResponse> CreateTopup(const Context& ctx, std::string_view provider, std::string_view amount);
// The id goes into the path as one segment.
Result<StatusResponse> Status(const Context& ctx, std::string_view publicID);
Result<HistoryResponse> History(const Context& ctx);

}  // namespace kx::velkapi::payments
