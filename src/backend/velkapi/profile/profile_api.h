#pragma once
// The account's profile on the maker's API server as the launcher reads and
// changes it: password and e-mail with codes the server mails, the Microsoft
// link, the account and game names, the Yggdrasil skin, the launcher avatar
// and the moderation bans. Each call is a thin layer over the generic
// transport (transport_export.h); every change that succeeds drops the
// cached profile so its next reader sees the change.
//
//   auto r = profile::PatchLogin(ctx, " new-login ");
//   if (auto [blocked, why] = bans.ReviewBlocked(); blocked) ...
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/velkapi/profile.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace kx::velkapi::profile {

// A game profile as the server describes it, kept as decoded.
using ProfileGameProfile = std::map<std::string, json::Value>;

struct ProfileUser {
  std::uint64_t id = 0;
  std::string login;
  std::string avatar;
  std::int64_t public_id = 0;
  bool has_license = false;
  std::string email;
  bool email_confirmed = false;
  std::string reg_type;
  // The server spells the key with one "f".
  std::string oficial_uuid;
  std::string balance;
  std::map<std::string, std::string> balances;
  ProfileGameProfile official;
  ProfileGameProfile unofficial;
  std::vector<std::int64_t> friends;
  std::int64_t max_friends = 0;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = ProfileUser;
    return fields(field("id", &R::id), field("login", &R::login), field("avatar", &R::avatar),
                  field("public_id", &R::public_id), field("has_license", &R::has_license),
                  field("email", &R::email), field("email_confirmed", &R::email_confirmed),
                  field("reg_type", &R::reg_type), field("oficial_uuid", &R::oficial_uuid),
                  field("balance", &R::balance), field("balances", &R::balances), field("official", &R::official),
                  field("unofficial", &R::unofficial), field("friends", &R::friends),
                  field("max_friends", &R::max_friends));
  }
};

struct ProfileResponse {
  bool status = false;
  ProfileUser user;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("status", &ProfileResponse::status), field("user", &ProfileResponse::user));
  }
};

struct SimpleStatusResponse {
  bool status = false;
  std::string message;
  std::string error;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = SimpleStatusResponse;
    return fields(field("status", &R::status), field("message", &R::message, omitempty),
                  field("error", &R::error, omitempty));
  }
};

struct AccountCodeResponse {
  bool status = false;
  std::string email;
  std::string message;
  std::string error;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = AccountCodeResponse;
    return fields(field("status", &R::status), field("email", &R::email), field("message", &R::message, omitempty),
                  field("error", &R::error, omitempty));
  }
};

struct PatchLoginResponse {
  bool status = false;
  std::string login;
  std::string message;
  std::string error;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = PatchLoginResponse;
    return fields(field("status", &R::status), field("login", &R::login), field("message", &R::message, omitempty),
                  field("error", &R::error, omitempty));
  }
};

struct PatchYggUsernameResponse {
  bool status = false;
  std::string username;
  std::string message;
  std::string error;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = PatchYggUsernameResponse;
    return fields(field("status", &R::status), field("username", &R::username),
                  field("message", &R::message, omitempty), field("error", &R::error, omitempty));
  }
};

struct YggUsernameCheckResponse {
  bool status = false;
  bool valid = false;
  bool available = false;
  std::string username;
  // A short code the page has its own texts for: "taken", "too_long",
  // "invalid_character", "digits_only", "empty".
  std::string reason;
  std::string message;
  std::string error;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = YggUsernameCheckResponse;
    return fields(field("status", &R::status), field("valid", &R::valid), field("available", &R::available),
                  field("username", &R::username, omitempty), field("reason", &R::reason, omitempty),
                  field("message", &R::message, omitempty), field("error", &R::error, omitempty));
  }
};

struct YggSkinInfoResponse {
  bool status = false;
  std::string uuid;
  std::string username;
  std::string skin_hash;
  std::string model;
  std::string skin_url;
  std::string message;
  std::string error;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = YggSkinInfoResponse;
    return fields(field("status", &R::status), field("uuid", &R::uuid, omitempty),
                  field("username", &R::username, omitempty), field("skin_hash", &R::skin_hash, omitempty),
                  field("model", &R::model, omitempty), field("skin_url", &R::skin_url, omitempty),
                  field("message", &R::message, omitempty), field("error", &R::error, omitempty));
  }
};

struct UploadAvatarResponse {
  bool status = false;
  std::string avatar;
  std::string message;
  std::string error;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = UploadAvatarResponse;
    return fields(field("status", &R::status), field("avatar", &R::avatar, omitempty),
                  field("message", &R::message, omitempty), field("error", &R::error, omitempty));
  }
};

struct LinkMicrosoftResponse {
  bool status = false;
  std::string official_uuid;
  std::string official_username;
  std::string message;
  std::string error;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = LinkMicrosoftResponse;
    return fields(field("status", &R::status), field("official_uuid", &R::official_uuid),
                  field("official_username", &R::official_username), field("message", &R::message, omitempty),
                  field("error", &R::error, omitempty));
  }
};

