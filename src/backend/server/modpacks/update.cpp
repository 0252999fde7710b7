// Republishing a pack the user owns: only when its fingerprint or the
// record's extras (texts, servers, non-content files, configs, worlds)
// differ from the published build, so an unchanged pack never makes a new
// build.
#include <algorithm>

#include "backend/mine/modload/meta.h"
#include "backend/mine/modload/store.h"
#include "backend/server/modpacks/service.h"
#include "backend/velkapi/modpacks/client.h"
#include "core/goformat.h"
#include "core/strings.h"

namespace kx::server::modpacks {

using namespace kx::strings;
namespace ml = kx::mine::modload;

// Reduces a record to a form that can be compared as JSON: spaces around texts and the letter case
// of hashes no longer count. A field not copied here can't make two packs differ, so a new extra
// must be added here to trigger an update.
metaExtrasSnapshot metaExtrasFromModpack(const model::Modpack& m) {
  metaExtrasSnapshot s;
  s.Name = TrimSpace(m.Name);
  s.ShortDescription = TrimSpace(m.ShortDescription);
  s.Description = TrimSpace(m.Description);
  s.PackVersion = TrimSpace(m.PackVersion);
  s.RecommendedRam = m.RecommendedRam;
  s.InsteadVanilla = m.InsteadVanilla;
  const auto& mp = m.Multiplayer;
  // Filled by position; the last braces are the server list, which the loop below fills.
  s.Multiplayer = {TrimSpace(mp.Name), TrimSpace(mp.Description), TrimSpace(mp.URL), TrimSpace(mp.KestrovaURL),
                   mp.AutoJoin, TrimSpace(mp.OnlineMod), mp.AuthoDob, {}};
  // Servers keep the record's order and are not sorted below, so reordering them counts as a
  // change.
  for (const auto& sv : mp.Servers)
    s.Multiplayer.Servers.push_back({TrimSpace(sv.Name), TrimSpace(sv.IP), sv.Port, sv.AutoAddEnabled(), sv.AutoJoin});
  for (const auto& f : m.Files) {
    std::string type = ToLower(TrimSpace(f.Type));
    // These three types are skipped whatever their letter case. A "datapack" entry is not, so it
    // takes part in the comparison.
    if (type == "mod" || type == "resourcepack" || type == "shaderpack") continue;
    s.Files.push_back({TrimSpace(f.Path), ToLower(TrimSpace(f.SHA256)), f.Size, type});
  }
  for (const auto& c : m.Configs) s.Configs.push_back({TrimSpace(c.Path), ToLower(TrimSpace(c.SHA256)), c.Size, TrimSpace(c.Sync)});
  for (const auto& w : m.Worlds)
    s.Worlds.push_back({TrimSpace(w.Path), ToLower(TrimSpace(w.Download.SHA256)), w.Download.Size, TrimSpace(w.Sync)});
  // Sorting by path makes lists that hold the same entries in another order compare equal; entries
  // with the same path keep their record order.
  for (auto* list : {&s.Files, &s.Configs, &s.Worlds})
    std::stable_sort(list->begin(), list->end(), [](const auto& a, const auto& b) { return a.Path < b.Path; });
  return s;
}

// An empty string is a valid answer: the pack was found but carries no fingerprint. An error means
// that both lookups failed.
Result<std::string> Service::remotePublishedFingerprint(const Context& ctx, const std::string& uuid) {
  auto info = vm::ResolvePublishedMeta(ctx, uuid);
  if (info) return remoteFingerprintFromInfo(*info);
  auto d = vm::GetPublished(ctx, uuid);
  // Reports the first lookup's error, not that of the fallback.
  if (!d) return Fail(info.error());
  const vm::PublishedModpack e = effectivePublishedModpack(*d);
  // The hash field wins; the other one counts only if the first normalizes to nothing.
  for (const auto* s : {&e.FingerprintHash, &e.Fingerprint})
    if (auto n = normalizePackFingerprint(*s); !n.empty()) return n;
  return std::string();
}

// A missing manager, an unknown pack and a blank fingerprint all give "", which
// UpdatePublishedBuild treats as different from any published fingerprint.
std::string Service::localPackFingerprint(const std::string& id) {
  if (!ensureModload()) return "";
  auto p = ml::GetPack(TrimSpace(id));
  return p ? normalizePackFingerprint(p->Modpack.PackFingerprint) : "";
}

// False means that the extras differ; an error means that they could not be compared, for instance
// after a failed download.
Result<bool> Service::publishedMetaExtrasMatch(const Context& ctx, const std::string& uuid, const std::string& id) {
  std::string url = KX_TRY(fetchRemoteMetaURL(ctx, uuid));
  std::string bytes = KX_TRY(vm::DownloadByURL(ctx, url));
  model::Modpack remote = KX_TRY(ml::DecodeMetaBytes(bytes));
  if (!ensureModload()) return Fail("modpack manager is nil");
  auto local = KX_TRY(ml::GetPack(TrimSpace(id)));
  return json::Marshal(metaExtrasFromModpack(local.Modpack)) == json::Marshal(metaExtrasFromModpack(remote));
}

void Service::emitUpdatePublicationProgress(const std::string& stage, int percent, const std::string& message) {
  json::Value v{{"stage", TrimSpace(stage)}, {"percent", std::clamp(percent, 0, 100)}, {"message", TrimSpace(message)}};
  emit("modpack:update-publication:progress", json::Marshal(v));
}

Result<UpdatePublishedBuildResult> Service::UpdatePublishedBuild(const json::Raw& pack) {
  auto data = KX_TRY(loadPackPublishData(pack, true));
  const std::string uuid = TrimSpace(data.packID);
  const Context ctx = ctxOrBackground();
  std::string remote = KX_TRY(remotePublishedFingerprint(ctx, uuid));
  std::string local = localPackFingerprint(data.packID);
  // Without the empty test, two missing fingerprints would look equal. The update is refused only
  // when the extras are known to match; if that comparison fails, publishing goes ahead.
  if (!remote.empty() && remote == local) {
    if (auto same = publishedMetaExtrasMatch(ctx, uuid, data.packID); same && *same)
      return Fail("локальная сборка уже совпадает с опубликованной");
  }
  emitUpdatePublicationProgress("prepare", 5, "Подготовка meta.vekta...");
  // PublishLocal does the whole upload after this event; this method itself reports nothing more
  // until 100, and sends no "done" on failure.
  emitUpdatePublicationProgress("upload", 25, "Отправка сборки на upload-сервис...");
  PublishLocalRequest req;
  req.PackID = data.packID;
  req.ModpackUUID = uuid;
  auto pub = KX_TRY(PublishLocal(req));
  // The most specific text wins: the publish message, then the error from the init step, then a
  // general one.
  if (!pub.Completed) {
    std::string why = TrimSpace(pub.Message);
    if (why.empty()) why = TrimSpace(pub.Init.Error);
    if (why.empty()) why = "не удалось обновить публикацию";
    return Fail(why);
  }
  UpdatePublishedBuildResult r;
  r.Completed = true;
  r.Message = "Публикация обновлена";
  r.UploadAttempts = 1;
  // Finalize may be absent, so the build ID falls back to the session from the init step.
  if (pub.Finalize) r.BuildID = TrimSpace(pub.Finalize->Session.BuildID);
  if (r.BuildID.empty()) r.BuildID = TrimSpace(pub.Init.Session.BuildID);
  r.UploadedFiles = pub.Uploads.Uploaded;
  r.ReusedFiles = pub.Uploads.Skipped;
  r.MissingFiles = pub.Uploads.Failed;
  // The build is already published at this point, so a failure here must not be read as an update
  // that didn't happen; the message says so.
  auto url = fetchRemoteMetaURL(ctx, uuid);
  if (!url) return Fail(Errorf("публикация обновлена, но не удалось получить meta_url с velkapi: %w", url.error()));
  r.MetaURL = *url;
  emitUpdatePublicationProgress("done", 100, "Публикация обновлена");
  return r;
}

}  // namespace kx::server::modpacks
