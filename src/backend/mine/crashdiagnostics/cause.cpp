/*
 * Gathers the evidence of one game run and picks from it a single line that explains a crash.
 * loadLogSources takes the captured output, adds the tails of the game's logs and looks for crash
 * files fresh enough to belong to the run. ExtractPossibleCause then goes through that evidence
 * from the most specific kind to the vaguest and stops at the first kind that yields text. An
 * unreadable or absent source counts as empty, so callers get an empty string instead of an error.
 */
#include "backend/mine/crashdiagnostics/cause.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/files.h"
#include "core/paths.h"
#include "core/strings.h"
#include "core/unique_fd.h"

namespace kx::mine::crashdiagnostics {

using strings::Contains;
using strings::EqualFold;
using strings::Join;
using strings::Split;
using strings::ToLower;
using strings::ToUpper;
using strings::TrimLeft;
using strings::TrimSpace;
using strings::TrimSpaceView;

namespace {

// Compiled on the first call and shared afterwards. The single capture group is the text
// findLastMatch returns, so a changed pattern must keep exactly that group.
const RE2& causeLineRe() {
  static const RE2 re(R"((?i)Caused by:\s*(.+))");
  return re;
}
const RE2& frameRe() {
  static const RE2 re(R"((?i)Problematic frame:\s*(.+))");
  return re;
}
const RE2& crashPhraseRe() {
  static const RE2 re(R"((?i)The game crashed whilst\s+(.+))");
  return re;
}

// Compared with a lower-cased line, so an entry with a capital letter would never match.
constexpr std::string_view kModLoadingMarkers[] = {"mod loading error",
                                                   "mod loading has failed",
                                                   "mixin apply failed",
                                                   "missing or unsupported mandatory dependencies",
                                                   "needs language provider",
                                                   "has failed to load correctly",
                                                   "incompatibilities between mods:"};
// Compared with case kept, so "Error" does not match an ordinary "error" in a sentence. The order
// does not matter, since the whole line is returned and not the marker.
constexpr std::string_view kExceptionMarkers[] = {"NoSuchMethodError",
                                                  "ClassNotFoundException",
                                                  "NoClassDefFoundError",
                                                  "OutOfMemoryError",
                                                  "UnsupportedClassVersionError",
                                                  "Exception",
                                                  "Error",
                                                  "Failed to load"};

// Keeps a line such as "[main/INFO]: Error reporting enabled" from being taken for the cause just
// because it holds a marker.
bool isInfoLevelLine(std::string_view l) {
  return Contains(l, "/INFO]") || Contains(l, "[INFO]") || Contains(l, " INFO]");
}

struct freshFile {
  std::string path;
  WallTime mtime{};
};

// The newest entry of dir whose lower-case name has the prefix and suffix
// and that was modified no earlier than the slack before the start.
std::string newestFresh(const std::string& dir, std::string_view prefix, std::string_view suffix, WallTime startedAt) {
  auto entries = ReadDir(dir);
  if (!entries) return {};
  std::optional<freshFile> best;
  for (const auto& e : *entries) {
    if (e.isDir) continue;
    auto lower = ToLower(e.name);
    if (!lower.starts_with(prefix) || !lower.ends_with(suffix)) continue;
    auto path = JoinPath({dir, e.name});
    struct stat st {};
    // An entry that cannot be examined, for instance one deleted since the listing, is skipped and
    // the search goes on.
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    // Seconds and nanoseconds are joined and cast to WallTime's own resolution so that the result
    // can be compared with startedAt.
    WallTime mt = WallTime(std::chrono::duration_cast<WallTime::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // With a start at 12:00:00, a file from 11:58:00 is kept and one from 11:57:59 is dropped as
    // left by an earlier run.
    if (mt < startedAt - kFreshSlack) continue;
    if (!best || mt > best->mtime) best = freshFile{path, mt};
  }
  return best ? best->path : std::string();
}

using LineList = std::vector<const std::string*>;

// The list points into s instead of copying its lines, so s must outlive it unchanged. The
// searches run from the end, so this order means debug.log is looked at first, then latest.log,
// stderr and stdout.
LineList joined(const logSources& s) {
  LineList all;
  for (const auto* list : {&s.stdoutLines, &s.stderrLines, &s.latestTail, &s.debugTail})
    for (const auto& l : *list) all.push_back(&l);
  return all;
}

std::string findLastMatch(const LineList& lines, const RE2& re) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string cap;
    if (RE2::PartialMatch(TrimSpaceView(**it), re, &cap)) return TrimSpace(cap);
  }
  return {};
}

// Searching from the end: the first trimmed line, not empty and not at
// information level, that holds one of the markers (compared in lower case
// when asked).
template <size_t N>
std::string findLastMarked(const LineList& lines, const std::string_view (&markers)[N], bool anyCase) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto t = TrimSpaceView(**it);
    if (t.empty() || isInfoLevelLine(t)) continue;
    // Only the probe is lower-cased; the line is returned in its own spelling.
    const std::string probe = anyCase ? ToLower(t) : std::string(t);
    for (auto m : markers)
      if (Contains(probe, m)) return std::string(t);
  }
  return {};
}

