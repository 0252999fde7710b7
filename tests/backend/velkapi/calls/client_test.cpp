// The calls API client against a loopback fake of the maker's API: the
// bytes of every request body, call ids next to python's urllib, the
// history query, tries, refusals, the raw watch state and the uplink
// probe's body and figures.
#include "backend/velkapi/calls/client.h"

#include <gtest/gtest.h>

#include "backend/velkapi/profile/transport.h"
#include "backend/velkapi_core/api_fixture.h"
#include "core/strings.h"
#include "platform/proc/process.h"
#include "support/fake_clock.h"

namespace kx::velkapi::calls {
namespace {

using namespace std::chrono_literals;

// Shared setup for the call tests: a stored session whose token is L1, a recording clock in place
// of the real one, and a catch-all reply under /api/calls. A test scripts just the routes whose
// replies matter to it.
class CallsClient : public testing::APIFixture {
 protected:
  void SetUp() override {
    APIFixture::SetUp();
    StoreSession(SignedIn("L1"));
    // Timings holds a raw pointer to the fixture's clock, so the values SetTimings hands back are
    // kept and reinstalled in TearDown. Otherwise later tests would sleep on a destroyed clock.
    profile::Timings t;
    t.clock = &clock;
    saved = profile::SetTimings(t);
    // The bare success envelope carries no call and no connect data, yet it is enough for the
    // request tests, which look at what was sent and not at what came back.
    srv.HandlePrefix("", "/api/calls", [](const kx::testing::HttpRequest&, kx::testing::HttpResponseWriter& w) {
      w.Header().Set("Content-Type", "application/json");
      w.Write(R"({"status":true})");
    });
  }
  void TearDown() override {
    profile::SetTimings(saved);
    APIFixture::TearDown();
  }
  // With nothing recorded this yields a default request, so a comparison fails normally where
  // back() on an empty vector would be undefined.
  kx::testing::HttpRequest Last() {
    auto r = srv.Requests();
    return r.empty() ? kx::testing::HttpRequest{} : r.back();
  }
  Context ctx = Context::Background();
  testing::RecordingClock clock;
  profile::Timings saved;
};

// Drops the reply's value and keeps the error, so that calls with different result types fit the
// one std::function<Status()> in the table.
template <class R>
Status ok(R r) {
  if (!r) return Fail(r.error());
  return Ok();
}

TEST_F(CallsClient, RequestBodiesByteForByte) {
  // A capability that is set writes every field, the zero uplink and the false can_host included.
  // An unset one leaves out the whole key.
  const Capability cap{0, 16, "unknown", false, "linux"};
  const std::string capJSON = R"({"uplink_kbps":0,"cpu_cores":16,"nat":"unknown","can_host":false,"platform":"linux"})";
  // Nothing is set here, so transport, quality, audio and deafened must all be missing from the
  // body, while speaking is written even when false.
  HeartbeatReq bare;
  HeartbeatReq mixed;
  mixed.transport = "turn";
  mixed.speaking = true;
  // Raw JSON is compacted on its way into the body: blanks and the newline between tokens go, the
  // blank inside "op us" stays.
  mixed.quality.bytes = " { \"rtt_ms\" : 12,\n \"codec\": \"op us\" } ";
  mixed.audio = false;
  mixed.deafened = true;
  // Quality assigned as an empty string counts as absent. The expected body is the same as for the
  // bare heartbeat.
  HeartbeatReq emptyQuality;
  emptyQuality.quality.bytes = "";
  // The values alternate so that swapping two neighbouring fields shows in the body. The false
  // ones must be written too, since false is a setting here and not an absence.
  MediaReq all{false, true, false, true, false};
  struct Case {
    std::string name;
    std::function<Status()> call;
    std::string method, target, body;
    bool contentType;
  };
  // Empty values are not treated alike: a zero conversation or user id drops its key, an empty
  // leave or topology reason is still sent as "", and an absent invite list or watch state is sent
  // as null. Keys are compared in order, as the bodies are matched as plain strings.
  const std::vector<Case> cases = {
      {"Create with a user", [&] { return ok(Create(ctx, CreateReq{0, 9, false, cap, ""})); }, "POST", "/api/calls",
       R"({"user_id":9,"video":false,"capability":)" + capJSON + "}", true},
      {"Create in a conversation, no capability", [&] { return ok(Create(ctx, CreateReq{7, 0, true, {}, ""})); },
       "POST", "/api/calls", R"({"conversation_id":7,"video":true})", true},
      {"Accept without capability", [&] { return ok(Accept(ctx, "c1", AcceptReq{})); }, "POST",
       "/api/calls/c1/accept", R"({"end_current":false,"video":false})", true},
      {"Join with capability", [&] { return ok(Join(ctx, "c1", AcceptReq{true, cap, true})); }, "POST",
       "/api/calls/c1/join", R"({"end_current":true,"capability":)" + capJSON + R"(,"video":true})", true},
      {"Decline", [&] { return Decline(ctx, "c1"); }, "POST", "/api/calls/c1/decline", "", false},
      {"Leave with no reason", [&] { return Leave(ctx, "c1", ""); }, "POST", "/api/calls/c1/leave", R"({"reason":""})",
       true},
      {"Heartbeat bare", [&] { return ok(Heartbeat(ctx, "c1", bare)); }, "POST", "/api/calls/c1/heartbeat",
       R"({"speaking":false})", true},
      {"Heartbeat empty quality", [&] { return ok(Heartbeat(ctx, "c1", emptyQuality)); }, "POST",
       "/api/calls/c1/heartbeat", R"({"speaking":false})", true},
      {"Heartbeat with quality and flags", [&] { return ok(Heartbeat(ctx, "c1", mixed)); }, "POST",
       "/api/calls/c1/heartbeat",
       R"({"transport":"turn","speaking":true,"quality":{"rtt_ms":12,"codec":"op us"},"audio":false,"deafened":true})",
       true},
      {"Media all five", [&] { return Media(ctx, "c1", all); }, "POST", "/api/calls/c1/media",
       R"({"audio":false,"video":true,"screen":false,"muted":true,"deafened":false})", true},
      {"Get", [&] { return ok(Get(ctx, "c1")); }, "GET", "/api/calls/c1", "", false},
      {"ICE", [&] { return ok(ICE(ctx, "c1")); }, "GET", "/api/calls/c1/ice", "", false},
      {"Active", [&] { return ok(Active(ctx)); }, "GET", "/api/calls/active", "", false},
      {"Invite absent list", [&] { return Invite(ctx, "c1", std::nullopt); }, "POST", "/api/calls/c1/invite",
       R"({"user_ids":null})", true},
      {"Invite two", [&] { return Invite(ctx, "c1", std::vector<std::uint64_t>{3, 4}); }, "POST",
       "/api/calls/c1/invite", R"({"user_ids":[3,4]})", true},
      {"Kick", [&] { return Kick(ctx, "c1", 3); }, "POST", "/api/calls/c1/kick", R"({"user_id":3})", true},
      {"RequestTopology", [&] { return RequestTopology(ctx, "c1", "sfu", ""); }, "POST", "/api/calls/c1/topology",
       R"({"reason":"","topology":"sfu"})", true},
      {"WatchGet", [&] { return ok(WatchGet(ctx, "c1")); }, "GET", "/api/calls/c1/watch", "", false},
      {"WatchPost compacted", [&] { return ok(WatchPost(ctx, "c1", json::Raw{"[ 1, {\"a\" : \"b c\"} ]\n"})); },
       "POST", "/api/calls/c1/watch", R"([1,{"a":"b c"}])", true},
      {"WatchPost absent state", [&] { return ok(WatchPost(ctx, "c1", json::Raw{})); }, "POST",
       "/api/calls/c1/watch", "null", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counting before and after proves that each call sends exactly one request, which also makes
    // Last() below the request of this very case.
    const size_t before = srv.Requests().size();
    auto st = c.call();
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_EQ(srv.Requests().size(), before + 1);
    auto r = Last();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.body, c.body);
    // Decline is a POST without a body, so it must not claim a content type. The flag therefore
    // cannot be derived from the method.
    EXPECT_EQ(r.header.Has("Content-Type"), c.contentType);
    if (c.contentType) {
      EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
    }
    EXPECT_EQ(r.header.Get("Authorization"), "Bearer L1");
  }
}

// Raw JSON is checked while the body is built, so a malformed value comes back as an error and
// nothing reaches the server. Only the fixed start of the message is compared, and the parser's
// own detail is left open.
TEST_F(CallsClient, InvalidRawJSONFailsBeforeAnyRequest) {
  HeartbeatReq hb;
  hb.quality.bytes = "{rtt";
  const size_t before = srv.Requests().size();
  auto h = Heartbeat(ctx, "c1", hb);
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().message().starts_with("json: error calling MarshalJSON for type json.RawMessage: "))
      << h.error().message();
  auto w = WatchPost(ctx, "c1", json::Raw{"[1,"});
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().message().starts_with("json: error calling MarshalJSON")) << w.error().message();
  EXPECT_EQ(srv.Requests().size(), before);
}

