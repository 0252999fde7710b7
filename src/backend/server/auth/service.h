#pragma once
// Accounts as the page sees them: who is signed in (the maker's account and
// the official one) and, from start-up on, a background refresh of the
// official account's tokens. The sign-in operations come with the accounts
// subsystem, which completes this service in place.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/task.h"

namespace kx::server::auth {

struct AuthStatusResponse {
  bool Authorized = false;
  std::string Username;
  bool OfficialAuthorized = false;
  std::string OfficialUsername;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = AuthStatusResponse;
    return fields(field("authorized", &R::Authorized), field("username", &R::Username, omitempty),
                  field("officialAuthorized", &R::OfficialAuthorized),
                  field("officialUsername", &R::OfficialUsername, omitempty));
  }
};

// Refreshes the official account's tokens when they are due; installed by
// the official sign-in. Without one the background refresh has nothing to
// do.
using OfficialRefresher = std::function<Status(const Context& ctx)>;
// Installs r and returns the previous one.
OfficialRefresher setOfficialRefresher(OfficialRefresher r);

// The limit on one background refresh.
inline constexpr auto kOfficialRefreshLimit = std::chrono::seconds(30);

class Service {
 public:
  Service() = default;
  // Ends and joins a refresh still running.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Keeps the window context (also for the package's own events) and
  // starts the background refresh.
  void Startup(const Context& ctx);
  Context WindowContext() const;

  // The accounts as stored on this device.
  Result<AuthStatusResponse> AuthStatus();

  // Starts the official refresh on a task of its own unless one runs;
  // false when one was already running.
  bool triggerOfficialRefreshAsync();

 private:
  mutable std::mutex mu_;
  Context ctx_;
  std::atomic<bool> refreshing_{false};
  TaskGroup tasks_;
};

std::unique_ptr<Service> New();

// The window context Startup keeps for the package's events.
Context packageWindowContext();

}  // namespace kx::server::auth
