// A relay request from a joining launcher to a host room, both opened
// through the page's service and both routed as the service routes them:
// one launcher plays both parts against a fake of the maker's API whose
// realtime socket relays frames between users (here the launcher's own
// user is host and friend). Only the relay is allowed, so the guest asks the
// host for a relay session; the host's listener hands the request to its
// room, whose relay provider answers; the guest then joins that session
// through the relay's join API and a relay that echoes game bytes.
#include <gtest/gtest.h>

#include "backend/addons/config/endpoint.h"

#include "backend/p2p/session/playwith_sync.h"
#include "backend/p2p/session/trace.h"
#include "backend/server/p2p/service.h"
#include "backend/velkapi/auth/session.h"
#include "backend/velkapi/playwith/store.h"
#include "backend/velkapi/relay/relay_join_fakes.h"
#include "core/goformat.h"
#include "core/strings.h"
#include "platform/http/client.h"
#include "platform/net/tcp.h"
#include "support/env.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/python_server.h"
#include "support/tempdir.h"

namespace kx::server::p2p {
namespace {

using namespace std::chrono_literals;
using json::Value;

using kx::testing::Eventually;

TEST(P2PRelayRoute, AGuestsRelayRequestReachesTheHostRoomThroughThePageService) {
  kx::testing::TempDir tmp;
  kx::testing::EnvGuard env;
  velkapi::relay::testing::FakeJoinRelay relay;
  const std::string sig = "wss://signal.kestrova.test/api/ws";
  Value p2pBlock = {{"room_id", "room_12"},     {"peer_id", "peer-guest"}, {"target_user_id", 12},
                    {"target_peer_id", "peer-host"}, {"signaling_url", sig},   {"token", "sig-rt"},
                    {"timeout_ms", 20000}};
  Value asked = {{"type", "p2p_connect_requested"},
                 {"event",
                  {{"room_id", "room_12"},
                   {"session_id", "sess_rt"},
                   {"friend_user_id", 12},
                   {"host_peer_id", "peer-host"},
                   {"friend_peer_id", "peer-guest"},
                   {"signaling_url", sig},
                   {"token", "sig-rt"},
                   {"timeout_ms", 20000}}}};
  Value routes = {
      {"POST /api/playin/12/connect",
       {{"body", {{"status", true}, {"connect", {{"type", "p2p"}, {"session_id", "sess_rt"}, {"p2p", p2pBlock}}}}},
        {"push", {{"to", 12}, {"frame", asked}}}}},
      {"POST /api/relay/join",
       {{"body",
         {{"status", true},
          {"data",
           {{"session_id", "r-route"},
            {"ip", "127.0.0.1"},
            {"port", relay.port()},
            {"secret_message", "sec-rt"},
            {"server_name", "Steve's world"},
            {"network_limit", 8}}}}}}},
      // Nothing the launcher calls: the test's way to put a frame on the
      // launcher's socket.
      {"POST /api/probe", {{"body", {{"status", true}}}, {"push", {{"to", 12}, {"frame", {{"type", "probe"}}}}}}},
      {"GET /api/friends",
       {{"body", {{"status", true}, {"friends", Value::array({{{"user_id", 12}, {"login", "Steve"}}})}}}}},
  };
  kx::testing::PythonServer api("tests/backend/server/p2p_desktop/p2p_api_fake.py",
                                {Value{{"tok-rt", 12}}.dump(), tmp.Write("routes.json", routes.dump()),
                                 tmp / "requests.jsonl"});
  ASSERT_GT(api.port(), 0);
  env.Set("KESTROVA_QA", "1");
  env.Set("KESTROVA_DATA_DIR", tmp / "data");
  env.Set("VELKAPI_URL", api.url());
  env.Set("KESTROVA_LAN_ANNOUNCE", "0");
  env.Unset("KESTROVA_P2P_TRANSPORTS");
  config::ApplyQAOverrides();
  const std::string savedRoot = velkapi::auth::SetSessionStoreRoot(tmp / "games");
  velkapi::auth::Session s;
  s.LauncherToken = "tok-rt";
  s.Username = "Alex";
  s.UUID = "uuid-alex";
  ASSERT_TRUE(s.SaveSplit());
  ASSERT_TRUE(s.Save());
  ps::SetP2PTraceOptions({tmp / "bin/kestrova", nullptr});
  auto game = net::ListenTCP("tcp", "127.0.0.1:0");
  ASSERT_TRUE(game);

  kx::testing::LogLines log;
  std::mutex mu;
  std::vector<std::pair<std::string, Value>> events;
  std::atomic<int> ensured{0};
  // The host's listener, on the process's own socket; what it hears of
  // the test's probe tells that it is subscribed.
  std::atomic<bool> probed{false};
  WSLink link;
  link.listen = [&](const Context& ctx, velkapi::friends::WSOptions o, velkapi::friends::WSCallbacks cb) {
    cb.OnEvent = [&probed, inner = cb.OnEvent](const velkapi::friends::WSMessage& m) {
      if (m.Type == "probe") probed = true;
      if (inner) inner(m);
    };
    return velkapi::friends::ListenWithOptions(ctx, o, std::move(cb));
  };
  {
    Service svc(
        [&](const std::string& ev, std::string payload) {
          std::lock_guard lk(mu);
          events.emplace_back(ev, Value::parse(payload));
        },
        link);
    svc.hostOptionsHook = [&](ps::HostOptions& o) {
      o.EnsureRelay = [&](const Context&) -> Result<std::string> {
        ++ensured;
        return std::string("r-route");
      };
    };
    svc.Startup(Context::Background());
    HostStartRequest hr;
    hr.userId = 12;
    hr.minecraftAddr = (*game)->Addr();
    auto host = svc.HostStart(hr);
    ASSERT_TRUE(host) << host.error().message();
    // The server tells the host of a friend's connect request only once
    // per request: the listener must be on the socket first.
    ASSERT_TRUE(Eventually([&] {
      http::Request probe;
      probe.method = "POST";
      probe.url = api.url() + "/api/probe";
      probe.header.Set("Authorization", "Bearer tok-rt");
      (void)http::Client().Do(probe);
      return probed.load();
    }));
    auto client = svc.ConnectFriend({.hostUserId = 12, .userId = 12, .onlineMod = "online", .transports = {"relay"}});
    ASSERT_TRUE(client) << client.error().message();

    // A game connection through the guest's proxy reaches the relay.
    ScopedContext dctx(Context::Background(), 30s);
    auto conn = net::DialTCP(dctx, "tcp", Sprintf("127.0.0.1:%d", client->localPort));
    ASSERT_TRUE(conn) << conn.error().message();
    const std::string said = "game bytes over the relay";
    ASSERT_TRUE((*conn)->Write(said.data(), said.size()));
    std::string got;
    (void)(*conn)->SetReadDeadline(SteadyClock::now() + 30s);
    char buf[256];
    while (got.size() < said.size()) {
      auto n = (*conn)->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_EQ(got, said) << "echoed by the relay";
    auto links = relay.GameLinks(1);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].hello, R"({"secret_message":"sec-rt"})");
    Value join;
    for (const auto& line : strings::Split(kx::testing::Slurp(tmp / "requests.jsonl"), "\n")) {
      auto r = Value::parse(line, nullptr, false);
      if (r.is_object() && r["path"] == "/api/relay/join") join = Value::parse(r["body"].get<std::string>());
    }
    EXPECT_EQ(join.value("session_id", ""), "r-route") << join.dump();
    EXPECT_EQ(join.value("username", ""), "Alex") << join.dump();
    EXPECT_TRUE(strings::Contains(links[0].hello, "sec-rt")) << links[0].hello;
    EXPECT_EQ(ensured.load(), 1) << "one relay request, one preparation";

    // Both sides show the relay.
    Value st;
    ASSERT_TRUE(Eventually([&] {
      st = svc.GetStatus();
      return st["clients"][client->id].value("currentTransport", "") == "relay";
    })) << st.dump();
    EXPECT_EQ(log.Matching("[p2p] relay ready session=sess_rt peer=peer-guest relay=r-route").size(), 1u);
    Value hostPeer;
    for (const auto& p : st["hosts"][host->id]["peers"])
      if (p.value("peerId", "") == "peer-guest") hostPeer = p;
    EXPECT_EQ(hostPeer.value("status", ""), "relay_connected") << st.dump();
    EXPECT_EQ(hostPeer.value("transport", ""), "relay") << st.dump();
    EXPECT_EQ(hostPeer.value("lastError", ""), "webrtc_not_allowed") << st.dump();
    {
      std::lock_guard lk(mu);
      Value relayAsked;
      for (const auto& [name, v] : events)
        if (name == "p2p:peer:status" && v["event"].value("type", "") == "relay_requested") relayAsked = v;
      EXPECT_EQ(relayAsked.value("hostId", ""), host->id);
      EXPECT_EQ(relayAsked["event"]["payload"]["reason"], "webrtc_not_allowed") << relayAsked.dump();
    }
    (void)(*conn)->Close();
    EXPECT_EQ(svc.StopAll(), 2);
  }
  ps::waitSyncMonitors();
  ps::SetP2PTraceOptions({});
  velkapi::playwith::DefaultStore().Reset();
  velkapi::auth::SetSessionStoreRoot(savedRoot);
}

}  // namespace
}  // namespace kx::server::p2p
