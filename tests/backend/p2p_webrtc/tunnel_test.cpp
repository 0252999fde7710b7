// The data-channel tunnel over a real pair of the layer's channels.
#include <gtest/gtest.h>

#include <thread>

#include "backend/p2p/session/webrtc_tunnel.h"
#include "channel_pair.h"
#include "tunnel_bytes.h"
#include "core/io.h"
#include "platform/net/conn.h"

namespace kx::p2p::session {
namespace {

using testing::ChannelPair;
using testing::ConnectChannelPair;
using kx::testing::Inbox;

using testing::Pattern;
using testing::ReadFull;

// One row of the table: a test body with the name it runs under. Since run returns void, a failed
// ASSERT_ leaves just that row's lambda.
struct EdgeCase {
  const char* name;
  std::function<void()> run;
};

// Found by googletest through argument-dependent lookup, so a failing row prints its name instead
// of the raw bytes of the struct.
void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

class TunnelEdge : public ::testing::TestWithParam<EdgeCase> {};

const EdgeCase kEdgeCases[] = {
    {"Write40000GoesAsThreeMessages",
     [] {
       auto p = ConnectChannelPair();
       Inbox<size_t> sizes;
       // The handler goes on the raw peer channel, not on a second tunnel, because a tunnel would
       // hide where one message ends and the next begins.
       p.cb->OnMessage([&](std::string_view d, bool) { sizes.Put(d.size()); });
       auto t = NewWebRTCTunnel(p.ca);
       auto data = Pattern(40000);
       auto n = t->Write(data.data(), data.size());
       ASSERT_TRUE(n);
       EXPECT_EQ(*n, 40000u);
       EXPECT_EQ(sizes.Take(), 16384u);
       EXPECT_EQ(sizes.Take(), 16384u);
       // The remainder: 40000 - 2 * 16384 = 7232. A write that is no multiple of 16384 ends in a
       // short message, without padding.
       EXPECT_EQ(sizes.Take(), 7232u);
       EXPECT_EQ(t->Stats().BytesOut, 40000u);
       // Locals die in reverse order, so sizes goes before p. Clearing the handler keeps the
       // channel from calling into a dead Inbox.
       p.cb->OnMessage(nullptr);
     }},
    {"WindowWaitWokenByLowMark",
     [] {
       auto p = ConnectChannelPair();
       auto recv = NewWebRTCTunnel(p.cb);
       auto t = NewWebRTCTunnel(p.ca);
       // Only the low mark may wake the writer.
       t->setWindowRecheck(std::chrono::hours(1));
       auto release = testing::HoldNetwork(*p.fb);
       // 24 MiB has to be well above the send window; a payload that fitted would let Write return
       // without ever waiting.
       auto data = Pattern(24 << 20, 3);
       std::promise<Result<size_t>> wrote;
       // Write blocks until the window opens, so it needs its own thread; the promise brings its
       // result back to the test.
       std::thread w([&] { wrote.set_value(t->Write(data.data(), data.size())); });
       // The receiver's network is held: no acknowledgement comes back,
       // the send buffer fills past the window and the writer waits.
       Inbox<bool> waiting;
       std::thread([&] {
         while (t->windowWaits() == 0) std::this_thread::yield();
         waiting.Put(true);
       }).detach();
       ASSERT_TRUE(waiting.Take());
       // Read while the writer is parked: it waits only after the buffered amount has reached the
       // window.
       EXPECT_GE(t->Stats().BufferedBytes, kWebRTCSendWindow);
       // Must come before ReadFull, which would otherwise wait for bytes that the held network
       // cannot deliver.
       release->set_value();
       std::string got;
       ASSERT_TRUE(ReadFull(*recv, got, data.size()));
       EXPECT_TRUE(got == data);
       auto r = wrote.get_future().get();
       w.join();
       ASSERT_TRUE(r);
       EXPECT_EQ(*r, data.size());
       // With the recheck an hour away, a finished write alone would not say what woke it; the
       // counter ties it to the low mark.
       EXPECT_GE(t->lowMarkWakeups(), 1u);
     }},
    {"WindowWaitEndedByClose",
     [] {
       auto p = ConnectChannelPair();
       auto t = NewWebRTCTunnel(p.ca);
       t->setWindowRecheck(std::chrono::hours(1));
       auto release = testing::HoldNetwork(*p.fb);
       auto data = Pattern(24 << 20, 4);
       std::promise<Result<size_t>> wrote;
       std::thread w([&] { wrote.set_value(t->Write(data.data(), data.size())); });
       while (t->windowWaits() == 0) std::this_thread::yield();
       // Taken once the writer is waiting, so the count stands still and can be compared after
       // Close.
       auto sentBefore = t->Stats().BytesOut;
       ASSERT_TRUE(t->Close());
       auto r = wrote.get_future().get();
       w.join();
       ASSERT_FALSE(r);
       // The interrupted Write reports an error and not a short count, though part of the data was
       // already sent, as BytesOut shows.
       EXPECT_TRUE(Is(r.error(), net::ErrClosedPipe())) << r.error().message();
       EXPECT_EQ(t->Stats().BytesOut, sentBefore);
       EXPECT_LT(sentBefore, data.size());
       // Released only after the checks, so that a draining buffer could not have woken the writer
       // in place of Close.
       release->set_value();
     }},
    {"HundredBytesReadThirtyAtATime",
     [] {
       auto p = ConnectChannelPair();
       auto t = NewWebRTCTunnel(p.cb);
       auto data = Pattern(100);
       ASSERT_TRUE(p.ca->Send(data));
       std::string got;
       // One 100-byte message spans four reads: 30 + 30 + 30 leaves 10. The rest of a message
       // stays for the next Read, and the last one returns short instead of waiting for more data.
       for (size_t want : {30u, 30u, 30u, 10u}) {
         char buf[30];
         auto n = t->Read(buf, sizeof buf);
         ASSERT_TRUE(n);
         EXPECT_EQ(*n, want);
         got.append(buf, *n);
       }
       EXPECT_EQ(got, data);
       EXPECT_EQ(t->Stats().BytesIn, 100u);
     }},
    {"EmptyReadReturnsAtOnce",
     [] {
       auto p = ConnectChannelPair();
       auto t = NewWebRTCTunnel(p.cb);
       char buf[1];
       // The peer has sent nothing, so a zero-length read that waited for data would hang here.
       auto n = t->Read(buf, 0);
       ASSERT_TRUE(n);
       EXPECT_EQ(*n, 0u);
       auto w = t->Write(buf, 0);
       ASSERT_TRUE(w);
       EXPECT_EQ(*w, 0u);
     }},
    {"CloseBeforeOpen",
     [] {
       auto f = testing::LoopbackFactory();
       auto pc = *f->NewPeerConnection({});
       // No description is ever exchanged with another peer, so this channel cannot open and the
       // state stays "new" until Close.
       auto t = NewWebRTCTunnel(*pc->CreateDataChannel("never"));
       EXPECT_EQ(t->Stats().State, "new");
       std::promise<Result<size_t>> read;
       // The reader may reach Read before or after Close runs. Both orders have to end in EOF, so
       // the test needs no synchronisation between them.
       std::thread r([&] {
         char buf[8];
         read.set_value(t->Read(buf, sizeof buf));
       });
       ASSERT_TRUE(t->Close());
       auto got = read.get_future().get();
       r.join();
       ASSERT_FALSE(got);
       EXPECT_TRUE(Is(got.error(), ErrEOF()));
       auto o = t->Open(Context::Background());
       ASSERT_FALSE(o);
       EXPECT_TRUE(Is(o.error(), net::ErrClosedPipe()));
       // A second Close on the same tunnel still reports success.
       EXPECT_TRUE(t->Close());
     }},
    {"NoChannel",
     [] {
       // A null channel still yields a usable object: it starts out closed, and its calls return
       // errors instead of dereferencing null.
       auto t = NewWebRTCTunnel(nullptr);
       EXPECT_EQ(t->Stats().State, "closed");
       auto o = t->Open(Context::Background());
       ASSERT_FALSE(o);
       EXPECT_EQ(o.error().message(), "nil webrtc tunnel");
       char buf[4];
       auto r = t->Read(buf, sizeof buf);
       ASSERT_FALSE(r);
       EXPECT_TRUE(Is(r.error(), ErrEOF()));
       // The two directions end differently: reading gives EOF, as at the end of a stream, while
       // writing gives the closed-pipe error.
       auto w = t->Write("x", 1);
       ASSERT_FALSE(w);
       EXPECT_TRUE(Is(w.error(), net::ErrClosedPipe()));
       EXPECT_EQ(t->Kind(), "webrtc_direct");
     }},
    {"AlreadyOpenChannel",
     [] {
       auto p = ConnectChannelPair();
       auto t = NewWebRTCTunnel(p.ca);
       EXPECT_EQ(t->Stats().State, "connected");
       // A context that has already ended: only an open channel passes.
       auto [ctx, cancel] = WithCancel(Context::Background());
       cancel();
       EXPECT_TRUE(t->Open(ctx));
     }},
    {"OpenWaitsForTheChannelAndForTheContext",
     [] {
       auto f = testing::LoopbackFactory();
       auto pc = *f->NewPeerConnection({});
       auto t = NewWebRTCTunnel(*pc->CreateDataChannel("never"));
       auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(50));
       auto o = t->Open(ctx);
       ASSERT_FALSE(o);
       // Compared with what the context itself reports, so Open has to pass on the reason for the
       // end, not an error of its own.
       EXPECT_TRUE(Is(o.error(), *ctx.Err()));
     }},
};

TEST_P(TunnelEdge, Case) { GetParam().run(); }
INSTANTIATE_TEST_SUITE_P(WebRTCTunnel, TunnelEdge, ::testing::ValuesIn(kEdgeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Both directions carry traffic at once. The main thread drains b completely before it reads from
// a, so what b wrote has to wait in a's queue without stalling the other direction.
TEST(WebRTCTunnel, BytesCrossBothWaysAndCloseReachesTheOtherSide) {
  auto p = ConnectChannelPair();
  auto a = NewWebRTCTunnel(p.ca);
  auto b = NewWebRTCTunnel(p.cb);
  ASSERT_TRUE(a->Open(Context::Background()));
  ASSERT_TRUE(b->Open(Context::Background()));
  auto up = Pattern(3 << 20, 5), down = Pattern(1 << 20, 6);
  // The writers run apart from the reads because 3 MiB and 1 MiB may exceed what can be buffered
  // before anyone reads.
  std::thread wa([&] { EXPECT_TRUE(a->Write(up.data(), up.size())); });
  std::thread wb([&] { EXPECT_TRUE(b->Write(down.data(), down.size())); });
  std::string atB, atA;
  ASSERT_TRUE(ReadFull(*b, atB, up.size()));
  ASSERT_TRUE(ReadFull(*a, atA, down.size()));
  wa.join();
  wb.join();
  EXPECT_TRUE(atB == up);
  EXPECT_TRUE(atA == down);
  EXPECT_EQ(a->Stats().BytesOut, up.size());
  EXPECT_EQ(b->Stats().BytesIn, up.size());

  // Closed only after both sides are drained, so b's next Read meets the end of the stream and not
  // leftover data.
  ASSERT_TRUE(a->Close());
  char buf[4];
  auto r = b->Read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrEOF()));
  EXPECT_EQ(b->Stats().State, "closed");
}

// Received data is queued without holding up the stack; a reader that
// falls 64 MiB behind fails the tunnel instead.
TEST(WebRTCTunnel, UnreadPast64MiBFailsTheTunnel) {
  auto p = ConnectChannelPair();
  auto a = NewWebRTCTunnel(p.ca);
  auto b = NewWebRTCTunnel(p.cb);
  auto chunk = Pattern(1 << 20, 7);
  Result<size_t> w = 0;
  // b's failure closes the channel, which ends a's writes: how far past
  // 64 MiB a gets first depends on how soon the close reaches it, so the
  // bound is far beyond what it may buffer meanwhile.
  for (int i = 0; i < 1024 && w; ++i) w = a->Write(chunk.data(), chunk.size());
  ASSERT_FALSE(w);
  std::string got;
  auto r = b->Read(got.data(), 0);
  char buf[16];
  auto rr = b->Read(buf, sizeof buf);
  // Megabytes are still unread in b, yet Read returns the failure at once: after an overflow the
  // queued bytes are not handed out first.
  ASSERT_FALSE(rr);
  EXPECT_EQ(rr.error().message(), "webrtc tunnel receive buffer overflow");
  EXPECT_EQ(b->Stats().State, "failed");
  // Strictly greater: reaching the limit is not enough, the failure comes with data that goes past
  // it.
  EXPECT_GT(b->Stats().BytesIn, std::uint64_t(kWebRTCMaxUnread));
  (void)r;
}

// The tunnel owns the connection it was negotiated on.
TEST(WebRTCTunnel, ClosingTheTunnelClosesItsPeerConnection) {
  auto p = ConnectChannelPair();
  auto t = NewWebRTCTunnel(p.ca);
  Inbox<std::string> states;
  // Installed before the tunnel takes the connection, so no state change caused by Close can be
  // missed.
  p.a->OnConnectionStateChange([&](const std::string& s) { states.Put(s); });
  t->AdoptPeerConnection(p.a);
  ASSERT_TRUE(t->Close());
  std::optional<std::string> s;
  // Other states may be reported on the way to "closed" and are skipped. An empty Take also ends
  // the loop, which the assertion below turns into a failure.
  do {
    s = states.Take();
  } while (s && *s != "closed");
  ASSERT_TRUE(s) << "the connection stayed open";
  EXPECT_EQ(p.a->ConnectionState(), "closed");

  // A connection handed to a tunnel that is already closed is closed too.
  auto f = testing::LoopbackFactory();
  auto late = *f->NewPeerConnection({});
  Inbox<std::string> lateStates;
  // This connection never negotiated anything, so its signaling state is watched. The handler has
  // to be in place first, as the adoption itself triggers the close.
  late->OnSignalingStateChange([&](const std::string& st) { lateStates.Put(st); });
  auto dead = NewWebRTCTunnel(nullptr);
  dead->AdoptPeerConnection(late);
  EXPECT_EQ(lateStates.Take(), "closed");
}

}  // namespace
}  // namespace kx::p2p::session