// A call id fills exactly one path segment, as python's urllib writes it
// (save that ".." cannot climb).
TEST_F(CallsClient, CallIDStaysOnePathSegment) {
  // The ids cover separators, characters that need no escape, a blank and a fragment mark, a
  // two-byte letter beside reserved signs, dots alone and a lone question mark. For example
  // "ü:@&=+$,;%" must become "%C3%BC:@&=+$%2C%3B%25".
  const std::vector<std::string> ids = {"a/b?c", "plain-ID_1.2~", "x y#z", "ü:@&=+$,;%", "..", "?"};
  std::string input;
  // Ids travel one per line, so none may contain a newline, or the answers would no longer line up
  // with their ids by index.
  for (const auto& id : ids) input += id + "\n";
  proc::Command py;
  py.path = "/usr/bin/python3";
  py.args = {"-c",
             "import sys, urllib.parse as u\n"
             "for line in sys.stdin.read().splitlines():\n"
             "    print(u.quote(line, safe=':@&=+$'))\n"};
  py.stdinMode = proc::Input::Bytes;
  py.stdinData = input;
  py.stdoutMode = proc::Output::Capture;
  py.stderrMode = proc::Output::Capture;
  auto out = proc::Run(Context::Background(), py);
  ASSERT_TRUE(out) << out.error().message();
  // The last newline is trimmed first; otherwise Split would add an empty entry and the size check
  // below would fail.
  auto want = strings::Split(std::string(strings::TrimRight(out->stdoutData, "\n")), "\n");
  ASSERT_EQ(want.size(), ids.size());
  // A segment of only dots is escaped, where urllib leaves it to climb.
  for (auto& w : want)
    if (w == "..") w = "%2E%2E";
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    // Accept puts the id in the middle of the path and Get puts it at the end, so an unescaped
    // slash or question mark would show in either place.
    ASSERT_TRUE(Accept(ctx, ids[i], AcceptReq{}));
    EXPECT_EQ(Last().target, "/api/calls/" + want[i] + "/accept");
    ASSERT_TRUE(Get(ctx, ids[i]));
    EXPECT_EQ(Last().target, "/api/calls/" + want[i]);
  }
  EXPECT_EQ(callPath("a/b?c", "/ice"), "/api/calls/a%2Fb%3Fc/ice");
}

