// The presence tracker against loopback fakes of "/api/playin/update" and
// "/api/playin/clear", with a clock the test moves: what is published and
// when, the keep-alive, the retry and refresh limits, the withdrawal, and
// the game's real log file appended while the tracker watches it.
#include "backend/velkapi/state/tracker.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <list>

#include "backend/velkapi_core/api_fixture.h"
#include "core/goformat.h"
#include "core/strings.h"

namespace kx::velkapi::state {
namespace {

using namespace std::chrono_literals;

// A clock moved by the test that can tell when its sleepers are all
// blocked: waiting for a time still ahead, on a context not yet ended.
// That is the moment at which an Advance acts on settled state.
class SteppingClock final : public Clock {
 public:
  WallTime Now() const override { return WallTime(std::chrono::seconds(1'700'000'000)) + offset(); }
  SteadyClock::time_point SteadyNow() const override { return SteadyClock::time_point(std::chrono::hours(1000)) + offset(); }
  Status Sleep(const Context& ctx, Duration d) const override {
    auto reg = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    auto it = sleepers_.insert(sleepers_.end(), {offset_ + d, &ctx});
    cv_.notify_all();
    cv_.wait(lk, [&] { return offset_ >= it->wake || ctx.Done(); });
    const bool woke = offset_ >= it->wake;
    sleepers_.erase(it);
    cv_.notify_all();
    lk.unlock();
    reg.Reset();
    if (!woke) return ctx.Check();
    return Ok();
  }
  void Advance(Duration d) {
    std::lock_guard lk(mu_);
    offset_ += d;
    cv_.notify_all();
  }
  // n sleepers blocked and nobody else about to wake.
  bool Settle(size_t n) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] {
      size_t blocked = 0;
      for (const auto& s : sleepers_) {
        if (s.wake <= offset_ || s.ctx->Done()) return false;
        ++blocked;
      }
      return blocked == n;
    });
  }

 private:
  Duration offset() const {
    std::lock_guard lk(mu_);
    return offset_;
  }
  struct sleeper {
    Duration wake;
    const Context* ctx;
  };
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Duration offset_{0};
  mutable std::list<sleeper> sleepers_;
};

class PresenceTracker : public testing::APIFixture {
 protected:
  void SetUp() override {
    APIFixture::SetUp();
    env.Unset("KESTROVA_PLAYIN_KEEPALIVE_MIN");
    StoreSession(SignedIn("L1", "R1"));
    replyUpdate(200, R"({"status":true})");
    srv.Reply("POST", "/api/playin/clear", 200, R"({"status":true})");
  }
  void TearDown() override {
    if (t) {
      t->Stop();
      t->Wait();
    }
    APIFixture::TearDown();
  }
  void replyUpdate(int code, std::string body) { srv.Reply("POST", "/api/playin/update", code, std::move(body)); }
  std::vector<json::Value> published() const {
    std::vector<json::Value> out;
    for (const auto& r : RequestsTo("/api/playin/update")) out.push_back(json::Value::parse(r.body));
    return out;
  }
  int updates() const { return srv.Hits("/api/playin/update"); }
  void start(StartOptions o, size_t sleepers = 1) {
    auto r = Start(Context::Background(), std::move(o), clock);
    ASSERT_TRUE(r) << r.error().what();
    t = *r;
    ASSERT_TRUE(clock.Settle(sleepers));
  }
  // Moves the clock once the tracker's tasks are blocked, and waits until
  // they are blocked again. A task a setter has just woken reads the time
  // before it goes back to sleep: a move in between would be added to its
  // sleep, and the settle after the move would find it asleep with its
  // work still ahead.
  void step(Duration d, size_t sleepers = 1) {
    ASSERT_TRUE(clock.Settle(sleepers));
    clock.Advance(d);
    ASSERT_TRUE(clock.Settle(sleepers));
  }

