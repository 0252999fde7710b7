// The UDP port bridge: real UDP sockets on loopback, the channel replaced by
// a recorder of frames, the rate limit on an injected clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "backend/udpbridge/udpbridge.h"
#include "core/goformat.h"
#include "platform/net/net.h"
#include "support/fake_clock.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/shell.h"
#include "support/tempdir.h"

namespace kx::udpbridge {
namespace {

using namespace std::chrono_literals;

struct Frame {
  std::uint16_t port;
  std::string payload;
  bool operator==(const Frame&) const = default;
};

// The channel: every frame a side sends, in order.
class Recorder {
 public:
  FrameSender sender() {
    return [this](std::uint16_t port, std::string_view p) -> Status {
      std::lock_guard lk(mu_);
      if (fail_) return Fail(Errorf("channel down"));
      frames_.push_back({port, std::string(p)});
      cv_.notify_all();
      return Ok();
    };
  }
  void failSends() {
    std::lock_guard lk(mu_);
    fail_ = true;
  }
  // The next frame, waiting for it.
  std::optional<Frame> next() {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 20s, [&] { return !frames_.empty(); })) return std::nullopt;
    Frame f = frames_.front();
    frames_.pop_front();
    return f;
  }
  size_t pending() {
    std::lock_guard lk(mu_);
    return frames_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Frame> frames_;
  bool fail_ = false;
};

int portOf(const std::string& addr) { return std::stoi(net::SplitHostPort(addr)->port); }

// A UDP socket on 127.0.0.1 that the test reads with a bound.
struct Udp {
  std::shared_ptr<net::UDPConn> c = *net::ListenUDP("127.0.0.1:0", "udp4");
  int port() const { return portOf(c->LocalAddr()); }
  std::optional<std::pair<std::string, std::string>> recv(Duration wait = 20s) {
    (void)c->SetReadDeadline(SteadyClock::now() + wait);
    std::string buf(2048, '\0');
    auto d = c->ReadFrom(buf.data(), buf.size());
    if (!d) return std::nullopt;
    return std::make_pair(buf.substr(0, d->n), d->addr);
  }
  // Nothing waiting right now.
  bool empty() { return !recv(0ns); }
  void sendTo(int port, std::string_view p) {
    ASSERT_TRUE(c->WriteTo(p.data(), p.size(), "127.0.0.1:" + std::to_string(port)));
  }
};

std::string control(std::vector<int> ports) { return json::Marshal(controlFrame{1, std::move(ports)}); }

// n distinct UDP ports for the guest to listen on. Not ones a socket bound
// to port 0 was given and let go: another test's socket could be handed
// one of them before the guest binds it.
std::vector<int> freePorts(size_t n) {
  std::vector<int> out;
  while (out.size() < n) {
    const int p = kx::testing::FreeLoopbackUDPPort();
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

TEST(UDPBridge, PortsAndLongHeaders) {
  EXPECT_EQ(sanitizePorts({80, 1023, 24454, 24454, 70000, 1024, 65535, 65536, 0, -1, 30000}),
            (std::vector<int>{1024, 24454, 30000, 65535}));
  EXPECT_EQ(portsText({24454, 25565}), "[24454 25565]");
  struct Case {
    std::string d;
    bool want;
  } cases[] = {
      {std::string("\xC0\x00\x00\x00\x01", 5), true},
      {std::string("\xFF\x00\x00\x00\x00rest", 9), true},
      {std::string("\xC0\x00\x00\x00\x02", 5), false},
      {std::string("\x80\x00\x00\x00\x01", 5), false},
      {std::string("\xC0\x00\x00\x00", 4), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLongHeader(c.d), c.want) << ::testing::PrintToString(c.d);
}

TEST(UDPBridge, NewHostAndUpdatePorts) {
  Recorder ch;
  auto bad = NewHost({80, 1023, 70000}, ch.sender(), "t");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "udpbridge: no allowed ports");
  auto nosend = NewHost({24454}, nullptr, "t");
  ASSERT_FALSE(nosend);
  EXPECT_EQ(nosend.error().message(), "udpbridge: nil sender");
  Recorder down;
  down.failSends();
  auto failed = NewHost({24454}, down.sender(), "t");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "channel down");

  testing::LogLines logs;
  auto h = NewHost({80, 1023, 24454, 24454, 70000}, ch.sender(), " relay:s1 ");
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(ch.next(), (Frame{0, R"({"v":1,"ports":[24454]})"}));
  EXPECT_EQ(logs.Matching("[udpbridge host relay:s1] started ports=[24454]").size(), 1u);

  (*h)->UpdatePorts({24454, 80});  // nothing new: nothing sent
  (*h)->UpdatePorts({30000, 25565, 24454});
  EXPECT_EQ(ch.next(), (Frame{0, control({24454, 25565, 30000})}));
  EXPECT_EQ(ch.pending(), 0u);
  EXPECT_EQ(logs.Matching("ports updated=[24454 25565 30000]").size(), 1u);
  (*h)->Close();
  (*h)->UpdatePorts({31000});
  EXPECT_EQ(ch.pending(), 0u);
}

TEST(UDPBridge, HostDeliversAndDrops) {
  Udp game, other;
  Recorder ch;
  auto h = *NewHost({game.port()}, ch.sender(), "t");
  (void)ch.next();
  const auto gp = static_cast<std::uint16_t>(game.port());
  const std::string ok1500(1500, 'x');
  struct Case {
    std::string name;
    std::uint16_t port;
    std::string payload;
    bool delivered;
  } cases[] = {
      {"port 0", 0, "ctl", false},
      {"port not allowed", static_cast<std::uint16_t>(other.port()), "nope", false},
      {"empty payload", gp, "", false},
      {"1501 bytes", gp, std::string(1501, 'y'), false},
      {"long header v1", gp, std::string("\xC0\x00\x00\x00\x01quic", 9), false},
      {"long header v2", gp, std::string("\xC0\x00\x00\x00\x02quic", 9), true},
      {"4 bytes of C0", gp, std::string("\xC0\x00\x00\x00", 4), true},
      {"1500 bytes", gp, ok1500, true},
      {"plain", gp, "hello", true},
  };
  for (const auto& c : cases) h->HandleFrame(c.port, c.payload);
  for (const auto& c : cases) {
    if (!c.delivered) continue;
    auto got = game.recv();
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->first, c.payload) << c.name;
    // The game's reply goes back on the datagram's port, long header or not.
    ASSERT_TRUE(game.c->WriteTo(got->first.data(), got->first.size(), got->second));
    EXPECT_EQ(ch.next(), (Frame{gp, c.payload})) << c.name;
  }
  EXPECT_TRUE(game.empty());
  EXPECT_TRUE(other.empty());
  // Closed: every frame dropped.
  h->Close();
  h->HandleFrame(gp, "late");
  EXPECT_TRUE(game.empty());
}

TEST(UDPBridge, LimiterBurstAndRefill) {
  kx::testing::FakeClock clock;
  limiter lim(clock);
  int passed = 0;
  while (lim.allow(1)) ++passed;
  EXPECT_EQ(passed, 3000);
  clock.Advance(1ms);  // three datagrams' worth
  EXPECT_TRUE(lim.allow(1));
  EXPECT_TRUE(lim.allow(1));
  EXPECT_TRUE(lim.allow(1));
  EXPECT_FALSE(lim.allow(1));

  limiter bytes(clock);
  for (int i = 0; i < 349; ++i) ASSERT_TRUE(bytes.allow(1500)) << i;  // 523500 of 524288
  EXPECT_FALSE(bytes.allow(1000));  // larger than what is left: dropped...
  EXPECT_TRUE(bytes.allow(700));    // ...while a smaller one still passes
  EXPECT_FALSE(bytes.allow(100));
  clock.Advance(1s);  // refilled, but never beyond one second's worth
  for (int i = 0; i < 349; ++i) ASSERT_TRUE(bytes.allow(1500)) << i;
  EXPECT_FALSE(bytes.allow(1000));
}

TEST(UDPBridge, HostRateLimitSharesBothDirections) {
  kx::testing::FakeClock clock;
  Udp game;
  Recorder ch;
  auto h = *NewHost({game.port()}, ch.sender(), "t", clock);
  (void)ch.next();
  const auto gp = static_cast<std::uint16_t>(game.port());
  // 349 datagrams of 1500 bytes in from the channel leave 788 bytes of the
  // second's allowance for the way back.
  std::string hostAddr;
  for (int i = 0; i < 349; ++i) {
    h->HandleFrame(gp, std::string(1500, 'a'));
    auto got = game.recv();
    ASSERT_TRUE(got) << i;
    hostAddr = got->second;
  }
  for (size_t n : {1000, 700}) {
    std::string d(n, 'r');
    ASSERT_TRUE(game.c->WriteTo(d.data(), d.size(), hostAddr));
  }
  EXPECT_EQ(ch.next(), (Frame{gp, std::string(700, 'r')}));
  h->HandleFrame(gp, std::string(100, 'b'));  // 88 bytes left
  clock.Advance(1s);
  h->HandleFrame(gp, "after refill");
  auto got = game.recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "after refill");
}

