#include "backend/server/downloads/service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "backend/addons/downloader/download_fixture.h"
#include "support/fake_clock.h"

namespace kx::server::downloads {
namespace {

using namespace std::chrono_literals;
using downloader::DownloadTask;
using kx::testing::HttpRequest;
using kx::testing::HttpResponseWriter;

// Captures page events in the order they were emitted.
class EventLog {
 public:
  struct Entry {
    std::string name;
    nlohmann::json payload;
  };
  EmitFn Fn() {
    return [this](const std::string& name, std::string payload) {
      std::lock_guard lk(mu_);
      entries_.push_back({name, nlohmann::json::parse(payload)});
      cv_.notify_all();
    };
  }
  std::vector<Entry> All() const {
    std::lock_guard lk(mu_);
    return entries_;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return entries_.size();
  }
  bool WaitFor(size_t n, Duration limit = 20s) {
    return WaitUntil([n](const std::vector<Entry>& es) { return es.size() >= n; }, limit);
  }
  bool WaitUntil(const std::function<bool(const std::vector<Entry>&)>& pred, Duration limit = 20s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return pred(entries_); });
  }
  // Waits until no event has come for `quiet`; returns the count then.
  // Only for showing that nothing more comes once every expected event has
  // been waited for: a starved sender makes it end early, never late.
  size_t WaitQuiet(Duration quiet, Duration limit = 10s) {
    const auto end = SteadyClock::now() + limit;
    size_t n = Size();
    while (SteadyClock::now() < end) {
      std::this_thread::sleep_for(quiet);
      size_t now = Size();
      if (now == n) return n;
      n = now;
    }
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
};

std::vector<std::string> Names(const std::vector<EventLog::Entry>& es, size_t from = 0) {
  std::vector<std::string> out;
  for (size_t i = from; i < es.size(); ++i) out.push_back(es[i].name);
  return out;
}

bool Idle(const nlohmann::json& stats) { return stats["ActiveDownloads"] == 0 && stats["Queued"] == 0; }

// How many updates at the end of es show an idle queue.
size_t IdleTail(const std::vector<EventLog::Entry>& es, size_t from) {
  size_t n = 0;
  for (size_t i = es.size(); i-- > from && es[i].name == "download:update" && Idle(es[i].payload["stats"]);) ++n;
  return n;
}

class DownloadsServiceTest : public downloader::testing::DownloadFixture {
 protected:
  void SetUp() override {
    DownloadFixture::SetUp();
    srv.Reply("GET", "/ok", 200, "content");
    srv.Reply("GET", "/gone", 404, "gone");
  }
  void TearDown() override {
    svc.reset();
    DownloadFixture::TearDown();
  }
  Service& NewService(const Clock* clock = nullptr) {
    if (!mgr) NewManager(downloader::testing::FastTimings(), clock);
    ServiceOptions o;
    o.clock = clock;
    o.defaultPollPeriod = 40ms;
    o.defaultPushPeriod = 30ms;
    svc = std::make_unique<Service>(*mgr, o);
    svc->SetEmitter(events.Fn());
    return *svc;
  }

