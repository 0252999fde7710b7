// The browser sign-in end to end against loopback fakes: PKCE, the
// loopback page and its callback, the code exchange, the chain and what
// the sign-in stores, traces and prints.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "backend/velkapi/auth/microsoft/microsoft_email_log.h"
#include "ms_fixture.h"
#include "support/tempdir.h"
#include "platform/net/tcp.h"

namespace kx::testing {
namespace {

using namespace std::chrono_literals;

// Base64 turns 3 bytes into 4 characters, so 24 random bytes give 32 and 48 give 64, with no
// padding. The challenge encodes a 32-byte SHA-256 digest, which is 43 characters once the padding
// is dropped.
TEST(PKCE, ChallengeAndRandomTexts) {
  // RFC 7636, appendix B.
  EXPECT_EQ(ms::pkceChallengeS256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  const std::regex b64url("^[A-Za-z0-9_-]+$");
  auto state = ms::randB64URL(24), verifier = ms::randB64URL(48), again = ms::randB64URL(48);
  ASSERT_TRUE(state && verifier && again);
  EXPECT_EQ(state->size(), 32u);
  EXPECT_EQ(verifier->size(), 64u);
  EXPECT_TRUE(std::regex_match(*state, b64url)) << *state;
  EXPECT_TRUE(std::regex_match(*verifier, b64url)) << *verifier;
  // Two draws of 48 random bytes do not come out equal in practice, so a match would point to a
  // generator that repeats itself.
  EXPECT_NE(*verifier, *again);
  EXPECT_EQ(ms::pkceChallengeS256(*verifier).size(), 43u);
}

TEST(PKCE, AuthorizeURLHasSortedQuery) {
  // Options are shared by the process. SetOptions returns the former ones, which are put back at
  // the end so that other tests are not affected.
  ms::Options saved = ms::SetOptions(ms::DefaultOptions());
  EXPECT_EQ(ms::buildMicrosoftAuthorizeURL("consumers", "app-id", "http://localhost:18080/auth",
                                           "openid profile email offline_access XboxLive.signin", "st", "ch"),
            "https://login.microsoftonline.com/consumers/oauth2/v2.0/authorize?client_id=app-id&code_challenge=ch"
            "&code_challenge_method=S256&prompt=select_account&redirect_uri=http%3A%2F%2Flocalhost%3A18080%2Fauth"
            "&response_mode=query&response_type=code&scope=openid+profile+email+offline_access+XboxLive.signin"
            "&state=st");
  ms::SetOptions(saved);
}

// An identifier of blanks counts as missing. The explicit check and the sign-in itself must give
// the same message, so a caller that skips the check is still stopped.
TEST(PKCE, BuildWithoutApplicationIdRefusesEverySignIn) {
  ms::Options saved = ms::SetOptions(ms::DefaultOptions());
  ms::Options blank = ms::DefaultOptions();
  blank.clientID = "  ";
  ms::SetOptions(blank);
  auto st = ms::RequireConfigForLogin();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "microsoft constants are empty");
  auto s = ms::LoginMicrosoftPKCE(Context::Background());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "microsoft constants are empty");
  ms::SetOptions(saved);
}

// Follows one sign-in from the browser page to the stored record and compares it with what the
// fakes saw. The same run is then checked for its progress state, trace, log and printed lines,
// and for secrets in the last three.
TEST_F(MicrosoftSignInTest, FullSignInStoresTheOfficialHalfAndThenTheMakersTokens) {
  Follow();
  LogCapture logs;
  StdoutCapture out(tmp / "stdout.txt");
  auto r = ms::LoginMojangAndVelkAPI(Context::Background(), maker.url());
  // Capture ends before the first check, because GoogleTest prints its failures to standard output
  // and they would land in the captured file.
  out.Stop();

  ASSERT_FALSE(r.err) << r.err->message() << "\n" << world.Seen(&MicrosoftWorld::tokenError);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "velkapi ok (used mc_access_token)");
  EXPECT_EQ(world.Seen(&MicrosoftWorld::tokenError), "");
  EXPECT_EQ(world.Seen(&MicrosoftWorld::tokenRedirect), "http://localhost:" + std::to_string(port) + "/auth");
  // The maker's server must be given the Minecraft access token obtained at the end of the chain.
  EXPECT_EQ(world.Seen(&MicrosoftWorld::mskeySeen), world.mcAccess);

