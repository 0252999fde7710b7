// Download slots against the loopback fake: no coordinator, busy waits
// with their random extra on the fake clock, the wake-up frame, the
// heartbeat and the single release.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "loop_fixture.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace kx::launcher::testing {
namespace {

using kx::testing::Eventually;

using namespace std::chrono_literals;
using kx::testing::LogLines;

// The original text is put into Raw after parsing, so the handler gets both forms. A bad frame is
// reported with EXPECT because ASSERT cannot be used in a function that returns a value.
velkapi::friends::WSMessage frame(const std::string& raw) {
  velkapi::friends::WSMessage m;
  EXPECT_TRUE(json::Unmarshal(raw, m));
  m.Raw = raw;
  return m;
}

// The client id is fixed so that request bodies can be compared as exact strings. Requests counts
// the first question, the repeats after a busy reply and the heartbeats alike, since they share
// one path.
struct SlotWorld : UpdateWorld {
  DownloadSlots slots{.clientID = "c0ffee"};
  int Requests() const { return api.srv.Hits("/updates/download-slot"); }
  int Releases() const { return api.srv.Hits("/updates/download-slot/release"); }
  std::future<Result<SlotRelease>> Wait() {
    // The wait blocks on the fake clock, so it runs on another thread while the test's own thread
    // moves the clock or delivers frames.
    return std::async(std::launch::async, [this] { return waitDownloadSlot(Context::Background(), uenv, slots, "0.6.0"); });
  }
};

TEST(DownloadSlots, NoCoordinatorStartsAtOnce) {
  // All three replies count as having no coordinator, and the download goes ahead. Calling the
  // release afterwards sends nothing, because no slot was taken.
  for (int status : {404, 405, 500}) {
    SlotWorld w;
    w.api.Slots({{status, "nope"}});
    LogLines logs;
    auto release = waitDownloadSlot(Context::Background(), w.uenv, w.slots, "0.6.0");
    ASSERT_TRUE(release);
    EXPECT_EQ(logs.Matching("launcher update slot:").size(), 1u);
    EXPECT_EQ(logs.Matching("launcher update slot: координатор недоступен/старый — качаем без слота").size(), 1u);
    (*release)();
    EXPECT_EQ(w.Releases(), 0);
    EXPECT_EQ(w.api.SlotBodies("/updates/download-slot"),
              std::vector<std::string>{R"({"client_id":"c0ffee","version":"0.6.0"})"});
  }
}

TEST(DownloadSlots, BusyWaitsTheServersTimePlusUpToFourteenSeconds) {
  struct Case {
    int retryAfter;
    std::int64_t draw;
    Duration wait;
    const char* logged;
  };
  // Zero or a negative time becomes 90 seconds and a long one is capped at 600; the draw is added
  // after that. So -5 with a draw of 7 gives 90 + 7 = 97s, and 3600 with 14 gives 600 + 14 = 614s,
  // which is above the cap.
  const std::vector<Case> cases = {
      {0, 0, 90s, "1m30s"}, {0, 14, 104s, "1m44s"}, {-5, 7, 97s, "1m37s"},
      {3600, 0, 600s, "10m0s"}, {3600, 14, 614s, "10m14s"}, {30, 3, 33s, "33s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    SlotWorld w;
    w.draw = c.draw;
    w.api.Slots({{200, R"({"status":true,"granted":false,"retryAfterSeconds":)" + std::to_string(c.retryAfter) + "}"},
                 {200, R"({"status":true,"granted":true})"}});
    LogLines logs;
    auto got = w.Wait();
    // The sleeper must be registered before the clock moves; otherwise the advance could come
    // first and the sleep would start from the later time.
    ASSERT_TRUE(w.clock.WaitForSleepers(1));
    EXPECT_EQ(logs.Matching(std::string("launcher update slot: занято, повтор через ") + c.logged).size(), 1u);
    w.clock.Advance(c.wait - 1ms);
    // Still asleep: one request so far.
    ASSERT_TRUE(w.clock.WaitForSleepers(1));
    EXPECT_EQ(w.Requests(), 1);
    w.clock.Advance(1ms);
    auto release = got.get();
    ASSERT_TRUE(release);
    EXPECT_EQ(w.Requests(), 2);
    (*release)();
  }
}

TEST(DownloadSlots, TheServersCallWakesOnlyItsClient) {
  SlotWorld w;
  // The clock is not advanced in this test, so the second request can only be caused by a frame.
  w.api.Slots({{200, R"({"granted":false,"retryAfterSeconds":600})"}, {200, R"({"granted":true})"}});
  WakeQueue nudges;
  LogLines logs;
  auto got = w.Wait();
  ASSERT_TRUE(w.clock.WaitForSleepers(1));
  handleLauncherUpdateFrame(frame(R"({"type":"launcher_dl_slot_ready","data":{"client_id":"someone-else"}})"), nudges,
                            w.slots);
  handleLauncherUpdateFrame(frame(R"({"type":"launcher_dl_slot_ready","data":"garbled"})"), nudges, w.slots);
  ASSERT_TRUE(w.clock.WaitForSleepers(1));
  EXPECT_EQ(w.Requests(), 1);
  // The type is trimmed and matched in any case; the client id is the one from SlotWorld.
  handleLauncherUpdateFrame(frame(R"({"type":" Launcher_DL_Slot_Ready ","data":{"client_id":"c0ffee"}})"), nudges,
                            w.slots);
  auto release = got.get();
  ASSERT_TRUE(release);
  EXPECT_EQ(w.Requests(), 2);
  EXPECT_EQ(logs.Matching("launcher background update: очередь скачивания дошла до нас (WS)").size(), 1u);
  EXPECT_EQ(logs.Matching("launcher update slot: сервер позвал по WS — пробуем сразу").size(), 1u);
  EXPECT_FALSE(nudges.TryTake()) << "a slot notice is no release notice";
  (*release)();
}

TEST(DownloadSlots, HeartbeatEveryMinuteAndOneRelease) {
  SlotWorld w;
  w.api.Slots({{200, R"({"status":true,"granted":true,"active":1,"maxConcurrent":5,"ttlSeconds":120})"}});
  LogLines logs;
  auto release = waitDownloadSlot(Context::Background(), w.uenv, w.slots, "0.6.0");
  ASSERT_TRUE(release);
  EXPECT_TRUE(logs.Matching("launcher update slot:").empty()) << "a grant is silent";
  for (int beat = 1; beat <= 3; ++beat) {
    ASSERT_TRUE(w.clock.WaitForSleepers(1));
    w.clock.Advance(60s - 1ms);
    ASSERT_TRUE(w.clock.WaitForSleepers(1));
    // One request for the grant plus one for each earlier beat, so before the third beat the count
    // is three.
    EXPECT_EQ(w.Requests(), beat);
    w.clock.Advance(1ms);
    ASSERT_TRUE(w.api.srv.WaitForRequests(static_cast<size_t>(beat + 1)));
    EXPECT_TRUE(Eventually([&] { return w.Requests() == beat + 1; }));
  }
  (*release)();
  (*release)();
  // The release was called twice and sent one request, so a caller may call it again without harm.
  EXPECT_EQ(w.Releases(), 1);
  EXPECT_EQ(w.api.SlotBodies("/updates/download-slot/release"), std::vector<std::string>{R"({"client_id":"c0ffee"})"});
  // The heartbeat ended with the release.
  w.clock.Advance(10min);
  // One grant and three beats make four. A heartbeat still running would have added more during
  // these ten minutes.
  EXPECT_EQ(w.Requests(), 4);
}

TEST(DownloadSlots, ClientIDs) {
  UpdateWorld w;
  const std::string id = newSlotClientID(w.uenv);
  // 32 hex digits are 16 bytes of randomness.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  EXPECT_NE(newSlotClientID(w.uenv), id);
  w.uenv.randomBytes = [](std::span<std::uint8_t>) -> Status { return Fail("no entropy"); };
  const std::string fb = newSlotClientID(w.uenv);
  // Without random bytes the id is taken from the clock. The fake clock stands still, so the exact
  // value can be computed here.
  EXPECT_EQ(fb, "fallback-" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  w.clock.Now().time_since_epoch())
                                                  .count()));
}

TEST(DownloadSlots, TheCallersEndEndsTheWait) {
  SlotWorld w;
  w.api.Slots({{200, R"({"granted":false,"retryAfterSeconds":60})"}});
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The init-capture gives the task its own copy of the context under the same name.
  auto got = std::async(std::launch::async, [&, ctx = ctx] { return waitDownloadSlot(ctx, w.uenv, w.slots, "0.6.0"); });
  ASSERT_TRUE(w.clock.WaitForSleepers(1));
  cancel();
  auto r = got.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled()));
  // The wait was cancelled before a slot was granted, so there is nothing to give back.
  EXPECT_EQ(w.Releases(), 0);
}

}  // namespace
}  // namespace kx::launcher::testing
