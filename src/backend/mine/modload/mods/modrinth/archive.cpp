// Worlds and .mrpack archives: the two kinds of Modrinth content that land
// in a pack as more than one file.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "backend/addons/downloader/manager.h"
#include "backend/addons/downloader/wait.h"
#include "backend/mine/modload/meta.h"
#include "backend/mine/modload/mods/core/compat.h"
#include "backend/mine/modload/mods/core/ops.h"
#include "backend/mine/modload/mods/modrinth/install.h"
#include "backend/mine/modload/packcache/packcache.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strings.h"
#include "core/unique_fd.h"

namespace kx::mine::modload::mods::modrinth {

namespace {


// Copies one folder level and calls itself for subfolders. rel is the path below the folder the
// copy began with ("config", then "config/a.toml"), so the bookkeeping test sees the path as it
// will be in the pack and not the scratch path.
Status copyTree(const std::string& src, const std::string& dst, const std::string& rel) {
  for (const auto& e : KX_TRY(ReadDir(src))) {
    std::string from = JoinPath({src, e.name});
    std::string to = JoinPath({dst, e.name});
    std::string sub = rel.empty() ? e.name : rel + "/" + e.name;
    struct stat st{};
    // lstat looks at the link itself; stat would report its target and the link test below could
    // not match.
    if (::lstat(from.c_str(), &st) != 0) return Fail(PathError("lstat", from, errno));
    // An unpacked archive may hold a link to its own folder; following it
    // would never end, and a link is nothing a pack needs from an archive.
    if (S_ISLNK(st.st_mode)) {
      log::Printf("mrpack: link %s passed over", sub);
      continue;
    }
    // Tested before the folder branch, so when a folder matches, everything under it is skipped
    // too.
    if (IsPackBookkeeping(sub)) {
      log::Printf("mrpack: %s is the pack's own file; not overwritten by archive content", sub);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      KX_CHECK(MkdirAll(to, 0755));
      KX_CHECK(copyTree(from, to, sub));
    } else if (S_ISREG(st.st_mode)) {
      // Other kinds, such as sockets and pipes, match neither branch and are left out; opening a
      // pipe to read could block the install.
      KX_CHECK(copyFile(from, to));
    }
  }
  return Ok();
}

// A path that does not exist gives false, which is what makes both override folders optional for
// an archive.
bool isDir(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// client decides whether a recorded file is required; client and server together give its side.
struct IndexEnv {
  std::string client, server;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("client", &IndexEnv::client), field("server", &IndexEnv::server));
  }
};
// One entry of the index, just as the archive's maker wrote it. The path must go through indexPath
// before it is joined to the pack folder.
struct IndexFile {
  std::string path;
  FileHashes hashes;
  Strings downloads;
  std::int64_t fileSize = 0;
  IndexEnv env;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("path", &IndexFile::path), field("hashes", &IndexFile::hashes),
                  field("downloads", &IndexFile::downloads), field("fileSize", &IndexFile::fileSize),
                  field("env", &IndexFile::env));
  }
};
// Of the whole index only the files list is mapped here; name, version and loader come from
// elsewhere or are not used.
struct PackIndex {
  std::vector<IndexFile> files;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("files", &PackIndex::files));
  }
};

// The cleaned path of an index entry, "" when it would leave the pack.
std::string indexPath(std::string_view raw) {
  std::string p = strings::TrimSpace(raw);
  if (p.empty()) return "";
  // Packs exported on Windows separate with backslashes; left alone, the
  // whole path would become one file name at the pack root.
  std::replace(p.begin(), p.end(), '\\', '/');
  // Cleaning comes after the backslash swap and before the test, so a climb hidden in the middle
  // shows up at the front: "mods\..\..\x" becomes "mods/../../x", then "../x", and is refused.
  p = CleanPath(p);
  if (p == "." || p.starts_with("..") || p.starts_with("/")) return "";
  return p;
}

// The record type of an index path; "" for paths that are not recorded.
std::string indexType(const std::string& p) {
  // "config/a.toml" infers as "file" and becomes "": such an entry is still downloaded, but gets
  // no record in the pack.
  std::string t = inferPathContentType(p);
  return t == "file" ? "" : t;
}


