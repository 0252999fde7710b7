/*
 * Checks how signaling messages travel between users: a client wraps a message in an envelope, a
 * link sends it over a WebSocket, and the receiver's bus drops duplicates and hands it to the open
 * clients it matches, or buffers it until one opens. The socket tests share one fake relay and
 * this process's shared socket, while B and C get fresh sockets for each test. Since the shared
 * socket outlives a test, the tests use different room names. Buses run on fake clocks, so the 90
 * s windows are crossed by hand. The P2PSignalBus tests need no socket and feed or capture frames
 * directly.
 */
#include "backend/p2p/session/signaling.h"

#include <gtest/gtest.h>

#include <thread>

#include "backend/addons/config/endpoint.h"
#include "backend/addons/connectivity/monitor.h"
#include "backend/p2p/session/trace.h"
#include "backend/velkapi/auth/session.h"
#include "backend/velkapi/friends/ws.h"
#include "backend/velkapi_core/ws_fake.h"
#include "core/strings.h"
#include "core/task.h"
#include "platform/ws/ws.h"
#include "support/env.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/inbox.h"
#include "support/python_server.h"
#include "support/tempdir.h"

namespace kx::p2p::session {
namespace {

using kx::testing::EnvGuard;
using kx::testing::FakeClock;
using kx::testing::PythonServer;
using kx::testing::Slurp;
using kx::testing::TempDir;
using namespace std::chrono_literals;
using Msg = velkapi::SignalingMessage;

// These have to agree with the token table given to the fake in SetUpTestSuite.
constexpr std::uint64_t kUserA = 100, kUserB = 42, kUserC = 66;

using kx::testing::Eventually;

// Another signed-in launcher: its own WebSocket to the fake, read by a
// task that hands every frame to whoever subscribed.
class wsLink {
 public:
  // The greeting is read here, before the reading task starts, so it never shows up in frames_ and
  // two reads never overlap. After a failed dial conn_ stays null and no task is started.
  wsLink(int port, const std::string& token) {
    ws::DialOptions o;
    o.headers = {{"Authorization", "Bearer " + token}};
    auto c = ws::Dial(Context::Background(), "ws://127.0.0.1:" + std::to_string(port) + "/api/ws", o);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    if (!c) return;
    conn_ = *c;
    auto hello = conn_->ReadMessage();  // the connection is registered once this came
    EXPECT_TRUE(hello);
    tasks_.Go([this](const Context&) {
      for (;;) {
        auto m = conn_->ReadMessage();
        if (!m) return;
        std::function<void(std::string_view)> fn;
        {
          std::lock_guard lk(mu_);
          frames_.push_back(m->data);
          // The handler is copied under the lock and called outside it, so it may subscribe,
          // unsubscribe or call frames() without deadlock.
          fn = onFrame_;
        }
        if (fn) fn(m->data);
      }
    });
  }
  ~wsLink() {
    // Closing first makes the blocked ReadMessage fail, which is the reading task's only way out.
    // conn_ is null when the dial failed.
    if (conn_) conn_->Close();
    tasks_.Stop();
  }
  // The closures point to this object, so it must outlive the bus that uses the link. There is one
  // handler slot: a second subscribe replaces the first, and either one's unsubscribe empties it.
  SignalLink link() {
    SignalLink l;
    l.subscribe = [this](std::function<void(std::string_view)> fn) {
      std::lock_guard lk(mu_);
      onFrame_ = std::move(fn);
      return std::function<void()>([this] {
        std::lock_guard lk(mu_);
        onFrame_ = nullptr;
      });
    };
    l.send = [this](const Context&, std::string frame) { return Send(frame); };
    return l;
  }
  Status Send(std::string_view frame) {
    // A lock apart from mu_: senders take turns on the socket without holding up the reading task,
    // which needs mu_ for each frame.
    std::lock_guard lk(writeMu_);
    return conn_->WriteText(frame);
  }
  std::vector<std::string> frames() {
    std::lock_guard lk(mu_);
    return frames_;
  }

