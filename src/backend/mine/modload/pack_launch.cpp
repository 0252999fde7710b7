/*
 * Prepares a modpack and starts the game with the pack's own folder as root.
 * StartMinePackIDWithOptionsContext finds the pack by ID, checks its version fields, restores or
 * reconciles its mods and puts Java settings and the pack record into the launch options.
 * startModpackAtRootWithOptionsContext then derives the version ID from that record, installs the
 * loader version if it isn't present, and hands over to StartVanillaAtRoot. The record travels in
 * opts.Modpack; without it the second step fails on an empty Minecraft version.
 */
#include "backend/mine/modload/pack_launch.h"

#include "backend/addons/config/config.h"
#include "backend/mine/install/metainstaller/install.h"
#include "backend/mine/modload/identity.h"
#include "backend/mine/modload/java_settings.h"
#include "backend/mine/modload/restore.h"
#include "backend/mine/modload/store.h"
#include "backend/mine/modload/versions.h"
#include "backend/mine/pack_servers.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/strings.h"

namespace kx::mine {
namespace {

namespace mi = install::metainstaller;
using strings::TrimSpace;

// These values become parts of a version ID looked up under the game root, so separators and ".."
// are refused. "1.20.1" passes, while "1..20" and "a/b" don't; an empty value passes too.
Status checkPathField(std::string_view field, std::string_view value) {
  if (strings::Contains(value, "..") || value.find_first_of("/\\") != std::string_view::npos)
    return Fail(Sprintf("pack %s %q must not contain \"..\", \"/\" or \"\\\"", field, value));
  return Ok();
}

// Uses the installer factory from env if there is one, else builds a client from env's manager and
// Java options.
mi::Client packInstaller(const VersionLaunchEnv& env, const std::string& root) {
  mi::Client c = env.installer ? env.installer() : [&] {
    mi::Options o;
    o.manager = env.manager;
    o.java = env.java;
    return mi::New(o);
  }();
  // A manager already set by the factory is kept, but the game directory below is always replaced
  // by the pack's root.
  if (!c.Opts.manager) c.Opts.manager = env.manager;
  c.Opts.java.gameDirectory = root;
  return c;
}

}  // namespace

// Maps a loader name to its metadata UID, ignoring case. A name containing a dot is taken to be a
// UID already; anything else, such as "vanilla", gives none, and the pack starts as the plain
// game.
std::optional<std::string> packLoaderUID(std::string_view loaderType) {
  const std::string t = strings::ToLower(TrimSpace(loaderType));
  if (t == "forge") return "net.minecraftforge";
  if (t == "neoforge" || t == "neoforged") return "net.neoforged";
  if (t == "fabric" || t == "neofabric") return "net.fabricmc.fabric-loader";
  if (t == "quilt") return "org.quiltmc.quilt-loader";
  if (strings::Contains(t, ".")) return t;
  return std::nullopt;
}

// Run by both start functions, since the second can also be called directly with its own options.
Status checkPackLaunchFields(const model::Modpack& pack) {
  KX_CHECK(checkPathField("minecraft_version", TrimSpace(pack.MinecraftVersion)));
  KX_CHECK(checkPathField("modloader type", TrimSpace(pack.Modloader.Type)));
  return checkPathField("modloader version", TrimSpace(pack.Modloader.Version));
}

Status StartMinePackIDWithOptionsContext(const Context& ctx, std::string_view rawPackID, LaunchOptions opts,
                                         const VersionLaunchEnv& env) {
  const std::string packID = TrimSpace(rawPackID);
  if (packID.empty()) return Fail("empty packID");
  const std::string root = KX_TRY(config::GameRoot());
  // Initialised on first use, then tested again because Init may leave no manager.
  if (!modload::PackManager()) modload::Init(root);
  if (!modload::PackManager()) return Fail("modpack manager is not initialized");
  modload::Pack pack = KX_TRY(modload::GetPack(packID));
  // Refused before the repair fetches anything into the folder.
  KX_CHECK(checkPackLaunchFields(pack.Modpack));

  if (modload::CanCurrentUserEditPack(pack.Modpack)) {
    KX_CHECK(modload::RestoreModsFromMeta(pack.Folder, &pack.Modpack));
  } else {
    KX_CHECK(modload::ReconcileReadOnlyPackFromMeta(ctx, pack.Folder, &pack.Modpack));
  }
  // A settings file that no longer passes the page's checks stops the
  // launch with its reason rather than starting the game without them.
  auto java = KX_TRY(modload::PackJavaLaunchSettings(pack.Folder));
  // The pack's settings replace any Java arguments and major version the caller passed.
  opts.JavaArgs = std::move(java.args);
  opts.JavaMajor = java.major;
  // Has to be set before the next line, which dereferences it.
  opts.Modpack = pack.Modpack;
  applyPackServersForLaunch(pack.Folder, &*opts.Modpack, &opts);
  return startModpackAtRootWithOptionsContext(ctx, pack.Folder, std::move(opts), env);
}

Status startModpackAtRootWithOptionsContext(const Context& ctx, std::string_view rawRoot, LaunchOptions opts,
                                            const VersionLaunchEnv& env) {
  const std::string root = TrimSpace(rawRoot);
  if (root.empty()) return Fail("empty instanceRoot");

  const model::Modpack pack = opts.Modpack.value_or(model::Modpack{});
  const std::string game = TrimSpace(pack.MinecraftVersion);
  if (game.empty()) return Fail("pack minecraft_version is empty");
  KX_CHECK(checkPackLaunchFields(pack));

  const std::string loaderVersion = TrimSpace(modload::NormalizeModloaderVersion(pack.Modloader.Version));
  // Stays the bare game version, such as "1.20.1", when the loader has no UID or no version is
  // given.
  std::string versionID = game;
  if (auto uid = packLoaderUID(pack.Modloader.Type); uid && !loaderVersion.empty()) {
    const std::string candidate = mi::BuildVersionID(game, *uid, loaderVersion);
    versionID = candidate;
    if (!mi::IsVersionInstalled(root, candidate)) {
      mi::MetaInstallRequest req;
      req.Dir = root;
      req.MinecraftVersion = game;
      req.LoaderUID = *uid;
      req.LoaderVersion = loaderVersion;
      req.IncludeAssets = true;
      auto installed = KX_TRY(mi::Install(packInstaller(env, root), ctx, req));
      // The ID reported by the installer wins over the computed one; if it is blank, the candidate
      // is kept.
      if (std::string id = TrimSpace(installed.VersionID); !id.empty()) versionID = id;
    }
  }
  log::Printf("modpack launch: %s in %s", versionID, root);
  opts.Modpack = pack;
  // The pack folder is this launch's game root; the settings keep naming
  // the player's game folder for everyone else while the pack runs.
  return StartVanillaAtRoot(ctx, root, versionID, opts, env);
}

}  // namespace kx::mine
