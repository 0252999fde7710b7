#include "fakes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "support/built_once.h"
#include "support/shell.h"
#include "support/tempdir.h"

namespace kx::stream::testing {

using namespace std::chrono_literals;
using kx::testing::ShellOutput;
using kx::testing::Slurp;

namespace {
std::vector<accessUnit> makeClip(const std::string& profile) {
    const std::string encode =
        "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=320x240:rate=30 -t 3 -c:v libx264 -profile:v " +
        profile + " -pix_fmt yuv420p -g 30 -bf 0 -x264-params aud=1 -f h264 ";
    const std::string clipKey = std::string("h264-clip") + '\0' + encode;
    const std::string dir = kx::testing::BuiltOnce(clipKey, [&](const std::string& work) {
      ShellOutput(encode + "'" + work + "/clip.h264'");
    });
    const std::string out = dir + "/clip.h264";
    std::string bs = Slurp(out);
    // Split at the access unit delimiters (NAL type 9) x264 wrote.
    std::vector<accessUnit> aus;
    auto nalAt = [&](size_t i, size_t& hdr) -> bool {
      if (i + 3 < bs.size() && bs[i] == 0 && bs[i + 1] == 0 && bs[i + 2] == 1) {
        hdr = i + 3;
        return true;
      }
      if (i + 4 < bs.size() && bs[i] == 0 && bs[i + 1] == 0 && bs[i + 2] == 0 && bs[i + 3] == 1) {
        hdr = i + 4;
        return true;
      }
      return false;
    };
    size_t start = std::string::npos;
    bool key = false;
    for (size_t i = 0; i < bs.size(); ++i) {
      size_t hdr;
      if (!nalAt(i, hdr)) continue;
      int type = bs[hdr] & 0x1f;
      if (type == 9) {
        if (start != std::string::npos) aus.push_back({bs.substr(start, i - start), key});
        start = i;
        key = false;
      }
      if (type == 5) key = true;
      i = hdr;
    }
    if (start != std::string::npos) aus.push_back({bs.substr(start), key});
    return aus;
}
}  // namespace

const std::vector<accessUnit>& h264Clip(int profileIDC) {
  static const std::vector<accessUnit> high = makeClip("high");
  if (profileIDC == 66) {
    static const std::vector<accessUnit> baseline = makeClip("baseline");
    return baseline;
  }
  return high;
}

void fakePipeline::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::optional<Error> fakePipeline::Err() {
  std::lock_guard lk(mu_);
  return err_;
}

Result<native::EncodedFrame> fakePipeline::Read(std::chrono::nanoseconds limit) {
  ++reads;
  const auto& clip = h264Clip(profile.load());
  std::unique_lock lk(mu_);
  auto due = [&] { return start_ + served_ * std::chrono::nanoseconds(1'000'000'000 / kClipFPS); };
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (closed_) return Fail(native::ErrClosed());
    if (dead_) return Fail(Error("pipeline ended"));
    auto now = std::chrono::steady_clock::now();
    if (!paused_ && now >= due()) break;
    if (now >= deadline) return Fail(native::ErrTimeout());
    cv_.wait_until(lk, paused_ ? deadline : std::min(deadline, due()));
  }
  const accessUnit& au = clip[next_ % clip.size()];
  next_ = (next_ + 1) % clip.size();
  native::EncodedFrame f;
  f.Data = au.data;
  f.Key = au.key;
  f.PTS = served_ * std::chrono::nanoseconds(1'000'000'000 / kClipFPS);
  f.Width = kClipW;
  f.Height = kClipH;
  ++served_;
  return f;
}

void fakePipeline::RequestKeyframe() {
  ++keyRequests;
  // The clip starts with an IDR: replaying from there gives the key frame.
  std::lock_guard lk(mu_);
  next_ = 0;
}
void fakePipeline::SetBitrate(int kbps) {
  std::lock_guard lk(mu_);
  bitrates.push_back(kbps);
}
void fakePipeline::SetFPS(int fps) {
  std::lock_guard lk(mu_);
  fpsSet.push_back(fps);
}
void fakePipeline::SetProfile(int p) {
  // A new profile starts with a key frame of its own clip.
  std::lock_guard lk(mu_);
  profile = p;
  next_ = 0;
}
void fakePipeline::SetSize(int w, int h) {
  std::lock_guard lk(mu_);
  sizes.push_back({w, h});
}

native::VideoStats fakePipeline::Stats() {
  std::lock_guard lk(mu_);
  if (statsSet_) return stats_;
  native::VideoStats st;
  st.SourceFrames = st.Encoded = st.Submitted = served_;
  st.SourceWidth = kClipW;
  st.SourceHeight = kClipH;
  st.Width = kClipW;
  st.Height = kClipH;
  st.FPS = kClipFPS;
  st.Encoder = "x264";
  st.CaptureMethod = "qa";
  st.EncodeMsAvg = 2;
  return st;
}

void fakePipeline::die(std::optional<Error> err) {
  std::lock_guard lk(mu_);
  dead_ = true;
  err_ = std::move(err);
  cv_.notify_all();
}
void fakePipeline::setStats(const native::VideoStats& st) {
  std::lock_guard lk(mu_);
  stats_ = st;
  statsSet_ = true;
}
void fakePipeline::pause(bool on) {
  std::lock_guard lk(mu_);
  paused_ = on;
  if (!on) {
    start_ = std::chrono::steady_clock::now();
    served_ = 0;
  }
  cv_.notify_all();
}

void toneCapture::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}
void toneCapture::die() {
  std::lock_guard lk(mu_);
  dead_ = true;
  cv_.notify_all();
}
void toneCapture::spike() {
  std::lock_guard lk(mu_);
  spike_ = true;
}

Result<std::chrono::nanoseconds> toneCapture::Read(std::vector<std::int16_t>& samples,
                                                   std::chrono::nanoseconds limit) {
  ++reads;
  std::unique_lock lk(mu_);
  // 20 ms of a 440 Hz tone at half scale per read, in real time.
  const std::int64_t frames = std::int64_t(samples.size() / 2);
  auto due = start_ + std::chrono::microseconds(n_ * 1'000'000 / 48000);
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (closed_ || dead_) break;
    auto now = std::chrono::steady_clock::now();
    if (now >= due) break;
    if (now >= deadline) return Fail(native::ErrTimeout());
    cv_.wait_until(lk, std::min(due, deadline));
  }
  if (closed_) return Fail(native::ErrClosed());
  if (dead_) return Fail(Error("device unplugged"));
  auto pts = std::chrono::nanoseconds(n_ * 1'000'000'000 / 48000);
  for (std::int64_t i = 0; i < frames; ++i) {
    auto v = std::int16_t(16384 * std::sin(2 * M_PI * 440 * double(n_ + i) / 48000));
    samples[2 * i] = samples[2 * i + 1] = v;
  }
  if (spike_) {
    samples[7] = -32768;
    spike_ = false;
  }
  n_ += frames;
  return pts;
}

EmitFn eventLog::fn() {
  return [this](const std::string& event, std::string payload) {
    std::lock_guard lk(mu_);
    events_.push_back({event, payload.empty() ? json::Value() : json::Value::parse(payload)});
    cv_.notify_all();
  };
}

std::vector<json::Value> eventLog::named(const std::string& event) const {
  std::lock_guard lk(mu_);
  std::vector<json::Value> out;
  for (auto& [n, v] : events_)
    if (n == event) out.push_back(v);
  return out;
}

std::vector<std::string> eventLog::names() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (auto& e : events_) out.push_back(e.first);
  return out;
}

bool eventLog::waitFor(const std::string& event, const json::Value& want, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] {
    for (auto& [n, v] : events_) {
      if (n != event) continue;
      bool all = true;
      for (auto& [k, x] : want.items())
        if (!v.contains(k) || v[k] != x) all = false;
      if (all) return true;
    }
    return false;
  });
}

