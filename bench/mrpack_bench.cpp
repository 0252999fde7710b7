// Installing a .mrpack archive against curl on the same loopback CDN.
//
// The archive lists 300 files of 200 KB on a loopback server. The archive
// installer unpacks it, fetches every listed file through the download
// manager with its SHA-1 checked and records each in a working pack record;
// then, in the same run, `curl --parallel --parallel-max 10` fetches the
// same 300 addresses into an empty folder and `sha1sum -c` checks them.
// Each side runs three times into fresh folders, on disk and in memory;
// the medians and their ratios are printed (goal: at most 1.5).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backend/addons/downloader/manager.h"
#include "backend/addons/uimemory/store.h"
#include "backend/mine/modload/mods/modrinth/install.h"
#include "curl_baseline.h"
#include "core/json.h"
#include "support/digest.h"
#include "support/http_server.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
namespace mr = kx::mine::modload::mods::modrinth;

constexpr int kFiles = 300;
constexpr size_t kSize = 200 * 1000;

}  // namespace

int main() {
  kx::testing::TempDir tmp;
  kx::uimemory::SetBaseDirFunc([&]() -> kx::Result<std::string> { return tmp / "settings"; });
  kx::testing::HttpServer cdn;
  ::setenv("MODRINTH_API_BASE_URL", cdn.url("/v2").c_str(), 1);

  kx::json::Value files = kx::json::Value::array();
  std::string urls, sums;
  for (int i = 0; i < kFiles; ++i) {
    std::string body(kSize, static_cast<char>('a' + i % 26));
    body.replace(0, 16, std::to_string(i) + "-unique-prefix");
    const std::string name = "mod" + std::to_string(i) + ".jar";
    const std::string path = "/data/P" + std::to_string(i) + "/versions/V/" + name;
    const std::string sha1 = kx::testing::Sha1Hex(body);
    cdn.Reply("GET", path, 200, body);
    files.push_back({{"path", "mods/" + name},
                     {"hashes", {{"sha1", sha1}}},
                     {"downloads", {cdn.url(path)}},
                     {"fileSize", kSize},
                     {"env", {{"client", "required"}, {"server", "required"}}}});
    urls += "url = \"" + cdn.url(path) + "\"\noutput = \"" + name + "\"\n";
    sums += sha1 + "  " + name + "\n";
  }
  tmp.Write("stage/modrinth.index.json", kx::json::Value{{"formatVersion", 1}, {"files", files}}.dump());
  tmp.Write("curl.cfg", urls);
  tmp.Write("sums.txt", sums);
  const std::string archive = tmp / "bench.mrpack";
  if (kx::bench::RunShell("cd " + (tmp / "stage") + " && python3 -c \"import zipfile; z=zipfile.ZipFile('" + archive +
          "','w'); z.write('modrinth.index.json'); z.close()\"") != 0) {
    return 1;
  }

  kx::downloader::Manager dl;
  kx::bench::Places places(tmp.path());
  for (const auto& [label, root] : places.list) {
    std::vector<double> ours, theirs;
    for (int round = 0; round < 3; ++round) {
      const std::string pack = root + "/pack" + std::to_string(round);
      fs::create_directories(pack);
      kx::model::Modpack rec;
      rec.PackID = "bench";
      mr::mrpackArtifactInfo info{.ID = "artifact-mrpack-bench", .Source = "local", .FileName = "bench.mrpack"};
      bool ok = true;
      ours.push_back(kx::bench::TimeMs([&] {
        auto st = mr::installMrpackArchive(dl, kx::Context::Background(), pack, rec, archive, info);
        if (!st) {
          std::fprintf(stderr, "install: %s\n", st.error().message().c_str());
          ok = false;
        }
      }));
      if (!ok || rec.Files.size() != kFiles + 1) {  // the listed files and the archive itself
        std::fprintf(stderr, "%s: recorded %zu files, %zu artifacts, ok=%d\n", label.c_str(), rec.Files.size(), rec.Artifacts.size(), ok);
        return 1;
      }
      const double curl = kx::bench::CurlThenSha1(root + "/curl" + std::to_string(round), tmp / "curl.cfg",
                                                  tmp / "sums.txt");
      if (curl < 0) return 1;
      theirs.push_back(curl);
    }
    const double a = kx::bench::Median(ours), b = kx::bench::Median(theirs);
    std::printf("%s: installMrpackArchive, %d files of %zu KB: %.1f ms; curl --parallel + sha1sum: %.1f ms; "
                "ratio %.2f (goal <= 1.5)\n",
                label.c_str(), kFiles, kSize / 1000, a, b, a / b);
  }
  return 0;
}
