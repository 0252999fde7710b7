#pragma once
// Peer connections and data channels between launchers (and, beside this
// file, the media pieces other areas add). The interface is our own; the
// stack behind it stays inside this folder's .cpp files and native.h.
//
// Threads: every callback runs on the stack's signalling thread. Handlers
// must not block there (it serves every peer connection of the factory);
// hand work to another task instead. Calls into the layer from a handler
// are allowed.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace kx::webrtc {

struct ICEServer {
  std::vector<std::string> URLs;
  std::string Username;
  std::string Credential;  // a password credential
};

struct Configuration {
  std::vector<ICEServer> ICEServers;
  // "all" (default) or "relay".
  std::string ICETransportPolicy = "all";
};

struct FactoryOptions {
  // Loopback interfaces are left out of candidate gathering unless this is
  // set; only unit tests on a bare loopback need it.
  bool AllowLoopback = false;
  // Stack messages at warning level and above go to the process log
  // (session descriptions and candidates redacted). Off keeps it silent.
  bool LogWarnings = true;
};

// "offer", "answer", "pranswer" or "rollback".
struct SessionDescription {
  std::string Type;
  std::string SDP;
  bool operator==(const SessionDescription&) const = default;
};

// The standard JSON form of a candidate.
struct ICECandidateInit {
  std::string candidate;
  std::optional<std::string> sdpMid;
  std::optional<std::uint16_t> sdpMLineIndex;
  std::optional<std::string> usernameFragment;

  bool operator==(const ICECandidateInit&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using C = ICECandidateInit;
    return fields(field("candidate", &C::candidate), field("sdpMid", &C::sdpMid),
                  field("sdpMLineIndex", &C::sdpMLineIndex), field("usernameFragment", &C::usernameFragment));
  }
};

struct DataChannelInit {
  bool Ordered = true;
  // Unset: reliable. Set both and the stack refuses the channel.
  std::optional<int> MaxRetransmits;
  std::optional<int> MaxPacketLifeTimeMS;
  std::string Protocol;
  // Negotiated out of band with this id instead of announced in-band.
  std::optional<int> NegotiatedID;
};

// A descriptor watched on the stack's signalling thread (see
// DataChannel::WatchReadable).
class ReadableWatch {
 public:
  virtual ~ReadableWatch() = default;
  // Arms the watch: the handler runs once, as a task of the signalling
  // thread, when the descriptor is next readable (or ended, or failed).
  // Call again, from the handler too, for the next time. The handler's
  // argument is a socket error the thread took off the socket while
  // looking (0 when none): the socket no longer reports it.
  virtual void Watch() = 0;
  // Disarms; a handler whose event came before does not run. Called off
  // the signalling thread it returns once a running handler has
  // returned. The descriptor must stay open until the watch is paused,
  // stopped or destroyed.
  virtual void Pause() = 0;
  // Pauses for good: a later Watch does nothing. Destroying the watch
  // stops it.
  virtual void Stop() = 0;
};

class DataChannel {
 public:
  virtual ~DataChannel() = default;
  virtual std::string Label() const = 0;
  virtual int ID() const = 0;
  // "connecting", "open", "closing" or "closed".
  virtual std::string ReadyState() const = 0;
  virtual std::uint64_t BufferedAmount() const = 0;
  // Queues one message; fails when the channel is not open or its send
  // buffer is full.
  virtual Status Send(std::string_view data, bool binary = true) = 0;
  virtual void Close() = 0;

  // Handlers. Messages that arrive before OnMessage is set are kept and
  // handed to it when it is; the open event is not replayed (read
  // ReadyState after installing OnOpen).
  virtual void OnOpen(std::function<void()> fn) = 0;
  virtual void OnClose(std::function<void()> fn) = 0;
  // The channel ended with an error; OnClose follows.
  virtual void OnError(std::function<void(const Error&)> fn) = 0;
  virtual void OnMessage(std::function<void(std::string_view data, bool binary)> fn) = 0;
  // Fires when the buffered amount falls to the threshold or below after
  // being above it.
  virtual void SetBufferedAmountLowThreshold(std::uint64_t bytes) = 0;
  virtual void OnBufferedAmountLow(std::function<void()> fn) = 0;

  // Runs onReadable on the thread where this channel's calls are direct,
  // so a handler that reads a socket and sends what it read costs no
  // thread hand-off; it must not block. Starts disarmed. nullptr when the
  // channel was made outside a factory of this layer.
  virtual std::shared_ptr<ReadableWatch> WatchReadable(int fd, std::function<void(int err)> onReadable) = 0;
};

// A connection keeps its channels (made or announced) and their handlers
// until it is closed or destroyed, as a browser does.
class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  virtual Result<std::shared_ptr<DataChannel>> CreateDataChannel(std::string_view label,
                                                                  const DataChannelInit& init = {}) = 0;
  virtual Result<SessionDescription> CreateOffer() = 0;
  virtual Result<SessionDescription> CreateAnswer() = 0;
  // A description of type "rollback" returns to "stable".
  virtual Status SetLocalDescription(const SessionDescription& desc) = 0;
  virtual Status SetRemoteDescription(const SessionDescription& desc) = 0;
  virtual std::optional<SessionDescription> LocalDescription() const = 0;
  virtual std::optional<SessionDescription> RemoteDescription() const = 0;
  virtual Status AddICECandidate(const ICECandidateInit& candidate) = 0;

  // Standard state words.
  virtual std::string ConnectionState() const = 0;
  virtual std::string ICEConnectionState() const = 0;
  virtual std::string ICEGatheringState() const = 0;
  virtual std::string SignalingState() const = 0;

  // The statistics report as a JSON array of W3C stats objects.
  virtual Result<std::string> GetStats(const Context& ctx) = 0;
  // Ends every transport; idempotent. Handlers stop firing.
  virtual void Close() = 0;

  // A local candidate, or nullopt when gathering is complete.
  virtual void OnICECandidate(std::function<void(const std::optional<ICECandidateInit>&)> fn) = 0;
  // A channel the remote side announced.
  virtual void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn) = 0;
  virtual void OnConnectionStateChange(std::function<void(const std::string&)> fn) = 0;
  virtual void OnICEConnectionStateChange(std::function<void(const std::string&)> fn) = 0;
  virtual void OnICEGatheringStateChange(std::function<void(const std::string&)> fn) = 0;
  virtual void OnSignalingStateChange(std::function<void(const std::string&)> fn) = 0;
};

// Owns the stack's threads. Peer connections keep their factory alive.
class Factory {
 public:
  virtual ~Factory() = default;
  virtual Result<std::shared_ptr<PeerConnection>> NewPeerConnection(const Configuration& config) = 0;
  virtual const FactoryOptions& Options() const = 0;
};

Result<std::shared_ptr<Factory>> NewFactory(const FactoryOptions& opts = {});

// The process's factory, made at first use with the options last given to
// SetDefaultFactoryOptions (tests set loopback before anything uses it).
Result<std::shared_ptr<Factory>> DefaultFactory();
void SetDefaultFactoryOptions(const FactoryOptions& opts);

}  // namespace kx::webrtc
