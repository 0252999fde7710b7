/*
 * Turns peer-to-peer signals into socket frames and back, and routes incoming frames to the
 * conversations that want them. A received frame goes from ingestRaw through the decoder to
 * publishFrame, which drops duplicates and pushes a copy into the Incoming queue of each matching
 * subscriber, or buffers it when nobody matches yet. Sending runs the other way: Send fills in
 * blanks, registers its request id with the bus, builds the envelope and hands it to the link. An
 * error frame finds its sender through that id. A client receives nothing before Open, which
 * registers the bus on the link and subscribes.
 */
#include "backend/p2p/session/signaling.h"

#include <charconv>

#include "backend/p2p/session/trace.h"
#include "backend/velkapi/friends/ws.h"
#include "core/goformat.h"
#include "core/strings.h"
#include "platform/http/url.h"

namespace kx::p2p::session {

namespace {

using Payload = std::map<std::string, json::Value>;

constexpr auto kSeenWindow = std::chrono::seconds(90);
constexpr auto kPendingWindow = std::chrono::seconds(90);
constexpr auto kRequestWindow = std::chrono::seconds(120);
// This and kRequestPruneAt only start a sweep of expired entries: recent ones stay, so the maps
// may hold more than this. kPendingMax is a hard limit instead, with the oldest frame dropped
// first.
constexpr size_t kSeenPruneAt = 1024;
constexpr size_t kRequestPruneAt = 1024;
constexpr size_t kPendingMax = 256;

std::string trim(std::string_view s) { return strings::TrimSpace(s); }

// Both sides of a comparison go through here, so " Session " and "session" are one kind and a
// blank kind is p2p.
std::string kindOf(std::string_view kind) {
  std::string k = strings::ToLower(strings::TrimSpaceView(kind));
  return k.empty() ? "p2p" : k;
}

struct p2pRelayData {
  std::string room_id, session_id, token, from_peer_id, to_peer_id, reason, relay_session_id, relay_id;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using D = p2pRelayData;
    return fields(field("room_id", &D::room_id, omitempty), field("session_id", &D::session_id, omitempty),
                  field("token", &D::token, omitempty), field("from_peer_id", &D::from_peer_id, omitempty),
                  field("to_peer_id", &D::to_peer_id, omitempty), field("reason", &D::reason, omitempty),
                  field("relay_session_id", &D::relay_session_id, omitempty),
                  field("relay_id", &D::relay_id, omitempty));
  }
};

struct wsErrorData {
  std::string request_id;
  // Kept as a raw value so the decoder can check its type; a code that is not a string is reported
  // as empty.
  json::Value code;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("request_id", &wsErrorData::request_id), field("code", &wsErrorData::code));
  }
};

// Every envelope on the socket: the members in the order the server reads
// them; "from_user_id" and "ts" are the server's.
template <class D>
struct envelope {
  std::string type;
  std::string request_id;
  std::uint64_t target_user_id = 0;
  std::uint64_t from_user_id = 0;
  D data{};
  std::int64_t ts = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using E = envelope;
    return fields(field("type", &E::type), field("request_id", &E::request_id, omitempty),
                  field("target_user_id", &E::target_user_id, omitempty),
                  field("from_user_id", &E::from_user_id, omitempty), field("data", &E::data),
                  field("ts", &E::ts, omitempty));
  }
};
using p2pSignalEnvelope = envelope<velkapi::SignalingMessage>;
using p2pRelayEnvelope = envelope<p2pRelayData>;

struct frameHead {
  std::string type;
  json::Value request_id;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("type", &frameHead::type), field("request_id", &frameHead::request_id));
  }
};

// A missing key, a value that is not a string and a blank string all read as empty, so callers
// cannot tell them apart.
std::string textOf(const Payload& p, std::string_view key) {
  auto it = p.find(std::string(key));
  if (it == p.end() || !it->second.is_string()) return "";
  return trim(it->second.get_ref<const std::string&>());
}

