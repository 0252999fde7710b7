#include "backend/server/downloads/service.h"

#include <openssl/rand.h>

#include <algorithm>
#include <unordered_set>

#include "core/strings.h"

namespace kx::server::downloads {

namespace {

std::string trimLower(std::string_view s) { return strings::ToLower(strings::TrimSpaceView(s)); }

void labelAll(std::vector<TaskSnapshot>& tasks) {
  for (auto& t : tasks) {
    if (!t.Task.Context) t.Task.Context = inferContext(t.Task.Path);
  }
}

void applyLimit(std::vector<TaskSnapshot>& tasks, int limit) {
  if (limit > 0 && static_cast<size_t>(limit) < tasks.size()) tasks.resize(static_cast<size_t>(limit));
}

struct SnapshotEvent {
  std::string id;
  SnapshotResponse snapshot;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("id", &SnapshotEvent::id), field("snapshot", &SnapshotEvent::snapshot));
  }
};

struct UpdateEvent {
  std::string id;
  DownloaderStats stats;
  std::vector<TaskSnapshot> tasks;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("id", &UpdateEvent::id), field("stats", &UpdateEvent::stats),
                  field("tasks", &UpdateEvent::tasks));
  }
};

}  // namespace

bool isInteresting(std::string_view status, std::int64_t updatedAtMs, std::int64_t nowMs) {
  const std::string s = trimLower(status);
  if (s == downloader::kStatusQueued || s == downloader::kStatusDownloading) return true;
  return s == downloader::kStatusDone && updatedAtMs > 0 && nowMs - updatedAtMs <= kRecentDoneMs;
}

std::vector<TaskSnapshot> keepInteresting(const std::vector<TaskSnapshot>& all, std::int64_t nowMs) {
  std::vector<TaskSnapshot> out;
  for (const auto& t : all) {
    if (isInteresting(t.Status, t.UpdatedAt, nowMs)) out.push_back(t);
  }
  return out;
}