 private:
  std::shared_ptr<ws::Conn> conn_;
  std::mutex mu_, writeMu_;
  std::function<void(std::string_view)> onFrame_;
  std::vector<std::string> frames_;
  TaskGroup tasks_;
};

// Builds the envelope without a client, so a test can pick the request id and claim any
// from_peer_id. An empty requestID leaves the key out entirely, and the receiver then has only the
// content to tell duplicates by.
std::string envelopeFrom(std::string_view type, std::string_view requestID, std::uint64_t target, const Msg& m) {
  json::Value v = {{"type", type}, {"target_user_id", target}, {"data", json::Value::parse(json::Marshal(m))}};
  if (!requestID.empty()) v["request_id"] = requestID;
  return v.dump();
}

Msg offer(std::string room, std::string session, std::string from, std::string to, json::Value payload = {}) {
  Msg m;
  m.type = "offer";
  m.room_id = std::move(room);
  m.session_id = std::move(session);
  m.from_peer_id = std::move(from);
  m.to_peer_id = std::move(to);
  // The default payload is null, not an object, and leaves the message without one.
  if (payload.is_object()) m.payload = payload.get<std::map<std::string, json::Value>>();
  return m;
}

// Waits in real time, whatever the fake clocks say. Running out of time gives nullopt.
std::optional<ReceivedSignal> next(SignalingClient& c, Duration limit = 20s) {
  ScopedContext ctx(Context::Background(), limit);
  auto m = c.Incoming.Receive(ctx);
  if (!m) return std::nullopt;
  return *m;
}

// The fake relays between three signed-in users: this process (A, over
// the process's shared WebSocket), B and C (their own sockets, each with
// a bus of its own).
class P2PSignalTest : public ::testing::Test {
 protected:
  // The steps build on one another: the fake runs first because its url goes into the environment,
  // then the session with A's token is saved, and the shared socket is reconnected once both are
  // in place.
  static void SetUpTestSuite() {
    suiteTmp = new TempDir();
    suiteEnv = new EnvGuard();
    fake = new PythonServer("tests/backend/p2p/signal_relay_fake.py",
                            {R"({"tokA":100,"tokB":42,"tokC":66})"});
    suiteEnv->Set("KESTROVA_QA", "1");
    suiteEnv->Set("KESTROVA_DATA_DIR", *suiteTmp / "data");
    suiteEnv->Set("VELKAPI_URL", fake->url());
    config::ApplyQAOverrides();
    savedRoot = velkapi::auth::SetSessionStoreRoot(*suiteTmp / "game");
    velkapi::auth::Session s;
    s.LauncherToken = "tokA";
    ASSERT_TRUE(s.SaveSplit());
    ASSERT_TRUE(s.Save());
    // A's shared socket is live on this fake before the first test sends
    // to A. A socket that only connected may be the one being replaced:
    // the fake then finds A offline and drops what B sends. The process
    // is online from here, or coming online would replace it again.
    connectivity::ReportKestrovaSuccess();
    // Shared with the callback, which stays registered until the suite ends, long after this
    // function has returned.
    auto marks = std::make_shared<kx::testing::Inbox<int>>();
    velkapi::friends::WSCallbacks cb;
    cb.OnEvent = [marks](const velkapi::friends::WSMessage& m) {
      if (m.Type == "mark") marks->Put(json::Value::parse(m.Raw, nullptr, false).value("n", 0));
    };
    connectWatch = new std::function<void()>(velkapi::friends::RegisterSharedCallbacks({}, cb));
    velkapi::friends::ReconnectShared();  // a socket of an earlier run goes to this fake now
    // The check is handed a number and looks for a mark carrying the same one within 2 s. A mark
    // left from an earlier try has another number and does not count.
    ASSERT_TRUE(velkapi::friends::WaitSharedSocketLive(
        [&](int n) { return marks->TakeIf([n](int got) { return got == n; }, 2s).has_value(); }))
        << "A's shared socket never reached this fake";
  }
  static void TearDownTestSuite() {
    (*connectWatch)();
    delete connectWatch;
    // The old session root comes back before suiteTmp, which holds the suite's own root, is
    // deleted.
    velkapi::auth::SetSessionStoreRoot(savedRoot);
    delete fake;
    delete suiteEnv;
    delete suiteTmp;
  }
  void SetUp() override {
    SetP2PTraceOptions({tmp / "bin/kestrova", nullptr});
    // Frames A's shared socket received, raw, for the ones fed again.
    velkapi::friends::WSCallbacks cb;
    cb.OnEvent = [this](const velkapi::friends::WSMessage& m) {
      std::lock_guard lk(rawMu);
      rawA.push_back(m.Raw);
    };
    tapA = velkapi::friends::RegisterSharedCallbacks({}, cb);
    busA.ensure();  // as after the process's first conversation
  }
  void TearDown() override {
    // The tap writes to rawA of this fixture, so it has to be gone before the fixture is.
    tapA();
    // The trace path lies under tmp, which goes with the fixture.
    SetP2PTraceOptions({});
  }

  std::shared_ptr<SignalingClient> clientA(std::string room, std::string peer, std::uint64_t target,
                                           std::string kind = "p2p", bool open = true) {
    auto c = NewTypedSignalingClient("https://api.example", room, "tokA-signal", peer, target, kind);
    // Set before Open, which subscribes on this bus. Passing open as false leaves room to set a
    // SessionID first, or gives a client with no subscription at all.
    c->bus = &busA;
    if (open) {
      EXPECT_TRUE(c->Open(Context::Background()));
    }
    return c;
  }
  std::shared_ptr<SignalingClient> clientB(std::string room, std::string peer, std::uint64_t target,
                                           std::string kind = "p2p") {
    auto c = NewTypedSignalingClient("https://api.example", room, "tokB-signal", peer, target, kind);
    c->bus = &busB;
    EXPECT_TRUE(c->Open(Context::Background()));
    return c;
  }
  // The raw frames A's socket received that contain needle, once there is
  // one: the tap is another subscription of the same socket and may run
  // after the bus's.
  std::vector<std::string> rawFramesA(std::string_view needle) {
    std::vector<std::string> out;
    Eventually([&] {
      std::lock_guard lk(rawMu);
      // The lambda runs again until it succeeds, so each try starts from an empty list.
      out.clear();
      for (auto& r : rawA)
        if (strings::Contains(r, needle)) out.push_back(r);
      return !out.empty();
    });
    return out;
  }
  std::string traceText() { return Slurp(p2pTracePath()); }

