#pragma once
// The broadcast's media stack on the packaged WebRTC stack: one factory per
// viewer with our codec table (H.264 High 102 and Constrained Baseline 104,
// Opus 111 stereo), an H.264 "encoder" that passes the session's access
// units through, an Opus "encoder" that passes its packets through, an
// event log that hands the viewer every incoming RTCP packet, and the
// congestion controller bounded by the viewer's rates.
//
// The stack keeps to itself what a hand-written sender would do: the RTP
// sequence numbers, timestamp bases and the pacing of large frames (its
// packetiser, numbering and pacer; presentation times go in as capture
// times), its congestion controller's pacer, and when relayed candidate
// pairs may win over direct ones. The bandwidth estimate is read back as
// the selected pair's "availableOutgoingBitrate".
#include <functional>
#include <string>
#include <string_view>

#include "backend/stream/viewer.h"

namespace kx::stream {

struct nativeOptions {
  // Gather on loopback interfaces too (a test's network namespace has
  // nothing else); the local preview always does.
  bool allowLoopback = false;
  // Decides, per viewer id, whether an incoming RTCP packet reaches the
  // viewer (all do when empty): the seam a test stops reports with.
  std::function<bool(const std::string& viewerID, std::string_view packet)> rtcpFilter;
};

// Links made on the packaged stack.
linkFactory nativeLinks(nativeOptions opts = {});

}  // namespace kx::stream
