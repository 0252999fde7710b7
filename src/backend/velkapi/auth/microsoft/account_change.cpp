#include "backend/velkapi/auth/microsoft/account_change.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

namespace kx::velkapi::auth::microsoft {

namespace {

// Never destroyed: a notification may still run while the process exits.
struct Watchers {
  // Held across the calls, so a removal never returns while its observer
  // still runs; an observer must not add or remove one itself.
  std::recursive_mutex callMu;
  std::mutex mu;
  std::uint64_t next = 0;
  std::map<std::uint64_t, std::function<void()>> fns;
};
Watchers& watchers() {
  static Watchers& w = *new Watchers();
  return w;
}

thread_local std::string g_source;

}  // namespace

std::function<void()> WatchAccountChanges(std::function<void()> fn) {
  Watchers& w = watchers();
  std::uint64_t id;
  {
    std::lock_guard lk(w.mu);
    id = ++w.next;
    w.fns.emplace(id, std::move(fn));
  }
  return [id] {
    Watchers& w = watchers();
    std::lock_guard call(w.callMu);
    std::lock_guard lk(w.mu);
    w.fns.erase(id);
  };
}

void NotifyAccountChanged() { NotifyAccountChangedFrom(""); }

std::string AccountChangeSource() { return g_source; }

void NotifyAccountChangedFrom(std::string source) {
  Watchers& w = watchers();
  std::lock_guard call(w.callMu);
  std::map<std::uint64_t, std::function<void()>> fns;
  {
    std::lock_guard lk(w.mu);
    fns = w.fns;
  }
  struct Told {
    std::string before;
    explicit Told(std::string now) : before(std::exchange(g_source, std::move(now))) {}
    ~Told() { g_source = std::move(before); }
  } told(std::move(source));
  for (auto& [id, fn] : fns)
    if (fn) fn();
}

}  // namespace kx::velkapi::auth::microsoft
