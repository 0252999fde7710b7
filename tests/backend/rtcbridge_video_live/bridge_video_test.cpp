// Live: an independent peer (python3-aiortc) sends a video file over
// loopback WebRTC to a peer of ours; its track feeds a video receiver whose
// output a page-side client takes from the real media hub.
#include <gtest/gtest.h>

#include <api/peer_connection_interface.h>
#include <api/video_codecs/sdp_video_format.h>
#include <api/video_codecs/video_decoder_factory.h>
#include <modules/video_coding/codecs/h264/include/h264.h>
#include <modules/video_coding/codecs/vp9/include/vp9.h>
#include <api/audio_codecs/builtin_audio_decoder_factory.h>
#include <api/audio_codecs/builtin_audio_encoder_factory.h>
#include <api/video_codecs/builtin_video_encoder_factory.h>
#include <media/engine/webrtc_media_engine.h>
#include <modules/audio_device/include/audio_device.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>

#include "backend/rtcbridge/hub.h"
#include "backend/rtcbridge/videorecv_stack.h"
#include "core/json.h"
#include "platform/proc/process.h"
#include "platform/webrtc/native.h"
#include "platform/webrtc/video_receive.h"
#include "platform/ws/ws.h"
#include "support/shell.h"
#include "support/tempdir.h"

