/*
 * Drives a videoRecv through a Harness and compares what it hands to the send callback with
 * expected messages. Small builders make VP8, VP9 and H.264 frames with just enough header to be
 * recognised; feed then moves the fake clock and the RTP timestamp and passes the frame in. Text
 * messages announce a format or the end, binary ones carry an init segment, a media segment or a
 * raw frame, and the muxer functions serve as reference for the payloads. Request limits follow
 * the clock while the media timeline follows RTP steps, so a test can move one without the other.
 */
#include "backend/rtcbridge/videorecv.h"

#include <gtest/gtest.h>

#include "backend/rtcbridge/h264.h"
#include "backend/rtcbridge/mux.h"
#include "backend/rtcbridge_video/bytes.h"
#include "core/json.h"
#include "support/fake_clock.h"

namespace kx::rtcbridge {
namespace {

using namespace std::chrono_literals;
using testing::BitWriter;
using testing::H;
using testing::Hex;

// n must be at least 10, because the size fields end at f[9]. Bytes 3 to 5 are the start code, and
// width and height follow in little-endian order: 640 becomes 80 02.
std::string VP8Key(int w, int h, size_t n = 40) {
  std::string f(n, '\x33');
  f[0] = '\x10';  // frame tag: key frame (bit 0 clear)
  f[3] = '\x9d', f[4] = '\x01', f[5] = '\x2a';
  f[6] = static_cast<char>(w & 0xff), f[7] = static_cast<char>(w >> 8);
  f[8] = static_cast<char>(h & 0xff), f[9] = static_cast<char>(h >> 8);
  return f;
}
std::string VP8Delta(size_t n = 20) {
  std::string f(n, '\x44');
  f[0] = '\x11';
  return f;
}

// A VP9 profile 0 key frame's uncompressed header, enough for the stack's
// reader, followed by filler.
std::string VP9Key(int w, int h) {
  // bits takes the value first and then its width in bits. The fields must stay in this order,
  // since a bit added or lost shifts all that follow. Width and height are stored minus one, so
  // 320 is written as 319. The 120 bytes of filler leave room for the announced 100-byte
  // compressed header.
  BitWriter b;
  b.bits(2, 2).bits(0, 1).bits(0, 1);  // frame marker, profile 0
  b.bits(0, 1).bits(0, 1).bits(1, 1).bits(0, 1);  // not existing, key frame, shown, no error resilience
  b.bits(0x498342, 24);  // sync code
  b.bits(1, 3).bits(0, 1);  // colour space BT.601, studio range
  b.bits(w - 1, 16).bits(h - 1, 16).bits(0, 1);
  b.bits(1, 1).bits(0, 1).bits(0, 2);  // refresh context, not parallel, context 0
  b.bits(10, 6).bits(0, 3).bits(0, 1);  // loop filter
  b.bits(60, 8).bits(0, 1).bits(0, 1).bits(0, 1);  // quantisation
  b.bits(0, 1);  // no segmentation
  b.bits(0, 1);  // tile columns stay at the minimum
  b.bits(0, 1);  // one tile row
  b.bits(100, 16);  // compressed header size
  return b.raw() + std::string(120, '\x55');
}

// The picture size is counted in 16-pixel macroblocks minus one: ue(19) is 20 x 16 = 320 and
// ue(14) is 15 x 16 = 240. No cropping follows, so these are the final numbers. SPS640 differs
// only in these two values, which leaves profile and level the same.
std::string SPS320() {
  BitWriter w;
  w.bits(66, 8).bits(0xc0, 8).bits(30, 8).ue(0).ue(0).ue(0).ue(2).ue(1).bits(0, 1);
  w.ue(19).ue(14).bits(1, 1).bits(1, 1).bits(0, 1).bits(0, 1);
  return w.nal(0x67);
}
std::string SPS640() {
  BitWriter w;
  w.bits(66, 8).bits(0xc0, 8).bits(30, 8).ue(0).ue(0).ue(0).ue(2).ue(1).bits(0, 1);
  w.ue(39).ue(29).bits(1, 1).bits(1, 1).bits(0, 1).bits(0, 1);
  return w.nal(0x67);
}
const std::string kPPS = H("68 ce 3c 80");
const std::string kSC = H("00 00 00 01");
// Without arguments this is a bare IDR slice (NAL type 5), a keyframe that depends on parameter
// sets sent earlier.
std::string IDR(const std::string& sps = "", const std::string& pps = "") {
  std::string au;
  if (!sps.empty()) au += kSC + sps;
  if (!pps.empty()) au += kSC + pps;
  return au + kSC + H("65 88 84 21 a0");
}
std::string Slice() { return kSC + H("41 9a 02 11"); }

struct Msg {
  bool binary;
  std::string data;
  // Text messages.
  json::Value js() const { return json::Value::parse(data); }
  // Names a message by its kind: the t member of a text message, or bin plus the first byte, which
  // is the frame type. In these tests bin3 is a raw frame, bin4 an init segment and bin5 a media
  // segment.
  std::string t() const { return binary ? "bin" + std::to_string(data[0]) : js()["t"].get<std::string>(); }
};

// The callbacks capture this, so a Harness must stay where it was built. r is the last member and
// is therefore destroyed first, while the clock it was given still exists.
struct Harness {
  kx::testing::FakeClock clock;
  std::vector<Msg> sent;
  int plis = 0;
  int failAt = -1;  // index among sends that fails (and every later one while failAll)
  bool failAll = false;
  int sends = 0;
  std::uint32_t ts = 0;
  std::unique_ptr<videoRecv> r;

