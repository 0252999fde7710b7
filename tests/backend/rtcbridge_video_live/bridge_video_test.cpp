// Live: an independent peer (python3-aiortc) sends a video file over
// loopback WebRTC to a bridge peer; the page's side of the media hub
// subscribes to the track's sink and gets what the page's player plays.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "backend/rtcbridge/hub.h"
#include "backend/rtcbridge/service.h"
#include "backend/rtcbridge/videorecv.h"
#include "core/json.h"
#include "platform/proc/process.h"
#include "platform/ws/ws.h"
#include "support/inbox.h"
#include "support/shell.h"
#include "support/tempdir.h"

namespace kx::rtcbridge {
namespace {

using namespace std::chrono_literals;

using kx::testing::Inbox;

struct HubMsg {
  bool binary;
  std::string data;
};

struct Sender {
  std::unique_ptr<proc::Process> p;
  Inbox<std::string> lines;

  Status write(const std::string& line) {
    const std::string l = line + "\n";
    (void)KX_TRY(p->Stdin()->Write(l.data(), l.size()));
    return Ok();
  }
};

std::unique_ptr<Sender> startSender(const std::string& file, const std::string& codec) {
  auto s = std::make_unique<Sender>();
  proc::Command cmd;
  cmd.path = "/usr/bin/python3";
  cmd.args = {kx::testing::SourceDir() + "/tests/backend/rtcbridge_video/video_sender.py", file, codec};
  cmd.stdinMode = proc::Input::Pipe;
  cmd.stdoutMode = proc::Output::Lines;
  auto* inbox = &s->lines;
  cmd.onStdoutLine = [inbox](std::string_view l) { inbox->Put(std::string(l)); };
  cmd.stderrMode = proc::Output::Inherit;
  auto p = proc::Start(cmd);
  EXPECT_TRUE(p) << p.error().message();
  if (!p) return nullptr;
  s->p = std::move(*p);
  return s;
}

json::Value parsed(const Result<std::string>& r) {
  EXPECT_TRUE(r) << r.error().message();
  return r ? json::Value::parse(*r) : json::Value();
}

struct Case {
  const char* name;
  std::string encoder;  // ffmpeg output options
  std::string ext;
  std::string sendAs;   // the sender's codec name
  std::string codec;    // ours
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class BridgeVideo : public ::testing::TestWithParam<Case> {};

TEST_P(BridgeVideo, AiortcPeerToThePageInMSEWithKeyframeRequestsAndStats) {
  const Case c = GetParam();
  kx::testing::TempDir dir;
  const std::string file = dir / ("in." + c.ext);
  kx::testing::ShellOutput("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 90 " + c.encoder +
                           " " + file);

  Service s;
  Inbox<json::Value> events;
  s.SetEmitter([&](const std::string&, std::string payload) { events.Put(json::Value::parse(payload)); });
  s.Startup(Context::Background());
  const auto info = parsed(s.Info());
  ASSERT_TRUE(info.contains("ws"));
  parsed(s.CreatePeer("pc1", R"({"kxLoopback":true,"kxVideoCodecs":["h264","vp8"]})"));

  auto sender = startSender(file, c.sendAs);
  ASSERT_TRUE(sender);
  auto offer = sender->lines.Take();
  ASSERT_TRUE(offer);
  parsed(s.SetRemoteDescription("pc1", *offer));
  auto answer = parsed(s.SetLocalDescription("pc1", ""));
  ASSERT_TRUE(sender->write(answer["state"]["localDescription"].dump()));

  // The page hears of the track and its sink, and hands on candidates.
  std::string sink;
  bool gathered = false;
  while (sink.empty() || !gathered) {
    auto ev = events.Take();
    ASSERT_TRUE(ev) << "no track event or end of gathering";
    const std::string type = ev->value("type", "");
    if (type == "track") {
      EXPECT_EQ((*ev)["kind"], "video");
      EXPECT_EQ((*ev)["codec"], c.codec);
      sink = (*ev)["sink"];
    } else if (type == "icecandidate" && !(*ev)["candidate"].is_null()) {
      ASSERT_TRUE(sender->write((*ev)["candidate"].dump()));
    } else if (type == "icegatheringstatechange" && (*ev)["state"] == "complete") {
      gathered = true;
    }
  }

  // The page's side of the hub.
  auto ws = ws::Dial(Context::Background(), info["ws"].get<std::string>(), {});
  ASSERT_TRUE(ws) << ws.error().message();
  Inbox<HubMsg> msgs;
  std::thread reader([&] {
    for (;;) {
      auto m = (*ws)->ReadMessage();
      if (!m) return;
      msgs.Put({m->type == ws::MessageType::Binary, std::move(m->data)});
    }
  });
  const json::Value sub = {{"t", "sub"}, {"id", sink}, {"mode", "mse"}};
  ASSERT_TRUE((*ws)->WriteText(sub.dump()));

  auto fmt = msgs.Take();
  ASSERT_TRUE(fmt);
  ASSERT_FALSE(fmt->binary);
  const auto f = json::Value::parse(fmt->data);
  EXPECT_EQ(f["t"], "video_fmt");
  EXPECT_EQ(f["id"], sink);
  EXPECT_EQ(f["gen"], 1);
  EXPECT_EQ(f["codec"], c.codec);
  EXPECT_EQ(f["width"], 320);
  EXPECT_EQ(f["height"], 240);
  EXPECT_EQ(f["mode"], "mse");
  auto init = msgs.Take();
  ASSERT_TRUE(init && init->binary);
  auto hdr = parseFrame(init->data);
  ASSERT_TRUE(hdr);
  EXPECT_EQ(hdr->type, kFrameInit);
  std::string media(reinterpret_cast<const char*>(hdr->payload.data()), hdr->payload.size());
  size_t segments = 0;
  while (segments < 30) {
    auto m = msgs.Take();
    ASSERT_TRUE(m) << "segments so far: " << segments;
    ASSERT_TRUE(m->binary) << m->data;
    auto fr = parseFrame(m->data);
    ASSERT_TRUE(fr);
    ASSERT_EQ(fr->type, kFrameSegment);
    EXPECT_EQ(fr->flags, segments == 0 ? 1 : fr->flags);
    media.append(reinterpret_cast<const char*>(fr->payload.data()), fr->payload.size());
    ++segments;
  }
  const std::string out = dir / ("out." + std::string(c.codec == "h264" ? "mp4" : "webm"));
  std::ofstream(out, std::ios::binary) << media;
  const auto probe = json::Value::parse(kx::testing::ShellOutput(
      "ffprobe -v error -count_packets -show_entries stream=codec_name,width,height,nb_read_packets -of json " +
      out));
  const auto& st = probe["streams"].at(0);
  EXPECT_EQ(st["codec_name"], c.codec);
  EXPECT_EQ(st["width"], 320);
  EXPECT_EQ(st["height"], 240);
  EXPECT_EQ(st["nb_read_packets"], std::to_string(segments));

  // The page's "pli" reaches the sender as a keyframe request, and a
  // keyframe follows.
  int plis = 0;
  while (auto l = sender->lines.Take(0ms)) plis = json::Value::parse(*l)["pli"].get<int>();
  const json::Value pli = {{"t", "pli"}, {"id", sink}};
  ASSERT_TRUE((*ws)->WriteText(pli.dump()));
  auto more = sender->lines.TakeIf([&](const std::string& l) { return json::Value::parse(l)["pli"].get<int>() > plis; });
  ASSERT_TRUE(more) << "the sender got no keyframe request";
  auto key = msgs.TakeIf([](const HubMsg& m) {
    if (!m.binary) return false;
    auto fr = parseFrame(m.data);
    return fr && fr->type == kFrameSegment && fr->flags == 1;
  });
  ASSERT_TRUE(key) << "no keyframe after the request";

  // The statistics report's inbound video stream carries the receiver.
  int seen = 0;
  for (const auto& o : parsed(s.GetStats("pc1"))) {
    if (o.value("type", "") != "inbound-rtp" || o.value("kind", "") != "video") continue;
    ++seen;
    EXPECT_GT(o["framesReceived"].get<std::uint32_t>(), 0u) << o.dump();
    EXPECT_GE(o["keyFramesDecoded"].get<std::uint32_t>(), 2u) << o.dump();
    EXPECT_EQ(o["decoderImplementation"], "kxbridge/mse") << o.dump();
    EXPECT_EQ(o["frameWidth"], 320);
    EXPECT_EQ(o["frameHeight"], 240);
  }
  EXPECT_EQ(seen, 1);

  // The peer goes: the page hears that the track ended.
  ASSERT_TRUE(sender->p->Stdin()->Close());
  s.ClosePeer("pc1");
  auto end = msgs.TakeIf([](const HubMsg& m) { return !m.binary && json::Value::parse(m.data)["t"] == "end"; });
  ASSERT_TRUE(end) << "no end message";
  EXPECT_EQ(json::Value::parse(end->data)["id"], sink);
  (*ws)->Close();
  reader.join();
  (void)sender->p->Wait();
  s.closeAll();
}

// libvpx with one thread: its threads spin on frames this small (4 CPU-s
// a clip instead of 0.6).
INSTANTIATE_TEST_SUITE_P(Codecs, BridgeVideo,
                         ::testing::Values(Case{"VP8", "-c:v libvpx -threads 1 -b:v 300k -f webm", "webm", "VP8", "vp8"},
                                           Case{"H264", "-c:v libx264 -preset veryfast -bf 0 -pix_fmt yuv420p -f mp4",
                                                "mp4", "H264", "h264"}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kx::rtcbridge
