#include "platform/archive/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/files.h"
#include "core/goformat.h"
#include "core/paths.h"
#include "core/unique_fd.h"
#include "platform/archive/zip.h"

namespace kx::archive {

namespace {

constexpr size_t kCopyBuffer = 64 * 1024;
// A link target longer than this cannot be created anyway (PATH_MAX);
// reading more of a zip "link" entry would only invite a memory bomb.
constexpr size_t kMaxLinkTarget = PATH_MAX;

std::vector<std::string> splitPath(std::string_view p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string baseName(std::string_view p) {
  auto slash = p.find_last_of('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::optional<std::string> readLink(const std::string& path) {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// Where an absolute path really leads, following every link on the way as
// the kernel would. Components that do not exist (yet) are taken as
// written; a ".." after one of them cannot be judged and gives nullopt, as
// do link loops. `vacant` names a path to treat as not existing: the place
// a new link is about to take.
std::optional<std::string> resolveReal(const std::string& abs, const std::string& vacant = {}) {
  std::vector<std::string> stack;
  std::deque<std::string> todo;
  for (auto& c : splitPath(abs)) todo.push_back(std::move(c));
  auto current = [&] {
    std::string s;
    for (auto& c : stack) {
      s += '/';
      s += c;
    }
    return s.empty() ? std::string("/") : s;
  };
  int hops = 0;
  bool missing = false;
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (missing) return std::nullopt;
      if (!stack.empty()) stack.pop_back();
      continue;
    }
    stack.push_back(std::move(c));
    if (missing) continue;
    std::string p = current();
    if (!vacant.empty() && p == vacant) {
      missing = true;
      continue;
    }
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        missing = true;
        continue;
      }
      return std::nullopt;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++hops > 40) return std::nullopt;
      auto target = readLink(p);
      if (!target) return std::nullopt;
      stack.pop_back();
      if (!target->empty() && (*target)[0] == '/') stack.clear();
      auto parts = splitPath(*target);
      todo.insert(todo.begin(), parts.begin(), parts.end());
    } else if (!S_ISDIR(st.st_mode)) {
      missing = true;  // nothing can exist below a file
    }
  }
  return current();
}

// One extraction: the destination and the link entries it passed over.
// Links are never created: a game folder, a world or a pack needs none,
// and one that stays inside today can be re-aimed by whatever is unpacked
// into the folder later.
struct Extraction {
  std::string kind;     // "zip" or "tar": the prefix of refusal texts
  std::string dest;     // as the caller gave it, for targets and texts
  std::string absDest;  // absolute, cleaned
  std::string realDest; // with the links of its own path resolved
  std::set<std::string> skippedLinks;  // cleaned entry names

  Error invalidPath() const { return Error(kind + ": invalid path"); }
  Error invalidLinkTarget() const { return Error(kind + ": invalid symlink target"); }

  bool inside(const std::string& real) const {
    return realDest == "/" || real == realDest || (real.starts_with(realDest) && real[realDest.size()] == '/');
  }
  std::string abs(std::string_view name) const { return name == "." ? absDest : absDest + "/" + std::string(name); }
  std::string target(std::string_view name) const { return JoinPath({dest, name}); }
};

Extraction prepare(std::string kind, std::string_view dest) {
  Extraction x;
  x.kind = std::move(kind);
  x.dest = std::string(dest);
  auto abs = AbsPath(dest);
  x.absDest = abs ? *abs : CleanPath(dest);
  x.realDest = resolveReal(x.absDest).value_or(x.absDest);
  return x;
}

// The cleaned entry name, or the refusal. Only a directory may stand for
// the destination itself; a file, link or ".part" file there would land
// beside the destination instead of in it.
Result<std::string> entryName(const Extraction& x, std::string_view raw, bool isDir) {
  std::string name = CleanPath(raw);
  if (name.starts_with("..") || name.starts_with("/")) return Fail(x.invalidPath());
  if (name == "." && !isDir) return Fail(x.invalidPath());
  return name;
}

