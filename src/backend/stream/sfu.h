#pragma once
// The forwarding-server client: a signalling WebSocket to a selective
// forwarding server and one peer connection, registered in the session as
// the viewer "sfu". The server offers, we answer, both trickle candidates;
// a lost connection is rebuilt with a growing pause.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/stream/ice.h"
#include "backend/stream/session.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/events.h"
#include "core/json.h"
#include "platform/ws/ws.h"

namespace kx::stream {

struct sfuMsg {
  std::string Type;
  std::string SDP;
  std::optional<iceCandidate> Candidate;
  std::map<std::string, std::string> Mids;
  std::map<std::string, bool> Tracks;
  std::string Device;
  std::vector<std::string> Caps;
  std::string Code;
  std::string Message;
  std::string Reason;
  std::int64_t TS = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using M = sfuMsg;
    return fields(field("type", &M::Type), field("sdp", &M::SDP, omitempty),
                  field("candidate", &M::Candidate, omitempty), field("mids", &M::Mids, omitempty),
                  field("tracks", &M::Tracks, omitempty), field("device", &M::Device, omitempty),
                  field("caps", &M::Caps, omitempty), field("code", &M::Code, omitempty),
                  field("message", &M::Message, omitempty), field("reason", &M::Reason, omitempty),
                  field("ts", &M::TS, omitempty));
  }
};

// The server's info URL for a signalling URL: "ws" becomes "http", "wss"
// becomes "https", the path "/sfu/info", no query.
Result<std::string> sfuInfoURL(const std::string& wsURL);
// Whether the server's info lists "stream_v1"; every failure answers false.
bool sfuSupportsStream(const Context& ctx, Duration limit, const std::string& wsURL);
// The text with every "token=" value replaced by "***".
std::string redactToken(std::string_view text);

class sfuClient : public std::enable_shared_from_this<sfuClient> {
 public:
  sfuClient(std::shared_ptr<Session> s, EmitFn emit, std::string wsURL, std::string token, std::string device,
            ICEConfig ice, const Clock& clock);
  ~sfuClient();

  // Starts the reconnecting loop on a task of its own.
  void start();
  void close();
  std::string state();

 private:
  void run();
  Status session();
  void send(const sfuMsg& m);
  void setState(const std::string& st, const std::string& reason);

  std::shared_ptr<Session> s_;
  EmitFn emit_;
  const std::string wsURL_, token_, device_;
  const ICEConfig ice_;
  const Clock& clock_;
  Context ctx_;
  CancelFunc cancel_;
  std::thread th_;

  std::mutex mu_;
  std::shared_ptr<ws::Conn> ws_;
  std::shared_ptr<viewer> v_;
  std::string state_ = "connecting";
  std::vector<iceCandidate> pending_;
  bool remote_ = false;
  std::mutex wmu_;
};

}  // namespace kx::stream
