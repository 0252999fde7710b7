// The join proxy between a game's connections and the relay: the API's
// join against a loopback fake, the relay's joining port a loopback fake
// that echoes game bytes, the LAN announcer replaced by a recorder (the
// real one is tried in its own network namespace elsewhere).
#include <gtest/gtest.h>

#include "backend/velkapi/relay/joinproxy.h"
#include "backend/velkapi/relay/loopback.h"
#include "backend/velkapi/relay/status.h"
#include "backend/velkapi_core/api_fixture.h"
#include "core/goformat.h"
#include "core/strings.h"
#include "relay_fakes.h"
#include "relay_join_fakes.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace kx::velkapi::relay {
namespace {

using kx::testing::Eventually;

using namespace std::chrono_literals;
using testing::FakeJoinRelay;
using testing::JoinAPI;
using testing::readN;

std::string hello(int n) { return Sprintf(R"({"secret_message":"sec-%d"})", n); }

class JoinProxyTest : public kx::testing::APIFixture {
 protected:
  void SetUp() override {
    APIFixture::SetUp();
    StoreSession(SignedIn("T1"));
    env.Set("KESTROVA_LAN_ANNOUNCE", "0");
    env.Unset("KESTROVA_PROXY_DEBUG");
    // A session of its own per test: its loopback address and ports are
    // apart from those of tests running beside it.
    sid = std::string("s-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    api = std::make_unique<JoinAPI>(srv, relay.port());
    api->SetSessionID(sid);
    prevStarter = SetLanAnnouncerStarter([this](const Context&, std::string_view name, int port) {
      note(Sprintf("start %s %d", name, port));
      return [this] { note("stop"); };
    });
  }
  void TearDown() override {
    SetLanAnnouncerStarter(prevStarter);
    for (const auto& l : logs.Lines()) EXPECT_FALSE(strings::Contains(l, "sec-")) << "secret in a log line: " << l;
    APIFixture::TearDown();
  }
  void note(std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> Events() {
    std::lock_guard lk(mu);
    return events;
  }
  static JoinTimings Fast() {
    JoinTimings t;
    t.prejoinPause = 20ms;
    t.busyPause = 20ms;
    t.acceptRound = 50ms;
    return t;
  }
  Result<ExposedJoin> Expose(int port = 0, std::string id = "", const JoinTimings& t = Fast()) {
    if (id.empty()) id = " " + sid + " ";
    return JoinSessionAndExposeWithPort(Context::Background(), port, id, "Alex", "uuid-a", "velkapi", t);
  }
  // Exposed, with the voice carrier's own join made, so that the count of
  // joins changes only with game connections.
  ExposedJoin ExposeSettled(int port = 0) {
    auto j = Expose(port);
    EXPECT_TRUE(j) << j.error().message();
    EXPECT_TRUE(Eventually([&] { return relay.VoiceLinks() == 1; }));
    return j ? *j : ExposedJoin{};
  }
  Result<std::shared_ptr<net::Conn>> Connect(int port, std::string host = "") {
    if (host.empty()) host = SessionLoopbackIP(sid);
    ScopedContext ctx(Context::Background(), 20s);
    auto c = net::Dial(ctx, "tcp", net::JoinHostPort(host, std::to_string(port)));
    if (c) (void)(*c)->SetDeadline(SteadyClock::now() + 20s);
    return c;
  }
  // Reads until the proxy closes the connection; what came.
  static std::string ReadToEnd(net::Conn& c) {
    std::string out;
    char buf[256];
    while (auto n = c.Read(buf, sizeof buf)) {
      if (*n == 0) break;
      out.append(buf, *n);
    }
    return out;
  }

  std::string sid;
  FakeJoinRelay relay;
  std::unique_ptr<JoinAPI> api;
  LanAnnouncerStarter prevStarter;
  kx::testing::LogLines logs;
  std::mutex mu;
  std::vector<std::string> events;
};

TEST_F(JoinProxyTest, ProbesPrejoinAndGameBytes) {
  auto j = ExposeSettled();
  ASSERT_TRUE(j.stop);
  EXPECT_EQ(j.reply.LocalPort, 25565);
  EXPECT_EQ(j.reply.SessionID, sid);
  EXPECT_EQ(j.reply.ServerName, "Friend World");
  ASSERT_EQ(api->Count(), 2);  // the prejoin and the voice carrier's join

  struct Case {
    const char* name;
    std::vector<std::string> writes;  // a later write waits for the relay link
    bool pong;
    std::string relayGets;
    int joins;  // join requests the connection makes
  } cases[] = {
      {"probe alone", {"KESTROVA_PING\n"}, true, "", 0},
      {"probe split over two reads", {"KESTROVA_", "PING\n"}, false, "KESTROVA_PING\n", 0},
      {"probe followed by bytes", {"KESTROVA_PING\n\x10\x01hello"}, false, "KESTROVA_PING\n\x10\x01hello", 1},
      {"game bytes", {std::string("\x0f\x00\xfa\x05", 4)}, false, std::string("\x0f\x00\xfa\x05", 4), 1},
  };
  size_t gameLinks = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = api->Count();
    const size_t linksBefore = relay.Links().size();
    auto conn = Connect(j.reply.LocalPort);
    ASSERT_TRUE(conn) << conn.error().message();
    for (size_t i = 0; i < c.writes.size(); ++i) {
      if (i > 0) {
        ASSERT_TRUE(relay.WaitLinks(linksBefore + 1));
      }
      ASSERT_TRUE((*conn)->Write(c.writes[i].data(), c.writes[i].size()));
    }
    if (c.pong) {
      EXPECT_EQ(ReadToEnd(**conn), kProbePong);
    } else {
      EXPECT_EQ(readN(**conn, c.relayGets.size()), c.relayGets);
      auto links = relay.GameLinks(++gameLinks);
      ASSERT_EQ(links.size(), gameLinks);
      EXPECT_EQ(links.back().received, c.relayGets);
      // The first game connection rests on the prejoin's secret, every
      // later one on a join of its own.
      EXPECT_EQ(links.back().hello, hello(gameLinks == 1 ? 1 : api->Count()));
    }
    EXPECT_EQ(api->Count() - before, c.joins);
    if (c.pong) {
      EXPECT_EQ(relay.Links().size(), linksBefore);
    }
    (void)(*conn)->Close();
  }
  auto st = GetRuntimeStatus();
  EXPECT_TRUE(st.Active);
  EXPECT_EQ(st.Role, "join");
  EXPECT_EQ(st.SessionID, sid);
  EXPECT_GT(st.OutboundTotal, 0);
  EXPECT_GT(st.InboundTotal, 0);
  ASSERT_TRUE(j.stop());
  EXPECT_TRUE(j.stop());  // twice is harmless
  EXPECT_FALSE(GetRuntimeStatus().Active);
}

TEST_F(JoinProxyTest, PrejoinFailures) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> replies;
    int requests;
    int status;  // of the returned error; 0 for success
  } cases[] = {
      {"404 ends at once", {{404, R"({"error":"no session"})"}}, 1, 404},
      {"500 three times", {{500, "down"}, {500, "down"}, {500, "down"}}, 3, 500},
      {"busy is like any failure", {{409, "user busy"}, {409, "user busy"}, {409, "user busy"}}, 3, 409},
      {"third try succeeds", {{502, "x"}, {503, "y"}}, 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = api->Count();
    api->Queue(c.replies);
    auto j = Expose();
    if (c.status == 0) {
      ASSERT_TRUE(j) << j.error().message();
      EXPECT_TRUE(Eventually([&] { return relay.VoiceLinks() > 0; }));
      (void)j->stop();
      // The carrier's join came after the prejoin's three.
      EXPECT_GE(api->Count() - before, c.requests);
      continue;
    }
    ASSERT_FALSE(j);
    EXPECT_EQ(HTTPStatus(j.error()), c.status) << j.error().message();
    EXPECT_EQ(api->Count() - before, c.requests);
  }
  // The pause between prejoin tries as it ships: two of 2 s for three tries.
  api->Queue({{500, "a"}, {500, "b"}, {500, "c"}});
  const size_t retries = logs.Matching("[join] prejoin retry 2 session=" + sid + " err=").size();
  const auto start = SteadyClock::now();
  auto j = Expose(0, sid, JoinTimings{});
  const auto took = SteadyClock::now() - start;
  ASSERT_FALSE(j);
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 40s);
  EXPECT_EQ(logs.Matching("[join] prejoin retry 2 session=" + sid + " err=").size(), retries + 1);
}

