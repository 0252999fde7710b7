// New packs, copies, deletion, rescans, one Modrinth install, and the
// install and clone progress events every install path shares.
#include <thread>

#include "backend/addons/config/config.h"
#include "backend/addons/deviceid/deviceid.h"
#include "backend/mine/install/metainstaller/client.h"
#include "backend/mine/modload/fingerprint.h"
#include "backend/mine/modload/identity.h"
#include "backend/mine/modload/meta.h"
#include "backend/mine/modload/methods/clone.h"
#include "backend/mine/modload/methods/fields.h"
#include "backend/mine/modload/mods/modrinth/install.h"
#include "backend/mine/modload/versions.h"
#include "backend/server/modpacks/service.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/paths.h"
#include "core/strings.h"

namespace kx::server::modpacks {

using namespace kx::strings;

namespace ml = kx::mine::modload;
namespace mm = kx::mine::modload::methods;

// ------------------------------------------------------------ create

Result<NewPackFolder> newPackFolder(const CreateRequest& req) {
  // An unset directory has to be refused here, since joining an empty root with "modpacks" would
  // no longer point into the configured Minecraft folder.
  const std::string root = TrimSpace(config::Cfg().MinecraftDirectory);
  if (root.empty()) return Fail("config minecraft_directory is empty");
  KX_CHECK(EnsureDir(root));
  const std::string packsDir = JoinPath({root, "modpacks"});
  KX_CHECK(EnsureDir(packsDir));
  const std::string mc = TrimSpace(req.MinecraftVersion);
  if (mc.empty()) return Fail("minecraftVersion is required");

  // One UUID serves twice: whole as the pack's ID, and its first eight characters as the folder
  // suffix. A slug "demo" with an ID starting "1a2b3c4d" gives "demo-1a2b3c4d", so packs with the
  // same name get separate folders.
  const std::string id = deviceid::NewUUID();
  std::string name = TrimSpace(req.Name);
  if (name.empty()) name = "MyModpack";
  std::string slug = PackFolderSlug(name);
  // The slug can come out empty for a name that is not. The fallback affects just the folder, and
  // m.Name keeps what the user typed.
  if (slug.empty()) slug = "MyModpack";
  const std::string dir = JoinPath({packsDir, slug + "-" + id.substr(0, 8)});
  KX_CHECK(MkdirAll(dir, 0755));
  // A failure to make these subfolders is ignored; the pack folder itself is the one that must
  // exist.
  for (auto sub : {"mods", "resourcepacks", "shaderpacks"}) (void)MkdirAll(JoinPath({dir, sub}), 0755);

  model::Modpack m;
  m.PackVersion = "v1.0.0";
  m.ManifestVersion = 1;
  m.Name = name;
  m.ShortDescription = TrimSpace(req.ShortDescription);
  m.Description = TrimSpace(req.Description);
  m.MinecraftVersion = mc;
  m.PackID = id;
  // Runs after MkdirAll because the icon is normalized against the pack folder. A blank icon is
  // left unset, while one that cannot be normalized fails the call.
  if (auto icon = TrimSpace(req.Icon); !icon.empty())
    m.Icon = KX_TRY(mm::NormalizePackIconForStorage(dir, mm::IconInput::Text(icon)));
  {
    ScopedContext c(Context::Background(), std::chrono::seconds(10));
    ml::EnsureCurrentAuthor(c, m);
  }
  // The record is still just in memory at this point; the caller has to write it into the folder,
  // as Create does with PersistMetaModel.
  return NewPackFolder{dir, std::move(m)};
}

Result<CreateResponse> Service::Create(const CreateRequest& req) {
  auto [dir, m] = KX_TRY(newPackFolder(req));
  const std::string& id = m.PackID;
  std::string loader = ToLower(TrimSpaceView(req.ModloaderType));
  if (loader.empty()) loader = "vanilla";
  const std::string loaderVersion = ml::NormalizeModloaderVersion(req.ModloaderVersion);
  // The record must be on disk first: AddPackFromDir below is given nothing but the folder.
  KX_CHECK(ml::PersistMetaModel(dir, "server-modpacks-create", m));

  // The loader is installed into a registered pack; its failure is the
  // call's answer, with the pack already in the list for the page to show.
  std::optional<Error> loaderErr;
  // If registration fails inside this condition, the loader step is skipped without an error, and
  // the second AddPackFromDir below reports the problem instead.
  if (req.InstallModloader && loader != "vanilla" && loader != "none" && ensureModload() &&
      ml::AddPackFromDir(dir)) {
    auto client = installer();
    if (auto st = ml::PackManager()->InstallModloader(id, loader, loaderVersion, client); !st)
      loaderErr = Errorf("install modloader: %w", st.error());
  }
  {
    ScopedContext c(Context::Background(), std::chrono::seconds(120));
    // Comes after the loader attempt and runs even when that attempt failed, so the pack is synced
    // and registered before loaderErr is returned.
    KX_CHECK(ml::SyncModsAndComputeFingerprint(c, dir));
  }
  if (!ensureModload()) return Fail("modpack manager is nil");
  // For a pack without a loader this is the first registration; otherwise it repeats the one made
  // before the loader install.
  KX_CHECK(ml::AddPackFromDir(dir));
  if (loaderErr) return Fail(*loaderErr);
  return CreateResponse{id, dir};
}

Result<CreatePackResponse> Service::CreateAndInstall(const CreateAndInstallRequest& req) {
  const std::string tempId = TrimSpace(req.ClientTempID);
  // The scope must outlive the install call below: its context is the one CancelInstall cancels,
  // and its destructor takes the ID out of the map.
  InstallScope scope(*this, tempId);
  InstallProgress progress = progressFn();
  if (!tempId.empty()) {
    // Tags each progress event with the caller's temporary ID so that the page can match events to
    // its placeholder. Details that are not an object are replaced by an empty one, because the
    // key needs an object to sit in.
    progress = [inner = std::move(progress), tempId](const std::string& status, const json::Value& details) {
      json::Value d = details.is_object() ? details : json::Value::object();
      d["tempId"] = tempId;
      inner(status, d);
    };
  }
  return mm::CreatePackAndInstallWithProgress(scope.ctx(), progress, req, installer());
}

Service::InstallScope::InstallScope(Service& s, std::string tempId) : s_(s), id_(std::move(tempId)) {
  auto [c, cancel] = WithCancel(s_.ctxOrBackground());
  ctx_ = c;
  cancel_ = cancel;
  // Without an ID the install still gets a context, but CancelInstall has no entry through which
  // to find it.
  if (id_.empty()) return;
  std::lock_guard lk(s_.installsMu_);
  s_.installs_[id_] = cancel_;
}

// The entry goes first, so a later CancelInstall for this ID answers false. cancel_ is then called
// after success too, to release the context.
Service::InstallScope::~InstallScope() {
  if (!id_.empty()) {
    std::lock_guard lk(s_.installsMu_);
    s_.installs_.erase(id_);
  }
  cancel_();
}

// Answers false when no running install has this ID. True means that cancellation was signalled,
// not that the install has already stopped.
Result<bool> Service::CancelInstall(const std::string& tempId) {
  CancelFunc cancel;
  {
    std::lock_guard lk(installsMu_);
    auto it = installs_.find(TrimSpace(tempId));
    if (it == installs_.end()) return false;
    // The function is copied under the lock and called after it is released, so the call survives
    // the entry being erased and does not run with installsMu_ held.
    cancel = it->second;
  }
  cancel();
  return true;
}

// ------------------------------------------------------------ clone, delete, rescan

PackInfo packInfoFromPack(const ml::Pack& p) {
  PackInfo i;
  i.Name = TrimSpace(p.Modpack.Name);
  i.Icon = TrimSpace(mm::ResolvePackIconForUI(p.Folder, p.Modpack.Icon));
  i.Version = TrimSpace(p.Modpack.PackVersion);
  // A pack without its own version shows the Minecraft version in that field.
  if (i.Version.empty()) i.Version = TrimSpace(p.Modpack.MinecraftVersion);
  i.Modloader = TrimSpace(p.Modpack.Modloader.Type);
  i.Author = TrimSpace(p.Modpack.Author);
  i.PackID = TrimSpace(p.PackID);
  return i;
}

Result<PackInfo> Service::Clone(const json::Raw& pack) {
  auto id = KX_TRY(resolvePackIDArg(pack));
  setLastPackID(id);
  if (!ensureModload()) return Fail("modpack manager is nil");
  mm::CloneRequest r;
  r.SourcePackID = id;
  auto p = KX_TRY(mm::ClonePackWithOptions(r));
  return packInfoFromPack(p);
}

Result<PackInfo> Service::CloneWithMeta(const json::Raw& pack, const std::string& name,
                                        const std::string& shortDescription) {
  auto id = KX_TRY(resolvePackIDArg(pack));
  setLastPackID(id);
  if (!ensureModload()) return Fail("modpack manager is nil");
  const std::string n = TrimSpace(name);
  if (n.empty()) return Fail("name is empty");
  mm::CloneRequest r;
  r.SourcePackID = id;
  r.NewName = n;
  r.NewShortDescription = TrimSpace(shortDescription);
  // Captures this, so the callback must not be kept beyond the service's lifetime.
  r.Progress = [this](const std::string& stage, int percent, const std::string& message) {
    emitCloneProgress(stage, percent, message);
  };
  // KX_TRY would return at once; the failure is first sent as an "error" stage so that a page
  // following the progress also learns that the clone ended.
  auto p = mm::ClonePackWithOptions(r);
  if (!p) {
    emitCloneProgress("error", 0, p.error().message());
    return Fail(p.error());
  }
  return packInfoFromPack(*p);
}

Result<bool> Service::Delete(const json::Raw& pack) {
  auto id = KX_TRY(resolvePackIDArg(pack));
  setLastPackID(id);
  if (!ensureModload()) return Fail("modpack manager is nil");
  KX_CHECK(ml::DeletePack(id));
  {
    std::unique_lock lk(mu_);
    // Cleared only if it is still this pack, since another call may have selected a different one
    // while the deletion ran.
    if (lastPackID_ == id) lastPackID_.clear();
  }
  return true;
}

Result<std::string> Service::RescanFiles(const json::Raw& pack) {
  auto id = KX_TRY(resolvePackIDArg(pack));
  setLastPackID(id);
  // Bound to the service's context, whereas Rescan below works under its own limit of 600 seconds
  // and answers with the pack's fingerprint.
  return mm::RescanPackFiles(ctxOrBackground(), id);
}

Result<std::string> Service::Rescan(const json::Raw& pack) {
  auto id = KX_TRY(resolvePackIDArg(pack));
  setLastPackID(id);
  ScopedContext c(Context::Background(), std::chrono::seconds(600));
  KX_CHECK(refreshPack(c, id, true));
  auto p = KX_TRY(ml::GetPack(id));
  return TrimSpace(p.Modpack.PackFingerprint);
}

Status Service::ModrinthInstall(const ModrinthInstallRequest& req) {
  if (!ensureModload()) return Fail("modpack manager is nil");
  const std::string packID = TrimSpace(req.PackID), input = TrimSpace(req.ID);
  std::string deps = TrimSpace(req.Deps);
  if (packID.empty() || input.empty()) return Fail("packId and id are required");
  if (deps.empty()) deps = "required";
  {
    // The install and the sync have separate time limits, so a download that takes most of its
    // 1800 seconds still leaves the sync its full 300.
    ScopedContext c(Context::Background(), std::chrono::seconds(1800));
    KX_CHECK(ml::mods::modrinth::InstallByInput(downloads(), c, packID, input, deps));
  }
  auto p = KX_TRY(ml::GetPack(packID));
  {
    ScopedContext c(Context::Background(), std::chrono::seconds(300));
    KX_CHECK(ml::SyncModsAndComputeFingerprint(c, p.Folder));
  }
  // Last, so the manager rereads the pack after both the new files and the sync are in place.
  KX_CHECK(ml::RefreshPack(packID));
  return Ok();
}

}  // namespace kx::server::modpacks