TaskContext inferContext(std::string_view path) {
  std::string p = trimLower(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  auto has = [&](std::string_view s) { return p.find(s) != std::string::npos; };
  TaskContext c;
  if (has("/versions/")) {
    c.Kind = "minecraft";
    c.Title = "Minecraft versions";
  } else if (has("/libraries/")) {
    c.Kind = "libraries";
    c.Title = "Libraries";
  } else if (has("/assets/")) {
    c.Kind = "assets";
    c.Title = "Assets";
  } else if (has("authlib") && p.ends_with(".jar")) {
    c.Kind = "minecraft";
    c.Title = "Authlib injector";
  } else if (has("java") && (p.ends_with(".zip") || p.ends_with(".tar.gz") || has("temurin"))) {
    c.Kind = "java";
    c.Title = "Java runtime";
  } else {
    c.Kind = "other";
    c.Title = "Download";
  }
  c.Detail = std::string(path);
  return c;
}

std::string newJobID(std::string_view prefix) {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The secure source failing is not worth failing a page job over; the
    // id only has to be unique within the process.
    static std::atomic<std::uint64_t> seq{0};
    const auto n = seq.fetch_add(1) + 1;
    const auto t = static_cast<std::uint64_t>(SteadyClock::now().time_since_epoch().count());
    for (int i = 0; i < 8; ++i) {
      b[i] = static_cast<unsigned char>(t >> (i * 8));
      b[8 + i] = static_cast<unsigned char>(n >> (i * 8));
    }
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string id(prefix);
  for (unsigned char c : b) {
    id += hex[c >> 4];
    id += hex[c & 0xf];
  }
  return id;
}

Service::Service(downloader::Manager& manager, ServiceOptions opts)
    : m_(manager),
      clock_(opts.clock ? *opts.clock : SystemClock()),
      opts_(opts) {}

Service::~Service() { tasks_.Stop(); }

void Service::SetEmitter(EmitFn emit) {
  std::lock_guard lk(mu_);
  emit_ = std::move(emit);
}

void Service::Startup(const Context& ctx) {
  std::lock_guard lk(mu_);
  windowCtx_ = ctx;
}

void Service::emit(std::string_view event, std::string payload) const {
  EmitFn fn;
  {
    std::lock_guard lk(mu_);
    fn = emit_;
  }
  if (fn) fn(std::string(event), std::move(payload));
}

std::vector<TaskSnapshot> Service::interesting(int limit) const {
  const std::int64_t now = UnixMilli(clock_.Now());
  return m_.SnapshotsWhere(
      [now](std::string_view status, std::int64_t updatedAt) { return isInteresting(status, updatedAt, now); },
      limit > 0 ? static_cast<size_t>(limit) : 0);
}

SnapshotResponse Service::snapshot(int limit) const {
  SnapshotResponse r;
  r.Tasks = interesting(limit);
  applyLimit(r.Tasks, limit);
  labelAll(r.Tasks);
  r.Stats = m_.Stats();
  return r;
}

std::vector<TaskSnapshot> Service::tasksForUpdate(const std::vector<std::string>& changed, int limit) const {
  // Tasks past the limit would be cut below anyway, changed ones
  // included, so the interesting ones are read only up to it.
  std::vector<TaskSnapshot> tasks = interesting(limit);
  if (limit > 0 && tasks.size() >= static_cast<size_t>(limit)) {
    labelAll(tasks);
    return tasks;
  }
  std::unordered_set<std::string> present;
  for (const auto& t : tasks) present.insert(strings::TrimSpace(t.Task.Path));
  for (const auto& p : changed) {
    std::string key = strings::TrimSpace(p);
    if (key.empty() || present.contains(key)) continue;
    if (auto s = m_.TaskSnapshot(p)) {
      tasks.push_back(std::move(*s));
      present.insert(std::move(key));
    }
  }
  labelAll(tasks);
  applyLimit(tasks, limit);
  return tasks;
}

Result<SnapshotResponse> Service::GetSnapshot(int limit) { return snapshot(limit); }

Result<SnapshotResponse> Service::GetFailed(int limit) {
  SnapshotResponse r;
  r.Tasks = m_.SnapshotsWhere(
      [](std::string_view status, std::int64_t) { return trimLower(status) == downloader::kStatusFailed; },
      limit > 0 ? static_cast<size_t>(limit) : 0);
  labelAll(r.Tasks);
  r.Stats = m_.Stats();
  return r;
}

Duration Service::period(int periodMs, Duration fallback) const {
  if (periodMs <= 0) return fallback;
  return std::chrono::milliseconds(periodMs);
}

std::pair<std::string, Context> Service::registerJob(std::string_view prefix) {
  std::string id = newJobID(prefix);
  // The job's life is its own: it ends on Stop, not with the window.
  auto [ctx, cancel] = WithCancel(tasks_.ctx());
  std::lock_guard lk(mu_);
  jobs_.emplace(id, cancel);
  return {id, ctx};
}

void Service::unregisterJob(const std::string& id) {
  std::lock_guard lk(mu_);
  jobs_.erase(id);
}

Result<std::string> Service::Start(int periodMs, int limit) {
  {
    std::lock_guard lk(mu_);
    if (!windowCtx_) return Fail(ErrCanceled());
  }
  const Duration every = period(periodMs, opts_.defaultPollPeriod);
  auto [id, ctx] = registerJob("dl-");
  ++running_;
  if (!tasks_.Go([this, id, ctx, every, limit](const Context&) { pollJob(id, ctx, every, limit); })) {
    --running_;
    unregisterJob(id);
    return Fail(ErrCanceled());
  }
  return id;
}

Result<std::string> Service::StartPush(int periodMs, int limit) {
  {
    std::lock_guard lk(mu_);
    if (!windowCtx_) return Fail(ErrCanceled());
  }
  const Duration every = period(periodMs, opts_.defaultPushPeriod);
  auto [id, ctx] = registerJob("dlpush-");
  auto [events, unsubscribe] = m_.Subscribe(kPushBuffer);
  ++running_;
  if (!tasks_.Go([this, id, ctx, every, limit, events, unsubscribe](const Context&) {
        pushJob(id, ctx, every, limit, events, unsubscribe);
      })) {
    --running_;
    unsubscribe();
    unregisterJob(id);
    return Fail(ErrCanceled());
  }
  return id;
}

bool Service::Stop(const std::string& id) {
  CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return false;
    cancel = std::move(it->second);
    jobs_.erase(it);
  }
  cancel();
  return true;
}

