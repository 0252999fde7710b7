// The public stages of a sync plan: downloads through the download manager
// and files taken out of artifact archives.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "backend/mine/modload/fsops.h"
#include "backend/mine/modload/mods/curseforge/api.h"
#include "backend/mine/modload/mods/modrinth/api.h"
#include "backend/server/filesync/log.h"
#include "backend/server/filesync/sync.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/paths.h"
#include "core/strings.h"
#include "core/unique_fd.h"

namespace kx::server::filesync {

namespace ml = mine::modload;
namespace fs = std::filesystem;
using strings::EqualFold;
using strings::ToLower;
using strings::TrimSpace;

namespace {

constexpr std::string_view kModrinthSiteDomain = "modrinth.com";
constexpr std::string_view kCurseForgeCDNDomain = "forgecdn.net";

downloader::TaskContext label(std::string_view packID, std::string title, std::string detail) {
  return {"filesync", std::move(title), std::move(detail), "", TrimSpace(packID)};
}

std::string trimmedBaseName(std::string_view path) { return ml::baseName(TrimSpace(path)); }

downloader::Manager& manager(const SyncEnv& env) { return *env.downloads; }

// Stops at the first task the manager refuses, and the ones queued before it stay queued. The
// tasks are moved out, so callers collect the paths to wait on beforehand.
Status enqueueEach(const SyncEnv& env, std::vector<downloader::DownloadTask> tasks) {
  for (auto& t : tasks) KX_CHECK(manager(env).Enqueue(std::move(t)));
  return Ok();
}

}  // namespace

// The item's named source decides first. Only an unrecognised or blank one falls back to looking
// for a known domain inside the lowered URL, and any other address is its own single candidate.
// The URL passed on keeps its case, since lowering serves the comparison alone. An empty list
// means there is nothing to try, which directDownloadTask turns into an error.
Strings resolveDirectDownloadURLs(const directDownloadItem& it) {
  namespace mr = ml::mods::modrinth;
  namespace cf = ml::mods::curseforge;
  const std::string source = ToLower(TrimSpace(it.Source));
  if (source == "modrinth") return mr::downloadURLCandidates(it.URL, false);
  if (source == "curseforge") return cf::DownloadAttemptURLsFromMeta(it.URL, it.Source, it.ProjectID, it.VersionID);
  const std::string url = TrimSpace(it.URL);
  if (url.empty()) return {};
  const std::string lower = ToLower(url);
  if (strings::Contains(lower, kModrinthSiteDomain)) return mr::downloadURLCandidates(url, false);
  if (strings::Contains(lower, kCurseForgeCDNDomain))
    return cf::DownloadAttemptURLsFromMeta(url, "curseforge", it.ProjectID, it.VersionID);
  return {url};
}

// The first candidate becomes the main URL and the rest become fallbacks in the same order: a, b,
// c gives URL a with fallbacks b and c. Size and sha256 come from the descriptor, so every
// candidate has to deliver the same bytes.
Result<downloader::DownloadTask> directDownloadTask(std::string_view packID, const directDownloadItem& it) {
  Strings urls = resolveDirectDownloadURLs(it);
  if (urls.empty()) return Fail(Sprintf("empty download urls for %s", it.Desc.path));
  downloader::DownloadTask t;
  t.URL = urls.front();
  if (urls.size() > 1) t.FallbackURLs.assign(urls.begin() + 1, urls.end());
  t.Path = TrimSpace(it.DestAbs);
  t.HashType = "sha256";
  t.Hash = it.Desc.sha256;
  t.Size = it.Desc.size;
  if (it.Headers) t.Headers = *it.Headers;
  const std::string title = TrimSpace(it.Title).empty() ? trimmedBaseName(it.Desc.path) : TrimSpace(it.Title);
  t.Context = label(packID, title, TrimSpace(it.Desc.path));
  return t;
}

// One task per artifact id, however many items are taken from that archive: five items sharing an
// id give at most one download. Items with a blank id are passed over, and archives already on
// disk with the right size and hash need no task.
Result<std::vector<downloader::DownloadTask>> artifactDownloadTasks(const std::string& packDir,
                                                                    std::string_view packID,
                                                                    const std::vector<artifactExtractItem>& items) {
  std::vector<downloader::DownloadTask> out;
  std::set<std::string> done;
  for (const auto& it : items) {
    const model::Artifact& a = it.Artifact;
    const std::string id = TrimSpace(a.ID);
    if (id.empty() || !done.insert(id).second) continue;
    // The path comes from the record, so it is joined under the pack folder with a check. One
    // refused path fails the whole list before anything is queued.
    auto target = SafeJoin(packDir, TrimSpace(a.Path));
    if (!target) return Fail(Errorf("artifact %s has unsafe path: %w", id, target.error()));
    // Comes before the URL check on purpose: an archive that is already present needs no URL, and
    // only one that must be fetched fails without it.
    if (localFileMatches(*target, a.Size, a.SHA256).first) continue;
    const std::string url = TrimSpace(a.URL);
    if (url.empty()) return Fail(Sprintf("artifact %s cannot be restored without url", id));
    downloader::DownloadTask t;
    t.URL = url;
    t.Path = *target;
    t.HashType = "sha256";
    t.Hash = a.SHA256;
    t.Size = a.Size;
    const std::string title = TrimSpace(a.Name).empty() ? trimmedBaseName(a.Path) : TrimSpace(a.Name);
    t.Context = label(packID, title, TrimSpace(a.Path));
    out.push_back(std::move(t));
  }
  return out;
}

downloader::DownloadTask overrideDownloadTask(std::string_view packID, const directDownloadItem& it) {
  downloader::DownloadTask t;
  t.URL = it.URL;
  t.Path = it.DestAbs;
  t.HashType = "sha256";
  t.Hash = it.Desc.sha256;
  t.Size = it.Desc.size;
  t.Context = label(packID, it.Title, it.Desc.path);
  return t;
}

// Builds every task before queueing any, so an item that cannot become a task fails the call with
// nothing queued. It returns once the wave is queued; the files are there only after wait on the
// returned wave succeeds.
Result<packDownloadWave> startPackDownloads(const SyncEnv& env, std::string_view packID, const std::string& packDir,
                                            const std::vector<directDownloadItem>& direct, const model::Modpack& rec,
                                            const std::vector<artifactExtractItem>& artifacts) {
  std::vector<downloader::DownloadTask> candidates;
  for (const auto& it : direct) candidates.push_back(KX_TRY(directDownloadTask(packID, it)));
  for (auto& t : KX_TRY(artifactDownloadTasks(packDir, packID, artifacts))) candidates.push_back(std::move(t));
  for (const auto& it : overridesNeedingDownload(packDir, rec)) candidates.push_back(overrideDownloadTask(packID, it));

  packDownloadWave wave;
  std::vector<downloader::DownloadTask> tasks;
  std::set<std::string> keys;
  for (auto& t : candidates) {
    // Two tasks must not write one file, and paths differing only in case count as the same: of
    // mods/A.jar and mods/a.jar the first is kept. Candidate order therefore sets priority: direct
    // items, then artifacts, then overrides.
    if (!keys.insert(ToLower(CleanPath(t.Path))).second) continue;
    wave.paths.push_back(t.Path);
    tasks.push_back(std::move(t));
  }
  if (!tasks.empty()) {
    // Counted here because the vector is moved away before the log line.
    const size_t n = tasks.size();
    manager(env).Start();
    KX_CHECK(manager(env).EnqueueAll(std::move(tasks)));
    syncLogf("pack download wave queued: packId=%q files=%d", TrimSpace(packID), n);
  }
  return wave;
}

Status packDownloadWave::wait(const SyncEnv& env, const Context& ctx) const {
  // An empty wave never started the manager, so there is nothing to wait for.
  if (paths.empty()) return Ok();
  return downloader::WaitAll(manager(env), ctx, paths, env.wait);
}

// Calls onItem while the tasks are being built, so it announces an item before its download is
// queued, not when it is finished. Unlike startPackDownloads, it does not merge items that share a
// destination.
Status runDirectDownloads(const SyncEnv& env, const Context& ctx, std::string_view packID,
                          const std::vector<directDownloadItem>& items, const DirectItemFn& onItem) {
  std::vector<downloader::DownloadTask> tasks;
  std::vector<std::string> paths;
  for (const auto& it : items) {
    if (onItem) onItem(it);
    tasks.push_back(KX_TRY(directDownloadTask(packID, it)));
    // Taken from the task, not the item: directDownloadTask trims the destination, and the wait
    // has to use the path that was queued.
    paths.push_back(tasks.back().Path);
  }
  manager(env).Start();
  KX_CHECK(enqueueEach(env, std::move(tasks)));
  return downloader::WaitAll(manager(env), ctx, paths, env.wait);
}

// Groups the items by artifact, fetches the archives not yet on disk, waits for all of them, and
// only then extracts group by group. The first error ends the run, but files already extracted
// stay in place.
Status runArtifactRecovery(const SyncEnv& env, const Context& ctx, const std::string& packDir,
                           std::string_view packID, const std::vector<artifactExtractItem>& items,
                           const ArtifactItemFn& onItem) {
  std::vector<artifactGroup> groups;
  std::map<std::string, size_t> byID;
  for (const auto& it : items) {
    const std::string id = TrimSpace(it.Artifact.ID);
    if (id.empty()) continue;
    // The map holds each id's index in groups. For ids A, B, A the third emplace inserts nothing
    // and returns index 0, so group 0 gets two items and group 1 gets one.
    auto [pos, fresh] = byID.emplace(id, groups.size());
    if (fresh) groups.push_back({it.Artifact, {}});
    groups[pos->second].Items.push_back(it);
  }
  auto tasks = KX_TRY(artifactDownloadTasks(packDir, packID, items));
  if (!tasks.empty()) {
    std::vector<std::string> paths;
    for (const auto& t : tasks) paths.push_back(t.Path);
    manager(env).Start();
    KX_CHECK(enqueueEach(env, std::move(tasks)));
    KX_CHECK(downloader::WaitAll(manager(env), ctx, paths, env.wait));
  }
  for (const auto& g : groups) KX_CHECK(recoverFromArtifact(ctx, packDir, onItem, g));
  return Ok();
}

// Checks the archive's size and hash again before opening it, so extraction never relies on the
// download stage alone. Only the type modpack_archive with a .mrpack path is handled, both
// compared without regard to case; anything else is an error.
Status recoverFromArtifact(const Context& ctx, const std::string& packDir, const ArtifactItemFn& onItem,
                           const artifactGroup& g) {
  const model::Artifact& a = g.Artifact;
  auto archive = SafeJoin(packDir, TrimSpace(a.Path));
  if (!archive) return Fail(Errorf("artifact %s has unsafe path: %w", a.ID, archive.error()));
  if (!localFileMatches(*archive, a.Size, a.SHA256).first)
    return Fail(Sprintf("artifact %s is not available after download phase", a.ID));
  if (EqualFold(TrimSpace(a.Type), "modpack_archive") && ToLower(TrimSpace(a.Path)).ends_with(".mrpack"))
    return recoverFromMrpackArtifact(ctx, *archive, g.Items, onItem);
  return Fail(Sprintf("unsupported artifact type for recovery: %s", a.Type));
}

// Entries that are absent or fail verification are logged and counted but do not fail the call, so
// Ok does not mean every item was written. An archive that cannot be opened, a cancelled context
// or a write error does stop it.
Status recoverFromMrpackArtifact(const Context& ctx, const std::string& archivePath,
                                 const std::vector<artifactExtractItem>& items, const ArtifactItemFn& onItem) {
  auto zr = archive::ZipReader::Open(archivePath);
  if (!zr) return Fail(Errorf("архив источника не открыт: %w", zr.error()));
  std::vector<std::string> raw;
  std::map<std::string, std::int64_t> index;
  for (std::int64_t i = 0; i < zr->Count(); ++i) {
    std::string name = zr->Name(i);
    // The root prefix is worked out from the names as stored, directories included, while the
    // index below holds files only, under normalised names.
    raw.push_back(name);
    if (name.ends_with('/')) continue;
    std::replace(name.begin(), name.end(), '\\', '/');
    // Backslashes and leading slashes are gone from the key, so \config\a.toml is found as
    // config/a.toml. If two entries end up with one name, the later one wins.
    index[std::string(strings::TrimLeft(name, "/"))] = i;
  }
  const std::string prefix = mrpackRootPrefix(raw);
  const std::string archiveName = ml::baseName(archivePath);
  int missing = 0, mismatched = 0;
  for (const auto& it : items) {
    KX_CHECK(ctx.Check());
    if (onItem) onItem(it);
    const std::string origin(strings::TrimLeft(TrimSpace(it.OriginPath), "/"));
    std::int64_t entry = -1;
    if (!origin.empty()) {
      // The first hit wins, from the most literal name outwards. With prefix Pack/ and origin
      // config/a.toml the order is config/a.toml, Pack/config/a.toml, overrides/config/a.toml,
      // Pack/overrides/config/a.toml.
      for (const std::string& name : {origin, prefix + origin, "overrides/" + origin, prefix + "overrides/" + origin}) {
        if (auto f = index.find(name); f != index.end()) {
          entry = f->second;
          break;
        }
      }
    }
    if (entry < 0) {
      syncLogf("artifact recovery: %q not found in %s (origin %q)", it.Desc.path, archiveName, it.OriginPath);
      ++missing;
      continue;
    }
    auto written = writeZipEntryVerified(*zr, entry, it.DestAbs, it.Desc.size, it.Desc.sha256);
    if (!written) return Fail(Errorf("%s: %w", it.Desc.path, written.error()));
    if (!*written) {
      syncLogf("artifact recovery: %q sha256/size mismatch in %s", it.Desc.path, archiveName);
      ++mismatched;
    }
  }
  syncLogf("artifact recovery: archive=%s files=%d missing=%d mismatched=%d", archiveName, items.size(), missing,
           mismatched);
  return Ok();
}

// Answers true once the verified file is at target, false when size or hash differ, and an error
// when reading or writing failed. Data goes to a part file in the same folder and is renamed only
// after the checks, so a mismatch leaves an existing target untouched. A size below 1 or a blank
// sha256 skips that check.
Result<bool> writeZipEntryVerified(const archive::ZipReader& zip, std::int64_t entry, const std::string& target,
                                   std::int64_t size, std::string_view sha256) {
  KX_CHECK(EnsureDir(DirName(target)));
  const std::string part = target + ".kxpart";
  UniqueFd fd(::open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return Fail(PathError("open", part, errno));
  // One byte more than expected, so an oversized entry can be told from an exact one: for size 10
  // the read stops at 11, and 11 fails the comparison below.
  const std::int64_t limit = size >= 1 ? size + 1 : kMaxOverrideEntry;
  std::int64_t copied = 0;
  ml::Sha256Stream hash;
  // Ends the read once the limit is reached: an entry that inflates far
  // past its size is not inflated further.
  static const Error atLimit = Sentinel("zip entry limit reached");
  Status st = zip.ReadTo(entry, [&](std::string_view chunk) -> Status {
    // Cuts the chunk that reaches the limit: with limit 11 and 8 bytes copied, a chunk of 5 is
    // shortened to 3 and ends the read.
    const bool last = static_cast<std::int64_t>(chunk.size()) >= limit - copied;
    if (last) chunk = chunk.substr(0, limit - copied);
    KX_CHECK(WriteAll(fd.get(), chunk, part));
    hash.Update(chunk);
    copied += static_cast<std::int64_t>(chunk.size());
    return last ? Fail(atLimit) : Ok();
  });
  // Stopping at the limit is not a read failure; the size and hash comparison decides what the
  // entry was worth.
  if (!st && Is(st.error(), atLimit)) st = Ok();
  // A write error may surface only at close, so its result counts. release keeps UniqueFd from
  // closing the descriptor a second time.
  if (st && ::close(fd.release()) != 0) st = Fail(PathError("close", part, errno));
  auto drop = [&] {
    std::error_code ec;
    fs::remove(part, ec);
  };
  if (!st) {
    drop();
    return Fail(st.error());
  }
  const std::string want = TrimSpace(sha256);
  if ((size >= 1 && copied != size) || (!want.empty() && !EqualFold(hash.HexDigest(), want))) {
    drop();
    return false;
  }
  if (::rename(part.c_str(), target.c_str()) != 0) {
    // A plain rename already replaces an existing file. The second try covers a target that blocks
    // it but can be removed, such as an empty directory.
    std::error_code ec;
    fs::remove(target, ec);
    if (::rename(part.c_str(), target.c_str()) != 0) {
      // Saved before drop, whose own file calls may change errno.
      const int err = errno;
      drop();
      return Fail(LinkError("rename", part, target, err));
    }
  }
  return true;
}

}  // namespace kx::server::filesync