std::string findModLoadingError(const LineList& lines) { return findLastMarked(lines, kModLoadingMarkers, true); }

std::string findLastJavaException(const LineList& lines) { return findLastMarked(lines, kExceptionMarkers, false); }

std::string findLastErrorLine(const LineList& lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto t = TrimSpaceView(**it);
    if (t.empty()) continue;
    auto upper = ToUpper(t);
    if (Contains(upper, " ERROR ") || upper.starts_with("[ERROR")) return std::string(t);
  }
  return {};
}

}  // namespace

// Does one read of at most n bytes, so the text may end in the middle of a line. An empty path, a
// file that will not open and a failed read all give an empty string.
std::string readFileHead(std::string_view path, size_t n) {
  auto p = TrimSpace(path);
  if (p.empty() || n == 0) return {};
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  std::string buf(n, '\0');
  ssize_t r = ::read(fd.get(), buf.data(), n);
  buf.resize(r > 0 ? static_cast<size_t>(r) : 0);
  return buf;
}

std::pair<std::string, std::string> findFreshCrashReport(std::string_view gameDir, WallTime startedAt) {
  auto path = newestFresh(JoinPath({TrimSpaceView(gameDir), "crash-reports"}), "crash-", ".txt", startedAt);
  if (path.empty()) return {};
  // The path is returned even when the text could not be read, so a caller can still tell that a
  // fresh report exists.
  return {path, readFileHead(path, 32768)};
}

std::string findFreshHSErr(std::string_view gameDir, WallTime startedAt) {
  return newestFresh(TrimSpace(gameDir), "hs_err_pid", ".log", startedAt);
}

std::string extractHSErrSnippet(std::string_view path) {
  if (TrimSpaceView(path).empty()) return {};
  // A real fatal-error file runs to hundreds of lines with the banner and
  // the frame at its top, so the head is searched before the tail.
  auto head = readFileHead(path, 256 * 1024);
  auto headLines = splitLines(head);
  // Only the first 200 lines count, however much of the 256 KiB they fill.
  if (headLines.size() > 200) headLines.resize(200);
  // Makes two passes: a frame anywhere in the lines beats the banner, although the banner stands
  // above it and a single pass would stop there.
  auto search = [](const std::vector<std::string>& lines) -> std::string {
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string cap;
      if (RE2::PartialMatch(lines[i], frameRe(), &cap)) return "Problematic frame: " + TrimSpace(cap);
      // The JVM prints the frame itself on the line after the label.
      if (ToLower(TrimSpaceView(lines[i])).ends_with("problematic frame:") && i + 1 < lines.size()) {
        // Strips the comment prefix of the file: "# C  [libfoo.so+0x12]" below the label gives
        // "Problematic frame: C  [libfoo.so+0x12]".
        auto frame = TrimSpace(TrimLeft(lines[i + 1], "# \t"));
        if (!frame.empty()) return "Problematic frame: " + frame;
      }
    }
    for (const auto& l : lines)
      if (Contains(ToLower(l), "# a fatal error has been detected")) return TrimSpace(l);
    return {};
  };
  if (auto s = search(headLines); !s.empty()) return s;
  auto tail = TailFileLines(path, 200);
  if (!tail) return {};
  return search(*tail);
}

