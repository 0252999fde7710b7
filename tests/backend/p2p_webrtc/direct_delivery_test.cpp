// Received messages handed straight to where the reader would copy them
// (a proxy's socket), and the proxy copying a real channel pair into TCP.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "backend/p2p/session/proxy.h"
#include "backend/p2p/session/webrtc_tunnel.h"
#include "channel_pair.h"
#include "tunnel_bytes.h"
#include "platform/net/net.h"

namespace kx::p2p::session {
namespace {

using namespace std::chrono_literals;
using testing::ConnectChannelPair;
using testing::Inbox;

using testing::Pattern;
using testing::ReadFull;

// Waits until the tunnel has counted total bytes in: where they went is
// settled by then.
void waitBytesIn(WebRTCTunnel& t, std::uint64_t total) {
  auto until = SteadyClock::now() + 30s;
  while (t.Stats().BytesIn < total && SteadyClock::now() < until) std::this_thread::yield();
  ASSERT_EQ(t.Stats().BytesIn, total);
}

// A sink taking at most take bytes a call, keeping what it took.
struct Sink {
  size_t take;
  std::mutex mu;
  std::string got;
  int calls = 0;
  WebRTCTunnel::DirectSink fn() {
    return [this](std::string_view d) {
      std::lock_guard lk(mu);
      ++calls;
      size_t k = std::min(take, d.size());
      got.append(d.substr(0, k));
      return k;
    };
  }
  std::pair<std::string, int> seen() {
    std::lock_guard lk(mu);
    return {got, calls};
  }
};

struct SinkCase {
  const char* name;
  size_t take;  // per call
  // What the sink holds and what Read yields, for three 100-byte messages
  // a, b, c sent one after another (each arrived before the next is sent).
  std::function<std::string(const std::string& a, const std::string& b, const std::string& c)> sunk, read;
  int deliveries;
};

void PrintTo(const SinkCase& c, std::ostream* os) { *os << c.name; }

class DirectSink : public ::testing::TestWithParam<SinkCase> {};

const SinkCase kSinkCases[] = {
    // The reader never wakes: nothing is queued.
    {"TakesEverything", 1 << 20, [](auto& a, auto& b, auto& c) { return a + b + c; },
     [](auto&, auto&, auto&) { return std::string(); }, 3},
    // The rest of a is queued; b and c must queue behind it, whole.
    {"TakesPart", 10, [](auto& a, auto&, auto&) { return a.substr(0, 10); },
     [](auto& a, auto& b, auto& c) { return a.substr(10) + b + c; }, 0},
    {"TakesNothing", 0, [](auto&, auto&, auto&) { return std::string(); },
     [](auto& a, auto& b, auto& c) { return a + b + c; }, 0},
};

TEST_P(DirectSink, Case) {
  const auto& tc = GetParam();
  auto p = ConnectChannelPair();
  auto t = NewWebRTCTunnel(p.cb);
  Sink sink{tc.take};
  t->SetDirectSink(sink.fn());
  auto a = Pattern(100, 1), b = Pattern(100, 2), c = Pattern(100, 3);
  std::uint64_t total = 0;
  for (auto* m : {&a, &b, &c}) {
    ASSERT_TRUE(p.ca->Send(*m));
    waitBytesIn(*t, total += m->size());
  }
  EXPECT_EQ(sink.seen().first, tc.sunk(a, b, c));
  EXPECT_EQ(t->directDeliveries(), std::uint64_t(tc.deliveries));
  // With the sink gone the next message is queued behind whatever was;
  // reading it proves nothing else was left in the queue.
  t->SetDirectSink(nullptr);
  int callsBefore = sink.seen().second;
  auto d = Pattern(50, 4);
  ASSERT_TRUE(p.ca->Send(d));
  std::string want = tc.read(a, b, c) + d, got;
  ASSERT_TRUE(ReadFull(*t, got, want.size()));
  EXPECT_EQ(got, want);
  EXPECT_EQ(sink.seen().second, callsBefore);
}

INSTANTIATE_TEST_SUITE_P(WebRTCTunnel, DirectSink, ::testing::ValuesIn(kSinkCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Bytes a reader has taken may not be written out yet: until it comes
// back to Read, later messages queue behind them instead of overtaking.
TEST(WebRTCTunnel, DirectSinkWaitsForTheReaderToComeBack) {
  auto p = ConnectChannelPair();
  auto t = NewWebRTCTunnel(p.cb);
  auto a = Pattern(100, 5), b = Pattern(100, 6), c = Pattern(100, 7);
  ASSERT_TRUE(p.ca->Send(a));
  waitBytesIn(*t, 100);
  Sink sink{1 << 20};
  t->SetDirectSink(sink.fn());
  std::string got;
  ASSERT_TRUE(ReadFull(*t, got, 100));  // a, queued before the sink came
  EXPECT_EQ(got, a);
  ASSERT_TRUE(p.ca->Send(b));  // the reader still holds a
  waitBytesIn(*t, 200);
  EXPECT_EQ(sink.seen().second, 0);
  ASSERT_TRUE(ReadFull(*t, got, 100));
  EXPECT_EQ(got, b);
  // Coming back to Read (here one that times out at once, finding
  // nothing) shows a's and b's bytes are out: c goes straight to the sink.
  t->SetReadDeadline(SteadyClock::now() - 1s);
  char buf[8];
  auto r = t->Read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(net::IsTimeout(r.error())) << r.error().message();
  t->SetReadDeadline(std::nullopt);
  ASSERT_TRUE(p.ca->Send(c));
  waitBytesIn(*t, 300);
  EXPECT_EQ(sink.seen().first, c);
  EXPECT_EQ(t->directDeliveries(), 1u);
}

// A real channel pair and a TCP connection between the game and the
// proxy: near is the proxy's tunnel, far the other launcher's.
struct ProxyRig {
  testing::ChannelPair p;
  std::shared_ptr<WebRTCTunnel> far, near;
  std::shared_ptr<net::Conn> proxySide, game;
  void connect() {
    p = ConnectChannelPair();
    far = NewWebRTCTunnel(p.ca);
    near = NewWebRTCTunnel(p.cb);
    auto ln = *net::ListenTCP("tcp", "127.0.0.1:0");
    auto gameF = std::async(std::launch::async, [ln] { return ln->Accept(); });
    auto dialed = net::Dial(Context::Background(), "tcp", ln->Addr());
    ASSERT_TRUE(dialed);
    auto accepted = gameF.get();
    ASSERT_TRUE(accepted);
    proxySide = *dialed;
    game = *accepted;
  }
};

// The proxy between a TCP connection and a real channel pair: small
// packets are written into the socket from the stack's thread, and a game
// that stops reading makes the copier take over without reordering.
TEST(WebRTCTunnel, ProxyDeliversStraightIntoTheSocketAndFallsBackInOrder) {
  ProxyRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.connect());
  auto &far = rig.far, &near = rig.near;
  auto& game = rig.game;
  std::promise<Status> result;
  std::thread copy([&] { result.set_value(proxyConnTunnel(Context::Background(), rig.proxySide, near)); });

  // Round trips: the game echoes what the far side sends.
  for (int i = 0; i < 20; ++i) {
    auto m = Pattern(100, i);
    ASSERT_TRUE(far->Write(m.data(), m.size()));
    std::string in(100, '\0');
    size_t got = 0;
    while (got < in.size()) got += *game->Read(in.data() + got, in.size() - got);
    ASSERT_EQ(in, m);
    ASSERT_TRUE(game->Write(in.data(), in.size()));
    std::string back;
    ASSERT_TRUE(ReadFull(*far, back, 100));
    ASSERT_EQ(back, m);
  }
  EXPECT_GT(near->directDeliveries(), 0u);

  // 16 MiB while the game reads nothing: the socket fills, the rest
  // queues for the copier; then everything arrives in order.
  auto before = near->directDeliveries();
  auto bulk = Pattern(16 << 20, 9);
  std::thread w([&] { EXPECT_TRUE(far->Write(bulk.data(), bulk.size())); });
  waitBytesIn(*near, 20 * 100 + bulk.size());
  std::string in(bulk.size(), '\0');
  ASSERT_TRUE(net::ReadFull(*game, in.data(), in.size()));
  w.join();
  EXPECT_TRUE(in == bulk);
  EXPECT_LT(near->directDeliveries() - before, bulk.size() / kWebRTCSendChunk) << "the copier never took over";

  (void)game->Close();
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  copy.join();
}

// The other way: what the game writes goes from its socket into the
// channel on the stack's thread, behind the bytes the ping probe read
// ahead; a burst that fills the window is finished by the copier (the
// stack's thread must not wait), and the game's end of stream ends the
// proxy (a channel has no half close: the test ends the stream once the
// far side has read everything).
TEST(WebRTCTunnel, ProxySendsStraightFromTheSocketAndHandsOverInOrder) {
  ProxyRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.connect());
  auto &far = rig.far, &near = rig.near;
  auto& game = rig.game;
  auto ahead = Pattern(300, 20);
  auto conn = std::make_shared<connWithReader>(rig.proxySide, ahead);
  std::promise<Status> result;
  std::thread copy([&] { result.set_value(proxyConnTunnel(Context::Background(), conn, near)); });

  std::string got;
  auto before = directSendCounts();
  for (int i = 0; i < 20; ++i) {
    auto m = Pattern(100, 30 + i);
    ASSERT_TRUE(game->Write(m.data(), m.size()));
    std::string want = (i == 0 ? ahead : std::string()) + m;
    ASSERT_TRUE(ReadFull(*far, got, want.size()));
    ASSERT_EQ(got, want) << "round " << i;
  }
  EXPECT_GE(directSendCounts().Pieces - before.Pieces, 19u) << "the copier sent the small packets";

  // 24 MiB at once: more than the window holds before the channel drains.
  auto bulk = Pattern(24 << 20, 40);
  auto tail = Pattern(1000, 41);
  std::thread w([&] {
    EXPECT_TRUE(game->Write(bulk.data(), bulk.size()));
    EXPECT_TRUE(game->Write(tail.data(), tail.size()));
  });
  ASSERT_TRUE(ReadFull(*far, got, bulk.size() + tail.size()));
  w.join();
  EXPECT_TRUE(got == bulk + tail);
  EXPECT_GT(directSendCounts().WindowFull, before.WindowFull) << "the window never filled";
  ASSERT_TRUE(game->CloseWrite());
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  copy.join();
  char b[8];
  auto r = far->Read(b, sizeof b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrEOF())) << r.error().message();
}

}  // namespace
}  // namespace kx::p2p::session
