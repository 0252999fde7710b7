/*
 * Chooses which service base URL the launcher talks to and derives the other service addresses
 * from that choice. A registry holds a table of keyed bases, the currently selected base and a
 * catalog override, with mu_ guarding access to them. AutoSelectEndpoint probes the table in key
 * order and stores its pick; GetEndpoint and PreferredZone then read that pick, and the monitoring
 * addresses follow the zone. Before any selection, GetEndpoint falls back to the table and then to
 * the built-in base. The free functions forward to one process-wide registry.
 */
#include "backend/addons/config/endpoint.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "backend/addons/config/dirs.h"
#include "core/goformat.h"
#include "core/paths.h"
#include "core/strings.h"
#include "platform/http/url.h"
#include "platform/net/net.h"

namespace kx::config {

namespace {

std::string trimRightSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Trimmed, then without trailing slashes: the form every base is served in.
std::string normalizeBase(std::string_view s) { return trimRightSlash(strings::TrimSpace(s)); }

// A key that reads as a non-negative decimal integer, without its leading
// zeros; nullopt otherwise.
std::optional<std::string_view> numericKey(std::string_view key) {
  // The result is a view into the caller's key, so it must not outlive that key. "007" gives "7"
  // and "000" gives "0", since the last digit is kept.
  std::string_view t = strings::TrimSpaceView(key);
  if (t.empty()) return std::nullopt;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  while (t.size() > 1 && t.front() == '0') t.remove_prefix(1);
  return t;
}

Result<std::shared_ptr<net::Conn>> defaultDial(const Context& ctx, std::string_view network, std::string_view address) {
  return net::Dial(ctx, network, address);
}

}  // namespace

bool endpointKeyLess(std::string_view a, std::string_view b) {
  // Two numeric keys order by value: "9" comes before "10" because it has fewer digits, although
  // plain text order would reverse them.
  auto na = numericKey(a);
  auto nb = numericKey(b);
  if (na && nb) {
    // Compared as digit strings so keys of any length order by value.
    if (na->size() != nb->size()) return na->size() < nb->size();
    if (*na != *nb) return *na < *nb;
  }
  // Reached when either key is not numeric, or when both have the same value. "07" and "7" are
  // equal as numbers, so text order decides and puts "07" first, keeping distinct keys distinct.
  return a < b;
}

// The table is copied from the member opts_, because the parameter has already been moved from;
// opts_ must therefore stay declared ahead of table_ in the class.
EndpointRegistry::EndpointRegistry(EndpointOptions opts) : opts_(std::move(opts)), table_(opts_.bases) {
  if (!opts_.dial) opts_.dial = defaultDial;
}

std::string EndpointRegistry::current() const {
  // Returns a copy, so callers can parse or trim it after the lock is released.
  std::lock_guard lk(mu_);
  return current_;
}

std::map<std::string, std::string> EndpointRegistry::Endpoints() const {
  std::lock_guard lk(mu_);
  return table_;
}

std::vector<std::string> EndpointRegistry::orderedEndpointKeys() const {
  std::vector<std::string> keys;
  for (const auto& [k, v] : Endpoints()) keys.push_back(k);
  // The mixed numeric/text order is not a strict weak ordering for every
  // set of keys (for "2", "10", "1a" it is cyclic), so std::sort would be
  // undefined; an insertion sort always terminates with a stable result.
  for (size_t i = 1; i < keys.size(); ++i) {
    for (size_t j = i; j > 0 && endpointKeyLess(keys[j], keys[j - 1]); --j) std::swap(keys[j], keys[j - 1]);
  }
  return keys;
}

std::string EndpointRegistry::GetEndpoint() const {
  // A stored selection wins without being probed again; it is empty until one is made, and also
  // after a selection round in which every base failed.
  if (std::string cur = normalizeBase(current()); !cur.empty()) return cur;
  auto table = Endpoints();
  for (const auto& key : orderedEndpointKeys()) {
    auto it = table.find(key);
    // The keys come from a second snapshot of the table, which may have been replaced since the
    // first was taken, so a key can be missing here.
    if (it == table.end()) continue;
    if (strings::TrimSpace(it->second).empty()) continue;
    return normalizeBase(it->second);
  }
  return normalizeBase(opts_.builtinBase);
}

std::string EndpointRegistry::GetYggdrasilEndpoint() const { return trimRightSlash(GetEndpoint()) + "/mine"; }

Result<std::chrono::nanoseconds> EndpointRegistry::PingDomain(const Context& ctx, std::string_view rawURL) const {
  std::string u = strings::TrimSpace(rawURL);
  if (u.empty()) return Fail("empty url");
  auto parsed = http::ParseURL(u);
  if (!parsed) return Fail(Errorf("parse url: %w", parsed.error()));
  http::URL hostURL = *parsed;
  if (strings::TrimSpace(hostURL.host).empty()) {
    // A base written without a scheme parses as a path.
    auto again = http::ParseURL("https://" + u);
    if (!again) return Fail(Errorf("parse url (fallback): %w", again.error()));
    hostURL = *again;
  }
  std::string host = strings::TrimSpace(hostURL.host);
  if (host.empty()) return Fail(Errorf("cannot determine host from url: %q", u));
  std::string address = host;
  if (hostURL.Port().empty()) {
    std::string name = hostURL.Hostname();
    std::string port = strings::ASCIIToLower(strings::TrimSpaceView(parsed->scheme)) == "http" ? "80" : "443";
    // An IPv6 literal contains colons itself and needs brackets before the port is added: "::1"
    // becomes "[::1]:443".
    address = (name.find(':') != std::string::npos ? "[" + name + "]" : name) + ":" + port;
  }
  auto start = SteadyClock::now();
  // The dial gets its own time limit on top of the caller's context, so one silent host cannot
  // hold up a whole selection round.
  ScopedContext dialCtx(ctx, opts_.dialTimeout);
  auto conn = opts_.dial(dialCtx, "tcp", address);
  // Success means only that a TCP connection opened. No request is sent, so the time measured says
  // nothing about whether the service behind the port answers properly.
  if (!conn) return Fail(conn.error());
  (void)(*conn)->Close();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start);
}