  auto stored = ms::LoadSession();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->MicrosoftTenant, "consumers");
  EXPECT_EQ(stored->MicrosoftRefreshToken, world.msRefresh);
  EXPECT_EQ(stored->MicrosoftEmail, "player@example.com");
  EXPECT_EQ(stored->McAccessToken, world.mcAccess);
  EXPECT_TRUE(stored->HasJavaEdition);
  EXPECT_EQ(stored->UUID, world.uuid);
  EXPECT_EQ(stored->Username, world.name);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(WallClock::now().time_since_epoch()).count();
  // The expiry is stored as a point in time, a day (86400 s) after the sign-in. now is read a
  // little later than the value was computed, so a margin of 600 s is allowed.
  EXPECT_NEAR(static_cast<double>(stored->McExpiresAt), static_cast<double>(now + 86400), 600);
  EXPECT_EQ(stored->AccessToken, world.makerAccess);
  EXPECT_EQ(stored->LauncherToken, world.makerLauncher);
  EXPECT_EQ(stored->RefreshToken, world.makerRefresh);

  auto p = ms::getLoginProgress();
  EXPECT_EQ(p.State, "ok");
  EXPECT_EQ(p.Username, world.name);
  // The page keeps answering after the sign-in, with the final state.
  auto status = Page("/auth/status");
  EXPECT_EQ(status.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(status.header.Get("Cache-Control"), "no-store");
  // The comparison stops at "at", whose value is the time and differs from run to run; the end of
  // the body is checked separately.
  EXPECT_TRUE(status.body.starts_with(R"({"state":"ok","username":")" + world.name + R"(","at":)")) << status.body;
  EXPECT_TRUE(status.body.ends_with("}\n"));

  const std::string trace = TraceText();
  // The pattern starts with a blank and ends with the line break: the rest of the line is pinned,
  // while what precedes the event name is left open.
  EXPECT_NE(trace.find(" pkce_start redirect=http://localhost:" + std::to_string(port) + "/auth\n"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find(" mc_profile_ok username=" + world.name + " entitlement=true\n"), std::string::npos);
  EXPECT_NE(trace.find(" login_ok username=" + world.name + "\n"), std::string::npos);
  // The event is in the ordinary log too, there with a prefix in front of its name.
  EXPECT_NE(logs.Text().find("[msauth] pkce_start redirect="), std::string::npos) << logs.Text();

  const std::string printed = out.Text();
  EXPECT_NE(printed.find("[microsoft oidc discovery] userinfo_endpoint: https://graph.microsoft.com/oidc/userinfo\n"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("[microsoft oidc id_token] sub: sub-1\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("[microsoft email] дали почту: player@example.com | источник: id_token.email\n"),
            std::string::npos)
      << printed;

  // The three places a person might copy from when reporting a problem are checked for the tokens
  // of this run.
  ExpectNoSecrets(trace, "the trace");
  ExpectNoSecrets(logs.Text(), "the log");
  ExpectNoSecrets(printed, "standard output");
}

// The candidates are tried in order: a blank, a text that is no URL, a port in use and a free one.
// The first three are passed over without ending the sign-in.
TEST_F(MicrosoftSignInTest, TakenFirstPortMovesBothRedirectsToTheNext) {
  // Port 0 lets the system pick a free port. The listener stays open until the test ends, which
  // keeps that port occupied for the second attempt as well.
  auto taken = net::ListenTCP("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(taken);
  const std::string takenPort = std::string((*taken)->Addr().substr((*taken)->Addr().rfind(':') + 1));
  SetOption([&](ms::Options& o) {
    o.redirectCandidates = {"  ", "::not a url", "http://localhost:" + takenPort + "/auth",
                            "http://localhost:" + std::to_string(port) + "/auth"};
  });
  Follow();
  auto s = ms::LoginMicrosoftPKCE(Context::Background());
  ASSERT_TRUE(s) << s.error().message();
  const std::string want = "http://localhost:" + std::to_string(port) + "/auth";
  // OAuth requires the redirect address in the code exchange to match the one from the authorize
  // request. Moving to another port must therefore change both.
  EXPECT_EQ(world.Seen(&MicrosoftWorld::authorizeRedirect), want);
  EXPECT_EQ(world.Seen(&MicrosoftWorld::tokenRedirect), want);

  // No candidate listens.
  SetOption([&](ms::Options& o) { o.redirectCandidates = {"http://localhost:" + takenPort + "/auth"}; });
  auto none = ms::LoginMicrosoftPKCE(Context::Background());
  ASSERT_FALSE(none);
  // With no candidate left, the message lists the addresses tried; an empty list gets a message of
  // its own below.
  EXPECT_EQ(none.error().message(), "no free port for redirect (tried: http://localhost:" + takenPort + "/auth)");
  SetOption([&](ms::Options& o) { o.redirectCandidates = {}; });
  none = ms::LoginMicrosoftPKCE(Context::Background());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no redirect candidates");
}

TEST_F(MicrosoftSignInTest, ListensOnTheLoopbackAddressOnly) {
  auto [signIn, cancel] = WithCancel(Context::Background());
  // The sign-in blocks until it is finished or cancelled, so it runs on a second thread while this
  // one probes the port.
  auto fut = std::async(std::launch::async, [c = signIn] { return ms::LoginMicrosoftPKCE(c); });
  OpenedURL();
  auto server = ms::rememberedLoginServer();
  ASSERT_TRUE(server);
  // Every other address of the machine is refused: another loopback
  // address (which a socket on all interfaces would take), IPv6 loopback
  // and the machine's own addresses.
  for (const std::string a : {"127.0.0.2", "[::1]"}) {
    ScopedContext ctx(Context::Background(), 5s);
    EXPECT_FALSE(net::Dial(ctx, "tcp", a + ":" + std::to_string(port))) << a;
  }
  // The "|| true" lets the command succeed where hostname has no such option; the list is then
  // empty and the loop does nothing.
  std::string addrs = RunShell("hostname -I || true");
  for (const auto& a : strings::Fields(addrs)) {
    // IPv6 addresses are skipped: joined to a port without brackets they would not form a valid
    // address.
    if (a.find(':') != std::string::npos) continue;
    ScopedContext ctx(Context::Background(), 5s);
    EXPECT_FALSE(net::Dial(ctx, "tcp", a + ":" + std::to_string(port))) << a;
  }
  ScopedContext ctx(Context::Background(), 5s);
  EXPECT_TRUE(net::Dial(ctx, "tcp", "127.0.0.1:" + std::to_string(port)));
  // Cancelling lets the blocked sign-in return; without it the get below would sit through the
  // whole login wait.
  cancel();
  EXPECT_FALSE(fut.get());
}

// ------------------------------------------------------------ callback table

struct CallbackCase {
  // Used as the test's name as well, so it may hold letters and digits only.
  const char* name;
  // The query sent to "/auth"; "{state}" is replaced by the sign-in's.
  std::string query;
  // Empty: the sign-in keeps waiting (and then completes).
  std::string wantError;
  // The code that ClassifyLoginError finds for wantError.
  std::string wantCode;
  // The state word the returned page starts its script with, "waiting" or "error" in the table.
  std::string wantProgress;
  std::string wantText;
};
void PrintTo(const CallbackCase& c, std::ostream* os) { *os << c.name; }

class CallbackTest : public MicrosoftSignInTest, public ::testing::WithParamInterface<CallbackCase> {};

// Sends one callback query to a running sign-in. A query that does not carry the sign-in's own
// state must change nothing, which is proved by completing the same sign-in afterwards; one that
// does carry it may end the sign-in with an error.
TEST_P(CallbackTest, ActsOnlyOnTheSignInsOwnState) {
  const auto& c = GetParam();
  // The sign-in waits for its callback, so it has to run beside the thread that sends the
  // callback.
  auto fut = std::async(std::launch::async, [] { return ms::LoginMicrosoftPKCE(Context::Background()); });
  const std::string url = OpenedURL();
  auto parsed = http::ParseURL(url);
  ASSERT_TRUE(parsed);
  const std::string state = parsed->Query().Get("state");
  // The fake login page learns the challenge as a browser would bring it.
  {
    http::Client noFollow;
    // ErrUseLastResponse makes the client hand back the 302 itself. Following it would deliver the
    // real callback at once and finish the sign-in before the query under test is sent.
    noFollow.check_redirect = [](const http::Request&, int) -> Status { return Fail(http::ErrUseLastResponse()); };
    auto r = noFollow.Get(Context::Background(), url);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status_code, 302);
  }

  std::string q = c.query;
  // 7 is the length of "{state}". The value is escaped because it becomes part of a query.
  if (auto at = q.find("{state}"); at != std::string::npos) q.replace(at, 7, http::QueryEscape(state));
  auto page = Page("/auth" + q);
  // Refused and ignored callbacks are answered with 200 as well; the outcome is told by the page's
  // content.
  EXPECT_EQ(page.status_code, 200);
  EXPECT_EQ(page.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("var initial = \"" + c.wantProgress + "\""), std::string::npos)
      << c.wantProgress << "\n" << page.body.substr(0, 200);
  if (!c.wantText.empty()) {
    // The page holds the text in escaped form, so the expected text is escaped the same way before
    // searching.
    EXPECT_NE(page.body.find(ms::htmlEscape(c.wantText)), std::string::npos);
  }

  if (c.wantError.empty()) {
    // The future must still be pending after 50 ms; a sign-in that gave up on the foreign query
    // would be ready by then.
    EXPECT_EQ(fut.wait_for(50ms), std::future_status::timeout) << "the sign-in keeps waiting";
    EXPECT_EQ(ms::getLoginProgress().State, "waiting");
    // The real redirect still completes it.
    auto done = Page("/auth?code=" + http::QueryEscape(world.code) + "&state=" + http::QueryEscape(state));
    // The page is answered before the code exchange has finished, so even the good callback first
    // shows "waiting".
    EXPECT_NE(done.body.find("var initial = \"waiting\""), std::string::npos);
    auto s = fut.get();
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->Username, world.name);
    EXPECT_EQ(ms::getLoginProgress().State, "ok");
    // The sign-in has succeeded, so the failure checks below do not apply.
    return;
  }
  auto s = fut.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), c.wantError);
  EXPECT_EQ(ms::AsLoginError(ms::ClassifyLoginError(s.error()))->Code, c.wantCode);
  EXPECT_EQ(ms::getLoginProgress().State, "error");
  EXPECT_EQ(ms::getLoginProgress().Text, c.wantText);
  // Nothing is stored by a failed sign-in.
  EXPECT_EQ(ms::LoadSession()->McAccessToken, "");
}

