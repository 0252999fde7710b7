#pragma once
// The game session as the page sees it: the one game the launcher runs at a
// time. Launch requests are accepted, reused or refused here, each accepted
// launch runs on a task of its own, the launch's process events fold into
// one status record, a failed launch leaves a crash record, and a game
// that already runs can open relay join proxies into a friend's session.
// Play statistics and the server-list ping share the service's lock and
// window context.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/mine/install/vanilla/meta/manifest.h"
#include "backend/mine/lifecycle.h"
#include "backend/mine/playtargets/recorder.h"
#include "backend/mine/serverping/serverping.h"
#include "backend/mine/smartstart.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/events.h"
#include "core/json.h"

namespace kx::server::system {

struct MinecraftStatus {
  bool Running = false;
  std::string State;
  std::string JobID;
  std::int64_t PID = 0;
  std::string Profile;
  std::string Version;
  std::string PackID;
  std::string PackFingerprint;
  bool SecureRuntime = false;
  std::int64_t StartedAt = 0;
  // When the game first reported running: play time counts from here, so a
  // launch that installs first shows the player the time that is recorded.
  std::int64_t RunningAt = 0;
  std::int64_t LastExitAt = 0;
  std::string LastError;

  bool operator==(const MinecraftStatus&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using S = MinecraftStatus;
    return fields(field("running", &S::Running), field("state", &S::State), field("jobId", &S::JobID, omitempty),
                  field("pid", &S::PID, omitempty), field("profile", &S::Profile, omitempty),
                  field("version", &S::Version, omitempty), field("packId", &S::PackID, omitempty),
                  field("packFingerprint", &S::PackFingerprint, omitempty),
                  field("secureRuntime", &S::SecureRuntime, omitempty), field("startedAt", &S::StartedAt, omitempty),
                  field("runningAt", &S::RunningAt, omitempty), field("lastExitAt", &S::LastExitAt, omitempty), field("lastError", &S::LastError, omitempty));
  }
};
// The name the self-update's check has used.
using MinecraftStatusResponse = MinecraftStatus;

struct MinecraftCrashInfo {
  bool Available = false;
  std::string JobID;
  std::string Error;
  std::int64_t ExitCode = 0;
  std::string LogPath;
  std::string LogContent;
  std::string ConsoleLogPath;
  std::string CrashViewPath;
  bool DetailAvailable = false;
  std::string LogsDir;
  std::int64_t Timestamp = 0;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using C = MinecraftCrashInfo;
    return fields(field("available", &C::Available), field("jobId", &C::JobID, omitempty),
                  field("error", &C::Error, omitempty), field("exitCode", &C::ExitCode, omitempty),
                  field("logPath", &C::LogPath, omitempty), field("logContent", &C::LogContent, omitempty),
                  field("consoleLogPath", &C::ConsoleLogPath, omitempty),
                  field("crashViewPath", &C::CrashViewPath, omitempty),
                  field("detailAvailable", &C::DetailAvailable, omitempty), field("logsDir", &C::LogsDir, omitempty),
                  field("timestamp", &C::Timestamp, omitempty));
  }
};

// ---------------------------------------------------------- play statistics

struct PlayTargetStat {
  std::string Kind;
  std::string Key;
  std::string Name;
  std::int64_t Seconds = 0;
  std::int64_t Sessions = 0;
  std::int64_t LastPlayedAt = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using T = PlayTargetStat;
    return fields(field("kind", &T::Kind), field("key", &T::Key), field("name", &T::Name, omitempty),
                  field("seconds", &T::Seconds), field("sessions", &T::Sessions),
                  field("lastPlayedAt", &T::LastPlayedAt));
  }
};

