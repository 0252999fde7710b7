/*
 * Carries encoded audio frames from the WebRTC stack's thread to a decoding thread through a
 * bounded queue. The transformer puts frames in, and the thread launched by start() takes them out
 * inside recv->run. Closing the queue makes take() fail, whether the track's end or stop() closed
 * it. The thread, the observer and the feed share ownership of the queue, while the transformer
 * holds it weakly. The thread unregisters its own sink once run returns.
 */
#include "backend/rtcbridge/audiorecv_stack.h"

#include <api/frame_transformer_interface.h>
#include <api/rtp_headers.h>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace kx::rtcbridge {

namespace rtc_ = ::webrtc;

// Frames between the stack's network side and the decoding thread. The
// stack's thread never waits: past a second of backlog the oldest frame
// goes, which the receiver then treats as a gap.
class audioPackets {
 public:
  static constexpr size_t kMax = 50;

  void put(rtpAudio p) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      // With 50 frames waiting, the next one pushes out the first. The counters still include the
      // dropped frame, so they total what arrived, not what was decoded.
      if (q_.size() >= kMax) q_.pop_front();
      bytes_ += p.payload.size();
      q_.push_back(std::move(p));
      ++in_;
    }
    cv_.notify_one();
  }
  Result<rtpAudio> take() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !q_.empty(); });
    // Tested before the queue is touched: close() empties q_, so front() would have nothing to
    // return.
    if (closed_) return Fail(Error("rtcbridge: приём звука остановлен"));
    auto p = std::move(q_.front());
    q_.pop_front();
    return p;
  }
  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      q_.clear();
    }
    cv_.notify_all();
  }
  audioTrackFeed::counts in() const {
    std::lock_guard lk(mu_);
    return {in_, bytes_};
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<rtpAudio> q_;
  std::uint64_t in_ = 0;
  std::uint64_t bytes_ = 0;
  bool closed_ = false;
};

namespace {

class receiveTransformer : public rtc_::FrameTransformerInterface {
 public:
  explicit receiveTransformer(std::weak_ptr<audioPackets> out) : out_(std::move(out)) {}
  void Transform(std::unique_ptr<rtc_::TransformableFrameInterface> frame) override {
    // Installed on audio receivers only: every frame is an incoming audio
    // frame, which carries its RTP header.
    auto out = out_.lock();
    // The lock fails once the queue's owners are gone; late frames are then dropped.
    if (!out || !frame) return;
    const auto* audio = static_cast<const rtc_::TransformableAudioFrameInterface*>(frame.get());
    auto data = frame->GetData();
    // The payload is copied because the frame owns the bytes behind data and is destroyed when
    // this call returns.
    out->put({audio->GetHeader().sequenceNumber, std::vector<std::uint8_t>(data.begin(), data.end())});
  }

 private:
  std::weak_ptr<audioPackets> out_;
};

}  // namespace

// The remote track's end ends the receiver's reads.
class audioTrackFeed::endWatch : public rtc_::ObserverInterface {
 public:
  endWatch(rtc::scoped_refptr<rtc_::MediaStreamTrackInterface> track, std::shared_ptr<audioPackets> packets)
      : track_(std::move(track)), packets_(std::move(packets)) {}
  void OnChanged() override {
    if (track_->state() == rtc_::MediaStreamTrackInterface::kEnded) packets_->close();
  }
  const rtc::scoped_refptr<rtc_::MediaStreamTrackInterface>& track() const { return track_; }

 private:
  rtc::scoped_refptr<rtc_::MediaStreamTrackInterface> track_;
  std::shared_ptr<audioPackets> packets_;
};

std::shared_ptr<audioTrackFeed> audioTrackFeed::start(std::shared_ptr<mediaHub> hub, std::string sinkID,
                                                      rtc::scoped_refptr<rtc_::RtpReceiverInterface> receiver,
                                                      LogFunc logf) {
  std::shared_ptr<audioTrackFeed> f(new audioTrackFeed());
  f->hub_ = std::move(hub);
  f->recv_ = audioRecv::forHub(f->hub_, sinkID);
  f->packets_ = std::make_shared<audioPackets>();
  if (f->hub_) f->hub_->registerSink(sinkID, f->recv_);
  // Decodes until the track ends or the feed stops, then leaves the hub.
  f->th_ = std::thread([hub = f->hub_, recv = f->recv_, packets = f->packets_, logf = std::move(logf)] {
    recv->run([&] { return packets->take(); }, logf);
    if (hub) hub->unregisterSink(recv->sinkID(), recv.get());
  });
  // Without a receiver the thread still runs, waiting on an empty queue until stop().
  if (!receiver) return f;
  receiver->SetDepacketizerToDecoderFrameTransformer(rtc::make_ref_counted<receiveTransformer>(f->packets_));
  if (auto track = receiver->track()) {
    f->watch_ = std::make_unique<endWatch>(track, f->packets_);
    track->RegisterObserver(f->watch_.get());
    // A track that ended before the observer was registered may send no further change, so its
    // state is checked once by hand. Closing the queue twice is harmless.
    f->watch_->OnChanged();
  }
  return f;
}

audioTrackFeed::~audioTrackFeed() { stop(); }

audioTrackFeed::counts audioTrackFeed::received() const { return packets_ ? packets_->in() : counts{}; }

void audioTrackFeed::stop() {
  if (watch_) {
    // The track holds a raw pointer to the watch, so it must be unregistered before it is freed.
    watch_->track()->UnregisterObserver(watch_.get());
    watch_.reset();
  }
  // A repeated call, such as the destructor after an explicit stop(), finds no thread to join and
  // returns.
  if (!th_.joinable()) return;
  packets_->close();
  th_.join();
}

}  // namespace kx::rtcbridge
