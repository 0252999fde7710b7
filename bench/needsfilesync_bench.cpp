// NeedsFilesSync over a pack of 1,000 content files whose record matches
// them against find printing every file's size over the same folders, in
// the same run. Goal: at most 1.5 times find's wall time; it reads no file
// content.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "backend/mine/modload/verify.h"
#include "core/files.h"
#include "support/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFiles = 1000;
// One pass is short, so each round times 20 and divides by that number.
constexpr int kPasses = 20;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  kx::testing::TempDir tmp;
  const std::string pack = tmp / "pack";
  kx::model::Modpack rec;
  const char* folders[] = {"mods", "resourcepacks", "shaderpacks"};
  const char* types[] = {"mod", "resourcepack", "shaderpack"};
  for (int i = 0; i < kFiles; ++i) {
    // Of every ten files eight are mods, one is a resource pack and one a shader pack: 8 gives k =
    // 1 and 9 gives k = 2. Over 1000 files that makes 800, 100 and 100.
    const int k = i % 10 < 8 ? 0 : (i % 10 == 8 ? 1 : 2);
    const std::string rel = std::string(folders[k]) + "/file" + std::to_string(i) + ".jar";
    std::filesystem::create_directories(pack + "/" + folders[k]);
    // Sizes run from 100 to 1099 bytes, each used once. f.Size is taken from the same body, so
    // record and disk agree.
    const std::string body(static_cast<size_t>(100 + i), 'x');
    if (!kx::WriteFile(pack + "/" + rel, body)) return 1;
    kx::model::File f;
    f.Type = types[k];
    f.Path = rel;
    f.Size = static_cast<std::int64_t>(body.size());
    rec.Files.push_back(f);
  }
  const std::string find = "find '" + pack + "/mods' '" + pack + "/resourcepacks' '" + pack +
                           "/shaderpacks' -maxdepth 1 -type f -printf '%s\\n' > /dev/null";
  // An untimed first run shows that the command works before anything is measured.
  if (std::system(find.c_str()) != 0) return 1;
  double best = 1e9, bestFind = 1e9;
  for (int round = 0; round < 5; ++round) {
    auto t0 = Clock::now();
    for (int p = 0; p < kPasses; ++p) {
      auto r = kx::mine::modload::NeedsFilesSync(pack, &rec);
      // Nothing has drifted, so the one accepted answer is a successful false; true or an error
      // stops the run.
      if (!r || *r) {
        std::fprintf(stderr, "NeedsFilesSync: %s\n", r ? "drift where there is none" : r.error().what());
        return 1;
      }
    }
    // Keeps the lowest of five round averages, so a round slowed by other load does not count.
    best = std::min(best, seconds(Clock::now() - t0) / kPasses);
    auto s0 = Clock::now();
    for (int p = 0; p < kPasses; ++p) {
      // system starts a shell for each pass, so find's time includes starting the processes.
      if (std::system(find.c_str()) != 0) return 1;
    }
    bestFind = std::min(bestFind, seconds(Clock::now() - s0) / kPasses);
  }
  std::printf("NeedsFilesSync, %d content files, no drift\n", kFiles);
  std::printf("  NeedsFilesSync %.2f ms   find -printf %.2f ms   ratio %.2fx (goal <= 1.50x)\n", best * 1e3,
              bestFind * 1e3, best / bestFind);
  // The goal decides the exit code: a ratio of 1.6 returns 1.
  return best / bestFind <= 1.5 ? 0 : 1;
}
