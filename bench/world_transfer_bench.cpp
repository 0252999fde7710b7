// A world moved onto a hosted server against the shell's way of doing the
// same: `zip -q -r - world | curl -T -` to the same loopback fake.
//
// The world is 1 GiB of incompressible region files in a local pack. The
// fake API (a Node.js process) drains the upload without parsing it and
// answers the resources read and the file operations. Each side runs three
// times, alternating, and the best wall time of each is compared. The peak
// resident memory of this process during our transfers is reported as
// growth over its size before.
//
// WORLD_TRANSFER_BENCH_MIB changes the world's size.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "backend/addons/config/config.h"
#include "backend/addons/config/endpoint.h"
#include "backend/mine/modload/meta.h"
#include "backend/mine/modload/store.h"
#include "backend/server/hosting/service.h"
#include "backend/velkapi/auth/session.h"
#include "timing.h"
#include "core/files.h"
#include "platform/proc/process.h"
#include "support/python_server.h"
#include "support/tempdir.h"

namespace {

std::int64_t statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::strlen(key));
  return 0;
}

// Region-file sized blocks of xorshift output: nothing for Deflate to win.
void writeWorld(const std::string& dir, std::int64_t bytes) {
  (void)kx::MkdirAll(dir + "/region");
  std::uint64_t s = 0x2545F4914F6CDD1Dull;
  std::string block(16 << 20, '\0');
  for (int i = 0; bytes > 0; ++i) {
    const std::int64_t n = std::min<std::int64_t>(bytes, block.size());
    for (std::int64_t j = 0; j + 8 <= n; j += 8) {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      std::memcpy(block.data() + j, &s, 8);
    }
    const std::string path = dir + "/region/r." + std::to_string(i % 8) + "." + std::to_string(i / 8) + ".mca";
    (void)kx::WriteFile(path, std::string_view(block.data(), n));
    bytes -= n;
  }
  (void)kx::WriteFile(dir + "/level.dat", "level");
}

}  // namespace

int main() {
  using namespace kx;
  const char* mibEnv = std::getenv("WORLD_TRANSFER_BENCH_MIB");
  const std::int64_t mib = mibEnv ? std::atoll(mibEnv) : 1024;
  testing::TempDir tmp;
  testing::PythonServer fake("tests/node/hosting_fake.js", {}, "node");
  if (fake.port() == 0) {
    std::fprintf(stderr, "world transfer: the fake API did not start\n");
    return 1;
  }
  {
    std::string ctl = R"({"discardUploads":true})";
    proc::Command cmd;
    cmd.path = "/usr/bin/curl";
    cmd.args = {"-s", "-o", "/dev/null", "-H", "Content-Type: application/json", "-d", ctl, fake.url() + "/_control"};
    (void)proc::Run(Context::Background(), cmd);
  }
  ::setenv("KESTROVA_QA", "1", 1);
  ::setenv("KESTROVA_DATA_DIR", (tmp / "data").c_str(), 1);
  ::setenv("VELKAPI_URL", fake.url().c_str(), 1);
  config::ApplyQAOverrides();
  (void)velkapi::auth::SetSessionStoreRoot(tmp / "game");
  velkapi::auth::Session session;
  session.LauncherToken = "L1";
  (void)session.SaveSplit();
  (void)session.Save();
  model::Modpack m;
  m.Name = "Bench";
  m.PackID = "bench";
  m.ManifestVersion = 1;
  (void)mine::modload::PersistMetaModel(tmp / "game/modpacks/bench", "x", m);
  mine::modload::Init(tmp / "game");
  const std::string saves = tmp / "game/modpacks/bench/saves";
  writeWorld(saves + "/world", mib << 20);

  server::hosting::Service svc;
  svc.Startup(Context::Background());
  const std::string url = fake.url() + "/api/hosting/servers/u1/files-upload?directory=%2F";
  const std::string shell = "cd '" + saves + "' && zip -q -r - world | curl -s -f -o /dev/null -T - '" + url + "'";

  std::vector<double> ours, theirs;
  std::int64_t growthKiB = 0;
  for (int run = 0; run < 3; ++run) {
    {
      std::ofstream("/proc/self/clear_refs") << "5";
      const std::int64_t before = statusKiB("VmRSS:");
      kx::Status st;
      ours.push_back(bench::TimeMs([&] { st = svc.TransferWorld("u1", "bench", "world"); }));
      if (!st) {
        std::fprintf(stderr, "world transfer: %s\n", st.error().what());
        return 1;
      }
      growthKiB = std::max(growthKiB, statusKiB("VmHWM:") - before);
    }
    theirs.push_back(bench::TimeMs([&] {
      if (std::system(shell.c_str()) != 0) std::fprintf(stderr, "world transfer: the shell pipeline failed\n");
    }));
  }
  const double best = *std::min_element(ours.begin(), ours.end());
  const double base = *std::min_element(theirs.begin(), theirs.end());
  std::printf("world transfer: ours %.0f ms, zip|curl %.0f ms\n", best, base);
  std::printf("world transfer: peak rss +%lld MiB for a %lld MiB world, time ratio %.2fx\n",
              static_cast<long long>(growthKiB / 1024), static_cast<long long>(mib), best / base);
  return 0;
}