// Records the files that copyDirContents has already put in the pack. It walks the extracted
// folder to learn which paths came from the archive, but hashes the copy under packDir, so the
// copy must come first.
void recordOverrides(const std::string& packDir, model::Modpack& pack, const std::string& folder,
                     const mrpackArtifactInfo& info) {
  std::error_code ec;
  auto it = std::filesystem::recursive_directory_iterator(folder, std::filesystem::directory_options::skip_permission_denied, ec);
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    // is_regular_file follows links, so links need their own test; copyTree did not copy them
    // either.
    if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
    std::string rel = CleanPath(std::filesystem::relative(it->path(), folder, sec).string());
    if (sec || rel.empty() || rel.starts_with("../") || rel == "..") continue;
    // Keeps to typed content, such as mods and resource packs. The bookkeeping test repeats the
    // one in copyTree: a path the copy refused must not be recorded as coming from the archive.
    if (inferPathContentType(rel) == "file" || model::IsPersonalRuntimePath(rel) || IsPackBookkeeping(rel)) continue;
    // If overrides and client-overrides both hold the path, this reads the copy that won,
    // whichever folder is being walked.
    auto sha = FileSHA256(JoinPath({packDir, rel}));
    if (!sha) continue;
    model::File f;
    f.Type = inferPathContentType(rel);
    f.Name = lastElement(rel);
    f.Path = rel;
    f.OriginPath = rel;
    f.SHA256 = *sha;
    f.Size = static_cast<std::int64_t>(it->file_size(sec));
    f.Source = info.Source;
    f.ArtifactID = info.ID;
    f.Required = true;
    // An override has no download URL of its own; ArtifactID ties it to the archive it came out
    // of.
    f.Provision = "artifact";
    UpsertFile(&pack, std::move(f));
  }
}

// Shared by the map and .mrpack installs: fetches one version file to target, handing the
// downloader the sha1 and size that came with the file.
Status downloadInto(downloader::Manager& dl, const Context& ctx, const std::string& target, const VersionFile& file,
                    std::string_view title, const model::Modpack& pack) {
  return DownloadFileWithURLs(dl, ctx, downloadURLCandidates(file.URL, true), target, "sha1", file.Hashes.SHA1,
                              file.Size, {"modrinth", std::string(title), pack.PackID});
}

// Runs fn(0..n-1) on up to eight threads, this one included.
void parallelFor(size_t n, const std::function<void(size_t)>& fn) {
  // fetch_add hands each index to exactly one thread, so fn needs no lock as long as calls with
  // different indexes touch different data.
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i; (i = next.fetch_add(1)) < n;) fn(i);
  };
  // hardware_concurrency may return 0, which max turns into 1. With 16 cores this gives min(16, 8)
  // - 1 = 7 extra threads, and the caller is the eighth.
  size_t extra = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), 8) - 1;
  // Three items need no more than two helpers; n = 0 is handled apart because n - 1 would wrap
  // around to a huge size_t.
  extra = std::min(extra, n > 0 ? n - 1 : 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < extra; ++t) threads.emplace_back(worker);
  worker();
  // The threads use next and fn by reference, so they must all be done before this function
  // returns.
  for (auto& t : threads) t.join();
}

// Cuts at the last dot only: "a.b.mrpack" gives "a.b", and a name without a dot comes back whole.
std::string stem(std::string_view name) {
  auto dot = name.find_last_of('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

}  // namespace

// Sorts by the first folder, with the slash and case as written: "mods/a.jar" is a mod, while
// "mods" and "Mods/a.jar" are plain "file". Callers pass cleaned paths with forward slashes.
std::string inferPathContentType(std::string_view relIn) {
  std::string rel = strings::TrimSpace(relIn);
  if (rel.starts_with("mods/")) return "mod";
  if (rel.starts_with("resourcepacks/")) return "resourcepack";
  if (rel.starts_with("shaderpacks/")) return "shaderpack";
  if (packcache::IsDatapackStagingRel(rel)) return "datapack";
  return "file";
}

// Writes to dst.part and swaps it in at the end, so a read or write that fails halfway leaves an
// existing dst as it was.
Status copyFile(const std::string& src, const std::string& dst) {
  KX_CHECK(MkdirAll(DirName(dst), 0755));
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Fail(PathError("open", src, errno));
  const std::string part = dst + ".part";
  // O_TRUNC clears a .part left by an earlier broken copy. The new file gets 0666 less the umask;
  // the source's mode is not carried over.
  UniqueFd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out) return Fail(PathError("open", part, errno));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n == 0) break;
    Status st = n < 0 ? Status(Fail(PathError("read", src, errno)))
                      : WriteAll(out.get(), std::string_view(buf, static_cast<size_t>(n)), part);
    if (!st) {
      out.reset();
      ::unlink(part.c_str());
      return st;
    }
  }
  // close can report a write error that write itself did not, so its result counts. release gives
  // up ownership first, or the UniqueFd would close the same descriptor again.
  if (::close(out.release()) != 0) {
    // Saved at once, because the unlink below may overwrite errno.
    int err = errno;
    ::unlink(part.c_str());
    return Fail(PathError("close", part, err));
  }
  ::unlink(dst.c_str());
  if (::rename(part.c_str(), dst.c_str()) != 0) return Fail(LinkError("rename", part, dst, errno));
  return Ok();
}

