// The local pack folder of a received build and the game base in it.
#include "backend/addons/config/config.h"
#include "backend/mine/install/metainstaller/install.h"
#include "backend/mine/modload/methods/fields.h"
#include "backend/mine/modload/mods/core/ops.h"
#include "backend/mine/modload/packcache/packcache.h"
#include "backend/mine/modload/versions.h"
#include "backend/mine/options/defaults.h"
#include "backend/server/filesync/log.h"
#include "backend/server/filesync/sync.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/paths.h"
#include "core/strings.h"

namespace kx::server::filesync {

namespace ml = mine::modload;
namespace mi = mine::install::metainstaller;
using strings::ToLower;
using strings::TrimSpace;

namespace {

// The record's icon stored as the pack's own file; on success the record
// names that file and must be written from its decoded form.
bool localizeIcon(const std::string& folder, model::Modpack& rec, std::string_view logPrefix) {
  // False tells the caller that the record is unchanged and its received bytes can be written as
  // they are.
  if (TrimSpace(rec.Icon).empty()) return false;
  // A failed conversion does not stop the sync: rec.Icon keeps its text and the pack is saved with
  // it.
  auto icon = ml::methods::NormalizePackIconForStorage(folder, ml::methods::IconInput::Text(rec.Icon));
  if (!icon) {
    syncLogf(std::string(logPrefix) + " icon localization skipped: packId=%q err=%v", rec.PackID, icon.error());
    return false;
  }
  rec.Icon = *icon;
  return true;
}

// Chooses between the received bytes and the decoded record. After an icon was localized the bytes
// still carry the old icon text, so the model has to be written; it is also the fallback when
// there are no bytes.
Status writeRecord(const std::string& folder, const std::string& bytes, const model::Modpack& rec, bool useModel,
                   std::string_view reason) {
  if (!useModel && !bytes.empty()) {
    KX_TRY(ml::PersistMetaBytes(folder, bytes, reason));
  } else {
    KX_TRY(ml::PersistMetaModel(folder, reason, rec));
  }
  return Ok();
}

// Builds "slug-id" from the name and the first 8 bytes of the pack id. With both blank the result
// is "ImportedPack-pack".
std::string newFolderName(const model::Modpack& rec) {
  std::string slug = PackFolderSlug(rec.Name);
  if (slug.empty()) slug = "ImportedPack";
  std::string id = TrimSpace(rec.PackID);
  if (id.empty()) id = "pack";
  // The cut comes before the replacement below: "ab.c/def9" becomes "ab.c/def" and then
  // "ab_c_def". A multi-byte character split by the cut leaves no broken byte, since non-ASCII
  // bytes become underscores.
  if (id.size() > 8) id.resize(8);
  for (char& c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) c = '_';
  }
  return slug + "-" + id;
}

}  // namespace

// The icon is localized on a copy of the record before anything is written, because the outcome
// decides which form writeRecord saves.
Result<Pack> registerOrRefreshExistingPackFolder(const std::string& folder, const std::string& bytes,
                                                 const model::Modpack& recIn) {
  model::Modpack rec = recIn;
  const bool useModel = localizeIcon(folder, rec, "registerOrRefreshExistingPackFolder");
  KX_CHECK(writeRecord(folder, bytes, rec, useModel, "filesync-reuse-existing"));
  return registerExistingPackFolder(folder);
}

// Tries the reuse candidates from the loosest match to the plain id, then creates a new folder.
// The flag in EnsuredPack is false for a reused pack and true for a created one.
Result<EnsuredPack> ensureLocalPack(const std::string& bytes, const model::Modpack& recIn,
                                    const EnsureRemotePackRequest& req) {
  model::Modpack rec = recIn;
  const std::string id = TrimSpace(rec.PackID);
  // Every reuse replaces the folder's record: the policy is asked about the
  // record that is there now, before anything is written.
  auto reuse = [&](const Pack& existing) -> Result<EnsuredPack> {
    // A refusal returns here, before the icon or the record in the existing folder is touched.
    KX_CHECK(checkSyncOwnershipPolicy(req.AllowOverwriteOwn, existing, rec));
    auto p = KX_TRY(registerOrRefreshExistingPackFolder(existing.Folder, bytes, rec));
    return EnsuredPack{false, std::move(p)};
  };
  // A match with a blank folder is passed over, since there would be nowhere to write the record.
  if (auto m = resolveLocalPackForRemote(req, rec); m && !TrimSpace(m->Folder).empty()) {
    syncLogf("ensureLocalPack reuse matched pack: packId=%q folder=%q", m->PackID, m->Folder);
    return reuse(*m);
  }
  // This lookup goes by id alone. A pack with the same id but another author, which the match
  // above rejects, is found here and then left to the ownership policy.
  if (auto p = getPackByUUID(id); p && !TrimSpace(p->Folder).empty()) return reuse(*p);

  const std::string root = TrimSpace(config::Cfg().MinecraftDirectory);
  if (root.empty()) return Fail("minecraft_directory is empty");
  const std::string modpacks = JoinPath({root, "modpacks"});
  KX_CHECK(EnsureDir(modpacks));
  // Catches a pack that lies on disk but is not in the store, so a second folder for the same id
  // is not created.
  if (auto dir = findExistingPackFolderByID(modpacks, id); !dir.empty()) {
    syncLogf("ensureLocalPack reuse existing folder: packId=%q folder=%q", id, dir);
    // The policy needs the author now on disk, so the folder's own record is loaded instead of
    // using rec.
    auto existing = KX_TRY(loadPackFromFolder(dir));
    return reuse(existing);
  }

  const std::string folder = JoinPath({modpacks, newFolderName(rec)});
  KX_CHECK(EnsureDir(folder));
  // These folders are a convenience: a failure to create one is ignored, while the cache and
  // record steps below must succeed.
  for (const char* sub : {"mods", "resourcepacks", "shaderpacks", "config", "saves"})
    (void)MkdirAll(JoinPath({folder, sub}), 0755);
  KX_CHECK(ml::packcache::Ensure(folder));
  const bool useModel = localizeIcon(folder, rec, "ensureLocalPack");
  KX_CHECK(writeRecord(folder, bytes, rec, useModel, "filesync-ensure-local"));
  auto m = ml::PackManager();
  if (!m) {
    ml::Init(root);
    m = ml::PackManager();
  }
  if (m) {
    // When the store does not take the folder, the result is built from the record just written,
    // so the caller still gets a usable Pack.
    if (auto p = m->AddPackFromDir(folder)) return EnsuredPack{true, *p};
  }
  return EnsuredPack{true, Pack{rec.PackID, folder, rec}};
}