struct PlayStatEntry {
  std::string Kind;
  std::string Key;
  std::int64_t Seconds = 0;
  std::int64_t Sessions = 0;
  std::int64_t LastPlayedAt = 0;
  std::string LastVersion;
  std::vector<PlayTargetStat> Targets;
  std::string LastTargetKind;
  std::string LastTargetKey;
  std::string LastTargetName;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using E = PlayStatEntry;
    return fields(field("kind", &E::Kind), field("key", &E::Key), field("seconds", &E::Seconds),
                  field("sessions", &E::Sessions), field("lastPlayedAt", &E::LastPlayedAt),
                  field("lastVersion", &E::LastVersion, omitempty), field("targets", &E::Targets, omitempty),
                  field("lastTargetKind", &E::LastTargetKind, omitempty),
                  field("lastTargetKey", &E::LastTargetKey, omitempty),
                  field("lastTargetName", &E::LastTargetName, omitempty));
  }
};

struct PlaySessionLog {
  std::int64_t At = 0;
  std::int64_t Seconds = 0;
  std::string Kind;
  std::string Key;
  std::string Version;
  std::vector<PlayTargetStat> Targets;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using L = PlaySessionLog;
    return fields(field("at", &L::At), field("seconds", &L::Seconds), field("kind", &L::Kind), field("key", &L::Key),
                  field("version", &L::Version, omitempty), field("targets", &L::Targets, omitempty));
  }
};

struct PlayStatsDTO {
  std::vector<PlayStatEntry> Entries;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("entries", &PlayStatsDTO::Entries, nullempty));
  }
};

struct PlayHistoryDTO {
  std::vector<PlaySessionLog> Entries;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("entries", &PlayHistoryDTO::Entries));
  }
};

inline constexpr std::string_view kPlayStatsKey = "stats.play.v1";
inline constexpr std::string_view kPlayLogKey = "stats.playlog.v1";
inline constexpr size_t kMaxPlayStatRows = 100;
inline constexpr size_t kMaxPlayLogRows = 200;
inline constexpr size_t kMaxPlayTargets = 40;

struct MinecraftServerPingRequest {
  std::string Address;
  std::int64_t TimeoutMs = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = MinecraftServerPingRequest;
    return fields(field("address", &R::Address), field("timeoutMs", &R::TimeoutMs, omitempty));
  }
};

// A piece of the game's console log (its captured output, secrets already
// masked) for a page that follows it: the text from From up to Next, which
// the page asks for next; a Path other than the last one read is a new
// session's log.
struct MinecraftConsoleChunk {
  std::string Path;
  std::int64_t From = 0;
  std::int64_t Next = 0;
  std::string Text;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using C = MinecraftConsoleChunk;
    return fields(field("path", &C::Path), field("from", &C::From), field("next", &C::Next), field("text", &C::Text));
  }
};

// The most of the console log one call gives; a follower further behind
// gets the last part.
inline constexpr std::int64_t kConsoleChunkLimit = 256 * 1024;

// -------------------------------------------------------------- the service

// What the service reaches outside itself; tests replace parts.
struct Options {
  // Page events; empty: none are delivered.
  EmitFn emit;
  // Time of statuses, crash records and play statistics.
  const Clock* clock = nullptr;
  // Runs one accepted launch to its end; empty: the request's RunContext.
  std::function<Status(const Context&, mine::StartData)> run;
  // Opens a join proxy for the running game; empty:
  // StartRelayJoinProxyForRunningClient.
  std::function<Result<mine::RelayJoinProxyHandle>(const Context&, const mine::StartData&)> relayJoin;
  // The pack store's fingerprint of a pack, trimmed; empty when unknown.
  // Empty: the store installed in the launch (mine::localPackFingerprint).
  std::function<std::string(std::string_view packID)> localPackFingerprint;
  // The play targets recorded since the last call; empty: the recorder's.
  std::function<std::vector<mine::playtargets::Segment>()> consumeTargets;
  // Where the version catalog comes from (Mojang's hosts unless replaced).
  mine::install::vanilla::meta::Options manifest;
};

