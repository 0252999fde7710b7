#include "backend/addons/downloader/manager.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "backend/addons/downloader/manager_internal.h"
#include "backend/addons/downloader/trace.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/strings.h"
#include "platform/http/client.h"
#include "platform/http/curl_transport.h"

namespace kx::downloader {

using namespace std::chrono_literals;

std::string_view statusText(std::int32_t code) {
  switch (code) {
    case kCodeQueued: return kStatusQueued;
    case kCodeDownloading: return kStatusDownloading;
    case kCodeDone: return kStatusDone;
    case kCodeFailed: return kStatusFailed;
    case kCodeCanceled: return kStatusCanceled;
    default: return kStatusUnknown;
  }
}

std::string StatsText(const DownloaderStats& s) {
  return Sprintf("{BytesDone:%d BytesKnown:%d SpeedBytesPerS:%d ActiveDownloads:%d Queued:%d Completed:%d Failed:%d}",
                 s.BytesDone, s.BytesKnown, s.SpeedBytesPerS, s.ActiveDownloads, s.Queued, s.Completed, s.Failed);
}

std::string fmtBytes(std::int64_t n) {
  if (n <= 0) return "0B";
  if (n < 1024) return Sprintf("%dB", n);
  static constexpr const char* units[] = {"K", "M", "G", "T", "P", "E"};
  double v = static_cast<double>(n);
  int i = -1;
  while (i < 5 && v >= 1024) {
    v /= 1024;
    ++i;
  }
  return Sprintf("%.2f%siB", v, units[i]);
}

std::string fmtDuration(Duration d) {
  if (d < Duration::zero()) d = Duration::zero();
  const std::int64_t ns = d.count();
  std::int64_t secs = ns / 1'000'000'000;
  if (ns % 1'000'000'000 >= 500'000'000) ++secs;
  if (secs < 60) return Sprintf("%ds", secs);
  if (secs < 3600) return Sprintf("%dm%02ds", secs / 60, secs % 60);
  return Sprintf("%dh%02dm", secs / 3600, (secs % 3600) / 60);
}

const Error& ErrDownloadStalled() {
  static const Error& e = *new Error(Sentinel("download stalled"));  // never destroyed: usable at exit
  return e;
}

const Error& ErrNoManager() {
  static const Error& e = *new Error(Sentinel("no download manager given"));  // never destroyed: usable at exit
  return e;
}

namespace {

// Go's time.ParseDuration for what the stall setting accepts: one or more
// decimal numbers, each with a unit (ns, us, µs, ms, s, m, h).
std::optional<Duration> parseDuration(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s.front() == '+' || s.front() == '-') {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration::zero();
  if (s.empty()) return std::nullopt;
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    bool digits = false;
    long double v = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      v = v * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        v += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        digits = true;
      }
    }
    if (!digits) return std::nullopt;
    size_t u = i;
    while (u < s.size() && !std::isdigit(static_cast<unsigned char>(s[u])) && s[u] != '.') ++u;
    std::string_view unit = s.substr(i, u - i);
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else return std::nullopt;
    total += v * mult;
    if (total > 9.2e18L) return std::nullopt;
    s.remove_prefix(u);
  }
  auto ns = static_cast<std::int64_t>(total);
  return Duration(neg ? -ns : ns);
}

}  // namespace

Duration StallTimeoutFromEnv() {
  const char* v = std::getenv("KESTROVA_DOWNLOAD_STALL_TIMEOUT");
  if (v) {
    if (auto d = parseDuration(strings::TrimSpace(v)); d && *d > Duration::zero()) return *d;
  }
  return kDefaultStallTimeout;
}

// ---------------------------------------------------------------- lifecycle

Manager::Manager(ManagerOptions opts)
    : threads_(std::max(1, opts.threads)),
      timings_(opts.timings),
      clock_(opts.clock ? opts.clock : &SystemClock()),
      queue_(std::make_unique<TaskQueue>(opts.queueCapacity ? opts.queueCapacity : kDefaultQueueCapacity)),
      httpClient_(std::make_unique<http::Client>()),
      stallTimeout_(StallTimeoutFromEnv().count()),
      subs_(std::make_shared<Subscribers>()),
      counts_(std::make_shared<BatchCounts>()) {
  if (opts.transport) {
    httpClient_->transport = std::move(opts.transport);
  } else {
    http::CurlOptions co;
    co.buffer_size = 256 * 1024;
    co.max_idle = std::max(16, threads_ * 2);
    co.user_agent = "downloader/1.0";
    co.env_proxy = false;
    httpClient_->transport = std::make_shared<http::CurlTransport>(std::move(co));
  }
}

