// A friend's pack onto this machine, end to end: the host is the built
// executable with a home of its own, answering by its policy; the receiver
// is the main window of this process, whose page asks for the pack through
// the bound pack-sync service. Both sit in a private network whose one LAN
// address is 10.77.0.1, with the maker's API and its relay file channel as
// one python fake that forwards pack-sync frames between the two users,
// and the loader metadata under its real host names behind a test CA. The
// whole run is a child copy of this binary inside that namespace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ranges>
#include <thread>

#include "backend/addons/config/endpoint.h"
#include "backend/mine/install/metainstaller/meta_fixture.h"
#include "backend/mine/modload/fingerprint.h"
#include "backend/mine/modload/meta.h"
#include "backend/mine/modload/methods/meta_world.h"
#include "backend/mine/modload/store.h"
#include "backend/server/filesync/sync_fixture.h"
#include "backend/velkapi/auth/session.h"
#include "core/goformat.h"
#include "launcher_main.h"
#include "launcher_window.h"
#include "main_ui.h"
#include "platform/http/client.h"
#include "platform/proc/process.h"
#include "support/netns.h"
#include "support/python_server.h"
#include "support/tls_front.h"
#include "webview/harness.h"

namespace kx::launcher {
namespace {

using namespace kx::server::filesync::testing;
using namespace std::chrono_literals;
using webview::testing::Eval;
using webview::testing::WaitUntil;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// The fake receives these ids as H and R, the same letters the two sides use as sign-in tokens,
// and its log entries carry them to tell host from receiver.
constexpr std::int64_t kHostUser = 7;
constexpr std::int64_t kReceiverUser = 42;

// What the host holds and what the receiver must end up with. The record is the one read back from
// disk, fingerprint included; the map covers the config file as well as the mods.
struct HostPack {
  std::string uuid;
  model::Modpack rec;
  std::map<std::string, std::string> files;  // path -> bytes
};

// Carries the certificate folder from the parent test to its child. Without it the child's set-up
// fails at once.
constexpr const char* kInsideEnv = "KX_PACKSYNC_E2E_CA";
// The loader metadata servers and Mojang's, all on the metadata fake.
const std::vector<std::string> kMetaHosts = {"meta.kestrova.ru", "meta.velkapi.net", "meta.prismlauncher.org",
                                             "piston-meta.mojang.com", "launchermeta.mojang.com"};

// Runs outside the namespace and does no syncing itself: it saves a test CA, creates the namespace
// with the metadata host names, and starts the child test there. The child's DISABLED_ prefix
// keeps it out of ordinary runs, where its network would not exist.
TEST(PackSyncEndToEnd, FriendDirectStrangerRelayAndAHostThatDropsAFile) {
  ASSERT_TRUE(kx::testing::NetNamespace::Available()) << "the run needs a network namespace";
  kx::testing::TestCA ca(kMetaHosts);
  kx::testing::TempDir certs;
  ASSERT_TRUE(ca.Save(certs.path()));
  auto ns = kx::testing::NetNamespace::Create({.hosts = kMetaHosts, .caBundle = certs.path() + "/ca.pem"});
  ASSERT_TRUE(ns) << ns.error().message();
  // The pattern must keep matching the child fixture's name. An empty string means the child
  // passed, and the time limit has to cover the child's own waits together.
  EXPECT_EQ((*ns)->RunTestChild("PackSyncEndToEndChild.DISABLED_*", {std::string(kInsideEnv) + "=" + certs.path()},
                                600s),
            "");
}

// The page's answer to an awaited call, as JSON.
Result<Json> PageCall(webview::Window& win, const std::string& expr) {
  // The value is encoded twice: the page turns it into a string, and Eval returns that string as
  // JSON. {"synced":true} thus arrives as a quoted string with escaped quotes, so the first parse
  // removes the quoting and the second reads the object. A rejected promise comes back as an
  // error, which the dropped-file case relies on.
  auto v = Eval(win, "return JSON.stringify(await " + expr + ");");
  if (!v) return Fail(std::move(v).error());
  auto text = kx::json::Parse<std::string>(*v);
  if (!text) return Fail(std::move(text).error());
  return Json::parse(*text);
}

// ------------------------------------------------------------ inside

class PackSyncEndToEndChild : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* certs = std::getenv(kInsideEnv);
    ASSERT_NE(certs, nullptr) << "runs only as the child of PackSyncEndToEnd";
    // A LAN interface: the host announces its address on it.
    for (const char* cmd : {"ip link add kxlan0 type veth peer name kxpeer0", "ip addr add 10.77.0.1/24 dev kxlan0",
                            "ip link set kxlan0 up", "ip link set kxpeer0 up"})
      ASSERT_EQ(std::system(cmd), 0) << cmd;
    auto ca = kx::testing::TestCA::Load(certs);
    ASSERT_TRUE(ca) << ca.error().message();
    // The metadata hosts are reached under their real names, so the front has to listen on the
    // standard HTTPS port; it then picks the metadata fake's port by host name.
    auto fd = kx::testing::ListenLoopback(443);
    ASSERT_TRUE(fd) << fd.error().message();
    front = std::make_unique<kx::testing::TlsFront>(*fd, *ca);
    for (const auto& h : kMetaHosts) front->Route(h, world.srv.port());

