#include "backend/mine/modload/fingerprint.h"

#include <sys/stat.h>

#include <algorithm>

#include "backend/addons/deviceid/deviceid.h"
#include "backend/mine/modload/carryover.h"
#include "backend/mine/modload/fsops.h"
#include "backend/mine/modload/identity.h"
#include "backend/mine/modload/meta.h"
#include "backend/mine/modload/verify.h"
#include "backend/mine/modload/versions.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/strings.h"

namespace kx::mine::modload {

namespace {

constexpr std::string_view kContentTypes[] = {"mod", "resourcepack", "shaderpack"};

std::string trimmed(std::string_view s) { return strings::TrimSpace(s); }

bool isCustomLoader(const model::Modpack& pack) {
  const std::string t = strings::ToLower(trimmed(pack.Modloader.Type));
  return t == "other" || t == "custom";
}

Status saveMeta(const std::string& metaPath, const model::Modpack* pack) {
  if (!pack) return Fail("nil modpack");
  KX_TRY(PersistMetaModel(DirName(metaPath), "fingerprint", *pack));
  return Ok();
}

Status scanOneDir(const Context& ctx, const ScanTarget& t, ScanResult& out) {
  for (const auto& e : KX_TRY(ReadDir(t.abs))) {
    KX_CHECK(ctx.Check());
    if (e.isDir || e.name.starts_with(".")) continue;
    const std::string path = JoinPath({t.abs, e.name});
    auto st = KX_TRY(StatPath(path));
    if (S_ISDIR(st.st_mode)) continue;  // a link to a folder: nothing below a subfolder is seen
    packDiskInfo info;
    info.Type = t.type;
    info.Size = static_cast<std::int64_t>(st.st_size);
    info.SHA256 = KX_TRY(fileSHA256(path));
    info.Disabled = e.name.ends_with(".disabled");
    out[t.rel + "/" + e.name] = std::move(info);
  }
  return Ok();
}

// The entry the rescan writes for one scanned file, carrying over what the
// old record knew of it by path, else by content.
model::File rebuildEntry(const std::string& dir, const model::Modpack& pack, const std::string& rel,
                         const packDiskInfo& info, const model::File* byPath, const model::File* byHash) {
  model::File f;
  const std::string fileName = baseName(rel);
  f.Type = info.Type;
  f.Name = std::string(strings::TrimSuffix(fileName, ".disabled"));
  f.Disabled = info.Disabled;
  f.Path = rel;
  f.SHA256 = info.SHA256;
  f.Size = info.Size;
  f.Source = "local";
  f.Required = true;
  if (const model::File* old = byPath ? byPath : byHash) {
    // The side is left out: a rescan's entry describes the file as the
    // disk has it, and the file at this path may not be the one a catalog
    // once placed there.
    for (auto m : {&model::File::Name, &model::File::Description, &model::File::IconURL, &model::File::LocalIcon,
                   &model::File::URL}) {
      if (!trimmed(old->*m).empty()) f.*m = old->*m;
    }
    const bool takeSource = byPath ? !trimmed(old->Source).empty()
                                   : catalogSourceRank(old->Source) > catalogSourceRank("local");
    if (takeSource) f.Source = old->Source;
    f.Required = old->Required;
    preserveCatalogIdentity(f, *old);
  }
  if (f.Type == "mod" && trimmed(f.Version).empty() &&
      strings::ToLower(strings::TrimSuffix(rel, ".disabled")).ends_with(".jar")) {
    f.Version = ModVersionFromJarFile(JoinPath({dir, rel}));
    if (f.Version.empty()) f.Version = modVersionFromFileName(fileName, pack.MinecraftVersion);
  }
  return f;
}

}  // namespace

Result<ScanResult> scanPackDirs(const Context& ctx, const std::vector<ScanTarget>& targets) {
  ScanResult out;
  for (const auto& t : targets) KX_CHECK(scanOneDir(ctx, t, out));
  return out;
}

std::string fingerprintTextV1(const model::Modpack& pack, const std::vector<std::string>& sortedPaths,
                              const ScanResult& scan) {
  std::string text;
  text.reserve(128 + sortedPaths.size() * 128);
  auto line = [&](std::string_view s) {
    text += s;
    text += '\n';
  };
  line(kFingerprintVersion);
  line("mc=" + trimmed(pack.MinecraftVersion));
  line("modloader=" + trimmed(pack.Modloader.Type) + "@" + trimmed(pack.Modloader.Version));
  line("items=" + std::to_string(sortedPaths.size()));
  std::vector<std::string> content;
  content.reserve(sortedPaths.size());
  for (const auto& p : sortedPaths) {
    const packDiskInfo& info = scan.at(p);
    content.push_back(info.Type + "|" + std::string(strings::TrimSuffix(p, ".disabled")) + "|" + info.SHA256 + "|" +
                      std::to_string(info.Size));
  }
  std::sort(content.begin(), content.end());
  for (const auto& c : content) line(c);

  if (!pack.Overrides.empty()) {
    line("overrides_items=" + std::to_string(pack.Overrides.size()));
    std::vector<std::pair<std::string, const model::Override*>> ov;
    for (const auto& o : pack.Overrides) ov.emplace_back(model::OverridePath(o), &o);
    std::stable_sort(ov.begin(), ov.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [path, o] : ov) {
      if (path.empty()) continue;
      line("overrides|" + path + "|" + hashKey(o->SHA256) + "|" + std::to_string(o->Size));
    }
  }
  if (isCustomLoader(pack)) {
    const auto& custom = pack.Modloader.Custom;
    line("custom_modloader_items=" + std::to_string(custom.size()));
    std::vector<std::pair<std::string, const model::File*>> cl;
    for (const auto& f : custom) cl.emplace_back(trimmed(f.Path), &f);
    std::stable_sort(cl.begin(), cl.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [path, f] : cl) {
      if (path.empty()) continue;
      line("modloader|" + path + "|" + hashKey(f->SHA256) + "|" + std::to_string(f->Size));
    }
  }
  return text;
}

std::string computeFingerprintV1(const model::Modpack& pack, const std::vector<std::string>& sortedPaths,
                                 const ScanResult& scan) {
  return sha256Hex(fingerprintTextV1(pack, sortedPaths, scan));
}

Result<bool> syncCustomModloaderVersions(std::string_view packDir, model::Modpack& pack) {
  if (!isCustomLoader(pack)) return false;
  const std::string dir = trimmed(packDir);
  if (dir.empty()) return Fail("empty packDir");
  const std::string versions = JoinPath({dir, "versions"});
  struct stat vst{};
  if (::stat(versions.c_str(), &vst) != 0 || !S_ISDIR(vst.st_mode)) return false;

  struct cand {
    std::string abs, rel;
  };
  std::vector<cand> cands;
  const std::string mc = trimmed(pack.MinecraftVersion);
  for (const auto& e : KX_TRY(ReadDir(versions))) {
    if (!e.isDir) continue;
    const std::string name = trimmed(e.name);
    if (name.empty() || name.starts_with(".")) continue;
    if (!mc.empty() && strings::EqualFold(name, mc)) continue;
    for (std::string_view ext : {".json", ".jar"}) {
      const std::string file = name + std::string(ext);
      const std::string abs = JoinPath({versions, name, file});
      struct stat st{};
      if (::stat(abs.c_str(), &st) == 0) cands.push_back({abs, "versions/" + name + "/" + file});
    }
  }
  std::sort(cands.begin(), cands.end(), [](const cand& a, const cand& b) { return a.rel < b.rel; });
  std::vector<model::File> fresh;
  for (const auto& c : cands) {
    struct stat st{};
    if (::stat(c.abs.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || st.st_size < 1) continue;
    model::File f;
    f.Type = "modloader";
    f.Name = baseName(c.rel);
    f.Path = c.rel;
    f.SHA256 = KX_TRY(fileSHA256(c.abs));
    f.Size = static_cast<std::int64_t>(st.st_size);
    f.Source = "local";
    f.Required = true;
    fresh.push_back(std::move(f));
  }
  std::vector<model::File> current = pack.Modloader.Custom;
  std::stable_sort(current.begin(), current.end(),
                   [](const model::File& a, const model::File& b) { return trimmed(a.Path) < trimmed(b.Path); });
  bool same = current.size() == fresh.size();
  for (size_t i = 0; same && i < fresh.size(); ++i) {
    same = trimmed(current[i].Path) == trimmed(fresh[i].Path) &&
           strings::EqualFold(trimmed(current[i].SHA256), trimmed(fresh[i].SHA256)) &&
           current[i].Size == fresh[i].Size;
  }
  if (same) return false;
  pack.Modloader.Custom = std::move(fresh);
  return true;
}

Result<model::Modpack> loadOrCreateMeta(const std::string& metaPath, const std::string& packDir) {
  if (auto rec = ReconcileMetaState(packDir)) {
    model::Modpack pack = std::move(*rec);
    mergeRememberedCatalogMetadata(&pack, packDir);
    if (EnsureCurrentAuthor(Context::Background(), pack)) KX_CHECK(saveMeta(metaPath, &pack));
    return pack;
  }
  model::Modpack pack;
  pack.Name = baseName(strings::TrimRight(packDir, "/\\"));
  pack.PackID = deviceid::NewUUID();
  pack.ManifestVersion = 1;
  EnsureCurrentAuthor(Context::Background(), pack);
  return pack;
}

Result<std::string> SyncModsAndComputeFingerprint(const Context& ctx, std::string_view packDirArg) {
  const std::string dir = trimmed(packDirArg);
  if (dir.empty()) return Fail("empty packDir");
  const std::string metaPath = JoinPath({dir, kRecordFile});
  model::Modpack pack = KX_TRY(loadOrCreateMeta(metaPath, dir));
  pack.Modloader.Version = NormalizeModloaderVersion(pack.Modloader.Version);
  KX_TRY(syncCustomModloaderVersions(dir, pack));

  std::vector<ScanTarget> targets;
  for (size_t i = 0; i < std::size(kContentDirs); ++i) {
    const std::string abs = JoinPath({dir, kContentDirs[i]});
    KX_CHECK(MkdirAll(abs, 0755));
    targets.push_back({std::string(kContentTypes[i]), abs, std::string(kContentDirs[i])});
  }
  const ScanResult scan = KX_TRY(scanPackDirs(ctx, targets));

  std::map<std::string, const model::File*> byPath;
  std::map<std::string, const model::File*> byHash;
  std::vector<model::File> files;
  for (const auto& f : pack.Files) {
    if (!isSyncFileType(f.Type)) {
      files.push_back(f);
      continue;
    }
    const std::string p = trimmed(f.Path);
    if (p.empty()) continue;
    byPath[p] = &f;
    if (auto h = hashKey(f.SHA256); !h.empty()) {
      auto [it, fresh] = byHash.emplace(h, &f);
      if (!fresh && catalogSourceRank(f.Source) > catalogSourceRank(it->second->Source)) it->second = &f;
    }
  }
  std::vector<std::string> paths;
  paths.reserve(scan.size());
  for (const auto& [p, info] : scan) {
    paths.push_back(p);  // the map's order is ascending byte order
    auto ip = byPath.find(p);
    auto ih = byHash.find(hashKey(info.SHA256));
    files.push_back(rebuildEntry(dir, pack, p, info, ip == byPath.end() ? nullptr : ip->second,
                                 ih == byHash.end() ? nullptr : ih->second));
  }
  pack.Files = std::move(files);
  for (auto& f : pack.Files) normalizeKestrovaFileSource(&pack, f);
  KX_TRY(refreshTrackedFileEntries(dir, &pack));
  pack.PackFingerprint = computeFingerprintV1(pack, paths, scan);
  KX_CHECK(saveMeta(metaPath, &pack));
  return pack.PackFingerprint;
}

std::string hashKey(std::string_view sha256) { return strings::ToLower(strings::TrimSpace(sha256)); }

}  // namespace kx::mine::modload
