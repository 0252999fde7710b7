// Following the game's log: the recorder reading 4 MiB of game-like lines
// (the most one scan takes) and applying its line rules, against GNU grep
// searching the same file once, case-insensitively, for the same phrases,
// measured in the same run. The tool's time includes starting its process.
// Goal: ratio <= 3 (the recorder tries up to seven patterns and the
// world-start phrases on every line where grep makes one pass).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <vector>

#include "backend/mine/playtargets/recorder.h"
#include "platform/proc/process.h"
#include "support/tempdir.h"
#include "timing.h"

namespace {

using namespace kx;
using SteadyTimer = std::chrono::steady_clock;

std::string GameLog(size_t targetBytes) {
  const char* lines[] = {
      "[12:00:01] [Render thread/INFO]: Connecting to lobby.example, 25565\n",
      "[12:00:02] [Render thread/WARN]: Received passengers for unknown entity\n",
      "[12:00:03] [Render thread/INFO]: [CHAT] <Steve> hello there, is anyone disconnected?\n",
      "[12:00:04] [Server thread/INFO]: Saving chunks for level 'ServerLevel[My World]'/minecraft:overworld\n",
      "[12:00:05] [Render thread/INFO]: Загрузка ресурсов завершена\n",
      "[12:00:06] [Worker-Main-3/INFO]: Loaded 1234 recipes\n",
      "[12:00:07] [Server thread/INFO]: Preparing level \"My World\"\n",
      "[12:00:08] [Render thread/INFO]: Stopping singleplayer server as player logged out\n",
  };
  std::string out;
  for (size_t i = 0; out.size() < targetBytes; ++i) out += lines[i % std::size(lines)];
  out.resize(targetBytes);
  return out;
}

}  // namespace

int main() {
  testing::TempDir dir;
  const std::string log = GameLog(4 << 20);
  const std::string logPath = dir / "logs/latest.log";
  dir.Write("logs/latest.log", "");
  std::string copy = dir.Write("copy.log", log);

  std::vector<double> ours, tool;
  for (int round = 0; round < 7; ++round) {
    {
      std::ofstream(logPath, std::ios::trunc);
      // A scan period no run reaches: Finish's last scan reads the whole
      // growth at once.
      mine::playtargets::RecorderOptions opts;
      opts.timings.scanPeriod = std::chrono::hours(1);
      auto rec = mine::playtargets::StartRecorder(Context::Background(), dir.path(), opts);
      std::ofstream(logPath, std::ios::app) << log;
      ours.push_back(bench::TimeMs([&] { rec->Finish(); }));
      (void)mine::playtargets::Consume();
    }
    tool.push_back(bench::TimeMs([&] {
      proc::Command cmd;
      cmd.path = "grep";
      cmd.args = {"-c", "-i", "-E",
                  "connecting to|lost connection|disconnected|loaded [0-9]+ advancements|saving chunks for level|"
                  "preparing level|stopping singleplayer server|starting minecraft server|загрузка мира",
                  copy};
      cmd.stdoutMode = proc::Output::Capture;
      auto r = proc::Run(Context::Background(), cmd);
      if (!r) std::fprintf(stderr, "grep: %s\n", r.error().message().c_str());
    }));
  }
  double o = bench::Median(ours), t = bench::Median(tool);
  std::printf("playtargets: 4 MiB scan %.1f ms, grep %.1f ms, ratio %.2f (goal <= 3)\n", o, t, o / t);
  return 0;
}
