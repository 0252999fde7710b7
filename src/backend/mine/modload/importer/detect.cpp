// Reading an import source: where inside it the pack sits, which format
// it is, and the preview the page shows before the import starts.
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "backend/mine/modload/fsops.h"
#include "backend/mine/modload/importer/importer.h"
#include "backend/mine/modload/methods/fields.h"
#include "backend/mine/modload/versions.h"
#include "core/base64.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/strings.h"
#include "platform/archive/zip.h"

namespace kx::mine::modload::importer {

namespace {

// Entries that show a folder to be the pack's root; detectRootPrefix looks for them at the top and
// then one folder down. A marker only fixes the root, the format is decided later in Detect.
constexpr std::string_view kMarkerFiles[] = {"modrinth.index.json", "manifest.json", "mmc-pack.json", "instance.cfg",
                                             "options.txt"};
// The trailing slash matters because these are compared as prefixes: "mods/" matches "mods/a.jar"
// but not "mods-old/a.jar".
constexpr std::string_view kMarkerDirs[] = {"mods/",      "config/",   "resourcepacks/", "shaderpacks/",
                                            "saves/",     "overrides/", ".minecraft/",    "minecraft/"};
// One of these folders, or options.txt, is enough for previewPlain to accept a source without a
// manifest.
constexpr std::string_view kPlainDirs[] = {"mods/",  "config/",  "resourcepacks/", "shaderpacks/",
                                           "saves/", "scripts/", "kubejs/",        "defaultconfigs/"};
// In order of preference: within one folder the first name that can be read and decoded as a
// picture wins.
constexpr std::string_view kIconNames[] = {"icon.png",  "pack.png", "logo.png", "icon.webp",
                                           "logo.webp", "icon.jpg", "logo.jpg"};

struct mrpackEnv {
  std::string client;
  static constexpr auto json_fields() { return json::fields(json::field("client", &mrpackEnv::client)); }
};
struct mrpackFile {
  std::string path;
  mrpackEnv env;
  static constexpr auto json_fields() {
    return json::fields(json::field("path", &mrpackFile::path), json::field("env", &mrpackFile::env));
  }
};
struct mrpackIndex {
  std::int64_t formatVersion = 0;
  std::string name, summary, versionId;
  // Maps "minecraft" and the loader keys listed in firstLoader to their versions.
  std::map<std::string, std::string> dependencies;
  std::vector<mrpackFile> files;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using I = mrpackIndex;
    return fields(field("formatVersion", &I::formatVersion), field("name", &I::name), field("summary", &I::summary),
                  field("versionId", &I::versionId), field("dependencies", &I::dependencies),
                  field("files", &I::files));
  }
};

struct cfModLoader {
  std::string id;
  bool primary = false;
  static constexpr auto json_fields() {
    return json::fields(json::field("id", &cfModLoader::id), json::field("primary", &cfModLoader::primary));
  }
};
struct cfMinecraft {
  std::string version;
  std::vector<cfModLoader> modLoaders;
  static constexpr auto json_fields() {
    return json::fields(json::field("version", &cfMinecraft::version),
                        json::field("modLoaders", &cfMinecraft::modLoaders));
  }
};
struct cfFile {
  std::int64_t projectID = 0, fileID = 0;
  bool required = false;
  static constexpr auto json_fields() {
    return json::fields(json::field("projectID", &cfFile::projectID), json::field("fileID", &cfFile::fileID),
                        json::field("required", &cfFile::required));
  }
};
struct cfManifest {
  // overrides names the folder holding the pack's own files; previewCurseForge takes "overrides"
  // when it is empty.
  std::string manifestType, name, version, overrides;
  cfMinecraft minecraft;
  std::vector<cfFile> files;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using M = cfManifest;
    return fields(field("manifestType", &M::manifestType), field("name", &M::name), field("version", &M::version),
                  field("overrides", &M::overrides), field("minecraft", &M::minecraft), field("files", &M::files));
  }
};

struct mmcComponent {
  std::string uid, version;
  static constexpr auto json_fields() {
    return json::fields(json::field("uid", &mmcComponent::uid), json::field("version", &mmcComponent::version));
  }
};
struct mmcPack {
  std::vector<mmcComponent> components;
  static constexpr auto json_fields() { return json::fields(json::field("components", &mmcPack::components)); }
};