class Service {
 public:
  explicit Service(Options opts = {});
  // Takes the observer down again when it is still installed, and waits
  // for a launch task in progress.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Keeps the window context and installs the launch's process observer.
  void Startup(const Context& ctx);
  Context WindowContext() const;

  Result<std::string> SmartStartAsync(const mine::StartData& req);
  bool CancelMinecraft();
  server::system::MinecraftStatus MinecraftStatus() const;
  server::system::MinecraftCrashInfo MinecraftCrashInfo() const;
  Result<std::string> MinecraftCrashDetails() const;
  Result<std::string> CreateMinecraftDiagnosticArchive() const;
  Status OpenMinecraftLogsDir() const;
  // The console log of the running or last game from a byte offset: whole
  // lines only; an offset past the file's end (another session's) reads
  // from its start.
  Result<MinecraftConsoleChunk> MinecraftConsoleLog(std::int64_t from) const;
  bool SetCurrentCanConnect(const std::string& value) const;
  Result<std::vector<std::string>> ListInstalledVersions() const;
  Result<std::vector<std::string>> ListAllMinecraftVersions(bool includeAll) const;
  Result<PlayStatsDTO> PlayStats() const;
  Result<PlayHistoryDTO> PlayHistory() const;
  Result<mine::serverping::Result> PingMinecraftServer(const MinecraftServerPingRequest& req) const;

  // The launch's process observer.
  void observeMineProcess(const mine::ProcessStateEvent& ev);
  // Records one ended launch's play time.
  void finishPlaySession(const mine::StartData& req);

 private:
  const Clock& clock() const { return opts_.clock ? *opts_.clock : SystemClock(); }
  std::int64_t nowUnix() const;
  void emit(const std::string& event, const std::string& payload) const;
  bool hasWindowLocked() const { return started_; }
  Result<std::string> handleExistingMinecraftLocked(std::unique_lock<std::shared_mutex>& lk,
                                                    const mine::StartData& req);
  bool sameMinecraftLaunch(const mine::StartData& req) const;
  Result<std::string> startRelayForRunningMinecraft(const mine::StartData& req);
  void stopAllRelayForRunningMinecraft();
  void runLaunch(std::string jobID, Context ctx, mine::StartData req);
  struct MinecraftCrashInfo buildCrashInfo(const std::string& jobID, const Error& err) const;

  Options opts_;
  Context ctx_;
  bool started_ = false;
  bool observing_ = false;
  mutable std::shared_mutex mu_;
  server::system::MinecraftStatus mc_;
  struct MinecraftCrashInfo crash_;
  CancelFunc launchCancel_;
  bool hasCancel_ = false;
  std::map<std::string, mine::StopFunc> relayStops_;
  SteadyClock::time_point runningSince_{};
  mutable std::mutex tasksMu_;
  std::vector<std::thread> tasks_;

 public:
  // Launch threads not joined yet (tests look at it).
  size_t launchThreadsHeld() const;
};

std::unique_ptr<Service> New(EmitFn emit = {});

// ------------------------------------------------------------ internal

// "mc-" / "relay-" ids are made of these 32 digits.
std::string newJobID();
std::string extractMinecraftLogPath(std::string_view text);
std::string readTextFileLimited(std::string_view path, std::int64_t limit);
// The page's time-out: 5 s for none, at most 30 s.
Duration pingTimeout(std::int64_t timeoutMs);
// The server a launch joins for the statistics; empty for none or this
// machine.
std::string launchServerAddress(const mine::StartData& req);
struct aggregatedTargets {
  std::vector<PlayTargetStat> targets;
  std::optional<PlayTargetStat> last;
};
aggregatedTargets aggregateSessionTargets(const std::vector<mine::playtargets::Segment>& segments, std::int64_t now);
void applyPlayTargets(PlayStatEntry& row, const std::vector<PlayTargetStat>& targets,
                      const std::optional<PlayTargetStat>& last);

}  // namespace kx::server::system