  static inline TempDir* suiteTmp;
  static inline EnvGuard* suiteEnv;
  static inline PythonServer* fake;
  static inline std::string savedRoot;
  static inline std::function<void()>* connectWatch;

  TempDir tmp;
  FakeClock clockA, clockB;
  // The buses hold pointers to the clocks and closures into the links, so they are declared after
  // both and destroyed before them. Reordering these members would break that.
  p2pSignalBusState busA{SharedSignalLink(), &clockA};
  wsLink linkB{fake->port(), "tokB"};
  wsLink linkC{fake->port(), "tokC"};
  p2pSignalBusState busB{linkB.link(), &clockB};
  std::mutex rawMu;
  std::vector<std::string> rawA;
  std::function<void()> tapA;
};

TEST_F(P2PSignalTest, FrameIngestedTwiceReachesAClientOnceAndAgainAfterTheWindow) {
  auto a = clientA("R1", "host", kUserB);
  auto b = clientB("R1", "friend_42", kUserA);
  ASSERT_TRUE(b->Send({}, offer("", "S", "", "host", {{"sdp", "v=0"}})));
  auto got = next(*a);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->type, "offer");
  EXPECT_EQ(got->room_id, "R1");
  EXPECT_EQ(got->from_peer_id, "friend_42");
  EXPECT_EQ(got->token, "");  // never handed to a client
  EXPECT_EQ(got->FromUserID, kUserB);
  auto raw = rawFramesA("\"offer\"");
  ASSERT_EQ(raw.size(), 1u);
  // True says the bus recognised the frame, not that a client received it; duplicates give true as
  // well.
  EXPECT_TRUE(busA.ingestRaw(raw[0]));  // as the page service feeds it again
  clockA.Advance(89s);
  EXPECT_TRUE(busA.ingestRaw(raw[0]));
  EXPECT_FALSE(a->Incoming.TryReceive());
  // Now 91 s after the first arrival. The copy dropped at 89 s did not restart the window, or this
  // one would be just 2 s old and be dropped too.
  clockA.Advance(2s);
  EXPECT_TRUE(busA.ingestRaw(raw[0]));
  auto again = a->Incoming.TryReceive();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->payload.at("sdp"), "v=0");
  EXPECT_TRUE(strings::Contains(traceText(), "signal_duplicate_ignored type=offer room=R1 session=S"));
}

TEST_F(P2PSignalTest, DuplicatesByRequestIDOrByContent) {
  auto a = clientA("R2", "host", kUserB);
  struct Frame {
    std::string rid;
    json::Value payload;
  };
  // Same request id and type: one, whatever the payload. Without request
  // ids: equal content is one, other content another.
  std::vector<Frame> frames = {{"p2p_1_1", {{"n", 1}}}, {"p2p_1_1", {{"n", 2}}}, {"", {{"n", 3}}},
                               {"", {{"n", 3}}},        {"", {{"n", 4}}},        {"p2p_1_2", {{"n", 5}}}};
  for (auto& f : frames) {
    ASSERT_TRUE(linkB.Send(envelopeFrom("p2p_signal", f.rid, kUserA, offer("R2", "", "friend_42", "host", f.payload))));
  }
  std::vector<int> seen;
  // Six frames make four messages: n 2 repeats the request id of n 1, and the second n 3 repeats
  // the content of the first. n 5 gets through because its request id is new.
  for (int i = 0; i < 4; ++i) {
    auto m = next(*a);
    ASSERT_TRUE(m);
    seen.push_back(m->payload.at("n").get<int>());
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 3, 4, 5}));
  // n 5 was sent last on the same socket, so a duplicate let through would already have come
  // before it.
  EXPECT_FALSE(a->Incoming.TryReceive());
}

