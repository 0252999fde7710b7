// The game-session service through its page bindings: launches run by a
// stand-in for the launch that reports process events the way the real
// one does, events collected in order, statistics in a real UI memory
// store with an injected clock.
#include "backend/server/system/service.h"

#include <gtest/gtest.h>

#include <fstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <variant>
#include <nlohmann/json.hpp>

#include "backend/addons/config/config.h"
#include "backend/addons/uimemory/store.h"
#include "backend/mine/crashdiagnostics/service.h"
#include "backend/mine/modload/launch_packs.h"
#include "backend/mine/modload/store.h"
#include "platform/webview/bindings.h"
#include "service_bindings.h"
#include "support/env.h"
#include "support/fake_clock.h"
#include "support/http_server.h"
#include "support/tempdir.h"

namespace kx::server::system {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

struct Event {
  std::string name;
  Json data;
};

class SystemService : public ::testing::Test {
 protected:
  void SetUp() override {
    prevDir_ = kx::uimemory::SetBaseDirFunc([this]() -> Result<std::string> { return dir.path(); });
    Options o;
    o.clock = &clock;
    o.emit = recorder();
    o.run = [this](const Context& ctx, mine::StartData) { return runUntilReleased(ctx); };
    o.relayJoin = [this](const Context&, const mine::StartData& d) -> Result<mine::RelayJoinProxyHandle> {
      return mine::RelayJoinProxyHandle{*d.RelaySession, 41000, [this] {
                                          std::lock_guard lk(mu);
                                          relayStops++;
                                          return Ok();
                                        }};
    };
    o.localPackFingerprint = [this](std::string_view) { return localFingerprint; };
    o.consumeTargets = [] { return std::vector<mine::playtargets::Segment>{}; };
    o.manifest.pistonMetaBase = mojang.url();
    o.manifest.launcherMetaBase = mojang.url("/old");
    o.manifest.cachePath = dir.path() + "/manifest-cache.json";
    svc = std::make_unique<Service>(o);
    launcher::bindSystem(b, svc.get());
  }
  void TearDown() override {
    finish(Ok());
    svc.reset();
    kx::uimemory::Close();
    kx::uimemory::SetBaseDirFunc(prevDir_);
  }
  EmitFn recorder() {
    return [this](const std::string& name, std::string payload) {
      std::lock_guard lk(mu);
      events.push_back({name, Json::parse(payload)});
      cv.notify_all();
    };
  }
  // The launch's stand-in: runs until finish() or the job's cancellation.
  Status runUntilReleased(const Context& ctx) {
    // The cancellation must wake the wait as well: the "stopping" event's
    // notification comes before the cancel itself.
    auto wake = ctx.OnDone([this] {
      std::lock_guard lk(mu);
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    runs++;
    cv.notify_all();
    cv.wait(lk, [&] { return release || ctx.Done(); });
    if (ctx.Done()) return Fail(*ctx.Err());
    return outcome;
  }
  Result<std::string> call(const std::string& method, const std::string& args = "[]") {
    return b.Call("system", "Service", method, args);
  }
  std::string start(const Json& req) {
    auto r = call("SmartStartAsync", Json::array({req}).dump());
    if (!r) return "error: " + r.error().message();
    return Json::parse(*r).get<std::string>();
  }
  void waitRuns(int n) {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return runs >= n; }));
  }
  void waitEvent(const std::string& name) {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] {
      return std::any_of(events.begin(), events.end(), [&](const Event& e) { return e.name == name; });
    })) << name;
  }
  void finish(Status st) {
    std::lock_guard lk(mu);
    outcome = std::move(st);
    release = true;
    cv.notify_all();
  }
  std::vector<std::string> names() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(e.name + (e.data.contains("state") ? ":" + e.data["state"].get<std::string>() : ""));
    return out;
  }
  void clearEvents() {
    std::lock_guard lk(mu);
    events.clear();
  }

  kx::testing::TempDir dir;
  kx::testing::HttpServer mojang;
  kx::testing::FakeClock clock;
  webview::Bindings b;
  std::unique_ptr<Service> svc;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;
  int runs = 0, relayStops = 0;
  bool release = false;
  Status outcome = Ok();
  std::string localFingerprint;

 private:
  kv::DirFunc prevDir_;
};

