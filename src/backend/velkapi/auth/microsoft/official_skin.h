#pragma once
// The official Minecraft profile of the signed-in Microsoft account: its
// skins and capes, and a new skin uploaded to it. Both calls use the stored
// official session and renew it once when the Minecraft services reject
// its token.
//
//   auto p = microsoft::UploadOfficialSkin(ctx, "slim", png);
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/velkapi/auth/microsoft/mojang.h"
#include "core/context.h"
#include "core/error.h"

namespace kx::velkapi::auth::microsoft {

// The exported form of the chain's records: the same fields and keys.
using OfficialProfile = mcProfile;
using OfficialSkin = mcSkin;
using OfficialCape = mcCape;

inline constexpr std::int64_t kMaxSkinBytes = std::int64_t{8} << 20;

// The checks every skin upload makes before sending anything: not empty,
// at most 8 MiB, beginning with the PNG signature. The picture itself is
// the server's to judge.
kx::Status checkSkinPNG(std::string_view data);
bool hasPNGSignature(std::string_view data);

// variant: "slim" (any case, blanks around) for the slim arms; anything
// else is sent as "classic".
Result<OfficialProfile> UploadOfficialSkin(const Context& ctx, std::string_view variant, std::string_view png);
// The stored profile (body empty) or a skin upload (a form body), renewing
// the official session once after 401 or 403.
Result<OfficialProfile> doOfficialProfileRequest(const Context& ctx, std::string_view body,
                                                 std::string_view contentType);

// ------------------------------------------------------------ internal

inline constexpr std::chrono::seconds kOfficialRequestTimeout{60};
inline constexpr std::int64_t kOfficialReplyLimit = std::int64_t{4} << 20;

// One request; *status is the reply's status, 0 without a reply.
Result<OfficialProfile> officialProfileRequestOnce(const Context& ctx, std::string_view mcToken, std::string_view body,
                                                   std::string_view contentType, int* status);

struct SkinForm {
  std::string contentType;
  std::string body;
};
// A form with a random boundary: the text field (left out when value is
// empty), then the file "file" named skin.png.
Result<SkinForm> buildSkinForm(std::string_view field, std::string_view value, std::string_view png);
// "variant" of "slim" or "classic", then the file.
Result<SkinForm> buildOfficialSkinMultipart(std::string_view variant, std::string_view png);

}  // namespace kx::velkapi::auth::microsoft
