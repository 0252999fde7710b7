#include <rtc_base/physical_socket_server.h>

#include <mutex>
#include <type_traits>
#include <vector>

#include "platform/webrtc/internal.h"

namespace kx::webrtc {

namespace {

// A descriptor watched by the signalling thread's own socket server (the
// factory gives that thread one). The handler runs as a task of its own:
// the stack's blocking calls (a send is one) may not be made from inside
// the socket server's wait.
class ReadableWatchImpl final : public ReadableWatch,
                                private rtc::Dispatcher,
                                public std::enable_shared_from_this<ReadableWatchImpl> {
 public:
  ReadableWatchImpl(rtc::Thread* thread, int fd, std::function<void(int)> fn)
      : thread_(thread), fd_(fd), fn_(std::move(fn)) {}
  ~ReadableWatchImpl() override { Stop(); }

  void Watch() override {
    onThread([this] {
      if (stopped_) return;
      armed_ = true;
      if (added_) return;
      added_ = true;
      server()->Add(this);
    });
  }
  void Pause() override {
    onThread([this] { pauseHere(); });
  }
  void Stop() override {
    onThread([this] {
      stopped_ = true;
      pauseHere();
    });
  }

 private:
  uint32_t GetRequestedEvents() override { return rtc::DE_READ; }
  // One event per Watch. The descriptor stays in the wait's set while its
  // task is pending (the thread runs queued tasks before it waits again)
  // and leaves it when the handler did not arm the watch anew, so a
  // handler that keeps reading costs no change of the set per event.
  void OnEvent(uint32_t, int err) override {
    if (!armed_) return;
    armed_ = false;
    thread_->PostTask([weak = weak_from_this(), gen = gen_, err] {
      // A watch on its way out (its Stop waits for this thread) or paused
      // since the event hands nothing over.
      auto self = weak.lock();
      if (!self || self->gen_ != gen || self->stopped_) return;
      self->fn_(err);
      if (!self->armed_) self->pauseHere();
    });
  }
  int GetDescriptor() override { return fd_; }
  // The handler's own read tells an ended stream.
  bool IsDescriptorClosed() override { return false; }

  void pauseHere() {
    ++gen_;
    armed_ = false;
    if (!added_) return;
    added_ = false;
    server()->Remove(this);
  }
  rtc::PhysicalSocketServer* server() { return static_cast<rtc::PhysicalSocketServer*>(thread_->socketserver()); }
  template <class F>
  void onThread(F&& fn) {
    if (thread_->IsCurrent()) fn();
    else thread_->BlockingCall(std::forward<F>(fn));
  }

  rtc::Thread* thread_;
  int fd_;
  std::function<void(int)> fn_;
  // On the thread.
  bool added_ = false, armed_ = false, stopped_ = false;
  std::uint64_t gen_ = 0;
};

template <class F>
using Handler = std::shared_ptr<const std::function<F>>;

template <class F>
Handler<F> makeHandler(std::function<F> fn) {
  if (!fn) return nullptr;
  return std::make_shared<const std::function<F>>(std::move(fn));
}

class DataChannelImpl final : public DataChannel, private ::webrtc::DataChannelObserver {
 public:
  DataChannelImpl(rtc::scoped_refptr<::webrtc::DataChannelInterface> dc, rtc::Thread* signaling)
      : dc_(std::move(dc)), signaling_(signaling) {
    dc_->RegisterObserver(this);
    onSignaling([this] { noteBuffered(); });
  }
  ~DataChannelImpl() override {
    // After this returns the stack calls no handler of ours.
    dc_->UnregisterObserver();
  }

  std::string Label() const override { return dc_->label(); }
  int ID() const override { return dc_->id(); }
  std::string ReadyState() const override { return ::webrtc::DataChannelInterface::DataStateString(dc_->state()); }
  // Each of the stack's calls from another thread is a round trip to the
  // signalling thread; a writer asks before every message. Where that
  // thread is known the amount is kept here, noted on that thread after
  // every change (a send, a drain, a state change), so asking costs
  // nothing.
  std::uint64_t BufferedAmount() const override {
    return signaling_ ? buffered_.load() : dc_->buffered_amount();
  }

  // One trip to the signalling thread for the whole send (the amount
  // before, the send, the amount after), not one per call.
  Status Send(std::string_view data, bool binary) override {
    return onSignaling([&] { return sendHere(data, binary); });
  }
  void Close() override { dc_->Close(); }

