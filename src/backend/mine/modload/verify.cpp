/*
 * Two read-only checks and one updater work here on a pack's record and its folder.
 * VerifyPackFiles scans the content folders for shallow recorded paths, looks deeper ones up
 * singly, and hashes a file only when its size already matches. NeedsFilesSync walks the same
 * folders but stops at the first difference in name or size. refreshTrackedFileEntries passes
 * content files through and rehashes or drops the other entries, in memory only, so the caller has
 * to write the record.
 */
#include "backend/mine/modload/verify.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include "backend/mine/modload/carryover.h"
#include "backend/mine/modload/fsops.h"
#include "core/paths.h"
#include "core/strings.h"

namespace kx::mine::modload {

namespace {

struct expectedFile {
  std::int64_t Size = 0;
  std::string SHA256;
};
using Expected = std::map<std::string, expectedFile>;

// Keyed by trimmed path, so of two entries with the same path the later one counts. A blank hash
// stays blank, which hashDiffers takes as nothing to compare.
Expected expectedPackFiles(const model::Modpack& pack) {
  Expected out;
  for (const auto& f : pack.Files) {
    if (!isSyncFileType(f.Type)) continue;
    std::string p = strings::TrimSpace(f.Path);
    if (p.empty()) continue;
    out[p] = {f.Size, strings::TrimSpace(f.SHA256)};
  }
  return out;
}

// Paths with at most one "/" lie directly in a content folder and are found
// by the folder scan; deeper ones are looked up one by one.
std::pair<Expected, Expected> splitNestedExpected(const Expected& all) {
  // "mods/a.jar" has one slash and goes to top; "mods/sub/a.jar" has two and goes to nested.
  Expected top, nested;
  for (const auto& [p, e] : all) {
    (std::count(p.begin(), p.end(), '/') <= 1 ? top : nested).emplace(p, e);
  }
  return {top, nested};
}

// stat follows links, so a link to a folder counts as one; a failed stat counts as no folder.
bool isDir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct Seen {
  std::string rel;
  std::string abs;
  std::int64_t size = 0;
};

// Every plain file directly inside the content folders that exist.
Result<std::vector<Seen>> scanPackFileState(const std::string& dir) {
  std::vector<Seen> out;
  for (std::string_view folder : kContentDirs) {
    const std::string abs = JoinPath({dir, folder});
    // An absent content folder is no error: its recorded files simply stay unseen and are reported
    // missing by the caller.
    if (!isDir(abs)) continue;
    for (const auto& e : KX_TRY(ReadDir(abs))) {
      // Subfolders are not entered, so a deeper file is noticed only when the record names it.
      if (e.isDir || e.name.starts_with(".")) continue;
      const std::string path = JoinPath({abs, e.name});
      auto st = KX_TRY(StatPath(path));
      if (S_ISDIR(st.st_mode)) continue;  // a link to a folder
      out.push_back({std::string(folder) + "/" + e.name, path, static_cast<std::int64_t>(st.st_size)});
    }
  }
  return out;
}

// Whether a file of the expected size differs in content from a recorded hash.
Result<bool> hashDiffers(const std::string& path, const expectedFile& want) {
  // Without a recorded hash the matching size is all the proof there is, and the file is not read.
  if (want.SHA256.empty()) return false;
  std::string got = KX_TRY(fileSHA256(path));
  return !strings::ASCIIEqualFold(got, want.SHA256);
}

Status checkNestedExpected(const std::string& dir, const Expected& nested, std::vector<std::string>& missing,
                           std::vector<std::string>& modified) {
  for (const auto& [rel, want] : nested) {
    // Records arrive from other users: a nested path is resolved inside the
    // pack folder and must be a regular file, so a crafted path can neither
    // make us hash a file elsewhere nor block on a FIFO or device.
    auto abs = resolvePackPath(dir, rel);
    struct stat st{};
    if (!abs || ::stat(abs->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      missing.push_back(rel);
      continue;
    }
    // The size test comes first, so a file of another size is listed without being hashed.
    if (static_cast<std::int64_t>(st.st_size) != want.Size || KX_TRY(hashDiffers(*abs, want))) modified.push_back(rel);
  }
  return Ok();
}

// Sets changed but never clears it, so one flag can be passed through many calls. The file is
// hashed even when the size already differs, because the new hash has to be recorded. If hashing
// fails, sha and size keep their old values.
Status refreshHashSize(const std::string& path, std::string& sha, std::int64_t& size, std::int64_t diskSize,
                       bool& changed) {
  std::string got = KX_TRY(fileSHA256(path));
  if (diskSize == size && strings::ASCIIEqualFold(strings::TrimSpace(got), strings::TrimSpace(sha))) return Ok();
  sha = got;
  size = diskSize;
  changed = true;
  return Ok();
}

}  // namespace

std::optional<std::string> resolvePackPath(std::string_view packDir, std::string_view rel) {
  const std::string dirT = strings::TrimSpace(packDir);
  const std::string relT = strings::TrimSpace(rel);
  if (dirT.empty() || relT.empty()) return std::nullopt;
  const std::string dir = CleanPath(dirT);
  const std::string joined = JoinPath({dir, relT});
  // Going back from the joined path to a relative one shows where ".." parts lead. With folder
  // "/g/p", "mods/../../x" joins to "/g/x" and comes back as "../x", which is refused; "mods/.."
  // comes back as "." and is refused too.
  auto r = RelPath(dir, joined);
  if (!r) return std::nullopt;
  const std::string back = strings::TrimSpace(CleanPath(*r));
  if (back.empty() || back == "." || back.starts_with("..")) return std::nullopt;
  return joined;
}

std::optional<TrackedStat> statTrackedFile(std::string_view packDir, std::string_view rel) {
  auto abs = resolvePackPath(packDir, rel);
  if (!abs) return std::nullopt;
  struct stat st{};
  if (::stat(abs->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  return TrackedStat{*abs, static_cast<std::int64_t>(st.st_size)};
}

Result<PackVerifyResult> VerifyPackFiles(std::string_view packDir, const model::Modpack* pack) {
  const std::string dir = strings::TrimSpace(packDir);
  if (dir.empty()) return Fail("empty packDir");
  PackVerifyResult res;
  if (!pack) return res;
  auto [top, nested] = splitNestedExpected(expectedPackFiles(*pack));
  // Shallow recorded paths met on disk; whatever top holds beyond these is missing.
  std::set<std::string> seen;
  for (const auto& s : KX_TRY(scanPackFileState(dir))) {
    auto it = top.find(s.rel);
    if (it == top.end()) {
      res.UnknownFiles.push_back(s.rel);
      continue;
    }
    seen.insert(s.rel);
    if (s.size != it->second.Size || KX_TRY(hashDiffers(s.abs, it->second))) res.ModifiedFiles.push_back(s.rel);
  }
  for (const auto& [rel, want] : top) {
    if (!seen.contains(rel)) res.MissingFiles.push_back(rel);
  }
  KX_CHECK(checkNestedExpected(dir, nested, res.MissingFiles, res.ModifiedFiles));
  // The nested check appends to the same lists, so sorting has to wait until it is done.
  for (auto* l : {&res.UnknownFiles, &res.MissingFiles, &res.ModifiedFiles}) std::sort(l->begin(), l->end());
  res.Verified = !res.HasDrift();
  return res;
}

Result<bool> NeedsFilesSync(std::string_view packDir, const model::Modpack* pack) {
  const std::string dir = strings::TrimSpace(packDir);
  if (dir.empty()) return Fail("empty packDir");
  if (!pack) return true;
  // A map, so a path recorded twice counts once; the count comparison after the scan relies on
  // that.
  std::map<std::string, std::int64_t> expected;
  for (const auto& f : pack->Files) {
    if (!isSyncFileType(f.Type)) continue;
    if (auto p = strings::TrimSpace(f.Path); !p.empty()) expected[p] = f.Size;
  }
  // The scan meets each path once, so equal counts mean that no expected path was left out: with 3
  // recorded and 2 matched, one file is gone and a sync is due.
  size_t matched = 0;
  for (std::string_view folder : kContentDirs) {
    const std::string abs = JoinPath({dir, folder});
    if (!isDir(abs)) continue;
    for (const auto& e : KX_TRY(ReadDir(abs))) {
      if (e.isDir || e.name.starts_with(".")) continue;
      auto st = KX_TRY(StatPath(JoinPath({abs, e.name})));
      if (S_ISDIR(st.st_mode)) continue;
      auto it = expected.find(std::string(folder) + "/" + e.name);
      if (it == expected.end() || it->second != static_cast<std::int64_t>(st.st_size)) return true;
      ++matched;
    }
  }
  // Every file seen was expected with its size; any expected path left
  // over was not seen.
  if (matched != expected.size()) return true;
  // An entry with a URL never counts as different here. One without must exist with its recorded
  // size; an edit from "a=1" to "a=2" keeps 3 bytes and goes unnoticed, since no content is read.
  auto untrackedDiffers = [&](std::string_view path, std::string_view url, std::int64_t size) {
    if (!strings::TrimSpace(url).empty()) return false;
    auto st = statTrackedFile(dir, path);
    return !st || st->size != size;
  };
  for (const auto& f : pack->Files) {
    if (!isSyncFileType(f.Type) && untrackedDiffers(f.Path, f.URL, f.Size)) return true;
  }
  for (const auto& c : pack->Configs) {
    if (untrackedDiffers(c.Path, c.URL, c.Size)) return true;
  }
  return false;
}

Result<bool> refreshTrackedFileEntries(std::string_view packDir, model::Modpack* pack) {
  const std::string dir = CleanPath(strings::TrimSpace(packDir));
  if (!pack) return Fail("nil modpack meta");
  bool changed = false;
  std::vector<model::File> files;
  files.reserve(pack->Files.size());
  // Built aside and swapped in at the end, so a hashing error leaves the
  // record as it was.
  for (model::File f : pack->Files) {
    // Tested before the type, so even a content entry with such a path is dropped.
    if (model::IsPersonalRuntimePath(f.Path)) {
      changed = true;
      continue;
    }
    if (isSyncFileType(f.Type)) {
      files.push_back(std::move(f));
      continue;
    }
    const std::string type = strings::ToLower(strings::TrimSpace(f.Type));
    auto st = statTrackedFile(dir, f.Path);
    if (type == "file" || type == "config") {
      // Plain files and configs stay only when provisioned by "owner" and present on disk; a blank
      // provision drops the entry as well.
      if (strings::ToLower(strings::TrimSpace(f.Provision)) != "owner" || !st) {
        changed = true;
        continue;
      }
      // A flag of its own for this file. The shared one may already be true from an earlier entry,
      // and would then strip the URL from a file that did not change.
      bool mine = false;
      KX_CHECK(refreshHashSize(st->path, f.SHA256, f.Size, st->size, mine));
      if (mine) {
        // The bytes no longer match what the URL delivered, so the entry becomes a local file
        // without a download address.
        f.Source = "local";
        f.URL.clear();
        changed = true;
      }
      files.push_back(std::move(f));
      continue;
    }
    // Other types with a URL are kept as recorded, without a look at the disk.
    if (!strings::TrimSpace(f.URL).empty()) {
      files.push_back(std::move(f));
      continue;
    }
    if (!st) {
      changed = true;
      continue;
    }
    // The shared flag will do here, as nothing else on the entry depends on whether this file
    // changed.
    KX_CHECK(refreshHashSize(st->path, f.SHA256, f.Size, st->size, changed));
    files.push_back(std::move(f));
  }
  std::vector<model::Config> configs;
  for (model::Config c : pack->Configs) {
    if (model::IsPersonalRuntimePath(c.Path)) {
      changed = true;
      continue;
    }
    // Configs follow the rule of the other types above: with a URL kept as recorded, without one
    // rehashed, or dropped when absent from the disk.
    if (!strings::TrimSpace(c.URL).empty()) {
      configs.push_back(std::move(c));
      continue;
    }
    auto st = statTrackedFile(dir, c.Path);
    if (!st) {
      changed = true;
      continue;
    }
    KX_CHECK(refreshHashSize(st->path, c.SHA256, c.Size, st->size, changed));
    configs.push_back(std::move(c));
  }
  pack->Files = std::move(files);
  pack->Configs = std::move(configs);
  return changed;
}

}  // namespace kx::mine::modload
