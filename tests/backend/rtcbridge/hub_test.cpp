/*
 * Checks the local WebSocket hub that joins the page to the media code: its binary frame format,
 * token check, sink registration and bounded send queue. A Python client plays the page and prints
 * what it sees, and the tests compare that text. Incoming control messages reach the sink
 * registered under their id, microphone frames go to the callback given to start, and send queues
 * data for the connected page. A new page connection replaces the previous one and ends its
 * subscriptions.
 */
#include "backend/rtcbridge/hub.h"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "core/strings.h"
#include "platform/proc/process.h"
#include "support/shell.h"
#include "support/tempdir.h"

namespace kx::rtcbridge {
namespace {

std::string script() { return kx::testing::SourceDir() + "/tests/backend/rtcbridge/hub_client.py"; }

// Waits for the client to end and returns what it printed. The URL is quoted because the shell
// would treat its "?" as a pattern.
std::string runClient(const std::string& mode, const std::string& url, const std::string& id = "") {
  return kx::testing::ShellOutput("/usr/bin/python3 " + script() + " " + mode + " '" + url + "' " + id);
}

// Records the hub's calls in order. The mutex is needed because they can arrive on another thread
// than the one that reads the list.
struct recordingSink : subscriber {
  // Weakly: the hub holds its registered sinks.
  std::weak_ptr<mediaHub> hub;
  std::mutex mu;
  std::vector<std::string> calls;
  void keyframeRequest() override {
    {
      std::lock_guard lk(mu);
      calls.push_back("pli");
    }
    // Sent after the lock is released, so mu is not held during a call back into the hub. The
    // client prints this ack, which proves that the request made the full round trip.
    if (auto h = hub.lock()) h->sendJSON({{"t", "ack"}});
  }
  void subscribed(const std::string& mode) override {
    std::lock_guard lk(mu);
    calls.push_back("sub " + mode);
  }
  void unsubscribed() override {
    std::lock_guard lk(mu);
    calls.push_back("unsub");
  }
  std::vector<std::string> got() {
    std::lock_guard lk(mu);
    return calls;
  }
};

LogFunc quiet() {
  return [](const std::string&) {};
}

TEST(RtcBridgeHub, FrameLayout) {
  struct Case {
    std::string bytes;
    bool ok;
  };
  // A frame is type, flags, id length, id, a 32-bit little-endian number, then the payload.
  // Without id and payload that is 3 + 4 = 7 bytes, the shortest valid frame. In the last row the
  // bytes 10 27 00 00 are 0x2710, or 10000.
  const Case cases[] = {
      {std::string("\x01\x00\x00\x00\x00\x00\x00", 7), true},   // id length 0, empty payload
      {std::string("\x01\x00\x00\x00\x00\x00", 6), false},      // one byte short
      {std::string("\x01\x00", 2), false},
      {std::string("\x01\x00\x02" "ab\x01\x00\x00", 8), false},  // u32 cut
      {std::string("\x03\x01\x02" "ab\x10\x27\x00\x00xyz", 12), true},
  };
  for (const auto& c : cases) {
    auto f = parseFrame(c.bytes);
    EXPECT_EQ(bool(f), c.ok) << c.bytes.size();
    if (!f) {
      EXPECT_EQ(f.error().message(), "short frame");
    }
  }
  auto f = parseFrame(cases[4].bytes);
  EXPECT_EQ(f->type, 3);
  EXPECT_EQ(f->flags, 1);
  EXPECT_EQ(f->id, "ab");
  EXPECT_EQ(f->u32, 10000u);
  EXPECT_EQ(std::string(f->payload.begin(), f->payload.end()), "xyz");

  const std::string longID(300, 'x');
  const std::uint8_t body[] = {9, 8};
  auto built = buildFrame(kFrameVideo, 1, longID, 0x01020304, body);
  // The id length is a single byte, so an id of 300 characters is cut to 255: 7 + 255 + 2 = 264
  // bytes.
  ASSERT_EQ(built.size(), 7u + 255u + 2u);
  auto back = parseFrame(built);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, longID.substr(0, 255));
  EXPECT_EQ(back->u32, 0x01020304u);
  const std::int16_t pcm[] = {-1, 256};
  auto p = buildPCMFrame("s", true, 7, pcm);
  // Stereo sets flag 2, and samples are little-endian: -1 becomes ff ff and 256 becomes 00 01.
  EXPECT_EQ(p, std::string("\x02\x02\x01s\x07\x00\x00\x00\xff\xff\x00\x01", 12));
}

TEST(RtcBridgeHub, TokenPathAndURL) {
  auto h = mediaHub::start({}, quiet());
  ASSERT_TRUE(h) << h.error().message();
  const auto& hub = *h;
  ASSERT_EQ(hub->token().size(), 48u);
  // 48 lower-case hex digits, so the token needs no escaping in the URL.
  EXPECT_EQ(hub->token().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(strings::HasPrefix(hub->url(), "ws://127.0.0.1:"));
  EXPECT_TRUE(strings::HasSuffix(hub->url(), "/rtcbridge?token=" + hub->token()));
  // The path is checked as well as the token: an unknown path gives 404, a wrong or absent token
  // 403.
  EXPECT_EQ(runClient("refuse", hub->url()), "wrong-token 403\nno-token 403\nother-path 404\n");
  // Nothing reached the hub: without a page, sends are lost.
  EXPECT_FALSE(hub->connected());
  EXPECT_FALSE(hub->send(true, "x"));
  auto other = mediaHub::start({}, quiet());
  ASSERT_TRUE(other);
  EXPECT_NE((*other)->token(), hub->token());
}

TEST(RtcBridgeHub, SecondConnectionReplacesTheFirst) {
  auto h = mediaHub::start({}, quiet());
  ASSERT_TRUE(h);
  auto sink = std::make_shared<recordingSink>();
  sink->hub = *h;
  (*h)->registerSink("pc1/t1", sink);
  EXPECT_EQ(runClient("replace", (*h)->url(), "pc1/t1"),
            "first {\"t\":\"ack\"}\nfirst-closed\nsecond {\"t\":\"ack\"}\n");
  // The first connection's "sub" (mode defaulted) ended with it; the
  // second started with none.
  EXPECT_EQ(sink->got(), (std::vector<std::string>{"sub pcm", "pli", "unsub", "pli"}));
  // Asked after the client has exited: the replaced connection's subscription was not carried over
  // to the second.
  EXPECT_EQ((*h)->subscription("pc1/t1"), "");
  sink->hub.reset();
}

TEST(RtcBridgeHub, UnregisterKeepsANewerSink) {
  auto h = mediaHub::start({}, quiet());
  ASSERT_TRUE(h);
  auto a = std::make_shared<recordingSink>();
  // Both sinks use the same id, so b replaces a. Unregistering takes the sink's pointer, and a
  // late call for a must not remove b.
  auto b = std::make_shared<recordingSink>();
  (*h)->registerSink("id", a);
  (*h)->registerSink("id", b);
  (*h)->unregisterSink("id", a.get());
  // b is still there: a pli through a page reaches it.
  b->hub = *h;
  EXPECT_EQ(runClient("replace", (*h)->url(), "id"), "first {\"t\":\"ack\"}\nfirst-closed\nsecond {\"t\":\"ack\"}\n");
  EXPECT_TRUE(a->got().empty());
  EXPECT_EQ(b->got().front(), "sub pcm");
  (*h)->unregisterSink("id", b.get());
  b->hub.reset();
}

TEST(RtcBridgeHub, MicrophoneFramesInPCMFramesOut) {
  std::shared_ptr<mediaHub> hub;
  std::mutex mu;
  std::vector<std::string> heard;
  // The callback uses hub, which is still null while start runs. That works because no client
  // connects until hub is set below.
  auto h = mediaHub::start(
      [&](const std::string& id, std::span<const std::int16_t> s, bool muted) {
        std::vector<std::int16_t> v(s.begin(), s.end());
        {
          std::lock_guard lk(mu);
          heard.push_back(id + (muted ? " muted " : " live ") + std::to_string(v.size()));
        }
        // Mono echo of the first, stereo of the second.
        hub->send(true, buildPCMFrame("pc/t", !muted, muted ? 1 : 2, v));
      },
      quiet());
  ASSERT_TRUE(h);
  hub = *h;
  // In the echoed frames the second number is the flags: 0 for the mono reply, 2 for the stereo
  // one.
  EXPECT_EQ(runClient("frames", hub->url()),
            "frame 2 0 pc/t 1 [-2, 300]\n"
            "frame 2 2 pc/t 2 [1, 2, 3]\n");
  std::lock_guard lk(mu);
  EXPECT_EQ(heard, (std::vector<std::string>{"mic muted 2", "mic live 3"}));
}

TEST(RtcBridgeHub, FullQueueLosesAtOnce) {
  auto h = mediaHub::start({}, quiet());
  ASSERT_TRUE(h);
  auto sink = std::make_shared<recordingSink>();
  sink->hub = *h;
  (*h)->registerSink("idle", sink);
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  proc::Command cmd;
  cmd.path = "/usr/bin/python3";
  // In this mode the client connects, prints "ready" and then stays without reading.
  cmd.args = {script(), "idle", (*h)->url()};
  cmd.stdoutMode = proc::Output::Lines;
  cmd.onStdoutLine = [&](std::string_view line) {
    if (line != "ready") return;
    std::lock_guard lk(mu);
    ready = true;
    cv.notify_all();
  };
  auto p = proc::Start(cmd);
  ASSERT_TRUE(p);
  {
    std::unique_lock lk(mu);
    // The predicate also covers a "ready" line that came before the wait began, whose notification
    // would otherwise be lost.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return ready; }));
  }
  ASSERT_TRUE((*h)->connected());
  // The page reads nothing: the socket's buffers fill, then the queue.
  const std::string big(64 * 1024, 'x');
  int queued = 0;
  while ((*h)->send(true, big)) ASSERT_LT(++queued, 100000);
  // At least the queue's capacity, since the socket's buffers take some messages as well. The
  // exact number depends on the system, so only the lower bound is checked.
  EXPECT_GE(queued, static_cast<int>(kHubQueue));
  // A small text message is refused too: the queue is full by number of messages, whatever their
  // size or kind.
  EXPECT_FALSE((*h)->send(false, "{}"));
  (void)(*p)->Kill();
  (*h)->close();
  // After close a send reports the loss through its result, as it does when no page is connected.
  EXPECT_FALSE((*h)->send(true, "x"));
}

}  // namespace
}  // namespace kx::rtcbridge
