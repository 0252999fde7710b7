#include "backend/mine/lifecycle.h"

#include <shared_mutex>

namespace kx::mine {

namespace {
std::shared_mutex g_observerMu;
ProcessObserver g_observer;
}  // namespace

void SetProcessObserver(ProcessObserver observer) {
  std::unique_lock lk(g_observerMu);
  g_observer = std::move(observer);
}

void emitProcessState(const ProcessStateEvent& ev) {
  ProcessObserver obs;
  {
    std::shared_lock lk(g_observerMu);
    obs = g_observer;
  }
  if (obs) obs(ev);
}

}  // namespace kx::mine