// The first four queries lack the right state and are ignored, even one with a code or an error in
// it. The last two carry it and end the sign-in. In "code=+" the plus decodes to a blank, which
// counts as no code.
INSTANTIATE_TEST_SUITE_P(
    Queries, CallbackTest,
    ::testing::Values(
        CallbackCase{"BareRequestKeepsWaiting", "", "", "", "waiting", ""},
        CallbackCase{"WrongStateWithCodeKeepsWaiting", "?code=stolen&state=guess", "", "", "waiting", ""},
        CallbackCase{"ErrorWithoutStateKeepsWaiting", "?error=access_denied&error_description=x", "", "", "waiting",
                     ""},
        CallbackCase{"ErrorWithWrongStateKeepsWaiting", "?error=access_denied&state=guess", "", "", "waiting", ""},
        CallbackCase{"DeclinedConsent", "?error=access_denied&error_description=the+user+declined&state={state}",
                     "microsoft auth error: access_denied: the user declined", "cancelled", "error",
                     "Вход в браузере отменён"},
        CallbackCase{"EmptyCode", "?code=+&state={state}", "microsoft auth: empty code", "unknown", "error",
                     "Microsoft не вернул код входа — попробуйте ещё раз"}),
    [](const auto& info) { return std::string(info.param.name); });