TEST(UDPBridge, GuestListensAndRepliesToTheLastClient) {
  const auto picked = freePorts(2);
  const int pa = picked[0], pb = picked[1];
  testing::LogLines logs;
  auto g = NewGuest("", " t ");
  Recorder ch;
  g->SetSender(ch.sender());
  g->HandleFrame(0, "{not json");
  g->HandleFrame(0, "");
  EXPECT_TRUE(g->Ports().empty());
  g->HandleFrame(0, json::Marshal(controlFrame{7, {pb, 80, pa, pa}}));
  std::vector<int> want{pa, pb};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(g->Ports(), want);
  EXPECT_TRUE(logs.WaitFor("[udpbridge guest t] listening udp 127.0.0.1:" + std::to_string(pa)));

  const auto ua = static_cast<std::uint16_t>(pa);
  Udp client1, client2;
  // No local client yet: the host's datagram has nowhere to go.
  g->HandleFrame(ua, "early");
  client1.sendTo(pa, "from 1");
  EXPECT_EQ(ch.next(), (Frame{ua, "from 1"}));
  // A local program's long-header datagram is forwarded as it is.
  const std::string quic("\xC0\x00\x00\x00\x01", 5);
  client1.sendTo(pa, quic);
  EXPECT_EQ(ch.next(), (Frame{ua, quic}));
  g->HandleFrame(ua, quic);  // ...but one from the channel is dropped
  g->HandleFrame(ua, "");
  g->HandleFrame(ua, std::string(1501, 'z'));
  g->HandleFrame(static_cast<std::uint16_t>(pb), "no client on b");
  g->HandleFrame(ua, "reply 1");
  auto r1 = client1.recv();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->first, "reply 1");  // "early" and the dropped ones never came
  client2.sendTo(pa, "from 2");
  EXPECT_EQ(ch.next(), (Frame{ua, "from 2"}));
  g->HandleFrame(ua, "reply 2");
  auto r2 = client2.recv();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->first, "reply 2");
  EXPECT_TRUE(client1.empty());

  g->Close();
  EXPECT_TRUE(g->Closed());
  EXPECT_TRUE(Closed(std::shared_ptr<Guest>()));
  g->HandleFrame(0, control({pa}));
  EXPECT_TRUE(g->Ports().empty());
}

