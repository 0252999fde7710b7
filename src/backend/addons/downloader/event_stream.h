#pragma once
// Change notices of the download manager and the bounded stream that carries
// them to one subscriber. Sending never blocks: a full stream refuses the
// event and the manager later tells everyone to re-read ("resync").
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"

namespace kx::downloader {

inline constexpr std::string_view kEventChanged = "changed";
inline constexpr std::string_view kEventResync = "resync";

struct Event {
  std::string Kind;   // "changed" or "resync"
  std::string Path;   // the task's path for "changed"
  std::int64_t At = 0;  // Unix milliseconds when sent

  bool operator==(const Event&) const = default;
};

class EventStream {
 public:
  explicit EventStream(size_t capacity);
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // False when the stream is full or closed; never waits.
  bool TrySend(const Event& ev);

  enum class RecvResult { kEvent, kClosed, kTimeout, kDone };
  // Waits for the next event until `until` passes or ctx ends. A closed
  // stream still hands out what it holds before it reports kClosed.
  RecvResult Receive(const Context& ctx, SteadyClock::time_point until, Event& out);
  RecvResult Receive(const Context& ctx, Event& out) {
    return Receive(ctx, SteadyClock::time_point::max(), out);
  }
  // The next event if one is waiting.
  std::optional<Event> TryReceive();

  void Close();
  bool Closed() const;
  size_t Len() const;
  size_t Cap() const { return ring_.size(); }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> ring_;
  size_t head_ = 0;
  size_t len_ = 0;
  bool closed_ = false;
};

}  // namespace kx::downloader