// The wait can end by its own limit or by the caller's cancel. Both give the same prefix and the
// code "timeout"; the words after the colon tell which one it was.
TEST_F(MicrosoftSignInTest, WaitEndsWithTimeoutAlsoWhenTheCallerCancels) {
  SetOption([](ms::Options& o) { o.timings.loginWait = 200ms; });
  auto s = ms::LoginMicrosoftPKCE(Context::Background());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "microsoft login timeout: context deadline exceeded");
  auto le = ms::ClassifyLoginError(s.error());
  EXPECT_EQ(ms::AsLoginError(le)->Code, "timeout");
  EXPECT_EQ(ms::getLoginProgress().State, "error");
  EXPECT_EQ(ms::getLoginProgress().Text, "Время ожидания входа истекло — повторите и завершите вход в браузере");
  // The page still answers once the sign-in has failed, so an open browser tab can learn the
  // result.
  EXPECT_NE(Page("/").body.find("var initial = \"error\""), std::string::npos);

  // The first page still lingers on the one candidate.
  ms::rememberedLoginServer()->Close();
  // With a quarter of an hour to wait, the cancel is what ends the second attempt, and not the
  // limit.
  SetOption([](ms::Options& o) { o.timings.loginWait = std::chrono::minutes(15); });
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto fut = std::async(std::launch::async, [c = ctx] { return ms::LoginMicrosoftPKCE(c); });
  std::filesystem::remove(tmp / "browser.log");
  OpenedURL();
  cancel();
  auto cancelled = fut.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "microsoft login timeout: context canceled");
  EXPECT_EQ(ms::AsLoginError(ms::ClassifyLoginError(cancelled.error()))->Code, "timeout");
}

// Runs two failures in a row: first the account has no game, then the account is fine but the
// maker's server says no. In the second case the Microsoft half must stay stored, so the player
// need not sign in there again.
TEST_F(MicrosoftSignInTest, ChainFailureNamesTheAccountAndMakerRefusalKeepsTheOfficialHalf) {
  Follow();
  world.profileStatus = 404;
  world.entitlementItems = "[]";
  auto s = ms::LoginMicrosoftPKCE(Context::Background());
  ASSERT_FALSE(s);
  // The error is examined as it comes, without ClassifyLoginError, so the sign-in has to return it
  // already classified.
  const auto* le = ms::AsLoginError(s.error());
  ASSERT_NE(le, nullptr) << s.error().message();
  EXPECT_EQ(le->Code, "no_java_edition");
  // The e-mail tells the player which account was used, which helps when the browser picked
  // another one than expected.
  EXPECT_TRUE(le->Text.ends_with(". Вход был выполнен в Microsoft-аккаунт player@example.com")) << le->Text;
  EXPECT_EQ(ms::getLoginProgress().Text, le->Text);

  world.profileStatus = 200;
  world.makerAccepts = false;
  // The code is in JSON text nested inside the message string, after "raw=", which is why its
  // quotes are escaped. The result below must be no_profile, taken from that inner text.
  world.makerRefusal = R"({"status":false,"message":"Profile missing | raw={\"code\":\"no_profile\"}"})";
  // A stale maker token from before must go as well.
  velkapi::auth::Session before;
  before.LauncherToken = "old-launcher-token";
  // Stored in both forms, so the old token must not come back from either one when LoadSession
  // reads.
  before.SaveSplit();
  before.Save();
  std::filesystem::remove(tmp / "browser.log");
  // The page of the failed sign-in still holds the port, and the next attempt needs it.
  ms::rememberedLoginServer()->Close();
  auto r = ms::LoginMojangAndVelkAPI(Context::Background(), maker.url());
  ASSERT_TRUE(r.err);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(ms::AsLoginError(*r.err)->Code, "no_profile");
  EXPECT_EQ(ms::AsLoginError(*r.err)->Text, ms::loginErrorText("no_profile"));
  auto stored = ms::LoadSession();
  EXPECT_EQ(stored->McAccessToken, world.mcAccess);
  EXPECT_EQ(stored->Username, world.name);
  // The new tokens were refused and the old one was dropped, so the maker's half is empty while
  // the fields above it are filled.
  EXPECT_EQ(stored->LauncherToken, "");
  EXPECT_EQ(stored->AccessToken, "");
  EXPECT_NE(TraceText().find(" velkapi_login_refused code=no_profile msg="), std::string::npos) << TraceText();
  EXPECT_NE(TraceText().find(" mc_profile_missing entitlement=false\n"), std::string::npos);
  ExpectNoSecrets(TraceText(), "the trace");
}

// ------------------------------------------------------------ chain

