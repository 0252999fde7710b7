// Override archives: where each lives and comes from, and applying them over
// the pack folder without touching what the player changed. A journal beside
// each archive names the files it owns, so a newer version can replace and
// remove exactly those.
#include <algorithm>
#include <filesystem>

#include "backend/mine/modload/fsops.h"
#include "backend/server/filesync/log.h"
#include "backend/server/filesync/sync.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/paths.h"
#include "core/strings.h"

namespace kx::server::filesync {

namespace ml = mine::modload;
namespace fs = std::filesystem;
using strings::EqualFold;
using strings::HasPrefix;
using strings::ToLower;
using strings::TrimSpace;

namespace {

// Gives archive and record paths one form: "\config\a.toml/" becomes "config/a.toml".
std::string normalizeRel(std::string_view p) {
  std::string s = TrimSpace(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  return std::string(strings::Trim(s, "/"));
}

// The journal's shape for reading. writeOverridesApplied sets the same two names by hand, so a
// renamed field has to change in both places.
struct JournalFile {
  std::string sha256;
  std::map<std::string, std::string> files;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("sha256", &JournalFile::sha256), field("files", &JournalFile::files));
  }
};

}  // namespace

// Any one of the three signs is enough. The answer also decides whether applyOverrides reads the
// archive with the modpack layout or as plain files.
bool overrideFromArtifact(const model::Override& o) {
  return EqualFold(TrimSpace(o.Source), "artifact") || EqualFold(TrimSpace(o.Format), "mrpack") ||
         !TrimSpace(o.ArtifactID).empty();
}

// Returns the archive's relative path and its URL. The first artifact with the same id fills in
// what the override leaves blank, and values set on the override itself win.
std::pair<std::string, std::string> overrideArchive(const model::Override& o, const model::Modpack& rec) {
  std::string path = model::OverridePath(o);
  std::string url = TrimSpace(o.URL);
  const std::string aid = TrimSpace(o.ArtifactID);
  if (overrideFromArtifact(o) && !aid.empty()) {
    for (const auto& a : rec.Artifacts) {
      if (TrimSpace(a.ID) != aid) continue;
      const std::string ap = normalizeRel(a.Path);
      if (TrimSpace(o.Path).empty() && !ap.empty()) path = ap;
      if (url.empty()) url = TrimSpace(a.URL);
      break;
    }
  }
  return {path, url};
}

// The journal sits beside the archive with its extension replaced: "overrides/base.zip" gives
// "overrides/base.applied.json". An empty result means there is no archive path.
std::string overridesAppliedPath(const std::string& packDir, const model::Override& o, const model::Modpack& rec) {
  std::string path = overrideArchive(o, rec).first;
  if (path.empty()) return "";
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // A dot counts only after the last slash, so "v1.2/base" keeps its folder name whole.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) path.resize(dot);
  return JoinPath({packDir, path + ".applied.json"});
}

// A missing or damaged journal reads as empty. Existing files then have no recorded owner, and
// applying leaves them alone.
overridesApplied readOverridesApplied(const std::string& path) {
  auto bytes = ReadFile(path);
  if (!bytes) return {};
  JournalFile j;
  if (!json::Unmarshal(*bytes, j)) return {};
  return {j.sha256, j.files};
}

Status writeOverridesApplied(const std::string& path, const overridesApplied& j) {
  if (path.empty()) return Ok();
  // std::map keeps the keys of "files" in byte order.
  nlohmann::ordered_json out;
  out["sha256"] = j.SHA256;
  out["files"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : j.Files) out["files"][k] = v;
  KX_CHECK(EnsureDir(DirName(path)));
  // Through a temporary file: a journal cut short by a crash would make
  // the archive's files look like the player's for good.
  return WriteFileAtomic(path, out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace), {.mode = 0644});
}