  explicit Harness(const std::string& codec, const std::string& sink = "pc1/t1") {
    r = std::make_unique<videoRecv>(
        [this](bool bin, std::string d) {
          // sends counts attempts, failed ones included, while sent holds successes only, so the
          // two drift apart after a failure; failAt is compared with the attempt number.
          const int i = sends++;
          if (failAll || i == failAt) return false;
          sent.push_back({bin, std::move(d)});
          return true;
        },
        sink, codec, [this] { ++plis; }, clock);
  }
  // One frame 33 ms after the previous one (RTP step 3000).
  void feed(const std::string& f, std::uint32_t step = 3000) {
    clock.Advance(33ms);
    // ts wraps at 32 bits as RTP timestamps do. 3000 ticks of the 90 kHz clock are 33 ms after
    // rounding down, which matches the clock step above.
    ts += step;
    r->onSample({f, ts});
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& m : sent) out.push_back(m.t());
    return out;
  }
  hubFrame frame(size_t i) const {
    auto f = parseFrame(sent.at(i).data);
    EXPECT_TRUE(f);
    return *f;
  }
  std::string payload(size_t i) const {
    auto f = frame(i);
    return std::string(reinterpret_cast<const char*>(f.payload.data()), f.payload.size());
  }
};

using Types = std::vector<std::string>;

TEST(VideoRecv, CodecFromMime) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"video/VP8", "vp8"}, {"video/vp9", "vp9"}, {"Video/H264", "h264"}, {"video/AV1", "av1"},
               {"audio/opus", "opus"}, {"video/x-weird/thing", "x-weird/thing"}, {"H265", "h265"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(codecFromMime(c.in), c.want) << c.in;
}

