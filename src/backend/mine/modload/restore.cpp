#include "backend/mine/modload/restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "backend/mine/modload/fsops.h"
#include "backend/mine/modload/verify.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strings.h"

namespace kx::mine::modload {

namespace {

bool isHashCheckedType(std::string_view lowerType) {
  return lowerType == "mod" || lowerType == "resourcepack" || lowerType == "shaderpack";
}

bool isRestorable(const model::File& f) {
  const std::string path = strings::TrimSpace(f.Path);
  if (path.empty() || strings::TrimSpaceView(f.URL).empty()) return false;
  if (model::IsPersonalRuntimePath(path)) return false;
  const std::string type = strings::ToLower(strings::TrimSpace(f.Type));
  if (type == "file" || type == "config") return strings::ToLower(strings::TrimSpace(f.Provision)) == "owner";
  return true;
}

}  // namespace

Status RestoreModsFromMeta(std::string_view packDir, const model::Modpack* pack) {
  const std::string dir = strings::TrimSpace(packDir);
  if (dir.empty()) return Fail("empty packDir");
  if (!pack) return Fail("nil modpack meta");
  const std::string mods = JoinPath({dir, "mods"});
  KX_CHECK(MkdirAll(mods, 0755));
  std::set<std::string, std::less<>> listed;
  for (const auto& f : pack->Files) {
    const std::string path = strings::TrimSpace(f.Path);
    if (strings::EqualFold(strings::TrimSpace(f.Type), "mod") && path.starts_with("mods/")) listed.insert(path);
  }
  for (const auto& e : KX_TRY(ReadDir(mods))) {
    if (e.isDir) continue;
    const std::string name = strings::TrimSpace(e.name);
    if (name.empty() || name.starts_with(".")) continue;
    const std::string rel = "mods/" + name;
    if (listed.contains(rel)) continue;
    if (name.ends_with(".disabled") && listed.contains(strings::TrimSuffix(rel, ".disabled"))) continue;
    // The entry's own name, not the trimmed one: that is what is on disk.
    const std::string victim = JoinPath({mods, e.name});
    if (::unlink(victim.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", victim, errno));
  }
  return Ok();
}

bool localFileMatchesOwned(const std::string& path, std::int64_t size, std::string_view sha256) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  if (size > 0 && st.st_size != size) return false;
  const std::string want = strings::TrimSpace(sha256);
  if (want.empty()) return true;
  auto got = fileSHA256(path);
  return got && strings::EqualFold(*got, want);
}

Status downloadMetaFile(const Context& ctx, const http::Client* client, std::string_view rawURL, const std::string& dest,
                        std::int64_t size, std::string_view sha256) {
  http::Client fallback;
  fallback.timeout = kRestoreRequestLimit;
  if (!client) client = &fallback;
  KX_CHECK(MkdirAll(std::string(DirName(dest)), 0755));
  const std::string url = strings::TrimSpace(rawURL);
  const std::string part = dest + ".part";
  int fd = -1;
  std::int64_t written = 0;
  Sha256Stream digest;
  http::BodySink sink;
  sink.on_head = [&](const http::Response& head) -> Status {
    if (head.status_code < 200 || head.status_code > 299) {
      return Fail(Sprintf("download meta file http %d: %s", head.status_code, url));
    }
    fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Fail(PathError("open", part, errno));
    return Ok();
  };
  sink.on_data = [&](std::string_view chunk) -> Status {
    KX_CHECK(WriteAll(fd, chunk, part));
    digest.Update(chunk);
    written += static_cast<std::int64_t>(chunk.size());
    return Ok();
  };
  http::Request req(ctx, "GET", url);
  auto resp = client->Do(req, &sink);
  auto discard = [&](Error err) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(part.c_str());
    return Fail(std::move(err));
  };
  if (!resp) return discard(resp.error());
  if (fd < 0) return discard(Error(Sprintf("download meta file http %d: %s", resp->status_code, url)));
  const int closing = fd;
  fd = -1;
  if (::close(closing) != 0) return discard(PathError("close", part, errno));
  if (size >= 1 && written != size) {
    return discard(Error(Sprintf("download meta file size mismatch: got=%d want=%d path=%s", written, size, dest)));
  }
  const std::string want = strings::TrimSpace(sha256);
  if (want.empty()) return discard(Error(Sprintf("download meta file rejected: missing sha256 for %s", dest)));
  if (!strings::EqualFold(digest.HexDigest(), want)) {
    return discard(Error(Sprintf("download meta file sha256 mismatch for %s", dest)));
  }
  ::unlink(dest.c_str());
  if (::rename(part.c_str(), dest.c_str()) != 0) return Fail(LinkError("rename", part, dest, errno));
  return Ok();
}

Status RestoreFilesFromMetaURLs(const Context& ctx, std::string_view packDir, const model::Modpack* pack) {
  const std::string dir = strings::TrimSpace(packDir);
  if (dir.empty()) return Fail("empty packDir");
  if (!pack) return Fail("nil modpack meta");
  http::Client client;
  client.timeout = kRestoreRequestLimit;
  int failed = 0;
  for (const auto& f : pack->Files) {
    if (!isRestorable(f)) continue;
    const std::string rel = strings::TrimSpace(f.Path);
    if (strings::TrimSpaceView(f.SHA256).empty()) {
      log::Printf("RestoreFilesFromMetaURLs: skip %q — meta has URL but no sha256", rel);
      continue;
    }
    auto abs = resolvePackPath(dir, rel);
    if (!abs) continue;
    if (isHashCheckedType(strings::ToLower(strings::TrimSpace(f.Type)))) {
      if (localFileMatchesOwned(*abs, f.Size, f.SHA256)) continue;
    } else if (struct stat st{}; ::stat(abs->c_str(), &st) == 0) {
      continue;
    }
    if (auto st = downloadMetaFile(ctx, &client, f.URL, *abs, f.Size, f.SHA256); !st) {
      log::Printf("RestoreFilesFromMetaURLs: не удалось восстановить %q: %v", rel, st.error());
      ++failed;
    }
  }
  if (failed > 0) {
    log::Printf("RestoreFilesFromMetaURLs: %d файл(ов) не восстановлено (нет сети?) — запускаем с тем, что есть", failed);
  }
  return Ok();
}

Status ReconcileReadOnlyPackFromMeta(const Context& ctx, std::string_view packDir, const model::Modpack* pack) {
  KX_CHECK(RestoreModsFromMeta(packDir, pack));
  return RestoreFilesFromMetaURLs(ctx, packDir, pack);
}

}  // namespace kx::mine::modload
