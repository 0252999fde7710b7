#include "backend/mine/modload/methods/create.h"

#include <filesystem>

#include "backend/addons/config/config.h"
#include "backend/addons/config/dirs.h"
#include "backend/addons/deviceid/deviceid.h"
#include "backend/mine/install/metainstaller/install.h"
#include "backend/mine/modload/fingerprint.h"
#include "backend/mine/modload/identity.h"
#include "backend/mine/modload/meta.h"
#include "backend/mine/modload/packcache/packcache.h"
#include "backend/mine/modload/store.h"
#include "backend/mine/modload/versions.h"
#include "backend/mine/options/defaults.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strings.h"

namespace kx::mine::modload::methods {

namespace mi = install::metainstaller;

namespace {

constexpr std::string_view kListedLoaders[] = {"fabric", "quilt", "forge", "neoforge"};

void emitCreatePackProgress(const InstallProgress& progress, std::string_view status, std::string_view mode,
                            int percent, std::string_view message, std::string_view packID) {
  if (!progress) return;
  json::Value fields = json::Value::object();
  fields["mode"] = std::string(mode);
  fields["message"] = std::string(message);
  fields["percent"] = percent;
  if (const std::string id = strings::TrimSpace(packID); !id.empty()) {
    fields["packId"] = id;
    fields["buildUuid"] = id;
  }
  progress(std::string(status), fields);
}

}  // namespace

std::optional<std::string> loaderUIDForType(std::string_view loaderType) {
  const std::string t = strings::ToLower(strings::TrimSpace(loaderType));
  if (t == "fabric" || t == "neofabric") return "net.fabricmc.fabric-loader";
  if (t == "quilt") return "org.quiltmc.quilt-loader";
  if (t == "forge") return "net.minecraftforge";
  if (t == "neoforge" || t == "neoforged") return "net.neoforged";
  return std::nullopt;
}

std::string classifyVersionChannel(std::string_view version) {
  const std::string v = strings::ToLower(strings::TrimSpace(version));
  if (v.empty()) return "unknown";
  if (strings::Contains(v, "snapshot")) return "snapshot";
  if (strings::Contains(v, "alpha")) return "alpha";
  if (strings::Contains(v, "beta")) return "beta";
  if (strings::Contains(v, "rc") || strings::Contains(v, "release candidate")) return "rc";
  if (strings::Contains(v, "pre")) return "beta";
  return "release";
}

Result<std::vector<ModloaderEntry>> ListAvailableModloaders(const Context& ctx, const mi::Client& installer,
                                                            std::string_view minecraftVersion) {
  const std::string mc = strings::TrimSpace(minecraftVersion);
  if (mc.empty()) return Fail("minecraftVersion is required");
  std::vector<ModloaderEntry> out{{"vanilla"}};
  for (auto type : kListedLoaders) {
    auto versions = installer.ListCompatibleVersionsForMinecraft(ctx, *loaderUIDForType(type), mc);
    if (versions && !versions->empty()) out.push_back({std::string(type)});
  }
  return out;
}

Result<std::vector<ModloaderVersionInfo>> ListAvailableModloaderVersions(const Context& ctx,
                                                                         const mi::Client& installer,
                                                                         std::string_view minecraftVersion,
                                                                         std::string_view loaderType) {
  const std::string mc = strings::TrimSpace(minecraftVersion);
  if (mc.empty()) return Fail("minecraftVersion is required");
  const std::string type = strings::ToLower(strings::TrimSpace(loaderType));
  if (type.empty()) return Fail("loaderType is required");
  if (type == "vanilla" || type == "none") return std::vector<ModloaderVersionInfo>{};
  auto uid = loaderUIDForType(type);
  if (!uid) return Fail(Sprintf("unsupported loaderType: %q", type));
  std::vector<ModloaderVersionInfo> out;
  bool releaseMarked = false;
  for (const auto& v : KX_TRY(installer.ListCompatibleVersionsForMinecraft(ctx, *uid, mc))) {
    ModloaderVersionInfo info;
    info.Version = strings::TrimSpace(v.Version);
    if (mi::parseTime(v.ReleaseTime) != std::chrono::system_clock::time_point{}) info.ReleaseTime = v.ReleaseTime;
    info.Recommended = v.Recommended;
    info.Channel = classifyVersionChannel(info.Version);
    info.Latest = out.empty();
    if (!releaseMarked && info.Channel == "release") info.LatestRelease = releaseMarked = true;
    out.push_back(std::move(info));
  }
  return out;
}

Result<CreatePackResponse> CreatePackAndInstallWithProgress(const Context& ctx, const InstallProgress& progress,
                                                            const CreatePackRequest& req,
                                                            const mi::Client& installer) {
  emitCreatePackProgress(progress, "preparing", "create_pack", 2, "Подготовка сборки", "");
  std::string packID;
  // The folder made for the pack, until the pack is in the store.
  std::string unregistered;
  auto run = [&]() -> Result<CreatePackResponse> {
    std::string root = strings::TrimSpace(config::Cfg().MinecraftDirectory);
    if (root.empty()) {
      root = strings::TrimSpace(config::DefaultMinecraftDir().value_or(""));
      if (!root.empty()) config::Global().Modify([&](config::Config& c) { c.MinecraftDirectory = root; });
    }
    if (root.empty()) return Fail("config minecraft_directory is empty");
    KX_CHECK(EnsureDir(root));
    KX_CHECK(EnsureDir(JoinPath({root, "modpacks"})));

    const std::string name = strings::TrimSpace(req.Name);
    const std::string mc = strings::TrimSpace(req.MinecraftVersion);
    if (mc.empty()) return Fail("minecraftVersion is required");
    std::string type = strings::ToLower(strings::TrimSpace(req.ModloaderType));
    if (type.empty()) type = "vanilla";
    const std::string loaderVersion = NormalizeModloaderVersion(req.ModloaderVersion);

    packID = deviceid::NewUUID();
    emitCreatePackProgress(progress, "preparing", "create_pack", 8, "Создание папки сборки", packID);
    const std::string display = name.empty() ? "MyModpack" : name;
    std::string slug = PackFolderSlug(display);
    if (slug.empty()) slug = PackFolderSlug("MyModpack");
    const std::string dir = JoinPath({root, "modpacks", slug + "-" + packID.substr(0, 8)});
    KX_CHECK(MkdirAll(dir, 0755));
    unregistered = dir;
    for (const char* sub : {"mods", "resourcepacks", "shaderpacks", "saves"}) (void)MkdirAll(JoinPath({dir, sub}), 0755);
    (void)packcache::Ensure(dir);

    model::Modpack rec;
    rec.PackVersion = "v1.0.0";
    rec.ManifestVersion = 1;
    rec.Name = display;
    rec.ShortDescription = strings::TrimSpace(req.ShortDescription);
    rec.Description = strings::TrimSpace(req.Description);
    rec.MinecraftVersion = mc;
    rec.PackID = packID;
    rec.RecommendedRam = req.RecommendedRam;
    const config::Config cfg = config::Cfg();
    if (rec.RecommendedRam == 0) {
      rec.RecommendedRam = cfg.MinecraftDefaultSettings.Memory < 1 ? 2048 : cfg.MinecraftDefaultSettings.Memory;
    }
    EnsureCurrentAuthor(ctx, rec);
    rec.Modloader.Type = type;
    rec.Modloader.Version = loaderVersion;
    emitCreatePackProgress(progress, "preparing", "meta", 15, "Сохранение meta.vekta", packID);
    KX_TRY(PersistMetaModel(dir, "create-pack-install-pre", rec));

    std::optional<std::string> uid;
    if (type != "vanilla" && type != "none") {
      uid = loaderUIDForType(type);
      if (!uid) return Fail(Sprintf("unsupported modloader type: %q", type));
      if (loaderVersion.empty()) return Fail(Sprintf("modloaderVersion is required for %s", type));
    }

    emitCreatePackProgress(progress, "installing", "prepare_pack_base", 25, "Установка Minecraft и модлоадера",
                           packID);
    {
      ScopedContext limit(ctx, std::chrono::seconds(3600));
      mi::MetaInstallRequest ir;
      ir.Dir = dir;
      ir.MinecraftVersion = mc;
      ir.LoaderUID = uid.value_or("");
      ir.LoaderVersion = loaderVersion;
      ir.IncludeAssets = true;
      if (auto r = mi::Install(installer, limit, ir); !r) {
        return Fail(Errorf("install minecraft/modloader: %w", r.error()));
      }
    }

    emitCreatePackProgress(progress, "installing", "options", 85, "Применение настроек Minecraft", packID);
    KX_CHECK(options::EnsureDefaultOptions(dir, cfg.MinecraftDefaultSettings, cfg.Language));
    rec.Modloader.Type = uid ? type : "vanilla";
    rec.Modloader.Version = uid ? loaderVersion : "";
    KX_TRY(PersistMetaModel(dir, "create-pack-install-post", rec));

    emitCreatePackProgress(progress, "installing", "fingerprint", 95, "Проверка файлов сборки", packID);
    {
      ScopedContext limit(ctx, std::chrono::seconds(300));
      KX_TRY(SyncModsAndComputeFingerprint(limit, dir));
    }
    if (PackManager()) {
      KX_TRY(AddPackFromDir(dir));
    } else {
      Init(root);
    }
    unregistered.clear();
    emitCreatePackProgress(progress, "completed", "create_pack", 100, "Сборка создана", packID);
    return CreatePackResponse{packID, dir};
  };
  auto r = run();
  if (!r && !unregistered.empty()) {
    // A pack whose install failed or was cancelled is not kept: its folder
    // held a record, and the next start's scan made a pack of it that
    // played into an error and could be published.
    std::error_code ec;
    std::filesystem::remove_all(unregistered, ec);
    if (ec) log::Printf("create pack: failed pack folder %s not removed: %s", unregistered, ec.message());
  }
  if (!r) emitCreatePackProgress(progress, "failed", "create_pack", 100, r.error().message(), packID);
  return r;
}

Result<std::string> RescanPackFiles(const Context& ctx, std::string_view packID) {
  auto m = PackManager();
  if (!m) {
    Init(config::Cfg().MinecraftDirectory);
    m = PackManager();
  }
  if (!m) return Fail("modpack manager is nil");
  Pack p = KX_TRY(m->GetPack(packID));
  if (strings::TrimSpaceView(p.Folder).empty()) return Fail("pack folder is empty");
  std::string fp = KX_TRY(SyncModsAndComputeFingerprint(ctx, p.Folder));
  KX_TRY(m->RefreshPack(p.PackID));
  return fp;
}

}  // namespace kx::mine::modload::methods
