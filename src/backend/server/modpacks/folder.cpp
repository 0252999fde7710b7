// The pack folder browser and the owner's other files.
#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "backend/mine/modload/fingerprint.h"
#include "backend/mine/modload/fsops.h"
#include "backend/mine/modload/mods/core/ops.h"
#include "backend/server/modpacks/service.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/paths.h"
#include "core/strings.h"
#include "platform/proc/process.h"

namespace kx::server::modpacks {

using namespace kx::strings;

namespace ml = kx::mine::modload;

namespace {

// Lower case with a trailing slash, because includableFileError compares them as prefixes of a
// lower-cased path that has had a slash added.
constexpr std::string_view kManagedDirs[] = {"mods/",      "resourcepacks/", "shaderpacks/", "saves/",    "vanilla/",
                                             "assets/",    "libraries/",     "natives/",     "versions/", "cache/",
                                             "downloads/", "_kxcache/",      ".fabric/",     "data/"};
// Limits the files taken from one folder in one call, not the total in a pack.
constexpr int kMaxIncludedFiles = 300;

// Success means the opener was started. It is released rather than waited for, so a later failure
// to show the folder is not reported.
Status startOpener(const std::string& target) {
  proc::Command cmd;
  cmd.path = "xdg-open";
  cmd.args = {target};
  cmd.stdoutMode = proc::Output::Discard;
  cmd.stderrMode = proc::Output::Discard;
  auto p = proc::Start(cmd);
  if (!p) return Fail(p.error());
  (*p)->Release();
  return Ok();
}

// Follows links, so the result describes the target; walkNoLinks uses lstat because it has to see
// the link itself.
Result<struct stat> statPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  return st;
}

// Formats local time with its offset. An offset of -12600 seconds gives 12600 / 3600 = 3 and 1800
// / 60 = 30, hence "-03:30"; the sign is written separately so that both divisions work on a
// positive number. A zero offset becomes "Z".
std::string rfc3339(time_t t) {
  struct tm tm {};
  ::localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char z[32];
  std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600, std::labs(off) % 3600 / 60);
  return std::string(buf) + z;
}

// Walks dir without following links, in name order; fn gets each entry's
// path relative to dir. A folder fn answers false for is not entered.
Status walkNoLinks(const std::string& dir, const std::string& rel,
                   const std::function<Result<bool>(const std::string& rel, const struct stat&)>& fn) {
  auto entries = KX_TRY(ReadDir(rel.empty() ? dir : JoinPath({dir, rel})));
  for (const auto& e : entries) {
    // At the top rel is empty and the bare name is used, which keeps a leading slash out of the
    // path: "a" first, then "a/b" one level down.
    const std::string r = rel.empty() ? e.name : rel + "/" + e.name;
    struct stat st {};
    const std::string abs = JoinPath({dir, r});
    // One entry that cannot be examined ends the whole walk with an error.
    if (::lstat(abs.c_str(), &st) != 0) return Fail(PathError("lstat", abs, errno));
    if (S_ISLNK(st.st_mode)) continue;
    // fn sees a folder before its contents, which ImportFiles relies on to create the target
    // folder before copying files into it. For a file the answer is ignored.
    bool enter = KX_TRY(fn(r, st));
    if (S_ISDIR(st.st_mode) && enter) KX_CHECK(walkNoLinks(dir, r, fn));
  }
  return Ok();
}

}  // namespace

Status Service::OpenFolder(const json::Raw& pack) {
  auto id = KX_TRY(resolvePackIDArg(pack));
  setLastPackID(id);
  KX_CHECK(ensureModload());
  auto p = KX_TRY(ml::GetPack(id));
  const std::string folder = TrimSpace(p.Folder);
  if (folder.empty()) return Fail("pack folder is empty");
  auto st = KX_TRY(statPath(folder));
  if (!S_ISDIR(st.st_mode)) return Fail(Errorf("pack folder is not a directory: %s", folder));
  return startOpener(folder);
}

Status Service::OpenEntry(const json::Raw& pack, const std::string& rel) {
  auto fm = KX_TRY(packFolderAndMeta(pack));
  auto sp = KX_TRY(safePackPath(fm.folder, rel));
  auto st = KX_TRY(statPath(sp.abs));
  // For a file the containing folder is opened, so the file itself is not launched.
  return startOpener(S_ISDIR(st.st_mode) ? sp.abs : DirName(sp.abs));
}

