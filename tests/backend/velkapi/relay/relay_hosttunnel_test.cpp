// The host tunnel against a relay that speaks the host link with the
// reference yamux server; the game is a TCP echo on loopback.
#include <gtest/gtest.h>

#include <fstream>

#include "backend/udpbridge/udpbridge.h"
#include "backend/velkapi/relay/hosttunnel.h"
#include "backend/velkapi/relay/logscan.h"
#include "core/goformat.h"
#include "relay_fakes.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/tempdir.h"

namespace kx::velkapi::relay {
namespace {

using kx::testing::Eventually;

using namespace std::chrono_literals;
using testing::RefRelay;
using testing::TCPEcho;
using testing::readN;

TunnelTimings fastTunnel() {
  TunnelTimings t;
  t.streamLook = 300ms;
  t.voicePortRefresh = 50ms;
  t.portCheck = 30ms;
  t.localDial = 2s;
  return t;
}

TEST(RelayHostTunnel, StartRefusals) {
  struct Case {
    std::string ip, secret;
    int port;
    std::string want;
  } cases[] = {
      {" ", "s", 1, "empty relay ip"},
      {"127.0.0.1", "s", 0, "invalid relay port: 0"},
      {"127.0.0.1", "s", 65536, "invalid relay port: 65536"},
      {"127.0.0.1", "  ", 1, "empty secret_message"},
  };
  for (const auto& c : cases) {
    auto t = StartHostTunnel(Context::Background(), "s1", c.ip, c.port, c.secret, 25565, "", nullptr);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), c.want);
  }
  RefRelay refusing("ERR no such session");
  auto t = StartHostTunnel(Context::Background(), "s1", refusing.ip(), refusing.port(), "sec", 25565, "", nullptr);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "relay error: ERR no such session");
}

TEST(RelayHostTunnel, GameTrafficBothWaysWithStatus) {
  TCPEcho game;
  RefRelay relay;
  kx::testing::LogLines logs;
  auto rt = BeginRuntimeSession("host", "s-echo", "World", "friends", 10, relay.addr);
  auto tun = StartHostTunnel(Context::Background(), " s-echo ", relay.ip(), relay.port(), " sec ", game.port(),
                             "", rt, fastTunnel());
  ASSERT_TRUE(tun) << tun.error().message();
  EXPECT_EQ(relay.hello(), "{\"secret_message\":\"sec\",\"local_port\":" + std::to_string(game.port()) + "}");
  EXPECT_EQ((*tun)->SessionID, "s-echo");
  EXPECT_EQ((*tun)->RelayAddr, relay.addr);

  auto a = relay.join(), b = relay.join();
  const std::string big(200000, 'g');
  ASSERT_TRUE(a->Write(big.data(), big.size()));
  ASSERT_TRUE(b->Write("hello", 5));
  EXPECT_EQ(readN(*b, 5), "hello");
  EXPECT_EQ(readN(*a, big.size()), big);
  ASSERT_TRUE(Eventually([&] { return rt->Snapshot().Connected == 2; }));
  auto st = rt->Snapshot();
  EXPECT_GE(st.InboundTotal, 200005);
  EXPECT_GE(st.OutboundTotal, 200005);
  EXPECT_TRUE(logs.WaitFor("[host-relay session=s-echo dir=relay<->launcher] first_byte_read n="));
  EXPECT_TRUE(logs.WaitFor("[host-relay session=s-echo] dial_local_minecraft_ok addr=127.0.0.1:" +
                           std::to_string(game.port())));
  (void)a->Close();
  ASSERT_TRUE(Eventually([&] { return rt->Snapshot().Connected == 1; }));
  EXPECT_FALSE((*tun)->Closed());

  // Close twice, with a stream in progress: the runtime session goes, Wait
  // returns at once.
  EXPECT_TRUE((*tun)->Close());
  EXPECT_TRUE((*tun)->Close());
  EXPECT_TRUE((*tun)->Closed());
  EXPECT_EQ(ActiveRuntimeSession(), nullptr);
  (*tun)->Wait(Context::Background());
  EXPECT_TRUE(relay.hostGone());
}

