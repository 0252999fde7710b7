// The road of one relay join, end to end: the main window runs here, in
// this test's process, under Xvfb and in a private network whose only
// interface is loopback, with the maker's API a loopback fake. Its page
// shares a world through the bound relay service (a real game server of
// the Minecraft protocol, written by others, named in the game's log) and
// joins it back; the relay is the reference yamux behind a relay of its
// own that lets through only the secrets the API handed out. A real game
// client logs in through the join proxy, a real status client pings
// through it, and a voice datagram crosses to the host side and back.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "backend/addons/config/endpoint.h"
#include "backend/velkapi/auth/session.h"
#include "backend/velkapi/relay/loopback.h"
#include "backend/velkapi/relay/relay_fakes.h"
#include "core/goformat.h"
#include "core/strings.h"
#include "launcher_main.h"
#include "launcher_window.h"
#include "main_ui.h"
#include "platform/net/udp.h"
#include "platform/proc/process.h"
#include "support/env.h"
#include "support/http_server.h"
#include "support/netns.h"
#include "support/python_server.h"
#include "support/tempdir.h"
#include "webview/harness.h"

namespace kx::launcher {
namespace {

using namespace std::chrono_literals;
using json::Value;
using webview::testing::Eval;
using webview::testing::WaitUntil;

constexpr const char* kPeer = "tests/backend/server/relay_desktop/mc_peer.js";
constexpr const char* kSession = "sess-e2e";

// The API's two relay requests: a session on the relay's host port, and a
// fresh secret for every join, written down for the relay to check.
class RelayAPI {
 public:
  RelayAPI(kx::testing::HttpServer& srv, int hostPort, int joinPort, std::string secretsFile)
      : secrets_(std::move(secretsFile)) {
    srv.Reply("POST", "/api/relay/create", 200,
              Sprintf(R"({"status":true,"data":{"relay_id":"r-e2e","session_id":%q,"ip":"127.0.0.1","port":%d,)"
                      R"("secret_message":"host-secret-e2e","network_limit":50}})",
                      kSession, hostPort));
    srv.Handle("POST", "/api/relay/join", [this, joinPort](const kx::testing::HttpRequest&,
                                                          kx::testing::HttpResponseWriter& w) {
      std::string secret;
      {
        std::lock_guard lk(mu_);
        secret = Sprintf("join-secret-%d-%d", ++joins_, ::getpid());
        std::ofstream(secrets_, std::ios::app) << secret << "\n";
      }
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      w.Write(Sprintf(R"({"status":true,"data":{"session_id":%q,"ip":"127.0.0.1","port":%d,"secret_message":%q,)"
                      R"("server_name":"Steve's world","network_limit":50}})",
                      kSession, joinPort, secret));
    });
  }
  int Joins() {
    std::lock_guard lk(mu_);
    return joins_;
  }

 private:
  std::string secrets_;
  std::mutex mu_;
  int joins_ = 0;
};

class RelayEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto net = kx::testing::EnterPrivateNetwork();
    ASSERT_TRUE(net) << net.error().message();
    srv.emplace();
    env.Set("HOME", tmp / "home");
    env.Set("KESTROVA_QA", "1");
    env.Set("KESTROVA_QA_INSTANCE", "relay" + std::to_string(::getpid()));
    env.Set("KESTROVA_DATA_DIR", tmp / "data");
    env.Set("KESTROVA_INSTANCES_DIR", tmp / "games");
    env.Set("VELKAPI_URL", srv->url());
    env.Set("KESTROVA_MONITORING_URL", srv->url());
    env.Set("KESTROVA_LAN_ANNOUNCE", "0");
    env.Set("NODE_PATH", kx::testing::SourceDir() + "/tests/node/node_modules");
    env.Unset("KESTROVA_LOG_FILE");
    env.Unset("KESTROVA_IPC");
    env.Unset("KESTROVA_WINDOW_ID");
    env.Unset("DEV");
    config::ApplyQAOverrides();
    savedRoot = velkapi::auth::SetSessionStoreRoot(tmp / "games");
    velkapi::auth::Session s;
    s.LauncherToken = "L1";
    ASSERT_TRUE(s.SaveSplit());
    ASSERT_TRUE(s.Save());
  }
  void TearDown() override { velkapi::auth::SetSessionStoreRoot(savedRoot); }

