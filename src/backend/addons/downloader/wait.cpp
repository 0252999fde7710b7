#include "backend/addons/downloader/wait.h"

#include <unordered_set>

#include "backend/addons/downloader/manager.h"
#include "backend/addons/downloader/trace.h"
#include "core/goformat.h"

namespace kx::downloader {

namespace {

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
    if (ctx.WaitFor(t.poll)) {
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
    if (ctx.WaitFor(t.pollAll)) {
      tracePending(m, "WaitAll canceled", pending, SteadyClock::now() - start);
      return Fail(*ctx.Err());
    }
    const auto now = SteadyClock::now();
    const Duration elapsed = now - start;
    std::vector<std::string> still;
    still.reserve(pending.size());
    for (auto& p : pending) {
      auto s = m.TaskSnapshot(p);
      if (!s) {
        Tracef("WaitAll task_not_found path=%s elapsed=%s", p, elapsed);
        return Fail(Errorf("task not found: %s", p));
      }
      if (s->Status == kStatusDone) continue;
      if (s->Status == kStatusFailed) {
        tracePending(m, "WaitAll failed", std::vector<std::string>{p}, elapsed);
        return Fail(taskError(p, *s));
      }
      if (s->Status == kStatusCanceled) {
        tracePending(m, "WaitAll canceled_task", std::vector<std::string>{p}, elapsed);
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
  }
}

}  // namespace kx::downloader
