// ClonePackWithOptions of a pack of 10,000 small files against cp -r of
// the same folder, in the same run. Goal: at most 2 times cp's wall time.
// The clone asks who the user is: a loopback API answers, and the session
// and UI memory live in the benchmark's own folder.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "backend/addons/config/endpoint.h"
#include "backend/addons/uimemory/store.h"
#include "backend/mine/modload/meta.h"
#include "backend/mine/modload/methods/clone.h"
#include "backend/mine/modload/store.h"
#include "backend/velkapi/auth/session.h"
#include "core/files.h"
#include "support/http_server.h"
#include "support/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace ml = kx::mine::modload;

constexpr int kDirs = 100;
constexpr int kPerDir = 100;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  kx::testing::TempDir tmp;
  kx::testing::HttpServer api;
  // The public_id here is the number that the source pack's Author field carries as text; change
  // both together.
  api.Reply("GET", "/api/profile", 200, R"({"status":true,"user":{"public_id":42}})");
  ::setenv("KESTROVA_QA", "1", 1);
  ::setenv("VELKAPI_URL", api.url().c_str(), 1);
  // Comes after both variables are set and before the first session or pack call, so none of those
  // runs ahead of the overrides.
  kx::config::ApplyQAOverrides();
  kx::velkapi::auth::SetSessionStoreRoot(tmp / "game");
  const std::string settings = tmp / "settings";
  // The function keeps its own copy of the path, so it does not depend on the local string.
  kx::uimemory::SetBaseDirFunc([settings]() -> kx::Result<std::string> { return settings; });
  kx::velkapi::auth::Session s;
  s.LauncherToken = "T";
  if (!s.SaveSplit() || !s.Save()) return 1;

  const std::string root = tmp / "root";
  const std::string src = root + "/modpacks/source";
  kx::model::Modpack rec;
  rec.Name = "Source";
  rec.PackID = "source-id";
  rec.Author = "42";
  // The record and the files below are on disk before ml::Init(root) is called, so the pack is
  // complete when the manager is first asked for.
  if (!ml::PersistMetaModel(src, "bench", rec)) return 1;
  for (int d = 0; d < kDirs; ++d) {
    const std::string dir = src + "/config/d" + std::to_string(d);
    fs::create_directories(dir);
    for (int f = 0; f < kPerDir; ++f) {
      // Sizes run from 200 to 1,999 bytes and then start again: file 1,799 has 1,999 bytes and
      // file 1,800 (d = 18, f = 0) has 200.
      const std::string body(static_cast<size_t>(200 + (d * kPerDir + f) % 1800), 'c');
      if (!kx::WriteFile(dir + "/f" + std::to_string(f) + ".cfg", body)) return 1;
    }
  }
  std::fflush(stdout);
  ml::Init(root);
  auto manager = ml::PackManager();
  if (!manager) return 1;

  const std::string cpDst = tmp / "cp-copy";
  const std::string cp = "cp -r '" + src + "' '" + cpDst + "'";
  double best = 1e9, bestCp = 1e9;
  for (int round = 0; round < 5; ++round) {
    auto t0 = Clock::now();
    auto copy = ml::methods::ClonePackWithOptions(*manager, ml::methods::CloneRequest{.SourcePackID = "source-id"});
    // Taken at once after the call, so neither the error check nor DeletePack is part of the
    // figure.
    const double took = seconds(Clock::now() - t0);
    if (!copy) {
      std::fprintf(stderr, "clone: %s\n", copy.error().what());
      return 1;
    }
    best = std::min(best, took);
    // The copy is removed by the ID the clone returned, so each round starts with the source pack
    // alone.
    if (!manager->DeletePack(copy->PackID)) return 1;

    auto c0 = Clock::now();
    if (std::system(cp.c_str()) != 0) return 1;
    bestCp = std::min(bestCp, seconds(Clock::now() - c0));
    // Needed before the next round: with the target folder already there, cp -r would copy into
    // cp-copy/source instead of creating cp-copy.
    fs::remove_all(cpDst);
  }
  std::printf("ClonePackWithOptions, %d small files\n", kDirs * kPerDir);
  std::printf("  clone %.1f ms   cp -r %.1f ms   ratio %.2fx (goal <= 2.00x)\n", best * 1e3, bestCp * 1e3,
              best / bestCp);
  // The status follows the unrounded ratio, so 2.004 prints as 2.00x and still fails.
  return best / bestCp <= 2.0 ? 0 : 1;
}
