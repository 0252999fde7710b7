// The two kinds of import source behind one interface: a zip archive,
// whose entry names are cleaned and looked up through a map, and a folder
// walked once up front.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <unordered_map>

#include "backend/mine/modload/importer/importer.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/paths.h"
#include "core/unique_fd.h"
#include "platform/archive/zip.h"

namespace kx::mine::modload::importer {

namespace {

namespace fs = std::filesystem;

class ZipEntryReader final : public SourceReader {
 public:
  explicit ZipEntryReader(archive::ZipReader::Entry e) : entry_(std::move(e)) {}
  Result<size_t> Read(char* buf, size_t n) override { return entry_.Read(buf, n); }

 private:
  archive::ZipReader::Entry entry_;
};

// Reads a file through a descriptor it owns and closes on destruction; the path serves only its
// error texts.
class FDReader final : public SourceReader {
 public:
  FDReader(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_.get(), buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      // A signal that interrupts the read is no failure, so the read is repeated; other errors are
      // returned.
      if (errno != EINTR) return Fail(PathError("read", path_, errno));
    }
  }

 private:
  UniqueFd fd_;
  std::string path_;
};

// Tells folders by a trailing slash first, then by the attributes of the system that wrote the
// entry. For Unix the file mode sits in the upper 16 bits: 0x41ED0000 >> 16 is 0x41ED, octal
// 040755, a folder.
bool zipEntryIsDir(const archive::ZipStat& st) {
  if (st.name.ends_with("/")) return true;
  constexpr std::uint8_t kOpsysUnix = 3;
  if (st.opsys == kOpsysUnix) return S_ISDIR(st.externalAttributes >> 16);
  return (st.externalAttributes & 0x10) != 0;  // the MS-DOS folder bit
}

class ZipSource final : public Source {
 public:
  explicit ZipSource(archive::ZipReader zr) : zr_(std::move(zr)) {
    const std::int64_t n = zr_.Count();
    for (std::int64_t i = 0; i < n; ++i) {
      auto st = zr_.Stat(i);
      // An entry that cannot be read from the directory is left out like a folder and does not
      // fail the whole archive.
      if (!st || zipEntryIsDir(*st)) continue;
      std::string name = CleanPath(st->name);
      // Cleaning lets "./mods/a.jar" be listed as "mods/a.jar". Names that are empty, absolute or
      // lead above the root after cleaning are never listed, so open() cannot find them either.
      if (name.empty() || name == "." || name == ".." || name.starts_with("../") || name.starts_with("/")) continue;
      // The map keeps the entry's index, because the cleaned name may differ from the one in the
      // archive. It has to be filled before the name is moved into the list.
      byName_[name] = {i, static_cast<std::int64_t>(st->size)};
      names_.push_back(std::move(name));
    }
    // Sorting makes the listing independent of the order in which the archive was packed.
    std::ranges::sort(names_);
  }
  const std::vector<std::string>& list() const override { return names_; }
  // Takes only names as list() gives them; anything else is answered as a missing file. The size
  // is the one the archive declares, not one measured by reading.
  Result<SourceFile> open(const std::string& name) override {
    auto it = byName_.find(name);
    if (it == byName_.end()) return Fail(PathError("open", name, ENOENT));
    auto entry = KX_TRY(zr_.OpenEntry(it->second.index));
    return SourceFile{std::make_unique<ZipEntryReader>(std::move(entry)), it->second.size};
  }
  void close() override { closed_ = true; }

 private:
  struct Where {
    std::int64_t index;
    std::int64_t size;
  };
  archive::ZipReader zr_;
  std::vector<std::string> names_;
  std::unordered_map<std::string, Where> byName_;
  bool closed_ = false;
};

// Holds only the root and the names found by openDirSource. Each file is opened when asked for, so
// one removed since the walk fails in open().
class DirSource final : public Source {
 public:
  DirSource(std::string root, std::vector<std::string> names) : root_(std::move(root)), names_(std::move(names)) {}
  const std::vector<std::string>& list() const override { return names_; }
  Result<SourceFile> open(const std::string& name) override {
    const std::string path = JoinPath({root_, name});
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Fail(PathError("open", path, errno));
    return SourceFile{std::make_unique<FDReader>(std::move(fd), path), static_cast<std::int64_t>(st.st_size)};
  }
  void close() override {}

 private:
  std::string root_;
  std::vector<std::string> names_;
};

}  // namespace

Result<std::unique_ptr<Source>> openZipSource(std::string_view path) {
  auto zr = archive::ZipReader::Open(std::string(path));
  if (!zr) return Fail(Errorf("не удалось открыть архив: %w", zr.error()));
  return std::unique_ptr<Source>(std::make_unique<ZipSource>(std::move(*zr)));
}

Result<std::unique_ptr<Source>> openDirSource(std::string_view path) {
  const std::string root(path);
  struct stat st {};
  // The root is checked with stat, which follows links, so a link to a folder is accepted as the
  // source itself.
  if (::stat(root.c_str(), &st) != 0) return Fail(PathError("stat", root, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(Sprintf("не папка: %s", root));
  std::vector<std::string> names;
  std::error_code ec;
  // Links are listed like files and never followed into.
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The entry's own error is kept apart from ec, which controls the loop: an entry whose status
    // cannot be read is skipped and the walk goes on.
    std::error_code sec;
    auto status = it->symlink_status(sec);
    if (sec || fs::is_directory(status)) continue;
    // Names are made relative to the root with forward slashes, the same form a zip source lists,
    // so prefix detection and copying need not know the kind of source.
    auto rel = it->path().lexically_relative(root);
    if (!rel.empty()) names.push_back(rel.generic_string());
  }
  std::ranges::sort(names);
  return std::unique_ptr<Source>(std::make_unique<DirSource>(root, std::move(names)));
}

// Reads a whole file into memory. A limit of zero or less means no limit; otherwise a file that
// declares more is refused before a byte is read.
Result<std::string> readSourceFile(Source& src, const std::string& name, std::int64_t limit) {
  SourceFile f = KX_TRY(src.open(name));
  if (limit > 0 && f.declaredSize > limit) return Fail(Sprintf("файл слишком большой: %s (%d байт)", name, f.declaredSize));
  std::string out;
  // A file that lies about its size still gets no more than one byte past
  // the limit read.
  const std::int64_t cap = limit > 0 ? limit + 1 : -1;
  char buf[64 * 1024];
  for (;;) {
    size_t want = sizeof buf;
    if (cap >= 0) {
      // With a limit of 100000 the cap is 100001: after a full first read of 65536 bytes the next
      // asks for at most 34465, and at zero left the loop ends.
      const std::int64_t left = cap - static_cast<std::int64_t>(out.size());
      if (left <= 0) break;
      want = static_cast<size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(want)));
    }
    size_t got = KX_TRY(f.reader->Read(buf, want));
    if (got == 0) break;
    out.append(buf, got);
  }
  return out;
}

}  // namespace kx::mine::modload::importer