// Refuses a path that passes through a link made by this extraction or
// through an existing link that leads outside the destination. With
// includeLast the final component is checked as well (folders are created
// and chmod-ed through it); otherwise it is replaced, never followed.
Status checkCrossing(const Extraction& x, const std::string& name, bool includeLast, const Error& refusal) {
  auto comps = splitPath(name == "." ? std::string_view{} : std::string_view(name));
  size_t upto = includeLast ? comps.size() : (comps.empty() ? 0 : comps.size() - 1);
  std::string p = x.absDest;
  for (size_t i = 0; i < upto; ++i) {
    p += '/';
    p += comps[i];
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return Ok();  // nothing below exists yet
    if (S_ISLNK(st.st_mode)) {
      auto real = resolveReal(p);
      if (!real || !x.inside(*real)) return Fail(refusal);
    } else if (!S_ISDIR(st.st_mode)) {
      return Ok();  // a file in the way: the folder creation reports it
    }
  }
  return Ok();
}

// A link at `name` holding `target` must lead somewhere inside the
// destination, judged where the kernel will resolve it: from the real
// folder that holds the link. ".." is accepted only at the start of the
// target, so that later entries cannot re-route a climb that was checked.
Status checkLinkTarget(const Extraction& x, const std::string& name, std::string_view target, const Error& refusal) {
  if (!target.empty() && target[0] == '/') return Fail(refusal);
  bool seenName = false;
  for (auto& c : splitPath(target)) {
    if (c == ".") continue;
    if (c == "..") {
      if (seenName) return Fail(refusal);
    } else {
      seenName = true;
    }
  }
  auto parent = resolveReal(DirName(x.abs(name)));
  if (!parent || !x.inside(*parent)) return Fail(refusal);
  std::string self = (*parent == "/" ? std::string() : *parent) + "/" + baseName(name);
  auto real = resolveReal(*parent + "/" + std::string(target), self);
  if (!real || !x.inside(*real)) return Fail(refusal);
  return Ok();
}

void removeAny(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && (errno == EISDIR || errno == EPERM)) ::rmdir(path.c_str());
}

// A link entry whose target was checked: it is passed over, and so is any
// hard link to it later in the archive.
Status skipLink(Extraction& x, const std::string& name) {
  x.skippedLinks.insert(name);
  return Ok();
}

Status makeDir(const Extraction& x, const std::string& name, unsigned perm) {
  KX_CHECK(checkCrossing(x, name, true, x.invalidPath()));
  std::string target = x.target(name);
  KX_CHECK(MkdirAll(target, 0755));
  // A folder without any permission bits would lock out the entries that
  // follow it; such entries keep the 0755 they were made with.
  if (perm != 0) (void)::chmod(target.c_str(), perm);
  return Ok();
}

// Reads the next chunk of an entry: bytes read, 0 at its end.
using ChunkReader = std::function<Result<size_t>(char* buf, size_t n)>;

// Writes the entry to "<target>.part" and renames it into place; the file
// is created anew without following links, so nothing is written through
// a link that happens to carry the ".part" name.
Status writeFile(Extraction&, const std::string& target, mode_t createMode, unsigned perm, const ChunkReader& read) {
  std::string part = target + ".part";
  removeAny(part);
  UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, createMode));
  if (!fd) return Fail(PathError("open", part, errno));
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    size_t n = KX_TRY(read(buf.data(), buf.size()));
    if (n == 0) break;
    std::string_view rest(buf.data(), n);
    while (!rest.empty()) {
      ssize_t w = ::write(fd.get(), rest.data(), rest.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(PathError("write", part, errno));
      }
      rest.remove_prefix(static_cast<size_t>(w));
    }
  }
  if (int e = fd.Close(); e != 0) return Fail(PathError("close", part, e));
  if (::rename(part.c_str(), target.c_str()) != 0) return Fail(LinkError("rename", part, target, errno));
  if (perm != 0 && ::chmod(target.c_str(), perm) != 0) return Fail(PathError("chmod", target, errno));
  return Ok();
}

// ---- zip -------------------------------------------------------------------

struct ZipMode {
  bool dir = false;
  bool symlink = false;
  unsigned perm = 0;
};

// The entry's mode as the creating system recorded it.
ZipMode zipMode(std::string_view name, zip_uint8_t opsys, zip_uint32_t attr) {
  ZipMode m;
  switch (opsys) {
    case ZIP_OPSYS_UNIX:
    case ZIP_OPSYS_OS_X: {
      zip_uint32_t unixMode = attr >> 16;
      m.dir = (unixMode & S_IFMT) == S_IFDIR;
      m.symlink = (unixMode & S_IFMT) == S_IFLNK;
      m.perm = unixMode & 0777;
      break;
    }
    case ZIP_OPSYS_DOS:
    case ZIP_OPSYS_WINDOWS_NTFS:
    case ZIP_OPSYS_MVS:  // written for NTFS by some tools
    case ZIP_OPSYS_VFAT:
      // MS-DOS attributes carry no permissions. Reading them as 0666/0777
      // would leave world-writable files, and folders of zips that set no
      // attributes at all (as Java's zip writer does) without the x bit;
      // so only "read-only" counts, everything else keeps 0644/0755.
      m.dir = (attr & 0x10) != 0;
      if (!m.dir && (attr & 0x01)) m.perm = 0444;
      break;
    default:
      break;
  }
  if (!name.empty() && name.back() == '/') m.dir = true;
  if (m.dir) m.symlink = false;
  return m;
}