// The line vectors are taken by value and moved in, so a caller done with its own can hand them
// over without a copy. A log that cannot be read leaves its tail empty.
logSources loadLogSources(std::string_view gameDir, WallTime startedAt, std::vector<std::string> stdoutLines,
                          std::vector<std::string> stderrLines) {
  logSources s;
  s.stdoutLines = std::move(stdoutLines);
  s.stderrLines = std::move(stderrLines);
  auto dir = TrimSpace(gameDir);
  s.latestLogPath = JoinPath({dir, "logs", "latest.log"});
  s.debugLogPath = JoinPath({dir, "logs", "debug.log"});
  if (auto t = TailFileLines(s.latestLogPath, 500)) s.latestTail = std::move(*t);
  if (auto t = TailFileLines(s.debugLogPath, 200)) s.debugTail = std::move(*t);
  std::tie(s.crashReportPath, s.crashReport) = findFreshCrashReport(dir, startedAt);
  s.hsErrPath = findFreshHSErr(dir, startedAt);
  s.hsErrSnippet = extractHSErrSnippet(s.hsErrPath);
  return s;
}

// Looks for the game's own shutdown message, as in "[Render thread/INFO]: Stopping!".
// OnProcessExit uses it to tell a nonzero exit after an orderly stop from a crash.
bool hasCleanShutdownTail(const logSources& s) {
  for (const auto* list : {&s.stdoutLines, &s.stderrLines, &s.latestTail}) {
    // Only the last 40 lines of each list count: 500 lines are read from index 460, while 25 lines
    // are read from 0, where the plain subtraction would wrap around.
    size_t from = list->size() > 40 ? list->size() - 40 : 0;
    for (size_t i = from; i < list->size(); ++i)
      if (Contains(ToLower((*list)[i]), "]: stopping!")) return true;
  }
  return false;
}

std::string extractCrashReportDescription(std::string_view report) {
  auto lines = Split(report, "\n");
  for (size_t i = 0; i < lines.size(); ++i) {
    auto t = TrimSpaceView(lines[i]);
    // 12 is the length of "Description:", so "Description: Ticking entity" gives "Ticking entity".
    if (t.starts_with("Description:")) return TrimSpace(t.substr(12));
    if (EqualFold(t, "Description:") && i + 1 < lines.size()) return TrimSpace(lines[i + 1]);
  }
  // Reached only when no description label was found; "The game crashed whilst rendering overlay"
  // then gives "rendering overlay".
  for (const auto& l : lines) {
    std::string cap;
    if (RE2::PartialMatch(l, crashPhraseRe(), &cap)) return TrimSpace(cap);
  }
  return {};
}

std::string ExtractPossibleCause(const logSources& s) {
  // A report without a usable description does not end the search; the later sources still get
  // their turn.
  if (!s.crashReport.empty())
    if (auto d = extractCrashReportDescription(s.crashReport); !d.empty()) return d;
  if (auto t = TrimSpace(s.hsErrSnippet); !t.empty()) return t;
  auto all = joined(s);
  // Each pattern is tried over all lines before the next one, so any "Caused by:" beats the crash
  // phrase. The last match is wanted because a Java stack trace prints its innermost cause last.
  for (auto* re : {&causeLineRe(), &crashPhraseRe()})
    if (auto m = findLastMatch(all, *re); !m.empty()) return m;
  if (auto m = findModLoadingError(all); !m.empty()) return m;
  if (auto m = findLastJavaException(all); !m.empty()) return m;
  return findLastErrorLine(all);
}

// "not found" doubles as a signal: buildCrashViewFromSources compares with this exact text to
// leave the section out, so both must change together.
std::string formatCrashReportSection(std::string_view report) {
  auto t = TrimSpace(report);
  if (t.empty()) return "not found";
  auto lines = Split(t, "\n");
  if (lines.size() > 80) lines.resize(80);
  return Join(lines, "\n");
}

}  // namespace kx::mine::crashdiagnostics
