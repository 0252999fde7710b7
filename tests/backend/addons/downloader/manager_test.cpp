/*
 * Drives the download manager through its queue, records, events, sessions, cancelling, restarting
 * and log lines, then checks two formatters and the stall setting. The fixture's manager has no
 * workers until Start is called, so tests that leave it out can inspect tasks that stay queued.
 * Results are read back by output path through snapshots and through Stats, which can settle
 * slightly later than a finished wait. Outside a session, the next enqueue drops a finished batch,
 * so tests that compare several downloads open a session first.
 */
#include "backend/addons/downloader/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "backend/addons/downloader/download_fixture.h"
#include "core/log.h"
#include "support/env.h"
#include "support/eventually.h"

namespace kx::downloader::testing {
namespace {

using kx::testing::HttpRequest;
using kx::testing::HttpResponseWriter;
using kx::testing::Slurp;

// Everything a stream holds right now.
std::vector<Event> Drain(EventStream& s) {
  // TryReceive ends the loop as soon as nothing is ready, so events still on their way are missed
  // and a second call returns only newer ones.
  std::vector<Event> out;
  while (auto e = s.TryReceive()) out.push_back(*e);
  return out;
}

// Only "changed" keeps its path, so one list comparison checks both the order of the events and
// the task each belongs to.
std::vector<std::string> Kinds(const std::vector<Event>& evs) {
  std::vector<std::string> out;
  for (auto& e : evs) out.push_back(e.Kind == "changed" ? "changed:" + e.Path : e.Kind);
  return out;
}

class ManagerTest : public DownloadFixture {
 protected:
  // File i is filled with one letter, 'a' for /f0 and 'b' for /f1, starting over at /f26.
  void Files(int n, size_t size = 64) {
    for (int i = 0; i < n; ++i) srv.Reply("GET", "/f" + std::to_string(i), 200, std::string(size, 'a' + i % 26));
  }
  // A wait on one path can return before the manager's counters have settled. This polls for about
  // five seconds until nothing is active or queued. FAIL leaves only this helper, so the calling
  // test carries on after a timeout.
  void WaitIdle(Manager& m) {
    for (int i = 0; i < 1000; ++i) {
      auto s = m.Stats();
      if (s.ActiveDownloads == 0 && s.Queued == 0) return;
      std::this_thread::sleep_for(5ms);
    }
    FAIL() << "manager never went idle";
  }
};

// Blank includes strings of spaces and tabs, and the URL is checked before the path, so a task
// missing both reports the URL.
TEST_F(ManagerTest, EnqueueRefusals) {
  NewManager();
  struct Case {
    std::string name, url, path, err;
  } cases[] = {
      {"blank url", " \t", "/x/a", "task.URL is empty"},
      {"blank path", "http://h/a", "  ", "task.Path is empty"},
      {"both blank: url first", "", "", "task.URL is empty"},
  };
  for (auto& c : cases) {
    DownloadTask t;
    t.URL = c.url;
    t.Path = c.path;
    auto st = mgr->Enqueue(t);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.err) << c.name;
  }
  // The lock refuses an empty list as well, although the same call succeeds on an unlocked queue.
  mgr->LockQueue(true);
  EXPECT_TRUE(mgr->QueueLocked());
  for (auto st : {mgr->Enqueue(Task("/a", "a")), mgr->EnqueueAll({}), mgr->EnqueueAll({Task("/a", "a")})}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "download queue is locked");
  }
  mgr->LockQueue(false);
  // Neither kind of refusal leaves a record, unlike a full queue, which keeps one.
  EXPECT_TRUE(mgr->Snapshots().empty());
}