// An H.264 frame counts as a keyframe by its IDR slice alone, so a missing or unreadable SPS gives
// size 0 x 0 but still a keyframe. A VP8 key frame cut to 9 bytes lacks part of its height and is
// not taken as one. VP8 sizes hold 14 bits, so 0xc000 | 320 reads as 320.
TEST(VideoRecv, FrameInfo) {
  struct Case {
    const char* name;
    std::string codec, frame;
    bool key;
    int w, h;
  } cases[] = {
      {"vp8 key", "vp8", VP8Key(640, 480), true, 640, 480},
      {"vp8 key keeps 14 bits of size", "vp8", VP8Key(0xc000 | 320, 0x4000 | 240), true, 320, 240},
      {"vp8 delta", "vp8", VP8Delta(), false, 0, 0},
      {"vp8 key too short", "vp8", VP8Key(640, 480).substr(0, 9), false, 0, 0},
      {"vp8 without start code", "vp8", "\x10" + std::string(12, '\0'), false, 0, 0},
      {"vp9 key", "vp9", VP9Key(320, 180), true, 320, 180},
      {"vp9 garbage", "vp9", std::string(20, '\xff'), false, 0, 0},
      {"vp9 empty", "vp9", "", false, 0, 0},
      {"h264 idr with sps", "h264", IDR(SPS320(), kPPS), true, 320, 240},
      {"h264 idr without sps", "h264", IDR(), true, 0, 0},
      {"h264 slice", "h264", Slice(), false, 0, 0},
      {"h264 idr with broken sps", "h264", IDR(SPS320().substr(0, 5), kPPS), true, 0, 0},
      {"h264 sps of 3 bytes counts as none", "h264", IDR(H("67 42 c0"), kPPS), true, 0, 0},
      {"other codec", "av1", VP8Key(640, 480), false, 0, 0},
  };
  for (const auto& c : cases) {
    const auto fi = frameInfo(c.codec, c.frame);
    EXPECT_EQ(fi.keyframe, c.key) << c.name;
    EXPECT_EQ(fi.fmt.codec, c.codec) << c.name;
    EXPECT_EQ(fi.fmt.width, c.w) << c.name;
    EXPECT_EQ(fi.fmt.height, c.h) << c.name;
  }
  EXPECT_EQ(frameInfo("h264", IDR(H("67 42 c0"), kPPS)).fmt.sps, "");
  EXPECT_EQ(frameInfo("h264", IDR(SPS320(), kPPS)).fmt.pps, kPPS);
}