Status Service::CancelAll() { return m_.CancelAllAndClear(); }

size_t Service::JobCount() const {
  std::lock_guard lk(mu_);
  return jobs_.size();
}

void Service::pollJob(const std::string& id, const Context& ctx, Duration every, int limit) {
  auto next = SteadyClock::now() + every;
  for (;;) {
    if (ctx.WaitFor(next - SteadyClock::now())) break;
    emit(kEventTick, json::Marshal(SnapshotEvent{id, snapshot(limit)}));
    // A tick that came late is not made up for.
    next += every;
    if (const auto now = SteadyClock::now(); next <= now) next = now + every;
  }
  unregisterJob(id);
  --running_;
}

void Service::pushJob(const std::string& id, const Context& ctx, Duration every, int limit,
                      std::shared_ptr<downloader::EventStream> events, std::function<void()> unsubscribe) {
  emit(kEventInit, json::Marshal(SnapshotEvent{id, snapshot(limit)}));

  bool resync = false;
  std::vector<std::string> changed;
  std::unordered_set<std::string> changedSet;
  bool active = false;
  int trailing = 0;
  bool wake = false;

  auto handle = [&](const downloader::Event& ev) {
    if (trimLower(ev.Kind) == downloader::kEventResync) {
      resync = true;
      wake = true;
      return;
    }
    if (strings::TrimSpace(ev.Path).empty()) return;
    if (changedSet.insert(ev.Path).second) changed.push_back(ev.Path);
    wake = true;
  };

  auto update = [&](const DownloaderStats& stats, const std::vector<std::string>& paths) {
    emit(kEventUpdate, json::Marshal(UpdateEvent{id, stats, tasksForUpdate(paths, limit)}));
  };

  auto flush = [&] {
    if (resync) {
      resync = false;
      changed.clear();
      changedSet.clear();
      const DownloaderStats st = m_.Stats();
      active = st.ActiveDownloads > 0 || st.Queued > 0;
      if (!active) trailing = 2;
      emit(kEventResync, json::Marshal(SnapshotEvent{id, snapshot(limit)}));
      return;
    }
    const DownloaderStats st = m_.Stats();
    const bool busy = st.ActiveDownloads > 0 || st.Queued > 0;
    if (!changed.empty()) {
      std::vector<std::string> taken;
      taken.swap(changed);
      changedSet.clear();
      update(st, taken);
      active = busy;
      if (!busy) trailing = 3;
    } else if (busy) {
      active = true;
      update(st, {});
    } else {
      if (active) {
        active = false;
        trailing = 3;
      }
      if (trailing <= 0) return;
      --trailing;
      update(st, {});
    }
  };

  auto next = SteadyClock::now() + every;
  for (;;) {
    downloader::Event ev;
    const auto r = events->Receive(ctx, next, ev);
    if (r == downloader::EventStream::RecvResult::kClosed || r == downloader::EventStream::RecvResult::kDone) break;
    if (r == downloader::EventStream::RecvResult::kTimeout) {
      flush();
      next += every;
      if (const auto now = SteadyClock::now(); next <= now) next = now + every;
      continue;
    }
    handle(ev);
    // Take what else is already waiting, so a burst becomes one update.
    while (auto more = events->TryReceive()) handle(*more);
    if (wake) {
      wake = false;
      flush();
    }
  }
  unregisterJob(id);
  unsubscribe();
  --running_;
}

}  // namespace kx::server::downloads
