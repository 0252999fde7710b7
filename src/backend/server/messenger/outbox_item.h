#pragma once
// One queued outgoing message, as the outbox file keeps it.
#include <cstdint>
#include <string>

#include "core/json.h"

namespace kx::server::messenger {

struct OutboxItem {
  std::string ClientMessageID;
  std::uint64_t ConversationID = 0;
  std::int64_t Kind = 0;
  std::string Body;
  json::Raw Payload;
  std::uint64_t ReplyToID = 0;
  std::int64_t CreatedAt = 0;
  std::int64_t Attempts = 0;
  std::string LastError;
  std::string Status;  // "pending" or "failed"
  // The account that wrote it; 0 for items from before owners were kept,
  // which go with the first account that flushes them.
  std::uint64_t OwnerID = 0;
  // Orders items written within one second (nanoseconds of the wall
  // clock, kept increasing within a process); 0 for older items.
  std::int64_t Order = 0;
  bool operator==(const OutboxItem&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using O = OutboxItem;
    return fields(field("client_message_id", &O::ClientMessageID), field("conversation_id", &O::ConversationID),
                  field("kind", &O::Kind), field("body", &O::Body), field("payload", &O::Payload, omitempty),
                  field("reply_to_id", &O::ReplyToID, omitempty), field("created_at", &O::CreatedAt),
                  field("attempts", &O::Attempts), field("last_error", &O::LastError, omitempty),
                  field("status", &O::Status), field("owner_id", &O::OwnerID, omitempty),
                  field("order", &O::Order, omitempty));
  }
};

}  // namespace kx::server::messenger
