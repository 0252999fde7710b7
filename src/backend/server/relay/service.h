#pragma once
// Relay hosting and joining as the page sees them: host jobs share the
// running game's LAN world through the maker's relay, join jobs make a
// friend's shared world a LAN world here; the page also reads the live
// relay status, changes who may connect and how the world is listed,
// lists the worlds others share, and hears when a player from another
// machine of the local network reaches a join proxy.
//
// Job ids are "rh-" (host) or "rj-" (join) and 32 lowercase hex digits.
// A host job waits for the game's LAN port as long as the window lives and
// is kept only once ready, so HostStop and StopAll reach ready jobs alone;
// the end of the window context ends a job still waiting.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/velkapi/auth/session.h"
#include "backend/velkapi/relay/hostsession.h"
#include "backend/velkapi/relay/joinproxy.h"
#include "backend/velkapi/relay/lan.h"
#include "backend/velkapi/relay/status.h"
#include "backend/velkapi/shareworld.h"
#include "core/events.h"
#include "core/json.h"
#include "core/task.h"
#include "core/window_context.h"

namespace kx::server::relay {

namespace api = kx::velkapi::relay;

struct HostStartRequest {
  std::string GameDir;
  std::string Version;
  std::string OnlineMod;
  std::string CanConnect;
  std::string Username;
  std::string ModpackHash;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = HostStartRequest;
    return fields(field("gameDir", &R::GameDir), field("version", &R::Version), field("onlineMod", &R::OnlineMod),
                  field("canConnect", &R::CanConnect), field("username", &R::Username),
                  field("modpackHash", &R::ModpackHash));
  }
};

struct HostReadyEvent {
  std::string ID;
  std::string SessionID;
  std::string WorldName;
  int LocalPort = 0;
  std::string RelayIP;
  int CreatePort = 0;
  bool SecretKnown = false;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using E = HostReadyEvent;
    return fields(field("id", &E::ID), field("sessionId", &E::SessionID), field("worldName", &E::WorldName),
                  field("localPort", &E::LocalPort), field("relayIp", &E::RelayIP),
                  field("createPort", &E::CreatePort), field("secretKnown", &E::SecretKnown));
  }
};

struct HostErrorEvent {
  std::string ID;
  std::string Error;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("id", &HostErrorEvent::ID), field("error", &HostErrorEvent::Error));
  }
};

struct JoinStartRequest {
  std::string SessionID;
  std::string Username;
  std::string UUID;
  std::string OnlineMod;
  int LocalPort = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = JoinStartRequest;
    return fields(field("sessionId", &R::SessionID), field("username", &R::Username), field("uuid", &R::UUID),
                  field("onlineMod", &R::OnlineMod), field("localPort", &R::LocalPort));
  }
};

struct JoinStartResponse {
  std::string ID;
  std::string SessionID;
  int LocalPort = 0;
  std::string RelayIP;
  int JoinPort = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = JoinStartResponse;
    return fields(field("id", &R::ID), field("sessionId", &R::SessionID), field("localPort", &R::LocalPort),
                  field("relayIp", &R::RelayIP), field("joinPort", &R::JoinPort));
  }
};

struct CurrentRelayShareOptions {
  bool Enabled = false;
  std::string Name;
  std::string Description;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using S = CurrentRelayShareOptions;
    return fields(field("enabled", &S::Enabled), field("name", &S::Name), field("description", &S::Description));
  }
};

struct CurrentRelayOptionsRequest {
  std::string CanConnect;
  std::optional<CurrentRelayShareOptions> Share;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = CurrentRelayOptionsRequest;
    return fields(field("canConnect", &R::CanConnect), field("share", &R::Share));
  }
};

// What UpdateCurrentRelayOptions ends with: the status is there beside
// every error after the service has started, so the page can redraw.
struct RelayOptionsOutcome {
  api::RuntimeStatus status;
  Status err;
};

struct ServiceOptions {
  EmitFn emit;
  // Limits of the jobs; tests shrink them.
  api::HostSessionTimings host;
  api::JoinTimings join;
};

class Service : public WindowContextHolder {
 public:
  explicit Service(ServiceOptions opts = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Keeps the window context and installs the process's LAN-join observer.
  void Startup(const Context& ctx);

  Result<std::string> HostStart(HostStartRequest req);
  bool HostStop(std::string id);
  api::RuntimeStatus GetRelayStatus();
  Result<api::RuntimeStatus> UpdateCurrentRelayOptions(CurrentRelayOptionsRequest req);
  Result<std::vector<velkapi::SharedWorld>> ListSharedWorlds(int limit);
  Result<JoinStartResponse> JoinStart(JoinStartRequest req);
  bool JoinStop(std::string id);
  int StopAll();

  // UpdateCurrentRelayOptions with the status kept beside an error.
  RelayOptionsOutcome updateCurrentRelayOptions(const CurrentRelayOptionsRequest& req);
  // Waits for the host jobs started so far to be ready or failed (tests).
  void WaitHostJobs();

 private:
  bool started() const;
  void emit(const std::string& event, std::string payload);
  void observeLanJoin(const api::LanJoinEvent& ev);
  // Whether the job became ready.
  bool runHostJob(const Context& ctx, const std::string& id, const HostStartRequest& req);

  ServiceOptions opts_;
  mutable std::mutex startMu_;
  bool started_ = false;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<api::HostRelayHandle>> hosts_;
  std::map<std::string, api::JoinStopFunc> joins_;
  TaskGroup tasks_;
};

std::unique_ptr<Service> New(EmitFn emit = nullptr);

// Inside the package, visible for tests.
std::string newID();
// "all", "friends" or "invite" (trimmed, any case); else "".
std::string normalizeSessionCanConnect(std::string_view v);
api::RuntimeShareState relayShareStateFrom(const CurrentRelayShareOptions& o);
void applyShareWorldResponse(const std::shared_ptr<api::RuntimeSession>& s,
                             const std::optional<velkapi::ShareWorldPlayIn>& playIn,
                             const api::RuntimeShareState& sent);
struct BearerSession {
  velkapi::auth::Session session;
  std::string token;
};
Result<BearerSession> loadVelkAPIBearerSession();
Result<std::string> refreshVelkAPILauncherToken(velkapi::auth::Session* s, std::string_view baseURL);

}  // namespace kx::server::relay
