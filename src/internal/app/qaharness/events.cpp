#include "internal/app/qaharness/events.h"

namespace kx::app::qaharness {

namespace {

std::mutex g_regMu;
std::shared_ptr<harness> g_harness;

}  // namespace

void harness::record(std::string kind, std::optional<std::string> data) {
  const WallTime now = WallClock::now();
  std::lock_guard lk(mu);
  ++seq;
  events.push_back(Event{.seq = seq, .at = now, .kind = std::move(kind), .data = std::move(data)});
  while (events.size() > kMaxEvents) events.pop_front();
}

std::vector<Event> harness::since(std::int64_t after) const {
  std::lock_guard lk(mu);
  std::vector<Event> out;
  for (const auto& e : events)
    if (e.seq > after) out.push_back(e);
  return out;
}

size_t harness::eventCount() const {
  std::lock_guard lk(mu);
  return events.size();
}

std::shared_ptr<harness> registerHarness(std::shared_ptr<harness> h) {
  std::lock_guard lk(g_regMu);
  std::swap(g_harness, h);
  return h;
}

std::shared_ptr<harness> currentHarness() {
  std::lock_guard lk(g_regMu);
  return g_harness;
}

void recordJSON(std::string_view kind, std::optional<std::string> data) {
  // The registration is read under its mutex and released before the
  // entry is made, so a slow log never holds up a server's start or stop.
  if (auto h = currentHarness()) h->record(std::string(kind), std::move(data));
}

}  // namespace kx::app::qaharness
