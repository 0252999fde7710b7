/*
 * Passes a remote track's encoded frames to a callback without decoding them, and supplies a
 * decoder that accepts everything and delivers no picture. TapEncodedVideo checks the track, then
 * builds a tap and starts it. The tap registers with both the track and its source, and Stop
 * undoes both.
 */
#include "platform/webrtc/video_receive.h"

#include <mutex>

#include <api/video/recordable_encoded_frame.h>

namespace kx::webrtc {

namespace {

namespace rtc_ = ::webrtc;

class tap final : public EncodedVideoTap,
                  public rtc::VideoSinkInterface<rtc_::RecordableEncodedFrame>,
                  public rtc_::ObserverInterface {
 public:
  tap(rtc::scoped_refptr<rtc_::VideoTrackInterface> track, FrameFn onFrame, std::function<void()> onEnded)
      : track_(std::move(track)), source_(track_->GetSource()), onFrame_(std::move(onFrame)),
        onEnded_(std::move(onEnded)) {}
  ~tap() override { Stop(); }

  void start() {
    // Registered before the state is read, so an end in between is not missed. If both paths
    // notice it, ended_ lets only the first through.
    track_->RegisterObserver(this);
    source_->AddEncodedSink(this);
    // A track that ended before we looked gives no change event.
    if (track_->state() == rtc_::MediaStreamTrackInterface::kEnded) OnChanged();
  }

  void RequestKeyFrame() override {
    std::lock_guard lk(mu_);
    if (!stopped_) source_->GenerateKeyFrame();
  }

  void Stop() override {
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      // The flag is set under the lock, but the removals run without it: they wait for stack
      // threads, where OnChanged may itself need mu_.
      stopped_ = true;
    }
    // Both go through the stack's proxies to its own threads; once the
    // sink is removed the source calls it no more.
    source_->RemoveEncodedSink(this);
    track_->UnregisterObserver(this);
  }

  void OnFrame(const rtc_::RecordableEncodedFrame& f) override {
    const auto buf = f.encoded_buffer();
    if (!buf) return;
    EncodedVideoFrame out;
    // The view borrows the frame's buffer and is valid only during onFrame_; a receiver that keeps
    // the data must copy it.
    out.data = std::string_view(reinterpret_cast<const char*>(buf->data()), buf->size());
    // 90 ticks per millisecond: frames 40 ms apart differ by 3600. The cast keeps the low 32 bits,
    // so the value wraps around.
    out.rtpTimestamp = static_cast<std::uint32_t>(f.render_time().ms() * 90);
    out.keyframe = f.is_key_frame();
    onFrame_(out);
  }

  void OnChanged() override {
    if (track_->state() != rtc_::MediaStreamTrackInterface::kEnded) return;
    {
      std::lock_guard lk(mu_);
      if (ended_) return;
      ended_ = true;
    }
    if (onEnded_) onEnded_();
  }

 private:
  const rtc::scoped_refptr<rtc_::VideoTrackInterface> track_;
  // A plain pointer, kept valid by track_, which holds its source.
  rtc_::VideoTrackSourceInterface* const source_;
  const FrameFn onFrame_;
  const std::function<void()> onEnded_;
  std::mutex mu_;
  bool stopped_ = false;
  bool ended_ = false;
};

class nullDecoder final : public rtc_::VideoDecoder {
 public:
  bool Configure(const Settings&) override { return true; }
  int32_t Decode(const rtc_::EncodedImage&, bool, int64_t) override { return 0; }  // WEBRTC_VIDEO_CODEC_OK
  int32_t RegisterDecodeCompleteCallback(rtc_::DecodedImageCallback*) override { return 0; }
  int32_t Release() override { return 0; }
  const char* ImplementationName() const override { return "kxbridge"; }
};

}  // namespace

std::unique_ptr<EncodedVideoTap> TapEncodedVideo(rtc::scoped_refptr<::webrtc::VideoTrackInterface> track,
                                                 EncodedVideoTap::FrameFn onFrame, std::function<void()> onEnded) {
  if (!track || !track->GetSource() || !track->GetSource()->SupportsEncodedOutput()) return nullptr;
  auto t = std::make_unique<tap>(std::move(track), std::move(onFrame), std::move(onEnded));
  t->start();
  return t;
}

std::unique_ptr<::webrtc::VideoDecoder> NewNullVideoDecoder() { return std::make_unique<nullDecoder>(); }

}  // namespace kx::webrtc