  void OnOpen(std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    onOpen_ = makeHandler(std::move(fn));
  }
  void OnClose(std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    onClose_ = makeHandler(std::move(fn));
  }
  void OnError(std::function<void(const Error&)> fn) override {
    std::lock_guard lk(mu_);
    onError_ = makeHandler(std::move(fn));
  }
  void OnMessage(std::function<void(std::string_view, bool)> fn) override {
    // Kept messages go first and in order: delivery holds deliverMu_.
    std::lock_guard dl(deliverMu_);
    std::vector<std::pair<std::string, bool>> kept;
    {
      std::lock_guard lk(mu_);
      onMessage_ = makeHandler(std::move(fn));
      if (onMessage_) kept.swap(kept_);
    }
    for (auto& [data, binary] : kept) (*onMessage_)(data, binary);
  }
  void SetBufferedAmountLowThreshold(std::uint64_t bytes) override { lowThreshold_.store(bytes); }
  void OnBufferedAmountLow(std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    onLow_ = makeHandler(std::move(fn));
  }

  std::shared_ptr<ReadableWatch> WatchReadable(int fd, std::function<void(int)> onReadable) override {
    if (!signaling_) return nullptr;
    return std::make_shared<ReadableWatchImpl>(signaling_, fd, std::move(onReadable));
  }

  ::webrtc::DataChannelInterface* native() const { return dc_.get(); }

 private:
  void OnStateChange() override {
    noteBuffered();  // a closing channel drops what it held
    auto st = dc_->state();
    if (st == ::webrtc::DataChannelInterface::kOpen) {
      if (auto h = get(onOpen_)) (*h)();
      return;
    }
    if (st != ::webrtc::DataChannelInterface::kClosed || closedSeen_.exchange(true)) return;
    auto err = dc_->error();
    auto onError = get(onError_);
    auto onClose = get(onClose_);
    if (!err.ok() && onError) (*onError)(ErrorFromRTC(err));
    // The handler may drop the last reference to this object.
    if (onClose) (*onClose)();
  }

  void OnMessage(const ::webrtc::DataBuffer& buffer) override {
    std::string_view data(reinterpret_cast<const char*>(buffer.data.cdata()), buffer.data.size());
    std::lock_guard dl(deliverMu_);
    Handler<void(std::string_view, bool)> h;
    {
      std::lock_guard lk(mu_);
      h = onMessage_;
      if (!h) {
        kept_.emplace_back(std::string(data), buffer.binary);
        return;
      }
    }
    (*h)(data, buffer.binary);
  }

  void OnBufferedAmountChange(uint64_t) override {
    noteBuffered();
    if (dc_->buffered_amount() > lowThreshold_.load()) return;
    if (!above_.exchange(false)) return;
    if (auto h = get(onLow_)) (*h)();
  }

  Status sendHere(std::string_view data, bool binary) {
    // Armed before the send, so a drain the stack reports before Send
    // returns is not missed.
    if (dc_->buffered_amount() + data.size() > lowThreshold_.load()) above_.store(true);
    ::webrtc::DataBuffer buf(rtc::CopyOnWriteBuffer(data.data(), data.size()), binary);
    bool sent = dc_->Send(buf);
    noteBuffered();
    if (!sent) {
      if (dc_->state() != ::webrtc::DataChannelInterface::kOpen) {
        return Fail(Error("webrtc: data channel is " + ReadyState()));
      }
      return Fail(Error("webrtc: data channel send buffer is full"));
    }
    return Ok();
  }

  // Runs fn on the signalling thread, where the stack's calls are direct
  // (the stack forbids a thread's blocking call into itself).
  template <class F>
  std::invoke_result_t<F&> onSignaling(F&& fn) {
    if (!signaling_ || signaling_->IsCurrent()) return fn();
    return signaling_->BlockingCall(std::forward<F>(fn));
  }

  // On the signalling thread.
  void noteBuffered() {
    if (signaling_) buffered_.store(dc_->buffered_amount());
  }

  template <class F>
  Handler<F> get(const Handler<F>& h) {
    std::lock_guard lk(mu_);
    return h;
  }

  rtc::scoped_refptr<::webrtc::DataChannelInterface> dc_;
  rtc::Thread* signaling_;
  std::atomic<std::uint64_t> buffered_{0};
  std::mutex mu_;
  std::recursive_mutex deliverMu_;
  Handler<void()> onOpen_, onClose_, onLow_;
  Handler<void(const Error&)> onError_;
  Handler<void(std::string_view, bool)> onMessage_;
  std::vector<std::pair<std::string, bool>> kept_;
  std::atomic<std::uint64_t> lowThreshold_{0};
  std::atomic<bool> above_{false};
  std::atomic<bool> closedSeen_{false};
};

}  // namespace

std::shared_ptr<DataChannel> WrapDataChannel(rtc::scoped_refptr<::webrtc::DataChannelInterface> dc,
                                             rtc::Thread* signaling) {
  if (!dc) return nullptr;
  return std::make_shared<DataChannelImpl>(std::move(dc), signaling);
}

::webrtc::DataChannelInterface* NativeDataChannel(DataChannel& dc) {
  return static_cast<DataChannelImpl&>(dc).native();
}

}  // namespace kx::webrtc
