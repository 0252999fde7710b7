#pragma once
// The media bridge: the page's WebRTC peers live here, in the back end, and
// the page drives them call by call through the bound methods below; their
// state changes go back as "rtcbridge" page events, and media crosses the
// media hub.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "backend/rtcbridge/audio.h"
#include "backend/rtcbridge/hub.h"
#include "core/context.h"
#include "core/events.h"
#include "core/json.h"

namespace kx::rtcbridge {

class peer;

// Ordered delivery of page events on one task of its own: producers never
// wait on the page.
class emitter {
 public:
  explicit emitter(std::function<void(json::Value)> send);
  ~emitter();
  void emit(json::Value ev);

 private:
  std::function<void(json::Value)> send_;
  std::mutex mu_;
  std::condition_variable cond_;
  std::deque<json::Value> queue_;
  bool stop_ = false;
  std::thread th_;
};

class Service {
 public:
  Service();
  ~Service();

  // Stores the window context; until then events are dropped.
  void Startup(const Context& ctx);
  Context WindowContext() const;
  // Where the bridge's events go (the page of its window).
  void SetEmitter(EmitFn emit);
  void SetLogFunc(LogFunc fn);

  // Bound methods.
  Result<std::string> Info();
  void Log(std::string message);
  Result<std::string> CreatePeer(std::string id, std::string config);
  void ClosePeer(std::string id);
  Result<std::string> SetConfiguration(std::string id, std::string config);
  Result<std::string> AddTransceiver(std::string id, std::string tr, std::string kind, std::string init);
  Result<std::string> SetTrack(std::string id, std::string tr, std::string track);
  Result<std::string> SetDirection(std::string id, std::string tr, std::string direction);
  Result<std::string> StopTransceiver(std::string id, std::string tr);
  Result<std::string> SetParameters(std::string id, std::string tr, std::string params);
  Result<std::string> CreateOffer(std::string id, std::string options);
  Result<std::string> CreateAnswer(std::string id, std::string options);
  Result<std::string> SetLocalDescription(std::string id, std::string desc);
  Result<std::string> SetRemoteDescription(std::string id, std::string desc);
  Result<std::string> AddICECandidate(std::string id, std::string candidate);
  Result<std::string> RestartICE(std::string id);
  Result<std::string> CreateDataChannel(std::string id, std::string dc, std::string label, std::string init);
  Status DataChannelSend(std::string id, std::string dc, std::string data, bool binary);
  Status DataChannelClose(std::string id, std::string dc);
  Result<std::string> GetStats(std::string id);

  // Closes every peer, the audio sources and the hub.
  void closeAll();
  size_t PeerCount() const;

  // For the peers.
  std::shared_ptr<mediaHub> hub();
  void emit(json::Value ev) { events_.emit(std::move(ev)); }
  void deliver(json::Value ev);
  void logf(const std::string& line) const;
  audioRegistry& audio() { return audio_; }
  LogFunc logFunc() const;

 private:
  Result<std::shared_ptr<peer>> find(const std::string& id) const;

  mutable std::mutex mu_;
  Context ctx_;
  bool started_ = false;
  EmitFn emit_;
  LogFunc logf_;
  std::map<std::string, std::shared_ptr<peer>> peers_;
  std::shared_ptr<mediaHub> media_;
  audioRegistry audio_;
  emitter events_;
};

std::unique_ptr<Service> New();

// Closes the bridge's peers on a task of its own and waits at most limit;
// past it, logs and ends the process at once with status 0. Nothing
// without a service.
void StopForExit(Service* s, Duration limit);

}  // namespace kx::rtcbridge
