#pragma once
// The generic transport to the maker's API server: base URL of the
// selected endpoint, client headers, the session's bearer token, retries of
// reads, one launcher-token refresh and the reply envelope, the same for
// every request and reply shape.
//
//   auto r = profile::DoJSON<MyReply>(ctx, "POST", "/api/x", MyRequest{...});
//   auto list = profile::DoPublicGET<std::vector<Item>>(ctx, "/api/public/items");
//
// Shapes are records with a core/json field table, maps, vectors or
// json::Raw for the bytes as they came.
#include <optional>
#include <string>
#include <string_view>

#include "backend/velkapi/profile/transport.h"
#include "core/json.h"

namespace kx::velkapi::profile {

namespace detail {
template <class Reply>
ReplyDecoder decoderInto(Reply& reply) {
  return [&reply](std::string_view raw) -> Status {
    reply = Reply{};
    return json::Unmarshal(raw, reply);
  };
}
}  // namespace detail

// A call without a request body.
template <class Reply>
Result<Reply> DoJSON(const Context& ctx, std::string_view method, std::string_view path) {
  Reply reply{};
  KX_CHECK(doVelkAPIJSON(ctx, method, path, std::nullopt, detail::decoderInto(reply)));
  return reply;
}

// A call with a request; a request given with "GET" is not sent.
template <class Reply, class Request>
Result<Reply> DoJSON(const Context& ctx, std::string_view method, std::string_view path, const Request& request) {
  std::optional<std::string> body;
  if (method != "GET") body = json::Marshal(request);
  Reply reply{};
  KX_CHECK(doVelkAPIJSON(ctx, method, path, body, detail::decoderInto(reply)));
  return reply;
}

template <class Reply>
Result<Reply> DoPublicGET(const Context& ctx, std::string_view path) {
  Reply reply{};
  KX_CHECK(doPublicGET(ctx, path, detail::decoderInto(reply)));
  return reply;
}

// An upload of a ready multipart body (fields, files and boundary built by
// the caller), decoded into the caller's shape.
template <class Reply>
Result<Reply> DoMultipartJSON(const Context& ctx, std::string_view path, std::string_view contentType,
                              std::string_view body) {
  Reply reply{};
  KX_CHECK(doMultipartJSON(ctx, path, contentType, body, detail::decoderInto(reply)));
  return reply;
}

// Skin and avatar uploads of the profile API.
inline Result<SimpleStatusResult> UploadSkinForm(const Context& ctx, std::string_view path,
                                                 std::string_view contentType, std::string_view body) {
  return doMultipartWithRefresh(ctx, path, contentType, body);
}
inline Result<UploadAvatarResult> UploadAvatarForm(const Context& ctx, std::string_view path,
                                                   std::string_view contentType, std::string_view body) {
  return doMultipartAvatarWithRefresh(ctx, path, contentType, body);
}

struct Download {
  std::string body;
  std::string contentType;
};
// An authorised download of at most cap bytes (below 1: 64 MiB). A body
// over the cap or cut short fails the call.
Result<Download> DoGETBytes(const Context& ctx, std::string_view path, std::int64_t cap);

Result<std::string> BaseURL();
Result<std::string> Bearer();

}  // namespace kx::velkapi::profile
