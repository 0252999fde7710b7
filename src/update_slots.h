#pragma once
// Download slots: the maker's server limits how many launchers download a
// release at once. Before a background download the launcher asks for a
// slot, waits while the server is busy (or until the server calls it
// forward over the shared WebSocket), keeps a granted slot alive with a
// heartbeat and gives it back afterwards. A server without slots never
// blocks the update.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "update_check.h"

namespace kx::launcher {

struct downloadSlotRequest {
  std::string client_id, version;
  static constexpr auto json_fields() {
    using namespace json;
    using R = downloadSlotRequest;
    return fields(field("client_id", &R::client_id), field("version", &R::version));
  }
};

struct downloadSlotRelease {
  std::string client_id;
  static constexpr auto json_fields() { return json::fields(json::field("client_id", &downloadSlotRelease::client_id)); }
};

struct downloadSlotResponse {
  bool status = false;
  bool granted = false;
  std::int64_t active = 0;
  std::int64_t maxConcurrent = 0;
  int retryAfterSeconds = 0;
  int ttlSeconds = 0;
  static constexpr auto json_fields() {
    using namespace json;
    using R = downloadSlotResponse;
    return fields(field("status", &R::status), field("granted", &R::granted), field("active", &R::active),
                  field("maxConcurrent", &R::maxConcurrent), field("retryAfterSeconds", &R::retryAfterSeconds),
                  field("ttlSeconds", &R::ttlSeconds));
  }
};

// A queue with room for one token: posting never blocks and a token
// already there absorbs the next; a token posted while nobody waits ends
// the next wait at once.
class WakeQueue {
 public:
  // True when a token was put in (false: one was there already).
  bool Post();
  bool TryTake();
  // Waits d of the clock's time, or until a token is there (taken; true),
  // or until ctx ends (its error).
  Result<bool> Wait(const Context& ctx, const Clock& clock, Duration d);

 private:
  std::mutex mu_;
  bool token_ = false;
  std::optional<CancelFunc> waiter_;
};

// 32 lower-case hex characters from 16 random bytes; "fallback-<unix ns>"
// when the random source fails.
std::string newSlotClientID(const UpdateEnv& env);

// The process's slot identity and wake-up queue, made once.
struct DownloadSlots {
  std::string clientID;
  WakeQueue wake;
};
DownloadSlots& processDownloadSlots();

// The API base without trailing "/" followed by path.
std::string slotEndpoint(const UpdateEnv& env, std::string_view path);

struct slotOutcome {
  enum Kind { Granted, Busy, NoCoordinator } kind = NoCoordinator;
  Duration wait{0};  // Busy: before asking again (jitter not yet added)
};
slotOutcome requestDownloadSlot(const Context& ctx, const UpdateEnv& env, const DownloadSlots& slots,
                                std::string_view version);
// Ignores the reply and every failure; bounded by slotReleaseTimeout.
void releaseDownloadSlot(const UpdateEnv& env, const DownloadSlots& slots);

// Runs the given release once, whatever the caller's outcome; later calls
// do nothing.
using SlotRelease = std::function<void()>;
Result<SlotRelease> waitDownloadSlot(const Context& ctx, const UpdateEnv& env, DownloadSlots& slots,
                                     std::string_view version);

}  // namespace kx::launcher