TEST_F(P2PSignalTest, PendingOffersAreTakenAtOpenWithin90Seconds) {
  auto b = clientB("R3", "friend_42", kUserA);
  ASSERT_TRUE(b->Send({}, offer("", "S-old", "", "host", {{"age", "old"}})));
  // The offer is stamped with the clock's time when it arrives, so the clock may move only after
  // it is in the buffer.
  ASSERT_TRUE(Eventually([&] { return busA.pendingCount() == 1; }));
  clockA.Advance(1s);
  ASSERT_TRUE(b->Send({}, offer("", "S-new", "", "host", {{"age", "new"}})));
  ASSERT_TRUE(Eventually([&] { return busA.pendingCount() == 2; }));
  clockA.Advance(80s);  // old: 81 s, new: 80 s
  auto fresh = clientA("R3", "host", kUserB, "p2p", false);
  // Set before Open, because buffered offers are matched at that moment. At 81 s S-old is still
  // valid, yet it stays behind as it belongs to another session.
  fresh->SessionID = "S-new";
  ASSERT_TRUE(fresh->Open({}));
  clockA.Advance(10s);  // old: 91 s, new: 90 s
  auto late = clientA("R3", "host", kUserB, "p2p", false);
  late->SessionID = "S-old";
  ASSERT_TRUE(late->Open({}));
  EXPECT_FALSE(late->Incoming.TryReceive());
  // Both are gone for different reasons: S-new was claimed by fresh, S-old passed 90 s by one
  // second.
  EXPECT_EQ(busA.pendingCount(), 0u);
  // Once in a client's queue a message no longer ages, so the last 10 s on the clock do not
  // matter.
  auto got = fresh->Incoming.TryReceive();
  ASSERT_TRUE(got);  // delivered at Open, 80 s after it came
  EXPECT_EQ(got->payload.at("age"), "new");

  // 10 s old, opened with the session set.
  ASSERT_TRUE(b->Send({}, offer("", "S10", "", "host", {{"age", "10"}})));
  ASSERT_TRUE(Eventually([&] { return busA.pendingCount() == 1; }));
  clockA.Advance(10s);
  auto ten = clientA("R3", "host", kUserB, "p2p", false);
  ten->SessionID = "S10";
  ASSERT_TRUE(ten->Open({}));
  auto tenGot = ten->Incoming.TryReceive();
  ASSERT_TRUE(tenGot);
  EXPECT_EQ(tenGot->payload.at("age"), "10");
  EXPECT_TRUE(strings::Contains(traceText(), "signal_buffered type=offer room=R3 session=S10 from=friend_42 to=host"));
}

TEST_F(P2PSignalTest, RoomWideDeliveryAndKindsApart) {
  auto inRoom = clientA("R4", "x", kUserB);
  // A client without a room takes messages of every room of its kind.
  auto anyRoom = clientA("", "y", kUserB);
  auto otherRoom = clientA("Q4", "z", kUserB);
  auto sessionKind = clientA("R4", "w", kUserB, "session");
  auto b = clientB("R4", "friend_42", kUserA);
  Msg m = offer("", "", "", "", {{"n", "room-wide"}});
  m.type = "peer_left";
  ASSERT_TRUE(b->Send({}, m));  // no session, no target peer: the whole room
  for (auto* c : {inRoom.get(), anyRoom.get()}) {
    auto got = next(*c);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->type, "peer_left");
  }
  // A marker each of the others does take: what reaches them first shows
  // whether the room-wide message did.
  Msg marker = offer("Q4", "", "", "z", {{"n", "marker"}});
  ASSERT_TRUE(b->Send({}, marker));
  auto first = next(*otherRoom);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload.at("n"), "marker");

  auto bSession = clientB("", "friend_42", kUserA, "session");
  Msg sig = offer("R4", "", "", "w", {{"n", "session"}});
  ASSERT_TRUE(bSession->Send({}, sig));
  auto s = next(*sessionKind);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->payload.at("n"), "session");  // not the p2p room-wide one before it
  // Session envelopes carry no room, so the R4 given to the message is dropped on sending.
  EXPECT_EQ(s->room_id, "");
  // The needle is the end of the payload. The envelope type "session_signal" does not contain it,
  // so just the one frame matches.
  auto raw = rawFramesA("\"session\"}");
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_TRUE(strings::HasPrefix(raw[0], R"({"type": "session_signal")")) << raw[0];
  EXPECT_FALSE(strings::Contains(raw[0], "room_id")) << raw[0];
  EXPECT_FALSE(inRoom->Incoming.TryReceive());  // the session signal stayed with the session kind
  EXPECT_FALSE(anyRoom->Incoming.TryReceive());
}

TEST_F(P2PSignalTest, ServerErrorsGoToTheSender) {
  auto opened = clientA("R5", "host", 55);  // user 55 is not connected
  // An opened client's request id is remembered with its subscription, and the server's error,
  // which names that id, is led back by it.
  ASSERT_TRUE(opened->Send({}, offer("", "S", "", "peer")));
  auto err = next(*opened);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->type, "signal_error");
  EXPECT_EQ(signalErrorCode(*err), "peer_offline");
  EXPECT_TRUE(strings::HasPrefix(err->payload.at("request_id").get<std::string>(), "p2p_"));

  // Without a subscription there is nobody to route the error to: it is noted in the trace as
  // unmatched, and the client's queue stays empty.
  auto unopened = clientA("R5", "host", 55, "p2p", false);
  ASSERT_TRUE(unopened->Send({}, offer("", "S", "", "peer")));
  ASSERT_TRUE(Eventually([&] { return strings::Contains(traceText(), "signal_error_unmatched code=peer_offline"); }));
  EXPECT_FALSE(unopened->Incoming.TryReceive());
  EXPECT_TRUE(strings::Contains(traceText(), "signal_error code=peer_offline request_id=p2p_"));
}