// Binary search: names must be sorted in plain string order, as Source::list() has to deliver
// them. On an unsorted list entries would be missed.
bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::ranges::binary_search(names, name);
}
// Needs the same sorted order. The first name not less than the prefix is the only one to test,
// since names with that prefix sort directly from there: for "mods/" in {"config/a", "mods/x.jar",
// "options.txt"} the search lands on "mods/x.jar".
bool anyStartsWith(const std::vector<std::string>& names, std::string_view prefix) {
  auto it = std::ranges::lower_bound(names, prefix, {}, [](const std::string& s) { return std::string_view(s); });
  return it != names.end() && it->starts_with(prefix);
}
std::int64_t countUnder(const std::vector<std::string>& names, std::string_view prefix) {
  return std::ranges::count_if(names, [&](const std::string& n) { return n.starts_with(prefix); });
}

// Table order is the precedence when several loaders are listed, and a loader with a blank version
// is passed over. {"fabric-loader": " 0.15.7 ", "forge": "47.2.0"} gives "fabric" with version
// "0.15.7". When nothing fits, *version stays untouched.
std::string firstLoader(const std::map<std::string, std::string>& deps, std::string* version) {
  static constexpr std::pair<std::string_view, std::string_view> kKeys[] = {
      {"fabric-loader", "fabric"}, {"quilt-loader", "quilt"}, {"neoforge", "neoforge"}, {"forge", "forge"}};
  for (const auto& [key, type] : kKeys) {
    auto it = deps.find(std::string(key));
    if (it == deps.end()) continue;
    std::string v = strings::TrimSpace(it->second);
    if (v.empty()) continue;
    *version = std::move(v);
    return std::string(type);
  }
  return "";
}

// P is the root prefix from detectRootPrefix, either empty or ending in "/", so names are built by
// plain joining here and in the other preview functions. An index that cannot be read or parsed is
// an error; no other format is tried.
Result<Preview> previewMrpack(Source& src, std::string_view P) {
  const auto& names = src.list();
  auto raw = readSourceFile(src, std::string(P) + "modrinth.index.json", kIndexLimit);
  if (!raw) return Fail(Errorf("не удалось прочитать modrinth.index.json: %w", raw.error()));
  mrpackIndex idx;
  if (auto st = json::Unmarshal(*raw, idx); !st) return Fail(Errorf("modrinth.index.json повреждён: %w", st.error()));
  Preview p;
  p.format = "mrpack";
  p.name = strings::TrimSpace(idx.name);
  p.summary = strings::TrimSpace(idx.summary);
  p.packVersion = strings::TrimSpace(idx.versionId);
  if (auto it = idx.dependencies.find("minecraft"); it != idx.dependencies.end()) {
    p.minecraftVersion = strings::TrimSpace(it->second);
  }
  p.modloaderType = firstLoader(idx.dependencies, &p.modloaderVersion);
  // An index without a known loader is taken as a vanilla pack, so needsModloader is not set here,
  // unlike for CurseForge.
  if (p.modloaderType.empty()) p.modloaderType = "vanilla";
  for (const auto& f : idx.files) {
    std::string path = strings::TrimSpace(f.path);
    // Packs exported on Windows list their files as "mods\a.jar".
    std::replace(path.begin(), path.end(), '\\', '/');
    // Runs after the slashes are unified, so ".\mods\a.jar" also ends as "mods/a.jar" and is
    // counted.
    if (path.starts_with("./")) path.erase(0, 2);
    if (!path.starts_with("mods/")) continue;
    // Files marked unsupported on the client would not be part of a client install, so they do not
    // count.
    if (strings::EqualFold(strings::TrimSpace(f.env.client), "unsupported")) continue;
    ++p.modCount;
  }
  // Jars shipped in the overrides count as mods and again as override files: two listed mods plus
  // overrides/mods/a.jar and overrides/config/b.toml give modCount 3 and overrideCount 2.
  p.modCount += countJars(names, std::string(P) + "overrides/mods/");
  p.overrideCount = countUnder(names, std::string(P) + "overrides/") + countUnder(names, std::string(P) + "client-overrides/");
  p.needsMinecraftVersion = p.minecraftVersion.empty();
  return p;
}

