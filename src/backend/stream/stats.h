#pragma once
// The part of a connection's statistics report (W3C webrtc-stats names)
// the broadcast reads: candidate pairs, candidates and what the receiver
// reports back about the video.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kx::stream {

struct candidatePairStats {
  std::string localCandidateId, remoteCandidateId;
  std::string state;  // "succeeded", ...
  bool nominated = false;
  std::optional<double> availableOutgoingBitrate;  // bit/s
};

struct candidateStats {
  std::string candidateType;  // "host", "srflx", "prflx", "relay"
  std::string relayProtocol;  // "udp", "tcp", "tls" for a local relay candidate
};

struct remoteInboundStats {
  std::string kind;  // "video", "audio"
  std::optional<double> roundTripTime;  // seconds
  std::optional<double> fractionLost;   // 0 … 1
};

struct statsReport {
  std::vector<candidatePairStats> pairs;
  std::map<std::string, candidateStats> candidates;  // local and remote, by id
  std::vector<remoteInboundStats> remoteInbound;
};

}  // namespace kx::stream