TEST_F(JoinProxyTest, ListeningPort) {
  const std::string ip = SessionLoopbackIP(sid);
  {
    auto held = net::ListenTCP("tcp", ip + ":25565");
    ASSERT_TRUE(held) << held.error().message();
    auto j = Expose();
    ASSERT_TRUE(j) << j.error().message();
    EXPECT_EQ(j->reply.LocalPort, 25566);
    (void)j->stop();
  }
  {
    std::vector<std::shared_ptr<net::TCPListener>> held;
    for (int p = 25565; p < 25765; ++p) {
      auto l = net::ListenTCP("tcp", ip + ":" + std::to_string(p));
      ASSERT_TRUE(l) << l.error().message();
      held.push_back(*l);
    }
    auto j = Expose();
    ASSERT_FALSE(j);
    EXPECT_EQ(j.error().message(),
              Sprintf("listen %s:25565..: listen tcp %s:25764: bind: address already in use", ip, ip));
  }
  // The first proxy's UDP carrier makes a join call of its own, in the
  // background: it is waited for, or it could take the reply queued next.
  // (Calls so far: the two proxies' joins and the first one's carrier.)
  ASSERT_TRUE(Eventually([&] { return api->Count() == 3; }));
  // The reply's port comes before the default; the caller's before both.
  api->Queue({{200, Sprintf(R"({"status":true,"data":{"session_id":"s-join","local_port":25600,"ip":"127.0.0.1",)"
                            R"("port":%d,"secret_message":"x"}})",
                            relay.port())}});
  auto j = Expose();
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ(j->reply.LocalPort, 25600);
  (void)j->stop();
  auto k = Expose(25700);
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(k->reply.LocalPort, 25700);
  (void)k->stop();
}