ReceivedSignal relayDataToMessage(std::string_view type, const p2pRelayData& d, std::uint64_t from) {
  ReceivedSignal m;
  m.type = std::string(type);
  m.room_id = trim(d.room_id);
  m.session_id = trim(d.session_id);
  m.from_peer_id = trim(d.from_peer_id);
  m.to_peer_id = trim(d.to_peer_id);
  if (auto v = trim(d.reason); !v.empty()) m.payload["reason"] = v;
  if (auto v = trim(d.relay_session_id); !v.empty()) m.payload["relay_session_id"] = v;
  if (auto v = trim(d.relay_id); !v.empty()) m.payload["relay_id"] = v;
  m.FromUserID = from;
  return m;
}

// Keeps two ids made within the same clock reading apart.
std::atomic<std::uint64_t> gRequestSeq{0};

}  // namespace

// ------------------------------------------------------------------ queue

bool SignalQueue::TryPush(ReceivedSignal m) {
  std::lock_guard lk(mu_);
  // A full queue refuses the message instead of waiting, so a slow reader cannot stall the thread
  // that delivers frames.
  if (q_.size() >= cap_) return false;
  q_.push_back(std::move(m));
  cv_.notify_one();
  return true;
}

Result<ReceivedSignal> SignalQueue::Receive(const Context& ctx) {
  // The callback locks mu_ so that its wake-up cannot fall between the test and the wait below. It
  // is registered before this thread takes mu_, and reg, declared first, is released after the
  // lock.
  auto reg = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !q_.empty() || ctx.Done(); });
  // The queue decides, not the context: messages already queued are still handed out after
  // cancellation, and the failure comes once none are left.
  if (q_.empty()) return Fail(ctx.Err().value_or(ErrCanceled()));
  ReceivedSignal m = std::move(q_.front());
  q_.pop_front();
  return m;
}

std::optional<ReceivedSignal> SignalQueue::TryReceive() {
  std::lock_guard lk(mu_);
  if (q_.empty()) return std::nullopt;
  ReceivedSignal m = std::move(q_.front());
  q_.pop_front();
  return m;
}

size_t SignalQueue::size() const {
  std::lock_guard lk(mu_);
  return q_.size();
}

// ------------------------------------------------------------------ small operations

std::string nonEmpty(std::string_view text, std::string_view fallback) {
  std::string t = trim(text);
  return t.empty() ? trim(fallback) : t;
}

std::string signalErrorCode(const velkapi::SignalingMessage& msg) {
  if (strings::TrimSpaceView(msg.type) != "signal_error") return "";
  return textOf(msg.payload, "code");
}

std::string attemptFromPayload(const Payload& payload) { return textOf(payload, "attempt"); }

Payload withAttempt(const Payload& payload, std::string_view attempt) {
  Payload out = payload;
  if (std::string a = trim(attempt); !a.empty()) out["attempt"] = a;
  return out;
}

bool attemptMatches(const Payload& payload, std::string_view attempt) {
  std::string have = attemptFromPayload(payload);
  std::string want = trim(attempt);
  // A side that names no attempt matches any: have a1 and want blank pass, a1 and a2 do not.
  return have.empty() || want.empty() || have == want;
}

// The user id is the second underscore-separated part: host_42_x gives 42. A missing part, stray
// characters as in host_42x, or a number beyond 64 bits gives 0, which Send takes as no target.
std::uint64_t targetUserIDFromPeerID(std::string_view peerID) {
  auto parts = strings::Split(strings::TrimSpaceView(peerID), "_");
  if (parts.size() < 2 || parts[1].empty()) return 0;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), v);
  if (ec != std::errc() || p != parts[1].data() + parts[1].size()) return 0;
  return v;
}

std::string newSignalRequestID(std::string_view kind) {
  // The prefix matters on the way back: the decoder drops ws_error frames whose request id begins
  // with neither p2p_ nor session_.
  std::string word = strings::EqualFold(strings::TrimSpaceView(kind), "session") ? "session" : "p2p";
  auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(WallClock::now().time_since_epoch()).count();
  return Sprintf("%s_%d_%d", word, nanos, ++gRequestSeq);
}