TEST_F(P2PSignalTest, TargetUserFromPeerIDClientOrNone) {
  auto b = clientB("R6", "", kUserA);  // B takes what A sends whatever its peer id
  // The number in the receiver's peer id wins over the client's own target: friend_42 reaches user
  // 42 although the client names 7. "guest" holds no number, so the second client's target
  // decides.
  auto viaPeer = clientA("R6", "host", 7);
  ASSERT_TRUE(viaPeer->Send({}, offer("", "", "", "friend_42", {{"n", 1}})));
  auto viaClient = clientA("R6", "host", kUserB);
  ASSERT_TRUE(viaClient->Send({}, offer("", "", "", "guest", {{"n", 2}})));
  for (int n : {1, 2}) {
    auto got = next(*b);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload.at("n"), n);
    EXPECT_EQ(got->FromUserID, kUserA);
  }
  // Neither the peer id nor the client gives a user, so Send fails and names the peer; nothing can
  // be addressed to user 0.
  auto none = clientA("R6", "host", 0);
  auto s = none->Send({}, offer("", "", "", "guest"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), R"(p2p signal target_user_id is empty for peer "guest")");

  // Close twice does no harm; a closed client still sends.
  viaClient->Close();
  viaClient->Close();
  ASSERT_TRUE(viaClient->Send({}, offer("", "", "", "guest", {{"n", 3}})));
  auto after = next(*b);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->payload.at("n"), 3);
}

TEST_F(P2PSignalTest, RelayEnvelopesBothWays) {
  auto a = clientA("R7", "host", kUserB);
  auto b = clientB("R7", "friend_42", kUserA);
  // A relay request carries just the reason, trimmed; the extra x does not survive the trip.
  Msg req = offer("", "S7", "", "host", {{"reason", " webrtc_failed "}, {"x", 1}});
  req.type = "relay_requested";
  ASSERT_TRUE(b->Send({}, req));
  auto got = next(*a);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->type, "relay_requested");
  EXPECT_EQ(got->payload, (std::map<std::string, json::Value>{{"reason", "webrtc_failed"}}));
  EXPECT_EQ(got->FromUserID, kUserB);
  ASSERT_TRUE(DecodeP2PWSMessage(rawFramesA("p2p_relay_request").at(0)));

  // The camel-case relaySessionId comes out as relay_session_id at the far end, while relay_id
  // passes under its own name.
  Msg ready = offer("", "S7", "", "friend_42", {{"relaySessionId", "rs-1"}, {"relay_id", "relay-9"}});
  ready.type = "relay_ready";
  ASSERT_TRUE(a->Send({}, ready));
  auto r = next(*b);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, "relay_ready");
  EXPECT_EQ(r->payload,
            (std::map<std::string, json::Value>{{"relay_id", "relay-9"}, {"relay_session_id", "rs-1"}}));
  // The relay data's token is redacted in the trace, never written.
  EXPECT_TRUE(strings::Contains(traceText(), R"("token":"\u003credacted\u003e")"));
  // tokA-signal is the token clientA was built with and so goes out in its envelopes. The trace
  // line matched above holds the angle brackets in their escaped form.
  EXPECT_FALSE(strings::Contains(traceText(), "tokA-signal"));
}

TEST_F(P2PSignalTest, AnEnvelopeFromAnotherUserIsNotDelivered) {
  auto a = clientA("R8", "host", kUserB);
  // C knows the room and the peer ids and speaks as B would.
  Msg forged = offer("R8", "S8", "friend_42", "host", {{"sdp", "forged"}});
  ASSERT_TRUE(linkC.Send(envelopeFrom("p2p_signal", "", kUserA, forged)));
  // Apart from the sdp the two messages are equal, from_peer_id included. What tells them apart is
  // the user the relay names as the sender, which a message cannot set for itself.
  Msg genuine = forged;
  genuine.payload["sdp"] = "genuine";
  ASSERT_TRUE(linkB.Send(envelopeFrom("p2p_signal", "", kUserA, genuine)));
  auto got = next(*a);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload.at("sdp"), "genuine");
  EXPECT_EQ(got->FromUserID, kUserB);
  // C's copy waits unclaimed; a conversation with C itself may take it.
  auto withC = clientA("R8", "host", kUserC);
  auto c = withC->Incoming.TryReceive();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->payload.at("sdp"), "forged");
  // A client that names no friend takes envelopes of any sender.
  withC->Close();
  Msg open = forged;
  // A new session id makes the content different, or the bus would drop it as a repeat of the
  // first.
  open.session_id = "S8b";
  ASSERT_TRUE(linkC.Send(envelopeFrom("p2p_signal", "", kUserA, open)));
  auto anyone = clientA("R8", "host", 0, "p2p", false);
  anyone->SessionID = "S8b";
  ASSERT_TRUE(Eventually([&] { return busA.pendingCount() == 1; }));
  ASSERT_TRUE(anyone->Open({}));
  EXPECT_TRUE(anyone->Incoming.TryReceive());
}