  kx::testing::TempDir tmp;
  kx::testing::EnvGuard env;
  std::optional<kx::testing::HttpServer> srv;
  std::string savedRoot;
};

// The page's answer to an awaited call, as JSON.
Result<Value> PageCall(webview::Window& win, const std::string& expr) {
  auto v = Eval(win, "return JSON.stringify(await " + expr + ");");
  if (!v) return Fail(std::move(v).error());
  auto text = json::Parse<std::string>(*v);
  if (!text) return Fail(std::move(text).error());
  return Value::parse(*text);
}

// What the page has heard of the relay, as [[name, data], ...].
std::vector<Value> heardOf(webview::Window& win, const std::string& name) {
  std::vector<Value> out;
  auto v = PageCall(win, "Promise.resolve(window.__relay || [])");
  if (!v) return out;
  for (const auto& e : *v)
    if (e.is_array() && e.size() == 2 && e[0] == name) out.push_back(e[1]);
  return out;
}

Result<std::string> Peer(const std::vector<std::string>& args) {
  proc::Command cmd{.path = "node", .args = {kx::testing::SourceDir() + "/" + kPeer}};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.stdoutMode = proc::Output::Capture;
  cmd.stderrMode = proc::Output::Capture;
  ScopedContext ctx(Context::Background(), 60s);
  auto r = proc::Run(ctx, cmd);
  if (!r) return Fail(std::move(r).error());
  return strings::TrimSpace(r->stdoutData);
}