// Lists the archives that are not on disk with the expected size and hash.
std::vector<directDownloadItem> overridesNeedingDownload(const std::string& packDir, const model::Modpack& rec) {
  std::vector<directDownloadItem> out;
  for (const auto& o : rec.Overrides) {
    auto [path, url] = overrideArchive(o, rec);
    const std::string hash = ToLower(TrimSpace(o.SHA256));
    // Without a path, a hash and a positive size the download could not be checked, so the entry
    // is left out.
    if (path.empty() || hash.empty() || o.Size <= 0) continue;
    auto target = SafeJoin(packDir, path);
    if (!target) {
      syncLogf("skip unsafe overrides path: %q (%v)", path, target.error());
      continue;
    }
    if (localFileMatches(*target, o.Size, hash).first) continue;
    const bool fromArtifact = overrideFromArtifact(o);
    // With no URL there is nothing to queue. If the archive is really needed, applyOverrides fails
    // on it later.
    if (url.empty()) {
      if (fromArtifact) syncLogf("overrides archive %s has no url and no artifact", path);
      continue;
    }
    out.push_back({{path, o.Size, hash},
                   url,
                   TrimSpace(o.Source),
                   "",
                   "",
                   std::nullopt,
                   *target,
                   fromArtifact ? "Архив сборки" : "Конфигурация сборки"});
  }
  return out;
}

// Downloads the missing archives, waits for them, then applies all overrides. The download manager
// is not started when nothing is missing.
Status runOverridesStage(const SyncEnv& env, const Context& ctx, std::string_view packID, const std::string& packDir,
                         const model::Modpack& rec) {
  if (rec.Overrides.empty()) return Ok();
  std::vector<std::string> paths;
  for (const auto& it : overridesNeedingDownload(packDir, rec)) {
    env.downloads->Start();
    KX_CHECK(env.downloads->Enqueue(overrideDownloadTask(packID, it)));
    paths.push_back(it.DestAbs);
  }
  // Waits for the paths queued here and not for the whole queue. Applying must come after, because
  // it rejects an archive that does not match its size and hash.
  if (!paths.empty()) KX_CHECK(downloader::WaitAll(*env.downloads, ctx, paths, env.wait));
  return applyOverrides(ctx, packDir, rec);
}

// Keys are in lower case because the extraction looks them up with a lower-cased path.
std::set<std::string> filesProvidedByMeta(const model::Modpack& rec) {
  std::set<std::string> out;
  for (const auto& f : rec.Files) {
    std::string p = ToLower(normalizeRel(f.Path));
    if (!p.empty()) out.insert(std::move(p));
  }
  return out;
}

// Handles each archive in record order, in one of two ways: an archive already applied has its
// missing files restored, and a new or changed one is applied in full. The first error ends the
// run.
Status applyOverrides(const Context& ctx, const std::string& packDir, const model::Modpack& rec) {
  const auto recordFiles = filesProvidedByMeta(rec);
  for (const auto& o : rec.Overrides) {
    const std::string path = overrideArchive(o, rec).first;
    if (path.empty()) continue;
    const bool modpackLayout = overrideFromArtifact(o);
    auto archive = SafeJoin(packDir, path);
    if (!archive) continue;
    if (!localFileMatches(*archive, o.Size, o.SHA256).first) return Fail(Sprintf("архив конфигов %s не скачан", path));
    const std::string journalPath = overridesAppliedPath(packDir, o, rec);
    overridesApplied journal = readOverridesApplied(journalPath);
    const std::string hash = ToLower(TrimSpace(o.SHA256));
    // The same hash with an empty file list still takes the full path, since such a journal says
    // nothing about which files were written.
    if (journal.SHA256 == hash && !journal.Files.empty()) {
      KX_CHECK(extractOverridesArchive(ctx, *archive, packDir, journal, true, modpackLayout, recordFiles));
      (void)writeOverridesApplied(journalPath, journal);
      continue;
    }
    // Starts with the new hash but the old file list: the extraction needs the old hashes to tell
    // files it wrote from files the player edited.
    overridesApplied next{hash, journal.Files};
    KX_CHECK(extractOverridesArchive(ctx, *archive, packDir, next, false, modpackLayout, recordFiles));
    if (auto st = writeOverridesApplied(journalPath, next); !st)
      syncLogf("overrides applied journal not written: %v", st.error());
  }
  return Ok();
}

