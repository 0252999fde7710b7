#pragma once
// The QA control server's operations over the launcher's own page
// services: one small adapter per operation, the one QA host share of the
// process, and the named messenger and call operations. The services
// behave exactly as when the page calls them, events included.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/mine/qa_hostshare.h"
#include "core/json.h"
#include "internal/app/qaharness/server.h"

namespace kx::server::auth { class Service; }
namespace kx::server::calls { class Service; }
namespace kx::server::launcherconfig { class Service; }
namespace kx::server::messenger { class Service; }
namespace kx::server::modpacks { class Service; }
namespace kx::server::p2p { class Service; }
namespace kx::server::profile { class Service; }
namespace kx::server::system { class Service; }
namespace kx::webview { class Window; }

namespace kx::launcher {

class App;
using app::qaharness::Outcome;

// The body of POST /p2p/connect.
struct FriendConnectRequest {
  std::uint64_t hostUserId = 0;
  std::uint64_t userId = 0;
  std::string onlineMod;
  std::int64_t localPort = 0;
  std::optional<std::vector<std::string>> transports;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = FriendConnectRequest;
    return fields(field("hostUserId", &R::hostUserId), field("userId", &R::userId), field("onlineMod", &R::onlineMod),
                  field("localPort", &R::localPort), field("transports", &R::transports, omitempty));
  }
};

struct FriendConnectResponse {
  std::string id;
  std::int64_t localPort = 0;
  std::string transport;
  std::string serverData;
  // The friend session's snapshot, as the service gives it.
  json::Value status;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = FriendConnectResponse;
    return fields(field("id", &R::id), field("localPort", &R::localPort), field("transport", &R::transport),
                  field("serverData", &R::serverData), field("status", &R::status));
  }
};

// What the QA bindings call of the peer-to-peer page service; a member
// left empty is an operation the service does not offer.
struct P2POps {
  std::function<Result<FriendConnectResponse>(const FriendConnectRequest&)> ConnectFriend;
  // {"hosts": {...}, "clients": {...}}
  std::function<json::Value()> GetStatus;
  // How many hosts and clients it closed.
  std::function<std::int64_t()> StopAll;
};
// The operations of the bound service as it stands; nullptr: none bound.
std::optional<P2POps> p2pOpsOf(server::p2p::Service* s);

class qaP2PBindings {
 public:
  explicit qaP2PBindings(std::optional<P2POps> p2p) : p2p_(std::move(p2p)) {}
  // A share still up when the harness goes away is stopped and its
  // presence tracker joined here: left to the exit, the tracker's threads
  // would run on while the process's statics are destroyed under them.
  ~qaP2PBindings() { (void)hostStop(); }
  qaP2PBindings(const qaP2PBindings&) = delete;
  qaP2PBindings& operator=(const qaP2PBindings&) = delete;
  Outcome hostStart(std::string_view body);
  Outcome hostStop();
  Outcome connect(std::string_view body);
  Outcome status();
  Outcome stopAll();

 private:
  std::optional<P2POps> p2p_;
  std::mutex mu_;
  std::shared_ptr<mine::QAHostShare> share_;
};

class qaMessengerBindings {
 public:
  // callLimit: how long a call operation's request to the API may take.
  qaMessengerBindings(server::messenger::Service* msg, server::calls::Service* calls,
                      Duration callLimit = std::chrono::seconds(25))
      : msg_(msg), calls_(calls), callLimit_(callLimit) {}
  Outcome msgOp(std::string_view op, std::string_view body);
  Outcome callsOp(std::string_view op, std::string_view body);

 private:
  Outcome download(std::uint64_t attachmentID, bool preview);
  server::messenger::Service* msg_;
  server::calls::Service* calls_;
  Duration callLimit_;
};

struct QAServices {
  App* app = nullptr;
  server::auth::Service* auth = nullptr;
  server::profile::Service* profile = nullptr;
  server::launcherconfig::Service* settings = nullptr;
  server::modpacks::Service* modpacks = nullptr;
  server::system::Service* game = nullptr;
  server::p2p::Service* p2p = nullptr;
  server::messenger::Service* messenger = nullptr;
  server::calls::Service* calls = nullptr;
  // Ends the launcher; empty: quitLauncher.
  std::function<void()> quit;
  // The main window once it exists, else nullptr; empty: no page
  // operations.
  std::function<std::shared_ptr<webview::Window>()> window;
};

// The page operations over the main window, and the download queue's
// filling for the downloads page's tests.
void addPageOps(app::qaharness::Bindings& b, std::function<std::shared_ptr<webview::Window>()> window);
void addDownloadOps(app::qaharness::Bindings& b);

// The 22 operations over the services.
app::qaharness::Bindings qaBindings(const QAServices& s);
// The facts GET /health adds.
std::map<std::string, json::Value> qaInfo();

// In QA mode with the control variables set: starts the control server
// with the operations over s; a failed start is logged and the launcher
// runs on without it.
void startQAHarness(const QAServices& s);

}  // namespace kx::launcher
