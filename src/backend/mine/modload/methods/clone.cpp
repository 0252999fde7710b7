#include "backend/mine/modload/methods/clone.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include "backend/addons/deviceid/deviceid.h"
#include "backend/mine/modload/fingerprint.h"
#include "backend/mine/modload/fsops.h"
#include "backend/mine/modload/identity.h"
#include "backend/mine/modload/meta.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/paths.h"
#include "core/strings.h"
#include "core/unique_fd.h"

namespace kx::mine::modload {

// The clone enters its copy into the store's table itself, as the one
// writer outside the store's own operations.
struct CloneAccess {
  static void insert(Manager& m, const Pack& p) {
    std::unique_lock lk(m.mu_);
    m.packs_[p.PackID] = p;
  }
};

namespace methods {

namespace {

constexpr std::string_view kCloneIconFiles[] = {"logo.webp", "metaLogo.png", "metaLogo.jpg", "metaLogo.jpeg",
                                                "metaLogo.webp"};

void reportCloneProgress(const CloneProgress& cb, std::string_view stage, int percent, std::string_view message) {
  if (!cb) return;
  cb(std::string(stage), std::clamp(percent, 0, 100), strings::TrimSpace(message));
}

// A walk that follows links and refuses a folder it is already inside
// (reached again by its real identity), which only a link can cause.
class Walker {
 public:
  // onDir(rel) before a folder's entries; onFile(abs, rel) for the rest.
  template <class OnDir, class OnFile>
  Status walk(const std::string& abs, const std::string& rel, OnDir& onDir, OnFile& onFile) {
    DIR* d = ::opendir(abs.c_str());
    if (!d) return Fail(PathError("open", abs, errno));
    std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
    struct stat self{};
    if (::fstat(::dirfd(d), &self) != 0) return Fail(PathError("stat", abs, errno));
    const std::pair<dev_t, ino_t> id{self.st_dev, self.st_ino};
    if (std::find(inside_.begin(), inside_.end(), id) != inside_.end()) {
      return Fail(Sprintf("refuse to copy %s: a link leads back into a folder being copied", abs));
    }
    KX_CHECK(onDir(rel));
    inside_.push_back(id);
    std::vector<std::pair<std::string, unsigned char>> entries;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      entries.emplace_back(name, e->d_type);
    }
    if (errno != 0) return Fail(PathError("readdirent", abs, errno));
    closer.reset();
    std::sort(entries.begin(), entries.end());
    for (auto& [name, type] : entries) {
      const std::string childAbs = abs + "/" + name;
      const std::string childRel = rel.empty() ? name : rel + "/" + name;
      bool isDir = type == DT_DIR;
      if (type == DT_LNK || type == DT_UNKNOWN) {
        struct stat st{};
        if (::stat(childAbs.c_str(), &st) != 0) return Fail(PathError("stat", childAbs, errno));
        isDir = S_ISDIR(st.st_mode);
      }
      if (isDir) {
        KX_CHECK(walk(childAbs, childRel, onDir, onFile));
      } else {
        KX_CHECK(onFile(childAbs, childRel));
      }
    }
    inside_.pop_back();
    return Ok();
  }

 private:
  std::vector<std::pair<dev_t, ino_t>> inside_;
};

Status copyBytes(int in, int out, const std::string& src, const std::string& part) {
  // The kernel copies (or shares extents) without passing through us;
  // file systems that cannot fall back to reading and writing.
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) return Ok();
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
    return Fail(PathError("copy_file_range", part, errno));
  }
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", src, errno));
    }
    if (n == 0) return Ok();
    KX_CHECK(WriteAll(out, std::string_view(buf, static_cast<size_t>(n)), part));
  }
}

}  // namespace

Status copyFile(const std::string& src, const std::string& dst) {
  KX_CHECK(MkdirAll(DirName(dst), 0755));
  // Without blocking, and only regular files: a FIFO or a link to a
  // device would hang the copy or never end it.
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in) return Fail(PathError("open", src, errno));
  struct stat st{};
  if (::fstat(in.get(), &st) != 0) return Fail(PathError("stat", src, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Sprintf("copy %s: not a regular file", src));
  const std::string part = dst + ".part";
  UniqueFd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out) return Fail(PathError("open", part, errno));
  auto copied = copyBytes(in.get(), out.get(), src, part);
  const int fd = out.release();
  if (::close(fd) != 0 && copied) copied = Fail(PathError("close", part, errno));
  if (!copied) {
    ::unlink(part.c_str());
    return copied;
  }
  // rename replaces an old file at dst in one step.
  if (::rename(part.c_str(), dst.c_str()) != 0) return Fail(LinkError("rename", part, dst, errno));
  return Ok();
}

Result<std::int64_t> countFilesRecursive(const std::string& dir) {
  if (dir.empty()) return 0;
  std::int64_t n = 0;
  auto onDir = [](const std::string&) { return Ok(); };
  auto onFile = [&](const std::string&, const std::string&) {
    ++n;
    return Ok();
  };
  Walker w;
  KX_CHECK(w.walk(CleanPath(dir), "", onDir, onFile));
  return n;
}

