#pragma once
// ICE settings as the page hands them over, and candidates in the
// browser's candidate-init form.
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace kx::stream {

struct ICEServer {
  std::vector<std::string> URLs;
  std::string Username;
  std::string Credential;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("urls", &ICEServer::URLs), field("username", &ICEServer::Username, omitempty),
                  field("credential", &ICEServer::Credential, omitempty));
  }
  bool operator==(const ICEServer&) const = default;
};

struct ICEConfig {
  std::vector<ICEServer> Servers;
  std::string Policy;  // "relay" for relay-only
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("ice_servers", &ICEConfig::Servers), field("ice_transport_policy", &ICEConfig::Policy));
  }
  // URLs trimmed, empty ones and servers left without any dropped.
  std::vector<ICEServer> cleanServers() const;
  bool relayOnly() const { return Policy == "relay"; }
};

struct iceCandidate {
  std::string candidate;
  std::optional<std::string> sdpMid;
  std::optional<int> sdpMLineIndex;
  std::optional<std::string> usernameFragment;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("candidate", &iceCandidate::candidate), field("sdpMid", &iceCandidate::sdpMid),
                  field("sdpMLineIndex", &iceCandidate::sdpMLineIndex),
                  field("usernameFragment", &iceCandidate::usernameFragment, omitempty));
  }
};

}  // namespace kx::stream
