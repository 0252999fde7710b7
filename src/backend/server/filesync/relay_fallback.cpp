// Files through a relay file channel, when no transfer session could carry
// them: the host creates the channel and sends, the receiver waits for the
// server's "channel_created", joins and receives.
#include <thread>

#include "backend/addons/config/endpoint.h"
#include "backend/server/filesync/log.h"
#include "backend/server/filesync/transfer.h"
#include "core/goformat.h"
#include "core/strings.h"

namespace kx::server::filesync {

namespace fr = velkapi::filerelay;
using strings::TrimSpace;

// The injected clock wins when there is one. The expiry check in receiveFilesViaRelay takes its
// time from here, so a set clock decides whether a channel secret counts as expired.
WallTime TransferLink::now() const { return clock ? clock->Now() : WallClock::now(); }

// The task must own all it uses. Without a spawn function it runs on a detached thread that nobody
// joins, so it can outlive the caller's frame and no caller learns when it ends.
void TransferLink::start(std::function<void()> task) const {
  if (spawn) return spawn(std::move(task));
  std::thread(std::move(task)).detach();
}

namespace {

velkapi::Client rootClient() { return velkapi::NewClient(config::GetEndpoint()); }

// Both directions build their progress details here, so the page gets the same keys from a sender
// and a receiver. The receiver adds "mode" to the result afterwards.
json::Value progressDetails(const std::string& channelID, const std::string& file, std::int64_t done,
                            std::int64_t total, const std::string& reason) {
  return json::Value{{"channelId", channelID},
                     {"currentFile", file},
                     {"transferredBytes", done},
                     {"totalBytes", total},
                     {"reason", reason}};
}

}  // namespace

// The token is loaded again on each call. When that fails, KX_TRY returns the error and no cancel
// request goes out.
Status cancelFileChannel(const TransferLink& link, std::string_view channelID) {
  const std::string token = KX_TRY(link.launcherToken());
  return rootClient().CancelFileChannel(Context::Background(), token, TrimSpace(channelID));
}

// Runs as a background task after createRelayFallbackAndSend has returned, so there is no caller
// to hand an error to. The outcome shows only in the emitted statuses and the log: "connecting"
// first, then whatever SendFiles reports through progress, and "failed" with the error text if it
// ends badly.
void runSender(const TransferLink& link, const std::string& root, const std::vector<FileDescriptor>& files,
               const velkapi::FileChannelCreateResponse& grant) {
  link.emit("connecting", json::Value{{"channelId", grant.channel_id}});
  const std::string addr = netJoinHostPort(grant.ip, grant.port);
  syncLogf("relay sender start: channelId=%q addr=%s files=%d", grant.channel_id, addr, files.size());
  auto progress = [&](const std::string& ch, const std::string& status, const std::string& file, std::int64_t done,
                      std::int64_t total, const std::string& reason) {
    link.emit(normalizeUIStatus(status), progressDetails(ch, file, done, total, reason));
  };
  auto st = fr::SendFiles(nullptr, addr, root, progress, grant.secret_message, grant.channel_id, files, link.stream);
  if (st) {
    syncLogf("relay sender done: channelId=%q", grant.channel_id);
    return;
  }
  link.emit("failed", json::Value{{"channelId", grant.channel_id}, {"error", st.error().message()}});
  syncLogf("relay sender failed: channelId=%q err=%v", grant.channel_id, st.error());
}

// Ok means that the channel exists and the sending task was handed over, not that a file has
// arrived. Errors up to that point come back as the status; later ones are emitted by runSender.
Status createRelayFallbackAndSend(const TransferLink& link, const std::string& folder, std::int64_t receiverUserID,
                                  std::string_view buildUUID, std::string_view fingerprint,
                                  const std::vector<FileDescriptor>& files) {
  syncLogf("relay/fileproxy create start: receiverUserId=%d buildUuid=%q files=%d", receiverUserID, buildUUID,
           files.size());
  const std::string token = KX_TRY(link.launcherToken());
  const velkapi::Client c = rootClient();
  auto grant = c.CreateFileChannel(Context::Background(), token, receiverUserID, TrimSpace(buildUUID),
                                   TrimSpace(fingerprint), files);
  if (!grant) {
    syncLogf("relay/fileproxy create failed: receiverUserId=%d buildUuid=%q err=%v", receiverUserID, buildUUID,
             grant.error());
    return Fail(grant.error());
  }
  syncLogf("relay/fileproxy create ok: channelId=%q relayId=%q addr=%s files=%d", grant->channel_id,
           grant->relay_id, netJoinHostPort(grant->ip, grant->port), files.size());
  // Everything is captured by value, the grant included, because the references passed in and the
  // local result may be gone by the time the task runs.
  link.start([link, folder, files, g = *grant] { runSender(link, folder, files, g); });
  return Ok();
}

// The steps run in a fixed order: wait for the channel, check its build, join, check the expiry,
// check the file list, receive. A failure before the join leaves the channel alone, while a failed
// join and each failure after it cancels the channel. On success the result is the channel ID.
Result<std::string> receiveFilesViaRelay(const TransferLink& link, const EnsureRemotePackRequest& req,
                                         const Pack& pack, const std::vector<FileDescriptor>& expected) {
  const std::string buildUUID = TrimSpace(req.BuildUUID);
  syncLogf("relay fallback start: buildUuid=%q targetUserId=%d", buildUUID, req.TargetUserID);
  const std::int64_t me = KX_TRY(link.currentUserID());
  // The sender comes first in the key and this user second. EnsureRemotePack builds its early key
  // in the same order; if the two differed, the early mailbox would be passed over and an event
  // already in it missed.
  const std::string key = channelWaitKey(req.TargetUserID, me, buildUUID);
  // "waiting" is emitted from the callback, which the link calls once the wait is registered, so
  // the page is not told of a wait that cannot yet catch the event.
  auto ev = link.awaitChannel(key, link.channelWait, [&] {
    link.emit("waiting", json::Value{{"buildUuid", buildUUID}, {"mode", "channel_created"}});
  });
  if (!ev) {
    syncLogf("channel_created timeout: senderUserId=%d receiverUserId=%d buildUuid=%q", req.TargetUserID, me,
             buildUUID);
    return Fail(ev.error());
  }
  const std::string channelID = TrimSpace(ev->ChannelID);
  syncLogf("channel_created: channelId=%q senderUserId=%d receiverUserId=%d buildUuid=%q", channelID,
           ev->SenderUserID, ev->ReceiverUserID, ev->BuildUUID);
  if (channelID.empty()) return Fail("empty channel_id from channel_created");
  // A channel of another build belongs to another sync: it is neither
  // joined nor cancelled here.
  if (TrimSpace(ev->BuildUUID) != buildUUID)
    return Fail(Sprintf("channel_created for another build: %q", TrimSpace(ev->BuildUUID)));

  const std::string token = KX_TRY(link.launcherToken());
  const velkapi::Client c = rootClient();
  link.emit("connecting", json::Value{{"channelId", channelID}});
  // The result of the cancel is dropped on purpose: the caller should get the error that ended the
  // transfer, not one from the tidying up after it.
  auto cancel = [&] { (void)cancelFileChannel(link, channelID); };
  auto joined = c.JoinFileChannel(Context::Background(), token, channelID);
  if (!joined) {
    syncLogf("JoinFileChannel failed: %v", joined.error());
    cancel();
    return Fail(joined.error());
  }
  syncLogf("JoinFileChannel ok: channelId=%q ip=%q port=%d files=%d expiresAt=%d", channelID, joined->ip, joined->port,
           joined->files.size(), joined->expires_at);
  const std::int64_t nowSec =
      std::chrono::duration_cast<std::chrono::seconds>(link.now().time_since_epoch()).count();
  // Both sides are whole seconds since the epoch, and an equal value already counts as expired.
  // With expires_at 1000 and a clock at 1000.9, nowSec is 1000 and the channel is given up; at
  // 999.9 it is still used.
  if (joined->expires_at <= nowSec) {
    syncLogf("channel secret expired before connect: channelId=%q", channelID);
    cancel();
    return Fail("channel secret expired");
  }
  // A channel of another build, or one naming files this sync never asked
  // for, writes nothing into the pack.
  if (auto st = checkListedFilesExpected(joined->files, expected); !st) {
    syncLogf("relay channel refused: channelId=%q err=%v", channelID, st.error());
    cancel();
    return Fail(st.error());
  }
  const std::string addr = netJoinHostPort(joined->ip, joined->port);
  syncLogf("relay/fileproxy connect: channelId=%q relayId=%q addr=%q mode=fileproxy", channelID, joined->relay_id,
           addr);
  auto progress = [&](const std::string& ch, const std::string& status, const std::string& file, std::int64_t done,
                      std::int64_t total, const std::string& reason) {
    json::Value d = progressDetails(ch, file, done, total, reason);
    d["mode"] = "relay";
    link.emit(normalizeUIStatus(status), std::move(d));
  };
  // The list handed on is the one the join returned, not the expected one, so
  // checkListedFilesExpected has to pass before this call. pack.Folder is where the files are
  // received.
  auto st = fr::ReceiveFiles(nullptr, addr, joined->secret_message, channelID, progress, joined->files, pack.Folder,
                             link.stream);
  if (!st) {
    // Only a failed transfer emits "failed" in this function. The earlier failures just return
    // their error and leave the reporting to the caller.
    link.emit("failed", json::Value{{"channelId", channelID}, {"error", st.error().message()}});
    syncLogf("ReceiveFiles failed: %v", st.error());
    cancel();
    return Fail(st.error());
  }
  return channelID;
}

}  // namespace kx::server::filesync
