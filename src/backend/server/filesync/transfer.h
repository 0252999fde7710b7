#pragma once
// Moving a pack's own files between two launchers: what a host may serve
// of a files request, the record a host sends decoded on the receiver, and
// the receiver's reconstruction from that record, whose last stage asks
// the host for the files only it has and takes them over a transfer
// session or a relay file channel.
#include <cstdint>
#include <functional>
#include <map>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/p2p/session/signaling.h"
#include "backend/p2p/session/webrtc_hook.h"
#include "backend/server/filesync/service.h"
#include "backend/server/filesync/sync.h"
#include "backend/velkapi/filerelay/filerelay.h"
#include "backend/velkapi/sessions/sessions.h"
#include "core/json.h"

namespace kx::server::filesync {

// ------------------------------------------------------------ servable-file guard

// Blanks trimmed, "\" as "/", cleaned lexically, lowered: two spellings of
// one file in a request map to one key.
std::string servePathKey(std::string_view path);
// Why the path may never leave this machine; empty when it may.
std::string unservableReason(std::string_view path);
// Serve key -> the record's own spelling of every file the record lets a
// host hand out: its files (config files only when the owner provides
// them), configs, worlds and override archives not taken from artifacts.
std::map<std::string, std::string> servableManifestPaths(const model::Modpack& rec);
struct ServableFiles {
  std::vector<FileDescriptor> Files;  // in request order, the record's spelling
  Strings Dropped;                    // "%q: %s" per refused request entry
};
ServableFiles servableFiles(const std::vector<FileDescriptor>& requested, const model::Modpack& rec);

// ------------------------------------------------------------ received record

struct DecodedRemoteMeta {
  std::string Bytes;  // the record file as the host has it
  model::Modpack Record;
};
// The fields of a meta_response: refused, not gzip, or the record.
Result<DecodedRemoteMeta> decodeRemoteMeta(bool allow, std::string_view compression, std::string_view payload);
// Gunzips every member of data; fails with "remote meta too large" once
// the output would pass limit.
Result<std::string> gunzipLimited(std::string_view data, std::size_t limit);

// ------------------------------------------------------------ reconstruction

// The host's answer to a files request.
struct FilesReply {
  bool Allow = false;
  std::vector<FileDescriptor> Files;
};

// What the reconstruction needs of the pack-sync link and the transports;
// the service fills them, tests give their own.
struct RemoteSyncOps {
  // A "filesync:status" event: the word and its detail keys.
  std::function<void(std::string_view status, json::Value details)> emit;
  // Sends files_request for files to the request's host and waits for the
  // reply ("files_request timeout" after 60 s).
  std::function<Result<FilesReply>(const EnsureRemotePackRequest&, const std::vector<FileDescriptor>&)> requestFiles;
  // The transport word ("direct", "webrtc") once files arrived; an error
  // or a blank word sends the files through the relay instead.
  std::function<Result<std::string>(const EnsureRemotePackRequest&, const Pack&, const std::vector<FileDescriptor>&)>
      viaSession;
  // Takes the relay file channel the host creates and receives into the
  // pack; answers the channel id once every file the channel lists
  // arrived. expected is the receiver's own host list: a channel listing
  // anything else is refused and cancelled.
  std::function<Result<std::string>(const EnsureRemotePackRequest&, const Pack&,
                                    const std::vector<FileDescriptor>& expected)>
      viaRelay;
};

struct RemoteSyncResult {
  std::string PackID;
  bool Synced = false;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("packId", &RemoteSyncResult::PackID), field("synced", &RemoteSyncResult::Synced));
  }
};
using EnsureRemotePackResponse = RemoteSyncResult;

// Turns the host's record into a local pack holding that build: match,
// folder and game base, public downloads, archive entries, override
// archives, then the host's own files. sources: published download
// sources, or nullptr for a friend's pack.
Result<RemoteSyncResult> syncPackFromRemoteMeta(const SyncEnv& env, const RemoteSyncOps& ops, const std::string& bytes,
                                                const DirectSources* sources, const EnsureRemotePackRequest& req,
                                                model::Modpack rec);

// The published path of EnsureRemotePack: the catalog's record, its
// content-addressed files as sources, one download recorded.
Result<RemoteSyncResult> ensurePublishedRemotePack(const SyncEnv& env, const RemoteSyncOps& ops,
                                                   const EnsureRemotePackRequest& req);

// Refuses a list from the other side (the host's reply, a channel's join
// reply) that names any file outside expected by path, size and sha256:
// a host of another build, or one that answers for files never asked for,
// must not decide what is written into the pack.
Status checkListedFilesExpected(const std::vector<FileDescriptor>& listed,
                                const std::vector<FileDescriptor>& expected);

// After the host's files arrived: plans again and fails with "pack still
// has %d missing files after transfer" (status "failed") when the host
// left any out; otherwise emits "completed" with details (plus packId and
// mode) and finishes the sync.
Result<RemoteSyncResult> finishHostTransfer(const RemoteSyncOps& ops, const std::string& bytes,
                                            std::string_view mode, json::Value details, const Pack& pack,
                                            const model::Modpack& rec);

// ------------------------------------------------------------ transfers

// The part of a "channel_created" frame a receiver acts on.
struct ChannelCreated {
  std::string ChannelID;
  std::int64_t SenderUserID = 0;
  std::int64_t ReceiverUserID = 0;
  std::string BuildUUID;
};

// ------------------------------------------------------------ session invites

// The user id, "|", the trimmed build uuid.
std::string filesSessionWaitKey(std::int64_t userID, std::string_view buildUUID);

