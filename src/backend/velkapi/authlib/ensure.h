#pragma once
// The working copy of the authlib-injector agent: "authlib.jar" beside a
// state file "authlib.jar.state.json", kept present (the carried copy
// replaces a missing, damaged or older one) and current (a newer agent the
// API server offers is fetched, verified and put in place at most once a
// day, or once an hour after a failed check).
//
// An offered update is taken only with a SHA-256 and a size announced, and
// only from an https base or from plain http on a loopback host: the agent
// runs inside every game of a maker-service account, so a jar that cannot
// be pinned to the server's description is never put in place.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "backend/velkapi/authlib/embedded.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace kx::velkapi::authlib {

// The state file's record, keys in file order.
struct state {
  std::string Version;
  std::string SHA256;
  std::int64_t Size = 0;
  std::int64_t MTime = 0;  // Unix nanoseconds
  std::string Source;
  std::int64_t CheckedAt = 0;  // Unix seconds; 0 = never
  bool CheckOK = false;
  std::string ServerVersion;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using S = state;
    return fields(field("version", &S::Version), field("sha256", &S::SHA256), field("size", &S::Size),
                  field("mtime_unix_nano", &S::MTime), field("source", &S::Source),
                  field("checked_at", &S::CheckedAt), field("check_ok", &S::CheckOK),
                  field("server_version", &S::ServerVersion, omitempty));
  }

  bool checkDue(WallTime now) const;
  void rememberJar(const std::string& path, const std::string& version, std::int64_t size,
                   const std::string& sha256, const std::string& source);
};

// The server's description of the agent it offers.
struct serverInfo {
  std::string Name;
  std::string Version;
  std::int64_t Size = 0;
  std::string SHA256;
  std::string Path;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using S = serverInfo;
    return fields(field("name", &S::Name), field("version", &S::Version), field("size", &S::Size),
                  field("sha256", &S::SHA256), field("path", &S::Path));
  }
};

// Limits of the two requests; tests shrink them.
struct Timings {
  std::chrono::nanoseconds infoTimeout = std::chrono::seconds(3);
  std::chrono::nanoseconds downloadTimeout = std::chrono::seconds(120);
};
Timings SetTimings(Timings t);

// The clock of the due test and of CheckedAt (nullptr: the system clock);
// returns the previous one.
const Clock* SetClock(const Clock* c);

// Makes sure the working copy at jarPath exists and is current; returns
// the description of the copy now in place. Serialised process-wide.
Result<Info> EnsureJar(const Context& ctx, std::string_view jarPath, std::string_view apiBaseURL);

// Time of the last server check (local, whole seconds) and whether it
// succeeded; zero time and false when none is recorded.
std::pair<WallTime, bool> LastCheck(std::string_view jarPath);

// ------------------------------------------------------------ internal

inline constexpr std::int64_t kMaxJarBytes = std::int64_t{16} << 20;

std::string statePath(std::string_view jarPath);
state loadState(const std::string& jarPath);
void saveState(const std::string& jarPath, const state& st);
Status writeAtomic(const std::string& path, std::string_view data);
Result<serverInfo> queryServerInfo(const Context& ctx, std::string_view base);
Result<Info> downloadVerified(const Context& ctx, std::string_view url, const std::string& path,
                              const serverInfo& si);
// The base may carry an update: https, or http to a loopback host.
bool updateChannelTrusted(std::string_view url);

}  // namespace kx::velkapi::authlib
