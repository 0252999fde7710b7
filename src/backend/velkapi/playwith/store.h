#pragma once
// The play-with group: who plays together in one hosted world. This is the
// local copy of the member list that the relay status shows; the frames
// that fill it and the host's traffic figures come with the group's own
// service.
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/json.h"

namespace kx::velkapi::playwith {

struct Member {
  std::uint64_t UserID = 0;
  std::string Nickname;
  std::string Login;
  std::string Avatar;
  std::int64_t PublicID = 0;
  bool HasLicense = false;
  std::string ConnectType;
  std::string Status;
  std::int64_t InboundBps = 0;
  std::int64_t OutboundBps = 0;
  std::int64_t PingMs = 0;
  std::string PeerID;

  bool operator==(const Member&) const = default;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using M = Member;
    return fields(field("userId", &M::UserID), field("nickname", &M::Nickname, omitempty),
                  field("login", &M::Login, omitempty), field("avatar", &M::Avatar, omitempty),
                  field("publicId", &M::PublicID, omitempty), field("hasLicense", &M::HasLicense),
                  field("connectType", &M::ConnectType), field("status", &M::Status),
                  field("inboundBps", &M::InboundBps, omitempty), field("outboundBps", &M::OutboundBps, omitempty),
                  field("pingMs", &M::PingMs, omitempty), field("peerId", &M::PeerID, omitempty));
  }
};

class Store {
 public:
  // Empties the group.
  void Reset();
  // Replaces the member list with a copy of members.
  void SetMembers(const std::vector<Member>& members);
  // An independent copy of the member list (empty when there are none).
  std::vector<Member> Snapshot() const;

 private:
  mutable std::shared_mutex mu_;
  std::string role_;
  std::uint64_t hostUserID_ = 0;
  std::vector<Member> members_;
};

// The one store of the process.
Store& DefaultStore();

}  // namespace kx::velkapi::playwith
