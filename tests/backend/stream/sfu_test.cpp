#include "backend/stream/sfu.h"

#include <gtest/gtest.h>

#include <thread>

#include "backend/stream/service.h"
#include "fakes.h"
#include "platform/http/client.h"
#include "support/log_capture.h"
#include "support/python_server.h"

namespace kx::stream {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using kx::testing::LogLines;
using kx::testing::PythonServer;

constexpr const char* kToken = "s3cr3t-page-token";

// The fake forwarding server and what it received.
struct fakeSFU {
  PythonServer srv;
  fakeSFU(const std::string& caps, const std::string& script)
      : srv("tests/backend/stream/sfu_fake.py", {caps, script}) {}
  std::string ws(const std::string& query = "") const {
    return "ws://127.0.0.1:" + std::to_string(srv.port()) + "/sfu/ws" + query;
  }
  json::Value get(const std::string& path) const {
    http::Client c;
    auto r = c.Get(Context::Background(), srv.url() + path);
    EXPECT_TRUE(r && r->status_code == 200);
    return r ? json::Value::parse(r->body) : json::Value();
  }
  std::vector<json::Value> messages(const std::string& type) const {
    std::vector<json::Value> out;
    for (auto& e : get("/ctl/log"))
      if (e["msg"]["type"] == type) out.push_back(e);
    return out;
  }
  // Waits (real time, bounded) until the server has received n messages
  // of a type; the server is another process, so it is asked again.
  std::vector<json::Value> waitMessages(const std::string& type, size_t n) const {
    auto until = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      auto m = messages(type);
      if (m.size() >= n || std::chrono::steady_clock::now() > until) return m;
      std::this_thread::sleep_for(20ms);
    }
  }
};

// The page with a running broadcast on the injected source.
struct live : page {
  live() {
    inject(qaSource(&pipe, &tone));
    ok("Sources", "[false,false]");
    ok("Start", startArgs());
    pipe->pause(true);
  }
  Status connect(const std::string& url, const std::string& ice = "") {
    auto r = call("ConnectSFU", json::Marshal(std::vector<std::string>{url, kToken, "dev-1", ice}));
    if (!r) return Fail(r.error());
    return Ok();
  }
};

TEST(BroadcastSFU, InfoURLAndRedaction) {
  struct Case {
    std::string ws, want, err;
  };
  const Case cases[] = {
      {"ws://sfu.example:8443/sfu/ws?room=1", "http://sfu.example:8443/sfu/info", ""},
      {"wss://sfu.example/path/deeper", "https://sfu.example/sfu/info", ""},
      {"http://sfu.example/sfu/ws", "", "bad sfu url scheme \"http\""},
  };
  for (const Case& c : cases) {
    auto r = sfuInfoURL(c.ws);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.ws;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
  const std::pair<std::string, std::string> texts[] = {
      {R"(dial "ws://h/sfu/ws?token=abc%20d&session=stream": refused)",
       R"(dial "ws://h/sfu/ws?token=***&session=stream": refused)"},
      {"token=x token=y", "token=*** token=***"},
      {"no secrets here", "no secrets here"},
  };
  for (const auto& [in, want] : texts) EXPECT_EQ(redactToken(in), want);
}

TEST(BroadcastSFU, SupportCheck) {
  fakeSFU with("stream_v1,other", "hold");
  fakeSFU without("other", "hold");
  fakeSFU huge("HUGE", "hold");
  EXPECT_TRUE(sfuSupportsStream(Context::Background(), 6s, with.ws()));
  EXPECT_FALSE(sfuSupportsStream(Context::Background(), 6s, without.ws()));
  // An info body past 64 KiB is not read to its end.
  EXPECT_FALSE(sfuSupportsStream(Context::Background(), 6s, huge.ws()));
  EXPECT_FALSE(sfuSupportsStream(Context::Background(), 6s, "ws://127.0.0.1:1/sfu/ws"));

  live l;
  EXPECT_EQ(l.connect("http://127.0.0.1:" + std::to_string(with.srv.port()) + "/sfu/ws").error().message(),
            "sfu_no_stream");
  EXPECT_EQ(l.connect(without.ws()).error().message(), "sfu_no_stream");
}

TEST(BroadcastSFU, OffersAnswersAndCandidates) {
  LogLines log;
  fakeSFU sfu("stream_v1", "offer");
  live l;
  ASSERT_TRUE(l.connect(sfu.ws(), R"({"ice_servers":[{"urls":["stun:127.0.0.1:3478"]}]})"));
  ASSERT_TRUE(l.events.waitFor("stream:sfu", {{"state", "connected"}, {"reason", ""}}));

  auto joins = sfu.waitMessages("join", 1);
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0]["query"]["token"], kToken);
  EXPECT_EQ(joins[0]["query"]["session"], "stream");
  EXPECT_EQ(joins[0]["msg"], json::Value::parse(
                                 R"({"type":"join","tracks":{"screen":true,"screen_audio":true},"device":"dev-1","caps":["stream_v1"]})"));

  // Both offers answered, the tracks added once, the early candidates
  // applied after the first answer in their order.
  auto answers = sfu.waitMessages("answer", 2);
  ASSERT_EQ(answers.size(), 2u);
  auto link = l.links.last("sfu");
  ASSERT_TRUE(link);
  {
    std::lock_guard lk(link->mu);
    EXPECT_EQ(link->tracksAdded, 1);
    ASSERT_GE(link->candidatesAdded.size(), 2u);
    EXPECT_EQ(link->candidatesAdded[0], "candidate:1 1 udp 2130706431 127.0.0.1 40001 typ host");
    EXPECT_EQ(link->candidatesAdded[1], "candidate:2 1 udp 2130706431 127.0.0.1 40002 typ host");
    EXPECT_EQ(link->cfg.ice.Servers.size(), 1u);
  }
  // Local candidates go to the server.
  link->ev.onCandidate({"candidate:9 1 udp 1 127.0.0.1 50000 typ host", "0", 0, std::nullopt});
  auto ices = sfu.waitMessages("ice", 1);
  ASSERT_EQ(ices.size(), 1u);
  EXPECT_EQ(ices[0]["msg"]["candidate"]["candidate"], "candidate:9 1 udp 1 127.0.0.1 50000 typ host");

  // The forwarding server is a viewer the page sees.
  EXPECT_EQ(*l.call("Viewers"), R"(["sfu"])");
  auto stats = json::Value::parse(*l.call("Stats"));
  ASSERT_EQ(stats["viewers"].size(), 1u);
  EXPECT_EQ(stats["viewers"][0]["id"], "sfu");
  EXPECT_EQ(stats["viewers"][0]["codec"], "H.264 High");

  ASSERT_TRUE(l.call("DisconnectSFU"));
  EXPECT_EQ(sfu.waitMessages("leave", 1).size(), 1u);
  EXPECT_TRUE(l.events.waitFor("stream:sfu", {{"state", "closed"}}));
  EXPECT_EQ(*l.call("Viewers"), "[]");
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

TEST(BroadcastSFU, QueryJoining) {
  fakeSFU sfu("stream_v1", "hold");
  live l;
  ASSERT_TRUE(l.connect(sfu.ws("?room=42")));
  auto joins = sfu.waitMessages("join", 1);
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0]["query"], json::Value::parse(R"({"room":"42","token":"s3cr3t-page-token","session":"stream"})"));
}

