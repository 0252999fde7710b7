#include "backend/mine/modload/store.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "backend/addons/squeeze/squeeze.h"
#include "backend/addons/deviceid/deviceid.h"
#include "backend/mine/install/metainstaller/client.h"
#include "backend/mine/install/metainstaller/install.h"
#include "backend/mine/modload/fsops.h"
#include "backend/mine/modload/identity.h"
#include "backend/mine/modload/loadpack.h"
#include "backend/mine/modload/verify.h"
#include "backend/mine/modload/versions.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strings.h"

namespace kx::mine::modload {

namespace {

std::mutex g_initMu;
std::mutex g_mu;
std::shared_ptr<Manager> g_manager;

// Init reports on standard output, one line each, not through the logger.
void report(std::string_view line) {
  std::string l(line);
  l += '\n';
  std::fwrite(l.data(), 1, l.size(), stdout);
  std::fflush(stdout);
}

std::string cleanFolder(std::string_view f) {
  std::string t = strings::TrimSpace(f);
  return t.empty() ? t : CleanPath(t);
}

PackInfo infoOf(const std::string& id, const Pack& p) {
  const model::Modpack& m = p.Modpack;
  PackInfo i;
  i.Name = strings::TrimSpace(m.Name);
  if (i.Name.empty()) i.Name = baseName(p.Folder);
  i.Icon = strings::TrimSpace(m.Icon);
  i.Version = strings::TrimSpace(m.MinecraftVersion);
  if (i.Version.empty()) i.Version = strings::TrimSpace(m.PackVersion);
  i.PackVersion = strings::TrimSpace(m.PackVersion);
  i.Modloader = strings::TrimSpace(m.Modloader.Type);
  i.Author = strings::TrimSpace(m.Author);
  i.PackID = strings::TrimSpace(p.PackID.empty() ? id : p.PackID);
  i.ShortDescription = strings::TrimSpace(m.ShortDescription);
  if (i.ShortDescription.empty()) i.ShortDescription = strings::TrimSpace(m.Description);
  return i;
}

const char* const kNoManager = "modload.Manager is nil";

}  // namespace

std::shared_ptr<std::mutex> Manager::packLock(std::string_view packID) {
  const std::string id = strings::TrimSpace(packID);
  if (id.empty()) return std::make_shared<std::mutex>();
  std::lock_guard lk(locksMu_);
  auto& slot = packLocks_[id];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

std::vector<PackInfo> Manager::AllPacks() const {
  std::shared_lock lk(mu_);
  std::vector<PackInfo> out;
  out.reserve(packs_.size());
  for (const auto& [id, p] : packs_) out.push_back(infoOf(id, p));
  return out;
}

Result<Pack> Manager::GetPack(std::string_view packID) const {
  const std::string id = strings::TrimSpace(packID);
  if (id.empty()) return Fail("empty packID");
  std::shared_lock lk(mu_);
  auto it = packs_.find(id);
  if (it == packs_.end()) return Fail(Sprintf("pack %s not found", id));
  return it->second;
}

bool Manager::HasPack(std::string_view packID) const {
  const std::string id = strings::TrimSpace(packID);
  if (id.empty()) return false;
  std::shared_lock lk(mu_);
  return packs_.contains(id);
}

std::optional<Pack> Manager::FindPackByFingerprint(std::string_view fingerprint) const {
  const std::string want = strings::TrimSpace(fingerprint);
  if (want.empty()) return std::nullopt;
  std::shared_lock lk(mu_);
  for (const auto& [id, p] : packs_) {
    if (strings::EqualFold(strings::TrimSpace(p.Modpack.PackFingerprint), want)) return p;
  }
  return std::nullopt;
}

std::map<std::string, Pack> Manager::Packs() const {
  std::shared_lock lk(mu_);
  return packs_;
}

Result<Pack> Manager::RefreshPack(std::string_view packID) {
  const std::string id = strings::TrimSpace(packID);
  auto lock = packLock(id);
  std::lock_guard held(*lock);
  Pack stored = KX_TRY(GetPack(id));
  Pack loaded = KX_TRY(loadPackFromDir(stored.Folder));
  std::unique_lock lk(mu_);
  if (loaded.PackID != id) packs_.erase(id);
  if (auto it = packs_.find(loaded.PackID);
      it != packs_.end() && cleanFolder(it->second.Folder) != cleanFolder(loaded.Folder)) {
    return Fail(Sprintf("duplicate pack_id detected during refresh: %s", loaded.PackID));
  }
  packs_[loaded.PackID] = loaded;
  return loaded;
}

Result<Pack> Manager::AddPackFromDir(std::string_view folder) {
  Pack loaded = KX_TRY(loadPackFromDir(folder));
  auto lock = packLock(loaded.PackID);
  std::lock_guard held(*lock);
  std::unique_lock lk(mu_);
  if (auto it = packs_.find(loaded.PackID);
      it != packs_.end() && cleanFolder(it->second.Folder) != cleanFolder(loaded.Folder)) {
    return Fail(Sprintf("duplicate pack_id detected: %s", loaded.PackID));
  }
  packs_[loaded.PackID] = loaded;
  return loaded;
}

Result<Pack> Manager::normalizeUpdatedPack(const Pack& stored, const model::Modpack& next) const {
  const std::string id = strings::TrimSpace(next.PackID);
  if (id.empty()) return Fail("empty packID");
  Pack out{id, stored.Folder, next};
  auto current = CurrentPublicID(Context::Background());
  const bool known = current && *current > 0;
  if (parsePublicID(stored.Modpack.Author)) {
    KX_CHECK(ownershipAllowsUpdate(stored.Modpack, current ? *current : 0));
    // An update never changes a numeric author.
    out.Modpack.Author = stored.Modpack.Author;
  } else if (known) {
    out.Modpack.Author = std::to_string(*current);
  }
  return out;
}

Status ownershipAllowsUpdate(const model::Modpack& stored, std::int64_t currentPublicID) {
  auto owner = parsePublicID(stored.Author);
  if (owner && currentPublicID > 0 && currentPublicID != *owner) {
    return Fail(Sprintf("pack is owned by public_id=%d; current user public_id=%d; make a copy to edit", *owner,
                        currentPublicID));
  }
  return Ok();
}

Status ownershipAllowsUpdate(const model::Modpack& stored) {
  if (!parsePublicID(stored.Author)) return Ok();
  auto current = CurrentPublicID(Context::Background());
  return ownershipAllowsUpdate(stored, current ? *current : 0);
}

Status Manager::persistAndStore(const std::string& id, const Pack& pack) {
  if (!strings::TrimSpaceView(pack.Folder).empty()) {
    KX_TRY(PersistMetaModel(pack.Folder, "manager", pack.Modpack));
  }
  std::unique_lock lk(mu_);
  packs_[id] = pack;
  return Ok();
}

Status Manager::UpdatePack(const model::Modpack& pack) {
  const std::string id = strings::TrimSpace(pack.PackID);
  auto lock = packLock(id);
  std::lock_guard held(*lock);
  std::optional<Pack> stored;
  {
    std::shared_lock lk(mu_);
    if (auto it = packs_.find(id); it != packs_.end()) stored = it->second;
  }
  if (!stored) {
    if (id.empty()) return Fail("empty packID");
    Pack added{id, "", pack};
    added.Modpack.PackID = id;
    std::unique_lock lk(mu_);
    packs_[id] = std::move(added);
    return Ok();
  }
  Pack next = KX_TRY(normalizeUpdatedPack(*stored, pack));
  return persistAndStore(next.PackID, next);
}

Status Manager::MutatePack(std::string_view packID, const Mutation& change) {
  if (!change) return Fail("mutate is nil");
  const std::string id = strings::TrimSpace(packID);
  auto lock = packLock(id);
  std::lock_guard held(*lock);
  Pack stored = KX_TRY(GetPack(id));
  model::Modpack edited = stored.Modpack;
  KX_CHECK(change(edited));
  Pack next = KX_TRY(normalizeUpdatedPack(stored, edited));
  return persistAndStore(id, next);
}

Status Manager::SetPackRecommendedRam(std::string_view packID, std::int64_t megabytes) {
  if (megabytes < 0) return Fail("recommended ram must be >= 0");
  const std::string id = strings::TrimSpace(packID);
  auto lock = packLock(id);
  std::lock_guard held(*lock);
  Pack next = KX_TRY(GetPack(id));
  next.Modpack.RecommendedRam = megabytes;
  if (strings::TrimSpaceView(next.Modpack.PackID).empty()) return Fail("empty packID");
  return persistAndStore(id, next);
}

Status removePackDirRobust(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code last;
  for (int attempt = 1; attempt <= 4; ++attempt) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!ec) return Ok();
    last = ec;
    if (std::error_code gone; !fs::exists(fs::symlink_status(dir, gone)) && !gone) return Ok();
    if (attempt == 4) break;
    // Entries another program left read-only block the removal of their
    // folder; open everything up and try again a little later.
    std::error_code walk;
    ::chmod(dir.c_str(), 0755);
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, walk);
         !walk && it != fs::recursive_directory_iterator(); it.increment(walk)) {
      std::error_code st;
      const bool folder = it->is_directory(st) && !it->is_symlink(st);
      ::chmod(it->path().c_str(), folder ? 0755 : 0644);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150 * attempt));
  }
  return Fail(PathError("unlinkat", dir, last.value()));
}

