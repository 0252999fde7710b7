#pragma once
// Pack file sync as the page sees it, and its own WebSocket to the maker's
// API server ("/api/ws", apart from the shared one) over which launchers
// ask each other for pack records and files and the server reports relay
// file channels and transfer sessions.
//
// One read task per connection handles frames one at a time; a keep-alive
// task pings every 25 s and only pongs move the 90 s read deadline, so a
// link that carries data but no pongs still ends. A dropped link is
// redialled by at most one reconnect loop (2 s, 5 s, then every 10 s).
// Replies reach the task that asked through tables of one-slot mailboxes,
// keyed by request id and checked against the user that was asked.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/velkapi/filechannel.h"
#include "backend/velkapi/filerelay/filerelay.h"
#include "backend/velkapi/sessions/sessions.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/events.h"
#include "core/json.h"
#include "core/strings.h"
#include "core/task.h"
#include "platform/net/tcp.h"
#include "platform/ws/ws.h"

namespace kx::server::filesync {

using velkapi::FileDescriptor;

struct EnsureRemotePackRequest;
struct RemoteSyncResult;
struct SyncEnv;
struct TransferLink;
struct FilesReply;

// A channel of capacity one: a put never blocks (a full or abandoned
// mailbox drops the value), a take waits for the value, the context or the
// time limit.
template <class T>
class Mailbox {
 public:
  bool TryPut(T v) {
    std::lock_guard lk(mu_);
    if (value_) return false;
    value_ = std::move(v);
    cv_.notify_all();
    return true;
  }
  // nullopt when the context ended or the limit passed first.
  std::optional<T> Take(const Context& ctx, Duration limit) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return value_.has_value() || ctx.Done(); });
    if (!value_) return std::nullopt;
    std::optional<T> out = std::move(value_);
    value_.reset();
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

// ------------------------------------------------------------ frames

struct wsOutbound {
  std::string type;
  std::string request_id;
  std::int64_t target_user_id = 0;
  json::Raw data;  // left out when empty
  static constexpr auto json_fields() {
    using namespace kx::json;
    using O = wsOutbound;
    return fields(field("type", &O::type), field("request_id", &O::request_id),
                  field("target_user_id", &O::target_user_id), field("data", &O::data, omitempty));
  }
};

struct genericWSMessage {
  std::string type;
  std::string request_id;
  std::int64_t target_user_id = 0;
  std::int64_t from_user_id = 0;
  std::int64_t sender_user_id = 0;
  std::int64_t source_user_id = 0;
  std::int64_t user_id = 0;
  json::Raw data;
  json::Raw event;
  std::int64_t ts = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using M = genericWSMessage;
    return fields(field("type", &M::type), field("request_id", &M::request_id),
                  field("target_user_id", &M::target_user_id), field("from_user_id", &M::from_user_id),
                  field("sender_user_id", &M::sender_user_id), field("source_user_id", &M::source_user_id),
                  field("user_id", &M::user_id), field("data", &M::data), field("event", &M::event),
                  field("ts", &M::ts));
  }
};
// The first of from_user_id, sender_user_id, source_user_id and user_id
// above zero; zero when none is.
std::int64_t senderOf(const genericWSMessage& m);

struct metaRequestData {
  std::string build_uuid;
  std::string fingerprint;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("build_uuid", &metaRequestData::build_uuid),
                  field("fingerprint", &metaRequestData::fingerprint));
  }
};

struct metaResponseData {
  bool allow = false;
  std::string compression;
  std::string payload;
  std::int64_t chunk_index = 0;
  std::int64_t chunk_count = 0;
  bool operator==(const metaResponseData&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using D = metaResponseData;
    return fields(field("allow", &D::allow), field("compression", &D::compression, omitempty),
                  field("payload", &D::payload, omitempty), field("chunk_index", &D::chunk_index, omitempty),
                  field("chunk_count", &D::chunk_count, omitempty));
  }
};

