// The pack-sync service's side of moving packs: the page's request for a
// remote build, the files request a sync sends its host, the host's files
// answer, the session frames and invites, and the link the transfers use.
#include "backend/addons/config/endpoint.h"
#include "backend/mine/modload/fingerprint.h"
#include "backend/mine/modload/store.h"
#include "backend/server/filesync/log.h"
#include "backend/server/filesync/transfer.h"
#include "backend/velkapi/modpacks/client.h"
#include "core/goformat.h"
#include "core/strings.h"

namespace kx::server::filesync {

namespace ml = mine::modload;
using strings::TrimSpace;

// The environment is swapped as a whole under mu_. EnsureRemotePack copies the shared pointer
// under the same lock, so a sync already running keeps the environment it began with.
void Service::SetSyncEnv(std::shared_ptr<const SyncEnv> env) {
  std::lock_guard lk(mu_);
  syncEnv_ = std::move(env);
}

void Service::holdWindowContextForTest(const Context& ctx) {
  std::lock_guard lk(ctxMu_);
  ctx_ = ctx;
}

// Builds the set of functions through which the transfer code reaches this service. Several of
// them capture the service itself, so it must outlive each link and each task started through one.
// Each call returns a fresh link, which lets EnsureRemotePack replace awaitChannel for one sync
// without touching others.
TransferLink Service::transferLink() {
  TransferLink l;
  l.emit = [this](std::string_view status, json::Value d) { emitStatus(status, std::move(d)); };
  l.launcherToken = [] { return loadLauncherToken(); };
  l.currentUserID = [] { return currentVelkAPIUserID(Context::Background()); };
  l.isFriend = [this](std::int64_t id) { return isFriendUserID(id); };
  l.awaitChannel = [this](const std::string& key, Duration limit,
                          const std::function<void()>& registered) -> Result<ChannelCreated> {
    auto box = std::make_shared<Mailbox<channelCreatedEvent>>();
    // Registration comes before the callback and before the blocking Take, so an event that
    // arrives in between already finds its mailbox. The guard below removes the entry on each way
    // out, timeout included.
    registerChannelWait(key, box);
    struct Unregister {
      Service* s;
      std::string key;
      ~Unregister() { s->deleteChannelWait(key); }
    } unregister{this, key};
    registered();
    auto ev = box->Take(Context::Background(), limit);
    if (!ev) return Fail("channel_created timeout");
    return ChannelCreated{ev->channel_id, ev->sender_user_id, ev->receiver_user_id, ev->build_uuid};
  };
  l.waitInvite = [this](std::int64_t user, std::string_view build, Duration limit) {
    return waitForFilesSessionInvite(user, build, limit);
  };
  // With spawn set, TransferLink::start hands its work to tasks_ instead of a detached thread. The
  // context tasks_ offers is not passed on to the task.
  l.spawn = [this](std::function<void()> task) {
    tasks_.Go([task = std::move(task)](const Context&) { task(); });
  };
  // The hook runs last, so it can replace any function set above.
  if (adjustTransferLink) adjustTransferLink(l);
  return l;
}

// ------------------------------------------------------------ invites

std::string filesSessionWaitKey(std::int64_t userID, std::string_view buildUUID) {
  // User 42 and build " abc " give "42|abc". The invite side and the waiting side both build their
  // key here, so stray spaces around the build ID cannot keep them apart.
  return Sprintf("%d|%s", userID, TrimSpace(buildUUID));
}

// An invite can come before or after the sync starts to wait for it. It goes straight to a
// registered mailbox if there is one and into the cache otherwise. Both this choice and the lookup
// in waitForFilesSessionInvite happen under mu_, so an invite cannot slip between the cache check
// and the registration.
void Service::storeFilesSessionInvite(filesSessionInvite inv) {
  const std::string key =
      filesSessionWaitKey(inv.FromUserID, inv.Session.files ? inv.Session.files->build_uuid : std::string());
  std::lock_guard lk(mu_);
  if (auto w = sessionWait.find(key); w != sessionWait.end()) {
    syncLogf("session invite delivered immediately: key=%q sessionId=%q", key, inv.Session.session_id);
    // One slot: a second invite for the same wait is dropped.
    (void)w->second->TryPut(std::move(inv));
    return;
  }
  syncLogf("session invite cached: key=%q sessionId=%q", key, inv.Session.session_id);
  // The cache holds one invite per key, and a newer one replaces the older. It stays there until a
  // wait for that key takes it.
  sessionCache[key] = std::move(inv);
}

Result<filesSessionInvite> Service::waitForFilesSessionInvite(std::int64_t userID, std::string_view buildUUID,
                                                              Duration limit) {
  const std::string key = filesSessionWaitKey(userID, buildUUID);
  syncLogf("session invite wait: key=%q timeout=%v", key, limit);
  auto box = std::make_shared<Mailbox<filesSessionInvite>>();
  {
    std::lock_guard lk(mu_);
    if (auto c = sessionCache.find(key); c != sessionCache.end()) {
      filesSessionInvite inv = std::move(c->second);
      // A cached invite serves one wait only; the next wait for the same key needs a new invite.
      sessionCache.erase(c);
      syncLogf("session invite cache hit: key=%q sessionId=%q", key, inv.Session.session_id);
      return inv;
    }
    // A second wait for the same key takes over the entry, so invites from then on go to the newer
    // mailbox.
    sessionWait[key] = box;
  }
  // The lock must be free during this wait. storeFilesSessionInvite needs mu_ to deliver, so
  // holding it here would block the very invite being waited for until the limit ran out.
  auto got = box->Take(Context::Background(), limit);
  {
    std::lock_guard lk(mu_);
    // The mailbox is compared as well as the key, because a later wait may have put its own in the
    // entry, and removing that one would cut it off from its invite.
    if (auto w = sessionWait.find(key); w != sessionWait.end() && w->second == box) sessionWait.erase(w);
  }
  if (!got) {
    syncLogf("session invite wait timed out: key=%q", key);
    return Fail("session_requested timeout");
  }
  syncLogf("session invite received: key=%q sessionId=%q", key, got->Session.session_id);
  return std::move(*got);
}

namespace {

// One shape serves all four session frames. "session_requested" is read for from_user_id,
// "session_joined" for peer_user_id, and the other two only for the session.
struct sessionFrameData {
  std::int64_t from_user_id = 0;
  std::int64_t peer_user_id = 0;
  velkapi::sessions::Session session;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using D = sessionFrameData;
    return fields(field("from_user_id", &D::from_user_id), field("peer_user_id", &D::peer_user_id),
                  field("session", &D::session));
  }
};

// The typed session goes through its JSON text to become a json::Value, which can then be nested
// in the event sent to the page.
json::Value sessionValue(const velkapi::sessions::Session& s) { return json::Value::parse(json::Marshal(s)); }

}  // namespace