Result<std::string> signalingURL(std::string_view raw) {
  std::string s = trim(raw);
  if (s.empty()) return Fail(Error("empty signaling url"));
  if (!strings::Contains(s, "://")) s = "https://" + s;
  http::URL u = KX_TRY(http::ParseURL(s));
  std::string scheme = strings::ToLower(u.scheme);
  if (scheme == "http") {
    scheme = "ws";
  } else if (scheme == "https") {
    scheme = "wss";
  } else if (scheme != "ws" && scheme != "wss") {
    return Fail(Errorf("unsupported signaling url scheme: %s", u.scheme));
  }
  if (u.host.empty()) return Fail(Error("signaling url host is empty"));
  std::string path = u.path;
  if (path.empty() || path == "/") {
    path = "/api/ws";
  } else {
    // Whatever path was configured ends at the one socket endpoint: /base becomes /base/api/ws,
    // and /base/api/p2p/ws/ becomes /base/api/ws too.
    std::string_view p = strings::TrimRight(path, "/");
    if (p.ends_with("/api/p2p/ws")) {
      path = std::string(p.substr(0, p.size() - std::string_view("/api/p2p/ws").size())) + "/api/ws";
    } else if (!p.ends_with("/api/ws")) {
      path = std::string(p) + "/api/ws";
    }
  }
  u.scheme = scheme;
  u.path = path;
  // raw_path spells the old path and would contradict the new one; query and fragment are dropped
  // with it.
  u.raw_path.clear();
  u.raw_query.clear();
  u.fragment.clear();
  return u.String();
}

// ------------------------------------------------------------------ decoding

std::optional<decodedSignal> decodeSignalWSMessageWithRequest(std::string_view raw) {
  frameHead head;
  if (!json::Unmarshal(raw, head)) return std::nullopt;
  std::string type = trim(head.type);
  decodedSignal out;
  if (head.request_id.is_string()) out.requestID = trim(head.request_id.get_ref<const std::string&>());
  if (type == "ws_error") {
    envelope<wsErrorData> env;
    if (!json::Unmarshal(raw, env)) return std::nullopt;
    std::string rid = trim(env.data.request_id);
    if (!rid.starts_with("p2p_") && !rid.starts_with("session_")) return std::nullopt;
    std::string code = env.data.code.is_string() ? trim(env.data.code.get_ref<const std::string&>()) : "";
    out.kind = "error";
    // The error is recast as a message so it can travel through the same queue as signals;
    // publishError reads the request id back from the payload.
    out.msg.type = "signal_error";
    out.msg.payload = {{"code", code}, {"request_id", rid}};
    out.msg.FromUserID = env.from_user_id;
    return out;
  }
  if (type == "p2p_signal" || type == "session_signal") {
    p2pSignalEnvelope env;
    if (!json::Unmarshal(raw, env)) return std::nullopt;
    // The token goes before the trace, so neither the trace nor a receiver gets it.
    env.data.token.clear();
    p2pTraceEnvelope("recv", env);
    if (strings::TrimSpaceView(env.data.type).empty()) return std::nullopt;
    out.kind = type == "p2p_signal" ? "p2p" : "session";
    // Only the base part is replaced, so FromUserID is set after it, from the envelope and not
    // from anything in the data; matches relies on that value.
    static_cast<velkapi::SignalingMessage&>(out.msg) = std::move(env.data);
    out.msg.FromUserID = env.from_user_id;
    return out;
  }
  if (type == "p2p_relay_ready" || type == "p2p_relay_request") {
    p2pRelayEnvelope env;
    if (!json::Unmarshal(raw, env)) return std::nullopt;
    p2pTraceEnvelope("recv", env);
    out.kind = "p2p";
    out.msg = relayDataToMessage(type == "p2p_relay_ready" ? "relay_ready" : "relay_requested", env.data,
                                 env.from_user_id);
    return out;
  }
  return std::nullopt;
}

