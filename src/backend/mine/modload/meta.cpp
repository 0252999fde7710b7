#include "backend/mine/modload/meta.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "backend/addons/deviceid/deviceid.h"
#include "backend/addons/squeeze/squeeze.h"
#include "backend/mine/modload/carryover.h"
#include "backend/mine/modload/fsops.h"
#include "backend/mine/modload/packcache/packcache.h"
#include "core/clock.h"
#include "core/daytrace.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/json.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strings.h"

namespace kx::mine::modload {

namespace {

std::string cleanDir(std::string_view dir) {
  std::string t = strings::TrimSpace(dir);
  return t.empty() ? t : CleanPath(t);
}

// Per record file: every write and reconcile of one file runs under its
// lock. Entries are never removed, so a reference stays valid.
std::mutex& fileLock(const std::string& metaPath) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lk(mu);
  auto& slot = locks[cleanDir(metaPath)];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

struct Remembered {
  std::mutex mu;
  std::map<std::string, model::Modpack> byDir;
};
Remembered& remembered() {
  static Remembered r;
  return r;
}

bool regularFileAt(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Status ensureSupportDirs(const std::string& dir) {
  KX_CHECK(MkdirAll(dir, 0755));
  return packcache::Ensure(dir);
}

std::string lastGoodPath(const std::string& metaPath) { return metaPath + std::string(kLastGoodSuffix); }

// ---------------------------------------------------------------- pending files

struct Candidate {
  std::string path;
  std::string markerPath;
  std::int64_t seq = 0;
  struct timespec mtime{};
};

Result<std::vector<Candidate>> listManagedPendingCandidatesLocked(const std::string& metaPath) {
  const std::string dir = DirName(metaPath);
  auto entries = KX_TRY(ReadDir(dir));
  std::vector<Candidate> out;
  for (const auto& e : entries) {
    auto seq = parsePendingMetaSequence(e.name);
    if (!seq) continue;
    Candidate c;
    c.path = JoinPath({dir, e.name});
    c.markerPath = c.path + std::string(kMarkerSuffix);
    auto markerBytes = ReadFile(c.markerPath);
    if (!markerBytes) continue;
    PendingMarker marker;
    if (!json::Unmarshal(*markerBytes, marker) || !marker.LauncherManaged) continue;
    struct stat st{};
    if (::stat(c.path.c_str(), &st) != 0) continue;
    auto bytes = ReadFile(c.path);
    if (!bytes) continue;
    if (!marker.PayloadSha256.empty() && marker.PayloadSha256 != sha256Hex(*bytes)) continue;
    c.seq = marker.Sequence > 0 ? marker.Sequence : *seq;
    c.mtime = st.st_mtim;
    out.push_back(std::move(c));
  }
  std::stable_sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
    if (a.seq != b.seq) return a.seq > b.seq;
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    return a.mtime.tv_nsec > b.mtime.tv_nsec;
  });
  return out;
}

Status cleanupManagedPendingLocked(const std::string& metaPath) {
  for (const auto& c : KX_TRY(listManagedPendingCandidatesLocked(metaPath))) {
    ::unlink(c.path.c_str());
    ::unlink(c.markerPath.c_str());
  }
  return Ok();
}

// ---------------------------------------------------------------- canonical writes

Result<MetaWriteResult> finalizeCanonicalMetaLocked(const std::string& dir, const std::string& metaPath) {
  model::Modpack decoded;
  if (auto r = decodeMetaFlexible(metaPath, decoded); !r) {
    if (auto prev = readRememberedMeta(dir);
        prev && squeeze::EncodeToFile(metaPath, *prev, squeeze::SystemOptions())) {
      return Fail(Errorf("decode verify failed for %s: %w (restored last-known-good)", metaPath, r.error()));
    }
    return Fail(Errorf("decode verify failed for %s: %w", metaPath, r.error()));
  }
  std::string bytes = KX_TRY(ReadFile(metaPath));
  KX_CHECK(writeFileAtomic(lastGoodPath(metaPath), bytes, 0644));
  KX_CHECK(cleanupManagedPendingLocked(metaPath));
  RememberPackMeta(dir, decoded);
  return MetaWriteResult{std::string(kMetaWriteCanonical), metaPath, 0, std::move(decoded)};
}

Result<MetaWriteResult> finalizePendingMetaLocked(const std::string& pendingPath, std::string_view bytes,
                                                  std::string_view source) {
  model::Modpack decoded;
  if (auto r = decodeMetaFlexible(pendingPath, decoded); !r) {
    return Fail(Errorf("decode verify failed for pending meta %s: %w", pendingPath, r.error()));
  }
  const std::int64_t seq = parsePendingMetaSequence(baseName(pendingPath)).value_or(0);
  PendingMarker marker{true, FormatLocalRFC3339Nano(SystemClock().Now()), strings::TrimSpace(source),
                       sha256Hex(bytes), seq};
  KX_CHECK(writeFileAtomic(pendingPath + std::string(kMarkerSuffix), json::MarshalIndent(marker, "", "  "), 0644));
  return MetaWriteResult{std::string(kMetaWritePending), pendingPath, seq, std::move(decoded)};
}

Result<MetaWriteResult> writePendingMetaModelLocked(const std::string& dir, const model::Modpack& pack,
                                                    std::string_view source) {
  const std::string pending = KX_TRY(nextPendingMetaPathLocked(dir));
  if (auto st = squeeze::EncodeToFile(pending, pack, squeeze::SystemOptions()); !st) {
    return Fail(Errorf("write pending meta: %w", st.error()));
  }
  const std::string bytes = KX_TRY(ReadFile(pending));
  return finalizePendingMetaLocked(pending, bytes, source);
}

Result<MetaWriteResult> writePendingMetaBytesLocked(const std::string& dir, std::string_view bytes,
                                                    std::string_view source) {
  const std::string pending = KX_TRY(nextPendingMetaPathLocked(dir));
  KX_CHECK(writeFileAtomic(pending, bytes, 0644));
  return finalizePendingMetaLocked(pending, bytes, source);
}

// ---------------------------------------------------------------- restores

struct Restored {
  model::Modpack pack;
  std::string from;
  std::int64_t seq = 0;
};

Result<Restored> promotePendingMetaLocked(const std::string& dir, const std::string& metaPath) {
  for (const auto& c : KX_TRY(listManagedPendingCandidatesLocked(metaPath))) {
    auto bytes = ReadFile(c.path);
    if (!bytes) continue;
    if (auto st = writeFileAtomic(metaPath, *bytes, 0644); !st) {
      if (isMetaBlockedErr(st.error())) return Fail(st.error());
      continue;
    }
    auto fin = finalizeCanonicalMetaLocked(dir, metaPath);
    if (!fin) continue;
    ::unlink(c.path.c_str());
    ::unlink(c.markerPath.c_str());
    return Restored{std::move(fin->Modpack), c.path, c.seq};
  }
  return Fail(ErrMetaNotExist());
}

Result<Restored> restoreLastGoodBackupLocked(const std::string& dir, const std::string& metaPath) {
  const std::string backup = lastGoodPath(metaPath);
  model::Modpack pack;
  KX_CHECK(decodeMetaFlexible(backup, pack));
  const std::string bytes = KX_TRY(ReadFile(backup));
  KX_CHECK(writeFileAtomic(metaPath, bytes, 0644));
  RememberPackMeta(dir, pack);
  return Restored{std::move(pack), backup};
}

// Moved-aside records of the folder, newest first.
Result<std::vector<std::string>> listMetaBackupCandidates(const std::string& metaPath) {
  const std::string dir = DirName(metaPath);
  const std::string prefix = std::string(baseName(metaPath)) + std::string(kBrokenInfix);
  std::vector<std::pair<struct timespec, std::string>> found;
  for (const auto& e : KX_TRY(ReadDir(dir))) {
    if (!e.name.starts_with(prefix) || !e.name.ends_with(".bak")) continue;
    std::string path = JoinPath({dir, e.name});
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) continue;
    found.emplace_back(st.st_mtim, std::move(path));
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.first.tv_sec != b.first.tv_sec) return a.first.tv_sec > b.first.tv_sec;
    return a.first.tv_nsec > b.first.tv_nsec;
  });
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

