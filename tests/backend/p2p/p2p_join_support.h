#pragma once
// What the join tests share: an in-process link for a signal bus whose
// far side a test scripts, and a tunnel over a plain connection that
// reports itself as a WebRTC one.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/p2p/session/signaling.h"
#include "backend/p2p/session/tunnel.h"
#include "core/json.h"
#include "core/strings.h"
#include "core/task.h"
#include "support/eventually.h"

namespace kx::p2p::session::testing {

using namespace std::chrono_literals;

// The far side of a bus: every frame the bus sends is kept (and shown to
// respond, which may answer with frames of its own); deliver() hands a
// frame to the bus as the API WebSocket would.
class LoopLink {
 public:
  ~LoopLink() { tasks_.Stop(); }
  SignalLink link() {
    SignalLink l;
    l.subscribe = [this](std::function<void(std::string_view)> fn) {
      std::lock_guard lk(mu_);
      deliver_ = std::move(fn);
      return std::function<void()>([this] {
        std::lock_guard lk(mu_);
        deliver_ = nullptr;
      });
    };
    l.send = [this](const Context&, std::string frame) {
      std::function<void(const json::Value&)> r;
      {
        std::lock_guard lk(mu_);
        sent_.push_back(frame);
        r = respond;
      }
      if (r) {
        auto v = json::Value::parse(frame, nullptr, false);
        tasks_.Go([r, v](const Context&) { r(v); });
      }
      return Ok();
    };
    return l;
  }
  void deliver(std::string_view frame) {
    std::function<void(std::string_view)> fn;
    {
      std::lock_guard lk(mu_);
      fn = deliver_;
    }
    if (fn) fn(frame);
  }
  std::vector<json::Value> sent(std::string_view dataType = "") {
    std::lock_guard lk(mu_);
    std::vector<json::Value> out;
    for (auto& f : sent_) {
      auto v = json::Value::parse(f, nullptr, false);
      if (dataType.empty() || (v.contains("data") && v["data"].value("type", "") == dataType)) out.push_back(v);
      else if (v.value("type", "") == dataType) out.push_back(v);
    }
    return out;
  }
  std::function<void(const json::Value&)> respond;

 private:
  std::mutex mu_;
  std::function<void(std::string_view)> deliver_;
  std::vector<std::string> sent_;
  TaskGroup tasks_;
};

// A signal from the other launcher as the server relays it.
inline std::string p2pFrame(const velkapi::SignalingMessage& m, std::uint64_t fromUser = 0) {
  json::Value v = {{"type", "p2p_signal"}, {"data", json::Value::parse(json::Marshal(m))}};
  if (fromUser) v["from_user_id"] = fromUser;
  return v.dump();
}

// A connection carried as if it were a data channel.
class ConnTunnel final : public Tunnel {
 public:
  explicit ConnTunnel(std::shared_ptr<net::Conn> c) : inner_(NewRelayTunnelWithKind(std::move(c), "webrtc")) {}
  Status Close() override { return inner_->Close(); }
  std::string Kind() const override { return "webrtc_direct"; }
  Status Open(const Context& ctx) override { return inner_->Open(ctx); }
  Result<size_t> Read(void* b, size_t n) override { return inner_->Read(b, n); }
  Result<size_t> Write(const void* b, size_t n) override { return inner_->Write(b, n); }
  TunnelStats Stats() const override { return inner_->Stats(); }

 private:
  std::shared_ptr<RelayTunnel> inner_;
};

}  // namespace kx::p2p::session::testing

namespace kx::p2p::session::testing {

// Two launchers' API WebSockets joined as the server joins them: a frame
// one side sends reaches the other with the sender's user id.
class PairLink {
 public:
  PairLink(std::uint64_t userA, std::uint64_t userB) : a_{userA}, b_{userB} {
    worker_ = std::thread([this] {
      std::unique_lock lk(mu_);
      for (;;) {
        cv_.wait(lk, [this] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        auto [to, frame] = std::move(queue_.front());
        queue_.pop_front();
        auto fn = to->deliver;
        lk.unlock();
        if (fn) fn(frame);
        lk.lock();
      }
    });
  }
  ~PairLink() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }
  SignalLink linkA() { return link(a_, b_); }
  SignalLink linkB() { return link(b_, a_); }
  int sent(std::string_view needle) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (auto& f : frames_) n += strings::Contains(f, needle);
    return n;
  }

 private:
  struct side {
    std::uint64_t user;
    std::function<void(std::string_view)> deliver;
  };
  SignalLink link(side& self, side& other) {
    SignalLink l;
    l.subscribe = [this, &self](std::function<void(std::string_view)> fn) {
      std::lock_guard lk(mu_);
      self.deliver = std::move(fn);
      return std::function<void()>([this, &self] {
        std::lock_guard lk(mu_);
        self.deliver = nullptr;
      });
    };
    l.send = [this, &self, &other](const Context&, std::string frame) {
      auto v = json::Value::parse(frame, nullptr, false);
      v["from_user_id"] = self.user;
      std::string out = v.dump();
      {
        std::lock_guard lk(mu_);
        frames_.push_back(out);
        queue_.emplace_back(&other, out);  // in order, as one socket would
      }
      cv_.notify_all();
      return Ok();
    };
    return l;
  }
  side a_, b_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<side*, std::string>> queue_;
  bool stop_ = false;
  std::vector<std::string> frames_;
  std::thread worker_;
};

}  // namespace kx::p2p::session::testing