const Json kVanilla = {{"launch", {{"vanilla", "1.20.1"}}}, {"profile", "empty"}, {"nickname", "Steve"}};

TEST_F(SystemService, StateTableAndEventsInOrder) {
  EXPECT_EQ(start(kVanilla), "error: service not started (ctx is nil)");
  svc->Startup(Context::Background());
  std::string job = start(kVanilla);
  ASSERT_TRUE(job.starts_with("mc-")) << job;
  EXPECT_EQ(job.size(), 35u);
  waitRuns(1);
  mine::emitProcessState({.Phase = "running", .PID = 4242, .Version = "1.20.1"});
  mine::emitProcessState({.Phase = "window", .PID = 1, .Version = "1.20.1"});
  mine::emitProcessState({.Phase = "window", .PID = 4242, .Version = "1.20.1", .Step = "log"});
  mine::emitProcessState({.Phase = "something", .PID = 4242});
  clock.Advance(20s);

  // The same version again: its job id, nothing emitted, nothing started.
  auto before = names().size();
  EXPECT_EQ(start(kVanilla), job);
  EXPECT_EQ(names().size(), before);
  // A relay join for the running game opens a proxy.
  Json relay = {{"launch", {{"vanilla", "1.20.1"}}}, {"profile", "official"}, {"relay_session", "sess-1"}};
  std::string relayID = start(relay);
  EXPECT_TRUE(relayID.starts_with("relay-")) << relayID;
  EXPECT_EQ(relayID.size(), 38u);
  // Another game while one runs.
  Json other = {{"launch", {{"vanilla", "1.19.4"}}}, {"profile", "empty"}, {"nickname", "Steve"}};
  EXPECT_EQ(start(other),
            "error: Для подключения к другу необходимо завершить текущую сессию Minecraft. Сделайте это сами или "
            "нажмите «Завершить».");

  finish(Ok());
  waitEvent("mc:exit");
  EXPECT_EQ(names(), (std::vector<std::string>{"mc:state:launching", "mc:state:starting", "mc:state:starting",
                                               "mc:state:running", "mc:state:running", "mc:relay:ready",
                                               "mc:close-required", "playstats:updated", "mc:state:idle", "mc:exit"}));
  EXPECT_EQ(relayStops, 1);
  auto st = Json::parse(*call("MinecraftStatus"));
  EXPECT_EQ(st["running"], false);
  EXPECT_EQ(st["jobId"], job);
  EXPECT_EQ(st["version"], "1.20.1");
  EXPECT_FALSE(st.contains("pid"));
  auto stats = Json::parse(*call("PlayStats"));
  ASSERT_EQ(stats["entries"].size(), 1u);
  EXPECT_EQ(stats["entries"][0]["kind"], "vanilla");
  EXPECT_EQ(stats["entries"][0]["seconds"], 20);
}

// A version launch that installs first: a minute passes before the game
// runs. The status tells the page when it began to run, so the clock the
// player watches is the time the statistics count: a session he stops when
// the bar says a minute is not one that silently drops as too short.
TEST_F(SystemService, AnInstallBeforeTheGameRunsIsNotPlayTime) {
  svc->Startup(Context::Background());
  const std::int64_t accepted = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  ASSERT_TRUE(start(kVanilla).starts_with("mc-"));
  waitRuns(1);
  clock.Advance(60s);
  auto st = Json::parse(*call("MinecraftStatus"));
  EXPECT_EQ(st["startedAt"], accepted);
  EXPECT_FALSE(st.contains("runningAt")) << st.dump();

  mine::emitProcessState({.Phase = "running", .PID = 4242, .Version = "1.20.1"});
  st = Json::parse(*call("MinecraftStatus"));
  EXPECT_EQ(st["startedAt"], accepted);
  EXPECT_EQ(st["runningAt"], accepted + 60) << st.dump();
  // A later running report (the protected runtime's own) moves nothing.
  clock.Advance(5s);
  mine::emitProcessState({.Phase = "running", .PID = 4242, .Step = "process_started"});
  EXPECT_EQ(Json::parse(*call("MinecraftStatus"))["runningAt"], accepted + 60);

  clock.Advance(15s);
  finish(Ok());
  waitEvent("mc:exit");
  auto stats = Json::parse(*call("PlayStats"));
  ASSERT_EQ(stats["entries"].size(), 1u) << stats.dump();
  EXPECT_EQ(stats["entries"][0]["key"], "1.20.1");
  EXPECT_EQ(stats["entries"][0]["seconds"], 20);
  EXPECT_EQ(stats["entries"][0]["lastPlayedAt"], accepted + 80);

  // The next launch starts with no running moment of its own yet.
  ASSERT_TRUE(start(kVanilla).starts_with("mc-"));
  EXPECT_FALSE(Json::parse(*call("MinecraftStatus")).contains("runningAt"));
}