TEST_F(CallsClient, HistoryQuery) {
  // Zero means no filter for both values, and a negative before is dropped as well: {7, -3} asks
  // for the conversation alone. When both are present, conversation_id comes first.
  const std::vector<std::tuple<std::uint64_t, std::int64_t, std::string>> cases = {
      {0, 0, "/api/calls/history"},
      {0, 5, "/api/calls/history?before=5"},
      {7, 5, "/api/calls/history?conversation_id=7&before=5"},
      {7, 0, "/api/calls/history?conversation_id=7"},
      {7, -3, "/api/calls/history?conversation_id=7"},
      {0, -1, "/api/calls/history"},
  };
  for (const auto& [conv, before, want] : cases) {
    SCOPED_TRACE(want);
    ASSERT_TRUE(History(ctx, conv, before));
    EXPECT_EQ(Last().target, want);
  }
}

TEST_F(CallsClient, ReadsAreTriedAgainOnBusyServersAndWritesAreNot) {
  // The single scripted 503 answers all three GETs. Had the second try fallen through to the
  // catch-all reply, Get would have succeeded.
  Script("GET", "/api/calls/c1", {{503, "later"}});
  Script("POST", "/api/calls/c1/accept", {{503, "later"}});
  auto g = Get(ctx, "c1");
  ASSERT_FALSE(g);
  EXPECT_EQ(RequestsTo("/api/calls/c1").size(), 3u);
  // Three tries have two waits between them, the second twice the first, and none after the last.
  // They are recorded by the injected clock, which is how the test can check them exactly.
  EXPECT_EQ(clock.Sleeps(), (std::vector<Duration>{600ms, 1200ms}));
  // Accept changes state on the server, so a 503 is returned after one request. The sleeps were
  // checked before this call and hold the waits of Get alone.
  auto a = Accept(ctx, "c1", AcceptReq{});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "POST " + srv.url("/api/calls/c1/accept") + " http 503: later");
  EXPECT_EQ(RequestsTo("/api/calls/c1/accept").size(), 1u);
}

