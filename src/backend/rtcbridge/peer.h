#pragma once
// One bridge peer: a real peer connection of the stack plus the
// bookkeeping that lets the page see it as a browser would (transceivers
// with the page's ids, data channels, the negotiation-needed flag).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/rtcbridge/config.h"
#include "core/error.h"
#include "core/json.h"

namespace kx::webrtc {
class DataChannel;
}

namespace kx::rtcbridge {

class Service;

struct descJSON {
  std::string type;
  std::string sdp;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("type", &descJSON::type), field("sdp", &descJSON::sdp));
  }
};

struct trackJSON {
  std::string id;
  std::string kind;
  std::vector<std::string> streams;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("id", &trackJSON::id), field("kind", &trackJSON::kind), field("streams", &trackJSON::streams));
  }
  // The first non-empty stream id, "-" when there is none.
  std::string streamID() const;
};

struct candidateJSON {
  std::string candidate;
  std::optional<std::string> sdpMid;
  std::optional<std::uint16_t> sdpMLineIndex;
  std::optional<std::string> usernameFragment;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using C = candidateJSON;
    return fields(field("candidate", &C::candidate), field("sdpMid", &C::sdpMid),
                  field("sdpMLineIndex", &C::sdpMLineIndex), field("usernameFragment", &C::usernameFragment));
  }
};

struct dcInitJSON {
  std::optional<bool> ordered;
  std::optional<bool> negotiated;
  std::optional<std::uint16_t> id;
  std::optional<std::string> protocol;
  std::optional<std::uint16_t> maxRetransmits;
  std::optional<std::uint16_t> maxPacketLifeTime;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using C = dcInitJSON;
    return fields(field("ordered", &C::ordered), field("negotiated", &C::negotiated), field("id", &C::id),
                  field("protocol", &C::protocol), field("maxRetransmits", &C::maxRetransmits),
                  field("maxPacketLifeTime", &C::maxPacketLifeTime));
  }
};

class peer {
 public:
  struct impl;
  static Result<std::shared_ptr<peer>> create(Service* s, std::string id, peerConfig cfg);
  ~peer();

  const std::string& id() const;
  // {"state": snapshot} plus extra members (JSON texts), keys sorted.
  Result<std::string> result(const std::vector<std::pair<std::string, std::string>>& extra = {});

  Result<descJSON> createOffer(bool iceRestart);
  Result<descJSON> createAnswer();
  Status setLocal(const std::optional<descJSON>& desc);
  Status setRemote(const std::string& type, const std::string& sdp);
  Status addICECandidate(const candidateJSON& c);
  void restartICE();
  Status setConfiguration(const peerConfig& cfg);
  bool isClosed() const;
  void close();

  Status addTransceiver(const std::string& id, const std::string& kind, const std::string& direction,
                        const std::optional<trackJSON>& track);
  Status setTrack(const std::string& id, const std::optional<trackJSON>& track);
  Status setDirectionOp(const std::string& id, const std::string& direction);
  Status stopTransceiver(const std::string& id);
  Status setParameters(const std::string& id, int maxBitrate);

  Status createDataChannel(const std::string& id, const std::string& label, const dcInitJSON& init);
  Result<std::shared_ptr<webrtc::DataChannel>> dc(const std::string& id);

  // The stack's statistics report, ids in ascending order.
  Result<std::string> stats();

 private:
  explicit peer(std::unique_ptr<impl> p);
  std::unique_ptr<impl> p_;
};

}  // namespace kx::rtcbridge
