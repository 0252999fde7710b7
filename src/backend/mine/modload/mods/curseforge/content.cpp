// CurseForge content that is more than one file in one folder: a map, an
// archive with a world somewhere inside it, and a modpack, an archive with
// a manifest naming further CurseForge files plus an overrides folder.
// Scratch folders live in the pack cache and go with every way out.
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "backend/addons/downloader/manager.h"
#include "backend/addons/downloader/wait.h"
#include "backend/mine/modload/mods/core/ops.h"
#include "backend/mine/modload/mods/curseforge/install.h"
#include "backend/mine/modload/mods/modrinth/install.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strings.h"

namespace kx::mine::modload::mods::curseforge {

namespace {

bool isDir(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The resolved form of path, "" when it cannot be resolved.
std::string realPath(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return "";
  std::string out(r);
  ::free(r);
  return out;
}

bool within(const std::string& root, const std::string& path) {
  return path == root || strings::HasPrefix(path, root + "/");
}

// Copies the folder's contents; a link is copied as the file it points to
// only while that file lies inside root, so that an archive's link cannot
// pull the user's own files into a pack that may later be published. With
// intoPack, the pack's own bookkeeping (rel is the path below the pack
// folder) is never replaced by archive content.
Status copyTree(const std::string& root, const std::string& src, const std::string& dst, const std::string& rel,
                bool intoPack) {
  for (const auto& e : KX_TRY(ReadDir(src))) {
    std::string from = JoinPath({src, e.name});
    std::string to = JoinPath({dst, e.name});
    std::string sub = rel.empty() ? e.name : rel + "/" + e.name;
    if (intoPack && IsPackBookkeeping(sub)) {
      log::Printf("curseforge: %s is the pack's own file; not replaced by archive content", sub);
      continue;
    }
    struct stat st{};
    if (::lstat(from.c_str(), &st) != 0) return Fail(PathError("lstat", from, errno));
    if (S_ISLNK(st.st_mode)) {
      std::string resolved = realPath(from);
      struct stat target{};
      if (resolved.empty() || !within(root, resolved) || ::stat(resolved.c_str(), &target) != 0 ||
          !S_ISREG(target.st_mode)) {
        log::Printf("curseforge: link %s passed over: it leads outside the copied folder or not to a file", from);
        continue;
      }
      KX_CHECK(copyFile(resolved, to));
    } else if (S_ISDIR(st.st_mode)) {
      KX_CHECK(MkdirAll(to, 0755));
      KX_CHECK(copyTree(root, from, to, sub, intoPack));
    } else {
      KX_CHECK(copyFile(from, to));
    }
  }
  return Ok();
}

// A planned plain file of a manifest.
struct plannedFile {
  downloader::DownloadTask task;
  InstallMetaResponse meta;
  ManifestFile entry;
};

}  // namespace

Status copyFile(const std::string& src, const std::string& dst) { return modrinth::copyFile(src, dst); }

Status copyDirContents(const std::string& src, const std::string& dst) {
  std::string root = realPath(src);
  if (root.empty()) return Fail(Sprintf("copy %s: folder cannot be resolved", src));
  return copyTree(root, src, dst, "", false);
}

Status copyOverrides(const std::string& src, const std::string& packDir) {
  std::string root = realPath(src);
  if (root.empty()) return Fail(Sprintf("copy %s: folder cannot be resolved", src));
  return copyTree(root, src, packDir, "", true);
}

Status moveAsideExisting(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return Ok();
  std::string moved = KX_TRY(RenameToBak(path));
  log::Printf("curseforge: %s kept as %s before the map replaced it", path, moved);
  return Ok();
}

int worldRootScore(const std::string& dir, const std::string& candidate) {
  struct stat st{};
  int score = ::stat(JoinPath({candidate, "level.dat"}).c_str(), &st) == 0 && S_ISREG(st.st_mode) ? -1000 : 0;
  auto rel = RelPath(CleanPath(dir), CleanPath(candidate));
  if (rel && *rel != ".") score += static_cast<int>(strings::Split(*rel, "/").size());
  return score;
}

Result<std::string> findExtractedWorldRoot(const std::string& dirIn) {
  const std::string dir = CleanPath(dirIn);
  std::vector<std::string> candidates;
  // Walked in lexical order, folders before going into them, as the list
  // of candidates keeps the order of first sight.
  std::function<Status(const std::string&)> walk = [&](const std::string& d) -> Status {
    for (const auto& e : KX_TRY(ReadDir(d))) {
      std::string p = JoinPath({d, e.name});
      if (e.isDir) {
        KX_CHECK(walk(p));
        continue;
      }
      std::string lower = strings::ToLower(e.name);
      if ((lower == "level.dat" || lower == "session.lock") && std::ranges::find(candidates, d) == candidates.end()) {
        candidates.push_back(CleanPath(d));
      }
    }
    return Ok();
  };
  KX_CHECK(walk(dir));
  if (candidates.empty()) return dir;
  std::vector<std::pair<int, std::string>> scored;
  for (const auto& c : candidates) scored.emplace_back(worldRootScore(dir, c), c);
  std::ranges::stable_sort(scored, {}, &std::pair<int, std::string>::first);
  return scored.front().second;
}

Status installExtractedMapArchive(const std::string& archive, const std::string& extractDir,
                                  const std::string& target) {
  KX_CHECK(MkdirAll(extractDir, 0755));
  KX_CHECK(ExtractArchive(archive, extractDir));
  std::string world = KX_TRY(findExtractedWorldRoot(extractDir));
  // A world of the same name may be the player's own: it is kept under a
  // free backup name in "saves" instead of being deleted.
  KX_CHECK(moveAsideExisting(target));
  KX_CHECK(MkdirAll(target, 0755));
  return copyDirContents(world, target);
}

Status installMapMeta(const Context& ctx, const installSink& s, const InstallMetaResponse& m,
                      std::string_view relation, std::string_view world) {
  const FileItem& f = m.SelectedFile;
  TempFolder tmp = KX_TRY(PackScratchFolder(s.packDir, "curseforge-map-"));
  std::string local = JoinPath({tmp.path(), lastElement(f.FileName)});
  KX_CHECK(downloadSelectedFile(s.dl, ctx, local, hashTypeFor(f), hashValueFor(f), f.FileLength, f,
                                "CurseForge map install", s.pack.PackID));
  std::string target = ResolveTargetPath(s.packDir, &m, world);
  KX_CHECK(MkdirAll(DirName(target), 0755));
  if (m.InstallHints.RequiresExtract || strings::HasSuffix(strings::ToLower(f.FileName), ".zip")) {
    KX_CHECK(installExtractedMapArchive(local, JoinPath({tmp.path(), "extracted"}), target));
  } else {
    KX_CHECK(moveAsideExisting(target));
    KX_CHECK(copyFile(local, target));
  }
  std::string sha = FileSHA256(local).value_or("");
  UpsertWorld(&s.pack, ToModelWorld(s.packDir, m, target, sha, relation));
  return Ok();
}

Status installModpackMeta(const Context& ctx, const installSink& s, const InstallMetaResponse& m,
                          std::string_view relation, std::string_view world) {
  const FileItem& f = m.SelectedFile;
  std::string target = ResolveTargetPath(s.packDir, &m, world);
  KX_CHECK(downloadSelectedFile(s.dl, ctx, target, hashTypeFor(f), hashValueFor(f), f.FileLength, f,
                                "CurseForge modpack", s.pack.PackID));
  std::string sha = FileSHA256(target).value_or("");
  UpsertFile(&s.pack, ToModelFile(s.packDir, m, target, sha, relation, std::nullopt));
  // The archive is recorded; content it cannot give is no failure.
  auto tmp = PackScratchFolder(s.packDir, "curseforge-modpack-");
  if (!tmp) return Ok();
  if (!ExtractArchive(target, tmp->path())) return Ok();
  auto root = locateManifestRoot(tmp->path());
  if (!root) return Ok();
  return installManifestFromDir(ctx, s, *root, world);
}

Result<std::string> locateManifestRoot(const std::string& dir) {
  if (FileExists(JoinPath({dir, "manifest.json"})).value_or(false)) return dir;
  auto entries = KX_TRY(ReadDir(dir));
  if (entries.size() == 1 && entries[0].isDir) {
    std::string sub = JoinPath({dir, entries[0].name});
    if (FileExists(JoinPath({sub, "manifest.json"})).value_or(false)) return sub;
  }
  return Fail("в архиве нет manifest.json");
}

std::string overridesDir(const std::string& manifestDir, std::string_view overrides) {
  std::string name(strings::Trim(strings::TrimSpaceView(overrides), "/"));
  if (name.empty()) name = "overrides";
  // The name comes from the archive: one that leaves the manifest folder
  // would copy the user's own folders into the pack.
  auto joined = SafeJoin(manifestDir, name);
  if (!joined) {
    log::Printf("curseforge: manifest overrides %q leaves the manifest folder; no overrides copied", name);
    return "";
  }
  return isDir(*joined) ? *joined : "";
}

Status installManifestFromDir(const Context& ctx, const installSink& s, const std::string& manifestDir,
                              std::string_view world) {
  auto bytes = ReadFile(JoinPath({manifestDir, "manifest.json"}));
  if (!bytes) return Fail(Errorf("чтение manifest.json: %w", bytes.error()));
  Manifest manifest;
  if (auto st = json::Unmarshal(*bytes, manifest); !st) return Fail(Errorf("manifest.json повреждён: %w", st.error()));
  if (std::string over = overridesDir(manifestDir, manifest.overrides); !over.empty()) {
    KX_CHECK(copyOverrides(over, s.packDir));
  }
  s.dl.Start();
  const std::string mc = s.pack.MinecraftVersion, loader = s.pack.Modloader.Type;
  // A pack without a file it requires is not the pack its maker made, so
  // such a file the import cannot get ends the import; only an optional
  // one is passed over, and named in the warnings.
  auto passOver = [&](const ManifestFile& e, const Error& cause) -> Status {
    if (e.required) {
      return Fail(Sprintf("файл CurseForge %d/%d не получен: %s", e.projectID, e.fileID, cause.message()));
    }
    std::string w = Sprintf("curseforge file %d/%d skipped: %s", e.projectID, e.fileID, cause.message());
    log::Printf("curseforge: manifest %s", w);
    if (s.warnings) s.warnings->push_back(std::move(w));
    return Ok();
  };
  std::vector<plannedFile> planned;
  for (const auto& e : manifest.files) {
    auto meta = s.client->GetInstallMeta(ctx, e.projectID, e.fileID, mc, loader, "none", world, "");
    if (!meta) {
      KX_CHECK(passOver(e, meta.error()));
      continue;
    }
    if (auto st = ensureDownloadURL(ctx, s.client, &meta->SelectedFile); !st) {
      KX_CHECK(passOver(e, st.error()));
      continue;
    }
    std::string kind = normalizeCFType(meta->InstallHints.ContentType);
    if (kind == "unknown") kind = normalizeCFType(meta->Project.Type);
    if (kind == "map" || meta->InstallHints.IsMap) {
      if (auto st = installMapMeta(ctx, s, *meta, e.required ? "required" : "optional", world); !st) {
        KX_CHECK(passOver(e, st.error()));
      }
      continue;
    }
    const FileItem& f = meta->SelectedFile;
    Strings urls = downloadURLCandidates(true, f);
    if (urls.empty()) return Fail(Sprintf("empty download urls for curseforge file %d/%d", f.ModID, f.FileID));
    downloader::DownloadTask t;
    t.URL = urls.front();
    t.FallbackURLs.assign(urls.begin() + 1, urls.end());
    t.Path = ResolveTargetPath(s.packDir, &*meta, world);
    t.HashType = hashTypeFor(f);
    t.Hash = hashValueFor(f);
    t.Size = f.FileLength;
    t.Context = downloader::TaskContext{.Kind = "curseforge", .Title = "CurseForge modpack file",
                                        .Detail = lastElement(t.Path), .Version = "", .PackID = s.pack.PackID};
    planned.push_back({std::move(t), std::move(*meta), e});
  }
  if (!planned.empty()) {
    std::vector<downloader::DownloadTask> tasks;
    std::vector<std::string> paths;
    for (const auto& p : planned) {
      tasks.push_back(p.task);
      paths.push_back(p.task.Path);
    }
    // One batch: queued one by one, files finished before the last is
    // queued could leave the manager's table with their batch, and the
    // wait below would not find them.
    KX_CHECK(s.dl.EnqueueAll(std::move(tasks)));
    // The set's wait ends at the first failure; each file's own end then
    // says which file it was, and whether it may be passed over.
    if (auto st = downloader::WaitAll(s.dl, ctx, paths); !st && ctx.Done()) return st;
  }
  for (const auto& p : planned) {
    Status got = downloader::Wait(s.dl, ctx, p.task.Path);
    if (got) got = checkDownloadedSize(p.task.Path, p.task.Size);
    if (!got) {
      if (ctx.Done()) return got;
      KX_CHECK(passOver(p.entry, got.error()));
      continue;
    }
    std::string sha = KX_TRY(FileSHA256(p.task.Path));
    UpsertFile(&s.pack, ToModelFile(s.packDir, p.meta, p.task.Path, sha, "required", p.entry.required));
  }
  return Ok();
}

}  // namespace kx::mine::modload::mods::curseforge