  // Waits for every job thread to have ended.
  bool JobsEnd() {
    const auto end = SteadyClock::now() + 20s;
    while (svc->RunningJobs() > 0) {
      if (SteadyClock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  EventLog events;
  std::unique_ptr<Service> svc;
};

TEST_F(DownloadsServiceTest, JobsNeedTheWindowContext) {
  NewService();
  for (auto r : {svc->Start(10, 0), svc->StartPush(10, 0)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "context canceled");
  }
  EXPECT_EQ(svc->JobCount(), 0u);
  svc->Startup(Context::Background());
  auto id = svc->StartPush(10, 0);
  ASSERT_TRUE(id);
  EXPECT_TRUE(id->starts_with("dlpush-"));
  EXPECT_EQ(id->size(), 7u + 32u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef", 7), std::string::npos);
  EXPECT_TRUE(svc->Stop(*id));
  EXPECT_FALSE(svc->Stop(*id));
  EXPECT_FALSE(svc->Stop("dl-unknown"));
  auto poll = svc->Start(10, 0);
  ASSERT_TRUE(poll);
  EXPECT_TRUE(poll->starts_with("dl-"));
  EXPECT_NE(*poll, *id);
  EXPECT_TRUE(svc->Stop(*poll));
}

TEST_F(DownloadsServiceTest, PushJobEventsInOrder) {
  NewService();
  svc->Startup(Context::Background());
  mgr->Start();
  auto id = svc->StartPush(0, 0);
  ASSERT_TRUE(id);
  ASSERT_TRUE(events.WaitFor(1));
  // Nothing happens: after the first snapshot, silence.
  events.WaitQuiet(150ms);
  auto all = events.All();
  ASSERT_EQ(Names(all), (std::vector<std::string>{"download:init"}));
  EXPECT_EQ(all[0].payload["id"], *id);
  EXPECT_EQ(all[0].payload["snapshot"]["tasks"], nlohmann::json::array());
  EXPECT_TRUE(all[0].payload["snapshot"]["stats"].contains("BytesKnown"));

  // A download: updates while it runs, a few trailing ones, then silence.
  // The change that ended the batch, possibly one more, and three trailing.
  ASSERT_TRUE(mgr->Enqueue(Task("/ok", "a.bin")));
  ASSERT_TRUE(WaitFor(Out("a.bin")));
  ASSERT_TRUE(events.WaitUntil([](auto& es) { return IdleTail(es, 1) >= 4; }));
  events.WaitQuiet(200ms);
  all = events.All();
  for (size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i].name, "download:update") << i;
  EXPECT_LE(IdleTail(all, 1), 6u);
  const auto& last = all.back().payload;
  EXPECT_EQ(last["id"], *id);
  ASSERT_EQ(last["tasks"].size(), 1u);
  EXPECT_EQ(last["tasks"][0]["Status"], "done");
  EXPECT_EQ(last["tasks"][0]["Task"]["context"]["kind"], "other");
  EXPECT_EQ(last["stats"]["Completed"], 1);

  // A resync: a full snapshot, then two trailing updates, then silence.
  // Had the quiet wait above ended early, idle updates of the download may
  // still come before it.
  const size_t before = all.size();
  mgr->NotifyResync();
  auto resyncAt = [&](const std::vector<EventLog::Entry>& es) {
    for (size_t i = before; i < es.size(); ++i) {
      if (es[i].name == "download:resync") return i;
    }
    return es.size();
  };
  ASSERT_TRUE(events.WaitUntil([&](auto& es) { return resyncAt(es) + 2 < es.size(); }));
  events.WaitQuiet(200ms);
  all = events.All();
  const size_t resync = resyncAt(all);
  for (size_t i = before; i < resync; ++i) {
    EXPECT_EQ(all[i].name, "download:update") << i;
    EXPECT_TRUE(Idle(all[i].payload["stats"])) << i;
  }
  EXPECT_EQ(Names(all, resync),
            (std::vector<std::string>{"download:resync", "download:update", "download:update"}));
  EXPECT_EQ(all[resync].payload["snapshot"]["tasks"].size(), 1u);

  // A failed task is never in a snapshot, but its change is sent once.
  const size_t before2 = all.size();
  ASSERT_TRUE(mgr->Enqueue(Task("/gone", "b.bin")));
  EXPECT_FALSE(WaitFor(Out("b.bin")));
  EXPECT_TRUE(events.WaitUntil([&](auto& es) {
    for (size_t i = before2; i < es.size(); ++i) {
      for (auto& t : es[i].payload.value("tasks", nlohmann::json::array())) {
        if (t["Status"] == "failed") return true;
      }
    }
    return false;
  }));
  auto snap = svc->GetSnapshot(0);
  ASSERT_TRUE(snap);
  for (auto& t : snap->Tasks) EXPECT_NE(t.Status, "failed");

  EXPECT_TRUE(svc->Stop(*id));
  ASSERT_TRUE(JobsEnd());
  const size_t stopped = events.Size();
  mgr->NotifyResync();
  events.WaitQuiet(100ms);
  EXPECT_EQ(events.Size(), stopped) << "a stopped job sends nothing";
}

TEST_F(DownloadsServiceTest, ResyncAfterCancelAll) {
  NewService();
  svc->Startup(Context::Background());
  ASSERT_TRUE(mgr->Enqueue(Task("/ok", "queued.bin")));  // stopped: stays queued
  auto id = svc->StartPush(20, 0);
  ASSERT_TRUE(id);
  ASSERT_TRUE(events.WaitFor(3));
  auto all = events.All();
  EXPECT_EQ(all[0].name, "download:init");
  EXPECT_EQ(all[0].payload["snapshot"]["tasks"][0]["Status"], "queued");
  // Busy: an update at every tick.
  EXPECT_EQ(all[1].name, "download:update");
  EXPECT_EQ(all[2].name, "download:update");

  ASSERT_TRUE(svc->CancelAll());
  auto isResync = [](const EventLog::Entry& e) { return e.name == "download:resync"; };
  ASSERT_TRUE(events.WaitUntil([&](auto& es) { return std::any_of(es.begin(), es.end(), isResync); }));
  all = events.All();
  const auto& resync = std::find_if(all.begin(), all.end(), isResync)->payload;
  EXPECT_EQ(resync["snapshot"]["tasks"], nlohmann::json::array());
  EXPECT_TRUE(Idle(resync["snapshot"]["stats"]));
  EXPECT_FALSE(mgr->Running());
  EXPECT_TRUE(svc->Stop(*id));
}

TEST_F(DownloadsServiceTest, PollingJobTicks) {
  NewService();
  svc->Startup(Context::Background());
  ASSERT_TRUE(mgr->Enqueue(Task("/ok", "q.bin")));
  // Taken before the start: the job's thread may run its first period
  // before this one gets the processor back.
  const auto start = SteadyClock::now();
  auto id = svc->Start(0, 0);  // the default period (shrunk here to 40 ms)
  ASSERT_TRUE(id);
  ASSERT_TRUE(events.WaitFor(5));
  const auto took = SteadyClock::now() - start;
  EXPECT_GE(took, 5 * 40ms);
  EXPECT_LT(took, 10 * 5 * 40ms) << "not the shrunk default period";
  EXPECT_TRUE(svc->Stop(*id));
  for (auto& e : events.All()) {
    EXPECT_EQ(e.name, "download:tick");
    EXPECT_EQ(e.payload["id"], *id);
    EXPECT_EQ(e.payload["snapshot"]["tasks"][0]["Task"]["Path"], Out("q.bin"));
  }
  EXPECT_EQ(svc->JobCount(), 0u);
  ASSERT_TRUE(JobsEnd());
  const size_t n = events.Size();
  events.WaitQuiet(100ms);
  EXPECT_EQ(events.Size(), n) << "a stopped job sends nothing";
}

TEST_F(DownloadsServiceTest, SnapshotsKeepWhatIsWorthShowing) {
  kx::testing::FakeClock clock;
  NewManager(downloader::testing::FastTimings(), &clock);
  NewService(&clock);
  mgr->BeginSession(true);
  mgr->Start();
  ASSERT_TRUE(mgr->Enqueue(Task("/ok", "done.bin")));
  ASSERT_TRUE(mgr->Enqueue(Task("/gone", "failed.bin")));
  ASSERT_TRUE(WaitFor(Out("done.bin")));
  EXPECT_FALSE(WaitFor(Out("failed.bin")));
  mgr->Stop();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(mgr->Enqueue(Task("/ok", "q" + std::to_string(i))));

  auto paths = [](const SnapshotResponse& r) {
    std::vector<std::string> out;
    for (auto& t : r.Tasks) out.push_back(t.Task.Path.substr(t.Task.Path.rfind('/') + 1));
    return out;
  };
  clock.Advance(3s);
  EXPECT_EQ(paths(*svc->GetSnapshot(0)), (std::vector<std::string>{"done.bin", "q0", "q1", "q2", "q3", "q4"}));
  EXPECT_EQ(paths(*svc->GetSnapshot(-1)).size(), 6u);
  EXPECT_EQ(paths(*svc->GetSnapshot(2)), (std::vector<std::string>{"done.bin", "q0"}));
  clock.Advance(2s);
  auto snap = svc->GetSnapshot(0);
  EXPECT_EQ(paths(*snap), (std::vector<std::string>{"q0", "q1", "q2", "q3", "q4"}));
  EXPECT_EQ(snap->Stats.Queued, 5);
  EXPECT_EQ(snap->Stats.Completed, 1);
  EXPECT_EQ(snap->Stats.Failed, 1);

  // The failure the totals count, with its error, for as long as the batch.
  clock.Advance(1h);
  auto failed = svc->GetFailed(0);
  ASSERT_TRUE(failed);
  EXPECT_EQ(paths(*failed), (std::vector<std::string>{"failed.bin"}));
  EXPECT_EQ(failed->Tasks[0].Status, "failed");
  EXPECT_NE(failed->Tasks[0].Error.find("404"), std::string::npos) << failed->Tasks[0].Error;
  ASSERT_TRUE(failed->Tasks[0].Task.Context);
  EXPECT_EQ(failed->Tasks[0].Task.Context->Kind, "other");
  EXPECT_EQ(failed->Stats.Failed, 1);
}

TEST(InferContext, FromThePath) {
  struct Case {
    std::string path, kind, title;
  } cases[] = {
      {"/g/versions/1.20.1/1.20.1.jar", "minecraft", "Minecraft versions"},
      {"C:\\Games\\Libraries\\org\\x.jar", "libraries", "Libraries"},
      {"/g/assets/objects/ab/abcd", "assets", "Assets"},
      {"/g/cache/authlib-injector.jar", "minecraft", "Authlib injector"},
      {"/g/runtime/java-17.zip", "java", "Java runtime"},
      {"/g/runtime/java-21.tar.gz", "java", "Java runtime"},
      {"/g/runtime/JAVA/temurin-bin", "java", "Java runtime"},
      {"/g/runtime/java-17.bin", "other", "Download"},
      {"/g/mods/x.jar", "other", "Download"},
  };
  for (auto& c : cases) {
    auto ctx = inferContext(c.path);
    EXPECT_EQ(ctx.Kind, c.kind) << c.path;
    EXPECT_EQ(ctx.Title, c.title) << c.path;
    EXPECT_EQ(ctx.Detail, c.path);
    EXPECT_TRUE(ctx.Version.empty() && ctx.PackID.empty());
  }
}

TEST(Interesting, ByStatusAndAge) {
  const std::int64_t now = 1'000'000;
  struct Case {
    std::string status;
    std::int64_t updated;
    bool want;
  } cases[] = {
      {"queued", 0, true},          {" Downloading ", 1, true}, {"done", now - 4000, true},
      {"done", now - 4001, false},  {"done", 0, false},         {"failed", now, false},
      {"canceled", now, false},     {"unknown", now, false},
  };
  for (auto& c : cases) EXPECT_EQ(isInteresting(c.status, c.updated, now), c.want) << c.status << " " << c.updated;
}

}  // namespace
}  // namespace kx::server::downloads