Result<std::vector<PackFolderEntry>> Service::ListFolder(const json::Raw& pack, const std::string& rel) {
  auto fm = KX_TRY(packFolderAndMeta(pack));
  auto sp = KX_TRY(safePackPath(fm.folder, rel));
  auto st = KX_TRY(statPath(sp.abs));
  if (!S_ISDIR(st.st_mode)) return Fail(Errorf("not a directory: %s", sp.rel));
  auto entries = KX_TRY(ReadDir(sp.abs));
  std::vector<PackFolderEntry> out;
  for (const auto& e : entries) {
    const std::string path = sp.rel.empty() ? e.name : sp.rel + "/" + e.name;
    // A link that leads out of the pack is not part of it.
    if (!safePackPath(fm.folder, path)) continue;
    struct stat es {};
    // stat follows links, so a link that stays inside the pack is listed with its target's kind,
    // size and time. An entry that is gone, or a link with no target, is left out.
    if (::stat(JoinPath({sp.abs, e.name}).c_str(), &es) != 0) continue;
    PackFolderEntry pe;
    pe.Name = e.name;
    pe.Path = path;
    pe.IsDir = S_ISDIR(es.st_mode);
    pe.Size = pe.IsDir ? 0 : es.st_size;
    pe.ModTime = rfc3339(es.st_mtime);
    out.push_back(std::move(pe));
  }
  // Folders come first, then names regardless of case. The stable sort keeps names that differ
  // only in case in the order they were read.
  std::stable_sort(out.begin(), out.end(), [](const PackFolderEntry& a, const PackFolderEntry& b) {
    if (a.IsDir != b.IsDir) return a.IsDir;
    return ToLower(a.Name) < ToLower(b.Name);
  });
  return out;
}

// Copies files and whole folders into a pack folder, creating it if needed, and answers with its
// new listing. The first failure ends the call, and what was copied before it stays.
Result<std::vector<PackFolderEntry>> Service::ImportFiles(const json::Raw& pack, const std::string& rel,
                                                          const std::vector<std::string>& sources) {
  auto fm = KX_TRY(packFolderAndMeta(pack));
  auto sp = KX_TRY(safePackPath(fm.folder, rel));
  KX_CHECK(MkdirAll(sp.abs, 0755));
  for (const auto& s0 : sources) {
    const std::string src = TrimSpace(s0);
    if (src.empty()) continue;
    auto st = KX_TRY(statPath(src));
    const std::string target = JoinPath({sp.abs, ml::baseName(src)});
    if (!S_ISDIR(st.st_mode)) {
      KX_CHECK(copyFile(src, target));
      continue;
    }
    // The source folder's permission bits are carried over; the mask drops the file type bits from
    // st_mode.
    KX_CHECK(MkdirAll(target, st.st_mode & 07777));
    KX_CHECK(walkNoLinks(src, "", [&](const std::string& r, const struct stat& es) -> Result<bool> {
      // r is relative to src, so the same path under target rebuilds the tree: "sub/x.txt" from
      // "/home/pack" lands in "pack/sub/x.txt" under the chosen folder.
      const std::string to = JoinPath({target, r});
      if (S_ISDIR(es.st_mode)) {
        KX_CHECK(MkdirAll(to, es.st_mode & 07777));
        return true;
      }
      KX_CHECK(copyFile(JoinPath({src, r}), to));
      return true;
    }));
  }
  {
    // The files are already in place, so a failed sync or refresh does not turn the import into an
    // error.
    ScopedContext c(Context::Background(), std::chrono::seconds(300));
    (void)ml::SyncModsAndComputeFingerprint(c, fm.folder);
  }
  if (ml::PackManager())
    if (auto id = resolvePackIDArg(pack)) (void)ml::RefreshPack(*id);
  return ListFolder(pack, sp.rel);
}

// No value means the path may be included. The path is relative to the pack, and the tests run
// from its start, so "config/mods/a.txt" is not stopped by the "mods/" entry.
std::optional<Error> includableFileError(std::string_view relIn) {
  const std::string rel = TrimSpace(relIn);
  const std::string low = ToLower(rel);
  if (model::IsPersonalRuntimePath(rel))
    return Errorf("«%s» — личные данные игрока, их нельзя раздавать со сборкой", rel);
  if (low.starts_with("meta.vekta") || low.starts_with("meta-updated-"))
    return Error("служебные файлы лаунчера нельзя включать в сборку");
  // The added slash lets a folder's own name match as well: "mods" becomes "mods/" and is refused,
  // while "modsets" becomes "modsets/" and passes.
  const std::string withSlash = low + "/";
  for (auto d : kManagedDirs)
    if (withSlash.starts_with(d))
      return Errorf("папка «%s» управляется лаунчером, включать её содержимое через «Другие файлы» не нужно",
                    d.substr(0, d.size() - 1));
  return std::nullopt;
}

