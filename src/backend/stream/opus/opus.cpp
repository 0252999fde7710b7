#include "backend/stream/opus/opus.h"

#include <opus/opus.h>

#include "core/goformat.h"

namespace kx::stream::opus {

int kx_set_bitrate(OpusEncoder* e, int bps) { return opus_encoder_ctl(e, OPUS_SET_BITRATE(bps)); }
int kx_set_complexity(OpusEncoder* e, int complexity) {
  return opus_encoder_ctl(e, OPUS_SET_COMPLEXITY(complexity));
}
int kx_set_fec(OpusEncoder* e, int on) { return opus_encoder_ctl(e, OPUS_SET_INBAND_FEC(on)); }
int kx_set_loss(OpusEncoder* e, int percent) { return opus_encoder_ctl(e, OPUS_SET_PACKET_LOSS_PERC(percent)); }
int kx_set_dtx(OpusEncoder* e, int on) { return opus_encoder_ctl(e, OPUS_SET_DTX(on)); }
int kx_set_signal_music(OpusEncoder* e) { return opus_encoder_ctl(e, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC)); }

namespace {

Error libError(int code) { return Errorf("opus: %s", opus_strerror(code)); }
Error closedError() { return Error("opus: closed"); }

}  // namespace

Encoder::Encoder(OpusEncoder* e, int channels)
    : e_(e), channels_(channels), buf_(std::make_unique<std::uint8_t[]>(kMaxPacket)) {}

Encoder::~Encoder() { Close(); }

Result<std::shared_ptr<Encoder>> NewEncoder(int sampleRate, int channels, int application) {
  int err = OPUS_OK;
  OpusEncoder* e = opus_encoder_create(sampleRate, channels, application, &err);
  if (!e || err != OPUS_OK) {
    if (e) opus_encoder_destroy(e);
    return Fail(libError(err != OPUS_OK ? err : OPUS_ALLOC_FAIL));
  }
  // General audio is music more often than speech; the status does not
  // matter, the library's own guess is the fallback.
  if (application == kAppAudio) (void)kx_set_signal_music(e);
  return std::shared_ptr<Encoder>(new Encoder(e, channels));
}

Status Encoder::control(int (*fn)(OpusEncoder*, int), int value) {
  std::lock_guard lk(mu_);
  if (!e_) return Fail(closedError());
  if (int st = fn(e_, value); st != OPUS_OK) return Fail(libError(st));
  return Ok();
}

Status Encoder::SetBitrate(int bps) { return control(kx_set_bitrate, bps); }
Status Encoder::SetComplexity(int complexity) { return control(kx_set_complexity, complexity); }
Status Encoder::SetInbandFEC(bool on) { return control(kx_set_fec, on ? 1 : 0); }
Status Encoder::SetPacketLoss(int percent) { return control(kx_set_loss, percent); }
Status Encoder::SetDTX(bool on) { return control(kx_set_dtx, on ? 1 : 0); }

Result<int> Encoder::SignalType() {
  std::lock_guard lk(mu_);
  if (!e_) return Fail(closedError());
  opus_int32 v = 0;
  if (int st = opus_encoder_ctl(e_, OPUS_GET_SIGNAL(&v)); st != OPUS_OK) return Fail(libError(st));
  return static_cast<int>(v);
}

Result<std::span<const std::uint8_t>> Encoder::Encode(std::span<const std::int16_t> pcm, int frameSize) {
  if (frameSize < 0 || pcm.size() < static_cast<size_t>(frameSize) * static_cast<size_t>(channels_))
    return Fail(Error("opus: short pcm"));
  std::lock_guard lk(mu_);
  if (!e_) return Fail(closedError());
  const opus_int32 n = opus_encode(e_, pcm.data(), frameSize, buf_.get(), static_cast<opus_int32>(kMaxPacket));
  if (n < 0) return Fail(libError(n));
  return std::span<const std::uint8_t>(buf_.get(), static_cast<size_t>(n));
}

void Encoder::Close() {
  std::lock_guard lk(mu_);
  if (e_) opus_encoder_destroy(e_);
  e_ = nullptr;
}

Result<std::unique_ptr<Decoder>> NewDecoder(int sampleRate, int channels) {
  int err = OPUS_OK;
  OpusDecoder* d = opus_decoder_create(sampleRate, channels, &err);
  if (!d || err != OPUS_OK) {
    if (d) opus_decoder_destroy(d);
    return Fail(libError(err != OPUS_OK ? err : OPUS_ALLOC_FAIL));
  }
  return std::unique_ptr<Decoder>(new Decoder(d, channels));
}

Decoder::~Decoder() { Close(); }

Result<int> Decoder::decode(std::span<const std::uint8_t> packet, std::span<std::int16_t> out, int fec) {
  if (!d_) return Fail(closedError());
  const int frameSize = static_cast<int>(out.size()) / channels_;
  const unsigned char* data = packet.empty() ? nullptr : packet.data();
  const int n = opus_decode(d_, data, static_cast<opus_int32>(packet.size()), out.data(), frameSize, fec);
  if (n < 0) return Fail(libError(n));
  return n;
}

Result<int> Decoder::Decode(std::span<const std::uint8_t> packet, std::span<std::int16_t> out) {
  return decode(packet, out, 0);
}

Result<int> Decoder::DecodeFEC(std::span<const std::uint8_t> packet, std::span<std::int16_t> out) {
  return decode(packet, out, 1);
}

void Decoder::Close() {
  if (d_) opus_decoder_destroy(d_);
  d_ = nullptr;
}

std::string Version() { return opus_get_version_string(); }

}  // namespace kx::stream::opus