    fake.emplace("tests/backend/server/filesync/packsync_api_fake.py",
                 std::vector<std::string>{"H=" + std::to_string(kHostUser), "R=" + std::to_string(kReceiverUser)});
    ASSERT_GT(fake->port(), 0);
    // This process is the receiver's launcher: a QA stand of its own.
    env.Set("HOME", tmp / "recv/home");
    env.Set("KESTROVA_QA", "1");
    // The process id keeps this instance apart from that of another run at the same time; the
    // host's name is built the same way.
    env.Set("KESTROVA_QA_INSTANCE", "packsync-recv-" + std::to_string(::getpid()));
    env.Set("KESTROVA_DATA_DIR", tmp / "recv/data");
    env.Set("KESTROVA_INSTANCES_DIR", recvGames);
    env.Set("VELKAPI_URL", fake->url());
    env.Set("KESTROVA_MONITORING_URL", fake->url());
    env.Set("KESTROVA_LAN_ANNOUNCE", "0");
    env.Unset("KESTROVA_LOG_FILE");
    env.Unset("KESTROVA_IPC");
    env.Unset("KESTROVA_WINDOW_ID");
    env.Unset("DEV");
    config::ApplyQAOverrides();
    // The session store root is shared by the whole process. It has to point at the receiver's
    // games before the token is saved, and the old value is kept for TearDown.
    savedRoot = velkapi::auth::SetSessionStoreRoot(recvGames);
    SaveToken("R");
    mine::install::metainstaller::testing::PlaceJava(recvGames, 17);
  }
  void TearDown() override {
    // The pointer is null when the host was never started. Wait after Kill collects the ended
    // process before its folders are removed.
    if (host) {
      (void)host->Kill();
      (void)host->Wait();
    }
    if (front) front->Close();
    velkapi::auth::SetSessionStoreRoot(savedRoot);
  }
  static void SaveToken(const std::string& token) {
    velkapi::auth::Session s;
    s.LauncherToken = token;
    // An ASSERT here leaves just this helper, not the test that called it.
    ASSERT_TRUE(s.SaveSplit());
    ASSERT_TRUE(s.Save());
  }