std::optional<ReceivedSignal> DecodeP2PWSMessage(std::string_view raw) {
  auto d = decodeSignalWSMessageWithRequest(raw);
  if (!d || d->kind != "p2p") return std::nullopt;
  return std::move(d->msg);
}

bool IngestP2PWSMessage(std::string_view raw) { return signalBus().ingestRaw(raw); }

// ------------------------------------------------------------------ envelopes

std::string signalEnvelopeForMessage(std::string_view kind, const velkapi::SignalingMessage& msg,
                                     std::string_view requestID, std::uint64_t targetUserID) {
  std::string k = kindOf(kind);
  std::string rid = trim(requestID);
  if (rid.empty()) rid = newSignalRequestID(k);
  if (k == "session") {
    // Members go in declaration order; from_user_id and ts are left at 0, which omitempty keeps
    // out of the frame.
    p2pSignalEnvelope env{"session_signal", rid, targetUserID, 0, msg, 0};
    // A session signal travels without a room id, which matches accepts for any room.
    env.data.room_id.clear();
    p2pTraceEnvelope("send", env);
    return json::Marshal(env);
  }
  std::string type = trim(msg.type);
  if (type == "relay_ready" || type == "relay_requested") {
    p2pRelayEnvelope env{type == "relay_ready" ? "p2p_relay_ready" : "p2p_relay_request", rid, targetUserID, 0,
                         {}, 0};
    env.data.room_id = trim(msg.room_id);
    env.data.session_id = trim(msg.session_id);
    env.data.token = trim(msg.token);
    env.data.from_peer_id = trim(msg.from_peer_id);
    env.data.to_peer_id = trim(msg.to_peer_id);
    if (type == "relay_ready") {
      for (std::string_view key : {"relay_session_id", "relaySessionId", "relaySessionID", "session_id", "sessionId"}) {
        if (auto v = textOf(msg.payload, key); !v.empty()) {
          env.data.relay_session_id = v;
          break;
        }
      }
      env.data.relay_id = textOf(msg.payload, "relay_id");
    } else {
      env.data.reason = textOf(msg.payload, "reason");
    }
    p2pTraceEnvelope("send", env);
    return json::Marshal(env);
  }
  p2pSignalEnvelope env{"p2p_signal", rid, targetUserID, 0, msg, 0};
  p2pTraceEnvelope("send", env);
  return json::Marshal(env);
}

std::string signalMessageKey(const velkapi::SignalingMessage& m) {
  std::string payload = m.payload.empty() ? "null" : json::Marshal(m.payload);
  return strings::Join({trim(m.type), trim(m.room_id), trim(m.session_id), trim(m.from_peer_id),
                        trim(m.to_peer_id), payload},
                       "|");
}

bool matches(const SignalingClient& c, const ReceivedSignal& m) {
  // A blank on either side fits anything: a client without a SessionID takes signals whatever
  // their session, while s1 against s2 is refused.
  auto differ = [](std::string_view a, std::string_view b) {
    a = strings::TrimSpaceView(a);
    b = strings::TrimSpaceView(b);
    return !a.empty() && !b.empty() && a != b;
  };
  if (differ(m.room_id, c.RoomID)) return false;
  if (differ(c.SessionID, m.session_id)) return false;
  if (differ(m.to_peer_id, c.PeerID)) return false;
  // The server names the sender of what it relays: a conversation with a
  // known friend takes nothing that another user sent in its name.
  if (m.FromUserID != 0 && c.TargetUserID != 0 && m.FromUserID != c.TargetUserID) return false;
  return true;
}

// ------------------------------------------------------------------ bus

SignalLink SharedSignalLink() {
  SignalLink l;
  l.subscribe = [](std::function<void(std::string_view)> onFrame) {
    velkapi::friends::WSCallbacks cb;
    cb.OnEvent = [onFrame = std::move(onFrame)](const velkapi::friends::WSMessage& m) { onFrame(m.Raw); };
    return velkapi::friends::RegisterSharedCallbacks({}, std::move(cb));
  };
  l.send = [](const Context& ctx, std::string frame) {
    return velkapi::friends::sharedManager().SendFrame(ctx, std::move(frame));
  };
  return l;
}

