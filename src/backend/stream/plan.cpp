#include "backend/stream/plan.h"

#include <algorithm>

#include "core/goformat.h"

namespace kx::stream {

namespace {

struct profileShape {
  double bppf;
  std::vector<rung> ladder;
};

profileShape shapeOf(const std::string& profile) {
  if (profile == "eco") return {0.03, {{720, 30}, {540, 30}, {360, 30}, {360, 15}}};
  if (profile == "text") return {0.02, {{0, 30}, {0, 15}, {0, 8}, {1080, 8}, {720, 8}, {720, 5}}};
  return {0.035, {{1080, 60}, {900, 60}, {720, 60}, {720, 30}, {540, 30}, {360, 30}, {360, 15}}};
}

int evenAtLeast64(double v) {
  int n = static_cast<int>(v + 0.5);
  n &= ~1;
  return std::max(n, 64);
}

}  // namespace

plan makePlan(const std::string& profile, Tariff t, bool p2p) {
  if (t.MaxWidth <= 0) t.MaxWidth = 1280;
  if (t.MaxHeight <= 0) t.MaxHeight = 720;
  if (t.MaxFPS <= 0) t.MaxFPS = 30;
  if (t.MaxKbps <= 0) t.MaxKbps = 2000;

  plan p;
  p.maxW = t.MaxWidth;
  p.maxH = t.MaxHeight;
  p.maxFPS = t.MaxFPS;
  p.maxKbps = t.MaxKbps;
  p.minKbps = 300;
  p.p2p = p2p;
  p.profile = (profile == "eco" || profile == "text") ? profile : "game";

  if (!p.p2p) {
    if (p.maxH > 720) {
      p.maxH = 720;
      p.maxW = 1280;
    }
    p.maxFPS = std::min(p.maxFPS, 30);
    p.maxKbps = std::min(p.maxKbps, 3000);
  }
  profileShape shape = shapeOf(p.profile);
  p.bppf = shape.bppf;
  if (p.profile == "eco") {
    p.maxKbps = std::min(p.maxKbps, 1500);
    p.p2p = false;
  } else if (p.profile == "text") {
    p.textMode = true;
  }
  for (const rung& r : shape.ladder) {
    rung c{std::min(r.h, p.maxH), std::min(r.fps, p.maxFPS)};
    if (std::find(p.ladder.begin(), p.ladder.end(), c) == p.ladder.end()) p.ladder.push_back(c);
  }
  if (p.maxKbps / 2 < p.minKbps) p.minKbps = p.maxKbps / 2;
  return p;
}

int initialKbps(const plan& p) {
  int k = p.maxKbps * 60 / 100;
  return k < 1000 ? p.maxKbps : k;
}

frameSize plan::size(int r, int W, int H) const {
  r = std::clamp(r, 0, lastRung());
  if (W <= 0 || H <= 0) {
    W = 1920;
    H = 1080;
  }
  const rung& st = ladder[r];
  int limit = (st.h > 0 && st.h < maxH) ? st.h : maxH;
  double s = W > maxW ? static_cast<double>(maxW) / W : 1.0;
  if (s * H > limit) s = static_cast<double>(limit) / H;
  return {evenAtLeast64(W * s), evenAtLeast64(s * H), st.fps};
}

int plan::need(int r, int W, int H) const {
  frameSize f = size(r, W, H);
  int fps = textMode ? (f.fps + 2) / 3 : f.fps;
  std::int64_t px = static_cast<std::int64_t>(f.w) * f.h * fps;
  return static_cast<int>(static_cast<double>(px) * bppf / 1000);
}

std::string plan::label(int r, int W, int H) const {
  frameSize f = size(r, W, H);
  return Sprintf("%dp%d", f.h, f.fps);
}

std::pair<int, std::string> plan::capFor(const std::string& path, int W, int H) const {
  frameSize top = size(0, W, H);
  double x = static_cast<double>(static_cast<std::int64_t>(top.w) * top.h * top.fps);
  if (path == "direct") {
    if (!p2p) return {maxKbps, "tariff"};
    int c = static_cast<int>(0.11 * x / 1000);
    c = std::min(c, std::max(maxKbps, 10000));
    c = std::max(c, maxKbps);
    return {c, "p2p"};
  }
  int c = static_cast<int>(0.06 * x / 1000);
  c = std::min(c, maxKbps);
  c = std::max(c, minKbps);
  return {c, "relay"};
}

int plan::startRung(int W, int H) const {
  for (int r = 0; r <= lastRung(); ++r)
    if (need(r, W, H) <= maxKbps) return r;
  return lastRung();
}

ladderStep ladderCtl::step(const plan& p, int r, int W, int H, int avail, double encodeMs, int fps,
                           bool connected) {
  const int last = p.lastRung();
  double budget = 1000.0 / std::max(fps, 1) * 0.85;
  overFor_ = encodeMs > budget ? overFor_ + 1 : 0;
  if (overFor_ >= 3 && r < last) {
    reset();
    return {+1, "encoder"};
  }
  if (!connected) {
    lowFor_ = highFor_ = 0;
    return {0, ""};
  }
  std::string reason;
  int n = p.need(r, W, H);
  if (avail < n * 7 / 10) {
    ++lowFor_;
    highFor_ = 0;
    reason = "bandwidth";
  } else {
    lowFor_ = 0;
    bool room = r > 0 && avail >= p.need(r - 1, W, H) * 5 / 4;
    highFor_ = (room && overFor_ == 0) ? highFor_ + 1 : 0;
  }
  if (lowFor_ >= 3 && r < last) {
    lowFor_ = 0;
    return {+1, "bandwidth"};
  }
  if (highFor_ >= 10 && r > 0) {
    highFor_ = 0;
    return {-1, ""};
  }
  return {0, reason};
}

int rateGuard::next(int E, int F, int C, double L, double R) {
  if (kbps_ == 0) kbps_ = E;
  if (R > 0 && (minRTT_ == 0 || R < minRTT_)) minRTT_ = R;
  bool rttKnown = R > 0 && minRTT_ > 0;
  bool congested = L >= 10 || (rttKnown && R > 100 + 2 * minRTT_);
  bool healthy = L < 2 && (!rttKnown || R <= 30 + 1.5 * minRTT_);
  if (congested) {
    healthyFor_ = 0;
    kbps_ = std::min(kbps_, E);
  } else if (healthy) {
    if (++healthyFor_ >= 3) kbps_ = kbps_ * 115 / 100;
  } else {
    healthyFor_ = 0;
    kbps_ = kbps_ * 95 / 100;
  }
  kbps_ = std::max(kbps_, E);
  kbps_ = std::min(kbps_, C);
  kbps_ = std::max(kbps_, F);
  return kbps_;
}

}  // namespace kx::stream