  // The host's pack: a Fabric build whose files only the host has.
  HostPack MakePack(const std::string& name, const std::string& uuid,
                    std::vector<std::pair<model::File, std::string>> extra = {}) {
    // Builds one pack on the host's disk and returns what the receiver should get. The steps
    // depend on each other: files first, then the record that lists them, then the fingerprint
    // computed from the folder, then the record read back.
    HostPack p{uuid, Record(name, uuid), {}};
    p.rec.Author = std::to_string(kHostUser);
    p.rec.MinecraftVersion = "1.20.1";
    p.rec.Modloader = {"fabric", "0.16.10", {}};
    // The uuid in a.jar gives that file different bytes, and so a different hash, in each pack;
    // b.jar is the same 300,000 bytes in all of them.
    std::vector<std::pair<model::File, std::string>> files = {
        {{.Type = "mod", .Name = "A", .Path = "mods/a.jar"}, "host mod a " + uuid},
        {{.Type = "mod", .Name = "B", .Path = "mods/b.jar"}, std::string(300000, 'b')},
    };
    files.insert(files.end(), extra.begin(), extra.end());
    const std::string dir = hostGames + "/modpacks/" + name;
    // Record, expected map and disk are filled from the same bytes in one pass, so they cannot
    // drift apart.
    for (auto& [f, bytes] : files) {
      f.SHA256 = Sha256Hex(bytes);
      f.Size = static_cast<std::int64_t>(bytes.size());
      p.rec.Files.push_back(f);
      p.files[f.Path] = bytes;
      WriteText(dir + "/" + f.Path, bytes);
    }
    const std::string cfg = "render = fancy\n";
    p.rec.Configs = {{.Path = "config/pack.toml", .SHA256 = Sha256Hex(cfg), .Size = static_cast<std::int64_t>(cfg.size())}};
    // Configs have their own list in the record but go into the same map, so the final comparison
    // checks them as well.
    p.files["config/pack.toml"] = cfg;
    WriteText(dir + "/config/pack.toml", cfg);
    EXPECT_TRUE(mine::modload::PersistMetaModel(dir, "test", p.rec));
    // EXPECT is used because ASSERT cannot return from a function that yields a value.
    auto fp = mine::modload::SyncModsAndComputeFingerprint(Context::Background(), dir);
    EXPECT_TRUE(fp) << fp.error().message();
    // The record in memory does not have the fingerprint just computed. The page later sends that
    // value with its request, so the stored record replaces the local one.
    p.rec = mine::modload::testing::DecodeFile(dir + "/meta.vekta");
    return p;
  }

  // The built executable as the host: its own home, data and games, signed
  // in as the host user, every pack request answered automatically.
  void StartHost() {
    WriteText(hostData + "/launcher.json",
              Json{{"modpack_get", "all"}, {"minecraft_directory", hostGames}}.dump());
    // The root is switched just long enough to write the host's token into the host's games
    // folder, then put back. Left there, this process would use the host's session instead of the
    // receiver's.
    const std::string mine = velkapi::auth::SetSessionStoreRoot(hostGames);
    SaveToken("H");
    velkapi::auth::SetSessionStoreRoot(mine);

    proc::Command cmd;
    cmd.path = kx::testing::BinaryDir() + "/kestrova";
    cmd.env = {"HOME=" + std::string(tmp / "host/home"),
               "KESTROVA_QA=1",
               "KESTROVA_QA_INSTANCE=packsync-host-" + std::to_string(::getpid()),
               "KESTROVA_DATA_DIR=" + hostData,
               "KESTROVA_INSTANCES_DIR=" + hostGames,
               "VELKAPI_URL=" + fake->url(),
               "KESTROVA_MONITORING_URL=" + fake->url(),
               "KESTROVA_LAN_ANNOUNCE=0"};
    cmd.stdoutMode = proc::Output::Discard;
    cmd.stderrMode = proc::Output::Discard;
    auto p = proc::Start(cmd);
    ASSERT_TRUE(p) << p.error().message();
    // Stored before the wait below, so TearDown still ends the process if the link never comes up.
    host = std::move(*p);
    ASSERT_TRUE(WaitLog([](const Json& e) { return e["kind"] == "ws_open" && e["user"] == kHostUser; }, 120s))
        << "the host's pack-sync link never came up";
  }

