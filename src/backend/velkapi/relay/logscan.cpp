#include "backend/velkapi/relay/logscan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <memory>
#include <optional>
#include <set>
#include <type_traits>

#include <re2/re2.h>

#include "backend/velkapi/relay/wire.h"
#include "core/goformat.h"
#include "core/strings.h"
#include "core/unique_fd.h"

namespace kx::velkapi::relay {

namespace {

constexpr size_t kLogReadBuf = 64 * 1024;
constexpr size_t kMaxLine = 2 * 1024 * 1024;

using Patterns = std::vector<std::unique_ptr<RE2>>;

Patterns compile(std::initializer_list<const char*> src) {
  Patterns out;
  for (const char* s : src) {
    out.push_back(std::make_unique<RE2>(s));
  }
  return out;
}

const Patterns& lanPortPatterns() {
  static const Patterns p = compile({
      R"((?i)published lan server on port\s+(\d{1,5}))",
      R"((?i)local game hosted on port\s+(\d{1,5}))",
      R"((?i)локальная игра размещена на порту\s+(\d{1,5}))",
      R"((?i)started serving on\s+(\d{1,5}))",
      R"((?i)порт локального сервера:\s*\[(\d{1,5})\])",
      R"((?i)открыт для локальной сети[^[\n]*порт:\s*\[(\d{1,5})\])",
      R"((?i)started on\s+(?:\*|0\.0\.0\.0|[0-9]{1,3}(?:\.[0-9]{1,3}){3})\s*:\s*(\d{1,5}))",
  });
  return p;
}

const Patterns& voicePortPatterns() {
  static const Patterns p = compile({
      R"((?i)voice ?chat server started (?:on|at) port\s+(\d{1,5}))",
      R"((?i)changing voice ?chat port to\s+(\d{1,5}))",
      R"((?i)голосового чата работает на порту\s*\[?(\d{1,5}))",
      R"((?i)voice ?chat.*\bport\s+(\d{1,5}))",
  });
  return p;
}

// Built before any use, so concurrent first calls never race on them.
[[maybe_unused]] const bool kPatternsBuilt = (lanPortPatterns(), voicePortPatterns(), true);

int portIn(std::string_view digits, int lo) {
  auto s = strings::TrimSpaceView(digits);
  int n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || n < lo || n > 65535) return 0;
  return n;
}

struct openLog {
  UniqueFd fd;
  std::int64_t size = 0;
  // Which file: the game starts each run with a new "latest.log" (the old
  // one is rolled away), which may already be longer than what was read
  // of the old one.
  dev_t dev = 0;
  ino_t ino = 0;
  bool sameFile(const openLog& o) const { return dev == o.dev && ino == o.ino; }
};

std::optional<openLog> openForScan(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  return openLog{std::move(fd), static_cast<std::int64_t>(st.st_size), st.st_dev, st.st_ino};
}

// Calls fn for every line from start to the end of the file (line feeds
// split, a carriage return before one is dropped). A last line without its
// line feed is passed only when wholeLast is set. Returns where reading
// stopped: after the last line passed, or inside a line longer than
// kMaxLine, which ends the read. fn may also take where its line ends.
template <class F>
std::int64_t forEachLine(int fd, std::int64_t start, bool wholeLast, F&& fn) {
  std::string buf(kLogReadBuf, '\0');
  std::string line;
  std::int64_t pos = start, lineStart = start;
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), pos);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      size_t take = nl == std::string_view::npos ? chunk.size() : nl;
      if (line.size() + take > kMaxLine) return pos + static_cast<std::int64_t>(kMaxLine - line.size());
      line.append(chunk.substr(0, take));
      pos += static_cast<std::int64_t>(take);
      chunk.remove_prefix(take);
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(1);
      ++pos;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if constexpr (std::is_invocable_v<F, std::string_view, std::int64_t>)
        fn(std::string_view(line), pos);
      else
        fn(std::string_view(line));
      line.clear();
      lineStart = pos;
    }
  }
  if (pos == lineStart) return pos;
  if (!wholeLast) return lineStart;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if constexpr (std::is_invocable_v<F, std::string_view, std::int64_t>)
    fn(std::string_view(line), pos);
  else
    fn(std::string_view(line));
  return pos;
}

}  // namespace

std::string latestLogPath(std::string_view gameDir) {
  return strings::TrimSpace(gameDir) + "/logs/latest.log";
}

int parseLANPortLine(std::string_view line) {
  auto s = strings::TrimSpaceView(line);
  if (s.empty()) return 0;
  const re2::StringPiece text(s.data(), s.size());
  for (const auto& re : lanPortPatterns()) {
    re2::StringPiece digits;
    if (!RE2::PartialMatch(text, *re, &digits)) continue;
    if (int p = portIn(std::string_view(digits.data(), digits.size()), 1)) return p;
  }
  return 0;
}

std::vector<int> parseVoicePortsLine(std::string_view line) {
  std::vector<int> out;
  const re2::StringPiece text(line.data(), line.size());
  for (const auto& re : voicePortPatterns()) {
    re2::StringPiece digits;
    if (!RE2::PartialMatch(text, *re, &digits)) continue;
    if (int p = portIn(std::string_view(digits.data(), digits.size()), 1024)) out.push_back(p);
  }
  return out;
}

