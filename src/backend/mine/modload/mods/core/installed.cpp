#include "backend/mine/modload/mods/core/installed.h"

#include "backend/mine/modload/mods/core/compat.h"
#include "core/goformat.h"
#include "core/paths.h"
#include "core/strings.h"

namespace kx::mine::modload::mods {

namespace {

std::string lowerTrim(std::string_view s) { return strings::ToLower(strings::TrimSpaceView(s)); }

// The ByName key of a file name, falling back to the target's last element.
std::string nameKey(std::string_view fileName, std::string_view targetPath) {
  std::string k = lowerTrim(fileName);
  std::string t = strings::TrimSpace(targetPath);
  if (k.empty() && !t.empty()) k = strings::ToLower(lastElement(t));
  return k;
}

template <class M>
const typename M::mapped_type* lookup(const M& m, const std::string& key) {
  if (key.empty()) return nullptr;
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace

std::string lastElement(std::string_view p) {
  auto slash = p.find_last_of('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

InstalledIndex BuildInstalledIndex(const model::Modpack* pack) {
  InstalledIndex idx;
  if (!pack) return idx;
  for (const auto& f : pack->Files) {
    std::string path = strings::TrimSpace(f.Path);
    if (!path.empty()) idx.ByPath[path] = f;
    std::string sha = lowerTrim(f.SHA256);
    if (!sha.empty()) idx.BySHA256[sha] = f;
    std::string name = lowerTrim(f.Name);
    if (name.empty() && !path.empty()) name = strings::ToLower(lastElement(path));
    if (!name.empty()) idx.ByName[name].push_back(f);
    std::string pid = lowerTrim(f.ProjectID);
    if (!pid.empty()) {
      std::string src = lowerTrim(f.Source);
      if (src.empty()) src = "local";
      idx.ByProject[src + ":" + pid] = f;
    }
  }
  for (const auto& w : pack->Worlds) {
    std::string path = strings::TrimSpace(w.Path);
    if (!path.empty()) idx.WorldsByPath[path] = w;
  }
  return idx;
}

const model::File* FindInstalledByProject(const InstalledIndex& idx, std::string_view source,
                                          std::string_view projectID) {
  std::string src = lowerTrim(source), pid = lowerTrim(projectID);
  if (src.empty() || pid.empty()) return nullptr;
  return lookup(idx.ByProject, src + ":" + pid);
}

const model::File* FindInstalledFile(const InstalledIndex& idx, std::string_view sha256,
                                     std::string_view targetPath, std::string_view fileName) {
  if (auto* f = lookup(idx.BySHA256, lowerTrim(sha256))) return f;
  if (auto* f = lookup(idx.ByPath, strings::TrimSpace(targetPath))) return f;
  if (auto* list = lookup(idx.ByName, nameKey(fileName, targetPath)); list && !list->empty()) return &list->front();
  return nullptr;
}

std::pair<bool, std::string> ComputeInstalledState(const InstalledIndex& idx, bool compatible,
                                                   std::string_view sha256, std::string_view targetPath,
                                                   std::string_view fileName) {
  std::string sha = lowerTrim(sha256);
  std::string target = strings::TrimSpace(targetPath);
  if (lookup(idx.BySHA256, sha)) return {true, "installed"};
  if (auto* f = lookup(idx.ByPath, target)) {
    if (!sha.empty() && !strings::EqualFold(sha, strings::TrimSpaceView(f->SHA256))) return {false, "conflict"};
    return {true, "installed"};
  }
  if (lookup(idx.WorldsByPath, target)) return {true, "installed"};
  if (auto* list = lookup(idx.ByName, nameKey(fileName, targetPath)); list && !list->empty()) {
    return {true, "installed"};
  }
  return {false, compatible ? "installable" : "incompatible"};
}

std::string modrinthProjectIDFromURL(std::string_view url) {
  std::string_view u = strings::TrimSpaceView(url);
  auto at = u.find("/data/");
  if (at == std::string_view::npos) return "";
  std::string_view rest = u.substr(at + 6);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return "";
  return strings::TrimSpace(rest.substr(0, slash));
}

std::string NormalizeInstalledLookup(std::string_view s) {
  std::string t = lowerTrim(s);
  for (std::string_view ext : {".jar", ".zip", ".mrpack"}) {
    for (auto at = t.find(ext); at != std::string::npos; at = t.find(ext)) t.erase(at, ext.size());
  }
  std::string out;
  for (char c : t) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '_' || c == '-' ||
        c == '.' || c == '(' || c == ')') {
      continue;
    }
    out += c;
  }
  return out;
}

std::string installedFileNameKey(const model::File& f) {
  std::string k = NormalizeInstalledLookup(f.Name);
  if (!k.empty()) return k;
  return NormalizeInstalledLookup(lastElement(strings::TrimSpace(f.Path)));
}

bool matchInstalledByTitleInName(std::string_view title, const model::File& f) {
  std::string t = NormalizeInstalledLookup(title);
  if (t.size() <= 4) return false;
  std::string k = installedFileNameKey(f);
  return !k.empty() && strings::Contains(k, t);
}

const model::File* FindInstalledForCatalogEntry(const InstalledIndex& idx, const CatalogEntry& e) {
  if (auto* f = FindInstalledByProject(idx, e.Provider, e.ProjectID)) return f;
  std::string pid = strings::TrimSpace(e.ProjectID);
  if (!pid.empty() && strings::EqualFold(strings::TrimSpaceView(e.Provider), "modrinth")) {
    for (const auto& [_, f] : idx.ByPath) {
      if (modrinthProjectIDFromURL(f.URL) == pid) return &f;
    }
  }
  std::string name = strings::TrimSpace(e.FileName);
  if (name.empty()) name = strings::TrimSpace(e.Title);
  if (ComputeInstalledState(idx, true, e.SHA256, e.TargetPath, name).first) {
    if (auto* f = FindInstalledFile(idx, e.SHA256, e.TargetPath, name)) return f;
  }
  std::string kind = NormalizeContentType(e.Type);
  std::string icon = strings::TrimSpace(e.IconURL);
  std::string title = strings::TrimSpace(e.Title);
  for (const auto& [_, f] : idx.ByPath) {
    if (NormalizeContentType(f.Type) != kind) continue;
    if (!icon.empty() && strings::EqualFold(strings::TrimSpaceView(f.IconURL), icon)) return &f;
    if (!title.empty() && matchInstalledByTitleInName(title, f)) return &f;
  }
  return nullptr;
}

std::string RelativeToPack(std::string_view packDir, std::string_view path) {
  auto rel = RelPath(CleanPath(strings::TrimSpaceView(packDir)), CleanPath(strings::TrimSpaceView(path)));
  if (!rel || *rel == ".." || strings::HasPrefix(*rel, "../")) return "";
  return *rel;
}

std::string ExplainPathConflict(const InstalledIndex& idx, std::string_view packDir, std::string_view target) {
  std::string rel = strings::TrimSpace(RelativeToPack(packDir, target));
  if (rel.empty()) rel = strings::TrimSpace(target);
  if (rel.empty()) return "target path is already occupied by another file";
  auto* f = lookup(idx.ByPath, rel);
  if (!f) return Sprintf("target path %q is already occupied by another file", rel);
  std::string name = strings::TrimSpace(f->Name);
  if (name.empty()) name = lastElement(strings::TrimSpace(f->Path));
  std::string kind = NormalizeContentType(f->Type);
  if (kind == "unknown") kind = strings::TrimSpace(f->Type);
  if (kind.empty()) kind = "file";
  std::string source = strings::TrimSpace(f->Source);
  if (!source.empty()) return Sprintf("target path %q is already occupied by %q (%s from %s)", rel, name, kind, source);
  return Sprintf("target path %q is already occupied by %q (%s)", rel, name, kind);
}

}  // namespace kx::mine::modload::mods
