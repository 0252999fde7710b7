// The media route's range answers: 64 requests of 1 MiB at random offsets
// of a 64 MiB attachment held in the account cache, through MediaHandler,
// against pread of the same ranges of the same file, in the same run (both
// over a warm page cache). Goal: at most 2.50x.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "backend/addons/connectivity/monitor.h"
#include "backend/server/messenger/cache.h"
#include "backend/server/messenger/service.h"
#include "backend/velkapi/friends/ws.h"
#include "core/goformat.h"
#include "support/fake_clock.h"
#include "support/tempdir.h"
#include "timing.h"

namespace {

using namespace kx;
using namespace kx::server::messenger;

constexpr std::int64_t kSize = std::int64_t{64} << 20;
constexpr std::int64_t kRange = std::int64_t{1} << 20;
constexpr int kRequests = 64;
constexpr int kRuns = 7;
// The attachment is stored, looked up and requested under this one id, so the three uses must
// agree.
constexpr std::uint64_t kID = 42;

}  // namespace

int main() {
  // tmp and clock come first because the cache options and the service's folder callbacks refer to
  // them; they are destroyed last.
  testing::TempDir tmp;
  testing::FakeClock clock;
  auto cache = std::make_shared<Cache>(CacheOptions{
      .dataDir = [&]() -> Result<std::string> { return tmp.path(); },
      .fetchUID = [] { return std::uint64_t{1}; },
      .ensureKey = [](const std::string&) -> Result<std::string> { return std::string(32, 'k'); },
      .settings = [] { return CacheSettings{}; },
      .clock = &clock});
  if (!cache->EnsureCache().empty()) return 1;
  cache->Wait();
  std::string video(static_cast<size_t>(kSize), '\0');
  // The fixed seed repeats the same bytes on each run. Random content also matters for the checks
  // below: in a uniform file, a range taken from the wrong offset would still compare equal.
  std::mt19937_64 rng(7);
  for (auto& ch : video) ch = static_cast<char>(rng());
  if (!cache->storeMedia(kID, "video/webm", false, video)) return 1;
  // This path is opened directly for the baseline, so the cached file has to hold the attachment's
  // bytes unchanged and at the same offsets.
  const auto found = cache->cachedMediaPath(kID, false);
  if (!found.found) return 1;

  kx::connectivity::Monitor monitor;
  velkapi::friends::sharedWSManager ws;
  ServiceOptions o;
  o.mediaDir = [&]() -> Result<std::string> { return tmp / "media"; };
  o.dataDir = [&]() -> Result<std::string> { return tmp.path(); };
  // ws and monitor are handed over as plain pointers, so they are declared before svc and outlive
  // it.
  o.ws = &ws;
  o.monitor = &monitor;
  o.cache = cache;
  Service svc(std::move(o));
  svc.Startup(Context::Background());
  const auto handler = svc.MediaHandler();

  std::vector<std::int64_t> offsets;
  // Both bounds are inclusive. The largest offset, kSize - kRange, gives a range that ends exactly
  // on the last byte of the file.
  std::uniform_int_distribution<std::int64_t> pick(0, kSize - kRange);
  for (int i = 0; i < kRequests; ++i) offsets.push_back(pick(rng));

  std::size_t checked = 0;
  auto viaRoute = [&] {
    for (std::int64_t off : offsets) {
      webview::AssetRequest r;
      r.method = "GET";
      r.path = Sprintf("%s%d", kMediaRoute, kID);
      // The end of an HTTP byte range is inclusive, hence the - 1: offset 0 asks for
      // bytes=0-1048575, which is 1 MiB.
      r.headers = {{"Range", Sprintf("bytes=%d-%d", off, off + kRange - 1)}};
      auto resp = handler(r);
      if (resp.status != 206 || static_cast<std::int64_t>(resp.body.size()) != kRange) {
        std::fprintf(stderr, "status %d, %zu bytes\n", resp.status, resp.body.size());
        std::exit(1);
      }
      // Comparing just the first 64 bytes shows that the offset was honoured at little cost inside
      // the timed part. viaPread does the same, so both sides carry it.
      checked += resp.body.compare(0, 64, video, static_cast<size_t>(off), 64) == 0;
    }
  };
  const int fd = ::open(found.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  std::string buf;
  auto viaPread = [&] {
    for (std::int64_t off : offsets) {
      // After the first pass buf already has this size, so the baseline neither allocates nor
      // clears memory while timed.
      buf.resize(static_cast<size_t>(kRange));
      if (::pread(fd, buf.data(), buf.size(), off) != kRange) std::exit(1);
      checked += buf.compare(0, 64, video, static_cast<size_t>(off), 64) == 0;
    }
  };

  viaRoute();  // warm: the file in the page cache, the route's first lookups done
  viaPread();
  std::vector<double> ours, base;
  for (int run = 0; run < kRuns; ++run) {
    ours.push_back(bench::TimeMs(viaRoute));
    base.push_back(bench::TimeMs(viaPread));
  }
  ::close(fd);
  // Both paths add 64 matches per pass, over one warm-up and seven timed passes: 64 * 2 * 8 =
  // 1024. One mismatch anywhere fails the run.
  if (checked != static_cast<std::size_t>(kRequests) * 2 * (kRuns + 1)) {
    std::fprintf(stderr, "%zu ranges matched the attachment\n", checked);
    return 1;
  }
  const double r = bench::Median(ours), p = bench::Median(base);
  std::printf("median of %d runs   %d x 1 MiB ranges   MediaHandler %.2f ms   pread %.2f ms\n", kRuns, kRequests, r,
              p);
  std::printf("range ratio %.2fx\n", r / p);
  return 0;
}
