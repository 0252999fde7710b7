#pragma once
// Test doubles for a broadcast: a video pipeline replaying x264-made access
// units in real time, an audio capture of a tone, a recording event sink,
// and a scripted stand-in for the stack's side of a viewer's connection.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <span>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "backend/stream/native/hooks.h"
#include "backend/stream/service.h"
#include "backend/stream/session.h"
#include "backend/stream/viewer.h"
#include "core/json.h"
#include "service_bindings.h"
#include "support/eventually.h"
#include "support/fake_clock.h"

namespace kx::stream::testing {

struct accessUnit {
  std::string data;
  bool key = false;
};

// Access units of a clip made once per run by x264 (through ffmpeg's
// libx264): 320x240 at 30 fps, an IDR every 30 frames; High profile, or
// Baseline for profile_idc 66 (what the pipeline replays once switched).
const std::vector<accessUnit>& h264Clip(int profileIDC = 100);
inline constexpr int kClipW = 320, kClipH = 240, kClipFPS = 30;

class fakePipeline final : public native::VideoPipeline {
 public:
  explicit fakePipeline(const native::VideoConfig& cfg) : cfg(cfg) {}
  void Close() override;
  std::optional<Error> Err() override;
  Result<native::EncodedFrame> Read(std::chrono::nanoseconds limit) override;
  void RequestKeyframe() override;
  void SetBitrate(int kbps) override;
  void SetFPS(int fps) override;
  void SetProfile(int profileIDC) override;
  void SetSize(int width, int height) override;
  native::VideoStats Stats() override;

  // Ends the pipeline: reads fail, Err() answers err (none: no reason).
  void die(std::optional<Error> err);
  void setStats(const native::VideoStats& st);
  // Pauses the replay (reads time out) until resumed.
  void pause(bool on);