// The result says whether the frame type belongs here, not whether it could be read: a request
// that fails to decode still returns true. Only "session_requested" changes state, by storing an
// invite for the receiving side; the others are passed on to the page.
bool Service::handleSessionWSMessage(const std::string& type, const genericWSMessage& msg) {
  if (type != "session_requested" && type != "session_joined" && type != "session_state_updated" &&
      type != "session_cancelled")
    return false;
  sessionFrameData d;
  // A frame without data is decoded as JSON null instead of as empty text, which is not valid
  // JSON.
  const Status decoded = json::Unmarshal(msg.data.empty() ? std::string_view("null") : msg.data.bytes, d);
  const auto& s = d.session;
  if (type == "session_requested") {
    // An unreadable request must not be stored: with its fields at their defaults it would be
    // filed under user 0.
    if (!decoded) {
      syncLogf("session_requested decode failed: %v", decoded.error());
      return true;
    }
    syncLogf("session_requested: sessionId=%q fromUserId=%d kind=%q transport=%q buildUuid=%q order=%v",
             s.session_id, d.from_user_id, s.kind, s.transport, s.files ? s.files->build_uuid : "",
             strings::Join(s.preferred_order, ","));
    storeFilesSessionInvite({d.from_user_id, s});
    emit("filesync:session:requested",
         json::Marshal(json::Value{{"fromUserId", d.from_user_id}, {"session", sessionValue(s)}}));
    return true;
  }
  // The other frames only inform the page: what could not be read stays
  // empty.
  if (type == "session_joined") {
    syncLogf("session_joined: sessionId=%q peerUserId=%d", s.session_id, d.peer_user_id);
    emit("filesync:session:joined", json::Marshal(json::Value{{"peerUserId", d.peer_user_id}, {"session", sessionValue(s)}}));
  } else if (type == "session_state_updated") {
    syncLogf("session_state_updated: sessionId=%q status=%q transport=%q", s.session_id, s.status, s.transport);
    emit("filesync:session:state", json::Marshal(json::Value{{"session", sessionValue(s)}}));
  } else {
    syncLogf("session_cancelled: sessionId=%q status=%q", s.session_id, s.status);
    emit("filesync:session:cancelled", json::Marshal(json::Value{{"session", sessionValue(s)}}));
  }
  return true;
}