// "forge-47.2.0" -> forge, 47.2.0.
std::pair<std::string, std::string> parseCFLoaderID(std::string_view id) {
  const std::string t = strings::ToLower(strings::TrimSpace(id));
  for (std::string_view name : {"neoforge", "fabric", "quilt", "forge"}) {
    if (t == name) return {std::string(name), ""};
    // The dash is part of the test, so a name that merely begins like a loader is not taken for
    // one, and "neoforge-21.1.5" cannot pass as forge. An unknown id yields two empty strings,
    // which makes the preview ask for a loader.
    if (t.starts_with(std::string(name) + "-")) return {std::string(name), t.substr(name.size() + 1)};
  }
  return {"", ""};
}

// nullopt: the manifest is not a CurseForge pack's and the next format is tried.
Result<std::optional<Preview>> previewCurseForge(Source& src, std::string_view P) {
  const auto& names = src.list();
  auto raw = readSourceFile(src, std::string(P) + "manifest.json", kIndexLimit);
  if (!raw) return Fail(Errorf("не удалось прочитать manifest.json: %w", raw.error()));
  cfManifest m;
  // Many tools write a manifest.json, so one that does not parse or has another manifestType is no
  // error. Only a failed read stops the detection.
  if (!json::Unmarshal(*raw, m)) return std::optional<Preview>();
  if (!strings::EqualFold(strings::TrimSpace(m.manifestType), "minecraftModpack")) return std::optional<Preview>();
  Preview p;
  p.format = "curseforge";
  p.name = strings::TrimSpace(m.name);
  // An export run from a template keeps its "@PACK_VERSION@".
  if (!IsBuildPlaceholder(m.version)) p.packVersion = strings::TrimSpace(m.version);
  p.minecraftVersion = strings::TrimSpace(m.minecraft.version);
  const cfModLoader* loader = nullptr;
  for (const auto& l : m.minecraft.modLoaders) {
    if (l.primary) {
      loader = &l;
      break;
    }
  }
  // The first loader marked primary wins; without a mark the first in the list is used.
  if (!loader && !m.minecraft.modLoaders.empty()) loader = &m.minecraft.modLoaders.front();
  if (loader) std::tie(p.modloaderType, p.modloaderVersion) = parseCFLoaderID(loader->id);
  // "/overrides/" becomes "overrides", so the joins below do not produce double slashes. A value
  // that is empty or only "/" gets the default name.
  std::string O(strings::Trim(strings::TrimSpace(m.overrides), "/"));
  if (O.empty()) O = "overrides";
  // The manifest holds only ids and no paths, so each listed file counts as a mod, whatever it
  // really is.
  p.modCount = static_cast<std::int64_t>(m.files.size()) + countJars(names, std::string(P) + O + "/mods/");
  p.overrideCount = countUnder(names, std::string(P) + O + "/");
  p.needsMinecraftVersion = p.minecraftVersion.empty();
  p.needsModloader = p.modloaderType.empty();
  return std::optional<Preview>(std::move(p));
}

Result<Preview> previewMMC(Source& src, std::string_view P) {
  const auto& names = src.list();
  auto raw = readSourceFile(src, std::string(P) + "mmc-pack.json", kIndexLimit);
  if (!raw) return Fail(Errorf("не удалось прочитать mmc-pack.json: %w", raw.error()));
  auto comps = readMMCComponents(*raw);
  if (!comps) return Fail(Errorf("mmc-pack.json повреждён: %w", comps.error()));
  Preview p;
  p.format = "mmc";
  p.minecraftVersion = comps->minecraftVersion;
  p.modloaderType = comps->loader;
  p.modloaderVersion = comps->loaderVersion;
  if (p.modloaderType.empty()) p.modloaderType = "vanilla";
  // instance.cfg is optional: without it, or with no name in it, the name stays empty and Detect
  // derives one from the source path.
  if (auto cfg = readSourceFile(src, std::string(P) + "instance.cfg", kInstanceCfgLimit)) {
    if (std::string n = instanceCfgValue(*cfg, "name"); !n.empty()) p.name = std::move(n);
    p.summary = instanceCfgValue(*cfg, "notes");
  }
  const std::string root = mmcContentRoot(names, P);
  p.modCount = countJars(names, root + "mods/");
  // When the instance has no game folder of its own, root equals P and this count also takes in
  // mmc-pack.json and its neighbours.
  p.overrideCount = countUnder(names, root);
  p.needsMinecraftVersion = p.minecraftVersion.empty();
  return p;
}

