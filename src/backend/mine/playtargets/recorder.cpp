#include "backend/mine/playtargets/recorder.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>

#include "core/files.h"

#include "core/paths.h"
#include "core/strings.h"

namespace kx::mine::playtargets {

namespace {

using strings::TrimSpace;
using strings::TrimSpaceView;

constexpr std::string_view kServer = "server";
constexpr std::string_view kWorld = "world";
// One scan reads at most this much of the log; a larger growth is read by
// the scans after it, so a burst never stalls the tail task for long.
constexpr size_t kMaxScanBytes = 4 << 20;
constexpr size_t kCarryStart = 64 << 10;
constexpr size_t kMaxLevelDatBytes = 1 << 20;

// The game's log lines, compiled once for every recorder of the process.
struct Patterns {
  RE2 connect{R"re((?i)\bconnecting to\s+([^,\s]+)\s*,\s*(\d{1,5})\b)re"};
  RE2 disconnect{R"re((?i)\b(lost connection|disconnected|disconnecting)\b)re"};
  RE2 advancements{R"re((?i)\bloaded \d+ advancements\b)re"};
  RE2 serverThread{R"re((?i)\[server thread/)re"};
  RE2 savingChunks{R"re((?i)saving chunks for level '(?:ServerLevel\[)?([^'\]]+))re"};
  RE2 preparingLevel{R"re((?i)preparing level "([^"]+)")re"};
  RE2 singleplayerStop{R"re((?i)stopping singleplayer server)re"};
};

const Patterns& patterns() {
  static const Patterns* p = new Patterns;
  return *p;
}

// The phrases that open a single-player world, in the game's English and
// Russian. Matched under Unicode case folding as whole words.
constexpr std::array<std::string_view, 7> kWorldStartPhrases = {
    "starting integrated minecraft server",
    "started integrated minecraft server",
    "starting minecraft server",
    "started minecraft server",
    "подготовка мира",
    "загрузка мира",
    "запуск интегрированного сервера",
};

struct FoldedPhrases {
  std::vector<std::string> ascii;
  std::vector<icu::UnicodeString> folded;
  FoldedPhrases() {
    for (auto p : kWorldStartPhrases) {
      auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(p.data(), static_cast<int32_t>(p.size())));
      folded.push_back(u.foldCase());
      if (std::all_of(p.begin(), p.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        ascii.emplace_back(p);
      }
    }
  }
};

const FoldedPhrases& worldStartPhrases() {
  static const FoldedPhrases* p = new FoldedPhrases;
  return *p;
}

bool isWordChar(UChar32 c) { return c == '_' || u_isalnum(c); }

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Words every rule needs, in lower case. A line is looked at in place, in
// one pass, for any of them in any ASCII case: nearly every line of the log
// is let go there, without a copy, before any pattern runs.
constexpr std::array<std::string_view, 8> kRuleWords = {
    "connecting to", "preparing level ", "advancements", "saving chunks for level '",
    "stopping singleplayer server", "lost connection", "disconnect", "minecraft server",
};

constexpr unsigned char asciiLower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c | 0x20 : c; }

// Whether text at `at` begins with word (lower case) in any ASCII case.
bool startsWithFold(std::string_view text, size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (asciiLower(static_cast<unsigned char>(text[at + i])) != static_cast<unsigned char>(word[i])) return false;
  }
  return true;
}

size_t findFold(std::string_view text, std::string_view word, size_t from = 0) {
  for (size_t at = from; at + word.size() <= text.size(); ++at) {
    if (startsWithFold(text, at, word)) return at;
  }
  return std::string_view::npos;
}

// For each byte pair that can open a rule word (in any case), the words it
// opens as bits: a position of the line is compared with a word only where
// its first two bytes fit.
struct WordStarts {
  std::array<std::uint8_t, 256> first{};
  std::array<std::uint8_t, 256> second{};
  constexpr WordStarts() {
    for (size_t w = 0; w < kRuleWords.size(); ++w) {
      const auto bit = static_cast<std::uint8_t>(1u << w);
      for (int k = 0; k < 2; ++k) {
        const auto c = static_cast<unsigned char>(kRuleWords[w][static_cast<size_t>(k)]);
        auto& t = k == 0 ? first : second;
        t[c] |= bit;
        if (c >= 'a' && c <= 'z') t[c & ~0x20] |= bit;
      }
    }
  }
};
constexpr WordStarts kWordStarts{};
static_assert(kRuleWords.size() <= 8);

// Characters outside ASCII that Unicode case folding maps onto ASCII
// letters (the Kelvin sign, the long s, the dotted capital I, the Latin
// ligatures and the letters with a ring or dot that fold to a letter and a
// mark) or onto the plain Cyrillic letters (the rounded and tall old
// forms): a line with one may match a rule that its bytes do not show.
bool mayFoldOntoRuleLetters(std::string_view line) {
  for (size_t i = 0; i + 1 < line.size(); ++i) {
    const auto a = static_cast<unsigned char>(line[i]), b = static_cast<unsigned char>(line[i + 1]);
    if (a < 0xc4) continue;
    if ((a == 0xc4 && b == 0xb0) || (a == 0xc5 && (b == 0xbf || b == 0x89)) || (a == 0xc7 && b == 0xb0)) return true;
    if (i + 2 >= line.size()) continue;
    const auto c = static_cast<unsigned char>(line[i + 2]);
    if (a == 0xe1 && b == 0xba && c >= 0x96 && c <= 0x9e) return true;  // U+1E96..U+1E9E
    if (a == 0xe1 && b == 0xb2 && c >= 0x80 && c <= 0x88) return true;  // U+1C80..U+1C88
    if (a == 0xe2 && b == 0x84 && (c == 0xaa || c == 0xab)) return true;  // Kelvin, Angstrom
    if (a == 0xef && b == 0xac && c <= 0x86) return true;                // U+FB00..U+FB06
  }
  return false;
}

// Whether a line with Cyrillic letters may hold one of the Russian phrases:
// each ends in "мира" or "сервера", so a line without "ми" or "се" in any
// case holds none.
bool mayHoldRussianPhrase(std::string_view line) {
  auto lowerCyr = [](unsigned char a, unsigned char b) -> std::uint16_t {
    // А..П are D0 90..9F, Р..Я D0 A0..AF; their small letters D0 B0..BF and D1 80..8F.
    if (a == 0xd0 && b >= 0x90 && b <= 0x9f) return static_cast<std::uint16_t>(0xd000 | (b + 0x20));
    if (a == 0xd0 && b >= 0xa0 && b <= 0xaf) return static_cast<std::uint16_t>(0xd100 | (b - 0x20));
    return static_cast<std::uint16_t>(a << 8 | b);
  };
  constexpr std::uint16_t m = 0xd0bc, i = 0xd0b8, s = 0xd181, e = 0xd0b5;
  std::uint16_t prev = 0;
  for (size_t k = 0; k + 1 < line.size();) {
    const auto a = static_cast<unsigned char>(line[k]);
    if (a != 0xd0 && a != 0xd1) {
      prev = 0;
      ++k;
      continue;
    }
    const std::uint16_t cur = lowerCyr(a, static_cast<unsigned char>(line[k + 1]));
    if ((prev == m && cur == i) || (prev == s && cur == e)) return true;
    prev = cur;
    k += 2;
  }
  return false;
}

// Which rule words a line holds, found in one pass over it in place.
class LineWords {
 public:
  explicit LineWords(std::string_view line) : ascii_(isASCII(line)) {
    const auto* p = reinterpret_cast<const unsigned char*>(line.data());
    const size_t n = line.size();
    for (size_t k = 0; k + 1 < n; ++k) {
      std::uint8_t bits = kWordStarts.first[p[k]] & kWordStarts.second[p[k + 1]] & ~found_;
      while (bits) {
        const int w = __builtin_ctz(bits);
        bits &= static_cast<std::uint8_t>(bits - 1);
        if (startsWithFold(line, k, kRuleWords[static_cast<size_t>(w)])) found_ |= static_cast<std::uint8_t>(1u << w);
      }
    }
    // Lines with other characters take every pattern, as far as they may
    // match one at all.
    if (!ascii_) any_ = found_ != 0 || mayFoldOntoRuleLetters(line) || mayHoldRussianPhrase(line);
    else any_ = found_ != 0;
  }
  bool May(std::string_view word) const {
    if (!ascii_) return true;
    for (size_t w = 0; w < kRuleWords.size(); ++w) {
      if (kRuleWords[w] == word) return (found_ >> w) & 1;
    }
    return true;
  }
  bool MayAny() const { return any_; }
  bool ASCII() const { return ascii_; }