Status copyDirContents(const std::string& rawSrc, const std::string& rawDst, const std::function<void()>& afterEach) {
  const std::string src = CleanPath(rawSrc);
  const std::string dst = CleanPath(rawDst);
  auto onDir = [&](const std::string& rel) -> Status {
    if (rel.empty()) return Ok();
    const std::string target = dst + "/" + rel;
    if (::mkdir(target.c_str(), 0755) == 0 || errno == EEXIST) return Ok();
    return MkdirAll(target, 0755);
  };
  auto onFile = [&](const std::string& abs, const std::string& rel) -> Status {
    KX_CHECK(copyFile(abs, dst + "/" + rel));
    if (afterEach) afterEach();
    return Ok();
  };
  Walker w;
  return w.walk(src, "", onDir, onFile);
}

std::string cloneName(std::string_view requested, const model::Modpack& source, std::string_view sourceFolder) {
  std::string name = strings::TrimSpace(requested);
  if (!name.empty()) return name;
  name = strings::TrimSpace(source.Name);
  if (name.empty()) name = strings::TrimSpace(baseName(sourceFolder));
  if (name.size() >= 5 && name.ends_with(" copy")) return name;
  return name + " copy";
}

Result<Pack> ClonePackWithOptions(Manager& manager, const CloneRequest& req) {
  Pack source = KX_TRY(manager.GetPack(req.SourcePackID));
  if (strings::TrimSpaceView(source.Folder).empty()) return Fail("pack folder is empty");
  const CloneProgress& progress = req.Progress;
  reportCloneProgress(progress, "prepare", 2, "Подготовка копии");

  auto author = CurrentPublicIDString(Context::Background());
  if (!author) return Fail(Errorf("cannot determine current public_id: %w", author.error()));
  if (strings::TrimSpaceView(*author).empty()) {
    return Fail(Errorf("cannot determine current public_id: %w", Error("empty public_id")));
  }

  const std::string newID = deviceid::NewUUID();
  const std::string srcDir = CleanPath(strings::TrimSpace(source.Folder));
  const std::string root = strings::TrimSpace(manager.root());
  if (root.empty()) return Fail("config minecraft_directory is empty");
  const std::string modpacks = JoinPath({root, "modpacks"});
  KX_CHECK(EnsureDir(modpacks));

  const std::string name = cloneName(req.NewName, source.Modpack, srcDir);
  std::string slug = PackFolderSlug(name);
  if (slug.empty()) slug = "modpack";
  const std::string dest = JoinPath({modpacks, slug + "-" + newID.substr(0, 8)});
  KX_CHECK(MkdirAll(dest, 0755));

  // Until the copy has its own record it still carries the source's pack
  // id; left behind, it would clash with the source at the next start.
  bool keep = false;
  struct Cleanup {
    const std::string& dir;
    bool& keep;
    ~Cleanup() {
      if (keep) return;
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{dest, keep};

  const std::int64_t total = KX_TRY(countFilesRecursive(srcDir));
  reportCloneProgress(progress, "copy", 5, "Копирование файлов...");
  std::int64_t copied = 0;
  KX_CHECK(copyDirContents(srcDir, dest, [&] {
    ++copied;
    if (total > 0) {
      const int pct = static_cast<int>(std::min<std::int64_t>(5 + 75 * copied / total, 80));
      reportCloneProgress(progress, "copy", pct, Sprintf("Копирование файлов (%d/%d)...", copied, total));
    }
  }));

  reportCloneProgress(progress, "meta", 82, "Настройка сборки...");
  for (auto icon : kCloneIconFiles) ::unlink(JoinPath({dest, icon}).c_str());

  model::Modpack rec;
  const std::string copiedMeta = JoinPath({dest, kRecordFile});
  if (struct stat st{}; ::stat(copiedMeta.c_str(), &st) != 0 || !decodeMetaFlexible(copiedMeta, rec)) {
    // Nothing readable was copied: start from the record the store holds.
    rec = source.Modpack;
  }
  rec.PackID = newID;
  rec.Author = strings::TrimSpace(*author);
  rec.Name = name;
  rec.ShortDescription = strings::TrimSpace(req.NewShortDescription);
  rec.Description.clear();
  rec.Icon.clear();
  rec.Published = false;
  rec.PackFingerprint.clear();
  rec.Multiplayer = model::Multiplayer{};
  auto written = KX_TRY(PersistMetaModel(dest, "clone-pack", rec));
  keep = true;

  reportCloneProgress(progress, "fingerprint", 90, "Пересчёт fingerprint...");
  {
    ScopedContext limit(Context::Background(), std::chrono::seconds(600));
    KX_TRY(SyncModsAndComputeFingerprint(limit, dest));
  }
  Pack inserted{newID, dest, written.Modpack};
  CloneAccess::insert(manager, inserted);
  reportCloneProgress(progress, "refresh", 96, "Завершение...");
  auto refreshed = manager.RefreshPack(newID);
  reportCloneProgress(progress, "done", 100, "Готово");
  return refreshed ? *refreshed : inserted;
}

Result<Pack> ClonePackWithOptions(const CloneRequest& req) {
  auto m = PackManager();
  if (!m) return Fail("manager is nil");
  return ClonePackWithOptions(*m, req);
}

}  // namespace methods
}  // namespace kx::mine::modload