// The last format tried, so its failure is the message the user sees for a source that is no pack
// at all.
Result<Preview> previewPlain(Source& src, std::string_view P) {
  const auto& names = src.list();
  bool qualifies = contains(names, std::string(P) + "options.txt");
  for (auto d : kPlainDirs) qualifies = qualifies || anyStartsWith(names, std::string(P) + std::string(d));
  if (!qualifies) {
    return Fail(
        "не похоже на сборку Minecraft: нет ни mods/, ни config/, ни манифеста (modrinth.index.json / "
        "manifest.json / mmc-pack.json)");
  }
  Preview p;
  p.format = "plain";
  p.modCount = countJars(names, std::string(P) + "mods/");
  p.overrideCount = P.empty() ? static_cast<std::int64_t>(names.size()) : countUnder(names, P);
  // No manifest names the loader or game version here, so both are inferred from the mods' own
  // metadata.
  JarScan scan = scanJars(src, std::string(P) + "mods/");
  p.modloaderType = scan.loader;
  p.minecraftVersion = scan.minecraftVersion;
  p.warnings.insert(p.warnings.end(), scan.warnings.begin(), scan.warnings.end());
  p.needsMinecraftVersion = p.minecraftVersion.empty();
  p.needsModloader = p.modloaderType.empty();
  // Without jars there is nothing to infer a loader from and nothing that needs one, so the pack
  // counts as vanilla instead of asking the user.
  if (p.modCount == 0) {
    p.needsModloader = false;
    if (p.modloaderType.empty()) p.modloaderType = "vanilla";
  }
  return p;
}

void fillLocalIcon(Source& src, Preview& p, std::string_view P) {
  if (!p.iconDataUrl.empty()) return;
  std::vector<std::string> dirs{std::string(P)};
  if (p.format == "mrpack" || p.format == "curseforge") dirs.push_back(std::string(P) + "overrides/");
  if (p.format == "mmc") {
    // The comparison avoids searching the same folder twice when the instance has no separate game
    // folder.
    if (std::string root = mmcContentRoot(src.list(), P); root != P) dirs.push_back(root);
  }
  for (const auto& dir : dirs) {
    for (auto icon : kIconNames) {
      const std::string name = dir + std::string(icon);
      if (!contains(src.list(), name)) continue;
      auto bytes = readSourceFile(src, name, kIconLimit);
      // A picture that is unreadable or, below, not decodable only moves the search on; a missing
      // icon does not fail the import.
      if (!bytes) continue;
      if (std::string url = imageBytesToDataURL(*bytes); !url.empty()) {
        p.iconDataUrl = std::move(url);
        return;
      }
    }
  }
}

// Counts of one kind of value, with the leader: most counted, ties to the
// value that sorts first.
struct Tally {
  std::map<std::string, int> counts;
  void add(const std::string& v) {
    // Jars that reveal nothing are left out, so they affect neither the leader nor total().
    if (!v.empty()) ++counts[v];
  }
  std::pair<std::string, int> leader() const {
    std::pair<std::string, int> best{"", 0};
    for (const auto& [v, n] : counts) {
      // The strict comparison settles ties: the map runs in sorted order, so with fabric 3 and
      // forge 3 fabric stays. With no counts the result is an empty name and 0.
      if (n > best.second) best = {v, n};
    }
    return best;
  }
  int total() const {
    int n = 0;
    for (const auto& [_, c] : counts) n += c;
    return n;
  }
};

