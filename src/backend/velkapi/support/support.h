#pragma once
// The account's one conversation with the maker's support staff: the
// thread, its messages page by page, sending a message with files, marking
// messages read and downloading an attachment.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/velkapi/profile/transport_export.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace kx::velkapi::support {

// The most an attachment may hold.
inline constexpr std::int64_t kMaxAttachmentBytes = std::int64_t{64} << 20;

struct Thread {
  std::uint64_t id = 0;
  std::string status;
  std::int64_t unread_by_user = 0;
  std::int64_t last_message_at = 0;
  std::string last_message_from;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = Thread;
    return fields(field("id", &R::id), field("status", &R::status), field("unread_by_user", &R::unread_by_user),
                  field("last_message_at", &R::last_message_at), field("last_message_from", &R::last_message_from));
  }
};

struct Attachment {
  std::uint64_t id = 0;
  std::string kind, file_name, mime;
  std::int64_t size = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = Attachment;
    return fields(field("id", &R::id), field("kind", &R::kind), field("file_name", &R::file_name),
                  field("mime", &R::mime), field("size", &R::size));
  }
};

struct Message {
  std::uint64_t id = 0;
  std::string sender, admin_name, body;
  std::int64_t created_at = 0;
  std::vector<Attachment> attachments;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = Message;
    return fields(field("id", &R::id), field("sender", &R::sender), field("admin_name", &R::admin_name, omitempty),
                  field("body", &R::body), field("created_at", &R::created_at),
                  field("attachments", &R::attachments, nullempty));
  }
};

struct ThreadResponse {
  bool status = false;
  Thread thread;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("status", &ThreadResponse::status), field("thread", &ThreadResponse::thread));
  }
};

struct MessagesResponse {
  bool status = false;
  Thread thread;
  std::vector<Message> messages;
  bool has_more = false;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = MessagesResponse;
    return fields(field("status", &R::status), field("thread", &R::thread), field("messages", &R::messages, nullempty),
                  field("has_more", &R::has_more));
  }
};

struct SendResponse {
  bool status = false;
  Message message;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("status", &SendResponse::status), field("message", &SendResponse::message));
  }
};

struct simpleResponse {
  bool status = false;
  static constexpr auto json_fields() { return json::fields(json::field("status", &simpleResponse::status)); }
};

struct markReadRequest {
  std::uint64_t last_message_id = 0;
  static constexpr auto json_fields() {
    return json::fields(json::field("last_message_id", &markReadRequest::last_message_id));
  }
};

Result<ThreadResponse> GetThread(const Context& ctx);
Result<MessagesResponse> ListMessages(const Context& ctx, std::uint64_t beforeID, std::int64_t limit);
// Every file is read before anything is sent; one that cannot be read
// fails the send.
Result<SendResponse> SendMessage(const Context& ctx, std::string_view text, const std::vector<std::string>& paths);
Status MarkRead(const Context& ctx, std::uint64_t lastMessageID);
// The attachment's bytes and Content-Type; one longer than 64 MiB fails
// with "вложение больше 64 МиБ".
Result<profile::Download> DownloadAttachment(const Context& ctx, std::uint64_t id);

// The message's form: the text field, then one "files" part per path.
struct Form {
  std::string contentType;
  std::string body;
};
Result<Form> messageForm(std::string_view text, const std::vector<std::string>& paths);

}  // namespace kx::velkapi::support