Status fakeLink::addTracks() {
  std::lock_guard lk(mu);
  tracks = true;
  ++tracksAdded;
  return Ok();
}
Result<std::string> fakeLink::createOffer() { return std::string("v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102 104\r\n"); }
Status fakeLink::setRemote(const std::string&, const std::string&) { return Ok(); }
Result<std::string> fakeLink::createAnswer() { return std::string("v=0\r\nanswer\r\n"); }
Status fakeLink::addCandidate(const iceCandidate& c) {
  std::lock_guard lk(mu);
  candidatesAdded.push_back(c.candidate);
  return Ok();
}
void fakeLink::setConfig(const ICEConfig& ice) {
  std::lock_guard lk(mu);
  configs.push_back(ice);
}
std::size_t fakeLink::writeVideo(const vframe& f, double) {
  std::unique_lock lk(mu);
  ++writersWaiting;
  cv.notify_all();
  cv.wait(lk, [&] { return !blocked || closed; });
  --writersWaiting;
  videoFrames.push_back(f);
  cv.notify_all();
  return f.data.size();
}
std::size_t fakeLink::writeAudio(const aframe& f) {
  std::lock_guard lk(mu);
  ++audioFrames;
  return f.data.size();
}
statsReport fakeLink::stats() {
  std::lock_guard lk(mu);
  return report;
}
std::optional<std::int64_t> fakeLink::bweBps() {
  std::lock_guard lk(mu);
  return cfg.preview ? std::nullopt : bwe;
}
std::string fakeLink::selectedTransport() {
  std::lock_guard lk(mu);
  return transport;
}
void fakeLink::close() {
  std::lock_guard lk(mu);
  closed = true;
  cv.notify_all();
}
void fakeLink::setPath(const std::string& localType, const std::string& remoteType, const std::string& proto) {
  std::lock_guard lk(mu);
  report.pairs = {{"L1", "R1", "succeeded", true, std::nullopt}};
  report.candidates = {{"L1", {localType, localType == "relay" ? proto : ""}}, {"R1", {remoteType, ""}}};
}
void fakeLink::setBwe(std::optional<std::int64_t> bps) {
  std::lock_guard lk(mu);
  bwe = bps;
}
void fakeLink::blockWrites(bool on) {
  std::lock_guard lk(mu);
  blocked = on;
  cv.notify_all();
}
bool fakeLink::waitFrames(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu);
  return cv.wait_for(lk, limit, [&] { return videoFrames.size() >= n; });
}