Status Manager::DeletePack(std::string_view packID) {
  Pack p = KX_TRY(GetPack(packID));
  const std::string folder = cleanFolder(p.Folder);
  if (folder.empty()) return Fail("pack folder is empty");
  if (root_.empty()) return Fail("config minecraft_directory is empty");
  const std::string modpacks = CleanPath(JoinPath({root_, "modpacks"}));
  auto rel = RelPath(modpacks, folder);
  if (!rel) return Fail(Errorf("resolve pack path: %w", rel.error()));
  const std::string r = CleanPath(*rel);
  if (r.empty() || r == "." || r.starts_with("..")) {
    return Fail(Sprintf("refuse to delete path outside modpacks: %s", p.Folder));
  }
  KX_CHECK(removePackDirRobust(folder));
  {
    std::unique_lock lk(mu_);
    packs_.erase(p.PackID);
  }
  std::lock_guard lk(locksMu_);
  packLocks_.erase(p.PackID);
  return Ok();
}

Result<std::optional<std::string>> loaderComponentForType(std::string_view loaderType) {
  const std::string t = strings::ToLower(strings::TrimSpace(loaderType));
  if (t.empty() || t == "none" || t == "vanilla") return std::optional<std::string>();
  if (t == "forge") return std::optional<std::string>("net.minecraftforge");
  if (t == "neoforge" || t == "neoforged") return std::optional<std::string>("net.neoforged");
  if (t == "fabric" || t == "neofabric") return std::optional<std::string>("net.fabricmc.fabric-loader");
  if (t == "quilt") return std::optional<std::string>("org.quiltmc.quilt-loader");
  if (strings::Contains(t, ".")) return std::optional<std::string>(t);
  return Fail(Sprintf("unsupported modloader type: %q", t));
}

