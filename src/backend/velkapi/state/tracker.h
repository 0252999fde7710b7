#pragma once
// Play-in presence: while a game runs, what the user plays is published to
// the maker's API so friends see it, and withdrawn when the run ends. One
// Tracker serves one game run; launch feeds it what it learns and the
// game's own log tells it about servers joined and worlds entered. Code
// that does not hold the tracker reaches the most recently started one
// through the SetActive* functions.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/velkapi/client.h"
#include "backend/velkapi/playin.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/task.h"

namespace kx::velkapi::state {

struct StartOptions {
  std::string OnlineMode;
  std::string Version;
  std::string GameDir;
  std::string ServerName;
  std::string CanConnect;
  std::optional<PlayInModpack> Modpack;
  std::string Status;
  std::optional<ConnectInfo> Connect;
};

// Requests within this time of each other make one publish.
inline constexpr std::chrono::seconds kDebounce{2};
// An identical payload, and a token refresh, at most this often.
inline constexpr std::chrono::seconds kRetryWindow{30};
inline constexpr std::chrono::milliseconds kLogPollInterval{750};
inline constexpr std::chrono::minutes kDefaultKeepalive{4};
inline constexpr size_t kLogLineLimit = size_t{2} << 20;

class Tracker : public std::enable_shared_from_this<Tracker> {
 public:
  ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Ends the run: the update task withdraws the presence and ends.
  void Stop();
  // Waits until the background tasks have ended (after Stop).
  void Wait();

  void RequestUpdate();
  void SetSession(std::string_view sessionID);
  void SetCanConnect(std::string_view canConnect);
  void SetStatus(std::string_view status);
  void SetConnectInfo(const std::optional<ConnectInfo>& info);
  void SetLocalGame(std::string_view serverName, std::string_view address, bool local);
  void ClearLocalGame();
  void SetMultiplayer(std::string_view serverName, std::string_view address);

  // One synchronisation: publish while in game, withdraw once out of it.
  Status syncOnce();
  Status updateOnce();
  Status clearOnce(const Context& ctx);

 private:
  friend Result<std::shared_ptr<Tracker>> Start(const Context& ctx, StartOptions o, const Clock& clock);
  explicit Tracker(const Clock& clock) : clock_(clock) {}

  bool inGameLocked() const;
  PlayInUpdateRequest payloadLocked() const;
  std::string signatureLocked() const;
  // A new launcher token for the one this tracker sent, shared with every
  // other caller in the process.
  Result<std::string> refreshToken();
  void fileRequest();
  void updateLoop(const Context& ctx);
  void watchMultiplayerFromLogs(const Context& ctx);

  const Clock& clock_;
  mutable std::mutex mu_;
  std::string baseURL_;
  std::string token_;
  std::optional<Client> client_;
  std::string onlineMod_;
  std::string version_;
  std::string serverName_;
  bool isLocalGame_ = false;
  std::string ip_;
  std::string sessionID_;
  std::string canConnect_;
  std::optional<PlayInModpack> modpack_;
  std::string status_;
  std::optional<ConnectInfo> connectInfo_;
  std::string gameDir_;
  std::optional<SteadyClock::time_point> lastSentAt_;
  std::optional<SteadyClock::time_point> lastAttemptAt_;
  std::string lastAttemptSig_;
  std::string lastSentSig_;
  std::optional<SteadyClock::time_point> lastRefresh_;

  // The update slot: one pending request, the time of the latest one, and
  // the way to wake the update task from its wait.
  std::mutex slotMu_;
  bool pending_ = false;
  SteadyClock::time_point requestedAt_{};
  std::optional<CancelFunc> wake_;

  Context ctx_;
  CancelFunc cancel_;

  std::unique_ptr<TaskGroup> tasks_;
};

// Starts a tracker, registers it as the active one and synchronises once.
Result<std::shared_ptr<Tracker>> Start(const Context& ctx, StartOptions o, const Clock& clock = SystemClock());

// The setters of the active tracker; false when none is registered.
bool SetActiveCanConnect(std::string_view canConnect);
bool SetActivePlayInStatus(std::string_view status);
bool SetActiveConnectInfo(const std::optional<ConnectInfo>& info);

// "waiting", "active", "full", "closed" or "error"; anything else "".
std::string normalizePlayInStatus(std::string_view s);
std::optional<ConnectInfo> cloneConnectInfo(const std::optional<ConnectInfo>& c);
// KESTROVA_PLAYIN_KEEPALIVE_MIN minutes when a positive whole number, else 4.
Duration playInKeepaliveInterval();

enum class LogVerdict { None, Server, Disconnected, WorldEntered };
struct LogScan {
  LogVerdict verdict = LogVerdict::None;
  std::string address;
  std::int64_t offset = 0;
};
// What the log lines written since offset say, the last telling line
// deciding; a log shorter than offset is read from its start.
LogScan scanLogForServer(const std::filesystem::path& file, std::int64_t offset);
bool isWorldEnterLine(std::string_view line);

}  // namespace kx::velkapi::state
