#pragma once
// Accounts as the page sees them: one status record that joins the maker's
// account, the official Microsoft/Minecraft account and reachability of the
// API server; sign-in with e-mail and password, registration, Microsoft
// sign-in followed by the maker's account, token refresh and sign-out; and
// the official account's state, kept fresh by a background renewal that
// tells the page with "auth:official" when it changed or failed. The page
// hears "auth:session" whenever the status finds another account signed
// in than it last named, or none: after every sign-in, registration,
// refresh and sign-out, whoever called it, and when a read finds the
// session refused.
//
// Every bound method reports its failures inside its result record.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "backend/velkapi/auth/session.h"
#include "backend/velkapi/profile.h"
#include "core/context.h"
#include "core/error.h"
#include "core/events.h"
#include "core/json.h"
#include "core/task.h"

namespace kx::server::auth {

struct AuthStatusResponse {
  bool OflineMode = false;
  bool Authorized = false;
  std::string LauncherToken;
  std::string ApiEndpoint;
  std::string Login;
  std::string Avatar;
  std::string Username;
  std::string UUID;
  bool OfficialAuthorized = false;
  std::string OfficialUsername;
  std::string OfficialUUID;
  bool OfficialNeedsReauth = false;
  std::string OfficialError;

 protected:
  // The fields around the token, so a record that must never carry it
  // keeps the same keys in the same order.
  static constexpr auto leadingFields() {
    using namespace kx::json;
    using R = AuthStatusResponse;
    return fields(field("offlineMode", &R::OflineMode), field("authorized", &R::Authorized));
  }
  static constexpr auto trailingFields() {
    using namespace kx::json;
    using R = AuthStatusResponse;
    return fields(field("apiEndpoint", &R::ApiEndpoint), field("login", &R::Login, omitempty),
                  field("avatar", &R::Avatar, omitempty), field("username", &R::Username, omitempty),
                  field("uuid", &R::UUID, omitempty), field("officialAuthorized", &R::OfficialAuthorized),
                  field("officialUsername", &R::OfficialUsername, omitempty),
                  field("officialUUID", &R::OfficialUUID, omitempty),
                  field("officialNeedsReauth", &R::OfficialNeedsReauth, omitempty),
                  field("officialError", &R::OfficialError, omitempty));
  }

 public:
  static constexpr auto json_fields() {
    return std::tuple_cat(leadingFields(),
                          json::fields(json::field("launcherToken", &AuthStatusResponse::LauncherToken)),
                          trailingFields());
  }
};

// The event that tells the page its signed-in account changed: another
// one, or none. It goes to every page of the window, so it is the status
// without the launcher token.
inline constexpr std::string_view kSessionEvent = "auth:session";
struct AuthSessionChange : AuthStatusResponse {
  static constexpr auto json_fields() { return std::tuple_cat(leadingFields(), trailingFields()); }
};

struct AuthSimpleResponse {
  bool OK = false;
  std::string AccessToken;
  std::string LauncherToken;
  std::string ApiEndpoint;
  std::string Message;
  std::string Code;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = AuthSimpleResponse;
    return fields(field("ok", &R::OK), field("accessToken", &R::AccessToken),
                  field("launcherToken", &R::LauncherToken, omitempty), field("apiEndpoint", &R::ApiEndpoint),
                  field("message", &R::Message, omitempty), field("code", &R::Code, omitempty));
  }
};

struct OfficialStatusResponse {
  bool Authorized = false;
  std::string Username;
  std::string UUID;
  bool NeedsReauth = false;
  std::string Error;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = OfficialStatusResponse;
    return fields(field("authorized", &R::Authorized), field("username", &R::Username, omitempty),
                  field("uuid", &R::UUID, omitempty), field("needsReauth", &R::NeedsReauth, omitempty),
                  field("error", &R::Error, omitempty));
  }
};

// Renews the official session when it is due: true when it did. The
// official sign-in's own renewal unless replaced (tests).
using OfficialRefresher = std::function<Result<bool>(const Context& ctx)>;
// Installs r and returns the previous one; nullptr restores the default.
OfficialRefresher setOfficialRefresher(OfficialRefresher r);

// The limit on one background refresh.
inline constexpr auto kOfficialRefreshLimit = std::chrono::seconds(30);
// How long a computed status is served again.
inline constexpr auto kAuthStatusTTL = std::chrono::seconds(3);
// The Microsoft sign-in's limit.
inline constexpr auto kMicrosoftLoginLimit = std::chrono::minutes(15);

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
  // Where "auth:official" goes: the page of the window this service is
  // bound to.
  void SetEmitter(EmitFn emit);

  Result<AuthStatusResponse> AuthStatus();
  Result<AuthSimpleResponse> LoginVelkAPI(std::string login, std::string password);
  Result<AuthSimpleResponse> RegisterVelkAPI(std::string email, std::string password, std::string username);
  Result<AuthSimpleResponse> LoginMicrosoftAndVelkAPI();
  Result<AuthSimpleResponse> RefreshVelkAPI();
  Result<AuthSimpleResponse> Logout();
  OfficialStatusResponse OfficialStatus();
  bool ClearProfileCache();

  // Another process of the launcher (a chat or call window, named by
  // window) signed in or out: what this process keeps of the account that
  // left goes as it would after its own sign-in or sign-out, and the page
  // hears the account now signed in, or none.
  void AccountChangedIn(const std::string& window);

  // Starts the official refresh on a task of its own unless one runs;
  // false when one was already running.
  bool triggerOfficialRefreshAsync();

 private:
  Result<AuthStatusResponse> computeAuthStatus();
  void fillOfficialAuthStatus(AuthStatusResponse& r);

  mutable std::mutex mu_;
  Context ctx_;
  TaskGroup tasks_;
};

std::unique_ptr<Service> New();

// The window context Startup keeps for the package's events.
Context packageWindowContext();

// ---------------------------------------------------------------- package helpers

void clearAuthStatusCache();
void emitOfficialChanged();
OfficialStatusResponse officialStatusResponse();
std::string pickVelkAPIBearer(const velkapi::auth::Session* s);
bool isVelkAPIInvalidTokenErr(const Error& err);
bool hasStoredOfficialSession(const velkapi::auth::Session& s);
void rememberServerLinkedOfficial(std::string username, std::string uuid);
struct LinkedOfficial {
  std::string username;
  std::string uuid;
  bool set = false;
};
LinkedOfficial serverLinkedOfficial();
// Forgets the memo (tests: it otherwise lives for the process).
void resetServerLinkedOfficial();
// Forgets which account the status last named, so the next status read
// names it without an event (tests: it otherwise lives for the process).
void resetShownSession();

}  // namespace kx::server::auth