// What the transfers need of the pack-sync service; the service fills it,
// tests give their own.
struct TransferLink {
  // A "filesync:status" event.
  std::function<void(std::string_view status, json::Value details)> emit;
  // The bearer of every request of pack sync.
  std::function<Result<std::string>()> launcherToken;
  std::function<Result<std::int64_t>()> currentUserID;
  std::function<Result<bool>(std::int64_t userID)> isFriend;
  // Registers a wait for "channel_created" under key, calls registered
  // once it is in place, waits at most limit ("channel_created timeout")
  // and removes the registration again.
  std::function<Result<ChannelCreated>(const std::string& key, Duration limit,
                                       const std::function<void()>& registered)>
      awaitChannel;
  // The host's invite for (host, build uuid), from the cache or within
  // the limit ("session_requested timeout").
  std::function<Result<filesSessionInvite>(std::int64_t userID, std::string_view buildUUID, Duration limit)>
      waitInvite;
  // The signal bus of session signals; nullptr: the process's.
  kx::p2p::session::p2pSignalBusState* signals = nullptr;
  const Clock* clock = nullptr;  // nullptr: the system clock
  velkapi::filerelay::Timings stream;
  Duration channelWait = std::chrono::seconds(60);
  Duration inviteWait = std::chrono::seconds(10);
  Duration directAccept = std::chrono::seconds(6);
  Duration directHello = std::chrono::seconds(5);
  // The dial's own limit (4 s) inside the direct receive's 5 s for it.
  Duration directDial = std::chrono::seconds(4);
  ReadyTimings ready;
  // Background tasks of the host (senders, session runs); empty: detached
  // threads.
  std::function<void(std::function<void()>)> spawn;

  WallTime now() const;
  void start(std::function<void()> task) const;
};

// Host: creates a relay file channel to the receiver and starts the sender
// on a background task; returns once the sender is started.
Status createRelayFallbackAndSend(const TransferLink& link, const std::string& folder, std::int64_t receiverUserID,
                                  std::string_view buildUUID, std::string_view fingerprint,
                                  const std::vector<FileDescriptor>& files);
// Host: the relay channel's sender, on the caller's task.
void runSender(const TransferLink& link, const std::string& root, const std::vector<FileDescriptor>& files,
               const velkapi::FileChannelCreateResponse& grant);
// Cancels a relay file channel at the API server.
Status cancelFileChannel(const TransferLink& link, std::string_view channelID);
// Receiver: waits for the host's channel, joins it and receives into the
// pack; answers the channel id. expected: the receiver's own host list.
Result<std::string> receiveFilesViaRelay(const TransferLink& link, const EnsureRemotePackRequest& req,
                                         const Pack& pack, const std::vector<FileDescriptor>& expected);

// ------------------------------------------------------------ transfer sessions

// The request as the host answered it; starts its host session.
struct FilesPromptResponse {
  std::string RequestID;
  std::int64_t FromUserID = 0;
  std::string BuildUUID;
  bool Allow = false;
  std::vector<FileDescriptor> Files;
};

// One files request's host session: known to the API server, with the
// host's direct listener when one could be opened.
struct hostFilesSession {
  velkapi::sessions::CreateResponse createResp;
  std::optional<directFilesListener> direct;
  // Closes the listener once; later calls do nothing.
  void closeDirect();
};

// The sum of the sizes above 0.
std::int64_t totalFileBytes(const std::vector<FileDescriptor>& files);

// Host: opens the direct listener and creates the session (kind "files").
Result<std::shared_ptr<hostFilesSession>> startHostFilesSession(const TransferLink& link, std::string_view fingerprint,
                                                                const std::vector<FileDescriptor>& files,
                                                                const FilesPromptResponse& answer);
// Host: the session's transports in its preferred order, then the relay.
void runHostFilesSession(const TransferLink& link, const std::string& folder,
                         const std::shared_ptr<hostFilesSession>& s, const std::vector<FileDescriptor>& files);
Status sendFilesOverDirectSession(const TransferLink& link, hostFilesSession& s, const std::string& folder,
                                  const std::vector<FileDescriptor>& files);
Status sendFilesOverWebRTCSession(const TransferLink& link, hostFilesSession& s, const std::string& folder,
                                  const std::vector<FileDescriptor>& files);
// The session's state at the API server; failures are only traced.
void bestEffortReportFilesSession(const TransferLink& link, std::string_view sessionID, std::string_view status,
                                  std::string_view transport, std::string_view reason);
// One "session" signal to the peer over the shared API WebSocket; success
// without p2p data (nobody to address it to).
Status sendFilesSessionSignal(const TransferLink& link, const velkapi::sessions::P2PConnect* p2p,
                              std::string_view sessionID, std::string_view type,
                              std::map<std::string, json::Value> payload);
// Progress of a session transport as the page sees it.
velkapi::filerelay::ProgressFn sessionProgress(const TransferLink& link, std::string sessionID, std::string mode);
// The WebRTC parameters of a files session.
kx::p2p::session::WebRTCParams filesWebRTCParams(const velkapi::sessions::P2PConnect& p2p, std::string_view sessionID);

// Receiver: the host's invite, the join, and the transports in the
// session's order; the transport word once the files arrived.
Result<std::string> tryReceiveFilesViaSession(const TransferLink& link, const EnsureRemotePackRequest& req,
                                              const Pack& pack, const std::vector<FileDescriptor>& files);
Status receiveFilesOverDirectSession(const TransferLink& link, const std::vector<FileDescriptor>& files,
                                     const std::string& folder, const velkapi::sessions::JoinResponse& joined);
Status receiveFilesOverWebRTCSession(const TransferLink& link, const std::vector<FileDescriptor>& files,
                                     const std::string& folder, const velkapi::sessions::JoinResponse& joined);

}  // namespace kx::server::filesync