p2pSignalBusState& signalBus() {
  static p2pSignalBusState& b = *new p2pSignalBusState();  // lives for the process, as its registration does
  return b;
}

p2pSignalBusState::p2pSignalBusState(SignalLink link, const Clock* clock) : link_(std::move(link)), clock_(clock) {}

p2pSignalBusState::~p2pSignalBusState() {
  std::function<void()> unsub;
  {
    std::lock_guard lk(mu_);
    // Moved out under the lock and called without it, since a frame arriving at that moment may
    // need mu_ to finish.
    unsub = std::move(wsUnsub_);
  }
  if (unsub) unsub();
}

WallTime p2pSignalBusState::now() const { return clock_ ? clock_->Now() : SystemClock().Now(); }

void p2pSignalBusState::ensure() {
  std::lock_guard lk(mu_);
  // A stored wsUnsub_ means the bus is registered, so every client can call this from Open and the
  // bus still registers once.
  if (wsUnsub_ || !link_.subscribe) return;
  wsUnsub_ = link_.subscribe([this](std::string_view raw) { ingestRaw(raw); });
}

Status p2pSignalBusState::sendFrame(const Context& ctx, std::string frame) {
  if (!link_.send) return Fail(Error("no signalling link"));
  return link_.send(ctx, std::move(frame));
}

bool p2pSignalBusState::ingestRaw(std::string_view raw) {
  auto d = decodeSignalWSMessageWithRequest(raw);
  // False means the frame is not a signal for this bus; true also covers duplicates, buffered
  // frames and errors nobody claims.
  if (!d) return false;
  if (d->kind == "error") {
    publishError(d->msg);
  } else {
    publishFrame(d->kind, std::move(d->msg), d->requestID);
  }
  return true;
}

namespace {
void deliver(const std::shared_ptr<SignalingClient>& c, const ReceivedSignal& m) {
  if (c->closed()) return;
  // A full queue loses this message for this client alone; the loss is traced and not retried.
  if (!c->Incoming.TryPush(m)) {
    p2pTracef("signal_drop_full_channel type=%s room=%s session=%s peer=%s", trim(m.type), trim(m.room_id),
              trim(m.session_id), trim(c->PeerID));
  }
}
}  // namespace

void p2pSignalBusState::publishFrame(std::string_view kindIn, ReceivedSignal msg, std::string_view requestID) {
  std::string kind = kindOf(kindIn);
  p2pTraceMessage("recv", msg);
  std::string rid = trim(requestID);
  // With a request id the key is type and id, so type offer, id p2p_5_1 and user 42 make
  // rid|offer|p2p_5_1|u42 and the payload plays no part; without one the whole content is
  // compared.
  std::string key = !rid.empty() ? "rid|" + trim(msg.type) + "|" + rid : signalMessageKey(msg);
  // Another user's copy never silences the genuine frame.
  if (msg.FromUserID != 0) key += Sprintf("|u%d", msg.FromUserID);
  std::vector<std::shared_ptr<SignalingClient>> targets;
  {
    std::unique_lock lk(mu_);
    WallTime t = now();
    auto seen = seen_.find(key);
    // A repeat does not renew the entry: a frame first seen at 0 s is dropped at 89 s and accepted
    // at 90 s.
    if (seen != seen_.end() && t - seen->second < kSeenWindow) {
      lk.unlock();
      p2pTracef("signal_duplicate_ignored type=%s room=%s session=%s from=%s to=%s", trim(msg.type),
                trim(msg.room_id), trim(msg.session_id), trim(msg.from_peer_id), trim(msg.to_peer_id));
      return;
    }
    seen_[key] = t;
    if (seen_.size() > kSeenPruneAt) {
      std::erase_if(seen_, [&](const auto& e) { return t - e.second >= kSeenWindow; });
    }
    for (const auto& [id, c] : subs_) {
      if (kindOf(c->EnvelopeKind) == kind && matches(*c, msg)) targets.push_back(c);
    }
    // Signals can arrive before their conversation is open, so an unclaimed frame waits for
    // subscribe to collect it. A repeat inside the window is not buffered twice, because seen_
    // already has the key.
    if (targets.empty()) {
      std::erase_if(pending_, [&](const auto& e) { return t - e.at >= kPendingWindow; });
      pending_.push_back({kind, msg, t});
      while (pending_.size() > kPendingMax) pending_.pop_front();
      p2pTracef("signal_buffered type=%s room=%s session=%s from=%s to=%s", trim(msg.type), trim(msg.room_id),
                trim(msg.session_id), trim(msg.from_peer_id), trim(msg.to_peer_id));
      return;
    }
  }
  for (const auto& c : targets) deliver(c, msg);
}