TEST_F(JoinProxyTest, IdentityAndReplyEdges) {
  struct Case {
    const char* name;
    std::string sid, user, uuid;
    std::string wantErr;
  } cases[] = {
      {"blank session", "  ", "Alex", "u", "empty session_id"},
      {"no user name", sid, " ", "u", "empty join identity"},
      {"no uuid", sid, "Alex", "", "empty join identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = JoinSessionAndExposeWithPort(Context::Background(), 0, c.sid, c.user, c.uuid, "", Fast());
    ASSERT_FALSE(j);
    EXPECT_EQ(j.error().message(), c.wantErr);
  }
  // A reply without a session id carries the requested one, trimmed.
  api->SetSessionID("");
  auto j = Expose(0, "  " + sid + "\t");
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ(j->reply.SessionID, sid);
  (void)j->stop();
}

TEST_F(JoinProxyTest, ListenHostFollowsTheAnnounceSwitch) {
  const int port = testing::RefusingPort().port();  // free once released
  EXPECT_EQ(joinListenHostForSession(sid), SessionLoopbackIP(sid));
  EXPECT_NE(SessionLoopbackIP(sid), "127.0.0.1");
  // The proxy moves to the next port when one is taken (another test may
  // have taken this one since it was released): each look goes to the
  // port the reply names.
  {
    auto j = Expose(port);
    ASSERT_TRUE(j) << j.error().message();
    EXPECT_FALSE(Connect(j->reply.LocalPort, "127.0.0.1"));
    auto c = Connect(j->reply.LocalPort);
    ASSERT_TRUE(c) << c.error().message();
    (void)(*c)->Close();
    (void)j->stop();
  }
  env.Set("KESTROVA_LAN_ANNOUNCE", "yes");
  EXPECT_EQ(joinListenHostForSession(sid), "0.0.0.0");
  auto j = Expose(port);
  ASSERT_TRUE(j) << j.error().message();
  auto c = Connect(j->reply.LocalPort, "127.0.0.1");
  ASSERT_TRUE(c) << c.error().message();
  (void)(*c)->Close();
  (void)j->stop();
}

TEST_F(JoinProxyTest, BusyRetriesOnlyForConnectRelayStream) {
  const std::string busy = R"({"error":"User is BUSY"})";
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> replies;
    int requests;
    bool ok;
  } cases[] = {
      {"busy four times", {{409, busy}, {409, busy}, {409, busy}, {409, busy}}, 4, false},
      {"409 without busy", {{409, R"({"error":"conflict"})"}}, 1, false},
      {"busy twice then joined", {{409, busy}, {409, busy}}, 3, true},
      {"other failure", {{500, "busy"}}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = api->Count();
    api->Queue(c.replies);
    auto s = ConnectRelayStream(Context::Background(), sid, "Alex", "uuid-a", "velkapi", Fast());
    EXPECT_EQ(api->Count() - before, c.requests);
    ASSERT_EQ(bool(s), c.ok) << (s ? "" : s.error().message());
    if (!s) continue;
    EXPECT_EQ(s->reply.SecretMessage, "sec-" + std::to_string(api->Count()));
    ASSERT_TRUE(s->conn->Write("ping", 4));
    EXPECT_EQ(readN(*s->conn, 4), "ping");
    auto links = relay.GameLinks(1);
    ASSERT_FALSE(links.empty());
    EXPECT_EQ(links.back().hello, hello(api->Count()));
    (void)s->conn->Close();
  }
  EXPECT_EQ(logs.Matching("[join] relay join busy session=" + sid + " retry=3/3").size(), 1u);

  // A game connection's join is never retried.
  auto j = ExposeSettled();
  auto first = Connect(j.reply.LocalPort);  // takes the prejoin
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->Write("a", 1));
  EXPECT_EQ(readN(**first, 1), "a");
  const int before = api->Count();
  api->Queue({{409, busy}, {409, busy}});
  auto second = Connect(j.reply.LocalPort);
  ASSERT_TRUE(second);
  EXPECT_EQ(ReadToEnd(**second), "");
  EXPECT_EQ(api->Count() - before, 1);
  (void)j.stop();
}

