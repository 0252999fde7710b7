/*
 * Works on path text element by element, mostly without asking the file system; just the working
 * folder and the executable's path come from the kernel. Joining, taking the parent and making
 * absolute all end in CleanPath, so their results share one normal form. RelPath cleans both
 * inputs first, which lets it compare elements as plain text.
 */
#include "core/paths.h"

#include <cstdlib>

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/files.h"
#include "core/goformat.h"

namespace kx {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  // r reads from path; dotdot is the length of out that a ".." may not cut into: the root slash,
  // or leading ".." elements already kept. For "a/../../b", the first ".." removes "a", the second
  // is kept and moves dotdot to 2, and the result is "../b". In a rooted path the surplus ".." is
  // dropped, so "/../a" gives "/a".
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out += '/';
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (auto p : parts) {
    // Leading empty parts are skipped because a slash after them would make the result rooted.
    // Later ones just double a slash, which CleanPath removes.
    if (p.empty() && !any) continue;
    if (any) joined += '/';
    joined.append(p);
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined);
}

std::string DirName(std::string_view p) {
  auto slash = p.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/a" gives "/" and not ".".
  return CleanPath(p.substr(0, slash + 1));
}

Result<std::string> RelPath(std::string_view basePath, std::string_view targPath) {
  std::string base = CleanPath(basePath);
  std::string targ = CleanPath(targPath);
  // Equal paths must leave here: the loop below ends at the first differing element, and they have
  // none.
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();
  auto cannot = [&] {
    return Fail(Sprintf("Rel: can't make %s relative to %s", targPath, basePath));
  };
  const bool baseSlashed = !base.empty() && base[0] == '/';
  const bool targSlashed = !targ.empty() && targ[0] == '/';
  if (baseSlashed != targSlashed) return cannot();
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // The folder that a ".." in base stands for has no known name, so there is no way back down into
  // it.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return cannot();
  if (b0 != bl) {
    // One ".." for each base element left after the common part. From "/a/b/c" to "/a/d", "b/c"
    // remains with one slash, so the result is "../../d".
    size_t seps = static_cast<size_t>(std::count(base.begin() + static_cast<long>(b0), base.end(), '/'));
    std::string out = "..";
    for (size_t i = 0; i < seps; ++i) out += "/..";
    if (t0 != tl) {
      out += '/';
      out += targ.substr(t0);
    }
    return out;
  }
  return targ.substr(t0);
}

Result<std::string> AbsPath(std::string_view p) {
  if (!p.empty() && p[0] == '/') return CleanPath(p);
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return Fail(PathError("getwd", ".", errno));
  return JoinPath({buf, p});
}

std::string ExecutablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink adds no terminating zero, so the length comes from its return value.
  std::string p(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (p.ends_with(kDeleted)) p.resize(p.size() - kDeleted.size());
  return p;
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace kx