struct ChainCase {
  const char* name;
  // Changes the fake servers before the chain runs; an untouched world leads to success.
  std::function<void(MicrosoftWorld&)> setup;
  std::string wantCode;  // empty: success
  // A piece of the trace, not a full line: where the rest depends on addresses or error text, the
  // case gives just the beginning.
  std::string wantTrace;
};
void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class ChainTest : public MicrosoftSignInTest, public ::testing::WithParamInterface<ChainCase> {};

// Runs the steps from Microsoft token to Minecraft profile without a browser and compares the
// error code and the trace left behind.
TEST_P(ChainTest, Outcome) {
  const auto& c = GetParam();
  c.setup(world);
  // The token comes with blanks and a line break round it, which the chain has to cope with.
  auto r = ms::minecraftFromMicrosoft(Context::Background(), "  " + world.msAccess + "\n");
  if (c.wantCode.empty()) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->login.AccessToken, world.mcAccess);
    EXPECT_EQ(r->profile.Name, world.name);
    // Checked for the value being present, not for being true: ownership is covered by the
    // entitlement word in the trace.
    EXPECT_TRUE(r->owned);
  } else {
    ASSERT_FALSE(r);
    auto le = ms::ClassifyLoginError(r.error());
    EXPECT_EQ(ms::AsLoginError(le)->Code, c.wantCode) << r.error().message();
  }
  EXPECT_NE(TraceText().find(c.wantTrace), std::string::npos) << TraceText();
}

// Builds a refusal body with n as a bare number, the way the XErr field is sent in JSON.
std::string xerr(const char* n) { return std::string(R"({"Identity":"0","XErr":)") + n + R"(,"Message":""})"; }

// A failed ownership read does not stop a sign-in that has a profile; it is merely traced as
// false. A missing profile depends on ownership: owned gives no_profile, and not owned or
// unreadable gives no_java_edition.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChainTest,
    ::testing::Values(
        ChainCase{"Owned", [](MicrosoftWorld&) {}, "", " mc_profile_ok username=Steve_Official entitlement=true\n"},
        ChainCase{"XSTSHashMissingUsesXboxLiveHash", [](MicrosoftWorld& w) { w.xstsHasHash = false; }, "",
                  " mc_profile_ok username="},
        ChainCase{"FailedOwnershipReadStillSucceeds", [](MicrosoftWorld& w) { w.entitlementStatus = 500; }, "",
                  " mc_profile_ok username=Steve_Official entitlement=false\n"},
        ChainCase{"NoXboxProfile",
                  [](MicrosoftWorld& w) {
                    w.xstsStatus = 401;
                    w.xstsBody = xerr("2148916233");
                  },
                  "no_xbox_profile", " xsts_denied code=no_xbox_profile err=POST "},
        ChainCase{"Banned",
                  [](MicrosoftWorld& w) {
                    w.xstsStatus = 401;
                    w.xstsBody = xerr("2148916229");
                  },
                  "xbox_banned", " xsts_denied code=xbox_banned"},
        ChainCase{"Region",
                  [](MicrosoftWorld& w) {
                    w.xstsStatus = 401;
                    w.xstsBody = xerr("2148916235");
                  },
                  "xbox_region", " xsts_denied code=xbox_region"},
        ChainCase{"Child",
                  [](MicrosoftWorld& w) {
                    w.xstsStatus = 401;
                    // Written by hand with blanks on both sides of the colon, so a search for a
                    // fixed piece of text would miss the number.
                    w.xstsBody = R"({"XErr" :  2148916238})";
                  },
                  "child_account", " xsts_denied code=child_account"},
        ChainCase{"UnknownXErr",
                  [](MicrosoftWorld& w) {
                    // A number without a known meaning falls back to "unknown" and is traced as
                    // xsts_fail, whereas the known ones are traced as xsts_denied.
                    w.xstsStatus = 401;
                    w.xstsBody = xerr("2148916200");
                  },
                  "unknown", " xsts_fail err=POST "},
        ChainCase{"ProfileMissingButOwned", [](MicrosoftWorld& w) { w.profileStatus = 404; }, "no_profile",
                  " mc_profile_missing entitlement=true\n"},
        ChainCase{"ProfileMissingNotOwned",
                  [](MicrosoftWorld& w) {
                    w.profileStatus = 404;
                    w.entitlementItems = "[]";
                  },
                  "no_java_edition", " mc_profile_missing entitlement=false\n"},
        ChainCase{"ProfileMissingOwnershipUnreadable",
                  [](MicrosoftWorld& w) {
                    // The profile is missing and the ownership answer is an error, so nothing
                    // shows that the game is owned; the result is the same as for an empty list.
                    w.profileStatus = 404;
                    w.entitlementStatus = 503;
                  },
                  "no_java_edition", " mc_profile_missing entitlement=false\n"},
        ChainCase{"ProfileReadFails", [](MicrosoftWorld& w) { w.profileStatus = 500; }, "unknown",
                  " mc_profile_fail err=GET "}),
    [](const auto& info) { return std::string(info.param.name); });