// Finds the folder that wraps a modpack archive. An index at the root gives "", and
// "Pack/modrinth.index.json" gives "Pack/". The root is searched first over all names, and an
// index nested deeper is ignored.
std::string mrpackRootPrefix(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (n == "modrinth.index.json") return "";
  }
  for (const auto& n : names) {
    if (n.ends_with("/modrinth.index.json") && std::count(n.begin(), n.end(), '/') == 1)
      return n.substr(0, n.find('/') + 1);
  }
  return "";
}

// Strips the wrapper folder and the override folder; 17 and 10 are the lengths of the two folder
// names with their slash. Client overrides get precedence 2 and so beat common ones with 1.
OverrideRel mrpackOverrideRel(std::string_view name, std::string_view prefix) {
  if (!prefix.empty() && HasPrefix(name, prefix)) name.remove_prefix(prefix.size());
  if (HasPrefix(name, "client-overrides/")) return {std::string(name.substr(17)), 2, true};
  if (HasPrefix(name, "overrides/")) return {std::string(name.substr(10)), 1, true};
  return {};
}

// True for files directly in the pack folders: "resourcepacks/a.zip" matches,
// "resourcepacks/a/pack.mcmeta" does not.
bool isArtifactProvisionedPath(std::string_view pathIn) {
  const std::string p = ToLower(pathIn);
  for (std::string_view top : {"resourcepacks/", "shaderpacks/"}) {
    if (HasPrefix(p, top)) return p.find('/', top.size()) == std::string::npos;
  }
  const size_t at = p.find("/datapacks/");
  if (at == std::string::npos) return false;
  // 11 is the length of "/datapacks/", so a further slash after it means a file inside an unpacked
  // datapack, which is not matched.
  return p.find('/', at + 11) == std::string::npos;
}

// Suffixes are tested on the file name and prefixes on the whole path, both without case.
bool isJunkOverridePath(std::string_view pathIn) {
  const std::string p = ToLower(pathIn);
  const std::string last = ml::baseName(p);
  for (std::string_view suf : {".bak", ".backup", ".old", ".orig", ".tmp", ".log", ".swp", "~", ".disabled"}) {
    if (last.ends_with(suf)) return true;
  }
  for (std::string_view pre : {".git/", ".github/", ".idea/", "__macosx/"}) {
    if (HasPrefix(p, pre)) return true;
  }
  // Hidden files count as junk at the top level only: ".env" is dropped, "config/.keep" stays.
  return p.find('/') == std::string::npos && HasPrefix(p, ".");
}

