#include "backend/stream/service.h"

#include "core/goformat.h"
#include "core/log.h"
#include "core/task.h"

namespace kx::stream {

Service::Service(pid_t parentPID, std::string webviewDataDir)
    : parentPID_(parentPID), webviewDataDir_(std::move(webviewDataDir)) {}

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
  RunOrExit(limit, [s] { s->stopBroadcast(); }, "[stream] остановка трансляции зависла дольше %s — выходим");
}

}  // namespace kx::stream