Result<Restored> tryRestoreMetaFromBackupsLocked(const std::string& dir, const std::string& metaPath,
                                                 const std::vector<std::string>& preferred) {
  if (strings::TrimSpace(metaPath).empty()) return Fail("empty meta path");
  std::vector<std::string> candidates;
  auto add = [&](std::string p) {
    p = strings::TrimSpace(p);
    if (!p.empty() && std::find(candidates.begin(), candidates.end(), p) == candidates.end())
      candidates.push_back(std::move(p));
  };
  for (const auto& p : preferred) add(p);
  for (auto& p : KX_TRY(listMetaBackupCandidates(metaPath))) add(std::move(p));
  if (candidates.empty()) return Fail(ErrMetaNotExist());
  std::optional<Error> last;
  for (const auto& c : candidates) {
    model::Modpack pack;
    auto st = [&]() -> Status {
      KX_CHECK(decodeMetaFlexible(c, pack));
      const std::string bytes = KX_TRY(ReadFile(c));
      KX_CHECK(writeFileAtomic(metaPath, bytes, 0644));
      return writeFileAtomic(lastGoodPath(metaPath), bytes, 0644);
    }();
    if (!st) {
      last = st.error();
      continue;
    }
    RememberPackMeta(dir, pack);
    return Restored{std::move(pack), c};
  }
  return Fail(*last);
}

}  // namespace