int scanLANPortFromLogTail(const std::string& path, std::int64_t bytes) {
  auto f = openForScan(path);
  if (!f || f->size == 0) return 0;
  int last = 0;
  forEachLine(f->fd.get(), std::max<std::int64_t>(0, f->size - bytes), true, [&](std::string_view l) {
    if (int p = parseLANPortLine(l)) last = p;
  });
  return last;
}

namespace {

std::pair<int, std::int64_t> scanSince(const openLog& f, std::int64_t offset) {
  const std::int64_t start = f.size < offset ? 0 : offset;
  int last = 0;
  // A line the game is still writing stays for the next poll, which then
  // reads it whole: half a LAN line could give a wrong port or none.
  std::int64_t next = forEachLine(f.fd.get(), start, false, [&](std::string_view l) {
    if (int p = parseLANPortLine(l)) last = p;
  });
  return {last, next};
}

}  // namespace

std::pair<int, std::int64_t> scanLANPortFromLogSince(const std::string& path, std::int64_t offset) {
  auto f = openForScan(path);
  if (!f) return {0, offset};
  return scanSince(*f, offset);
}

std::vector<std::string> tailLogLines(const std::string& path, std::int64_t bytes) {
  std::vector<std::string> out;
  auto f = openForScan(path);
  if (!f || f->size == 0) return out;
  forEachLine(f->fd.get(), std::max<std::int64_t>(0, f->size - bytes), true, [&](std::string_view l) {
    auto t = strings::TrimSpaceView(l);
    if (!t.empty()) out.emplace_back(t);
  });
  return out;
}

namespace {

// The LAN lines the game writes from the moment the follower is made.
class logFollower {
 public:
  // The size is taken before anything else is looked at: a line the game
  // writes meanwhile is then read by the first poll instead of falling
  // between the two.
  explicit logFollower(std::string path) : path_(std::move(path)), seen_(openForScan(path_)) {
    if (seen_) offset_ = seen_->size;
  }
  // The last LAN port of lines completed since the previous poll; 0: none.
  int poll() {
    auto f = openForScan(path_);
    if (!f) return 0;
    // A new file is read from its start, whatever its size; the old file's
    // port belongs to a run that is over.
    if (!seen_ || !f->sameFile(*seen_)) offset_ = 0;
    auto [p, next] = scanSince(*f, offset_);
    offset_ = next;
    seen_ = std::move(f);
    return p;
  }
  // Moves the start back to just after the last whole LAN line of the
  // tail and gives its port; 0: the tail has none, the start stays.
  int backToLastOpening() {
    if (!seen_) return 0;
    int last = 0;
    std::int64_t after = offset_;
    forEachLine(seen_->fd.get(), std::max<std::int64_t>(0, seen_->size - kLogTailBytes), false,
                [&](std::string_view l, std::int64_t end) {
                  if (end > seen_->size) return;
                  if (int p = parseLANPortLine(l)) last = p, after = end;
                });
    offset_ = after;
    return last;
  }

 private:
  std::string path_;
  std::optional<openLog> seen_;
  std::int64_t offset_ = 0;
};

}  // namespace

Result<int> WaitForLANPort(const Context& ctx, std::string_view gameDir, const LogTimings& t) {
  if (strings::TrimSpaceView(gameDir).empty()) return Fail(Errorf("empty gameDir"));
  const std::string path = latestLogPath(gameDir);
  logFollower follow(path);
  // A tail port that does not answer belongs to a run that is over: only
  // a LAN line written from now on counts then.
  const int tail = scanLANPortFromLogTail(path, kLogTailBytes);
  if (tail > 0 && isLocalTCPPortOpen(ctx, tail)) return tail;
  while (!ctx.WaitFor(t.poll)) {
    if (int p = follow.poll()) return p;
  }
  return Fail(*ctx.Err());
}

Result<int> WaitForLANReopen(const Context& ctx, std::string_view gameDir, int port, const LogTimings& t) {
  if (strings::TrimSpaceView(gameDir).empty()) return Fail(Errorf("empty gameDir"));
  logFollower follow(latestLogPath(gameDir));
  // The log's last opening is the stopped one, unless the game opened its
  // world anew before this call; what follows it is new either way.
  if (int last = follow.backToLastOpening(); last > 0 && last != port) return last;
  // A game that closed its LAN world and got the same port again may say
  // nothing new in a log we can read; the port refusing in between tells.
  bool refused = false;
  while (!ctx.WaitFor(t.poll)) {
    if (int p = follow.poll()) return p;
    if (port <= 0) continue;
    const bool open = isLocalTCPPortOpen(ctx, port);
    if (open && refused) return port;
    refused = refused || !open;
  }
  return Fail(*ctx.Err());
}

std::vector<int> DetectVoicePorts(std::string_view gameDir, const std::vector<int>& extraPorts) {
  std::set<int> set{kDefaultVoicePort};
  for (int p : extraPorts) {
    if (p >= 1024 && p <= 65535) set.insert(p);
  }
  if (!strings::TrimSpaceView(gameDir).empty()) {
    for (const auto& l : tailLogLines(latestLogPath(gameDir), kLogTailBytes)) {
      for (int p : parseVoicePortsLine(l)) set.insert(p);
    }
  }
  return {set.begin(), set.end()};
}

}  // namespace kx::velkapi::relay
