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

// A peer's record may not inflate past this: a hostile or broken peer
// could otherwise fill memory and the temporary folder.
inline constexpr std::size_t kMaxRemoteMeta = std::size_t{64} << 20;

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
};

// Turns the host's record into a local pack holding that build: match,
// folder and game base, public downloads, archive entries, override
// archives, then the host's own files. sources: published download
// sources, or nullptr for a friend's pack.
Result<RemoteSyncResult> syncPackFromRemoteMeta(const SyncEnv& env, const RemoteSyncOps& ops, const std::string& bytes,
                                                const DirectSources* sources, const EnsureRemotePackRequest& req,
                                                model::Modpack rec);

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

// A host's "session_requested" as the receiver keeps it.
struct filesSessionInvite {
  std::int64_t FromUserID = 0;
  velkapi::sessions::Session Session;
};

// The user id, "|", the trimmed build uuid.
std::string filesSessionWaitKey(std::int64_t userID, std::string_view buildUUID);

// Pairs a host's invite with the receive waiting for it. The invite is
// sent while the host answers the files request, so it may come before
// the receive waits: an invite nobody waits for is kept (the newest per
// key) for the next wait.
class filesSessionInvites {
 public:
  // Hands the invite to its waiter without blocking, else keeps it.
  void store(filesSessionInvite inv);
  // The kept invite, else the next one stored within limit ("session_requested
  // timeout"). A second wait for the same key replaces the first.
  Result<filesSessionInvite> wait(std::int64_t userID, std::string_view buildUUID, Duration limit);
  size_t cached() const;
  size_t waiting() const;

 private:
  struct slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<filesSessionInvite> inv;
  };
  mutable std::mutex mu_;
  std::map<std::string, filesSessionInvite> cache_;
  std::map<std::string, std::shared_ptr<slot>> wait_;
};

// The session frames of the pack-sync WebSocket ("session_requested",
// "session_joined", "session_state_updated", "session_cancelled"): stores
// invites and raises their page events through event (name, payload).
// False for any other type.
// data: the frame's "data" as received.
bool handleSessionWSMessage(filesSessionInvites& invites,
                            const std::function<void(std::string_view, json::Value)>& event, std::string_view type,
                            std::string_view data);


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
  filesSessionInvites* invites = nullptr;
  // The signal bus of session signals; nullptr: the process's.
  p2p::session::p2pSignalBusState* signals = nullptr;
  const Clock* clock = nullptr;  // nullptr: the system clock
  velkapi::filerelay::Timings stream;
  Duration channelWait = std::chrono::seconds(60);
  Duration inviteWait = std::chrono::seconds(10);
  Duration directAccept = std::chrono::seconds(6);
  // Background tasks of the host (senders, session runs); empty: detached
  // threads.
  std::function<void(std::function<void()>)> spawn;

  WallTime now() const;
  void start(std::function<void()> task) const;
};

// The shared address form of a host and a port.
std::string channelAddress(std::string_view ip, std::int64_t port);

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

}  // namespace kx::server::filesync
