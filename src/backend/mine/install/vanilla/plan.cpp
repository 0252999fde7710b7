/*
 * Turns a version description into the list of files it needs, without touching disk or network:
 * each result is a path, a source URL and the expected hash and size. PlanFiles gathers the single
 * files first, then hands each library the rules allow to planLibrary, which prefers the
 * description's own download records and falls back on the library's Maven coordinate. Paths go
 * through addItem, which drops those that would leave their folder. MergeVersions works on
 * descriptions only, so a profile that extends another version has to be merged before planning
 * for the parent's files to appear.
 */
#include "backend/mine/install/vanilla/plan.h"

#include <algorithm>
#include <unordered_set>

#include "core/files.h"
#include "core/paths.h"
#include "core/strings.h"

namespace kx::mine::install::vanilla {
namespace {

using strings::Split;
using strings::TrimSpace;

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the pattern is not
  // expanded again.
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

struct Coordinate {
  std::string group, artifact, version, classifier, ext;
};

// Splits "group:artifact:version[:classifier][@ext]" and trims each part. "a.b:c:1:d@zip" gives
// group a.b, artifact c, version 1, classifier d, ext zip; parts after the fourth are ignored.
std::optional<Coordinate> parseCoordinate(std::string_view raw) {
  std::string s = TrimSpace(raw);
  Coordinate c;
  c.ext = "jar";
  if (size_t at = s.rfind('@'); at != std::string::npos) {
    std::string ext = TrimSpace(std::string_view(s).substr(at + 1));
    // A bare trailing "@" keeps the default "jar".
    if (!ext.empty()) c.ext = ext;
    s = TrimSpace(std::string_view(s).substr(0, at));
  }
  auto parts = Split(s, ":");
  if (parts.size() < 3) return std::nullopt;
  c.group = TrimSpace(parts[0]);
  c.artifact = TrimSpace(parts[1]);
  c.version = TrimSpace(parts[2]);
  if (c.group.empty() || c.artifact.empty() || c.version.empty()) return std::nullopt;
  if (parts.size() > 3) c.classifier = TrimSpace(parts[3]);
  return c;
}

// Lets callers append a relative path directly, whether or not the configured or listed base ends
// with a slash.
std::string withSlash(std::string s) {
  if (!s.ends_with('/')) s += '/';
  return s;
}

// A file item under base/rel, or nothing when rel would leave base.
void addItem(std::vector<FileCheck>& out, FileKind kind, const std::string& base, std::string_view rel,
             std::string url, std::string hashType, std::string hash, std::int64_t size, const std::string& version) {
  // A rejected path is skipped silently, so the caller sees only a shorter list.
  auto path = SafeJoin(base, rel);
  if (!path) return;
  out.push_back(FileCheck{kind, std::move(*path), std::move(url), std::move(hashType), std::move(hash), size, version});
}

// Adds at most two items for one library: its main artifact, then its Linux native jar. The two
// are decided separately, so a library may yield both, either one or neither. Rules are not looked
// at here; PlanFiles has already applied them.
void planLibrary(std::vector<FileCheck>& out, const meta::Library& lib, const std::string& libDir, const Hosts& hosts,
                 const std::string& version) {
  const bool hasNatives = !lib.natives.empty();
  const bool hasClassifiers = lib.downloads && lib.downloads->classifiers && !lib.downloads->classifiers->empty();
  auto coord = parseCoordinate(lib.name);

  // The main artifact.
  if (lib.downloads && lib.downloads->artifact) {
    const auto& a = *lib.downloads->artifact;
    // The record's path wins, then the one derived from the name. A missing URL is built from the
    // path, so the path has to be settled first; with no path, the artifact is skipped even if it
    // has a URL.
    std::string path = TrimSpace(a.path);
    if (path.empty()) path = MavenPath(lib.name).value_or("");
    std::string url = TrimSpace(a.url);
    if (url.empty() && !path.empty()) url = RepositoryBase(lib, hosts) + path;
    if (!path.empty()) addItem(out, FileKind::Library, libDir, path, url, "sha1", a.sha1, a.size, version);
  } else if (lib.downloads && hasNatives && hasClassifiers) {
    // Only natives.
  } else if (coord && coord->group == "net.java.jinput" && coord->artifact == "jinput-platform") {
    // A natives-only library described the old way.
  } else if (auto path = MavenPath(lib.name)) {
    // With no download record there is no digest or size to expect, hence the empty hash type and
    // hash and the size 0.
    addItem(out, FileKind::Library, libDir, *path, RepositoryBase(lib, hosts) + *path, "", "", 0, version);
  }

  // The native jar.
  std::string classifier;
  // Only the "linux" entry counts, and its placeholder becomes 64: "natives-linux-${arch}" turns
  // into "natives-linux-64". The classifier stays empty when the library has no Linux entry.
  if (auto it = lib.natives.find("linux"); it != lib.natives.end()) classifier = replaceAll(it->second, "${arch}", "64");
  // A classifiers map, even an empty one, is taken as the full list of native jars: a classifier
  // it lacks adds nothing and is not guessed from the name. Only without the map is the path built
  // from the coordinate below.
  if (lib.downloads && hasNatives && lib.downloads->classifiers) {
    if (classifier.empty()) return;
    auto it = lib.downloads->classifiers->find(classifier);
    if (it == lib.downloads->classifiers->end()) return;
    const auto& d = it->second;
    std::string path = TrimSpace(d.path);
    if (path.empty()) path = MavenPath(AddClassifier(lib.name, classifier)).value_or("");
    std::string url = TrimSpace(d.url);
    if (url.empty() && !path.empty()) url = RepositoryBase(lib, hosts) + path;
    if (!path.empty()) addItem(out, FileKind::Native, libDir, path, url, "sha1", d.sha1, d.size, version);
  } else if (!classifier.empty() && !TrimSpace(lib.name).empty()) {
    if (auto path = MavenPath(AddClassifier(lib.name, classifier)))
      addItem(out, FileKind::Native, libDir, *path, RepositoryBase(lib, hosts) + *path, "", "", 0, version);
  }
}

}  // namespace

std::optional<std::string> MavenPath(std::string_view coordinate) {
  auto c = parseCoordinate(coordinate);
  if (!c) return std::nullopt;
  // Only the group's dots become folders; those in the version stay.
  // "org.lwjgl:lwjgl:3.3.1:natives-linux" gives
  // "org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-linux.jar".
  std::string path = replaceAll(c->group, ".", "/") + "/" + c->artifact + "/" + c->version + "/" + c->artifact + "-" +
                     c->version;
  if (!c->classifier.empty()) path += "-" + c->classifier;
  return path + "." + c->ext;
}

std::string AddClassifier(std::string_view name, std::string_view classifier) {
  std::string_view head = name.substr(0, name.find('@'));
  if (Split(head, ":").size() < 4) return std::string(name) + ":" + std::string(classifier);
  return std::string(name);
}

// Version, classifier and extension are left out, so "a.b:c:1" and "a.b:c:2:d" share the key
// "a.b:c". Unlike MavenPath, this accepts a name without a version.
std::optional<std::string> LibraryKey(std::string_view name) {
  std::string s = TrimSpace(name);
  if (size_t at = s.rfind('@'); at != std::string::npos) s.resize(at);
  auto parts = Split(s, ":");
  if (parts.size() < 2) return std::nullopt;
  std::string group = TrimSpace(parts[0]), artifact = TrimSpace(parts[1]);
  if (group.empty() || artifact.empty()) return std::nullopt;
  return group + ":" + artifact;
}

std::string RepositoryBase(const meta::Library& lib, const Hosts& hosts) {
  std::string own = TrimSpace(lib.url);
  if (!own.empty()) return withSlash(own);
  auto c = parseCoordinate(lib.name);
  if (!c || c->group == "java3d" || c->group == "lzma") return withSlash(hosts.mojangLibraries);
  // Must come before the "net.minecraft" test below: "net.minecraftforge" starts with that prefix
  // too and would otherwise go to Mojang's host.
  if (c->group.starts_with("net.minecraftforge") || c->group.starts_with("cpw.mods")) return withSlash(hosts.forgeMaven);
  if (c->group.starts_with("com.mojang") || c->group.starts_with("net.minecraft"))
    return withSlash(hosts.mojangLibraries);
  return withSlash(hosts.mavenCentral);
}

meta::VersionMeta MergeVersions(const meta::VersionMeta& parent, const meta::VersionMeta& child) {
  // Starting from the child means fields not handled below, such as id, jar and inheritsFrom, stay
  // the child's even when empty.
  meta::VersionMeta out = child;
  auto blank = [](const std::string& s) { return TrimSpace(s).empty(); };
  if (blank(out.mainClass)) out.mainClass = parent.mainClass;
  if (blank(out.assets)) out.assets = parent.assets;
  if (blank(out.minecraftArguments)) out.minecraftArguments = parent.minecraftArguments;

  // With neither id nor url the child names no index, so the parent's record is taken whole, along
  // with its own hash and sizes. Otherwise only the blank or zero fields are filled in.
  if (blank(child.assetIndex.id) && blank(child.assetIndex.url)) {
    out.assetIndex = parent.assetIndex;
  } else {
    if (blank(out.assetIndex.id)) out.assetIndex.id = parent.assetIndex.id;
    if (blank(out.assetIndex.url)) out.assetIndex.url = parent.assetIndex.url;
    if (blank(out.assetIndex.sha1)) out.assetIndex.sha1 = parent.assetIndex.sha1;
    if (out.assetIndex.size == 0) out.assetIndex.size = parent.assetIndex.size;
    if (out.assetIndex.totalSize == 0) out.assetIndex.totalSize = parent.assetIndex.totalSize;
  }

  if (!out.logging) out.logging = parent.logging;
  if (!out.javaVersion) out.javaVersion = parent.javaVersion;
  if (!child.arguments) {
    out.arguments = parent.arguments;
  } else if (parent.arguments) {
    meta::Arguments a;
    a.jvm = parent.arguments->jvm;
    a.jvm.insert(a.jvm.end(), child.arguments->jvm.begin(), child.arguments->jvm.end());
    a.game = parent.arguments->game;
    a.game.insert(a.game.end(), child.arguments->game.begin(), child.arguments->game.end());
    out.arguments = std::move(a);
  }
  // All or nothing: a child with a single download entry inherits none of the parent's.
  if (out.downloads.empty()) out.downloads = parent.downloads;

  if (!child.libraries.empty() && !parent.libraries.empty()) {
    std::vector<std::string> childKeys;
    for (const auto& l : child.libraries)
      if (auto k = LibraryKey(l.name)) childKeys.push_back(*k);
    for (const auto& l : parent.libraries) {
      auto k = LibraryKey(l.name);
      // A parent library whose name yields no key can't be matched, so it is kept. The child's own
      // duplicates are not removed here.
      if (k && std::find(childKeys.begin(), childKeys.end(), *k) != childKeys.end()) continue;
      out.libraries.push_back(l);
    }
  } else if (child.libraries.empty()) {
    out.libraries = parent.libraries;
  }
  return out;
}

std::string AssetIndexID(const meta::VersionMeta& m) {
  std::string id = TrimSpace(m.assetIndex.id);
  return id.empty() ? TrimSpace(m.assets) : id;
}

// Empty when the version names no parent.
std::string ParentID(const meta::VersionMeta& m) {
  std::string p = TrimSpace(m.jar);
  return p.empty() ? TrimSpace(m.inheritsFrom) : p;
}

std::vector<FileCheck> PlanFiles(const meta::VersionMeta& m, const std::string& root, bool includeClientJar,
                                 const std::string& jarVersion, const Hosts& hosts) {
  std::vector<FileCheck> out;
  if (includeClientJar) {
    if (auto it = m.downloads.find("client"); it != m.downloads.end()) {
      // jarVersion serves as both folder and file name, so it is checked here as a folder and
      // again in addItem as a file.
      auto dir = SafeJoin(JoinPath({root, "versions"}), jarVersion);
      if (dir)
        addItem(out, FileKind::ClientJar, *dir, jarVersion + ".jar", it->second.url, "sha1", it->second.sha1,
                it->second.size, jarVersion);
    }
  }
  // The id names the file on disk and may come from the older assets field, but without an index
  // URL nothing is planned.
  std::string indexID = AssetIndexID(m);
  if (!indexID.empty() && !TrimSpace(m.assetIndex.url).empty())
    addItem(out, FileKind::AssetIndex, JoinPath({root, "assets", "indexes"}), indexID + ".json",
            m.assetIndex.url, "sha1", m.assetIndex.sha1, m.assetIndex.size, m.id);
  if (m.logging && m.logging->client) {
    const auto& f = m.logging->client->file;
    std::string fid = TrimSpace(f.id);
    if (!fid.empty() && !TrimSpace(f.url).empty())
      addItem(out, FileKind::LogConfig, JoinPath({root, "assets", "log_configs"}), fid, f.url, "sha1", f.sha1,
              f.size, m.id);
  }
  std::string libDir = JoinPath({root, "libraries"});
  for (const auto& lib : m.libraries)
    if (meta::allowedByRules(lib.rules)) planLibrary(out, lib, libDir, hosts, m.id);
  // Descriptions list some libraries twice; one item per file is enough,
  // and queueing a path twice would fetch it twice.
  std::vector<FileCheck> unique;
  unique.reserve(out.size());
  std::unordered_set<std::string> seen;
  // The first item for a path wins, so the order above decides which kind, URL and hash survive.
  // The set holds its own copy of the path, which leaves the item free to be moved.
  for (auto& f : out)
    if (seen.insert(f.Path).second) unique.push_back(std::move(f));
  return unique;
}

}  // namespace kx::mine::install::vanilla
