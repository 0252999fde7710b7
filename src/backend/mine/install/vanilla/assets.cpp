/*
 * Brings the asset tree under a game root into line with the asset index already on disk. One step
 * downloads objects that are absent or fail their SHA-1; the other rebuilds the
 * assets/virtual/legacy tree of named files from those objects. Both derive an object's path from
 * its hash in the same way. The second step takes its bytes from the objects on disk and downloads
 * nothing, so it has to run after the first. An absent index ends either step with success.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>

#include "backend/addons/downloader/manager.h"
#include "backend/addons/downloader/trace.h"
#include "backend/addons/downloader/wait.h"
#include "backend/addons/config/endpoint.h"
#include "backend/mine/install/vanilla/internal.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strings.h"

namespace kx::mine::install::vanilla::detail {
namespace {

using strings::TrimSpace;

using meta::AssetIndexFile;

// An empty result means there is nothing to do, either because the description names no index or
// because its id would lead out of the indexes folder. Both asset steps then return Ok.
std::string indexPathOf(const meta::VersionMeta& m, const std::string& root) {
  std::string id = AssetIndexID(m);
  if (id.empty()) return {};
  auto p = SafeJoin(JoinPath({root, "assets", "indexes"}), id + ".json");
  return p ? *p : std::string();
}

// R/assets/objects/hh/H, or "" when the hash would leave the folder.
std::string objectPath(const std::string& objectsDir, const std::string& hash) {
  // A hash "ab12..." gives objectsDir/ab/ab12.... The callers drop hashes shorter than two
  // characters before they get here.
  auto dir = SafeJoin(objectsDir, hash.substr(0, 2));
  if (!dir) return {};
  auto p = SafeJoin(*dir, hash);
  return p ? *p : std::string();
}

// lstat does not follow links, so a symbolic link at p counts as not regular even when it points
// at a regular file.
bool isRegular(const std::string& p, std::int64_t* size = nullptr) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (size) *size = st.st_size;
  return true;
}

// Stands in for a hard link that could not be made, and reports no result. A copy that ends up
// short differs in size from the index entry, so the next run of the legacy step replaces it.
void copyFile(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out >= 0) {
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // write may take fewer bytes than it was given, so the loop carries on from off until the
      // whole chunk is out.
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          off = n;
          break;
        }
        off += w;
      }
    }
    ::close(out);
  }
  ::close(in);
}

}  // namespace

// Hashes all listed objects first, then queues just those that failed and waits for them together.
// An index that exists but cannot be decoded is an error here, whereas the legacy step passes over
// it.
Status EnsureAssetObjects(const Options& opts, const meta::VersionMeta& m, const std::string& root) {
  std::string indexPath = indexPathOf(m, root);
  if (indexPath.empty()) return Ok();
  if (!KX_TRY(FileExists(indexPath))) return Ok();
  auto data = KX_TRY(ReadFile(indexPath));
  AssetIndexFile index;
  if (auto st = json::Unmarshal(data, index); !st) return Fail(Errorf("decode asset index: %w", st.error()));
  if (index.objects.empty()) return Ok();

  struct Item {
    std::string hash, path;
    std::int64_t size;
  };
  const std::string objectsDir = JoinPath({root, "assets", "objects"});
  std::vector<Item> items;
  items.reserve(index.objects.size());
  std::unordered_set<std::string> seen;
  for (const auto& [name, obj] : index.objects) {
    std::string hash = TrimSpace(obj.hash);
    // The first two characters name the object's folder, so a shorter hash has no place on disk
    // and is skipped.
    if (hash.size() < 2) continue;
    std::string path = objectPath(objectsDir, hash);
    // Several names may share one object file.
    if (path.empty() || !seen.insert(path).second) continue;
    items.push_back(Item{hash, path, obj.size});
  }

  // Each call writes its own results[i] and the vector keeps its size meanwhile, so the workers
  // need no lock.
  std::vector<Validation> results(items.size());
  ParallelFor(items.size(), opts.hashThreads,
              [&](size_t i) { results[i] = ValidateFile(items[i].path, "sha1", items[i].hash); });

  const std::string objects =
      config::QABaseOr(opts.hosts.assetObjects, kAssetObjectsBase, "KESTROVA_MOJANG_RESOURCES_URL");
  std::vector<downloader::DownloadTask> tasks;
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& v = results[i];
    // err means the check itself failed, and that ends the step. A wrong digest only leaves valid
    // false and leads to a download.
    if (v.err) return Fail(*v.err);
    if (v.valid) continue;
    // An empty object is as broken as a damaged one: fetch it again.
    if (v.zeroSize) ::unlink(items[i].path.c_str());
    downloader::DownloadTask t;
    // The server uses the same layout as the disk: base/ab/ab12....
    t.URL = objects + "/" + items[i].hash.substr(0, 2) + "/" + items[i].hash;
    t.Path = items[i].path;
    t.HashType = "sha1";
    t.Hash = items[i].hash;
    t.Size = items[i].size;
    t.Context = downloader::TaskContext{.Kind = "assets", .Title = "Minecraft assets"};
    tasks.push_back(std::move(t));
  }
  if (tasks.empty()) return Ok();

  log::Printf("Missing asset objects: %d", tasks.size());
  auto& mgr = ManagerOf(opts);
  std::vector<std::string> paths;
  paths.reserve(tasks.size());
  for (auto& t : tasks) {
    paths.push_back(t.Path);
    // A full queue is not a failure: the same task is offered again after each queueFullRetry
    // pause, while any other refusal ends the step. The case is recognised by its message text, so
    // these words have to stay in step with the manager's.
    for (;;) {
      auto st = mgr.Enqueue(t);
      if (st) break;
      if (st.error().message().find("download queue is full") == std::string::npos) return st;
      if (auto s = Context::Background().Sleep(opts.timings.queueFullRetry); !s) return s;
    }
  }
  // The limit is set up after queueing, so time spent waiting for room in the queue does not count
  // against assetsWait.
  ScopedContext ctx(Context::Background(), opts.timings.assetsWait);
  return downloader::WaitAll(mgr, ctx, paths, opts.timings.wait);
}

// Applies only to an index with mapToResources set. Entries fall into three groups: replaced at
// once, hashed first, or kept. An unreadable index and a failed link or copy are passed over; a
// folder that cannot be created is an error.
Status EnsureLegacyVirtualAssets(const Options& opts, const meta::VersionMeta& m, const std::string& root) {
  std::string indexPath = indexPathOf(m, root);
  if (indexPath.empty()) return Ok();
  auto data = ReadFile(indexPath);
  if (!data) return Ok();
  AssetIndexFile index;
  if (!json::Unmarshal(*data, index) || !index.mapToResources || index.objects.empty()) return Ok();

  const std::string legacy = JoinPath({root, "assets", "virtual", "legacy"});
  KX_CHECK(MkdirAll(legacy, 0755));
  const std::string objectsDir = JoinPath({root, "assets", "objects"});
  struct Entry {
    std::string target, source, hash;
  };
  std::vector<Entry> relink, suspect;
  for (const auto& [rawName, obj] : index.objects) {
    std::string name = TrimSpace(rawName);
    std::string hash = TrimSpace(obj.hash);
    if (name.empty() || hash.size() < 2) continue;
    // Index names may hold slashes, so "a/b.ogg" needs the folder legacy/a made first. A name that
    // would leave the legacy folder is skipped.
    auto target = SafeJoin(legacy, name);
    if (!target) continue;
    KX_CHECK(MkdirAll(DirName(*target), 0755));
    std::string source = objectPath(objectsDir, hash);
    struct stat have{};
    // The size is the cheap first test. An index entry without a positive size can never pass it,
    // so its file is linked anew on each run.
    bool sized = ::lstat(target->c_str(), &have) == 0 && S_ISREG(have.st_mode) && obj.size > 0 &&
                 have.st_size == obj.size;
    if (!sized) {
      relink.push_back({*target, source, hash});
      continue;
    }
    // An entry is a hard link of its object. When the object was damaged
    // and fetched again it is a new file, and an entry still linked to the
    // old one keeps the damage at the right size: an entry that is not the
    // object's own file (a stale link, or a copy where linking failed) must
    // hash to the object.
    struct stat src{};
    // Without a regular object there is nothing to link from, so an entry of the right size stays
    // as it is.
    if (source.empty() || ::stat(source.c_str(), &src) != 0 || !S_ISREG(src.st_mode)) continue;
    // The same device and inode mean both names are one file, so the object's own check already
    // covers this entry.
    if (src.st_dev == have.st_dev && src.st_ino == have.st_ino) continue;
    suspect.push_back({*target, source, hash});
  }
  // char rather than bool, because vector<bool> packs its elements into shared words and workers
  // writing neighbouring ones would race.
  std::vector<char> stale(suspect.size(), 0);
  ParallelFor(suspect.size(), opts.hashThreads,
              [&](size_t i) { stale[i] = !ValidateFile(suspect[i].target, "sha1", suspect[i].hash).valid; });
  for (size_t i = 0; i < suspect.size(); ++i)
    if (stale[i]) relink.push_back(std::move(suspect[i]));

  // The old name has to go first: link fails on an existing name, and copyFile would truncate and
  // rewrite the old file in place, which may be hard-linked to an object.
  for (const auto& e : relink) {
    ::unlink(e.target.c_str());
    if (e.source.empty() || !isRegular(e.source)) continue;
    int rc;
    do {
      rc = ::link(e.source.c_str(), e.target.c_str());
    } while (rc != 0 && errno == EINTR);
    // Linking fails, for example, across file systems or where hard links are not supported; a
    // copy then takes its place.
    if (rc != 0) copyFile(e.source, e.target);
  }
  return Ok();
}

}  // namespace kx::mine::install::vanilla::detail