TEST_F(ManagerTest, EnqueueNormalisesAndQueues) {
  NewManager();
  // Hash and digest type are trimmed and lowercased, URL and path only trimmed. " ABCDEF " must
  // come back as "abcdef", so later comparisons can be exact.
  DownloadTask t = Task("/a", "a.jar", " ABCDEF ", " SHA256 ");
  t.URL = "  " + t.URL + " ";
  t.Path = "\t" + t.Path + "  ";
  t.Size = 10;
  t.Context = TaskContext{"minecraft", "Title", "", "", ""};
  t.Headers = {{"Authorization", "secret"}};
  t.FallbackURLs = {"http://mirror/a"};
  ASSERT_TRUE(mgr->Enqueue(t));
  auto s = mgr->TaskSnapshot(Out("a.jar"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Status, "queued");
  EXPECT_EQ(s->Task.URL, srv.url("/a"));
  EXPECT_EQ(s->Task.Hash, "abcdef");
  EXPECT_EQ(s->Task.HashType, "sha256");
  EXPECT_EQ(s->BytesTotal, 10);
  EXPECT_GT(s->UpdatedAt, 0);
  // Lookups take the path literally: trimming happens on enqueue, not here, so a leading space
  // finds nothing.
  EXPECT_FALSE(mgr->TaskSnapshot(" " + Out("a.jar")));
  EXPECT_FALSE(mgr->TaskSnapshot(Out("other")));

  // Headers and fallbacks never reach JSON; the label does.
  const std::string js = json::Marshal(*mgr->TaskSnapshot(Out("a.jar")));
  EXPECT_EQ(js.find("secret"), std::string::npos);
  EXPECT_EQ(js.find("mirror"), std::string::npos);
  // The three empty context fields are left out of the JSON, which is why the object closes right
  // after the title.
  EXPECT_NE(js.find(R"("context":{"kind":"minecraft","title":"Title"})"), std::string::npos) << js;
  // Position 1 is directly behind the opening brace, so this pins Task as the first key and URL as
  // the first key inside it.
  EXPECT_EQ(js.find("\"Task\":{\"URL\":"), 1u) << js;

  auto st = mgr->Stats();
  EXPECT_EQ(st.Queued, 1);
  EXPECT_EQ(st.BytesKnown, 10);
}

TEST_F(ManagerTest, FullQueueKeepsThePreparedRecord) {
  ManagerOptions o;
  o.timings = FastTimings();
  o.queueCapacity = 2;
  // Built by hand because NewManager takes no queue capacity. The manager is never started, so
  // nothing makes room in the queue.
  mgr = std::make_unique<Manager>(o);
  for (int i = 0; i < 2; ++i) {
    auto t = Task("/a", "q" + std::to_string(i));
    t.Size = 100;
    ASSERT_TRUE(mgr->Enqueue(t));
  }
  // The odd size makes its share visible in the total: 2 x 100 + 7 = 207, where counting both
  // refused attempts would give 214.
  auto extra = Task("/a", "extra");
  extra.Size = 7;
  for (int i = 0; i < 2; ++i) {
    auto st = mgr->Enqueue(extra);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "download queue is full");
  }
  // The refused task has a record, but it never reached "queued", so it is not part of the queued
  // count below.
  EXPECT_EQ(mgr->TaskSnapshot(Out("extra"))->Status, "unknown");
  // Counted once, however often it was refused.
  EXPECT_EQ(mgr->Stats().BytesKnown, 207);
  EXPECT_EQ(mgr->Stats().Queued, 2);
}

TEST_F(ManagerTest, EventsOfEnqueue) {
  NewManager();
  // A capacity of 0 selects the default of 256 events.
  auto [events, unsubscribe] = mgr->Subscribe(0);
  EXPECT_EQ(events->Cap(), 256u);

  // An empty list is accepted but changes nothing, so subscribers hear nothing.
  ASSERT_TRUE(mgr->EnqueueAll({}));
  EXPECT_TRUE(Drain(*events).empty());

  ASSERT_TRUE(mgr->Enqueue(Task("/a", "one")));
  // A list is announced by a single resync however many tasks it holds, while a single enqueue
  // names its path. The second resync below comes from NotifyResync.
  ASSERT_TRUE(mgr->EnqueueAll({Task("/a", "two"), Task("/a", "three")}));
  mgr->NotifyResync();
  EXPECT_EQ(Kinds(Drain(*events)), (std::vector<std::string>{"changed:" + Out("one"), "resync", "resync"}));

  // Unsubscribing closes the stream, so a later notification can't reach it.
  unsubscribe();
  unsubscribe();  // harmless
  EXPECT_TRUE(events->Closed());
  mgr->NotifyResync();
  EXPECT_TRUE(Drain(*events).empty());
}

