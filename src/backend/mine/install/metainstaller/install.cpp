#include "backend/mine/install/metainstaller/install.h"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <set>

#include "backend/addons/downloader/manager.h"
#include "backend/addons/downloader/trace.h"
#include "backend/mine/install/java/runtime.h"
#include "backend/mine/install/metainstaller/plan.h"
#include "backend/mine/install/metainstaller/processors.h"
#include "backend/mine/install/metainstaller/versionfiles.h"
#include "backend/mine/install/vanilla/meta/manifest.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strings.h"

namespace kx::mine::install::metainstaller {

namespace {

using strings::TrimSpace;

bool isFile(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Closes the download session on every way out of Install.
class SessionGuard {
 public:
  explicit SessionGuard(downloader::Manager& m) : m_(m) { m_.BeginSession(true); }
  ~SessionGuard() { m_.EndSession(); }
  SessionGuard(const SessionGuard&) = delete;
  SessionGuard& operator=(const SessionGuard&) = delete;

 private:
  downloader::Manager& m_;
};

}  // namespace

std::string NativesDir(std::string_view root) {
  return JoinPath({root, "natives", std::string(kRuleOS) + "-" + std::string(kRuleArch)});
}

std::string BuildVersionID(std::string_view rawMC, std::string_view rawUID, std::string_view rawLoader) {
  std::string mc = TrimSpace(rawMC);
  std::string uid = TrimSpace(rawUID);
  std::string loader = TrimSpace(rawLoader);
  if (uid.empty()) return mc;
  size_t dot = uid.rfind('.');
  std::string tail = dot == std::string::npos ? uid : uid.substr(dot + 1);
  return mc + "-" + tail + "-" + loader;
}

bool IsVersionInstalled(std::string_view rawRoot, std::string_view rawID) {
  std::string root = TrimSpace(rawRoot);
  std::string id = TrimSpace(rawID);
  if (root.empty() || id.empty()) return false;
  auto dir = versionFolder(JoinPath({root, "versions"}), id);
  if (!dir) return false;
  return isFile(JoinPath({*dir, std::string(kInstallMarker)})) &&
         isFile(JoinPath({*dir, id + ".json"}));
}

std::string markerText(WallTime t) {
  std::time_t secs = WallClock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return Sprintf("%04d-%02d-%02dT%02d:%02d:%02dZ\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                 tm.tm_min, tm.tm_sec);
}

Result<std::vector<ComponentVersion>> resolveAll(const Client& client, const Context& ctx,
                                                 const MetaInstallRequest& req) {
  std::map<std::string, std::string> pins{{"net.minecraft", req.MinecraftVersion}};
  std::deque<std::string> queue{"net.minecraft"};
  if (!req.LoaderUID.empty()) {
    if (req.LoaderVersion.empty()) return Fail("LoaderVersion is required when LoaderUID is set");
    pins[req.LoaderUID] = req.LoaderVersion;
    queue.push_back(req.LoaderUID);
  }
  std::set<std::string> resolved;
  std::vector<ComponentVersion> out;
  while (!queue.empty()) {
    std::string uid = queue.front();
    queue.pop_front();
    if (resolved.count(uid)) continue;
    std::string version;
    if (auto it = pins.find(uid); it != pins.end()) version = it->second;
    if (version.empty()) {
      version = KX_TRY(client.chooseCompatible(ctx, uid, pins));
      pins[uid] = version;
    }
    ComponentVersion cv;
    KX_CHECK(client.getMetaJSON(ctx, uid + "/" + version + ".json", cv));
    resolved.insert(uid);
    for (const auto& r : cv.Requires) {
      if (r.UID.empty()) continue;
      if (!pins.count(r.UID)) pins[r.UID] = !r.Equals.empty() ? r.Equals : r.Suggests;
      queue.push_back(r.UID);
    }
    out.push_back(std::move(cv));
  }
  std::sort(out.begin(), out.end(),
            [](const ComponentVersion& a, const ComponentVersion& b) { return a.Order < b.Order; });
  return out;
}

mergedProfile mergeProfile(const std::vector<ComponentVersion>& components) {
  mergedProfile p;
  std::set<std::string> traits;
  for (const auto& c : components) {
    if (!c.MainClass.empty()) p.MainClass = c.MainClass;
    if (!c.MinecraftArguments.empty()) p.MinecraftArguments = c.MinecraftArguments;
    if (!c.CompatibleJavaMajors.empty()) p.CompatibleJavaMajors = c.CompatibleJavaMajors;
    if (c.MainJar) p.MainJar = c.MainJar;
    if (c.AssetIndex) p.AssetIndex = c.AssetIndex;
    if (c.Logging) p.Logging = c.Logging;
    p.Libraries.insert(p.Libraries.end(), c.Libraries.begin(), c.Libraries.end());
    p.MavenFiles.insert(p.MavenFiles.end(), c.MavenFiles.begin(), c.MavenFiles.end());
    traits.insert(c.Traits.begin(), c.Traits.end());
    traits.insert(c.PlusTraits.begin(), c.PlusTraits.end());
    for (const auto& t : c.MinusTraits) traits.erase(t);
  }
  p.Traits.assign(traits.begin(), traits.end());
  return p;
}

Result<InstallResult> Install(const Client& client, const Context& ctx, const MetaInstallRequest& req) {
  if (req.Dir.empty() || req.MinecraftVersion.empty()) return Fail("Dir and MinecraftVersion are required");
  const Options& opts = client.Opts;
  if (!opts.manager) return Fail(downloader::ErrNoManager());
  downloader::Manager& mgr = *opts.manager;
  mgr.Start();
  SessionGuard session(mgr);
  downloader::Tracef("metainstaller install begin version=%s loader=%s dir=%s", req.MinecraftVersion,
                     req.LoaderUID, req.Dir);
  mgr.NotifyResync();

  InstallResult res;
  res.Dir = req.Dir;
  res.LibrariesDir = JoinPath({req.Dir, "libraries"});
  res.AssetsDir = JoinPath({req.Dir, "assets"});
  res.VersionsDir = JoinPath({req.Dir, "versions"});
  std::string natives = NativesDir(req.Dir);
  for (const auto& d : {res.LibrariesDir, JoinPath({res.AssetsDir, "indexes"}),
                        JoinPath({res.AssetsDir, "objects"}), JoinPath({res.AssetsDir, "log_configs"}),
                        res.VersionsDir, natives}) {
    (void)MkdirAll(d, 0755);
  }

  std::vector<ComponentVersion> comps = KX_TRY(resolveAll(client, ctx, req));
  mergedProfile profile = mergeProfile(comps);

  // Read once for the whole install: the plan, the base version's files and
  // the version file all use this one description. A failure matters only
  // to the base step, which reports it.
  auto mojang = vanilla::meta::FetchVersionMetaByID(ctx, &client.HTTPClient, req.MinecraftVersion, opts.mojang);

  res.VersionID = BuildVersionID(req.MinecraftVersion, req.LoaderUID, req.LoaderVersion);
  std::string versionDir = KX_TRY(versionFolder(res.VersionsDir, res.VersionID));
  (void)MkdirAll(versionDir, 0755);

  downloadPlan plan = KX_TRY(planDownloads(req.Dir, res.LibrariesDir, res.AssetsDir, res.VersionsDir, res.VersionID,
                                           req.MinecraftVersion, profile));
  if (req.IncludeAssets && profile.AssetIndex) {
    auto assets = KX_TRY(
        planAssetObjectDownloads(ctx, client.HTTPClient, res.AssetsDir, profile.AssetIndex, opts.hosts));
    for (auto& item : assets) plan.addItem(std::move(item));
  }

  if (TrimSpace(plan.MainJarPath).empty() && mojang) {
    auto it = mojang->downloads.find("client");
    if (it != mojang->downloads.end() && !TrimSpace(it->second.url).empty()) {
      std::string v = TrimSpace(req.MinecraftVersion);
      if (v.empty()) v = res.VersionID;
      std::string dir = KX_TRY(versionFolder(res.VersionsDir, v));
      plan.MainJarPath = KX_TRY(SafeJoin(dir, v + ".jar"));
      plan.addItem({TrimSpace(it->second.url), plan.MainJarPath, TrimSpace(it->second.sha1), "", it->second.size});
      if (std::find(plan.Classpath.begin(), plan.Classpath.end(), plan.MainJarPath) == plan.Classpath.end())
        plan.Classpath.push_back(plan.MainJarPath);
    }
  }

  if (mojang && mojang->logging && mojang->logging->client) {
    const auto& f = mojang->logging->client->file;
    if (!TrimSpace(f.id).empty() && !TrimSpace(f.url).empty()) {
      std::string path = KX_TRY(SafeJoin(JoinPath({res.AssetsDir, "log_configs"}), f.id));
      if (!hasDownloadPath(plan.Items, path)) plan.addItem({TrimSpace(f.url), path, TrimSpace(f.sha1), "", f.size});
    }
  }

  log::Printf("metainstaller: planned downloads=%d version=%s loader=%s", plan.Items.size(), req.MinecraftVersion,
              req.LoaderUID);
  downloader::Tracef("metainstaller planned=%d assets=%v version=%s", plan.Items.size(), req.IncludeAssets,
                     req.MinecraftVersion);
  mgr.NotifyResync();

  KX_CHECK(downloadAll(ctx, plan.Items, opts, req.DownloadThreads));
  log::Printf("metainstaller: downloads complete versionID=%s", res.VersionID);
  downloader::Tracef("metainstaller downloads complete versionID=%s", res.VersionID);

  int major = 17;
  if (!profile.CompatibleJavaMajors.empty() && profile.CompatibleJavaMajors.front() >= 1)
    major = profile.CompatibleJavaMajors.front();
  log::Printf("metainstaller: ensuring bundled Java %d", major);
  downloader::Tracef("metainstaller ensuring java major=%d", major);
  java::Options javaOpts = opts.java;
  if (!javaOpts.manager) javaOpts.manager = opts.manager;
  std::string javaPath = KX_TRY(java::EnsureBundledJava(major, javaOpts));
  log::Printf("metainstaller: Java ready: %s", javaPath);

  if (req.BeforeProcessors) KX_CHECK(req.BeforeProcessors(ctx));

  log::Printf("metainstaller: running installer processors if present");
  KX_CHECK(runInstallProfileProcessors(ctx, javaPath, req.Dir, res.LibrariesDir, profile, req.MinecraftVersion,
                                       plan.MainJarPath, opts));
  log::Printf("metainstaller: installer processors complete");

  log::Printf("metainstaller: extracting natives");
  extractNativesBestEffort(plan.Classpath, natives);

  log::Printf("metainstaller: writing version meta");
  writeJSON(KX_TRY(SafeJoin(versionDir, res.VersionID + ".merged.json")), profile);
  KX_CHECK(ensureBaseMinecraftMetaOnDisk(ctx, client, res.VersionsDir, req.MinecraftVersion, &mojang));
  KX_CHECK(writeVersionMetaJSON(req.MinecraftVersion, versionDir, res.VersionID, profile, plan.JVMProps,
                                mojang ? &*mojang : nullptr));

  std::string marker = KX_TRY(SafeJoin(versionDir, std::string(kInstallMarker)));
  KX_CHECK(WriteFileAtomic(marker, markerText(client.clock().Now()), WriteOptions{.mode = 0644}));

  res.Launch.MainClass = profile.MainClass;
  res.Launch.Classpath = plan.Classpath;
  res.Launch.GameArgs = TrimSpace(profile.MinecraftArguments);
  res.Launch.JVMProps = plan.JVMProps;
  res.Launch.NativesDir = natives;
  res.Launch.JavaMajors = profile.CompatibleJavaMajors;
  res.Launch.Traits = profile.Traits;
  res.Resolved = std::move(comps);
  return res;
}

}  // namespace kx::mine::install::metainstaller
