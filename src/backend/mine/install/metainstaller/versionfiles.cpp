#include "backend/mine/install/metainstaller/versionfiles.h"

#include <algorithm>

#include "backend/addons/downloader/transfer.h"
#include "backend/mine/install/metainstaller/plan.h"
#include "backend/mine/install/vanilla/meta/manifest.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/strings.h"

namespace kx::mine::install::metainstaller {

namespace {

using strings::TrimSpace;
namespace vm = vanilla::meta;

// The version file keeps what launch reads: a path for every file (taken
// from the URL when the loader's file gives none), texts trimmed, and no
// SHA-256.
vm::LibraryDownload versionFileArtifact(const vm::LibraryDownload& a) {
  return vm::LibraryDownload{.path = artifactPathOrURLPath(a.path, a.url),
                             .sha1 = TrimSpace(a.sha1),
                             .size = a.size,
                             .url = TrimSpace(a.url)};
}

}  // namespace

void writeJSONText(const std::string& path, const std::string& text) {
  (void)WriteFileAtomic(path, text, WriteOptions{.mode = 0644});
}

std::vector<vm::Rule> convertRules(const std::vector<vm::Rule>& rules) {
  std::vector<vm::Rule> out;
  out.reserve(rules.size());
  for (const auto& r : rules) {
    vm::Rule c;
    c.action = TrimSpace(r.action);
    if (r.os) c.os = vm::RuleOS{TrimSpace(r.os->name), "", TrimSpace(r.os->arch)};
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<vm::Library> convertLibraries(const std::vector<vm::Library>& libs) {
  std::vector<vm::Library> out;
  for (const auto& lib : libs) {
    std::string name = TrimSpace(lib.name);
    if (name.empty()) continue;
    vm::Library c;
    c.name = name;
    c.url = TrimSpace(lib.url);
    c.natives = lib.natives;
    c.extract = lib.extract;
    c.rules = convertRules(lib.rules);
    if (lib.downloads) {
      vm::LibraryDownloads d;
      if (lib.downloads->artifact) d.artifact = versionFileArtifact(*lib.downloads->artifact);
      if (lib.downloads->classifiers && !lib.downloads->classifiers->empty()) {
        d.classifiers.emplace();
        for (const auto& [k, a] : *lib.downloads->classifiers) (*d.classifiers)[k] = versionFileArtifact(a);
      }
      c.downloads = std::move(d);
    }
    out.push_back(std::move(c));
  }
  return out;
}

Status ensureBaseMinecraftMetaOnDisk(const Context& ctx, const Client& client, std::string_view versionsDir,
                                     std::string_view rawMC, const Result<vm::VersionMeta>* fetched) {
  std::string mc = TrimSpace(rawMC);
  if (mc.empty()) return Fail("empty mcVersion");
  vm::VersionMeta meta =
      KX_TRY(fetched ? *fetched : vm::FetchVersionMetaByID(ctx, &client.HTTPClient, mc, client.Opts.mojang));
  std::string dir = KX_TRY(versionFolder(versionsDir, mc));
  KX_CHECK(MkdirAll(dir, 0755));
  std::string file = KX_TRY(SafeJoin(dir, mc + ".json"));
  bool exists = KX_TRY(FileExists(file));
  if (!exists) KX_CHECK(WriteFileAtomic(file, vm::EncodeVersionFile(meta), WriteOptions{.mode = 0644}));

  auto it = meta.downloads.find("client");
  if (it == meta.downloads.end() || TrimSpace(it->second.url).empty()) return Ok();
  std::string jar = KX_TRY(SafeJoin(dir, mc + ".jar"));
  std::string sha1 = TrimSpace(it->second.sha1);
  auto valid = downloader::FileValid(jar, sha1, "");
  if (valid && *valid) return Ok();
  return downloadAll(ctx, {downloadItem{TrimSpace(it->second.url), jar, sha1, "", it->second.size}}, client.Opts);
}

Status writeVersionMetaJSON(std::string_view rawMC, std::string_view versionDir, std::string_view rawID,
                            const mergedProfile& p, const std::map<std::string, std::string>& jvmProps,
                            const vm::VersionMeta* meta) {
  vm::VersionMeta out;
  out.id = std::string(rawID);
  out.mainClass = TrimSpace(p.MainClass);
  if (meta) {
    out.type = meta->type;
    out.time = meta->time;
    out.releaseTime = meta->releaseTime;
    out.minimumLauncherVersion = meta->minimumLauncherVersion;
    out.complianceLevel = meta->complianceLevel;
    out.minecraftArguments = meta->minecraftArguments;
    out.arguments = meta->arguments;
    out.javaVersion = meta->javaVersion;
  }
  if (!TrimSpace(p.MinecraftArguments).empty()) out.minecraftArguments = TrimSpace(p.MinecraftArguments);

  if (p.AssetIndex && !TrimSpace(p.AssetIndex->url).empty()) {
    const vm::AssetIndex& a = *p.AssetIndex;
    out.assets = TrimSpace(a.id);
    out.assetIndex = vm::AssetIndex{TrimSpace(a.id), TrimSpace(a.sha1), a.size, a.totalSize, TrimSpace(a.url)};
  } else if (meta) {
    out.assets = TrimSpace(meta->assets);
    out.assetIndex = meta->assetIndex;
  }

  if (p.Logging && p.Logging->client) {
    const vm::LoggingClient& c = *p.Logging->client;
    vm::LoggingClient lc;
    lc.argument = c.argument;
    lc.type = c.type;
    lc.file = vm::LoggingFile{TrimSpace(c.file.id), TrimSpace(c.file.sha1), c.file.size, TrimSpace(c.file.url)};
    out.logging = vm::Logging{lc};
  }

  if (!p.CompatibleJavaMajors.empty()) {
    int best = *std::max_element(p.CompatibleJavaMajors.begin(), p.CompatibleJavaMajors.end());
    if (best > 0) out.javaVersion = vm::JavaVersion{"", best};
  }

  std::string mc = TrimSpace(rawMC);
  std::string id = TrimSpace(rawID);
  if (!mc.empty() && !id.empty() && mc != id) {
    out.inheritsFrom = mc;
    out.jar = mc;
  } else if (p.MainJar && !TrimSpace(p.MainJar->Downloads.Artifact.url).empty()) {
    const vm::LibraryDownload& a = p.MainJar->Downloads.Artifact;
    out.downloads["client"] = vm::Download{TrimSpace(a.sha1), a.size, TrimSpace(a.url)};
  } else if (meta) {
    if (auto it = meta->downloads.find("client"); it != meta->downloads.end()) out.downloads["client"] = it->second;
  }

  out.libraries = convertLibraries(p.Libraries);

  if (!jvmProps.empty()) {
    if (!out.arguments) out.arguments.emplace();
    for (const auto& [name, value] : jvmProps) {
      if (TrimSpace(name).empty() || TrimSpace(value).empty()) continue;
      out.arguments->jvm.push_back(vm::ArgumentEntry{{}, vm::StringOrSlice{"-D" + name + "=" + value}});
    }
  }

  std::string file = KX_TRY(SafeJoin(versionDir, std::string(rawID) + ".json"));
  return WriteFileAtomic(file, vm::EncodeVersionFile(out), WriteOptions{.mode = 0644});
}

}  // namespace kx::mine::install::metainstaller
