#pragma once
// Launchers that meet through the loopback fake of the API's "/api/ws"
// (tests/backend/p2p/signal_relay_fake.py), each with its own socket and
// signal bus, as two processes would be.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/p2p/session/signaling.h"
#include "core/task.h"
#include "platform/ws/ws.h"
#include "support/python_server.h"

namespace kx::p2p::testing {

// Users of the fake: "tokA" is user 100, "tokB" user 42.
inline constexpr std::uint64_t kUserA = 100, kUserB = 42;
std::unique_ptr<kx::testing::PythonServer> StartSignalFake();

class LauncherLink {
 public:
  LauncherLink(int port, const std::string& token);
  ~LauncherLink();
  session::p2pSignalBusState& bus() { return *bus_; }
  // The first frame this launcher's socket received that pred accepts,
  // once it is there: a frame another launcher sent goes through the
  // fake's own process and may come after everything the sender did next.
  // nullopt when the socket ended or limit passed without one.
  std::optional<std::string> WaitFrame(const std::function<bool(std::string_view)>& pred,
                                       std::chrono::seconds limit = std::chrono::seconds(30));

 private:
  session::SignalLink link();
  Status send(std::string_view frame);

  std::shared_ptr<ws::Conn> conn_;
  std::mutex mu_, writeMu_;
  std::condition_variable framesCv_;  // a frame came, or the socket ended
  bool ended_ = false;
  std::mutex deliverMu_;  // held while a frame is handed to the bus
  std::function<void(std::string_view)> onFrame_;
  std::vector<std::string> frames_;
  TaskGroup tasks_;
  std::unique_ptr<session::p2pSignalBusState> bus_;
};

}  // namespace kx::p2p::testing