// A link that would lead out is still refused: the archive is hostile.
Status zipSymlink(Extraction& x, const ZipReader& zip, std::int64_t i, const std::string& name) {
  std::string linkTarget = KX_TRY(zip.Read(i, static_cast<std::int64_t>(kMaxLinkTarget) + 1));
  if (linkTarget.size() > kMaxLinkTarget) return Fail(x.invalidLinkTarget());
  // A NUL hides the rest of the target from any tool that reads it.
  if (linkTarget.find('\0') != std::string::npos) return Fail(x.invalidLinkTarget());
  KX_CHECK(checkLinkTarget(x, name, linkTarget, x.invalidLinkTarget()));
  return skipLink(x, name);
}

Status extractZip(const std::string& archivePath, Extraction& x) {
  ZipReader zip = KX_TRY(ZipReader::Open(archivePath));
  for (std::int64_t i = 0, count = zip.Count(); i < count; ++i) {
    ZipStat st = KX_TRY(zip.Stat(i));
    ZipMode mode = zipMode(st.name, st.opsys, st.externalAttributes);
    std::string name = KX_TRY(entryName(x, st.name, mode.dir));

    if (mode.dir) {
      KX_CHECK(makeDir(x, name, mode.perm));
      continue;
    }
    KX_CHECK(checkCrossing(x, name, false, x.invalidPath()));
    if (mode.symlink) {
      KX_CHECK(zipSymlink(x, zip, i, name));
      continue;
    }
    std::string target = x.target(name);
    KX_CHECK(MkdirAll(DirName(target), 0755));
    auto entry = KX_TRY(zip.OpenEntry(i));
    KX_CHECK(writeFile(x, target, 0644, mode.perm, [&](char* buf, size_t n) { return entry.Read(buf, n); }));
  }
  return Ok();
}

// ---- gzip ------------------------------------------------------------------

// A gzip reader with the texts and the multi-member behaviour of Go's
// compress/gzip, over zlib's raw inflate.
class GzipReader {
 public:
  explicit GzipReader(int fd) : fd_(fd), in_(kCopyBuffer) {}
  ~GzipReader() {
    if (inflating_) inflateEnd(&zs_);
  }
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Reads the first member's header; an empty file is "EOF".
  Status Init() {
    std::memset(&zs_, 0, sizeof zs_);
    if (inflateInit2(&zs_, -MAX_WBITS) != Z_OK) return Fail("gzip: cannot start inflate");
    inflating_ = true;
    bool any = KX_TRY(readHeader());
    if (!any) return Fail("EOF");
    return Ok();
  }

