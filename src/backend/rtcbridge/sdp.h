#pragma once
// The little of SDP the bridge reads and writes itself: media sections with
// their attributes, the negotiation-needed rule, the remote Opus limit, and
// renumbering our own offers to the codec table's payload types.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/rtcbridge/config.h"
#include "core/error.h"

namespace kx::rtcbridge {

struct sdpMedia {
  std::string media;  // "audio", "video", "application"
  // Attribute lines without "a=", in order ("mid:0", "sendrecv", ...).
  std::vector<std::string> attrs;

  // Value of the first attribute named name ("mid" gives "0"); nullopt when
  // there is none.
  std::optional<std::string> attr(std::string_view name) const;
  std::vector<std::string> attrValues(std::string_view name) const;
  // The first direction attribute, sendrecv when there is none.
  std::string direction() const;
};

struct sdpDoc {
  std::vector<sdpMedia> media;
  // The section whose first "mid" equals mid, or nullptr.
  const sdpMedia* byMid(std::string_view mid) const;
};

// Fails on an empty text or one that does not start as SDP does.
Result<sdpDoc> parseSDP(std::string_view text);

// sendonly and recvonly swap; sendrecv and inactive stay.
std::string reverseDirection(std::string_view dir);

// The "maxaveragebitrate" of the section's Opus format at 48 kHz; 0 when
// there is none.
int opusMaxBitrate(const sdpMedia& m);

// Negotiation needed, from the current descriptions.
struct nnTransceiver {
  bool stopped = false;
  std::optional<std::string> mid;
  std::string direction;
  // "<stream id> <track id>" of the send track, when there is one.
  std::optional<std::string> msid;
};
struct nnInput {
  bool restart = false;
  bool hasDC = false;
  // Current (not pending) descriptions: type and SDP text; empty when none.
  std::string localType, localSDP;
  std::string remoteType, remoteSDP;
  std::vector<nnTransceiver> transceivers;
};
bool negotiationNeeded(const nnInput& in);

// Renumbers the codecs of an SDP the stack made to the table's payload
// types (Opus 111, VP8 96, VP9 98, H.264 127/102/125/123 by profile); any
// other format keeps its number unless a table entry took it, then moves to
// a free one, and "apt" parameters follow the moves.
std::string rewritePayloadTypes(std::string_view sdp, const std::vector<codecEntry>& table);

}  // namespace kx::rtcbridge