// A finished launch's thread is joined once the next launch starts, not
// kept until the service ends.
TEST_F(SystemService, FinishedLaunchThreadsDoNotPileUp) {
  svc->Startup(Context::Background());
  for (int i = 1; i <= 4; ++i) {
    {
      std::lock_guard lk(mu);
      release = false;
    }
    ASSERT_TRUE(start(kVanilla).starts_with("mc-"));
    waitRuns(i);
    finish(Ok());
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] {
      return std::count_if(events.begin(), events.end(), [](const Event& e) { return e.name == "mc:exit"; }) == i;
    }));
  }
  EXPECT_EQ(svc->launchThreadsHeld(), 1u);
}

TEST_F(SystemService, CancelDuringLaunchingAndAFailedLaunch) {
  svc->Startup(Context::Background());
  EXPECT_EQ(*call("CancelMinecraft"), "false");
  EXPECT_TRUE(names().empty());
  std::string job = start(kVanilla);
  waitRuns(1);
  EXPECT_EQ(*call("CancelMinecraft"), "true");
  waitEvent("mc:exit");
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(events.back().data, (Json{{"id", job}, {"cancelled", true}}));
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"mc:state:launching", "mc:state:stopping", "mc:state:idle", "mc:exit"}));

  // A failure naming its log: the tail of that file in the crash record.
  clearEvents();
  std::string log = std::string(600 * 1024, 'a') + "THE END";
  std::string path = dir.Write("game.log", log);
  {
    std::lock_guard lk(mu);
    release = false;
  }
  std::string job2 = start(kVanilla);
  waitRuns(2);
  finish(Fail("game crashed (see " + path + ")"));
  waitEvent("mc:crash");
  EXPECT_EQ(names(), (std::vector<std::string>{"mc:state:launching", "mc:state:error", "mc:crash"}));
  auto crash = Json::parse(*call("MinecraftCrashInfo"));
  EXPECT_EQ(crash["available"], true);
  EXPECT_EQ(crash["jobId"], job2);
  EXPECT_EQ(crash["logPath"], path);
  EXPECT_EQ(crash["logContent"].get<std::string>().size(), 524288u);
  EXPECT_TRUE(crash["logContent"].get<std::string>().ends_with("THE END"));
  EXPECT_EQ(Json::parse(*call("MinecraftStatus"))["state"], "error");
}

TEST_F(SystemService, ChangedPackFingerprintNeedsAClose) {
  svc->Startup(Context::Background());
  Json pack = {{"launch", {{"modpack", "5b0e3a52-6c1d-4d7e-9f10-0a1b2c3d4e5f"}}}, {"profile", "empty"}, {"nickname", "S"}};
  std::string job = start(pack);
  waitRuns(1);
  mine::ProcessStateEvent running{.Phase = "running", .PID = 7, .PackID = "5b0e3a52-6c1d-4d7e-9f10-0a1b2c3d4e5f"};
  running.Data["packFingerprint"] = "aaaa";
  mine::emitProcessState(running);
  localFingerprint = "AAAA";
  EXPECT_EQ(start(pack), job);
  localFingerprint = "bbbb";
  clearEvents();
  EXPECT_TRUE(start(pack).starts_with("error: Для подключения"));
  ASSERT_EQ(names(), std::vector<std::string>{"mc:close-required"});
  std::lock_guard lk(mu);
  EXPECT_EQ(events[0].data["target"]["packId"], "5b0e3a52-6c1d-4d7e-9f10-0a1b2c3d4e5f");
  EXPECT_EQ(events[0].data["current"]["packFingerprint"], "aaaa");
}

