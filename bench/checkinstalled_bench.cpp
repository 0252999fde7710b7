// CheckInstalled on a fully installed version (4,000 asset objects, 300
// libraries, all present and valid) against sha1sum over the same files, in
// the same run. Goal: at most 1.2 times sha1sum's wall time.
//
// Then a small version whose two libraries come from a loopback server:
// repairing both after they were deleted, against checking it complete, in
// the same run. The repair should cost little more than the fetches
// themselves; a wait that polls would add its period to every repair.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "backend/addons/downloader/manager.h"
#include "backend/addons/downloader/trace.h"
#include "backend/mine/install/vanilla/vanilla.h"
#include "core/files.h"
#include "support/digest.h"
#include "support/http_server.h"
#include "support/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;
using kx::mine::install::vanilla::CheckInstalled;
using kx::testing::Sha1Hex;

constexpr int kObjects = 4000;
constexpr int kLibraries = 300;

// Each 64-bit draw gives eight bytes, lowest first, and the last draw is cut to fit: n = 12 takes
// two draws and uses four bytes of the second. The callers share one generator, so adding or
// moving a call changes the content of all files made after it.
std::string randomBytes(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    auto v = rng();
    for (size_t j = 0; j < 8 && i + j < n; ++j) s[i + j] = static_cast<char>(v >> (j * 8));
  }
  return s;
}