void p2pSignalBusState::publishError(const ReceivedSignal& msg) {
  std::string rid = textOf(msg.payload, "request_id");
  std::string code = textOf(msg.payload, "code");
  std::shared_ptr<SignalingClient> target;
  {
    std::lock_guard lk(mu_);
    auto it = requests_.find(rid);
    if (it != requests_.end()) {
      auto sub = subs_.find(it->second.subID);
      if (sub != subs_.end()) target = sub->second;
      // One error per request: the entry goes even when its subscriber has left, and a second
      // error with the same id is unmatched.
      requests_.erase(it);
    }
  }
  if (!target) {
    p2pTracef("signal_error_unmatched code=%s request_id=%s", code, rid);
    return;
  }
  p2pTracef("signal_error code=%s request_id=%s room=%s session=%s peer=%s", code, rid, trim(target->RoomID),
            trim(target->SessionID), trim(target->PeerID));
  deliver(target, msg);
}

std::vector<ReceivedSignal> p2pSignalBusState::takePendingLocked(const SignalingClient& c, WallTime t) {
  std::erase_if(pending_, [&](const auto& e) { return t - e.at >= kPendingWindow; });
  std::string kind = kindOf(c.EnvelopeKind);
  std::vector<ReceivedSignal> taken;
  // Frames are split in arrival order, so the taker gets them as they came. A taken frame leaves
  // the buffer, and a later client that would match it does not see it.
  std::deque<bufferedSignalMessage> keep;
  for (auto& e : pending_) {
    if (e.kind == kind && matches(c, e.msg)) {
      taken.push_back(std::move(e.msg));
    } else {
      keep.push_back(std::move(e));
    }
  }
  pending_ = std::move(keep);
  return taken;
}

std::string p2pSignalBusState::subscribe(const std::shared_ptr<SignalingClient>& c) {
  std::string id;
  std::vector<ReceivedSignal> taken;
  {
    // Registration and the take from the buffer share one hold of mu_, so a frame is either
    // buffered before and taken here or routed to the new client after; none falls between.
    std::lock_guard lk(mu_);
    id = Sprintf("sig-%d", ++seq_);
    subs_[id] = c;
    {
      // Lock order is bus, then client. Other code must not hold the client's mu_ while calling
      // into the bus.
      std::lock_guard clk(c->mu_);
      c->subID_ = id;
    }
    taken = takePendingLocked(*c, now());
  }
  for (const auto& m : taken) deliver(c, m);
  return id;
}

void p2pSignalBusState::unsubscribe(std::string_view subID) {
  if (strings::TrimSpaceView(subID).empty()) return;
  std::lock_guard lk(mu_);
  // Requests tracked for this id stay behind; publishError finds no subscriber for them and only
  // traces the error.
  subs_.erase(std::string(subID));
}

void p2pSignalBusState::trackRequest(std::string_view requestID, std::string_view subID) {
  if (strings::TrimSpaceView(requestID).empty() || strings::TrimSpaceView(subID).empty()) return;
  std::lock_guard lk(mu_);
  WallTime t = now();
  requests_[std::string(requestID)] = {std::string(subID), t};
  // Only an error removes an entry early, so requests that succeed leave theirs until this sweep
  // drops those older than 120 s.
  if (requests_.size() > kRequestPruneAt) {
    std::erase_if(requests_, [&](const auto& e) { return t - e.second.at > kRequestWindow; });
  }
}

