/*
 * Defines the JSON shapes of the file channel calls and the typed wrapper around doRootJSON. Each
 * shape's json_fields pairs a wire name with a member, and the JSON code works from that list.
 * DoVelkAPIJSON encodes the request, lets doRootJSON do the sending and renewal, and fills the
 * typed reply through a callback.
 */
#pragma once
// The root client's own generic JSON call (one try, one refresh on 401 or
// 403, no client headers, no envelope) and the relay file channels built
// on it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/velkapi/client.h"
#include "core/json.h"

namespace kx::velkapi {

// Names one file by relative position, length and digest. The quoted names in json_fields are the
// wire format: a member may be renamed freely, its string may not.
struct FileDescriptor {
  std::string path;
  std::int64_t size = 0;
  std::string sha256;
  // Exact comparison, so digests "AB" and "ab" count as different here. The relay transfer code
  // uses a looser comparison of its own.
  bool operator==(const FileDescriptor&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using F = FileDescriptor;
    return fields(field("path", &F::path), field("size", &F::size), field("sha256", &F::sha256));
  }
};

struct FileChannelCreateRequest {
  std::int64_t receiver_user_id = 0;
  std::string build_uuid;
  std::string build_fingerprint;
  std::vector<FileDescriptor> files;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = FileChannelCreateRequest;
    return fields(field("receiver_user_id", &R::receiver_user_id), field("build_uuid", &R::build_uuid),
                  field("build_fingerprint", &R::build_fingerprint), field("files", &R::files));
  }
};

// secret_message is the channel's secret for the relay hello: never logged.
struct FileChannelCreateResponse {
  std::string channel_id;
  std::string relay_id;
  std::string ip;
  std::int64_t port = 0;
  double speed_limit = 0;
  std::int64_t expires_at = 0;
  std::string secret_message;
  bool operator==(const FileChannelCreateResponse&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = FileChannelCreateResponse;
    return fields(field("channel_id", &R::channel_id), field("relay_id", &R::relay_id), field("ip", &R::ip),
                  field("port", &R::port), field("speed_limit", &R::speed_limit), field("expires_at", &R::expires_at),
                  field("secret_message", &R::secret_message));
  }
};

// The create reply's fields plus the list of files, from which the receiving side can learn what
// to expect.
struct FileChannelJoinResponse {
  std::string channel_id;
  std::string relay_id;
  std::string ip;
  std::int64_t port = 0;
  double speed_limit = 0;
  std::int64_t expires_at = 0;
  std::string secret_message;
  std::vector<FileDescriptor> files;
  bool operator==(const FileChannelJoinResponse&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = FileChannelJoinResponse;
    return fields(field("channel_id", &R::channel_id), field("relay_id", &R::relay_id), field("ip", &R::ip),
                  field("port", &R::port), field("speed_limit", &R::speed_limit), field("expires_at", &R::expires_at),
                  field("secret_message", &R::secret_message), field("files", &R::files));
  }
};

// Also serves as the cancel request through the alias below, so a field added here is sent by both
// calls.
struct FileChannelJoinRequest {
  std::string channel_id;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("channel_id", &FileChannelJoinRequest::channel_id));
  }
};
using FileChannelCancelRequest = FileChannelJoinRequest;

struct statusOnlyResponse {
  bool status = false;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("status", &statusOnlyResponse::status));
  }
};

// Set on the HTTP client of each attempt, so a call that renews its token can take longer than
// this in all.
inline constexpr std::chrono::seconds kRootCallTimeout{25};
// 4 << 20 is 4,194,304 bytes, or 4 MiB.
inline constexpr std::int64_t kRootReplyLimit = std::int64_t{4} << 20;

// Trimmed and upper-cased; empty means "POST".
std::string normalizeMethod(std::string_view method);

// The call without its shapes: body is absent for GET; decode reads a 2xx
// reply.
Status doRootJSON(const Context& ctx, const Client* c, std::string_view token, std::string_view method,
                  std::string_view path, const std::optional<std::string>& body,
                  const std::function<Status(std::string_view)>& decode);

// Reply must be default-constructible, and both types need json_fields. Any error from doRootJSON
// is returned in place of the reply.
template <class Reply, class Request>
Result<Reply> DoVelkAPIJSON(const Context& ctx, const Client* c, std::string_view token, std::string_view method,
                            std::string_view path, const Request& request) {
  std::optional<std::string> body;
  if (normalizeMethod(method) != "GET") body = json::Marshal(request);
  Reply reply{};
  // Capturing reply by reference is sound because doRootJSON runs the callback before it returns
  // and does not keep it.
  KX_CHECK(doRootJSON(ctx, c, token, method, path, body, [&reply](std::string_view raw) -> Status {
    // Starts from defaults, so the result does not depend on how often the callback runs;
    // doRootJSON decodes at most once per call.
    reply = Reply{};
    return json::Unmarshal(raw, reply);
  }));
  return reply;
}

}  // namespace kx::velkapi
