// Publishing a local pack: the rights check, init with the pack record and
// logo, the missing files uploaded by a pool of workers, and finalize.
// Nothing is rolled back after a failed step: the session stays open on the
// upload service and files already sent stay there, so a retry skips them.
#include <sys/stat.h>

#include <atomic>

#include "backend/mine/modload/identity.h"
#include "backend/mine/modload/methods/fields.h"
#include "backend/mine/modload/store.h"
#include "backend/server/modpacks/service.h"
#include "backend/velkapi/modpacks/client.h"
#include "backend/velkapi/profile/profile_api.h"
#include "backend/velkapi/profile/transport_export.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/paths.h"
#include "core/strings.h"
#include "core/task.h"

namespace kx::server::modpacks {

using namespace kx::strings;
namespace ml = kx::mine::modload;

namespace {
// resolvePackIDArg takes raw JSON, so a plain id must first be quoted and escaped as a JSON
// string.
json::Raw packArg(std::string_view id) { return json::Raw{json::Marshal(std::string(id))}; }
}  // namespace

// Spells out at most five failures and counts the rest. Seven failures give five "path: reason"
// parts joined by "; " and then "; … и ещё 2". The leading ": " lets PublishLocal append the text
// straight to its own sentence; with no failures it is empty.
std::string summarizeUploadFailures(const std::vector<PublishUploadFileResult>& files) {
  std::vector<std::string> shown;
  int failed = 0;
  for (const auto& f : files) {
    if (f.Status != "failed") continue;
    if (++failed > 5) continue;
    std::string why = TrimSpace(f.Error);
    shown.push_back(Sprintf("%s: %s", TrimSpace(f.Path), why.empty() ? std::string("unknown error") : why));
  }
  if (failed == 0) return "";
  std::string out = ": " + Join(shown, "; ");
  if (failed > 5) out += Sprintf("; … и ещё %d", failed - 5);
  return out;
}

// Either sign is enough: the status flag, or a session whose pack status reads "published"
// regardless of case and outer spaces.
bool publishFinalizeSucceeded(const vm::PublishFinalizeResponse& r) {
  return r.Status || ToLower(TrimSpace(r.Session.ModpackStatus)) == "published";
}

// Success needs a session id as well as the flag, because upload and finalize both depend on it.
// The text is the first nonblank one of Error, Message and a fixed phrase, and a suggested UUID
// takes precedence over the fingerprint advice.
Status publishInitResponseError(const vm::PublishInitResponse& r) {
  if (r.Status && !TrimSpace(r.Session.SessionID).empty()) return Ok();
  std::string msg = TrimSpace(r.Error);
  if (msg.empty()) msg = TrimSpace(r.Message);
  if (msg.empty()) msg = "publish init failed";
  if (std::string s = TrimSpace(r.SuggestedUUID); !s.empty()) return Fail(Sprintf("%s (suggested_uuid: %s)", msg, s));
  const std::string low = ToLower(msg);
  // The conflict is recognised only by words in the message, 409 being the HTTP conflict code, so
  // a reworded message would lose the advice.
  if (Contains(low, "fingerprint") || Contains(low, "409") || Contains(low, "conflict"))
    return Fail(Sprintf("%s. Измените pack_fingerprint в meta.vekta (RescanFiles) и повторите", msg));
  return Fail(msg);
}

// A failed request is returned as an error, so publishing does not continue while the ban state is
// unknown.
Status Service::ensureCanPublishModpacks(const Context& ctx) {
  namespace vp = velkapi::profile;
  auto bans = KX_TRY(vp::DoJSON<vp::ModerationBansResponse>(ctx, "GET", vp::kModerationBansPath));
  if (auto [blocked, reason] = bans.ModpackPublishBlocked(); blocked) return Fail(reason);
  return Ok();
}

// With refresh, the pack is refreshed for up to ten minutes; without it, the stored record is
// used. The edit right is checked on whichever record was loaded, before the file is read.
Result<Service::PublishData> Service::loadPackPublishData(const json::Raw& arg, bool refresh) {
  std::string id = KX_TRY(resolvePackIDArg(arg));
  ml::Pack p;
  if (refresh) {
    ScopedContext c(Context::Background(), std::chrono::seconds(600));
    p = KX_TRY(refreshPackFull(c, id));
  } else {
    if (!ensureModload()) return Fail("modpack manager is nil");
    p = KX_TRY(ml::GetPack(id));
  }
  if (!ml::CanCurrentUserEditPack(p.Modpack))
    return Fail("publish denied: only the modpack owner can publish this pack");
  const std::string folder = TrimSpace(p.Folder);
  // Read after the refresh, so anything the refresh wrote to the file is part of what gets
  // published.
  std::string meta = KX_TRY(ReadFile(JoinPath({folder, "meta.vekta"})));
  return PublishData{id, folder, std::move(meta)};
}

// Having nothing to send is a success: a blank id or icon, or an empty payload, returns Ok, and
// packs without a logo can be published. A real load or upload error does fail, and
// PublishInitLocal fails with it.
Status Service::uploadLocalPackLogo(const std::string& packIDIn, const std::string& uuidIn) {
  const std::string packID = TrimSpace(packIDIn), uuid = TrimSpace(uuidIn);
  if (packID.empty() || uuid.empty()) return Ok();
  if (!ensureModload()) return Fail("modpack manager is nil");
  auto p = KX_TRY(ml::GetPack(packID));
  const std::string icon = TrimSpace(p.Modpack.Icon);
  if (icon.empty()) return Ok();
  auto payload = KX_TRY(ml::methods::ResolvePackIconUploadPayload(p.Folder, icon));
  if (payload.bytes.empty()) return Ok();
  vm::UpdateLogoRequest req;
  req.FileName = payload.name;
  req.FileBytes.assign(payload.bytes.begin(), payload.bytes.end());
  KX_CHECK(vm::UploadPublishLogo(ctxOrBackground(), uuid, req));
  return Ok();
}

Result<vm::PublishInitResponse> Service::PublishInitLocal(const PublishLocalRequest& req) {
  const Context ctx = ctxOrBackground();
  // The ban check comes before the refresh, so a blocked user does not wait for a long scan.
  KX_CHECK(ensureCanPublishModpacks(ctx));
  auto data = KX_TRY(loadPackPublishData(packArg(req.PackID), true));
  std::string uuid = TrimSpace(req.ModpackUUID);
  // When the request names no UUID, the local pack id is offered as the remote one.
  if (uuid.empty()) uuid = TrimSpace(data.packID);
  setLastPackID(data.packID);
  auto init = KX_TRY(vm::PublishInit(ctx, data.meta, uuid, req.CategoryIDs, req.Keywords));
  KX_CHECK(publishInitResponseError(init));
  // The logo goes last because it is sent to the UUID that the init reply returns, which need not
  // be the one offered.
  KX_CHECK(uploadLocalPackLogo(data.packID, TrimSpace(init.Session.ModpackUUID)));
  return init;
}

// Returns one result per requested file, in request order. Trouble with a single file is recorded
// in its result and the others continue; only loading or indexing the pack fails the whole call.
Result<PublishUploadSummary> Service::PublishUploadMissing(const PublishUploadMissingRequest& req) {
  auto data = KX_TRY(loadPackPublishData(packArg(req.PackID), false));
  setLastPackID(data.packID);
  PublishUploadSummary sum;
  sum.SessionID = TrimSpace(req.SessionID);
  sum.BuildID = TrimSpace(req.BuildID);
  if (req.Files.empty()) return sum;
  auto idx = buildPublishPackFileIndex(data.folder);
  if (!idx) return Fail(Errorf("index pack directory: %w", idx.error()));
  // Sizes below the minimum are raised to it: 0 or 1 MiB becomes 8 MiB, while 16 MiB stays.
  const std::int64_t chunk = std::max(req.ChunkSize, kMinPublishChunk);
  ScopedContext deadline(ctxOrBackground(), std::chrono::minutes(90));

  // idx leads back to the file's slot in sum.Files, since skipped and failed files make job
  // numbers differ from request positions. item points into req.Files, which outlives the workers.
  struct fileJob {
    size_t idx;
    const vm::PublishBuildFile* item;
    std::string absPath;
  };
  std::vector<fileJob> jobs;
  // Sized once before the workers start. Resizing it later would break their references, and
  // because each job has its own slot, the writes need no lock.
  sum.Files.resize(req.Files.size());
  for (size_t i = 0; i < req.Files.size(); ++i) {
    const auto& f = req.Files[i];
    auto& r = sum.Files[i];
    r.BuildFileID = f.EffectiveBuildFileID();
    r.Path = f.RelativeFilePath();
    const std::string st = ToLower(TrimSpace(f.UploadStatus));
    if (st == "done" || st == "skipped") {
      r.Status = "skipped";
      r.Mode = "none";
      continue;
    }
    auto path = resolvePublishFilePath(data.folder, *idx, f);
    if (!path) {
      r.Status = "failed";
      r.Error = path.error().message();
      continue;
    }
    struct stat sb{};
    // Checked before queueing, so a missing file fails here without taking up a worker.
    if (::stat(path->c_str(), &sb) != 0) {
      r.Status = "failed";
      r.Error = PathError("stat", *path, errno).message();
      continue;
    }
    jobs.push_back({i, &f, std::move(*path)});
  }

  if (!jobs.empty()) {
    // Workers take the next job only when free, in request order.
    std::atomic<size_t> next{0};
    const std::string session = sum.SessionID;
    TaskGroup workers(deadline);
    for (int w = 0; w < publishWorkerCount(req.UploadConcurrency, jobs.size()); ++w)
      workers.Go([&](const Context&) {
        // fetch_add returns the old value, so no two workers get the same job. With three jobs the
        // values 0, 1 and 2 are run, and any later value ends that worker's loop.
        for (size_t j; (j = next.fetch_add(1)) < jobs.size();) {
          const auto& job = jobs[j];
          auto [mode, st] = runSinglePublishFileUpload(deadline, job.absPath, session, chunk, *job.item);
          auto& r = sum.Files[job.idx];
          r.Mode = mode;
          if (st) {
            r.Status = "uploaded";
          } else {
            r.Status = "failed";
            r.Error = st.error().message();
          }
        }
      });
    // Must finish before this block ends, because the workers hold references to its locals, and
    // before the counts below read the results.
    workers.Wait();
  }
  for (const auto& r : sum.Files) {
    // Each comparison adds 1 or 0. Counting after the wait means the totals need no atomics.
    sum.Uploaded += r.Status == "uploaded";
    sum.Skipped += r.Status == "skipped";
    sum.Failed += r.Status == "failed";
  }
  return sum;
}

Result<vm::PublishFinalizeResponse> Service::PublishFinalizeRemote(const vm::PublishFinalizeRequest& req) {
  return vm::PublishFinalize(ctxOrBackground(), req.SessionID, req.BuildID);
}

// Runs init, upload and finalize in order. A step that breaks returns an error, but failed files
// or a refused finalize return a normal result with Completed false and a Message, so callers must
// check Completed.
Result<PublishLocalResult> Service::PublishLocal(const PublishLocalRequest& req) {
  PublishLocalResult out;
  out.Init = KX_TRY(PublishInitLocal(req));
  PublishUploadMissingRequest up;
  up.PackID = req.PackID;
  up.SessionID = out.Init.Session.SessionID;
  up.BuildID = out.Init.Session.BuildID;
  up.Files = out.Init.MissingFiles;
  up.ChunkSize = req.ChunkSize;
  up.DirectUploadThreshold = req.DirectUploadThreshold;
  up.UploadConcurrency = req.UploadConcurrency;
  out.Uploads = KX_TRY(PublishUploadMissing(up));
  // One failed file is enough to stop before finalize, so a build known to lack files is not
  // finalized.
  if (out.Uploads.Failed > 0) {
    out.Message =
        Sprintf("upload failed for %d file(s)%s", out.Uploads.Failed, summarizeUploadFailures(out.Uploads.Files));
    return out;
  }
  vm::PublishFinalizeRequest fin;
  fin.SessionID = out.Init.Session.SessionID;
  fin.BuildID = out.Init.Session.BuildID;
  out.Finalize = KX_TRY(PublishFinalizeRemote(fin));
  out.Message = TrimSpace(out.Finalize->Message);
  if (publishFinalizeSucceeded(*out.Finalize)) {
    // The pack is already public at this point, so the error text says that only the local mark
    // failed.
    if (auto st = setPackPublishedFlag(packArg(req.PackID), true); !st)
      return Fail(Errorf("published remotely, but failed to update local meta.vekta: %w", st.error()));
    out.Completed = true;
    return out;
  }
  if (out.Message.empty()) out.Message = TrimSpace(out.Finalize->Error);
  if (out.Message.empty()) out.Message = "publish finalize did not succeed";
  return out;
}

Result<PublishLocalResult> Service::PublishPack(const std::string& id) {
  PublishLocalRequest req;
  req.PackID = id;
  return PublishLocal(req);
}

// Publishes normally and hides afterwards, so the pack is briefly visible. If hiding fails,
// Completed stays true and only Message tells of it.
Result<PublishLocalResult> Service::PublishPackHidden(const std::string& id) {
  auto r = PublishPack(id);
  if (!r || !r->Completed) return r;
  if (std::string uuid = TrimSpace(r->Init.Session.ModpackUUID); !uuid.empty()) {
    vm::UpdatePublishedRequest hide;
    hide.Status = "hidden";
    if (auto st = UpdateRemote(uuid, hide); !st)
      r->Message = "Сборка загружена, но скрыть её из каталога не удалось: " + st.error().message();
  }
  return r;
}

Result<std::string> Service::fetchRemoteMetaURL(const Context& ctx, const std::string& uuid) {
  auto info = KX_TRY(vm::ResolvePublishedMeta(ctx, uuid));
  std::string url = TrimSpace(info.MetaURL);
  // A blank address is turned into an error, so a successful result is never empty.
  if (url.empty()) return Fail(Sprintf("velkapi returned empty meta_url for %s", TrimSpace(uuid)));
  return url;
}

}  // namespace kx::server::modpacks
