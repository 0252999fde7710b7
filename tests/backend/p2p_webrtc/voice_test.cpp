// The voice channel: datagrams between a guest's local ports and the
// host's game through both of our sides, and the host side against a
// scripted guest.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "backend/p2p/session/trace.h"
#include "backend/p2p/session/voice.h"
#include "negotiation_support.h"
#include "platform/net/udp.h"
#include "platform/webrtc/native.h"
#include "support/eventually.h"
#include "support/tempdir.h"

namespace kx::p2p::session {
namespace {

using namespace p2p::testing;
using namespace std::chrono_literals;
using kx::testing::PythonServer;
using kx::testing::TempDir;

// The game's voice port: every datagram comes back as it went; each one's
// length is also handed to the test.
class UDPEcho {
 public:
  UDPEcho() {
    auto l = net::ListenUDP("127.0.0.1:0");
    EXPECT_TRUE(l);
    sock_ = *l;
    port = std::stoi(sock_->LocalAddr().substr(sock_->LocalAddr().rfind(':') + 1));
    task_ = std::thread([this] {
      std::string buf(2048, '\0');
      for (;;) {
        auto d = sock_->ReadFrom(buf.data(), buf.size());
        if (!d) return;
        lengths.Put(d->n);
        (void)sock_->WriteTo(buf.data(), d->n, d->addr);
      }
    });
  }
  ~UDPEcho() {
    (void)sock_->Close();
    task_.join();
  }
  int port = 0;
  Inbox<size_t> lengths;

 private:
  std::shared_ptr<net::UDPConn> sock_;
  std::thread task_;
};

std::string portFrame(int port, std::string_view datagram) {
  std::string m{static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
  m.append(datagram);
  return m;
}

using kx::testing::Eventually;

using Voice = TwoLaunchers;

TEST_F(Voice, DatagramToTheGuestsPortComesBackFromTheHostsGame) {
  UDPEcho echo;
  // The guest listens on another loopback address than the host's game.
  auto guest = udpbridge::NewGuest("127.0.0.2", "p2p");
  auto gp = GuestParams(a);
  gp.UDPGuest = guest;
  auto hp = HostParams(b);
  hp.UDPPorts = [&] { return std::vector<int>{echo.port}; };
  auto host = std::async(std::launch::async, [hp] { return AcceptWebRTCHostPeer(Context::Background(), hp); });
  auto g = TryWebRTCClient(Context::Background(), gp);
  auto h = host.get();
  ASSERT_TRUE(g) << g.error().message();
  ASSERT_TRUE(h) << h.error().message();
  ASSERT_TRUE(Eventually([&] { return guest->Ports() == std::vector<int>{echo.port}; }));

  auto local = net::DialUDP(Context::Background(), "udp4", "127.0.0.2:" + std::to_string(echo.port));
  ASSERT_TRUE(local);
  ASSERT_TRUE((*local)->Write("voice datagram", 14));
  (void)(*local)->SetReadDeadline(SteadyClock::now() + 30s);
  char buf[64];
  auto n = (*local)->Read(buf, sizeof buf);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(std::string(buf, *n), "voice datagram");
  EXPECT_NE(TraceText().find("webrtc_host_udp_channel_recv session=sess1 peer=h_42_host attempt="), std::string::npos);
  (void)(*g)->Close();
  (void)(*h)->Close();
  guest->Close();
}

TEST_F(Voice, HostSideAgainstAScriptedGuest) {
  UDPEcho echo;
  UDPEcho later;
  std::atomic<bool> added{false};
  auto hp = HostParams(b);
  hp.UDPPorts = [&] {
    std::vector<int> ports{echo.port};
    if (added) ports.push_back(later.port);
    return ports;
  };
  ScriptPeer guest(GuestParams(a));
  webrtc::DataChannelInit unreliable;
  unreliable.Ordered = false;
  unreliable.MaxRetransmits = 0;
  auto voice = *guest.pc->CreateDataChannel("voice-udp", unreliable);
  Inbox<std::string> fromHost;
  voice->OnMessage([&](std::string_view m, bool) { fromHost.Put(std::string(m)); });
  auto fut = std::async(std::launch::async, [hp] { return AcceptWebRTCHostPeer(Context::Background(), hp); });
  ASSERT_TRUE(guest.Expect("host_ready"));
  guest.Send("offer", {{"type", "offer"}, {"sdp", guest.Offer()}});
  auto answer = guest.Expect("answer");
  ASSERT_TRUE(answer);
  guest.TakeAnswer(*answer);
  guest.SendCandidates("");
  auto tunnel = fut.get();
  ASSERT_TRUE(tunnel) << tunnel.error().message();

  // The bridge's control frame comes first.
  auto first = fromHost.Take();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, portFrame(0, R"({"v":1,"ports":[)" + std::to_string(echo.port) + "]}"));

  // A port the game opens later is announced at the next refresh.
  added = true;
  auto sorted = std::vector<int>{echo.port, later.port};
  std::sort(sorted.begin(), sorted.end());
  auto next = fromHost.Take(std::chrono::seconds(50));
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, portFrame(0, R"({"v":1,"ports":[)" + std::to_string(sorted[0]) + "," +
                                    std::to_string(sorted[1]) + "]}"));

