#pragma once
// Moving a pack's own files between two launchers: what a host may serve
// of a files request, the record a host sends decoded on the receiver, and
// the receiver's reconstruction from that record, whose last stage asks
// the host for the files only it has and takes them over a transfer
// session or a relay file channel.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backend/server/filesync/sync.h"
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

}  // namespace kx::server::filesync