// The entry is built anew and replaces one with the same path in full, so nothing from the old
// entry survives. Including a file again therefore refreshes its hash and size instead of adding a
// duplicate.
void upsertOwnerFile(model::Modpack& pack, std::string_view rel, std::string_view sha, std::int64_t size) {
  model::File f;
  f.Type = "file";
  f.Name = ml::baseName(rel);
  f.Path = std::string(rel);
  f.SHA256 = std::string(sha);
  f.Size = size;
  f.Source = "local";
  f.Required = true;
  f.Provision = "owner";
  for (auto& e : pack.Files)
    if (TrimSpace(e.Path) == rel) {
      e = std::move(f);
      return;
    }
  pack.Files.push_back(std::move(f));
}

Result<std::vector<model::File>> Service::SetPackFileIncluded(const json::Raw& pack, const std::string& relIn,
                                                              bool include) {
  auto id = KX_TRY(resolvePackIDArg(pack));
  // The resolved ID is wrapped as JSON again so that the folder and the later MutatePack refer to
  // the same pack.
  auto fm = KX_TRY(packFolderAndMeta(json::Raw{json::Marshal(id)}));
  auto sp = KX_TRY(safePackPath(fm.folder, relIn));
  const std::string rel = TrimSpace(sp.rel);
  if (rel.empty() || rel == ".") return Fail("нельзя включить корень сборки целиком — выбери файл или папку");
  if (auto e = includableFileError(rel)) return Fail(*e);

  struct incEntry {
    std::string rel, sha;
    std::int64_t size = 0;
  };
  // Hashing is finished before the record is touched, so a file that cannot be read or a folder
  // over the limit leaves the pack's list as it was.
  std::vector<incEntry> items;
  if (include) {
    struct stat st {};
    // The named entry itself must not be a link either: what it points at
    // may lie outside the pack.
    if (::lstat(sp.abs.c_str(), &st) != 0) return Fail(PathError("lstat", sp.abs, errno));
    if (S_ISLNK(st.st_mode)) st = KX_TRY(statPath(sp.abs));
    if (S_ISDIR(st.st_mode)) {
      int count = 0;
      KX_CHECK(walkNoLinks(sp.abs, "", [&](const std::string& r, const struct stat& es) -> Result<bool> {
        if (S_ISDIR(es.st_mode)) {
          // Skipping these by name keeps their contents from being hashed or counted.
          auto name = ToLower(ml::baseName(r));
          return name != ".git" && name != "node_modules";
        }
        const std::string full = rel + "/" + r;
        // The check needs the path from the pack root, not from the walked folder. Personal files
        // inside a folder are passed over and do not count towards the limit, whereas naming one
        // directly is an error.
        if (model::IsPersonalRuntimePath(full)) return true;
        // Counts before comparing, so 300 files pass and the 301st fails the call.
        if (++count > kMaxIncludedFiles)
          return Fail(Errorf("слишком много файлов в папке (>%d) — включай подпапки по отдельности",
                             kMaxIncludedFiles));
        auto h = KX_TRY(ml::mods::FileSHA256(JoinPath({sp.abs, r})));
        items.push_back({full, h, es.st_size});
        return true;
      }));
      if (items.empty()) return Fail("в папке нет файлов, которые можно включить");
    } else {
      auto h = KX_TRY(ml::mods::FileSHA256(sp.abs));
      items.push_back({rel, h, st.st_size});
    }
  }
  KX_CHECK(ensureModload());
  const std::string me = currentAuthorPublicIDString();
  KX_CHECK(ml::MutatePack(id, [&](model::Modpack& m) -> Status {
    // Checked inside the update, against the author in the very record about to change. It applies
    // to removal as well as inclusion.
    if (!canEditPack(me, m.Author)) return Fail("only the modpack creator can edit pack files");
    if (include) {
      for (const auto& it : items) upsertOwnerFile(m, it.rel, it.sha, it.size);
      return Ok();
    }
    std::erase_if(m.Files, [&](const model::File& f) {
      auto t = ToLower(TrimSpaceView(f.Type));
      auto p = TrimSpace(f.Path);
      // The slash in the prefix keeps siblings apart: removing "config/a" also drops
      // "config/a/x.txt" but leaves "config/ab.txt". Entries of other types stay even under the
      // same path.
      return (t == "file" || t == "config") && (p == rel || p.starts_with(rel + "/"));
    });
    return Ok();
  }));
  auto p = KX_TRY(ml::GetPack(id));
  return p.Modpack.Files;
}

}  // namespace kx::server::modpacks
