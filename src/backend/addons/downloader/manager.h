#pragma once
// The process-wide download manager: a bounded queue of file downloads
// served by a fixed pool of workers, a table of task records keyed by target
// path, running totals of the current batch, nested download sessions,
// change events for subscribers and a once-a-second speed meter.
// Every public call of a Manager is safe from any thread at once; Stop and
// CancelAllAndClear wait for the workers to finish.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "backend/addons/downloader/event_stream.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace kx::http {
class Client;
class Transport;
}  // namespace kx::http

namespace kx::downloader {

// Labels a task for the downloads view; the manager stores it and never
// reads it.
struct TaskContext {
  std::string Kind;
  std::string Title;
  std::string Detail;
  std::string Version;
  std::string PackID;

  bool operator==(const TaskContext&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("kind", &TaskContext::Kind, omitempty), field("title", &TaskContext::Title, omitempty),
                  field("detail", &TaskContext::Detail, omitempty),
                  field("version", &TaskContext::Version, omitempty),
                  field("packId", &TaskContext::PackID, omitempty));
  }
};

// One file to fetch. Headers and FallbackURLs never leave the process.
struct DownloadTask {
  std::string URL;
  std::string Path;
  std::string HashType;  // "md5", "sha1", "sha256"; empty: SHA-1 when Hash is set
  std::string Hash;      // hexadecimal; empty: no digest test
  std::int64_t Size = 0; // feeds the progress totals only
  std::map<std::string, std::string> Headers;
  std::vector<std::string> FallbackURLs;
  std::optional<TaskContext> Context;

  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("URL", &DownloadTask::URL), field("Path", &DownloadTask::Path),
                  field("HashType", &DownloadTask::HashType), field("Hash", &DownloadTask::Hash),
                  field("Size", &DownloadTask::Size), field("context", &DownloadTask::Context, omitempty));
  }
};

inline constexpr std::string_view kStatusUnknown = "unknown";
inline constexpr std::string_view kStatusQueued = "queued";
inline constexpr std::string_view kStatusDownloading = "downloading";
inline constexpr std::string_view kStatusDone = "done";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusCanceled = "canceled";

// A copy of one task record.
struct TaskSnapshot {
  DownloadTask Task;
  std::string Status;
  std::int64_t BytesDone = 0;
  std::int64_t BytesTotal = 0;
  std::int64_t SpeedBps = 0;
  std::string Error;
  std::int64_t UpdatedAt = 0;  // Unix milliseconds

  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("Task", &TaskSnapshot::Task), field("Status", &TaskSnapshot::Status),
                  field("BytesDone", &TaskSnapshot::BytesDone), field("BytesTotal", &TaskSnapshot::BytesTotal),
                  field("SpeedBps", &TaskSnapshot::SpeedBps), field("Error", &TaskSnapshot::Error),
                  field("UpdatedAt", &TaskSnapshot::UpdatedAt));
  }
};

// Totals of the current batch.
struct DownloaderStats {
  std::int64_t BytesDone = 0;
  std::int64_t BytesKnown = 0;
  std::int64_t SpeedBytesPerS = 0;
  std::int64_t ActiveDownloads = 0;
  std::int64_t Queued = 0;
  std::int64_t Completed = 0;
  std::int64_t Failed = 0;

  bool operator==(const DownloaderStats&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("BytesDone", &DownloaderStats::BytesDone),
                  field("BytesKnown", &DownloaderStats::BytesKnown),
                  field("SpeedBytesPerS", &DownloaderStats::SpeedBytesPerS),
                  field("ActiveDownloads", &DownloaderStats::ActiveDownloads),
                  field("Queued", &DownloaderStats::Queued), field("Completed", &DownloaderStats::Completed),
                  field("Failed", &DownloaderStats::Failed));
  }
};

// The totals as Go's %+v prints them: "{BytesDone:1 BytesKnown:2 ...}".
std::string StatsText(const DownloaderStats& s);

