#pragma once
// Named events of one window, both ways. The back end emits an event with
// one JSON payload (empty = no data): its own handlers and the page both
// get it. Events the page emits reach the back-end handlers. Back-end
// handlers run one at a time, in emission order, on the bus's own task,
// so an emitter never waits for them and a handler may emit again.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/events.h"

namespace kx::webview {

using EventHandler = std::function<void(const std::string& payloadJson)>;

class EventBus {
 public:
  using Id = std::uint64_t;

  EventBus() = default;
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Back-end subscription; the returned id ends it with Off.
  Id On(const std::string& name, EventHandler fn);
  // Same, ended after the first delivery.
  Id Once(const std::string& name, EventHandler fn);
  void Off(Id id);
  void OffAll(const std::string& name);

  // From the back end: to the back-end handlers and to the page sink.
  // Thread-safe. A payload that is not valid JSON is dropped with a log
  // line, since the page could not parse it.
  void Emit(const std::string& name, std::string payloadJson = "");
  // From the page: to the back-end handlers only.
  void EmitFromPage(const std::string& name, std::string payloadJson);

  // Where back-end emissions go to reach the page (set by the window).
  void SetPageSink(EmitFn sink);
  // An EmitFn bound to this bus.
  EmitFn Emitter();

  // Stops delivering: queued deliveries are dropped and later emissions
  // are ignored. Waits for a running handler unless called from one.
  void Close();

 private:
  struct Sub {
    Id id;
    EventHandler fn;
    bool once;
  };
  struct Job {
    std::string name;
    std::string payload;
  };
  // Shared with the worker, which may outlive the bus when a handler drops
  // the last reference to the bus's owner.
  struct Core : std::enable_shared_from_this<Core> {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, std::vector<Sub>> subs;
    Id next = 1;
    std::deque<Job> queue;
    bool closed = false;
    EmitFn sink;
    std::thread worker;
  };
  static void emit(Core& c, const std::string& name, std::string payloadJson);
  static void enqueue(const std::shared_ptr<Core>& core, Job job);
  static void run(std::shared_ptr<Core> core);

  std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

}  // namespace kx::webview
