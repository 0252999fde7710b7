/*
 * Reads the last lines of a file without loading all of it. TailFileLines reads blocks backwards
 * from the end until it holds enough line breaks, then splitLines cuts the text and the surplus at
 * the front is dropped.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "backend/mine/crashdiagnostics/cause.h"
#include "core/strings.h"
#include "core/unique_fd.h"

namespace kx::mine::crashdiagnostics {

using strings::TrimSpace;

namespace {

// The longest line the line reader takes; reading stops at a longer one.
constexpr size_t kMaxLine = 1024 * 1024;

size_t countLines(std::string_view data) {
  if (data.empty()) return 0;
  size_t n = std::count(data.begin(), data.end(), '\n');
  return data.back() == '\n' ? n : n + 1;
}

}  // namespace

// "a\r\nb" gives "a" and "b". A final line break adds no empty line, so "a\n" gives one line,
// while "a\n\n" gives "a" and an empty one.
std::vector<std::string> splitLines(std::string_view data) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < data.size()) {
    size_t nl = data.find('\n', start);
    size_t end = nl == std::string_view::npos ? data.size() : nl;
    if (end - start > kMaxLine) break;
    auto line = data.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

Result<std::vector<std::string>> TailFileLines(std::string_view path, int n) {
  auto p = TrimSpace(path);
  if (p.empty() || n <= 0) return std::vector<std::string>{};
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(Error("open " + p + ": " + std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error("stat " + p + ": " + std::strerror(errno)));
  if (st.st_size == 0) return std::vector<std::string>{};
  std::string data;
  off_t pos = st.st_size;
  // Reading goes on until more than n lines are held, since the first may be cut by the block's
  // edge. With n = 2, a block "xt\nb\nc\n" counts 3 and stops; the cut "xt" is then erased and "b"
  // and "c" remain.
  while (pos > 0 && countLines(data) <= static_cast<size_t>(n)) {
    size_t block = static_cast<size_t>(std::min<off_t>(65536, pos));
    pos -= static_cast<off_t>(block);
    std::string buf(block, '\0');
    size_t got = 0;
    while (got < block) {
      ssize_t r = ::pread(fd.get(), buf.data() + got, block - got, pos + static_cast<off_t>(got));
      if (r < 0) return Fail(Error("read " + p + ": " + std::strerror(errno)));
      if (r == 0) return Fail(Error("read " + p + ": unexpected EOF"));
      got += static_cast<size_t>(r);
    }
    data.insert(0, buf);
  }
  auto lines = splitLines(data);
  if (lines.size() > static_cast<size_t>(n)) lines.erase(lines.begin(), lines.end() - n);
  return lines;
}

}  // namespace kx::mine::crashdiagnostics
