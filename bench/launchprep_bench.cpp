// The launch's own work before the game process starts, for a version of
// 300 libraries whose child description inherits from its parent: reading
// and merging both descriptions, the library check (everything present),
// the class path and its check, unpacking 4 native archives and the
// argument list. Against a bare `java -version` start in the same run.
// Goal: at most 1.0 (the preparation costs no more than starting a JVM).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/addons/downloader/manager.h"
#include "backend/mine/arguments.h"
#include "backend/mine/classpath.h"
#include "backend/mine/versionmeta.h"
#include "timing.h"
#include "core/files.h"
#include "core/json.h"
#include "platform/proc/process.h"
#include "support/tempdir.h"

namespace {

namespace mine = kx::mine;

constexpr int kLibraries = 300;
constexpr int kNatives = 4;
constexpr int kRuns = 9;

std::string library(int i, const std::string& root) {
  std::string rel = "org/bench/lib" + std::to_string(i) + "/1.0/lib" + std::to_string(i) + "-1.0.jar";
  std::filesystem::create_directories(std::filesystem::path(root + "/libraries/" + rel).parent_path());
  (void)kx::WriteFile(root + "/libraries/" + rel, "jar");
  return R"({"name":"org.bench:lib)" + std::to_string(i) + R"(:1.0","downloads":{"artifact":{"path":")" + rel +
         R"(","sha1":"","size":3,"url":"http://127.0.0.1:9/)" + rel + R"("}}})";
}

}  // namespace

int main() {
  kx::testing::TempDir tmp;
  const std::string root = tmp / "games";
  std::string parentLibs, childLibs;
  for (int i = 0; i < kLibraries; ++i) {
    std::string& into = i < kLibraries / 3 ? childLibs : parentLibs;
    if (!into.empty()) into += ",";
    into += library(i, root);
  }
  // Natives-only libraries with a small archive each, as the old versions
  // carry them.
  std::string script = "import zipfile,sys\nfor p in sys.argv[1:]:\n  z=zipfile.ZipFile(p,'w')\n";
  script += "  [z.writestr('lib%d.so'%i, b'x'*65536) for i in range(8)]\n  z.close()\n";
  std::string cmd = "python3 -c \"" + script + "\"";
  for (int i = 0; i < kNatives; ++i) {
    std::string rel = "org/bench/nat" + std::to_string(i) + "/1.0/nat" + std::to_string(i) + "-1.0-natives-linux.jar";
    std::filesystem::create_directories(std::filesystem::path(root + "/libraries/" + rel).parent_path());
    cmd += " '" + root + "/libraries/" + rel + "'";
    parentLibs += R"(,{"name":"org.bench:nat)" + std::to_string(i) +
                  R"(:1.0","natives":{"linux":"natives-linux"},"downloads":{"classifiers":{"natives-linux":{"path":")" +
                  rel + R"(","sha1":"","size":0,"url":""}}}})";
  }
  if (std::system(cmd.c_str()) != 0) return 1;
  std::filesystem::create_directories(root + "/versions/1.20.1");
  (void)kx::WriteFile(root + "/versions/1.20.1/1.20.1.jar", "client");
  const std::string args =
      R"("arguments":{"jvm":["-Djava.library.path=${natives_directory}","-cp","${classpath}"],"game":["--username","${auth_player_name}","--gameDir","${game_directory}","--assetsDir","${assets_root}"]})";
  const std::string parentText = R"({"id":"1.20.1","mainClass":"net.minecraft.client.main.Main","assets":"5",)"
                                 R"("assetIndex":{"id":"5","sha1":"","size":0,"url":""},)" +
                                 args + R"(,"libraries":[)" + parentLibs + "]}";
  const std::string childText = R"({"id":"bench","inheritsFrom":"1.20.1","mainClass":"bench.Main",)" + args +
                                R"(,"libraries":[)" + childLibs + "]}";

  kx::downloader::Manager mgr;
  auto prepare = [&] {
    mine::vmeta::VersionMeta parent, child;
    if (!kx::json::Unmarshal(parentText, parent) || !kx::json::Unmarshal(childText, child)) std::abort();
    auto meta = mine::mergeVersionMeta(parent, child);
    if (!mine::ensureLaunchLibraries(kx::Context::Background(), mgr, &meta, root)) std::abort();
    std::string natives = root + "/versions/bench/natives";
    if (!mine::extractNatives(&meta, root, natives)) std::abort();
    auto cp = mine::buildClasspath(&meta, root, root + "/versions/bench", "bench");
    if (!cp || !mine::missingClasspathEntries(*cp).empty()) std::abort();
    mine::LaunchArgsInput in{.meta = &meta, .versionRoot = root, .versionID = "bench", .nativesDir = natives,
                             .classpath = *cp, .identity = {.Name = "Steve"}};
    if (!mine::assembleLaunchArgs(in)) std::abort();
  };
  auto javaVersion = [] {
    kx::proc::Command c;
    c.path = "java";
    c.args = {"-version"};
    if (!kx::proc::Run(kx::Context::Background(), c)) std::abort();
  };
  prepare();  // warm the page cache and the first unpack alike for both
  javaVersion();
  std::vector<double> prep, java;
  for (int i = 0; i < kRuns; ++i) {
    prep.push_back(kx::bench::TimeMs(prepare));
    java.push_back(kx::bench::TimeMs(javaVersion));
  }
  double p = kx::bench::Median(prep), j = kx::bench::Median(java);
  std::printf("launch preparation (%d libraries, %d native archives): %.2f ms; java -version: %.2f ms\n", kLibraries,
              kNatives, p, j);
  std::printf("ratio %.3f (goal <= 1.0)\n", p / j);
  return 0;
}
