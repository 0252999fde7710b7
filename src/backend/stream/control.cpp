// The one-second control tick: what the viewers can take and what the
// encoder manages set the encoder's bitrate and the ladder position; the
// page gets a statistics record each time.
#include <algorithm>
#include <climits>
#include <fstream>
#include <sstream>
#include <thread>

#include "backend/stream/session.h"
#include "core/goformat.h"
#include "core/log.h"

namespace kx::stream {

namespace {
// Rounds half up by adding 0.5 before the cast cuts the fraction: 2.46 becomes 25.1, then 25, then
// 2.5. This holds for values of zero and above.
double oneDecimal(double x) { return double(static_cast<std::int64_t>(x * 10 + 0.5)) / 10; }
}  // namespace

// A size measured by the encoder wins; while its width is still 0, the size recorded with the
// chosen source stands in.
std::pair<int, int> Session::sourceSize(const native::VideoStats& st) {
  if (st.SourceWidth != 0) return {st.SourceWidth, st.SourceHeight};
  return {src_.Width, src_.Height};
}

void Session::tick() {
  std::vector<std::shared_ptr<viewer>> active;
  plan p;
  {
    // Viewers and plan are copied out so that the per-viewer network queries below run without
    // mu_; the shared pointers keep a viewer alive if it is removed meanwhile.
    std::lock_guard lk(mu_);
    for (auto& [id, v] : viewers_)
      if (!v->preview && v->connected.load()) active.push_back(v);
    p = plan_;
  }
  native::VideoStats st = video_->Stats();
  auto [W, H] = sourceSize(st);

  int wanted = INT_MAX;
  int minCap = 0;
  std::string minCapReason;
  for (auto& v : active) {
    auto bwe = v->bweBps();
    // A link without an estimate has no say in the bitrate.
    if (!bwe) continue;
    double loss, rtt;
    std::string path;
    v->netFigures(loss, rtt, path);
    if (v->id == "sfu") path = "sfu";
    auto [cap, reason] = p.capFor(path, W, H);
    v->capKbps.store(cap);
    // In kbit/s, less the 96 that GetStats reports for audio: 3,000,000 bit/s leaves 2904 for
    // video. An estimate of 0 gives -96.
    int estimate = static_cast<int>(*bwe / 1000) - 96;
    int k = v->rate.next(estimate, p.minKbps, cap, loss, rtt);
    // All viewers share one encoding, so the weakest link decides.
    wanted = std::min(wanted, k);
    if (minCap == 0 || cap < minCap) {
      minCap = cap;
      minCapReason = reason;
    }
  }
  // With no estimate at all the plan's maximum applies; the floor below holds in either case.
  if (wanted == INT_MAX) wanted = p.maxKbps;
  wanted = std::max(wanted, p.minKbps);

  int target = target_.load();
  // Changes of 5% or less are ignored to spare the encoder: from 4000, a move of 200 is skipped
  // and one of 201 is applied.
  if (std::int64_t(std::abs(wanted - target)) * 20 > target) {
    target_.store(wanted);
    video_->SetBitrate(wanted);
  }

  checkDelivery(active);

  std::lock_guard lk(mu_);
  ladderStep step = ladder_.step(plan_, rung_, W, H, wanted, st.EncodeMsAvg, st.FPS, !active.empty());
  if (step.delta != 0) {
    // A step past either end of the ladder is clamped to the current rung, and the encoder is then
    // left alone.
    int next = std::clamp(rung_ + step.delta, 0, plan_.lastRung());
    if (next != rung_) {
      std::string from = plan_.label(rung_, W, H);
      rung_ = next;
      frameSize fs = plan_.size(rung_, W, H);
      video_->SetFPS(fs.fps);
      // A camera keeps its size; a rung changes only its frame rate.
      if (src_.Kind != "camera") video_->SetSize(fs.w, fs.h);
      log::Printf("[stream] ступень %s → %s (%s, цель %d кбит/с)", from, plan_.label(rung_, W, H),
                  step.reason.empty() ? std::string("запас полосы") : step.reason, wanted);
    }
  }
  limit_ = step.reason;
  // When the ladder names no reason but the stream is off rung 0 and the target has reached the
  // tightest cap, that cap's reason is shown.
  if (limit_.empty() && rung_ > 0 && minCap > 0 && wanted >= minCap) limit_ = minCapReason;
}

// The tick runs first, so the record carries the target and rung it has just chosen.
void Session::controlTickEmit() {
  tick();
  Stats s = GetStats();
  if (emit_) emit_("stream:stats", json::Marshal(s));
}

// Swaps the plan and restarts the ladder from the plan's start rung. The target is only lowered to
// the new maximum here; raising it is left to later ticks. The encoder is called after mu_ is
// released.
void Session::setPlan(const std::string& profile, const Tariff& t) {
  native::VideoStats st = video_->Stats();
  auto [W, H] = sourceSize(st);
  frameSize fs;
  int target;
  bool camera = src_.Kind == "camera";
  {
    std::lock_guard lk(mu_);
    req_.Profile = profile;
    req_.Tar = t;
    plan_ = makePlan(profile, t, hardwarePreference());
    rung_ = plan_.startRung(W, H);
    ladder_.reset();
    fs = plan_.size(rung_, W, H);
    target = target_.load();
    if (target > plan_.maxKbps) {
      target = plan_.maxKbps;
      target_.store(target);
    }
  }
  video_->SetFPS(fs.fps);
  if (!camera) video_->SetSize(fs.w, fs.h);
  video_->SetBitrate(target);
}

// Rates are differences from the previous call, whoever made it, so the first call leaves them at
// zero. 500,000 bytes sent over 2 s show as 2000 kbit/s.
Stats Session::GetStats() {
  native::VideoStats st = video_ ? video_->Stats() : native::VideoStats{};
  WallTime now = clock_->Now();
  std::int64_t out = outBytes_.load();
  Stats s;
  std::vector<std::shared_ptr<viewer>> vs;
  {
    std::lock_guard lk(mu_);
    if (haveLastStats_ && now > lastStatsAt_) {
      double secs = std::chrono::duration<double>(now - lastStatsAt_).count();
      s.OutKbps = static_cast<int>(8.0 * double(out - lastOut_) / secs / 1000);
      s.FPSCapture = oneDecimal(double(st.SourceFrames - lastStats_.SourceFrames) / secs);
      s.FPSEncode = oneDecimal(double(st.Encoded - lastStats_.Encoded) / secs);
    }
    haveLastStats_ = true;
    lastStats_ = st;
    lastStatsAt_ = now;
    lastOut_ = out;
    for (auto& [id, v] : viewers_) vs.push_back(v);
    s.State = state_;
    s.Source = src_.Name;
    s.SourceKind = src_.Kind;
    s.Codec = baseline_ ? "H.264 Baseline" : "H.264 High";
    s.Profile = plan_.profile;
    if (!plan_.ladder.empty()) {
      int w = st.SourceWidth, h = st.SourceHeight;
      if (w == 0 || h == 0) w = 1920, h = 1080;
      s.Rung = plan_.label(rung_, w, h);
    }
    s.Limit = limit_;
    s.Err = errText_;
    s.UptimeSec = std::chrono::duration_cast<std::chrono::seconds>(now - startedAt_).count();
  }
  s.Capture = st.CaptureMethod;
  s.Encoder = st.Encoder;
  s.Hardware = st.Hardware;
  s.Width = st.Width;
  s.Height = st.Height;
  s.SourceWidth = st.SourceWidth;
  s.SourceHeight = st.SourceHeight;
  s.FPSTarget = st.FPS;
  s.TargetKbps = target_.load();
  s.EncodeMs = oneDecimal(st.EncodeMsAvg);
  s.EncodeMsMax = oneDecimal(st.EncodeMsMax);
  s.DroppedBusy = st.DroppedBusy;
  s.Keyframes = st.Keyframes;
  s.Minimized = st.Minimized;
  s.Covered = st.Covered;
  s.IdleMs = st.IdleMs;
  s.NoBorder = st.CaptureMethod == "dxgi";
  s.SourceRestarts = st.SourceRestarts;
  s.CaptureNote = st.CaptureNote;

  audioState a = audioInfo();
  s.Audio = a.running ? a.mode : "none";
  s.AudioApp = a.name;
  if (a.running) {
    // Reading the peak also resets it, so each record shows the loudest level since the one
    // before.
    s.AudioLevel = audioPeak_.exchange(0);
    s.AudioKbps = 96;
  }
  s.CPUPct = cpu_.percent(now);
  for (auto& v : vs) s.Viewers.push_back(v->collect());
  std::sort(s.Viewers.begin(), s.Viewers.end(), [](const ViewerStats& a, const ViewerStats& b) { return a.ID < b.ID; });
  return s;
}

// Gives the process's share of all processors since the last call: 200 ticks in 1 s on 4
// processors is 50%. An unreadable file gives 0 and keeps the earlier sample.
double cpuMeter::percent(WallTime now) {
  std::ifstream f("/proc/self/stat");
  std::stringstream ss;
  ss << f.rdbuf();
  if (!f) return 0;
  std::string text = ss.str();
  // The command name in brackets may itself hold spaces or brackets, so fields are counted after
  // the last one.
  size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size()) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string w; rest >> w;) fields.push_back(w);
  if (fields.size() <= 12) return 0;
  // Counting starts at the process state, which puts user and system time at 11 and 12.
  std::int64_t ticks = std::stoll(fields[11]) + std::stoll(fields[12]);
  double pct = 0;
  std::lock_guard lk(mu_);
  if (have_ && now > at_) {
    double secs = std::chrono::duration<double>(now - at_).count();
    unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    pct = double(ticks - ticks_) / 100 / secs / cpus * 100;
  }
  have_ = true;
  at_ = now;
  ticks_ = ticks;
  return oneDecimal(pct);
}

}  // namespace kx::stream
