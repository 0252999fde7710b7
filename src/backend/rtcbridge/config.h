#pragma once
// A bridge peer's configuration as the page sends it, and what the stack
// is given for it: ICE servers, transport policy, the fixed codec table.
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"

namespace kx::rtcbridge {

struct iceServerJSON {
  json::Raw URLs;
  std::string URL;
  std::string Username;
  std::string Credential;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using S = iceServerJSON;
    return fields(field("urls", &S::URLs), field("url", &S::URL), field("username", &S::Username),
                  field("credential", &S::Credential));
  }
};

// One ICE server as the stack takes it (the credential is a password).
struct iceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  bool operator==(const iceServer&) const = default;
};

struct peerConfig {
  std::vector<iceServerJSON> ICEServers;
  std::string ICETransportPolicy;
  std::vector<std::string> VideoCodecs;
  bool Loopback = false;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using C = peerConfig;
    return fields(field("iceServers", &C::ICEServers), field("iceTransportPolicy", &C::ICETransportPolicy),
                  field("kxVideoCodecs", &C::VideoCodecs), field("kxLoopback", &C::Loopback));
  }

  // Entries without any URL are dropped.
  std::vector<iceServer> iceServers() const;
  // Cleaned, in the page's order; "vp8" alone when nothing survives.
  std::vector<std::string> videoCodecs() const;
  // Only the exact word "relay" restricts ICE to relays.
  bool relayOnly() const { return ICETransportPolicy == "relay"; }
};

// The URLs of one server entry: "urls" (a string or an array of strings)
// then "url", each trimmed, empty ones left out.
std::vector<std::string> parseURLs(const json::Raw& urls, const std::string& url);

// One entry of the codec table every bridge peer registers.
struct codecEntry {
  std::string mime;  // "audio/opus", "video/VP8", ...
  std::uint8_t pt = 0;
  int clock = 0;
  int channels = 0;
  std::string fmtp;
};

// Opus first, then the video entries of names in order.
std::vector<codecEntry> codecTable(const std::vector<std::string>& videoNames);

inline constexpr char kAudioLevelURI[] = "urn:ietf:params:rtp-hdrext:ssrc-audio-level";
inline constexpr char kMidURI[] = "urn:ietf:params:rtp-hdrext:sdes:mid";

}  // namespace kx::rtcbridge