struct filesRequestData {
  std::string build_uuid;
  std::vector<FileDescriptor> files;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("build_uuid", &filesRequestData::build_uuid), field("files", &filesRequestData::files));
  }
};

struct filesResponseData {
  bool allow = false;
  std::vector<FileDescriptor> files;
  bool operator==(const filesResponseData&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("allow", &filesResponseData::allow),
                  field("files", &filesResponseData::files, omitempty));
  }
};

struct wsErrorData {
  std::string request_id;
  std::string code;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("request_id", &wsErrorData::request_id), field("code", &wsErrorData::code));
  }
};

struct channelCreatedEvent {
  std::string type;
  std::string channel_id;
  std::string relay_id;
  std::int64_t sender_user_id = 0;
  std::int64_t receiver_user_id = 0;
  std::string build_uuid;
  std::string build_fingerprint;
  std::string status;
  std::vector<FileDescriptor> files;
  double speed_limit = 0;
  std::int64_t traffic_limit = 0;
  std::int64_t total_bytes = 0;
  std::int64_t transferred_bytes = 0;
  std::string current_file;
  std::int64_t expires_at = 0;
  bool operator==(const channelCreatedEvent&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using E = channelCreatedEvent;
    return fields(field("type", &E::type), field("channel_id", &E::channel_id), field("relay_id", &E::relay_id),
                  field("sender_user_id", &E::sender_user_id), field("receiver_user_id", &E::receiver_user_id),
                  field("build_uuid", &E::build_uuid), field("build_fingerprint", &E::build_fingerprint),
                  field("status", &E::status), field("files", &E::files), field("speed_limit", &E::speed_limit),
                  field("traffic_limit", &E::traffic_limit), field("total_bytes", &E::total_bytes),
                  field("transferred_bytes", &E::transferred_bytes), field("current_file", &E::current_file),
                  field("expires_at", &E::expires_at));
  }
};

struct metaResponseResult {
  metaResponseData Data;
  std::optional<Error> Err;
};
struct filesResponseResult {
  filesResponseData Data;
  std::optional<Error> Err;
};

template <class T>
struct pendingReply {
  std::shared_ptr<Mailbox<T>> ch;
  std::int64_t peer = 0;
};

struct metaResponseChunkState {
  bool Allow = false;
  std::string Compression;
  std::int64_t ChunkCount = 0;
  std::vector<std::string> Parts;
  std::vector<bool> Have;
  std::int64_t Received = 0;
  std::size_t Bytes = 0;  // payload buffered so far
};

// A transfer-session invite held until a receiver waits for it.
struct filesSessionInvite {
  std::int64_t FromUserID = 0;
  velkapi::sessions::Session Session;
};

// Who is answered without asking the user.
struct IncomingRequestPolicy {
  bool Auto = false;
  bool Allow = false;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("auto", &IncomingRequestPolicy::Auto), field("allow", &IncomingRequestPolicy::Allow));
  }
};

// The link's fixed limits; the process uses these, tests shrink them.
struct LinkTimings {
  Duration handshake = std::chrono::seconds(12);
  Duration readWait = std::chrono::seconds(90);
  Duration pingEvery = std::chrono::seconds(25);
  Duration pingWrite = std::chrono::seconds(3);
  // A stalled peer must not hold the sender, and the keep-alive queued
  // behind the same write lock, for good.
  Duration write = std::chrono::seconds(10);
  std::vector<Duration> reconnect = {std::chrono::seconds(2), std::chrono::seconds(5), std::chrono::seconds(10)};
  Duration statusClear = std::chrono::seconds(4);
  std::uint64_t readLimit = std::uint64_t{4} << 20;
  Duration friendsCall = std::chrono::seconds(15);
};

struct ServiceOptions {
  // Page events; nothing is emitted before Startup.
  EmitFn emit;
  LinkTimings timings;
  // Waits of the reconnect loop and the status clear; nullptr: system.
  const Clock* clock = nullptr;
  // Tests: told after each status clear task looked (true: it cleared).
  std::function<void(bool cleared)> onStatusClearCheck;
  // Tests: told before every dial.
  std::function<void()> onDial;
};