// Every duration the manager and the transfer use; tests shrink them.
struct Timings {
  // Back-off between tries: base doubled per try, capped, plus a spread.
  Duration retryBase = std::chrono::milliseconds(500);
  Duration retryCap = std::chrono::seconds(10);
  Duration retrySpread = std::chrono::milliseconds(250);
  // Whole try: request, reply and copy.
  Duration tryLimit = std::chrono::seconds(600);
  // Reply headers must arrive this soon after the request was sent.
  Duration responseHeaderTimeout = std::chrono::seconds(60);
  // Progress events of one try come at most this often.
  Duration progressEvery = std::chrono::milliseconds(500);
  // The speed meter's tick.
  Duration speedTick = std::chrono::seconds(1);
  // Shortest wait between attempts to put a file in place.
  Duration renameMinWait = std::chrono::milliseconds(100);
  // Bounds of the stall watcher's tick (a tenth of the stall time-out).
  Duration stallTickMin = std::chrono::milliseconds(100);
  Duration stallTickMax = std::chrono::seconds(1);
};

inline constexpr int kDefaultThreads = 10;
inline constexpr size_t kDefaultQueueCapacity = 20000;
inline constexpr Duration kDefaultStallTimeout = std::chrono::seconds(15);

struct ManagerOptions {
  int threads = kDefaultThreads;
  size_t queueCapacity = kDefaultQueueCapacity;
  Timings timings;
  // Wall time for record stamps and events; nullptr: the system clock.
  const Clock* clock = nullptr;
  // nullptr: the manager's own connection pool over libcurl.
  std::shared_ptr<http::Transport> transport;
};

// "download stalled": the cause of every stall error.
const Error& ErrDownloadStalled();
// "no download manager given": an installer called without the manager its
// caller was to hand down.
const Error& ErrNoManager();

// KESTROVA_DOWNLOAD_STALL_TIMEOUT when it is a positive duration, else 15s.
Duration StallTimeoutFromEnv();

