/*
 * Turns a pack folder into a loaded pack, rebuilding its record when that cannot be read. Loading
 * first lets the store reconcile the record; if that fails, a fresh one is made from the folder's
 * name and its versions folder, and a broken record still in place is backed up first. Blank or
 * outdated fields are then filled in, and the record is saved only if a tracked change was made.
 * The path migration reuses the same path fixing on its own.
 */
#include "backend/mine/modload/loadpack.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <chrono>

#include "backend/addons/deviceid/deviceid.h"
#include "backend/mine/install/vanilla/meta/version.h"
#include "backend/mine/modload/identity.h"
#include "backend/mine/modload/fingerprint.h"
#include "backend/mine/modload/fsops.h"
#include "backend/mine/modload/meta.h"
#include "backend/mine/modload/packcache/packcache.h"
#include "backend/mine/modload/store.h"
#include "backend/mine/modload/versions.h"
#include "backend/mine/versionutil/versionutil.h"
#include "core/clock.h"
#include "core/daytrace.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/json.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strings.h"

namespace kx::mine::modload {

namespace {

constexpr std::string_view kDefaultPackVersion = "v1.0.0";

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

model::Modpack freshRecord(std::string name, std::string packID) {
  model::Modpack pack;
  pack.Name = std::move(name);
  pack.PackID = std::move(packID);
  pack.PackVersion = kDefaultPackVersion;
  pack.ManifestVersion = 1;
  return pack;
}

}  // namespace

// Derives the id from the folder's path as a name-based SHA-1 UUID, so recovering the same folder
// again gives the same id. Cleaning first makes "/packs/a/" and "/packs/a" agree. A blank path has
// nothing to derive from and gets a random id.
std::string recoveredPackIDForDir(std::string_view packDir) {
  const std::string t = strings::TrimSpace(packDir);
  if (t.empty()) return deviceid::NewUUID();
  const std::string name = "meta-recovery:" + CleanPath(t);
  uuid_t ns, out;
  uuid_parse("6ba7b812-9dad-11d1-80b4-00c04fd430c8", ns);  // the standard OID name space
  uuid_generate_sha1(out, ns, name.data(), name.size());
  // A UUID's text is 36 characters, plus the closing zero byte.
  char text[37];
  uuid_unparse_lower(out, text);
  return text;
}

// Cuts a dash and eight hex digits off the end: "MyPack-1a2b3c4d" has 15 characters, the dash at
// 15 - 9 = 6, and becomes "MyPack". The flag tells whether anything was cut.
std::pair<std::string, bool> trimCloneSuffix(std::string_view name) {
  std::string t = strings::TrimSpace(name);
  if (t.size() > 9 && t[t.size() - 9] == '-') {
    std::string_view tail = std::string_view(t).substr(t.size() - 8);
    if (std::all_of(tail.begin(), tail.end(), isHexDigit)) {
      std::string_view head = strings::TrimRight(std::string_view(t).substr(0, t.size() - 9), " -_.");
      // If only separators stand before the suffix, as in "--1a2b3c4d", the name is kept whole,
      // since cutting would leave nothing.
      if (!head.empty()) return {std::string(head), true};
    }
  }
  return {t, false};
}

// "Sky_Pack-1a2b3c4d" becomes "Sky Pack". A name made of underscores alone ends up blank and gets
// the fixed fallback, so the result is never empty.
std::string recoveredPackNameFromFolderName(std::string_view base) {
  auto [name, cut] = trimCloneSuffix(base);
  std::replace(name.begin(), name.end(), '_', ' ');
  name = strings::TrimSpace(name);
  return name.empty() ? "RecoveredPack" : name;
}

// Guesses from the pack's versions folder in three passes, from plain release names through
// version files to looser name parsing. An empty minecraft field means nothing was found; an empty
// loader means it could not be told.
InferredVersion inferMinecraftAndLoaderFromInstanceDir(const std::string& packDir) {
  const std::string versions = JoinPath({packDir, "versions"});
  auto dirs = ListDirs(versions);
  if (!dirs || dirs->empty()) return {};
  std::vector<std::string> names;
  for (const auto& d : *dirs) names.push_back(baseName(d));

  for (const auto& n : names) {
    const std::string t = strings::TrimSpace(n);
    // The dash test leaves names such as "1.20.1-forge-47.2.0" to the next pass, which looks for a
    // loader.
    if (versionutil::ParseReleaseID(t).parsed && !strings::Contains(t, "-")) return {t, "vanilla"};
  }
  for (const auto& n : names) {
    auto bytes = ReadFile(JoinPath({versions, n, n + ".json"}));
    if (!bytes || bytes->empty()) continue;
    install::vanilla::meta::VersionMeta vm;
    if (!json::Unmarshal(*bytes, vm)) continue;
    std::string text = strings::TrimSpace(vm.jar);
    // The game version is read from the first of these that is not blank: jar, inheritsFrom, id,
    // then the folder's name.
    for (const std::string* alt : std::initializer_list<const std::string*>{&vm.inheritsFrom, &vm.id, &n}) {
      if (text.empty()) text = strings::TrimSpace(*alt);
    }
    const std::string lower = strings::ToLower(n);
    std::string loader;
    // "neoforge" contains "forge", so it has to be tested first.
    if (strings::Contains(lower, "fabric")) loader = "fabric";
    else if (strings::Contains(lower, "quilt")) loader = "quilt";
    else if (strings::Contains(lower, "neoforge")) loader = "neoforge";
    else if (strings::Contains(lower, "forge")) loader = "forge";
    return {versionutil::BaseReleaseID(text), loader};
  }
  for (const auto& n : names) {
    if (auto p = versionutil::ParseReleaseID(n); p.parsed) return {p.id.Base, ""};
  }
  return {};
}

// Rewrites every stored path to its normalized form and tells whether one differed. The comparison
// is with the trimmed text, so a path that only loses surrounding blanks does not by itself cause
// a save.
bool normalizeLauncherPaths(model::Modpack& pack) {
  bool changed = false;
  auto fix = [&](std::string& p) {
    std::string n = packcache::NormalizeMetaRelPath(p);
    if (n != strings::TrimSpace(p)) changed = true;
    p = std::move(n);
  };
  for (auto& f : pack.Files) {
    fix(f.Path);
    fix(f.OriginPath);
  }
  for (auto& a : pack.Artifacts) fix(a.Path);
  for (auto& w : pack.Worlds) fix(w.Path);
  return changed;
}

// Writes the record back only if a path changed; a blank folder is accepted and does nothing.
Status MigrateMetaLauncherPaths(std::string_view packDir) {
  const std::string dir = strings::TrimSpace(packDir);
  if (dir.empty()) return Ok();
  model::Modpack pack = KX_TRY(loadOrCreateMeta(JoinPath({dir, kRecordFile}), dir));
  if (normalizeLauncherPaths(pack)) KX_TRY(PersistMetaModel(dir, "migrate-kxcache-paths", pack));
  return Ok();
}

Status writeMetaRecoveryReport(const std::string& packDir, const std::string& metaPath, const std::string& backupPath,
                               const std::string& name, const std::string& packID, const std::string& errText) {
  MetaRecoveryReport r;
  r.Timestamp = FormatLocalRFC3339Nano(std::chrono::floor<std::chrono::seconds>(SystemClock().Now()));
  r.PackDir = strings::TrimSpace(packDir);
  r.MetaPath = strings::TrimSpace(metaPath);
  r.BackupPath = strings::TrimSpace(backupPath);
  r.RecoveredName = strings::TrimSpace(name);
  r.RecoveredPackID = strings::TrimSpace(packID);
  r.Error = errText;
  return WriteFile(JoinPath({strings::TrimSpace(packDir), kRecoveryReport}), json::MarshalIndent(r, "", "  "), 0644);
}

// Fails only where going on could lose data or leave the pack without a usable record; a broken or
// absent record is replaced and the load continues.
Result<Pack> loadPackFromDir(std::string_view packDirArg) {
  const std::string t = strings::TrimSpace(packDirArg);
  if (t.empty()) return Fail("empty pack dir");
  const std::string dir = CleanPath(t);
  if (auto st = packcache::Ensure(dir); !st) return Fail(Errorf("ensure kxcache: %w", st.error()));
  const std::string metaPath = JoinPath({dir, kRecordFile});
  const std::string base = baseName(dir);

  model::Modpack pack;
  bool repaired = false;
  if (auto rec = ReconcileMetaState(dir)) {
    pack = std::move(*rec);
  } else {
    const Error& why = rec.error();
    auto present = PathExists(metaPath);
    // Not knowing whether a record exists is a failure: taking it as absent would let a fresh
    // record overwrite one that is there.
    if (!present) return Fail(Errorf("check vekta: %w", present.error()));
    if (*present) {
      // Reconciling could not move the record aside: do it here, so the
      // fresh record below never overwrites the only copy.
      auto backup = backupBrokenMeta(metaPath);
      if (!backup) return Fail(Errorf("decode vekta: %w (backup failed: %v)", why, backup.error()));
      pack = freshRecord(recoveredPackNameFromFolderName(base), recoveredPackIDForDir(dir));
      log::Printf("modload: recovered broken meta.vekta for %q (folder=%q, backup=%q, recovered_pack_id=%q): %v",
                  pack.Name, dir, *backup, pack.PackID, why);
      // The report is only information for later, so failing to write it does not stop the
      // recovery.
      if (auto st = writeMetaRecoveryReport(dir, metaPath, *backup, pack.Name, pack.PackID, why.message()); !st) {
        log::Printf("modload: failed to write meta recovery report for %q: %v", dir, st.error());
      }
    } else {
      // With no record left in place the id stays blank here and a random one is filled in below,
      // unlike the path-derived id above.
      pack = freshRecord(recoveredPackNameFromFolderName(base), "");
    }
    if (auto inferred = inferMinecraftAndLoaderFromInstanceDir(dir); !inferred.minecraft.empty()) {
      pack.MinecraftVersion = inferred.minecraft;
      if (strings::TrimSpace(pack.Modloader.Type).empty()) pack.Modloader.Type = inferred.loader;
    }
    repaired = true;
  }

  const std::string loaderVersion = strings::TrimSpace(pack.Modloader.Version);
  if (std::string cleaned = NormalizeModloaderVersion(loaderVersion); cleaned != loaderVersion) {
    pack.Modloader.Version = cleaned;
    repaired = true;
  }
  if (strings::TrimSpace(pack.Name).empty()) pack.Name = base;
  // Taken before the default is filled in, since afterwards the field no longer shows that it was
  // blank; blankID below works the same way.
  const bool blankVersion = strings::TrimSpace(pack.PackVersion).empty();
  if (blankVersion) pack.PackVersion = kDefaultPackVersion;
  const bool authorFilled = EnsureCurrentAuthor(Context::Background(), pack);
  const bool pathsChanged = normalizeLauncherPaths(pack);
  pack.PackID = strings::TrimSpace(pack.PackID);
  const bool blankID = pack.PackID.empty();
  if (blankID) pack.PackID = deviceid::NewUUID();

  // A healthy record is not rewritten on load. A new random id has to be saved, or the next load
  // would give the pack another one, so a failed save fails the load.
  if (repaired || blankVersion || blankID || authorFilled || pathsChanged) {
    KX_TRY(PersistMetaModel(dir, "load-pack", pack));
  }
  // Braced initializers are evaluated from left to right, so the id is copied before the record is
  // moved away; moving the record first would leave it unspecified.
  return Pack{pack.PackID, dir, std::move(pack)};
}

}  // namespace kx::mine::modload