Manager::~Manager() {
  Stop();
  std::unordered_map<std::uint64_t, std::shared_ptr<EventStream>> streams;
  {
    std::unique_lock lk(subs_->mu);
    streams.swap(subs_->streams);
  }
  for (auto& [id, s] : streams) s->Close();
}

std::int64_t Manager::nowNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch()).count();
}

void Manager::Start() {
  std::lock_guard lk(startMu_);
  if (running_.load()) return;
  running_.store(true);
  run_ = WithCancel(Context::Background());
  const Context ctx = run_->first;
  runWake_ = ctx.OnDone([q = queue_.get()] { q->WakeAll(); });
  runThreads_.reserve(threads_ + 2);
  for (int i = 0; i < threads_; ++i) runThreads_.emplace_back([this, ctx] { worker(ctx); });
  runThreads_.emplace_back([this, ctx] { speedMeter(ctx); });
  runThreads_.emplace_back([this, ctx] { stallWatcher(ctx); });
}

void Manager::Stop() {
  std::lock_guard lk(startMu_);
  if (!running_.load()) return;
  running_.store(false);
  run_->second();
  joinRun();
}

// Waits for the run's workers, meter and watcher; the next Start makes a
// fresh run token. Called with startMu_ held.
void Manager::joinRun() {
  for (auto& t : runThreads_) t.join();
  runThreads_.clear();
  runWake_.Reset();
  run_.reset();
}

void Manager::worker(Context run) {
  for (;;) {
    auto t = queue_->Pop(run);
    if (!t) return;
    if (run.Done()) {
      if (auto ts = findState(strings::TrimSpace(t->Path))) markCanceled(*ts);
      continue;
    }
    downloadOne(run, std::move(*t));
  }
}

void Manager::speedMeter(Context run) {
  std::int64_t prev = 0;
  bool printed = false;
  const double perSecond = 1e9 / static_cast<double>(std::max<std::int64_t>(1, timings_.speedTick.count()));
  while (!run.WaitFor(timings_.speedTick)) {
    const std::int64_t done = totalBytesDone_.load();
    std::int64_t diff = done - prev;
    if (diff < 0) diff = done;
    prev = done;
    speedBps_.store(static_cast<std::int64_t>(static_cast<double>(diff) * perSecond));

    if (overflow_.exchange(false)) emitResync();

    const DownloaderStats s = Stats();
    const bool busy = s.ActiveDownloads > 0 || s.Queued > 0;
    if (busy) {
      std::string pct;
      if (s.BytesKnown > 0) {
        pct = Sprintf(" (%.1f%%)", static_cast<double>(s.BytesDone) / static_cast<double>(s.BytesKnown) * 100);
      }
      std::string eta;
      if (s.SpeedBytesPerS > 0 && s.BytesDone < s.BytesKnown) {
        const double secs = static_cast<double>(s.BytesKnown - s.BytesDone) / static_cast<double>(s.SpeedBytesPerS);
        eta = " eta=" + fmtDuration(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(secs)));
      }
      log::Printf("download: active=%d queued=%d done=%s/%s%s speed=%s/s%s", s.ActiveDownloads, s.Queued,
                  fmtBytes(s.BytesDone), fmtBytes(s.BytesKnown), pct, fmtBytes(s.SpeedBytesPerS), eta);
      printed = true;
    } else if (printed) {
      std::string pct;
      if (s.BytesKnown > 0) {
        double p = static_cast<double>(s.BytesDone) / static_cast<double>(s.BytesKnown) * 100;
        pct = Sprintf(" (%.1f%%)", std::min(p, 100.0));
      }
      log::Printf("download: active=%d queued=%d done=%s/%s%s speed=%s/s", s.ActiveDownloads, s.Queued,
                  fmtBytes(s.BytesDone), fmtBytes(s.BytesKnown), pct, fmtBytes(s.SpeedBytesPerS));
      printed = false;
    }
  }
  speedBps_.store(0);
}