TEST_F(ManagerTest, FinishedBatchIsDroppedOutsideSessions) {
  Files(3);
  NewManager();
  mgr->Start();
  ASSERT_TRUE(mgr->Enqueue(Task("/f0", "a")));
  ASSERT_TRUE(WaitFor(Out("a")));
  // The first batch has to be over before the next enqueue, because only a finished batch is
  // dropped. Subscribing after this also keeps its events out of the stream checked below.
  WaitIdle(*mgr);
  auto [events, unsubscribe] = mgr->Subscribe(64);

  ASSERT_TRUE(mgr->Enqueue(Task("/f1", "b")));
  ASSERT_TRUE(WaitFor(Out("b")));
  WaitIdle(*mgr);
  auto evs = Kinds(Drain(*events));
  ASSERT_FALSE(evs.empty());
  // The drop is announced before anything about the new task, so a subscriber doesn't keep showing
  // records that are gone.
  EXPECT_EQ(evs.front(), "resync");
  EXPECT_FALSE(mgr->TaskSnapshot(Out("a")));
  // The count is 1 and not 2 because the completed download of the first batch left the totals
  // together with its record.
  EXPECT_EQ(mgr->Stats().Completed, 1);

  // Inside a session the finished records stay.
  mgr->BeginSession(true);
  EXPECT_FALSE(mgr->TaskSnapshot(Out("b")));  // the reset dropped it
  ASSERT_TRUE(mgr->Enqueue(Task("/f0", "a")));
  ASSERT_TRUE(WaitFor(Out("a")));
  // The queue is idle again, the same situation that dropped the first batch above. The open
  // session is the only difference.
  WaitIdle(*mgr);
  ASSERT_TRUE(mgr->Enqueue(Task("/f2", "c")));
  ASSERT_TRUE(WaitFor(Out("c")));
  EXPECT_TRUE(mgr->TaskSnapshot(Out("a")));
  EXPECT_EQ(mgr->Snapshots().size(), 2u);
  mgr->EndSession();
  unsubscribe();
}

TEST_F(ManagerTest, SessionsNest) {
  NewManager();
  // Ending a session that was never begun leaves the depth at 0 instead of making it negative,
  // which would upset the next begin.
  mgr->EndSession();
  EXPECT_EQ(mgr->SessionDepth(), 0);

  ASSERT_TRUE(mgr->Enqueue(Task("/a", "pending")));
  // A reset at depth 0 drops even pending records (the task itself still
  // runs when a worker takes it).
  mgr->BeginSession(true);
  EXPECT_TRUE(mgr->Snapshots().empty());
  ASSERT_TRUE(mgr->Enqueue(Task("/a", "in-session")));
  mgr->BeginSession(true);  // nested: no reset
  EXPECT_EQ(mgr->SessionDepth(), 2);
  EXPECT_EQ(mgr->Snapshots().size(), 1u);
  mgr->EndSession();
  mgr->EndSession();
  // A third end for two begins: the depth stays at 0.
  mgr->EndSession();
  EXPECT_EQ(mgr->SessionDepth(), 0);
  const std::string trace = TraceText();
  EXPECT_NE(trace.find("BeginSession reset=true depth=1"), std::string::npos);
  EXPECT_NE(trace.find("BeginSession reset=true depth=2"), std::string::npos) << "nested call keeps its flag";
  // Queued is 1 although two tasks were enqueued, because the count follows the records and the
  // reset forgot the first one.
  EXPECT_NE(trace.find("EndSession depth=0 stats={BytesDone:0 BytesKnown:0 SpeedBytesPerS:0 ActiveDownloads:0 "
                       "Queued:1 Completed:0 Failed:0}"),
            std::string::npos)
      << trace;
}

TEST_F(ManagerTest, PlannedBytesAndKnownTotals) {
  NewManager();
  // Planned bytes can't fall below zero, so this leaves no debt that would eat into the 500 added
  // next.
  mgr->AddPlannedBytes(-100);
  EXPECT_EQ(mgr->Stats().BytesKnown, 0);
  mgr->AddPlannedBytes(500);
  auto t = Task("/a", "a");
  t.Size = 20;
  ASSERT_TRUE(mgr->Enqueue(t));
  EXPECT_EQ(mgr->Stats().BytesKnown, 520);
  // Only the planned share is reduced, and it stops at 0: 500 - 1000 leaves 0 planned plus the
  // task's own 20.
  mgr->AddPlannedBytes(-1000);
  EXPECT_EQ(mgr->Stats().BytesKnown, 20);

  // With nothing known, what arrived counts as known.
  srv.Handle("GET", "/chunked", [](const HttpRequest&, HttpResponseWriter& w) {
    // Flushing before the body sends the headers without a Content-Length, so the client can't
    // learn the size in advance.
    w.Flush();
    w.Write(std::string(5000, 'c'));
  });
  // The reset clears the first task's 20 known bytes, so the totals below start from nothing.
  mgr->BeginSession(true);
  mgr->Start();
  ASSERT_TRUE(mgr->Enqueue(Task("/chunked", "c")));
  ASSERT_TRUE(WaitFor(Out("c")));
  auto st = mgr->Stats();
  EXPECT_EQ(st.BytesDone, 5000);
  EXPECT_GE(st.BytesKnown, st.BytesDone);
}

