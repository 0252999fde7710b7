/*
 * Works out from a merged profile which files an install needs and where each lands, fetches those
 * that are not valid on disk yet, and copies native libraries out of the fetched jars.
 * planDownloads fills one downloadPlan with items, class path and launch properties.
 * planAssetObjectDownloads is separate because its list stands in the asset index, which has to be
 * read first. Both item lists have the form downloadAll takes, which turns items into manager
 * tasks with mirror URLs and waits for them. extractNativesBestEffort reads jars from the class
 * path, so it has to run after the downloads.
 */
#include "backend/mine/install/metainstaller/plan.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "backend/addons/config/endpoint.h"
#include "backend/addons/downloader/manager.h"
#include "backend/addons/downloader/trace.h"
#include "backend/addons/downloader/transfer.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strings.h"
#include "platform/http/url.h"

namespace kx::mine::install::metainstaller {

namespace {

using strings::TrimSpace;

// The repository path of an artifact and the item that fetches it.
Result<downloadItem> artifactItem(std::string_view librariesDir, const LibraryDownload& a, std::string_view coord) {
  // The path comes from the first source that gives one: the artifact's own path, then its URL,
  // then the Maven coordinate. The coordinate is last because the first two name the file as the
  // repository really stores it.
  std::string rel = a.path;
  if (rel.empty()) rel = artifactPathFromURL(a.url);
  if (rel.empty()) {
    if (coord.empty()) return Fail("cannot derive artifact path: empty name");
    rel = KX_TRY(mavenPath(coord));
  }
  // An artifact with a path but a blank URL still fails here, and planDownloads passes that error
  // on, so one such entry ends the whole plan.
  if (TrimSpace(a.url).empty()) return Fail(Errorf("no URL for %s", coord));
  std::string local = KX_TRY(SafeJoin(librariesDir, rel));
  return downloadItem{TrimSpace(a.url), local, a.sha1, a.sha256, a.size};
}

// A library or maven file given only by its coordinate and repository.
Result<downloadItem> repositoryItem(std::string_view librariesDir, std::string_view name, std::string_view repo) {
  std::string rel = KX_TRY(mavenPath(name));
  std::string local = KX_TRY(SafeJoin(librariesDir, rel));
  // Trailing slashes are cut from the repository so that exactly one joins it to the path. Hashes
  // and size stay unknown, as a bare coordinate carries none.
  return downloadItem{std::string(strings::TrimRight(TrimSpace(repo), "/")) + "/" + rel, local, "", "", 0};
}

// Where a maven file lands; the same rule the plan uses for it.
Result<std::string> mavenFileLocalPath(std::string_view librariesDir, const MavenFile& f) {
  // Has to keep the order of sources used in artifactItem, or findInstallerJarPath would name a
  // place where the plan put no file. A blank URL is no error here, since only the location is
  // wanted.
  if (f.Downloads && f.Downloads->artifact) {
    std::string rel = f.Downloads->artifact->path;
    if (rel.empty()) rel = artifactPathFromURL(f.Downloads->artifact->url);
    if (rel.empty()) {
      if (f.Name.empty()) return Fail("cannot derive artifact path: empty name");
      rel = KX_TRY(mavenPath(f.Name));
    }
    return SafeJoin(librariesDir, rel);
  }
  return SafeJoin(librariesDir, KX_TRY(mavenPath(f.Name)));
}

// The first mention fixes a path's position on the class path. Paths are compared as exact text
// here, not cleaned as in addItem.
void addClasspath(downloadPlan& plan, std::set<std::string>& seen, const std::string& p) {
  if (seen.insert(p).second) plan.Classpath.push_back(p);
}

// The one form in which item paths are compared; addItem and hasDownloadPath both use it, so they
// agree on what counts as the same target.
std::string cleanTrimmed(std::string_view p) { return CleanPath(TrimSpace(p)); }

// 16 shifted left by 20 is 16,777,216 bytes, or 16 MiB.
constexpr std::int64_t kAssetIndexLimit = std::int64_t{16} << 20;

Result<std::string> fetchAssetIndexBody(const Context& ctx, const http::Client& client, const std::string& url) {
  http::Request req(ctx, "GET", url);
  req.max_body = kAssetIndexLimit;
  req.truncate_body = true;
  auto resp = client.Do(req);
  if (!resp) return Fail(resp.error());
  // Turning every status outside 200 to 299 into an error is what lets the caller fall back to the
  // index on disk instead of parsing an error page.
  if (resp->status_code < 200 || resp->status_code > 299) return Fail(Errorf("asset index http %d", resp->status_code));
  return std::move(resp->body);
}

// Copies one zip entry to path, truncating what is there; a link standing
// at the path is not followed.
void copyEntry(const archive::ZipReader& zip, std::int64_t i, const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return;
  (void)zip.ReadTo(i, [fd](std::string_view chunk) -> Status {
    while (!chunk.empty()) {
      // write may take fewer bytes than it was given, so the loop drops what was written and goes
      // on with the rest; an interrupted call is simply repeated.
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoText(errno));
      }
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  });
  ::close(fd);
}

}  // namespace