// ------------------------------------------------------------ host: files answer

Status Service::RespondFiles(std::string requestID, std::int64_t fromUserID, std::string buildUUID, bool allow,
                             std::vector<FileDescriptor> files) {
  // The host's answer goes through a duplicate check, the pack lookup, the servable filter and the
  // choice of session or relay. The reply is sent before any file moves, and the transfer itself
  // runs in a task, so Ok does not mean that the files were delivered.
  syncLogf("RespondFiles: requestId=%q fromUserId=%d buildUuid=%q allow=%v files=%d", requestID, fromUserID,
           buildUUID, allow, files.size());
  const std::string id = TrimSpace(requestID);
  if (!id.empty()) {
    std::lock_guard lk(mu_);
    // insert reports false when the ID is already being answered. The second call then returns Ok
    // without sending anything, since the first still owes the reply. An empty ID skips this
    // check.
    if (!filesRespondInFlight.insert(id).second) {
      syncLogf("RespondFiles duplicate skipped: requestId=%q fromUserId=%d", id, fromUserID);
      return Ok();
    }
  }
  // Frees the ID on each return below, so the same request can be answered again later. The
  // destructor takes mu_ itself, so mu_ must not be held when this function returns.
  struct Release {
    Service* s;
    std::string id;
    ~Release() {
      if (id.empty()) return;
      std::lock_guard lk(s->mu_);
      s->filesRespondInFlight.erase(id);
    }
  } release{this, id};

  KX_CHECK(ensureWS());
  if (!allow) return sendWSData("files_response", id, fromUserID, filesResponseData{false, {}});
  auto pack = getPackByUUID(TrimSpace(buildUUID));
  if (!pack) return Fail(Sprintf("pack %s not found", buildUUID));

  ServableFiles servable = servableFiles(files, pack->Modpack);
  if (!servable.Dropped.empty()) {
    Strings first(servable.Dropped.begin(),
                  servable.Dropped.begin() + std::min<size_t>(servable.Dropped.size(), 20));
    syncLogf("RespondFiles dropped %d of %d requested files: requestId=%q fromUserId=%d first=[%s]",
             servable.Dropped.size(), files.size(), id, fromUserID, strings::Join(first, ", "));
  }
  // When nothing passes the filter the peer gets a denial, not a consent with an empty list, and
  // no session or channel is created.
  if (servable.Files.empty()) {
    syncLogf("RespondFiles deny: nothing servable: requestId=%q fromUserId=%d", id, fromUserID);
    return sendWSData("files_response", id, fromUserID, filesResponseData{false, {}});
  }
  const std::string fingerprint = TrimSpace(pack->Modpack.PackFingerprint);
  const TransferLink link = transferLink();

  // The result starts out as a failure, so a receiver who is not a friend takes the relay branch
  // below with no extra flag.
  Result<std::shared_ptr<hostFilesSession>> session = Fail("receiver is not a friend: relay-only transfer");
  auto friendly = isFriendUserID(fromUserID);
  if (!friendly) syncLogf("friend check failed before host session, trying session anyway: %v", friendly.error());
  // A session is tried for a friend and also when the friend check itself failed; only a clear
  // "no" skips it. An unanswered check thus costs at most a failed attempt, after which the relay
  // takes over.
  if (!friendly || *friendly) {
    session = startHostFilesSession(link, fingerprint, servable.Files,
                                    {requestID, fromUserID, buildUUID, allow, files});
  }
  // The session was created before this reply, so if the reply cannot be sent its direct side is
  // closed here; no task that would run the session has been started yet.
  if (auto st = sendWSData("files_response", id, fromUserID, filesResponseData{true, servable.Files}); !st) {
    if (session) (*session)->closeDirect();
    return st;
  }
  const std::string folder = pack->Folder;
  if (!session) {
    syncLogf("startHostFilesSession failed, fallback to relay: %v", session.error());
    // By the time this task runs, RespondFiles has returned Ok, so a channel that cannot be
    // created is reported to the page as "failed". The values are copied because the arguments and
    // the pack are gone by then.
    link.start([this, link, folder, fromUserID, buildUUID, fingerprint, served = servable.Files] {
      if (auto st = createRelayFallbackAndSend(link, folder, fromUserID, buildUUID, fingerprint, served); !st)
        emitStatus("failed", json::Value{{"buildUuid", buildUUID}, {"error", st.error().message()}});
    });
    return Ok();
  }
  link.start([link, folder, s = *session, served = servable.Files] { runHostFilesSession(link, folder, s, served); });
  return Ok();
}