// The message must name the request, the status and the server's answer, since it is what a log
// reader has to go on.
TEST_F(MicrosoftSignInTest, ChainErrorTextsNameMethodURLAndStatus) {
  world.xstsStatus = 401;
  world.xstsBody = "denied";
  auto r = ms::minecraftFromMicrosoft(Context::Background(), world.msAccess);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "POST " + xsts.url() + "/xsts/authorize http 401: denied");
  EXPECT_EQ(ms::minecraftFromMicrosoft(Context::Background(), " ").error().message(), "empty ms access token");
  world.profileStatus = 500;
  // Letting this step succeed again brings the chain as far as the profile request, whose failure
  // is wanted now.
  world.xstsStatus = 200;
  r = ms::minecraftFromMicrosoft(Context::Background(), world.msAccess);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("mc_profile check failed: GET " + mc.url() + "/minecraft/profile http 500"))
      << r.error().message();
}

// ------------------------------------------------------------ e-mail

TEST_F(MicrosoftSignInTest, IDTokensSignedAndUnsigned) {
  // "nick" has no @ and so is not taken for an address; the upn claim is used next. The two claims
  // share one source name.
  auto c = ms::parseIDTokenProfile(SignedIDToken(R"({"sub":"s","upn":"u@x.ru","preferred_username":"nick"})"));
  ASSERT_TRUE(c) << c.error().message();
  auto e = ms::emailFromProfileClaims(*c);
  EXPECT_EQ(e.email, "u@x.ru");
  EXPECT_EQ(e.source, "id_token.preferred_username/upn");
  // The email claim wins over preferred_username and loses its blanks.
  e = ms::emailFromIDToken(SignedIDToken(R"({"email":" mail@x.ru ","preferred_username":"p@x.ru"})"));
  EXPECT_EQ(e.email, "mail@x.ru");
  EXPECT_EQ(e.source, "id_token.email");

  // Two segments and no signature; the payload unpadded, then padded.
  const std::string payload = ms::base64URLEncode(R"({"email":"two@x.ru","sub":"z"})");
  // The payload is taken from the second segment, and a token that ends there, without a
  // signature, is accepted.
  EXPECT_EQ(ms::emailFromIDToken("eyJhbGciOiJub25lIn0." + payload).email, "two@x.ru");
  std::string padded = payload;
  while (padded.size() % 4) padded += '=';
  // Padding with "=" up to a multiple of four must give the same result. The first segment is a
  // lone "h", so reading the payload does not depend on a valid header.
  EXPECT_EQ(ms::emailFromIDToken("h." + padded).email, "two@x.ru");
  EXPECT_EQ(ms::parseIDTokenProfile("onlyonesegment").error().message(), "jwt: expected 3 segments");
  EXPECT_EQ(ms::parseIDTokenProfile("  ").error().message(), "empty id_token");
  // Three segments, but the middle one is not base64, so the parse must fail and not return empty
  // claims.
  EXPECT_FALSE(ms::parseIDTokenProfile("a.!!!.c"));
}

struct GraphCase {
  const char* name;
  int status;
  std::string body;
  // For a good reply the reason is empty; for a poor one the address and source are empty and the
  // reason says why.
  std::string wantEmail, wantSource, wantReason;
};
void PrintTo(const GraphCase& c, std::ostream* os) { *os << c.name; }
class GraphTest : public MicrosoftSignInTest, public ::testing::WithParamInterface<GraphCase> {};

TEST_P(GraphTest, Fallbacks) {
  const auto& c = GetParam();
  world.graphStatus = c.status;
  world.graphBody = c.body;
  auto e = ms::emailFromGraph(Context::Background(), world.msAccess);
  EXPECT_EQ(e.email, c.wantEmail);
  EXPECT_EQ(e.source, c.wantSource);
  EXPECT_EQ(e.reason, c.wantReason);
  // One request per lookup, so a refusal is not tried again. This is an assertion that stops the
  // test, as the next lines index the first request.
  ASSERT_EQ(graph.Requests().size(), 1u);
  EXPECT_EQ(graph.Requests()[0].target, "/v1.0/me?$select=mail,userPrincipalName,otherMails");
  EXPECT_EQ(graph.Requests()[0].header.Get("Accept"), "application/json");
}

// The order is mail, then the first of otherMails, then userPrincipalName, and a text without @ is
// passed over. If the first other address is unusable, the second is not looked at. Replies
// without an address, undecodable ones and refusals differ in their reason, and a refusal includes
// the server's message when there is one.
INSTANTIATE_TEST_SUITE_P(
    Replies, GraphTest,
    ::testing::Values(
        GraphCase{"Mail", 200, R"({"mail":" a@x.ru ","userPrincipalName":"u@x.ru"})", "a@x.ru", "mail", ""},
        GraphCase{"OtherMails", 200, R"({"mail":"","otherMails":["o@x.ru","p@x.ru"],"userPrincipalName":"u@x.ru"})",
                  "o@x.ru", "otherMails[0]", ""},
        GraphCase{"OnlyFirstOtherMailCounts", 200,
                  R"({"mail":"","otherMails":["nothing","p@x.ru"],"userPrincipalName":"u@x.ru"})", "u@x.ru",
                  "userPrincipalName", ""},
        GraphCase{"Nothing", 200, R"({"mail":null,"userPrincipalName":"live.com#nick"})", "", "",
                  "graph: пустые mail/upn"},
        GraphCase{"NotJSON", 200, "<html>", "", "", "graph decode"},
        GraphCase{"RefusedWithMessage", 403, R"({"error":{"code":"Forbidden","message":"Insufficient privileges"}})",
                  "", "", "graph http 403: Insufficient privileges"},
        GraphCase{"RefusedBare", 500, "oops", "", "", "graph http 500"}),
    [](const auto& info) { return std::string(info.param.name); });

