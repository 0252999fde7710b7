#pragma once
// The media bridge: the page's WebRTC peers as the back end sees them,
// with their audio and the events sent back to the page. Peers come with
// the media subsystem, which completes this service in place.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/context.h"
#include "core/events.h"

namespace kx::rtcbridge {

// One peer connection of the bridge.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual void Close() = 0;
};

class Service {
 public:
  using LogFunc = std::function<void(const std::string& line)>;

  Service();

  // Stores the window context under the service's lock.
  void Startup(const Context& ctx);
  Context WindowContext() const;

  // Where the bridge's events go (the page of its window).
  void SetEmitter(EmitFn emit);
  void SetLogFunc(LogFunc fn);

  void addPeer(const std::string& id, std::shared_ptr<Peer> peer);
  size_t PeerCount() const;
  // Closes every peer connection and empties the table.
  void CloseAll();

 private:
  mutable std::mutex mu_;
  Context ctx_;
  std::map<std::string, std::shared_ptr<Peer>> peers_;
  // Audio tracks by peer id.
  std::map<std::string, std::string> audio_;
  LogFunc logf_;
  EmitFn emit_;
};

std::unique_ptr<Service> New();

// Closes the bridge's peers on a task of its own and waits at most limit;
// past it, logs and ends the process at once with status 0. Nothing
// without a service.
void StopForExit(Service* s, Duration limit);

}  // namespace kx::rtcbridge