Status copyDirContents(const std::string& src, const std::string& dst) { return copyTree(src, dst, ""); }

// Accepts the index at the top, or inside a folder that is the archive's single top entry, as when
// a whole "MyPack" folder was zipped. With a second entry beside that folder the search fails. A
// check that errors counts as not found.
Result<std::string> locateMrpackRoot(const std::string& dir) {
  if (FileExists(JoinPath({dir, "modrinth.index.json"})).value_or(false)) return dir;
  auto entries = KX_TRY(ReadDir(dir));
  if (entries.size() == 1 && entries[0].isDir) {
    std::string sub = JoinPath({dir, entries[0].name});
    if (FileExists(JoinPath({sub, "modrinth.index.json"})).value_or(false)) return sub;
  }
  return Fail("mrpack missing modrinth.index.json");
}

// Order matters: unpack, copy overrides, download the index's files, and only then record, since
// the records need hashes of files in place. pack is changed in memory only; storing it is left to
// the caller.
Status installMrpackArchive(downloader::Manager& dl, const Context& ctx, const std::string& packDir,
                            model::Modpack& pack, const std::string& archive, const mrpackArtifactInfo& info) {
  // Must stay in scope to the end: recordOverrides walks the extracted folders again after the
  // downloads.
  TempFolder tmp = KX_TRY(PackScratchFolder(packDir, "mrpack-extract-"));
  KX_CHECK(ExtractArchive(archive, tmp.path()));
  std::string root = KX_TRY(locateMrpackRoot(tmp.path()));
  // client-overrides comes second on purpose of precedence: a path present in both ends up with
  // the client's copy.
  const std::string overrideDirs[] = {JoinPath({root, "overrides"}), JoinPath({root, "client-overrides"})};
  for (const auto& d : overrideDirs) {
    if (isDir(d)) KX_CHECK(copyDirContents(d, packDir));
  }
  auto bytes = ReadFile(JoinPath({root, "modrinth.index.json"}));
  if (!bytes) return Fail(Errorf("mrpack missing modrinth.index.json: %w", bytes.error()));
  PackIndex index;
  KX_CHECK(json::Unmarshal(*bytes, index));

  // Tasks are gathered before any is queued, so an entry without a sha1 stops the install before
  // the first download starts.
  std::vector<downloader::DownloadTask> tasks;
  std::vector<std::string> targets;
  for (const auto& f : index.files) {
    std::string p = indexPath(f.path);
    // Only the first listed URL is looked at. An entry without one is not fetched here, but it
    // still reaches the recording step below.
    if (p.empty() || f.downloads.empty() || strings::TrimSpace(f.downloads.front()).empty()) continue;
    if (IsPackBookkeeping(p)) {
      log::Printf("mrpack: index entry %s is the pack's own file; not downloaded", p);
      continue;
    }
    // The mods an index lists run in the game: each must be checked.
    if (strings::TrimSpace(f.hashes.SHA1).empty()) return Fail(Sprintf("mrpack index entry %s has no sha1", p));
    Strings urls = downloadURLCandidates(f.downloads.front(), true);
    downloader::DownloadTask t;
    // The first candidate is the main URL and the rest are tried as fallbacks. This relies on the
    // candidate list not being empty for a URL that is not blank.
    t.URL = urls.front();
    t.FallbackURLs.assign(urls.begin() + 1, urls.end());
    t.Path = JoinPath({packDir, p});
    t.HashType = "sha1";
    t.Hash = strings::TrimSpace(f.hashes.SHA1);
    t.Size = f.fileSize;
    t.Context = downloader::TaskContext{.Kind = "modrinth", .Title = "Modrinth mrpack file", .Detail = p,
                                        .Version = "", .PackID = pack.PackID};
    // Taken before the task is moved away on the next line; WaitAll finds the downloads by these
    // paths.
    targets.push_back(t.Path);
    tasks.push_back(std::move(t));
  }
  // A pack made of overrides alone has nothing to fetch and does not start the manager.
  if (!tasks.empty()) {
    dl.Start();
    // One batch: queued one by one, files finished before the last is
    // queued could be dropped from the manager's table with their batch,
    // and the wait below would not find them.
    KX_CHECK(dl.EnqueueAll(std::move(tasks)));
    KX_CHECK(downloader::WaitAll(dl, ctx, targets));
  }

  if (auto sha = FileSHA256(archive)) {
    // Worked out from FileName and not from archive, which may lie in a scratch folder. For a
    // local import the same call chose where the copy was kept, so the two paths agree.
    std::string rel = RelativeToPack(packDir, ComputeInstallTarget(packDir, "modpack", info.FileName, ""));
    UpsertArtifact(&pack, {.ID = info.ID, .Type = "modpack_archive", .Source = info.Source,
                           .Name = strings::TrimSpace(info.Title), .Description = strings::TrimSpace(info.Description), .Path = rel,
                           .SHA256 = *sha, .Size = info.Size, .URL = info.URL, .Required = info.Required});
    model::File f;
    f.Type = "modpack";
    f.IconURL = info.IconURL;
    f.Name = strings::TrimSpace(info.Title);
    f.Description = strings::TrimSpace(info.Description);
    f.Version = strings::TrimSpace(info.VersionNumber);
    f.Path = rel;
    f.SHA256 = *sha;
    f.Size = info.Size;
    f.Source = info.Source;
    f.URL = info.URL;
    f.Required = info.Required;
    // A local archive has no URL and becomes "manual"; one from Modrinth becomes "direct".
    f.Provision = strings::TrimSpace(info.URL).empty() ? "manual" : "direct";
    f.ProjectID = strings::TrimSpace(info.ProjectID);
    f.VersionID = strings::TrimSpace(info.VersionID);
    UpsertFile(&pack, std::move(f));
  }
  // Runs after the downloads, so a path that both the overrides and the index supply is hashed in
  // its final state.
  for (const auto& d : overrideDirs) {
    if (isDir(d)) recordOverrides(packDir, pack, d, info);
  }
  // entry points into index.files, which must not change while rows live. sha starts as a failure,
  // so a row that was never hashed cannot pass for a good one.
  struct recorded {
    const IndexFile* entry;
    std::string path, type;
    Result<std::string> sha = Fail("not hashed");
  };
  std::vector<recorded> rows;
  for (const auto& e : index.files) {
    std::string p = indexPath(e.path);
    // Entries without a download are kept here, unlike above: their file has to come from the
    // overrides, or its hash fails and ends the install.
    if (p.empty() || IsPackBookkeeping(p)) continue;
    std::string type = indexType(p);
    if (!type.empty()) rows.push_back({&e, p, type});
  }
  // Hashing a few hundred files one after another would cost more than
  // fetching them did; spread it over a few threads.
  parallelFor(rows.size(), [&](size_t i) { rows[i].sha = FileSHA256(JoinPath({packDir, rows[i].path})); });
  // Back on one thread: the workers only filled their own row's sha, and pack is touched by this
  // loop alone.
  for (auto& r : rows) {
    const IndexFile& e = *r.entry;
    std::string sha = KX_TRY(std::move(r.sha));
    model::File f;
    f.Type = r.type;
    f.Name = lastElement(r.path);
    f.Path = r.path;
    f.OriginPath = r.path;
    f.SHA256 = sha;
    f.Size = e.fileSize;
    std::string first = e.downloads.empty() ? "" : e.downloads.front();
    f.URL = CanonicalDownloadURL(first);
    // A mod with client "Optional" is not required, one with a blank env is. Resource and shader
    // packs are not required whatever the env says.
    f.Required = !strings::EqualFold(strings::TrimSpace(e.env.client), "optional") && r.type != "resourcepack" &&
                 r.type != "shaderpack";
    f.Source = "modrinth";
    f.ArtifactID = info.ID;
    f.Provision = f.URL.empty() ? "artifact" : "direct";
    // The index entry has no project or version id as read here, so both are taken from the
    // download URL.
    std::tie(f.ProjectID, f.VersionID) = modrinthIDsFromURL(f.URL);
    f.Side = sideFromEnv(e.env.client, e.env.server);
    UpsertFile(&pack, std::move(f));
  }
  return Ok();
}