// ------------------------------------------------------------ receiver: the request

Result<FilesReply> Service::requestHostFiles(const EnsureRemotePackRequest& req,
                                             const std::vector<FileDescriptor>& files) {
  const std::string id = newID();
  auto box = std::make_shared<Mailbox<filesResponseResult>>();
  // The wait is registered before the request is sent, so a quick reply finds its mailbox. The
  // target user is stored with it, next to the request ID.
  registerFilesWait(id, {box, req.TargetUserID});
  struct Unregister {
    Service* s;
    std::string id;
    ~Unregister() { s->deleteFilesWait(id); }
  } unregister{this, id};
  KX_CHECK(sendWSData("files_request", id, req.TargetUserID, filesRequestData{TrimSpace(req.BuildUUID), files}));
  syncLogf("files_request sent: requestId=%s files=%d", id, files.size());
  auto got = box->Take(Context::Background(), filesReplyWait);
  if (!got) {
    syncLogf("files_request timeout: requestId=%s", id);
    return Fail("files_request timeout");
  }
  // A mailbox entry can carry an error instead of data, which is not the same as a host that
  // denies: a denial comes back as a FilesReply with allow false.
  if (got->Err) return Fail(*got->Err);
  return FilesReply{got->Data.allow, got->Data.files};
}