TEST_F(ManagerTest, CancelAllOnAStoppedManager) {
  Files(3, 1000);
  NewManager();
  // The session keeps the records of a and sub/b when c is enqueued. Without it that enqueue would
  // drop the finished batch, and the cancel would no longer find three records.
  mgr->BeginSession(true);
  mgr->Start();
  ASSERT_TRUE(mgr->EnqueueAll({Task("/f0", "a"), Task("/f1", "sub/b")}));
  ASSERT_TRUE(WaitFor(Out("a")));
  ASSERT_TRUE(WaitFor(Out("sub/b")));
  mgr->Stop();
  // Enqueuing works on a stopped manager; the task waits in the queue.
  ASSERT_TRUE(mgr->Enqueue(Task("/f2", "c")));
  // A partial file of the batch and a file the batch never touched.
  tmp.Write("out/a.part", "partial");
  tmp.Write("out/keep", "not ours");
  auto [events, unsubscribe] = mgr->Subscribe(64);

  const auto start = SteadyClock::now();
  ASSERT_TRUE(mgr->CancelAllAndClear());
  EXPECT_LT(SteadyClock::now() - start, 1s) << "nothing to wait for";

  EXPECT_FALSE(mgr->Running());
  // Cancelling removes the batch's finished files and the partial one, but nothing that merely
  // lies in the same folder.
  EXPECT_EQ(ListTree(tmp.path() + "/out"), (std::vector<std::string>{"keep"}));
  for (auto& s : mgr->Snapshots()) {
    EXPECT_EQ(s.Status, "canceled") << s.Task.Path;
    EXPECT_EQ(s.BytesDone, 0);
    EXPECT_EQ(s.BytesTotal, 0);
  }
  EXPECT_EQ(mgr->Snapshots().size(), 3u);
  // The records stay for display, yet the totals are back to zero.
  EXPECT_EQ(mgr->Stats(), DownloaderStats{});
  auto evs = Kinds(Drain(*events));
  // Only the task that was still queued gets an event of its own. The two finished ones turn
  // canceled as well, and the closing resync stands for them.
  EXPECT_EQ(evs, (std::vector<std::string>{"changed:" + Out("c"), "resync"}));

  // Still stopped: the drained task never runs.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(srv.Hits("/f2"), 0);

  // The next job starts the manager again.
  mgr->EndSession();
  mgr->Start();
  ASSERT_TRUE(mgr->Enqueue(Task("/f2", "c")));
  ASSERT_TRUE(WaitFor(Out("c")));
  EXPECT_EQ(Slurp(Out("c")).size(), 1000u);
  // The cancelled batch was dropped by that enqueue.
  EXPECT_EQ(mgr->Snapshots().size(), 1u);
  unsubscribe();
}

TEST_F(ManagerTest, CancelAllStopsRunningDownloads) {
  srv.Handle("GET", "/slow", [](const HttpRequest&, HttpResponseWriter& w) {
    // Announcing 100000 bytes, sending 1000 and then hanging keeps each transfer open until
    // something cancels it.
    w.Header().Set("Content-Length", "100000");
    w.Write(std::string(1000, 's'));
    w.Flush();
    w.Hang();
  });
  NewManager();
  mgr->Start();
  std::vector<DownloadTask> tasks;
  // More tasks than the ten that run at once, so five are still queued when the cancel comes.
  for (int i = 0; i < 15; ++i) tasks.push_back(Task("/slow", "s" + std::to_string(i)));
  ASSERT_TRUE(mgr->EnqueueAll(tasks));
  // Cancelling before ten requests have arrived would not prove that running transfers are
  // interrupted.
  ASSERT_TRUE(srv.WaitForRequests(10));
  const auto start = SteadyClock::now();
  ASSERT_TRUE(mgr->CancelAllAndClear());
  // Far below the default stall limit of 15s, so it is the cancel that ends the hanging transfers
  // and not the stall check.
  EXPECT_LT(SteadyClock::now() - start, 2s);
  EXPECT_FALSE(mgr->Running());
  for (auto& s : mgr->Snapshots()) EXPECT_EQ(s.Status, "canceled");
  EXPECT_TRUE(ListTree(tmp.path() + "/out").empty());
  // Still ten: the five queued tasks were drained without a request.
  EXPECT_EQ(srv.Hits("/slow"), 10);
}

