// Writing and reading a pack record of about 5 MB through the container,
// against the zstd command-line tool compressing and decompressing the
// same JSON at the level our encoder uses, measured in the same run.
//
// Ours is the whole operation a caller pays for: encoding the record as
// JSON, checksum, compression, scrambling with the system key, the
// flushed atomic write (EncodeToFile); reading, unscrambling,
// decompression, checks and decoding the JSON into a record (DecodeInto).
// The tool's time includes starting its process. Goal: ratio <= 1.5.
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "backend/addons/squeeze/squeeze.h"
#include "backend/model/modpack.h"
#include "platform/proc/process.h"
#include "support/tempdir.h"
#include "timing.h"

namespace {

using namespace kx;
using Clock = std::chrono::steady_clock;

model::Modpack BigPack(size_t targetBytes) {
  std::mt19937_64 rng(42);
  auto hex = [&](size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s(n, '0');
    for (auto& c : s) c = digits[rng() & 15];
    return s;
  };
  model::Modpack p;
  p.Name = "Benchmark pack";
  p.PackID = "0b6f3c5e-1d2a-4c8b-9e7f-2a1b3c4d5e6f";
  p.MinecraftVersion = "1.20.1";
  p.ManifestVersion = 1;
  p.Modloader = {"forge", "47.2.0", {}};
  const char* sources[] = {"modrinth", "curseforge", "kestrova", "local"};
  while (json::Marshal(p).size() < targetBytes) {
    for (int k = 0; k < 500; ++k) {
      size_t i = p.Files.size();
      model::File f;
      f.Type = i % 7 == 0 ? "resourcepack" : "mod";
      f.Name = "Mod number " + std::to_string(i);
      f.Description = "A mod that adds things to the game, entry " + std::to_string(i);
      f.Version = std::to_string(i % 5) + "." + std::to_string(i % 13) + ".0";
      f.Path = "mods/mod-" + std::to_string(i) + "-" + hex(6) + ".jar";
      f.SHA256 = hex(64);
      f.Size = static_cast<std::int64_t>(rng() % 50'000'000);
      f.Source = sources[i % 4];
      f.URL = "https://cdn.example.org/data/" + hex(8) + "/versions/" + hex(8) + "/file.jar";
      f.IconURL = "https://cdn.example.org/icons/" + hex(8) + ".png";
      f.Required = i % 3 != 0;
      f.ProjectID = hex(8);
      f.VersionID = hex(8);
      f.Side = i % 4 == 0 ? "client" : "";
      p.Files.push_back(std::move(f));
    }
  }
  return p;
}

bool RunTool(const std::vector<std::string>& args) {
  proc::Command c;
  c.path = "zstd";
  c.args = args;
  auto r = proc::Run(Context::Background(), c);
  if (!r) std::fprintf(stderr, "zstd %s: %s\n", args.front().c_str(), r.error().what());
  return r.has_value();
}

}  // namespace

int main() {
  constexpr int kRuns = 15;
  testing::TempDir dir;
  const std::string container = dir / "meta.vekta";
  const std::string jsonPath = dir / "pack.json";
  const std::string zstPath = dir / "pack.json.zst";
  const std::string outPath = dir / "pack.out";

  const auto pack = BigPack(5u << 20);
  const std::string json = json::Marshal(pack);
  std::ofstream(jsonPath, std::ios::binary) << json;
  const auto opts = squeeze::SystemOptions();
  // Level 5 compresses at the encoder's default strength.
  const std::string toolLevel = "-" + std::to_string(ZSTD_CLEVEL_DEFAULT);

  std::vector<double> enc, dec, toolEnc, toolDec, marshal, parse, rawDec, decodeOnly, release;
  bool ok = true;
  for (int i = 0; i < kRuns && ok; ++i) {
    // Alternate so that neither side gets a warmer cache.
    enc.push_back(bench::TimeMs([&] { ok = ok && squeeze::EncodeToFile(container, pack, opts).has_value(); }));
    toolEnc.push_back(bench::TimeMs([&] { ok = ok && RunTool({toolLevel, "-q", "-f", jsonPath, "-o", zstPath}); }));
    dec.push_back(bench::TimeMs([&] {
      model::Modpack back;
      ok = ok && squeeze::DecodeInto(container, back, opts).has_value() && back.Files.size() == pack.Files.size();
    }));
    toolDec.push_back(bench::TimeMs([&] { ok = ok && RunTool({"-d", "-q", "-f", zstPath, "-o", outPath}); }));
    rawDec.push_back(bench::TimeMs([&] { ok = ok && squeeze::DecodeFromFile(container, opts).has_value(); }));
    marshal.push_back(bench::TimeMs([&] { ok = ok && json::Marshal(pack).size() == json.size(); }));
    parse.push_back(bench::TimeMs([&] { ok = ok && json::Parse<model::Modpack>(json).has_value(); }));
    // The same, split: building the record, then freeing it.
    auto held = std::make_unique<model::Modpack>();
    decodeOnly.push_back(bench::TimeMs([&] { ok = ok && json::Unmarshal(json, *held).has_value(); }));
    release.push_back(bench::TimeMs([&] { held.reset(); }));
  }
  if (!ok) {
    std::fprintf(stderr, "squeeze bench: a run failed\n");
    return 1;
  }
  std::ifstream zst(zstPath, std::ios::binary | std::ios::ate);
  std::ifstream ours(container, std::ios::binary | std::ios::ate);
  std::printf("pack record: %zu files, %.2f MB JSON; container %.2f MB, zstd %s %.2f MB\n", pack.Files.size(),
              json.size() / 1e6, static_cast<double>(ours.tellg()) / 1e6, toolLevel.c_str(),
              static_cast<double>(zst.tellg()) / 1e6);
  auto row = [&](const char* what, const std::vector<double>& ours, const std::vector<double>& tool) {
    std::printf("%-38s %8.2f ms %8.2f ms   %.2f\n", what, bench::Median(ours), bench::Median(tool), bench::Median(ours) / bench::Median(tool));
  };
  std::printf("median of %d runs                           ours   zstd %s   ratio (goal <= 1.5)\n", kRuns,
              toolLevel.c_str());
  row("encode: EncodeToFile", enc, toolEnc);
  row("decode: DecodeInto", dec, toolDec);
  row("decode: DecodeFromFile (no JSON decode)", rawDec, toolDec);
  std::printf("the JSON codec alone: Marshal %.2f ms, Unmarshal into the record %.2f ms (%.0f MB/s)\n",
              bench::Median(marshal), bench::Median(parse), json.size() / bench::Median(parse) / 1e3);
  std::printf("  of which building the record %.2f ms, freeing it %.2f ms\n", bench::Median(decodeOnly), bench::Median(release));
  return 0;
}