// Looks for a matching local pack first and ends early if it is already in sync. Otherwise a
// published build gets its record from the public service, and any other build asks the host for
// it over the socket. Both ways end in syncPackFromRemoteMeta, which gets the same set of
// operations.
Result<RemoteSyncResult> Service::EnsureRemotePack(EnsureRemotePackRequest req) {
  // Trimmed once here, so the empty check, the wait keys and the requests below all work with the
  // same text.
  req.BuildUUID = TrimSpace(req.BuildUUID);
  req.BuildFingerprint = TrimSpace(req.BuildFingerprint);
  syncLogf(
      "EnsureRemotePack start: targetUserId=%d buildUuid=%q fingerprint=%q author=%q published=%v "
      "allowOverwriteOwn=%v",
      req.TargetUserID, req.BuildUUID, req.BuildFingerprint, req.BuildAuthor, req.Published, req.AllowOverwriteOwn);
  if (req.TargetUserID < 1) return Fail("targetUserId is required");
  if (req.BuildUUID.empty()) return Fail("buildUuid is required");
  std::shared_ptr<const SyncEnv> env;
  {
    std::lock_guard lk(mu_);
    env = syncEnv_;
  }
  if (!env || !env->downloads) return Fail("pack file sync is not started");

  if (auto matched = resolveLocalPackForRemote(req, remoteMetaHintFromRequest(req))) {
    Pack local = *matched;
    if (!TrimSpace(local.Folder).empty() && shouldRecomputeLocalFingerprint(local)) {
      // The recomputation may take at most 300 seconds. If it fails, that is logged and the sync
      // goes on.
      ScopedContext limit(Context::Background(), std::chrono::seconds(300));
      auto fp = ml::SyncModsAndComputeFingerprint(limit, local.Folder);
      if (fp && !TrimSpace(*fp).empty()) {
        syncLogf("EnsureRemotePack local fingerprint recomputed: packId=%q old=%q new=%q", local.PackID,
                 local.Modpack.PackFingerprint, *fp);
      } else if (!fp) {
        syncLogf("EnsureRemotePack local fingerprint recompute failed: packId=%q err=%v", local.PackID, fp.error());
      }
      // The new fingerprint is not copied from fp, which is only logged; it has to come in with
      // the refreshed record. If the refresh fails, the comparison below uses the record as first
      // matched.
      if (auto fresh = ml::RefreshPack(local.PackID); fresh) local = *fresh;
      else syncLogf("EnsureRemotePack RefreshPack failed: packId=%q err=%v", local.PackID, fresh.error());
    } else if (!TrimSpace(local.Folder).empty()) {
      syncLogf("EnsureRemotePack local fingerprint recompute skipped: packId=%q author=%q", local.PackID,
               local.Modpack.Author);
    }
    syncLogf("EnsureRemotePack local pack matched: packId=%q localFingerprint=%q remoteFingerprint=%q author=%q",
             local.PackID, local.Modpack.PackFingerprint, req.BuildFingerprint, local.Modpack.Author);
    if (localPackAlreadySynced(req, local, remoteMetaHintFromRequest(req))) {
      syncLogf("EnsureRemotePack already synced (id+author+hash)");
      // No transfer will run, so the finished state with 100 percent is emitted here for the page.
      emitStatus("completed", json::Value{{"packId", local.PackID},
                                          {"buildUuid", req.BuildUUID},
                                          {"mode", "already_synced"},
                                          {"percent", 100}});
      return RemoteSyncResult{local.PackID, false};
    }
  }

  TransferLink link = transferLink();
  // A host that is no friend creates its relay channel right after its
  // files reply, and the server's "channel_created" can come before this
  // sync has turned to the relay; an event nobody waits for is lost. So
  // the wait is registered before the files request goes out and kept for
  // the relay stage.
  struct earlyChannel {
    Service* s = nullptr;
    std::string key;
    std::shared_ptr<Mailbox<channelCreatedEvent>> box;
    // Runs once the last function holding this object is gone. Without a mailbox nothing was
    // registered, and there is nothing to remove.
    ~earlyChannel() {
      if (box) s->deleteChannelWait(key);
    }
  };
  auto early = std::make_shared<earlyChannel>();
  early->s = this;
  // The link's own wait is kept as the fallback. It is used when no early wait exists, for example
  // because the user ID could not be read, or when the key asked for is another one.
  auto awaitLater = link.awaitChannel;
  link.awaitChannel = [early, awaitLater](const std::string& key, Duration limit,
                                          const std::function<void()>& registered) -> Result<ChannelCreated> {
    if (!early->box || early->key != key) return awaitLater(key, limit, registered);
    // The wait has long been registered, so the callback runs at once. Take can then return
    // immediately if the event came in during the earlier stages.
    registered();
    auto ev = early->box->Take(Context::Background(), limit);
    if (!ev) return Fail("channel_created timeout");
    return ChannelCreated{ev->channel_id, ev->sender_user_id, ev->receiver_user_id, ev->build_uuid};
  };
  RemoteSyncOps ops;
  ops.emit = link.emit;
  ops.requestFiles = [this, early](const EnsureRemotePackRequest& r, const std::vector<FileDescriptor>& files) {
    // Only the first files request registers. Replacing the mailbox on a later one would throw
    // away an event that may already lie in it. Without a user ID the request still goes out, just
    // with no early wait.
    if (auto me = currentVelkAPIUserID(Context::Background()); me && !early->box) {
      early->key = channelWaitKey(r.TargetUserID, *me, r.BuildUUID);
      early->box = std::make_shared<Mailbox<channelCreatedEvent>>();
      registerChannelWait(early->key, early->box);
    }
    return requestHostFiles(r, files);
  };
  // The link is captured by reference, here and for the relay, so these operations must not be
  // used after this function returns. It already holds the replaced awaitChannel.
  ops.viaSession = [&link](const EnsureRemotePackRequest& r, const Pack& p, const std::vector<FileDescriptor>& f) {
    return tryReceiveFilesViaSession(link, r, p, f);
  };
  ops.viaRelay = [&link](const EnsureRemotePackRequest& r, const Pack& p, const std::vector<FileDescriptor>& f) {
    return receiveFilesViaRelay(link, r, p, f);
  };
  // A published build returns before the socket check and the meta_request, since its record does
  // not come from the host.
  if (req.Published) return ensurePublishedRemotePack(*env, ops, req);

  KX_CHECK(ensureWS());
  emitStatus("waiting", json::Value{{"buildUuid", req.BuildUUID}});
  const std::string id = newID();
  auto box = std::make_shared<Mailbox<metaResponseResult>>();
  // Registered before the send for the same reason as in requestHostFiles. The guard removes the
  // entry on each return, including after a failed send or a timeout.
  registerMetaWait(id, {box, req.TargetUserID});
  struct Unregister {
    Service* s;
    std::string id;
    ~Unregister() { s->deleteMetaWait(id); }
  } unregister{this, id};
  KX_CHECK(sendWSData("meta_request", id, req.TargetUserID, metaRequestData{req.BuildUUID, req.BuildFingerprint}));
  syncLogf("meta_request sent: requestId=%s targetUserId=%d buildUuid=%q", id, req.TargetUserID, req.BuildUUID);
  auto got = box->Take(Context::Background(), metaReplyWait);
  if (!got) {
    syncLogf("meta_request timeout: requestId=%s", id);
    return Fail("meta_request timeout");
  }
  if (got->Err) return Fail(*got->Err);
  syncLogf("meta_response received: allow=%v compression=%q payloadLen=%d", got->Data.allow, got->Data.compression,
           got->Data.payload.size());
  if (!got->Data.allow) return Fail("meta request denied");
  auto decoded = KX_TRY(decodeRemoteMeta(true, got->Data.compression, got->Data.payload));
  // Only the record is moved out; the raw bytes in the same object stay usable for the first
  // argument. The null pointer means no direct download sources, which the published path does
  // supply.
  return syncPackFromRemoteMeta(*env, ops, decoded.Bytes, nullptr, req, std::move(decoded.Record));
}

