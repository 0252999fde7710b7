// The catalog page's local work: List plus ResolveRemoteInstallStatuses of
// 500 queries (each with an authorId, so no catalog request) over 500 local
// packs with a 256x256 icon each, against reading and base64-encoding the
// same 500 icon files, measured in the same run. Goal: ratio <= 2.
#include <stdlib.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/addons/config/config.h"
#include "backend/addons/uimemory/store.h"
#include "backend/mine/modload/meta.h"
#include "backend/mine/modload/methods/fields.h"
#include "backend/mine/modload/store.h"
#include "backend/server/modpacks/service.h"
#include "backend/velkapi/auth/session.h"
#include "core/base64.h"
#include "core/files.h"
#include "core/goformat.h"
#include "support/tempdir.h"
#include "timing.h"

namespace {

using namespace kx;

// Appends v as four bytes, highest first, the byte order PNG uses for its numbers: 256 becomes 00
// 00 01 00.
void be32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
}

// Appends one PNG chunk. The length counts data alone, while the CRC covers the type and the data,
// so the two are joined in td first. Exactly four characters of type are read, so it must hold at
// least four.
void chunk(std::string& png, const char* type, const std::string& data) {
  be32(png, static_cast<std::uint32_t>(data.size()));
  std::string td = std::string(type, 4) + data;
  png += td;
  be32(png, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(td.data()), td.size())));
}

// A 256x256 RGB picture with some texture, so the lossy icon is not trivial.
std::string iconPNG() {
  constexpr int n = 256;
  std::string raw;
  for (int y = 0; y < n; ++y) {
    // Each PNG row opens with a filter byte, and 0 means the row is stored unfiltered. raw
    // therefore ends up with 256 * (1 + 256 * 3) = 196864 bytes.
    raw.push_back(0);
    for (int x = 0; x < n; ++x) {
      raw.push_back(static_cast<char>((x * 7 + y * 3) & 0xff));
      raw.push_back(static_cast<char>((x ^ y) & 0xff));
      raw.push_back(static_cast<char>(((x * y) >> 5) & 0xff));
    }
  }
  // compressBound gives the worst-case size for the buffer. compress then puts the real length
  // into len, and z is cut to it so that no padding ends up in IDAT.
  uLongf len = compressBound(raw.size());
  std::string z(len, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  z.resize(len);
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  be32(ihdr, n);
  be32(ihdr, n);
  // The explicit length of 5 keeps the zero bytes; without it the string would end after the
  // second byte. The first two give 8 bits per channel and RGB colour, matching the three bytes
  // pushed per pixel.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  return png;
}

}  // namespace

int main() {
  constexpr int kPacks = 500;
  constexpr int kRuns = 7;
  testing::TempDir dir;
  // Nobody is signed in: the current user is unknown at once, as offline.
  ::setenv("KESTROVA_QA", "1", 1);
  // The session root, the settings base and the game folder are all set to places under dir before
  // the first pack is made.
  velkapi::auth::SetSessionStoreRoot(dir / "session");
  const std::string settings = dir / "settings";
  uimemory::SetBaseDirFunc([settings]() -> Result<std::string> { return settings; });
  const std::string root = dir / "game";
  config::Global().Modify([&](config::Config& c) { c.MinecraftDirectory = root; });

  const std::string png = iconPNG();
  std::vector<std::string> icons;
  std::vector<server::modpacks::RemoteInstallQuery> queries;
  for (int i = 0; i < kPacks; ++i) {
    const std::string id = Sprintf("pack-%04d", i);
    const std::string packDir = root + "/modpacks/" + id;
    if (!MkdirAll(packDir, 0755)) return 1;
    // Writes into packDir, so the folder has to exist by now. The result is used as a name
    // relative to packDir: it goes into m.Icon as it is and is joined to packDir for the
    // baseline's list.
    auto icon = mine::modload::methods::NormalizePackIconForStorage(
        packDir, mine::modload::methods::IconInput::Bytes(png));
    if (!icon) {
      std::fprintf(stderr, "modpack service bench: icon: %s\n", icon.error().message().c_str());
      return 1;
    }
    model::Modpack m;
    m.Name = "Pack " + std::to_string(i);
    m.PackID = id;
    m.PackVersion = "v1.0.0";
    m.ManifestVersion = 1;
    m.MinecraftVersion = "1.21.1";
    m.Author = std::to_string(1000 + i);
    m.Icon = *icon;
    m.PackFingerprint = Sprintf("%064d", i);
    if (!mine::modload::PersistMetaModel(packDir, "bench", m)) return 1;
    icons.push_back(packDir + "/" + *icon);
    // The second value has the form of PackFingerprint but counts in twos: query 3 carries the
    // fingerprint of pack 6 with the author of pack 3. Queries 0 to 249 thus name a fingerprint
    // some local pack has, and 250 to 499 name 500 to 998, which none has.
    queries.push_back({Sprintf("remote-%04d", i), Sprintf("%064d", i * 2), std::to_string(1000 + i)});
  }
  mine::modload::Init(root);
  server::modpacks::Service svc;

  std::vector<double> ours, base, listOnly;
  for (int run = 0; run < kRuns; ++run) {
    size_t cards = 0, statuses = 0, withIcon = 0;
    Result<std::vector<mine::modload::PackInfo>> l;
    Result<std::vector<server::modpacks::RemoteInstallStatus>> s;
    // The List timing is nested, so listOnly is a share of ours and not an extra call. l and s are
    // declared outside the lambda, which keeps freeing their results out of the measured time.
    ours.push_back(bench::TimeMs([&] {
      listOnly.push_back(bench::TimeMs([&] { l = svc.List(); }));
      s = svc.ResolveRemoteInstallStatuses(queries);
      cards = l ? l->size() : 0;
      if (l)
        for (const auto& c : *l) withIcon += c.Icon.starts_with("data:image/webp;base64,");
      statuses = s ? s->size() : 0;
    }));
    // A failed call counts as 0 here, so an error, a missing pack or a card without its WebP icon
    // ends the run instead of passing as a fast result.
    if (cards != kPacks || statuses != kPacks || withIcon != kPacks) {
      std::fprintf(stderr, "modpack service bench: %zu cards (%zu with icons), %zu statuses\n", cards, withIcon,
                   statuses);
      return 1;
    }
    size_t bytes = 0;
    base.push_back(bench::TimeMs([&] {
      for (const auto& p : icons)
        if (auto b = ReadFile(p)) bytes += base64::Encode(*b, base64::Encoding::Std).size();
    }));
    // The total also keeps the encoded output in use; zero means that no icon file gave any.
    if (bytes == 0) return 1;
  }
  const double a = bench::Median(ours), b = bench::Median(base);
  // The goal is only printed: a higher ratio still exits with 0.
  std::printf("List + ResolveRemoteInstallStatuses, %d packs and queries: ours %.2f ms (List %.2f ms), base64 of "
              "the %d icons %.2f ms, ratio %.2f (goal <= 2)\n",
              kPacks, a, bench::Median(listOnly), kPacks, b, a / b);
  return 0;
}
