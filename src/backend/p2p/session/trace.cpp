#include "backend/p2p/session/trace.h"

#include <atomic>

#include "core/daytrace.h"
#include "core/strings.h"

namespace kx::p2p::session {

namespace {

DayTrace& traceFile() {
  static DayTrace& t = SharedDayTrace("p2p-trace-");
  return t;
}

std::atomic<const Clock*> gClock{nullptr};

std::string escapeLineBreaks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// A placeholder for a redacted sdp or candidate: the length when it is a
// non-empty text.
json::Value lengthPlaceholder(std::string_view name, const json::Value& v) {
  if (v.is_string() && !v.get_ref<const std::string&>().empty()) {
    return Sprintf("<%s len=%d>", name, v.get_ref<const std::string&>().size());
  }
  return "<" + std::string(name) + ">";
}

}  // namespace

void p2pTraceLine(std::string_view message) {
  if (message.find_first_of("\r\n") == std::string_view::npos) {
    traceFile().Write(message);
    return;
  }
  traceFile().Write(escapeLineBreaks(message));
}

std::string p2pTracePath() {
  // The clock the trace stamps with decides the day.
  const Clock* c = gClock.load();
  return traceFile().PathFor(c ? c->Now() : SystemClock().Now());
}

void SetP2PTraceOptions(const P2PTraceOptions& opts) {
  DayTraceOptions o;
  if (opts.exePath) o.dir = DayTraceDirFor(*opts.exePath);
  o.clock = opts.clock;
  gClock.store(opts.clock);
  traceFile().SetOptions(o);
}

void p2pTraceMessage(std::string_view direction, const velkapi::SignalingMessage& msg) {
  p2pTracef("signal_%s type=%s room=%s session=%s from=%s to=%s payload=%s", direction,
            strings::TrimSpaceView(msg.type), strings::TrimSpaceView(msg.room_id),
            strings::TrimSpaceView(msg.session_id), strings::TrimSpaceView(msg.from_peer_id),
            strings::TrimSpaceView(msg.to_peer_id), p2pTracePayloadSummary(msg.payload));
}

void p2pTraceEnvelopeJSON(std::string_view direction, std::string_view encoded) {
  json::Value v = json::Value::parse(encoded, nullptr, false);
  if (v.is_discarded()) {
    p2pTracef("ws_%s %s", direction, encoded);
    return;
  }
  if (v.is_object()) {
    auto data = v.find("data");
    if (data != v.end() && data->is_object()) {
      if (data->contains("token")) (*data)["token"] = "<redacted>";
      auto payload = data->find("payload");
      if (payload != data->end() && payload->is_object()) {
        SignalPayload p = payload->get<SignalPayload>();
        *payload = json::Value(p2pTracePayloadMapSummary(p));
      }
    }
  }
  p2pTracef("ws_%s %s", direction, json::Marshal(v));
}

SignalPayload p2pTracePayloadMapSummary(const SignalPayload& payload) {
  SignalPayload out;
  for (const auto& [key, value] : payload) {
    std::string_view k = strings::TrimSpaceView(key);
    if (k == "sdp" || k == "candidate") {
      out[key] = lengthPlaceholder(k, value);
    } else if (k == "token" || k == "secret_message") {
      out[key] = "<redacted>";
    } else {
      out[key] = value;
    }
  }
  return out;
}

std::string p2pTracePayloadSummary(const SignalPayload& payload) {
  if (payload.empty()) return "{}";
  return json::Marshal(p2pTracePayloadMapSummary(payload));
}

std::string p2pTraceICEURLLabel(std::string_view url) {
  std::string_view u = strings::TrimSpaceView(url);
  if (u.empty()) return "";
  static constexpr std::string_view kSchemes[] = {"turns", "turn", "stuns", "stun"};
  for (std::string_view scheme : kSchemes) {
    if (u.size() > scheme.size() && u.starts_with(scheme) && u[scheme.size()] == ':') {
      std::string_view rest = u.substr(scheme.size() + 1);
      rest = strings::TrimSpaceView(strings::Cut(rest, "?").before);
      if (rest.empty()) return std::string(scheme);
      return std::string(scheme) + ":" + std::string(rest);
    }
  }
  return "other";
}

std::string p2pTraceICEServers(const std::vector<velkapi::ICEServer>& servers) {
  std::vector<std::string> parts;
  for (const auto& s : servers) {
    std::vector<std::string> labels;
    for (const auto& u : s.urls) {
      std::string l = p2pTraceICEURLLabel(u);
      if (!l.empty()) labels.push_back(std::move(l));
    }
    if (!labels.empty()) parts.push_back(strings::Join(labels, "+"));
  }
  if (parts.empty()) return "none";
  return strings::Join(parts, ",");
}

std::string p2pTraceCandidateType(std::string_view candidate) {
  std::string_view c = strings::TrimSpaceView(candidate);
  if (c.empty()) return "unknown";
  for (const auto& f : strings::Fields(c)) {
    if (f == "host" || f == "prflx" || f == "relay" || f == "srflx") return f;
  }
  auto cut = strings::Cut(c, "typ ");
  if (cut.found) {
    std::string_view rest = strings::TrimSpaceView(cut.after);
    rest = strings::Cut(rest, " ").before;
    if (!rest.empty()) return std::string(rest);
  }
  return "unknown";
}

}  // namespace kx::p2p::session