struct ModerationBanItem {
  std::string ban_type;
  std::string reason;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = ModerationBanItem;
    return fields(field("ban_type", &R::ban_type, omitempty), field("reason", &R::reason, omitempty),
                  field("created_at", &R::created_at, omitempty), field("updated_at", &R::updated_at, omitempty));
  }
};

struct ModerationBanState {
  bool active = false;
  std::string reason;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("active", &ModerationBanState::active),
                  field("reason", &ModerationBanState::reason, omitempty));
  }
};

struct ModerationBansMap {
  ModerationBanState review;
  ModerationBanState modpack_publish;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("review", &ModerationBansMap::review),
                  field("modpack_publish", &ModerationBansMap::modpack_publish));
  }
};

struct ModerationBansResponse {
  bool status = false;
  std::vector<ModerationBanItem> items;
  ModerationBansMap bans;

  // (blocked, the text to refuse with). The reply's status and the items'
  // dates are not consulted.
  std::pair<bool, std::string> ReviewBlocked() const;
  std::pair<bool, std::string> ModpackPublishBlocked() const;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = ModerationBansResponse;
    return fields(field("status", &R::status), field("items", &R::items, omitempty), field("bans", &R::bans));
  }

 private:
  std::pair<bool, std::string> banBlocked(std::string_view kind, std::string_view defaultText) const;
};

// ---------------------------------------------------------------- requests

struct changePasswordRequest {
  std::string code;
  std::string password;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("code", &changePasswordRequest::code), field("password", &changePasswordRequest::password));
  }
};
struct emailCodeRequest {
  std::string email;
  std::string code;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("email", &emailCodeRequest::email), field("code", &emailCodeRequest::code, omitempty));
  }
};
struct oldCodeRequest {
  std::string code;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("code", &oldCodeRequest::code));
  }
};
struct linkMicrosoftRequest {
  std::string mskey;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("mskey", &linkMicrosoftRequest::mskey));
  }
};
struct PatchLoginRequest {
  std::string login;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("login", &PatchLoginRequest::login));
  }
};
struct PatchYggUsernameRequest {
  std::string username;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("username", &PatchYggUsernameRequest::username));
  }
};

// ---------------------------------------------------------------- account (e-mail, password, Microsoft link)

// The new password goes as typed; the code is trimmed.
Result<SimpleStatusResponse> ChangePassword(const Context& ctx, std::string_view code, std::string_view password);
Result<AccountCodeResponse> RequestEmailCode(const Context& ctx, std::string_view email);
Result<SimpleStatusResponse> VerifyEmailChangeOld(const Context& ctx, std::string_view code);
Result<SimpleStatusResponse> ConfirmEmail(const Context& ctx, std::string_view email, std::string_view code);
// mskey: the Minecraft services access token of the signed-in Microsoft
// account.
Result<LinkMicrosoftResponse> LinkMicrosoftAccount(const Context& ctx, std::string_view mskey);

// ---------------------------------------------------------------- edit (names, skin read)

Result<PatchLoginResponse> PatchLogin(const Context& ctx, std::string_view login);
Result<PatchYggUsernameResponse> PatchYggUsername(const Context& ctx, std::string_view username);
// Lengths and characters are the server's to judge; an empty name is sent
// too.
Result<YggUsernameCheckResponse> CheckYggUsername(const Context& ctx, std::string_view username);
// Needs no account: no bearer, one try.
Result<YggUsernameCheckResponse> CheckYggUsernamePublic(const Context& ctx, std::string_view username);
// Its own request: only Accept and Authorization, one refresh after 401 or
// 403, statuses read as the server means them (404: no Yggdrasil profile).
Result<YggSkinInfoResponse> GetYggSkinInfo(const Context& ctx);

// ---------------------------------------------------------------- upload (skin, avatar)

inline constexpr std::int64_t kMaxAvatarBytes = std::int64_t{5} << 20;

struct MultipartForm {
  std::string contentType;
  std::string body;
};

// model: "" for the classic arms, "slim" for the slim ones; the server
// judges any other text.
Status UploadYggSkin(const Context& ctx, std::string_view model, std::string_view data);
// JPEG or PNG of at most 5 MiB; the reply names the new avatar's address.
Result<UploadAvatarResponse> UploadLauncherAvatar(const Context& ctx, std::string_view data);

// "model" (only when not blank) before "file" named skin.png.
Result<MultipartForm> buildSkinMultipart(std::string_view model, std::string_view data);
// One "file" part named avatar.<ext>.
Result<MultipartForm> buildAvatarMultipart(std::string_view filename, std::string_view data);

// ---------------------------------------------------------------- paths

inline constexpr std::string_view kProfilePath = "/api/profile";
inline constexpr std::string_view kModerationBansPath = "/api/profile/moderation-bans";
inline constexpr std::string_view kPasswordCodePath = "/api/profile/password/request-code";
inline constexpr std::string_view kEmailOldCodePath = "/api/profile/email/change/request-old-code";
inline constexpr std::string_view kYggSkinPath = "/api/profile/ygg/skin";

// A change the server accepted makes every cached profile stale; a failed
// one leaves the cache alone.
template <class Reply>
Result<Reply> dropProfileCacheOnSuccess(Result<Reply> r) {
  if (r) ClearProfileCache();
  return r;
}

}  // namespace kx::velkapi::profile
