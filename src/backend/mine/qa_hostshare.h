#pragma once
// For test benches in QA mode: publish a game that already runs with its
// world opened to the local network, with the same three pieces a player's
// share uses (play-in presence, a relay host session with its tunnel, a
// peer-to-peer host room), tied to one context and taken down in a fixed
// order.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "backend/mine/lan_autohost.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace kx::mine {

struct QAHostShareResult {
  std::uint64_t userId = 0;
  std::string roomId;
  std::int64_t lanPort = 0;
  std::string relayId;
  std::string relaySessionId;
  std::string worldName;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = QAHostShareResult;
    return fields(field("userId", &R::userId), field("roomId", &R::roomId), field("lanPort", &R::lanPort),
                  field("relayId", &R::relayId), field("relaySessionId", &R::relaySessionId),
                  field("worldName", &R::worldName));
  }
};

class QAHostShare {
 public:
  QAHostShareResult Result;

  // Stops the peer-to-peer host, closes the relay session, stops the
  // presence and cancels the share's context, in this order; only the
  // first call acts.
  void Stop();
  // The relay host tunnel exists and has not ended.
  bool RelayAlive() const;

 private:
  friend kx::Result<std::shared_ptr<QAHostShare>> StartQAHostShare(const Context*, std::string_view,
                                                                   std::string_view, std::string_view,
                                                                   std::string_view, std::string_view, Duration);
  std::shared_ptr<RelayHostSession> handle;
  std::shared_ptr<PlayInTracker> tracker;
  HostStopFunc stopP2P;
  std::function<void()> cancel;
  std::once_flag once;
};

// ctx: nullptr is a context nobody cancels. wait <= 0: 60 s.
kx::Result<std::shared_ptr<QAHostShare>> StartQAHostShare(const Context* ctx, std::string_view gameDir,
                                                          std::string_view version, std::string_view onlineMode,
                                                          std::string_view canConnect, std::string_view worldName,
                                                          Duration wait);

}  // namespace kx::mine
