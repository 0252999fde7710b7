// A broadcast to a viewer on an independent WebRTC stack (aiortc), inside a
// network namespace of the test's own.
#include <sched.h>

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "backend/stream/media.h"
#include "backend/stream/session.h"
#include "fakes.h"
#include "platform/http/client.h"
#include "platform/http/url.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/python_server.h"
#include "support/shell.h"
#include "support/tempdir.h"

namespace kx::stream {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using kx::testing::LogLines;
using kx::testing::PythonServer;
using kx::testing::ShellOutput;
using kx::testing::TempDir;

json::Value peerCall(const PythonServer& peer, const std::string& pathAndQuery, const std::string* body = nullptr) {
  http::Client c;
  c.timeout = 30s;
  auto r = body ? c.Post(Context::Background(), peer.url() + pathAndQuery, "text/plain", *body)
                : c.Get(Context::Background(), peer.url() + pathAndQuery);
  EXPECT_TRUE(r) << pathAndQuery << ": " << (r ? "" : r.error().message());
  if (!r) return {};
  EXPECT_EQ(r->status_code, 200) << pathAndQuery << ": " << r->body;
  return json::Value::parse(r->body, nullptr, false);
}

json::Value peerGet(const PythonServer& peer, const std::string& path) { return peerCall(peer, path); }
json::Value peerPost(const PythonServer& peer, const std::string& path, const std::string& body) {
  return peerCall(peer, path, &body);
}

using kx::testing::Eventually;

// Moves this thread (and what it starts from now on) into a network
// namespace of its own. Only loopback exists in there; 10.77.0.1 on it is
// an address the independent stack does not take for a loopback one.
void enterPrivateNetwork() {
  ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "needs CAP_SYS_ADMIN for a network namespace";
  ShellOutput("ip link set lo up && ip addr add 10.77.0.1/32 dev lo");
}

TEST(BroadcastLive, ViewerEndToEnd) {
  ASSERT_NO_FATAL_FAILURE(enterPrivateNetwork());

  LogLines log;
  std::atomic<bool> blockReports{false};
  nativeOptions opts;
  opts.allowLoopback = true;
  opts.rtcpFilter = [&](const std::string& id, std::string_view) { return !(blockReports && id == "peer"); };
  linkFactory native = nativeLinks(opts);
  std::mutex cfgMu;
  std::vector<linkConfig> configs;
  linkFactory recording = [&](const linkConfig& cfg, linkEvents ev) {
    {
      std::lock_guard lk(cfgMu);
      configs.push_back(cfg);
    }
    return native(cfg, std::move(ev));
  };

  TempDir dir;
  std::string recordingPath = dir / "received.mp4";
  PythonServer peer("tests/backend/stream/live_peer.py", {recordingPath});
  ASSERT_NE(peer.port(), 0);

  eventLog events;
  std::shared_ptr<fakePipeline> pipe;
  std::shared_ptr<toneCapture> tone;
  native::QASource qa = qaSource(&pipe, &tone);
  StartRequest req;
  req.SourceID = qa.Src.ID;
  req.Profile = "game";
  req.Audio = "system";
  auto started = Session::startSession(nullptr, 0, events.fn(), &qa, req, qa.Src, {&SystemClock(), recording, {}});
  ASSERT_TRUE(started) << started.error().message();
  std::shared_ptr<Session> s = *started;

  auto offer = s->AddViewer("peer", {}, "", false);
  ASSERT_TRUE(offer) << offer.error().message();
  EXPECT_NE(offer->find("a=rtpmap:102 H264/90000"), std::string::npos) << *offer;
  EXPECT_NE(offer->find("a=rtpmap:104 H264/90000"), std::string::npos);
  EXPECT_NE(offer->find("a=rtpmap:111 opus/48000/2"), std::string::npos);
  auto answer = peerPost(peer, "/answer", *offer);
  ASSERT_TRUE(answer.contains("sdp"));
  // The independent stack takes Constrained Baseline only: the pipeline
  // switches.
  ASSERT_TRUE(s->ViewerAnswer("peer", answer["sdp"].get<std::string>()));
  EXPECT_EQ(pipe->profile, 66);

  // Our trickled candidates reach the peer as the page would pass them.
  size_t forwarded = 0;
  auto forward = [&] {
    auto ice = events.named("stream:ice");
    for (; forwarded < ice.size(); ++forwarded)
      peerPost(peer, "/ice", ice[forwarded]["candidate"].dump());
  };
  ASSERT_TRUE(Eventually([&] {
    forward();
    return !events.named("stream:viewer").empty();
  })) << "no connection";
  ASSERT_TRUE(events.waitFor("stream:viewer", {{"viewer_id", "peer"}, {"state", "connected"}}));
  EXPECT_TRUE(Eventually([&] { return peerGet(peer, "/state")["frames"].get<int>() >= 45; }));
  auto state = peerGet(peer, "/state");
  EXPECT_EQ(state["width"], kClipW);
  EXPECT_EQ(state["height"], kClipH);
  // The tone's Opus packets arrive too (and decode).
  EXPECT_TRUE(Eventually([&] { return peerGet(peer, "/state")["audio"].get<int>() >= 10; }));

  // A key-frame request from the peer reaches the viewer and the pipeline.
  auto viewerStats = [&] {
    for (auto& v : s->GetStats().Viewers)
      if (v.ID == "peer") return v;
    return ViewerStats{};
  };
  std::int64_t plisBefore = viewerStats().PLIs;
  int keysBefore = pipe->keyRequests;
  peerGet(peer, "/pli");
  EXPECT_TRUE(Eventually([&] { return viewerStats().PLIs > plisBefore && pipe->keyRequests > keysBefore; }));

  // The congestion controller's estimate shows in the statistics.
  EXPECT_TRUE(Eventually([&] { return viewerStats().BweKbps > 0; }));
  EXPECT_GE(viewerStats().Frames, 45);
  EXPECT_EQ(viewerStats().Codec, "H.264 Baseline");

  // Receiver reports stop reaching the viewer: stalled about 4 s after the
  // last progress, on a direct path, with ICE still up. Reports are
  // blocked once the viewer has seen progress; when that last progress was
  // is read after the stall, when no report can move it any more (read
  // before the block, it raced the reports still coming in).
  ASSERT_TRUE(Eventually([&] { return viewerStats().AckAgeMs >= 0; })) << "no receiver report progress";
  for (auto& e : events.named("stream:viewer")) ASSERT_NE(e["state"], "stalled") << "stalled with the reports coming";
  blockReports = true;
  ASSERT_TRUE(events.waitFor("stream:viewer", {{"viewer_id", "peer"}, {"state", "stalled"}}, 60s));
  // Read once the stall is seen, the age of the last progress is at least
  // the one the stall counted (whole milliseconds, up to one short).
  const std::int64_t ackAgeMs = viewerStats().AckAgeMs;
  ASSERT_GE(ackAgeMs, 0);
  const double sinceProgress = static_cast<double>(ackAgeMs + 1) / 1000;
  // Not before four seconds past the last progress.
  EXPECT_GE(sinceProgress, 3.99);
  auto lines = log.Matching("видео не доходит до зрителя peer");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("(путь direct,"), std::string::npos) << lines[0];
  std::smatch m;
  ASSERT_TRUE(std::regex_search(lines[0], m, std::regex("последнее ([0-9.]+)s назад"))) << lines[0];
  double age = std::stod(m[1]);
  EXPECT_GE(age, 4.0);
  // Rounded to a tenth: at most half of one more.
  EXPECT_LE(age, sinceProgress + 0.05) << "the stall counted from before the last progress";
  for (auto& e : events.named("stream:viewer")) {
    if (e["viewer_id"] != "peer") continue;
    EXPECT_NE(e["state"], "disconnected");
    EXPECT_NE(e["state"], "failed");
    if (e["state"] == "stalled") {
      EXPECT_EQ(e["path"], "direct");
    }
  }
  std::string ice = peerGet(peer, "/state")["ice"];
  EXPECT_TRUE(ice == "completed" || ice == "connected") << ice;