// A blank token means there is nothing to ask with: no request goes out and no reason is given.
TEST_F(MicrosoftSignInTest, GraphWithoutTokenAsksNothing) {
  auto e = ms::emailFromGraph(Context::Background(), "  ");
  EXPECT_EQ(e.email, "");
  EXPECT_EQ(e.reason, "");
  EXPECT_EQ(graph.Requests().size(), 0u);
  ms::msTokenResponse tok;
  tok.AccessToken = world.msAccess;
  world.graphBody = R"({"otherMails":["g@x.ru"]})";
  // The token response has no ID token, so the address has to come from the Graph reply. A null
  // response gives an empty address.
  EXPECT_EQ(ms::MicrosoftEmailFromTokenResponse(Context::Background(), &tok), "g@x.ru");
  EXPECT_EQ(ms::MicrosoftEmailFromTokenResponse(Context::Background(), nullptr), "");
}

// Neither source yields an address here, and the printed line must give both reasons, first for
// the ID token and then for Graph.
TEST_F(MicrosoftSignInTest, DiagnosticPrintWithoutIDToken) {
  ms::msTokenResponse tok;
  tok.AccessToken = world.msAccess;
  world.graphStatus = 403;
  world.graphBody = R"({"error":{"message":"no"}})";
  StdoutCapture out(tmp / "stdout.txt");
  ms::logMicrosoftOIDCOutcome(Context::Background(), &tok);
  // The second call has no response at all and prints just one line; being last, it is what the
  // ends_with check below looks at.
  ms::logMicrosoftOIDCOutcome(Context::Background(), nullptr);
  out.Stop();
  const std::string text = out.Text();
  EXPECT_NE(text.find("[microsoft oidc id_token] нет или не разобрать: empty id_token\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[microsoft email] почту не дали | id_token отсутствует (нужен scope openid) | graph http 403: "
                      "no\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("[microsoft oidc] нет ответа token\n"));
  ExpectNoSecrets(text, "standard output");
}

}  // namespace
}  // namespace kx::testing

