// Two peers of the layer in one process, their signalling handed across
// directly, ICE over the loopback interface.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <rtc_base/logging.h>

#include "backend/p2p_webrtc/channel_pair.h"
#include "core/json.h"
#include "platform/net/net.h"
#include "platform/webrtc/native.h"
#include "platform/webrtc/webrtc.h"
#include "support/log_capture.h"

namespace kx::webrtc {
namespace {

using p2p::testing::Inbox;

struct Pair {
  std::shared_ptr<Factory> factory;
  std::shared_ptr<PeerConnection> a, b;
  Inbox<std::shared_ptr<DataChannel>> bChannels;
  Inbox<std::string> aStates, bStates;
  p2p::testing::OwnedTasks adds;
  // Closed while the inboxes their handlers fill are still there: closing
  // one connection changes the other's state. The candidate adds end
  // first, so nothing else holds a connection by then.
  ~Pair() {
    adds.group->Stop();
    if (a) a->Close();
    if (b) b->Close();
  }
};

std::shared_ptr<Factory> loopbackFactory() {
  FactoryOptions o;
  o.AllowLoopback = true;
  auto f = NewFactory(o);
  EXPECT_TRUE(f) << f.error().message();
  return *f;
}

void connect(Pair& p) {
  p.factory = loopbackFactory();
  p.a = *p.factory->NewPeerConnection({});
  p.b = *p.factory->NewPeerConnection({});
  p2p::testing::CrossCandidates(*p.a, p.b, p.adds);
  p2p::testing::CrossCandidates(*p.b, p.a, p.adds);
  p.b->OnDataChannel([&p](std::shared_ptr<DataChannel> dc) { p.bChannels.Put(std::move(dc)); });
  p.a->OnConnectionStateChange([&p](const std::string& s) { p.aStates.Put(s); });
  p.b->OnConnectionStateChange([&p](const std::string& s) { p.bStates.Put(s); });
}

Status negotiate(PeerConnection& a, PeerConnection& b) {
  auto offer = KX_TRY(a.CreateOffer());
  KX_CHECK(a.SetLocalDescription(offer));
  KX_CHECK(b.SetRemoteDescription(offer));
  auto answer = KX_TRY(b.CreateAnswer());
  KX_CHECK(b.SetLocalDescription(answer));
  return a.SetRemoteDescription(answer);
}

void waitOpen(DataChannel& dc) {
  Inbox<bool> opened;
  dc.OnOpen([&] { opened.Put(true); });
  if (dc.ReadyState() != "open") {
    ASSERT_TRUE(opened.Take()) << "channel did not open";
  }
  dc.OnOpen(nullptr);
}

TEST(WebRTCLayer, DataChannelCarriesBytesBothWays) {
  Pair p;
  connect(p);
  auto dcA = p.a->CreateDataChannel("minecraft-data");
  ASSERT_TRUE(dcA) << dcA.error().message();
  Inbox<std::string> atA, atB;
  (*dcA)->OnMessage([&](std::string_view d, bool binary) {
    EXPECT_TRUE(binary);
    atA.Put(std::string(d));
  });
  ASSERT_TRUE(negotiate(*p.a, *p.b));
  auto dcB = p.bChannels.Take();
  ASSERT_TRUE(dcB);
  EXPECT_EQ((*dcB)->Label(), "minecraft-data");
  (*dcB)->OnMessage([&](std::string_view d, bool) { atB.Put(std::string(d)); });
  waitOpen(**dcA);
  waitOpen(**dcB);

  // Byte values 0..255, so nothing depends on text.
  std::string blob;
  for (int i = 0; i < 70000; ++i) blob.push_back(static_cast<char>(i * 7 % 256));
  ASSERT_TRUE((*dcA)->Send(std::string_view(blob).substr(0, 16384)));
  ASSERT_TRUE((*dcA)->Send("hello from a"));
  ASSERT_TRUE((*dcB)->Send(std::string_view(blob).substr(100, 30000)));
  EXPECT_EQ(atB.Take(), blob.substr(0, 16384));
  EXPECT_EQ(atB.Take(), "hello from a");
  EXPECT_EQ(atA.Take(), blob.substr(100, 30000));

  auto stats = p.a->GetStats(Context::Background());
  ASSERT_TRUE(stats);
  auto parsed = json::Parse<std::vector<json::Value>>(*stats);
  ASSERT_TRUE(parsed) << *stats;
  EXPECT_NE(stats->find("\"type\":\"data-channel\""), std::string::npos);
  EXPECT_NE(stats->find("\"messagesSent\":2"), std::string::npos);

  // Closing one end closes the other's channel; the connections stay up.
  Inbox<bool> closedB;
  (*dcB)->OnClose([&] { closedB.Put(true); });
  (*dcA)->Close();
  EXPECT_TRUE(closedB.Take());
  EXPECT_EQ((*dcB)->ReadyState(), "closed");
  EXPECT_FALSE((*dcB)->Send("late"));
  EXPECT_EQ(p.a->ConnectionState(), "connected");

  p.a->Close();
  EXPECT_EQ(p.a->ConnectionState(), "closed");
  std::optional<std::string> st;
  do {
    st = p.bStates.Take();
  } while (st && *st != "disconnected" && *st != "failed" && *st != "closed");
  EXPECT_TRUE(st) << "remote end never noticed the close";
}

TEST(WebRTCLayer, MessagesBeforeAHandlerAreKeptInOrder) {
  Pair p;
  connect(p);
  auto dcA = *p.a->CreateDataChannel("x");
  ASSERT_TRUE(negotiate(*p.a, *p.b));
  auto dcB = p.bChannels.Take();
  ASSERT_TRUE(dcB);
  waitOpen(*dcA);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(dcA->Send(std::to_string(i)));
  // A reply only after all 50 were delivered to b's (unhandled) channel.
  Inbox<std::string> atA;
  dcA->OnMessage([&](std::string_view d, bool) { atA.Put(std::string(d)); });
  Inbox<std::string> atB;
  (*dcB)->OnMessage([&](std::string_view d, bool) { atB.Put(std::string(d)); });
  for (int i = 0; i < 50; ++i) EXPECT_EQ(atB.Take(), std::to_string(i));
  ASSERT_TRUE((*dcB)->Send("text", false));
  EXPECT_EQ(atA.Take(), "text");
}

TEST(WebRTCLayer, BufferedAmountLowFiresWhenTheBufferDrains) {
  auto p = p2p::testing::ConnectChannelPair("bulk");
  ASSERT_TRUE(p.ca && p.cb);
  auto dcA = p.ca;
  dcA->SetBufferedAmountLowThreshold(64 * 1024);
  Inbox<std::uint64_t> lows;
  dcA->OnBufferedAmountLow([&] { lows.Put(dcA->BufferedAmount()); });
  // The receiver's network is held while 4 MiB go out, so the sender's
  // buffer cannot drain, however slowly this thread sends.
  auto release = p2p::testing::HoldNetwork(*p.fb);
  std::string piece(16384, 'z');
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(dcA->Send(piece));
  EXPECT_GT(dcA->BufferedAmount(), 64u * 1024);
  EXPECT_FALSE(lows.Take(std::chrono::milliseconds(0))) << "low mark before the buffer drained";
  release->set_value();
  auto low = lows.Take();
  ASSERT_TRUE(low) << "no low-mark event";
  EXPECT_LE(*low, 64u * 1024);
}

// The layer answers BufferedAmount from its own note of the amount, kept
// on the stack's thread: it must agree with the stack after sends, while
// the buffer is stuck, and once it has drained; a handler on that thread
// may send (the call does not go through the thread's own queue).
TEST(WebRTCLayer, BufferedAmountAgreesWithTheStackAndHandlersMaySend) {
  auto p = p2p::testing::ConnectChannelPair("bulk");
  ASSERT_TRUE(p.ca && p.cb);
  auto dcA = p.ca;
  auto* native = NativeDataChannel(*dcA);
  EXPECT_EQ(dcA->BufferedAmount(), 0u);
  // Small messages come back, sent from the receiving side's handler.
  p.cb->OnMessage([cb = p.cb](std::string_view d, bool) {
    if (d.size() < 100) {
      EXPECT_TRUE(cb->Send(d));
    }
  });
  Inbox<std::string> back;
  dcA->OnMessage([&](std::string_view d, bool) { back.Put(std::string(d)); });
  dcA->SetBufferedAmountLowThreshold(1 << 20);
  Inbox<std::pair<std::uint64_t, std::uint64_t>> lows;  // ours and the stack's, in the handler
  dcA->OnBufferedAmountLow([&] { lows.Put({dcA->BufferedAmount(), native->buffered_amount()}); });
  auto release = p2p::testing::HoldNetwork(*p.fb);
  std::string piece(16384, 'q');
  int sent = 0, disagreed = -1;
  for (; sent < 512 && disagreed < 0; ++sent) {
    if (!dcA->Send(piece)) break;
    if (dcA->BufferedAmount() != native->buffered_amount()) disagreed = sent;
  }
  std::uint64_t piled = dcA->BufferedAmount();
  release->set_value();
  EXPECT_EQ(sent, 512);
  EXPECT_EQ(disagreed, -1) << "the amounts differed after send " << disagreed;
  EXPECT_GT(piled, 1u << 20) << "the held network let nothing pile up";
  auto low = lows.Take();
  ASSERT_TRUE(low) << "no low-mark event";
  EXPECT_EQ(low->first, low->second);
  EXPECT_LE(low->first, 1u << 20);
  // The rest drains without further events.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (native->buffered_amount() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(native->buffered_amount(), 0u);
  EXPECT_EQ(dcA->BufferedAmount(), 0u);

  ASSERT_TRUE(dcA->Send("ping"));
  EXPECT_EQ(back.Take(), "ping");
  p.cb->OnMessage(nullptr);
  dcA->OnMessage(nullptr);
}

// A socket watched on the signalling thread: the handler runs there once
// per Watch, sends what it reads straight on the channel, and is handed a
// reset the thread took off the socket while looking (read on its own,
// the socket would only show an end of stream).
TEST(WebRTCLayer, ReadableWatchRunsOnTheSignallingThreadOncePerWatch) {
  auto p = p2p::testing::ConnectChannelPair("watch");
  ASSERT_TRUE(p.ca && p.cb);
  Inbox<std::string> atB;
  p.cb->OnMessage([&](std::string_view d, bool) { atB.Put(std::string(d)); });
  Inbox<std::thread::id> signalling;  // ca's events run there
  p.ca->OnMessage([&](std::string_view, bool) { signalling.Put(std::this_thread::get_id()); });
  ASSERT_TRUE(p.cb->Send("hello"));
  auto sig = signalling.Take();
  ASSERT_TRUE(sig);

  auto ln = *net::ListenTCP("tcp", "127.0.0.1:0");
  auto accepted = std::async(std::launch::async, [ln] { return ln->AcceptTCP(); });
  auto mine = net::DialTCP(Context::Background(), "tcp", ln->Addr());
  ASSERT_TRUE(mine);
  auto peer = accepted.get();
  ASSERT_TRUE(peer);
  int fd = -1;
  ASSERT_TRUE((*mine)->Control([&](int f) { fd = f; }));

  struct Call {
    std::thread::id thread;
    std::string read;
    std::optional<Error> err;
  };
  Inbox<Call> calls;
  std::atomic<bool> rearm{true};
  std::shared_ptr<ReadableWatch> watch;
  watch = p.ca->WatchReadable(fd, [&](int taken) {
    Call c{std::this_thread::get_id(), {}, {}};
    char buf[64];
    auto n = (*mine)->ReadNow(buf, sizeof buf, taken);
    if (!n) c.err = n.error();
    else c.read.assign(buf, *n);
    if (!c.read.empty()) {
      EXPECT_TRUE(p.ca->Send(c.read));
    }
    // Armed again (or not) before the test hears of this call, which is
    // when it may change its mind for the next one.
    if (rearm) watch->Watch();
    calls.Put(std::move(c));
  });
  ASSERT_TRUE(watch);

  ASSERT_TRUE((*peer)->Write("one", 3));
  watch->Watch();
  auto c = calls.Take();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->thread, *sig);
  EXPECT_EQ(c->read, "one");
  EXPECT_EQ(atB.Take(), "one");

