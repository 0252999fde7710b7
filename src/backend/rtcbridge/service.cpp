#include "backend/rtcbridge/service.h"

#include "core/goformat.h"
#include "core/log.h"
#include "core/task.h"

namespace kx::rtcbridge {

Service::Service() : logf_([](const std::string& line) { log::Printf("rtcbridge: %s", line); }) {}

void Service::Startup(const Context& ctx) {
  std::lock_guard lk(mu_);
  ctx_ = ctx;
}

Context Service::WindowContext() const {
  std::lock_guard lk(mu_);
  return ctx_;
}

void Service::SetEmitter(EmitFn emit) {
  std::lock_guard lk(mu_);
  emit_ = std::move(emit);
}

void Service::SetLogFunc(LogFunc fn) {
  std::lock_guard lk(mu_);
  logf_ = std::move(fn);
}

void Service::addPeer(const std::string& id, std::shared_ptr<Peer> peer) {
  std::shared_ptr<Peer> old;
  {
    std::lock_guard lk(mu_);
    auto& slot = peers_[id];
    old = std::move(slot);
    slot = std::move(peer);
  }
  if (old) old->Close();
}

size_t Service::PeerCount() const {
  std::lock_guard lk(mu_);
  return peers_.size();
}

void Service::CloseAll() {
  std::map<std::string, std::shared_ptr<Peer>> peers;
  {
    std::lock_guard lk(mu_);
    peers.swap(peers_);
    audio_.clear();
  }
  for (auto& [id, p] : peers) p->Close();
}

std::unique_ptr<Service> New() { return std::make_unique<Service>(); }

void StopForExit(Service* s, Duration limit) {
  if (!s) return;
  RunOrExit(limit, [s] { s->CloseAll(); }, "rtcbridge: закрытие соединений дольше %s — выходим");
}

}  // namespace kx::rtcbridge
