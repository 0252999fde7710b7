#pragma once
// One receiver of a broadcast on a peer connection of its own: a call
// participant's page, the broadcaster's own preview ("self") or the
// forwarding server ("sfu"). The viewer queues the session's shared frames,
// gates video on key frames, follows the connection's state, reads key-frame
// requests and receiver reports from RTCP and collects its statistics.
//
// The connection itself sits behind viewerLink: the WebRTC stack's side of
// it (codecs, packetiser, pacer, congestion control, ICE). The session is
// given the factory that makes links.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/stream/ice.h"
#include "backend/stream/plan.h"
#include "backend/stream/rtcp.h"
#include "backend/stream/stats.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"

namespace kx::stream {

class Session;

// A wall-clock time as nanoseconds since the epoch, as stats and events carry it.
std::int64_t toNS(WallTime t);

// Frames made once by the session and shared read-only by every viewer.
struct vframe {
  std::string data;  // one H.264 access unit, Annex B
  std::chrono::nanoseconds pts{0};
  bool key = false;
  int width = 0, height = 0;
};
struct aframe {
  std::string data;  // one Opus packet
  std::chrono::nanoseconds pts{0};
};
using vframePtr = std::shared_ptr<const vframe>;
using aframePtr = std::shared_ptr<const aframe>;

// What the stack tells the viewer; called on the stack's threads.
struct linkEvents {
  // "new", "connecting", "connected", "disconnected", "failed", "closed"
  std::function<void(const std::string& state)> onState;
  // A local candidate gathered (the end of gathering is not reported).
  std::function<void(const iceCandidate&)> onCandidate;
  // Each incoming RTCP packet of the connection.
  std::function<void(const rtcpFeedback&)> onRTCP;
  // The stack wants a key frame (its own reasons, or a request that the
  // RTCP above already counted).
  std::function<void()> onKeyRequest;
};

// What the viewer asks of the stack for its connection.
struct linkConfig {
  std::string id;
  ICEConfig ice;  // already cleaned; empty for the preview
  bool preview = false;
  int initialKbps = 0, minKbps = 0, maxKbps = 0;
};

class viewerLink {
 public:
  virtual ~viewerLink() = default;
  // Adds the send-only video and audio transceivers.
  virtual Status addTracks() = 0;
  // SSRC of the video sender's first encoding; 0 before addTracks.
  virtual std::uint32_t videoSSRC() = 0;
  virtual Result<std::string> createOffer() = 0;  // set as local description
  virtual Status setRemote(const std::string& type, const std::string& sdp) = 0;
  virtual Result<std::string> createAnswer() = 0;  // set as local description
  virtual Status addCandidate(const iceCandidate& c) = 0;
  virtual void setConfig(const ICEConfig& ice) = 0;
  // Hands an access unit to the stack; answers the payload bytes sent (0
  // when nothing went out). avgBytes is the running average frame size,
  // by which a large frame (key frame, scene change) is recognised.
  virtual std::size_t writeVideo(const vframe& f, double avgBytes) = 0;
  virtual std::size_t writeAudio(const aframe& f) = 0;
  virtual statsReport stats() = 0;
  // The congestion controller's current target in bit/s; none without one.
  virtual std::optional<std::int64_t> bweBps() = 0;
  // "relay", "direct" or empty.
  virtual std::string selectedTransport() = 0;
  virtual void close() = 0;
};

using linkFactory = std::function<Result<std::shared_ptr<viewerLink>>(const linkConfig&, linkEvents)>;

// What an SDP answer accepts of the two H.264 profiles (payload types 102
// and 104); "зритель не принимает H.264" when neither.
struct answerProfilesResult {
  bool high = false;
  bool baseline = false;
};
Result<answerProfilesResult> answerProfiles(const std::string& sdp);

struct ViewerStats {
  std::string ID;
  bool Preview = false;
  std::string State;
  std::string Transport;
  std::string Codec;
  int BweKbps = 0;
  int SentKbps = 0;
  double RttMs = 0;
  double LossPct = 0;
  std::int64_t Frames = 0;
  std::int64_t Dropped = 0;
  std::int64_t PLIs = 0;
  std::string Path;
  std::int64_t AckAgeMs = -1;
  int Stalls = 0;
  int CapKbps = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using V = ViewerStats;
    return fields(field("id", &V::ID), field("preview", &V::Preview, omitempty), field("state", &V::State),
                  field("transport", &V::Transport, omitempty), field("codec", &V::Codec),
                  field("bwe_kbps", &V::BweKbps), field("sent_kbps", &V::SentKbps), field("rtt_ms", &V::RttMs),
                  field("loss_pct", &V::LossPct), field("frames", &V::Frames), field("dropped", &V::Dropped),
                  field("plis", &V::PLIs), field("path", &V::Path, omitempty), field("ack_age_ms", &V::AckAgeMs),
                  field("stalls", &V::Stalls, omitempty), field("cap_kbps", &V::CapKbps, omitempty));
  }
};