TEST_F(CallsClient, RepliesRefusalsAndRawWatchState) {
  // A refusal arrives with HTTP 200, so the status flag in the body decides, and its message
  // becomes the error text.
  srv.Reply("POST", "/api/calls", 200, R"({"status":false,"message":"busy","code":"busy"})");
  auto refused = Create(ctx, CreateReq{0, 9, false, {}, ""});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "velkapi error: busy");

  // No envelope flags: a success; a missing call is an empty record.
  srv.Reply("POST", "/api/calls", 200, R"({"message":"made"})");
  auto made = Create(ctx, CreateReq{0, 9, false, {}, ""});
  ASSERT_TRUE(made) << made.error().message();
  // The record still shows status false because the reply had no such key: a missing flag and an
  // explicit false differ when judging the reply but look the same in the result. Absent
  // participants are written as null, and an absent connect is left out.
  EXPECT_EQ(json::Marshal(*made),
            R"({"status":false,"call":{"id":"","kind":0,"conversation_id":0,"initiator_user_id":0,"status":"",)"
            R"("topology":"","media_flags":0,"started_at":0,"participants":null,"version":0,"capture":false,)"
            R"("sfu_only":false},"message":"made"})");

  // A participant carries the card's keys at its top level.
  const std::string full =
      R"({"status":true,"call":{"id":"c1","kind":1,"conversation_id":7,"initiator_user_id":3,"status":"ringing",)"
      R"("topology":"sfu","host_user_id":4,"media_flags":2,"started_at":1712000000,"participants":[{"user_id":3,)"
      R"("login":"ann","avatar":"","public_id":11,"is_premium":false,"online":true,"peer_id":"p3","status":"joined",)"
      R"("transport":"sfu","audio":true,"video":false,"screen":false,"muted":false,"deafened":false,"tier":"vip",)"
      R"("joined_at":5}],"version":2,"capture":false,"sfu_only":true},"connect":{"call_id":"c1","peer_id":"p9",)"
      R"("ice_servers":[{"urls":["turn:t"],"username":"u","credential":"c"}],"ice_transport_policy":"relay",)"
      R"("topology":"sfu","sfu":{"node_id":1,"url":"wss://s","room_token":"rt","region":"eu"},"quality":{"tier":"vip",)"
      R"("max_width":1280,"max_height":720,"max_fps":30,"max_video_kbps":1500,"audio_kbps":64},)"
      R"("codec_order":["VP8"],"simulcast_layers":2,"keyframe_interval_sec":3,"capture":false,)"
      R"("ice_expires_at":1712003600}})";
  srv.Reply("GET", "/api/calls/c1", 200, full);
  auto got = Get(ctx, "c1");
  ASSERT_TRUE(got) << got.error().message();
  // The reply is compared with its own re-encoding, so a field that is lost, renamed or moved
  // fails here. New keys in the text above must stand in the order in which Marshal writes them.
  EXPECT_EQ(json::Marshal(*got), full);

  srv.Reply("GET", "/api/calls/active", 200, R"({"status":true})");
  auto active = Active(ctx);
  ASSERT_TRUE(active);
  // Here absent calls are written as null, unlike the connect key of a single call, which
  // disappears.
  EXPECT_EQ(json::Marshal(*active), R"({"status":true,"current":null,"incoming":null})");

  // The watch state may be any JSON, here an array with no envelope. Blanks around it are trimmed
  // but those inside are kept, whereas WatchPost compacts what it sends.
  srv.Reply("GET", "/api/calls/c1/watch", 200, " [ 1, {\"v\": 2} ] \n");
  auto arr = WatchGet(ctx, "c1");
  ASSERT_TRUE(arr) << arr.error().message();
  EXPECT_EQ(arr->bytes, "[ 1, {\"v\": 2} ]");
  srv.Reply("GET", "/api/calls/c1/watch", 200, "{not json");
  auto bad = WatchGet(ctx, "c1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("decode json: ")) << bad.error().message();
  // An object with ok set to false is a refusal too; its error text is trimmed before it is
  // reported.
  srv.Reply("GET", "/api/calls/c1/watch", 200, R"({"ok":false,"error":" no watch "})");
  auto off = WatchGet(ctx, "c1");
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(), "velkapi error: no watch");
}