// At most kJarEntryLimit bytes of the named entry; nullopt when it is
// absent or longer.
std::optional<std::string> readJarEntry(const archive::ZipReader& zr, std::string_view name) {
  const std::int64_t idx = zr.Locate(std::string(name));
  if (idx < 0) return std::nullopt;
  auto entry = zr.OpenEntry(idx);
  // An entry that is present but cannot be opened gives an empty text, not nullopt: its presence
  // alone still tells inspectModJar the loader.
  if (!entry) return std::string();
  std::string out;
  char buf[4096];
  for (;;) {
    auto got = entry->Read(buf, sizeof buf);
    // A read error ends the text as the end of the entry does, keeping what was read so far.
    if (!got || *got == 0) break;
    out.append(buf, *got);
    if (static_cast<std::int64_t>(out.size()) > kJarEntryLimit) return std::nullopt;
  }
  return out;
}

}  // namespace

Result<MMCComponents> readMMCComponents(std::string_view mmcPackJSON) {
  static constexpr std::pair<std::string_view, std::string_view> kLoaders[] = {
      {"net.fabricmc.fabric-loader", "fabric"},
      {"org.quiltmc.quilt-loader", "quilt"},
      {"net.minecraftforge", "forge"},
      {"net.neoforged", "neoforge"}};
  mmcPack pack;
  KX_CHECK(json::Unmarshal(mmcPackJSON, pack));
  MMCComponents out;
  for (const auto& c : pack.components) {
    const std::string uid = strings::TrimSpace(c.uid);
    if (uid == "net.minecraft") {
      // The last net.minecraft component sets the game version, whereas for loaders the first
      // known one is kept and later ones are skipped.
      out.minecraftVersion = strings::TrimSpace(c.version);
      continue;
    }
    if (!out.loader.empty()) continue;
    for (const auto& [known, type] : kLoaders) {
      if (uid == known) {
        out.loader = type;
        out.loaderVersion = strings::TrimSpace(c.version);
      }
    }
  }
  return out;
}

bool hasVersionShape(std::string_view v) {
  // The whole text must match: "1.21" and "1.20.1" pass, while ">=1.20", "1.20.x" and "24w14a" do
  // not. The pattern is compiled once, on first use.
  static const RE2 re(R"(\d+\.\d+(\.\d+)?)");
  return RE2::FullMatch(v, re);
}

std::string formatLabel(std::string_view format) {
  if (format == "mmc") return "Prism / MultiMC instance";
  if (format == "plain") return "Minecraft-сборка (без манифеста)";
  if (format == "mrpack") return "Modrinth Modpack (.mrpack)";
  if (format == "curseforge") return "CurseForge Modpack";
  return "";
}

std::string instanceCfgValue(std::string_view cfg, std::string_view key) {
  // With "=" in the comparison, "name" does not match a line such as "nameExtra=x". The first
  // matching line answers, even if its value is empty.
  const std::string want = std::string(key) + "=";
  while (!cfg.empty()) {
    size_t nl = cfg.find('\n');
    std::string_view line = cfg.substr(0, nl);
    // An overlong line ends the whole search, not just this line.
    if (line.size() > static_cast<size_t>(kInstanceCfgLimit)) return "";
    cfg = nl == std::string_view::npos ? std::string_view() : cfg.substr(nl + 1);
    std::string t = strings::TrimSpace(line);
    if (!t.starts_with(want)) continue;
    std::string value = strings::TrimSpace(std::string_view(t).substr(want.size()));
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
      // Line breaks are stored as a backslash and an n, so "one\ntwo" on one line becomes two
      // lines. A backslash before another character is kept as it is.
      if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == 'n') {
        out += '\n';
        ++i;
      } else {
        out += value[i];
      }
    }
    return out;
  }
  return "";
}

std::string detectRootPrefix(const std::vector<std::string>& names) {
  auto atRoot = [](std::string_view n, std::string_view P) {
    // substr throws when P is longer than n. That cannot happen: P is either empty or the
    // candidate, which is tried only after the loop has found it at the start of every name.
    std::string_view rest = n.substr(P.size());
    if (!n.starts_with(P)) return false;
    for (auto f : kMarkerFiles) {
      if (rest == f) return true;
    }
    for (auto d : kMarkerDirs) {
      if (rest.starts_with(d)) return true;
    }
    return false;
  };
  // Markers at the top win over a wrapping folder, so a source that has mods/ directly is not
  // searched deeper.
  if (std::ranges::any_of(names, [&](const std::string& n) { return atRoot(n, ""); })) return "";
  std::string candidate;
  for (const auto& n : names) {
    size_t slash = n.find('/');
    // A file beside the folders, or a second top folder, means there is no single wrapper.
    // {"Pack/mods/a.jar", "Pack/config/b.toml"} gives "Pack/"; adding "readme.txt" gives "". Only
    // one level of wrapping is recognised.
    if (slash == std::string::npos || slash == 0) return "";
    std::string_view first(n.data(), slash + 1);
    if (candidate.empty()) candidate = first;
    else if (candidate != first) return "";
  }
  if (candidate.empty()) return "";
  if (std::ranges::any_of(names, [&](const std::string& n) { return atRoot(n, candidate); })) return candidate;
  return "";
}

