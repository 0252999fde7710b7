#include "backend/addons/config/fsutil.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unicode/translit.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>

#include "core/files.h"
#include "core/goformat.h"
#include "core/utf8.h"

namespace kx::config {

namespace {

// stat(2) as Go's os.Stat: 0 or the errno.
int statPath(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0 ? 0 : errno; }

bool hasTrailingSlash(std::string_view p) { return !p.empty() && (p.back() == '/' || p.back() == '\\'); }

}  // namespace

std::string TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto [r, w] = utf8::Decode(s.substr(start));
    if (w == 0 || (r == utf8::kInvalid && w == 1) || !utf8::IsSpace(r)) break;
    start += w;
  }
  // Scan forward remembering where the last non-space rune ends; UTF-8
  // cannot be decoded backwards safely without this.
  size_t end = start;
  for (size_t i = start; i < s.size();) {
    auto [r, w] = utf8::Decode(s.substr(i));
    if (w == 0) break;
    i += w;
    if ((r == utf8::kInvalid && w == 1) || !utf8::IsSpace(r)) end = i;
  }
  return std::string(s.substr(start, end - start));
}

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
  std::string b = TrimSpace(base);
  if (b.empty()) return Fail("safejoin: empty base");
  std::string r = TrimSpace(rel);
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

Result<std::string> renameToBak(const std::string& path, const Clock& clock) {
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
  std::string trimmed = TrimSpace(pathIn);
  if (trimmed.empty()) return Fail("empty path");
  std::string path = CleanPath(trimmed);

  for (std::string p = DirName(path); p != "." && p != "/"; p = DirName(p)) {
    struct stat st{};
    if (statPath(p, st) == 0 && !S_ISDIR(st.st_mode)) {
      if (auto moved = renameToBak(p); !moved) {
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
  } else if (auto moved = renameToBak(path); !moved) {
    return Fail(Errorf("path is file (cannot repair) %s: %w", path, moved.error()));
  }

  auto made = MkdirAll(path, 0755);
  if (made) return Ok();
  if (repairParentsAndRetry(path)) return Ok();
  return made;
}

Status repairParentsAndRetry(std::string_view pathIn) {
  std::string trimmed = TrimSpace(pathIn);
  if (trimmed.empty()) return Fail("empty path");
  std::string path = CleanPath(trimmed);
  for (std::string p = path;;) {
    std::string parent = DirName(p);
    if (parent == p || parent == "." || parent.empty()) break;
    struct stat st{};
    if (statPath(parent, st) == 0 && !S_ISDIR(st.st_mode)) {
      if (auto moved = renameToBak(parent); !moved) return Fail(moved.error());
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

Result<std::vector<std::string>> ListDirs(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail(PathError("open", dir, errno));
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = ent->d_type == DT_DIR;
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st{};
      isDir = ::lstat((dir + "/" + std::string(name)).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (isDir) names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  out.reserve(names.size());
  for (auto& n : names) out.push_back(JoinPath({dir, n}));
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
  std::string s = TrimSpace(name);
  if (s.empty()) return "";
  s = TrimSpace(AsciiTransliterator::Get().ToAscii(s));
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

}  // namespace kx::config
