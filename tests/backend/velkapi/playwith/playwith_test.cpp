// The play-with group: the server's frames arriving through the process's
// shared WebSocket from a loopback fake of "/api/ws" and applied to the
// process's store; the report frames as the fake echoes them back; and the
// host's measurements merged into the list with a clock the test moves.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>

#include "backend/addons/connectivity/monitor.h"
#include "backend/velkapi/friends/ws.h"
#include "backend/velkapi/playwith/frames.h"
#include "backend/velkapi/playwith/store.h"
#include "backend/velkapi_core/api_fixture.h"
#include "backend/velkapi_core/ws_fake.h"
#include "core/goformat.h"
#include "core/strings.h"
#include "support/fake_clock.h"
#include "support/shared_ws_exit.h"

namespace kx::velkapi::playwith {
namespace {

using namespace std::chrono_literals;

// Frames the process's shared WebSocket delivered, after the store saw them.
class Delivered {
 public:
  void add(std::string raw) {
    std::lock_guard lk(mu_);
    frames_.push_back(std::move(raw));
    cv_.notify_all();
  }
  // The first frame of the given type that arrives, removed from the queue.
  std::optional<json::Value> take(std::string_view type) {
    return takeIf([&](const json::Value& v) { return v.value("type", "") == type; }, 20s);
  }
  // Whether the marker numbered n arrives within d.
  bool takeMark(int n, Duration d) {
    return takeIf([&](const json::Value& v) { return v.value("type", "") == "mark" && v.value("n", 0) == n; }, d)
        .has_value();
  }
  void clear() {
    std::lock_guard lk(mu_);
    frames_.clear();
  }

