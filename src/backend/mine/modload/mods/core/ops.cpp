/*
 * Changes a pack's content on disk and in its record. Deleting and toggling both load the pack,
 * check that the user may edit it, validate the path, touch one file and then rescan, so the
 * fingerprint and the pack store follow the disk. Record changes take another route: the upserts
 * edit a Modpack in memory, and UpdateAndSync merges it with the stored record, saves it and runs
 * the same sync. Steps return early on failure, so what was done before the failing step stays
 * done.
 */
#include "backend/mine/modload/mods/core/ops.h"

#include <mutex>
#include <sys/stat.h>

#include "backend/addons/config/config.h"
#include "backend/addons/deviceid/deviceid.h"
#include "backend/addons/downloader/manager.h"
#include "backend/addons/downloader/wait.h"
#include "backend/mine/modload/carryover.h"
#include "backend/mine/modload/fingerprint.h"
#include "backend/mine/modload/fsops.h"
#include "backend/mine/modload/identity.h"
#include "backend/mine/modload/loadpack.h"
#include "backend/mine/modload/meta.h"
#include "backend/mine/modload/mods/core/installed.h"
#include "backend/mine/modload/packcache/packcache.h"
#include "backend/mine/modload/restore.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/paths.h"
#include "core/strings.h"
#include "platform/archive/archive.h"

