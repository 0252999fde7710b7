#pragma once
// The generic transport's building blocks, shared by the JSON calls, the
// multipart uploads and the byte downloads. Callers outside this package
// use transport_export.h.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/velkapi/auth/session.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"

namespace kx::velkapi::profile {

// Limits of the transport. The process uses the defaults; tests shrink the
// time-outs and put their own clock under the pauses between tries.
struct Timings {
  std::chrono::nanoseconds tryTimeout = std::chrono::seconds(25);
  std::chrono::nanoseconds uploadTimeout = std::chrono::seconds(120);
  std::chrono::nanoseconds downloadTimeout = std::chrono::seconds(180);
  // Pause before try n + 1 is n times this.
  std::chrono::nanoseconds retryStep = std::chrono::milliseconds(600);
  // Time of the pauses and of the zone offset; nullptr: SystemClock().
  const Clock* clock = nullptr;
};
Timings CurrentTimings();
// Installs t and returns the previous timings.
Timings SetTimings(Timings t);

inline constexpr std::int64_t kMaxReplyBytes = std::int64_t{4} << 20;
inline constexpr std::int64_t kDefaultDownloadCap = std::int64_t{64} << 20;

// The selected API endpoint, trimmed, every trailing "/" removed.
Result<std::string> velkAPIBaseURL();
// Trimmed; "" becomes "/"; a leading "/" added when missing.
std::string normalizePath(std::string_view path);

struct BearerSession {
  auth::Session session;
  std::string token;
};
// The session and its bearer: the launcher access token, else the launcher
// token, else the access token.
Result<BearerSession> loadBearerSession();

// The launcher token that replaces the bearer *session gave, through the
// process's one renewal (auth::microsoft::RenewLauncherToken); *session
// takes it on success and is untouched on failure.
Result<std::string> refreshLauncherToken(auth::Session* session, std::string_view base);

// The server's refusal inside a successful reply: the text to report
// ("unknown error" when it gives none), or nothing when the reply is no
// refusal.
std::optional<std::string> velkAPIStatusFalse(std::string_view raw);

// Decodes a 2xx reply into the caller's shape.
using ReplyDecoder = std::function<Status(std::string_view raw)>;

// The whole JSON call: tries, one refresh, envelope. body is absent for no
// body.
Status doVelkAPIJSON(const Context& ctx, std::string_view method, std::string_view path,
                     const std::optional<std::string>& body, const ReplyDecoder& decode);
// A GET without a token: one try, no refresh, then the envelope.
Status doPublicGET(const Context& ctx, std::string_view path, const ReplyDecoder& decode);

// Multipart uploads answered in the two profile reply shapes.
struct SimpleStatusResult {
  bool status = false;
  std::string message;
  std::string error;
};
struct UploadAvatarResult {
  bool status = false;
  std::string avatar;
  std::string message;
  std::string error;
};
Result<SimpleStatusResult> doMultipartWithRefresh(const Context& ctx, std::string_view path,
                                                  std::string_view contentType, std::string_view body);
Result<UploadAvatarResult> doMultipartAvatarWithRefresh(const Context& ctx, std::string_view path,
                                                        std::string_view contentType, std::string_view body);
// The generic upload; decode gets the reply of a successful try.
Status doMultipartJSON(const Context& ctx, std::string_view path, std::string_view contentType,
                       std::string_view body, const ReplyDecoder& decode);

}  // namespace kx::velkapi::profile
