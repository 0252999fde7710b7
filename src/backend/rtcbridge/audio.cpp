/*
 * Encodes microphone frames once per page track for all its senders, and turns received Opus
 * packets back into PCM frames. On the way out the registry finds the source by track ID, the
 * source encodes under its own lock, then hands the packet to each sender's sink with no lock
 * held. Senders feed their bitrate caps back to the shared encoder. On the way in, one loop per
 * remote track reads, orders, conceals and decodes. Where locks nest, the source's is taken before
 * the sender's.
 */
#include "backend/rtcbridge/audio.h"

#include <algorithm>
#include <cmath>

#include "core/goformat.h"

namespace kx::rtcbridge {

namespace opus = stream::opus;

int audioLevel(std::span<const std::int16_t> samples) {
  if (samples.empty()) return 127;
  double sum = 0;
  for (std::int16_t s : samples) {
    const double v = s / 32768.0;
    sum += v * v;
  }
  const double rms = std::sqrt(sum / static_cast<double>(samples.size()));
  if (rms == 0) return 127;
  // A steady amplitude of 16384 has an rms of 0.5, about 6.02 dB below full scale, and returns 6.
  const double db = std::clamp(-20 * std::log10(rms), 0.0, 127.0);
  return static_cast<int>(std::round(db));
}

int opusPacketSamples(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return 960;
  const std::uint8_t toc = packet[0];
  // The top five bits pick the frame length, the low two the frame count: 0x79 is config 15 with
  // two frames, so 2 * 960 = 1920.
  const int config = toc >> 3;
  int samples;
  static constexpr int silk[] = {480, 960, 1920, 2880};
  static constexpr int celt[] = {120, 240, 480, 960};
  if (config < 12) samples = silk[config & 3];
  else if (config < 16) samples = (config & 1) ? 960 : 480;
  else samples = celt[config & 3];
  int frames;
  switch (toc & 3) {
    case 0: frames = 1; break;
    case 1:
    case 2: frames = 2; break;
    default:
      if (packet.size() < 2) return 960;
      frames = packet[1] & 0x3f;
  }
  const int total = samples * frames;
  // 5760 samples are 120 ms, the longest packet Opus allows. A count of zero frames, or 3 * 2880 =
  // 8640, falls back to 960.
  return total >= 1 && total <= 5760 ? total : 960;
}

// ---------------------------------------------------------------- sending

void senderTrack::setMaxBitrate(int bps) {
  {
    std::lock_guard lk(mu_);
    maxBitrate_ = bps;
  }
  // Called with mu_ released, because updateBitrate comes back through bitrateCap, which locks it
  // again.
  src_->updateBitrate();
}

void senderTrack::setRemoteMax(int bps) {
  {
    std::lock_guard lk(mu_);
    if (remoteMax_ == bps) return;
    remoteMax_ = bps;
  }
  src_->updateBitrate();
}

std::pair<int, bool> senderTrack::bitrateCap() const {
  std::lock_guard lk(mu_);
  int cap = maxBitrate_;
  // Zero means no limit on either side: 64000 with a remote 24000 gives 24000, and so does 0 with
  // 24000.
  if (remoteMax_ > 0 && (maxBitrate_ == 0 || remoteMax_ < maxBitrate_)) cap = remoteMax_;
  return {cap, cap > 0};
}

bool senderTrack::released() const {
  std::lock_guard lk(mu_);
  return released_;
}

void senderTrack::setSink(Sink s) {
  std::lock_guard lk(mu_);
  sink_ = std::move(s);
}

void senderTrack::deliver(const audioFrame& f) {
  Sink s;
  {
    std::lock_guard lk(mu_);
    if (released_) return;
    s = sink_;
  }
  // Runs outside the lock, so the sink may call back into this track. A delivery that has already
  // copied the sink can still finish after release.
  if (s) s(f);
}

void audioSource::updateBitrate() {
  std::shared_ptr<opus::Encoder> enc;
  int rate;
  {
    std::lock_guard lk(mu_);
    // All senders share one packet, so the lowest cap wins: 64000 and 24000 give 24000. With no
    // caps the default applies, and a cap of 4000 is raised to 6000.
    int best = 0;
    for (const auto& t : tracks_)
      if (auto [cap, ok] = t->bitrateCap(); ok && (best == 0 || cap < best)) best = cap;
    rate = std::clamp(best ? best : kDefaultBitrate, kMinBitrate, kMaxBitrate);
    bitrate_ = rate;
    enc = enc_;
  }
  if (enc) (void)enc->SetBitrate(rate);
}

int audioSource::bitrate() const {
  std::lock_guard lk(mu_);
  return bitrate_;
}

Result<std::shared_ptr<opus::Encoder>> audioSource::encoderLocked() {
  if (enc_) return enc_;
  // A failed creation is remembered, so it is logged once rather than on every frame.
  if (encErr_) return Fail(*encErr_);
  auto e = opus::NewEncoder(48000, 1, opus::kAppVoIP);
  if (!e) {
    encErr_ = e.error();
    reg_->logf(Sprintf("rtcbridge: кодер Opus недоступен (%v) — собеседники нас не услышат", e.error()));
    return Fail(e.error());
  }
  enc_ = *e;
  // The settings are best effort: an encoder that refuses one still speaks.
  (void)enc_->SetBitrate(bitrate_);
  (void)enc_->SetComplexity(9);
  (void)enc_->SetInbandFEC(true);
  (void)enc_->SetPacketLoss(5);
  return enc_;
}

void audioSource::push(std::span<const std::int16_t> samples, bool muted) {
  // Short blocks are dropped whole; samples past the first 960 are ignored.
  if (samples.size() < kFrameSamples) return;
  // A muted frame stays all zeros but is still encoded, so counter and packets keep running.
  std::array<std::int16_t, kFrameSamples> pcm{};
  if (!muted) std::copy_n(samples.begin(), kFrameSamples, pcm.begin());
  const int level = muted ? 127 : audioLevel(pcm);
  std::vector<std::shared_ptr<senderTrack>> tracks;
  audioFrame f;
  std::vector<std::uint8_t> packet;
  {
    std::lock_guard lk(mu_);
    auto enc = encoderLocked();
    if (!enc) return;
    auto p = (*enc)->Encode(pcm, kFrameSamples);
    if (!p) return;
    encodes_.fetch_add(1);
    packet.assign(p->begin(), p->end());
    f.counter = ++counter_;
    // Frame 33 lands in slot 1 and replaces frame 1.
    recent_[f.counter % kRecent] = {f.counter, packet};
    tracks.assign(tracks_.begin(), tracks_.end());
  }
  // These spans point at locals of this call, so a sink that keeps a frame for later must copy the
  // data.
  f.pcm = pcm;
  f.packet = packet;
  f.muted = muted;
  f.level = level;
  for (const auto& t : tracks) t->deliver(f);
}

std::vector<std::uint8_t> audioSource::packetFor(std::uint32_t counter) const {
  std::lock_guard lk(mu_);
  const auto& slot = recent_[counter % kRecent];
  // The slot may hold a newer frame: once 40 is stored, asking for 8 finds 40 there and returns
  // empty.
  if (slot.first != counter) return {};
  return slot.second;
}

void audioSource::closeEncoder() {
  std::shared_ptr<opus::Encoder> enc;
  {
    std::lock_guard lk(mu_);
    enc = enc_;
  }
  if (enc) enc->Close();
}

std::shared_ptr<senderTrack> audioRegistry::newSender(const std::string& trackID, const std::string& streamID) {
  std::shared_ptr<audioSource> src;
  {
    std::lock_guard lk(mu_);
    auto& slot = sources_[trackID];
    if (!slot) slot = std::make_shared<audioSource>(this, trackID);
    src = slot;
  }
  auto t = std::make_shared<senderTrack>(src, trackID, streamID.empty() ? "-" : streamID);
  {
    std::lock_guard lk(src->mu_);
    src->tracks_.insert(t);
  }
  src->updateBitrate();
  return t;
}

void audioRegistry::release(const std::shared_ptr<senderTrack>& t) {
  if (!t) return;
  {
    std::lock_guard lk(t->mu_);
    // A second release of the same sender does nothing.
    if (t->released_) return;
    t->released_ = true;
    t->sink_ = nullptr;
  }
  const auto& src = t->src_;
  bool last;
  {
    std::lock_guard lk(src->mu_);
    // Source and sender hold shared pointers to each other; this erase breaks the cycle.
    src->tracks_.erase(t);
    last = src->tracks_.empty();
  }
  if (!last) {
    src->updateBitrate();
    return;
  }
  {
    std::lock_guard lk(mu_);
    // The ID may by now belong to a different source, which must stay registered.
    if (auto it = sources_.find(src->id_); it != sources_.end() && it->second == src) sources_.erase(it);
  }
  src->closeEncoder();
}

void audioRegistry::push(const std::string& trackID, std::span<const std::int16_t> samples, bool muted) {
  if (auto src = source(trackID)) src->push(samples, muted);
}

std::shared_ptr<audioSource> audioRegistry::source(const std::string& trackID) const {
  std::lock_guard lk(mu_);
  auto it = sources_.find(trackID);
  return it == sources_.end() ? nullptr : it->second;
}

void audioRegistry::closeAll() {
  std::map<std::string, std::shared_ptr<audioSource>> old;
  {
    std::lock_guard lk(mu_);
    // The map is emptied under the lock and the encoders are closed after it.
    old.swap(sources_);
  }
  for (auto& [id, src] : old) src->closeEncoder();
}

// ---------------------------------------------------------------- receiving

// The hub holds its sinks: the receiver only looks the hub up.
std::shared_ptr<audioRecv> audioRecv::forHub(const std::shared_ptr<mediaHub>& hub, std::string sinkID) {
  std::weak_ptr<mediaHub> weak = hub;
  return std::make_shared<audioRecv>(
      [weak](std::string frame) {
        auto h = weak.lock();
        return h && h->send(true, std::move(frame));
      },
      std::move(sinkID));
}

void audioRecv::subscribed(const std::string&) {
  std::lock_guard lk(mu_);
  on_ = true;
  // seq_ stands still while unsubscribed. Without this reset, resuming at 40000 after 100 would
  // look like a late packet and be dropped.
  have_ = false;
}

void audioRecv::unsubscribed() {
  std::lock_guard lk(mu_);
  on_ = false;
}

// n counts samples per channel, and the input is interleaved pairs even for mono, where the left
// one is kept. mono_ is reused without a lock, so calls must not overlap.
void audioRecv::sendPCM(std::span<const std::int16_t> stereo, int n, bool isStereo) {
  if (n < 1) return;
  std::span<const std::int16_t> samples;
  if (isStereo) {
    samples = stereo.first(static_cast<size_t>(2 * n));
  } else {
    mono_.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) mono_[static_cast<size_t>(i)] = stereo[static_cast<size_t>(2 * i)];
    samples = mono_;
  }
  const std::uint32_t counter = out.fetch_add(1) + 1;
  if (out_) (void)out_(buildPCMFrame(sinkID_, isStereo, counter, samples));
}

