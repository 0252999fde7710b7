#include "backend/mine/modload/store.h"

#include <cstdio>

#include "backend/addons/squeeze/squeeze.h"
#include "backend/mine/modload/fsops.h"
#include "backend/mine/modload/loadpack.h"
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

void Init(std::string_view gameRoot) {
  std::lock_guard initLock(g_initMu);
  auto m = std::make_shared<Manager>();
  const std::string root = strings::TrimSpace(gameRoot);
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

}  // namespace kx::mine::modload
