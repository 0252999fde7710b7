// Media eviction over 10,000 stored media (records and files on disk) with
// half of them to go by least recent use, against
//   find -printf '%A@ %p\n' | sort -n | head -n 5000 | xargs rm
// over an identical copy of the files, in the same run. Ours also reads
// and opens every sealed record and deletes the records of what it
// removes. Goal: at most 2.00x.
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "backend/server/messenger/cache.h"
#include "timing.h"
#include "core/files.h"
#include "support/fake_clock.h"
#include "support/shell.h"
#include "support/tempdir.h"

namespace {

using namespace kx;
using namespace kx::server::messenger;

constexpr int kMedia = 10000;
constexpr size_t kFileSize = 4096;
constexpr int kRuns = 3;

}  // namespace

int main() {
  std::vector<double> ours, tool;
  for (int run = 0; run < kRuns; ++run) {
    testing::TempDir tmp;
    testing::FakeClock clock;
    const std::int64_t now = 1'700'000'000;
    Cache cache({.dataDir = [&]() -> Result<std::string> { return tmp.path(); },
                 .fetchUID = [] { return std::uint64_t{1}; },
                 .ensureKey = [](const std::string&) -> Result<std::string> { return std::string(32, 'k'); },
                 .settings = [] { return CacheSettings{}; },
                 .clock = &clock});
    if (!cache.EnsureCache().empty()) return 1;
    cache.Wait();
    auto st = cache.cacheStore();
    const std::string copy = tmp / "copy";
    const std::string data(kFileSize, 'x');
    for (int i = 1; i <= kMedia; ++i) {
      // Uses spread over a day, in an order unlike the ids.
      const std::int64_t used = now - 86400 + (i * 7919) % 86400;
      const std::string rel = "media/files/" + std::to_string(i) + ".bin";
      const std::string abs = st->absPath(rel);
      if (i == 1) std::filesystem::create_directories(std::filesystem::path(abs).parent_path());
      if (!WriteFile(abs, data)) return 1;
      if (!st->putMedia({.ID = static_cast<std::uint64_t>(i), .Path = rel, .Category = "files",
                         .Size = static_cast<std::int64_t>(kFileSize), .StoredAt = used, .AccessedAt = used})) {
        return 1;
      }
      const std::string c = copy + "/" + std::to_string(i) + ".bin";
      if (i == 1) std::filesystem::create_directories(copy);
      if (!WriteFile(c, data)) return 1;
      struct timeval tv[2] = {{used, 0}, {used, 0}};
      ::utimes(c.c_str(), tv);
    }
    ::sync();
    CacheLimits l = CacheLimits::defaults();
    l.MediaLimit = static_cast<std::int64_t>(kFileSize) * kMedia / 2;
    std::int64_t freed = 0;
    ours.push_back(bench::TimeMs([&] { freed = cache.evictMedia(l); }));
    if (freed != l.MediaLimit) {
      std::fprintf(stderr, "freed %lld\n", static_cast<long long>(freed));
      return 1;
    }
    tool.push_back(bench::TimeMs([&] {
      testing::ShellOutput("cd '" + copy + "' && find . -type f -printf '%A@ %p\\n' | sort -n | head -n " +
                           std::to_string(kMedia / 2) + " | cut -d' ' -f2- | xargs rm");
    }));
    size_t left = 0;
    for (auto& e : std::filesystem::directory_iterator(copy)) left += e.is_regular_file();
    if (left != kMedia / 2) return 1;
  }
  const double o = bench::Median(ours), t = bench::Median(tool);
  std::printf("median of %d runs   ours %.1f ms   find|sort|xargs rm %.1f ms\n", kRuns, o, t);
  std::printf("evict ratio %.2fx\n", o / t);
  return 0;
}