  // Decompressed bytes; 0 once the last member has ended.
  Result<size_t> Read(char* out, size_t n) {
    while (!done_) {
      zs_.next_out = reinterpret_cast<Bytef*>(out);
      zs_.avail_out = static_cast<uInt>(n);
      zs_.next_in = in_.data() + pos_;
      zs_.avail_in = static_cast<uInt>(len_ - pos_);
      int rc = inflate(&zs_, Z_NO_FLUSH);
      pos_ = len_ - zs_.avail_in;
      size_t produced = n - zs_.avail_out;
      crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(out), static_cast<uInt>(produced));
      size_ += produced;
      if (rc == Z_STREAM_END) {
        KX_CHECK(readTrailer());
        bool next = KX_TRY(readHeader());
        if (!next) done_ = true;
      } else if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) {
        return Fail(Sprintf("flate: corrupt input before offset %d", static_cast<std::uint64_t>(zs_.total_in)));
      } else if (rc == Z_MEM_ERROR) {
        return Fail("gzip: out of memory");
      } else if (produced == 0 && pos_ == len_) {
        // The member goes on but the input is used up: read more of it.
        bool more = KX_TRY(fill());
        if (!more) return Fail("unexpected EOF");
      }
      if (produced > 0) return produced;
    }
    return size_t{0};
  }

 private:
  // More input: false at the end of the file.
  Result<bool> fill() {
    for (;;) {
      ssize_t got = ::read(fd_, in_.data(), in_.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        return Fail(PathError("read", "archive", errno));
      }
      pos_ = 0;
      len_ = static_cast<size_t>(got);
      return got > 0;
    }
  }

  // Up to n bytes from the input: fewer only at the end of the file.
  Result<size_t> take(unsigned char* dst, size_t n) {
    size_t got = 0;
    while (got < n) {
      if (pos_ == len_) {
        bool more = KX_TRY(fill());
        if (!more) break;
      }
      size_t k = std::min(n - got, len_ - pos_);
      std::memcpy(dst + got, in_.data() + pos_, k);
      pos_ += k;
      got += k;
    }
    return got;
  }

  Status takeFull(unsigned char* dst, size_t n) {
    size_t got = KX_TRY(take(dst, n));
    if (got < n) return Fail("unexpected EOF");
    return Ok();
  }

  // A member header: false when the input ended cleanly before it.
  Result<bool> readHeader() {
    unsigned char h[10];
    size_t got = KX_TRY(take(h, sizeof h));
    if (got == 0) return false;
    if (got < sizeof h) return Fail("unexpected EOF");
    if (h[0] != 0x1f || h[1] != 0x8b || h[2] != 8) return Fail("gzip: invalid header");
    const unsigned flags = h[3];
    uLong hcrc = crc32(0, h, sizeof h);
    if (flags & 0x04) {  // extra field
      unsigned char l[2];
      KX_CHECK(takeFull(l, 2));
      hcrc = crc32(hcrc, l, 2);
      std::vector<unsigned char> extra(l[0] | (l[1] << 8));
      KX_CHECK(takeFull(extra.data(), extra.size()));
      hcrc = crc32(hcrc, extra.data(), static_cast<uInt>(extra.size()));
    }
    for (unsigned bit : {0x08u, 0x10u}) {  // name, comment: zero-terminated
      if (!(flags & bit)) continue;
      for (;;) {
        unsigned char c;
        KX_CHECK(takeFull(&c, 1));
        hcrc = crc32(hcrc, &c, 1);
        if (c == 0) break;
      }
    }
    if (flags & 0x02) {  // header checksum
      unsigned char c[2];
      KX_CHECK(takeFull(c, 2));
      if ((hcrc & 0xffff) != static_cast<uLong>(c[0] | (c[1] << 8))) return Fail("gzip: invalid header");
    }
    inflateReset(&zs_);
    crc_ = crc32(0, nullptr, 0);
    size_ = 0;
    return true;
  }

  Status readTrailer() {
    unsigned char t[8];
    KX_CHECK(takeFull(t, sizeof t));
    auto le32 = [](const unsigned char* p) {
      return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
             (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    };
    if (le32(t) != static_cast<std::uint32_t>(crc_) || le32(t + 4) != static_cast<std::uint32_t>(size_)) {
      return Fail("gzip: invalid checksum");
    }
    return Ok();
  }

  int fd_;
  std::vector<unsigned char> in_;
  size_t pos_ = 0, len_ = 0;
  z_stream zs_{};
  bool inflating_ = false;
  bool done_ = false;
  uLong crc_ = 0;
  std::uint64_t size_ = 0;
};

// ---- tar -------------------------------------------------------------------

struct TarSource {
  GzipReader* gz;
  std::vector<char> buf = std::vector<char>(kCopyBuffer);
  std::optional<Error> err;
};

la_ssize_t tarRead(struct archive* a, void* client, const void** out) {
  auto* src = static_cast<TarSource*>(client);
  auto got = src->gz->Read(src->buf.data(), src->buf.size());
  if (!got) {
    src->err = got.error();
    archive_set_error(a, EIO, "%s", got.error().what());
    return -1;
  }
  *out = src->buf.data();
  return static_cast<la_ssize_t>(*got);
}

// The error of the gzip layer when it failed, else the tar reader's.
Error tarError(struct archive* a, const TarSource& src) {
  if (src.err) return *src.err;
  const char* text = archive_error_string(a);
  return Error(std::string("tar: ") + (text ? text : "read error"));
}

