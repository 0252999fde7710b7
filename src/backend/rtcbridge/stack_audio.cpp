/*
 * Carries already encoded Opus packets through the stack's audio path. push writes a tag and a
 * frame counter into the first samples of a page frame and hands it over as two blocks;
 * passEncoder reads them back and fetches that frame's packet from the source instead of encoding
 * the samples. A global table from tag to source links the two ends, because the encoder factory
 * isn't told which source its encoder will serve. On the receive side the decoder only writes
 * silence.
 */
#include "backend/rtcbridge/stack_audio.h"

#include <api/audio_codecs/audio_decoder.h>
#include <api/audio_codecs/audio_encoder.h>

#include <algorithm>
#include <map>

#include "core/strings.h"

namespace kx::rtcbridge {

namespace rtc_ = ::webrtc;

namespace {

// The first samples of a frame's first 10 ms block carry its tag: a mark,
// the source's number and the frame counter. Two samples of 480 change
// nothing anyone hears; the stack only measures the level from them.
constexpr std::int16_t kMark = 0x4b58;

std::mutex gTagsMu;
std::uint16_t gNextTag = 1;
// The pointers are weak, so the table doesn't keep a source alive after its owners let go.
std::map<std::uint16_t, std::weak_ptr<audioSource>> gTags;

std::vector<std::uint8_t> packetFor(std::uint16_t tag, std::uint32_t counter) {
  std::shared_ptr<audioSource> src;
  {
    std::lock_guard lk(gTagsMu);
    auto it = gTags.find(tag);
    if (it != gTags.end()) src = it->second.lock();
  }
  // Called after gTagsMu is released, so lookups for other sources don't wait. src is declared
  // outside the locked block, so if it is the last owner the source is also destroyed unlocked.
  return src ? src->packetFor(counter) : std::vector<std::uint8_t>{};
}

rtc_::SdpAudioFormat opusFormat() {
  return rtc_::SdpAudioFormat("opus", 48000, 2, {{"minptime", "10"}, {"useinbandfec", "1"}});
}

class passEncoder : public rtc_::AudioEncoder {
 public:
  explicit passEncoder(int pt) : pt_(pt) {}
  int SampleRateHz() const override { return 48000; }
  size_t NumChannels() const override { return 1; }
  int RtpTimestampRateHz() const override { return 48000; }
  size_t Num10MsFramesInNextPacket() const override { return 2; }
  size_t Max10MsFramesInAPacket() const override { return 2; }
  int GetTargetBitrate() const override { return kDefaultBitrate; }
  void Reset() override { tagged_ = false; }
  absl::optional<std::pair<rtc_::TimeDelta, rtc_::TimeDelta>> GetFrameLengthRange() const override {
    return std::pair(rtc_::TimeDelta::Millis(20), rtc_::TimeDelta::Millis(20));
  }

 protected:
  // Takes one 10 ms block at a time. The tagged block only records its tag, and the empty info
  // returned means no packet yet; the next block yields the whole 20 ms packet. Nothing is sent
  // for a block with no tag before it, or when the source has no packet.
  EncodedInfo EncodeImpl(std::uint32_t ts, rtc::ArrayView<const std::int16_t> audio, rtc::Buffer* encoded) override {
    EncodedInfo info;
    if (audio.size() >= 4 && audio[0] == kMark) {
      tagged_ = true;
      tag_ = static_cast<std::uint16_t>(audio[1]);
      // The unsigned casts matter: a low half of 0x8000 is negative as int16, and widened directly
      // it would become 0xffff8000 and overwrite the high half. Samples 0x2345 and 0x0001 give
      // 0x00012345.
      counter_ = static_cast<std::uint16_t>(audio[2]) | std::uint32_t(static_cast<std::uint16_t>(audio[3])) << 16;
      firstTS_ = ts;
      return info;
    }
    if (!tagged_) return info;
    tagged_ = false;
    auto packet = packetFor(tag_, counter_);
    if (packet.empty()) return info;
    encoded->AppendData(packet.data(), packet.size());
    info.encoded_bytes = packet.size();
    // The packet covers both blocks, so it takes the first one's timestamp; at 48 kHz the second
    // block's is 480 later.
    info.encoded_timestamp = firstTS_;
    info.payload_type = pt_;
    info.encoder_type = CodecType::kOpus;
    return info;
  }