// One task is cancelled by its path, running or still queued; the others go
// on, and the running one's worker takes the next task.
TEST_F(ManagerTest, CancelEndsOneTaskRunningOrQueued) {
  // Each task has a route of its own, so the hit counts tell which of them was requested.
  srv.HandlePrefix("GET", "/slow/", [](const HttpRequest&, HttpResponseWriter& w) {
    w.Header().Set("Content-Length", "100000");
    w.Write(std::string(1000, 's'));
    w.Flush();
    w.Hang();
  });
  NewManager();
  mgr->Start();
  std::vector<DownloadTask> tasks;
  for (int i = 0; i < 12; ++i) tasks.push_back(Task("/slow/" + std::to_string(i), "s" + std::to_string(i)));
  ASSERT_TRUE(mgr->EnqueueAll(tasks));
  ASSERT_TRUE(srv.WaitForRequests(10));
  // A path without a record reads as "none", so a missing record fails a comparison instead of
  // crashing the test.
  auto status = [&](int i) { return std::string(mgr->TaskStatus(Out("s" + std::to_string(i))).value_or("none")); };
  ASSERT_EQ(status(0), "downloading");
  ASSERT_EQ(status(11), "queued");
  mgr->Cancel(Out("s0"));
  mgr->Cancel(Out("s11"));
  // Cancelling a path the manager doesn't know has no effect.
  mgr->Cancel(Out("never-queued"));
  EXPECT_EQ(status(11), "canceled") << "a queued task ends at once";
  // A running task turns canceled only once its worker has let go of the transfer, so this has to
  // poll where the queued one could be checked directly.
  EXPECT_TRUE(kx::testing::Eventually([&] { return status(0) == "canceled"; }));
  // The freed worker takes s10; s11 is passed over without a request.
  EXPECT_TRUE(kx::testing::Eventually([&] { return srv.Hits("/slow/10") > 0; }));
  EXPECT_EQ(srv.Hits("/slow/11"), 0);
  EXPECT_EQ(status(11), "canceled");
  EXPECT_NE(status(1), "canceled");
  EXPECT_FALSE(std::filesystem::exists(Out("s0")));
  // s1 to s10 are still hanging here; cancelling ends them without waiting for the stall limit.
  ASSERT_TRUE(mgr->CancelAllAndClear());
}

TEST_F(ManagerTest, StopKeepsQueuedTasksForTheNextStart) {
  Files(1);
  NewManager();
  mgr->Start();
  mgr->Stop();
  EXPECT_FALSE(mgr->Running());
  ASSERT_TRUE(mgr->Enqueue(Task("/f0", "a")));
  // While stopped, a wait keeps waiting until its own context ends.
  {
    ScopedContext ctx(Context::Background(), 100ms);
    auto st = Wait(*mgr, ctx, Out("a"), FastWaits());
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded()));
  }
  // A wait that ran out of time doesn't touch the task it was waiting for.
  EXPECT_EQ(mgr->TaskSnapshot(Out("a"))->Status, "queued");
  mgr->Start();
  // A second Start on a running manager is harmless.
  mgr->Start();
  ASSERT_TRUE(WaitFor(Out("a")));
}

