#pragma once
// How good a broadcast may be: the quality plan (a ladder of frame sizes and
// rates priced in kbit/s, and a ceiling per network path), the ladder
// controller that moves along it once a second, and the per-viewer rate
// guard. Pure values: nothing here locks or talks to the outside.
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"

namespace kx::stream {

// The page's caps for a broadcast.
struct Tariff {
  int MaxWidth = 0;
  int MaxHeight = 0;
  int MaxFPS = 0;
  int MaxKbps = 0;
  int AudioKbps = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("max_width", &Tariff::MaxWidth), field("max_height", &Tariff::MaxHeight),
                  field("max_fps", &Tariff::MaxFPS), field("max_video_kbps", &Tariff::MaxKbps),
                  field("audio_kbps", &Tariff::AudioKbps));
  }
  bool operator==(const Tariff&) const = default;
};

// One ladder step; h 0 follows the source height within the plan's maxH.
struct rung {
  int h = 0;
  int fps = 0;
  bool operator==(const rung&) const = default;
};

struct frameSize {
  int w = 0, h = 0, fps = 0;
  bool operator==(const frameSize&) const = default;
};

struct plan {
  std::string profile;
  std::vector<rung> ladder;  // best first
  int maxW = 0, maxH = 0, maxFPS = 0;
  int maxKbps = 0, minKbps = 0;
  double bppf = 0;
  bool textMode = false;
  // High-rate allowance: a hardware encoder and no request for software.
  bool p2p = false;

  frameSize size(int r, int srcW, int srcH) const;
  int need(int r, int srcW, int srcH) const;
  std::string label(int r, int srcW, int srcH) const;
  // The bitrate ceiling for one viewer on a network path, and why.
  std::pair<int, std::string> capFor(const std::string& path, int srcW, int srcH) const;
  int lastRung() const { return static_cast<int>(ladder.size()) - 1; }
  // The first step whose price fits maxKbps, else the last.
  int startRung(int srcW, int srcH) const;
};

plan makePlan(const std::string& profile, Tariff t, bool p2p);

// The initial encoder target of a plan: 60 % of its ceiling, or the whole
// ceiling when 60 % would be under 1000 kbit/s.
int initialKbps(const plan& p);

struct ladderStep {
  int delta = 0;  // +1 one step worse, -1 one step better
  std::string reason;
};

class ladderCtl {
 public:
  ladderStep step(const plan& p, int r, int srcW, int srcH, int availKbps, double encodeMs, int fps,
                  bool connected);
  void reset() { lowFor_ = highFor_ = overFor_ = 0; }
  int lowFor() const { return lowFor_; }
  int highFor() const { return highFor_; }
  int overFor() const { return overFor_; }

 private:
  int lowFor_ = 0, highFor_ = 0, overFor_ = 0;
};

class rateGuard {
 public:
  int next(int estimate, int floor, int ceiling, double lossPct, double rttMs);
  int kbps() const { return kbps_; }

 private:
  int kbps_ = 0;
  double minRTT_ = 0;
  int healthyFor_ = 0;
};

}  // namespace kx::stream