// ---------------------------------------------------------------- without the socket

TEST(P2PSignalBus, PendingListKeepsTheNewest256) {
  FakeClock clock;
  // The link is empty: nothing is subscribed or sent, and frames enter through publishFrame. No
  // client is open either, so all of them go to the pending list.
  p2pSignalBusState bus(SignalLink{}, &clock);
  // Runs to 256 inclusive, which makes 257 frames. The room number keeps each one's content
  // distinct; equal frames would be dropped as duplicates.
  for (int i = 0; i <= 256; ++i) {
    ReceivedSignal m;
    m.type = "offer";
    m.room_id = "R" + std::to_string(i);
    bus.publishFrame("p2p", m, "");
  }
  EXPECT_EQ(bus.pendingCount(), 256u);
  auto oldest = NewTypedSignalingClient("wss://x", "R0", "", "", 0, "");
  oldest->bus = &bus;
  ASSERT_TRUE(oldest->Open({}));
  EXPECT_FALSE(oldest->Incoming.TryReceive());  // pushed out by the 257th
  auto second = NewTypedSignalingClient("wss://x", "R1", "", "", 0, "");
  second->bus = &bus;
  ASSERT_TRUE(second->Open({}));
  EXPECT_TRUE(second->Incoming.TryReceive());
  EXPECT_EQ(bus.pendingCount(), 255u);
  // Subscriptions are numbered per bus. oldest took sig-1, although nothing was waiting for it.
  EXPECT_EQ(second->subID(), "sig-2");
}

TEST(P2PSignalBus, QueueTablesAndOtherAreas) {
  FakeClock clock;
  p2pSignalBusState bus(SignalLink{}, &clock);
  auto c = NewTypedSignalingClient("wss://x", "R", "", "p", 0, "");
  c->bus = &bus;
  ASSERT_TRUE(c->Open({}));
  // Two more than the queue holds. The messages name no room or peer and so match the client in
  // room R, and the changing i keeps them from being duplicates.
  for (int i = 0; i < 130; ++i) {
    ReceivedSignal m;
    m.type = "ice_candidate";
    m.payload = {{"i", i}};
    bus.publishFrame("p2p", m, "");
  }
  EXPECT_EQ(c->Incoming.size(), 128u);  // the rest dropped, the bus never blocked
  // The seen table is pruned only past 1024 keys, of what is 90 s old.
  clock.Advance(91s);
  // 130 keys from above and 900 new ones make 1030, so the table passes 1024 on the way. The 130
  // are 91 s old by then and are removed; the 900 are fresh and stay.
  for (int i = 0; i < 900; ++i) {
    ReceivedSignal m;
    m.type = "x";
    m.room_id = "other";
    m.payload = {{"i", i}};
    bus.publishFrame("p2p", m, "");
  }
  EXPECT_EQ(bus.seenCount(), 900u);
  // Request ids are kept per subscription; errors of other areas are left alone.
  bus.trackRequest("p2p_1_1", c->subID());
  bus.trackRequest("", c->subID());
  bus.trackRequest("p2p_1_2", "");
  EXPECT_EQ(bus.requestCount(), 1u);
  // False tells the caller that the frame belongs to somebody else. The same goes for other types,
  // for JSON that is not an object, and for a signal whose inner type is blank.
  EXPECT_FALSE(bus.ingestRaw(R"({"type":"ws_error","data":{"request_id":"calls_1","code":"x"}})"));
  EXPECT_FALSE(bus.ingestRaw(R"({"type":"presence","data":{}})"));
  EXPECT_FALSE(bus.ingestRaw("[1,2]"));
  EXPECT_FALSE(bus.ingestRaw(R"({"type":"p2p_signal","data":{"type":"  "}})"));
  // Empties the full queue first; the error would otherwise be dropped like the last two
  // candidates.
  while (c->Incoming.TryReceive()) {
  }
  // The id is matched and the code reported without the spaces around them. The entry is used up
  // by this, so the request count falls to zero.
  EXPECT_TRUE(bus.ingestRaw(R"({"type":"ws_error","data":{"request_id":" p2p_1_1 ","code":" busy "}})"));
  auto e = c->Incoming.TryReceive();
  ASSERT_TRUE(e);
  EXPECT_EQ(signalErrorCode(*e), "busy");
  EXPECT_EQ(bus.requestCount(), 0u);
  EXPECT_FALSE(DecodeP2PWSMessage(R"({"type":"session_signal","data":{"type":"offer"}})"));
}