Status Manager::InstallModloader(std::string_view packID, std::string_view loaderType,
                                 std::string_view loaderVersion, const install::metainstaller::Client& installer) {
  namespace mi = install::metainstaller;
  const std::string id = strings::TrimSpace(packID);
  Pack p = KX_TRY(GetPack(id));
  const std::string type = strings::ToLower(strings::TrimSpace(loaderType));
  const std::string version = NormalizeModloaderVersion(loaderVersion);
  const std::optional<std::string> uid = KX_TRY(loaderComponentForType(type));
  // The record write at the end refuses a pack of another author; refuse
  // before the download of the loader instead of after it.
  KX_CHECK(ownershipAllowsUpdate(p.Modpack));
  mi::MetaInstallRequest req;
  req.Dir = p.Folder;
  req.MinecraftVersion = strings::TrimSpace(p.Modpack.MinecraftVersion);
  req.LoaderUID = uid.value_or("");
  req.LoaderVersion = version;
  req.IncludeAssets = true;
  if (auto r = mi::Install(installer, Context::Background(), req); !r) {
    return Fail(Errorf("install modloader via metainstaller: %w", r.error()));
  }
  // The install can take minutes; the loader goes onto the record as it is
  // now, not onto the copy taken before, so changes stored meanwhile stay.
  return MutatePack(id, [&](model::Modpack& m) {
    m.Modloader.Type = uid ? type : "vanilla";
    m.Modloader.Version = uid ? version : "";
    return Ok();
  });
}

Result<Pack> Manager::CreatePack(std::string_view name, std::string_view icon, std::string_view description,
                                 std::string_view minecraftVersion, std::string_view loaderType,
                                 std::string_view loaderVersion, const install::metainstaller::Client& installer) {
  Pack p;
  p.PackID = deviceid::NewUUID();
  p.Modpack.Name = std::string(name);
  p.Modpack.Icon = std::string(icon);
  p.Modpack.Description = std::string(description);
  p.Modpack.MinecraftVersion = std::string(minecraftVersion);
  p.Modpack.PackID = p.PackID;
  p.Modpack.ManifestVersion = 1;
  EnsureCurrentAuthor(Context::Background(), p.Modpack);
  KX_CHECK(UpdatePack(p.Modpack));
  KX_CHECK(InstallModloader(p.PackID, loaderType, loaderVersion, installer));
  return p;
}