TEST_F(JoinProxyTest, AnnouncerFollowsJoins) {
  env.Set("KESTROVA_PROXY_DEBUG", "1");
  auto j = ExposeSettled();
  const std::string port = std::to_string(j.reply.LocalPort);
  EXPECT_EQ(Events(), std::vector<std::string>{"start Friend World " + port});
  auto game = [&](bool reaches) {
    auto c = Connect(j.reply.LocalPort);
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE((*c)->Write("x", 1));
    EXPECT_EQ(reaches ? readN(**c, 1) : ReadToEnd(**c), reaches ? "x" : "");
    (void)(*c)->Close();
  };
  game(true);  // the prejoin; the announcer runs on
  EXPECT_EQ(Events().size(), 1u);
  api->Set(404, R"({"error":"gone"})");
  game(false);
  EXPECT_EQ(Events().back(), "stop");
  EXPECT_TRUE(logs.WaitFor("[join] velkapi join 404 session=" + sid + " -> stop lan announce"));
  EXPECT_TRUE(logs.WaitFor("[join] stop lan announce reason=velkapi_404 session=" + sid));
  api->Set(200);
  api->SetServerName("  Second World ");
  game(true);
  EXPECT_EQ(Events().back(), "start Second World " + port);
  // A relay that cannot be dialled stops it as well. The port is held
  // until the dial: let go, another test's listener could be given it.
  testing::RefusingPort refusing;
  api->Set(200, Sprintf(R"({"status":true,"data":{"ip":"127.0.0.1","port":%d,"secret_message":"sec-x"}})",
                        refusing.port()));
  game(false);
  EXPECT_EQ(Events().back(), "stop");
  EXPECT_TRUE(logs.WaitFor("[join] stop lan announce reason=relay_dial_fail session=" + sid));
  api->Set(200, R"({"status":true,"data":{"ip":"127.0.0.1","port":1,"secret_message":"  "}})");
  game(false);
  EXPECT_TRUE(logs.WaitFor("[join] velkapi join empty secret session=" + sid));
  (void)j.stop();
  EXPECT_EQ(Events().size(), 4u);  // stopped already: Close has nothing to stop
}

TEST_F(JoinProxyTest, StopRefusesNewConnectionsWhileProxiedOnesRunOn) {
  auto j = ExposeSettled();
  auto running = Connect(j.reply.LocalPort);
  ASSERT_TRUE(running);
  ASSERT_TRUE((*running)->Write("before", 6));
  EXPECT_EQ(readN(**running, 6), "before");
  ASSERT_TRUE(j.stop());
  EXPECT_EQ(Events().back(), "stop");
  auto late = Connect(j.reply.LocalPort);
  ASSERT_FALSE(late);
  EXPECT_TRUE(strings::Contains(late.error().message(), "connection refused")) << late.error().message();
  ASSERT_TRUE((*running)->Write("after", 5));
  EXPECT_EQ(readN(**running, 5), "after");
  EXPECT_FALSE(GetRuntimeStatus().Active);
}

