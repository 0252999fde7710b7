#pragma once
// The peer-to-peer trace: one line per step of signalling, negotiation and
// tunnelling in the day file "p2p-trace-YYYYMMDD.log", shared with the API
// WebSocket's own lines. Tokens, session descriptions and ICE candidates
// are summarised before they reach the file. Tracing never fails.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/velkapi/p2p.h"
#include "core/clock.h"
#include "core/goformat.h"
#include "core/json.h"

namespace kx::p2p::session {

// Appends one already formatted line. CR and LF inside it are written as
// the two characters "\r" and "\n": peers' ids and error texts reach these
// lines, and a raw line break would let them forge trace lines.
void p2pTraceLine(std::string_view message);

// Formats before any lock is taken, then appends.
template <class... A>
void p2pTracef(std::string_view format, const A&... args) {
  p2pTraceLine(Sprintf(format, args...));
}

// The day file for the present moment.
std::string p2pTracePath();

// Test seams: the executable's path (nullopt: the running one; a blank
// text: unknown, so the temporary folder is used) and the clock. TMPDIR
// is read when the executable's path is set.
struct P2PTraceOptions {
  std::optional<std::string> exePath;
  const Clock* clock = nullptr;
};
void SetP2PTraceOptions(const P2PTraceOptions& opts);

using SignalPayload = std::map<std::string, json::Value>;

void p2pTraceMessage(std::string_view direction, const velkapi::SignalingMessage& msg);
// The envelope's JSON text, with the data's token and payload redacted.
void p2pTraceEnvelopeJSON(std::string_view direction, std::string_view encoded);
template <class E>
void p2pTraceEnvelope(std::string_view direction, const E& envelope) {
  p2pTraceEnvelopeJSON(direction, json::Marshal(envelope));
}

std::string p2pTracePayloadSummary(const SignalPayload& payload);
SignalPayload p2pTracePayloadMapSummary(const SignalPayload& payload);
std::string p2pTraceICEServers(const std::vector<velkapi::ICEServer>& servers);
std::string p2pTraceICEURLLabel(std::string_view url);
std::string p2pTraceCandidateType(std::string_view candidate);

}  // namespace kx::p2p::session
