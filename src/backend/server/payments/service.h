#pragma once
// The wallet page's service: the ways to pay, starting a top-up, one
// payment's state and the history with the balances. Replies and errors
// reach the page unchanged; a payment seen as succeeded drops the cached
// account profile so the page's next profile read shows the new balance.
#include <memory>
#include <string>

#include "backend/velkapi/payments/payments.h"
#include "core/error.h"
#include "core/window_context.h"

namespace kx::server::payments {

class Service : public WindowContextHolder {
 public:
  Result<velkapi::payments::MethodsResponse> Methods();
  Result<velkapi::payments::TopupResponse> CreateTopup(const std::string& provider, const std::string& amount);
  Result<velkapi::payments::StatusResponse> Status(const std::string& publicID);
  Result<velkapi::payments::HistoryResponse> History();
};

std::unique_ptr<Service> New();

}  // namespace kx::server::payments
