// A pack's worlds (archived into its cache folder) and its server list.
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <ctime>
#include <set>

#include "backend/addons/deviceid/deviceid.h"
#include "backend/mine/modload/fsops.h"
#include "backend/mine/modload/mods/core/ops.h"
#include "backend/mine/modload/packcache/packcache.h"
#include "backend/server/modpacks/service.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/paths.h"
#include "core/strings.h"

namespace kx::server::modpacks {

using namespace kx::strings;

namespace ml = kx::mine::modload;

std::string sanitizeWorldArchiveName(std::string_view name) {
  std::string s = TrimSpace(name);
  if (s.empty()) s = "world";
  for (char& c : s)
    if (std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) c = '_';
  return s;
}

std::string worldArchiveRel(std::string_view worldName) {
  return ml::packcache::rel({"worlds", sanitizeWorldArchiveName(worldName) + ".zip"});
}

namespace {

Status zipError(zip_t* za, std::string_view what) { return Fail(Error(std::string(what) + ": " + zip_strerror(za))); }

// Adds every file below dir (links skipped, folders without entries).
Status addTree(zip_t* za, const std::string& dir, const std::string& rel) {
  auto entries = KX_TRY(ReadDir(rel.empty() ? dir : JoinPath({dir, rel})));
  for (const auto& e : entries) {
    const std::string r = rel.empty() ? e.name : rel + "/" + e.name;
    const std::string abs = JoinPath({dir, r});
    struct stat st {};
    if (::lstat(abs.c_str(), &st) != 0) return Fail(PathError("lstat", abs, errno));
    if (S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      KX_CHECK(addTree(za, dir, r));
      continue;
    }
    zip_source_t* src = zip_source_file(za, abs.c_str(), 0, -1);
    if (!src) return zipError(za, "zip source " + abs);
    zip_int64_t idx = zip_file_add(za, r.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      return zipError(za, "zip add " + r);
    }
    const auto i = static_cast<zip_uint64_t>(idx);
    if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 0) != 0 || zip_file_set_mtime(za, i, st.st_mtime, 0) != 0 ||
        zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(st.st_mode & 0177777) << 16) != 0)
      return zipError(za, "zip entry " + r);
  }
  return Ok();
}

}  // namespace

Status zipDir(const std::string& srcDir, const std::string& archive) {
  KX_CHECK(MkdirAll(DirName(archive), 0755));
  const std::string tmp = archive + ".tmp";
  int code = 0;
  zip_t* za = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!za) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    auto e = Error(Sprintf("create %s: %s", tmp, zip_error_strerror(&err)));
    zip_error_fini(&err);
    return Fail(e);
  }
  if (auto st = addTree(za, srcDir, ""); !st) {
    zip_discard(za);
    ::unlink(tmp.c_str());
    return st;
  }
  // The archive's bytes are read and written only here: a failure leaves
  // the archive the record lists as it was.
  if (zip_close(za) != 0) {
    auto st = zipError(za, "close " + tmp);
    zip_discard(za);
    ::unlink(tmp.c_str());
    return st;
  }
  if (::rename(tmp.c_str(), archive.c_str()) != 0) {
    auto e = LinkError("rename", tmp, archive, errno);
    ::unlink(tmp.c_str());
    return Fail(e);
  }
  return Ok();
}

Result<std::vector<PackWorldEntry>> Service::ListWorlds(const json::Raw& pack) {
  auto fm = KX_TRY(packFolderAndMeta(pack));
  std::set<std::string> included;
  for (const auto& w : fm.meta.Worlds) {
    if (auto p = TrimSpace(w.Path); !p.empty()) included.insert(p);
    if (auto n = TrimSpace(w.Name); !n.empty()) included.insert("saves/" + n);
  }
  std::vector<PackWorldEntry> out;
  auto entries = ReadDir(JoinPath({fm.folder, "saves"}));
  if (!entries) {
    if (IsNotExist(entries.error())) return out;
    return Fail(entries.error());
  }
  for (const auto& e : *entries) {
    if (!e.isDir) continue;
    PackWorldEntry w;
    w.Name = e.name;
    w.Path = "saves/" + e.name;
    w.Included = included.contains(w.Path) || included.contains(worldArchiveRel(e.name));
    for (const auto& c : ml::packcache::WorldArchiveRelCandidates(sanitizeWorldArchiveName(e.name)))
      w.Included = w.Included || included.contains(c);
    const std::string dir = JoinPath({fm.folder, w.Path});
    w.Size = dirSizeBytes(dir);
    w.Icon = worldIconDataURL(dir);
    out.push_back(std::move(w));
  }
  return out;
}

