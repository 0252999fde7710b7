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
  bool operator==(const OutboxItem&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using O = OutboxItem;
    return fields(field("client_message_id", &O::ClientMessageID), field("conversation_id", &O::ConversationID),
                  field("kind", &O::Kind), field("body", &O::Body), field("payload", &O::Payload, omitempty),
                  field("reply_to_id", &O::ReplyToID, omitempty), field("created_at", &O::CreatedAt),
                  field("attempts", &O::Attempts), field("last_error", &O::LastError, omitempty),
                  field("status", &O::Status));
  }
};

}  // namespace kx::server::messenger