  // The next viewer under that id goes relay-only.
  auto again = s->AddViewer("peer", {{{"turn:10.77.0.1:3478"}, "u", "p"}}, "all", false);
  ASSERT_TRUE(again) << again.error().message();
  {
    std::lock_guard lk(cfgMu);
    ASSERT_EQ(configs.back().id, "peer");
    EXPECT_EQ(configs.back().ice.Policy, "relay");
  }

  // What the peer recorded is H.264 of the source's size, with frames.
  peerGet(peer, "/stop");
  s->Stop();
  std::string probe = ShellOutput("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                  "stream=codec_name,width,height,nb_read_frames -of json '" + recordingPath + "'");
  auto pj = json::Value::parse(probe);
  ASSERT_EQ(pj["streams"].size(), 1u) << probe;
  EXPECT_EQ(pj["streams"][0]["codec_name"], "h264");
  EXPECT_EQ(pj["streams"][0]["width"], kClipW);
  EXPECT_EQ(pj["streams"][0]["height"], kClipH);
  EXPECT_GT(std::stoi(pj["streams"][0]["nb_read_frames"].get<std::string>()), 30);
}

// The forwarding server's own offers (an aiortc peer's) answered by the
// real stack: video and audio go out, the video reaches the server, and its
// receiver reports reach the watchdog.
TEST(BroadcastLive, ForwardingServerAnswers) {
  ASSERT_NO_FATAL_FAILURE(enterPrivateNetwork());
  PythonServer sfu("tests/backend/stream/sfu_fake.py", {"stream_v1", "offer", "apply"});
  ASSERT_NE(sfu.port(), 0);
  page p;
  nativeOptions opts;
  opts.allowLoopback = true;
  p.svc->SetSessionDeps({&SystemClock(), nativeLinks(opts), {}});
  p.inject(qaSource(&p.pipe, &p.tone));
  p.ok("Sources", "[false,false]");
  p.ok("Start", p.startArgs("qa:screen", R"(,"audio":"system")"));
  std::string ws = "ws://127.0.0.1:" + std::to_string(sfu.port()) + "/sfu/ws";
  p.ok("ConnectSFU", json::Marshal(std::vector<std::string>{ws, "tok", "dev-1", ""}));
  ASSERT_TRUE(p.events.waitFor("stream:sfu", {{"state", "connected"}}));
  ASSERT_TRUE(p.events.waitFor("stream:viewer", {{"viewer_id", "sfu"}, {"state", "connected"}}, 30s));
  EXPECT_TRUE(Eventually([&] { return peerGet(sfu, "/ctl/media")["frames"].get<int>() >= 30; }));
  EXPECT_EQ(p.ok("Viewers"), R"(["sfu"])");
  EXPECT_TRUE(Eventually([&] {
    auto st = json::Value::parse(p.ok("Stats"));
    return st["viewers"].size() == 1 && st["viewers"][0]["ack_age_ms"].get<int>() >= 0;
  }));
  p.ok("DisconnectSFU");
  p.ok("Stop");
  for (auto& e : p.events.named("stream:viewer")) EXPECT_NE(e["state"], "stalled");
}

}  // namespace
}  // namespace kx::stream
