/*
 * Checks audio in both directions between the page's PCM and Opus packets. On the way out,
 * audioRegistry keeps one source per track name; pushed frames of 960 samples are encoded once and
 * handed to the sink of each sender of that track, and releasing the last sender ends the source.
 * On the way in, audioRecv pulls packets from a feed until it fails, repairs small gaps in the
 * sequence numbers and emits PCM frames while the page is subscribed. The remaining tests cover
 * the helpers for loudness and packet duration.
 */
#include "backend/rtcbridge/audio.h"

#include <cmath>
#include <deque>

#include <gtest/gtest.h>

namespace kx::rtcbridge {
namespace {

namespace opus = stream::opus;

// A sine of n samples at 48 kHz, so 960 samples are 20 ms. amp is the peak and must stay within
// the 16-bit range, because the cast does not clamp.
std::vector<std::int16_t> tone(int n, double hz, double amp = 8000) {
  std::vector<std::int16_t> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<std::int16_t>(amp * std::sin(2 * M_PI * hz * i / 48000));
  return v;
}

TEST(RtcBridgeAudio, Level) {
  std::vector<std::int16_t> square(960);
  // Ten samples low, ten high, using both extremes: the rms is practically full scale, which gives
  // level 0.
  for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 10) % 2 ? 32767 : -32768;
  // rms of exactly 10^-3: 60 dB down.
  std::vector<std::int16_t> at60(960, 0);
  for (auto& s : at60) s = 33;  // 33/32768 is 59.94 dB down → 60
  struct Case {
    std::string name;
    std::vector<std::int16_t> pcm;
    int want;
  };
  // The level is the distance below full scale in whole decibels. For samples of 1, 20 * log10(1 /
  // 32768) is -90.3, hence 90. Silence has no logarithm and gets the fixed value 127, as does an
  // empty span.
  const Case cases[] = {
      {"empty", {}, 127},
      {"zeros", std::vector<std::int16_t>(960, 0), 127},
      {"full-scale square", square, 0},
      {"about -60 dBov", at60, 60},
      {"one lsb", std::vector<std::int16_t>(960, 1), 90},
  };
  for (const auto& c : cases) EXPECT_EQ(audioLevel(c.pcm), c.want) << c.name;
}

TEST(RtcBridgeAudio, PacketSamples) {
  struct Case {
    std::vector<std::uint8_t> packet;
    int want;
  };
  // The config sits in the top five bits of the first byte and the frame count code in the lowest
  // two. 0x19 is config 3 with code 1: two frames of 2880 samples, 5760 in all. Packets that are
  // empty, cut short or out of range count as 960, so a caller gets a usable duration even then.
  const Case cases[] = {
      {{}, 960},
      {{0xFC}, 960},          // config 31 (CELT FB 20 ms), code 0
      {{0x03, 0x3F}, 960},    // config 0, 63 frames of 10 ms: out of range
      {{0x03, 0x02}, 960},    // config 0 (10 ms) × 2
      {{0x03}, 960},          // code 3 without its count byte
      {{0x08}, 960},          // config 1: 20 ms
      {{0x18}, 2880},         // config 3: 60 ms
      {{0x19}, 5760},         // 60 ms, code 1: two frames
      {{0x60}, 480},          // config 12: hybrid 10 ms
      {{0x68}, 960},          // config 13: hybrid 20 ms
      {{0x80}, 120},          // config 16: CELT 2.5 ms
      {{0x83, 0x05}, 600},    // 2.5 ms × 5
      {{0x03, 0x00}, 960},    // zero frames
  };
  // The packet's first byte labels a failure; the empty packet has none and is shown as -1.
  for (const auto& c : cases) EXPECT_EQ(opusPacketSamples(c.packet), c.want) << int(c.packet.empty() ? -1 : c.packet[0]);
}

TEST(RtcBridgeAudio, CapsGiveTheSourceBitrate) {
  struct Case {
    std::string name;
    std::vector<std::pair<int, int>> caps;  // per track: local, remote
    int want;
  };
  // A cap of 0 means no cap. Each track takes the smaller of its set caps, the source takes the
  // smallest over its tracks, and the result is held between 6000 and 128000. {40000, 0} and {0,
  // 24000} give 24000. A track without caps does not pull in the default of 32000, which applies
  // only when no track has one.
  const Case cases[] = {
      {"none", {{0, 0}}, 32000},
      {"remote below local", {{20000, 16000}}, 16000},
      {"remote above local", {{20000, 64000}}, 20000},
      {"remote only, above the ceiling", {{0, 200000}}, 128000},
      {"below the floor", {{5000, 0}}, 6000},
      {"two tracks: smallest wins", {{40000, 0}, {0, 24000}}, 24000},
      {"two tracks, one without a cap", {{0, 0}, {50000, 0}}, 50000},
  };
  for (const auto& c : cases) {
    audioRegistry reg(nullptr);
    std::vector<std::shared_ptr<senderTrack>> ts;
    for (auto [local, remote] : c.caps) {
      auto t = reg.newSender("mic", "s");
      t->setMaxBitrate(local);
      t->setRemoteMax(remote);
      ts.push_back(t);
    }
    EXPECT_EQ(reg.source("mic")->bitrate(), c.want) << c.name;
    // A released track's cap no longer counts.
    reg.release(ts.back());
    // With a single track the release above was the last one, so the source must be gone. With
    // two, the other sender still keeps it.
    if (ts.size() == 1) {
      EXPECT_EQ(reg.source("mic"), nullptr);
    }
    // A source and its senders hold each other until released.
    for (const auto& t : ts) reg.release(t);
  }
}

TEST(RtcBridgeAudio, OneEncodePerFrameForEverySender) {
  audioRegistry reg(nullptr);
  // Two peers' senders of the same page track, and one of another track.
  auto a = reg.newSender("mic", "stream");
  auto b = reg.newSender("mic", "");
  auto other = reg.newSender("other", "x");
  EXPECT_EQ(a->msid(), "stream mic");
  // An empty stream id is written as "-", so the msid keeps its two fields.
  EXPECT_EQ(b->msid(), "- mic");
  std::vector<std::vector<std::uint8_t>> gotA, gotB;
  std::vector<std::uint32_t> counters;
  a->setSink([&](const audioFrame& f) {
    gotA.emplace_back(f.packet.begin(), f.packet.end());
    counters.push_back(f.counter);
  });
  b->setSink([&](const audioFrame& f) { gotB.emplace_back(f.packet.begin(), f.packet.end()); });
  auto pcm = tone(960 * 5, 440);
  for (int i = 0; i < 5; ++i) reg.push("mic", std::span(pcm).subspan(static_cast<size_t>(i) * 960, 960), false);
  reg.push("nobody", pcm, false);                         // no source: dropped
  reg.push("mic", std::span(pcm).first(959), false);      // short: dropped
  // Five frames for two senders make five encodes, not ten, and pushes to "mic" leave the source
  // of "other" untouched.
  EXPECT_EQ(reg.source("mic")->encodes(), 5u);
  EXPECT_EQ(reg.source("other")->encodes(), 0u);
  EXPECT_EQ(gotA, gotB);
  // Counters start at 1 and advance once per encoded frame; the dropped pushes use up no number.
  EXPECT_EQ(counters, (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(reg.source("mic")->packetFor(5), gotA.back());
  // Released senders get nothing more; the last release ends the source.
  reg.release(a);
  // The repeat is deliberate: if it counted as another release, the source would end while b still
  // uses it, and b would miss the sixth frame.
  reg.release(a);
  reg.push("mic", std::span(pcm).first(960), false);
  EXPECT_EQ(gotA.size(), 5u);
  EXPECT_EQ(gotB.size(), 6u);
  reg.release(b);
  EXPECT_EQ(reg.source("mic"), nullptr);
  reg.release(other);
}

TEST(RtcBridgeAudio, MutedFrameIsEncodedSilence) {
  audioRegistry reg(nullptr);
  auto t = reg.newSender("mic", "s");
  // A source and its senders hold each other until released.
  struct releaser {
    audioRegistry& reg;
    std::shared_ptr<senderTrack> t;
    // Releases in the destructor, so a failed ASSERT that leaves the test early cannot keep the
    // source and its sender alive.
    ~releaser() { reg.release(t); }
  } rel{reg, t};
  std::vector<audioFrame> frames;
  std::vector<std::vector<std::uint8_t>> packets;
  t->setSink([&](const audioFrame& f) {
    frames.push_back(f);
    packets.emplace_back(f.packet.begin(), f.packet.end());
  });
  auto loud = tone(960, 440, 20000);
  for (int i = 0; i < 3; ++i) reg.push("mic", loud, true);
  reg.push("mic", loud, false);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].level, 127);
  EXPECT_TRUE(frames[0].muted);
  // A sine with peak 20000 has an rms near 14142, about 7 dB below full scale, so 20 leaves a wide
  // margin.
  EXPECT_LT(frames[3].level, 20);
  EXPECT_FALSE(frames[3].muted);
  auto dec = opus::NewDecoder(48000, 1);
  ASSERT_TRUE(dec);
  // Room for 120 ms at 48 kHz, the longest duration an Opus packet can have.
  std::vector<std::int16_t> out(5760);
  // The muted frames decode to silence: the loud samples never reached
  // the encoder.
  int peak = 0;
  for (int f = 0; f < 3; ++f) {
    auto n = (*dec)->Decode(packets[static_cast<size_t>(f)], out);
    ASSERT_TRUE(n);
    for (int i = 0; i < *n; ++i) peak = std::max(peak, std::abs(int(out[static_cast<size_t>(i)])));
  }
  EXPECT_LT(peak, 50);
  // Decoded last and with the same decoder, since Opus carries state from packet to packet.
  auto n = (*dec)->Decode(packets[3], out);
  ASSERT_TRUE(n);
  int loudPeak = 0;
  for (int i = 0; i < *n; ++i) loudPeak = std::max(loudPeak, std::abs(int(out[static_cast<size_t>(i)])));
  EXPECT_GT(loudPeak, 1000);
}

// A packet source for audioRecv::run. It hands packets out in order and then fails, which is what
// makes run return.
struct feed {
  std::deque<rtpAudio> packets;
  Result<rtpAudio> operator()() {
    if (packets.empty()) return Fail(Error("EOF"));
    auto p = std::move(packets.front());
    packets.pop_front();
    return p;
  }
};

// Encodes n frames of 20 ms. For stereo each mono sample is repeated per channel, giving
// interleaved data, so frame i starts at i * 960 * channels while Encode still gets 960 samples
// per channel. In-band FEC is on with an expected loss of 20 percent, so that a packet can carry a
// copy of the one before it.
std::vector<std::vector<std::uint8_t>> encodeFrames(int n, int channels) {
  auto enc = opus::NewEncoder(48000, channels, opus::kAppVoIP);
  EXPECT_TRUE(enc);
  (void)(*enc)->SetInbandFEC(true);
  (void)(*enc)->SetPacketLoss(20);
  std::vector<std::vector<std::uint8_t>> out;
  auto mono = tone(960 * n, 440);
  std::vector<std::int16_t> pcm;
  for (auto s : mono)
    for (int c = 0; c < channels; ++c) pcm.push_back(s);
  for (int i = 0; i < n; ++i) {
    auto p = (*enc)->Encode(std::span(pcm).subspan(static_cast<size_t>(i * 960 * channels)), 960);
    out.emplace_back(p->begin(), p->end());
  }
  return out;
}

TEST(RtcBridgeAudio, ReceiveGapsDuplicatesAndLatePackets) {
  auto pkts = encodeFrames(30, 1);
  struct Case {
    std::string name;
    std::vector<std::uint16_t> seqs;
    int frames;
  };
  // In {10, 11, 14} packets 12 and 13 are lost: 12 is concealed, 13 is recovered from the FEC data
  // in 14, and with the three received ones that makes 5 frames. After the jump from 11 to 20
  // nothing is filled in. In {10, 12, 11} the gap was already filled when 11 arrives, so it is
  // dropped. The step from 65535 to 0 is no gap.
  const Case cases[] = {
      {"two lost: one concealment, one FEC", {10, 11, 14}, 5},
      {"nine lost: none", {10, 11, 20}, 3},
      {"repeat dropped", {10, 11, 11}, 2},
      {"late dropped", {10, 12, 11}, 3},
      {"one lost: FEC only", {10, 12}, 3},
      {"wrapping", {65535, 0, 2}, 4},
  };
  for (const auto& c : cases) {
    std::vector<std::string> sent;
    audioRecv r([&](std::string f) {
      sent.push_back(std::move(f));
      return true;
    }, "pc/t1");
    feed in;
    for (auto s : c.seqs) in.packets.push_back({s, pkts[s % 30]});
    // Not subscribed: nothing is decoded.
    feed before = in;
    // The same receiver gets the same numbers again below, so this run must leave no sequence
    // state behind that would make them look late.
    r.run(std::ref(before), nullptr);
    EXPECT_TRUE(sent.empty()) << c.name;
    r.subscribed("pcm");
    r.run(std::ref(in), nullptr);
    EXPECT_EQ(static_cast<int>(sent.size()), c.frames) << c.name;
    for (size_t i = 0; i < sent.size(); ++i) {
      auto f = parseFrame(sent[i]);
      ASSERT_TRUE(f);
      // Frames are numbered by output, not by RTP sequence: concealed and recovered ones count
      // too, so the page sees 1, 2, 3 without holes.
      EXPECT_EQ(f->u32, i + 1);
      EXPECT_EQ(f->id, "pc/t1");
    }
  }
}

TEST(RtcBridgeAudio, MonoAndStereoReachThePage) {
  struct Case {
    int channels;
    std::uint8_t flags;
    size_t samples;
  };
  // Flag 2 marks stereo. One 20 ms stereo frame holds 2 * 960 = 1920 samples, or 3840 bytes of
  // payload.
  for (Case c : {Case{1, 0, 960}, Case{2, 2, 1920}}) {
    auto pkts = encodeFrames(3, c.channels);
    std::vector<std::string> sent;
    audioRecv r([&](std::string f) {
      sent.push_back(std::move(f));
      return true;
    }, "pc/t");
    r.subscribed("pcm");
    feed in;
    for (std::uint16_t i = 0; i < 3; ++i) in.packets.push_back({i, pkts[i]});
    in.packets.push_back({3, {}});  // empty payload: skipped
    r.run(std::ref(in), nullptr);
    ASSERT_EQ(sent.size(), 3u);
    for (const auto& s : sent) {
      auto f = parseFrame(s);
      ASSERT_TRUE(f);
      EXPECT_EQ(f->type, kFramePCM);
      EXPECT_EQ(f->flags, c.flags);
      EXPECT_EQ(f->payload.size(), c.samples * 2);
    }
    // Unsubscribed again: frames stop.
    r.unsubscribed();
    feed more;
    more.packets.push_back({4, pkts[0]});
    r.run(std::ref(more), nullptr);
    EXPECT_EQ(sent.size(), 3u);
  }
}

}  // namespace
}  // namespace kx::rtcbridge
