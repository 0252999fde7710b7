/*
 * Connects a launcher to the fake API socket and feeds what arrives to its own signal bus. A
 * reader task stores each frame for WaitFrame and then hands it to the bus callback, while sends
 * go straight to the socket. mu_ guards the stored frames and the callback, writeMu_ the sends,
 * and deliverMu_ spans each delivery. Where both are needed, deliverMu_ is taken before mu_.
 */
#include "signal_fake.h"

#include <gtest/gtest.h>

namespace kx::p2p::testing {

std::unique_ptr<kx::testing::PythonServer> StartSignalFake() {
  return std::make_unique<kx::testing::PythonServer>("tests/backend/p2p/signal_relay_fake.py",
                                                     std::vector<std::string>{R"({"tokA":100,"tokB":42})"});
}

LauncherLink::LauncherLink(int port, const std::string& token) {
  ws::DialOptions o;
  o.headers = {{"Authorization", "Bearer " + token}};
  auto c = ws::Dial(Context::Background(), "ws://127.0.0.1:" + std::to_string(port) + "/api/ws", o);
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  if (c) {
    conn_ = *c;
    // Registered with the fake once its hello came.
    EXPECT_TRUE(conn_->ReadMessage());
    tasks_.Go([this](const Context&) {
      for (;;) {
        auto m = conn_->ReadMessage();
        if (!m) {
          std::lock_guard lk(mu_);
          ended_ = true;
          framesCv_.notify_all();
          return;
        }
        // Delivery holds deliverMu_, so an unsubscribe returns only once
        // no frame is being handed to the bus it belongs to.
        std::lock_guard dl(deliverMu_);
        std::function<void(std::string_view)> fn;
        {
          std::lock_guard lk(mu_);
          frames_.push_back(m->data);
          framesCv_.notify_all();
          // Copied under mu_ but called after its release, so the callback does not hold up
          // WaitFrame.
          fn = onFrame_;
        }
        if (fn) fn(m->data);
      }
    });
  }
  bus_ = std::make_unique<session::p2pSignalBusState>(link());
  bus_->ensure();
}

LauncherLink::~LauncherLink() {
  // The bus goes first, while the link it uses still exists. Closing the socket then ends the
  // pending read, so that Stop does not wait on a blocked reader.
  bus_.reset();
  if (conn_) conn_->Close();
  tasks_.Stop();
}

session::SignalLink LauncherLink::link() {
  session::SignalLink l;
  l.subscribe = [this](std::function<void(std::string_view)> fn) {
    std::lock_guard lk(mu_);
    onFrame_ = std::move(fn);
    return std::function<void()>([this] {
      // Must not be called from inside the callback: the reader already holds deliverMu_ there,
      // and the mutex is not recursive.
      std::lock_guard dl(deliverMu_);
      std::lock_guard lk(mu_);
      onFrame_ = nullptr;
    });
  };
  l.send = [this](const Context&, std::string frame) { return send(frame); };
  return l;
}

Status LauncherLink::send(std::string_view frame) {
  std::lock_guard lk(writeMu_);
  if (!conn_) return Fail(Error("no socket"));
  return conn_->WriteText(frame);
}

std::optional<std::string> LauncherLink::WaitFrame(const std::function<bool(std::string_view)>& pred,
                                                   std::chrono::seconds limit) {
  std::unique_lock lk(mu_);
  // Kept across wake-ups, so pred sees each stored frame once, including those that came before
  // the call.
  size_t checked = 0;
  std::optional<std::string> found;
  framesCv_.wait_for(lk, limit, [&] {
    for (; checked < frames_.size(); ++checked) {
      if (pred(frames_[checked])) {
        found = frames_[checked];
        return true;
      }
    }
    return ended_ || !conn_;
  });
  return found;
}

}  // namespace kx::p2p::testing