  SteppingClock clock;
  std::shared_ptr<Tracker> t;
};

TEST_F(PresenceTracker, StartAndTheFirstPublish) {
  start({.OnlineMode = "  ", .Version = " 1.21 ", .ServerName = " "});
  EXPECT_EQ(updates(), 0) << "nothing is published out of game";
  t->SetSession(" sess ");
  step(2s);
  auto p = published();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(RequestsTo("/api/playin/update")[0].body,
            R"({"online_mod":"offline","server_name":"Minecraft","is_local_game":false,"ip":null,)"
            R"("version":"1.21","session_id":"sess","can_connect":"friends"})");
  EXPECT_EQ(RequestsTo("/api/playin/update")[0].header.Get("Authorization"), "Bearer L1");
}

TEST_F(PresenceTracker, StartRefusals) {
  struct Case {
    std::string name;
    std::optional<velkapi::auth::Session> session;
    std::string version;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"blank version is checked before the session", std::nullopt, "  ", "version is required"},
      {"no token at all", std::nullopt, "1.20", "empty launcher token"},
      {"no token, refresh refused", SignedIn("", "R9"), "1.20", "empty launcher token"},
  };
  srv.Reply("POST", "/user/refresh/launcher", 401, "no");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreSession(c.session.value_or(velkapi::auth::Session{}));
    auto r = Start(Context::Background(), {.Version = c.version}, clock);
    ASSERT_FALSE(r);
    EXPECT_EQ(std::string(r.error().what()), c.want);
  }
  EXPECT_FALSE(SetActivePlayInStatus("active")) << "no tracker was started";
  EXPECT_FALSE(SetActiveCanConnect("all"));
  EXPECT_FALSE(SetActiveConnectInfo(std::nullopt));

  // A missing launcher token is refreshed once at the start.
  StoreSession(SignedIn("", "R1"));
  GrantRefresh("L5", "R5");
  start({.Version = "1.20", .ServerName = "W", .CanConnect = " ALL "});
  t->SetLocalGame("", "", true);
  step(2s);
  ASSERT_EQ(updates(), 1);
  EXPECT_EQ(RequestsTo("/api/playin/update")[0].header.Get("Authorization"), "Bearer L5");
  EXPECT_EQ(published()[0]["can_connect"], "all");
  EXPECT_EQ(StoredSession().LauncherToken, "L5");
}

TEST_F(PresenceTracker, DebounceKeepAliveAndRetryRules) {
  env.Set("KESTROVA_PLAYIN_KEEPALIVE_MIN", "1");
  start({.OnlineMode = "online", .Version = "1.20"});
  // Ten setter calls within a second: one publish, 2 s after the last.
  for (int i = 0; i < 10; ++i) {
    t->SetLocalGame("World", Sprintf("10.0.0.%d:25565", i), false);
    if (i == 4) step(500ms);
  }
  step(1999ms);
  EXPECT_EQ(updates(), 0);
  step(1ms);
  ASSERT_EQ(updates(), 1);
  EXPECT_EQ(published()[0]["ip"], "10.0.0.9:25565");

  // The same payload again is skipped within the keep-alive interval.
  t->RequestUpdate();
  step(2s);
  EXPECT_EQ(updates(), 1);
  // The keep-alive tick republishes once an interval has passed since the
  // last attempt: not at the first tick (57.5 s after it), at the second.
  step(60s - 4s - 500ms);
  EXPECT_EQ(updates(), 1);
  step(60s);
  EXPECT_EQ(updates(), 2);
  EXPECT_EQ(published()[1], published()[0]);

  // A failed publish: the same payload waits 30 s, a changed one goes at once.
  replyUpdate(500, "down");
  t->SetStatus("ACTIVE");
  step(2s);
  EXPECT_EQ(updates(), 3);
  EXPECT_EQ(published()[2]["status"], "active");
  t->RequestUpdate();
  step(2s);
  EXPECT_EQ(updates(), 3) << "identical payload within 30 s";
  t->SetStatus(" Waiting ");
  step(2s);
  EXPECT_EQ(updates(), 4) << "changed payload";
  EXPECT_EQ(published()[3]["status"], "waiting");
  replyUpdate(200, R"({"status":true})");
  t->RequestUpdate();
  step(2s);
  EXPECT_EQ(updates(), 4);
  step(26s);  // 30 s after the last attempt the next request tries again
  t->RequestUpdate();
  step(2s);
  EXPECT_EQ(updates(), 5);
}