// For example "net.sample:tool:1.2:client@zip" is cut at "@" into extension "zip" and four parts,
// and gives "net/sample/tool/1.2/tool-1.2-client.zip". Without "@" the extension is "jar". Fewer
// than three parts is an error; parts after the fourth are ignored.
Result<std::string> mavenPath(std::string_view coord) {
  std::string_view rest = coord;
  std::string ext = "jar";
  if (size_t at = coord.find('@'); at != std::string_view::npos) {
    ext = std::string(coord.substr(at + 1));
    rest = coord.substr(0, at);
  }
  auto parts = strings::Split(rest, ":");
  if (parts.size() < 3) return Fail(Errorf("bad maven coord: %s", coord));
  std::string group = parts[0];
  // Only the group's dots become folders; artifact and version keep theirs, so "1.2" stays one
  // path element.
  std::replace(group.begin(), group.end(), '.', '/');
  const std::string& artifact = parts[1];
  const std::string& version = parts[2];
  std::string file = artifact + "-" + version;
  if (parts.size() >= 4) file += "-" + parts[3];
  file += "." + ext;
  return group + "/" + artifact + "/" + version + "/" + file;
}

// The prefixes may be stacked in either order, so the scan repeats until a full pass removes
// nothing: "/releases/maven/net/a.jar" loses "releases/", then "maven/", and ends as "net/a.jar".
std::string trimMavenRepositoryPrefix(std::string_view raw) {
  std::string p(strings::TrimLeft(TrimSpace(raw), "/"));
  for (bool again = true; again;) {
    again = false;
    for (std::string_view seg : {"releases/", "snapshots/", "maven/"}) {
      if (p.starts_with(seg)) {
        p.erase(0, seg.size());
        again = true;
      }
    }
  }
  return p;
}

// Works on the escaped path and decodes it once, so "/maven/net/a%2B1.jar" gives "net/a+1.jar". If
// decoding fails, the escaped text is used as it stands.
std::string artifactPathFromURL(std::string_view rawURL) {
  auto u = http::ParseURL(TrimSpace(rawURL));
  if (!u) return "";
  std::string escaped(strings::TrimLeft(u->EscapedPath(), "/"));
  auto unescaped = http::PathUnescape(escaped);
  return trimMavenRepositoryPrefix(unescaped ? *unescaped : escaped);
}

// A path of blanks only counts as absent, but a path that is used is returned untrimmed.
std::string artifactPathOrURLPath(std::string_view path, std::string_view url) {
  if (!TrimSpace(path).empty()) return std::string(path);
  return artifactPathFromURL(url);
}

// The checks run on the trimmed name, so " .. " is refused like "..", while the error quotes the
// text as it was given. The backslash is refused too, although it is no separator on Linux.
Result<std::string> versionFolder(std::string_view versionsDir, std::string_view rawName) {
  std::string name = TrimSpace(rawName);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos) {
    return Fail(Errorf("invalid version name %q", rawName));
  }
  return SafeJoin(versionsDir, name);
}