linkFactory linkRegistry::factory() {
  return [this](const linkConfig& cfg, linkEvents ev) -> Result<std::shared_ptr<viewerLink>> {
    auto l = std::make_shared<fakeLink>(cfg, std::move(ev));
    std::lock_guard lk(mu);
    links[cfg.id].push_back(l);
    return std::shared_ptr<viewerLink>(l);
  };
}
std::shared_ptr<fakeLink> linkRegistry::last(const std::string& id) {
  std::lock_guard lk(mu);
  auto it = links.find(id);
  return it == links.end() || it->second.empty() ? nullptr : it->second.back();
}
size_t linkRegistry::count(const std::string& id) {
  std::lock_guard lk(mu);
  auto it = links.find(id);
  return it == links.end() ? 0 : it->second.size();
}

native::QASource qaSource(std::shared_ptr<fakePipeline>* pipeOut, std::shared_ptr<toneCapture>* audioOut,
                          const std::string& hardware) {
  native::QASource qa;
  qa.Src = {"qa:screen", "monitor", "QA screen", 1, 0, "", kClipW, kClipH, true};
  qa.Caps.Supported = true;
  qa.Caps.Platform = "linux";
  qa.Caps.MonitorCapture = true;
  qa.Caps.HardwareEncoder = hardware;
  qa.OpenVideo = [pipeOut](const native::VideoConfig& cfg) -> Result<std::shared_ptr<native::VideoPipeline>> {
    auto p = std::make_shared<fakePipeline>(cfg);
    if (pipeOut) *pipeOut = p;
    return std::shared_ptr<native::VideoPipeline>(p);
  };
  qa.OpenAudio = [audioOut](const native::AudioConfig&) -> Result<std::shared_ptr<native::AudioCapture>> {
    auto a = std::make_shared<toneCapture>();
    if (audioOut) *audioOut = a;
    return std::shared_ptr<native::AudioCapture>(a);
  };
  return qa;
}

std::string answerSDP(const std::string& videoFormats) {
  return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF " + videoFormats +
         "\r\nc=IN IP4 0.0.0.0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";
}

void runCases(std::span<const rigCase> cases) {
  for (const rigCase& c : cases) {
    SCOPED_TRACE(c.name);
    rig r;
    c.run(r);
  }
}

}  // namespace kx::stream::testing
