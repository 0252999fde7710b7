#pragma once
// The page service "downloads": snapshots of the process-wide download
// queue, polling and push jobs that keep the page informed through events,
// and cancel-all.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/addons/downloader/manager.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/events.h"
#include "core/json.h"
#include "core/task.h"

namespace kx::server::downloads {

using downloader::DownloaderStats;
using downloader::TaskContext;
using downloader::TaskSnapshot;

struct SnapshotResponse {
  DownloaderStats Stats;
  std::vector<TaskSnapshot> Tasks;  // always a list

  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("stats", &SnapshotResponse::Stats), field("tasks", &SnapshotResponse::Tasks));
  }
};

inline constexpr std::string_view kEventTick = "download:tick";
inline constexpr std::string_view kEventInit = "download:init";
inline constexpr std::string_view kEventUpdate = "download:update";
inline constexpr std::string_view kEventResync = "download:resync";

struct ServiceOptions {
  // "now" for what counts as just finished; nullptr: the system clock.
  const Clock* clock = nullptr;
  // Periods used when the page asks for 0 or less.
  Duration defaultPollPeriod = std::chrono::milliseconds(500);
  Duration defaultPushPeriod = std::chrono::milliseconds(200);
};

// A finished task stays worth showing this long (Unix milliseconds).
inline constexpr std::int64_t kRecentDoneMs = 4000;
// The push job's subscription buffer.
inline constexpr int kPushBuffer = 8192;

class Service {
 public:
  // The page's view of the manager the window's process hands in.
  explicit Service(downloader::Manager& manager, ServiceOptions opts = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Where page events go; the shell installs the window's emitter.
  void SetEmitter(EmitFn emit);

  // Keeps the window context.
  void Startup(const Context& ctx);

  Result<SnapshotResponse> GetSnapshot(int limit);
  // The batch's failed tasks with their errors, which snapshots leave out:
  // the page reads them when the totals count a failure it has not seen.
  Result<SnapshotResponse> GetFailed(int limit);
  // A polling job: a full snapshot every period. Returns its id.
  Result<std::string> Start(int periodMs, int limit);
  // A push job: a full snapshot, then updates driven by the manager's
  // events. Returns its id.
  Result<std::string> StartPush(int periodMs, int limit);
  // Ends a job; false when the id is not (or no longer) registered.
  bool Stop(const std::string& id);
  Status CancelAll();

  // Jobs currently registered (tests).
  size_t JobCount() const;
  // Job threads not yet ended: a stopped job may still be finishing a tick
  // (tests wait for this to reach 0 before they expect silence).
  size_t RunningJobs() const { return static_cast<size_t>(running_.load()); }

 private:
  SnapshotResponse snapshot(int limit) const;
  // The interesting tasks, only the first limit of them when limit > 0.
  std::vector<TaskSnapshot> interesting(int limit) const;
  std::vector<TaskSnapshot> tasksForUpdate(const std::vector<std::string>& changed, int limit) const;
  void emit(std::string_view event, std::string payload) const;
  Duration period(int periodMs, Duration fallback) const;
  std::pair<std::string, Context> registerJob(std::string_view prefix);
  void unregisterJob(const std::string& id);
  void pollJob(const std::string& id, const Context& ctx, Duration period, int limit);
  void pushJob(const std::string& id, const Context& ctx, Duration period, int limit,
               std::shared_ptr<downloader::EventStream> events, std::function<void()> unsubscribe);

  downloader::Manager& m_;
  const Clock& clock_;
  const ServiceOptions opts_;

  mutable std::mutex mu_;
  std::optional<Context> windowCtx_;
  std::map<std::string, CancelFunc> jobs_;
  EmitFn emit_;
  std::atomic<int> running_{0};

  TaskGroup tasks_;
};

// Queued and downloading tasks, and those finished at most 4 s before now.
std::vector<TaskSnapshot> keepInteresting(const std::vector<TaskSnapshot>& all, std::int64_t nowMs);
bool isInteresting(std::string_view status, std::int64_t updatedAtMs, std::int64_t nowMs);
// The label of a task that has none, from its target path.
TaskContext inferContext(std::string_view path);
// "<prefix>" followed by 32 lowercase hexadecimal characters of secure
// random bytes.
std::string newJobID(std::string_view prefix);

}  // namespace kx::server::downloads