TEST_F(PresenceTracker, OneRefreshPer30Seconds) {
  start({.Version = "1.20"});
  replyUpdate(401, "invalid token");
  GrantRefresh("L2", "R2");
  t->SetSession("a");
  step(2s);
  // The first rejection refreshes and retries once with the new token.
  EXPECT_EQ(updates(), 2);
  EXPECT_EQ(srv.Hits("/user/refresh/launcher"), 1);
  EXPECT_EQ(RequestsTo("/api/playin/update")[1].header.Get("Authorization"), "Bearer L2");
  t->SetSession("b");
  step(2s);
  EXPECT_EQ(updates(), 3) << "the second rejection within 30 s is returned without a refresh";
  EXPECT_EQ(srv.Hits("/user/refresh/launcher"), 1);
  step(30s);
  t->SetSession("c");
  step(2s);
  EXPECT_EQ(srv.Hits("/user/refresh/launcher"), 2);
}

TEST_F(PresenceTracker, LeavingTheGameWithdraws) {
  start({.Version = "1.20"});
  t->SetLocalGame("World", "", true);
  step(2s);
  ASSERT_EQ(updates(), 1);
  EXPECT_EQ(published()[0]["is_local_game"], true);
  EXPECT_TRUE(SetActivePlayInStatus("full"));
  EXPECT_TRUE(SetActiveConnectInfo(ConnectInfo{.room_id = " r1 ", .max_peers = 8}));
  step(2s);
  ASSERT_EQ(updates(), 2);
  EXPECT_EQ(published()[1]["status"], "full");
  EXPECT_EQ(published()[1]["connect"].dump(), R"({"max_peers":8,"room_id":"r1"})");
  t->ClearLocalGame();
  step(2s);
  EXPECT_EQ(updates(), 2);
  EXPECT_EQ(srv.Hits("/api/playin/clear"), 1);
  // Nothing published now: a further sync withdraws nothing more.
  t->RequestUpdate();
  step(2s);
  EXPECT_EQ(srv.Hits("/api/playin/clear"), 1);
  // Stop withdraws once more at the end and leaves the active slot.
  t->Stop();
  t->Wait();
  EXPECT_EQ(srv.Hits("/api/playin/clear"), 2);
  EXPECT_FALSE(SetActivePlayInStatus("active"));
  t.reset();
}

TEST(PresenceSettings, KeepAliveInterval) {
  kx::testing::EnvGuard env;
  const std::vector<std::pair<std::optional<std::string>, Duration>> cases = {
      {"10", 10min}, {" 2 ", 2min}, {"0", 4min}, {"-3", 4min}, {"word", 4min}, {"", 4min}, {std::nullopt, 4min},
  };
  for (const auto& [v, want] : cases) {
    if (v) env.Set("KESTROVA_PLAYIN_KEEPALIVE_MIN", *v);
    else env.Unset("KESTROVA_PLAYIN_KEEPALIVE_MIN");
    EXPECT_EQ(playInKeepaliveInterval(), want) << v.value_or("unset");
  }
  EXPECT_EQ(normalizePlayInStatus(" Waiting "), "waiting");
  EXPECT_EQ(normalizePlayInStatus("open"), "");
}

