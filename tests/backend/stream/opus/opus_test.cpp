/*
 * Checks the Opus encoder and decoder wrappers against the real libopus, feeding them generated
 * sine waves at 48 kHz. Results carry either a value or an error whose text starts with "opus: ",
 * so the tests look at both the outcome and the message. Frame sizes and decode results count
 * samples per channel, while PCM buffers hold interleaved samples of every channel. Each test
 * builds its own encoder or decoder, so no codec state passes between them.
 */
#include "backend/stream/opus/opus.h"

#include <opus/opus.h>

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace kx::stream::opus {
namespace {

// Interleaved PCM with the same wave in each channel; samples counts per channel, so tone(960, 2,
// 440) returns 1920 values. The peak of 8000 stays well inside the 16-bit range.
std::vector<std::int16_t> tone(int samples, int channels, double hz) {
  std::vector<std::int16_t> out(static_cast<size_t>(samples * channels));
  for (int i = 0; i < samples; ++i)
    for (int c = 0; c < channels; ++c)
      out[static_cast<size_t>(i * channels + c)] =
          static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * hz * i / 48000.0));
  return out;
}

TEST(Opus, EncodeNeedsAWholeFrame) {
  auto enc = NewEncoder(48000, 1, kAppVoIP);
  ASSERT_TRUE(enc);
  auto pcm = tone(2000, 1, 440);
  struct Case {
    size_t samples;
    bool ok;
  };
  // One sample short of the 960-sample frame fails, an exact frame passes, and a surplus is
  // accepted.
  for (Case c : {Case{959, false}, Case{960, true}, Case{1500, true}}) {
    auto r = (*enc)->Encode(std::span(pcm).first(c.samples), 960);
    EXPECT_EQ(bool(r), c.ok) << c.samples;
    if (!r) {
      EXPECT_EQ(r.error().message(), "opus: short pcm");
    } else {
      EXPECT_GT(r->size(), 0u);
    }
  }
  // Stereo counts samples of both channels.
  auto st = NewEncoder(48000, 2, kAppAudio);
  ASSERT_TRUE(st);
  auto spcm = tone(960, 2, 440);
  // A stereo frame of 960 needs 960 * 2 = 1920 values, so 1919 is one short.
  EXPECT_FALSE((*st)->Encode(std::span(spcm).first(1919), 960));
  EXPECT_TRUE((*st)->Encode(spcm, 960));
}

TEST(Opus, EverythingAfterCloseFails) {
  auto enc = NewEncoder(48000, 1, kAppVoIP);
  ASSERT_TRUE(enc);
  (*enc)->Close();
  (*enc)->Close();
  auto pcm = tone(960, 1, 440);
  // These values are all in range for an open encoder, so the errors can only come from the closed
  // state.
  std::vector<Status> st = {(*enc)->SetBitrate(32000), (*enc)->SetComplexity(9), (*enc)->SetInbandFEC(true),
                            (*enc)->SetPacketLoss(5), (*enc)->SetDTX(false)};
  for (auto& s : st) {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "opus: closed");
  }
  auto r = (*enc)->Encode(pcm, 960);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "opus: closed");

  auto dec = NewDecoder(48000, 2);
  ASSERT_TRUE(dec);
  (*dec)->Close();
  (*dec)->Close();
  std::vector<std::int16_t> out(1920);
  auto d = (*dec)->Decode({}, out);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "opus: closed");
  EXPECT_FALSE((*dec)->DecodeFEC({}, out));
}

TEST(Opus, LibraryErrorsCarryTheLibraryText) {
  auto bad = NewEncoder(44100, 1, kAppVoIP);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), std::string("opus: ") + opus_strerror(OPUS_BAD_ARG));
  EXPECT_FALSE(NewDecoder(48000, 3));
  auto enc = NewEncoder(48000, 1, kAppVoIP);
  ASSERT_TRUE(enc);
  // libopus takes complexity 0 to 10, so 11 is the first value past the top.
  auto s = (*enc)->SetComplexity(11);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), std::string("opus: ") + opus_strerror(OPUS_BAD_ARG));
  // A frame size the library does not take.
  auto pcm = tone(1000, 1, 440);
  // The buffer holds all 1000 samples, so this does not fail as short PCM.
  auto r = (*enc)->Encode(pcm, 1000);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("opus: ")) << r.error().message();
}