// The service as the window makes it (no fingerprint of its own): the
// local fingerprint is the pack store's, as installed for the launch at
// start-up, so a pack whose record changed while it runs is another launch.
TEST_F(SystemService, DefaultServiceReadsThePackStoresFingerprint) {
  const std::string packID = "5b0e3a52-6c1d-4d7e-9f10-0a1b2c3d4e5f";
  const std::string root = dir.path() + "/games";
  model::Modpack m;
  m.Name = "Running";
  m.PackID = packID;
  m.MinecraftVersion = "1.20.1";
  m.PackFingerprint = "fp-1";
  dir.Write("games/modpacks/Running/meta.vekta", kx::json::Marshal(m));
  mine::modload::Init(root);
  auto prevLookup = mine::SetPackLookup({});
  mine::modload::InstallLaunchPackLookup();
  auto prevOps = mine::SetStartOperations(
      {.pack = [this](const Context& ctx, std::string_view, const mine::LaunchOptions&) { return runUntilReleased(ctx); }});
  svc.reset();  // the fixture's binding is not used below
  svc = New(recorder());
  svc->Startup(Context::Background());

  mine::StartData req;
  req.Launch.Modpack = packID;
  req.Profile = "empty";
  req.Nickname = "S";
  auto job = svc->SmartStartAsync(req);
  ASSERT_TRUE(job) << job.error().message();
  waitRuns(1);
  mine::ProcessStateEvent running{.Phase = "running", .PID = 7, .PackID = packID};
  running.Data["packFingerprint"] = "FP-1";
  mine::emitProcessState(running);
  EXPECT_EQ(svc->SmartStartAsync(req).value_or("?"), *job);

  ASSERT_TRUE(mine::modload::MutatePack(packID, [](model::Modpack& p) {
    p.PackFingerprint = "fp-2";
    return Ok();
  }));
  clearEvents();
  auto again = svc->SmartStartAsync(req);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().starts_with("Для подключения")) << again.error().message();
  EXPECT_EQ(names(), std::vector<std::string>{"mc:close-required"});

  EXPECT_TRUE(svc->CancelMinecraft());
  waitEvent("mc:exit");
  mine::SetStartOperations(std::move(prevOps));
  mine::SetPackLookup(std::move(prevLookup));
}