TEST(PresenceLog, ScanVerdicts) {
  kx::testing::TempDir tmp;
  const std::filesystem::path file = tmp / "latest.log";
  struct Case {
    std::string name;
    std::string lines;
    LogVerdict want;
    std::string address;
  };
  const std::vector<Case> cases = {
      {"connecting", "[12:00:00] [Render thread/INFO]: Connecting to mc.example.org, 25565\n", LogVerdict::Server,
       "mc.example.org:25565"},
      {"chat is ignored", "[12:00:00] [CHAT] <bob> connecting to evil.example, 25565\n", LogVerdict::None, ""},
      {"disconnect after connect", "Connecting to a.example, 1\n[Render thread/INFO]: Lost connection\n",
       LogVerdict::Disconnected, ""},
      {"English world start", "[Server thread/INFO]: Starting integrated minecraft server version 1.20\n",
       LogVerdict::WorldEntered, ""},
      {"advancements on the server thread", "[Server thread/INFO]: Loaded 1184 advancements\n",
       LogVerdict::WorldEntered, ""},
      {"advancements elsewhere", "[Render thread/INFO]: Loaded 1184 advancements\n", LogVerdict::None, ""},
      {"Russian world preparation", "[Render thread/INFO]: Подготовка мира: 42%\n", LogVerdict::WorldEntered, ""},
      {"Russian world loading", "Загрузка мира\n", LogVerdict::WorldEntered, ""},
      {"Russian integrated server", "[Server thread/INFO]: запуск интегрированного сервера\n",
       LogVerdict::WorldEntered, ""},
      {"a longer Russian word is no match", "Перезагрузка мирами\n", LogVerdict::None, ""},
      {"an English word inside another is no match", "xstarting minecraft server\n", LogVerdict::None, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(file, std::ios::trunc) << c.lines;
    auto scan = scanLogForServer(file, 0);
    EXPECT_EQ(scan.verdict, c.want);
    EXPECT_EQ(scan.address, c.address);
    EXPECT_EQ(scan.offset, static_cast<std::int64_t>(c.lines.size()));
  }
  // A log that shrank below the offset is read from its start.
  std::ofstream(file, std::ios::trunc) << "Connecting to b.example, 2\n";
  EXPECT_EQ(scanLogForServer(file, 10'000).address, "b.example:2");
  // A missing file: no verdict, same offset.
  EXPECT_EQ(scanLogForServer(tmp / "none.log", 7).offset, 7);
}

TEST_F(PresenceTracker, FollowsTheGameLog) {
  const std::filesystem::path game = tmp / "game";
  std::filesystem::create_directories(game / "logs");
  const auto log = game / "logs" / "latest.log";
  std::ofstream(log) << "[Render thread/INFO]: Connecting to old.example, 25565\n";  // before the start: ignored
  start({.Version = "1.20", .GameDir = game.string()}, 2);
  auto append = [&](std::string_view line) { std::ofstream(log, std::ios::app) << line << "\n"; };
  auto publishedAfter = [&](Duration d) {
    step(750ms, 2);  // the log watch reads
    step(d, 2);      // the debounced publish
    return published();
  };

  append("[Render thread/INFO]: Connecting to play.example.net, 25570");
  append("[Render thread/INFO]: [CHAT] <x> Connecting to chat.example, 1");
  auto p = publishedAfter(2s);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0]["ip"], "play.example.net:25570");
  EXPECT_EQ(p[0]["server_name"], "play.example.net:25570");
  EXPECT_EQ(p[0]["is_local_game"], false);

  append("[Render thread/INFO]: Disconnected from server");
  publishedAfter(2s);
  EXPECT_EQ(srv.Hits("/api/playin/clear"), 1) << "out of game: withdrawn";

  append("[Render thread/INFO]: Загрузка мира");
  p = publishedAfter(2s);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1]["is_local_game"], true);
  EXPECT_TRUE(p[1]["ip"].is_null());

  // A new, shorter log: read from its start.
  std::ofstream(log, std::ios::trunc) << "Connecting to new.example, 1\n";
  p = publishedAfter(2s);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[2]["ip"], "new.example:1");
}

}  // namespace
}  // namespace kx::velkapi::state