// One watcher per run looks at every reply body in flight; a body that has
// been silent for its time-out gets its try cancelled with the stall cause,
// which also ends the read that is waiting.
void Manager::stallWatcher(Context run) {
  for (;;) {
    const Duration timeout = StallTimeout();
    Duration tick = timings_.stallTickMax;
    if (timeout > Duration::zero()) tick = std::clamp(timeout / 10, timings_.stallTickMin, timings_.stallTickMax);
    if (run.WaitFor(tick)) return;

    const std::int64_t now = SteadyClock::now().time_since_epoch().count();
    std::vector<std::shared_ptr<StallProbe>> fired;
    {
      std::lock_guard lk(stallMu_);
      for (auto it = stallProbes_.begin(); it != stallProbes_.end();) {
        auto& p = *it;
        const std::int64_t idle = now - p->lastAct.load(std::memory_order_relaxed);
        if (p->timeout > Duration::zero() && idle >= p->timeout.count()) {
          const auto rounded = std::chrono::round<std::chrono::seconds>(Duration(idle));
          {
            std::lock_guard plk(p->mu);
            p->cause = Errorf("%w: no data for %s", ErrDownloadStalled(), Duration(rounded));
          }
          p->stalled.store(true);
          fired.push_back(p);
          it = stallProbes_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& p : fired) p->cancel(*p->cause);
  }
}

std::shared_ptr<Manager::StallProbe> Manager::watchStalls(CancelFunc cancel) {
  auto p = std::make_shared<StallProbe>();
  p->timeout = StallTimeout();
  p->lastAct.store(SteadyClock::now().time_since_epoch().count());
  p->cancel = std::move(cancel);
  if (p->timeout > Duration::zero()) {
    std::lock_guard lk(stallMu_);
    stallProbes_.push_back(p);
  }
  return p;
}

void Manager::unwatchStalls(const std::shared_ptr<StallProbe>& probe) {
  std::lock_guard lk(stallMu_);
  std::erase(stallProbes_, probe);
}

void Manager::SetStallTimeout(Duration d) { stallTimeout_.store(std::max(Duration::zero(), d).count()); }
Duration Manager::StallTimeout() const { return Duration(stallTimeout_.load()); }

// ---------------------------------------------------------------- records

void Manager::setStatus(taskState& ts, int code) {
  const std::int32_t old = ts.status.exchange(code);
  if (old != code) {
    ts.counts->add(old, -1);
    ts.counts->add(code, 1);
    if (code == kCodeDone || code == kCodeFailed || code == kCodeCanceled) noteChange();
  }
}

void Manager::noteChange() {
  {
    std::lock_guard lk(changeMu_);
    ++changes_;
  }
  changeCv_.notify_all();
}

std::uint64_t Manager::ChangeCount() const {
  std::lock_guard lk(changeMu_);
  return changes_;
}

bool Manager::WaitForChange(const Context& ctx, std::uint64_t seen, Duration limit) const {
  // The context's end wakes the waiters too; taking the lock before the
  // notification keeps it from falling between a waiter's test and its sleep.
  auto wake = ctx.OnDone([this] {
    { std::lock_guard lk(changeMu_); }
    changeCv_.notify_all();
  });
  std::unique_lock lk(changeMu_);
  changeCv_.wait_for(lk, limit, [&] { return changes_ != seen || ctx.Done(); });
  return !ctx.Done();
}

void Manager::touch(taskState& ts) { ts.updatedAt.store(nowNanos(), std::memory_order_relaxed); }

void Manager::setError(taskState& ts, std::string text) {
  std::unique_lock lk(ts.errMu);
  ts.err = std::move(text);
}

std::string Manager::errorOf(const taskState& ts) const {
  std::shared_lock lk(ts.errMu);
  return ts.err;
}

TaskSnapshot Manager::snapshotOf(const taskState& ts) const {
  downloader::TaskSnapshot s;
  {
    std::shared_lock lk(ts.taskMu);
    s.Task = ts.task;
  }
  s.Status = std::string(statusText(ts.status.load()));
  s.BytesDone = ts.doneBytes.load();
  s.BytesTotal = ts.totalBytes.load();
  s.SpeedBps = ts.speedBps.load();
  s.Error = errorOf(ts);
  s.UpdatedAt = ts.updatedAt.load() / 1'000'000;
  return s;
}

void Manager::Cancel(std::string_view path) {
  auto ts = findState(strings::TrimSpace(path));
  if (!ts) return;
  const auto code = ts->status.load();
  if (code != kCodeQueued && code != kCodeDownloading) return;
  CancelFunc cancel;
  {
    std::unique_lock lk(ts->taskMu);
    ts->cancelRequested = true;
    cancel = ts->cancel;
  }
  // Not started yet: the record ends now, and the worker that takes the
  // task passes it over.
  if (cancel.node) {
    cancel();
  } else {
    markCanceled(*ts);
  }
}

void Manager::markCanceled(taskState& ts) {
  setStatus(ts, kCodeCanceled);
  touch(ts);
  emitChanged(ts.path);
}

std::shared_ptr<Manager::taskState> Manager::findState(std::string_view path) const {
  std::shared_lock lk(mu_);
  auto it = tasks_.find(std::string(path));
  return it == tasks_.end() ? nullptr : it->second;
}

std::shared_ptr<Manager::taskState> Manager::getOrCreateState(const DownloadTask& task) {
  const std::string path = strings::TrimSpace(task.Path);
  {
    std::shared_lock lk(mu_);
    if (auto it = tasks_.find(path); it != tasks_.end()) return it->second;
  }
  std::unique_lock lk(mu_);
  if (auto it = tasks_.find(path); it != tasks_.end()) return it->second;
  auto ts = std::make_shared<taskState>();
  ts->path = path;
  ts->counts = counts_;
  ts->task = task;
  ts->counts->add(kCodeUnknown, 1);
  touch(*ts);
  tasks_.emplace(path, ts);
  order_.push_back(ts);
  return ts;
}

void Manager::rememberFile(const std::string& path) {
  std::lock_guard lk(createdMu_);
  created_.insert(path);
}

bool Manager::hasPendingLocked() const { return counts_->get(kCodeQueued) > 0 || counts_->get(kCodeDownloading) > 0; }

void Manager::resetBatchLocked() {
  tasks_.clear();
  order_.clear();
  counts_ = std::make_shared<BatchCounts>();
  {
    std::lock_guard lk(createdMu_);
    created_.clear();
  }
  totalBytesDone_.store(0);
  totalBytesKnown_.store(0);
  plannedBytes_.store(0);
  speedBps_.store(0);
  completed_.store(0);
  failed_.store(0);
  noteChange();
}

std::shared_ptr<Manager::taskState> Manager::prepareTaskStateLocked(const DownloadTask& task) {
  const std::int64_t size = task.Size;
  auto it = tasks_.find(task.Path);
  if (it == tasks_.end()) {
    auto ts = std::make_shared<taskState>();
    ts->path = task.Path;
    ts->counts = counts_;
    ts->task = task;
    ts->counts->add(kCodeUnknown, 1);
    touch(*ts);
    if (size >= 1) {
      totalBytesKnown_.fetch_add(size);
      ts->totalBytes.store(size);
    }
    tasks_.emplace(task.Path, ts);
    order_.push_back(ts);
    return ts;
  }
  auto ts = it->second;
  const std::int32_t code = ts->status.load();
  {
    std::unique_lock lk(ts->taskMu);
    ts->task = task;
  }
  if (code == kCodeDone || code == kCodeFailed || code == kCodeCanceled) {
    if (std::int64_t d = ts->doneBytes.exchange(0); d > 0) totalBytesDone_.fetch_sub(d);
    if (std::int64_t t = ts->totalBytes.exchange(0); t > 0) totalBytesKnown_.fetch_sub(t);
    ts->speedBps.store(0);
    setError(*ts, "");
    if (size >= 1) {
      totalBytesKnown_.fetch_add(size);
      ts->totalBytes.store(size);
    }
  } else if (size >= 1 && ts->totalBytes.load() == 0) {
    totalBytesKnown_.fetch_add(size);
    ts->totalBytes.store(size);
  }
  return ts;
}

// ---------------------------------------------------------------- enqueue

Status Manager::enqueueOne(DownloadTask task, bool events, bool mayDropBatch) {
  if (locked_.load()) return Fail("download queue is locked");
  task.URL = strings::TrimSpace(task.URL);
  task.Path = strings::TrimSpace(task.Path);
  if (task.URL.empty()) return Fail("task.URL is empty");
  if (task.Path.empty()) return Fail("task.Path is empty");
  task.HashType = strings::ASCIIToLower(strings::TrimSpace(task.HashType));
  task.Hash = strings::ASCIIToLower(strings::TrimSpace(task.Hash));

  bool dropped = false;
  std::shared_ptr<taskState> ts;
  {
    std::lock_guard slk(sessionMu_);
    std::unique_lock lk(mu_);
    if (mayDropBatch && sessionDepth_ == 0 && !tasks_.empty() && !hasPendingLocked()) {
      resetBatchLocked();
      dropped = true;
    }
    ts = prepareTaskStateLocked(task);
  }
  if (dropped) emitResync();

  const std::string path = task.Path;
  const std::string url = task.URL;
  const std::int64_t size = task.Size;
  // The record reads "queued" before the task can reach a worker: set
  // afterwards, it could overwrite the end state of a run that already
  // finished and leave the path looking queued for ever.
  const std::int32_t prev = ts->status.load();
  setStatus(*ts, kCodeQueued);
  if (!queue_->TryPush(std::move(task))) {
    std::int32_t expected = kCodeQueued;
    if (ts->status.compare_exchange_strong(expected, prev) && prev != kCodeQueued) {
      ts->counts->add(kCodeQueued, -1);
      ts->counts->add(prev, 1);
    }
    return Fail("download queue is full");
  }
  touch(*ts);
  Tracef("enqueue path=%s size=%d url=%s", path, size, url);
  if (events) emitChanged(path);
  return Ok();
}

Status Manager::Enqueue(DownloadTask task) { return enqueueOne(std::move(task), true, true); }

Status Manager::EnqueueAll(std::vector<DownloadTask> tasks) {
  if (locked_.load()) return Fail("download queue is locked");
  if (tasks.empty()) return Ok();
  const size_t n = tasks.size();
  Tracef("EnqueueAll begin count=%d", n);
  // One list is one batch: were the first tasks done before the later ones
  // are queued, dropping the finished batch there would lose their records
  // under a caller that is about to wait for them.
  bool first = true;
  for (auto& t : tasks) {
    KX_CHECK(enqueueOne(std::move(t), false, first));
    first = false;
  }
  emitResync();
  Tracef("EnqueueAll done count=%d stats=%+v", n, FmtArg::Text(StatsText(Stats())));
  return Ok();
}

// ---------------------------------------------------------------- sessions

void Manager::BeginSession(bool reset) {
  bool dropped = false;
  int depth = 0;
  {
    std::lock_guard slk(sessionMu_);
    if (reset && sessionDepth_ == 0) {
      std::unique_lock lk(mu_);
      resetBatchLocked();
      dropped = true;
    }
    depth = ++sessionDepth_;
  }
  if (dropped) {
    emitResync();
    Tracef("BeginSession reset=true depth=%d", depth);
  } else {
    Tracef("BeginSession reset=%v depth=%d", reset, depth);
  }
}

void Manager::EndSession() {
  int depth = 0;
  {
    std::lock_guard slk(sessionMu_);
    if (sessionDepth_ > 0) --sessionDepth_;
    depth = sessionDepth_;
  }
  Tracef("EndSession depth=%d stats=%+v", depth, FmtArg::Text(StatsText(Stats())));
}

int Manager::SessionDepth() const {
  std::lock_guard slk(sessionMu_);
  return sessionDepth_;
}

void Manager::AddPlannedBytes(std::int64_t n) {
  if (n == 0) return;
  std::int64_t cur = plannedBytes_.load();
  for (;;) {
    const std::int64_t next = std::max<std::int64_t>(0, cur + n);
    if (plannedBytes_.compare_exchange_weak(cur, next)) return;
  }
}

// ---------------------------------------------------------------- cancel-all

Status Manager::CancelAllAndClear() {
  // The run lock is held throughout, so that a Start arriving meanwhile
  // only takes effect once the fresh run can begin.
  std::lock_guard slk(startMu_);
  const bool wasRunning = running_.exchange(false);
  if (run_) run_->second();

  while (auto t = queue_->TryPop()) {
    if (auto ts = findState(strings::TrimSpace(t->Path))) markCanceled(*ts);
  }
  if (wasRunning || !runThreads_.empty()) joinRun();
  run_.reset();
  runWake_.Reset();

  std::vector<std::string> victims;
  {
    std::unique_lock lk(mu_);
    {
      std::lock_guard clk(createdMu_);
      victims.assign(created_.begin(), created_.end());
      created_.clear();
    }
    victims.reserve(victims.size() + order_.size() * 2);
    for (auto& ts : order_) {
      victims.push_back(ts->path);
      victims.push_back(ts->path + ".part");
      setStatus(*ts, kCodeCanceled);
      touch(*ts);
      ts->doneBytes.store(0);
      ts->totalBytes.store(0);
      ts->speedBps.store(0);
      setError(*ts, "");
    }
    totalBytesDone_.store(0);
    totalBytesKnown_.store(0);
    plannedBytes_.store(0);
    speedBps_.store(0);
    completed_.store(0);
    failed_.store(0);
  }
  emitResync();

  std::unordered_set<std::string> seen;
  for (auto& v : victims) {
    std::string p = strings::TrimSpace(v);
    if (p.empty() || !seen.insert(p).second) continue;
    ::unlink(p.c_str());
  }
  return Ok();
}

// ---------------------------------------------------------------- reading

DownloaderStats Manager::Stats() const {
  DownloaderStats s;
  s.BytesDone = totalBytesDone_.load();
  s.BytesKnown = std::max(totalBytesKnown_.load() + plannedBytes_.load(), s.BytesDone);
  s.SpeedBytesPerS = speedBps_.load();
  std::shared_ptr<BatchCounts> counts;
  {
    std::shared_lock lk(mu_);
    counts = counts_;
  }
  s.ActiveDownloads = counts->get(kCodeDownloading);
  s.Queued = counts->get(kCodeQueued);
  s.Completed = completed_.load();
  s.Failed = failed_.load();
  return s;
}

std::optional<TaskSnapshot> Manager::TaskSnapshot(std::string_view path) const {
  auto ts = findState(path);
  if (!ts) return std::nullopt;
  return snapshotOf(*ts);
}

std::optional<std::string_view> Manager::TaskStatus(std::string_view path) const {
  auto ts = findState(path);
  if (!ts) return std::nullopt;
  return statusText(ts->status.load());
}

std::vector<TaskSnapshot> Manager::Snapshots() const { return SnapshotsWhere(nullptr); }

std::vector<TaskSnapshot> Manager::SnapshotsWhere(const SnapshotFilter& keep, size_t max) const {
  // Only the list of records is copied under the table lock; the records
  // are read after it is released.
  std::vector<std::shared_ptr<taskState>> all;
  {
    std::shared_lock lk(mu_);
    all = order_;
  }
  std::vector<downloader::TaskSnapshot> out;
  out.reserve(keep ? std::min<size_t>(max, all.size()) : all.size());
  for (auto& ts : all) {
    if (keep && !keep(statusText(ts->status.load()), ts->updatedAt.load() / 1'000'000)) continue;
    out.push_back(snapshotOf(*ts));
    if (max > 0 && out.size() >= max) break;
  }
  return out;
}

// ---------------------------------------------------------------- events

std::pair<std::shared_ptr<EventStream>, std::function<void()>> Manager::Subscribe(int buffer) {
  if (buffer <= 0) buffer = 256;
  const std::uint64_t id = subID_.fetch_add(1) + 1;
  auto stream = std::make_shared<EventStream>(static_cast<size_t>(buffer));
  {
    std::unique_lock lk(subs_->mu);
    subs_->streams.emplace(id, stream);
  }
  std::weak_ptr<Subscribers> weak = subs_;
  auto cancel = [weak, id] {
    auto subs = weak.lock();
    if (!subs) return;
    std::shared_ptr<EventStream> s;
    {
      std::unique_lock lk(subs->mu);
      auto it = subs->streams.find(id);
      if (it == subs->streams.end()) return;
      s = std::move(it->second);
      subs->streams.erase(it);
    }
    s->Close();
  };
  return {stream, cancel};
}

void Manager::emit(const Event& ev) {
  std::shared_lock lk(subs_->mu);
  for (auto& [id, s] : subs_->streams) {
    if (!s->TrySend(ev)) overflow_.store(true);
  }
}

void Manager::emitChanged(std::string_view path) {
  std::string p = strings::TrimSpace(path);
  if (p.empty()) return;
  emit(Event{std::string(kEventChanged), std::move(p), nowNanos() / 1'000'000});
}

void Manager::emitResync() { emit(Event{std::string(kEventResync), "", nowNanos() / 1'000'000}); }

void Manager::NotifyResync() { emitResync(); }

// ---------------------------------------------------------------- the one instance

Manager& Default() {
  static Manager m{ManagerOptions{}};
  return m;
}

}  // namespace kx::downloader
