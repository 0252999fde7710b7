#include "platform/webview/eventbus.h"

#include <algorithm>
#include <exception>

#include "core/json.h"
#include "core/log.h"

namespace kx::webview {

EventBus::~EventBus() { Close(); }

EventBus::Id EventBus::On(const std::string& name, EventHandler fn) {
  std::lock_guard lk(core_->mu);
  Id id = core_->next++;
  core_->subs[name].push_back(Sub{id, std::move(fn), false});
  return id;
}

EventBus::Id EventBus::Once(const std::string& name, EventHandler fn) {
  std::lock_guard lk(core_->mu);
  Id id = core_->next++;
  core_->subs[name].push_back(Sub{id, std::move(fn), true});
  return id;
}

void EventBus::Off(Id id) {
  std::lock_guard lk(core_->mu);
  auto& subs = core_->subs;
  for (auto it = subs.begin(); it != subs.end(); ++it) {
    if (std::erase_if(it->second, [id](const Sub& s) { return s.id == id; })) {
      if (it->second.empty()) subs.erase(it);
      return;
    }
  }
}

void EventBus::OffAll(const std::string& name) {
  std::lock_guard lk(core_->mu);
  core_->subs.erase(name);
}

void EventBus::SetPageSink(EmitFn sink) {
  std::lock_guard lk(core_->mu);
  core_->sink = std::move(sink);
}

EmitFn EventBus::Emitter() {
  // Holds the shared state, not the bus: an emitter kept past the bus's end
  // emits into a closed core and does nothing.
  return [core = core_](const std::string& name, std::string payload) { emit(*core, name, std::move(payload)); };
}

void EventBus::Emit(const std::string& name, std::string payloadJson) { emit(*core_, name, std::move(payloadJson)); }

void EventBus::EmitFromPage(const std::string& name, std::string payloadJson) {
  enqueue(core_, Job{name, std::move(payloadJson)});
}

void EventBus::emit(Core& c, const std::string& name, std::string payloadJson) {
  if (!payloadJson.empty() && !json::Valid(payloadJson)) {
    log::Printf("webview: event %q dropped: payload is not JSON", name);
    return;
  }
  EmitFn sink;
  {
    std::lock_guard lk(c.mu);
    if (c.closed) return;
    sink = c.sink;
  }
  if (sink) sink(name, payloadJson);
  enqueue(c.shared_from_this(), Job{name, std::move(payloadJson)});
}

void EventBus::enqueue(const std::shared_ptr<Core>& core, Job job) {
  auto& c = *core;
  std::lock_guard lk(c.mu);
  if (c.closed) return;
  // Nothing to run: skip the queue (and the worker) entirely.
  if (!c.subs.contains(job.name)) return;
  c.queue.push_back(std::move(job));
  if (!c.worker.joinable()) c.worker = std::thread(run, core);
  c.cv.notify_one();
}

void EventBus::run(std::shared_ptr<Core> core) {
  auto& c = *core;
  std::unique_lock lk(c.mu);
  for (;;) {
    c.cv.wait(lk, [&] { return c.closed || !c.queue.empty(); });
    if (c.closed) return;
    Job job = std::move(c.queue.front());
    c.queue.pop_front();
    // Handlers subscribed at the time of delivery; once-handlers go now so
    // that a second event cannot reach them.
    std::vector<EventHandler> handlers;
    auto it = c.subs.find(job.name);
    if (it != c.subs.end()) {
      for (auto& s : it->second) handlers.push_back(s.fn);
      std::erase_if(it->second, [](const Sub& s) { return s.once; });
      if (it->second.empty()) c.subs.erase(it);
    }
    lk.unlock();
    for (auto& fn : handlers) {
      try {
        fn(job.payload);
      } catch (const std::exception& e) {
        log::Printf("webview: handler of %q failed: %s", job.name, e.what());
      } catch (...) {
        log::Printf("webview: handler of %q failed", job.name);
      }
    }
    handlers.clear();
    lk.lock();
  }
}

void EventBus::Close() {
  std::thread worker;
  {
    std::lock_guard lk(core_->mu);
    core_->closed = true;
    core_->queue.clear();
    core_->sink = nullptr;
    worker = std::move(core_->worker);
  }
  core_->cv.notify_all();
  if (!worker.joinable()) return;
  if (worker.get_id() == std::this_thread::get_id()) {
    // Closed from one of its own handlers: the worker holds the shared
    // state and ends by itself once that handler returns.
    worker.detach();
  } else {
    worker.join();
  }
}

}  // namespace kx::webview