inline constexpr size_t kMaxMetaMessageBytes = 8192;
inline constexpr std::int64_t kMaxMetaChunks = 32768;
// A peer's record may not inflate past this, and its reply is not buffered
// past it either: a hostile or broken peer could otherwise fill memory and
// the temporary folder.
inline constexpr std::size_t kMaxRemoteMeta = std::size_t{64} << 20;

class Service {
 public:
  explicit Service(ServiceOptions opts = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- bound methods
  // Keeps the window context, writes "startup" and dials; a failed dial
  // starts the reconnect loop.
  void Startup(const Context& ctx);
  Status RespondMeta(std::string requestID, std::int64_t fromUserID, std::string buildUUID, bool allow);
  Status RespondFiles(std::string requestID, std::int64_t fromUserID, std::string buildUUID, bool allow,
                      std::vector<FileDescriptor> files);
  Result<IncomingRequestPolicy> GetIncomingRequestPolicy(std::int64_t fromUserID);
  Status CancelChannel(std::string channelID);

  Context WindowContext() const;

  // ---- the link
  Status ensureWS();
  Result<std::shared_ptr<ws::Conn>> dialWS(const Context& ctx);
  // Writes one frame {type, request_id, target_user_id, data}; dataJSON
  // empty leaves "data" out.
  Status sendWS(std::string_view type, std::string_view requestID, std::int64_t target, std::string dataJSON);
  template <class T>
  Status sendWSData(std::string_view type, std::string_view requestID, std::int64_t target, const T& data) {
    return sendWS(type, requestID, target, json::Marshal(data));
  }
  void scheduleReconnect(std::string_view reason);
  void syncWSError(const Error& err);
  // One inbound frame, on the read task.
  void handleWSMessage(std::string_view raw);
  // Session frames of transfer sessions; true when the frame was one.
  bool handleSessionWSMessage(const std::string& type, const genericWSMessage& msg);

  // ---- replies and waiters (callers of replyChan hold mu_)
  template <class T>
  std::shared_ptr<Mailbox<T>> replyChan(const std::map<std::string, pendingReply<T>>& table,
                                        std::string_view requestID, std::int64_t sender) const;
  void registerMetaWait(const std::string& requestID, pendingReply<metaResponseResult> w);
  void registerFilesWait(const std::string& requestID, pendingReply<filesResponseResult> w);
  void registerChannelWait(const std::string& key, std::shared_ptr<Mailbox<channelCreatedEvent>> ch);
  void deleteMetaWait(std::string_view requestID);
  void deleteFilesWait(std::string_view requestID);
  void deleteChannelWait(std::string_view key);
  void deliverChannelCreated(const channelCreatedEvent& ev);
  Result<std::pair<metaResponseData, bool>> consumeMetaResponseChunk(std::string_view requestID,
                                                                     std::int64_t sender,
                                                                     const metaResponseData& chunk);
  void deliverMetaResponseErr(std::string_view requestID, const Error& err);

  // ---- status
  void emitStatus(std::string_view status, json::Value details = nullptr);
  void emit(const std::string& event, std::string payload);

  // ---- policy
  struct PolicyDecision {
    bool autoAnswer = false;
    bool allow = false;
    std::optional<Error> err;
  };
  PolicyDecision decideIncomingRequestPolicy(std::int64_t userID);
  bool hostingWorldOpenForAll();
  Result<bool> isFriendUserID(std::int64_t userID);

  // ---- for tests
  bool connected() const;
  int reconnectLoopsStarted() const { return reconnectLoops_.load(); }
  int dials() const { return dials_.load(); }
  // The current connection, closed from outside (tests of a dropped link).
  void dropConnectionForTest();

 private:
  void readLoop(const Context& connCtx, const CancelFunc& cancel, std::shared_ptr<ws::Conn> conn);
  void reconnectLoop(const Context& window);
  void finishReconnect();
  Status writeWSMessage(const std::shared_ptr<ws::Conn>& c, std::string_view bytes);
  Status writeWSControl(const std::shared_ptr<ws::Conn>& c, std::string_view payload, Duration limit);
  std::optional<Context> windowCtx() const;
  const Clock& clock() const;

  ServiceOptions opts_;

  mutable std::mutex ctxMu_;
  std::optional<Context> ctx_;

  mutable std::mutex mu_;
  std::mutex wsWriteMu_;
  std::shared_ptr<ws::Conn> wsConn_;
  CancelFunc wsCancel_;
  bool started_ = false;
  bool reconnecting_ = false;
  std::atomic<std::uint64_t> statusSeq_{0};

 public:
  // Guarded by mu_.
  std::map<std::string, pendingReply<metaResponseResult>> metaWait;
  std::map<std::string, metaResponseChunkState> metaChunks;
  std::map<std::string, pendingReply<filesResponseResult>> filesWait;
  std::set<std::string> filesRespondInFlight;
  std::map<std::string, std::shared_ptr<Mailbox<channelCreatedEvent>>> channelWait;
  std::map<std::string, std::shared_ptr<Mailbox<filesSessionInvite>>> sessionWait;
  std::map<std::string, filesSessionInvite> sessionCache;
  std::mutex& lock() const { return mu_; }

  // ---- pack transfers: the receiving request, the files answer's
  // transports, transfer-session invites
  // The page's request for another user's (or a published) build.
  Result<RemoteSyncResult> EnsureRemotePack(EnsureRemotePackRequest req);
  // The downloads a receiving sync uses; EnsureRemotePack fails without.
  void SetSyncEnv(std::shared_ptr<const SyncEnv> env);
  // What the transfers use of this service.
  TransferLink transferLink();
  // Tests shrink the transfers' limits here.
  std::function<void(TransferLink&)> adjustTransferLink;
  // The files request of a receiving sync: sent, then its reply awaited.
  Result<FilesReply> requestHostFiles(const EnsureRemotePackRequest& req, const std::vector<FileDescriptor>& files);
  void storeFilesSessionInvite(filesSessionInvite inv);
  Result<filesSessionInvite> waitForFilesSessionInvite(std::int64_t userID, std::string_view buildUUID,
                                                       Duration limit);
  // Tests: page events go out without a link being dialled.
  void holdWindowContextForTest(const Context& ctx);
  Duration metaReplyWait = std::chrono::seconds(60);
  Duration filesReplyWait = std::chrono::seconds(60);

 private:
  std::shared_ptr<const SyncEnv> syncEnv_;
  std::atomic<int> reconnectLoops_{0};
  std::atomic<int> dials_{0};
  // Last member: its tasks stop before the state they use goes.
  TaskGroup tasks_;
};

std::unique_ptr<Service> New(EmitFn emit = nullptr);

// ------------------------------------------------------------ helpers

// 32 lowercase hex characters from 16 random bytes.
std::string newID();
// "<sender>|<receiver>|<trimmed build uuid>".
std::string channelWaitKey(std::int64_t sender, std::int64_t receiver, std::string_view buildUUID);
// The launcher token of the session, else its access token.
Result<std::string> loadLauncherToken();
Result<std::int64_t> currentVelkAPIUserID(const Context& ctx);
// ws:// for an http base, wss:// otherwise; path + "/api/ws"; query kept.
Result<std::string> packSyncWSURL(std::string_view base);

std::string normalizeUIStatus(std::string_view status);
std::string mapChannelStatus(std::string_view frameType);
bool isTerminalChannelStatus(std::string_view status);
json::Value decodeAny(std::string_view raw);

std::string summarizeWSOutboundMessage(const wsOutbound& m, size_t bytes);
std::string summarizeWSInboundMessage(std::string_view raw);

Result<std::string> gzipAndBase64(std::string_view data);
Result<std::vector<wsOutbound>> buildMetaResponseMessages(std::string_view requestID, std::int64_t target,
                                                          std::string_view payload);
Result<std::vector<wsOutbound>> splitMetaResponsePayloadByMessageSize(std::string_view requestID,
                                                                      std::int64_t target, std::string_view payload,
                                                                      std::int64_t chunkCount, size_t maxBytes);
Result<size_t> maxFittingMetaResponseChunkSize(std::string_view requestID, std::int64_t target,
                                               std::string_view remaining, std::int64_t chunkIndex,
                                               std::int64_t chunkCount, size_t maxBytes);
Status validateMetaResponseChunk(const metaResponseData& d);
// Never shown: a reply nobody asked this sender for.
const Error& errUnsolicitedReply();

// host:port, an IPv6 host in brackets.
std::string netJoinHostPort(std::string_view host, std::int64_t port);

template <class T>
std::shared_ptr<Mailbox<T>> Service::replyChan(const std::map<std::string, pendingReply<T>>& table,
                                               std::string_view requestID, std::int64_t sender) const {
  auto it = table.find(strings::TrimSpace(requestID));
  if (it == table.end() || it->second.peer <= 0 || it->second.peer != sender) return nullptr;
  return it->second.ch;
}

}  // namespace kx::server::filesync

