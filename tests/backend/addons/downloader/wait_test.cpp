#include "backend/addons/downloader/wait.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "backend/addons/downloader/download_fixture.h"

namespace kx::downloader::testing {
namespace {

using kx::testing::HttpRequest;
using kx::testing::HttpResponseWriter;

class WaitTest : public DownloadFixture {
 protected:
  void SetUp() override {
    DownloadFixture::SetUp();
    srv.Reply("GET", "/ok", 200, "fine");
    srv.Reply("GET", "/missing", 404, "no such file");
    srv.Handle("GET", "/slow", [](const HttpRequest&, HttpResponseWriter& w) {
      w.Header().Set("Content-Length", "10");
      w.Write("12345");
      w.Flush();
      w.Hang();
    });
    NewManager();
    mgr->BeginSession(true);
    mgr->Start();
  }
  Status WaitCtx(const std::string& path, Duration limit, const WaitTimings& t = FastWaits()) {
    ScopedContext ctx(Context::Background(), limit);
    return Wait(*mgr, ctx, path, t);
  }
  Status WaitAllCtx(const std::vector<std::string>& paths, Duration limit = 10s) {
    ScopedContext ctx(Context::Background(), limit);
    return WaitAll(*mgr, ctx, paths, FastWaits());
  }
};

TEST_F(WaitTest, FinishedPathSucceedsAtTheFirstLook) {
  ASSERT_TRUE(mgr->Enqueue(Task("/ok", "a")));
  ASSERT_TRUE(WaitCtx(Out("a"), 5s));
  // The first look comes at once, not after a poll period: with a poll of
  // ten seconds a finished path still returns far sooner.
  WaitTimings slow;
  slow.poll = 10s;
  const auto start = SteadyClock::now();
  ASSERT_TRUE(WaitCtx(Out("a"), 60s, slow));
  EXPECT_LT(SteadyClock::now() - start, 5s);
  const std::string trace = TraceText();
  EXPECT_NE(trace.find(" Wait begin path=" + Out("a") + "\n"), std::string::npos);
  EXPECT_NE(trace.find(" Wait done path=" + Out("a") + " elapsed="), std::string::npos);
}

TEST_F(WaitTest, WaitEndsAtTheNextLookAfterTheFileIsDone) {
  // The server holds the body back until the test lets it go, well after
  // the wait has started looking.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  srv.Handle("GET", "/held", [released](const HttpRequest&, HttpResponseWriter& w) {
    released.wait();
    w.Write("held body");
  });
  ASSERT_TRUE(mgr->Enqueue(Task("/held", "held")));
  auto waiting = std::async(std::launch::async, [&] {
    Status st = WaitCtx(Out("held"), 30s, WaitTimings{});
    return std::make_pair(st, SteadyClock::now());
  });
  // Whatever fails below, the held request is let go before the server ends.
  struct LetGo {
    std::promise<void>& p;
    bool done = false;
    void operator()() {
      if (!done) p.set_value();
      done = true;
    }
    ~LetGo() { (*this)(); }
  } letGo{release};
  std::this_thread::sleep_for(450ms);
  ASSERT_EQ(waiting.wait_for(0s), std::future_status::timeout) << "the wait ended before the file was done";
  letGo();

  SteadyClock::time_point done{};
  for (int i = 0; i < 5000 && done == SteadyClock::time_point{}; ++i) {
    auto s = mgr->TaskSnapshot(Out("held"));
    if (s && s->Status == "done") done = SteadyClock::now();
    else std::this_thread::sleep_for(1ms);
  }
  ASSERT_NE(done, SteadyClock::time_point{}) << "the download never finished";
  auto [st, returned] = waiting.get();
  ASSERT_TRUE(st) << st.error().message();
  // About one poll period after the file is done; the bound leaves a busy
  // machine ten times that, and still fails a wait that only ends with its
  // context.
  EXPECT_LE(returned - done, 10 * WaitTimings{}.poll);
}

