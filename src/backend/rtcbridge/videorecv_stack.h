#pragma once
// A video receiver fed by a remote video track of the stack: the track's
// assembled frames go to onSample, the receiver's keyframe requests go
// back through the track's source (an RTCP Picture Loss Indication), and
// the end of the track tells the page and unregisters the sink.
// Native-level like platform/webrtc/native.h: for .cpp files that link
// kx_webrtc_native (the bridge peer's track handling and tests).
#include <memory>
#include <mutex>
#include <string>

#include <api/media_stream_interface.h>
#include <api/scoped_refptr.h>

#include "backend/rtcbridge/hub.h"
#include "backend/rtcbridge/videorecv.h"
#include "platform/webrtc/video_receive.h"

namespace kx::rtcbridge {

class videoTrackFeed {
 public:
  // Makes the receiver, registers it with hub under sinkID (hub may be
  // null: every send then fails and counts as dropped) and starts taking
  // the track's frames. Frames of a codec the page gets nothing of are
  // taken and dropped.
  static std::shared_ptr<videoTrackFeed> start(std::shared_ptr<mediaHub> hub, std::string sinkID,
                                               std::string codec,
                                               rtc::scoped_refptr<::webrtc::VideoTrackInterface> track,
                                               const Clock& clock = SystemClock());
  ~videoTrackFeed();

  // For the statistics report.
  const std::shared_ptr<videoRecv>& receiver() const { return recv_; }
  // Stops taking frames and unregisters the sink; also done on destruction.
  void stop();

 private:
  videoTrackFeed() = default;
  void ended();

  std::shared_ptr<mediaHub> hub_;
  std::shared_ptr<videoRecv> recv_;
  std::mutex mu_;
  std::unique_ptr<webrtc::EncodedVideoTap> tap_;
  bool done_ = false;
};

}  // namespace kx::rtcbridge