std::string mmcContentRoot(const std::vector<std::string>& names, std::string_view prefix) {
  for (std::string_view sub : {".minecraft/", "minecraft/"}) {
    std::string root = std::string(prefix) + std::string(sub);
    if (anyStartsWith(names, root)) return root;
  }
  return std::string(prefix);
}

std::int64_t countJars(const std::vector<std::string>& names, std::string_view prefix) {
  return std::ranges::count_if(names, [&](const std::string& n) {
    // The suffix ignores case but the folder does not. Jars in subfolders count too, while
    // "a.jar.disabled" does not.
    return n.starts_with(prefix) && strings::ASCIIToLower(n).ends_with(".jar");
  });
}

std::string fabricMinecraftDep(std::string_view modJSON) {
  // Parsing is asked not to throw, so broken JSON is caught by the object check below and gives an
  // empty version.
  json::Value j = json::Value::parse(modJSON, nullptr, false);
  if (!j.is_object()) return "";
  auto deps = j.find("depends");
  if (deps == j.end() || !deps->is_object()) return "";
  auto mc = deps->find("minecraft");
  if (mc == deps->end()) return "";
  if (mc->is_string()) {
    std::string v = strings::TrimSpace(mc->get<std::string>());
    return hasVersionShape(v) ? v : "";
  }
  if (mc->is_array()) {
    // The first entry that is a plain version is used: [">=1.20", "1.20.1"] gives "1.20.1". Ranges
    // are not interpreted.
    for (const auto& e : *mc) {
      if (!e.is_string()) continue;
      std::string v = strings::TrimSpace(e.get<std::string>());
      if (hasVersionShape(v)) return v;
    }
  }
  return "";
}

std::string tomlMinecraftDep(std::string_view toml) {
  // Takes the inclusive lower bound of the nearest versionRange within 400 characters after the
  // minecraft modId, across line breaks: "[1.20.1,1.21)" gives "1.20.1". A bound such as "[1," is
  // caught and then dropped by the shape test, and one opening with "(" is not matched.
  static const RE2 re(R"re(modId\s*=\s*"minecraft"(?s:.){0,400}?versionRange\s*=\s*"\[\s*([0-9.]+)\s*[,\]])re");
  std::string v;
  if (!RE2::PartialMatch(toml, re, &v)) return "";
  v = strings::TrimSpace(v);
  return hasVersionShape(v) ? v : "";
}

JarInfo inspectModJar(const std::string& bytes) {
  auto zr = archive::ZipReader::OpenBytes(bytes);
  if (!zr) return {};
  // The order decides for jars that serve several loaders: one with both Fabric and Quilt metadata
  // counts as fabric, and neoforge goes before forge.
  if (auto f = readJarEntry(*zr, "fabric.mod.json")) return {"fabric", fabricMinecraftDep(*f)};
  if (readJarEntry(*zr, "quilt.mod.json")) return {"quilt", ""};
  if (auto f = readJarEntry(*zr, "META-INF/neoforge.mods.toml")) return {"neoforge", tomlMinecraftDep(*f)};
  if (auto f = readJarEntry(*zr, "META-INF/mods.toml")) return {"forge", tomlMinecraftDep(*f)};
  return {};
}

