// The joining side's voice carrier: the join request against a loopback
// fake of the API, the link through a relay speaking the reference yamux
// server, and behind the relay either the real host tunnel (voice both
// ways) or the test itself holding the host link, so that it decides when a
// carrier's stream ends.
#include <gtest/gtest.h>

#include "backend/udpbridge/udpbridge.h"
#include "backend/velkapi/relay/hosttunnel.h"
#include "backend/velkapi/relay/udpcarrier.h"
#include "backend/velkapi_core/api_fixture.h"
#include "core/strings.h"
#include "relay_fakes.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace kx::velkapi::relay {
namespace {

using kx::testing::Eventually;

using namespace std::chrono_literals;
using testing::RefRelay;
using testing::TCPEcho;

bool hasPort(udpbridge::Guest& g, int port) {
  auto ports = g.Ports();
  return std::find(ports.begin(), ports.end(), port) != ports.end();
}

const JoinSession kIdentity{" s-voice ", "Alex", "uuid-a", "velkapi"};

class RelayUDPCarrierTest : public kx::testing::APIFixture {
 protected:
  void SetUp() override {
    APIFixture::SetUp();
    StoreSession(SignedIn("T1"));
  }
  // The API sends joiners to the relay's joining port with secret "gsec".
  void JoinReplies(const RefRelay& relay) {
    Script("POST", "/api/relay/join",
           {{200, R"({"status":true,"data":{"session_id":"s-voice","ip":" 127.0.0.1 ","port":)" +
                      std::to_string(testing::portOf(relay.joinAddr)) + R"(,"secret_message":"gsec"}})"}});
  }
};

// A local voice client's datagram crosses the relay to the host machine's
// voice server and the answer comes back to that client.
TEST_F(RelayUDPCarrierTest, VoiceBothWaysThroughTheHostTunnel) {
  // The host announces 24454 and the game's port; its voice server answers
  // UDP on the game's port number, free since the game holds it for TCP.
  TCPEcho game;
  auto voice = net::ListenUDP("127.0.0.1:" + std::to_string(game.port()), "udp4");
  ASSERT_TRUE(voice) << voice.error().message();
  std::thread echo([v = *voice] {
    char buf[2048];
    while (auto d = v->ReadFrom(buf, sizeof buf)) (void)v->WriteTo(buf, d->n, d->addr);
  });
  RefRelay relay;
  JoinReplies(relay);
  kx::testing::LogLines logs;
  auto tun = StartHostTunnel(Context::Background(), "s-voice", relay.ip(), relay.port(), "hsec", game.port(), "",
                             nullptr);
  ASSERT_TRUE(tun) << tun.error().message();

  // Its own loopback address keeps the guest's 24454 apart from any other.
  auto guest = udpbridge::NewGuest("127.0.0.3", "join");
  ScopedContext ctx(Context::Background());
  StartUDPCarrier(ctx, guest, kIdentity);
  ASSERT_TRUE(Eventually([&] { return hasPort(*guest, game.port()) && hasPort(*guest, 24454); }));
  EXPECT_EQ(relay.joined(1), std::vector<std::string>{R"({"secret_message":"gsec"})"});
  auto joins = RequestsTo("/api/relay/join");
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(json::Value::parse(joins[0].body),
            json::Value::parse(R"({"session_id":" s-voice ","username":"Alex","uuid":"uuid-a","online_mod":"velkapi"})"));
  EXPECT_TRUE(logs.WaitFor("[udpbridge carrier] session=s-voice connected relay=" + relay.joinAddr));

  auto client = *net::ListenUDP("127.0.0.1:0", "udp4");
  (void)client->SetReadDeadline(SteadyClock::now() + 20s);
  char buf[2048];
  for (std::string said : {"first words", "second words"}) {
    ASSERT_TRUE(client->WriteTo(said.data(), said.size(), "127.0.0.3:" + std::to_string(game.port())));
    auto got = client->ReadFrom(buf, sizeof buf);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(std::string(buf, got->n), said);
    EXPECT_EQ(got->addr, "127.0.0.3:" + std::to_string(game.port()));
  }

  // The caller's context ends the carrier by closing its stream.
  ctx.Cancel();
  EXPECT_TRUE(Eventually([&] { return !udpCarrierRunning(guest.get()); }));
  guest->Close();
  (void)(*tun)->Close();
  (void)(*voice)->Close();
  echo.join();
}

// The test holds the host link: every stream the relay opens is a carrier's.
class HostEnd {
 public:
  explicit HostEnd(const RefRelay& relay)
      : sess_(*openHostLink(Context::Background(), relay.ip(), relay.port(), "hsec", 25565)) {}
  ~HostEnd() { (void)sess_->Close(); }
  // The next carrier's stream, its marker read, the control frame sent.
  std::shared_ptr<yamux::Stream> accept(const std::vector<int>& ports) {
    ScopedContext ctx(Context::Background(), 20s);
    auto s = sess_->Accept(ctx);
    if (!s) return nullptr;
    std::string marker(7, '\0');
    if (!net::ReadFull(**s, marker.data(), marker.size()) || marker != kUDPStreamMarker) return nullptr;
    udpbridge::StreamCarrier c(*s);
    if (!c.Send(0, json::Marshal(udpbridge::controlFrame{1, ports}))) return nullptr;
    return *s;
  }

