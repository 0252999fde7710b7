// Installing a build published to the catalog: the pack's own files
// download in one wave while the game and loader install, then archives,
// override archives and a repair against the record finish it.
#include "backend/addons/config/config.h"
#include "backend/addons/config/endpoint.h"
#include "backend/mine/modload/fsops.h"
#include "backend/mine/modload/restore.h"
#include "backend/server/filesync/log.h"
#include "backend/server/filesync/sync.h"
#include "backend/server/modpacks/service.h"
#include "backend/velkapi/modpacks/client.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/strings.h"
#include "platform/http/url.h"

namespace kx::server::filesync {

namespace ml = mine::modload;
namespace vm = velkapi::modpacks;
using strings::ToLower;
using strings::TrimSpace;

// Installs a catalog build as a local pack and reports its steps through a progress callback,
// which may be empty. InstallPublishedBuildWithProgress fetches and decodes the record, stops
// early if the pack is already synced, then plans the files and starts their download while the
// base is prepared. Artifacts, overrides and a reconcile follow, and a second plan checks that
// nothing is left without a source. The steps share one lambda, so that an error in them still
// closes the download session and sends a "failed" event. A small adapter class registers the
// function with the modpacks service.
void emitInstallProgress(const InstallProgress& cb, const InstallEvent& ev) {
  if (!cb) return;
  json::Value d = json::Value::object();
  d["buildUuid"] = TrimSpace(ev.BuildUUID);
  d["mode"] = TrimSpace(ev.Mode);
  d["message"] = TrimSpace(ev.Message);
  d["percent"] = ev.Percent;
  if (const std::string id = TrimSpace(ev.PackID); !id.empty()) d["packId"] = id;
  if (ev.Extra.is_object()) {
    // Extra is copied last, so a key such as "percent" in it replaces the value set above.
    for (const auto& [k, v] : ev.Extra.items()) d[k] = v;
  }
  cb(ev.Status, d);
}

// The first call passes because last_ is still empty. A refused call leaves last_ alone, so the
// wait runs from the last accepted one: with 300 ms, calls at 0, 200 and 350 ms give true, false,
// true.
bool progressThrottle::ready() {
  std::lock_guard lk(mu_);
  const auto now = clock_.SteadyNow();
  if (last_ && now - *last_ < every_) return false;
  last_ = now;
  return true;
}

// Has three outcomes: an address, an empty optional when the hash or the file name is missing, and
// a failure when no endpoint is set. Callers skip the entry on the second and stop on the third.
Result<std::optional<std::string>> buildPublishedDownloadSource(std::string_view path, std::string_view shaIn,
                                                                std::string_view nameIn) {
  const std::string sha = TrimSpace(shaIn);
  if (sha.empty()) return std::optional<std::string>{};
  std::string name = TrimSpace(nameIn);
  if (name.empty()) name = ml::baseName(TrimSpace(path));
  if (name.empty() || name == ".") return std::optional<std::string>{};
  // The format below adds its own slash, so trailing ones are removed; a base made of slashes
  // alone becomes empty and fails.
  std::string base = TrimSpace(config::GetEndpoint());
  while (base.ends_with('/')) base.pop_back();
  if (base.empty()) return Fail("empty VelkAPI base URL");
  return std::optional<std::string>{
      Sprintf("%s/modpacks/files/%s/%s", base, http::PathEscape(sha), http::PathEscape(name))};
}

// Keys are trimmed paths, the same form in which Classifier::Add looks them up. Overrides get no
// entry here and depend on their own URL in the plan.
Result<DirectSources> buildPublishedDownloadSourcesFromMeta(const model::Modpack& rec) {
  DirectSources out;
  auto add = [&](std::string_view path, std::string_view sha) -> Status {
    const std::string p = TrimSpace(path);
    auto url = KX_TRY(buildPublishedDownloadSource(p, sha, ml::baseName(p)));
    if (url) out[p] = directDownloadSource{*url, {}};
    return Ok();
  };
  for (const auto& f : rec.Files) KX_CHECK(add(f.Path, f.SHA256));
  for (const auto& c : rec.Configs) KX_CHECK(add(c.Path, c.SHA256));
  for (const auto& w : rec.Worlds) KX_CHECK(add(w.Path, w.Download.SHA256));
  return out;
}

// The outcome is logged and not returned, so a failed record cannot fail the caller. A null ctx
// means the background context.
void recordPublishedDownloadBestEffort(const Context* ctx, std::string_view uuidIn) {
  const std::string uuid = TrimSpace(uuidIn);
  if (uuid.empty()) return;
  auto r = vm::RecordDownload(ctx ? *ctx : Context::Background(), uuid);
  if (!r) log::Printf("[filesync] download record failed uuid=%s: %v", uuid, r.error());
  else log::Printf("[filesync] download record uuid=%s status=%v", uuid, *r);
}

// Type " Forge " with version "1.2" gives "Установка Forge 1.2". An unknown or empty loader type
// falls back to the Minecraft version, and without that to the bare "Установка Minecraft".
std::string installLoaderMessage(const model::Modpack& rec) {
  static const std::map<std::string, std::string, std::less<>> names = {
      {"forge", "Forge"},     {"quilt", "Quilt"},       {"fabric", "Fabric"},
      {"neoforge", "NeoForge"}, {"neofabric", "Fabric"}, {"neoforged", "NeoForge"}};
  if (auto n = names.find(ToLower(TrimSpace(rec.Modloader.Type))); n != names.end()) {
    const std::string v = TrimSpace(rec.Modloader.Version);
    return "Установка " + n->second + (v.empty() ? "" : " " + v);
  }
  const std::string mc = TrimSpace(rec.MinecraftVersion);
  return mc.empty() ? "Установка Minecraft" : "Установка Minecraft " + mc;
}

namespace {

json::Value phase(const char* p) { return json::Value{{"phase", p}}; }

// Fetches the record file of the build: its own address from the catalog
// first, the API's record endpoint when that gives nothing.
Result<std::string> fetchPublishedMeta(const Context& ctx, const std::string& uuid, std::uint64_t build,
                                       std::string& buildFingerprint) {
  // A failed lookup is not returned: metaURL stays empty and the record endpoint at the end is
  // asked instead.
  auto resolved = vm::ResolvePublishedMeta(ctx, uuid);
  std::string metaURL;
  if (resolved) {
    // Build 0 means no particular build, so the top-level address is used. A build that is not in
    // the list leaves metaURL empty, and the endpoint is then asked for that build by number.
    if (build != 0) {
      for (const auto& v : resolved->Modpack.Versions) {
        if (v.BuildID != build) continue;
        buildFingerprint = TrimSpace(v.FingerprintHash);
        metaURL = TrimSpace(v.MetaURL);
        break;
      }
    } else {
      metaURL = TrimSpace(resolved->MetaURL);
    }
    if (buildFingerprint.empty()) buildFingerprint = TrimSpace(resolved->Fingerprint);
  }
  if (!metaURL.empty()) {
    auto b = vm::DownloadByURL(ctx, metaURL);
    // An empty body counts as a failed download, so it also leads to the endpoint.
    if (b && !b->empty()) return *b;
    syncLogf("published meta url fetch failed: uuid=%q url=%q err=%v", uuid, metaURL,
             b ? Error("empty body") : b.error());
  }
  return build != 0 ? vm::GetMetaBuild(ctx, uuid, build) : vm::GetMeta(ctx, uuid);
}

}  // namespace

Result<PublishedInstallResult> InstallPublishedBuildWithProgress(const SyncEnv& env, const Context& ctx,
                                                                 std::string_view modpackUUID, std::uint64_t buildID,
                                                                 const InstallProgress& progress) {
  const std::string uuid = TrimSpace(modpackUUID);
  if (uuid.empty()) return Fail("modpackUUID is required");
  auto event = [&](std::string status, std::string packID, std::string mode, std::string message, int percent,
                   json::Value extra = nullptr) {
    emitInstallProgress(progress, {std::move(status), uuid, std::move(packID), std::move(mode), std::move(message),
                                   percent, std::move(extra)});
  };
  event("waiting", "", "published_meta", "Получение данных сборки", 3);

  // Kept outside the lambda so the code after it knows whether BeginSession was reached; a failure
  // before that must not call EndSession.
  bool sessionOpen = false;
  // KX_TRY and KX_CHECK return from the function they stand in. Inside this lambda they end the
  // install, yet still pass through the cleanup below.
  auto run = [&]() -> Result<PublishedInstallResult> {
    std::string buildFingerprint;
    const std::string bytes = KX_TRY(fetchPublishedMeta(ctx, uuid, buildID, buildFingerprint));
    model::Modpack rec = KX_TRY(decodeRawMetaBytes(bytes));
    // uuid is not empty here, so recID has a value from this point on even when the record names
    // no pack.
    if (TrimSpace(rec.PackID).empty()) rec.PackID = uuid;
    const std::string recID = TrimSpace(rec.PackID);
    event("preparing", recID, "meta", "Подготовка сборки", 12);
    // Changes the decoded record alone; bytes stays as downloaded and is what ensureLocalPack and
    // finishRemotePackSync receive.
    rec.Published = true;
    syncLogf("published meta decoded: packId=%q name=%q author=%q mc=%q loader=%q fingerprint=%q files=%d artifacts=%d",
             rec.PackID, rec.Name, rec.Author, rec.MinecraftVersion, rec.Modloader.Type, rec.PackFingerprint,
             rec.Files.size(), rec.Artifacts.size());

    EnsureRemotePackRequest req;
    req.BuildUUID = uuid;
    req.BuildFingerprint = buildFingerprint;
    // Comes before the session and the pack setup, so a build that is already installed returns
    // without touching either.
    if (auto local = resolveLocalPackForRemote(req, rec); local && localPackAlreadySynced(req, *local, rec)) {
      event("completed", local->PackID, "already_synced", "Сборка уже установлена", 100);
      return PublishedInstallResult{local->PackID, false};
    }
    // Built before ensureLocalPack, so a missing endpoint fails the install before a pack is set
    // up for it.
    const DirectSources sources = KX_TRY(buildPublishedDownloadSourcesFromMeta(rec));
    // No consent is given here: a pack of the user's own is never replaced
    // by another author's build from an install action.
    if (auto own = getPackByUUID(recID)) KX_CHECK(checkSyncOwnershipPolicy(false, *own, rec));
    auto ensured = KX_TRY(ensureLocalPack(bytes, rec, req));
    const Pack& pack = ensured.Pack;

    env.downloads->BeginSession(true);
    sessionOpen = true;
    // Needs the pack folder from ensureLocalPack, because entries are compared with what is on
    // disk there.
    const syncPlan plan = buildSyncPlanWithSources(pack.Folder, &sources, rec);
    syncLogf("sync plan built: direct=%d artifact=%d relay=%d", plan.Direct.size(), plan.Artifact.size(),
             plan.Relay.size());
    // Started before the base is prepared so that both run side by side. The artifact items go in
    // too, which is why unpacking has to wait for the wave.
    const packDownloadWave wave = KX_TRY(startPackDownloads(env, recID, pack.Folder, plan.Direct, rec, plan.Artifact));
    event("installing", recID, "download", "Скачивание файлов сборки", 20, phase("download"));

    bool loaderEventSent = false;
    // Called from the hook and again after the base is ready; the flag lets the message out once.
    auto loaderEvent = [&] {
      if (loaderEventSent) return;
      loaderEventSent = true;
      event("installing", recID, "install", installLoaderMessage(rec), 80, phase("install"));
    };
    auto hook = [&](const Context& hookCtx) -> Status {
      KX_CHECK(wave.wait(env, hookCtx));
      loaderEvent();
      return Ok();
    };
    KX_CHECK(preparePackBaseWith(env, &ctx, pack.Folder, hook, rec));
    // The hook waits for the same wave, but waiting here as well means that the steps below do not
    // depend on the hook having run.
    KX_CHECK(wave.wait(env, ctx));
    loaderEvent();

    if (!plan.Artifact.empty()) {
      event("installing", recID, "unpack", "Распаковка файлов сборки", 88, phase("install"));
      progressThrottle throttle(std::chrono::milliseconds(300), env.clock ? *env.clock : SystemClock());
      KX_CHECK(runArtifactRecovery(env, ctx, pack.Folder, recID, plan.Artifact, [&](const artifactExtractItem& it) {
        // The callback runs per item, so the 300 ms throttle keeps a pack of many small files from
        // flooding the listener.
        if (throttle.ready())
          event("installing", recID, "unpack", "Распаковка файлов сборки", 0,
                json::Value{{"phase", "install"}, {"currentFile", it.Desc.path}});
      }));
    }
    if (!rec.Overrides.empty()) {
      event("installing", recID, "overrides", "Настройки сборки", 94, phase("install"));
      // A failure here is logged and the install goes on, unlike the reconcile below, whose error
      // ends it.
      if (auto st = runOverridesStage(env, ctx, recID, pack.Folder, rec); !st)
        syncLogf("overrides stage (published install) skipped: %v", st.error());
    }
    event("installing", recID, "reconcile", "Проверка состава сборки", 97, phase("install"));
    KX_CHECK(ml::ReconcileReadOnlyPackFromMeta(ctx, pack.Folder, &rec));

    // Planned again from the disk with the same sources. What is now in Relay neither matches on
    // disk nor has an address or artifact, and this path has no host to ask for it.
    const syncPlan after = buildSyncPlanWithSources(pack.Folder, &sources, rec);
    if (!after.Relay.empty())
      return Fail(Sprintf("published pack still has %d unresolved files after server download planning",
                          after.Relay.size()));
    // Uses the first plan, since the second one describes what is left and not what was fetched.
    const bool changed = ensured.Created || !plan.Direct.empty() || !plan.Artifact.empty();
    auto fin = KX_TRY(finishRemotePackSync(bytes, changed, "published_install", pack, rec));
    event("completed", recID, "published_install", "Сборка установлена", 100);
    return PublishedInstallResult{fin.PackID, fin.Synced};
  };
  auto r = run();
  // Runs after success and failure alike, and before the "failed" event goes out.
  if (sessionOpen) env.downloads->EndSession();
  // The pack ID is known inside the lambda alone, so it is passed empty here and
  // emitInstallProgress leaves "packId" out.
  if (!r) event("failed", "", "published_install", r.error().message(), 100);
  return r;
}

namespace {

// Keeps its own SyncEnv, but env.downloads is a pointer: the download manager must outlive the
// registered installer.
class PublishedInstaller final : public modpacks::PublishedBuildInstaller {
 public:
  explicit PublishedInstaller(SyncEnv env) : env_(std::move(env)) {}
  Result<std::string> InstallPublishedBuildWithProgress(const Context& ctx, const std::string& uuid,
                                                        std::uint64_t build,
                                                        const InstallProgress& progress) override {
    // The filesync:: prefix is needed: without it the name would resolve to this member function
    // instead of the free one.
    auto r = KX_TRY(filesync::InstallPublishedBuildWithProgress(env_, ctx, uuid, build, progress));
    return r.PackID;
  }

 private:
  SyncEnv env_;
};

}  // namespace

void InstallPublishedBuildInstaller(SyncEnv env) {
  modpacks::SetPublishedBuildInstaller(std::make_shared<PublishedInstaller>(std::move(env)));
}

}  // namespace kx::server::filesync