TEST(UDPBridge, GuestPortTakenAndPortCap) {
  Udp taken;  // another program holds this port
  std::vector<int> ports = freePorts(kMaxGuestPorts + 6);
  testing::LogLines logs;
  auto g = NewGuest("127.0.0.1", "cap");
  std::vector<int> first(ports.begin(), ports.begin() + 3);
  first.push_back(taken.port());
  g->HandleFrame(0, control(first));
  EXPECT_EQ(g->Ports().size(), 3u);
  EXPECT_EQ(logs.Matching("[udpbridge guest cap] listen 127.0.0.1:" + std::to_string(taken.port()) + " failed").size(),
            1u);
  // A later frame with every port: the guest stops at 64 and says which
  // it left out.
  g->HandleFrame(0, control(ports));
  EXPECT_EQ(g->Ports().size(), kMaxGuestPorts);
  auto left = logs.Matching("[udpbridge guest cap] at most 64 ports: left out [");
  ASSERT_EQ(left.size(), 1u);
  // Listeners are never closed for a port missing from a later frame.
  for (int p : std::vector<int>(ports.begin(), ports.begin() + 3)) {
    auto got = g->Ports();
    EXPECT_TRUE(std::find(got.begin(), got.end(), p) != got.end()) << p;
  }
}

TEST(UDPBridge, StreamCarrierFrames) {
  auto [a, b] = net::Pipe();
  StreamCarrier tx(a), rx(b);
  std::vector<Frame> got;
  auto run = std::async(std::launch::async, [&] {
    return rx.Run([&](std::uint16_t port, std::string_view p) { got.push_back({port, std::string(p)}); });
  });
  ASSERT_TRUE(tx.Send(24454, std::string(1500, 'x')));
  ASSERT_TRUE(tx.Send(0, ""));
  ASSERT_TRUE(tx.Send(65535, "end"));
  auto big = tx.Send(1, std::string(1501, 'x'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "udpbridge: datagram too big: 1501");
  // A header that announces 1501 bytes ends the reader.
  ASSERT_TRUE(a->Write("\x00\x01\x05\xDD", 4));
  auto st = run.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "udpbridge: oversized frame: 1501");
  EXPECT_EQ(got, (std::vector<Frame>{{24454, std::string(1500, 'x')}, {0, ""}, {65535, "end"}}));

  StreamCarrier none(nullptr);
  EXPECT_EQ(none.Send(1, "x").error().message(), "udpbridge: nil carrier");
  EXPECT_EQ(none.Run([](std::uint16_t, std::string_view) {}).error().message(), "udpbridge: nil carrier");
  EXPECT_TRUE(none.Close());
  // The stream's end ends Run with its error.
  auto [c, d] = net::Pipe();
  StreamCarrier r2(d);
  auto run2 = std::async(std::launch::async, [&] { return r2.Run([](std::uint16_t, std::string_view) {}); });
  (void)c->Close();
  auto end = run2.get();
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), ErrEOF())) << end.error().message();
}