// Fetches the archive to a scratch folder, fills the info from Modrinth's project and version, and
// leaves the rest to installMrpackArchive.
Status installMrpack(downloader::Manager& dl, const Context& ctx, const std::string& packDir, model::Modpack& pack,
                     const Project& p, const Version& v, std::string_view relation, const VersionFile& file) {
  TempFolder tmp = KX_TRY(PackScratchFolder(packDir, "modrinth-mrpack-"));
  // lastElement drops any folders in the name, so the file lands directly in the scratch folder.
  std::string local = JoinPath({tmp.path(), lastElement(file.Filename)});
  KX_CHECK(downloadInto(dl, ctx, local, file, "Modrinth mrpack install", pack));
  mrpackArtifactInfo info;
  info.ID = "artifact-mrpack-" + strings::TrimSpace(p.ID) + "-" + strings::TrimSpace(v.ID);
  // With both ids blank the ID is "artifact-mrpack--", which trims to "artifact-mrpack";
  // "Foo.mrpack" then gives "artifact-mrpack-Foo", so that two such archives with different names
  // keep different IDs.
  if (strings::Trim(info.ID, "-") == "artifact-mrpack") info.ID = "artifact-mrpack-" + stem(strings::TrimSpace(file.Filename));
  info.Title = strings::TrimSpace(p.Title);
  info.Description = strings::TrimSpace(p.Description);
  info.IconURL = p.IconURL ? strings::TrimSpace(*p.IconURL) : "";
  info.VersionNumber = strings::TrimSpace(v.VersionNumber);
  info.ProjectID = strings::TrimSpace(p.ID);
  info.VersionID = strings::TrimSpace(v.ID);
  info.Source = "modrinth";
  info.URL = CanonicalDownloadURL(file.URL);
  info.Size = file.Size;
  info.FileName = file.Filename;
  info.Required = relation == "root" || relation == "required";
  return installMrpackArchive(dl, ctx, packDir, pack, local, info);
}

