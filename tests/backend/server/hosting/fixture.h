#pragma once
// What the hosting service tests share: the page events a Service emits,
// kept in order with waits for the ones a test expects, and a signed-in
// account on the Node.js fake of the API, the node and its daemon.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "backend/server/hosting/service.h"
#include "core/json.h"
#include "backend/velkapi/hosting/hosting_fake.h"
#include "backend/velkapi_core/api_fixture.h"

namespace kx::testing {

using server::hosting::WindowEmitFn;

class HostingEvents {
 public:
  WindowEmitFn Emitter() {
    return [this](const Context&, const std::string& event, std::string payload) {
      std::lock_guard lk(mu_);
      events_.push_back({event, json::Value::parse(payload)});
      cv_.notify_all();
    };
  }
  struct Event {
    std::string name;
    json::Value data;
  };
  std::vector<Event> All() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<json::Value> Of(const std::string& name) const {
    std::vector<json::Value> out;
    for (auto& e : All())
      if (e.name == name) out.push_back(e.data);
    return out;
  }
  // Waits until pred holds for the events of name (20 s at most).
  bool WaitFor(const std::string& name, const std::function<bool(const std::vector<json::Value>&)>& pred) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] {
      std::vector<json::Value> of;
      for (auto& e : events_)
        if (e.name == name) of.push_back(e.data);
      return pred(of);
    });
  }
  // Waits for a console event of type (and data, when given) after the
  // first `after` console events.
  bool WaitConsole(const std::string& type, const std::optional<std::string>& data = std::nullopt,
                   size_t after = 0) const {
    return WaitFor("hosting:console", [&](const std::vector<json::Value>& of) {
      for (size_t i = after; i < of.size(); ++i)
        if (of[i]["type"] == type && (!data || of[i]["data"] == *data)) return true;
      return false;
    });
  }
  size_t Count(const std::string& name) const { return Of(name).size(); }
  void Clear() {
    std::lock_guard lk(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
};

class HostingFixture : public APIFixture {
 protected:
  void SetUp() override {
    APIFixture::SetUp();
    ASSERT_GT(fake.port(), 0);
    SelectEndpoint(fake.url());
    StoreSession(SignedIn("L1"));
  }
  HostingFake fake;
  HostingEvents events;
};

}  // namespace kx::testing
