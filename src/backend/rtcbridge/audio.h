#pragma once
// Audio between the page and the bridge's peers. Sending: the page pushes
// its microphone as 20 ms PCM frames over the hub; each page track has one
// source that encodes every frame once with Opus, and every sender of that
// track (in any peer) sends that one packet. Receiving: each remote audio
// track is decoded with loss concealment and FEC and pushed to the page as
// PCM while the page is subscribed.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "backend/rtcbridge/hub.h"
#include "backend/stream/opus/opus.h"
#include "core/error.h"

namespace kx::rtcbridge {

inline constexpr int kFrameSamples = 960;  // 20 ms at 48 kHz
inline constexpr int kDefaultBitrate = 32000;
inline constexpr int kMinBitrate = 6000;
inline constexpr int kMaxBitrate = 128000;

// RFC 6464 level of a block of samples in -dBov: 0 loudest, 127 silence.
int audioLevel(std::span<const std::int16_t> samples);
// Samples per channel at 48 kHz an Opus packet lasts (RFC 6716 TOC); 960
// when it cannot tell.
int opusPacketSamples(std::span<const std::uint8_t> packet);

class audioRegistry;
class audioSource;

// One encoded microphone frame as every sender of its source gets it.
struct audioFrame {
  std::uint32_t counter = 0;  // per source, first frame 1
  std::span<const std::int16_t> pcm;
  std::span<const std::uint8_t> packet;
  bool muted = false;
  int level = 127;
};

// One sender of a page track. The stack side attaches a sink that hands
// each frame to the stack.
class senderTrack {
 public:
  senderTrack(std::shared_ptr<audioSource> src, std::string id, std::string streamID)
      : src_(std::move(src)), id_(std::move(id)), streamID_(std::move(streamID)) {}
  const std::string& ID() const { return id_; }
  const std::string& StreamID() const { return streamID_; }
  std::string msid() const { return streamID_ + " " + id_; }
  const std::shared_ptr<audioSource>& source() const { return src_; }

  void setMaxBitrate(int bps);
  void setRemoteMax(int bps);
  // (cap, present)
  std::pair<int, bool> bitrateCap() const;
  bool released() const;

  using Sink = std::function<void(const audioFrame&)>;
  void setSink(Sink s);
  void deliver(const audioFrame& f);

 private:
  friend class audioRegistry;
  std::shared_ptr<audioSource> src_;
  const std::string id_;
  const std::string streamID_;
  mutable std::mutex mu_;
  int maxBitrate_ = 0;
  int remoteMax_ = 0;
  bool released_ = false;
  Sink sink_;
};

class audioSource : public std::enable_shared_from_this<audioSource> {
 public:
  audioSource(audioRegistry* reg, std::string id) : reg_(reg), id_(std::move(id)) {}
  const std::string& id() const { return id_; }
  void push(std::span<const std::int16_t> samples, bool muted);
  void updateBitrate();
  int bitrate() const;
  // Frames encoded so far: one per microphone frame, however many senders.
  std::uint64_t encodes() const { return encodes_.load(); }
  // The packet encoded for frame counter, while it is among the recent
  // ones (empty when not).
  std::vector<std::uint8_t> packetFor(std::uint32_t counter) const;
  void closeEncoder();

 private:
  friend class audioRegistry;
  Result<std::shared_ptr<stream::opus::Encoder>> encoderLocked();

  audioRegistry* reg_;
  const std::string id_;
  mutable std::mutex mu_;
  std::shared_ptr<stream::opus::Encoder> enc_;
  std::optional<Error> encErr_;
  std::set<std::shared_ptr<senderTrack>> tracks_;
  int bitrate_ = kDefaultBitrate;
  std::uint32_t counter_ = 0;
  static constexpr size_t kRecent = 32;
  std::array<std::pair<std::uint32_t, std::vector<std::uint8_t>>, kRecent> recent_;
  std::atomic<std::uint64_t> encodes_{0};
};

class audioRegistry {
 public:
  explicit audioRegistry(LogFunc logf) : logf_(std::move(logf)) {}
  std::shared_ptr<senderTrack> newSender(const std::string& trackID, const std::string& streamID);
  void release(const std::shared_ptr<senderTrack>& t);
  void push(const std::string& trackID, std::span<const std::int16_t> samples, bool muted);
  void closeAll();
  std::shared_ptr<audioSource> source(const std::string& trackID) const;
  void logf(const std::string& line) const {
    if (logf_) logf_(line);
  }

 private:
  LogFunc logf_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<audioSource>> sources_;
};

// One RTP packet of a remote audio track as the receiver needs it.
struct rtpAudio {
  std::uint16_t seq = 0;
  std::vector<std::uint8_t> payload;
};

// One remote audio track's receiver: a hub sink.
class audioRecv : public subscriber {
 public:
  // out takes a finished type-2 frame (the hub's send, or nothing).
  audioRecv(std::function<bool(std::string)> out, std::string sinkID)
      : out_(std::move(out)), sinkID_(std::move(sinkID)) {}
  static std::shared_ptr<audioRecv> forHub(const std::shared_ptr<mediaHub>& hub, std::string sinkID);
  const std::string& sinkID() const { return sinkID_; }

  void subscribed(const std::string& mode) override;
  void unsubscribed() override;
  void keyframeRequest() override {}

  // Decodes until read fails.
  void run(const std::function<Result<rtpAudio>()>& read, const LogFunc& logf);
  void sendPCM(std::span<const std::int16_t> stereo, int n, bool isStereo);
  std::uint32_t framesOut() const { return out.load(); }

 private:
  std::function<bool(std::string)> out_;
  const std::string sinkID_;
  std::mutex mu_;
  bool on_ = false;
  bool have_ = false;
  std::uint16_t seq_ = 0;
  std::atomic<std::uint32_t> out{0};
  std::vector<std::int16_t> mono_;
};

}  // namespace kx::rtcbridge