// Downloads a world archive, unpacks it into the folder picked for it and records it as a world,
// not as a file. The unnamed project and version are not used.
Status installMap(downloader::Manager& dl, const Context& ctx, const std::string& packDir, model::Modpack& pack,
                  const Project&, const Version&, std::string_view world, const VersionFile& file,
                  std::string_view relation) {
  TempFolder tmp = KX_TRY(PackScratchFolder(packDir, "modrinth-map-"));
  std::string local = JoinPath({tmp.path(), lastElement(file.Filename)});
  KX_CHECK(downloadInto(dl, ctx, local, file, "Modrinth map install", pack));
  std::string target = ComputeInstallTarget(packDir, "map", file.Filename, world);
  KX_CHECK(MkdirAll(DirName(target), 0755));
  KX_CHECK(ExtractArchive(local, target));
  // "World.ZIP" gives "zip"; a name without a dot leaves the format empty.
  std::string ext;
  if (auto dot = file.Filename.find_last_of('.'); dot != std::string::npos) {
    ext = strings::ToLower(std::string_view(file.Filename).substr(dot + 1));
  }
  UpsertWorld(&pack, {.WorldID = "",
                      .Name = lastElement(target),
                      .Path = RelativeToPack(packDir, target),
                      .Sync = relation == "optional" ? "optional" : "required",
                      .Download = {.URL = CanonicalDownloadURL(file.URL), .SHA256 = "", .Size = file.Size,
                                   .Format = ext}});
  return Ok();
}

}  // namespace kx::mine::modload::mods::modrinth