TEST_F(SystemService, PlayStatisticsRowsAndCaps) {
  svc->Startup(Context::Background());
  auto play = [&](const Json& req, Duration ran) {
    mine::StartData d;
    ASSERT_TRUE(kx::json::Unmarshal(req.dump(), d));
    svc->observeMineProcess({.Phase = "running", .PID = 1});
    clock.Advance(ran);
    svc->finishPlaySession(d);
  };
  play(kVanilla, 14900ms);
  EXPECT_EQ(Json::parse(*call("PlayStats"))["entries"], nullptr);
  EXPECT_EQ(Json::parse(*call("PlayHistory"))["entries"], Json::array());
  auto updates = [&] {
    auto n = names();
    return std::count(n.begin(), n.end(), "playstats:updated");
  };
  EXPECT_EQ(updates(), 0);

  Json local = kVanilla;
  local["server_data"] = "LOCALHOST:25565";
  play(local, 15s);
  Json pack = {{"launch", {{"modpack", "Pack-A"}}}, {"profile", "empty"}, {"nickname", "S"}, {"server_data", "mc.example.org"}};
  play(pack, 30s);
  pack["launch"]["modpack"] = "pack-a";
  play(pack, 30s);
  auto stats = Json::parse(*call("PlayStats"))["entries"];
  ASSERT_EQ(stats.size(), 3u) << stats.dump();
  std::map<std::string, Json> byKind;
  for (auto& e : stats) byKind[e["kind"]] = e;
  EXPECT_EQ(byKind["vanilla"]["key"], "1.20.1");
  EXPECT_EQ(byKind["modpack"]["key"], "Pack-A");
  EXPECT_EQ(byKind["modpack"]["sessions"], 2);
  EXPECT_EQ(byKind["modpack"]["seconds"], 60);
  EXPECT_FALSE(byKind["modpack"].contains("lastVersion"));
  EXPECT_EQ(byKind["server"]["key"], "mc.example.org");
  auto log = Json::parse(*call("PlayHistory"))["entries"];
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["kind"], "modpack");
  EXPECT_EQ(updates(), 3);

  // Caps: 100 rows, 200 log entries, 40 targets per row.
  for (int i = 0; i < 205; ++i) {
    Json v = {{"launch", {{"vanilla", "1." + std::to_string(i)}}}, {"profile", "empty"}, {"nickname", "S"}};
    play(v, 15s);
  }
  stats = Json::parse(*call("PlayStats"))["entries"];
  EXPECT_EQ(stats.size(), 100u);
  EXPECT_EQ(stats[0]["key"], "1.204");
  EXPECT_EQ(stats[99]["key"], "1.105");
  log = Json::parse(*call("PlayHistory"))["entries"];
  EXPECT_EQ(log.size(), 200u);
  EXPECT_EQ(log[199]["key"], "1.5");

  PlayStatEntry row;
  std::vector<PlayTargetStat> targets;
  for (int i = 0; i < 41; ++i) targets.push_back({"world", "w" + std::to_string(i), "", 10, 1, 1000 + i});
  applyPlayTargets(row, targets, targets.back());
  ASSERT_EQ(row.Targets.size(), 40u);
  EXPECT_EQ(row.Targets.back().Key, "w1");
  EXPECT_EQ(row.LastTargetKey, "w40");
}

// The version lists through the page: the catalog from a loopback Mojang
// serving the published manifest (its cache answering when the hosts fail),
// and the version folders of the configured game root.
TEST_F(SystemService, VersionLists) {
  const std::string published = kx::testing::Slurp(kx::testing::FixturesDir() + "/real/mojang/version_manifest_v2.json");
  std::vector<std::string> releases, everything;
  const Json catalog = Json::parse(published);
  for (const auto& v : catalog["versions"]) {
    everything.push_back(v["id"]);
    if (v["type"] == "release") releases.push_back(v["id"]);
  }
  ASSERT_GT(releases.size(), 50u);
  ASSERT_GT(everything.size(), releases.size());
  struct Case {
    const char* what;
    int status;
    std::string body;
    bool includeAll;
    std::variant<std::vector<std::string>, std::string> want;  // ids, or the error's start
  };
  const Case cases[] = {
      {"hosts down, nothing cached", 503, "", false, "fetch mojang version manifest: "},
      {"releases only", 200, published, false, releases},
      {"every type", 200, published, true, everything},
      {"hosts down, the last good reply", 503, "", true, everything},
      {"empty catalog", 200, R"({"latest":{},"versions":[]})", true, std::vector<std::string>{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* path : {"/mc/game/version_manifest_v2.json", "/mc/game/version_manifest.json",
                             "/old/mc/game/version_manifest.json"})
      mojang.Reply("GET", path, c.status, c.body);
    auto got = call("ListAllMinecraftVersions", Json::array({c.includeAll}).dump());
    if (auto* ids = std::get_if<std::vector<std::string>>(&c.want)) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(Json::parse(*got), Json(*ids));
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().message().starts_with(std::get<std::string>(c.want))) << got.error().message();
    }
  }

  const std::string prevRoot = config::Cfg().MinecraftDirectory;
  for (const std::string id : {"1.20.1", "1.20.1-fabric-loader-0.16.10"})
    dir.Write("games/versions/" + id + "/" + id + ".json", "{}");
  dir.Write("games/versions/half-installed/client.jar", "x");
  dir.Write("games/versions/stray.json", "{}");
  config::Global().Modify([&](config::Config& c) { c.MinecraftDirectory = dir.path() + "/games"; });
  auto installed = call("ListInstalledVersions");
  config::Global().Modify([&](config::Config& c) { c.MinecraftDirectory = " "; });
  auto noRoot = call("ListInstalledVersions");
  config::Global().Modify([&](config::Config& c) { c.MinecraftDirectory = prevRoot; });
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(Json::parse(*installed), Json({"1.20.1", "1.20.1-fabric-loader-0.16.10"}));
  ASSERT_FALSE(noRoot);
  EXPECT_EQ(noRoot.error().message(), "config.Cfg.MinecraftDirectory is empty (call config.Init first)");
}

