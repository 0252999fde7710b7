#pragma once
// Where the player spent a game run: the recorder follows the game's own
// "logs/latest.log" while the game runs, cuts the run into segments on
// servers and in single-player worlds, names the worlds from "saves" at the
// end, and leaves the list for the play statistics to take.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/context.h"

namespace kx::mine::playtargets {

struct Segment {
  std::string Kind;  // "server" or "world"
  std::string Key;   // "host:port" as logged, or the world's name
  std::string Name;
  std::int64_t Seconds = 0;
  WallTime EndedAt;

  bool operator==(const Segment&) const = default;
};

struct Timings {
  Duration scanPeriod = std::chrono::milliseconds(750);
  // Shorter visits are not play worth booking.
  Duration minSegment = std::chrono::seconds(15);
  // A world touched this long before the start still counts as this run's.
  Duration touchSlack = std::chrono::seconds(30);
};

struct RecorderOptions {
  const Clock* clock = &SystemClock();
  Timings timings;
};

class Recorder {
 public:
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Stops following the log, closes the run and stores its segments for
  // Consume. Later calls do nothing.
  void Finish();

 private:
  friend std::unique_ptr<Recorder> StartRecorder(const Context&, std::string_view, const RecorderOptions&);
  Recorder(std::string gameDir, const RecorderOptions& opts);

  class Tail;
  void tailLoop(const Context& ctx, std::unique_ptr<Tail> tail);
  void handleLine(std::string_view line);
  void closeCurrentLocked(WallTime t);
  void openLocked(std::string_view kind, std::string_view key, WallTime t);

  const Clock& clock_;
  const Timings timings_;

  std::mutex mu_;
  const std::string gameDir_;
  const WallTime started_;
  std::optional<Segment> current_;
  WallTime curStart_;
  std::vector<Segment> segments_;
  bool finished_ = false;

  CancelFunc cancel_;
  std::mutex finishMu_;  // one Finish at a time joins the tail task
  std::jthread done_;    // the tail task
};

// Starts following "logs/latest.log" under gameDir from its present end.
// The tail task ends with ctx or with Finish.
std::unique_ptr<Recorder> StartRecorder(const Context& ctx, std::string_view gameDir,
                                        const RecorderOptions& opts = {});

// Takes the segments of the last finished run and empties the slot.
std::vector<Segment> Consume();

namespace detail {
bool isLocalHost(std::string_view host);
bool isWorldEnterLine(std::string_view line);
// What the connecting, preparing-level and saving-chunks rules take from a
// plain ASCII line, read by hand as the recorder does or (patterns) by
// their patterns: host and port, name, name, each "-" when it does not match.
std::vector<std::string> ruleCaptures(std::string_view line, bool byPatterns);
// Gives world segments with a blank name the latest touched world's name;
// drops those still blank.
std::vector<Segment> resolveWorldNames(std::vector<Segment> segments, std::string_view gameDir, WallTime started,
                                       Duration touchSlack);
// The folder under "saves" whose "level.dat" (or "session.lock") was
// written last, not earlier than touchSlack before start; "" when none.
std::string latestTouchedWorld(std::string_view gameDir, WallTime start, Duration touchSlack);
// The first String tag named LevelName in a gzip-compressed "level.dat".
std::string levelDatName(const std::string& path);
}  // namespace detail

}  // namespace kx::mine::playtargets
