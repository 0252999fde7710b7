/*
 * Finds the e-mail address of the signed-in Microsoft account and prints to standard output what
 * the identity platform returned. The address is sought in the claims of the ID token first, and
 * Microsoft Graph is asked when they give none, so the usual case costs no request.
 * MicrosoftEmailFromTokenResponse does this silently; logMicrosoftOIDCOutcome walks the same path
 * and prints each step with the reasons for a miss. A missing address is an ordinary result here
 * and not an error that would stop the sign-in.
 */
#include "backend/velkapi/auth/microsoft/microsoft_email_log.h"

#include <cstdio>

#include "backend/velkapi/auth/microsoft/authlauncher.h"
#include "core/goformat.h"
#include "core/strings.h"
#include "platform/http/client.h"
#include "platform/http/url.h"

namespace kx::velkapi::auth::microsoft {

namespace {

// Limit for one reply body: 1 << 20 is 1048576 bytes.
constexpr std::int64_t kMaxRead = std::int64_t{1} << 20;

// One line of the print: its parts, trimmed, joined by single blanks.
void printParts(std::initializer_list<std::string_view> parts) {
  std::vector<std::string> trimmed;
  // An empty part is kept, so its blank stays: "name:" with an empty value prints as "name: ".
  for (auto p : parts) trimmed.push_back(strings::TrimSpace(p));
  std::string line = strings::Join(trimmed, " ") + "\n";
  // The line goes out in one write and is flushed at once, so it shows up even when standard
  // output is a buffered file or pipe.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

bool hasAt(std::string_view s) { return strings::Contains(s, "@"); }

Result<http::Response> getJSON(const Context& ctx, const std::string& url, std::string_view bearer,
                               std::chrono::nanoseconds limit) {
  // Bounds this one request by limit on top of whatever already ends ctx. It has to stay alive
  // until Do returns, as the request is made with it.
  ScopedContext c(ctx, limit);
  http::Request req(c, "GET", url);
  req.header.Set("Accept", "application/json");
  // The discovery document is public and is asked for with an empty bearer; the header is then
  // left out altogether.
  if (!bearer.empty()) req.header.Set("Authorization", "Bearer " + std::string(bearer));
  req.max_body = kMaxRead;
  req.truncate_body = true;
  http::Client client;
  return client.Do(req);
}

}  // namespace

Result<std::string> jwtPayloadJSON(std::string_view token) {
  const std::string t = strings::TrimSpace(token);
  if (t.empty()) return Fail("empty id_token");
  auto parts = strings::Split(t, ".");
  // Two segments are enough, because the payload is the second one and the signature is not read.
  if (parts.size() < 2) return Fail("jwt: expected 3 segments");
  return base64URLDecode(parts[1]);
}

Result<idTokenProfileClaims> parseIDTokenProfile(std::string_view idToken) {
  // A blank token, a missing segment or bad base64 ends the function here with that error; the
  // next check does the same for a payload that does not parse.
  std::string payload = KX_TRY(jwtPayloadJSON(idToken));
  idTokenProfileClaims c;
  KX_CHECK(json::Unmarshal(payload, c));
  return c;
}

// Takes the first claim that holds an "@": email, then preferred_username, then upn. A sign-in
// name without "@", such as a phone number, is passed over. The last two share one source label,
// so the source does not tell which of them matched.
EmailFound emailFromProfileClaims(const idTokenProfileClaims& c) {
  if (auto e = strings::TrimSpace(c.Email); hasAt(e)) return {e, "id_token.email", ""};
  for (const auto* v : {&c.PreferredUsername, &c.Upn}) {
    if (auto e = strings::TrimSpace(*v); hasAt(e)) return {e, "id_token.preferred_username/upn", ""};
  }
  return {};
}

EmailFound emailFromIDToken(std::string_view idToken) {
  auto c = parseIDTokenProfile(idToken);
  // An unreadable token and one without an address look the same to the caller.
  // logMicrosoftOIDCOutcome parses the token itself because it prints the difference.
  if (!c) return {};
  return emailFromProfileClaims(*c);
}

// Failures come back as a reason beside an empty address, so callers need no error path. A blank
// token returns at once with no reason and no request.
EmailFound emailFromGraph(const Context& ctx, std::string_view accessToken) {
  const std::string token = strings::TrimSpace(accessToken);
  if (token.empty()) return {};
  const Options o = CurrentOptions();
  auto resp = getJSON(ctx, o.hosts.graph + "/v1.0/me?$select=mail,userPrincipalName,otherMails", token,
                      o.timings.graphRequest);
  if (!resp) return {"", "", Sprintf("graph request: %v", resp.error())};
  if (resp->status_code >= 200 && resp->status_code <= 299) {
    graphMeResponse me;
    if (!json::Unmarshal(resp->body, me)) return {"", "", "graph decode"};
    // The order is mail, then the first of otherMails, then userPrincipalName. The last is a
    // sign-in name that need not be a working mailbox, so it is the last resort.
    if (auto e = strings::TrimSpace(me.Mail); !e.empty() && hasAt(e)) return {e, "mail", ""};
    if (!me.OtherMails.empty()) {
      if (auto e = strings::TrimSpace(me.OtherMails.front()); !e.empty() && hasAt(e)) return {e, "otherMails[0]", ""};
    }
    if (auto e = strings::TrimSpace(me.UserPrincipalName); !e.empty() && hasAt(e)) return {e, "userPrincipalName", ""};
    return {"", "", "graph: пустые mail/upn"};
  }
  // On a refused request the body is read just for its error message. Its parse result is ignored,
  // since the status alone is still worth reporting.
  graphMeResponse me;
  (void)json::Unmarshal(resp->body, me);
  if (!me.Error.Message.empty()) return {"", "", Sprintf("graph http %d: %s", resp->status_code, me.Error.Message)};
  return {"", "", Sprintf("graph http %d", resp->status_code)};
}

std::string MicrosoftEmailFromTokenResponse(const Context& ctx, const msTokenResponse* tok) {
  if (!tok) return "";
  // Graph is asked only when this gives nothing, which spares a network round trip.
  if (auto e = emailFromIDToken(tok->IDToken); !e.email.empty()) return strings::TrimSpace(e.email);
  return strings::TrimSpace(emailFromGraph(ctx, tok->AccessToken).email);
}

Result<std::string> fetchOIDCDiscoveryUserinfoEndpoint(const Context& ctx) {
  const Options o = CurrentOptions();
  // The tenant becomes one path segment, so it is escaped in case it holds characters such as "/".
  const std::string url =
      o.hosts.login + "/" + http::PathEscape(o.tenant) + "/v2.0/.well-known/openid-configuration";
  auto resp = KX_TRY(getJSON(ctx, url, "", o.timings.discoveryRequest));
  if (resp.status_code < 200 || resp.status_code > 299)
    return Fail(Sprintf("%s http %d: %s", url, resp.status_code, strings::TrimSpace(resp.body)));
  // Maps the single member needed from the much larger discovery document.
  struct meta {
    std::string userinfo;
    static constexpr auto json_fields() {
      using namespace kx::json;
      return fields(field("userinfo_endpoint", &meta::userinfo));
    }
  } m;
  KX_CHECK(json::Unmarshal(resp.body, m));
  return strings::TrimSpace(m.userinfo);
}

void logMicrosoftOIDCOutcome(const Context& ctx, const msTokenResponse* tok) {
  if (!tok) {
    printParts({"[microsoft oidc] нет ответа token"});
    return;
  }
  // The outcome is only printed; a failed discovery does not stop the steps below, which do not
  // use the endpoint.
  if (auto ep = fetchOIDCDiscoveryUserinfoEndpoint(ctx); !ep) {
    printParts({"[microsoft oidc discovery] не прочитать metadata:", ep.error().message()});
  } else {
    printParts({"[microsoft oidc discovery] userinfo_endpoint:", *ep});
    printParts({"[microsoft oidc] HTTP UserInfo не запрашиваем: для этого токена надёжно id_token (см. ниже)."});
  }
  auto claims = parseIDTokenProfile(tok->IDToken);
  if (!claims) {
    printParts({"[microsoft oidc id_token] нет или не разобрать:", claims.error().message()});
  } else {
    const auto& c = *claims;
    printParts({"[microsoft oidc id_token] sub:", c.Sub});
    printParts({"[microsoft oidc id_token] name:", c.Name});
    if (!strings::TrimSpace(c.GivenName).empty() || !strings::TrimSpace(c.FamilyName).empty())
      printParts({"[microsoft oidc id_token] given_name:", c.GivenName, "| family_name:", c.FamilyName});
    if (!strings::TrimSpace(c.PreferredUsername).empty())
      printParts({"[microsoft oidc id_token] preferred_username:", c.PreferredUsername});
    if (!strings::TrimSpace(c.Email).empty()) printParts({"[microsoft oidc id_token] email:", c.Email});
    if (std::string pic = strings::TrimSpace(c.Picture); !pic.empty()) {
      // Keeps the line short: a 200-byte link is cut to 120 bytes and gets an ellipsis.
      if (pic.size() > 120) {
        pic.resize(120);
        pic += "…";
      }
      printParts({"[microsoft oidc id_token] picture:", pic});
    }
  }
  // Returns before Graph is asked when the claims already hold an address.
  if (claims) {
    if (auto e = emailFromProfileClaims(*claims); !e.email.empty()) {
      printParts({"[microsoft email] дали почту:", e.email, "| источник:", e.source});
      return;
    }
  }
  // Collects why each source gave nothing; the list is printed only if Graph fails to give an
  // address as well.
  std::vector<std::string> reasons;
  reasons.push_back(strings::TrimSpace(tok->IDToken).empty() ? "id_token отсутствует (нужен scope openid)"
                                                             : "в id_token нет email/UPN с @");
  if (claims && claims->Email.empty() && !hasAt(claims->PreferredUsername))
    reasons.push_back("в id_token нет email и preferred_username с @");
  auto g = emailFromGraph(ctx, tok->AccessToken);
  if (!g.email.empty()) {
    printParts({"[microsoft email] дали почту:", g.email, "| источник: Microsoft Graph |", g.source});
    return;
  }
  // Empty when the access token was blank, as emailFromGraph then returns without a reason.
  if (!g.reason.empty()) reasons.push_back(g.reason);
  printParts({"[microsoft email] почту не дали |", strings::Join(reasons, " | ")});
}

}  // namespace kx::velkapi::auth::microsoft
