#pragma once
// A remote audio track's receiver fed by the stack: a receive-side frame
// transformer on the track's RTP receiver takes every Opus frame with its
// RTP sequence number and hands it to the receiver's decoding thread, which
// runs until the track ends. The
// frames are not handed back, so the stack's own decoder never sees them:
// received audio reaches the page only through the hub.
// Native-level like platform/webrtc/native.h: for .cpp files that link
// kx_webrtc_native.
#include <api/rtp_receiver_interface.h>
#include <api/scoped_refptr.h>

#include <memory>
#include <string>
#include <thread>

#include "backend/rtcbridge/audio.h"
#include "backend/rtcbridge/hub.h"

namespace kx::rtcbridge {

class audioPackets;

class audioTrackFeed {
 public:
  // Makes the receiver, registers it with hub under sinkID (hub may be
  // null: nothing then reaches a page) and installs the transformer on
  // receiver.
  static std::shared_ptr<audioTrackFeed> start(std::shared_ptr<mediaHub> hub, std::string sinkID,
                                               rtc::scoped_refptr<::webrtc::RtpReceiverInterface> receiver,
                                               LogFunc logf);
  ~audioTrackFeed();

  const std::shared_ptr<audioRecv>& receiver() const { return recv_; }
  // What the transformer took from the stack so far. The stack's own
  // counters of a receive stream stay at zero while its decoder gets
  // nothing, so the statistics report carries these instead.
  struct counts {
    std::uint64_t packets = 0;
    std::uint64_t bytes = 0;
  };
  counts received() const;
  // Ends decoding, which unregisters the sink, as the remote track's end
  // does; also done on destruction.
  void stop();

 private:
  class endWatch;
  audioTrackFeed() = default;

  std::shared_ptr<mediaHub> hub_;
  std::shared_ptr<audioRecv> recv_;
  std::shared_ptr<audioPackets> packets_;
  std::unique_ptr<endWatch> watch_;
  std::thread th_;
};

}  // namespace kx::rtcbridge