class Manager {
 public:
  explicit Manager(ManagerOptions opts = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts the workers and the speed meter unless already running.
  void Start();
  // Ends the run and waits for the workers; queued tasks stay queued.
  void Stop();
  bool Running() const { return running_.load(); }

  Status Enqueue(DownloadTask task);
  Status EnqueueAll(std::vector<DownloadTask> tasks);

  void BeginSession(bool reset);
  void EndSession();
  int SessionDepth() const;

  void AddPlannedBytes(std::int64_t n);

  // Cancels everything, deletes the batch's files and leaves the manager
  // stopped.
  Status CancelAllAndClear();
  // Cancels the one task of this path, queued or running; its record ends
  // "canceled" and the file is not placed. Nothing for a path without a
  // task in flight.
  void Cancel(std::string_view path);

  DownloaderStats Stats() const;
  // The record of exactly this path (no trimming).
  std::optional<downloader::TaskSnapshot> TaskSnapshot(std::string_view path) const;
  // Just the status of this path's record, without copying it.
  std::optional<std::string_view> TaskStatus(std::string_view path) const;
  // Every record, in the order the paths were first queued in this batch.
  std::vector<downloader::TaskSnapshot> Snapshots() const;
  // Records whose status and update time (Unix ms) pass keep, at most max
  // of them (0: all); the test runs on the record's atomics, so nothing is
  // copied for the others.
  using SnapshotFilter = std::function<bool(std::string_view status, std::int64_t updatedAtMs)>;
  std::vector<downloader::TaskSnapshot> SnapshotsWhere(const SnapshotFilter& keep, size_t max = 0) const;

  // A stream of change events and the function that ends the subscription.
  std::pair<std::shared_ptr<EventStream>, std::function<void()>> Subscribe(int buffer);
  void NotifyResync();

  // A count that grows whenever a task ends (done, failed or canceled) or
  // the batch's records are dropped, so that waiters need not poll to
  // notice the end of a download.
  std::uint64_t ChangeCount() const;
  // Blocks until the count passes seen, the context ends or limit passes;
  // false only when the context has ended.
  bool WaitForChange(const Context& ctx, std::uint64_t seen, Duration limit) const;

  void LockQueue(bool locked) { locked_.store(locked); }
  bool QueueLocked() const { return locked_.load(); }

  void SetStallTimeout(Duration d);
  Duration StallTimeout() const;

  const Timings& timings() const { return timings_; }
  const Clock& clock() const { return *clock_; }

 private:
  struct BatchCounts;
  struct taskState;
  struct StallProbe;
  class TaskQueue;

  // enqueue
  Status enqueueOne(DownloadTask task, bool events, bool mayDropBatch);
  bool hasPendingLocked() const;
  void resetBatchLocked();
  std::shared_ptr<taskState> prepareTaskStateLocked(const DownloadTask& task);
  std::shared_ptr<taskState> getOrCreateState(const DownloadTask& task);
  std::shared_ptr<taskState> findState(std::string_view path) const;
  void rememberFile(const std::string& path);

  // records
  void setStatus(taskState& ts, int code);
  void touch(taskState& ts);
  void setError(taskState& ts, std::string text);
  std::string errorOf(const taskState& ts) const;
  downloader::TaskSnapshot snapshotOf(const taskState& ts) const;
  void markCanceled(taskState& ts);

  // events
  void emit(const Event& ev);
  void emitChanged(std::string_view path);
  void emitResync();

  // run
  void worker(Context run);
  void speedMeter(Context run);
  void stallWatcher(Context run);
  void joinRun();

  // transfer (transfer.cpp)
  void downloadOne(const Context& run, DownloadTask task);
  Status downloadAttempt(const Context& tryCtx, taskState& ts, const DownloadTask& task, const std::string& url,
                         int fd, const std::string& tmp);
  Status renameReplaceWithRetry(const Context& run, const std::string& tmp, const std::string& target);
  void resetForRetry(taskState& ts);
  void failTask(taskState& ts, const std::string& path, std::string text);
  std::mutex& lockForPath(const std::string& path);
  Duration retryDelay(int attempt) const;
  std::shared_ptr<StallProbe> watchStalls(CancelFunc cancel);
  void unwatchStalls(const std::shared_ptr<StallProbe>& probe);

  std::int64_t nowNanos() const;

  const int threads_;
  const Timings timings_;
  const Clock* clock_;
  std::unique_ptr<TaskQueue> queue_;
  std::unique_ptr<http::Client> httpClient_;
  std::atomic<std::int64_t> stallTimeout_;
  std::atomic<bool> locked_{false};

  // Shared with the functions that end subscriptions, which may outlive
  // the manager.
  struct Subscribers;
  std::shared_ptr<Subscribers> subs_;
  std::atomic<std::uint64_t> subID_{0};
  std::atomic<bool> overflow_{false};

  std::mutex startMu_;
  std::atomic<bool> running_{false};
  std::optional<std::pair<Context, CancelFunc>> run_;
  Context::Registration runWake_;
  std::vector<std::thread> runThreads_;

  std::atomic<std::int64_t> totalBytesDone_{0};
  std::atomic<std::int64_t> totalBytesKnown_{0};
  std::atomic<std::int64_t> plannedBytes_{0};
  std::atomic<std::int64_t> speedBps_{0};

  // The table: records by path, and the same records in the order their
  // paths joined the batch (what Snapshots lists).
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<taskState>> tasks_;
  std::vector<std::shared_ptr<taskState>> order_;
  std::shared_ptr<BatchCounts> counts_;
  // Files the batch created; its own lock keeps the per-try bookkeeping
  // off the table lock.
  std::mutex createdMu_;
  std::unordered_set<std::string> created_;

  std::atomic<std::int64_t> completed_{0};
  std::atomic<std::int64_t> failed_{0};

  std::mutex pathLocksMu_;
  // Held while a worker makes the file a try writes into (see downloadOne).
  std::mutex createMu_;
  std::unordered_map<std::string, std::unique_ptr<std::mutex>> pathLocks_;

  mutable std::mutex sessionMu_;
  int sessionDepth_ = 0;

  std::mutex stallMu_;
  std::vector<std::shared_ptr<StallProbe>> stallProbes_;

  // The change count and the waiters on it. The lock is a leaf: nothing else
  // is taken while it is held.
  void noteChange();
  mutable std::mutex changeMu_;
  mutable std::condition_variable changeCv_;
  std::uint64_t changes_ = 0;
};

// The process-wide instance: 10 workers, a queue of 20000. Only the places
// a request starts ask for it; everything below them is handed a Manager&.
Manager& Default();

// Byte text: "0B", "512B", "1.50KiB", ... "2.00EiB".
std::string fmtBytes(std::int64_t n);
// Whole seconds (half up): "59s", "1m05s", "2h03m".
std::string fmtDuration(Duration d);

}  // namespace kx::downloader
