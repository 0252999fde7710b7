#pragma once
// The account's profile as the page edits it: names, e-mail and password,
// the Yggdrasil and the official skin (chosen files, the two built-in
// skins, a change of arm model), the avatar, the moderation bans, and the
// whole linking of a Microsoft account, sign-in included.
//
// Every method runs under a deadline of its own on a fresh background
// context, so nothing on the page cancels a running call; a chosen file is
// read before the deadline starts.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "backend/velkapi/auth/microsoft/official_skin.h"
#include "backend/velkapi/profile/profile_api.h"
#include "core/context.h"
#include "core/error.h"
#include "core/window_context.h"

namespace kx::server::profile {

namespace vp = velkapi::profile;
using velkapi::auth::microsoft::OfficialProfile;

class Service : public WindowContextHolder {
 public:
  Result<vp::ProfileResponse> GetProfile();
  Result<vp::ProfileResponse> Profile();
  Result<vp::ModerationBansResponse> GetModerationBans();
  Result<vp::PatchLoginResponse> PatchLogin(std::string login);
  Result<vp::PatchYggUsernameResponse> PatchYggUsername(std::string username);
  Result<vp::YggUsernameCheckResponse> CheckYggUsername(std::string username);
  Result<vp::YggUsernameCheckResponse> CheckYggUsernamePublic(std::string username);
  Result<vp::YggSkinInfoResponse> GetYggSkin();
  Status UploadYggSkin(std::string path, std::string model);
  Status UploadYggSkinPreset(std::string model);
  Status SetYggSkinModel(std::string model);
  Result<OfficialProfile> GetOfficialSkin();
  Result<OfficialProfile> UploadOfficialSkin(std::string path, std::string variant);
  Result<OfficialProfile> UploadOfficialSkinPreset(std::string variant);
  Result<OfficialProfile> SetOfficialSkinModel(std::string variant);
  Result<vp::AccountCodeResponse> RequestPasswordChangeCode();
  Status ChangeAccountPassword(std::string code, std::string newPassword);
  Result<vp::AccountCodeResponse> RequestEmailCode(std::string email);
  Status ConfirmEmail(std::string email, std::string code);
  Result<vp::AccountCodeResponse> RequestEmailChangeOldCode();
  Status VerifyEmailChangeOld(std::string code);
  Result<vp::LinkMicrosoftResponse> LinkMicrosoftAccount();
  Result<vp::UploadAvatarResponse> UploadAvatar(std::string path);
  // The same uploads for a picture the page holds (a dropped file, an
  // avatar cropped and scaled in the page), carried as standard base64:
  // the web view gives the page bytes, never a file's path.
  Result<vp::UploadAvatarResponse> UploadAvatarData(std::string base64);
  Status UploadYggSkinData(std::string base64, std::string model);
  Result<OfficialProfile> UploadOfficialSkinData(std::string base64, std::string variant);
};

std::unique_ptr<Service> New();

// ------------------------------------------------------------ internal

inline constexpr std::chrono::seconds kShortDeadline{20};
inline constexpr std::chrono::seconds kCallDeadline{30};
inline constexpr std::chrono::seconds kUploadDeadline{180};
inline constexpr std::chrono::seconds kLinkDeadline{960};
inline constexpr std::chrono::seconds kSkinDownloadTimeout{30};

// The built-in picture for a model: slim when the trimmed model is exactly
// "slim", classic for anything else.
std::string_view builtinSkin(std::string_view model);

// A chosen file of at most limit bytes, plus one byte to tell a longer file
// by (the upload then refuses it by its size). Only regular files: a FIFO or
// a device would block the call or never end.
Result<std::string> readChosenFile(std::string_view path, std::int64_t limit);

// The page's base64 picture: "invalid picture data" for text that is not
// standard base64, "empty picture" for no bytes; at most one byte past limit
// is kept, so the upload refuses an oversized picture by its size as it does
// a file.
Result<std::string> decodePageData(std::string_view base64, std::int64_t limit);

// GET url with only the launcher's User-Agent; at most 8 MiB of the body.
Result<std::string> downloadPNG(const Context& ctx, std::string_view url);

// The server's refusal of a link without the transport's "velkapi error:"
// prefix; a fixed text when nothing else remains.
std::string linkRefusalText(const Error& err);

std::string otherMicrosoftAccountText(std::string_view name, std::string_view email, std::string_view linkedName);

}  // namespace kx::server::profile