namespace {

struct WorldTarget {
  Service::FolderAndMeta fm;
  SafePath path;
  std::string name;
};

Result<WorldTarget> worldFolder(Service& s, const json::Raw& pack, const std::string& rel) {
  auto id = KX_TRY(s.resolvePackIDArg(pack));
  auto fm = KX_TRY(s.packFolderAndMeta(json::Raw{json::Marshal(id)}));
  auto sp = KX_TRY(safePackPath(fm.folder, rel));
  if (!sp.rel.starts_with("saves/")) return Fail("world must be inside saves");
  struct stat st {};
  if (::stat(sp.abs.c_str(), &st) != 0) return Fail(PathError("stat", sp.abs, errno));
  if (!S_ISDIR(st.st_mode)) return Fail("world is not a directory");
  std::string name = ml::baseName(sp.rel);
  return WorldTarget{std::move(fm), std::move(sp), std::move(name)};
}

}  // namespace

Result<std::vector<PackWorldEntry>> Service::AddWorld(const json::Raw& pack, const std::string& rel) {
  auto t = KX_TRY(worldFolder(*this, pack, rel));
  const std::string archRel = worldArchiveRel(t.name);
  const std::string arch = JoinPath({t.fm.folder, archRel});
  KX_CHECK(zipDir(t.path.abs, arch));
  auto h = KX_TRY(fileSHA256AndSize(arch));
  KX_CHECK(ml::MutatePack(t.fm.packID, [&](model::Modpack& m) {
    model::World w;
    w.WorldID = deviceid::NewUUID();
    w.Name = t.name;
    w.Path = archRel;
    w.Sync = "required";
    w.Download.SHA256 = h.sha256;
    w.Download.Size = h.size;
    w.Download.Format = "zip";
    ml::mods::UpsertWorld(&m, std::move(w));
    return Ok();
  }));
  return ListWorlds(json::Raw{json::Marshal(t.fm.packID)});
}

Result<std::vector<PackWorldEntry>> Service::RemoveWorld(const json::Raw& pack, const std::string& rel) {
  auto id = KX_TRY(resolvePackIDArg(pack));
  auto fm = KX_TRY(packFolderAndMeta(json::Raw{json::Marshal(id)}));
  auto sp = KX_TRY(safePackPath(fm.folder, rel));
  const std::string name = ml::baseName(sp.rel);
  const auto candidates = ml::packcache::WorldArchiveRelCandidates(sanitizeWorldArchiveName(name));
  KX_CHECK(ml::MutatePack(fm.packID, [&](model::Modpack& m) {
    std::erase_if(m.Worlds, [&](const model::World& w) {
      const std::string p = TrimSpace(w.Path);
      return p == sp.rel || p == worldArchiveRel(name) || std::ranges::find(candidates, p) != candidates.end() ||
             TrimSpace(w.Name) == name;
    });
    return Ok();
  }));
  for (const auto& c : candidates) ::unlink(JoinPath({fm.folder, c}).c_str());
  return ListWorlds(json::Raw{json::Marshal(fm.packID)});
}