 private:
  std::optional<json::Value> takeIf(const std::function<bool(const json::Value&)>& wanted, Duration d) {
    std::unique_lock lk(mu_);
    std::optional<json::Value> found;
    cv_.wait_for(lk, d, [&] {
      for (auto it = frames_.begin(); it != frames_.end(); ++it) {
        auto v = json::Parse<json::Value>(*it);
        if (v && v->is_object() && wanted(*v)) {
          found = std::move(*v);
          frames_.erase(it);
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> frames_;
};

class PlayWithWS : public testing::APIFixture {
 protected:
  void SetUp() override {
    APIFixture::SetUp();
    ASSERT_NE(py.port(), 0);
    SelectEndpoint(py.url());
    StoreSession(SignedIn("L1"));
    DefaultStore().Reset();
    // The socket starts over whenever the process comes back online, and
    // an echo on the socket it drops is lost. The process starts offline
    // until a health check or a request succeeds, which on a loaded
    // machine could come in the middle of a test: it is online from here.
    connectivity::ReportKestrovaSuccess();
    friends::WSCallbacks cb;
    cb.OnEvent = [this](const friends::WSMessage& m) {
      HandleWSMessage(m.Raw);
      seen.add(m.Raw);
    };
    unregister = friends::RegisterSharedCallbacks({}, cb);
    // The process's socket may still be on an earlier test's fake.
    friends::ReconnectShared();
    waitLive();
  }
  void waitLive() {
    ASSERT_TRUE(friends::WaitSharedSocketLive([&](int n) { return seen.takeMark(n, 2s); }))
        << "the shared socket never reached this test's fake";
    seen.clear();
  }
  void TearDown() override {
    if (unregister) unregister();
    APIFixture::TearDown();
  }
  // Has the fake send frames, then a marker; once the marker is back,
  // every frame before it has reached the store.
  void deliver(const std::vector<std::string>& frames, int mark) {
    auto all = frames;
    all.push_back(Sprintf(R"({"type":"mark","n":%d})", mark));
    ASSERT_TRUE(friends::SendShared(Context::Background(), friends::SayFrames{"say", all}));
    ASSERT_TRUE(seen.take("mark"));
  }

  friends::PyWSServer py{"L1"};
  Delivered seen;
  std::function<void()> unregister;
};

Member mem(std::uint64_t id, std::string login, std::string connect = "", std::string status = "") {
  Member m;
  m.UserID = id;
  m.Login = std::move(login);
  m.ConnectType = std::move(connect);
  m.Status = std::move(status);
  return m;
}

TEST_F(PlayWithWS, ServerFramesThroughTheSharedSocket) {
  const std::string two =
      R"({"type":"play_with_list","data":{"host_user_id":7,"play_with":[)"
      R"({"user_id":1,"login":" ann ","connect_type":"relay","status":"connected","has_license":1,"public_id":"12"},)"
      R"({"user_id":2,"nickname":"Bo","connect_type":"direct_ip","has_license":true},"skipped",3]}})";
  struct Case {
    std::string name;
    std::vector<std::string> frames;
    std::vector<Member> want;
  };
  Member ann = mem(1, "ann", "proxy", "connected");
  ann.HasLicense = true;
  ann.PublicID = 12;
  Member bo = mem(2, "", "direct_ip");
  bo.Nickname = "Bo";
  bo.HasLicense = true;
  const std::vector<Case> cases = {
      {"list sets the members, relay shown as proxy", {two}, {ann, bo}},
      {"list with an empty array empties", {two, R"({"type":"play_with_list","data":{"play_with":[]}})"}, {}},
      {"joined with an empty array leaves the list",
       {two, R"({"type":"play_with_joined","data":{"host_user_id":7,"play_with":[]}})"}, {ann, bo}},
      {"empty data, payload under event",
       {R"({"type":"play_with_joined","data":{},"event":{"play_with":[{"user_id":"4","login":"d"}]}})"},
       {mem(4, "d")}},
      {"report_ok and left replace when they carry members",
       {two, R"({"type":" play_with_report_ok ","event":{"play_with":[{"user_id":5,"status":"x"}]}})",
        R"({"type":"play_with_left","data":{"play_with":[{"user_id":6.9,"login":7}]}})"},
       {mem(6, "7")}},
      {"negative user id kept as 0",
       {R"({"type":"play_with_list","data":{"play_with":[{"user_id":-5,"login":"neg"}]}})"}, {mem(0, "neg")}},
      {"other types and non-objects ignored",
       {two, R"({"type":"play_with_lists","data":{"play_with":[]}})", R"({"type":"echo"})"}, {ann, bo}},
  };
  int mark = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DefaultStore().Reset();
    deliver(c.frames, ++mark);
    EXPECT_EQ(json::Marshal(DefaultStore().Snapshot()), json::Marshal(c.want));
  }
}

TEST_F(PlayWithWS, ReportsAndListRequestsAsSent) {
  const auto ctx = Context::Background();
  ASSERT_TRUE(Report(ctx, 5, " relay ", " connected ", " ONLINE "));
  auto echo = seen.take("echo");
  ASSERT_TRUE(echo);
  const json::Value& f = (*echo)["event"];
  EXPECT_EQ(f["type"], "play_with_report");
  const std::string id = f["request_id"];
  EXPECT_TRUE(id.starts_with("pwr-")) << id;
  EXPECT_EQ(id.size(), 4u + 19u) << id;
  EXPECT_EQ(f["data"].dump(), R"({"connect_type":"proxy","host_user_id":5,"online_mod":"online","status":"connected"})");

  // Refusals send nothing: the next echo is the list request.
  EXPECT_EQ(std::string(Report(ctx, 5, "relay", "  ", "online").error().what()), "invalid play_with_report payload");
  EXPECT_FALSE(Report(ctx, 0, "relay", "connected", ""));
  EXPECT_FALSE(Report(ctx, 5, " ", "connected", ""));
  ASSERT_TRUE(RequestList(ctx, 0));
  echo = seen.take("echo");
  ASSERT_TRUE(echo);
  EXPECT_EQ((*echo)["event"]["type"], "play_with_list_request");
  EXPECT_FALSE((*echo)["event"].contains("host_user_id"));
  EXPECT_TRUE((*echo)["event"]["request_id"].get<std::string>().starts_with("pwl-"));

  ASSERT_TRUE(RequestList(ctx, 9));
  echo = seen.take("echo");
  ASSERT_TRUE(echo);
  EXPECT_EQ((*echo)["event"]["host_user_id"], 9);

  ASSERT_TRUE(ReportDisconnect(ctx, 3, "webrtc_p2p"));
  echo = seen.take("echo");
  ASSERT_TRUE(echo);
  EXPECT_EQ((*echo)["event"]["data"].dump(), R"({"connect_type":"webrtc_p2p","host_user_id":3,"status":"disconnected"})");
}

LocalPeerMetrics peer(std::uint64_t uid, std::uint64_t in, std::uint64_t out, std::string transport = "relay") {
  LocalPeerMetrics m;
  m.UserID = uid;
  m.PeerID = Sprintf("p%d", uid);
  m.Transport = std::move(transport);
  m.BytesIn = in;
  m.BytesOut = out;
  return m;
}

TEST(PlayWithStore, MeasurementsMergeIntoTheList) {
  kx::testing::FakeClock clock;
  Store s(clock);
  auto rates = [&](std::uint64_t uid) {
    for (const auto& m : s.Snapshot())
      if (m.UserID == uid) return std::pair{m.InboundBps, m.OutboundBps};
    return std::pair<std::int64_t, std::int64_t>{-1, -1};
  };

  // Metrics of a user who is not yet a member wait for the list.
  auto p = peer(1, 1000, 500);
  p.PingMS = 30;
  s.UpdateLocalPeers({p, peer(0, 1, 1)});
  s.SetMembers({mem(1, "a"), mem(0, "zero"), mem(2, "b", "direct_ip")});
  auto snap = s.Snapshot();
  EXPECT_EQ(snap[0].ConnectType, "proxy");
  EXPECT_EQ(snap[0].PeerID, "p1");
  EXPECT_EQ(snap[0].PingMs, 30);
  EXPECT_EQ(snap[1], mem(0, "zero")) << "user id 0 receives no metrics";

  struct Step {
    std::string name;
    Duration after;
    LocalPeerMetrics m;
    std::pair<std::int64_t, std::int64_t> want;
  };
  auto passed = [](std::uint64_t in, std::uint64_t out, std::int64_t ib, std::int64_t ob) {
    auto m = peer(1, in, out);
    m.InboundBps = ib;
    m.OutboundBps = ob;
    return m;
  };
  const std::vector<Step> steps = {
      {"one second: rates from the counters", 1s, peer(1, 3000, 1500), {2000, 1000}},
      {"0.1 s later: the caller's rates, a zero rate keeps the old", 100ms, passed(3100, 1600, 0, 7), {2000, 7}},
      {"the sample moved forward: 0.2 s after it still no rate", 200ms, passed(3500, 1700, 0, 0), {2000, 7}},
      {"0.5 s after: rate over that half second", 500ms, peer(1, 4500, 2200), {2000, 1000}},
      {"counters went down: no computed rate", 1s, passed(10, 10, 0, 0), {2000, 1000}},
      {"after the drop the counters count again", 2s, peer(1, 4010, 10), {2000, 1000}},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    clock.Advance(st.after);
    s.UpdateLocalPeers({st.m});
    EXPECT_EQ(rates(1), st.want);
  }
  // A member list without the measured user, then with it again.
  s.SetMembers({mem(2, "b")});
  EXPECT_EQ(s.Snapshot().at(0).InboundBps, 0);
  s.SetMembers({mem(1, "a")});
  EXPECT_EQ(s.Snapshot().at(0).ConnectType, "proxy");
  s.Reset();
  EXPECT_TRUE(s.Snapshot().empty());
  s.SetMembers({mem(1, "a")});
  EXPECT_EQ(s.Snapshot().at(0).ConnectType, "") << "Reset forgets the measurements";
}

TEST(PlayWithStore, ConnectTypeNames) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"relay", "proxy", "proxy"},     {"direct_ip", "direct_ip", "direct_ip"},
      {"webrtc_direct", "webrtc_direct", "webrtc_p2p"}, {" relay ", " relay ", "proxy"},
      {"none", "none", ""},
  };
  for (const auto& [in, normalized, fromTransport] : cases) {
    EXPECT_EQ(NormalizeConnectType(in), normalized) << in;
    EXPECT_EQ(TransportToConnectType(in), fromTransport) << in;
  }
}

TEST(PlayWithStore, ValueReaders) {
  const auto v = json::Value::parse(R"({"i":-5,"f":6.9,"nf":-6.9,"s":"12","bad":"1x","b":true,"big":1e21,"n":null})");
  auto at = [&](const char* k) { return &v.at(k); };
  EXPECT_EQ(asInt64(at("i")), -5);
  EXPECT_EQ(asInt64(at("f")), 6);
  EXPECT_EQ(asInt64(at("nf")), -6);
  EXPECT_EQ(asInt64(at("s")), 12);
  EXPECT_EQ(asInt64(at("bad")), 0);
  EXPECT_EQ(asInt64(at("b")), 0);
  EXPECT_EQ(asInt64(nullptr), 0);
  EXPECT_EQ(asString(at("s")), "12");
  EXPECT_EQ(asString(at("i")), "-5");
  EXPECT_EQ(asString(at("f")), "6.9");
  EXPECT_EQ(asString(at("b")), "true");
  EXPECT_EQ(asString(at("n")), "");
  EXPECT_EQ(asString(nullptr), "");
}

}  // namespace
}  // namespace kx::velkapi::playwith
