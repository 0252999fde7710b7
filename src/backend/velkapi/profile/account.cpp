// The account calls that need codes from the server's mails (password and
// e-mail changes) and the link of a Microsoft account.
#include "backend/velkapi/profile/profile_api.h"
#include "backend/velkapi/profile/transport_export.h"
#include "core/strings.h"

namespace kx::velkapi::profile {

// The code is trimmed because it is usually pasted, but the password goes out exactly as given:
// blanks at its ends are part of it.
Result<SimpleStatusResponse> ChangePassword(const Context& ctx, std::string_view code, std::string_view password) {
  changePasswordRequest req{strings::TrimSpace(code), std::string(password)};
  return dropProfileCacheOnSuccess(DoJSON<SimpleStatusResponse>(ctx, "POST", "/api/profile/password", req));
}

// Shares its request type with ConfirmEmail; the code is left empty because none exists yet.
Result<AccountCodeResponse> RequestEmailCode(const Context& ctx, std::string_view email) {
  emailCodeRequest req{strings::TrimSpace(email), ""};
  return DoJSON<AccountCodeResponse>(ctx, "POST", "/api/profile/email/request-code", req);
}

// Handles only the code for the old address. Unlike the calls around it that alter the account,
// its result does not pass through dropProfileCacheOnSuccess.
Result<SimpleStatusResponse> VerifyEmailChangeOld(const Context& ctx, std::string_view code) {
  oldCodeRequest req{strings::TrimSpace(code)};
  return DoJSON<SimpleStatusResponse>(ctx, "POST", "/api/profile/email/change/verify-old", req);
}

// Trims the address just as RequestEmailCode does, so both steps name the same one.
Result<SimpleStatusResponse> ConfirmEmail(const Context& ctx, std::string_view email, std::string_view code) {
  emailCodeRequest req{strings::TrimSpace(email), strings::TrimSpace(code)};
  return dropProfileCacheOnSuccess(DoJSON<SimpleStatusResponse>(ctx, "POST", "/api/profile/email", req));
}

Result<LinkMicrosoftResponse> LinkMicrosoftAccount(const Context& ctx, std::string_view mskey) {
  linkMicrosoftRequest req{strings::TrimSpace(mskey)};
  return dropProfileCacheOnSuccess(DoJSON<LinkMicrosoftResponse>(ctx, "POST", "/api/profile/link/microsoft", req));
}

}  // namespace kx::velkapi::profile
