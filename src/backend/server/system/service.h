#pragma once
// The game session as the page sees it. Whether a game runs is known here:
// the launch reports its game process's start and end to the service's
// observer (installed by Startup), and everything that must hold back while
// a game runs (a mandatory self-update) asks MinecraftStatus.
#include <atomic>
#include <memory>
#include <mutex>

#include "backend/mine/lifecycle.h"
#include "core/context.h"
#include "core/json.h"

namespace kx::server::system {

struct MinecraftStatusResponse {
  bool Running = false;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("running", &MinecraftStatusResponse::Running));
  }
};

class Service {
 public:
  Service() = default;
  // Takes the observer down again when it is still installed.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Keeps the window context and installs the launch's process observer.
  void Startup(const Context& ctx);
  Context WindowContext() const;

  MinecraftStatusResponse MinecraftStatus() const;

  // The game-process observer: the launch calls it when its game process
  // starts and when it ends. Reports before Startup are ignored, so a
  // window that is not started never shows a game.
  void observeGameProcess(bool running);
  // Every phase the launch reports; a started process counts as running.
  void observeMineProcess(const mine::ProcessStateEvent& ev);

 private:
  mutable std::mutex mu_;
  Context ctx_;
  bool observing_ = false;
  std::atomic<bool> running_{false};
};

std::unique_ptr<Service> New();

}  // namespace kx::server::system