Result<std::chrono::nanoseconds> EndpointRegistry::PingEndpoint(const Context& ctx) const {
  return PingDomain(ctx, GetEndpoint());
}

EndpointRegistry::Selection EndpointRegistry::AutoSelectEndpoint(const Context& ctx) {
  Selection out;
  auto table = Endpoints();
  // Bases are probed one after another and each gets a result, even after one has succeeded. The
  // lock is not held meanwhile, so readers are not blocked by slow dials.
  for (const auto& key : orderedEndpointKeys()) {
    auto it = table.find(key);
    if (it == table.end()) continue;
    EndpointPingResult r;
    r.Key = key;
    r.URL = strings::TrimSpace(it->second);
    if (r.URL.empty()) {
      r.Err = Error("empty endpoint url");
    } else if (auto lat = PingDomain(ctx, r.URL)) {
      r.Latency = *lat;
    } else {
      r.Err = lat.error();
    }
    out.results.push_back(std::move(r));
  }
  // The first reachable base in key order is taken, not the fastest. If "0" fails, "1" answers in
  // 90 ms and "2" in 20 ms, "1" is selected.
  for (const auto& r : out.results) {
    if (!r.Err) {
      out.selected = trimRightSlash(r.URL);
      break;
    }
  }
  std::lock_guard lk(mu_);
  // When every probe failed this stores an empty string, dropping an earlier selection and sending
  // GetEndpoint back to the first non-blank table entry.
  current_ = out.selected;
  return out;
}

std::string EndpointRegistry::PreferredZone() const {
  std::string cur = strings::TrimSpace(current());
  if (!cur.empty()) {
    if (auto u = http::ParseURL(cur); u && !u->host.empty()) {
      std::string host = strings::ASCIIToLower(u->Hostname());
      std::string zone = strings::ASCIIToLower(opts_.secondZone);
      // The dot in the suffix test keeps the match on label borders: for zone "b.c", host "a.b.c"
      // belongs to it and "ab.c" does not.
      if (host == zone || (host.size() > zone.size() && host.ends_with("." + zone))) return opts_.secondZone;
    }
  }
  return opts_.mainZone;
}