// What the page asks after a run: the crash details and the logs folder
// come from the crash record, else from the last run's diagnostics, and the
// logs folder goes to the desktop's opener (a script on PATH here that
// reports what it was handed through a FIFO). Protected-launch progress is
// passed to the page as it came, then folded into the status like any
// event.
TEST_F(SystemService, CrashDetailsLogsFolderAndSecureProgress) {
  mine::crashdiagnostics::SetLastService(nullptr);
  svc->Startup(Context::Background());
  EXPECT_EQ(call("MinecraftCrashDetails").error().message(), "crash details are not available");
  EXPECT_EQ(call("OpenMinecraftLogsDir").error().message(), "logs directory is not available");

  // The last run crashed: its crash view is the detail and its logs folder
  // the one opened.
  const std::string logs = dir.path() + "/games/logs";
  mine::crashdiagnostics::SessionInfo info;
  info.MinecraftVersion = "1.20.1";
  info.GameDir = info.WorkDir = info.InstanceRoot = dir.path() + "/games";
  info.LogsDir = logs;
  auto last = mine::crashdiagnostics::Service::NewService(Context::Background(), info, clock);
  ASSERT_TRUE(last->StartCapture());
  last->AppendStderr("Exception in thread \"main\" java.lang.IllegalStateException: boom");
  last->settleDelay = 0ms;
  auto exit = last->OnProcessExit(Context::Background(), 1, false);
  ASSERT_FALSE(exit.CrashViewPath.empty());
  mine::crashdiagnostics::SetLastService(last);
  auto details = call("MinecraftCrashDetails");
  ASSERT_TRUE(details) << details.error().message();
  EXPECT_EQ(Json::parse(*details).get<std::string>(), kx::testing::Slurp(exit.CrashViewPath));
  EXPECT_NE(Json::parse(*details).get<std::string>().find("IllegalStateException: boom"), std::string::npos);

  kx::testing::TempDir bin;
  const std::string fifo = bin.path() + "/opened";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  bin.Write("xdg-open", "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" + fifo + "'\n");
  ::chmod((bin.path() + "/xdg-open").c_str(), 0755);
  kx::testing::EnvGuard env;
  env.Set("PATH", bin.path() + ":/usr/bin:/bin");
  int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(call("OpenMinecraftLogsDir"));
  std::string opened;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 60000), 0) << "the opener never wrote";
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) opened.append(buf, static_cast<size_t>(n));
    if (n == 0 && !opened.empty()) break;  // the writer closed its end
    if (n < 0 && errno != EAGAIN) FAIL() << "read: " << errno;
  }
  ::close(fd);
  EXPECT_EQ(opened, "1|" + logs);
  env.Set("PATH", dir.path() + "/nowhere");
  EXPECT_FALSE(call("OpenMinecraftLogsDir"));

  // A failed launch's record takes the last run's crash view and logs
  // folder in place of the file its error names.
  std::string own = dir.Write("own.log", "the launch's own words");
  start(kVanilla);
  waitRuns(1);
  finish(Fail("game crashed (see " + own + ")"));
  waitEvent("mc:crash");
  EXPECT_EQ(Json::parse(*call("MinecraftCrashInfo"))["logsDir"], logs);
  EXPECT_EQ(Json::parse(*call("MinecraftCrashDetails")).get<std::string>(),
            kx::testing::Slurp(exit.CrashViewPath));
  mine::crashdiagnostics::SetLastService(nullptr);

  clearEvents();
  mine::ProcessStateEvent progress{.Phase = "secure_progress", .PID = 9, .Step = "verify"};
  progress.Data["percent"] = 40;
  mine::emitProcessState(progress);
  ASSERT_EQ(names(), (std::vector<std::string>{"mc:secure", "mc:state:error"}));
  std::lock_guard lk(mu);
  EXPECT_EQ(events[0].data, Json::parse(kx::json::Marshal(progress)));
  EXPECT_EQ(events[0].data["step"], "verify");
}

