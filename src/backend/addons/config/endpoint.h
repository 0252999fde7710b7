#pragma once
// Which base URL of the maker's API server is in use. Two bases are
// configured, one per zone; a selection dials each in key order and keeps
// the first that connects. Every client of the maker's services takes its
// base URL (and, through the zone, the hosts of the other services) from
// here.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace kx::net {
class Conn;
}

namespace kx::config {

// The maker's two registrable domains. The main zone holds the API host of
// key "0"; the API host of key "1" is the second zone's domain itself.
inline constexpr std::string_view kMainZone = "kestrova.ru";
inline constexpr std::string_view kSecondZone = "velkapi.net";
inline constexpr std::string_view kMainAPIBase = "https://api.kestrova.ru";
inline constexpr std::string_view kSecondAPIBase = "https://velkapi.net";

struct EndpointPingResult {
  std::string Key;
  std::string URL;
  std::chrono::nanoseconds Latency{0};
  std::optional<Error> Err;
};

using DialFunc = std::function<Result<std::shared_ptr<net::Conn>>(const Context& ctx, std::string_view network,
                                                                   std::string_view address)>;

struct EndpointOptions {
  // The table at start: key -> base URL.
  std::map<std::string, std::string> bases{{"0", std::string(kMainAPIBase)}, {"1", std::string(kSecondAPIBase)}};
  std::string mainZone{kMainZone};
  std::string secondZone{kSecondZone};
  // Served when neither a selection nor the table gives a base.
  std::string builtinBase{kMainAPIBase};
  // Limit on one connection test.
  std::chrono::nanoseconds dialTimeout = std::chrono::seconds(2);
  // nullptr: net::Dial.
  DialFunc dial;
};

// The table, the current selection and the catalog override. One instance
// serves the process (DefaultEndpoints()); tests build their own.
class EndpointRegistry {
 public:
  explicit EndpointRegistry(EndpointOptions opts = {});

  std::string GetEndpoint() const;
  std::string GetYggdrasilEndpoint() const;
  // Copy of the table.
  std::map<std::string, std::string> Endpoints() const;
  // The table's keys, numeric keys by number.
  std::vector<std::string> orderedEndpointKeys() const;

  Result<std::chrono::nanoseconds> PingDomain(const Context& ctx, std::string_view url) const;
  Result<std::chrono::nanoseconds> PingEndpoint(const Context& ctx) const;

  struct Selection {
    std::vector<EndpointPingResult> results;
    std::string selected;  // empty when no base connected
  };
  Selection AutoSelectEndpoint(const Context& ctx);

  std::string PreferredZone() const;
  std::string ZoneHost(std::string_view label) const;
  std::string GetMonitoringEndpoint() const;
  std::vector<std::string> GetMonitoringEndpoints() const;

  // QA mode only: KESTROVA_MONITORING_URL and VELKAPI_URL from the
  // environment. Runs once at process start.
  void ApplyQAOverrides();

  const EndpointOptions& options() const { return opts_; }

 private:
  std::string current() const;

  EndpointOptions opts_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> table_;
  std::string current_;
  std::string catalogOverride_;
};

// The process-wide registry.
EndpointRegistry& DefaultEndpoints();

// Package-level forms over DefaultEndpoints().
std::string GetEndpoint();
std::string GetYggdrasilEndpoint();
std::map<std::string, std::string> Endpoints();
Result<std::chrono::nanoseconds> PingDomain(const Context& ctx, std::string_view url);
Result<std::chrono::nanoseconds> PingEndpoint(const Context& ctx);
EndpointRegistry::Selection AutoSelectEndpoint(const Context& ctx);
std::string PreferredZone();
std::string ZoneHost(std::string_view label);
std::string GetMonitoringEndpoint();
std::vector<std::string> GetMonitoringEndpoints();
void ApplyQAOverrides();

// QA mode only: the base URL the named variable gives (trimmed, without a
// trailing "/") when it is an absolute URL with a host; empty otherwise.
// Read on every call, so a client made at any time sees it.
std::string QABaseURL(const char* envName);
// The base a client is configured with, unless it is still the built-in
// one and QA mode names another under envName; without a trailing "/".
// A base a caller chose itself is kept.
std::string QABaseOr(std::string_view configured, std::string_view builtin, const char* envName);

// Key order of the table: two keys that both read as non-negative decimal
// integers compare by number, any other pair as text.
bool endpointKeyLess(std::string_view a, std::string_view b);

}  // namespace kx::config