// A rule without an os part matches every host, and an empty name or arch inside it puts no
// condition on that field.
bool ruleMatch(const vanilla::meta::Rule& r) {
  if (!r.os) return true;
  if (!r.os->name.empty() && !strings::EqualFold(r.os->name, kRuleOS)) return false;
  return r.os->arch.empty() || strings::EqualFold(r.os->arch, kRuleArch);
}

// Rules are read in order and each match overwrites the verdict. With "allow" for all followed by
// "disallow" for "osx", only the first matches here and the library stays; were the second for
// "linux", it would be refused. An action other than "allow" counts as a refusal, and an empty
// list allows.
bool allowedByRules(const std::vector<vanilla::meta::Rule>& rules) {
  if (rules.empty()) return true;
  bool allowed = false;
  for (const auto& r : rules)
    if (ruleMatch(r)) allowed = strings::EqualFold(r.action, "allow");
  return allowed;
}

// The earlier item wins whole, with its URL, hashes and size; nothing is merged from the later
// one.
void downloadPlan::addItem(downloadItem item) {
  if (itemPaths_.insert(cleanTrimmed(item.Path)).second) Items.push_back(std::move(item));
}

// Sections are planned in a fixed order, and the first entry that fails ends the plan with its
// error. Since addItem keeps the first item for a path, a library takes precedence over a maven
// file with the same target.
Result<downloadPlan> planDownloads(std::string_view /*root*/, std::string_view librariesDir,
                                   std::string_view assetsDir, std::string_view versionsDir,
                                   std::string_view versionID, std::string_view mcVersion, const mergedProfile& p) {
  downloadPlan plan;
  std::set<std::string> seen;

  for (const auto& lib : p.Libraries) {
    if (!metainstaller::allowedByRules(lib.rules)) continue;
    // An entry with neither an artifact nor both name and repository adds nothing and is no error.
    if (lib.downloads && lib.downloads->artifact) {
      auto item = KX_TRY(artifactItem(librariesDir, *lib.downloads->artifact, lib.name));
      // The class path entry is added first because the next line moves the item, path included,
      // into the plan.
      addClasspath(plan, seen, item.Path);
      plan.addItem(std::move(item));
    } else if (!lib.name.empty() && !lib.url.empty()) {
      auto item = KX_TRY(repositoryItem(librariesDir, lib.name, lib.url));
      addClasspath(plan, seen, item.Path);
      plan.addItem(std::move(item));
    }
  }

  if (p.MainJar) {
    // The jar is filed under the game version, so "1.20.1" gives "1.20.1/1.20.1.jar" in the
    // versions folder, and installs of that game with different loaders share it. The version id
    // is used only when the game version is blank.
    std::string name = TrimSpace(mcVersion);
    if (name.empty()) name = TrimSpace(versionID);
    std::string dir = KX_TRY(versionFolder(versionsDir, name));
    std::string path = KX_TRY(SafeJoin(dir, name + ".jar"));
    const LibraryDownload& a = p.MainJar->Downloads.Artifact;
    plan.addItem({TrimSpace(a.url), path, a.sha1, a.sha256, a.size});
    addClasspath(plan, seen, path);
    plan.MainJarPath = path;
  }

  // Maven files are fetched but kept off the class path; they serve the install steps, such as the
  // installer jar.
  for (const auto& f : p.MavenFiles) {
    if (f.Downloads && f.Downloads->artifact) {
      plan.addItem(KX_TRY(artifactItem(librariesDir, *f.Downloads->artifact, f.Name)));
    } else if (!f.Name.empty() && !f.URL.empty()) {
      plan.addItem(KX_TRY(repositoryItem(librariesDir, f.Name, f.URL)));
    }
  }

  // The index is saved under the same name that planAssetObjectDownloads looks for when its own
  // fetch fails.
  if (p.AssetIndex) {
    std::string indexes = JoinPath({assetsDir, "indexes"});
    std::string path = KX_TRY(SafeJoin(indexes, p.AssetIndex->id + ".json"));
    plan.addItem({p.AssetIndex->url, path, p.AssetIndex->sha1, "", p.AssetIndex->size});
  }

  if (p.Logging && p.Logging->client) {
    const LoggingFile& f = p.Logging->client->file;
    std::string configs = JoinPath({assetsDir, "log_configs"});
    std::string path = KX_TRY(SafeJoin(configs, f.id));
    plan.addItem({f.url, path, f.sha1, "", f.size});
  }

  // Has to come after the main jar section, since it reads MainJarPath. The installer and game jar
  // properties are set only when their paths are known.
  if (strings::Contains(strings::ToLower(p.MainClass), "forgewrapper")) {
    plan.JVMProps["forgewrapper.librariesDir"] = std::string(librariesDir);
    std::string installer = findInstallerJarPath(librariesDir, p.MavenFiles);
    if (!installer.empty()) plan.JVMProps["forgewrapper.installer"] = installer;
    if (!TrimSpace(plan.MainJarPath).empty()) plan.JVMProps["forgewrapper.minecraft"] = plan.MainJarPath;
  }
  return plan;
}