TEST_F(JoinProxyTest, VoiceOutlivesTheGameConnectionThatRestartedIt) {
  env.Set("KESTROVA_PROXY_DEBUG", "1");  // the carrier's end is logged
  api->Queue({{200, ""}, {500, ""}});    // the prejoin; the voice carrier's first join fails
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto j = JoinSessionAndExposeWithPort(ctx, 0, sid, "Alex", "uuid-a", "velkapi", Fast());
  ASSERT_TRUE(j) << j.error().message();
  ASSERT_TRUE(logs.WaitFor("[udpbridge carrier] session=" + sid + " stopped"));
  EXPECT_EQ(relay.VoiceLinks(), 0u);
  auto voice = [](const std::vector<FakeJoinRelay::Link>& links) {
    return std::ranges::count_if(links, [](const auto& l) { return l.voice; });
  };
  auto openVoice = [](const std::vector<FakeJoinRelay::Link>& links) {
    return std::ranges::count_if(links, [](const auto& l) { return l.voice && !l.ended; });
  };

  // The game's first connection starts the carrier again.
  {
    auto conn = Connect(j->reply.LocalPort);
    ASSERT_TRUE(conn) << conn.error().message();
    ASSERT_TRUE((*conn)->Write("one", 3));
    EXPECT_EQ(readN(**conn, 3), "one");
    ASSERT_TRUE(relay.WaitUntil([&](const auto& links) { return openVoice(links) == 1; }));
    (void)(*conn)->Close();
  }
  ASSERT_TRUE(relay.WaitUntil([](const auto& links) {
    return std::ranges::any_of(links, [](const auto& l) { return !l.voice && l.ended; });
  }));
  // The game reconnects: the same carrier still carries voice, none new.
  auto again = Connect(j->reply.LocalPort);
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_TRUE((*again)->Write("two", 3));
  EXPECT_EQ(readN(**again, 3), "two");
  auto links = relay.Links();
  EXPECT_EQ(voice(links), 1);
  EXPECT_EQ(openVoice(links), 1);

  // The proxy's own context is what ends it.
  cancel();
  EXPECT_TRUE(relay.WaitUntil([&](const auto& l) { return openVoice(l) == 0; }));
  (void)j->stop();
}

TEST_F(JoinProxyTest, AGameDiallingDuringTheExposeIsServedAsTheFirst) {
  // The game dials before the proxy listens; the connection it gets must
  // find the proxy set up: the prejoin's secret and a counted connection.
  std::atomic<bool> giveUp{false};
  std::shared_ptr<net::Conn> early;
  std::thread dialer([&] {
    while (!giveUp) {
      ScopedContext c(Context::Background(), 1s);
      auto conn = net::Dial(c, "tcp", net::JoinHostPort(SessionLoopbackIP(sid), "25565"));
      if (conn) {
        // The game's first bytes at once: its connection goes on to its
        // join without waiting out the probe.
        (void)(*conn)->Write("x", 1);
        early = *conn;
        return;
      }
    }
  });
  auto j = Expose();
  if (!j) giveUp = true;
  dialer.join();
  ASSERT_TRUE(j) << j.error().message();
  ASSERT_TRUE(early);
  (void)early->SetDeadline(SteadyClock::now() + 20s);
  EXPECT_EQ(readN(*early, 1), "x");
  auto links = relay.GameLinks(1);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].hello, hello(1));
  EXPECT_EQ(GetRuntimeStatus().Connected, 1);
  (void)early->Close();
  (void)j->stop();
}

TEST_F(JoinProxyTest, ParseIntAndBusyErrors) {
  struct Case {
    std::string in;
    std::optional<int> want;
  } cases[] = {{"", 0}, {"25565", 25565}, {"007", 7}, {"-1", std::nullopt}, {"+1", std::nullopt},
               {"12a", std::nullopt}, {" 1", std::nullopt}, {"99999999999", std::nullopt}};
  for (const auto& c : cases) {
    auto r = parseInt(c.in);
    if (c.want) {
      EXPECT_EQ(r.value_or(-1), *c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), "not int");
    }
  }
  EXPECT_TRUE(isUserBusyError(httpStatusError(409, "POST", "u", "Busy")));
  EXPECT_FALSE(isUserBusyError(httpStatusError(409, "POST", "u", "taken")));
  EXPECT_FALSE(isUserBusyError(httpStatusError(429, "POST", "u", "busy")));
}

}  // namespace
}  // namespace kx::velkapi::relay
