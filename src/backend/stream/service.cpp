#include "backend/stream/service.h"

#include <cstdlib>
#include <future>
#include <thread>

#include "core/goformat.h"
#include "core/log.h"

namespace kx::stream {

Service::Service(pid_t parentPID, std::string webviewDataDir)
    : parentPID_(parentPID), webviewDataDir_(std::move(webviewDataDir)) {}

void Service::Startup(const Context& ctx) {
  std::lock_guard lk(mu_);
  ctx_ = ctx;
}

Context Service::WindowContext() const {
  std::lock_guard lk(mu_);
  return ctx_;
}

bool Service::Broadcasting() const {
  std::lock_guard lk(mu_);
  return broadcasting_;
}

void Service::stopBroadcast() {
  CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    if (!broadcasting_) return;
    cancel = broadcast_;
    broadcasting_ = false;
  }
  cancel();
}

std::unique_ptr<Service> New(pid_t parentPID, std::string webviewDataDir) {
  return std::make_unique<Service>(parentPID, std::move(webviewDataDir));
}

void StopForExit(Service* s, Duration limit) {
  if (!s) return;
  std::packaged_task<void()> stop([s] { s->stopBroadcast(); });
  auto done = stop.get_future();
  std::thread worker(std::move(stop));
  if (done.wait_for(limit) != std::future_status::ready) {
    log::Printf("[stream] остановка трансляции зависла дольше %s — выходим", FormatDuration(limit));
    std::_Exit(0);
  }
  worker.join();
}

}  // namespace kx::stream