Result<std::vector<downloadItem>> planAssetObjectDownloads(const Context& ctx, const http::Client& client,
                                                           std::string_view assetsDir,
                                                           const std::optional<AssetIndex>& index,
                                                           const Hosts& hosts) {
  std::vector<downloadItem> items;
  // No index, or one with a blank URL, means no objects to fetch rather than an error.
  if (!index || TrimSpace(index->url).empty()) return items;
  auto body = fetchAssetIndexBody(ctx, client, TrimSpace(index->url));
  if (!body) {
    std::string indexes = JoinPath({assetsDir, "indexes"});
    auto local = SafeJoin(indexes, TrimSpace(index->id) + ".json");
    auto copy = local ? ReadFile(*local) : Result<std::string>(Fail(local.error()));
    // With no usable local copy, the caller gets the fetch error, which is the original cause, not
    // the error of reading the file.
    if (!copy || copy->empty()) return Fail(body.error());
    log::Printf("metainstaller: asset index fetch failed (%v), using local %s", body.error(), *local);
    body = std::move(*copy);
  }
  vanilla::meta::AssetIndexFile objs;
  KX_CHECK(json::Unmarshal(*body, objs));
  std::string objects = JoinPath({assetsDir, "objects"});
  // A QA run may name its own object host in place of Mojang's.
  std::string base = hosts.assetObjects;
  if (base == kAssetObjectsBase) {
    // The override applies only while the default base is in place; another configured base is
    // kept. The base has to end in a slash, because the object path is appended directly.
    if (std::string qa = config::QABaseURL("KESTROVA_MOJANG_RESOURCES_URL"); !qa.empty()) base = qa + "/";
  }
  // Names that share content share one object file; it is fetched once.
  std::set<std::string> seen;
  for (const auto& [name, o] : objs.objects) {
    // The first two characters of the hash name the folder, so shorter hashes are skipped before
    // substr. A hash "ab12" would land in "objects/ab/ab12".
    if (o.hash.size() < 2 || !seen.insert(o.hash).second) continue;
    std::string hh = o.hash.substr(0, 2);
    std::string path = KX_TRY(SafeJoin(objects, hh + "/" + o.hash));
    items.push_back({base + hh + "/" + o.hash, path, o.hash, "", o.size});
  }
  return items;
}

