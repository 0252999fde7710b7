/*
 * Finds a mod's version by trying the metadata files of the different loaders inside its jar, one
 * after the other. Candidates pass through sanitizeModVersion, which turns unusable text into "",
 * and "" sends the search on to the next source. Guessing from the file name is a separate entry
 * point that the jar search does not call, and loader versions are cleaned from their text alone.
 * Unreadable archives, broken JSON and absent fields are not reported as errors; they all end as
 * "".
 */
#include "backend/mine/modload/versions.h"

#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "core/json.h"
#include "core/strings.h"
#include "platform/archive/zip.h"

namespace kx::mine::modload {

namespace {

// (?m) lets ^ match at every line start, and only blanks may precede the key, so a line such as
// modVersion="1.2" is not taken. The value must be in double quotes.
const RE2& modsTomlVersionLine() {
  static const RE2 re(R"re((?m)^\s*version\s*=\s*"([^"]+)")re");
  return re;
}
// At least one dot is required: "1.2" and "v0.5.3+build" match, a bare "12" does not.
const RE2& versionLike() {
  static const RE2 re(R"(^v?\d+(\.\d+)+[\w.+-]*$)");
  return re;
}
// Digits and dots only, so "1.20.1b" is not taken for a game version.
const RE2& gameVersionLike() {
  static const RE2 re(R"(^\d+(\.\d+)+$)");
  return re;
}

// The first entry of exactly this name, when it is within the limit; the
// declared size may lie, so one byte past the limit is read to tell.
std::optional<std::string> readJarEntry(const archive::ZipReader& jar, const char* name) {
  std::int64_t idx = jar.Locate(name);
  if (idx < 0) return std::nullopt;
  auto st = jar.Stat(idx);
  if (!st || st->size > static_cast<std::uint64_t>(kJarEntryLimit)) return std::nullopt;
  auto body = jar.Read(idx, kJarEntryLimit + 1);
  if (!body || static_cast<std::int64_t>(body->size()) > kJarEntryLimit) return std::nullopt;
  return std::move(*body);
}

// The string at obj[key] of a JSON object, "" otherwise.
std::string stringAt(const json::Value& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Parses with exceptions off: broken input gives a discarded value, which is neither object nor
// array, so the callers' type checks turn it into "".
json::Value parseLoose(std::string_view bytes) {
  return json::Value::parse(bytes.begin(), bytes.end(), nullptr, false);
}

}  // namespace

// "${" counts anywhere, as in "1.0-${rev}", while the brace-less forms must make up the whole
// text.
bool IsBuildPlaceholder(std::string_view v) {
  std::string_view t = strings::TrimSpaceView(v);
  if (strings::Contains(t, "${")) return true;
  // Gradle's "$version" without braces and Ant's "@VERSION@" are left in
  // when a build skips its resource expansion.
  static const RE2 bare(R"(\$[A-Za-z_][A-Za-z0-9_.]*|@[A-Za-z_][A-Za-z0-9_.]*@)");
  return RE2::FullMatch(t, bare);
}

std::string sanitizeModVersion(std::string_view v) {
  std::string t = strings::TrimSpace(v);
  if (t.empty() || IsBuildPlaceholder(t) || t.size() > 64) return "";
  return t;
}

std::string modsTomlVersion(std::string_view text) {
  size_t at = text.find("[[mods]]");
  if (at == std::string_view::npos) return "";
  std::string_view section = text.substr(at + 8);
  // The section ends at the next line that starts with "[", so the version of a later table, such
  // as a dependency, is not mistaken for the mod's own.
  if (size_t next = section.find("\n["); next != std::string_view::npos) section = section.substr(0, next);
  std::string v;
  if (!RE2::PartialMatch(section, modsTomlVersionLine(), &v)) return "";
  return strings::TrimSpace(v);
}

std::string manifestImplementationVersion(std::string_view text) {
  for (const auto& raw : strings::Split(text, "\n")) {
    // Manifest lines may end in CR LF; splitting at LF leaves the CR behind.
    std::string_view line = strings::TrimRight(raw, "\r");
    if (line.starts_with("Implementation-Version:")) {
      return strings::TrimSpace(line.substr(std::string_view("Implementation-Version:").size()));
    }
  }
  return "";
}

// Takes either a bare array of mods or an object holding it under "modList", and reads the first
// mod only. list points into v and is set only for a non-empty array, so index 0 exists.
std::string mcmodInfoVersion(std::string_view bytes) {
  json::Value v = parseLoose(bytes);
  const json::Value* list = nullptr;
  if (v.is_array() && !v.empty()) {
    list = &v;
  } else if (v.is_object()) {
    auto it = v.find("modList");
    if (it != v.end() && it->is_array() && !it->empty()) list = &*it;
  }
  if (!list) return "";
  return stringAt((*list)[0], "version");
}

std::string ModVersionFromJarFile(const std::string& path) {
  auto opened = archive::ZipReader::Open(path);
  if (!opened) return "";
  const archive::ZipReader& jar = *opened;
  if (auto b = readJarEntry(jar, "fabric.mod.json")) {
    if (auto v = sanitizeModVersion(stringAt(parseLoose(*b), "version")); !v.empty()) return v;
  }
  if (auto b = readJarEntry(jar, "quilt.mod.json")) {
    json::Value q = parseLoose(*b);
    if (q.is_object() && q.contains("quilt_loader")) {
      if (auto v = sanitizeModVersion(stringAt(q["quilt_loader"], "version")); !v.empty()) return v;
    }
  }
  for (const char* name : {"META-INF/neoforge.mods.toml", "META-INF/mods.toml"}) {
    auto b = readJarEntry(jar, name);
    if (!b) continue;
    std::string v = modsTomlVersion(*b);
    // Forge builds often leave "${file.jarVersion}" here and keep the real number in the manifest.
    // This test must precede sanitizeModVersion, which would blank the placeholder and lose the
    // hint.
    if (strings::Contains(v, "${")) {
      auto mf = readJarEntry(jar, "META-INF/MANIFEST.MF");
      v = mf ? manifestImplementationVersion(*mf) : "";
    }
    if (auto s = sanitizeModVersion(v); !s.empty()) return s;
  }
  if (auto b = readJarEntry(jar, "mcmod.info")) {
    if (auto v = sanitizeModVersion(mcmodInfoVersion(*b)); !v.empty()) return v;
  }
  return "";
}

std::string modVersionFromFileName(std::string_view fileName, std::string_view gameVersion) {
  std::string_view name = strings::TrimSuffix(fileName, ".disabled");
  // The extension has to go first: versionLike allows trailing letters and dots, so "0.5.3.jar"
  // would pass as a version.
  if (size_t dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  const std::string g = strings::ToLower(strings::TrimSpace(gameVersion));
  std::vector<std::string> tokens;
  std::string cur;
  for (char c : name) {
    if (c == '-' || c == '_' || c == ' ') {
      if (!cur.empty()) tokens.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) tokens.push_back(std::move(cur));

  static constexpr std::string_view kLoaderWords[] = {"forge",  "quilt",    "client",   "fabric",
                                                      "server", "neoforge", "universal"};
  std::string candidate;
  for (const auto& tok : tokens) {
    const std::string t = strings::TrimSpace(tok);
    const std::string l = strings::ToLower(t);
    if (l.empty() || std::find(std::begin(kLoaderWords), std::end(kLoaderWords), l) != std::end(kLoaderWords)) continue;
    const std::string c(strings::TrimPrefix(l, "mc"));
    // The added dot compares whole components: for game 1.20.1 the token 1.20 is skipped as its
    // prefix, but 1.2 is not.
    if (!g.empty() && RE2::FullMatch(c, gameVersionLike()) &&
        (c == g || g.starts_with(c + ".") || c.starts_with(g + "."))) {
      continue;
    }
    // No break here: a later match replaces an earlier one, so the last token wins.
    if (RE2::FullMatch(t, versionLike())) candidate = std::string(strings::TrimPrefix(t, "v"));
  }
  return sanitizeModVersion(candidate);
}

namespace {

// s cut before the first occurrence of marker, trimmed; s itself when the
// marker does not occur. The markers are ASCII, so folding only ASCII keeps
// offsets in the folded text valid in s.
std::string cutAt(std::string s, std::string_view marker, bool ignoreCase) {
  std::string hay = ignoreCase ? strings::ASCIIToLower(s) : s;
  size_t at = hay.find(marker);
  if (at == std::string::npos) return s;
  return strings::TrimSpace(std::string_view(s).substr(0, at));
}

}  // namespace

// "forge 47.2.0 sha1:ab" is cut at "sha1" to "forge 47.2.0", and the first word with a digit,
// "47.2.0", is returned. A single word comes back even without a digit, and text that starts with
// a marker gives "".
std::string NormalizeModloaderVersion(std::string_view raw) {
  std::string s = strings::TrimSpace(raw);
  if (s.empty()) return "";
  // An object without a usable version is left as it is and goes through the cuts below.
  if (s.front() == '{' && s.back() == '}') {
    if (auto v = strings::TrimSpace(stringAt(parseLoose(s), "version")); !v.empty()) s = v;
  }
  for (std::string_view m : {"https://", "http://", "sha256", "sha1", "md5", "url=", "size="}) s = cutAt(s, m, true);
  for (std::string_view m : {"|", "(", "[", ";", ","}) s = cutAt(s, m, false);
  auto fields = strings::Fields(s);
  if (fields.size() >= 2) {
    for (const auto& f : fields) {
      if (f.find_first_of("0123456789") != std::string::npos) return strings::TrimSpace(f);
    }
  }
  return strings::TrimSpace(s);
}

}  // namespace kx::mine::modload
