#pragma once
// Internal to the downloader package: the task record, the queue and the
// helpers that the manager and the transfer share.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "backend/addons/downloader/manager.h"

namespace kx::downloader {

enum StatusCode : std::int32_t {
  kCodeUnknown = 0,
  kCodeQueued = 1,
  kCodeDownloading = 2,
  kCodeDone = 3,
  kCodeFailed = 4,
  kCodeCanceled = 5,
};

std::string_view statusText(std::int32_t code);

// Records per status of one batch, so that the totals and the "is anything
// still pending" test never walk the table. Records keep the counts of the
// batch they were made in; a dropped batch takes its counts with it.
struct Manager::BatchCounts {
  std::array<std::atomic<std::int64_t>, 6> n{};
  void add(std::int32_t code, std::int64_t d) {
    if (code >= 0 && code < static_cast<std::int32_t>(n.size())) n[code].fetch_add(d, std::memory_order_relaxed);
  }
  std::int64_t get(std::int32_t code) const { return n[code].load(std::memory_order_relaxed); }
};

struct Manager::taskState {
  std::string path;  // the table key (trimmed)
  std::shared_ptr<BatchCounts> counts;

  mutable std::shared_mutex taskMu;
  DownloadTask task;
  // Under taskMu: ends the running download of this path; a Cancel that
  // finds none marks the queued task, which then never starts.
  CancelFunc cancel;
  bool cancelRequested = false;

  std::atomic<std::int32_t> status{kCodeUnknown};
  std::atomic<std::int64_t> doneBytes{0};
  std::atomic<std::int64_t> totalBytes{0};
  std::atomic<std::int64_t> speedBps{0};
  std::atomic<std::int64_t> updatedAt{0};  // Unix nanoseconds

  mutable std::shared_mutex errMu;
  std::string err;
};

struct Manager::Subscribers {
  std::shared_mutex mu;
  std::unordered_map<std::uint64_t, std::shared_ptr<EventStream>> streams;
};

// One reply body watched for silence.
struct Manager::StallProbe {
  Duration timeout{0};
  std::atomic<std::int64_t> lastAct{0};  // steady nanoseconds of the last read with bytes
  std::atomic<bool> stalled{false};
  CancelFunc cancel;
  std::mutex mu;
  std::optional<Error> cause;
};

// Bounded first-in-first-out queue of tasks. Pushing never waits.
class Manager::TaskQueue {
 public:
  explicit TaskQueue(size_t capacity) : cap_(capacity) {}

  bool TryPush(DownloadTask&& t) {
    {
      std::lock_guard lk(mu_);
      if (q_.size() >= cap_) return false;
      q_.push_back(std::move(t));
    }
    cv_.notify_one();
    return true;
  }

  std::optional<DownloadTask> TryPop() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    DownloadTask t = std::move(q_.front());
    q_.pop_front();
    return t;
  }

  // Waits for a task or for the end of the run (nullopt).
  std::optional<DownloadTask> Pop(const Context& run) {
    std::unique_lock lk(mu_);
    for (;;) {
      if (run.Done()) return std::nullopt;
      if (!q_.empty()) {
        DownloadTask t = std::move(q_.front());
        q_.pop_front();
        return t;
      }
      cv_.wait(lk);
    }
  }

  void WakeAll() {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }

  size_t Len() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<DownloadTask> q_;
};

}  // namespace kx::downloader
