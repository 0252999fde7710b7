// The sync plan over a pack whose 2,000 files (2 GiB) are all present and
// correct, so every file is hashed in full, against sha256sum over the same
// files in the same run. Goal: at most 1.00 times sha256sum's wall time.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "backend/server/filesync/sync.h"
#include "timing.h"
#include "core/files.h"
#include "support/digest.h"
#include "support/tempdir.h"

int main() {
  constexpr int kFiles = 2000;
  // The division truncates: 2^31 / 2000 gives 1,073,741 bytes per file, so the whole pack is 1,648
  // bytes short of 2 GiB.
  constexpr size_t kSize = (std::size_t{2} << 30) / kFiles;
  kx::testing::TempDir tmp;
  const std::string dir = tmp / "pack";
  // The fixed seed gives the same file contents on every run.
  std::mt19937_64 rng(7);
  kx::model::Modpack rec;
  rec.PackID = "bench";
  std::string list;
  std::string data(kSize, '\0');
  for (int i = 0; i < kFiles; ++i) {
    for (size_t j = 0; j < kSize; j += 8) {
      const auto v = rng();
      // One draw fills eight bytes, lowest first. The k bound matters for the last draw of a file:
      // 1,073,741 is 5 more than a multiple of 8, so only five of its bytes are used.
      for (size_t k = 0; k < 8 && j + k < kSize; ++k) data[j + k] = static_cast<char>(v >> (k * 8));
    }
    const std::string rel = "mods/m" + std::to_string(i) + ".jar";
    std::filesystem::create_directories(dir + "/mods");
    if (!kx::WriteFile(dir + "/" + rel, data)) return 1;
    kx::model::File f;
    f.Type = "mod";
    f.Path = rel;
    f.Size = static_cast<std::int64_t>(kSize);
    f.SHA256 = kx::testing::Sha256Hex(data);
    f.URL = "https://cdn.example/" + rel;
    rec.Files.push_back(f);
    list += dir + "/" + rel;
    // xargs -0 splits the list on NUL bytes, so each path ends with one.
    list.push_back('\0');
  }
  const std::string listPath = tmp / "files.list";
  if (!kx::WriteFile(listPath, list)) return 1;
  const std::string sha256sum = "xargs -0 sha256sum < '" + listPath + "' > /dev/null";

  std::vector<double> plan, sum;
  for (int run = 0; run < 3; ++run) {
    size_t left = 1;
    plan.push_back(kx::bench::TimeMs([&] {
      auto p = kx::server::filesync::buildSyncPlanWithSources(dir, nullptr, rec);
      // The plan sorts files to fetch into three lists. A total of zero shows that it accepted
      // every file on disk, without which the timing would not stand for a full check.
      left = p.Direct.size() + p.Artifact.size() + p.Relay.size();
    }));
    if (left != 0) {
      std::fprintf(stderr, "plan left %zu files to fetch\n", left);
      return 1;
    }
    // This time also covers starting the shell, xargs and sha256sum.
    sum.push_back(kx::bench::TimeMs([&] {
      if (std::system(sha256sum.c_str()) != 0) std::exit(1);
    }));
  }
  const double p = kx::bench::Median(plan), s = kx::bench::Median(sum);
  std::printf("sync plan over %d present files (2 GiB)\n", kFiles);
  std::printf("  plan %.0f ms   sha256sum %.0f ms   ratio %.2fx (goal <= 1.00x)\n", p, s, p / s);
  return 0;
}
