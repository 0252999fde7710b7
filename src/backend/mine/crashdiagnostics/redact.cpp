#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "backend/mine/crashdiagnostics/service.h"
#include "core/strings.h"

namespace kx::mine::crashdiagnostics {

using strings::ASCIIToLower;
using strings::Contains;
using strings::TrimSpaceView;

namespace {

struct Rule {
  Rule(const char* pattern, std::string_view w) : re(pattern), with(w) {}
  RE2 re;
  std::string_view with;
};

// Every secret the rules below can match contains one of these words, so a
// line without any (nearly every line of game output) skips the rules.
const RE2& trigger() {
  static const RE2 re("(?i)token|uuid|session|bearer|password|cookie");
  return re;
}

const std::vector<std::unique_ptr<Rule>>& rules() {
  static const auto all = [] {
    std::vector<std::unique_ptr<Rule>> v;
    auto add = [&](const char* pattern, std::string_view with) { v.push_back(std::make_unique<Rule>(pattern, with)); };
    add(R"((?i)(--accessToken\s+\S+))", "--accessToken [REDACTED]");
    add(R"((?i)(--uuid\s+\S+))", "--uuid [REDACTED]");
    add(R"((?i)(--session\s+\S+))", "--session [REDACTED]");
    add(R"((?i)(-Dminecraft\.(?:access|session)\.token=\S+))", "-Dminecraft.access.token=[REDACTED]");
    add(R"((?i)(Bearer\s+[A-Za-z0-9\-._~+/]+=*))", "Bearer [REDACTED]");
    add(R"((?i)((?:access[_-]?token|refresh[_-]?token|session[_-]?id|client[_-]?token|auth[_-]?token|password|cookie)\s*[:=]\s*)(\S+))",
        "\\1[REDACTED]");
    return v;
  }();
  return all;
}

}  // namespace

namespace {

constexpr std::string_view kSecretWords[] = {"token", "uuid", "session", "bearer", "password", "cookie"};

// For each byte that may open a secret word or a folding character, and
// each byte that may follow, the words (bits 0-5) or the folding
// characters (bit 6) they begin: a position is looked at only where both
// fit, which nearly no position of ordinary text does.
struct SecretStarts {
  std::array<std::uint8_t, 256> first{}, second{};
  constexpr SecretStarts() {
    for (size_t w = 0; w < std::size(kSecretWords); ++w) {
      const auto bit = static_cast<std::uint8_t>(1u << w);
      for (size_t k = 0; k < 2; ++k) {
        const auto c = static_cast<unsigned char>(kSecretWords[w][k]);
        auto& t = k == 0 ? first : second;
        t[c] |= bit;
        t[c & ~0x20] |= bit;
      }
    }
    // The Kelvin sign (E2 84 AA) and the long s (C5 BF).
    first[0xe2] |= 0x40;
    second[0x84] |= 0x40;
    first[0xc5] |= 0x40;
    second[0xbf] |= 0x40;
  }
};
constexpr SecretStarts kSecretStarts{};

}  // namespace

// Whether text holds one of the trigger's words in some ASCII case, or a
// character outside ASCII that case folding maps onto one of their letters
// (the Kelvin sign for k, the long s for s): a text without either cannot
// match the trigger, and nearly every line of game output is let go here,
// in one pass and without a copy, before any pattern runs.
bool mayHoldSecretWord(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i + 1 < n; ++i) {
    std::uint8_t bits = kSecretStarts.first[p[i]] & kSecretStarts.second[p[i + 1]];
    if (!bits) continue;
    if (bits & 0x40) {
      if ((p[i] == 0xc5 && p[i + 1] == 0xbf) || (p[i] == 0xe2 && p[i + 1] == 0x84 && i + 2 < n && p[i + 2] == 0xaa))
        return true;
      bits &= 0x3f;
    }
    while (bits) {
      const auto& w = kSecretWords[__builtin_ctz(bits)];
      bits &= static_cast<std::uint8_t>(bits - 1);
      if (n - i < w.size()) continue;
      size_t k = 2;
      while (k < w.size() && (p[i + k] | 0x20) == static_cast<unsigned char>(w[k])) ++k;
      if (k == w.size()) return true;
    }
  }
  return false;
}

bool mayHoldValue(std::string_view text, const std::vector<std::string>& values) {
  return std::any_of(values.begin(), values.end(), [&](const std::string& v) { return text.find(v) != std::string_view::npos; });
}

std::string maskLine(std::string_view line) {
  if (!mayHoldSecretWord(line) || !RE2::PartialMatch(line, trigger())) return std::string(line);
  std::string out(line);
  for (const auto& r : rules()) RE2::GlobalReplace(&out, r->re, r->with);
  return out;
}

std::string RedactSensitiveData(std::string_view text) {
  auto t = TrimSpaceView(text);
  if (t.empty()) return {};
  return maskLine(t);
}

std::vector<std::string> LaunchSecrets(const SessionInfo& info) {
  constexpr size_t kShortest = 8;
  std::vector<std::string> out;
  auto keep = [&](std::string_view v) {
    auto t = TrimSpaceView(v);
    if (t.size() >= kShortest && std::find(out.begin(), out.end(), t) == out.end()) out.emplace_back(t);
  };
  for (const auto* args : {&info.JVMArgs, &info.GameArgs}) {
    for (size_t i = 0; i < args->size(); ++i) {
      const auto lower = ASCIIToLower(TrimSpaceView((*args)[i]));
      if ((lower == "--accesstoken" || lower == "--session" || lower == "--clienttoken") && i + 1 < args->size())
        keep((*args)[i + 1]);
      else if (lower.starts_with("-d") && Contains(lower, "token="))
        keep(std::string_view((*args)[i]).substr((*args)[i].find('=') + 1));
    }
  }
  for (const auto& s : info.Secrets) keep(s);
  return out;
}

std::string MaskValues(std::string text, const std::vector<std::string>& values) {
  for (const auto& v : values) {
    for (size_t at = text.find(v); at != std::string::npos; at = text.find(v, at + 10))
      text.replace(at, v.size(), "[REDACTED]");
  }
  return text;
}

std::string MaskLaunchLine(std::string_view line, const std::vector<std::string>& values) {
  return MaskValues(maskLine(line), values);
}

std::vector<std::string> RedactArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    auto lower = ASCIIToLower(TrimSpaceView(args[i]));
    if (lower == "--uuid" || lower == "--token" || lower == "--session" || lower == "--accesstoken") {
      out.push_back(args[i]);
      if (i + 1 < args.size()) {
        out.push_back("[REDACTED]");
        ++i;
      }
    } else if (lower.starts_with("-dminecraft.") && Contains(lower, "token=")) {
      out.push_back(args[i].substr(0, args[i].find('=')) + "=[REDACTED]");
    } else {
      out.push_back(RedactSensitiveData(args[i]));
    }
  }
  return out;
}

}  // namespace kx::mine::crashdiagnostics