namespace kx::testing {
namespace {

// The error text holds markup, both kinds of quotes and "__STATE__", which has the form of a
// template mark. It must appear escaped and otherwise unchanged, so the state may not be filled
// into text that came from outside.
TEST(LoginPage, ViewPerStateAndEscapedText) {
  struct Case {
    std::string state, text;
  };
  for (const auto& c : {Case{"waiting", ""}, Case{"exchanging", "Получаю"}, Case{"ok", ""},
                        Case{"error", R"(<b>"x" & 'y'</b> __STATE__)"}}) {
    ms::PageResponse w;
    ms::serveLoginPage(w, c.state, c.text);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.headers, (std::vector<std::pair<std::string, std::string>>{
                             {"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}}));
    EXPECT_NE(w.body.find("var initial = \"" + c.state + "\";"), std::string::npos) << c.state;
    EXPECT_NE(w.body.find("<title>Kestrova — вход через Microsoft</title>"), std::string::npos);
    EXPECT_NE(w.body.find(R"(<svg xmlns="http://www.w3.org/2000/svg" width="172" height="33")"), std::string::npos);
    EXPECT_NE(w.body.find("<p class=\"errtext\" id=\"err-text\">" + ms::htmlEscape(c.text) + "</p>"),
              std::string::npos);
    // A mark left in the page would mean that the logo was not filled in.
    EXPECT_EQ(w.body.find("__LOGO__"), std::string::npos);
    for (const char* colour : {"#91FFA9", "#141517", "#262729", "#FF8A8A", "#FF5555"})
      EXPECT_NE(w.body.find(colour), std::string::npos) << colour;
  }
  // Each special character is replaced once; the ampersands of the entities just written are not
  // escaped again.
  EXPECT_EQ(ms::htmlEscape(R"(<a href="x">'&'</a>)"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  // Text that is escaped already gets escaped a second time, so callers must pass raw text and do
  // this exactly once.
  EXPECT_EQ(ms::htmlEscape("&amp;"), "&amp;amp;");
}

TEST(LoginPage, ScriptShowsTheViewOfTheStateAndPollsAtMost241Times) {
  ms::PageResponse w;
  ms::serveLoginPage(w, "waiting", "");
  // The script's view choice for each state word, and its bounds.
  EXPECT_NE(w.body.find("maxPolls = 241"), std::string::npos);
  EXPECT_NE(w.body.find("setTimeout(poll, 500)"), std::string::npos);
  EXPECT_NE(w.body.find("fetch(\"/auth/status\", { cache: \"no-store\" })"), std::string::npos);
  // A page served with an error is final and does not start polling.
  EXPECT_NE(w.body.find("if (initial !== \"error\") poll();"), std::string::npos);
  EXPECT_NE(w.body.find("Можно закрывать"), std::string::npos);
}

}  // namespace
}  // namespace kx::testing

namespace kx::testing {
namespace {

// The page's own script, run by Node against a stand-in of the browser.
struct PageRun {
  // The number of status requests the script made before it stopped.
  int requests = 0;
  std::vector<std::string> shown;
  std::string waitText, errText, badge;
  bool badgeShown = false;
  std::vector<int> pollDelays;
  int closeDelay = 0;
  int closed = 0;
  std::string card;
  // Links the JSON names to the members for Unmarshal; they have to match what the driver script
  // prints.
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = PageRun;
    return fields(field("requests", &R::requests), field("shown", &R::shown), field("waitText", &R::waitText),
                  field("errText", &R::errText), field("badge", &R::badge), field("badgeShown", &R::badgeShown),
                  field("pollDelays", &R::pollDelays), field("closeDelay", &R::closeDelay),
                  field("closed", &R::closed), field("card", &R::card));
  }
};

// Renders the page, saves it beside the scripted answers and runs the page's script under Node
// with those answers in place of the server. The temporary directory lasts until the function
// returns, which is after Node has read both files.
PageRun RunPage(const std::string& state, const std::string& text, const std::string& answersJSON) {
  TempDir tmp;
  ms::PageResponse w;
  ms::serveLoginPage(w, state, text);
  const std::string page = tmp.Write("page.html", w.body);
  const std::string answers = tmp.Write("answers.json", answersJSON);
  // The answers are passed through "$(cat ...)" in double quotes: the shell inserts them as one
  // argument and does not interpret the quotes inside the JSON.
  const std::string out = RunShell("node '" + SourceDir() + "/tests/backend/velkapi/auth/login_page_driver.js' '" +
                                   page + "' \"$(cat '" + answers + "')\"");
  PageRun r;
  // A fatal assertion cannot be used in a function that returns a value. If the output does not
  // parse, the message shows it and the caller's checks go on with what was read.
  EXPECT_TRUE(json::Unmarshal(out, r)) << out;
  return r;
}

TEST(LoginPageScript, FollowsTheStatusUntilOK) {
  auto r = RunPage("waiting", "",
                   R"([{"state":"waiting","at":1},{"state":"exchanging","text":"Получаю профиль…","at":2},)"
                   R"({"state":"ok","username":"Steve","at":3}])");
  EXPECT_EQ(r.requests, 3);
  EXPECT_EQ(r.shown, std::vector<std::string>{"ok"});
  // The text of the "exchanging" answer stays in the waiting view, since the "ok" that follows has
  // none of its own.
  EXPECT_EQ(r.waitText, "Получаю профиль…");
  EXPECT_TRUE(r.badgeShown);
  EXPECT_EQ(r.badge, "Steve");
  // Three requests have two waits between them, yet 500 is listed once: the list holds the
  // different delays and not each wait.
  EXPECT_EQ(r.pollDelays, std::vector<int>{500});
  // Closing: a try, then the note 300 ms later.
  EXPECT_EQ(r.closed, 1);
  EXPECT_EQ(r.closeDelay, 300);
  EXPECT_NE(r.card.find("Можно закрывать"), std::string::npos);
  EXPECT_NE(r.card.find("Закройте её сами (Ctrl+W)"), std::string::npos);
}

TEST(LoginPageScript, ErrorStopsAndShowsItsText) {
  auto r = RunPage("waiting", "", R"([{"state":"error","text":"Вход в браузере отменён","at":1}])");
  EXPECT_EQ(r.requests, 1);
  EXPECT_EQ(r.shown, std::vector<std::string>{"error"});
  EXPECT_EQ(r.errText, "Вход в браузере отменён");

  // A page served as "ok" still asks for the status, but this answer has no user name to put in
  // the badge.
  auto ok = RunPage("ok", "", R"([{"state":"ok","at":1}])");
  EXPECT_EQ(ok.shown, std::vector<std::string>{"ok"});
  EXPECT_FALSE(ok.badgeShown) << "no name, no badge";

  auto served = RunPage("error", "Текст & <b>", R"([{"state":"ok","at":1}])");
  // The prepared answer says "ok", so a request would have turned the view to success; zero
  // requests and the error view show that it was not read.
  EXPECT_EQ(served.requests, 0) << "a page served in the error state does not poll";
  EXPECT_EQ(served.shown, std::vector<std::string>{"error"});
  // This text was put into the markup by the server and is read back as markup. The one above was
  // set by the script and comes back as plain characters.
  EXPECT_EQ(served.errText, "Текст &amp; &lt;b&gt;") << "the served text, escaped in the markup";
}

TEST(LoginPageScript, GivesUpAfter241RequestsOrAFailedOne) {
  // One answer serves all 241 requests, so the state stays "waiting" and the limit is what stops
  // the script.
  auto r = RunPage("waiting", "", R"([{"state":"waiting","at":1}])");
  EXPECT_EQ(r.requests, 241);
  EXPECT_EQ(r.shown, std::vector<std::string>{"waiting"});

  // The second request fails and polling ends there: the "ok" behind it is not fetched, and the
  // page keeps the text of the first answer. A page served as "exchanging" shows the waiting view.
  auto gone = RunPage("exchanging", "", R"([{"state":"waiting","text":"x","at":1},"fail",{"state":"ok","at":2}])");
  EXPECT_EQ(gone.requests, 2);
  EXPECT_EQ(gone.shown, std::vector<std::string>{"waiting"});
  EXPECT_EQ(gone.waitText, "x");
}

}  // namespace
}  // namespace kx::testing
