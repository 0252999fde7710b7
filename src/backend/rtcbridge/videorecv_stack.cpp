#include "backend/rtcbridge/videorecv_stack.h"

namespace kx::rtcbridge {

std::shared_ptr<videoTrackFeed> videoTrackFeed::start(std::shared_ptr<mediaHub> hub, std::string sinkID,
                                                      std::string codec,
                                                      rtc::scoped_refptr<::webrtc::VideoTrackInterface> track,
                                                      const Clock& clock) {
  std::shared_ptr<videoTrackFeed> f(new videoTrackFeed());
  f->hub_ = std::move(hub);
  std::weak_ptr<videoTrackFeed> weak = f;
  std::weak_ptr<mediaHub> weakHub = f->hub_;
  f->recv_ = std::make_shared<videoRecv>(
      [weakHub](bool binary, std::string data) {
        auto h = weakHub.lock();
        return h && h->send(binary, std::move(data));
      },
      std::move(sinkID), std::move(codec),
      [weak] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lk(self->mu_);
        if (self->tap_ && !self->done_) self->tap_->RequestKeyFrame();
      },
      clock);
  if (f->hub_) f->hub_->registerSink(f->recv_->sinkID(), f->recv_);
  auto recv = f->recv_;
  auto tap = webrtc::TapEncodedVideo(
      std::move(track), [recv](const webrtc::EncodedVideoFrame& fr) { recv->onSample({fr.data, fr.rtpTimestamp}); },
      [weak] {
        if (auto self = weak.lock()) self->ended();
      });
  std::lock_guard lk(f->mu_);
  f->tap_ = std::move(tap);
  return f;
}

videoTrackFeed::~videoTrackFeed() { stop(); }

// The track ended: the page hears of it once and the sink goes. The tap
// itself is only released in stop(), off the stack's notification.
void videoTrackFeed::ended() {
  {
    std::lock_guard lk(mu_);
    if (done_) return;
    done_ = true;
  }
  recv_->end();
  if (hub_) hub_->unregisterSink(recv_->sinkID(), recv_.get());
}

void videoTrackFeed::stop() {
  std::unique_ptr<webrtc::EncodedVideoTap> tap;
  bool wasDone;
  {
    std::lock_guard lk(mu_);
    tap = std::move(tap_);
    wasDone = done_;
    done_ = true;
  }
  if (tap) tap->Stop();
  if (!wasDone && hub_) hub_->unregisterSink(recv_->sinkID(), recv_.get());
}

}  // namespace kx::rtcbridge
