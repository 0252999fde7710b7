#pragma once
// Peer-to-peer signalling over the process's one API WebSocket. The bus
// (one per process) turns the signalling frames into messages, drops
// duplicates, hands each message to every client it concerns, keeps
// messages nobody wants yet for 90 s and routes the server's error replies
// back to the client whose request caused them. A SignalingClient is one
// conversation: it fills in its identity, wraps outgoing messages in the
// envelope the server expects and reads its own messages from a queue.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/velkapi/p2p.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/json.h"

namespace kx::p2p::session {

// A received signal and the user the server says sent it (0 when the
// envelope named none). The host room's relay-request check reads it.
struct ReceivedSignal : velkapi::SignalingMessage {
  std::uint64_t FromUserID = 0;
};

// A bounded queue that never blocks its producer.
class SignalQueue {
 public:
  explicit SignalQueue(size_t capacity) : cap_(capacity) {}
  bool TryPush(ReceivedSignal m);
  // The next message; the context's error when it ends first.
  Result<ReceivedSignal> Receive(const Context& ctx);
  std::optional<ReceivedSignal> TryReceive();
  size_t size() const;

 private:
  size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ReceivedSignal> q_;
};

// How the bus reaches the API WebSocket: a subscription to raw frames and
// a send of an encoded frame. The process's bus uses the shared one.
struct SignalLink {
  std::function<std::function<void()>(std::function<void(std::string_view raw)>)> subscribe;
  std::function<Status(const Context&, std::string frame)> send;
};
SignalLink SharedSignalLink();

class SignalingClient;

class p2pSignalBusState {
 public:
  explicit p2pSignalBusState(SignalLink link = SharedSignalLink(), const Clock* clock = nullptr);
  // The process's bus lives for good; any other (tests) leaves the socket.
  ~p2pSignalBusState();
  p2pSignalBusState(const p2pSignalBusState&) = delete;
  p2pSignalBusState& operator=(const p2pSignalBusState&) = delete;

  // Registers with the WebSocket once; the registration is never removed.
  void ensure();
  // One raw frame; true when it was a signalling frame.
  bool ingestRaw(std::string_view raw);
  void publishFrame(std::string_view kind, ReceivedSignal msg, std::string_view requestID);
  void publishError(const ReceivedSignal& msg);
  std::string subscribe(const std::shared_ptr<SignalingClient>& c);
  void unsubscribe(std::string_view subID);
  void trackRequest(std::string_view requestID, std::string_view subID);
  Status sendFrame(const Context& ctx, std::string frame);

  size_t pendingCount() const;
  size_t seenCount() const;
  size_t requestCount() const;

 private:
  struct bufferedSignalMessage {
    std::string kind;
    ReceivedSignal msg;
    WallTime at;
  };
  struct signalRequestRef {
    std::string subID;
    WallTime at;
  };
  WallTime now() const;
  std::vector<ReceivedSignal> takePendingLocked(const SignalingClient& c, WallTime now);

  SignalLink link_;
  const Clock* clock_;
  mutable std::mutex mu_;
  std::function<void()> wsUnsub_;
  std::uint64_t seq_ = 0;
  std::map<std::string, std::shared_ptr<SignalingClient>> subs_;
  std::deque<bufferedSignalMessage> pending_;
  std::map<std::string, WallTime> seen_;
  std::map<std::string, signalRequestRef> requests_;
};

// The process's bus.
p2pSignalBusState& signalBus();

class SignalingClient : public std::enable_shared_from_this<SignalingClient> {
 public:
  std::string URL;
  std::string RoomID;
  std::string SessionID;
  std::string Token;
  std::string PeerID;
  std::uint64_t TargetUserID = 0;
  std::string EnvelopeKind;
  SignalQueue Incoming{128};
  // The bus this client subscribes to and sends through.
  p2pSignalBusState* bus = &signalBus();

  Status Open(const Context& ctx);
  Status Send(const Context& ctx, velkapi::SignalingMessage msg);
  void Close();
  bool closed() const { return done_.load(); }
  std::string subID() const;

 private:
  friend class p2pSignalBusState;
  mutable std::mutex mu_;
  std::string subID_;
  std::atomic<bool> done_{false};
  std::once_flag once_;
};

std::shared_ptr<SignalingClient> NewTypedSignalingClient(std::string_view url, std::string_view roomID,
                                                         std::string_view token, std::string_view peerID,
                                                         std::uint64_t targetUserID, std::string_view kind);

bool IngestP2PWSMessage(std::string_view raw);
// Decodes as the bus would, without publishing; ok only for the "p2p" kind.
std::optional<ReceivedSignal> DecodeP2PWSMessage(std::string_view raw);

// Inside the package, visible for tests.
struct decodedSignal {
  std::string kind;  // "p2p", "session" or "error"
  ReceivedSignal msg;
  std::string requestID;
};
std::optional<decodedSignal> decodeSignalWSMessageWithRequest(std::string_view raw);
bool matches(const SignalingClient& c, const ReceivedSignal& m);
std::string signalMessageKey(const velkapi::SignalingMessage& m);
// The encoded envelope for msg, sent by a client of kind.
std::string signalEnvelopeForMessage(std::string_view kind, const velkapi::SignalingMessage& msg,
                                     std::string_view requestID, std::uint64_t targetUserID);

std::string signalErrorCode(const velkapi::SignalingMessage& msg);
std::string attemptFromPayload(const std::map<std::string, json::Value>& payload);
std::map<std::string, json::Value> withAttempt(const std::map<std::string, json::Value>& payload,
                                               std::string_view attempt);
bool attemptMatches(const std::map<std::string, json::Value>& payload, std::string_view attempt);
Result<std::string> signalingURL(std::string_view raw);
std::uint64_t targetUserIDFromPeerID(std::string_view peerID);
std::string newSignalRequestID(std::string_view kind);
std::string nonEmpty(std::string_view text, std::string_view fallback);

}  // namespace kx::p2p::session
