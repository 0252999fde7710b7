#include "backend/addons/downloader/event_stream.h"

namespace kx::downloader {

EventStream::EventStream(size_t capacity) : ring_(capacity == 0 ? 1 : capacity) {}

bool EventStream::TrySend(const Event& ev) {
  {
    std::lock_guard lk(mu_);
    if (closed_ || len_ == ring_.size()) return false;
    ring_[(head_ + len_) % ring_.size()] = ev;
    ++len_;
  }
  cv_.notify_one();
  return true;
}

std::optional<Event> EventStream::TryReceive() {
  std::lock_guard lk(mu_);
  if (len_ == 0) return std::nullopt;
  Event ev = std::move(ring_[head_]);
  head_ = (head_ + 1) % ring_.size();
  --len_;
  return ev;
}

EventStream::RecvResult EventStream::Receive(const Context& ctx, SteadyClock::time_point until, Event& out) {
  // Registered before the lock is taken: the callback takes the lock too.
  auto reg = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  for (;;) {
    if (len_ > 0) {
      out = std::move(ring_[head_]);
      head_ = (head_ + 1) % ring_.size();
      --len_;
      return RecvResult::kEvent;
    }
    if (closed_) return RecvResult::kClosed;
    if (ctx.Done()) return RecvResult::kDone;
    if (until == SteadyClock::time_point::max()) {
      cv_.wait(lk);
    } else if (cv_.wait_until(lk, until) == std::cv_status::timeout) {
      if (len_ == 0 && !closed_) return RecvResult::kTimeout;
    }
  }
}

void EventStream::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool EventStream::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

size_t EventStream::Len() const {
  std::lock_guard lk(mu_);
  return len_;
}

}  // namespace kx::downloader