TEST(BroadcastSFU, BackOff) {
  LogLines log;
  fakeSFU sfu("stream_v1", "drop,drop,hold,forbid,closed");
  live l;
  ASSERT_TRUE(l.connect(sfu.ws()));
  // The session's control loop and the client's pause sleep on the clock.
  auto pauseFor = [&](const std::string& text, size_t nth) {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (log.Matching(text).size() < nth && std::chrono::steady_clock::now() < until) log.WaitFor(text, 20ms);
    ASSERT_EQ(log.Matching(text).size(), nth) << text;
    ASSERT_TRUE(l.clock.WaitForSleepers(2));
  };
  pauseFor("повтор через 1s", 1);
  l.clock.Advance(1s);
  pauseFor("повтор через 2s", 1);
  l.clock.Advance(2s);
  // The third connection holds 40 s before it is cut: the pause is 1 s.
  ASSERT_TRUE(l.events.waitFor("stream:sfu", {{"state", "connected"}}));
  ASSERT_TRUE(l.clock.WaitForSleepers(2));  // the control loop and the keep-alive
  l.clock.Advance(40s);
  EXPECT_EQ(sfu.waitMessages("ping", 1).size(), 1u);
  sfu.get("/ctl/drop");
  pauseFor("повтор через 1s", 2);
  l.clock.Advance(1s);
  // A refused handshake, then a server that ends the room.
  pauseFor("sfu: sfu forbidden, повтор через 2s", 1);
  l.clock.Advance(2s);
  EXPECT_TRUE(log.WaitFor("sfu: sfu closed: room ended, повтор через 4s"));
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
  for (const auto& e : l.events.named("stream:sfu"))
    EXPECT_EQ(e.dump().find(kToken), std::string::npos) << e.dump();
}

TEST(BroadcastSFU, CloseWithoutConnection) {
  eventLog events;
  rig r;
  ASSERT_TRUE(r.start({}));
  auto c = std::make_shared<sfuClient>(r.s, events.fn(), "ws://127.0.0.1:1/sfu/ws", kToken, "d", ICEConfig{},
                                       r.clock);
  c->close();
  EXPECT_EQ(c->state(), "closed");
  auto e = events.named("stream:sfu");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0], json::Value::parse(R"({"state":"closed","reason":""})"));
}

}  // namespace
}  // namespace kx::stream