namespace kx::rtcbridge {
namespace {

namespace rtc_ = ::webrtc;
using namespace std::chrono_literals;

template <class T>
class Inbox {
 public:
  void Put(T v) {
    std::lock_guard lk(mu_);
    q_.push_back(std::move(v));
    cv_.notify_all();
  }
  // Waits for an item that passes pred, dropping the ones before it.
  std::optional<T> TakeIf(const std::function<bool(const T&)>& pred, std::chrono::milliseconds wait = 30s) {
    std::unique_lock lk(mu_);
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      while (!q_.empty()) {
        T v = std::move(q_.front());
        q_.pop_front();
        if (pred(v)) return v;
      }
      if (cv_.wait_until(lk, until) == std::cv_status::timeout && q_.empty()) return std::nullopt;
    }
  }
  std::optional<T> Take(std::chrono::milliseconds wait = 30s) {
    return TakeIf([](const T&) { return true; }, wait);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
};

// Receive-side video: every format the stack knows, decoded by nobody.
class nullDecoderFactory final : public rtc_::VideoDecoderFactory {
 public:
  std::vector<rtc_::SdpVideoFormat> GetSupportedFormats() const override {
    std::vector<rtc_::SdpVideoFormat> out = {rtc_::SdpVideoFormat("VP8")};
    for (auto& f : rtc_::SupportedVP9DecoderCodecs()) out.push_back(f);
    for (auto& f : rtc_::SupportedH264DecoderCodecs()) out.push_back(f);
    return out;
  }
  std::unique_ptr<rtc_::VideoDecoder> CreateVideoDecoder(const rtc_::SdpVideoFormat&) override {
    return webrtc::NewNullVideoDecoder();
  }
};

struct trackObserver final : rtc_::PeerConnectionObserver {
  Inbox<rtc::scoped_refptr<rtc_::RtpTransceiverInterface>> tracks;
  void OnSignalingChange(rtc_::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<rtc_::DataChannelInterface>) override {}
  void OnIceGatheringChange(rtc_::PeerConnectionInterface::IceGatheringState) override {}
  void OnIceCandidate(const rtc_::IceCandidateInterface*) override {}
  void OnTrack(rtc::scoped_refptr<rtc_::RtpTransceiverInterface> t) override { tracks.Put(t); }
};

std::shared_ptr<webrtc::Factory> videoFactory() {
  webrtc::FactoryOptions fo;
  fo.AllowLoopback = true;
  auto f = webrtc::NewFactoryWithDependencies(fo, [](rtc_::PeerConnectionFactoryDependencies& deps) {
    cricket::MediaEngineDependencies md;
    md.task_queue_factory = deps.task_queue_factory.get();
    auto* tqf = deps.task_queue_factory.get();
    md.adm = deps.worker_thread->BlockingCall(
        [tqf] { return rtc_::AudioDeviceModule::Create(rtc_::AudioDeviceModule::kDummyAudio, tqf); });
    md.audio_encoder_factory = rtc_::CreateBuiltinAudioEncoderFactory();
    md.audio_decoder_factory = rtc_::CreateBuiltinAudioDecoderFactory();
    md.video_encoder_factory = rtc_::CreateBuiltinVideoEncoderFactory();
    md.video_decoder_factory = std::make_unique<nullDecoderFactory>();
    deps.media_engine = cricket::CreateMediaEngine(std::move(md));
  });
  EXPECT_TRUE(f) << f.error().message();
  return f ? *f : nullptr;
}

struct HubMsg {
  bool binary;
  std::string data;
};

struct Sender {
  std::unique_ptr<proc::Process> p;
  Inbox<std::string> lines;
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

Status writeLine(Sender& s, const std::string& line) {
  const std::string l = line + "\n";
  (void)KX_TRY(s.p->Stdin()->Write(l.data(), l.size()));
  return Ok();
}

struct Case {
  const char* name;
  std::string encoder;  // ffmpeg output options
  std::string ext;
  std::string codec;    // aiortc's name
  std::string want;     // our codec name
  std::string container;
};

class BridgeVideo : public ::testing::TestWithParam<Case> {};

TEST_P(BridgeVideo, AiortcPeerToHubInMSEWithKeyframeRequestsAndStats) {
  const Case c = GetParam();
  kx::testing::TempDir dir;
  const std::string file = dir / ("in." + c.ext);
  kx::testing::ShellOutput("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 90 " + c.encoder +
                           " " + file);

  auto hub = mediaHub::start(nullptr, [](const std::string&) {});
  ASSERT_TRUE(hub) << hub.error().message();
  auto factory = videoFactory();
  ASSERT_TRUE(factory);
  auto pc = factory->NewPeerConnection({});
  ASSERT_TRUE(pc) << pc.error().message();
  auto obs = std::make_shared<trackObserver>();
  webrtc::AddNativeObserver(**pc, obs);
  Inbox<std::string> gathering;
  (*pc)->OnICEGatheringStateChange([&](const std::string& s) { gathering.Put(s); });

  auto sender = startSender(file, c.codec);
  ASSERT_TRUE(sender);
  auto offerLine = sender->lines.Take();
  ASSERT_TRUE(offerLine);
  const auto offer = json::Value::parse(*offerLine);
  ASSERT_TRUE((*pc)->SetRemoteDescription({offer["type"], offer["sdp"]}));
  auto tr = obs->tracks.Take();
  ASSERT_TRUE(tr);
  auto answer = (*pc)->CreateAnswer();
  ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_TRUE((*pc)->SetLocalDescription(*answer));
  ASSERT_TRUE(gathering.TakeIf([](const std::string& s) { return s == "complete"; }));
  const auto local = (*pc)->LocalDescription();
  ASSERT_TRUE(local);
  ASSERT_TRUE(writeLine(*sender, json::Value{{"type", local->Type}, {"sdp", local->SDP}}.dump()));

  // The negotiated codec, as the bridge names it.
  const auto params = (*tr)->receiver()->GetParameters();
  ASSERT_FALSE(params.codecs.empty());
  const std::string codec = codecFromMime(params.codecs[0].mime_type());
  EXPECT_EQ(codec, c.want);
  auto track = rtc::scoped_refptr<rtc_::VideoTrackInterface>(
      static_cast<rtc_::VideoTrackInterface*>((*tr)->receiver()->track().release()));
  const std::string sink = "pc1/tr0";
  auto feed = videoTrackFeed::start(*hub, sink, codec, track);

  // The page's side of the hub.
  Context ctx = Context::Background();
  auto ws = ws::Dial(ctx, (*hub)->url(), {});
  ASSERT_TRUE(ws) << ws.error().message();
  Inbox<HubMsg> msgs;
  std::thread reader([&] {
    for (;;) {
      auto m = (*ws)->ReadMessage();
      if (!m) return;
      msgs.Put({m->type == ws::MessageType::Binary, std::move(m->data)});
    }
  });
  ASSERT_TRUE((*ws)->WriteText(R"({"t":"sub","id":"pc1/tr0","mode":"mse"})"));

  auto fmt = msgs.Take();
  ASSERT_TRUE(fmt);
  ASSERT_FALSE(fmt->binary);
  const auto f = json::Value::parse(fmt->data);
  EXPECT_EQ(f["t"], "video_fmt");
  EXPECT_EQ(f["id"], sink);
  EXPECT_EQ(f["codec"], c.want);
  EXPECT_EQ(f["width"], 320);
  EXPECT_EQ(f["height"], 240);
  EXPECT_EQ(f["mode"], "mse");
  std::string media;
  size_t segments = 0;
  auto init = msgs.Take();
  ASSERT_TRUE(init && init->binary);
  auto hdr = parseFrame(init->data);
  ASSERT_TRUE(hdr);
  EXPECT_EQ(hdr->type, kFrameInit);
  media.append(reinterpret_cast<const char*>(hdr->payload.data()), hdr->payload.size());
  while (segments < 30) {
    auto m = msgs.Take();
    ASSERT_TRUE(m) << "segments so far: " << segments;
    if (!m->binary) continue;
    auto fr = parseFrame(m->data);
    ASSERT_TRUE(fr);
    ASSERT_EQ(fr->type, kFrameSegment);
    media.append(reinterpret_cast<const char*>(fr->payload.data()), fr->payload.size());
    ++segments;
  }
  const std::string out = dir / ("out." + c.container);
  std::ofstream(out, std::ios::binary) << media;
  const auto probe = json::Value::parse(kx::testing::ShellOutput(
      "ffprobe -v error -show_entries stream=codec_name,width,height -count_packets "
      "-show_entries stream=nb_read_packets -of json " + out));
  const auto& st = probe["streams"].at(0);
  EXPECT_EQ(st["codec_name"], c.want);
  EXPECT_EQ(st["width"], 320);
  EXPECT_EQ(st["height"], 240);
  EXPECT_EQ(st["nb_read_packets"], std::to_string(segments));

  // The page's "pli" reaches the sender as a keyframe request, and a
  // keyframe follows.
  int plis = 0;
  while (auto l = sender->lines.Take(0ms)) plis = json::Value::parse(*l)["pli"].get<int>();
  ASSERT_TRUE((*ws)->WriteText(R"({"t":"pli","id":"pc1/tr0"})"));
  auto more = sender->lines.TakeIf([&](const std::string& l) { return json::Value::parse(l)["pli"].get<int>() > plis; });
  ASSERT_TRUE(more) << "the sender got no keyframe request";
  auto key = msgs.TakeIf([](const HubMsg& m) {
    auto fr = parseFrame(m.data);
    return m.binary && fr && fr->type == kFrameSegment && fr->flags == 1;
  });
  ASSERT_TRUE(key) << "no keyframe after the request";

  // Statistics of the inbound stream carry the receiver's members.
  const std::uint32_t ssrc = params.encodings.empty() || !params.encodings[0].ssrc
                                 ? 0
                                 : *params.encodings[0].ssrc;
  auto report = (*pc)->GetStats(ctx);
  ASSERT_TRUE(report) << report.error().message();
  auto arr = json::Value::parse(*report);
  int applied = 0;
  for (auto& o : arr) {
    std::map<std::uint32_t, videoStats> bySSRC;
    if (o.value("type", "") == "inbound-rtp" && o.value("kind", "") == "video") {
      bySSRC[ssrc ? ssrc : o["ssrc"].get<std::uint32_t>()] = feed->receiver()->stats();
    }
    if (!applyVideoStats(o, bySSRC)) continue;
    ++applied;
    EXPECT_GT(o["framesReceived"].get<std::uint32_t>(), 0u);
    EXPECT_GE(o["keyFramesDecoded"].get<std::uint32_t>(), 2u);
    EXPECT_EQ(o["decoderImplementation"], "kxbridge/mse");
    EXPECT_EQ(o["frameWidth"], 320);
  }
  EXPECT_EQ(applied, 1);

  // The peer goes: the page hears that the track ended.
  ASSERT_TRUE(sender->p->Stdin()->Close());
  (*pc)->Close();
  auto end = msgs.TakeIf([](const HubMsg& m) { return !m.binary && json::Value::parse(m.data)["t"] == "end"; });
  EXPECT_TRUE(end) << "no end message";
  feed->stop();
  (*ws)->Close();
  reader.join();
  (void)sender->p->Wait();
  (*hub)->close();
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, BridgeVideo,
    ::testing::Values(Case{"VP8", "-c:v libvpx -b:v 300k -f webm", "webm", "VP8", "vp8", "webm"},
                      Case{"H264", "-c:v libx264 -preset veryfast -bf 0 -pix_fmt yuv420p -f mp4", "mp4", "H264",
                           "h264", "mp4"}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kx::rtcbridge