class viewer : public std::enable_shared_from_this<viewer> {
 public:
  static constexpr int kVideoQueue = 12;
  static constexpr int kAudioQueue = 50;
  static constexpr int kMaxPendingICE = 64;

  // The connection and its tracks, without transceivers (newViewerPC).
  static Result<std::shared_ptr<viewer>> create(const std::shared_ptr<Session>& s, const std::string& id,
                                                const ICEConfig& ice, bool preview);
  ~viewer();

  const std::string id;
  const bool preview;

  // The transceivers, the RTCP readers, the candidate events, the offer,
  // and the loops (newViewer's steps after the connection).
  Result<std::string> offer();
  // The forwarding server's path: tracks added once its offer is applied.
  Status addTracks();
  void start();
  // Where the connection's local candidates go (none: dropped).
  void onCandidate(std::function<void(const iceCandidate&)> fn);

  Status setAnswer(const std::string& sdp);
  Status addICE(const std::string& candidateJSON);
  void setICE(const ICEConfig& ice);
  void pushVideo(const vframePtr& f);
  // Without waiting; false when the queue is full or the viewer is down.
  bool offerAudio(const aframePtr& f);
  ViewerStats collect();
  void close();

  viewerLink& link() { return *link_; }
  std::string state() const;
  std::string transport() const;
  bool highOK() const;
  bool baselineOK() const;
  // The forwarding server always takes High; its offer is applied by hand.
  void markRemote(bool high, bool baseline);
  void setState(const std::string& st);
  std::optional<std::int64_t> bweBps() { return preview ? std::nullopt : link_->bweBps(); }
  // Loss (per cent), round trip (ms) and path as last collected.
  void netFigures(double& lossPct, double& rttMs, std::string& path) const;

  // Delivery watchdog state (atomics shared with the session's tick).
  std::atomic<std::uint32_t> videoSSRC{0};
  std::atomic<std::int64_t> connectedAt{0};
  std::atomic<std::int64_t> sentAt{0};
  std::atomic<std::int64_t> ackAt{0};
  std::atomic<std::uint32_t> ackSeq{0};
  std::atomic<bool> stalled{false};
  std::atomic<bool> dropRemoteRelay{false};
  std::atomic<bool> connected{false};
  std::atomic<bool> needKey{true};
  std::atomic<std::int64_t> lastKey{0};
  std::atomic<int> capKbps{0};
  rateGuard rate;  // run by the control tick only

  // Fired once when the watchdog declares a stall.
  void signalStall();
  // Waits for the stall, the viewer's close or the end of ctx; true for
  // the stall.
  bool waitStall(const Context& ctx);

  void onReports(const std::vector<receptionReport>& blocks);
  void onLinkState(const std::string& st);
  void onRTCP(const rtcpFeedback& fb);
  std::int64_t ackAgeNS(std::int64_t nowNS) const;

 private:
  viewer(std::weak_ptr<Session> s, std::string id, bool preview, const Clock& clock);
  void videoLoop();
  void audioLoop();
  std::int64_t nowNS() const;

  std::weak_ptr<Session> s_;
  const Clock& clock_;
  std::shared_ptr<viewerLink> link_;

  std::atomic<bool> done_{false};
  std::once_flag closeOnce_;
  std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<vframePtr> frames_;
  std::deque<aframePtr> audio_;
  std::thread videoTh_, audioTh_;
  std::atomic<bool> started_{false};

  std::mutex sigMu_;
  std::condition_variable sigCv_;
  bool stallFired_ = false;

  mutable std::mutex mu_;
  std::string state_ = "connecting";
  std::string transport_;
  bool highOK_ = false, baselineOK_ = false, remoteSet_ = false;
  std::vector<iceCandidate> pendingICE_;
  std::function<void(const iceCandidate&)> candidateFn_;
  std::int64_t sentFrames_ = 0, dropped_ = 0, plis_ = 0, bytesSent_ = 0;
  std::int64_t lastBytes_ = 0, lastStatsAt_ = 0;
  bool haveLastStats_ = false;
  int sentKbps_ = 0;
  double rttMs_ = 0, lossPct_ = 0;
  std::string path_;
  std::int64_t createdAt_ = 0;
  // Touched by the video loop only.
  double avgFrame_ = 0;
  bool haveAvg_ = false;
};

// The path class of a statistics report (delivery watchdog).
std::string pathOf(const statsReport& r);

}  // namespace kx::stream