void audioRecv::run(const std::function<Result<rtpAudio>()>& read, const LogFunc& logf) {
  auto dec = opus::NewDecoder(48000, 2);
  if (!dec) {
    if (logf) logf(Sprintf("rtcbridge: декодер Opus недоступен (%v) — собеседника не слышно", dec.error()));
    // Without a decoder, packets are still read and discarded until read fails.
    while (read()) {
    }
    return;
  }
  // Room for the longest packet: 5760 samples for each of two channels.
  std::vector<std::int16_t> buf(11520);
  bool stereo = false;
  while (true) {
    auto p = read();
    if (!p) break;
    if (p->payload.empty()) continue;
    bool on, have;
    std::uint16_t last;
    {
      std::lock_guard lk(mu_);
      on = on_;
      have = have_;
      last = seq_;
    }
    if (!on) continue;
    if (have) {
      // The 16-bit difference survives wraparound: 65535 to 1 is a gap of 2. Zero is a duplicate,
      // above 32768 a late packet.
      const std::uint16_t gap = static_cast<std::uint16_t>(p->seq - last);
      if (gap == 0 || gap > 32768) continue;
      // One to three lost packets are filled in, longer losses are skipped. A gap of 4 means two
      // concealed frames, then the third rebuilt from the FEC data in the current packet. Each is
      // assumed to last as long as this packet.
      if (gap >= 2 && gap <= 4) {
        const size_t d = 2 * static_cast<size_t>(opusPacketSamples(p->payload));
        auto part = std::span(buf).first(std::min(d, buf.size()));
        for (int i = 0; i < gap - 2; ++i)
          if (auto n = (*dec)->Decode({}, part)) sendPCM(buf, *n, stereo);
        if (auto n = (*dec)->DecodeFEC(p->payload, part)) sendPCM(buf, *n, stereo);
      }
    }
    {
      std::lock_guard lk(mu_);
      seq_ = p->seq;
      have_ = true;
    }
    auto n = (*dec)->Decode(p->payload, buf);
    // The decoder output is two-channel either way; this bit of the first byte says whether the
    // packet itself was stereo. It is set after the gap handling, so filled-in frames keep the
    // previous packet's layout.
    stereo = (p->payload[0] & 0x04) != 0;
    if (n) sendPCM(buf, *n, stereo);
  }
  (*dec)->Close();
}

}  // namespace kx::rtcbridge
