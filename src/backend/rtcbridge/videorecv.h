#pragma once
// The receiver of one remote video track: turns its assembled frames into
// what the page shows, over the media hub. In "frames" mode the page's
// decoder gets the frames themselves; in "mse" mode its media player gets
// container segments (WebM for VP8 and VP9, fragmented MP4 for H.264).
// Delivery waits for a keyframe after every (re)subscription and every
// lost frame, keyframes are asked of the sender at a bounded rate, every
// new picture format is announced, and the segments carry a millisecond
// timeline that runs for the life of the track.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "backend/rtcbridge/hub.h"
#include "core/clock.h"
#include "core/json.h"

namespace kx::rtcbridge {

// "vp8", "vp9", "h264", "av1", else the part after the slash of the media
// type (or the whole of it), lower-cased.
std::string codecFromMime(std::string_view mime);

struct videoFormat {
  std::string codec;
  int width = 0;
  int height = 0;
  std::string sps, pps;  // H.264 only

  // The page's media type for its player; empty for codecs it has none for.
  std::string mime() const;
  // The codec string announced to the page.
  std::string codecString() const;
};

struct videoFrameInfo {
  bool keyframe = false;
  videoFormat fmt;  // codec always; size and parameter sets when found
};
videoFrameInfo frameInfo(std::string_view codec, std::string_view frame);

struct videoStats {
  std::uint32_t frames = 0, keyframes = 0, dropped = 0;
  double fps = 0;
  int width = 0, height = 0;
  std::string codec;
  std::string mode;
};

// Sets the receiver's members on an inbound video stream's statistics
// object: frame rate, picture size, frames received, keyframes, frames
// dropped, and "kxbridge/" with the sink's mode ("idle" while the page is
// not subscribed) as the decoder implementation.
void setVideoStatsMembers(json::Value& obj, const videoStats& st);
// For one object of a statistics report: when it is an inbound RTP stream
// of kind "video" whose SSRC has a receiver's counters, sets their members
// and says so.
bool applyVideoStats(json::Value& obj, const std::map<std::uint32_t, videoStats>& bySSRC);

// One assembled frame as the stack hands it over (H.264 in Annex B form).
struct videoSample {
  std::string_view data;
  std::uint32_t rtpTimestamp = 0;  // 90 kHz
};

// The hub's side the receiver uses: queue one message for the page without
// waiting; false when it was lost (no page, connection ending, queue full).
using HubSendFn = std::function<bool(bool binary, std::string msg)>;

class videoRecv final : public subscriber {
 public:
  // pli asks the sender for a keyframe; clock gives now (steady time).
  videoRecv(HubSendFn hub, std::string sinkID, std::string codec, std::function<void()> pli,
            const Clock& clock = SystemClock());

  const std::string& sinkID() const { return sinkID_; }
  const std::string& codec() const { return codec_; }
  // Whether frames of this codec reach the page at all; the rest are only
  // drained.
  bool supported() const;

  void onSample(const videoSample& s);
  // The track ended: tells the page, unless the codec is unsupported.
  void end();

  // The hub's subscriber side.
  void subscribed(const std::string& mode) override;
  void unsubscribed() override;
  void keyframeRequest() override;

  videoStats stats() const;

 private:
  void requestKey(bool forced);

  HubSendFn hub_;
  const std::string sinkID_;
  const std::string codec_;
  std::function<void()> pli_;
  const Clock& clock_;

  using Time = SteadyClock::time_point;
  mutable std::mutex mu_;
  std::string mode_;
  bool needKey_ = true;
  Time lastPLI_{};
  Time lastKey_{};
  std::int64_t gen_ = 0;
  bool fmtSent_ = false;
  videoFormat cur_;
  std::uint32_t segSeq_ = 0;
  bool haveTS_ = false;
  std::uint32_t lastRTP_ = 0;
  std::uint32_t outMS_ = 0;
  std::uint32_t durMS_ = 33;
  bool skipped_ = false;
  std::uint32_t frames_ = 0, keyframes_ = 0, dropped_ = 0;
  std::int64_t fpsCount_ = 0;
  Time fpsAt_{};
  double fps_ = 0;
};

}  // namespace kx::rtcbridge