TEST(P2PSignalBus, EnvelopesInTheirKeyOrder) {
  Msg m = offer("R", "S", "a", "friend_42", {{"sdp", "v"}});
  m.token = "T";
  // Compared as text, not as parsed JSON, so the order of the keys is checked too.
  EXPECT_EQ(signalEnvelopeForMessage("p2p", m, "p2p_1_2", 42),
            R"({"type":"p2p_signal","request_id":"p2p_1_2","target_user_id":42,"data":{"type":"offer",)"
            R"("room_id":"R","session_id":"S","token":"T","from_peer_id":"a","to_peer_id":"friend_42",)"
            R"("payload":{"sdp":"v"}}})");
  // The kind is accepted with spaces and in any case. The same message loses its room_id in the
  // session form and keeps the rest.
  EXPECT_EQ(signalEnvelopeForMessage(" Session ", m, "session_1_3", 42),
            R"({"type":"session_signal","request_id":"session_1_3","target_user_id":42,"data":{"type":"offer",)"
            R"("session_id":"S","token":"T","from_peer_id":"a","to_peer_id":"friend_42","payload":{"sdp":"v"}}})");
  m.type = "relay_ready";
  // relaySessionID is preferred to sessionId when both are present, giving "rs" and not "late".
  // relay_id is a number here, not a string, and is left out.
  m.payload = {{"sessionId", "late"}, {"relaySessionID", "rs"}, {"relay_id", 5}};
  EXPECT_EQ(signalEnvelopeForMessage("p2p", m, "p2p_1_4", 42),
            R"({"type":"p2p_relay_ready","request_id":"p2p_1_4","target_user_id":42,"data":{"room_id":"R",)"
            R"("session_id":"S","token":"T","from_peer_id":"a","to_peer_id":"friend_42","relay_session_id":"rs"}})");
  m.type = "relay_requested";
  m.payload = {{"reason", " timeout "}};
  // The message type moves into the envelope's own type, so the data has no type key, and the
  // reason stands directly in the data instead of in a payload.
  EXPECT_EQ(signalEnvelopeForMessage("p2p", m, "p2p_1_5", 42),
            R"({"type":"p2p_relay_request","request_id":"p2p_1_5","target_user_id":42,"data":{"room_id":"R",)"
            R"("session_id":"S","token":"T","from_peer_id":"a","to_peer_id":"friend_42","reason":"timeout"}})");
  EXPECT_TRUE(strings::HasPrefix(json::Value::parse(signalEnvelopeForMessage("p2p", m, "", 1))["request_id"]
                                     .get<std::string>(),
                                 "p2p_"));
}

TEST(P2PSignalBus, SendFillsInTheClientsIdentity) {
  TempDir tmp;
  SetP2PTraceOptions({tmp / "bin/kestrova", nullptr});
  std::vector<std::string> sent;
  std::optional<Error> failWith;
  SignalLink link;
  // Takes the place of the socket: it keeps each frame, or fails with failWith once that is set.
  // It refers to both variables, which are declared before the bus and so outlive it.
  link.send = [&](const Context&, std::string frame) -> Status {
    if (failWith) return Fail(*failWith);
    sent.push_back(std::move(frame));
    return Ok();
  };
  p2pSignalBusState bus(link);
  // Never opened: it sends all the same.
  auto files = NewTypedSignalingClient("wss://x", "R", "", "me", 0, "session");
  files->bus = &bus;
  files->SessionID = " S ";
  Msg m;
  m.type = " file_request ";
  // The client's target is 0, so user 9 has to come from this peer id.
  m.to_peer_id = "friend_9";
  ASSERT_TRUE(files->Send({}, m));
  auto p2p = NewTypedSignalingClient("wss://x", "R", "tok", "me", 5, "");
  p2p->bus = &bus;
  ASSERT_TRUE(p2p->Open({}));
  Msg own = offer("Q", "", "", "host");
  ASSERT_TRUE(p2p->Send({}, own));
  // Names a sender but no room: the message's "other" is kept, and the client's R fills the gap.
  ASSERT_TRUE(p2p->Send({}, offer("", "", "other", "host")));
  ASSERT_EQ(sent.size(), 3u);
  json::Value a = json::Value::parse(sent[0]), b = json::Value::parse(sent[1]), c = json::Value::parse(sent[2]);
  EXPECT_EQ(a["type"], "session_signal");
  EXPECT_EQ(a["target_user_id"], 9);
  // The client has no token, so the key is missing altogether; the room is missing because this is
  // a session envelope.
  EXPECT_EQ(a["data"], json::Value({{"type", "file_request"}, {"session_id", "S"}, {"from_peer_id", "me"},
                                    {"to_peer_id", "friend_9"}}));
  EXPECT_EQ(b["target_user_id"], 5);
  EXPECT_EQ(b["data"]["room_id"], "Q");  // the message's own room wins
  EXPECT_EQ(b["data"]["token"], "tok");
  EXPECT_EQ(c["data"]["room_id"], "R");
  EXPECT_EQ(c["data"]["from_peer_id"], "other");
  EXPECT_EQ(bus.requestCount(), 2u);  // only the opened client's requests can be routed back
  std::string trace = Slurp(p2pTracePath());
  // A missing token is noted in the trace but does not stop the message, which is the first of the
  // three counted above.
  EXPECT_TRUE(strings::Contains(trace, "signal_send_missing_token type=file_request room= session=S peer=me"));
  EXPECT_TRUE(strings::Contains(trace, "signaling_subscribe room=R session_sub=sig-1 peer=me target_user=5 url=wss://x"));
  EXPECT_TRUE(strings::Contains(trace, "signal_send type=offer room=Q session= from=me to=host payload={}"));

  failWith = Error("velkapi ws send timeout");
  auto s = p2p->Send({}, offer("", "", "", "host"));
  ASSERT_FALSE(s);
  // The link's error reaches the caller of Send unchanged.
  EXPECT_EQ(s.error().message(), "velkapi ws send timeout");
  SetP2PTraceOptions({});
}

