// Which local pack is a remote build, and the record steps every receiving
// path shares.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "backend/addons/config/config.h"
#include "backend/mine/modload/fsops.h"
#include "backend/mine/modload/identity.h"
#include "backend/mine/modload/meta.h"
#include "backend/server/filesync/log.h"
#include "backend/server/filesync/sync.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/paths.h"
#include "core/strings.h"
#include "platform/archive/archive.h"

namespace kx::server::filesync {

namespace ml = mine::modload;
namespace fs = std::filesystem;
using strings::EqualFold;
using strings::TrimSpace;

namespace {

std::string gameRoot() { return TrimSpace(config::Cfg().MinecraftDirectory); }

// The store, loaded from the game root when there is none yet.
std::shared_ptr<ml::Manager> storeOrInit() {
  auto m = ml::PackManager();
  if (!m) {
    ml::Init(gameRoot());
    m = ml::PackManager();
  }
  return m;
}

// Every sub-folder of modpacksDir, in name order, with its decoded record.
template <class Pred>
std::string firstPackFolderWhere(const std::string& modpacksDir, Pred pred) {
  // An unreadable modpacks folder counts as having no packs.
  auto dirs = ListDirs(modpacksDir);
  if (!dirs) return "";
  for (const auto& dir : *dirs) {
    auto bytes = ReadFile(JoinPath({dir, ml::kRecordFile}));
    // A folder without a usable record is skipped, so one damaged pack does not end the search for
    // the others.
    if (!bytes || bytes->empty()) continue;
    auto rec = ml::DecodeMetaBytes(*bytes);
    if (!rec) continue;
    if (pred(*rec)) return dir;
  }
  return "";
}

}  // namespace

// Puts the request's id, author and fingerprint in record form, so the matching functions can work
// from a request alone.
model::Modpack remoteMetaHintFromRequest(const EnsureRemotePackRequest& req) {
  model::Modpack m;
  m.PackID = TrimSpace(req.BuildUUID);
  m.Author = TrimSpace(req.BuildAuthor);
  m.PackFingerprint = TrimSpace(req.BuildFingerprint);
  return m;
}

// True when packID equals either candidate, ignoring case and outer spaces. Blank never matches
// blank: "AB-1" against "" and "ab-1" is true, while an empty packID is false.
bool packIDsMatch(std::string_view packID, std::string_view a, std::string_view b) {
  const std::string id = TrimSpace(packID);
  if (id.empty()) return false;
  for (auto c : {TrimSpace(a), TrimSpace(b)}) {
    if (!c.empty() && EqualFold(c, id)) return true;
  }
  return false;
}

// A blank author on either side is unknown, not different, and so does not rule a pack out.
bool packAuthorsMatch(std::string_view a, std::string_view b) {
  const std::string x = TrimSpace(a), y = TrimSpace(b);
  return x.empty() || y.empty() || EqualFold(x, y);
}

std::vector<Pack> listLocalPacks() {
  auto m = storeOrInit();
  std::vector<Pack> out;
  // Without a store the list is empty, and resolveLocalPackForRemote still has its folder scan.
  if (!m) return out;
  for (auto& [id, p] : m->Packs()) out.push_back(std::move(p));
  return out;
}

// The on-disk counterpart of the store match, with the same id and author rules, for folders the
// store does not list.
std::string findExistingPackFolderByAuthorAndID(std::string_view author, std::string_view a, std::string_view b) {
  const std::string root = gameRoot();
  if (root.empty()) return "";
  return firstPackFolderWhere(JoinPath({root, "modpacks"}), [&](const model::Modpack& rec) {
    return packIDsMatch(rec.PackID, a, b) && packAuthorsMatch(rec.Author, author);
  });
}

// Compares the trimmed id exactly, unlike packIDsMatch: "AB" does not find a folder recorded as
// "ab".
std::string findExistingPackFolderByID(const std::string& modpacksDirIn, std::string_view packIDIn) {
  const std::string dir = TrimSpace(modpacksDirIn), id = TrimSpace(packIDIn);
  if (dir.empty() || id.empty()) return "";
  return firstPackFolderWhere(dir, [&](const model::Modpack& rec) { return TrimSpace(rec.PackID) == id; });
}

// Reads the record straight from disk. A missing or undecodable one is an error here, whereas the
// folder scan passes over it.
Result<Pack> loadPackFromFolder(const std::string& folder) {
  auto bytes = KX_TRY(ReadFile(JoinPath({folder, ml::kRecordFile})));
  auto rec = KX_TRY(ml::DecodeMetaBytes(bytes));
  return Pack{TrimSpace(rec.PackID), folder, rec};
}

// Prefers the store's own entry. If the store is absent or rejects the folder, the record is read
// directly so the caller still gets a Pack.
Result<Pack> registerExistingPackFolder(const std::string& folder) {
  if (TrimSpace(folder).empty()) return Fail(PathError("open", folder, ENOENT));
  if (auto m = storeOrInit()) {
    if (auto p = m->AddPackFromDir(folder)) return *p;
  }
  return loadPackFromFolder(folder);
}

std::string normalizePackFingerprint(std::string_view fp) { return strings::ToLower(TrimSpace(fp)); }

// The request's fingerprint wins; the hint's is used when the request has none, and the result may
// be empty.
std::string effectiveRemoteFingerprint(const EnsureRemotePackRequest& req, const model::Modpack& hint) {
  std::string fp = normalizePackFingerprint(req.BuildFingerprint);
  return fp.empty() ? normalizePackFingerprint(hint.PackFingerprint) : fp;
}

// Both fingerprints must be present. Otherwise two packs without one would look identical and the
// sync would be taken as done.
bool localPackAlreadySynced(const EnsureRemotePackRequest& req, const Pack& local, const model::Modpack& hint) {
  const std::string l = normalizePackFingerprint(local.Modpack.PackFingerprint);
  const std::string r = effectiveRemoteFingerprint(req, hint);
  return !l.empty() && !r.empty() && l == r;
}

// False only when the pack is known to belong to someone else. A blank author, or a current user
// that cannot be determined, leads to recomputing.
bool shouldRecomputeLocalFingerprint(const Pack& local) {
  const std::string author = TrimSpace(local.Modpack.Author);
  if (author.empty()) return true;
  auto me = ml::CurrentPublicIDString(Context::Background());
  if (!me || TrimSpace(*me).empty()) return true;
  return author == TrimSpace(*me);
}

// Goes from strong evidence to weak: an id in the store, an id on disk, then an equal fingerprint.
// Each step also needs compatible authors, and nullopt means that no local pack matched.
std::optional<Pack> resolveLocalPackForRemote(const EnsureRemotePackRequest& req, const model::Modpack& hint) {
  const std::string uuid = TrimSpace(req.BuildUUID);
  // The hint's id is preferred but the request's uuid stays a candidate, so a pack saved under
  // either one is found.
  std::string first = TrimSpace(hint.PackID);
  if (first.empty()) first = uuid;
  std::string author = TrimSpace(hint.Author);
  if (author.empty()) author = TrimSpace(req.BuildAuthor);
  const std::string fp = effectiveRemoteFingerprint(req, hint);

  for (const auto& p : listLocalPacks()) {
    if (packIDsMatch(p.PackID, first, uuid) && packAuthorsMatch(p.Modpack.Author, author)) return p;
  }
  if (auto dir = findExistingPackFolderByAuthorAndID(author, first, uuid); !dir.empty()) {
    // If registration fails, the search goes on to the fingerprint instead of ending.
    if (auto p = registerExistingPackFolder(dir)) return *p;
  }
  // Finds the same content under another id. A blank fingerprint skips this step, as it would
  // equal that of every local pack without one.
  if (!fp.empty()) {
    for (const auto& p : listLocalPacks()) {
      if (normalizePackFingerprint(p.Modpack.PackFingerprint) == fp && packAuthorsMatch(p.Modpack.Author, author))
        return p;
    }
  }
  return std::nullopt;
}

std::optional<Pack> getPackByUUID(std::string_view packIDIn) {
  const std::string id = TrimSpace(packIDIn);
  if (id.empty()) return std::nullopt;
  auto m = storeOrInit();
  if (!m) return std::nullopt;
  if (auto p = m->GetPack(id)) return *p;
  // The direct lookup misses an entry whose own id has outer spaces, so the ids are compared again
  // after trimming.
  for (auto& [k, p] : m->Packs()) {
    if (TrimSpace(p.PackID) == id) return p;
  }
  return std::nullopt;
}

// Asks for confirmation in one case: the local pack is the current user's, the remote author
// differs, and overwriting was not allowed. With local "u1" and remote "u2", user "u1" is stopped
// and user "u3" is not.
Status checkSyncOwnershipPolicy(bool allowOverwrite, const Pack& local, const model::Modpack& remote) {
  const std::string la = TrimSpace(local.Modpack.Author), ra = TrimSpace(remote.Author);
  // Authors are compared exactly here, while packAuthorsMatch ignores case. "Ann" and "ann" can
  // match as the same pack and still go on to the owner test.
  if (la.empty() || ra.empty() || la == ra) return Ok();
  auto me = ml::CurrentPublicIDString(Context::Background());
  if (!me || TrimSpace(*me).empty()) return Ok();
  if (la == TrimSpace(*me) && !allowOverwrite) {
    return Fail(Sprintf(
        "owner_confirmation_required: local pack belongs to current user; confirm overwrite with remote changes "
        "from author=%s",
        ra));
  }
  return Ok();
}

// ------------------------------------------------------------ records

Status decodeMetaFlexibleForSync(const std::string& path, model::Modpack& out) {
  KX_TRY(ml::decodeMetaFlexible(path, out));
  return Ok();
}

// The decoder works on a path, so the bytes pass through a temporary file that is gone again when
// this returns.
Result<model::Modpack> decodeMetaThroughTempFile(std::string_view bytes, std::string_view prefix) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX.vekta")).string();
  // The 6 is the length of ".vekta", the part after the X's. mkstemps writes the chosen name into
  // tmpl, so the steps below use the real path.
  const int fd = mkstemps(tmpl.data(), 6);
  if (fd < 0) return Fail(PathError("createtemp", tmpl, errno));
  // Removes the file on every return after this point, including failed writes and decodes; a
  // removal error is ignored.
  struct Remove {
    std::string p;
    ~Remove() { std::error_code ec; fs::remove(p, ec); }
  } rm{tmpl};
  (void)fchmod(fd, 0644);
  // The status is kept and checked after close, so a failed write does not leak the descriptor.
  Status w = WriteAll(fd, bytes, tmpl);
  ::close(fd);
  KX_CHECK(w);
  model::Modpack out;
  KX_CHECK(decodeMetaFlexibleForSync(tmpl, out));
  return out;
}