// The given URL stays first, as downloadAll makes it the main address and the others fallbacks.
// For the NeoForge root the mirror is the same path with or without "releases/":
// "<root>/net/a.jar" gets "<root>/releases/net/a.jar", and the other way round.
std::vector<std::string> libraryDownloadURLs(std::string_view rawURL, const Hosts& hosts) {
  std::string u = TrimSpace(rawURL);
  std::vector<std::string> out{u};
  const std::string& neo = hosts.neoForgeMaven;
  if (!neo.empty() && u.find(neo) != std::string::npos) {
    std::string variant;
    if (u.find("/releases/") == std::string::npos) {
      std::string marker = neo + "/";
      if (size_t at = u.find(marker); at != std::string::npos) {
        variant = u.substr(0, at + marker.size()) + "releases/" + u.substr(at + marker.size());
      }
    } else {
      std::string marker = neo + "/releases/";
      if (size_t at = u.find(marker); at != std::string::npos) {
        variant = u.substr(0, at) + neo + "/" + u.substr(at + marker.size());
      } else {
        // Here "/releases/" stands somewhere other than right after the root, so the variant
        // equals the URL and the check below adds no mirror.
        variant = u;
      }
    }
    if (!TrimSpace(variant).empty() && variant != u) out.push_back(variant);
  }
  const std::string& forge = hosts.forgeMaven;
  if (!forge.empty() && u.find(forge) != std::string::npos) {
    auto parsed = http::ParseURL(u);
    // The text search above also hits the host name inside a path or a longer host; comparing the
    // parsed host rules those out.
    if (parsed && strings::EqualFold(parsed->host, forge)) {
      std::string rel = parsed->path;
      if (rel.starts_with("/")) rel.erase(0, 1);
      // Each prefix is removed at most once and in this order; 9 and 6 are their lengths.
      // "releases/maven/net/a.jar" becomes "net/a.jar".
      if (rel.starts_with("releases/")) rel.erase(0, 9);
      if (rel.starts_with("maven/")) rel.erase(0, 6);
      if (!rel.empty()) {
        // Joined without a separator, so the configured base has to end in a slash.
        std::string central = hosts.mavenCentral + rel;
        if (std::find(out.begin(), out.end(), central) == out.end()) out.push_back(central);
      }
    }
  }
  return out;
}

bool hasDownloadPath(const std::vector<downloadItem>& items, std::string_view path) {
  std::string want = cleanTrimmed(path);
  for (const auto& it : items) {
    if (cleanTrimmed(it.Path) == want) return true;
  }
  return false;
}

namespace {

// Keeps at most limit of the tasks queued or running, queueing the next as
// each ends, until the last is queued; the caller waits for the rest. A
// task that fails ends it with the error WaitAll gives for it.
Status downloadWindowed(const Context& ctx, downloader::Manager& m, std::vector<downloader::DownloadTask>& tasks,
                        const Options& opts, int limit) {
  size_t next = 0;
  std::vector<std::string> running;
  while (next < tasks.size()) {
    // The counter is read before the statuses, so a change that comes in while they are being
    // looked at makes the wait below return instead of being slept through.
    const std::uint64_t seen = m.ChangeCount();
    for (auto it = running.begin(); it != running.end();) {
      auto status = m.TaskStatus(*it);
      if (status && *status == downloader::kStatusDone) {
        it = running.erase(it);
      } else if (!status || *status == downloader::kStatusFailed || *status == downloader::kStatusCanceled) {
        return downloader::WaitAll(m, ctx, {*it}, opts.timings.wait);
      } else {
        ++it;
      }
    }
    std::vector<downloader::DownloadTask> batch;
    while (running.size() < static_cast<size_t>(limit) && next < tasks.size()) {
      // Tasks are tracked by target path, which is copied here because the next line moves the
      // task away. With a limit of 4 and two tasks ended, two more are queued in this round.
      running.push_back(tasks[next].Path);
      batch.push_back(std::move(tasks[next++]));
    }
    if (!batch.empty()) {
      KX_CHECK(m.EnqueueAll(std::move(batch)));
      // Goes round again to read fresh statuses, as a task just queued may already have ended.
      continue;
    }
    // A false return is taken to mean that the context has ended, so ctx.Err() must hold an error
    // at that point.
    if (!m.WaitForChange(ctx, seen, opts.timings.wait.pollAll)) return Fail(*ctx.Err());
  }
  return Ok();
}

}  // namespace