JarScan scanJars(Source& src, std::string_view prefix) {
  JarScan out;
  Tally loaders, versions;
  for (const auto& n : src.list()) {
    if (!n.starts_with(prefix) || !strings::ASCIIToLower(n).ends_with(".jar")) continue;
    // Only jars actually read use up the limit; unreadable or oversized ones are skipped without
    // counting.
    if (out.jarsRead >= kMaxScannedJars) break;
    auto bytes = readSourceFile(src, n, kJarLimit);
    if (!bytes) continue;
    ++out.jarsRead;
    JarInfo info = inspectModJar(*bytes);
    loaders.add(info.loader);
    versions.add(info.minecraftVersion);
    // Enough evidence to stop early: eight jars agreeing on a loader and three on a game version.
    // This spares unpacking hundreds of jars from a large pack, and so the numbers in the warning
    // cover only the jars read.
    if (loaders.leader().second >= 8 && versions.leader().second >= 3) break;
  }
  auto [loader, count] = loaders.leader();
  out.loader = loader;
  out.minecraftVersion = versions.leader().first;
  // With five fabric and two forge jars, others is 2 and a warning is added; jars without a
  // recognised loader play no part.
  if (int others = loaders.total() - count; !loader.empty() && others >= 1) {
    out.warnings.push_back(Sprintf("в mods/ смешаны моды разных лоадеров (%s: %d, прочие: %d)", loader, count, others));
  }
  return out;
}

std::string imageBytesToDataURL(std::string_view bytes) {
  // The type comes from the bytes, not the file name, so a JPEG called icon.png is labelled
  // image/jpeg. An empty answer makes the caller try its next candidate.
  auto cfg = methods::readImageConfig(bytes);
  if (!cfg || cfg->width <= 0 || cfg->height <= 0) return "";
  const std::string f = strings::ToLower(strings::TrimSpace(cfg->format));
  std::string mime;
  if (f == "gif") mime = "image/gif";
  else if (f == "jpg" || f == "jpeg") mime = "image/jpeg";
  else if (f == "png") mime = "image/png";
  else if (f == "webp") mime = "image/webp";
  else return "";
  return "data:" + mime + ";base64," + base64::Encode(bytes, base64::Encoding::Std);
}

Result<Preview> Detect(std::string_view path) {
  const std::string p = strings::TrimSpace(path);
  if (p.empty()) return Fail("не указан файл или папка для импорта");
  auto st = StatPath(p);
  if (!st) return Fail(Errorf("источник недоступен: %w", st.error()));
  const bool isDir = S_ISDIR(st->st_mode);
  std::unique_ptr<Source> src = KX_TRY(isDir ? openDirSource(p) : openZipSource(p));
  // Closes the source on every way out, including the early returns inside KX_TRY. Being declared
  // after src, it is destroyed first, while the source still exists.
  struct Closer {
    Source& s;
    ~Closer() { s.close(); }
  } closer{*src};
  const auto& names = src->list();
  if (names.empty()) return Fail("архив пустой");
  const std::string P = detectRootPrefix(names);
  std::optional<Preview> preview;
  // The Modrinth index has priority when several manifests are present. A manifest.json that is
  // not CurseForge's leaves preview empty, and detection goes on to mmc-pack.json and then to the
  // plain layout.
  if (contains(names, P + "modrinth.index.json")) {
    preview = KX_TRY(previewMrpack(*src, P));
  } else if (contains(names, P + "manifest.json")) {
    preview = KX_TRY(previewCurseForge(*src, P));
  }
  if (!preview && contains(names, P + "mmc-pack.json")) preview = KX_TRY(previewMMC(*src, P));
  if (!preview) preview = KX_TRY(previewPlain(*src, P));
  // Must follow the previews, because the folders searched depend on the detected format.
  fillLocalIcon(*src, *preview, P);
  preview->sourcePath = p;
  preview->isDirectory = isDir;
  if (preview->name.empty()) {
    // A folder keeps its whole name ("Survival 1.20.1"); a file loses its
    // extension.
    std::string base = baseName(p);
    if (!isDir) {
      // Only the last extension goes: "My.Pack-1.2.zip" becomes "My.Pack-1.2".
      if (size_t dot = base.rfind('.'); dot != std::string::npos) base.resize(dot);
    }
    preview->name = std::move(base);
  }
  preview->formatLabel = formatLabel(preview->format);
  return std::move(*preview);
}

}  // namespace kx::mine::modload::importer
