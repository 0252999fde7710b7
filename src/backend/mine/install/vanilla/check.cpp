/*
 * Checks an installed version against its description, repairs what is absent or damaged, and
 * checks again before answering. The entry point opens a manager session, reads the version's
 * JSON, plans the files it needs, validates them in parallel and queues downloads for the bad
 * ones. The asset, legacy tree and Java steps follow, and a second plan and check fails the call
 * when files with a URL are still bad. A profile that names a parent brings in the parent's
 * description, which is fetched and stored if it is not on disk. The parallel loop and the file
 * validation also serve the asset steps.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "backend/addons/downloader/manager.h"
#include "backend/addons/downloader/trace.h"
#include "backend/addons/downloader/transfer.h"
#include "backend/addons/downloader/wait.h"
#include "backend/mine/install/vanilla/internal.h"
#include "backend/mine/versionutil/versionutil.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strings.h"

namespace kx::mine::install::vanilla {
namespace detail {

// Workers draw the next index from a shared counter, so a slow item holds up only its own worker.
// With more than one worker fn runs concurrently and must guard any state it shares between
// indices. An exception that leaves fn on a pool thread terminates the process.
void ParallelFor(size_t n, int threads, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  // hardware_concurrency may return 0, hence the floor of one. The count is then capped at n: 8
  // threads for 3 items start 3 workers.
  size_t workers = threads > 0 ? static_cast<size_t>(threads) : std::max(1u, std::thread::hardware_concurrency());
  workers = std::min(workers, n);
  if (workers == 1) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  std::atomic<size_t> next{0};
  // jthread joins when destroyed, which is what makes the function wait. The pool is declared
  // after next, so it is destroyed first and no worker outlives the counter.
  std::vector<std::jthread> pool;
  pool.reserve(workers);
  for (size_t w = 0; w < workers; ++w)
    pool.emplace_back([&] {
      // fetch_add hands out each index once. Each worker stops at its first index of n or more.
      for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) fn(i);
    });
}

// Ends in one of three ways: a digest answer sets valid, an error on an empty file becomes
// zeroSize, and any other error goes into err. Callers treat zeroSize as repairable and err as a
// check that could not be made.
Validation ValidateFile(const std::string& path, const std::string& hashType, const std::string& hash) {
  Validation v;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    v.exists = true;
    v.size = st.st_size;
  }
  // Type and digest are trimmed and lower-cased, so " SHA256" still selects SHA-256.
  std::string type = strings::ToLower(strings::TrimSpace(hashType));
  std::string want = strings::ToLower(strings::TrimSpace(hash));
  auto r = type == "sha256" ? downloader::FileValid(path, "", want) : downloader::FileValid(path, want, "");
  if (r) {
    v.valid = *r;
  } else if (v.exists && v.size == 0) {
    v.zeroSize = true;
  } else {
    v.err = r.error();
  }
  return v;
}

}  // namespace detail

namespace {

using strings::TrimSpace;
using downloader::Tracef;

// missing has the path of each item that did not pass, while tasks has only those that can be
// downloaded. An item whose check failed or that has no URL appears in missing alone.
struct Collected {
  std::vector<std::string> missing;
  std::vector<downloader::DownloadTask> tasks;
};

// Checks every item (hashing in parallel), deletes what is invalid and makes
// a download task for each invalid item that has a URL. An empty file is
// invalid like a damaged one: it is deleted and fetched again.
Collected collect(const Options& opts, const std::vector<FileCheck>& items) {
  // Hashing runs in any order, but the loop below walks the results in plan order, so missing and
  // tasks keep that order.
  std::vector<detail::Validation> results(items.size());
  detail::ParallelFor(items.size(), opts.hashThreads,
                      [&](size_t i) { results[i] = detail::ValidateFile(items[i].Path, items[i].HashType, items[i].Hash); });
  Collected out;
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    const auto& v = results[i];
    // When the check itself failed, the state of the file is unknown, so it is neither deleted nor
    // queued.
    if (v.err) {
      out.missing.push_back(item.Path);
      Tracef("vanilla file check error path=%s err=%v", item.Path, *v.err);
      continue;
    }
    if (v.valid) continue;
    if (v.exists) {
      Tracef("vanilla file invalid path=%s size=%d hashType=%s", item.Path, v.size, item.HashType);
      ::unlink(item.Path.c_str());
    }
    out.missing.push_back(item.Path);
    if (TrimSpace(item.URL).empty()) {
      Tracef("vanilla missing url path=%s", item.Path);
      continue;
    }
    downloader::DownloadTask t;
    t.URL = item.URL;
    t.Path = item.Path;
    t.HashType = item.HashType;
    t.Hash = item.Hash;
    t.Size = item.Size;
    t.Context = downloader::TaskContext{.Kind = "minecraft", .Title = "Minecraft files", .Version = item.Version};
    out.tasks.push_back(std::move(t));
  }
  return out;
}

Result<meta::VersionMeta> readMeta(const std::string& path) {
  auto data = KX_TRY(ReadFile(path));
  meta::VersionMeta m;
  if (auto st = json::Unmarshal(data, m); !st) return Fail(Errorf("decode meta json: %w", st.error()));
  return m;
}

// The parent's description, fetched and stored when it is not on disk.
Result<meta::VersionMeta> ensureParent(const Options& opts, const std::string& root, const std::string& parent) {
  // The parent id comes out of a JSON file, so SafeJoin refuses one that would lead out of the
  // versions folder.
  std::string dir = KX_TRY(SafeJoin(JoinPath({root, "versions"}), parent));
  std::string path = JoinPath({dir, parent + ".json"});
  if (KX_TRY(FileExists(path))) {
    auto m = KX_TRY(readMeta(path));
    // The catalog may have answered for the other spelling of the id
    // (26.1 for 1.26.1); that description was stored here by this check.
    auto forms = versionutil::CandidateIDs(parent);
    // A description without an id is accepted. One with an id outside the parent's known spellings
    // belongs to another version and is refused.
    if (!m.id.empty() && std::find(forms.begin(), forms.end(), m.id) == forms.end())
      return Fail(Errorf("meta is invalid: %s", path));
    return m;
  }
  // With no client passed, the fetch makes its own, using the time-out in opts.meta.
  auto m = KX_TRY(meta::FetchVersionMetaByID(Context::Background(), nullptr, parent, opts.meta));
  KX_CHECK(MkdirAll(dir, 0755));
  // A crash half-way must not leave a truncated description that every
  // later check would refuse.
  WriteOptions w;
  w.mode = 0644;
  // The file is named after the id asked for, even when the reply carries another spelling, so the
  // next check finds it at the same path.
  KX_CHECK(WriteFileAtomic(path, meta::EncodeVersionFile(m), w));
  return m;
}

// What the check looks at for a version: its own files, or the parent's jar
// followed by the files of the merged description.
struct Plan {
  meta::VersionMeta desc;
  std::vector<FileCheck> items;
};

// A profile that names itself as parent is planned as if it had none. The second pass of the check
// sets announce to false so that the inheritance trace is not repeated.
Result<Plan> plan(const Options& opts, const std::string& root, const std::string& id, const meta::VersionMeta& m,
                  bool announce) {
  std::string parent = ParentID(m);
  Plan p;
  if (!parent.empty() && parent != id) {
    if (announce) Tracef("vanilla inherited profile detected version=%s parent=%s", id, parent);
    auto pm = KX_TRY(ensureParent(opts, root, parent));
    // Only the client jar is taken from the parent's own plan; the other files come from the plan
    // of the merged description below.
    for (auto& f : PlanFiles(pm, root, true, parent, opts.hosts))
      if (f.kind == FileKind::ClientJar) p.items.push_back(std::move(f));
    p.desc = MergeVersions(pm, m);
    auto own = PlanFiles(p.desc, root, false, id, opts.hosts);
    p.items.insert(p.items.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
  } else {
    p.desc = m;
    p.items = PlanFiles(m, root, true, id, opts.hosts);
  }
  return p;
}

Status waitOne(const Options& opts, const std::string& path, std::chrono::nanoseconds limit) {
  ScopedContext ctx(Context::Background(), limit);
  return downloader::Wait(detail::ManagerOf(opts), ctx, path, opts.timings.wait);
}

// The limit covers the batch as a whole, not each path.
Status waitAll(const Options& opts, const std::vector<std::string>& paths, std::chrono::nanoseconds limit) {
  ScopedContext ctx(Context::Background(), limit);
  return downloader::WaitAll(detail::ManagerOf(opts), ctx, paths, opts.timings.wait);
}

// The asset objects can be listed only from an index on disk, so the index is queued first and, if
// need be, waited for alone. The other downloads can proceed while the objects are handled, and
// are waited for last.
Status enqueueAndWaitIncludingAssets(const Options& opts, const meta::VersionMeta& m, const std::string& root,
                                     std::vector<downloader::DownloadTask> tasks) {
  auto& mgr = detail::ManagerOf(opts);
  Tracef("vanilla enqueueAndWaitIncludingAssets tasks=%d", tasks.size());
  std::string indexID = AssetIndexID(m);
  std::optional<std::string> indexPath;
  if (!indexID.empty()) {
    if (auto p = SafeJoin(JoinPath({root, "assets", "indexes"}), indexID + ".json")) indexPath = *p;
  }
  std::optional<size_t> indexTask;
  if (indexPath) {
    // indexTask stays unset when no task writes the index, for example because the copy on disk
    // passed its check.
    for (size_t i = 0; i < tasks.size() && !indexTask; ++i)
      if (strings::EqualFold(TrimSpace(tasks[i].Path), *indexPath)) indexTask = i;
  }

  // The asset objects' bytes join the batch total while they are fetched.
  std::int64_t planned = indexPath && m.assetIndex.totalSize > 0 ? m.assetIndex.totalSize : 0;
  if (planned > 0) mgr.AddPlannedBytes(planned);
  // Takes the planned bytes back on every way out, including the early returns of KX_CHECK;
  // otherwise the manager's total would keep counting a batch that has ended.
  struct Unplan {
    downloader::Manager& mgr;
    std::int64_t n;
    ~Unplan() {
      if (n > 0) mgr.AddPlannedBytes(-n);
    }
  } unplan{mgr, planned};

  std::vector<std::string> paths;
  if (indexTask) {
    paths.push_back(tasks[*indexTask].Path);
    KX_CHECK(mgr.Enqueue(tasks[*indexTask]));
  }
  for (size_t i = 0; i < tasks.size(); ++i) {
    if (indexTask && i == *indexTask) continue;
    paths.push_back(tasks[i].Path);
    KX_CHECK(mgr.Enqueue(tasks[i]));
  }

  if (indexPath) {
    // With a known sha1 the digest decides, and a failed check counts as not valid. Without one,
    // any non-empty file will do.
    bool valid;
    if (!TrimSpace(m.assetIndex.sha1).empty()) {
      auto v = downloader::FileValid(*indexPath, TrimSpace(m.assetIndex.sha1), "");
      valid = v && *v;
    } else {
      struct stat st{};
      valid = ::stat(indexPath->c_str(), &st) == 0 && st.st_size > 0;
    }
    // Going on without this wait could make the object step read an absent index and return with
    // nothing fetched.
    if (!valid && indexTask) KX_CHECK(waitOne(opts, *indexPath, opts.timings.indexWait));
    KX_CHECK(detail::EnsureAssetObjects(opts, m, root));
  }
  if (!tasks.empty()) return waitAll(opts, paths, opts.timings.allWait);
  return Ok();
}

}  // namespace

// Returns false, without any repair, when the version's JSON is absent or carries a different id;
// a JSON without an id is accepted. A failed step or an incomplete repair is an error, not false.
Result<bool> CheckInstalled(std::string_view rawID, const Options& opts) {
  std::string id = TrimSpace(rawID);
  if (id.empty()) return Fail("empty version");
  if (!opts.manager) return Fail(downloader::ErrNoManager());
  auto& mgr = detail::ManagerOf(opts);
  mgr.Start();
  mgr.BeginSession(true);
  // Ends the session on every return below. It is declared after BeginSession, so it cannot end a
  // session that was not begun.
  struct EndSession {
    downloader::Manager& mgr;
    ~EndSession() { mgr.EndSession(); }
  } endSession{mgr};
  Tracef("vanilla CheckInstalled begin version=%s", id);
  mgr.NotifyResync();

  std::string root = KX_TRY(ResolveVanillaRoot(opts.gameDirectory));
  std::string versionDir = KX_TRY(SafeJoin(JoinPath({root, "versions"}), id));
  std::string jsonPath = JoinPath({versionDir, id + ".json"});
  auto exists = FileExists(jsonPath);
  if (!exists) {
    log::Printf("Error checking if version is installed %v", exists.error());
    return Fail(exists.error());
  }
  if (!*exists) {
    log::Printf("Version not installed %s", id);
    return false;
  }
  auto m = KX_TRY(readMeta(jsonPath));
  if (!m.id.empty() && m.id != id) {
    log::Printf("Meta version mismatch: %s != %s", m.id, id);
    return false;
  }

  auto p = KX_TRY(plan(opts, root, id, m, true));
  auto found = collect(opts, p.items);
  for (const auto& path : found.missing) log::Printf("Missing file: %s", path);

  KX_CHECK(enqueueAndWaitIncludingAssets(opts, p.desc, root, std::move(found.tasks)));
  // Has to follow the asset download, because the legacy entries are linked from the objects
  // fetched there.
  KX_CHECK(detail::EnsureLegacyVirtualAssets(opts, p.desc, root));
  if (p.desc.javaVersion && p.desc.javaVersion->majorVersion > 0) {
    // Only the gaps are filled from the check's own options; a manager or game directory already
    // set for Java wins.
    java::Options jo = opts.java;
    if (!jo.manager) jo.manager = opts.manager;
    if (jo.gameDirectory.empty()) jo.gameDirectory = opts.gameDirectory;
    KX_TRY(java::EnsureBundledJava(static_cast<int>(p.desc.javaVersion->majorVersion), jo));
  }

  // Count again: what is still missing or invalid after the repair.
  auto again = KX_TRY(plan(opts, root, id, m, false));
  // This pass also deletes the invalid files it finds, but its tasks are only counted, not queued.
  auto left = collect(opts, again.items);
  if (!left.tasks.empty()) {
    Tracef("vanilla CheckInstalled incomplete version=%s still_missing=%d", id, left.tasks.size());
    return Fail(Errorf("version %s is incomplete: %d files still missing or invalid", id, left.tasks.size()));
  }
  Tracef("vanilla CheckInstalled ok version=%s", id);
  return true;
}

}  // namespace kx::mine::install::vanilla
