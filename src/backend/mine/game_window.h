#pragma once
// Knowing when the game window is up: a writer on the game's output that
// looks for the lines the game prints as its window appears, and a watch
// that reports the game as shown on such a line, on a platform window
// check, or after a time-out at the latest.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"

namespace kx::mine {

// Sits on both output streams of one game process; both feed one tail, so
// a marker split across writes, or across the two streams, is still found.
class gameWindowMarker {
 public:
  gameWindowMarker();
  // Always takes the whole input.
  size_t Write(std::string_view data);
  // Done once a marker has been seen.
  const Context& Seen() const { return seen_; }

  // The markers in search order and the tail kept between writes.
  static const std::vector<std::string_view>& markers();
  static size_t tailSize();

 private:
  std::mutex mu_;
  std::string tail_;
  Context seen_;
  CancelFunc close_;
};

using WindowCheck = std::function<bool(const std::vector<std::int64_t>& pids)>;

// Waits until the game counts as shown: ("window", true) when the window
// check answers yes (at once, then every poll), ("log", true) when seen is
// done, ("timeout", true) when timeout passes; ("", false) when ctx ends
// first.
std::pair<std::string, bool> waitGameShown(const Context& ctx,
                                           const std::function<std::vector<std::int64_t>()>& pids,
                                           const Context& seen, const WindowCheck& windowVisible,
                                           std::chrono::nanoseconds poll, std::chrono::nanoseconds timeout);

// The platform window check; there is none on this platform.
bool gameWindowVisible(const std::vector<std::int64_t>& pids);

struct GameShownTimings {
  std::chrono::nanoseconds poll = std::chrono::milliseconds(300);
  std::chrono::nanoseconds timeout = std::chrono::seconds(180);
};

// One waiting task per launch. The launch stops it when the game process
// has exited; the callback is then never called.
class gameShownWatch {
 public:
  explicit gameShownWatch(const Context& ctx, GameShownTimings t = {}, WindowCheck check = gameWindowVisible);
  ~gameShownWatch();
  gameShownWatch(const gameShownWatch&) = delete;
  gameShownWatch& operator=(const gameShownWatch&) = delete;

  // Adds the pid (when above 0); the first call starts the waiting task.
  void start(std::int64_t pid, const Context& seen, std::function<void(const std::string& reason)> onShown);
  void stop();
  std::vector<std::int64_t> snapshot() const;

 private:
  Context ctx_;
  CancelFunc cancel_;
  GameShownTimings timings_;
  WindowCheck check_;
  mutable std::mutex mu_;
  std::vector<std::int64_t> pids_;
  bool started_ = false;
  std::thread task_;
};

// The game process's environment: the launcher's own, as the display
// variables were set for it at start.
std::vector<std::string> minecraftProcessEnv();
std::vector<std::string> stripDisplayEnv(std::string_view platform, std::vector<std::string> env);

}  // namespace kx::mine
