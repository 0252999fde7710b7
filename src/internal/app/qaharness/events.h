#pragma once
// The QA control server's event log: what happened in the launcher, kept
// while a server runs so that a test bench can wait for it. Recording
// finds the running server through one process-wide registration slot
// and does nothing while the slot is empty, so the rest of the launcher
// records unconditionally.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/json.h"

namespace kx::app::qaharness {

inline constexpr size_t kMaxEvents = 2000;

struct Event {
  std::int64_t seq = 0;
  WallTime at{};
  std::string kind;
  // The payload's JSON; nothing when it could not be written.
  std::optional<std::string> data;
};

// One running control server's state (the log part of it).
struct harness {
  WallTime started{};
  mutable std::mutex mu;
  std::deque<Event> events;
  std::int64_t seq = 0;

  // Makes an entry: the payload is written before mu is taken.
  void record(std::string kind, std::optional<std::string> data);
  std::vector<Event> since(std::int64_t seq) const;
  size_t eventCount() const;
};

// The registration slot: the server's start fills it, its stop empties it
// (nullptr). Returns what was there.
std::shared_ptr<harness> registerHarness(std::shared_ptr<harness> h);
std::shared_ptr<harness> currentHarness();

// An entry in the running server's log; nothing when none runs. A typed
// payload always has its JSON; data is nothing only for a payload that
// could not be written (the entry then has no data).
void recordJSON(std::string_view kind, std::optional<std::string> data);
template <class T>
void Record(std::string_view kind, const T& payload) {
  if (!currentHarness()) return;
  recordJSON(kind, json::Marshal(payload));
}

}  // namespace kx::app::qaharness
