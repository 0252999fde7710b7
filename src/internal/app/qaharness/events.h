#pragma once
// The QA control server's event log: what happened in the launcher, kept
// while a server runs so that a test bench can wait for it. Recording
// finds the running server through one process-wide registration slot
// and does nothing while the slot is empty, so the rest of the launcher
// records unconditionally.
#include <atomic>
#include <chrono>
#include <cmath>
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
#include "internal/app/qaharness/server.h"

namespace kx::webview {
class EventBus;
}
namespace kx::httpserver {
class Server;
}

namespace kx::app::qaharness {

inline constexpr size_t kMaxEvents = 2000;

struct Event {
  std::int64_t seq = 0;
  WallTime at{};
  std::string kind;
  // The payload's JSON ("null" for an entry without payload); nullptr when
  // the payload could not be written.
  std::shared_ptr<const std::string> data;
  // The entry as GET /events writes it after its number, made before the
  // log's lock is taken, so that a read copies pointers only.
  std::shared_ptr<const std::string> wire;
};

// One running control server: its options, operations and event log.
struct harness {
  Options opts;
  Bindings bind;
  std::unique_ptr<httpserver::Server> server;
  WallTime started{};
  std::atomic<bool> domReady{false};
  std::atomic<std::int64_t> domReadyAt{0};  // Unix milliseconds

  mutable std::mutex mu;
  std::deque<Event> events;
  std::int64_t seq = 0;

  harness();
  ~harness();

  // Makes an entry: data is the payload's JSON, written by the caller
  // before mu is taken (nullptr: it could not be written).
  void record(std::string kind, std::shared_ptr<const std::string> data);
  void record(std::string kind, std::optional<std::string> data);
  std::vector<Event> since(std::int64_t seq) const;
  size_t eventCount() const;
};

// The registration slot: the server's start fills it, its stop empties it
// (nullptr). Returns what was there.
std::shared_ptr<harness> registerHarness(std::shared_ptr<harness> h);
std::shared_ptr<harness> currentHarness();

// The payload's JSON, or nothing when it cannot be written (a number that
// is not finite, as JSON has none).
std::optional<std::string> encodePayload(const json::Value& v);
template <class T>
std::optional<std::string> encodePayload(const T& v) {
  return json::Marshal(v);
}

// An entry in the running server's log; nothing when none runs.
void recordJSON(std::string_view kind, std::optional<std::string> data);
template <class T>
void Record(std::string_view kind, const T& payload) {
  if (!currentHarness()) return;
  recordJSON(kind, encodePayload(payload));
}

// The main page reported its DOM ready: one "dom_ready" entry per server.
void MarkDomReady();

// Enters every delivery of the named page events into the log of the
// server running now, with the event's payload (null without one). No
// server or no bus: nothing.
void SubscribePageEvents(webview::EventBus* bus, const std::vector<std::string>& names);

// The entries the running server's log holds (0 without a server).
size_t eventCount();

// The "since" of GET /events: base 10, an optional sign; absent or not a
// number: 0; beyond 64 bits: the nearest limit.
std::int64_t parseSince(const std::optional<std::string>& v);

// The body of GET /events for entries after since.
std::string renderEvents(const harness& h, std::int64_t since);

// JSON with <, > and & written as \u003c, \u003e and \u0026 (the raw text
// of values that were written elsewhere).
std::string htmlEscapeJSON(std::string_view raw);

}  // namespace kx::app::qaharness