TEST_F(ManagerTest, SubscriberThatNeverReadsSlowsNobody) {
  Files(40, 20000);
  Timings t = FastTimings();
  // A slower tick than usual; the deadline further down is ten of these, two seconds.
  t.speedTick = 200ms;
  NewManager(t);
  mgr->Start();
  // In a session, as every caller queues: outside one, a worker that empties
  // the queue while the list is still being queued ends the batch, and the
  // first records go with it.
  mgr->BeginSession(true);
  auto [reader, endReader] = mgr->Subscribe(100000);
  // Room for two events only, and nobody reads them until all downloads are over.
  auto [stuck, endStuck] = mgr->Subscribe(2);

  std::vector<DownloadTask> tasks;
  std::vector<std::string> paths;
  for (int i = 0; i < 40; ++i) {
    tasks.push_back(Task("/f" + std::to_string(i), "f" + std::to_string(i)));
    paths.push_back(tasks.back().Path);
  }
  const auto start = SteadyClock::now();
  ASSERT_TRUE(mgr->EnqueueAll(tasks));
  ScopedContext ctx(Context::Background(), 10s);
  const Status all = WaitAll(*mgr, ctx, paths, FastWaits());
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_LT(SteadyClock::now() - start, 5s);
  EXPECT_EQ(mgr->Stats().Completed, 40);

  // The reader got every change; the stuck one only its first two events.
  EXPECT_GE(Drain(*reader).size(), 80u);
  auto early = Drain(*stuck);
  EXPECT_EQ(early.size(), 2u);
  // Once it has room again, a resync reaches it at the meter's next tick
  // (after at most the last "done" notices that were still on their way);
  // ten ticks leave room for a loaded machine.
  const auto deadline = SteadyClock::now() + 10 * t.speedTick;
  // Receive is given the deadline, so the loop ends on a resync or when the time is up. A resync
  // concerns no single task and therefore has an empty path.
  Event ev;
  bool resync = false;
  while (!resync && stuck->Receive(Context::Background(), deadline, ev) == EventStream::RecvResult::kEvent) {
    resync = ev.Kind == "resync";
  }
  EXPECT_TRUE(resync);
  EXPECT_EQ(ev.Path, "");
  endReader();
  endStuck();
}

TEST_F(ManagerTest, SpeedMeterWritesProgressLines) {
  // The meter's lines, as they are written.
  struct Meter {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
    // Checks the lines already collected before sleeping, so a line logged before the call still
    // counts. After 20s it returns false, which also frees a server handler waiting here.
    bool WaitFor(const std::function<bool(const std::string&)>& pred) {
      std::unique_lock lk(mu);
      return cv.wait_for(lk, 20s, [&] { return std::any_of(lines.begin(), lines.end(), pred); });
    }
  } meter;
  log::SetCaptureSink(
      [](std::string_view line, void* user) {
        auto* m = static_cast<Meter*>(user);
        auto p = line.find("download: active=");
        if (p == std::string_view::npos) return;
        std::lock_guard lk(m->mu);
        // Whatever the logger puts in front is cut off, so the checks can compare from the start
        // of the text.
        m->lines.emplace_back(line.substr(p));
        m->cv.notify_all();
      },
      &meter);
  // Declared after the meter and so destroyed before it, even when an ASSERT returns early. The
  // manager belongs to the fixture and outlives this body, and a line it logs later must not reach
  // a dead meter.
  struct Unhook {
    ~Unhook() { log::SetCaptureSink(nullptr, nullptr); }
  } unhook;
  // 2048 of 4096 bytes gives 2.00KiB/4.00KiB and 50.0%.
  auto halfway = [](const std::string& l) {
    return l.starts_with("download: active=1 queued=0 done=2.00KiB/4.00KiB (50.0%) speed=");
  };
  auto closing = [](const std::string& l) { return l.starts_with("download: active=0"); };
  // The second half is held back until the meter has reported the first.
  srv.Handle("GET", "/slow", [&](const HttpRequest&, HttpResponseWriter& w) {
    w.Header().Set("Content-Length", "4096");
    w.Write(std::string(2048, 'x'));
    w.Flush();
    // If the halfway line never comes, the body stays short of its declared length and the
    // download can't succeed, so the test fails instead of hanging.
    if (meter.WaitFor(halfway)) w.Write(std::string(2048, 'y'));
  });
  NewManager();
  mgr->Start();
  auto t = Task("/slow", "slow");
  t.Size = 4096;
  ASSERT_TRUE(mgr->Enqueue(t));
  ASSERT_TRUE(WaitFor(Out("slow")));
  ASSERT_TRUE(meter.WaitFor(closing)) << "no closing line";
  // Idle ticks after the closing line write nothing: take a few more.
  const auto tick = FastTimings().speedTick;
  std::this_thread::sleep_for(3 * tick);
  // Stopping first keeps further meter lines from appearing between the checks below.
  mgr->Stop();

  std::lock_guard lk(meter.mu);
  ASSERT_GE(meter.lines.size(), 2u);
  EXPECT_TRUE(std::any_of(meter.lines.begin(), meter.lines.end(), halfway));
  EXPECT_TRUE(meter.lines.back().starts_with("download: active=0 queued=0 done=4.00KiB/4.00KiB (100.0%) speed="))
      << meter.lines.back();
  EXPECT_EQ(meter.lines.back().find("eta="), std::string::npos);
  // One closing line only.
  EXPECT_EQ(std::count_if(meter.lines.begin(), meter.lines.end(), closing), 1);
}

