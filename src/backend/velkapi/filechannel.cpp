/*
 * Sends the root client's JSON calls and builds the file channel calls on them. doRootJSON checks
 * its inputs, makes one attempt through doVelkAPIOnce and, if the status was 401 or 403, renews
 * the token and makes a second and last attempt. The reply text goes to the caller's decode
 * function, so nothing here but the three Client methods knows a reply's type.
 */
#include "backend/velkapi/filechannel.h"

#include "backend/velkapi/auth/microsoft/mojang.h"
#include "backend/velkapi/auth/microsoft/launcher_refresh.h"
#include "backend/velkapi/auth/velkapi/velkapi.h"
#include "core/goformat.h"
#include "core/strings.h"
#include "platform/http/curl_transport.h"

namespace kx::velkapi {

namespace {

// Outcome of one attempt. Success is an absent err, not the status; status 0 means no HTTP reply
// arrived at all.
struct Try {
  int status = 0;
  std::optional<Error> err;
};

// This failure is known only by its message text, so a transport that words it differently gets no
// second send.
bool isIdleChannelFailure(const Error& err) {
  return strings::Contains(strings::ToLower(err.message()), "unsolicited response received on idle http channel");
}

Try doVelkAPIOnce(const Context& ctx, std::string_view method, const std::string& url, std::string_view token,
                  const std::optional<std::string>& body, const std::function<Status(std::string_view)>& decode) {
  http::Request req(ctx, std::string(method), url);
  req.header.Set("Accept", "application/json");
  req.header.Set("Authorization", "Bearer " + std::string(token));
  if (body) {
    req.header.Set("Content-Type", "application/json");
    req.body = *body;
  }
  req.max_body = kRootReplyLimit;
  req.truncate_body = true;
  http::Client client;
  client.timeout = kRootCallTimeout;
  auto resp = client.Do(req);
  if (!resp && isIdleChannelFailure(resp.error())) {
    // The server had dropped the reused connection: once more on a
    // connection of its own.
    http::CurlOptions o;
    o.max_idle = 0;
    client.transport = std::make_shared<http::CurlTransport>(o);
    resp = client.Do(req);
  }
  if (!resp) return Try{0, resp.error()};
  const int status = resp->status_code;
  if (status >= 200 && status <= 299) {
    // A decode failure keeps its 2xx status, so doRootJSON returns it at once instead of renewing
    // the token.
    if (auto st = decode(resp->body); !st) return Try{status, st.error()};
    return Try{status, std::nullopt};
  }
  // The status travels with the error, because doRootJSON decides on the status alone: a 400 whose
  // body says "invalid token" yields ErrInvalidToken without a renewal, while a 401 leads to one.
  if (status == 401 || status == 403 || isInvalidTokenBody(resp->body)) return Try{status, ErrInvalidToken()};
  return Try{status, Errorf("%s %s http %d: %s", method, strings::TrimSpace(url), status, resp->body)};
}

}  // namespace

std::string normalizeMethod(std::string_view method) {
  std::string m = strings::ToUpper(strings::TrimSpace(method));
  return m.empty() ? "POST" : m;
}

Status doRootJSON(const Context& ctx, const Client* c, std::string_view token, std::string_view method,
                  std::string_view path, const std::optional<std::string>& body,
                  const std::function<Status(std::string_view)>& decode) {
  if (!c) return Fail(Error("nil client"));
  const std::string tok = strings::TrimSpace(token);
  if (tok.empty()) return Fail(Error("empty launcher token"));
  const std::string base = c->base();
  if (base.empty()) return Fail(Error("empty base url"));
  const std::string m = normalizeMethod(method);
  // A body passed along with GET is dropped here, which also leaves out the Content-Type header.
  const std::optional<std::string> sent = m == "GET" ? std::nullopt : body;
  const std::string url = base + std::string(path);

  Try t = doVelkAPIOnce(ctx, m, url, tok, sent, decode);
  if (!t.err) return Ok();
  if (t.status != 401 && t.status != 403) return Fail(*t.err);
  auto fresh = auth::microsoft::RenewLauncherToken(ctx, base, tok);
  // If renewal fails, the caller gets the first attempt's error, so a rejected token still shows
  // as ErrInvalidToken.
  if (!fresh) return Fail(*t.err);
  // The fresh token serves this attempt only and is not handed back to the caller. A second 401 is
  // final.
  Try again = doVelkAPIOnce(ctx, m, url, *fresh, sent, decode);
  if (again.err) return Fail(*again.err);
  return Ok();
}

Result<FileChannelCreateResponse> Client::CreateFileChannel(const Context& ctx, std::string_view token,
                                                            std::int64_t receiverUserID, std::string_view buildUUID,
                                                            std::string_view buildFingerprint,
                                                            const std::vector<FileDescriptor>& files) const {
  // The build's identifiers are trimmed; the file descriptors go out as given.
  FileChannelCreateRequest req{receiverUserID, strings::TrimSpace(buildUUID), strings::TrimSpace(buildFingerprint),
                               files};
  return DoVelkAPIJSON<FileChannelCreateResponse>(ctx, this, token, "POST", "/api/files/channel/create", req);
}

Result<FileChannelJoinResponse> Client::JoinFileChannel(const Context& ctx, std::string_view token,
                                                        std::string_view channelID) const {
  return DoVelkAPIJSON<FileChannelJoinResponse>(ctx, this, token, "POST", "/api/files/channel/join",
                                                FileChannelJoinRequest{std::string(channelID)});
}

Status Client::CancelFileChannel(const Context& ctx, std::string_view token, std::string_view channelID) const {
  auto r = DoVelkAPIJSON<statusOnlyResponse>(ctx, this, token, "POST", "/api/files/channel/cancel",
                                             FileChannelCancelRequest{std::string(channelID)});
  // The decoded status flag is not looked at: success means a 2xx reply that could be decoded.
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace kx::velkapi
