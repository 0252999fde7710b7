#pragma once
// Received video for the media bridge, as the stack assembles it: the
// frames of a remote video track through its source's encoded sink (one
// whole frame at a time, its references complete, H.264 in Annex B form),
// keyframe requests through the same source, and video decoders that
// decode nothing, since the page decodes. Native-level like native.h: only
// for .cpp files that link kx_webrtc_native.
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include <api/media_stream_interface.h>
#include <api/scoped_refptr.h>
#include <api/video_codecs/video_decoder.h>

namespace kx::webrtc {

struct EncodedVideoFrame {
  std::string_view data;
  // 90 kHz. The stack's recordable frame carries no RTP timestamp, only
  // the render time it derived from it; the receiver only needs the steps
  // between frames, which that keeps.
  std::uint32_t rtpTimestamp = 0;
  bool keyframe = false;
};

// Taps one remote video track. Frames arrive on the stack's decoding task;
// onEnded runs once, on the signalling thread, when the track ends.
class EncodedVideoTap {
 public:
  using FrameFn = std::function<void(const EncodedVideoFrame&)>;
  virtual ~EncodedVideoTap() = default;

  // Asks the sender for a keyframe (an RTCP Picture Loss Indication).
  virtual void RequestKeyFrame() = 0;
  // No frame callback runs once this returns; also done by the destructor.
  virtual void Stop() = 0;
};

// nullptr when the track's source cannot hand out encoded frames.
std::unique_ptr<EncodedVideoTap> TapEncodedVideo(rtc::scoped_refptr<::webrtc::VideoTrackInterface> track,
                                                 EncodedVideoTap::FrameFn onFrame, std::function<void()> onEnded);

// Takes every frame, produces no picture and asks for nothing.
std::unique_ptr<::webrtc::VideoDecoder> NewNullVideoDecoder();

}  // namespace kx::webrtc