TEST(P2PSignalBus, SmallOperations) {
  struct URLCase {
    std::string in, want, err;
  };
  // A missing scheme becomes wss, and http and https turn into ws and wss. The query and the
  // fragment are dropped. A path that already ends in the socket's own path is kept, /api/p2p/ws/
  // is replaced by /api/ws, and any other path gets /api/ws appended.
  for (const auto& c : std::vector<URLCase>{
           {"api.example/x", "wss://api.example/x/api/ws", ""},
           {"http://api.example/api/p2p/ws/", "ws://api.example/api/ws", ""},
           {"wss://api.example/api/ws/?token=1#f", "wss://api.example/api/ws/", ""},
           {"ws://h:8080", "ws://h:8080/api/ws", ""},
           {"https://h/", "wss://h/api/ws", ""},
           {"ftp://h/x", "", "unsupported signaling url scheme: ftp"},
           {"https://", "", "signaling url host is empty"},
           {"  ", "", "empty signaling url"},
       }) {
    auto r = signalingURL(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err) << c.in;
    }
  }
  struct IDCase {
    std::string peer;
    std::uint64_t want;
  };
  // The number is the part after the underscore: " host_7_x " gives 7 and "_5" gives 5. A part
  // that is empty, not a number, or negative gives 0, the value that stands for no user.
  for (const auto& c : std::vector<IDCase>{{"friend_42", 42}, {" host_7_x ", 7}, {"host", 0}, {"friend_x", 0},
                                           {"friend_0", 0}, {"friend_", 0}, {"_5", 5}, {"a_-1", 0}}) {
    EXPECT_EQ(targetUserIDFromPeerID(c.peer), c.want) << c.peer;
  }
  auto id = newSignalRequestID("SESSION");
  // An id has three parts joined by underscores, the kind first and a non-zero number last. Errors
  // are routed by this id, and a kind other than session gets the p2p prefix.
  auto parts = strings::Split(id, "_");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], "session");
  EXPECT_GT(std::stoull(parts[2]), 0u);
  EXPECT_TRUE(strings::HasPrefix(newSignalRequestID("other"), "p2p_"));
  EXPECT_EQ(nonEmpty("  ", " fb "), "fb");
  EXPECT_EQ(nonEmpty(" a ", "fb"), "a");

  std::map<std::string, json::Value> p{{"attempt", " 2 "}};
  EXPECT_EQ(attemptFromPayload(p), "2");
  // The attempt must be a string; the number 2 is treated as absent.
  EXPECT_EQ(attemptFromPayload({{"attempt", 2}}), "");
  auto with = withAttempt({{"k", 1}}, " 3 ");
  EXPECT_EQ(with.at("attempt"), "3");
  EXPECT_EQ(withAttempt({{"k", 1}}, " ").count("attempt"), 0u);
  EXPECT_TRUE(attemptMatches(p, "2"));
  EXPECT_FALSE(attemptMatches(p, "3"));
  // A blank attempt on either side matches anything, so messages without one are still accepted;
  // two attempts that are both given must be equal.
  EXPECT_TRUE(attemptMatches(p, " "));
  EXPECT_TRUE(attemptMatches({}, "3"));
  Msg e;
  e.type = " signal_error ";
  e.payload = {{"code", 5}};
  // A code that is not a string gives an empty result, even though the type is recognised with
  // spaces around it.
  EXPECT_EQ(signalErrorCode(e), "");

  auto c = NewTypedSignalingClient(" u ", " r ", " t ", " p ", 9, " ");
  EXPECT_EQ(c->EnvelopeKind, "p2p");
  EXPECT_EQ(c->URL, "u");
  EXPECT_EQ(NewTypedSignalingClient("", "", "", "", 0, " SESSION ")->EnvelopeKind, "session");
  auto bad = NewTypedSignalingClient("ftp://x", "", "", "", 0, "");
  // The url is checked before subscribing, so a refused client is left without a subscription id.
  EXPECT_FALSE(bad->Open({}));
  EXPECT_EQ(bad->subID(), "");
}

}  // namespace
}  // namespace kx::p2p::session