// The frame layout, written out independently in a few lines of python.
TEST(UDPBridge, StreamEncodingMatchesAnIndependentCodec) {
  kx::testing::TempDir dir;
  const std::string codec = dir.Write("codec.py", R"PY(
import json, struct, sys
def encode(frames):
    return b"".join(struct.pack(">HH", p, len(d)) + d for p, d in frames)
def decode(b):
    out, i = [], 0
    while i < len(b):
        p, n = struct.unpack_from(">HH", b, i)
        out.append([p, b[i + 4:i + 4 + n].hex()]); i += 4 + n
    return out
if sys.argv[1] == "encode":
    frames = [(p, bytes.fromhex(h)) for p, h in json.load(open(sys.argv[2]))]
    open(sys.argv[3], "wb").write(encode(frames))
else:
    print(json.dumps(decode(open(sys.argv[2], "rb").read())))
)PY");
  const std::vector<Frame> frames{{24454, "voice"}, {0, R"({"v":1,"ports":[24454]})"}, {258, ""},
                                  {65535, std::string(1500, '\xAB')}, {1, std::string("\x00\xFF", 2)}};
  auto hex = [](std::string_view s) {
    static const char* d = "0123456789abcdef";
    std::string o;
    for (unsigned char c : s) o += {d[c >> 4], d[c & 15]};
    return o;
  };
  std::string want = "[";
  for (size_t i = 0; i < frames.size(); ++i) {
    want += (i ? ", [" : "[") + std::to_string(frames[i].port) + ", \"" + hex(frames[i].payload) + "\"]";
  }
  want += "]";

  // Ours encodes, python decodes.
  auto [a, b] = net::Pipe();
  auto bytes = std::async(std::launch::async, [&, b = b] {
    std::string all;
    char buf[4096];
    while (auto n = b->Read(buf, sizeof buf)) all.append(buf, *n);
    return all;
  });
  StreamCarrier tx(a);
  for (const auto& f : frames) ASSERT_TRUE(tx.Send(f.port, f.payload));
  (void)a->Close();
  dir.Write("ours.bin", bytes.get());
  EXPECT_EQ(kx::testing::ShellOutput("python3 " + codec + " decode " + (dir / "ours.bin")), want + "\n");

  // Python encodes, ours decodes.
  dir.Write("frames.json", want);
  kx::testing::ShellOutput("python3 " + codec + " encode " + (dir / "frames.json") + " " + (dir / "theirs.bin"));
  auto [c, d] = net::Pipe();
  std::vector<Frame> got;
  StreamCarrier rx(d);
  auto run = std::async(std::launch::async, [&] {
    return rx.Run([&](std::uint16_t port, std::string_view p) { got.push_back({port, std::string(p)}); });
  });
  const std::string theirs = kx::testing::Slurp(dir / "theirs.bin");
  ASSERT_TRUE(c->Write(theirs.data(), theirs.size()));
  (void)c->Close();
  (void)run.get();
  EXPECT_EQ(got, frames);
}

}  // namespace
}  // namespace kx::udpbridge
