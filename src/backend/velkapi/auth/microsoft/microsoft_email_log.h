#pragma once
// The e-mail address of the Microsoft account, read from the ID token or
// asked of Microsoft Graph, and the diagnostic print of what the identity
// platform gave. The ID token's signature is not checked: it comes only
// from the token endpoint's TLS reply and serves only the address and the
// print.
#include <string>
#include <string_view>

#include "backend/velkapi/auth/microsoft/mojang.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace kx::velkapi::auth::microsoft {

struct idTokenProfileClaims {
  std::string Sub, Name, GivenName, FamilyName, PreferredUsername, Picture, Email, Upn;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = idTokenProfileClaims;
    return fields(field("sub", &R::Sub), field("name", &R::Name), field("given_name", &R::GivenName),
                  field("family_name", &R::FamilyName), field("preferred_username", &R::PreferredUsername),
                  field("picture", &R::Picture), field("email", &R::Email), field("upn", &R::Upn));
  }
};

struct graphErr {
  std::string Code, Message;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("code", &graphErr::Code), field("message", &graphErr::Message));
  }
};

struct graphMeResponse {
  std::string Mail;
  std::string UserPrincipalName;
  std::vector<std::string> OtherMails;
  graphErr Error;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = graphMeResponse;
    return fields(field("mail", &R::Mail), field("userPrincipalName", &R::UserPrincipalName),
                  field("otherMails", &R::OtherMails), field("error", &R::Error));
  }
};

// An address and where it came from; both empty when none was found, and
// then reason may say why.
struct EmailFound {
  std::string email;
  std::string source;
  std::string reason;
};

std::string MicrosoftEmailFromTokenResponse(const Context& ctx, const msTokenResponse* tok);
void logMicrosoftOIDCOutcome(const Context& ctx, const msTokenResponse* tok);

Result<std::string> fetchOIDCDiscoveryUserinfoEndpoint(const Context& ctx);
Result<idTokenProfileClaims> parseIDTokenProfile(std::string_view idToken);
Result<std::string> jwtPayloadJSON(std::string_view token);
EmailFound emailFromProfileClaims(const idTokenProfileClaims& c);
EmailFound emailFromIDToken(std::string_view idToken);
EmailFound emailFromGraph(const Context& ctx, std::string_view accessToken);

}  // namespace kx::velkapi::auth::microsoft
