// 100,000 frames of about 1 KiB from one loopback server through the
// shared API WebSocket to 8 OnEvent subscribers, with the day trace on
// (a summary of each frame appended to its file), against a bare
// platform/ws read loop that decodes each frame once, from the same server
// in the same run. Ratio of frames per second, goal >= 0.15.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "backend/addons/config/endpoint.h"
#include "backend/velkapi/auth/session.h"
#include "backend/velkapi/friends/ws.h"
#include "core/daytrace.h"
#include "platform/ws/ws.h"
#include "support/env.h"
#include "support/tempdir.h"

namespace {

using namespace kx;
using namespace kx::velkapi;
using Clock = std::chrono::steady_clock;

constexpr int kFrames = 100'000;
constexpr int kSubscribers = 8;

// A presence event of about 1 KiB, numbered.
std::string Frame(int i) {
  // Eight entries bring the frame to about 1 KiB. Frames differ only in ts and seq, so their sizes
  // vary by a few digits.
  std::string friends;
  for (int f = 0; f < 8; ++f) {
    if (f) friends += ",";
    friends += R"({"user_id":)" + std::to_string(1000 + f) + R"(,"nickname":"friend_)" + std::to_string(f) +
               R"(","status":"in_game","game":{"version":"1.20.1","server":"play.example.org"},"since":1767225600})";
  }
  return R"({"type":"presence_update","ts":)" + std::to_string(1767225600000LL + i) +
         R"(,"event":{"seq":)" + std::to_string(i) + R"(,"friends":[)" + friends + "]}}";
}

// Sends every frame, in order, to each connection that asks with "go".
std::unique_ptr<ws::Server> Serve(const std::vector<std::string>& frames) {
  // The handler keeps a reference to frames, so the vector must outlive the server; main declares
  // it first for that reason.
  auto s = ws::Server::Listen("127.0.0.1:0", [&frames](ws::Exchange& ex) {
    auto c = ex.Upgrade({});
    if (!c) return;
    for (;;) {
      auto m = (*c)->ReadMessage();
      if (!m) return;
      // Any other message from the client is skipped, so only an explicit "go" starts the stream.
      if (m->data != R"({"type":"go"})") continue;
      for (const auto& f : frames)
        if (!(*c)->WriteText(f)) return;
    }
  });
  if (!s) {
    std::fprintf(stderr, "shared ws bench: listen: %s\n", s.error().what());
    std::exit(1);
  }
  return std::move(*s);
}

// Dialing happens before the clock starts, as in the shared run. A failed read or decode ends the
// process, since a rate over fewer frames would not compare.
double BareFramesPerSecond(const ws::Server& srv) {
  auto c = ws::Dial(Context::Background(), "ws://127.0.0.1:" + std::to_string(srv.Port()) + "/api/ws");
  if (!c) {
    std::fprintf(stderr, "shared ws bench: dial: %s\n", c.error().what());
    std::exit(1);
  }
  auto t0 = Clock::now();
  (void)(*c)->WriteText(R"({"type":"go"})");
  // Every ts is above zero, so a zero sum at the end means that the field was never decoded.
  std::int64_t sum = 0;
  for (int i = 0; i < kFrames; ++i) {
    auto m = (*c)->ReadMessage();
    friends::WSMessage msg;
    if (!m || !json::Unmarshal(m->data, msg)) {
      std::fprintf(stderr, "shared ws bench: bare read %d failed\n", i);
      std::exit(1);
    }
    sum += msg.TS;
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  (*c)->Close();
  if (sum == 0) std::exit(1);
  return kFrames / s;
}

// done is guarded by mu and announced through cv; bad is atomic because callbacks raise it without
// the lock.
struct Subscribers {
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  std::atomic<int> bad{0};
};

// The callbacks refer to locals of this function, so they are all unregistered before it returns.
// The order is register, wait for the connection, start the clock, send "go".
double SharedFramesPerSecond(friends::sharedWSManager& m) {
  Subscribers subs;
  std::vector<std::function<void()>> offs;
  std::mutex connMu;
  std::condition_variable connCv;
  bool connected = false;
  for (int k = 0; k < kSubscribers; ++k) {
    // Held by pointer, so copies of the callback share one count. It has no lock and relies on one
    // subscriber's events not running at the same time.
    auto seen = std::make_shared<int>(0);
    friends::WSCallbacks cb;
    cb.OnConnect = [&] {
      std::lock_guard lk(connMu);
      connected = true;
      connCv.notify_all();
    };
    cb.OnEvent = [&subs, seen](const friends::WSMessage& msg) {
      if (msg.Type != "presence_update" || msg.Event.bytes.empty()) ++subs.bad;
      // Equality lets each subscriber count itself done once, on its 100,000th frame.
      if (++*seen == kFrames) {
        std::lock_guard lk(subs.mu);
        ++subs.done;
        subs.cv.notify_all();
      }
    };
    cb.OnError = [&subs](const Error& e) {
      std::fprintf(stderr, "shared ws bench: %s\n", e.what());
      ++subs.bad;
    };
    offs.push_back(m.RegisterSharedCallbacks({}, cb));
  }
  {
    std::unique_lock lk(connMu);
    // The flag covers a connection that was made before this wait began; the notification alone
    // would be missed.
    connCv.wait(lk, [&] { return connected; });
  }
  auto t0 = Clock::now();
  (void)m.SendFrame(Context::Background(), R"({"type":"go"})");
  {
    std::unique_lock lk(subs.mu);
    // Waits for all eight, so the slowest subscriber sets the measured time.
    subs.cv.wait(lk, [&] { return subs.done == kSubscribers || subs.bad > 0; });
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  // Comes before the check of bad and before subs goes out of scope, since the callbacks write to
  // it.
  for (auto& off : offs) off();
  if (subs.bad > 0) std::exit(1);
  return kFrames / s;
}

}  // namespace

int main() {
  testing::TempDir dir;
  testing::EnvGuard env;
  std::vector<std::string> frames;
  frames.reserve(kFrames);
  for (int i = 0; i < kFrames; ++i) frames.push_back(Frame(i));
  auto srv = Serve(frames);

  // A signed-in session in the file store, and the server as the endpoint.
  env.Set("KESTROVA_QA", "1");
  env.Set("KESTROVA_DATA_DIR", dir / "data");
  env.Set("VELKAPI_URL", "http://127.0.0.1:" + std::to_string(srv->Port()));
  config::ApplyQAOverrides();
  auth::SetSessionStoreRoot(dir / "game");
  auth::Session s;
  s.LauncherToken = "bench";
  if (!s.SaveSplit() || !s.Save()) return 1;

  // The manager gets a pointer to the trace, so the trace is declared outside the manager's block
  // and outlives it.
  DayTrace trace{"p2p-trace-", {.dir = dir / "logs"}};
  double shared = 0;
  {
    // The block destroys the manager before the bare loop is timed, so the two never compete for
    // the server.
    friends::sharedWSManager m({}, &trace);
    shared = SharedFramesPerSecond(m);
  }
  const double bare = BareFramesPerSecond(*srv);
  srv->Close();
  // The middle frame stands for the rest: its seq has five digits, like 90,000 of the 100,000
  // frames.
  std::printf("%d frames of %zu bytes              frames/s\n", kFrames, frames[kFrames / 2].size());
  std::printf("bare read loop, one decode   %10.0f\n", bare);
  std::printf("shared manager, %d subs, trace %8.0f   ratio %.3f (goal >= 0.15)\n", kSubscribers, shared,
              shared / bare);
  return 0;
}
