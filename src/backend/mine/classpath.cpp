/*
 * Turns a version's library list into files on disk and a class path, keeping each joined library
 * path inside the "libraries" folder. The list is walked three times under the same rule check:
 * ensureLaunchLibraries queues the files that are absent, extractNatives unpacks the Linux
 * archives, and buildClasspath names the jars. The first two share the helper that locates a
 * natives archive, so what is fetched is also what is unpacked. Fetching has to come before
 * unpacking, since extractNatives downloads nothing. The repositories used for libraries without a
 * URL sit in one process-wide slot.
 */
#include "backend/mine/classpath.h"

#include <unordered_set>

#include "backend/addons/downloader/wait.h"
#include "backend/mine/install/vanilla/plan.h"
#include "backend/mine/slot.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/paths.h"
#include "core/strings.h"
#include "platform/archive/archive.h"

namespace kx::mine {
namespace {

using strings::TrimSpace;

// A function-local static is built on first use, so code that runs during static initialization
// can call this too.
installedSlot<LibraryRepositories>& repos() {
  static installedSlot<LibraryRepositories> slot;
  return slot;
}

// The search resumes behind the inserted text, so a replacement that contains from is not replaced
// again. from must not be empty: an empty one matches everywhere and the loop would not end.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

// rel under base; a path that would leave base fails naming the entry.
Result<std::string> joinInside(const std::string& base, std::string_view rel, std::string_view entry) {
  auto p = SafeJoin(base, rel);
  if (!p) return Fail(Errorf("library %s: path %q leaves %s", entry, rel, base));
  return *p;
}

}  // namespace

LibraryRepositories SetLibraryRepositories(LibraryRepositories r) { return repos().swap(std::move(r)); }

std::string normalizeLibraryBaseURL(std::string_view base) {
  std::string s = TrimSpace(base);
  while (s.ends_with('/')) s.pop_back();
  if (s.empty() && TrimSpace(base).empty()) return "";
  return s + "/";
}

// Picks by prefix of the group, the text before the first ":". The order matters:
// "net.minecraftforge" also starts with "net.minecraft", so the Forge test has to come before the
// Mojang one or Forge libraries would be looked up in Mojang's repository. A group that matches
// none of the prefixes goes to Maven Central.
std::string defaultLibraryBaseURL(std::string_view name) {
  auto parts = strings::Split(TrimSpace(name), ":");
  if (parts.size() < 2) return "";
  std::string group = TrimSpace(parts[0]);
  auto r = repos().get();
  if (group.starts_with("net.fabricmc") || group.starts_with("org.ow2.asm")) return normalizeLibraryBaseURL(r.fabric);
  if (group.starts_with("net.minecraftforge") || group.starts_with("cpw.mods")) return normalizeLibraryBaseURL(r.forge);
  if (group.starts_with("com.mojang") || group.starts_with("net.minecraft")) return normalizeLibraryBaseURL(r.mojang);
  return normalizeLibraryBaseURL(r.mavenCentral);
}

std::optional<std::string> mavenRelPathFromCoord(std::string_view coordinate) {
  return install::vanilla::MavenPath(coordinate);
}

// The description's own path, URL and hash win. A blank path is derived from the coordinate, and a
// blank URL is built from the library's base URL or, failing that, its group's repository.
// hashType stays empty when there is no sha1, so the two fields are either both set or both empty.
LibraryArtifact libraryArtifactDownload(const vmeta::Library& lib) {
  LibraryArtifact a;
  if (lib.downloads && lib.downloads->artifact) {
    const auto& d = *lib.downloads->artifact;
    a.path = TrimSpace(d.path);
    if (a.path.empty()) a.path = mavenRelPathFromCoord(lib.name).value_or("");
    a.url = TrimSpace(d.url);
    a.hash = TrimSpace(d.sha1);
    if (!a.hash.empty()) a.hashType = "sha1";
    a.size = d.size;
  } else {
    a.path = mavenRelPathFromCoord(lib.name).value_or("");
  }
  if (a.url.empty() && !a.path.empty()) {
    std::string base = normalizeLibraryBaseURL(lib.url);
    if (base.empty()) base = defaultLibraryBaseURL(lib.name);
    if (!base.empty()) a.url = base + a.path;
  }
  return a;
}

namespace {

// All the conditions are needed: a library with a main artifact still belongs on the class path,
// and one without classifiers has no archive to fetch, so neither counts as natives-only.
bool nativesOnly(const vmeta::Library& lib) {
  return lib.downloads && !lib.downloads->artifact && !lib.natives.empty() && lib.downloads->classifiers &&
         !lib.downloads->classifiers->empty();
}

// The Linux natives archive a library names, when it names one.
std::optional<LibraryArtifact> nativesArtifactDownload(const vmeta::Library& lib) {
  // The "linux" entry gives a classifier name, which is then looked up among the downloads:
  // "natives-linux-${arch}" becomes "natives-linux-64". When either lookup finds nothing, the
  // library has no archive for this platform, which is not an error.
  auto n = lib.natives.find("linux");
  if (n == lib.natives.end() || n->second.empty() || !lib.downloads || !lib.downloads->classifiers) return std::nullopt;
  std::string classifier = replaceAll(n->second, "${arch}", "64");
  auto c = lib.downloads->classifiers->find(classifier);
  if (c == lib.downloads->classifiers->end()) return std::nullopt;
  LibraryArtifact a;
  a.path = TrimSpace(c->second.path);
  // The classifier has to be part of the coordinate here; the plain library name would lead to the
  // main jar's path instead of the archive's.
  if (a.path.empty())
    a.path = TrimSpace(mavenRelPathFromCoord(install::vanilla::AddClassifier(TrimSpace(lib.name), classifier)).value_or(""));
  a.url = TrimSpace(c->second.url);
  a.hash = TrimSpace(c->second.sha1);
  if (!a.hash.empty()) a.hashType = "sha1";
  a.size = c->second.size;
  if (a.url.empty() && !a.path.empty()) {
    std::string base = normalizeLibraryBaseURL(lib.url);
    if (base.empty()) base = defaultLibraryBaseURL(lib.name);
    if (!base.empty()) a.url = base + a.path;
  }
  return a;
}

// The bool tells whether the task is to be used; with false the task is an empty placeholder.
// Presence alone decides: a file that exists is not compared with the size or hash.
Result<std::pair<downloader::DownloadTask, bool>> missingTaskFor(const std::string& librariesDir,
                                                                 const vmeta::Library& lib, const LibraryArtifact& a) {
  if (TrimSpace(a.path).empty()) return std::pair{downloader::DownloadTask{}, false};
  std::string target = KX_TRY(joinInside(librariesDir, a.path, lib.name));
  auto exists = FileExists(target);
  if (!exists) {
    // "Does not exist" reported as an error means missing, like a plain false. Other errors, such
    // as a denied folder, stop here, because they don't tell whether the file is there.
    if (!IsNotExist(exists.error())) return Fail(exists.error());
  } else if (*exists) {
    return std::pair{downloader::DownloadTask{}, false};
  }
  // Checked only after the file was found missing, so a library without a URL is fine as long as
  // its file is already on disk.
  if (TrimSpace(a.url).empty())
    return Fail(Errorf("missing launch library and no download url: %s (%s)", lib.name, target));
  downloader::DownloadTask t;
  t.URL = a.url;
  t.Path = target;
  t.HashType = a.hashType;
  t.Hash = a.hash;
  t.Size = a.size;
  t.Context = downloader::TaskContext{.Kind = "libraries", .Title = "Minecraft libraries"};
  return std::pair{std::move(t), true};
}

}  // namespace

Result<std::pair<downloader::DownloadTask, bool>> missingLibraryTask(const std::string& librariesDir,
                                                                      const vmeta::Library& lib) {
  // A natives-only library has no main jar in any repository: what the
  // game needs of it is the archive the natives are unpacked from.
  if (nativesOnly(lib)) {
    auto n = nativesArtifactDownload(lib);
    // A natives-only library without a Linux archive needs nothing here, so it is skipped and not
    // reported as missing.
    if (!n) return std::pair{downloader::DownloadTask{}, false};
    return missingTaskFor(librariesDir, lib, *n);
  }
  return missingTaskFor(librariesDir, lib, libraryArtifactDownload(lib));
}

std::vector<std::string> taskPathsFromDownloadTasks(const std::vector<downloader::DownloadTask>& tasks) {
  std::vector<std::string> out;
  for (const auto& t : tasks)
    if (!TrimSpace(t.Path).empty()) out.push_back(t.Path);
  return out;
}

// Tasks are collected first and queued afterwards, so a bad path or a library without a URL fails
// the launch before a download is queued.
Status ensureLaunchLibraries(const Context& ctx, downloader::Manager& m, const vmeta::VersionMeta* meta,
                             const std::string& versionRoot) {
  if (!meta) return Fail("meta is nil");
  if (TrimSpace(versionRoot).empty()) return Fail("empty baseVanilla");
  std::string libDir = JoinPath({versionRoot, "libraries"});
  std::vector<downloader::DownloadTask> tasks;
  for (const auto& lib : meta->libraries) {
    if (!allowedByRules(lib.rules)) continue;
    auto [task, needed] = KX_TRY(missingLibraryTask(libDir, lib));
    if (needed) tasks.push_back(std::move(task));
    // missingLibraryTask has already dealt with the archive of a natives-only library; going on
    // would queue the same file twice.
    if (nativesOnly(lib)) continue;
    // A library with a jar of its own may name a natives archive as well,
    // which the natives step unpacks.
    if (auto n = nativesArtifactDownload(lib)) {
      auto [ntask, nneeded] = KX_TRY(missingTaskFor(libDir, lib, *n));
      if (nneeded) tasks.push_back(std::move(ntask));
    }
  }
  if (tasks.empty()) return Ok();
  m.Start();
  // The paths are what the wait goes by, and they must be copied out before the tasks are moved
  // into the queue below.
  auto paths = taskPathsFromDownloadTasks(tasks);
  // Queued as one list: queued one by one outside a session, a library
  // that finished before the next was queued would have its record dropped
  // with the finished batch, and the wait below would fail on it.
  KX_CHECK(m.EnqueueAll(std::move(tasks)));
  // The limit covers the whole list, not one file. Ending ctx ends the wait sooner, as waitCtx
  // derives from it.
  auto [waitCtx, cancel] = WithTimeout(ctx, std::chrono::minutes(30));
  auto st = downloader::WaitAll(m, waitCtx, paths);
  cancel();
  return st;
}

namespace {
// ":<classifier>" of a coordinate "group:artifact:version:classifier[@ext]",
// empty when it has none.
std::string classifierSuffix(std::string_view coordinate) {
  std::string c = TrimSpace(coordinate);
  if (size_t at = c.rfind('@'); at != std::string::npos) c.resize(at);
  auto parts = strings::Split(c, ":");
  return parts.size() >= 4 ? ":" + TrimSpace(parts[3]) : std::string();
}
}  // namespace

// Two filters keep out duplicates: the key drops a second version of the same library, and
// seenPaths drops a path already listed. The first in the description's order wins both times, so
// reordering the libraries can change which version the game loads.
Result<std::string> buildClasspath(const vmeta::VersionMeta* meta, const std::string& versionRoot,
                                   const std::string& /*versionDir*/, const std::string& versionID) {
  if (!meta) return Fail("meta is nil");
  std::string libDir = JoinPath({versionRoot, "libraries"});
  std::vector<std::string> entries;
  std::unordered_set<std::string> seenPaths, seenKeys;
  auto add = [&](std::string p) {
    if (seenPaths.insert(p).second) entries.push_back(std::move(p));
  };
  for (const auto& lib : meta->libraries) {
    if (!allowedByRules(lib.rules)) continue;
    // One entry per group, artifact and classifier: the classifier tells
    // apart jars of one artifact that belong together (LWJGL's natives,
    // netty's per-platform transports), which a key without it would drop.
    if (auto k = libGA(lib.name)) {
      if (!seenKeys.insert(*k + classifierSuffix(lib.name)).second) continue;
    }
    if (lib.downloads && lib.downloads->artifact && !TrimSpace(lib.downloads->artifact->path).empty()) {
      add(KX_TRY(joinInside(libDir, TrimSpace(lib.downloads->artifact->path), lib.name)));
      continue;
    }
    // Without a main jar there is nothing to list; a path derived from the coordinate would name a
    // file that is never fetched.
    if (nativesOnly(lib)) continue;
    if (auto rel = mavenRelPathFromCoord(lib.name)) add(KX_TRY(joinInside(libDir, *rel, lib.name)));
  }
  // The client jar belongs to the version named by jar, then to the parent, then to this version.
  // A "my-loader" that inherits from "1.20.1" and names no jar uses "versions/1.20.1/1.20.1.jar".
  std::string jar = TrimSpace(meta->jar);
  if (jar.empty()) jar = TrimSpace(meta->inheritsFrom);
  if (jar.empty()) jar = versionID;
  // The name becomes both a folder and a file name and may come from the description, so it is
  // checked before the path is built.
  KX_CHECK(checkVersionID(jar));
  add(JoinPath({versionRoot, "versions", jar, jar + ".jar"}));
  return strings::Join(entries, ":");
}

// A path whose check fails with an error counts as missing too. Blank parts, as between two
// colons, are skipped.
std::vector<std::string> missingClasspathEntries(std::string_view classpath) {
  std::vector<std::string> out;
  for (const auto& part : strings::Split(classpath, ":")) {
    std::string p = TrimSpace(part);
    if (p.empty()) continue;
    auto exists = FileExists(p);
    if (!exists || !*exists) out.push_back(p);
  }
  return out;
}

// Walks the libraries in order, so when two archives hold a file of the same name the later one
// wins. The first failure stops the walk and leaves what was already unpacked in nativesDir.
Status extractNatives(const vmeta::VersionMeta* meta, const std::string& versionRoot, const std::string& nativesDir) {
  if (!meta) return Fail("meta is nil");
  KX_CHECK(MkdirAll(nativesDir, 0755));
  std::string libDir = JoinPath({versionRoot, "libraries"});
  for (const auto& lib : meta->libraries) {
    if (!allowedByRules(lib.rules)) continue;
    if (!lib.downloads || lib.natives.empty() || !lib.downloads->classifiers) continue;
    auto a = nativesArtifactDownload(lib);
    if (!a || a->path.empty()) continue;
    const std::string& rel = a->path;
    std::string jarPath = KX_TRY(joinInside(libDir, rel, lib.name));
    KX_CHECK(archive::ExtractArchive(jarPath, nativesDir));
  }
  return Ok();
}

// Refuses ".." anywhere in the id, not only as a whole name, so "1..2" fails as well. Backslashes
// are refused even though they don't separate folders on Linux.
Status checkVersionID(std::string_view id) {
  if (strings::Contains(id, "/") || strings::Contains(id, "\\") || strings::Contains(id, ".."))
    return Fail(Errorf("invalid version id: %s (it must name one folder in \"versions\")", id));
  return Ok();
}

}  // namespace kx::mine