Result<model::Modpack> decodeRawMetaBytes(std::string_view bytes) {
  return decodeMetaThroughTempFile(bytes, "remote-meta-raw-");
}

// The marker holds the archive's hash and lies outside "saves", so replacing the world folder does
// not delete it.
std::string worldUnpackMarkerPath(const std::string& packDir, std::string_view worldDir) {
  return JoinPath({packDir, "_kxcache", "worlds", std::string(worldDir) + ".unpacked-sha256"});
}

// Unpacks each zip world whose archive changed since its marker was written. Entries that are
// incomplete or not downloaded are skipped, but a failed hash, unpack or marker write ends the
// whole step.
Status extractSyncedWorldArchives(const std::string& packDirIn, const model::Modpack& rec) {
  const std::string packDir = TrimSpace(packDirIn);
  if (packDir.empty()) return Ok();
  for (const auto& w : rec.Worlds) {
    const std::string path = TrimSpace(w.Path);
    if (strings::ToLower(TrimSpace(w.Download.Format)) != "zip" || path.empty()) continue;
    auto archive = SafeJoin(packDir, path);
    if (!archive) continue;
    std::error_code ec;
    if (!fs::exists(*archive, ec) || fs::is_directory(*archive, ec)) continue;
    std::string name = TrimSpace(w.Name);
    if (name.empty()) {
      std::string base = ml::baseName(path);
      // Cuts at the last dot: "worlds/Sky.v2.zip" gives the world name "Sky.v2".
      if (auto dot = base.rfind('.'); dot != std::string::npos) base.resize(dot);
      name = base;
    }
    const std::string dirName = ml::baseName(name);
    // The target is deleted further down. With "." or ".." that would be the whole "saves" folder
    // or the pack folder itself.
    if (dirName.empty() || dirName == "." || dirName == ".." || dirName == "/") continue;
    const std::string target = JoinPath({packDir, "saves", dirName});
    const std::string marker = worldUnpackMarkerPath(packDir, dirName);
    auto sum = KX_TRY(ml::fileSHA256(*archive));
    if (fs::is_directory(target, ec)) {
      // A world already in "saves" that no unpack of ours wrote (the
      // player's own, or one from before markers) is kept: it is only
      // replaced once the archive changes after this.
      auto seen = ReadFile(marker);
      if (seen && TrimSpace(*seen) == sum) continue;
      // A marker that exists but cannot be read does not count as absent, so the world is unpacked
      // anew.
      if (!seen && !fs::exists(marker, ec)) {
        KX_CHECK(EnsureDir(DirName(marker)));
        KX_CHECK(WriteFileAtomic(marker, sum + "\n"));
        continue;
      }
    }
    // The old world goes first, so files dropped from the new archive do not linger beside the new
    // ones.
    fs::remove_all(target, ec);
    KX_CHECK(archive::ExtractArchive(*archive, target));
    KX_CHECK(EnsureDir(DirName(marker)));
    // Written after the unpack succeeded. When an earlier unpack is being replaced, a failure
    // leaves the old hash here and the next sync tries again.
    KX_CHECK(WriteFileAtomic(marker, sum + "\n"));
  }
  return Ok();
}

// Saves the record, unpacks worlds, applies overrides, then refreshes the store. A failed record
// write or world unpack fails the sync; a failed override is logged and the sync still completes.
Result<FinishResult> finishRemotePackSync(const std::string& bytes, bool changed, std::string_view mode,
                                          const Pack& pack, const model::Modpack& rec) {
  const std::string id = TrimSpace(rec.PackID);
  KX_TRY(ml::PersistMetaBytes(pack.Folder, bytes, "filesync-finish"));
  KX_CHECK(extractSyncedWorldArchives(pack.Folder, rec));
  if (!rec.Overrides.empty()) {
    if (auto st = applyOverrides(Context::Background(), pack.Folder, rec); !st)
      syncLogf("overrides apply after sync skipped: %v", st.error());
  }
  auto m = ml::PackManager();
  // Refreshes just this pack when the store holds it. If there is no store, no id, no such pack or
  // the refresh fails, everything is loaded again from the game root.
  if (!(m && !id.empty() && m->HasPack(id) && m->RefreshPack(id))) ml::Init(gameRoot());
  syncLogf("sync completed: packId=%q mode=%q", id, mode);
  return FinishResult{id, changed};
}

}  // namespace kx::server::filesync