  // Not armed again: the next bytes wait for the next Watch.
  rearm = false;
  ASSERT_TRUE((*peer)->Write("two", 3));
  c = calls.Take();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->read, "two");
  ASSERT_TRUE((*peer)->Write("three", 5));
  rearm = true;
  watch->Watch();
  c = calls.Take();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->read, "three");
  EXPECT_EQ(atB.Take(), "two");
  EXPECT_EQ(atB.Take(), "three");

  ASSERT_TRUE((*peer)->SetLinger(0));
  ASSERT_TRUE((*peer)->Close());
  c = calls.TakeIf([](const Call& c) { return c.err.has_value(); });
  ASSERT_TRUE(c) << "the reset was not seen";
  EXPECT_FALSE(Is(*c->err, ErrEOF())) << c->err->message();
  EXPECT_NE(c->err->message().find("connection reset"), std::string::npos) << c->err->message();
  watch->Stop();
  p.cb->OnMessage(nullptr);
  p.ca->OnMessage(nullptr);
}

// Our warning sink hears the stack's warnings, and lines below its level
// are not even formatted (the stack's data path has several a message).
TEST(WebRTCLayer, StackLinesBelowWarningsAreNotFormatted) {
  kx::testing::LogLines log;
  auto f = loopbackFactory();
  ASSERT_TRUE(f);
  EXPECT_TRUE(rtc::LogMessage::IsNoop(rtc::LS_VERBOSE));
  EXPECT_TRUE(rtc::LogMessage::IsNoop(rtc::LS_INFO));
  EXPECT_FALSE(rtc::LogMessage::IsNoop(rtc::LS_WARNING));
  RTC_LOG(LS_INFO) << "kx layer test: info";
  RTC_LOG(LS_WARNING) << "kx layer test: warning";
  EXPECT_TRUE(log.WaitFor("webrtc: (webrtc_test.cpp"));
  EXPECT_EQ(log.Matching("kx layer test: warning").size(), 1u);
  EXPECT_TRUE(log.Matching("kx layer test: info").empty());
}