TEST(Opus, GeneralAudioIsMusicVoiceIsLeftAlone) {
  auto music = NewEncoder(48000, 2, kAppAudio);
  auto voice = NewEncoder(48000, 1, kAppVoIP);
  ASSERT_TRUE(music && voice);
  EXPECT_EQ(*(*music)->SignalType(), OPUS_SIGNAL_MUSIC);
  EXPECT_EQ(*(*voice)->SignalType(), OPUS_AUTO);
}

TEST(Opus, ConcealmentLengthFollowsTheBuffer) {
  auto dec = NewDecoder(48000, 2);
  ASSERT_TRUE(dec);
  std::vector<std::int16_t> out(1920);
  // An empty packet asks for concealment, and the buffer sets its length: 1920 / 2 channels = 960
  // samples, and 480 / 2 = 240 below.
  auto n = (*dec)->Decode({}, out);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 960);
  std::vector<std::int16_t> small(480);
  EXPECT_EQ(*(*dec)->Decode({}, small), 240);
}

TEST(Opus, PacketIsOverwrittenByTheNextEncode) {
  auto enc = NewEncoder(48000, 1, kAppVoIP);
  ASSERT_TRUE(enc);
  auto a = tone(960, 1, 440);
  auto b = tone(960, 1, 3000);
  auto first = (*enc)->Encode(a, 960);
  ASSERT_TRUE(first);
  // Copied before the second Encode, because first only views memory that the next call writes
  // over.
  std::vector<std::uint8_t> kept(first->begin(), first->end());
  const std::uint8_t* where = first->data();
  auto second = (*enc)->Encode(b, 960);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->data(), where);
  // Compares just the length both packets share, so a difference in size alone cannot pass the
  // test.
  EXPECT_NE(std::vector<std::uint8_t>(first->begin(), first->begin() + std::min(first->size(), second->size())),
            std::vector<std::uint8_t>(kept.begin(), kept.begin() + std::min(first->size(), second->size())));
}

TEST(Opus, RoundTripAndFEC) {
  auto enc = NewEncoder(48000, 1, kAppVoIP);
  ASSERT_TRUE(enc);
  ASSERT_TRUE((*enc)->SetInbandFEC(true));
  ASSERT_TRUE((*enc)->SetPacketLoss(5));
  ASSERT_TRUE((*enc)->SetBitrate(32000));
  auto dec = NewDecoder(48000, 2);
  ASSERT_TRUE(dec);
  auto pcm = tone(960 * 10, 1, 440);
  // Room for 5760 samples per channel, the 120 ms maximum of an Opus packet; Decode still returns
  // the packet's own 960.
  std::vector<std::int16_t> out(11520);
  for (int f = 0; f < 10; ++f) {
    auto p = (*enc)->Encode(std::span(pcm).subspan(static_cast<size_t>(f) * 960), 960);
    ASSERT_TRUE(p);
    std::vector<std::uint8_t> pkt(p->begin(), p->end());
    // No packet is really dropped: the recovery data is decoded from packet 5 first, then the same
    // packet normally. The fec buffer is sized to exactly one 960-sample stereo frame.
    if (f == 5) {
      std::vector<std::int16_t> fec(1920);
      auto n = (*dec)->DecodeFEC(pkt, fec);
      ASSERT_TRUE(n) << n.error().message();
      EXPECT_EQ(*n, 960);
    }
    auto n = (*dec)->Decode(pkt, out);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 960);
  }
  EXPECT_FALSE(Version().empty());
  EXPECT_NE(Version().find("libopus"), std::string::npos);
}

}  // namespace
}  // namespace kx::stream::opus