  // 1 byte: no port, ignored. 2 bytes: an empty datagram, which the
  // bridge does not pass to the game. The next datagram is the first the
  // game sees.
  ASSERT_TRUE(voice->Send("\x07"));
  ASSERT_TRUE(voice->Send(portFrame(echo.port, "")));
  ASSERT_TRUE(voice->Send(portFrame(echo.port, "hi")));
  EXPECT_EQ(echo.lengths.Take(), 2u);
  auto reply = fromHost.Take();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, portFrame(echo.port, "hi"));
  ASSERT_TRUE(voice->Send(portFrame(later.port, "to the later port")));
  EXPECT_EQ(later.lengths.Take(), 17u);

  // Closing the voice channel leaves the game channel up.
  Inbox<bool> closed;
  voice->OnClose([&] { closed.Put(true); });
  voice->Close();
  ASSERT_TRUE(closed.Take());
  ASSERT_TRUE(WaitChannelOpen(*guest.offered));
  auto theirs = NewWebRTCTunnel(guest.offered);
  ASSERT_TRUE((*tunnel)->Write("still here", 10));
  char buf[10];
  size_t got = 0;
  while (got < 10) got += *theirs->Read(buf + got, 10 - got);
  EXPECT_EQ(std::string(buf, 10), "still here");
  EXPECT_EQ((*tunnel)->Stats().State, "connected");
  (void)(*tunnel)->Close();
}

// A bridge host that comes into being after its channel closed is closed
// at once instead of keeping its sockets.
TEST(VoiceHost, MessageFrames) {
  struct Row {
    std::string msg;
    std::optional<std::pair<std::uint16_t, std::string>> want;
  } rows[] = {
      {"", std::nullopt},
      {std::string("\x07", 1), std::nullopt},
      {std::string("\x63\xdd", 2), std::pair<std::uint16_t, std::string>{25565, ""}},
      {std::string("\x00\x00{}", 4), std::pair<std::uint16_t, std::string>{0, "{}"}},
      {std::string("\xff\xff\x00x", 4), std::pair<std::uint16_t, std::string>{65535, std::string("\x00x", 2)}},
  };
  for (const auto& r : rows) {
    auto got = voiceFrameFrom(r.msg);
    ASSERT_EQ(got.has_value(), r.want.has_value()) << r.msg.size();
    if (got) {
      EXPECT_EQ(got->first, r.want->first);
      EXPECT_EQ(got->second, r.want->second);
    }
  }
  // The sender builds the same frames.
  auto p = ConnectChannelPair("voice-udp");
  Inbox<std::string> got;
  p.cb->OnMessage([&](std::string_view m, bool) { got.Put(std::string(m)); });
  auto send = voiceFrameSender(p.ca);
  ASSERT_TRUE(send(25565, ""));
  ASSERT_TRUE(send(258, "abc"));
  EXPECT_EQ(got.Take(), std::string("\x63\xdd", 2));
  EXPECT_EQ(got.Take(), std::string("\x01\x02" "abc", 5));
}

TEST(VoiceHost, HostMadeAfterTheChannelClosedIsClosed) {
  UDPEcho echo;
  auto p = ConnectChannelPair("voice-udp");
  std::shared_ptr<udpbridge::Host> made;
  auto quiet = [](std::uint16_t, std::string_view) { return Ok(); };
  attachHostUDPChannel(
      p.cb, [&] { return std::vector<int>{echo.port}; }, kVoicePortRefresh,
      [&](const std::vector<int>& ports, udpbridge::FrameSender) -> Result<std::shared_ptr<udpbridge::Host>> {
        made = std::shared_ptr<udpbridge::Host>(KX_TRY(udpbridge::NewHost(ports, quiet, "p2p")));
        // The channel closes while the host is being made.
        p.ca->Close();
        EXPECT_TRUE(Eventually([&] { return p.cb->ReadyState() == "closed"; }));
        // Its close handler has run once the signalling thread is past it.
        webrtc::SignalingThread(*p.fb)->BlockingCall([] {});
        return made;
      });
  ASSERT_TRUE(made);
  // The attachment lets go of it (closed, off the signalling thread).
  ASSERT_TRUE(Eventually([&] { return made.use_count() == 1; }));
  // A closed host delivers nothing; an open one (the control) does.
  made->HandleFrame(static_cast<std::uint16_t>(echo.port), "late");
  auto control = *udpbridge::NewHost({echo.port}, quiet, "p2p");
  control->HandleFrame(static_cast<std::uint16_t>(echo.port), "control!");
  EXPECT_EQ(echo.lengths.Take(), 8u) << "the closed host delivered";
  control->Close();
}

}  // namespace
}  // namespace kx::p2p::session