TEST(WebRTCLayer, RollbackOfALocalOfferReturnsToStable) {
  auto f = loopbackFactory();
  auto a = *f->NewPeerConnection({});
  auto b = *f->NewPeerConnection({});
  ASSERT_TRUE(a->CreateDataChannel("c"));
  ASSERT_TRUE(b->CreateDataChannel("d"));
  auto offer = *a->CreateOffer();
  EXPECT_EQ(offer.Type, "offer");
  ASSERT_TRUE(a->SetLocalDescription(offer));
  EXPECT_EQ(a->SignalingState(), "have-local-offer");
  ASSERT_TRUE(a->SetLocalDescription({"rollback", ""}));
  EXPECT_EQ(a->SignalingState(), "stable");
  EXPECT_FALSE(a->LocalDescription());

  // Remote rollback: b takes a's offer, then rolls it back.
  ASSERT_TRUE(b->SetRemoteDescription(offer));
  EXPECT_EQ(b->SignalingState(), "have-remote-offer");
  ASSERT_TRUE(b->RemoteDescription());
  EXPECT_EQ(b->RemoteDescription()->Type, "offer");
  ASSERT_TRUE(b->SetRemoteDescription({"rollback", ""}));
  EXPECT_EQ(b->SignalingState(), "stable");

  // Refusals come back as errors, not crashes.
  auto bad = a->SetRemoteDescription({"answer", "v=0\r\nnot sdp\r\n"});
  EXPECT_FALSE(bad);
  EXPECT_FALSE(a->SetRemoteDescription({"bogus", ""}));
  EXPECT_FALSE(a->AddICECandidate({"candidate:1 1 udp 1 127.0.0.1 9 typ host", std::nullopt, std::nullopt, {}}));
}

TEST(WebRTCLayer, CandidatesKeepTheirStandardJSONForm) {
  ICECandidateInit c{"candidate:1 1 udp 2122260223 127.0.0.1 5000 typ host", "0", 0, std::nullopt};
  EXPECT_EQ(json::Marshal(c),
            R"({"candidate":"candidate:1 1 udp 2122260223 127.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null})");
  auto back = json::Parse<ICECandidateInit>(R"({"candidate":"c","sdpMid":null,"sdpMLineIndex":null})");
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->sdpMid);
  EXPECT_FALSE(back->sdpMLineIndex);
}

TEST(WebRTCLayer, DefaultFactoryTakesTheOptionsGivenBefore) {
  FactoryOptions o;
  o.AllowLoopback = true;
  SetDefaultFactoryOptions(o);
  auto f1 = DefaultFactory();
  ASSERT_TRUE(f1);
  EXPECT_TRUE((*f1)->Options().AllowLoopback);
  EXPECT_EQ(DefaultFactory()->get(), f1->get());
  SetDefaultFactoryOptions({});
  auto f2 = DefaultFactory();
  EXPECT_FALSE((*f2)->Options().AllowLoopback);
}

}  // namespace
}  // namespace kx::webrtc