TEST_F(RelayEndToEnd, HostShareJoinPlayAndStop) {
  const std::string secrets = tmp / "secrets.txt";
  std::ofstream(secrets).close();
  velkapi::relay::testing::RefRelay relay("OK", secrets);
  RelayAPI api(*srv, relay.port(), velkapi::relay::testing::portOf(relay.joinAddr), secrets);
  kx::testing::PythonServer game(kPeer, {"serve"}, "node");
  ASSERT_GT(game.port(), 0);
  tmp.Write("world/logs/latest.log", Sprintf("[12:00:00] [Server thread/INFO]: Starting integrated minecraft server\n"
                                             "[12:00:05] [Server thread/INFO]: Local game hosted on port %d\n",
                                             game.port()));
  // The host's voice server: an echo on the voice port.
  auto voice = net::ListenUDP("127.0.0.1:24454", "udp4");
  ASSERT_TRUE(voice) << voice.error().message();
  std::thread echo([v = *voice] {
    char buf[2048];
    while (auto d = v->ReadFrom(buf, sizeof buf)) (void)v->WriteTo(buf, d->n, d->addr);
  });

  auto cl = parseCommandLine("kestrova", {}, flag::ErrorHandling::ContinueOnError);
  ASSERT_TRUE(cl);
  auto drive = [&](webview::Window& win) {
    ASSERT_TRUE(WaitUntil(
        [&] {
          auto ok = Eval(win,
                         "if (!(window.go && window.go.relay && window.runtime)) return false;"
                         "if (!window.__relay) {"
                         "  window.__relay = [];"
                         "  ['relay:host:ready', 'relay:host:error', 'relay:lan-join'].forEach(function (n) {"
                         "    window.runtime.EventsOn(n, function (d) { window.__relay.push([n, d]); });"
                         "  });"
                         "}"
                         "return true;");
          return ok && *ok == "true";
        },
        60s));
    auto host = PageCall(win, Sprintf("window.go.relay.Service.HostStart(%s)",
                                      json::Marshal(Value{{"gameDir", tmp / "world"},
                                                          {"version", "1.20.1"},
                                                          {"onlineMod", "velkapi"},
                                                          {"canConnect", "friends"},
                                                          {"username", "Steve"}})));
    ASSERT_TRUE(host) << host.error().message();
    const std::string hostID = host->get<std::string>();
    ASSERT_TRUE(WaitUntil([&] { return !heardOf(win, "relay:host:ready").empty(); }, 60s))
        << Value(heardOf(win, "relay:host:error")).dump();
    auto ready = heardOf(win, "relay:host:ready").front();
    EXPECT_EQ(ready["id"], hostID);
    EXPECT_EQ(ready["sessionId"], kSession);
    EXPECT_EQ(ready["localPort"], game.port());
    EXPECT_EQ(ready["createPort"], relay.port());
    EXPECT_EQ(ready["secretKnown"], true);
    EXPECT_FALSE(strings::Contains(ready.dump(), "host-secret-e2e")) << ready.dump();

    auto join = PageCall(win, Sprintf("window.go.relay.Service.JoinStart(%s)",
                                      json::Marshal(Value{{"sessionId", kSession},
                                                          {"username", "Alex"},
                                                          {"uuid", "0d3f7c4e-0000-4000-8000-00000000a1ec"},
                                                          {"onlineMod", "velkapi"}})));
    ASSERT_TRUE(join) << join.error().message();
    EXPECT_TRUE((*join)["id"].get<std::string>().starts_with("rj-"));
    EXPECT_EQ((*join)["joinPort"], velkapi::relay::testing::portOf(relay.joinAddr));
    const std::string guest = velkapi::relay::SessionLoopbackIP(kSession);
    const std::string port = std::to_string((*join)["localPort"].get<int>());

    // A player logs in through the proxy; the host's game kicks it.
    auto kick = Peer({"login", guest, port});
    ASSERT_TRUE(kick) << kick.error().message();
    EXPECT_TRUE(strings::Contains(*kick, "Relayed kick: welcome, Alex")) << *kick;
    // A status ping rests on a relay join of its own.
    const int before = api.Joins();
    auto status = Peer({"status", guest, port});
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(Value::parse(*status), (Value{{"version", "1.20.1"}, {"motd", "Kestrova relay world"}}));
    EXPECT_EQ(api.Joins(), before + 1);
    EXPECT_TRUE(relay.refused().empty());

    // A voice datagram to the guest's 24454 comes back from the host's
    // echo, once the host has told the guest its ports.
    auto client = *net::ListenUDP("127.0.0.1:0", "udp4");
    const std::string said = "voice frame";
    std::string got;
    const auto until = SteadyClock::now() + 30s;
    char buf[2048];
    while (got.empty() && SteadyClock::now() < until) {
      (void)client->WriteTo(said.data(), said.size(), guest + ":24454");
      (void)client->SetReadDeadline(SteadyClock::now() + 200ms);
      if (auto d = client->ReadFrom(buf, sizeof buf)) got.assign(buf, d->n);
    }
    EXPECT_EQ(got, said);

    auto st = PageCall(win, "window.go.relay.Service.GetRelayStatus()");
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ((*st)["role"], "join");
    EXPECT_GT((*st)["inboundTotal"].get<std::int64_t>(), 0) << st->dump();
    EXPECT_GT((*st)["outboundTotal"].get<std::int64_t>(), 0) << st->dump();
    auto stopped = PageCall(win, "window.go.relay.Service.StopAll()");
    ASSERT_TRUE(stopped) << stopped.error().message();
    EXPECT_EQ(*stopped, 2);
  };
  std::thread driver([&] {
    if (WaitUntil([] { return getLauncherCtx() != nullptr; }, 60s))
      drive(*getLauncherCtx());
    else
      ADD_FAILURE() << "the main window never came up";
    quitLauncher();
  });
  auto st = runUIMode(*cl);
  driver.join();
  ASSERT_TRUE(st) << st.error().message();
  detail::resetLauncherWindow();
  (void)(*voice)->Close();
  echo.join();
}

}  // namespace
}  // namespace kx::launcher
