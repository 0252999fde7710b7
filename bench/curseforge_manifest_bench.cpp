// Installing a CurseForge modpack manifest against curl on the same
// loopback proxy and CDN.
//
// The manifest names 300 files of 64 KiB to 4 MiB (about 300 MiB in all).
// The manifest install asks the proxy fake for each file's install meta,
// queues every file with the download manager (each checked against its
// hash) and records each with its SHA-256 in a working pack record; then,
// in the same run, `curl --parallel --parallel-max 10` fetches the same
// 300 files into an empty folder and `sha1sum -c` checks them. Each side
// runs three times into fresh folders, on disk and in memory; the medians
// and their ratios are printed (goal: at most 1.3).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backend/addons/downloader/manager.h"
#include "backend/mine/modload/mods/curseforge/install.h"
#include "backend/mine/modload/mods/curseforge_install_fake.h"
#include "core/json.h"
#include "support/digest.h"
#include "support/tempdir.h"
#include "curl_baseline.h"

namespace {

namespace fs = std::filesystem;
namespace cf = kx::mine::modload::mods::curseforge;

constexpr int kFiles = 300;
constexpr size_t kMin = size_t{64} << 10;
constexpr size_t kMax = size_t{4} << 20;

// Sizes spread between the bounds, many small and a few large, as the
// files of a real pack are.
size_t sizeOf(int i) {
  double u = static_cast<double>((i * 37) % kFiles) / (kFiles - 1);
  return kMin + static_cast<size_t>(static_cast<double>(kMax - kMin) * u * u * u);
}

}  // namespace

int main() {
  kx::testing::TempDir tmp;
  kx::mine::modload::mods::testing::FakeInstallProxy proxy;
  cf::SetOptions({.builtinOrigin = proxy.srv.url(), .proxyRoot = proxy.proxyRoot(), .siteOrigin = "",
                  .transport = nullptr, .clock = nullptr});

  kx::json::Value files = kx::json::Value::array();
  std::string urls, sums;
  size_t total = 0;
  for (int i = 0; i < kFiles; ++i) {
    std::string body(sizeOf(i), static_cast<char>('a' + i % 26));
    body.replace(0, 16, std::to_string(i) + "-unique-prefix");
    total += body.size();
    const std::string name = "mod" + std::to_string(i) + ".jar";
    const std::int64_t pid = 1000 + i, fid = 100000 + i;
    sums += kx::testing::Sha1Hex(body) + "  " + name + "\n";
    auto& m = proxy.Add(pid, fid, "Mod " + std::to_string(i), "mod", name, std::move(body));
    urls += "url = \"" + m.SelectedFile.DownloadURL + "\"\noutput = \"" + name + "\"\n";
    files.push_back({{"projectID", pid}, {"fileID", fid}, {"required", true}});
  }
  tmp.Write("manifest/manifest.json", kx::json::Value{{"files", files}}.dump());
  tmp.Write("curl.cfg", urls);
  tmp.Write("sums.txt", sums);

  kx::downloader::Manager dl;
  cf::Client client = cf::NewClient(proxy.srv.url(), "T");
  kx::bench::Places places(tmp.path());
  for (const auto& [label, root] : places.list) {
    std::vector<double> ours, theirs;
    for (int round = 0; round < 3; ++round) {
      const std::string pack = root + "/pack" + std::to_string(round);
      fs::create_directories(pack);
      kx::model::Modpack rec;
      rec.PackID = "bench";
      rec.MinecraftVersion = "1.20.1";
      rec.Modloader.Type = "fabric";
      kx::mine::modload::mods::curseforge::Strings warnings;
      cf::installSink sink{dl, &client, pack, rec, &warnings};
      bool ok = true;
      dl.Start();
      dl.BeginSession(true);
      ours.push_back(kx::bench::TimeMs([&] {
        auto st = cf::installManifestFromDir(kx::Context::Background(), sink, tmp / "manifest", "");
        if (!st) {
          std::fprintf(stderr, "install: %s\n", st.error().message().c_str());
          ok = false;
        }
      }));
      dl.EndSession();
      if (!ok || rec.Files.size() != kFiles || !warnings.empty()) {
        std::fprintf(stderr, "%s: recorded %zu files, %zu warnings, ok=%d\n", label.c_str(), rec.Files.size(),
                     warnings.size(), ok);
        return 1;
      }
      const double curl = kx::bench::CurlThenSha1(root + "/curl" + std::to_string(round), tmp / "curl.cfg",
                                                  tmp / "sums.txt");
      if (curl < 0) return 1;
      theirs.push_back(curl);
      fs::remove_all(pack);
      fs::remove_all(root + "/curl" + std::to_string(round));
    }
    const double a = kx::bench::Median(ours), b = kx::bench::Median(theirs);
    std::printf("%s: manifest install, %d files, %zu MiB: %.1f ms; curl --parallel + sha1sum: %.1f ms; "
                "ratio %.2f (goal <= 1.3)\n",
                label.c_str(), kFiles, total >> 20, a, b, a / b);
  }
  return 0;
}