const Error& ErrMetaNotExist() {
  static const Error e = Sentinel("file does not exist");
  return e;
}

// ---------------------------------------------------------------- decoding

void applyLegacyJSONFixups(std::string_view bytes, model::Modpack& pack) {
  json::Value obj = json::Value::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (!obj.is_object()) return;
  auto fill = [&](std::string& field, const char* key) {
    if (!strings::TrimSpace(field).empty()) return;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return;
    if (auto v = strings::TrimSpace(it->get<std::string>()); !v.empty()) field = v;
  };
  fill(pack.PackID, "packId");
  fill(pack.MinecraftVersion, "minecraftVersion");
  fill(pack.PackVersion, "packVersion");
}

Result<bool> decodeMetaFlexible(const std::string& metaPath, model::Modpack& out) {
  if (strings::TrimSpace(metaPath).empty()) return Fail("empty metaPath");
  model::Modpack pack;
  auto st = squeeze::DecodeInto(metaPath, pack, squeeze::SystemOptions());
  if (st) {
    out = std::move(pack);
    return false;
  }
  auto bytes = ReadFile(metaPath);
  if (!bytes) return Fail(Errorf("decode kxpk failed: %w; fallback read failed: %v", st.error(), bytes.error()));
  model::Modpack plain;
  if (auto js = json::Unmarshal(*bytes, plain); !js) {
    return Fail(Errorf("decode kxpk failed: %w; fallback json decode failed: %v", st.error(), js.error()));
  }
  applyLegacyJSONFixups(*bytes, plain);
  out = std::move(plain);
  return true;
}

Result<model::Modpack> DecodeMetaBytes(std::string_view bytes) {
  if (bytes.empty()) return Fail("empty meta bytes");
  const char* tmpEnv = std::getenv("TMPDIR");
  std::string dir = tmpEnv && *tmpEnv ? tmpEnv : "/tmp";
  std::string tmpl = JoinPath({dir, "remote-meta-XXXXXX.vekta"});
  int fd = ::mkstemps(tmpl.data(), 6);
  if (fd < 0) return Fail(PathError("open", tmpl, errno));
  ::fchmod(fd, 0644);
  const std::string path = tmpl;
  struct Remove {
    std::string p;
    ~Remove() { ::unlink(p.c_str()); }
  } remove{path};
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(PathError("write", path, e));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return Fail(PathError("close", path, errno));
  model::Modpack pack;
  KX_CHECK(decodeMetaFlexible(path, pack));
  return pack;
}

// ---------------------------------------------------------------- helpers

bool isMetaBlockedErr(const Error& err) {
  const std::string t = strings::ToLower(strings::TrimSpace(err.message()));
  for (std::string_view m : {"access is denied", "being used by another process", "permission denied",
                             "text file busy", "used by another process"}) {
    if (strings::Contains(t, m)) return true;
  }
  return false;
}

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = DirName(path);
  KX_CHECK(MkdirAll(dir, 0755));
  const std::string tmp = JoinPath({dir, "." + std::string(baseName(path)) + ".tmp-" + deviceid::NewUUID()});
  return WriteFileAtomic(path, data, WriteOptions{.mode = mode, .tmpPath = tmp});
}

std::optional<std::int64_t> parsePendingMetaSequence(std::string_view name) {
  if (!name.starts_with(kPendingPrefix) || !name.ends_with(kPendingSuffix)) return std::nullopt;
  if (name.size() < kPendingPrefix.size() + kPendingSuffix.size()) return std::nullopt;
  std::string mid = strings::TrimSpace(
      name.substr(kPendingPrefix.size(), name.size() - kPendingPrefix.size() - kPendingSuffix.size()));
  std::string_view digits = mid;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (neg || n <= 0) return std::nullopt;
  return n;
}

Result<std::string> nextPendingMetaPathLocked(const std::string& packDir) {
  std::vector<std::int64_t> used;
  for (const auto& e : KX_TRY(ReadDir(packDir))) {
    if (auto n = parsePendingMetaSequence(e.name)) used.push_back(*n);
  }
  std::sort(used.begin(), used.end());
  std::int64_t n = 1;
  for (std::int64_t u : used) {
    if (u == n) ++n;
    else if (u > n) break;
  }
  return JoinPath({packDir, std::string(kPendingPrefix) + std::to_string(n) + std::string(kPendingSuffix)});
}

Result<std::string> backupBrokenMeta(const std::string& metaPath) {
  if (strings::TrimSpace(metaPath).empty()) return Fail("empty meta path");
  std::string to = metaPath + std::string(kBrokenInfix) + deviceid::NewUUID() + ".bak";
  if (::rename(metaPath.c_str(), to.c_str()) != 0) return Fail(LinkError("rename", metaPath, to, errno));
  return to;
}