// ------------------------------------------------------------ direct transport

namespace kx::server::filesync {

// The host's one-connection TCP listener for the "direct" transport.
struct directFilesListener {
  std::shared_ptr<net::Listener> ln;
};

struct directFilesHello {
  std::string session_id;
  std::string from_peer_id;
  std::string to_peer_id;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using H = directFilesHello;
    return fields(field("session_id", &H::session_id), field("from_peer_id", &H::from_peer_id),
                  field("to_peer_id", &H::to_peer_id));
  }
};

struct transportAttempt {
  std::string mode;
  std::function<Status()> run;  // empty: passed over
};

// The ready frames' limits; tests shrink them.
struct ReadyTimings {
  Duration write = std::chrono::seconds(5);
  Duration read = std::chrono::seconds(10);
};

// Listens on every IPv4 interface, port chosen by the system, and picks
// the address to announce.
Result<std::pair<directFilesListener, velkapi::sessions::DirectEndpoint>> startDirectFilesListener();
// One connection, or the end of ctx; then the listener is closed and the
// pending accept waited for, so no task or connection is left behind.
Result<std::shared_ptr<net::Conn>> Accept(directFilesListener* l, const Context& ctx);

Status writeTransportReadyFrames(net::Conn* c, std::string_view sessionID, std::int64_t totalBytes,
                                 const ReadyTimings& t = {});
