// The main window's watchdog on an injected clock, and the page fallback
// of the asset server.
#include "ui_guard.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "core/log.h"
#include "support/fake_clock.h"

namespace kx::launcher {
namespace {

using namespace std::chrono_literals;

// Collects what the code under test logs while the object lives. The sink holds a bare pointer to
// it, so the destructor has to unregister before the lines and the mutex go.
class LogLines {
 public:
  LogLines() {
    log::SetCaptureSink(
        [](std::string_view line, void* self) {
          // The lambda captures nothing and gets its object through the pointer handed over as the
          // last argument below.
          auto* me = static_cast<LogLines*>(self);
          std::lock_guard lk(me->mu_);
          // Without the date and time prefix and the line end.
          line = line.substr(std::min<size_t>(line.size(), 27));
          if (line.ends_with('\n')) line.remove_suffix(1);
          me->lines_.emplace_back(line);
        },
        this);
  }
  ~LogLines() { log::SetCaptureSink(nullptr, nullptr); }
  // Hands over the lines logged since the previous call. A moved-from vector has no promised
  // content, hence the explicit clear; without it old lines could turn up in the next step's
  // check.
  std::vector<std::string> Take() {
    std::lock_guard lk(mu_);
    auto out = std::move(lines_);
    lines_.clear();
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Both texts are compared whole, so the numbers in the limit line (3 reloads, 10m0s) tie it to the
// guard's limits: change those and this text changes too.
const std::string kReloadLine =
    "ui-guard: интерфейс главного окна не отвечает — перезапускаю страницу (падение WebView от нехватки памяти?)";
const std::string kLimitLine = "ui-guard: интерфейс не отвечает, перезапусков уже 3 за 10m0s — следующая попытка позже";

// One step of a script: at tick time t (seconds from start), whether the
// page sends a pong first, and how a ping would be answered.
struct Step {
  int t;
  bool pongBefore;
  bool answers;
  // Expected after the tick.
  bool pinged;
  bool reloaded;
  // Empty means that the tick must log nothing, not that the log goes unchecked.
  std::string logged;
};

struct Script {
  const char* name;
  std::vector<Step> steps;
};

// A step in which the page is silent: no pong before the tick and no answer to a ping. A silent
// page may still go unpinged, as before its first pong or after a reload.
Step hang(int t, bool pinged, bool reloaded, std::string logged = "") {
  return {t, false, false, pinged, reloaded, std::move(logged)};
}

TEST(UIGuard, TickTable) {
  const std::string R = kReloadLine, L = kLimitLine;
  // Traced for the hung page: the pong before 20 s starts the pinging, and the misses at 20, 40
  // and 60 cause the first reload. At 140 only 80 s have passed, at 160 it is 100, so it reloads
  // again, and once more at 260. At 360 the reloads at 60, 160 and 260 all lie within 600 s: the
  // limit is logged once and 460 stays silent. At 660 the first one has aged out.
  const Script scripts[] = {
      {"a page that never answers after start is never pinged nor reloaded",
       {hang(20, false, false), hang(40, false, false), hang(60, false, false), hang(600, false, false),
        hang(1200, false, false)}},
      {"one answer in three pings keeps the page",
       {{20, true, false, true, false, ""}, hang(40, true, false), {60, false, true, true, false, ""},
        hang(80, true, false), hang(100, true, false), {120, false, true, true, false, ""}, hang(140, true, false),
        hang(160, true, false)}},
      {"a hung page: reload on the third miss, then 90 s of quiet, at most 3 reloads in 10 minutes",
       {{20, true, false, true, false, ""}, hang(40, true, false), hang(60, true, true, R),
        hang(80, false, false), hang(140, false, false), hang(160, false, true, R), hang(240, false, false),
        hang(260, false, true, R), hang(360, false, false, L), hang(460, false, false), hang(640, false, false),
        // 600 s after the first reload it no longer counts.
        hang(660, false, true, R)}},
      {"an answer re-arms the limit message",
       {{20, true, false, true, false, ""}, hang(40, true, false), hang(60, true, true, R),
        {160, true, false, true, false, ""}, hang(180, true, false), hang(200, true, true, R),
        {300, true, false, true, false, ""}, hang(320, true, false), hang(340, true, true, R),
        {360, true, false, true, false, ""}, hang(380, true, false), hang(400, true, false, L),
        hang(420, true, false), hang(440, true, false), hang(460, true, false),
        {480, true, true, true, false, ""}, hang(500, true, false), hang(520, true, false), hang(540, true, false, L)}},
  };
  for (const auto& s : scripts) {
    SCOPED_TRACE(s.name);
    // Log, counters and guard are new for each script, so no misses or reloads carry over from the
    // one before.
    LogLines logs;
    int pings = 0, reloads = 0;
    bool answer = false;
    // The comma expression counts the ping and then returns the current answer. The answer is
    // captured by reference, so each step can set it just before its tick.
    uiGuard g([&](const Context&) { return ++pings, answer; }, [&] { ++reloads; });
    // Ticks take their time as an argument, so the script needs no clock and no waiting: step 60
    // is simply this start plus 60 s.
    const WallTime start = WallTime(std::chrono::seconds(1'700'000'000));
    for (const auto& st : s.steps) {
      SCOPED_TRACE(st.t);
      // The pong has to come before the tick, because it decides whether that very tick pings.
      if (st.pongBefore) g.onPong();
      answer = st.answers;
      // The counters run through the whole script; the difference to these values is what this one
      // tick did.
      int p0 = pings, r0 = reloads;
      g.tick(Context::Background(), start + std::chrono::seconds(st.t));
      EXPECT_EQ(pings - p0, st.pinged ? 1 : 0);
      EXPECT_EQ(reloads - r0, st.reloaded ? 1 : 0);
      auto lines = logs.Take();
      if (st.logged.empty()) {
        // The message is evaluated only when the check fails, so front() is not called on an empty
        // vector.
        EXPECT_TRUE(lines.empty()) << lines.front();
      } else {
        EXPECT_EQ(lines, std::vector<std::string>{st.logged});
      }
      // This is why the step after a reload expects no ping: the guard is back in the state it had
      // before the first pong.
      if (st.reloaded) {
        EXPECT_FALSE(g.booted()) << "a reload waits for the page to answer again";
      }
    }
  }
}

// Covers the three ways a ping step can end: a pong, 15 s without one, and the end of its context.
TEST(UIGuard, PingStepWaitsForThePongOnTheInjectedClock) {
  kx::testing::FakeClock clock;
  uiGuard g([](const Context&) { return true; }, [] {}, clock);

  // A pong in answer: answered without the clock moving.
  EXPECT_TRUE(g.pingStep(Context::Background(), [&] {
    // The join makes the pong arrive before the send function returns, so the step has to notice a
    // pong that came before it began to wait. It also means onPong must not block on anything the
    // step holds while sending.
    std::thread([&] { g.onPong(); }).join();
  }));

  // A pong from before the ping does not count; 15 s without one does.
  g.onPong();
  // Starts as true so that the check below passes only if the step really returned false. It is
  // read after the join, so the two threads do not race.
  bool answered = true;
  std::thread waiter([&] { answered = g.pingStep(Context::Background(), [] {}); });
  // The clock may move only once the step is asleep on it. Advanced earlier, the 14 s would be
  // over before the wait began and would not count towards its 15.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(14s);
  EXPECT_TRUE(clock.WaitForSleepers(1)) << "still waiting before 15 s";
  clock.Advance(1s);
  waiter.join();
  EXPECT_FALSE(answered);

  // The window's end counts as answered.
  ScopedContext ctx(Context::Background());
  // Cancels only after the step is asleep, so the cancellation meets a running wait and not a
  // context that had ended beforehand.
  std::thread ender([&] {
    clock.WaitForSleepers(1);
    ctx.Cancel();
  });
  EXPECT_TRUE(g.pingStep(ctx, [] {}));
  ender.join();
}

TEST(UIGuard, RunTicksEveryTwentySecondsUntilTheContextEnds) {
  kx::testing::FakeClock clock;
  std::atomic<int> pings{0};
  uiGuard g([&](const Context&) { return ++pings, true; }, [] {}, clock);
  // Without this first pong the guard would not ping at all, and the counter would stay at 0.
  g.onPong();
  ScopedContext ctx(Context::Background());
  std::thread runner([&] { g.run(ctx); });
  for (int i = 0; i < 3; ++i) {
    // Each round waits until the loop sleeps again; otherwise the advance could fall between two
    // sleeps and shift the next tick.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(19s);
    EXPECT_EQ(pings.load(), i) << "no tick before 20 s";
    clock.Advance(1s);
    // The ping happens on the runner's thread, some real time after the fake clock has moved, so
    // it is polled for, with 10 real seconds as the limit.
    auto end = std::chrono::steady_clock::now() + 10s;
    while (pings.load() < i + 1 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(pings.load(), i + 1);
  }
  ctx.Cancel();
  runner.join();
}

TEST(SpaFallback, OnlyPageRequestsForUnknownPathsGetTheEntryPage) {
  webview::MapAssetSource files({{"index.html", "<main>"}, {"chat.html", "<chat>"}, {"assets/app.js", "js"}});
  struct Case {
    const char* method;
    const char* path;
    const char* accept;
    const char* want;  // the path after the fallback
  };
  // A path is replaced when the method is GET or HEAD, Accept names text/html and the path is
  // unknown. "/assets" is no file but a directory of one, and "//assets/./x/../app.js" cleans up
  // to an existing file; both pass through as they were written.
  const Case cases[] = {
      {"GET", "/friends/42", "text/html,application/xhtml+xml", "/"},
      {"HEAD", "/settings", "text/html", "/"},
      {"GET", "/friends/42", "application/json", "/friends/42"},
      {"GET", "/friends/42", "", "/friends/42"},
      {"POST", "/friends/42", "text/html", "/friends/42"},
      {"GET", "/chat.html", "text/html", "/chat.html"},
      {"GET", "/assets/app.js", "text/html", "/assets/app.js"},
      {"GET", "/assets", "text/html", "/assets"},
      {"GET", "//assets/./x/../app.js", "text/html", "//assets/./x/../app.js"},
      {"GET", "/", "text/html", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " [" + c.accept + "]");
    webview::AssetRequest req;
    req.method = c.method;
    req.path = c.path;
    // Differs from the path on purpose, so a raw path that was kept can be told from one rebuilt
    // out of the path.
    req.rawPath = std::string(c.path) + "%20";
    req.query = "tab=1";
    if (*c.accept) req.headers.emplace_back("Accept", c.accept);
    auto out = spaFallback(req, files);
    EXPECT_EQ(out.path, c.want);
    EXPECT_EQ(out.query, "tab=1");
    // A rewritten request must lose its raw path, which would still name the old address.
    if (std::string(c.want) != c.path) EXPECT_EQ(out.rawPath, "");
    else EXPECT_EQ(out.rawPath, req.rawPath);
  }
}

TEST(SpaFallback, AsMiddlewareOfTheAssetServer) {
  auto files = std::make_shared<webview::MapAssetSource>(std::map<std::string, std::string>{{"index.html", "<main>"}});
  webview::AssetServer srv(files);
  srv.Use([files](const webview::AssetRequest& r, const webview::AssetHandler& next) {
    return next(spaFallback(r, *files));
  });
  webview::AssetRequest page;
  page.path = "/messenger/7";
  page.headers = {{"Accept", "text/html"}};
  auto res = srv.Serve(page);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "<main>");
  // Same path, but without text/html in Accept: the fallback leaves it alone, and no such file
  // exists.
  webview::AssetRequest data = page;
  data.headers = {{"Accept", "*/*"}};
  EXPECT_EQ(srv.Serve(data).status, 404);
}

}  // namespace
}  // namespace kx::launcher
