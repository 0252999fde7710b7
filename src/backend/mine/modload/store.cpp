#include "backend/mine/modload/store.h"

#include "backend/addons/config/dirs.h"
#include "backend/addons/squeeze/squeeze.h"
#include "core/files.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strings.h"

namespace kx::mine::modload {

namespace {
std::mutex g_mu;
std::shared_ptr<Manager> g_manager;
}  // namespace

Status Manager::Load(const std::string& modpacksRoot) {
  std::map<std::string, Pack> packs;
  auto exists = PathExists(modpacksRoot + "/");
  if (exists && *exists) {
    auto dirs = ListDirs(modpacksRoot);
    if (!dirs) return Fail(dirs.error());
    for (const std::string& dir : *dirs) {
      std::string record = JoinPath({dir, kRecordFile});
      Pack p;
      if (auto st = squeeze::DecodeInto(record, p.Modpack, squeeze::SystemOptions()); !st) {
        if (!IsNotExist(st.error())) log::Printf("modload: %s: %v", record, st.error());
        continue;
      }
      p.PackID = strings::TrimSpace(p.Modpack.PackID);
      if (p.PackID.empty()) continue;
      p.Dir = dir;
      packs.emplace(p.PackID, std::move(p));
    }
  }
  std::lock_guard lk(mu_);
  root_ = modpacksRoot;
  packs_ = std::move(packs);
  return Ok();
}

std::map<std::string, Pack> Manager::Packs() const {
  std::lock_guard lk(mu_);
  return packs_;
}

std::string Manager::Root() const {
  std::lock_guard lk(mu_);
  return root_;
}

Status Init(std::string_view gameRoot) {
  std::string root = KX_TRY(config::RequireGameDirectory(gameRoot));
  auto m = std::make_shared<Manager>();
  KX_CHECK(m->Load(JoinPath({root, "modpacks"})));
  std::lock_guard lk(g_mu);
  g_manager = std::move(m);
  return Ok();
}

std::shared_ptr<Manager> PackManager() {
  std::lock_guard lk(g_mu);
  return g_manager;
}

}  // namespace kx::mine::modload
