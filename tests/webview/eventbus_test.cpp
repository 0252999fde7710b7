#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/webview/eventbus.h"

namespace kx::webview {
namespace {

// Collects what handlers saw and lets the test wait for a count.
class Recorder {
 public:
  void Add(std::string s) {
    std::lock_guard lk(mu_);
    seen_.push_back(std::move(s));
    cv_.notify_all();
  }
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(5), [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

TEST(EventBus, BackEndEmissionsReachHandlersInOrderAndThePage) {
  EventBus bus;
  Recorder handlers, page;
  bus.SetPageSink([&](const std::string& name, std::string payload) { page.Add(name + " " + payload); });
  bus.On("download:tick", [&](const std::string& p) { handlers.Add("a " + p); });
  bus.On("download:tick", [&](const std::string& p) { handlers.Add("b " + p); });
  for (int i = 0; i < 50; ++i) bus.Emit("download:tick", "{\"n\":" + std::to_string(i) + "}");
  bus.Emit("launcher:ui:ping");

  auto seen = handlers.WaitFor(100);
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(seen[2 * i], "a {\"n\":" + std::to_string(i) + "}");
    EXPECT_EQ(seen[2 * i + 1], "b {\"n\":" + std::to_string(i) + "}");
  }
  auto pages = page.WaitFor(51);
  ASSERT_EQ(pages.size(), 51u);
  EXPECT_EQ(pages.back(), "launcher:ui:ping ");
}

TEST(EventBus, PageEmissionsReachOnlyTheBackEnd) {
  EventBus bus;
  Recorder handlers;
  int toPage = 0;
  bus.SetPageSink([&](const std::string&, std::string) { ++toPage; });
  bus.On("deeplink:ready", [&](const std::string& p) { handlers.Add("ready[" + p + "]"); });
  bus.EmitFromPage("deeplink:ready", "");
  EXPECT_EQ(handlers.WaitFor(1), std::vector<std::string>{"ready[]"});
  EXPECT_EQ(toPage, 0);
}

TEST(EventBus, OnceOffAndInvalidPayloads) {
  EventBus bus;
  Recorder rec;
  bus.Once("x", [&](const std::string& p) { rec.Add("once " + p); });
  auto id = bus.On("x", [&](const std::string& p) { rec.Add("on " + p); });
  bus.On("y", [&](const std::string& p) { rec.Add("y " + p); });
  bus.Emit("x", "1");
  bus.Emit("x", "{not json");  // dropped: the page could not parse it
  bus.Emit("x", "2");
  ASSERT_EQ(rec.WaitFor(3), (std::vector<std::string>{"once 1", "on 1", "on 2"}));
  bus.Off(id);
  bus.Emit("x", "3");
  bus.Emit("y", "4");  // delivered after anything x could still produce
  EXPECT_EQ(rec.WaitFor(4), (std::vector<std::string>{"once 1", "on 1", "on 2", "y 4"}));
}

TEST(EventBus, HandlersMayEmitAndCloseTheirOwnBus) {
  auto bus = std::make_shared<EventBus>();
  Recorder rec;
  bus->On("first", [&, raw = bus.get()](const std::string&) {
    raw->Emit("second", "true");  // from a handler: queued, no deadlock
    rec.Add("first");
  });
  bus->On("second", [&](const std::string& p) {
    // The handler drops the last reference: the bus closes from its own
    // worker, which must neither deadlock nor touch freed state.
    bus.reset();
    rec.Add("second " + p);
  });
  bus->Emit("first");
  EXPECT_EQ(rec.WaitFor(2), (std::vector<std::string>{"first", "second true"}));
}

TEST(EventBus, EmitterOutlivesTheBusSafely) {
  EmitFn emit;
  Recorder rec;
  {
    EventBus bus;
    bus.On("e", [&](const std::string& p) { rec.Add(p); });
    emit = bus.Emitter();
    emit("e", "1");
    rec.WaitFor(1);
  }
  emit("e", "2");  // the bus is gone: nothing happens
  EXPECT_EQ(rec.WaitFor(1), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace kx::webview