TEST_F(WaitTest, OutcomesBecomeErrors) {
  ASSERT_TRUE(mgr->Enqueue(Task("/ok", "done")));
  ASSERT_TRUE(mgr->Enqueue(Task("/missing", "failed")));
  ASSERT_TRUE(mgr->Enqueue(Task("/slow", "running")));
  ASSERT_TRUE(WaitCtx(Out("done"), 5s));

  struct Case {
    std::string name, path, err;
  } cases[] = {
      {"failed", Out("failed"),
       "download failed: " + Out("failed") + ": http 404: no such file (url=" + srv.url("/missing") + ")"},
      {"not found", Out("nothing"), "task not found: " + Out("nothing")},
      {"blank around the path", " " + Out("done"), "task not found:  " + Out("done")},
      {"empty", "", "empty path"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = WaitCtx(c.path, 10s);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.err);
  }

  // The end of the wait's context leaves the download running.
  auto st = WaitCtx(Out("running"), 100ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded()));
  EXPECT_EQ(mgr->TaskSnapshot(Out("running"))->Status, "downloading");

  // A cancelled task.
  ASSERT_TRUE(mgr->CancelAllAndClear());
  st = WaitCtx(Out("running"), 5s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "download canceled: " + Out("running"));
}

TEST_F(WaitTest, DroppedBatchIsNotFound) {
  ASSERT_TRUE(mgr->Enqueue(Task("/ok", "a")));
  ASSERT_TRUE(WaitCtx(Out("a"), 5s));
  mgr->EndSession();
  mgr->BeginSession(true);
  auto st = WaitCtx(Out("a"), 5s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "task not found: " + Out("a"));
  EXPECT_NE(TraceText().find("Wait task_not_found path=" + Out("a")), std::string::npos);
}

TEST_F(WaitTest, WaitAll) {
  const std::string before = TraceText();
  EXPECT_TRUE(WaitAllCtx({"", ""}));
  EXPECT_EQ(TraceText(), before) << "nothing to wait for writes nothing";

  std::vector<std::string> paths;
  std::vector<DownloadTask> tasks;
  for (int i = 0; i < 6; ++i) {
    tasks.push_back(Task("/ok", "w" + std::to_string(i)));
    paths.push_back(tasks.back().Path);
  }
  paths.push_back(paths.front());  // repeats count once
  paths.push_back("");
  ASSERT_TRUE(mgr->EnqueueAll(tasks));
  ASSERT_TRUE(WaitAllCtx(paths));
  EXPECT_NE(TraceText().find("WaitAll begin pending=6"), std::string::npos);

  ASSERT_TRUE(mgr->Enqueue(Task("/missing", "bad")));
  auto st = WaitAllCtx({paths[0], Out("bad")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("download failed: " + Out("bad") + ": http 404", 0), 0u);
  const std::string trace = TraceText();
  EXPECT_NE(trace.find("WaitAll failed pending=1 elapsed="), std::string::npos);
  EXPECT_NE(trace.find("WaitAll failed path=" + Out("bad") + " status=failed done=0 total=0 err=\"http 404: no such "
                       "file (url=" + srv.url("/missing") + ")\" url=" + srv.url("/missing")),
            std::string::npos)
      << trace;

  st = WaitAllCtx({paths[0], Out("ghost")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "task not found: " + Out("ghost"));

  ASSERT_TRUE(mgr->Enqueue(Task("/slow", "slow")));
  // The trace names how far the download had come: wait until it holds the
  // five bytes the server sends before it stalls.
  const auto until = SteadyClock::now() + 30s;
  for (;;) {
    auto t = mgr->TaskSnapshot(Out("slow"));
    if ((t && t->BytesDone == 5) || SteadyClock::now() >= until) break;
    std::this_thread::sleep_for(5ms);
  }
  st = WaitAllCtx({Out("slow")}, 100ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded()));
  EXPECT_NE(TraceText().find("WaitAll canceled path=" + Out("slow") + " status=downloading done=5 total=10"),
            std::string::npos);
}

}  // namespace
}  // namespace kx::downloader::testing