Status downloadAll(const Context& ctx, const std::vector<downloadItem>& items, const Options& opts, int limit) {
  if (items.empty()) return Ok();
  if (!opts.manager) return Fail(downloader::ErrNoManager());
  downloader::Manager& m = *opts.manager;
  std::vector<downloader::DownloadTask> tasks;
  int valid = 0;
  for (const auto& it : items) {
    // Items with a blank URL or path are passed over without an error.
    if (TrimSpace(it.URL).empty() || TrimSpace(it.Path).empty()) continue;
    // A check that itself fails counts as not valid, so the file is queued again.
    auto ok = downloader::FileValid(it.Path, it.SHA1, it.SHA256);
    if (ok && *ok) {
      ++valid;
      continue;
    }
    downloader::DownloadTask t;
    auto urls = libraryDownloadURLs(it.URL, opts.hosts);
    t.URL = urls.front();
    t.FallbackURLs.assign(urls.begin() + 1, urls.end());
    t.Path = it.Path;
    // SHA-256 is preferred and SHA-1 used only without it; both are lowered to one spelling. With
    // neither, the task carries no hash.
    if (std::string h = strings::ToLower(TrimSpace(it.SHA256)); !h.empty()) {
      t.HashType = "sha256";
      t.Hash = h;
    } else if (std::string h1 = strings::ToLower(TrimSpace(it.SHA1)); !h1.empty()) {
      t.HashType = "sha1";
      t.Hash = h1;
    }
    t.Size = it.Size;
    t.Context = downloader::TaskContext{.Kind = "minecraft", .Title = "Minecraft install (meta)"};
    tasks.push_back(std::move(t));
  }
  downloader::Tracef("metainstaller downloadAll planned=%d skipped_valid=%d enqueue=%d", items.size(), valid,
                     tasks.size());
  if (tasks.empty()) return Ok();
  // The paths are gathered now because queueing moves the tasks, and the final wait needs all of
  // them.
  std::vector<std::string> paths;
  for (const auto& t : tasks) {
    if (!TrimSpace(t.Path).empty()) paths.push_back(t.Path);
  }
  m.Start();
  m.NotifyResync();
  // The window is used only when there are more tasks than the limit. It returns once the last is
  // queued, so the wait below is needed on both routes.
  if (limit > 0 && tasks.size() > static_cast<size_t>(limit)) KX_CHECK(downloadWindowed(ctx, m, tasks, opts, limit));
  else KX_CHECK(m.EnqueueAll(std::move(tasks)));
  return downloader::WaitAll(m, ctx, paths, opts.timings.wait);
}

Result<archive::ZipReader> openJar(const std::string& path) {
  auto zip = archive::ZipReader::Open(path);
  if (!zip) return Fail(Errorf("open %s: %w", path, zip.error()));
  return zip;
}

// The word is sought in the whole path, folders included and in any case. Jars that do not open
// are skipped. The natives folder has to exist already: nothing here creates it, and copyEntry
// returns silently when it cannot open the target.
void extractNativesBestEffort(const std::vector<std::string>& classpath, std::string_view nativesDir) {
  for (const auto& entry : classpath) {
    if (!strings::Contains(strings::ToLower(entry), "natives")) continue;
    auto zip = archive::ZipReader::Open(entry);
    if (!zip) continue;
    std::int64_t n = zip->Count();
    for (std::int64_t i = 0; i < n; ++i) {
      std::string name = zip->Name(i);
      if (name.starts_with("META-INF/")) continue;
      if (!(name.ends_with(".dll") || name.ends_with(".so") || name.ends_with(".dylib"))) continue;
      // Folders inside the jar are dropped, so "linux/x64/liba.so" lands as "liba.so", and of two
      // entries with the same last part the later one stays. Without a slash, npos + 1 wraps to 0
      // and the whole name is kept.
      std::string base = name.substr(name.find_last_of('/') + 1);
      if (base.empty()) continue;
      copyEntry(*zip, i, JoinPath({nativesDir, base}));
    }
  }
}

// The first matching name decides: if its path cannot be worked out, the result is empty and later
// files are not tried. Whether the jar exists is left to the caller.
std::string findInstallerJarPath(std::string_view librariesDir, const std::vector<MavenFile>& files) {
  for (const auto& f : files) {
    if (f.Name.find(":installer") == std::string::npos) continue;
    auto p = mavenFileLocalPath(librariesDir, f);
    return p ? *p : std::string();
  }
  return "";
}

}  // namespace kx::mine::install::metainstaller
