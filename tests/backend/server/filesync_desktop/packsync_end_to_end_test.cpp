// A friend's pack onto this machine, end to end: the host is the built
// executable with a home of its own, answering by its policy; the receiver
// is this process's pack-sync service, called through its page binding.
// Both sit in a private network whose one LAN address is 10.77.0.1, with
// the maker's API and its relay file channel as one python fake that
// forwards pack-sync frames between the two users.
//
// The receiver is not a window: its loader install reaches the metadata
// fake at loopback addresses only this process's installer is given. The
// whole run is a child copy of this binary inside the namespace, so every
// fake of the fixture listens there too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ranges>
#include <thread>

#include "backend/addons/config/endpoint.h"
#include "backend/mine/modload/fingerprint.h"
#include "backend/mine/modload/meta.h"
#include "backend/server/filesync/published_fixture.h"
#include "backend/server/filesync/service.h"
#include "backend/server/filesync/transfer.h"
#include "backend/velkapi/auth/session.h"
#include "platform/http/client.h"
#include "platform/proc/process.h"
#include "service_bindings.h"
#include "support/netns.h"
#include "support/python_server.h"
#include "webview/harness.h"

namespace kx::server::filesync {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::int64_t kHostUser = 7;
constexpr std::int64_t kReceiverUser = 42;

struct HostPack {
  std::string uuid;
  model::Modpack rec;
  std::map<std::string, std::string> files;  // path -> bytes
};

constexpr const char* kInsideEnv = "KX_PACKSYNC_E2E_INSIDE";

TEST(PackSyncEndToEnd, FriendDirectStrangerRelayAndAHostThatDropsAFile) {
  ASSERT_TRUE(kx::testing::NetNamespace::Available()) << "the run needs a network namespace";
  auto ns = kx::testing::NetNamespace::Create({});
  ASSERT_TRUE(ns) << ns.error().message();
  EXPECT_EQ((*ns)->RunTestChild("PackSyncEndToEndChild.DISABLED_*", {std::string(kInsideEnv) + "=1"}, 600s), "");
}

// ------------------------------------------------------------ inside

class PackSyncEndToEndChild : public Published {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv(kInsideEnv), nullptr) << "runs only as the child of PackSyncEndToEnd";
    // A LAN interface: the host announces its address on it.
    for (const char* cmd : {"ip link add kxlan0 type veth peer name kxpeer0", "ip addr add 10.77.0.1/24 dev kxlan0",
                            "ip link set kxlan0 up", "ip link set kxpeer0 up"})
      ASSERT_EQ(std::system(cmd), 0) << cmd;
    Published::SetUp();
    if (HasFatalFailure()) return;
    fake.emplace("tests/backend/server/filesync/packsync_api_fake.py",
                 std::vector<std::string>{"H=" + std::to_string(kHostUser), "R=" + std::to_string(kReceiverUser)});
    ASSERT_GT(fake->port(), 0);
    IdentityFixture::env.Set("KESTROVA_QA", "1");
    IdentityFixture::env.Set("VELKAPI_URL", fake->url());
    IdentityFixture::env.Set("KESTROVA_MONITORING_URL", fake->url());
    config::ApplyQAOverrides();
    ASSERT_EQ(config::GetEndpoint(), fake->url());
    SignIn("R");
  }
  void TearDown() override {
    if (receiver) receiver.reset();
    if (host) {
      (void)host->Kill();
      (void)host->Wait();
    }
    Published::TearDown();
  }

  // The host's pack: a Fabric build whose files only the host has.
  HostPack MakePack(const std::string& name, const std::string& uuid,
                    std::vector<std::pair<model::File, std::string>> extra = {}) {
    HostPack p{uuid, Record(name, uuid), {}};
    p.rec.Author = std::to_string(kHostUser);
    p.rec.MinecraftVersion = "1.20.1";
    p.rec.Modloader = {"fabric", "0.16.10", {}};
    std::vector<std::pair<model::File, std::string>> files = {
        {{.Type = "mod", .Name = "A", .Path = "mods/a.jar"}, "host mod a " + uuid},
        {{.Type = "mod", .Name = "B", .Path = "mods/b.jar"}, std::string(300000, 'b')},
    };
    files.insert(files.end(), extra.begin(), extra.end());
    const std::string dir = hostGames + "/modpacks/" + name;
    for (auto& [f, bytes] : files) {
      f.SHA256 = Sha256Hex(bytes);
      f.Size = static_cast<std::int64_t>(bytes.size());
      p.rec.Files.push_back(f);
      p.files[f.Path] = bytes;
      WriteText(dir + "/" + f.Path, bytes);
    }
    const std::string cfg = "render = fancy\n";
    p.rec.Configs = {{.Path = "config/pack.toml", .SHA256 = Sha256Hex(cfg), .Size = static_cast<std::int64_t>(cfg.size())}};
    p.files["config/pack.toml"] = cfg;
    WriteText(dir + "/config/pack.toml", cfg);
    EXPECT_TRUE(mine::modload::PersistMetaModel(dir, "test", p.rec));
    auto fp = mine::modload::SyncModsAndComputeFingerprint(Context::Background(), dir);
    EXPECT_TRUE(fp) << fp.error().message();
    p.rec = mine::modload::testing::DecodeFile(dir + "/meta.vekta");
    return p;
  }

  // The built executable as the host: its own home, data and games, signed
  // in as the host user, every pack request answered automatically.
  void StartHost() {
    WriteText(hostData + "/launcher.json",
              json{{"modpack_get", "all"}, {"minecraft_directory", hostGames}}.dump());
    const std::string savedRoot = velkapi::auth::SetSessionStoreRoot(hostGames);
    velkapi::auth::Session s;
    s.LauncherToken = "H";
    ASSERT_TRUE(s.SaveSplit());
    ASSERT_TRUE(s.Save());
    velkapi::auth::SetSessionStoreRoot(savedRoot);
    SignIn("R");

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
    host = std::move(*p);
    ASSERT_TRUE(WaitLog([](const json& e) { return e["kind"] == "ws_open" && e["user"] == kHostUser; }, 120s))
        << "the host's pack-sync link never came up";
  }

  void StartReceiver() {
    ServiceOptions o;
    o.emit = [this](const std::string& name, std::string payload) {
      std::lock_guard lk(mu);
      if (name == "filesync:status" && payload != "null") events.push_back(json::parse(payload));
    };
    receiver = std::make_unique<Service>(o);
    receiver->SetSyncEnv(std::make_shared<SyncEnv>(env));
    receiver->Startup(Context::Background());
    ASSERT_TRUE(WaitLog([](const json& e) { return e["kind"] == "ws_open" && e["user"] == kReceiverUser; }, 60s));
    launcher::bindFilesync(bindings, receiver.get());
  }

  json Log() {
    auto r = http::Client{}.Get(Context::Background(), fake->url() + "/test/log");
    return r ? json::parse(r->body) : json::array();
  }
  bool WaitLog(const std::function<bool(const json&)>& pred, Duration limit) {
    return webview::testing::WaitUntil(
        [&] {
          for (const auto& e : Log())
            if (pred(e)) return true;
          return false;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  }
  void Friends(bool on) {
    auto r = http::Client{}.PostJSON(Context::Background(), fake->url() + "/test/friends", json{{"friends", on}}.dump());
    ASSERT_TRUE(r);
  }
  Result<json> Ensure(const HostPack& p) {
    auto r = bindings.Call("filesync", "Service", "EnsureRemotePack",
                           json::array({{{"targetUserId", kHostUser},
                                         {"buildUuid", p.uuid},
                                         {"buildFingerprint", p.rec.PackFingerprint},
                                         {"buildAuthor", p.rec.Author}}})
                               .dump());
    if (!r) return Fail(r.error());
    return json::parse(*r);
  }
  std::vector<json> Statuses() {
    std::lock_guard lk(mu);
    return events;
  }
  void ExpectSameAsHost(const HostPack& p, const std::string& packID) {
    auto local = mine::modload::GetPack(packID);
    ASSERT_TRUE(local) << local.error().message();
    for (const auto& [path, bytes] : p.files) EXPECT_EQ(Slurp(local->Folder + "/" + path), bytes) << path;
    auto fp = mine::modload::SyncModsAndComputeFingerprint(Context::Background(), local->Folder);
    ASSERT_TRUE(fp) << fp.error().message();
    EXPECT_EQ(*fp, p.rec.PackFingerprint);
  }
  std::string LastCompletedMode() {
    for (const auto& e : std::views::reverse(Statuses()))
      if (e["status"] == "completed" && e.contains("packId") && e.contains("mode")) return e["mode"];
    return "";
  }

  std::optional<kx::testing::PythonServer> fake;
  std::string hostData = tmp / "host/data";
  std::string hostGames = tmp / "host/games";
  std::unique_ptr<proc::Process> host;
  std::unique_ptr<Service> receiver;
  webview::Bindings bindings;
};

TEST_F(PackSyncEndToEndChild, DISABLED_FriendDirectStrangerRelayAndAHostThatDropsAFile) {
  const HostPack direct = MakePack("Direct Pack", "5a1d0c52-0000-4000-8000-000000000001");
  const HostPack relay = MakePack("Relay Pack", "5a1d0c52-0000-4000-8000-000000000002");
  // The host never serves a launch arguments file, though its record
  // lists it.
  const HostPack dropping = MakePack("Dropping Pack", "5a1d0c52-0000-4000-8000-000000000003",
                                     {{{.Type = "mod", .Name = "Args", .Path = "mods/tool.args"}, "-Xmx2G"}});
  StartHost();
  ASSERT_FALSE(HasFatalFailure());
  StartReceiver();
  ASSERT_FALSE(HasFatalFailure());

  // A friend: the files come straight from the host's LAN address.
  auto r = Ensure(direct);
  ASSERT_TRUE(r) << r.error().message() << "\n" << Log().dump();
  EXPECT_EQ((*r)["packId"], direct.uuid);
  EXPECT_EQ((*r)["synced"], true);
  EXPECT_EQ(LastCompletedMode(), "direct");
  ExpectSameAsHost(direct, direct.uuid);
  EXPECT_TRUE(WaitLog([](const json& e) { return e["kind"] == "session_report" && e["user"] == kHostUser &&
                                                 e["status"] == "completed" && e["transport"] == "direct"; },
                      30s));
  bool announced = false;
  for (const auto& e : Log())
    if (e["kind"] == "session_create" && e["direct"].is_object()) announced = e["direct"]["ip"] == "10.77.0.1";
  EXPECT_TRUE(announced) << Log().dump();

  // Not a friend: through the relay file channel.
  Friends(false);
  r = Ensure(relay);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["packId"], relay.uuid);
  EXPECT_EQ(LastCompletedMode(), "relay");
  ExpectSameAsHost(relay, relay.uuid);
  EXPECT_TRUE(WaitLog([](const json& e) { return e["kind"] == "relay_done" && e["final"] == "completed"; }, 30s));
  Friends(true);

  // A host that leaves out a file the receiver asked for ends in failure.
  r = Ensure(dropping);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("pack still has 1 missing files after transfer"), std::string::npos)
      << r.error().message();
  const auto st = Statuses();
  ASSERT_FALSE(st.empty());
  EXPECT_EQ(st.back()["status"], "failed") << st.back().dump();
}

}  // namespace
}  // namespace kx::server::filesync