Result<RemoteSyncResult> ensurePublishedRemotePack(const SyncEnv& env, const RemoteSyncOps& ops,
                                                   const EnsureRemotePackRequest& req) {
  ops.emit("waiting", json::Value{{"buildUuid", req.BuildUUID}, {"mode", "published_meta"}});
  const std::string bytes = KX_TRY(velkapi::modpacks::GetMeta(Context::Background(), req.BuildUUID));
  model::Modpack rec = KX_TRY(decodeRawMetaBytes(bytes));
  // Set after decoding, so the record counts as published whatever its own data says.
  rec.Published = true;
  syncLogf("published meta decoded: packId=%q name=%q author=%q mc=%q loader=%q fingerprint=%q files=%d artifacts=%d",
           rec.PackID, rec.Name, rec.Author, rec.MinecraftVersion, rec.Modloader.Type, rec.PackFingerprint,
           rec.Files.size(), rec.Artifacts.size());
  // Built before the sync starts, so a record whose sources cannot be prepared ends here with
  // nothing synced.
  const DirectSources sources = KX_TRY(buildPublishedDownloadSourcesFromMeta(rec));
  syncLogf("published download sources prepared: buildUuid=%q directSources=%d", req.BuildUUID, sources.size());
  auto r = KX_TRY(syncPackFromRemoteMeta(env, ops, bytes, &sources, req, std::move(rec)));
  const Context bg = Context::Background();
  // Reached only after a successful sync, because KX_TRY returns early on failure. Its outcome
  // does not change the result.
  recordPublishedDownloadBestEffort(&bg, req.BuildUUID);
  return r;
}

}  // namespace kx::server::filesync