std::string EndpointRegistry::ZoneHost(std::string_view label) const {
  return "https://" + std::string(label) + "." + PreferredZone();
}

std::string EndpointRegistry::GetMonitoringEndpoint() const {
  std::string over;
  {
    // The lock covers just the copy. ZoneHost below reaches current(), which locks mu_ again, so
    // keeping it held across that call could deadlock.
    std::lock_guard lk(mu_);
    over = catalogOverride_;
  }
  if (over = normalizeBase(over); !over.empty()) return over;
  return ZoneHost("monitoring");
}

std::vector<std::string> EndpointRegistry::GetMonitoringEndpoints() const {
  std::string over;
  {
    std::lock_guard lk(mu_);
    over = catalogOverride_;
  }
  if (over = normalizeBase(over); !over.empty()) return {over};
  std::string zone = PreferredZone();
  std::string other = zone == opts_.secondZone ? opts_.mainZone : opts_.secondZone;
  // The preferred zone comes first and the other one second, so a caller trying them in order
  // starts with the zone of the selected base.
  return {"https://monitoring." + zone, "https://monitoring." + other};
}

void EndpointRegistry::ApplyQAOverrides() {
  if (!QAEnabled()) return;
  std::string catalog = normalizeBase(Getenv("KESTROVA_MONITORING_URL"));
  std::string api = normalizeBase(Getenv("VELKAPI_URL"));
  bool useAPI = false;
  if (!api.empty()) {
    auto u = http::ParseURL(api);
    // The API override needs both a scheme and a host; otherwise the table and the selection stay
    // as they were.
    useAPI = u && !u->scheme.empty() && !u->host.empty();
  }
  std::lock_guard lk(mu_);
  catalogOverride_ = catalog;
  if (useAPI) {
    // The table is replaced along with the selection, so a later failed AutoSelectEndpoint that
    // clears current_ still leaves GetEndpoint with the QA base alone.
    table_ = {{"0", api}};
    current_ = api;
  }
}

EndpointRegistry& DefaultEndpoints() {
  // Built on first use with default options; the language makes this initialisation happen once
  // even when threads race to it.
  static EndpointRegistry registry;
  return registry;
}

std::string GetEndpoint() { return DefaultEndpoints().GetEndpoint(); }
std::string GetYggdrasilEndpoint() { return DefaultEndpoints().GetYggdrasilEndpoint(); }
std::map<std::string, std::string> Endpoints() { return DefaultEndpoints().Endpoints(); }
Result<std::chrono::nanoseconds> PingDomain(const Context& ctx, std::string_view url) {
  return DefaultEndpoints().PingDomain(ctx, url);
}
Result<std::chrono::nanoseconds> PingEndpoint(const Context& ctx) { return DefaultEndpoints().PingEndpoint(ctx); }
EndpointRegistry::Selection AutoSelectEndpoint(const Context& ctx) { return DefaultEndpoints().AutoSelectEndpoint(ctx); }
std::string PreferredZone() { return DefaultEndpoints().PreferredZone(); }
std::string ZoneHost(std::string_view label) { return DefaultEndpoints().ZoneHost(label); }
std::string GetMonitoringEndpoint() { return DefaultEndpoints().GetMonitoringEndpoint(); }
std::vector<std::string> GetMonitoringEndpoints() { return DefaultEndpoints().GetMonitoringEndpoints(); }
void ApplyQAOverrides() { DefaultEndpoints().ApplyQAOverrides(); }

std::string QABaseURL(const char* envName) {
  if (!QAEnabled()) return {};
  std::string base = normalizeBase(Getenv(envName));
  if (base.empty()) return {};
  auto u = http::ParseURL(base);
  if (!u || u->scheme.empty() || u->host.empty()) return {};
  return base;
}

std::string QABaseOr(std::string_view configured, std::string_view builtin, const char* envName) {
  // The variable applies only while the configured base still equals the built-in one, ignoring
  // outer spaces and trailing slashes. A base that was deliberately changed wins over the
  // environment.
  if (normalizeBase(configured) == normalizeBase(builtin)) {
    if (std::string qa = QABaseURL(envName); !qa.empty()) return qa;
  }
  return normalizeBase(configured);
}

}  // namespace kx::config