 private:
  bool ascii_;
  bool any_ = false;
  std::uint8_t found_ = 0;
};

// Whether one of the phrases stands in text as a whole word. Plain ASCII
// lines, nearly all of the log, fold without ICU: no ASCII text folds
// onto a non-ASCII phrase or the other way round.
bool hasWorldStartPhrase(std::string_view line, const LineWords& words) {
  const auto& phrases = worldStartPhrases();
  if (words.ASCII()) {
    // Every English phrase ends in a rule word.
    if (!words.May("minecraft server")) return false;
    for (const auto& p : phrases.ascii) {
      for (size_t at = findFold(line, p); at != std::string_view::npos; at = findFold(line, p, at + 1)) {
        size_t end = at + p.size();
        bool before = at > 0 && isWordChar(static_cast<unsigned char>(line[at - 1]));
        bool after = end < line.size() && isWordChar(static_cast<unsigned char>(line[end]));
        if (!before && !after) return true;
      }
    }
    return false;
  }
  auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(line.data(), static_cast<int32_t>(line.size())));
  text.foldCase();
  for (const auto& p : phrases.folded) {
    for (int32_t at = text.indexOf(p); at >= 0; at = text.indexOf(p, at + 1)) {
      int32_t end = at + p.length();
      bool before = at > 0 && isWordChar(text.char32At(text.getChar32Start(at - 1)));
      bool after = end < text.length() && isWordChar(text.char32At(end));
      if (!before && !after) return true;
    }
  }
  return false;
}

// The patterns above, read by hand on a plain ASCII line, where their
// case folding and classes are ASCII's: same matches and captures, without
// a pattern run for each of the many lines that hold their words.
bool isReWord(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c == '_' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}
bool isReSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// \bconnecting to\s+([^,\s]+)\s*,\s*(\d{1,5})\b
bool matchConnect(std::string_view line, std::string& host, std::string& port) {
  constexpr std::string_view w = "connecting to";
  const size_t n = line.size();
  for (size_t at = findFold(line, w); at != std::string_view::npos; at = findFold(line, w, at + 1)) {
    if (at > 0 && isReWord(line[at - 1])) continue;
    size_t i = at + w.size(), j = i;
    while (j < n && isReSpace(line[j])) ++j;
    if (j == i) continue;
    size_t h = j;
    while (h < n && line[h] != ',' && !isReSpace(line[h])) ++h;
    if (h == j) continue;
    size_t k = h;
    while (k < n && isReSpace(line[k])) ++k;
    if (k >= n || line[k] != ',') continue;
    ++k;
    while (k < n && isReSpace(line[k])) ++k;
    size_t d = k;
    while (d < n && isDigit(line[d])) ++d;
    if (d == k || d - k > 5 || (d < n && isReWord(line[d]))) continue;
    host.assign(line.substr(j, h - j));
    port.assign(line.substr(k, d - k));
    return true;
  }
  return false;
}

// preparing level "([^"]+)"
bool matchPreparingLevel(std::string_view line, std::string& name) {
  constexpr std::string_view w = "preparing level \"";
  for (size_t at = findFold(line, w); at != std::string_view::npos; at = findFold(line, w, at + 1)) {
    const size_t from = at + w.size();
    const size_t end = line.find('"', from);
    if (end == std::string_view::npos || end == from) continue;
    name.assign(line.substr(from, end - from));
    return true;
  }
  return false;
}

// saving chunks for level '(?:ServerLevel\[)?([^'\]]+)
bool matchSavingChunks(std::string_view line, std::string& name) {
  constexpr std::string_view w = "saving chunks for level '";
  constexpr std::string_view prefix = "serverlevel[";
  auto run = [&](size_t from) {
    size_t end = from;
    while (end < line.size() && line[end] != '\'' && line[end] != ']') ++end;
    return end - from;
  };
  for (size_t at = findFold(line, w); at != std::string_view::npos; at = findFold(line, w, at + 1)) {
    size_t from = at + w.size();
    if (startsWithFold(line, from, prefix) && run(from + prefix.size()) > 0) from += prefix.size();
    if (const size_t len = run(from); len > 0) {
      name.assign(line.substr(from, len));
      return true;
    }
  }
  return false;
}

bool isWorldEnterLine(std::string_view line, const LineWords& words) {
  if (hasWorldStartPhrase(line, words)) return true;
  const auto& p = patterns();
  return words.May("advancements") && RE2::PartialMatch(line, p.advancements) &&
         RE2::PartialMatch(line, p.serverThread);
}

// TrimSpaceView, with the ASCII blanks the log's lines end in (a "\r" too)
// taken off first without decoding every character.
std::string_view trimLine(std::string_view s) {
  s = strings::Trim(s, " \t\n\v\f\r");
  if (!s.empty() && (static_cast<unsigned char>(s.front()) >= 0x80 || static_cast<unsigned char>(s.back()) >= 0x80)) {
    return TrimSpaceView(s);
  }
  return s;
}

struct Slot {
  std::mutex mu;
  std::vector<Segment> segments;
};

Slot& slot() {
  static Slot* s = new Slot;
  return *s;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

WallTime mtimeOf(const struct stat& st) {
  return WallTime(std::chrono::duration_cast<WallClock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                   std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

std::int64_t wholeSeconds(WallTime from, WallTime to) {
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

}  // namespace

// The read side of the log: the offset reached and the partial line after
// it live on between scans.
class Recorder::Tail {
 public:
  explicit Tail(std::string path) : path_(std::move(path)) {
    // What the log held before this run is not this run's.
    struct stat st{};
    if (::stat(path_.c_str(), &st) == 0) offset_ = st.st_size;
    carry_.reserve(kCarryStart);
  }

  template <class F>
  void scan(F&& onLine) {
    Fd f{::open(path_.c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat st{};
    if (f.fd < 0 || ::fstat(f.fd, &st) != 0) return;
    if (st.st_size < offset_) {
      // The game replaced or truncated its log.
      offset_ = 0;
      carry_.clear();
    }
    if (st.st_size == offset_) return;
    size_t want = static_cast<size_t>(std::min<off_t>(st.st_size - offset_, kMaxScanBytes));
    size_t old = carry_.size();
    size_t got = 0;
    // Read straight into the carried buffer's new room, which is not
    // filled with zeros first.
    carry_.resize_and_overwrite(old + want, [&](char* p, size_t) {
      while (got < want) {
        ssize_t n = ::pread(f.fd, p + old + got, want - got, offset_ + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      return old + got;
    });
    offset_ += static_cast<off_t>(got);

    std::string_view buf = carry_;
    size_t start = 0;
    // The carried part holds no line end: look only at what is new.
    for (size_t nl = buf.find('\n', old); nl != std::string_view::npos; nl = buf.find('\n', start)) {
      onLine(trimLine(buf.substr(start, nl - start)));
      start = nl + 1;
    }
    carry_.erase(0, start);
  }

 private:
  std::string path_;
  off_t offset_ = 0;
  std::string carry_;
};

Recorder::Recorder(std::string gameDir, const RecorderOptions& opts)
    : clock_(opts.clock ? *opts.clock : SystemClock()),
      timings_(opts.timings),
      gameDir_(std::move(gameDir)),
      started_(clock_.Now()) {}

Recorder::~Recorder() {
  cancel_();
  if (done_.joinable()) done_.join();
}

std::unique_ptr<Recorder> StartRecorder(const Context& ctx, std::string_view gameDir, const RecorderOptions& opts) {
  std::unique_ptr<Recorder> r(new Recorder(TrimSpace(gameDir), opts));
  auto [tailCtx, cancel] = WithCancel(ctx);
  r->cancel_ = cancel;
  auto tail = std::make_unique<Recorder::Tail>(JoinPath({r->gameDir_, "logs", "latest.log"}));
  r->done_ = std::jthread([rec = r.get(), tailCtx, tail = std::move(tail)]() mutable {
    rec->tailLoop(tailCtx, std::move(tail));
  });
  return r;
}

void Recorder::tailLoop(const Context& ctx, std::unique_ptr<Tail> tail) {
  auto onLine = [this](std::string_view line) { handleLine(line); };
  for (;;) {
    bool ended = !clock_.Sleep(ctx, timings_.scanPeriod) || ctx.Done();
    // After cancellation one last scan picks up what the game wrote last.
    tail->scan(onLine);
    if (ended) return;
  }
}

void Recorder::openLocked(std::string_view kind, std::string_view key, WallTime t) {
  current_ = Segment{std::string(kind), std::string(key), std::string(key), 0, {}};
  curStart_ = t;
}

void Recorder::closeCurrentLocked(WallTime t) {
  if (!current_) return;
  current_->Seconds = wholeSeconds(curStart_, t);
  current_->EndedAt = t;
  if (current_->Seconds >= std::chrono::duration_cast<std::chrono::seconds>(timings_.minSegment).count()) {
    segments_.push_back(std::move(*current_));
  }
  current_.reset();
}

void Recorder::handleLine(std::string_view line) {
  if (line.empty()) return;
  const LineWords words(line);
  if (!words.MayAny() || strings::Contains(line, "[CHAT]")) return;
  const auto& p = patterns();
  WallTime now = clock_.Now();
  std::lock_guard lk(mu_);
  auto isOpen = [this](std::string_view kind) { return current_ && current_->Kind == kind; };
  auto setWorldName = [this](std::string name) {
    current_->Name = name;
    current_->Key = std::move(name);
  };

  std::string a, b;
  const bool ascii = words.ASCII();
  if (words.May("connecting to") && (ascii ? matchConnect(line, a, b) : RE2::PartialMatch(line, p.connect, &a, &b))) {
    std::string host = TrimSpace(a);
    if (detail::isLocalHost(host)) return closeCurrentLocked(now);
    std::string key = host + ":" + TrimSpace(b);
    if (isOpen(kServer) && strings::EqualFold(current_->Key, key)) return;
    closeCurrentLocked(now);
    return openLocked(kServer, key, now);
  }
  if (words.May("preparing level ") && (ascii ? matchPreparingLevel(line, a) : RE2::PartialMatch(line, p.preparingLevel, &a))) {
    std::string name = TrimSpace(a);
    if (isOpen(kWorld)) {
      if (current_->Name.empty()) setWorldName(std::move(name));
    } else if (!name.empty()) {
      closeCurrentLocked(now);
      openLocked(kWorld, name, now);
    }
    return;
  }
  if (isWorldEnterLine(line, words)) {
    if (isOpen(kWorld)) return;
    closeCurrentLocked(now);
    return openLocked(kWorld, "", now);
  }
  if (words.May("saving chunks for level '") && (ascii ? matchSavingChunks(line, a) : RE2::PartialMatch(line, p.savingChunks, &a))) {
    std::string name = TrimSpace(a);
    if (!name.empty() && isOpen(kWorld) && current_->Name.empty()) setWorldName(std::move(name));
    return;
  }
  // On a plain ASCII line the word is the whole pattern.
  if (words.May("stopping singleplayer server") && (ascii || RE2::PartialMatch(line, p.singleplayerStop))) {
    if (isOpen(kWorld)) closeCurrentLocked(now);
    return;
  }
  if ((words.May("disconnect") || words.May("lost connection")) && RE2::PartialMatch(line, p.disconnect)) {
    if (isOpen(kServer)) closeCurrentLocked(now);
  }
}

void Recorder::Finish() {
  std::lock_guard finishing(finishMu_);
  cancel_();
  // The tail task's last scan is handled before the run is closed.
  if (done_.joinable()) done_.join();
  std::vector<Segment> segments;
  std::string gameDir;
  WallTime started, now;
  {
    std::lock_guard lk(mu_);
    if (finished_) return;
    finished_ = true;
    now = clock_.Now();
    closeCurrentLocked(now);
    segments = segments_;
    gameDir = gameDir_;
    started = started_;
  }
  segments = detail::resolveWorldNames(std::move(segments), gameDir, started, timings_.touchSlack);
  if (segments.empty()) {
    std::string world = detail::latestTouchedWorld(gameDir, started, timings_.touchSlack);
    std::int64_t run = wholeSeconds(started, now);
    if (!world.empty() && run >= std::chrono::duration_cast<std::chrono::seconds>(timings_.minSegment).count()) {
      segments.push_back(Segment{std::string(kWorld), world, world, run, now});
    }
  }
  std::lock_guard lk(slot().mu);
  slot().segments = std::move(segments);
}

std::vector<Segment> Consume() {
  std::lock_guard lk(slot().mu);
  return std::exchange(slot().segments, {});
}

namespace detail {

bool isLocalHost(std::string_view host) {
  std::string h = strings::ToLower(TrimSpaceView(host));
  return h == "127.0.0.1" || h == "localhost" || h == "::1" || h == "0.0.0.0";
}

bool isWorldEnterLine(std::string_view line) { return playtargets::isWorldEnterLine(line, LineWords(line)); }

std::vector<std::string> ruleCaptures(std::string_view line, bool byPatterns) {
  const auto& p = playtargets::patterns();
  std::string a, b;
  std::vector<std::string> out;
  auto put = [&](bool ok, std::initializer_list<std::string*> got) {
    for (auto* g : got) out.push_back(ok ? *g : "-");
  };
  put(byPatterns ? RE2::PartialMatch(line, p.connect, &a, &b) : matchConnect(line, a, b), {&a, &b});
  put(byPatterns ? RE2::PartialMatch(line, p.preparingLevel, &a) : matchPreparingLevel(line, a), {&a});
  put(byPatterns ? RE2::PartialMatch(line, p.savingChunks, &a) : matchSavingChunks(line, a), {&a});
  return out;
}

std::vector<Segment> resolveWorldNames(std::vector<Segment> segments, std::string_view gameDir, WallTime started,
                                       Duration touchSlack) {
  auto unnamedWorld = [](const Segment& s) { return s.Kind == kWorld && TrimSpaceView(s.Name).empty(); };
  if (std::any_of(segments.begin(), segments.end(), unnamedWorld)) {
    if (std::string name = latestTouchedWorld(gameDir, started, touchSlack); !name.empty()) {
      for (auto& s : segments) {
        if (unnamedWorld(s)) s.Name = s.Key = name;
      }
    }
  }
  std::erase_if(segments, unnamedWorld);
  for (auto& s : segments) {
    if (TrimSpaceView(s.Key).empty()) s.Key = s.Name;
  }
  return segments;
}

std::string latestTouchedWorld(std::string_view gameDir, WallTime start, Duration touchSlack) {
  if (TrimSpaceView(gameDir).empty()) return "";
  auto folders = ListDirs(JoinPath({gameDir, "saves"}));
  if (!folders) return "";

  const WallTime threshold = start - std::chrono::duration_cast<WallClock::duration>(touchSlack);
  std::optional<WallTime> best;
  std::string bestName;
  for (const auto& folder : *folders) {
    std::string levelDat = JoinPath({folder, "level.dat"});
    struct stat st{};
    if (::stat(levelDat.c_str(), &st) != 0) continue;
    WallTime touched = mtimeOf(st);
    if (::stat(JoinPath({folder, "session.lock"}).c_str(), &st) == 0) touched = std::max(touched, mtimeOf(st));
    if (touched < threshold || (best && touched <= *best)) continue;
    best = touched;
    bestName = levelDatName(levelDat);
    if (bestName.empty()) bestName = std::filesystem::path(folder).filename().string();
  }
  return bestName;
}

std::string levelDatName(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return "";
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return "";
  std::string out(kMaxLevelDatBytes, '\0');
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  char in[64 << 10];
  bool failed = false;
  while (zs.avail_out > 0 && !failed) {
    ssize_t n = ::read(f.fd, in, sizeof in);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    zs.next_in = reinterpret_cast<Bytef*>(in);
    zs.avail_in = static_cast<uInt>(n);
    while (zs.avail_in > 0 && zs.avail_out > 0) {
      int rc = inflate(&zs, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        // Concatenated gzip members read as one stream.
        if (inflateReset(&zs) != Z_OK) failed = true;
        if (failed) break;
        continue;
      }
      if (rc != Z_OK) {
        failed = true;
        break;
      }
    }
  }
  out.erase(static_cast<size_t>(reinterpret_cast<char*>(zs.next_out) - out.data()));
  inflateEnd(&zs);

  static constexpr std::string_view kTag("\x08\x00\x09LevelName", 12);
  size_t at = out.find(kTag);
  if (at == std::string::npos) return "";
  std::string_view rest = std::string_view(out).substr(at + kTag.size());
  if (rest.size() < 2) return "";
  size_t len = static_cast<unsigned char>(rest[0]) << 8 | static_cast<unsigned char>(rest[1]);
  if (len == 0 || rest.size() - 2 < len) return "";
  return TrimSpace(rest.substr(2, len));
}

}  // namespace detail

}  // namespace kx::mine::playtargets
