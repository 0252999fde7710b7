#include "core/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/translit.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>

#include "core/goformat.h"
#include "core/paths.h"
#include "core/strings.h"
#include "core/unique_fd.h"

namespace kx {

namespace {
struct ErrnoDetail : ErrorDetail {
  int err;
  explicit ErrnoDetail(int e) : err(e) {}
};

}  // namespace

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

std::string ErrnoText(int err) {
  // Go writes errno texts in lower case ("no such file or directory").
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error(Sprintf("%s %s: %s", op, path, ErrnoText(err)), std::make_shared<ErrnoDetail>(err));
}

Error LinkError(std::string_view op, std::string_view oldname, std::string_view newname, int err) {
  return Error(Sprintf("%s %s %s: %s", op, oldname, newname, ErrnoText(err)), std::make_shared<ErrnoDetail>(err));
}

int ErrnoOf(const Error& err) {
  auto* d = As<ErrnoDetail>(err);
  return d ? d->err : 0;
}

bool IsNotExist(const Error& err) {
  auto* d = As<ErrnoDetail>(err);
  return d && d->err == ENOENT;
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(PathError("open", path, errno));
  std::string out;
  struct stat st{};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return Fail(PathError("open", path, errno));
  auto st = WriteAll(fd.get(), data, path);
  // As os.WriteFile: a failed close counts when the writes went well.
  if (int e = fd.Close(); e != 0 && st) st = Fail(PathError("close", path, e));
  return st;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, const WriteOptions& opts) {
  std::string tmp = opts.tmpPath.empty() ? path + ".tmp" : opts.tmpPath;
  // The mode is given at creation so personal data is never readable by
  // others, not even for the instant before a chmod.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, opts.mode));
  if (!fd) return Fail(PathError("open", tmp, errno));
  ::fchmod(fd.get(), opts.mode);
  auto st = WriteAll(fd.get(), data, tmp);
  if (st && opts.sync && ::fsync(fd.get()) != 0) st = Fail(PathError("sync", tmp, errno));
  if (int e = fd.Close(); e != 0 && st) st = Fail(PathError("close", tmp, e));
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(LinkError("rename", tmp, path, e));
  }
  if (opts.sync) {
    auto dir = std::filesystem::path(path).parent_path();
    // Best effort: the file itself is in place and flushed already.
    if (UniqueFd dfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dfd) {
      (void)::fsync(dfd.get());
    }
  }
  return Ok();
}

namespace {

// stat(2) as Go's os.Stat: 0 or the errno.
int statPath(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0 ? 0 : errno; }

bool hasTrailingSlash(std::string_view p) { return !p.empty() && (p.back() == '/' || p.back() == '\\'); }

}  // namespace

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st{};
  if (statPath(path, st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) KX_CHECK(MkdirAll(path.substr(0, j - 1), mode));
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Someone else (or a trailing "/.") may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, e));
  }
  return Ok();
}

Result<std::string> SafeJoin(std::string_view base, std::string_view rel) {
  std::string b = strings::TrimSpace(base);
  if (b.empty()) return Fail("safejoin: empty base");
  std::string r = strings::TrimSpace(rel);
  if (r.empty()) return Fail("safejoin: empty path");
  if (r[0] == '/') return Fail(Sprintf("safejoin: absolute path not allowed: %q", r));
  std::string cleanBase = CleanPath(b);
  std::string joined = JoinPath({cleanBase, r});
  auto relOut = RelPath(cleanBase, joined);
  if (!relOut) return Fail(Errorf("safejoin: %w", relOut.error()));
  if (*relOut == ".." || relOut->starts_with("../")) {
    return Fail(Sprintf("safejoin: path escapes base: %q", r));
  }
  return joined;
}