  Json Log() {
    auto r = http::Client{}.Get(Context::Background(), fake->url() + "/test/log");
    // A failed request gives an empty log, so WaitLog simply tries again until its limit.
    return r ? Json::parse(r->body) : Json::array();
  }
  bool WaitLog(const std::function<bool(const Json&)>& pred, Duration limit) {
    return webview::testing::WaitUntil(
        [&] {
          // Each poll reads the log from the beginning, so an entry written before the wait began
          // also counts. A condition must be narrow enough not to match an earlier transfer.
          for (const auto& e : Log())
            if (pred(e)) return true;
          return false;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  }
  void Friends(bool on) {
    auto r = http::Client{}.PostJSON(Context::Background(), fake->url() + "/test/friends", Json{{"friends", on}}.dump());
    ASSERT_TRUE(r);
  }
  // The page asks for the build through the bound service.
  Result<Json> Ensure(webview::Window& win, const HostPack& p) {
    // The request is pasted into the script as a JSON literal. The call is awaited, so it returns
    // when the transfer has succeeded or failed, not when it has started.
    return PageCall(win, Sprintf("window.go.filesync.Service.EnsureRemotePack(%s)",
                                 Json{{"targetUserId", kHostUser},
                                      {"buildUuid", p.uuid},
                                      {"buildFingerprint", p.rec.PackFingerprint},
                                      {"buildAuthor", p.rec.Author}}
                                     .dump()));
  }
  // The "filesync:status" payloads the page has heard, oldest first.
  std::vector<Json> Statuses(webview::Window& win) {
    // The list is empty both before the page's listener exists and when the page cannot be asked,
    // so an empty result does not prove that nothing was sent.
    auto v = PageCall(win, "Promise.resolve(window.__fs || [])");
    std::vector<Json> out;
    if (v)
      for (const auto& e : *v)
        if (e.is_object()) out.push_back(e);
    return out;
  }
  void ExpectSameAsHost(const HostPack& p, const std::string& packID) {
    auto local = mine::modload::GetPack(packID);
    ASSERT_TRUE(local) << local.error().message();
    for (const auto& [path, bytes] : p.files) EXPECT_EQ(Slurp(local->Folder + "/" + path), bytes) << path;
    // The fingerprint is computed anew from the receiver's folder rather than read from its
    // record, so it speaks for what is really on disk.
    auto fp = mine::modload::SyncModsAndComputeFingerprint(Context::Background(), local->Folder);
    ASSERT_TRUE(fp) << fp.error().message();
    EXPECT_EQ(*fp, p.rec.PackFingerprint);
  }
  std::string LastCompletedMode(webview::Window& win) {
    // Statuses from earlier transfers stay in the list, so the search runs from the newest back;
    // otherwise the relay run would find the direct run's "direct". Completed statuses without a
    // pack id or mode are passed over.
    for (const auto& e : std::views::reverse(Statuses(win)))
      if (e["status"] == "completed" && e.contains("packId") && e.contains("mode")) return e["mode"];
    return "";
  }

  // Declared first because the folder paths below are built from it; it is also destroyed last,
  // after the process and servers that use it.
  kx::testing::TempDir tmp;
  kx::testing::EnvGuard env;
  mine::modload::testing::MetaWorld world;
  std::unique_ptr<kx::testing::TlsFront> front;
  std::optional<kx::testing::PythonServer> fake;
  std::string recvGames = tmp / "recv/games";
  std::string hostData = tmp / "host/data";
  std::string hostGames = tmp / "host/games";
  std::string savedRoot;
  std::unique_ptr<proc::Process> host;
};

TEST_F(PackSyncEndToEndChild, DISABLED_FriendDirectStrangerRelayAndAHostThatDropsAFile) {
  // The packs are complete on disk before the host starts, so it never sees one half written.
  const HostPack direct = MakePack("Direct Pack", "5a1d0c52-0000-4000-8000-000000000001");
  const HostPack relay = MakePack("Relay Pack", "5a1d0c52-0000-4000-8000-000000000002");
  // The host never serves a launch arguments file, though its record
  // lists it.
  const HostPack dropping = MakePack("Dropping Pack", "5a1d0c52-0000-4000-8000-000000000003",
                                     {{{.Type = "mod", .Name = "Args", .Path = "mods/tool.args"}, "-Xmx2G"}});
  StartHost();
  // A failed ASSERT in StartHost returns only from StartHost; this check stops the test as well.
  ASSERT_FALSE(HasFatalFailure());

  auto cl = parseCommandLine("kestrova", {}, flag::ErrorHandling::ContinueOnError);
  ASSERT_TRUE(cl);
  // Holds the whole scenario, run on the driver thread. An ASSERT in it leaves just this lambda,
  // so the thread still goes on to close the window.
  auto drive = [&](webview::Window& win) {
    ASSERT_TRUE(WaitUntil(
        [&] {
          // Polled until the page has its bindings. The __fs check lets the listener be registered
          // once however often the script runs; a second one would record each status twice.
          auto ok = Eval(win,
                         "if (!(window.go && window.go.filesync && window.runtime)) return false;"
                         "if (!window.__fs) {"
                         "  window.__fs = [];"
                         "  window.runtime.EventsOn('filesync:status', function (d) { window.__fs.push(d); });"
                         "}"
                         "return true;");
          return ok && *ok == "true";
        },
        60s));
    ASSERT_TRUE(WaitLog([](const Json& e) { return e["kind"] == "ws_open" && e["user"] == kReceiverUser; }, 60s))
        << "the window's pack-sync link never came up";

    // A friend: the files come straight from the host's LAN address.
    auto r = Ensure(win, direct);
    ASSERT_TRUE(r) << r.error().message() << "\n" << Log().dump();
    EXPECT_EQ((*r)["packId"], direct.uuid);
    EXPECT_EQ((*r)["synced"], true);
    EXPECT_EQ(LastCompletedMode(win), "direct");
    ExpectSameAsHost(direct, direct.uuid);
    // The host reports on its own schedule, so its entry may come after the receiver's call has
    // returned; hence a wait instead of a single look at the log.
    EXPECT_TRUE(WaitLog([](const Json& e) { return e["kind"] == "session_report" && e["user"] == kHostUser &&
                                                   e["status"] == "completed" && e["transport"] == "direct"; },
                        30s));
    bool announced = false;
    for (const auto& e : Log())
      if (e["kind"] == "session_create" && e["direct"].is_object()) announced = e["direct"]["ip"] == "10.77.0.1";
    EXPECT_TRUE(announced) << Log().dump();

    // Not a friend: through the relay file channel.
    Friends(false);
    // A different pack is used, so the receiver cannot be satisfied by what the direct run already
    // brought.
    r = Ensure(win, relay);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["packId"], relay.uuid);
    EXPECT_EQ(LastCompletedMode(win), "relay");
    ExpectSameAsHost(relay, relay.uuid);
    EXPECT_TRUE(WaitLog([](const Json& e) { return e["kind"] == "relay_done" && e["final"] == "completed"; }, 30s));
    Friends(true);

    // A host that leaves out a file the receiver asked for ends in failure.
    r = Ensure(win, dropping);
    ASSERT_FALSE(r);
    // The record lists three mods and one config. Everything but tool.args arrives, so the count
    // is exactly 1.
    EXPECT_NE(r.error().message().find("pack still has 1 missing files after transfer"), std::string::npos)
        << r.error().message();
    const auto st = Statuses(win);
    ASSERT_FALSE(st.empty());
    // The page must hear of the failure too, as its latest status, and not be left with a transfer
    // that seems to be running.
    EXPECT_EQ(st.back()["status"], "failed") << st.back().dump();
  };
  // runUIMode keeps the test's own thread until the launcher quits, so the scenario needs a second
  // one.
  std::thread driver([&] {
    if (WaitUntil([] { return getLauncherCtx() != nullptr; }, 60s))
      drive(*getLauncherCtx());
    else
      ADD_FAILURE() << "the main window never came up";
    // Reached whether or not the window came up and whatever the scenario's outcome; without it
    // runUIMode would not return and the join would never be reached.
    quitLauncher();
  });
  auto st = runUIMode(*cl);
  // Joined before the result is asserted: an early return with the thread still joinable would
  // terminate the process.
  driver.join();
  ASSERT_TRUE(st) << st.error().message();
  detail::resetLauncherWindow();
}

}  // namespace
}  // namespace kx::launcher
