#pragma once
// How to join a friend's game, and the records of peer-to-peer set-up the
// whole system shares. The rendezvous and the connect-requested event are
// read from snake_case and camelCase keys alike.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend/velkapi/client.h"
#include "core/json.h"

namespace kx::velkapi {

// A STUN or TURN server. The credential is a secret: never logged.
struct ICEServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;

  bool operator==(const ICEServer&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using S = ICEServer;
    return fields(field("urls", &S::urls), field("username", &S::username, omitempty),
                  field("credential", &S::credential, omitempty));
  }
};

// Trims names and URLs, drops blank URLs and URLs seen before anywhere in
// the list (without regard to case; the first wins), then servers left
// without a URL.
std::vector<ICEServer> NormalizeICEServers(const std::vector<ICEServer>& servers);

struct DirectConnectParams {
  std::string ip;
  std::int64_t port = 0;
  bool operator==(const DirectConnectParams&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("ip", &DirectConnectParams::ip), field("port", &DirectConnectParams::port));
  }
};

struct RelayConnectParams {
  std::string session_id;
  std::int64_t local_port = 0;
  bool operator==(const RelayConnectParams&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("session_id", &RelayConnectParams::session_id),
                  field("local_port", &RelayConnectParams::local_port, omitempty));
  }
};

// The fields and the written form; the reader is P2PConnectParams'.
struct P2PConnectParamsData {
  std::string room_id;
  std::string peer_id;
  std::uint64_t target_user_id = 0;
  std::string target_peer_id;
  std::string host_peer_id;
  std::string friend_peer_id;
  std::string signaling_url;
  std::string token;
  std::int64_t timeout_ms = 0;
  std::vector<ICEServer> ice_servers;
  std::string fallback;

  bool operator==(const P2PConnectParamsData&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using P = P2PConnectParamsData;
    return fields(field("room_id", &P::room_id), field("peer_id", &P::peer_id),
                  field("target_user_id", &P::target_user_id, omitempty),
                  field("target_peer_id", &P::target_peer_id, omitempty),
                  field("host_peer_id", &P::host_peer_id, omitempty),
                  field("friend_peer_id", &P::friend_peer_id, omitempty), field("signaling_url", &P::signaling_url),
                  field("token", &P::token), field("timeout_ms", &P::timeout_ms),
                  field("ice_servers", &P::ice_servers, omitempty), field("fallback", &P::fallback, omitempty));
  }
};
struct P2PConnectParams : P2PConnectParamsData {};

struct P2PConnectRequestedEventData {
  std::string room_id;
  std::string session_id;
  std::uint64_t friend_user_id = 0;
  std::string host_peer_id;
  std::string friend_peer_id;
  std::int64_t expires_at = 0;
  std::string token;
  std::string signaling_url;
  std::int64_t timeout_ms = 0;
  std::vector<ICEServer> ice_servers;

  bool operator==(const P2PConnectRequestedEventData&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using E = P2PConnectRequestedEventData;
    return fields(field("room_id", &E::room_id), field("session_id", &E::session_id),
                  field("friend_user_id", &E::friend_user_id), field("host_peer_id", &E::host_peer_id),
                  field("friend_peer_id", &E::friend_peer_id), field("expires_at", &E::expires_at, omitempty),
                  field("token", &E::token), field("signaling_url", &E::signaling_url, omitempty),
                  field("timeout_ms", &E::timeout_ms, omitempty), field("ice_servers", &E::ice_servers, omitempty));
  }
};
struct P2PConnectRequestedEvent : P2PConnectRequestedEventData {};

struct ConnectParams {
  std::string type;
  std::string session_id;
  std::int64_t expires_at = 0;
  std::optional<DirectConnectParams> direct;
  std::optional<P2PConnectParams> p2p;
  std::optional<RelayConnectParams> relay;

  bool operator==(const ConnectParams&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using C = ConnectParams;
    return fields(field("type", &C::type), field("session_id", &C::session_id),
                  field("expires_at", &C::expires_at, omitempty), field("direct", &C::direct, omitempty),
                  field("p2p", &C::p2p, omitempty), field("relay", &C::relay, omitempty));
  }
};

struct ConnectPlayInResponse {
  bool status = false;
  ConnectParams connect;
  std::string message;
  std::string error;

  bool operator==(const ConnectPlayInResponse&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = ConnectPlayInResponse;
    return fields(field("status", &R::status), field("connect", &R::connect),
                  field("message", &R::message, omitempty), field("error", &R::error, omitempty));
  }
};

struct SignalingMessage {
  std::string type;
  std::string room_id;
  std::string session_id;
  std::string token;
  std::string from_peer_id;
  std::string to_peer_id;
  std::map<std::string, json::Value> payload;

  bool operator==(const SignalingMessage&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using S = SignalingMessage;
    return fields(field("type", &S::type), field("room_id", &S::room_id, omitempty),
                  field("session_id", &S::session_id, omitempty), field("token", &S::token, omitempty),
                  field("from_peer_id", &S::from_peer_id, omitempty), field("to_peer_id", &S::to_peer_id, omitempty),
                  field("payload", &S::payload, omitempty));
  }
};

// The first of the texts that is not blank, trimmed.
std::string nonEmptyString(std::initializer_list<std::string_view> texts);

}  // namespace kx::velkapi

namespace kx::json {

template <>
struct Codec<velkapi::P2PConnectParams> {
  static void Encode(Writer& w, const velkapi::P2PConnectParams& v) {
    json::Encode(w, static_cast<const velkapi::P2PConnectParamsData&>(v));
  }
  static Status Decode(Reader& r, velkapi::P2PConnectParams& v);
};

template <>
struct Codec<velkapi::P2PConnectRequestedEvent> {
  static void Encode(Writer& w, const velkapi::P2PConnectRequestedEvent& v) {
    json::Encode(w, static_cast<const velkapi::P2PConnectRequestedEventData&>(v));
  }
  static Status Decode(Reader& r, velkapi::P2PConnectRequestedEvent& v);
};

}  // namespace kx::json