Result<std::string> RenameToBak(const std::string& path, const Clock& clock) {
  std::time_t now = WallClock::to_time_t(clock.Now());
  std::tm tm{};
  ::localtime_r(&now, &tm);
  std::string base = Sprintf("%s.bak-file-%04d%02d%02d-%02d%02d%02d", path, tm.tm_year + 1900, tm.tm_mon + 1,
                             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  auto taken = [](const std::string& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0;
  };
  for (int i = 0; i <= 99; ++i) {
    std::string candidate = i == 0 ? base : Sprintf("%s-%d", base, i);
    if (taken(candidate)) continue;
    if (::rename(path.c_str(), candidate.c_str()) != 0) return Fail(LinkError("rename", path, candidate, errno));
    return candidate;
  }
  return Fail(Sprintf("cannot find free bak name for %s", path));
}

Status EnsureDir(std::string_view pathIn) {
  std::string trimmed = strings::TrimSpace(pathIn);
  if (trimmed.empty()) return Fail("empty path");
  std::string path = CleanPath(trimmed);

  for (std::string p = DirName(path); p != "." && p != "/"; p = DirName(p)) {
    struct stat st{};
    if (statPath(p, st) == 0 && !S_ISDIR(st.st_mode)) {
      if (auto moved = RenameToBak(p); !moved) {
        return Fail(Errorf("parent is file (cannot repair) %s: %w", p, moved.error()));
      }
    }
    if (DirName(p) == p) break;
  }

  struct stat st{};
  if (int e = statPath(path, st); e != 0) {
    if (e != ENOENT) return Fail(PathError("stat", path, e));
  } else if (S_ISDIR(st.st_mode)) {
    return Ok();
  } else if (auto moved = RenameToBak(path); !moved) {
    return Fail(Errorf("path is file (cannot repair) %s: %w", path, moved.error()));
  }

  auto made = MkdirAll(path, 0755);
  if (made) return Ok();
  if (RepairParentsAndRetry(path)) return Ok();
  return made;
}

Status RepairParentsAndRetry(std::string_view pathIn) {
  std::string trimmed = strings::TrimSpace(pathIn);
  if (trimmed.empty()) return Fail("empty path");
  std::string path = CleanPath(trimmed);
  for (std::string p = path;;) {
    std::string parent = DirName(p);
    if (parent == p || parent == "." || parent.empty()) break;
    struct stat st{};
    if (statPath(parent, st) == 0 && !S_ISDIR(st.st_mode)) {
      if (auto moved = RenameToBak(parent); !moved) return Fail(moved.error());
    }
    p = parent;
  }
  return MkdirAll(path, 0755);
}

Result<bool> FileExists(const std::string& path) {
  struct stat st{};
  int e = statPath(path, st);
  if (e == 0) return true;
  if (e == ENOENT) return false;
  return Fail(PathError("stat", path, e));
}

Result<bool> PathExists(const std::string& pathIn) {
  const bool wantDir = hasTrailingSlash(pathIn);
  std::string path = pathIn;
  if (wantDir) {
    while (hasTrailingSlash(path)) path.pop_back();
    if (path.empty()) path = "/";
  }
  struct stat st{};
  int e = statPath(path, st);
  if (e == ENOENT) return false;
  if (e != 0) return Fail(PathError("stat", path, e));
  return wantDir == S_ISDIR(st.st_mode);
}

Result<std::vector<DirEntry>> ReadDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail(PathError("open", dir, errno));
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  std::vector<DirEntry> out;
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = ent->d_type == DT_DIR;
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st{};
      isDir = ::lstat((dir + "/" + std::string(name)).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(name), isDir});
  }
  if (errno != 0) return Fail(PathError("readdirent", dir, errno));
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Result<std::vector<std::string>> ListDirs(const std::string& dir) {
  auto entries = KX_TRY(ReadDir(dir));
  std::vector<std::string> out;
  for (const auto& e : entries)
    if (e.isDir) out.push_back(JoinPath({dir, e.name}));
  return out;
}

namespace {

// One transliterator for the process, built on first use. ICU does not
// promise that transliterate() is safe to call concurrently on a shared
// instance, so calls are serialised; the texts are short pack names.
class AsciiTransliterator {
 public:
  static AsciiTransliterator& Get() {
    static AsciiTransliterator t;
    return t;
  }

  std::string ToAscii(std::string_view s) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    {
      std::lock_guard lk(mu_);
      if (tr_) tr_->transliterate(text);
    }
    std::string utf8;
    text.toUTF8String(utf8);
    // Whatever has no Latin form (emoji, symbols) is left out.
    std::string out;
    out.reserve(utf8.size());
    for (char c : utf8) {
      if (static_cast<unsigned char>(c) < 0x80) out += c;
    }
    return out;
  }

 private:
  AsciiTransliterator() {
    UErrorCode status = U_ZERO_ERROR;
    tr_.reset(icu::Transliterator::createInstance("Any-Latin; Latin-ASCII", UTRANS_FORWARD, status));
    if (U_FAILURE(status)) tr_.reset();
  }

  std::mutex mu_;
  std::unique_ptr<icu::Transliterator> tr_;
};

std::string trimChars(std::string_view s, std::string_view set) {
  size_t b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(set);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::string PackFolderSlug(std::string_view name) {
  std::string s = strings::TrimSpace(name);
  if (s.empty()) return "";
  s = strings::TrimSpace(AsciiTransliterator::Get().ToAscii(s));
  if (s.empty()) return "";

  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x1F || c == 0x7F) continue;
    switch (c) {
      case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|': case ' ':
        out += '_';
        break;
      default:
        out += ch;
    }
  }
  for (size_t pos; (pos = out.find("__")) != std::string::npos;) out.erase(pos, 1);
  out = trimChars(out, "._-");
  if (out.size() > 80) out.resize(80);
  return trimChars(out, "._-");
}

Result<TempFolder> TempFolder::Make(std::string_view base, std::string_view pattern) {
  std::string dir(base);
  if (dir.empty()) {
    std::error_code ec;
    dir = std::filesystem::temp_directory_path(ec).string();
    if (ec || dir.empty()) dir = "/tmp";
  }
  std::string tmpl = JoinPath({dir, std::string(pattern) + "XXXXXX"});
  if (!::mkdtemp(tmpl.data())) return Fail(PathError("mkdirtemp", tmpl, errno));
  return TempFolder(std::move(tmpl));
}

TempFolder::~TempFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace kx