// The H.264 codec string is "avc1." plus the second to fourth SPS bytes in hex: 67 64 00 1f gives
// 64001f. For av1 the MIME type is empty and the codec string is just the name.
TEST(VideoRecv, FormatStrings) {
  struct Case {
    videoFormat f;
    const char* mime;
    const char* cs;
  } cases[] = {
      {{.codec = "vp8"}, "video/webm; codecs=\"vp8\"", "vp8"},
      {{.codec = "vp9"}, "video/webm; codecs=\"vp9\"", "vp09.00.10.08"},
      {{.codec = "h264", .sps = H("67 64 00 1f")}, "video/mp4; codecs=\"avc1.64001f\"", "avc1.64001f"},
      {{.codec = "av1"}, "", "av1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.f.mime(), c.mime) << c.f.codec;
    EXPECT_EQ(c.f.codecString(), c.cs) << c.f.codec;
  }
}

TEST(VideoRecv, NothingBeforeSubscription) {
  Harness h("vp8");
  h.feed(VP8Key(320, 240));
  for (int i = 0; i < 40; ++i) h.feed(VP8Delta());
  EXPECT_TRUE(h.sent.empty());
  EXPECT_EQ(h.plis, 0);
  // Frames are counted without a subscriber, but no format is taken, so the width stays 0. The
  // rate is that of the last closed window, 32 frames over 1.023 s or about 31.3, and the nine
  // frames after it have not closed another.
  const auto st = h.r->stats();
  EXPECT_EQ(st.frames, 41u);
  EXPECT_EQ(st.keyframes, 1u);
  // The first window closed at the 32nd frame, 31 x 33 ms after the first.
  EXPECT_NEAR(st.fps, 32 / 1.023, 1e-9);
  EXPECT_EQ(st.mode, "");
  EXPECT_EQ(st.codec, "vp8");
  EXPECT_EQ(st.width, 0);
}

TEST(VideoRecv, MSEWaitsForKeyframeThenAnnouncesInitAndCluster) {
  Harness h("vp8");
  h.r->subscribed("mse");
  EXPECT_EQ(h.plis, 1);  // forced on subscription
  // Delta frames are held back; own requests at most every 500 ms.
  for (int i = 0; i < 30; ++i) h.feed(VP8Delta());  // 990 ms
  EXPECT_TRUE(h.sent.empty());
  EXPECT_EQ(h.plis, 2);  // at 495+33 = 528 ms
  h.feed(VP8Delta());
  h.feed(VP8Delta());  // 1056 ms: 528 ms since the last
  EXPECT_EQ(h.plis, 3);
  h.feed(VP8Key(320, 240));
  ASSERT_EQ(h.types(), (Types{"video_fmt", "bin4", "bin5"}));
  const auto fmt = h.sent[0].js();
  EXPECT_EQ(fmt["id"], "pc1/t1");
  EXPECT_EQ(fmt["gen"], 1);
  EXPECT_EQ(fmt["codec"], "vp8");
  EXPECT_EQ(fmt["codec_string"], "vp8");
  EXPECT_EQ(fmt["width"], 320);
  EXPECT_EQ(fmt["height"], 240);
  EXPECT_EQ(fmt["mode"], "mse");
  EXPECT_EQ(fmt["mime"], "video/webm; codecs=\"vp8\"");
  EXPECT_EQ(h.payload(1), webmInit("V_VP8", 320, 240));
  EXPECT_EQ(h.frame(1).id, "pc1/t1");
  EXPECT_EQ(h.frame(2).flags, 1);
  // The timeline starts at 0 with the first delivered keyframe; the 32 deltas held back before it
  // took 1056 ms and count for nothing.
  EXPECT_EQ(h.frame(2).u32, 0u);
  EXPECT_EQ(h.payload(2), webmCluster(0, 33, true, VP8Key(320, 240)));
  h.feed(VP8Delta());
  ASSERT_EQ(h.sent.size(), 4u);
  EXPECT_EQ(h.frame(3).flags, 0);
  EXPECT_EQ(h.frame(3).u32, 33u);
  EXPECT_EQ(h.payload(3), webmCluster(33, 33, false, VP8Delta()));
  EXPECT_EQ(h.r->stats().mode, "mse");
  EXPECT_EQ(h.r->stats().width, 320);
}

// A step becomes milliseconds by integer division by 90, and 1 to 200 ms is accepted: 18000 / 90 =
// 200 counts, while 18090 / 90 = 201 and 89 / 90 = 0 keep the previous 33. Message 0 is the
// announcement and message 1 the keyframe at 0, so the tested step shows as the distance between
// messages 2 and 3.
TEST(VideoRecv, DurationFromRTPSteps) {
  struct Case {
    const char* name;
    std::uint32_t step;
    std::uint32_t wantDur;  // duration in effect after the step
  } cases[] = {
      {"3000 ticks", 3000, 33}, {"18000 ticks (200 ms)", 18000, 200}, {"18090 ticks (201 ms) kept", 18090, 33},
      {"0 kept", 0, 33},        {"90 ticks (1 ms)", 90, 1},           {"89 ticks (0 ms) kept", 89, 33},
      {"wrapping step", 3000, 33},
  };
  for (const auto& c : cases) {
    Harness h("vp8");
    if (std::string(c.name) == "wrapping step") h.ts = 0xffffffffu - 1000;
    h.r->subscribed("frames");
    h.feed(VP8Key(320, 240));
    h.feed(VP8Delta(), 3000);    // second delivered frame at 33
    h.feed(VP8Delta(), c.step);  // the step sets (or keeps) its own duration
    h.feed(VP8Delta(), 3000);
    ASSERT_EQ(h.sent.size(), 5u) << c.name;
    EXPECT_EQ(h.frame(2).u32, 33u) << c.name;
    EXPECT_EQ(h.frame(3).u32, 33u + c.wantDur) << c.name;
    EXPECT_EQ(h.frame(4).u32, 66u + c.wantDur) << c.name;
  }
}

TEST(VideoRecv, FormatChangeAnnouncesAgainAndTimelineContinues) {
  Harness h("vp8");
  h.r->subscribed("mse");
  h.feed(VP8Key(320, 240));
  h.feed(VP8Delta());
  h.feed(VP8Key(320, 240));  // same format: no new announcement
  EXPECT_EQ(h.types(), (Types{"video_fmt", "bin4", "bin5", "bin5", "bin5"}));
  h.feed(VP8Key(640, 360));
  ASSERT_EQ(h.types(), (Types{"video_fmt", "bin4", "bin5", "bin5", "bin5", "video_fmt", "bin4", "bin5"}));
  EXPECT_EQ(h.sent[5].js()["gen"], 2);
  EXPECT_EQ(h.sent[5].js()["width"], 640);
  EXPECT_EQ(h.payload(6), webmInit("V_VP8", 640, 360));
  // This is the fourth delivered frame, after 0, 33 and 66. A new format raises gen but does not
  // restart the time.
  EXPECT_EQ(h.frame(7).u32, 99u);
  EXPECT_EQ(h.r->stats().width, 640);
}

TEST(VideoRecv, Resubscription) {
  Harness h("vp8");
  h.r->subscribed("mse");
  h.feed(VP8Key(320, 240));
  ASSERT_EQ(h.sent.size(), 3u);
  // Same mode: the format stays announced, a keyframe is still asked for.
  h.clock.Advance(200ms);
  h.r->subscribed("mse");
  // Only 233 ms have passed since the first request: one made by subscribing is not bound by the
  // 500 ms spacing of the receiver's own requests.
  EXPECT_EQ(h.plis, 2);
  h.feed(VP8Delta());
  EXPECT_EQ(h.types().back(), "bin5");
  // Another mode: announced again with the next gen on the next keyframe.
  h.clock.Advance(200ms);
  h.r->subscribed("frames");
  EXPECT_EQ(h.plis, 3);
  const size_t before = h.sent.size();
  h.feed(VP8Delta());
  // A new mode closes the gate, so the delta waits although codec and size are as before. The
  // keyframe then brings two messages and not three, as frames mode has no init segment.
  EXPECT_EQ(h.sent.size(), before);
  h.feed(VP8Key(320, 240));
  ASSERT_EQ(h.sent.size(), before + 2);
  EXPECT_EQ(h.sent[before].js()["gen"], 2);
  EXPECT_EQ(h.sent[before].js()["mode"], "frames");
  EXPECT_FALSE(h.sent[before].js().contains("mime"));
  EXPECT_EQ(h.frame(before + 1).type, kFrameVideo);
  EXPECT_EQ(h.payload(before + 1), VP8Key(320, 240));
  // Unsubscribed: nothing more, no request.
  h.r->unsubscribed();
  const int plis = h.plis;
  h.feed(VP8Key(320, 240));
  h.feed(VP8Delta());
  EXPECT_EQ(h.sent.size(), before + 2);
  EXPECT_EQ(h.plis, plis);
  EXPECT_EQ(h.r->stats().mode, "");
}

TEST(VideoRecv, PageKeyframeRequestsAreRateLimited) {
  struct Case {
    std::chrono::milliseconds gap;
    int want;
  } cases[] = {{50ms, 1}, {99ms, 1}, {100ms, 2}, {150ms, 2}};
  for (const auto& c : cases) {
    Harness h("vp8");
    h.r->keyframeRequest();
    h.clock.Advance(c.gap);
    h.r->keyframeRequest();
    EXPECT_EQ(h.plis, c.want) << c.gap.count();
  }
}

TEST(VideoRecv, FramesModeH264PutsParameterSetsInFront) {
  Harness h("h264");
  h.r->subscribed("frames");
  h.feed(IDR(SPS320(), kPPS));
  ASSERT_EQ(h.types(), (Types{"video_fmt", "bin3"}));
  EXPECT_EQ(h.sent[0].js()["codec_string"], avcCodecString(SPS320()));
  EXPECT_EQ(h.sent[0].js()["width"], 320);
  EXPECT_EQ(h.payload(1), IDR(SPS320(), kPPS));  // already complete: as it came
  h.feed(Slice());
  h.feed(IDR());
  ASSERT_EQ(h.sent.size(), 4u);
  EXPECT_EQ(h.payload(2), Slice());
  // A bare IDR gets the remembered SPS and PPS in front, each with its start code, so that a
  // decoder can start from this frame alone. The plain slice before it goes out unchanged.
  EXPECT_EQ(Hex(h.payload(3)), Hex(kSC + SPS320() + kSC + kPPS + IDR()));
  EXPECT_EQ(h.frame(3).flags, 1);
  EXPECT_EQ(h.frame(3).u32, 66u);
}

TEST(VideoRecv, MSEH264UsesFragmentedMP4) {
  Harness h("h264");
  h.r->subscribed("mse");
  h.feed(IDR(SPS320(), kPPS));
  ASSERT_EQ(h.types(), (Types{"video_fmt", "bin4", "bin5"}));
  EXPECT_EQ(h.sent[0].js()["mime"], "video/mp4; codecs=\"" + avcCodecString(SPS320()) + "\"");
  EXPECT_EQ(h.payload(1), fmp4Init(SPS320(), kPPS, 320, 240));
  EXPECT_EQ(h.payload(2), fmp4Segment(1, 0, 33, true, toAVCC(IDR(SPS320(), kPPS))));
  h.feed(Slice());
  EXPECT_EQ(h.payload(3), fmp4Segment(2, 33, 33, false, toAVCC(Slice())));
  // A keyframe with a new SPS changes the format.
  h.feed(IDR(SPS640(), kPPS));
  ASSERT_EQ(h.types().size(), 7u);
  EXPECT_EQ(h.sent[4].js()["gen"], 2);
  EXPECT_EQ(h.sent[4].js()["width"], 640);
  EXPECT_EQ(h.payload(5), fmp4Init(SPS640(), kPPS, 640, 480));
  // The sequence number runs on over the format change (1, 2, 3), and so does the time. Both SPS
  // have the same profile and level, so the codec string alone would not show the change.
  EXPECT_EQ(h.payload(6), fmp4Segment(3, 66, 33, true, toAVCC(IDR(SPS640(), kPPS))));
}

TEST(VideoRecv, H264KeyframeWithoutUsableParameterSetsIsHeldBack) {
  struct Case {
    const char* name;
    std::string first;
  } cases[] = {
      {"no sets at all", IDR()},
      {"sps without pps", IDR(SPS320())},
      {"sps of 3 bytes", IDR(H("67 42 c0"), kPPS)},
  };
  for (const auto& c : cases) {
    Harness h("h264");
    h.r->subscribed("mse");
    // Moves past the 500 ms limit, so that the held-back keyframe can ask for another at once: one
    // request from subscribing plus this one makes 2.
    h.clock.Advance(1s);
    h.feed(c.first);
    EXPECT_TRUE(h.sent.empty()) << c.name;
    EXPECT_EQ(h.plis, 2) << c.name;
    h.feed(Slice());  // still waiting
    EXPECT_TRUE(h.sent.empty()) << c.name;
    h.feed(IDR(SPS320(), kPPS));
    EXPECT_EQ(h.types(), (Types{"video_fmt", "bin4", "bin5"})) << c.name;
  }
  // With a known format, a keyframe whose SPS does not parse keeps the size.
  Harness h("h264");
  h.r->subscribed("mse");
  h.feed(IDR(SPS320(), kPPS));
  h.feed(IDR(H("67 42 c0"), kPPS));
  EXPECT_EQ(h.types(), (Types{"video_fmt", "bin4", "bin5", "bin5"}));
  EXPECT_EQ(h.r->stats().width, 320);
}

TEST(VideoRecv, FailedSendDropsAndClosesTheGate) {
  Harness h("vp8");
  h.r->subscribed("mse");
  h.feed(VP8Key(320, 240));
  h.feed(VP8Delta());
  ASSERT_EQ(h.sent.size(), 4u);
  h.clock.Advance(1s);
  h.failAt = h.sends;  // the next payload
  h.feed(VP8Delta());
  EXPECT_EQ(h.r->stats().dropped, 1u);
  EXPECT_EQ(h.plis, 2);
  h.feed(VP8Delta());
  h.feed(VP8Delta());
  EXPECT_EQ(h.sent.size(), 4u);
  h.feed(VP8Key(320, 240));
  ASSERT_EQ(h.sent.size(), 5u);  // format already announced
  EXPECT_EQ(h.frame(4).flags, 1);
  // Held-back frames do not move the timeline.
  EXPECT_EQ(h.frame(4).u32, 99u);
}

TEST(VideoRecv, VP9AnnouncesItsFixedCodecString) {
  Harness h("vp9");
  h.r->subscribed("mse");
  h.feed(VP9Key(320, 180));
  ASSERT_EQ(h.types(), (Types{"video_fmt", "bin4", "bin5"}));
  EXPECT_EQ(h.sent[0].js()["codec_string"], "vp09.00.10.08");
  EXPECT_EQ(h.sent[0].js()["mime"], "video/webm; codecs=\"vp9\"");
  EXPECT_EQ(h.payload(1), webmInit("V_VP9", 320, 180));
}

TEST(VideoRecv, UnsupportedCodecIsOnlyDrained) {
  Harness h("av1");
  EXPECT_FALSE(h.r->supported());
  h.r->subscribed("mse");
  for (int i = 0; i < 5; ++i) h.feed(VP8Key(320, 240));
  // For an unsupported codec even end sends nothing, whereas a supported one sends its end message
  // without a subscription.
  h.r->end();
  EXPECT_TRUE(h.sent.empty());
  EXPECT_EQ(h.r->stats().frames, 0u);
}

TEST(VideoRecv, EndTellsThePage) {
  Harness h("h264");
  h.r->end();
  ASSERT_EQ(h.sent.size(), 1u);
  EXPECT_EQ(h.sent[0].data, R"({"t":"end","id":"pc1/t1"})");
}

TEST(VideoRecv, OtherModesGetAnnouncementsOnlyButMoveTheTimeline) {
  Harness h("vp8");
  h.r->subscribed("pcm");
  h.feed(VP8Key(320, 240));
  h.feed(VP8Delta());
  h.feed(VP8Delta());
  ASSERT_EQ(h.types(), (Types{"video_fmt"}));
  EXPECT_EQ(h.sent[0].js()["mode"], "pcm");
  EXPECT_FALSE(h.sent[0].js().contains("mime"));
  h.clock.Advance(1s);
  h.r->subscribed("frames");
  h.feed(VP8Key(320, 240));
  ASSERT_EQ(h.types(), (Types{"video_fmt", "video_fmt", "bin3"}));
  // Three frames went by in pcm mode at 0, 33 and 66 without a payload being sent. The extra
  // second on the clock adds nothing, since the timeline reads RTP steps.
  EXPECT_EQ(h.frame(2).u32, 99u);
}

TEST(VideoRecv, RunningMSEStreamAsksForAKeyframeEvery20Seconds) {
  Harness h("vp8");
  h.r->subscribed("mse");
  h.feed(VP8Key(320, 240));
  const int afterKey = h.plis;
  // 20 s of delta frames: one request once 20 s have passed since the key.
  for (int i = 0; i < 606; ++i) h.feed(VP8Delta());  // 19.998 s
  EXPECT_EQ(h.plis, afterKey);
  h.feed(VP8Delta());
  EXPECT_EQ(h.plis, afterKey + 1);
  h.feed(VP8Delta());  // within 500 ms of the last request
  EXPECT_EQ(h.plis, afterKey + 1);
  // In "frames" mode there is no such refresh.
  Harness f("vp8");
  f.r->subscribed("frames");
  f.feed(VP8Key(320, 240));
  for (int i = 0; i < 700; ++i) f.feed(VP8Delta());
  EXPECT_EQ(f.plis, 1);
}

TEST(VideoRecv, LongSinkIDsAreCutInFrames) {
  Harness h("vp8", std::string(300, 'x'));
  h.r->subscribed("frames");
  h.feed(VP8Key(320, 240));
  ASSERT_EQ(h.sent.size(), 2u);
  EXPECT_EQ(h.frame(1).id, std::string(255, 'x'));
  EXPECT_EQ(h.payload(1), VP8Key(320, 240));
}

TEST(VideoRecv, StatsMembers) {
  Harness h("vp8");
  h.feed(VP8Key(320, 240));
  // framesReceived starts at 999 to show that an existing member is overwritten, while one such as
  // type stays. Without a mode the implementation name ends in idle.
  json::Value idle = {{"type", "inbound-rtp"}, {"kind", "video"}, {"framesReceived", 999}};
  setVideoStatsMembers(idle, h.r->stats());
  EXPECT_EQ(idle["decoderImplementation"], "kxbridge/idle");
  EXPECT_EQ(idle["framesReceived"], 1);
  EXPECT_EQ(idle["frameWidth"], 0);
  EXPECT_EQ(idle["type"], "inbound-rtp");

  h.r->subscribed("mse");
  h.feed(VP8Key(320, 240));
  h.failAll = true;
  h.feed(VP8Delta());
  json::Value live = json::Value::object();
  setVideoStatsMembers(live, h.r->stats());
  // Comparing whole objects also rules out extra members. The three frames span less than 100 ms,
  // so no rate window has closed and the rate is 0.0. The delta that failed to send counts both as
  // received and as dropped.
  EXPECT_EQ(live, (json::Value{{"framesPerSecond", 0.0}, {"frameWidth", 320}, {"frameHeight", 240},
                                {"framesReceived", 3}, {"keyFramesDecoded", 2}, {"framesDropped", 1},
                                {"decoderImplementation", "kxbridge/mse"}}));

  // In a report: only inbound video streams of a known SSRC change.
  const std::map<std::uint32_t, videoStats> bySSRC = {{1234, h.r->stats()}};
  // Type, kind and SSRC must all match, and a missing ssrc counts as unknown; otherwise the call
  // gives false and no decoderImplementation is added.
  struct Case {
    json::Value obj;
    bool applied;
  } cases[] = {
      {{{"type", "inbound-rtp"}, {"kind", "video"}, {"ssrc", 1234}}, true},
      {{{"type", "inbound-rtp"}, {"kind", "video"}, {"ssrc", 99}}, false},
      {{{"type", "inbound-rtp"}, {"kind", "audio"}, {"ssrc", 1234}}, false},
      {{{"type", "outbound-rtp"}, {"kind", "video"}, {"ssrc", 1234}}, false},
      {{{"type", "inbound-rtp"}, {"kind", "video"}}, false},
  };
  for (auto& c : cases) {
    const json::Value before = c.obj;
    EXPECT_EQ(applyVideoStats(c.obj, bySSRC), c.applied) << before.dump();
    EXPECT_EQ(c.obj.contains("decoderImplementation"), c.applied) << before.dump();
  }
}

}  // namespace
}  // namespace kx::rtcbridge
