#include "backend/mine/versionutil/versionutil.h"

#include <charconv>

#include "core/strings.h"

namespace kx::mine::versionutil {
namespace {

// Go's strconv.ParseInt(s, 10, 64): optional sign, then digits only.
bool parseInt64(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (v > limit) return false;
  out = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

}  // namespace

ParsedReleaseID ParseReleaseID(std::string_view raw) {
  std::string id = strings::TrimSpace(raw);
  if (id.empty()) return {};
  std::string base = strings::TrimSpace(std::string_view(id).substr(0, id.find('-')));
  if (base.empty()) return {};
  std::vector<std::int64_t> nums;
  size_t start = 0;
  for (;;) {
    size_t dot = base.find('.', start);
    std::string part = strings::TrimSpace(std::string_view(base).substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    std::int64_t n = 0;
    if (!parseInt64(part, n)) return {};
    nums.push_back(n);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (nums.size() < 2) return {};
  ParsedReleaseID r;
  r.parsed = true;
  r.id.Base = base;
  r.id.Major = nums[0];
  r.id.Minor = nums[1];
  r.id.Patch = nums.size() > 2 ? nums[2] : 0;
  r.id.PartCount = static_cast<int>(nums.size());
  r.id.Legacy = r.id.Major == 1;
  r.id.NewScheme = r.id.Major >= 25;
  return r;
}

bool LooksLikeReleaseID(std::string_view id) { return ParseReleaseID(id).parsed; }

std::string BaseReleaseID(std::string_view id) {
  auto r = ParseReleaseID(id);
  return r.parsed ? r.id.Base : std::string();
}

bool SupportsQuickPlay(std::string_view id) {
  auto r = ParseReleaseID(id);
  if (!r.parsed) return false;
  if (r.id.Legacy) return r.id.Minor >= 20;
  return r.id.Major > 1;
}

int InferJavaMajor(std::string_view id) {
  auto r = ParseReleaseID(id);
  if (!r.parsed) return 0;
  if (r.id.Legacy) {
    if (r.id.Minor <= 16) return 8;
    if (r.id.Minor == 17) return 16;
    // The game has needed Java 21 since 1.20.5; a file of that range that
    // names no major would otherwise get a runtime it cannot start on.
    if (r.id.Minor < 20 || (r.id.Minor == 20 && r.id.Patch < 5)) return 17;
    if (r.id.Minor <= 25) return 21;
    return 25;
  }
  if (r.id.NewScheme) return 25;
  return 0;
}

std::vector<std::string> CandidateIDs(std::string_view raw) {
  std::string id = strings::TrimSpace(raw);
  if (id.empty()) return {};
  std::vector<std::string> list{id};
  auto r = ParseReleaseID(id);
  if (r.parsed) {
    const std::string& base = r.id.Base;
    if (base != id) list.push_back(base);
    if (r.id.NewScheme) {
      std::string classic = "1." + base;
      if (classic != id) list.push_back(classic);
    } else if (r.id.Legacy && r.id.Minor >= 25 && r.id.PartCount >= 3) {
      std::string modern = base.starts_with("1.") ? base.substr(2) : base;
      if (modern != id) list.push_back(modern);
    }
  }
  std::vector<std::string> out;
  for (auto& c : list) {
    std::string t = strings::TrimSpace(c);
    if (t.empty()) continue;
    bool seen = false;
    for (auto& o : out) seen = seen || o == t;
    if (!seen) out.push_back(t);
  }
  return out;
}

}  // namespace kx::mine::versionutil