 private:
  std::shared_ptr<yamux::Session> sess_;
};

TEST_F(RelayUDPCarrierTest, OnePerGuestRestartedOnlyAfterItsStreamEnds) {
  RefRelay relay;
  JoinReplies(relay);
  HostEnd host(relay);
  auto guest = udpbridge::NewGuest("127.0.0.3", "join");
  auto other = udpbridge::NewGuest("127.0.0.4", "join");

  StartUDPCarrier(Context::Background(), guest, kIdentity);
  auto first = host.accept({24460});
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(Eventually([&] { return hasPort(*guest, 24460); }));
  // Again for the same guest while its carrier runs: nothing starts. Another
  // guest gets its own.
  StartUDPCarrier(Context::Background(), guest, kIdentity);
  EXPECT_TRUE(udpCarrierRunning(guest.get()));
  StartUDPCarrier(Context::Background(), other, kIdentity);
  auto second = host.accept({24461});
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(Eventually([&] { return hasPort(*other, 24461); }));

  // Closing the guest leaves its carrier running; what still arrives is
  // dropped by the closed guest.
  guest->Close();
  EXPECT_TRUE(udpCarrierRunning(guest.get()));
  ASSERT_TRUE(udpbridge::StreamCarrier(first).Send(0, json::Marshal(udpbridge::controlFrame{1, {24462}})));

  // The host ends the first stream: the carrier ends, the next call
  // starts a new one with a fresh join.
  (void)first->Close();
  ASSERT_TRUE(Eventually([&] { return !udpCarrierRunning(guest.get()); }));
  EXPECT_TRUE(guest->Ports().empty());
  EXPECT_TRUE(udpCarrierRunning(other.get()));
  StartUDPCarrier(Context::Background(), guest, kIdentity);
  auto third = host.accept({24463});
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(relay.joined(3).size(), 3u);
  EXPECT_EQ(RequestsTo("/api/relay/join").size(), 3u);

  for (auto& s : {second, third}) (void)s->Close();
  EXPECT_TRUE(Eventually([&] { return !udpCarrierRunning(guest.get()) && !udpCarrierRunning(other.get()); }));
  EXPECT_EQ(relay.joined(3).size(), 3u);
  other->Close();
}

// The join and the dial fail as they are; with proxy debugging on, the
// background carrier's end is logged.
TEST_F(RelayUDPCarrierTest, JoinAndDialErrors) {
  testing::RefusingPort refusing;
  const int closedPort = refusing.port();
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {"join refused", 404, "gone", "http 404 POST: " + srv.url() + "/api/relay/join: gone"},
      {"relay not listening", 200,
       R"({"status":true,"data":{"ip":"127.0.0.1","port":)" + std::to_string(closedPort) +
           R"(,"secret_message":"gsec"}})",
       "connection refused"},
  };
  env.Set("KESTROVA_PROXY_DEBUG", "1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script("POST", "/api/relay/join", {{c.status, c.body}});
    auto guest = udpbridge::NewGuest("127.0.0.3", "join");
    auto st = runUDPCarrier(Context::Background(), guest, "s-err", "Alex", "uuid-a", "velkapi");
    ASSERT_FALSE(st);
    EXPECT_TRUE(strings::Contains(st.error().message(), c.want)) << st.error().message();

    kx::testing::LogLines logs;
    StartUDPCarrier(Context::Background(), guest, {"s-err", "Alex", "uuid-a", "velkapi"});
    EXPECT_TRUE(logs.WaitFor("[udpbridge carrier] session=s-err stopped: " + st.error().message()));
    EXPECT_TRUE(Eventually([&] { return !udpCarrierRunning(guest.get()); }));
  }
  StartUDPCarrier(Context::Background(), nullptr, kIdentity);  // no guest: nothing
  EXPECT_FALSE(udpCarrierRunning(nullptr));
}

}  // namespace
}  // namespace kx::velkapi::relay
