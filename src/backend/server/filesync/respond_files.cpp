// The host's files answer: only files the pack's own record lists, and
// never personal, launcher-internal or runtime files, ever leave this
// machine, whatever a peer asks for.
#include "backend/server/filesync/transfer.h"

#include <algorithm>

#include "core/goformat.h"
#include "core/paths.h"
#include "core/strings.h"

namespace kx::server::filesync {

using strings::TrimSpace;

namespace {

// Backslashes become slashes first, so the checks below need to know only one separator.
std::string slashed(std::string_view path) {
  std::string p = TrimSpace(path);
  std::ranges::replace(p, '\\', '/');
  return p;
}

std::string_view lastElement(std::string_view key) {
  const auto slash = key.rfind('/');
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

}  // namespace

// Lower case and a cleaned path make different spellings compare equal: "Mods\A.jar" and
// "mods/a.jar" share one key.
std::string servePathKey(std::string_view path) { return strings::ToLower(CleanPath(slashed(path))); }

// An empty result means that the path may be served; otherwise the text is the reason for the log.
std::string unservableReason(std::string_view path) {
  const std::string p = slashed(path);
  if (p.empty()) return "empty path";
  // The colon is refused anywhere in the path, which covers drive forms such as "C:/x".
  if (p.starts_with('/') || strings::Contains(p, ":")) return "absolute path";
  if (strings::Contains(p, "..")) return "path contains ..";
  const std::string key = servePathKey(p);
  const std::string_view base = lastElement(key);
  std::string_view rest = key;
  // One leading "vanilla/" is taken off, so "vanilla/logs/latest.log" is judged like
  // "logs/latest.log".
  if (rest.starts_with("vanilla/")) rest.remove_prefix(std::string_view("vanilla/").size());
  if (model::IsPersonalRuntimePath(rest)) return "personal runtime file";
  if (base.ends_with(".args")) return "launch arguments file";
  for (std::string_view dir : {"versions", "logs", "crash-reports"}) {
    // The next character must be a slash: "logs" and "logs/a.txt" match, "logs2/a.txt" does not.
    if (rest == dir || (rest.starts_with(dir) && rest.size() > dir.size() && rest[dir.size()] == '/'))
      return "launcher runtime folder";
  }
  if (base.starts_with(".kestrova") || base.starts_with("meta.vekta") || base.starts_with("meta-updated-") ||
      base == "meta.recovery.json")
    return "launcher internal file";
  return "";
}

std::map<std::string, std::string> servableManifestPaths(const model::Modpack& rec) {
  std::map<std::string, std::string> out;
  auto add = [&out](std::string_view raw) {
    const std::string p = slashed(raw);
    if (!unservableReason(p).empty()) return;
    // When two entries share a key, the first spelling is kept.
    out.try_emplace(servePathKey(p), p);
  };
  for (const auto& f : rec.Files) {
    if (!isAutoIncludedConfigEntry(f)) add(f.Path);
  }
  for (const auto& c : rec.Configs) add(c.Path);
  for (const auto& w : rec.Worlds) add(w.Path);
  for (const auto& o : rec.Overrides) {
    if (!overrideFromArtifact(o)) add(model::OverridePath(o));
  }
  return out;
}

ServableFiles servableFiles(const std::vector<FileDescriptor>& requested, const model::Modpack& rec) {
  const auto manifest = servableManifestPaths(rec);
  ServableFiles out;
  std::set<std::string> accepted;
  for (const auto& f : requested) {
    std::string reason = unservableReason(f.path);
    const std::string key = servePathKey(f.path);
    const auto hit = manifest.find(key);
    if (reason.empty() && hit == manifest.end()) reason = "not in pack manifest";
    // A path is marked as accepted only after it passed the other checks, so "duplicate" always
    // refers to a file already in the answer.
    if (reason.empty() && !accepted.insert(key).second) reason = "duplicate";
    if (!reason.empty()) {
      out.Dropped.push_back(Sprintf("%q: %s", f.path, reason));
      continue;
    }
    // The path sent back is the record's own spelling, not the one the peer wrote.
    out.Files.push_back({hit->second, f.size, f.sha256});
  }
  return out;
}

}  // namespace kx::server::filesync