TEST(RelayHostTunnel, StreamKinds) {
  // The voice server: a UDP echo on a port of its own that the game's log
  // names. The default voice port is announced but not bound here: another
  // test (or a voice server on the machine) may hold that one.
  auto voice = net::ListenUDP("127.0.0.1:0", "udp4");
  ASSERT_TRUE(voice) << voice.error().message();
  const int voicePort = testing::portOf((*voice)->LocalAddr());
  std::thread echo([v = *voice] {
    char buf[2048];
    while (auto d = v->ReadFrom(buf, sizeof buf)) (void)v->WriteTo(buf, d->n, d->addr);
  });
  kx::testing::TempDir gameDir;
  gameDir.Write("logs/latest.log",
                Sprintf("[12:00:00] [main/INFO]: Voice chat server started on port %d\n", voicePort));
  TCPEcho game;
  RefRelay relay;
  auto tun = *StartHostTunnel(Context::Background(), "s-kinds", relay.ip(), relay.port(), "sec", game.port(),
                              gameDir.path(), nullptr, fastTunnel());

  // Datagrams: the control frame comes first, then the echo of our frame.
  auto u = relay.join();
  ASSERT_TRUE(u->Write("KXUDP1\n", 7));
  udpbridge::StreamCarrier carrier(u);
  ASSERT_TRUE(carrier.Send(static_cast<std::uint16_t>(voicePort), "voice!"));
  std::vector<std::pair<int, std::string>> frames;
  (void)carrier.Run([&](std::uint16_t port, std::string_view p) {
    frames.emplace_back(port, std::string(p));
    if (frames.size() == 2) (void)u->Close();
  });
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].first, 0);
  auto ports = json::Parse<udpbridge::controlFrame>(frames[0].second);
  ASSERT_TRUE(ports);
  std::vector<int> want{kDefaultVoicePort, voicePort, game.port()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ports->Ports, want);
  EXPECT_EQ(frames[1], std::make_pair(voicePort, std::string("voice!")));

  // Not the marker: the game gets every byte, the ones looked at included.
  struct Case {
    std::string name, first;
  } cases[] = {{"one byte off", "KXUDP2\nrest"}, {"three bytes then silence", "KXU"}, {"game bytes", "\x10\x00\x05hi"}};
  for (const auto& c : cases) {
    auto s = relay.join();
    const auto start = SteadyClock::now();
    ASSERT_TRUE(s->Write(c.first.data(), c.first.size()));
    EXPECT_EQ(readN(*s, c.first.size()), c.first) << c.name;
    // Fewer than 7 bytes: the game gets them once the look times out.
    if (c.first.size() < 7) {
      EXPECT_GE(SteadyClock::now() - start, fastTunnel().streamLook) << c.name;
    }
    ASSERT_TRUE(s->Write("+", 1));
    EXPECT_EQ(readN(*s, 1), "+") << c.name;
  }
  EXPECT_FALSE(tun->Closed());
  (void)(*voice)->Close();
  echo.join();
}

TEST(RelayHostTunnel, GamePortGoneEndsTheTunnel) {
  TCPEcho game;
  RefRelay relay;
  auto rt = BeginRuntimeSession("host", "s-gone", "World", "friends", 10, relay.addr);
  auto tun = *StartHostTunnel(Context::Background(), "s-gone", relay.ip(), relay.port(), "sec", game.port(), "", rt,
                              fastTunnel());
  ScopedContext short_(Context::Background(), 100ms);
  tun->Wait(short_);  // the context ends first: the tunnel goes on
  EXPECT_FALSE(tun->Closed());
  const auto closedAt = SteadyClock::now();
  game.Close();
  ScopedContext ctx(Context::Background(), 20s);
  tun->Wait(ctx);
  ASSERT_TRUE(tun->Closed());
  // The third missed check, not the first.
  EXPECT_GE(SteadyClock::now() - closedAt, 2 * fastTunnel().portCheck);
  EXPECT_EQ(ActiveRuntimeSession(), nullptr);
  EXPECT_TRUE(relay.hostGone());
}

TEST(RelayHostTunnel, NewPortFromTheLog) {
  kx::testing::TempDir dir;
  TCPEcho oldGame;
  const int oldPort = oldGame.port();
  RefRelay relay;
  kx::testing::LogLines logs;
  auto t = fastTunnel();
  t.portCheck = 1h;  // only the stream may find the new port here
  auto tun = *StartHostTunnel(Context::Background(), "s-move", relay.ip(), relay.port(), "sec", oldPort, dir.path(),
                              nullptr, t);
  oldGame.Close();
  TCPEcho newGame;
  dir.Write("logs/latest.log", "[12:00:00] [Server thread/INFO]: Local game hosted on port " +
                                   std::to_string(newGame.port()) + "\n");
  auto s = relay.join();
  ASSERT_TRUE(s->Write("moved", 5));
  EXPECT_EQ(readN(*s, 5), "moved");
  EXPECT_EQ(tun->LocalPort(), newGame.port());
  EXPECT_EQ(logs.Matching("[host-relay session=s-move] lan_port_changed old=" + std::to_string(oldPort) +
                          " new=" + std::to_string(newGame.port()))
                .size(),
            1u);
  EXPECT_EQ(logs.Matching("dial_local_minecraft_ok_after_refresh").size(), 1u);
  // Later streams go straight to the new port.
  auto s2 = relay.join();
  ASSERT_TRUE(s2->Write("again", 5));
  EXPECT_EQ(readN(*s2, 5), "again");
  EXPECT_FALSE(tun->Closed());
}

TEST(RelayHostTunnel, NoAnsweringPortClosesTheTunnel) {
  kx::testing::TempDir dir;
  // The log names a port, but nothing answers there either.
  testing::RefusingPort logged, started;
  dir.Write("logs/latest.log", "Local game hosted on port " + std::to_string(logged.port()) + "\n");
  RefRelay relay;
  auto t = fastTunnel();
  t.portCheck = 1h;
  auto tun = *StartHostTunnel(Context::Background(), "s-none", relay.ip(), relay.port(), "sec", started.port(),
                              dir.path(), nullptr, t);
  auto s = relay.join();
  ASSERT_TRUE(s->Write("x", 1));
  ScopedContext ctx(Context::Background(), 20s);
  tun->Wait(ctx);
  EXPECT_TRUE(tun->Closed());
}

TEST(RelayHostTunnel, LocalPortOutOfRangeIs25565) {
  for (int lp : {0, 70000}) {
    RefRelay relay;
    auto tun = StartHostTunnel(Context::Background(), "s", relay.ip(), relay.port(), "sec", lp, "", nullptr, fastTunnel());
    ASSERT_TRUE(tun) << tun.error().message();
    EXPECT_EQ(relay.hello(), "{\"secret_message\":\"sec\",\"local_port\":25565}");
    EXPECT_EQ((*tun)->LocalPort(), 25565);
  }
}

}  // namespace
}  // namespace kx::velkapi::relay
