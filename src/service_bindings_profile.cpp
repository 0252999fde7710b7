#include "service_bindings.h"

#include "backend/server/profile/service.h"

namespace kx::launcher {

void bindProfile(webview::Bindings& b, server::profile::Service* s) {
  using S = server::profile::Service;
  b.Bind("profile", "Service", "GetProfile", &S::GetProfile, s);
  b.Bind("profile", "Service", "Profile", &S::Profile, s);
  b.Bind("profile", "Service", "GetModerationBans", &S::GetModerationBans, s);
  b.Bind("profile", "Service", "PatchLogin", &S::PatchLogin, s);
  b.Bind("profile", "Service", "PatchYggUsername", &S::PatchYggUsername, s);
  b.Bind("profile", "Service", "CheckYggUsername", &S::CheckYggUsername, s);
  b.Bind("profile", "Service", "CheckYggUsernamePublic", &S::CheckYggUsernamePublic, s);
  b.Bind("profile", "Service", "GetYggSkin", &S::GetYggSkin, s);
  b.Bind("profile", "Service", "UploadYggSkin", &S::UploadYggSkin, s);
  b.Bind("profile", "Service", "UploadYggSkinPreset", &S::UploadYggSkinPreset, s);
  b.Bind("profile", "Service", "SetYggSkinModel", &S::SetYggSkinModel, s);
  b.Bind("profile", "Service", "GetOfficialSkin", &S::GetOfficialSkin, s);
  b.Bind("profile", "Service", "UploadOfficialSkin", &S::UploadOfficialSkin, s);
  b.Bind("profile", "Service", "UploadOfficialSkinPreset", &S::UploadOfficialSkinPreset, s);
  b.Bind("profile", "Service", "SetOfficialSkinModel", &S::SetOfficialSkinModel, s);
  b.Bind("profile", "Service", "RequestPasswordChangeCode", &S::RequestPasswordChangeCode, s);
  b.Bind("profile", "Service", "ChangeAccountPassword", &S::ChangeAccountPassword, s);
  b.Bind("profile", "Service", "RequestEmailCode", &S::RequestEmailCode, s);
  b.Bind("profile", "Service", "ConfirmEmail", &S::ConfirmEmail, s);
  b.Bind("profile", "Service", "RequestEmailChangeOldCode", &S::RequestEmailChangeOldCode, s);
  b.Bind("profile", "Service", "VerifyEmailChangeOld", &S::VerifyEmailChangeOld, s);
  b.Bind("profile", "Service", "LinkMicrosoftAccount", &S::LinkMicrosoftAccount, s);
  b.Bind("profile", "Service", "UploadAvatar", &S::UploadAvatar, s);
  b.Bind("profile", "Service", "UploadAvatarData", &S::UploadAvatarData, s);
  b.Bind("profile", "Service", "UploadYggSkinData", &S::UploadYggSkinData, s);
  b.Bind("profile", "Service", "UploadOfficialSkinData", &S::UploadOfficialSkinData, s);
}

}  // namespace kx::launcher
