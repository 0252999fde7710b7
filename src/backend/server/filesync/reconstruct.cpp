// A remote build rebuilt from its record: every stage before the host's
// own files is repeatable and skips what already matches, so a failed
// sync resumes where it stopped on the next request.
#include "backend/server/filesync/log.h"
#include "backend/server/filesync/transfer.h"
#include "core/goformat.h"
#include "core/strings.h"

namespace kx::server::filesync {

using strings::TrimSpace;

namespace {

// Brings a local pack in line with a remote record and asks the host just for files that no other
// source can supply. syncPackFromRemoteMeta checks ownership, sets up the pack and its base, runs
// direct downloads, artifacts and overrides, then plans again; if nothing is left for relay, it
// finishes there. Otherwise it requests the rest, checks the host's list against the request and
// tries a session, then the relay. finishHostTransfer closes both host paths with one more plan.
// Progress goes out through ops.emit.
json::Value details(std::initializer_list<std::pair<const char*, json::Value>> kv) {
  json::Value d = json::Value::object();
  for (const auto& [k, v] : kv) d[k] = v;
  return d;
}

// Path, size and hash together identify a file: " mods/a.jar ", 10 and "AB" give
// "mods/a.jar|10|ab". The hash ignores case, the path does not.
std::string descriptorKey(const FileDescriptor& f) {
  return Sprintf("%s|%d|%s", TrimSpace(f.path), f.size, strings::ToLower(TrimSpace(f.sha256)));
}

}  // namespace

// The host may list fewer files than expected, but not others: a known path with a different size
// or hash is refused too.
Status checkListedFilesExpected(const std::vector<FileDescriptor>& listed,
                                const std::vector<FileDescriptor>& expected) {
  std::set<std::string> want;
  for (const auto& f : expected) want.insert(descriptorKey(f));
  for (const auto& f : listed) {
    if (!want.contains(descriptorKey(f)))
      return Fail(Sprintf("unexpected file from host: %q size=%d sha256=%q", f.path, f.size, f.sha256));
  }
  return Ok();
}

Result<RemoteSyncResult> finishHostTransfer(const RemoteSyncOps& ops, const std::string& bytes,
                                            std::string_view mode, json::Value extra, const Pack& pack,
                                            const model::Modpack& rec) {
  const std::string packID = TrimSpace(rec.PackID);
  // Planned without sources, so a missing file whose address came from them alone counts as
  // missing here unless it has an artifact.
  const syncPlan after = buildSyncPlanWithSources(pack.Folder, nullptr, rec);
  if (!after.Relay.empty()) {
    const std::string msg = Sprintf("pack still has %d missing files after transfer", after.Relay.size());
    syncLogf("%s: packId=%q mode=%q first=%q", msg, packID, mode, after.Relay.front().path);
    ops.emit("failed", details({{"buildUuid", packID}, {"mode", std::string(mode)}, {"error", msg}}));
    return Fail(msg);
  }
  // Callers may pass null for extra; it then becomes an empty object. packId and mode are set
  // afterwards and replace the same keys in it.
  json::Value d = extra.is_object() ? std::move(extra) : json::Value::object();
  d["packId"] = packID;
  d["mode"] = std::string(mode);
  ops.emit("completed", std::move(d));
  auto fin = KX_TRY(finishRemotePackSync(bytes, true, mode, pack, rec));
  return RemoteSyncResult{fin.PackID, fin.Synced};
}

Result<RemoteSyncResult> syncPackFromRemoteMeta(const SyncEnv& env, const RemoteSyncOps& ops, const std::string& bytes,
                                                const DirectSources* sources, const EnsureRemotePackRequest& req,
                                                model::Modpack rec) {
  const std::string buildUUID = TrimSpace(req.BuildUUID);
  // rec is taken by value, so filling in the ID does not change the caller's record.
  if (TrimSpace(rec.PackID).empty()) rec.PackID = buildUUID;
  const std::string packID = TrimSpace(rec.PackID);
  syncLogf("remote meta decoded: packId=%q name=%q author=%q mc=%q loader=%q fingerprint=%q files=%d artifacts=%d",
           rec.PackID, rec.Name, rec.Author, rec.MinecraftVersion, rec.Modloader.Type, rec.PackFingerprint,
           rec.Files.size(), rec.Artifacts.size());
  ops.emit("preparing", details({{"buildUuid", buildUUID}, {"packId", packID}, {"mode", "meta"}}));

  if (auto matched = resolveLocalPackForRemote(req, rec)) {
    // Must come before ensureLocalPack, so that a refused overwrite stops while the user's pack is
    // still untouched.
    if (auto st = checkSyncOwnershipPolicy(req.AllowOverwriteOwn, *matched, rec); !st) {
      syncLogf("ownership policy blocked sync before ensureLocalPack: %v", st.error());
      return Fail(st.error());
    }
    // Returns before the session is opened and before the base is prepared, with Synced false
    // because nothing was done.
    if (localPackAlreadySynced(req, *matched, rec)) {
      syncLogf("syncPackFromRemoteMeta skip: pack already synced packId=%q", matched->PackID);
      ops.emit("completed", details({{"packId", matched->PackID},
                                     {"buildUuid", buildUUID},
                                     {"mode", "already_synced"},
                                     {"percent", 100}}));
      return RemoteSyncResult{matched->PackID, false};
    }
    syncLogf("syncPackFromRemoteMeta update existing pack: packId=%q folder=%q", matched->PackID, matched->Folder);
  }

  const EnsuredPack ensured = KX_TRY(ensureLocalPack(bytes, rec, req));
  const Pack& pack = ensured.Pack;
  syncLogf("ensureLocalPack done: created=%v packId=%q folder=%q", ensured.Created, pack.PackID, pack.Folder);
  if (!ensured.Created) {
    // Checked again on the pack that ensureLocalPack really returned, as it may be an existing one
    // that the lookup above did not match. A newly created pack has no earlier owner to protect.
    if (auto st = checkSyncOwnershipPolicy(req.AllowOverwriteOwn, pack, rec); !st) {
      syncLogf("ownership policy blocked sync: %v", st.error());
      return Fail(st.error());
    }
  }

  ops.emit("installing", details({{"buildUuid", buildUUID}, {"packId", packID}, {"mode", "prepare_pack_base"}}));
  env.downloads->BeginSession(true);
  // Ends the session on every return below, including those hidden in KX_TRY and KX_CHECK, so it
  // stays open through the host transfer as well.
  struct EndSession {
    downloader::Manager* m;
    ~EndSession() { m->EndSession(); }
  } endSession{env.downloads};

  const Context bg = Context::Background();
  // No hook is passed: here the base is finished before the downloads start, while the published
  // install runs the two together.
  if (auto st = preparePackBaseWith(env, &bg, pack.Folder, nullptr, rec); !st) {
    syncLogf("preparePackBase failed: %v", st.error());
    return Fail(st.error());
  }
  syncLogf("preparePackBase done: folder=%q", pack.Folder);

  // Made after the base is ready, so matching files it put in the folder are not fetched again.
  const syncPlan plan = buildSyncPlanWithSources(pack.Folder, sources, rec);
  syncLogf("sync plan built: direct=%d artifact=%d relay=%d", plan.Direct.size(), plan.Artifact.size(),
           plan.Relay.size());
  // Sends the event and hands the error back, so the stages below can report and return in one
  // statement.
  auto failed = [&](const Error& e) {
    ops.emit("failed", details({{"buildUuid", buildUUID}, {"error", e.message()}}));
    return Fail(e);
  };

  if (!plan.Direct.empty()) {
    ops.emit("connecting", details({{"buildUuid", buildUUID}, {"mode", "direct"}}));
    auto st = runDirectDownloads(env, bg, packID, plan.Direct, [&](const directDownloadItem& it) {
      ops.emit("transferring", details({{"buildUuid", buildUUID},
                                        {"currentFile", it.Desc.path},
                                        {"transferredBytes", 0},
                                        {"totalBytes", it.Desc.size},
                                        {"mode", "direct"}}));
    });
    if (!st) return failed(st.error());
    syncLogf("direct downloads done");
  }
  if (!plan.Artifact.empty()) {
    ops.emit("connecting", details({{"buildUuid", buildUUID}, {"mode", "artifact"}}));
    auto st = runArtifactRecovery(env, bg, pack.Folder, packID, plan.Artifact, [&](const artifactExtractItem& it) {
      ops.emit("transferring", details({{"buildUuid", buildUUID},
                                        {"currentFile", it.Desc.path},
                                        {"transferredBytes", 0},
                                        {"totalBytes", it.Desc.size},
                                        {"mode", "artifact"}}));
    });
    if (!st) return failed(st.error());
    syncLogf("artifact recovery done");
  }
  if (!rec.Overrides.empty()) {
    ops.emit("installing", details({{"buildUuid", buildUUID}, {"packId", packID}, {"mode", "overrides"}}));
    // Overrides are optional for the sync: an error is logged and the remaining files are still
    // handled.
    if (auto st = runOverridesStage(env, bg, packID, pack.Folder, rec); !st)
      syncLogf("overrides stage skipped: %v", st.error());
  }

  // Downloads and artifacts have changed the disk, so the first plan is out of date. If it had 5
  // relay files and the overrides stage produced 2 of them with matching hashes, the host is asked
  // for 3.
  const syncPlan left = buildSyncPlanWithSources(pack.Folder, sources, rec);
  syncLogf("remaining relay files after local recovery: %d", left.Relay.size());
  if (left.Relay.empty()) {
    ops.emit("completed", details({{"packId", packID}, {"mode", "direct"}}));
    const bool changed = ensured.Created || !plan.Direct.empty();
    auto fin = KX_TRY(finishRemotePackSync(bytes, changed, "direct", pack, rec));
    return RemoteSyncResult{fin.PackID, fin.Synced};
  }
  // A published build is not requested from a host, so files without a source end the sync here.
  if (req.Published) {
    return failed(Error(Sprintf("published pack still has %d unresolved files after server download planning",
                                left.Relay.size())));
  }

  const FilesReply reply = KX_TRY(ops.requestFiles(req, left.Relay));
  syncLogf("files_response received: allow=%v files=%d", reply.Allow, reply.Files.size());
  if (!reply.Allow) return Fail("files request denied");
  // An allowed reply with no list means everything requested: with 3 files left and 0 listed, all
  // 3 are transferred.
  const std::vector<FileDescriptor>& files = reply.Files.empty() ? left.Relay : reply.Files;
  // Only files this sync asked for may be written into the pack, whatever
  // the host lists.
  KX_CHECK(checkListedFilesExpected(files, left.Relay));

  // There are three outcomes: a mode name means the session did the transfer, a blank one means it
  // was not used, and an error is logged. The last two go on to the relay.
  auto mode = ops.viaSession(req, pack, files);
  if (mode && !TrimSpace(*mode).empty()) {
    return finishHostTransfer(ops, bytes, TrimSpace(*mode), nullptr, pack, rec);
  }
  if (!mode) syncLogf("session transfer fallback: %v", mode.error());
  // The relay is given the full request, left.Relay, and not the host's possibly shorter list.
  const std::string channel = KX_TRY(ops.viaRelay(req, pack, left.Relay));
  syncLogf("relay/fileproxy transfer complete");
  return finishHostTransfer(ops, bytes, "relay", details({{"channelId", channel}}), pack, rec);
}

}  // namespace kx::server::filesync