const char* entryPath(archive_entry* e) {
  const char* p = archive_entry_pathname(e);
  return p ? p : archive_entry_pathname_utf8(e);
}
const char* entrySymlink(archive_entry* e) {
  const char* p = archive_entry_symlink(e);
  return p ? p : archive_entry_symlink_utf8(e);
}
const char* entryHardlink(archive_entry* e) {
  const char* p = archive_entry_hardlink(e);
  return p ? p : archive_entry_hardlink_utf8(e);
}

Status tarHardlink(Extraction& x, const std::string& name, std::string_view rawLink) {
  const Error refusal("tar: invalid hardlink target");
  std::string link = CleanPath(rawLink);
  if (link.starts_with("..") || link.starts_with("/")) return Fail(refusal);
  KX_CHECK(checkCrossing(x, link, false, refusal));
  std::string source = x.target(link);
  // A hard link to a symlink is a second symlink with the same text, read
  // from a different folder: it must still lead inside from there.
  struct stat st{};
  if (::lstat(source.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    auto text = readLink(source);
    if (!text) return Fail(refusal);
    KX_CHECK(checkLinkTarget(x, name, *text, refusal));
    return skipLink(x, name);
  }
  if (x.skippedLinks.contains(link)) return skipLink(x, name);
  std::string target = x.target(name);
  KX_CHECK(MkdirAll(DirName(target), 0755));
  removeAny(target);
  int rc;
  do {
    rc = ::link(source.c_str(), target.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(LinkError("link", source, target, errno));
  return Ok();
}

Status tarEntry(Extraction& x, struct archive* a, archive_entry* e, const TarSource& src) {
  const char* rawPath = entryPath(e);
  const char* hard = entryHardlink(e);
  const bool isDir = !hard && archive_entry_filetype(e) == AE_IFDIR;
  std::string name = KX_TRY(entryName(x, rawPath ? rawPath : "", isDir));
  const unsigned perm = static_cast<unsigned>(archive_entry_mode(e)) & 0777;

  if (isDir) return makeDir(x, name, perm);
  KX_CHECK(checkCrossing(x, name, false, x.invalidPath()));
  if (hard) return tarHardlink(x, name, hard);

  if (archive_entry_filetype(e) == AE_IFLNK) {
    const char* linkTarget = entrySymlink(e);
    std::string text = linkTarget ? linkTarget : "";
    KX_CHECK(checkLinkTarget(x, name, text, x.invalidLinkTarget()));
    return skipLink(x, name);
  }
  std::string target = x.target(name);
  KX_CHECK(MkdirAll(DirName(target), 0755));
  x.skippedLinks.erase(name);  // a file of the same name came later
  return writeFile(x, target, perm, perm, [&](char* buf, size_t n) -> Result<size_t> {
    la_ssize_t got = archive_read_data(a, buf, n);
    if (got < 0) return Fail(tarError(a, src));
    return static_cast<size_t>(got);
  });
}

Status extractTarGz(int fd, Extraction& x) {
  GzipReader gz(fd);
  KX_CHECK(gz.Init());
  TarSource src{&gz};
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_read_new(), archive_read_free);
  if (!a) return Fail("tar: cannot start reader");
  archive_read_support_format_tar(a.get());
  archive_read_support_format_empty(a.get());
  if (archive_read_open(a.get(), &src, nullptr, tarRead, nullptr) != ARCHIVE_OK) {
    return Fail(tarError(a.get(), src));
  }
  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) return Ok();
    if (rc < ARCHIVE_WARN) return Fail(tarError(a.get(), src));
    KX_CHECK(tarEntry(x, a.get(), e, src));
  }
}

}  // namespace

Status ExtractArchive(std::string_view archivePathIn, std::string_view dest) {
  std::string archivePath(archivePathIn);
  UniqueFd fd(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(PathError("open", archivePath, errno));

  unsigned char magic[4];
  ssize_t got;
  do {
    got = ::read(fd.get(), magic, sizeof magic);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return Fail(PathError("read", archivePath, errno));
  if (::lseek(fd.get(), 0, SEEK_SET) < 0) return Fail(PathError("seek", archivePath, errno));

  if (got >= 2 && magic[0] == 0x1f && magic[1] == 0x8b) {
    Extraction x = prepare("tar", dest);
    return extractTarGz(fd.get(), x);
  }
  if (got == 4 && magic[0] == 'P' && magic[1] == 'K') {
    fd.reset();
    Extraction x = prepare("zip", dest);
    return extractZip(archivePath, x);
  }
  return Fail(Sprintf("unknown archive format: %s", archivePath));
}

}  // namespace kx::archive