Status Manager::RefreshTrackedFilesForPack(std::string_view packID) {
  Pack p = KX_TRY(GetPack(strings::TrimSpace(packID)));
  if (!KX_TRY(refreshTrackedFileEntries(p.Folder, &p.Modpack))) return Ok();
  KX_TRY(PersistMetaModel(p.Folder, "tracked-refresh", p.Modpack));
  KX_TRY(RefreshPack(p.PackID));
  return Ok();
}

void Init(std::string_view gameRoot) {
  std::lock_guard initLock(g_initMu);
  auto m = std::make_shared<Manager>();
  const std::string root = strings::TrimSpace(gameRoot);
  m->root_ = root;
  if (root.empty()) {
    report("modload.Init: config.Cfg.MinecraftDirectory is empty (call config.Init first)");
    return;
  }
  if (auto st = EnsureDir(root); !st) {
    report(Sprintf("modload.Init: ensure minecraft dir: %v", st.error()));
    return;
  }
  const std::string modpacks = JoinPath({root, "modpacks"});
  if (auto st = EnsureDir(modpacks); !st) {
    report(Sprintf("modload.Init: ensure modpacks: %v", st.error()));
    return;
  }
  auto dirs = ListDirs(modpacks);
  if (!dirs) {
    report(Sprintf("modload.Init: list modpacks: %v", dirs.error()));
    return;
  }
  for (const auto& dir : *dirs) {
    auto p = loadPackFromDir(dir);
    if (!p) {
      report(Sprintf("modload.Init: %v", p.error()));
      continue;
    }
    if (m->packs_.contains(p->PackID)) {
      report(Sprintf("modload.Init: duplicate pack_id detected; skipping folder: %s pack_id: %s", dir, p->PackID));
      continue;
    }
    m->packs_.emplace(p->PackID, std::move(*p));
  }
  std::lock_guard lk(g_mu);
  g_manager = std::move(m);
}

std::shared_ptr<Manager> PackManager() {
  std::lock_guard lk(g_mu);
  return g_manager;
}

Result<std::vector<PackInfo>> AllPacks() {
  auto m = PackManager();
  if (!m) return Fail(kNoManager);
  return m->AllPacks();
}

Result<Pack> GetPack(std::string_view packID) {
  auto m = PackManager();
  if (!m) return Fail(kNoManager);
  return m->GetPack(packID);
}

bool HasPack(std::string_view packID) {
  auto m = PackManager();
  return m && m->HasPack(packID);
}

std::optional<Pack> FindPackByFingerprint(std::string_view fingerprint) {
  auto m = PackManager();
  if (!m) return std::nullopt;
  return m->FindPackByFingerprint(fingerprint);
}

Result<Pack> RefreshPack(std::string_view packID) {
  auto m = PackManager();
  if (!m) return Fail(kNoManager);
  return m->RefreshPack(packID);
}

Result<Pack> AddPackFromDir(std::string_view folder) {
  auto m = PackManager();
  if (!m) return Fail("manager is nil");
  return m->AddPackFromDir(folder);
}

Status UpdatePack(const model::Modpack& pack) {
  auto m = PackManager();
  if (!m) return Fail("manager is nil");
  return m->UpdatePack(pack);
}

Status MutatePack(std::string_view packID, const Manager::Mutation& change) {
  auto m = PackManager();
  if (!m) return Fail("manager is nil");
  return m->MutatePack(packID, change);
}

Status SetPackRecommendedRam(std::string_view packID, std::int64_t megabytes) {
  auto m = PackManager();
  if (!m) return Fail("manager is nil");
  return m->SetPackRecommendedRam(packID, megabytes);
}

Status DeletePack(std::string_view packID) {
  auto m = PackManager();
  if (!m) return Fail("manager is nil");
  return m->DeletePack(packID);
}

Status RefreshTrackedFilesForPack(std::string_view packID) {
  auto m = PackManager();
  if (!m) return Fail("modpack manager is nil");
  return m->RefreshTrackedFilesForPack(packID);
}

}  // namespace kx::mine::modload