// An empty optional means no loader, which differs from a failure. " NeoForged " gives
// "net.neoforged", "vanilla" gives the empty optional, and a name that is neither known nor dotted
// fails.
Result<std::optional<std::string>> remoteLoaderUID(std::string_view loaderType) {
  const std::string t = ToLower(TrimSpace(loaderType));
  if (t.empty() || t == "none" || t == "vanilla") return std::optional<std::string>{};
  if (t == "forge") return std::optional<std::string>{"net.minecraftforge"};
  if (t == "neoforge" || t == "neoforged") return std::optional<std::string>{"net.neoforged"};
  if (t == "fabric" || t == "neofabric") return std::optional<std::string>{"net.fabricmc.fabric-loader"};
  if (t == "quilt") return std::optional<std::string>{"org.quiltmc.quilt-loader"};
  // A dotted name is taken to be a loader uid already and passes through in lower case.
  if (strings::Contains(t, ".")) return std::optional<std::string>{t};
  return Fail(Sprintf("unsupported remote modloader type: %q", t));
}

// Zero or a negative setting falls back to 8 threads.
int packInstallThreads() {
  const auto n = config::Cfg().DownloadThreads;
  return n > 0 ? static_cast<int>(n) : 8;
}

// Installs the game and loader into the pack folder, then fills in default options. The Minecraft
// version and loader type are checked first, so a bad record fails before any install starts.
Status preparePackBaseWith(const SyncEnv& env, const Context* ctx, const std::string& packDir,
                           const InstallHook& hook, const model::Modpack& rec) {
  KX_CHECK(ml::mods::EnsurePackDirs(packDir));
  const std::string mc = TrimSpace(rec.MinecraftVersion);
  if (mc.empty()) return Fail("remote minecraft_version is empty");
  auto uid = KX_TRY(remoteLoaderUID(rec.Modloader.Type));
  mi::MetaInstallRequest req;
  req.Dir = packDir;
  req.MinecraftVersion = mc;
  req.LoaderUID = uid.value_or("");
  // Without a loader the version is cleared too, even if the record still names one.
  req.LoaderVersion = uid ? ml::NormalizeModloaderVersion(rec.Modloader.Version) : "";
  req.IncludeAssets = true;
  req.DownloadThreads = packInstallThreads();
  req.BeforeProcessors = hook;
  mi::Client client;
  // The environment may supply its own client; otherwise one is built whose game and Java
  // downloads share the sync's download manager.
  if (env.installer) {
    client = env.installer();
  } else {
    mi::Options o;
    o.manager = env.downloads;
    o.java.manager = env.downloads;
    client = mi::New(o);
  }
  // Runtimes are shared by every pack, so they live under the game root.
  if (TrimSpace(client.Opts.java.gameDirectory).empty()) client.Opts.java.gameDirectory = KX_TRY(config::GameRoot());
  syncLogf("preparePackBase install: folder=%q mc=%q loader=%q threads=%d", packDir, mc, req.LoaderUID,
           packInstallThreads());
  {
    // The install gets at most one hour, and it ends earlier if the caller's context does. Without
    // a context the hour is the sole limit.
    ScopedContext limit(ctx ? *ctx : Context::Background(), std::chrono::hours(1));
    KX_TRY(mi::Install(client, limit, req));
  }
  const config::Config cfg = config::Cfg();
  // Runs after the install succeeded, with one snapshot of the settings so that options and
  // language belong together.
  return mine::options::EnsureDefaultOptions(packDir, cfg.MinecraftDefaultSettings, cfg.Language);
}

}  // namespace kx::server::filesync
