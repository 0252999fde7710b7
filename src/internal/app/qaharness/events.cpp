/*
 * Keeps the event log of the running control server and renders it as JSON. Recorders find the
 * server through currentHarness; record renders an entry's tail before taking mu, then numbers and
 * appends it under the lock. renderEvents copies the entries after a given number through since
 * and joins their tails without the lock. Callers hold the harness by shared_ptr, so one replaced
 * in the slot meanwhile stays alive until they finish.
 */
#include "internal/app/qaharness/events.h"

#include <charconv>

#include "platform/httpserver/server.h"
#include "platform/webview/eventbus.h"

namespace kx::app::qaharness {

namespace {

std::mutex g_regMu;
std::shared_ptr<harness> g_harness;

// Looks into arrays and objects at any depth; integers, strings, booleans and null pass.
bool allFinite(const json::Value& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured())
    for (const auto& e : v)
      if (!allFinite(e)) return false;
  return true;
}

// An entry's JSON after its number: ,"at":...,"kind":...[,"data":...]}
std::string renderTail(WallTime at, std::string_view kind, const std::string* data) {
  std::string out;
  out.reserve(64 + kind.size() + (data ? data->size() : 0));
  out += ",\"at\":";
  out += json::Marshal(at);
  out += ",\"kind\":";
  out += json::Marshal(std::string(kind));
  if (data) {
    out += ",\"data\":";
    out += *data;
  }
  out += '}';
  return out;
}

}  // namespace

harness::harness() = default;
harness::~harness() = default;

void harness::record(std::string kind, std::shared_ptr<const std::string> data) {
  // Everything but the number is written before the lock, so a reader
  // copying the log holds a recorder up only for as long as pointer
  // copies take.
  const WallTime now = WallClock::now();
  // Has to come before kind and data are moved into the entry below.
  auto tail = std::make_shared<const std::string>(renderTail(now, kind, data.get()));
  std::lock_guard lk(mu);
  // Numbered under the lock, so events stays sorted by seq, which since relies on. Numbers go on
  // when old entries drop: after 2001 records the log holds 2 to 2001.
  ++seq;
  events.push_back(Event{.seq = seq, .at = now, .kind = std::move(kind), .data = std::move(data), .wire = std::move(tail)});
  while (events.size() > kMaxEvents) events.pop_front();
}

void harness::record(std::string kind, std::optional<std::string> data) {
  record(std::move(kind), data ? std::make_shared<const std::string>(htmlEscapeJSON(*data)) : nullptr);
}

std::vector<Event> harness::since(std::int64_t after) const {
  std::lock_guard lk(mu);
  std::vector<Event> out;
  // Entries are in seq order: skip to the first one after `after`.
  auto it = std::partition_point(events.begin(), events.end(), [&](const Event& e) { return e.seq <= after; });
  out.reserve(static_cast<size_t>(events.end() - it));
  out.insert(out.end(), it, events.end());
  return out;
}

size_t harness::eventCount() const {
  std::lock_guard lk(mu);
  return events.size();
}

std::shared_ptr<harness> registerHarness(std::shared_ptr<harness> h) {
  std::lock_guard lk(g_regMu);
  // h now holds the previous server, which goes to the caller, so its destructor does not run
  // under g_regMu.
  std::swap(g_harness, h);
  return h;
}

std::shared_ptr<harness> currentHarness() {
  std::lock_guard lk(g_regMu);
  return g_harness;
}

std::optional<std::string> encodePayload(const json::Value& v) {
  if (!allFinite(v)) return std::nullopt;
  return json::Marshal(v);
}

void recordJSON(std::string_view kind, std::optional<std::string> data) {
  // The registration is read under its mutex and released before the
  // entry is made, so a slow log never holds up a server's start or stop.
  if (auto h = currentHarness()) h->record(std::string(kind), std::move(data));
}

void MarkDomReady() {
  auto h = currentHarness();
  if (!h) return;
  bool was = false;
  // The exchange lets one caller through even when several arrive at once; a separate load and
  // store could let two.
  if (!h->domReady.compare_exchange_strong(was, true)) return;
  const WallTime now = WallClock::now();
  h->domReadyAt = UnixMilli(now);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - h->started).count();
  h->record("dom_ready", std::optional<std::string>("{\"elapsed_ms\":" + std::to_string(elapsed) + "}"));
}

void SubscribePageEvents(webview::EventBus* bus, const std::vector<std::string>& names) {
  auto h = currentHarness();
  if (!h || !bus) return;
  for (const auto& name : names) {
    // The listener keeps the server it was made for: after a stop its
    // entries go where nobody reads them.
    (void)bus->On(name, [h, name](const std::string& payload) {
      // The payload goes into the log's JSON as it is, so an empty one, which is not JSON, would
      // break the entry; null stands in for it.
      h->record(name, std::optional<std::string>(payload.empty() ? std::string("null") : payload));
    });
  }
}

size_t eventCount() {
  auto h = currentHarness();
  return h ? h->eventCount() : 0;
}

std::int64_t parseSince(const std::optional<std::string>& v) {
  if (!v || v->empty()) return 0;
  std::string_view s = *v;
  const bool neg = s.front() == '-';
  if (s.front() == '+' || s.front() == '-') s.remove_prefix(1);
  // A second sign or a sign alone is not a number: "+-5" and "-" both give 0.
  if (s.empty() || s.front() == '-' || s.front() == '+') return 0;
  for (char c : s)
    if (c < '0' || c > '9') return 0;
  std::uint64_t mag = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  constexpr auto maxPos = static_cast<std::uint64_t>(INT64_MAX);
  // The negative side reaches one further: -9223372036854775808 is kept, while 9223372036854775808
  // becomes INT64_MAX.
  if (ec == std::errc::result_out_of_range || p != s.data() + s.size() || mag > maxPos + (neg ? 1 : 0))
    return neg ? INT64_MIN : INT64_MAX;
  // INT64_MIN is picked by name because its magnitude does not fit the signed type and could not
  // be negated there.
  if (neg) return mag == maxPos + 1 ? INT64_MIN : -static_cast<std::int64_t>(mag);
  return static_cast<std::int64_t>(mag);
}

std::string renderEvents(const harness& h, std::int64_t since) {
  const std::vector<Event> evs = h.since(since);
  size_t total = 32;
  for (const auto& e : evs) total += e.wire->size() + 32;
  std::string out;
  out.reserve(total);
  out += "{\"events\":[";
  for (size_t i = 0; i < evs.size(); ++i) {
    if (i) out += ',';
    char num[24];
    auto r = std::to_chars(num, num + sizeof num, evs[i].seq);
    // The tail starts with a comma and ends with the closing brace, so number 7 gives
    // {"seq":7,"at":...}.
    out += "{\"seq\":";
    out.append(num, r.ptr);
    out += *evs[i].wire;
  }
  out += "],\"ok\":true}\n";
  return out;
}

std::string htmlEscapeJSON(std::string_view raw) {
  if (raw.find_first_of("<>&") == std::string_view::npos) return std::string(raw);
  std::string out;
  out.reserve(raw.size() + 16);
  for (char c : raw) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace kx::app::qaharness