// The probe: the body's size, its figures on an injected clock, and a
// reply that does not account for every byte.
class UplinkProbeTest : public CallsClient {
 protected:
  void SetUp() override {
    CallsClient::SetUp();
    srv.Handle("POST", "/api/calls/uplink-probe", [this](const kx::testing::HttpRequest& r, kx::testing::HttpResponseWriter& w) {
      // Moving the fake clock while the request is being served makes the client measure exactly
      // this duration, whatever the real transfer takes.
      fake.Advance(took);
      w.Header().Set("Content-Type", "application/json");
      w.Write(R"({"status":true,"bytes":)" + std::to_string(static_cast<std::int64_t>(r.body.size()) - short_) +
              R"(,"server_ms":7})");
    });
  }
  // The handler above uses the members below, which go before the base's
  // server does.
  void TearDown() override {
    srv.Close();
    CallsClient::TearDown();
  }
  // Separate from the recording clock of the base fixture: this one is passed to UplinkProbe
  // directly and times the transfer.
  kx::testing::FakeClock fake;
  Duration took = 0ms;
  // How many bytes the reply leaves out of its count; zero gives an honest reply.
  std::int64_t short_ = 0;
};

TEST_F(UplinkProbeTest, SizesFiguresAndAShortCount) {
  // Zero and negative sizes give the default of 1 MiB, 5000000 is cut to the cap of 2 MiB, and
  // 1000 is sent as asked.
  for (auto [size, sent] : std::vector<std::pair<std::int64_t, size_t>>{
           {0, 1048576}, {-1, 1048576}, {5000000, 2097152}, {1000, 1000}}) {
    SCOPED_TRACE(size);
    auto r = UplinkProbe(ctx, size, &fake);
    ASSERT_TRUE(r) << r.error().message();
    auto req = Last();
    EXPECT_EQ(req.body.size(), sent);
    EXPECT_EQ(req.header.Get("Content-Type"), "application/octet-stream");
    EXPECT_EQ(req.header.Get("Content-Length"), std::to_string(sent));
    EXPECT_EQ(r->bytes, static_cast<std::int64_t>(sent));
    EXPECT_EQ(r->serverMs, 7);
  }
  // Random, not a constant fill.
  auto body = Last().body;
  // Looks for any byte that differs from the first. A constant body would compress on the way and
  // make the link look faster than it is.
  EXPECT_NE(body.find_first_not_of(body[0]), std::string::npos);

  took = 512ms;
  auto r = UplinkProbe(ctx, 0, &fake);
  ASSERT_TRUE(r);
  // 1048576 bytes are 8388608 bits, and over 512 ms that is 16384 bits per millisecond, which
  // equals kbps.
  EXPECT_EQ(r->kbps, 16384);
  EXPECT_EQ(r->clientMs, 512);
  took = 0ms;
  r = UplinkProbe(ctx, 0, &fake);
  ASSERT_TRUE(r);
  // An elapsed time of zero counts as 1 ms, which avoids a division by zero: 8388608 bits / 1 ms.
  EXPECT_EQ(r->kbps, 8388608);
  EXPECT_EQ(r->clientMs, 1);

  // The reply now reports 1048575 of 1048576 bytes. One missing byte fails the probe as a whole;
  // no figure is scaled down to fit.
  short_ = 1;
  auto bad = UplinkProbe(ctx, 0, &fake);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "uplink probe: unexpected response");
}

}  // namespace
}  // namespace kx::velkapi::calls