size_t p2pSignalBusState::pendingCount() const {
  std::lock_guard lk(mu_);
  return pending_.size();
}
size_t p2pSignalBusState::seenCount() const {
  std::lock_guard lk(mu_);
  return seen_.size();
}
size_t p2pSignalBusState::requestCount() const {
  std::lock_guard lk(mu_);
  return requests_.size();
}

// ------------------------------------------------------------------ client

std::shared_ptr<SignalingClient> NewTypedSignalingClient(std::string_view url, std::string_view roomID,
                                                         std::string_view token, std::string_view peerID,
                                                         std::uint64_t targetUserID, std::string_view kind) {
  auto c = std::make_shared<SignalingClient>();
  c->URL = trim(url);
  c->RoomID = trim(roomID);
  c->Token = trim(token);
  c->PeerID = trim(peerID);
  c->TargetUserID = targetUserID;
  std::string k = strings::ToLower(strings::TrimSpaceView(kind));
  c->EnvelopeKind = k.empty() ? "p2p" : k;
  return c;
}

std::string SignalingClient::subID() const {
  std::lock_guard lk(mu_);
  return subID_;
}

Status SignalingClient::Open(const Context&) {
  // The address is only checked: the rewritten form is discarded, as traffic runs over the bus's
  // link.
  KX_CHECK(signalingURL(URL));
  bus->ensure();
  // shared_from_this needs the client to be held by a shared_ptr already, as
  // NewTypedSignalingClient returns it. The bus then holds a reference until Close, so dropping
  // the last outside pointer does not end the subscription.
  std::string id = bus->subscribe(shared_from_this());
  p2pTracef("signaling_subscribe room=%s session_sub=%s peer=%s target_user=%d url=%s", RoomID, id, PeerID,
            TargetUserID, URL);
  return Ok();
}

void SignalingClient::Close() {
  std::call_once(once_, [this] {
    done_ = true;
    // subID() lets go of the client's lock before unsubscribe takes the bus's, which keeps to the
    // order used in subscribe. Through call_once, later calls do nothing.
    bus->unsubscribe(subID());
  });
}

Status SignalingClient::Send(const Context& ctx, velkapi::SignalingMessage msg) {
  msg.type = trim(msg.type);
  bool session = strings::EqualFold(strings::TrimSpaceView(EnvelopeKind), "session");
  if (session) {
    msg.room_id.clear();
  } else if (msg.room_id.empty()) {
    msg.room_id = RoomID;
  }
  if (msg.from_peer_id.empty()) msg.from_peer_id = PeerID;
  if (strings::TrimSpaceView(msg.session_id).empty()) msg.session_id = trim(SessionID);
  if (strings::TrimSpaceView(msg.token).empty()) msg.token = trim(Token);
  // Traced only; the signal still goes out.
  if (msg.token.empty() && session) {
    p2pTracef("signal_send_missing_token type=%s room=%s session=%s peer=%s", msg.type, msg.room_id,
              msg.session_id, msg.from_peer_id);
  }
  // The addressee's peer id comes first, with the client's TargetUserID as the fallback: a signal
  // to host_42_x goes to 42 even if TargetUserID is 7.
  std::uint64_t target = targetUserIDFromPeerID(msg.to_peer_id);
  if (target == 0) target = TargetUserID;
  if (target == 0) return Fail(Errorf("p2p signal target_user_id is empty for peer %q", msg.to_peer_id));
  std::string rid = newSignalRequestID(EnvelopeKind);
  // Tracked before sending, because an error may come back before sendFrame returns and would find
  // no entry.
  bus->trackRequest(rid, subID());
  p2pTraceMessage("send", msg);
  std::string frame = signalEnvelopeForMessage(EnvelopeKind, msg, rid, target);
  return bus->sendFrame(ctx, std::move(frame));
}

}  // namespace kx::p2p::session