void RememberPackMeta(std::string_view packDir, const model::Modpack& pack) {
  const std::string dir = cleanDir(packDir);
  if (dir.empty()) return;
  auto& r = remembered();
  std::lock_guard lk(r.mu);
  auto it = r.byDir.find(dir);
  if (it == r.byDir.end()) r.byDir.emplace(dir, pack);
  else it->second = MergePackCatalogFiles(it->second, pack);
}

std::optional<model::Modpack> readRememberedMeta(std::string_view packDir) {
  const std::string dir = cleanDir(packDir);
  auto& r = remembered();
  std::lock_guard lk(r.mu);
  auto it = r.byDir.find(dir);
  if (it == r.byDir.end()) return std::nullopt;
  return it->second;
}

// ---------------------------------------------------------------- entry points

Result<MetaWriteResult> PersistMetaModel(std::string_view packDir, std::string_view source,
                                         const model::Modpack& pack) {
  const std::string dir = cleanDir(packDir);
  if (dir.empty()) return Fail("empty pack dir");
  const std::string metaPath = JoinPath({dir, kRecordFile});
  std::lock_guard lk(fileLock(metaPath));
  KX_CHECK(ensureSupportDirs(dir));
  if (auto st = squeeze::EncodeToFile(metaPath, pack, squeeze::SystemOptions()); !st) {
    if (isMetaBlockedErr(st.error())) return writePendingMetaModelLocked(dir, pack, source);
    return Fail(Errorf("encode vekta: %w", st.error()));
  }
  return finalizeCanonicalMetaLocked(dir, metaPath);
}

Result<MetaWriteResult> PersistMetaBytes(std::string_view packDir, std::string_view bytes, std::string_view source) {
  const std::string dir = cleanDir(packDir);
  if (dir.empty()) return Fail("empty pack dir");
  if (bytes.empty()) return Fail("empty meta payload");
  const std::string metaPath = JoinPath({dir, kRecordFile});
  std::lock_guard lk(fileLock(metaPath));
  KX_CHECK(ensureSupportDirs(dir));
  if (auto st = writeFileAtomic(metaPath, bytes, 0644); !st) {
    if (isMetaBlockedErr(st.error())) return writePendingMetaBytesLocked(dir, bytes, source);
    return Fail(st.error());
  }
  return finalizeCanonicalMetaLocked(dir, metaPath);
}

Result<model::Modpack> ReconcileMetaState(std::string_view packDir) {
  const std::string dir = cleanDir(packDir);
  if (dir.empty()) return Fail("empty pack dir");
  const std::string metaPath = JoinPath({dir, kRecordFile});
  std::lock_guard lk(fileLock(metaPath));
  KX_CHECK(ensureSupportDirs(dir));

  if (regularFileAt(metaPath)) {
    model::Modpack pack;
    auto decoded = decodeMetaFlexible(metaPath, pack);
    if (decoded) {
      RememberPackMeta(dir, pack);
      if (auto promoted = promotePendingMetaLocked(dir, metaPath)) return std::move(promoted->pack);
      return pack;
    }
    auto backup = backupBrokenMeta(metaPath);
    if (!backup) return Fail(Errorf("decode vekta: %w (backup failed: %v)", decoded.error(), backup.error()));
    if (auto promoted = promotePendingMetaLocked(dir, metaPath)) return std::move(promoted->pack);
    if (auto r = restoreLastGoodBackupLocked(dir, metaPath)) {
      log::Printf("modload: restored meta.vekta for %q from last-good backup %q after decode failure",
                  strings::TrimSpace(r->pack.Name), r->from);
      return std::move(r->pack);
    }
    if (auto r = tryRestoreMetaFromBackupsLocked(dir, metaPath, {*backup})) {
      log::Printf("modload: restored meta.vekta for %q from backup %q after decode failure",
                  strings::TrimSpace(r->pack.Name), r->from);
      return std::move(r->pack);
    }
    return Fail(decoded.error());
  }

  if (auto promoted = promotePendingMetaLocked(dir, metaPath)) return std::move(promoted->pack);
  if (auto r = restoreLastGoodBackupLocked(dir, metaPath)) {
    log::Printf("modload: restored missing meta.vekta for %q from last-good backup %q",
                strings::TrimSpace(r->pack.Name), r->from);
    return std::move(r->pack);
  }
  if (auto r = tryRestoreMetaFromBackupsLocked(dir, metaPath, {})) {
    log::Printf("modload: restored missing meta.vekta for %q from backup %q", strings::TrimSpace(r->pack.Name),
                r->from);
    return std::move(r->pack);
  }
  return Fail(ErrMetaNotExist());
}

}  // namespace kx::mine::modload