  native::VideoConfig cfg;
  std::atomic<int> keyRequests{0};
  std::atomic<int> profile{100};
  std::vector<int> bitrates, fpsSet;
  std::vector<std::pair<int, int>> sizes;
  std::atomic<int> reads{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false, dead_ = false, paused_ = false;
  std::optional<Error> err_;
  size_t next_ = 0;
  std::int64_t served_ = 0;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  native::VideoStats stats_;
  bool statsSet_ = false;
};

class toneCapture final : public native::AudioCapture {
 public:
  void Close() override;
  std::optional<Error> Err() override { return std::nullopt; }
  float Peak() override { return 0.5f; }
  Result<std::chrono::nanoseconds> Read(std::vector<std::int16_t>& samples, std::chrono::nanoseconds limit) override;
  // The next read fails with an error that is not the closed one.
  void die();
  // The next buffer holds one full-scale negative sample.
  void spike();
  std::atomic<int> reads{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false, dead_ = false, spike_ = false;
  std::int64_t n_ = 0;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Every emitted event, in order.
class eventLog {
 public:
  EmitFn fn();
  std::vector<json::Value> named(const std::string& event) const;
  std::vector<std::string> names() const;
  // Waits (real time, up to limit) for an event whose payload holds every
  // key of want with an equal value.
  bool waitFor(const std::string& event, const json::Value& want,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::pair<std::string, json::Value>> events_;
};

// The stack's side of a viewer, played by the test.
class fakeLink final : public viewerLink {
 public:
  fakeLink(linkConfig cfg, linkEvents ev) : cfg(std::move(cfg)), ev(std::move(ev)) {}
  Status addTracks() override;
  std::uint32_t videoSSRC() override { return tracks ? 0x1234 : 0; }
  Result<std::string> createOffer() override;
  Status setRemote(const std::string& type, const std::string& sdp) override;
  Result<std::string> createAnswer() override;
  Status addCandidate(const iceCandidate& c) override;
  void setConfig(const ICEConfig& ice) override;
  std::size_t writeVideo(const vframe& f, double avgBytes) override;
  std::size_t writeAudio(const aframe& f) override;
  statsReport stats() override;
  std::optional<std::int64_t> bweBps() override;
  std::string selectedTransport() override;
  void close() override;

  // Test controls.
  void state(const std::string& st) { ev.onState(st); }
  void setPath(const std::string& localType, const std::string& remoteType, const std::string& relayProto = "udp");
  void setBwe(std::optional<std::int64_t> bps);
  void blockWrites(bool on);
  // Waits (real time) until n video frames were written.
  bool waitFrames(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));

  const linkConfig cfg;
  linkEvents ev;
  std::mutex mu;
  std::condition_variable cv;
  bool tracks = false, closed = false, blocked = false;
  std::vector<vframe> videoFrames;
  std::vector<std::string> candidatesAdded;
  std::vector<ICEConfig> configs;
  size_t audioFrames = 0;
  int writersWaiting = 0;
  int tracksAdded = 0;
  statsReport report;
  std::optional<std::int64_t> bwe;
  std::string transport = "direct";
};

// A link factory that keeps every link it made, by viewer id (latest last).
struct linkRegistry {
  linkFactory factory();
  std::shared_ptr<fakeLink> last(const std::string& id);
  size_t count(const std::string& id);
  std::mutex mu;
  std::map<std::string, std::vector<std::shared_ptr<fakeLink>>> links;
};

// A source with a hardware encoder (p2p plans) or without.
native::QASource qaSource(std::shared_ptr<fakePipeline>* pipeOut, std::shared_ptr<toneCapture>* audioOut,
                          const std::string& hardware = "");

// A minimal answer whose video section lists the given payload types.
std::string answerSDP(const std::string& videoFormats);

// A session on the injected source with fake links and the real Opus
// encoder; the clock is fake so the control tick only runs when asked.
struct rig {
  eventLog events;
  linkRegistry links;
  std::shared_ptr<fakePipeline> pipe;
  std::shared_ptr<toneCapture> tone;
  kx::testing::FakeClock clock;
  native::QASource qa = qaSource(&pipe, &tone);
  std::shared_ptr<Session> s;

  Result<std::shared_ptr<Session>> start(StartRequest req, const native::AudioApp* app = nullptr,
                                         std::uint32_t excludeP = 0, const native::QASource* src = nullptr) {
    if (!src) src = &qa;
    req.SourceID = src->Src.ID;
    auto r = Session::startSession(app, excludeP, events.fn(), src, req, src->Src,
                                   sessionDeps{&clock, links.factory(), {}});
    if (r) s = *r;
    return r;
  }
  // Holds the clip and waits until the pump asks for a frame again: a frame
  // it read just before the pause is then no longer on its way to a viewer
  // added afterwards.
  bool pauseVideo() {
    pipe->pause(true);
    const int seen = pipe->reads;
    return kx::testing::Eventually([&] { return pipe->reads > seen; });
  }
  // A viewer added under id (no ICE servers), with its link.
  std::pair<std::shared_ptr<fakeLink>, std::shared_ptr<viewer>> addViewer(const std::string& id) {
    auto offer = s->AddViewer(id, {}, "", false);
    EXPECT_TRUE(offer) << id;
    return {links.last(id), viewerOf(id)};
  }
  std::shared_ptr<viewer> viewerOf(const std::string& id) {
    for (auto& v : s->snapshot())
      if (v->id == id) return v;
    return nullptr;
  }
  ~rig() {
    if (s) s->Stop();
  }
};

// The service as the page sees it: through the bound registry.
struct page {
  eventLog events;
  linkRegistry links;
  kx::testing::FakeClock clock;
  std::shared_ptr<fakePipeline> pipe;
  std::shared_ptr<toneCapture> tone;
  std::unique_ptr<Service> svc = New(4321, "/tmp/webview");
  webview::Bindings b;
  page(bool startup = true) {
    launcher::bindStream(b, svc.get());
    svc->SetEmitter(events.fn());
    svc->SetSessionDeps({&clock, links.factory(), {}});
    if (startup) svc->Startup(Context::Background());
  }
  Result<std::string> call(std::string_view method, std::string_view args = "[]") {
    return b.Call("stream", "Service", method, args);
  }
  std::string ok(std::string_view method, std::string_view args = "[]") {
    auto r = call(method, args);
    EXPECT_TRUE(r) << method << ": " << (r ? "" : r.error().message());
    return r ? *r : "";
  }
  std::string err(std::string_view method, std::string_view args = "[]") {
    auto r = call(method, args);
    EXPECT_FALSE(r) << method << " answered " << (r ? *r : "");
    return r ? "" : r.error().message();
  }
  void inject(native::QASource qa) { svc->InjectSource(std::move(qa)); }
  std::string startArgs(const std::string& id = "qa:screen", const std::string& extra = "") {
    return R"([{"source_id":")" + id + R"(","profile":"game","audio":"","tariff":{"max_video_kbps":2000})" + extra +
           "}]";
  }
  ~page() { svc->Stop(); }
};

// One edge case on a fresh rig.
struct rigCase {
  const char* name;
  std::function<void(rig&)> run;
};
void runCases(std::span<const rigCase> cases);

}  // namespace kx::stream::testing
