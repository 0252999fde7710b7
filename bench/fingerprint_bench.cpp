// SyncModsAndComputeFingerprint over a pack of 300 mods totalling about
// 1 GiB against sha256sum over the same files, in the same run (both with
// the files in the page cache). Goal: at most 1.1 times sha256sum's wall
// time.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "backend/mine/modload/fingerprint.h"
#include "core/files.h"
#include "support/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMods = 300;
constexpr std::int64_t kTotal = std::int64_t{1} << 30;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  kx::testing::TempDir tmp;
  const std::string pack = tmp / "pack";
  std::filesystem::create_directories(pack + "/mods");
  std::mt19937_64 rng(42);
  std::vector<std::string> files;
  std::int64_t total = 0;
  std::string data;
  for (int i = 0; i < kMods; ++i) {
    // Sizes spread between half and one and a half times the mean.
    const std::int64_t mean = kTotal / kMods;
    const auto size = static_cast<size_t>(mean / 2 + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(mean)));
    data.resize(size);
    for (size_t j = 0; j + 8 <= size; j += 8) {
      std::uint64_t v = rng();
      std::memcpy(&data[j], &v, 8);
    }
    const std::string path = pack + "/mods/mod" + std::to_string(i) + "-1." + std::to_string(i) + ".jar";
    if (!kx::WriteFile(path, data)) return 1;
    files.push_back(path);
    total += static_cast<std::int64_t>(size);
  }
  data.clear();
  data.shrink_to_fit();
  std::string list = tmp / "files.list";
  {
    std::string joined;
    for (auto& f : files) joined += f + '\0';
    if (!kx::WriteFile(list, joined)) return 1;
  }
  const std::string sha256sum = "xargs -0 sha256sum < '" + list + "' > /dev/null";

  // The first rescan writes the record (file versions, ids); later ones are
  // the steady state a pack sees after every change.
  if (!kx::mine::modload::SyncModsAndComputeFingerprint(kx::Context::Background(), pack)) return 1;
  if (std::system(sha256sum.c_str()) != 0) return 1;
  double best = 1e9, bestSum = 1e9;
  for (int round = 0; round < 3; ++round) {
    auto t0 = Clock::now();
    auto fp = kx::mine::modload::SyncModsAndComputeFingerprint(kx::Context::Background(), pack);
    auto t1 = Clock::now();
    if (!fp) {
      std::fprintf(stderr, "rescan failed: %s\n", fp.error().what());
      return 1;
    }
    best = std::min(best, seconds(t1 - t0));
    auto s0 = Clock::now();
    if (std::system(sha256sum.c_str()) != 0) return 1;
    bestSum = std::min(bestSum, seconds(Clock::now() - s0));
  }
  std::printf("SyncModsAndComputeFingerprint, %d mods, %.0f MiB\n", kMods, static_cast<double>(total) / (1 << 20));
  std::printf("  rescan %.3f s   sha256sum %.3f s   ratio %.2fx (goal <= 1.10x)\n", best, bestSum, best / bestSum);
  return best / bestSum <= 1.1 ? 0 : 1;
}
