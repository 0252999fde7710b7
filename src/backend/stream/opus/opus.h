#pragma once
// Opus over libopus: an encoder that turns 16-bit PCM into packets and a
// decoder that turns packets (or their absence) back into PCM. Every
// library failure comes back as "opus: " and the library's own text.
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "core/error.h"

struct OpusEncoder;
struct OpusDecoder;

namespace kx::stream::opus {

// libopus's application values.
inline constexpr int kAppVoIP = 2048;
inline constexpr int kAppAudio = 2049;

// The output buffer of an encoder: the largest packet Encode returns.
inline constexpr size_t kMaxPacket = 4000;

// One fixed-argument function per encoder request, so no caller goes
// through the library's variadic control call. Each returns the library's
// status (0 on success).
int kx_set_bitrate(OpusEncoder* e, int bps);
int kx_set_complexity(OpusEncoder* e, int complexity);
int kx_set_fec(OpusEncoder* e, int on);
int kx_set_loss(OpusEncoder* e, int percent);
int kx_set_dtx(OpusEncoder* e, int on);
int kx_set_signal_music(OpusEncoder* e);

// Shared by reference; every operation, setters included, runs under the
// encoder's lock, so one task may change the bitrate while another encodes.
class Encoder {
 public:
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  Status SetBitrate(int bps);
  Status SetComplexity(int complexity);
  Status SetInbandFEC(bool on);
  Status SetPacketLoss(int percent);
  Status SetDTX(bool on);

  // Encodes one frame of frameSize samples per channel. The packet aliases
  // the encoder's own buffer: it is valid until the next Encode on this
  // encoder, so a caller that keeps it copies it first.
  Result<std::span<const std::uint8_t>> Encode(std::span<const std::int16_t> pcm, int frameSize);
  void Close();

  int channels() const { return channels_; }
  // The signal type the library holds (OPUS_AUTO when never set); for
  // checking how an encoder was made.
  Result<int> SignalType();

 private:
  friend Result<std::shared_ptr<Encoder>> NewEncoder(int sampleRate, int channels, int application);
  Encoder(OpusEncoder* e, int channels);
  Status control(int (*fn)(OpusEncoder*, int), int value);

  std::mutex mu_;
  OpusEncoder* e_;
  const int channels_;
  std::unique_ptr<std::uint8_t[]> buf_;
};

Result<std::shared_ptr<Encoder>> NewEncoder(int sampleRate, int channels, int application);

// Used by one task only: no lock.
class Decoder {
 public:
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Samples per channel written into out. An empty packet asks for loss
  // concealment; out's length (divided by the channel count) sets how much
  // is produced then, and the upper bound otherwise.
  Result<int> Decode(std::span<const std::uint8_t> packet, std::span<std::int16_t> out);
  // Decodes the in-band FEC copy of the previous frame inside packet.
  Result<int> DecodeFEC(std::span<const std::uint8_t> packet, std::span<std::int16_t> out);
  void Close();

  int channels() const { return channels_; }

 private:
  friend Result<std::unique_ptr<Decoder>> NewDecoder(int sampleRate, int channels);
  Decoder(OpusDecoder* d, int channels) : d_(d), channels_(channels) {}
  Result<int> decode(std::span<const std::uint8_t> packet, std::span<std::int16_t> out, int fec);

  OpusDecoder* d_;
  const int channels_;
};

Result<std::unique_ptr<Decoder>> NewDecoder(int sampleRate, int channels);

// The library's version string.
std::string Version();

}  // namespace kx::stream::opus