// The path is recorded only once the file is written, so the list names files that exist and can
// go straight to sha1sum. A file that sha1sum should not read is passed with another list.
bool write(const std::string& path, const std::string& data, std::vector<std::string>& files) {
  auto dir = path.substr(0, path.rfind('/'));
  std::filesystem::create_directories(dir);
  if (!kx::WriteFile(path, data)) return false;
  files.push_back(path);
  return true;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  kx::testing::TempDir tmp;
  kx::downloader::DownloadTrace().SetOptions(kx::DayTraceOptions{tmp / "logs", nullptr});
  const std::string root = tmp / "games";
  // The fixed seed gives the same sizes and contents in every run, so separate runs measure the
  // same work.
  std::mt19937_64 rng(42);
  std::vector<std::string> files;

  // Asset objects: sizes spread like a real index (mostly small, some large).
  std::string objects;
  std::int64_t total = 0;
  for (int i = 0; i < kObjects; ++i) {
    // One object in ten may reach 200,511 bytes, the others at most 24,511; none is smaller than
    // 512.
    size_t size = 512 + static_cast<size_t>(rng() % (i % 10 == 0 ? 200000 : 24000));
    std::string data = randomBytes(rng, size);
    std::string hash = Sha1Hex(data);
    // Objects are stored by content: a hash that starts with "ab" goes to assets/objects/ab/ under
    // its full name.
    if (!write(root + "/assets/objects/" + hash.substr(0, 2) + "/" + hash, data, files)) return 1;
    if (i) objects += ",";
    objects += "\"minecraft/bench/o" + std::to_string(i) + R"(":{"hash":")" + hash + R"(","size":)" +
               std::to_string(size) + "}";
    total += static_cast<std::int64_t>(size);
  }
  std::string index = R"({"objects":{)" + objects + "}}";
  if (!write(root + "/assets/indexes/bench.json", index, files)) return 1;

  std::string libs;
  for (int i = 0; i < kLibraries; ++i) {
    size_t size = 4096 + static_cast<size_t>(rng() % 400000);
    std::string data = randomBytes(rng, size);
    std::string rel = "org/bench/lib" + std::to_string(i) + "/1.0/lib" + std::to_string(i) + "-1.0.jar";
    if (!write(root + "/libraries/" + rel, data, files)) return 1;
    if (i) libs += ",";
    // Size and SHA-1 come from the bytes just written, so the check has nothing to fetch and the
    // URL on port 1 is not needed.
    libs += R"({"name":"org.bench:lib)" + std::to_string(i) + R"(:1.0","downloads":{"artifact":{"path":")" + rel +
            R"(","sha1":")" + Sha1Hex(data) + R"(","size":)" + std::to_string(size) +
            R"(,"url":"http://127.0.0.1:1/)" + rel + R"("}}})";
  }
  std::string client = randomBytes(rng, 20 << 20);
  if (!write(root + "/versions/bench/bench.jar", client, files)) return 1;
  // The index, the client and the library list must be finished by now, since this JSON holds
  // their sums and sizes.
  std::string meta = R"({"id":"bench","mainClass":"M","assetIndex":{"id":"bench","sha1":")" + Sha1Hex(index) +
                     R"(","size":)" + std::to_string(index.size()) + R"(,"totalSize":)" + std::to_string(total) +
                     R"(,"url":"http://127.0.0.1:1/bench.json"},"downloads":{"client":{"sha1":")" + Sha1Hex(client) +
                     R"(","size":)" + std::to_string(client.size()) +
                     R"(,"url":"http://127.0.0.1:1/bench.jar"}},"libraries":[)" + libs + "]}";
  std::vector<std::string> ignored;
  // The version file goes to the throwaway list, which keeps it out of sha1sum's work and out of
  // the MiB printed below.
  if (!write(root + "/versions/bench/bench.json", meta, ignored)) return 1;

  std::string list = tmp / "files.list";
  {
    std::string joined;
    // xargs -0 splits at NUL bytes, so each path ends in one, and a blank or quote inside a path
    // does not split it.
    for (auto& f : files) joined += f + '\0';
    if (!kx::WriteFile(list, joined)) return 1;
  }

  kx::downloader::Manager mgr;
  kx::mine::install::vanilla::Options opts;
  opts.manager = &mgr;
  opts.gameDirectory = root;

  // Warm the page cache for both sides alike, then take the best of a few
  // alternating rounds.
  const std::string sha1sum = "xargs -0 sha1sum < '" + list + "' > /dev/null";
  if (std::system(sha1sum.c_str()) != 0) return 1;
  double best = 1e9, bestSum = 1e9;
  for (int round = 0; round < 5; ++round) {
    auto t0 = Clock::now();
    auto ok = CheckInstalled("bench", opts);
    auto t1 = Clock::now();
    // Two outcomes end the run: an error, and a plain false for a version that is not complete.
    // The value is read only when there is no error.
    if (!ok || !*ok) {
      std::fprintf(stderr, "CheckInstalled failed: %s\n", ok ? "not installed" : ok.error().what());
      return 1;
    }
    // Keeping the shortest round drops those slowed by other work on the machine; both sides are
    // treated the same way.
    best = std::min(best, seconds(t1 - t0));
    auto s0 = Clock::now();
    if (std::system(sha1sum.c_str()) != 0) return 1;
    bestSum = std::min(bestSum, seconds(Clock::now() - s0));
  }
  double mib = 0;
  for (auto& f : files) mib += static_cast<double>(std::filesystem::file_size(f)) / (1 << 20);
  std::printf("CheckInstalled, %d asset objects + %d libraries (%zu files, %.0f MiB), all present\n", kObjects,
              kLibraries, files.size(), mib);
  std::printf("  CheckInstalled %.3f s   sha1sum %.3f s   ratio %.2fx (goal <= 1.20x)\n", best, bestSum,
              best / bestSum);
  // The exit status is settled here for the large version. The repair below can still end the run
  // by failing, but its times are only printed.
  bool ok = best / bestSum <= 1.2;

  // The small repair.
  kx::testing::HttpServer srv;
  std::string small;
  std::vector<std::string> smallFiles;
  for (int i = 0; i < 2; ++i) {
    std::string data = randomBytes(rng, 2048);
    std::string rel = "org/small/lib" + std::to_string(i) + "/1.0/lib" + std::to_string(i) + "-1.0.jar";
    srv.Reply("GET", "/" + rel, 200, data);
    if (!write(root + "/libraries/" + rel, data, smallFiles)) return 1;
    if (i) small += ",";
    // The size is written as a literal and must match the 2048 bytes drawn above. Unlike the large
    // version's URLs, this one leads to a server that has the file.
    small += R"({"name":"org.small:lib)" + std::to_string(i) + R"(:1.0","downloads":{"artifact":{"path":")" + rel +
             R"(","sha1":")" + Sha1Hex(data) + R"(","size":2048,"url":")" + srv.url("/" + rel) + R"("}}})";
  }
  // This version names no asset index and no client, so the two libraries are all the downloads it
  // lists.
  if (!write(root + "/versions/small/small.json", R"({"id":"small","mainClass":"M","libraries":[)" + small + "]}",
             ignored))
    return 1;
  double repair = 1e9, check = 1e9;
  for (int round = 0; round < 5; ++round) {
    // Both files are present at the start of every round, from write() at first and from the last
    // repair later, so they must be removed each time. This happens before t0 and is not timed.
    for (auto& f : smallFiles) std::filesystem::remove(f);
    auto t0 = Clock::now();
    auto fixed = CheckInstalled("small", opts);
    auto t1 = Clock::now();
    // Works on what the call before it has just put back, so the two must stay in this order. t1
    // ends the first measurement and starts the second.
    auto again = CheckInstalled("small", opts);
    auto t2 = Clock::now();
    // A repair that gave up early would look fast, so both calls must report a complete version
    // before their times count.
    if (!fixed || !*fixed || !again || !*again) {
      std::fprintf(stderr, "small CheckInstalled failed\n");
      return 1;
    }
    repair = std::min(repair, seconds(t1 - t0));
    check = std::min(check, seconds(t2 - t1));
  }
  std::printf("CheckInstalled, 2 small libraries from a loopback server\n");
  std::printf("  repair %.3f s   check of the complete version %.3f s   ratio %.1fx\n", repair, check,
              repair / check);
  return ok ? 0 : 1;
}