// The page follows the running game's console: each read gives whole lines
// from where the last ended, with the session's secrets masked; a line not
// yet ended waits for the next read, and an offset from another session's
// longer log starts this one's from its beginning.
TEST_F(SystemService, TheConsoleLogIsFollowedInWholeLinesWithSecretsMasked) {
  mine::crashdiagnostics::SetLastService(nullptr);
  mine::crashdiagnostics::SetCapturingService(nullptr);
  EXPECT_EQ(call("MinecraftConsoleLog", "[0]").error().message(), "console log is not available");
  mine::crashdiagnostics::SessionInfo info;
  info.MinecraftVersion = "1.20.1";
  info.GameDir = info.WorkDir = info.InstanceRoot = dir.path() + "/games";
  info.LogsDir = dir.path() + "/games/logs";
  info.GameArgs = {"--accessToken", "secret-token-123"};
  auto run = mine::crashdiagnostics::Service::NewService(Context::Background(), info, clock);
  // Followed while it runs, before it is anyone's last session.
  ASSERT_TRUE(run->StartCapture());
  auto read = [&](std::int64_t from) {
    auto r = call("MinecraftConsoleLog", "[" + std::to_string(from) + "]");
    EXPECT_TRUE(r) << r.error().message();
    return r ? Json::parse(*r) : Json();
  };
  auto head = read(0);
  EXPECT_EQ(head["path"], run->ConsoleLogPath());
  EXPECT_EQ(head["from"], 0);
  run->AppendStdout("[main/INFO]: Setting user: alina");
  run->AppendStdout("token secret-token-123 in a line");
  auto next = read(head["next"].get<std::int64_t>());
  EXPECT_EQ(next["from"], head["next"]);
  const std::string text = next["text"].get<std::string>();
  EXPECT_TRUE(text.starts_with("[stdout] [main/INFO]: Setting user: alina\n[stdout] ")) << text;
  EXPECT_TRUE(text.ends_with(" in a line\n")) << text;
  EXPECT_EQ(text.find("secret-token-123"), std::string::npos) << text;
  EXPECT_NE(text.find("[REDACTED]"), std::string::npos) << text;

  // Half a line on disk: it is not given until it ends.
  {
    std::ofstream f(run->ConsoleLogPath(), std::ios::app);
    f << "[stdout] half";
  }
  auto partial = read(next["next"].get<std::int64_t>());
  EXPECT_EQ(partial["text"], "");
  EXPECT_EQ(partial["next"], next["next"]);
  {
    std::ofstream f(run->ConsoleLogPath(), std::ios::app);
    f << " and the rest\n";
  }
  EXPECT_EQ(read(partial["next"].get<std::int64_t>())["text"], "[stdout] half and the rest\n");

  auto again = read(1 << 30);
  EXPECT_EQ(again["from"], 0);
  EXPECT_NE(again["text"].get<std::string>().find("Setting user: alina"), std::string::npos);
  EXPECT_EQ(again["text"].get<std::string>().find("secret-token-123"), std::string::npos);
  mine::crashdiagnostics::SetCapturingService(nullptr);
}

TEST(SystemHelpers, PingTimeoutAndLogPath) {
  EXPECT_EQ(pingTimeout(0), 5s);
  EXPECT_EQ(pingTimeout(-3), 5s);
  EXPECT_EQ(pingTimeout(60000), 30s);
  EXPECT_EQ(pingTimeout(1500), 1500ms);
  EXPECT_EQ(extractMinecraftLogPath("boom (see /a/b.log) "), "/a/b.log");
  EXPECT_EQ(extractMinecraftLogPath("boom (see x) then (see  /c.txt )"), "/c.txt");
  EXPECT_EQ(extractMinecraftLogPath("boom"), "");
  EXPECT_EQ(readTextFileLimited("/nonexistent", 10), "");
}

}  // namespace
}  // namespace kx::server::system
