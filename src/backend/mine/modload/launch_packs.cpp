/*
 * Connects the launch code to the pack store by registering callbacks for finding, fingerprinting,
 * locating and starting packs. The callbacks ask the store when they are called, so registering
 * them does not load it.
 */
#include "backend/mine/modload/launch_packs.h"

#include "backend/addons/config/config.h"
#include "backend/mine/launch_crash.h"
#include "backend/mine/modload/pack_launch.h"
#include "backend/mine/modload/store.h"
#include "backend/mine/smartstart.h"

namespace kx::mine::modload {

void InstallLaunchPackLookup() {
  SetPackLookup(PackLookup{
      .loaded = [] { return PackManager() != nullptr; },
      .init = [] { Init(config::GameRoot().value_or("")); },
      .hasPack = [](std::string_view id) { return HasPack(id); },
      .findByFingerprint = [](std::string_view fp) -> std::optional<std::string> {
        if (auto p = FindPackByFingerprint(fp)) return p->PackID;
        return std::nullopt;
      },
      .fingerprint = [](std::string_view id) -> std::string {
        auto p = GetPack(id);
        return p ? p->Modpack.PackFingerprint : std::string();
      },
  });
  SetPackLaunch([](const Context& ctx, std::string_view id, const LaunchOptions& o, const VersionLaunchEnv& env) {
    return StartMinePackIDWithOptionsContext(ctx, id, o, env);
  });
  SetPackFolderLookup([](std::string_view id) -> std::string {
    // Unlike the lookups above, this one loads the store itself on first need. If there is still
    // none afterwards, or the pack is unknown, the answer is an empty path.
    if (!PackManager()) Init(config::GameRoot().value_or(""));
    if (!PackManager()) return {};
    auto p = GetPack(id);
    return p ? p->Folder : std::string();
  });
}

}  // namespace kx::mine::modload