Status readTransportReadyFrames(net::Conn* c, velkapi::filerelay::BufferedReader* r, std::string_view sessionID,
                                const ReadyTimings& t = {});
template <class T>
Status writeLocalJSONLine(net::Conn* c, const T& v, Duration limit) {
  return velkapi::filerelay::writeJSONLine(c, v, limit);
}
template <class T>
Status readLocalJSONLine(net::Conn* c, velkapi::filerelay::BufferedReader* r, Duration limit, T& out) {
  if (!r) return Fail(Error("nil reader"));
  std::string line;
  KX_CHECK(velkapi::filerelay::readJSONLineRaw(c, r, limit, line));
  return json::Unmarshal(line, out);
}

std::string detectDirectHostIP();
std::string firstPrivateIPv4();
// The local address a UDP socket connected to a public address gets;
// nothing is sent.
std::string outboundIPv4();
bool isUsableOutboundIPv4(std::string_view ip);
bool isVirtualInterfaceName(std::string_view name);
// Replaces the outbound-route probe (tests); nullptr restores it.
void setOutboundIPv4Probe(std::function<std::string()> probe);

Result<std::string> runTransportAttempts(const std::vector<transportAttempt>& attempts);
std::string formatDirectEndpoint(const velkapi::sessions::DirectEndpoint* e);
std::string safeAddr(const net::Conn* c);

}  // namespace kx::server::filesync