TEST_F(ManagerTest, TwentyThousandTasksFillTheQueue) {
  // Default options, so this pins the normal capacity of 20000. No worker is started, so the
  // addresses are never contacted.
  ManagerOptions o;
  mgr = std::make_unique<Manager>(o);
  std::vector<DownloadTask> tasks;
  for (int i = 0; i < 20000; ++i) {
    DownloadTask t;
    t.URL = "http://127.0.0.1:1/x";
    t.Path = Out("n" + std::to_string(i));
    t.Size = 1;
    tasks.push_back(std::move(t));
  }
  ASSERT_TRUE(mgr->EnqueueAll(tasks));
  auto st = mgr->Enqueue(Task("/a", "overflow"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "download queue is full");
  auto s = mgr->Stats();
  EXPECT_EQ(s.Queued, 20000);
  EXPECT_EQ(s.BytesKnown, 20000);
  // 20000 queued records and the refused one. That task has no size, which is why the known bytes
  // stay at 20000.
  EXPECT_EQ(mgr->Snapshots().size(), 20001u);
}

// Negative counts show as 0B, and values below 1024 have no decimals. Larger ones are rounded to
// two places: 1536 / 1024 is 1.50KiB, and the highest 64-bit value, one byte short of 8 EiB, still
// reads 8.00EiB.
TEST(Formats, Bytes) {
  struct Case {
    std::int64_t n;
    std::string want;
  } cases[] = {{-5, "0B"},           {0, "0B"},
               {1023, "1023B"},      {1024, "1.00KiB"},
               {1536, "1.50KiB"},    {5 * 1024 * 1024 + 1, "5.00MiB"},
               {std::int64_t{3} << 40, "3.00TiB"}, {std::numeric_limits<std::int64_t>::max(), "8.00EiB"}};
  for (auto& c : cases) EXPECT_EQ(fmtBytes(c.n), c.want) << c.n;
}

// Rounding to whole seconds comes before the split into units, so 59.5s becomes 60s and prints as
// 1m00s, not 0m60s. From an hour on the seconds are dropped: 7384s is 2h 3m 4s and prints as
// 2h03m.
TEST(Formats, Durations) {
  struct Case {
    Duration d;
    std::string want;
  } cases[] = {{-3s, "0s"},       {499ms, "0s"},         {500ms, "1s"},     {59s, "59s"},
               {59500ms, "1m00s"}, {65s, "1m05s"},        {3599s, "59m59s"}, {3600s, "1h00m"},
               {7384s, "2h03m"}};
  for (auto& c : cases) EXPECT_EQ(fmtDuration(c.d), c.want) << c.d.count();
}

// A value needs a unit and must be above zero. "10", "0", "-1s" and "soon" all fall back to 15s,
// while surrounding spaces and fractions are accepted: "1.5m" is 90s.
TEST(StallSetting, FromEnvironment) {
  struct Case {
    std::optional<std::string> value;
    Duration want;
  } cases[] = {{std::nullopt, 15s}, {"", 15s},          {" 30s ", 30s}, {"1.5m", 90s},    {"1m30s", 90s},
               {"250ms", 250ms},    {"0", 15s},         {"-1s", 15s},   {"10", 15s},      {"soon", 15s},
               {"2h", 2h}};
  for (auto& c : cases) {
    kx::testing::EnvGuard env;
    if (c.value) env.Set("KESTROVA_DOWNLOAD_STALL_TIMEOUT", *c.value);
    else env.Unset("KESTROVA_DOWNLOAD_STALL_TIMEOUT");
    EXPECT_EQ(StallTimeoutFromEnv(), c.want) << c.value.value_or("<unset>");
  }
  Manager m;
  // The setter treats a negative value differently from the environment: it becomes 0 and not the
  // default.
  m.SetStallTimeout(-5s);
  EXPECT_EQ(m.StallTimeout(), 0s);
}

}  // namespace
}  // namespace kx::downloader::testing