namespace kx::mine::modload::mods {

namespace {

// Replaces the first entry with the same key, else appends.
template <class T, class Key>
void replaceOrAppend(std::vector<T>& list, T entry, Key key) {
  // The new entry's key is compared as it stands while the stored keys are trimmed, so callers
  // trim it first. A stored path " mods/a.jar" is thus still replaced by "mods/a.jar". The key is
  // copied because entry is moved from later.
  const std::string k = key(entry);
  for (auto& e : list) {
    if (strings::TrimSpace(key(e)) == k) {
      e = std::move(entry);
      return;
    }
  }
  list.push_back(std::move(entry));
}

// Resolves a content path of the page to its cleaned pack-relative form.
Result<std::string> checkContentPath(const Pack& pack, std::string_view relPath, std::string_view verb) {
  std::string rel = strings::TrimSpace(relPath);
  if (rel.empty()) return Fail("empty relPath");
  // A bare name means a mod: "a.jar" becomes "mods/a.jar". This runs before cleaning, so ".."
  // becomes "mods/..", cleans to "." and fails the prefix test.
  if (!strings::Contains(rel, "/")) rel = JoinPath({"mods", rel});
  rel = CleanPath(rel);
  // The prefixes are tested on the cleaned path, since "mods/../saves/x" starts with "mods/" but
  // cleans to "saves/x".
  if (!strings::HasPrefix(rel, "mods/") && !strings::HasPrefix(rel, "resourcepacks/") &&
      !strings::HasPrefix(rel, "shaderpacks/")) {
    return Fail(Sprintf("only mods/*, resourcepacks/* or shaderpacks/* files can be %s", verb));
  }
  // The path must survive being joined to the pack folder and made relative again; one that comes
  // back different is refused.
  if (RelativeToPack(pack.Folder, JoinPath({pack.Folder, rel})) != rel) {
    return Fail(Sprintf("invalid relPath: %s", rel));
  }
  return rel;
}

// The disk scan comes first because the store is refreshed from what the scan wrote. Without a
// pack manager there is no store to refresh and the scan alone counts as success.
Status rescanAndRefresh(const Context& ctx, const Pack& pack, std::string_view packID) {
  (void)KX_TRY(SyncModsAndComputeFingerprint(ctx, pack.Folder));
  if (PackManager()) (void)KX_TRY(RefreshPack(strings::TrimSpace(packID)));
  return Ok();
}

}  // namespace

// Runs fn while holding the mutex of this pack, so installs into one pack queue up and those into
// different packs run side by side. A blank ID runs fn without a lock. The mutex is not recursive:
// fn must not call this again for the same pack.
Status WithPackInstallLock(std::string_view packID, const std::function<Status()>& fn) {
  std::string id = strings::TrimSpace(packID);
  if (id.empty()) return fn();
  static std::mutex mapMu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::mutex* mu;
  {
    // mapMu guards just the look-up and is released before waiting on the pack, or one long
    // install would hold up the others. The pointer stays valid afterwards because entries are not
    // erased and the unique_ptr keeps the mutex at a fixed address.
    std::lock_guard g(mapMu);
    auto& slot = locks[id];
    if (!slot) slot = std::make_unique<std::mutex>();
    mu = slot.get();
  }
  std::lock_guard g(*mu);
  return fn();
}

// Keeps a reference, so the manager has to outlive the session.
InstallDownloadSession::InstallDownloadSession(downloader::Manager& dl) : dl_(dl) {
  dl_.Start();
  dl_.BeginSession(true);
}

InstallDownloadSession::~InstallDownloadSession() { dl_.EndSession(); }

Result<Pack> GetPack(std::string_view packID) {
  if (!PackManager()) Init(config::GameRoot().value_or(""));
  if (!PackManager()) return Fail("modload manager is nil");
  // The qualification matters: a plain GetPack here would find this function again and recurse.
  return modload::GetPack(packID);
}

// Can be repeated on an existing pack. The first failing step ends it, leaving the folders made so
// far.
Status EnsurePackDirs(std::string_view packDir) {
  KX_CHECK(EnsureDir(packDir));
  KX_CHECK(packcache::Ensure(packDir));
  for (std::string_view sub : {"mods", "resourcepacks", "shaderpacks", "saves"}) {
    KX_CHECK(MkdirAll(JoinPath({packDir, sub}), 0755));
  }
  return MigrateMetaLauncherPaths(packDir);
}

// Takes the record reconciled from the pack folder as the base, else the store's copy, else the
// given pack alone. A failure in UpdatePack returns before the scan, though RememberPackMeta has
// already run once.
Status UpdateAndSync(const Context& ctx, std::string_view packDir, model::Modpack pack) {
  if (!PackManager()) return Fail("modload manager is nil");
  std::string dir = CleanPath(strings::TrimSpaceView(packDir));
  model::Modpack result = pack;
  bool merged = false;
  if (auto stored = ReconcileMetaState(dir)) {
    result = MergePackCatalogFiles(*stored, pack);
    merged = true;
  } else if (auto copy = modload::GetPack(pack.PackID)) {
    result = MergePackCatalogFiles(copy->Modpack, pack);
    merged = true;
  }
  // Worlds and artifacts are merged one by one, the incoming entry winning over one with the same
  // key. Upserts drop nothing, so leaving a world out of pack is not a way to delete it. Unmerged,
  // result is already a copy of pack and holds them.
  if (merged) {
    for (const auto& w : pack.Worlds) UpsertWorld(&result, w);
    for (const auto& a : pack.Artifacts) UpsertArtifact(&result, a);
  }
  RememberPackMeta(dir, result);
  KX_CHECK(UpdatePack(result));
  RememberPackMeta(dir, result);
  (void)KX_TRY(SyncModsAndComputeFingerprint(ctx, dir));
  // The sync rewrote the record (files and fingerprint) on disk; the store
  // takes it up, or callers would read the state before this change.
  if (modload::HasPack(result.PackID)) (void)KX_TRY(modload::RefreshPack(result.PackID));
  return Ok();
}

Result<std::string> FileSHA256(const std::string& path) { return fileSHA256(path); }

// Case is ignored. The cache folder matches at any depth below it, so "_KXCache/tmp/a" is true;
// the other names count just at the top, so "mods/meta.recovery.json" is false.
bool IsPackBookkeeping(std::string_view rel) {
  std::string first = strings::ToLower(strings::Cut(rel, "/").before);
  if (first == "_kxcache") return true;
  if (strings::Contains(rel, "/")) return false;
  return first.starts_with(kRecordFile) || first.starts_with("." + std::string(kRecordFile)) ||
         first.starts_with(kPendingPrefix) || first == "meta.recovery.json";
}

// The base folder is created first because the fresh folder is made inside it.
Result<TempFolder> PackScratchFolder(const std::string& packDir, std::string_view prefix) {
  std::string base = packcache::Tmp(packDir);
  KX_CHECK(MkdirAll(base, 0755));
  return TempFolder::Make(base, prefix);
}

std::vector<std::string> uniqueURLs(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  for (const auto& u : urls) {
    std::string t = strings::TrimSpace(u);
    // Compared after trimming: {" a", "", "a", "b"} gives {"a", "b"}.
    if (t.empty() || std::ranges::find(out, t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// Queues one download and waits for it. The first distinct address is the main one and the rest
// are fallbacks in order: {a, b, a, c} gives a, then b and c.
Status DownloadFileWithURLs(downloader::Manager& dl, const Context& ctx, const std::vector<std::string>& urls,
                            const std::string& target, std::string_view hashType, std::string_view hash,
                            std::int64_t size, const DownloadLabel& label) {
  auto candidates = uniqueURLs(urls);
  if (candidates.empty()) return Fail("download urls are empty");
  dl.Start();
  downloader::DownloadTask task;
  task.URL = candidates.front();
  task.Path = strings::TrimSpace(target);
  task.HashType = strings::TrimSpace(hashType);
  task.Hash = strings::TrimSpace(hash);
  task.Size = size;
  task.FallbackURLs.assign(candidates.begin() + 1, candidates.end());
  task.Context = downloader::TaskContext{.Kind = label.kind,
                                         .Title = label.title,
                                         .Detail = lastElement(task.Path),
                                         .Version = "",
                                         .PackID = strings::TrimSpace(label.packID)};
  // Copied before the task is moved away, as the wait finds the download by its path.
  std::string path = task.Path;
  KX_CHECK(dl.Enqueue(std::move(task)));
  return downloader::Wait(dl, ctx, path);
}

// A file without a path or type is dropped silently. The path is the key and keeps its case, while
// the type is lowered.
void UpsertFile(model::Modpack* pack, model::File f) {
  if (!pack) return;
  f.Path = strings::TrimSpace(f.Path);
  f.Type = strings::ToLower(strings::TrimSpaceView(f.Type));
  if (f.Path.empty() || f.Type.empty()) return;
  if (f.Name.empty()) f.Name = lastElement(f.Path);
  replaceOrAppend(pack->Files, std::move(f), [](const model::File& e) { return e.Path; });
}

// Keyed by ID, not by path: an artifact may have an empty path but not an empty ID.
void UpsertArtifact(model::Modpack* pack, model::Artifact a) {
  if (!pack) return;
  a.ID = strings::TrimSpace(a.ID);
  a.Path = strings::TrimSpace(a.Path);
  if (a.ID.empty()) return;
  if (a.Name.empty()) a.Name = lastElement(a.Path);
  replaceOrAppend(pack->Artifacts, std::move(a), [](const model::Artifact& e) { return e.ID; });
}

void UpsertWorld(model::Modpack* pack, model::World w) {
  if (!pack) return;
  w.Path = strings::TrimSpace(w.Path);
  w.Name = strings::TrimSpace(w.Name);
  if (w.Path.empty() || w.Name.empty()) return;
  // An incoming world without an ID gets a new one even when it replaces a stored entry, so a
  // caller that wants to keep the identity passes it in.
  if (w.WorldID.empty()) w.WorldID = deviceid::NewUUID();
  replaceOrAppend(pack->Worlds, std::move(w), [](const model::World& e) { return e.Path; });
}

Status ExtractArchive(const std::string& archive, const std::string& dest) {
  return archive::ExtractArchive(archive, dest);
}

Status DeleteModFromPack(const Context& ctx, std::string_view packID, std::string_view relPath) {
  Pack pack = KX_TRY(GetPack(packID));
  if (!CanCurrentUserEditPack(pack.Modpack)) {
    (void)RestoreModsFromMeta(pack.Folder, &pack.Modpack);  // the refusal is the answer either way
    return Fail("pack is not editable by current user; mods restored from meta.vekta");
  }
  std::string rel = KX_TRY(checkContentPath(pack, relPath, "deleted"));
  std::string abs = JoinPath({pack.Folder, rel});
  // A file that is already gone counts as deleted, and the rescan still runs to clear it from the
  // record.
  if (::remove(abs.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", abs, errno));
  return rescanAndRefresh(ctx, pack, packID);
}

// The state is held in the file name: disabling "mods/a.jar" renames it to "mods/a.jar.disabled",
// enabling cuts the suffix again. Returns the resulting relative path, which the caller needs for
// its next action. A file already in the wanted state is not renamed but the pack is still
// rescanned.
Result<std::string> SetModEnabledInPack(const Context& ctx, std::string_view packID, std::string_view relPath,
                                        bool enabled) {
  Pack pack = KX_TRY(GetPack(packID));
  if (!CanCurrentUserEditPack(pack.Modpack)) return Fail("pack is not editable by current user");
  std::string rel = KX_TRY(checkContentPath(pack, relPath, "toggled"));
  constexpr std::string_view kDisabled = ".disabled";
  std::string next = rel;
  if (!enabled && !strings::HasSuffix(rel, kDisabled)) next = rel + std::string(kDisabled);
  if (enabled && strings::HasSuffix(rel, kDisabled)) next = rel.substr(0, rel.size() - kDisabled.size());
  if (next != rel) {
    std::string to = JoinPath({pack.Folder, next});
    struct stat st;
    // rename would silently replace an existing target, so it is looked for first; lstat also
    // finds a symlink that points nowhere.
    if (::lstat(to.c_str(), &st) == 0) return Fail(Sprintf("target already exists: %s", next));
    std::string from = JoinPath({pack.Folder, rel});
    if (::rename(from.c_str(), to.c_str()) != 0) return Fail(LinkError("rename", from, to, errno));
  }
  KX_CHECK(rescanAndRefresh(ctx, pack, packID));
  return next;
}

}  // namespace kx::mine::modload::mods