 private:
  const int pt_;
  bool tagged_ = false;
  std::uint16_t tag_ = 0;
  std::uint32_t counter_ = 0;
  std::uint32_t firstTS_ = 0;
};

class passEncoderFactory : public rtc_::AudioEncoderFactory {
 public:
  std::vector<rtc_::AudioCodecSpec> GetSupportedEncoders() override {
    return {{opusFormat(), rtc_::AudioCodecInfo(48000, 1, kDefaultBitrate, kMinBitrate, kMaxBitrate)}};
  }
  absl::optional<rtc_::AudioCodecInfo> QueryAudioEncoder(const rtc_::SdpAudioFormat& f) override {
    if (!strings::ASCIIEqualFold(f.name, "opus")) return absl::nullopt;
    return rtc_::AudioCodecInfo(48000, 1, kDefaultBitrate, kMinBitrate, kMaxBitrate);
  }
  std::unique_ptr<rtc_::AudioEncoder> MakeAudioEncoder(int pt, const rtc_::SdpAudioFormat& f,
                                                       absl::optional<rtc_::AudioCodecPairId>) override {
    if (!strings::ASCIIEqualFold(f.name, "opus")) return nullptr;
    return std::make_unique<passEncoder>(pt);
  }
};

class silentDecoder : public rtc_::AudioDecoder {
 public:
  void Reset() override {}
  int SampleRateHz() const override { return 48000; }
  size_t Channels() const override { return 1; }
  int PacketDuration(const std::uint8_t* encoded, size_t n) const override {
    return opusPacketSamples(std::span(encoded, n));
  }

 protected:
  // Writes as many zero samples as the packet's own duration says, so the output keeps its length
  // though nothing is decoded.
  int DecodeInternal(const std::uint8_t* encoded, size_t n, int, std::int16_t* decoded, SpeechType* type) override {
    const int samples = opusPacketSamples(std::span(encoded, n));
    std::fill_n(decoded, samples, 0);
    *type = kComfortNoise;
    return samples;
  }
};

class silentDecoderFactoryImpl : public rtc_::AudioDecoderFactory {
 public:
  std::vector<rtc_::AudioCodecSpec> GetSupportedDecoders() override {
    return {{opusFormat(), rtc_::AudioCodecInfo(48000, 1, kDefaultBitrate, kMinBitrate, kMaxBitrate)}};
  }
  bool IsSupportedDecoder(const rtc_::SdpAudioFormat& f) override { return strings::ASCIIEqualFold(f.name, "opus"); }
  std::unique_ptr<rtc_::AudioDecoder> MakeAudioDecoder(const rtc_::SdpAudioFormat& f,
                                                       absl::optional<rtc_::AudioCodecPairId>) override {
    if (!IsSupportedDecoder(f)) return nullptr;
    return std::make_unique<silentDecoder>();
  }
};

}  // namespace

rtc::scoped_refptr<rtc_::AudioEncoderFactory> passThroughEncoderFactory() {
  return rtc::make_ref_counted<passEncoderFactory>();
}

rtc::scoped_refptr<rtc_::AudioDecoderFactory> silentDecoderFactory() {
  return rtc::make_ref_counted<silentDecoderFactoryImpl>();
}

// The search for a tag passes over those still in the table, and over zero when the 16-bit counter
// wraps, so two live sources don't share one.
pageAudioSource::pageAudioSource(std::shared_ptr<audioSource> src) {
  std::lock_guard lk(gTagsMu);
  // Drop the entries of sources that have gone.
  for (auto it = gTags.begin(); it != gTags.end();) it = it->second.expired() ? gTags.erase(it) : std::next(it);
  while (gTags.contains(gNextTag) || gNextTag == 0) ++gNextTag;
  tag_ = gNextTag++;
  gTags[tag_] = src;
}

pageAudioSource::~pageAudioSource() {
  std::lock_guard lk(gTagsMu);
  gTags.erase(tag_);
}

void pageAudioSource::AddSink(rtc_::AudioTrackSinkInterface* sink) {
  std::lock_guard lk(mu_);
  sinks_.insert(sink);
}

void pageAudioSource::RemoveSink(rtc_::AudioTrackSinkInterface* sink) {
  std::lock_guard lk(mu_);
  sinks_.erase(sink);
}

// The tag goes into a copy, as the frame is const. mu_ is held while the sinks run, so a sink gets
// no more data once RemoveSink has returned; a sink must not add or remove sinks from OnData,
// which would deadlock.
void pageAudioSource::push(const audioFrame& f) {
  std::array<std::int16_t, kFrameSamples> pcm;
  std::copy_n(f.pcm.begin(), kFrameSamples, pcm.begin());
  pcm[0] = kMark;
  pcm[1] = static_cast<std::int16_t>(tag_);
  pcm[2] = static_cast<std::int16_t>(f.counter & 0xffff);
  pcm[3] = static_cast<std::int16_t>(f.counter >> 16);
  std::lock_guard lk(mu_);
  for (auto* s : sinks_) {
    s->OnData(pcm.data(), 16, 48000, 1, kFrameSamples / 2);
    s->OnData(pcm.data() + kFrameSamples / 2, 16, 48000, 1, kFrameSamples / 2);
  }
}

}  // namespace kx::rtcbridge