Result<std::vector<PackWorldEntry>> Service::SetWorldIcon(const json::Raw& pack, const std::string& rel,
                                                          const std::string& image) {
  auto t = KX_TRY(worldFolder(*this, pack, rel));
  const std::string img = TrimSpace(image);
  if (img.empty()) return Fail("empty image path");
  KX_CHECK(copyFile(img, JoinPath({t.path.abs, "icon.png"})));
  const std::string archRel = worldArchiveRel(t.name);
  for (const auto& w : t.fm.meta.Worlds) {
    const std::string p = TrimSpace(w.Path);
    if (p == t.path.rel || p == archRel || TrimSpace(w.Name) == t.name)
      return AddWorld(json::Raw{json::Marshal(t.fm.packID)}, t.path.rel);
  }
  return ListWorlds(json::Raw{json::Marshal(t.fm.packID)});
}

// ------------------------------------------------------------ servers

namespace {

Result<model::MultiplayerServer> settleServer(const model::MultiplayerServer& in) {
  model::MultiplayerServer s = in;
  s.IP = TrimSpace(in.IP);
  s.Name = TrimSpace(in.Name);
  if (s.IP.empty()) return Fail("server ip is required");
  if (s.Port == 0) s.Port = 25565;
  if (s.Port < 1 || s.Port > 65535) return Fail("server port must be between 1 and 65535");
  if (s.Name.empty()) s.Name = s.IP;
  return s;
}

void keepOneAutoJoin(std::vector<model::MultiplayerServer>& list, size_t written) {
  if (!list[written].AutoJoin) return;
  for (size_t i = 0; i < list.size(); ++i)
    if (i != written) list[i].AutoJoin = false;
}

}  // namespace

Result<std::vector<model::MultiplayerServer>> Service::serversOf(const std::string& id) {
  auto p = KX_TRY(ml::GetPack(id));
  return p.Modpack.Multiplayer.Servers;
}

Result<std::vector<model::MultiplayerServer>> Service::changeServers(
    const json::Raw& pack, const std::function<Status(std::vector<model::MultiplayerServer>&)>& change) {
  auto id = KX_TRY(resolvePackIDArg(pack));
  KX_CHECK(ensureModload());
  const std::string me = currentAuthorPublicIDString();
  KX_CHECK(ml::MutatePack(id, [&](model::Modpack& m) -> Status {
    if (!canEditPack(me, m.Author)) return Fail("only the modpack creator can edit servers");
    return change(m.Multiplayer.Servers);
  }));
  return serversOf(id);
}

Result<std::vector<model::MultiplayerServer>> Service::AddPackServer(const json::Raw& pack,
                                                                     const model::MultiplayerServer& server) {
  KX_CHECK(resolvePackIDArg(pack));
  auto s = KX_TRY(settleServer(server));
  return changeServers(pack, [&](std::vector<model::MultiplayerServer>& list) {
    size_t at = list.size();
    for (size_t i = 0; i < list.size(); ++i)
      if (EqualFold(TrimSpace(list[i].IP), s.IP) && list[i].Port == s.Port) {
        at = i;
        break;
      }
    if (at == list.size()) list.push_back(s);
    else list[at] = s;
    keepOneAutoJoin(list, at);
    return Ok();
  });
}

Result<std::vector<model::MultiplayerServer>> Service::UpdatePackServer(const json::Raw& pack, std::int64_t index,
                                                                        const model::MultiplayerServer& server) {
  KX_CHECK(resolvePackIDArg(pack));
  if (index < 0) return Fail("server index must be >= 0");
  auto s = KX_TRY(settleServer(server));
  return changeServers(pack, [&](std::vector<model::MultiplayerServer>& list) -> Status {
    if (index >= static_cast<std::int64_t>(list.size())) return Fail("server index out of range");
    list[static_cast<size_t>(index)] = s;
    keepOneAutoJoin(list, static_cast<size_t>(index));
    return Ok();
  });
}

Result<std::vector<model::MultiplayerServer>> Service::RemovePackServer(const json::Raw& pack, std::int64_t index) {
  KX_CHECK(resolvePackIDArg(pack));
  if (index < 0) return Fail("server index must be >= 0");
  return changeServers(pack, [&](std::vector<model::MultiplayerServer>& list) -> Status {
    if (index >= static_cast<std::int64_t>(list.size())) return Fail("server index out of range");
    list.erase(list.begin() + index);
    return Ok();
  });
}

}  // namespace kx::server::modpacks
