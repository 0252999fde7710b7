#include "backend/addons/downloader/wait.h"

#include <unordered_set>

#include "backend/addons/downloader/manager.h"
#include "backend/addons/downloader/trace.h"
#include "core/goformat.h"

namespace kx::downloader {

namespace {

// The shortest pause between two looks of WaitAll.
constexpr Duration kLookFloor = std::chrono::milliseconds(5);

Error taskError(const std::string& path, const TaskSnapshot& s) {
  if (s.Status == kStatusCanceled) return Errorf("download canceled: %s", path);
  if (s.Error.empty()) return Errorf("download failed: %s", path);
  return Errorf("download failed: %s: %s", path, s.Error);
}

// One line for the set, then one per path.
template <class Paths>
void tracePending(Manager& m, std::string_view label, const Paths& paths, Duration elapsed) {
  Tracef("%s pending=%d elapsed=%s", label, paths.size(), elapsed);
  for (const auto& p : paths) {
    auto s = m.TaskSnapshot(p);
    if (!s) {
      Tracef("%s path=%s status=missing", label, p);
      continue;
    }
    Tracef("%s path=%s status=%s done=%d total=%d err=%q url=%s", label, p, s->Status, s->BytesDone, s->BytesTotal,
           s->Error, s->Task.URL);
  }
}

}  // namespace

Status Wait(Manager& m, const Context& ctx, const std::string& path, const WaitTimings& t) {
  if (path.empty()) return Fail("empty path");
  Tracef("Wait begin path=%s", path);
  const auto start = SteadyClock::now();
  auto lastNote = start;
  for (;;) {
    // Read before the look: a change after it ends the pause at once.
    const std::uint64_t seen = m.ChangeCount();
    if (ctx.Done()) {
      Tracef("Wait canceled path=%s elapsed=%s", path, SteadyClock::now() - start);
      return Fail(*ctx.Err());
    }
    const auto now = SteadyClock::now();
    const Duration elapsed = now - start;
    auto s = m.TaskSnapshot(path);
    if (!s) {
      Tracef("Wait task_not_found path=%s elapsed=%s", path, elapsed);
      return Fail(Errorf("task not found: %s", path));
    }
    if (s->Status == kStatusDone) {
      Tracef("Wait done path=%s elapsed=%s", path, elapsed);
      return Ok();
    }
    if (s->Status == kStatusFailed) {
      Tracef("Wait failed path=%s elapsed=%s err=%q", path, elapsed, s->Error);
      return Fail(taskError(path, *s));
    }
    if (s->Status == kStatusCanceled) {
      Tracef("Wait canceled_task path=%s elapsed=%s", path, elapsed);
      return Fail(taskError(path, *s));
    }
    if (now - lastNote >= t.progressEvery) {
      lastNote = now;
      Tracef("Wait still_waiting path=%s status=%s done=%d total=%d elapsed=%s err=%q", path, s->Status, s->BytesDone,
             s->BytesTotal, elapsed, s->Error);
    }
    // The manager signals every change of a task; the poll period is only
    // the longest pause, which also paces the progress lines.
    m.WaitForChange(ctx, seen, t.poll);
  }
}

Status WaitAll(Manager& m, const Context& ctx, const std::vector<std::string>& paths, const WaitTimings& t) {
  std::vector<std::string> pending;
  {
    std::unordered_set<std::string> seen;
    for (const auto& p : paths) {
      if (!p.empty() && seen.insert(p).second) pending.push_back(p);
    }
  }
  if (pending.empty()) return Ok();
  Tracef("WaitAll begin pending=%d", pending.size());
  const auto start = SteadyClock::now();
  auto lastNote = start;
  for (;;) {
    const std::uint64_t seen = m.ChangeCount();
    if (ctx.Done()) {
      tracePending(m, "WaitAll canceled", pending, SteadyClock::now() - start);
      return Fail(*ctx.Err());
    }
    const auto now = SteadyClock::now();
    const Duration elapsed = now - start;
    std::vector<std::string> still;
    still.reserve(pending.size());
    for (auto& p : pending) {
      // The status alone for the many paths that are fine; the whole record
      // only for one that ended badly.
      auto status = m.TaskStatus(p);
      if (!status) {
        Tracef("WaitAll task_not_found path=%s elapsed=%s", p, elapsed);
        return Fail(Errorf("task not found: %s", p));
      }
      if (*status == kStatusDone) continue;
      if (*status == kStatusFailed || *status == kStatusCanceled) {
        auto s = m.TaskSnapshot(p);
        if (!s) {
          Tracef("WaitAll task_not_found path=%s elapsed=%s", p, elapsed);
          return Fail(Errorf("task not found: %s", p));
        }
        tracePending(m, *status == kStatusFailed ? "WaitAll failed" : "WaitAll canceled_task",
                     std::vector<std::string>{p}, elapsed);
        return Fail(taskError(p, *s));
      }
      still.push_back(std::move(p));
    }
    pending.swap(still);
    if (pending.empty()) {
      Tracef("WaitAll done elapsed=%s", elapsed);
      return Ok();
    }
    if (now - lastNote >= t.progressEvery) {
      lastNote = now;
      tracePending(m, "WaitAll still_waiting", pending, elapsed);
    }
    // Ends of tasks come in bursts while many files download; a short floor
    // between looks keeps the waiter from scanning its list for each one.
    if (!ctx.WaitFor(kLookFloor)) m.WaitForChange(ctx, seen, t.pollAll);
  }
}

}  // namespace kx::downloader