// Works in two passes: first one entry is chosen for each target path, then the chosen entries are
// written. journal goes in with the files owned so far and comes out updated; the caller saves it.
Status extractOverridesArchive(const Context& ctx, const std::string& archivePath, const std::string& packDir,
                               overridesApplied& journal, bool sameArchive, bool modpackLayout,
                               const std::set<std::string>& recordFiles) {
  auto zr = archive::ZipReader::Open(archivePath);
  if (!zr) return Fail(Errorf("архив конфигов не открыт: %w", zr.error()));
  std::vector<std::string> raw;
  // Names stay in archive order, so an index into raw is also the entry number used for reading.
  for (std::int64_t i = 0; i < zr->Count(); ++i) raw.push_back(zr->Name(i));
  const std::string prefix = modpackLayout ? mrpackRootPrefix(raw) : "";

  struct Chosen {
    std::int64_t entry;
    int precedence;
  };
  // Keyed by the path inside the pack. The removal step at the end uses the same map to see what
  // the archive still contains.
  std::map<std::string, Chosen> selected;
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(raw.size()); ++i) {
    std::string name = raw[i];
    if (name.ends_with('/')) continue;
    std::replace(name.begin(), name.end(), '\\', '/');
    name = std::string(strings::TrimLeft(name, "/"));
    std::string rel = name;
    int prec = 1;
    if (modpackLayout) {
      OverrideRel r = mrpackOverrideRel(name, prefix);
      if (!r.IsOverride) continue;
      rel = std::string(strings::TrimLeft(r.Path, "/"));
      prec = r.Precedence;
    }
    const std::string lower = ToLower(rel);
    // Any ".." in the path rejects the entry, even inside a name such as "a..b.txt".
    if (rel.empty() || strings::Contains(rel, "..") || model::IsPersonalRuntimePath(rel) ||
        model::IsOverridesArchivePath(rel) || isJunkOverridePath(rel))
      continue;
    // An override may not replace the pack's record or put files into "mods".
    if (lower == "meta.vekta" || HasPrefix(lower, "mods/")) continue;
    // In the modpack layout, files the record lists and packs that come as artifacts are left to
    // those sources.
    if (modpackLayout && (recordFiles.contains(lower) || isArtifactProvisionedPath(rel))) continue;
    // On equal precedence the first entry stays. With both "overrides/config/a.toml" and
    // "client-overrides/config/a.toml" the client one wins, whichever comes first.
    if (auto s = selected.find(rel); s != selected.end() && s->second.precedence >= prec) continue;
    selected[rel] = {i, prec};
  }

  int written = 0;
  for (const auto& [rel, chosen] : selected) {
    // Checked before each file, so a cancelled sync stops between files and not inside one.
    KX_CHECK(ctx.Check());
    auto target = SafeJoin(packDir, rel);
    if (!target) continue;
    std::error_code ec;
    if (fs::exists(*target, ec)) {
      // Reapplying the same archive fills gaps only; whatever exists stays, edited or not.
      if (sameArchive) continue;
      auto owned = journal.Files.find(rel);
      // A file the journal does not name was not written by this archive, so it is kept as the
      // player's.
      if (owned == journal.Files.end()) continue;
      // A hash other than the recorded one means the file was edited since, so it is kept and its
      // old journal entry stays.
      if (auto sum = ml::fileSHA256(*target); sum && !EqualFold(*sum, owned->second)) continue;
    }
    // One byte beyond the limit is requested, so an entry of exactly the limit passes and a larger
    // one is detected without reading it whole.
    auto data = zr->Read(chosen.entry, kMaxOverrideEntry + 1);
    if (!data) return Fail(Errorf("%s: %w", rel, data.error()));
    if (static_cast<std::int64_t>(data->size()) > kMaxOverrideEntry)
      return Fail(Errorf("%s: %w", rel, NewError(Sprintf("файл больше %d байт", kMaxOverrideEntry))));
    KX_CHECK(EnsureDir(DirName(*target)));
    // Through a temporary file: a half-written file would later pass for
    // one the player edited and never be repaired.
    KX_CHECK(WriteFileAtomic(*target, *data, {.mode = 0644, .tmpPath = *target + ".kxpart"}));
    // Hashes the data just written; the next version compares the file with this to see whether it
    // was edited.
    journal.Files[rel] = ml::sha256Hex(*data);
    ++written;
  }
  // Files of the previous version that the new archive no longer has are cleaned up. This is
  // skipped for the same archive, where the pass only restores files.
  if (!sameArchive) {
    for (auto it = journal.Files.begin(); it != journal.Files.end();) {
      if (selected.contains(it->first)) {
        ++it;
        continue;
      }
      if (auto target = SafeJoin(packDir, it->first)) {
        // Deleted only while the content is still what was written. An edited file stays on disk,
        // but its entry is erased below and it counts as the player's from then on.
        if (auto sum = ml::fileSHA256(*target); sum && EqualFold(*sum, it->second)) {
          std::error_code ec;
          fs::remove(*target, ec);
        }
      }
      it = journal.Files.erase(it);
    }
  }
  syncLogf("overrides applied: archive=%s written=%d tracked=%d", ml::baseName(archivePath), written,
           journal.Files.size());
  return Ok();
}

}  // namespace kx::server::filesync
