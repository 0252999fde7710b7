// Sign-in failures as the page shows them: the classification of every
// failure, the Xbox refusal numbers, the maker's refusals and the account
// named in the text.
#include <gtest/gtest.h>

#include "backend/velkapi/auth/microsoft/login_error.h"
#include "core/context.h"
#include "platform/http/client.h"
#include "support/http_server.h"

namespace kx::velkapi::auth::microsoft {
namespace {

struct ClassifyCase {
  const char* name;
  std::function<kx::Error()> make;
  std::string wantCode;
};
void PrintTo(const ClassifyCase& c, std::ostream* os) { *os << c.name; }
class ClassifyTest : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyTest, Code) {
  const auto& c = GetParam();
  kx::Error err = c.make();
  kx::Error le = ClassifyLoginError(err);
  const LoginError* d = AsLoginError(le);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Code, c.wantCode) << err.message();
  EXPECT_EQ(d->Text, loginErrorText(c.wantCode));
  // The cause stays reachable: deadline and cancellation tests see
  // through the classification.
  EXPECT_EQ(Is(le, ErrDeadlineExceeded()), Is(err, ErrDeadlineExceeded()));
  EXPECT_EQ(le.message(), d->Text + " (" + d->Err->message() + ")");
}

kx::Error transportFailure(const std::string& url) {
  http::Client c;
  auto r = c.Get(Context::Background(), url);
  return r ? kx::Error("unexpected success") : r.error();
}

INSTANTIATE_TEST_SUITE_P(
    Errors, ClassifyTest,
    ::testing::Values(
        ClassifyCase{"WrappedLoginErrorWins",
                     [] { return Errorf("outer timeout: %w",
                                   NewLoginError("no_profile", loginErrorText("no_profile"), kx::Error("x"))); },
                     "no_profile"},
        ClassifyCase{"Deadline", [] { return Errorf("wait: %w", ErrDeadlineExceeded()); }, "timeout"},
        ClassifyCase{"CallerCancelledTheWait", [] { return Errorf("microsoft login timeout: %w", ErrCanceled()); },
                     "timeout"},
        ClassifyCase{"Cancelled", [] { return Errorf("step: %w", ErrCanceled()); }, "cancelled"},
        ClassifyCase{"AccessDenied", [] { return kx::Error("microsoft auth error: access_denied: no"); }, "cancelled"},
        ClassifyCase{"InvalidState", [] { return kx::Error("microsoft auth: invalid state"); }, "cancelled"},
        ClassifyCase{"XSTSWithoutNumber", [] { return kx::Error("POST https://h/xsts/authorize http 400: "); },
                     "unknown"},
        ClassifyCase{"XSTSKnownNumber",
                     [] { return kx::Error(R"(POST https://h/xsts/authorize http 401: {"XErr":2148916227})"); },
                     "xbox_banned"},
        ClassifyCase{"Profile404", [] { return kx::Error("GET https://h/minecraft/profile http 404: x"); },
                     "no_java_edition"},
        ClassifyCase{"NoJavaEditionText", [] { return kx::Error("velkapi: No Java Edition"); }, "no_java_edition"},
        ClassifyCase{"ConnectionRefused",
                     [] { return transportFailure(kx::testing::RefusedURL() + "/x"); }, "network"},
        ClassifyCase{"NoSuchHost", [] { return transportFailure("https://no-such-host.invalid/x"); }, "network"},
        ClassifyCase{"ServerHungUp",
                     [] {
                       kx::testing::HttpServer srv;
                       srv.Handle("GET", "/x", [](const kx::testing::HttpRequest&, kx::testing::HttpResponseWriter& w) {
                         w.Drop();
                       });
                       return transportFailure(srv.url("/x"));
                     },
                     "network"},
        ClassifyCase{"InvalidMskey", [] { return kx::Error("velkapi: invalid mskey"); }, "invalid_mskey"},
        ClassifyCase{"Http401", [] { return kx::Error("POST https://h/authentication/login_with_xbox http 401: "); },
                     "invalid_mskey"},
        ClassifyCase{"Other", [] { return kx::Error("ms refresh_token is empty"); }, "unknown"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Classify, NoErrorGivesNone) { EXPECT_FALSE(ClassifyLoginError(std::optional<kx::Error>())); }

TEST(Classify, XSTSNumbersOutsideTheTableGiveNone) {
  EXPECT_FALSE(xstsError(kx::Error(R"({"XErr":2148916200})")));
  EXPECT_FALSE(xstsError(kx::Error(R"({"XErr":"2148916233"})"))) << "a quoted number is not the pattern";
  EXPECT_FALSE(xstsError(kx::Error(R"({"XErr":99999999999999999999999})")));
  auto x = xstsError(kx::Error("{\"XErr\" :\n 2148916233}"));
  ASSERT_TRUE(x);
  EXPECT_EQ(AsLoginError(*x)->Code, "no_xbox_profile");
  EXPECT_TRUE(AsLoginError(*x)->Text.starts_with("У этого Microsoft-аккаунта нет профиля Xbox. Создайте его на https://"));
}

struct RefusalCase {
  const char* name;
  std::string message;
  std::string wantCode, wantText;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, CodeAndText) {
  const auto& c = GetParam();
  kx::Error e = velkAPILoginError(c.message);
  EXPECT_EQ(AsLoginError(e)->Code, c.wantCode);
  EXPECT_EQ(AsLoginError(e)->Text, c.wantText);
  EXPECT_TRUE(AsLoginError(e)->Err->message().starts_with("velkapi: "));
}

INSTANTIATE_TEST_SUITE_P(
    Messages, RefusalTest,
    ::testing::Values(
        RefusalCase{"RawCodeEnglishMessage", R"( Profile not created | raw={"code": "no_profile"} )", "no_profile",
                    loginErrorText("no_profile")},
        RefusalCase{"RawCodeRussianMessage", R"(Ник не создан | raw={"code":"no_profile"})", "no_profile",
                    "Ник не создан"},
        RefusalCase{"RawCodeInvalidMskey", R"(x | raw={"status":false,"code":"invalid_mskey"})", "invalid_mskey",
                    loginErrorText("invalid_mskey")},
        RefusalCase{"RawUnknownCodeKeepsMessage", R"(Banned here | raw={"code":"banned"})", "velkapi", "Banned here"},
        RefusalCase{"MessageSaysNoJava", "User has NO JAVA EDITION", "no_java_edition",
                    loginErrorText("no_java_edition")},
        RefusalCase{"MessageSaysInvalidMskey", "Invalid MSKEY given", "invalid_mskey",
                    loginErrorText("invalid_mskey")},
        RefusalCase{"Empty", "  ", "velkapi", "Kestrova не принял Microsoft-аккаунт"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoginErrorText, NamingTheAccountOnceWithOneFullStop) {
  kx::Error le = NewLoginError("cancelled", "Вход в браузере отменён.", kx::Error("x"));
  kx::Error named = withMicrosoftAccount(le, " me@x.ru ");
  EXPECT_EQ(AsLoginError(named)->Text, "Вход в браузере отменён. Вход был выполнен в Microsoft-аккаунт me@x.ru");
  EXPECT_EQ(AsLoginError(named)->Code, "cancelled");
  EXPECT_EQ(AsLoginError(named)->Err->message(), "x");
  EXPECT_EQ(AsLoginError(withMicrosoftAccount(named, "me@x.ru"))->Text, AsLoginError(named)->Text);
  EXPECT_TRUE(withMicrosoftAccount(le, "  ").same(le));
  EXPECT_EQ(withMicrosoftAccount(kx::Error("plain"), "me@x.ru").message(), "plain");
  EXPECT_EQ(NewLoginError("unknown", "Текст", std::nullopt).message(), "Текст");
}

TEST(LoginErrorText, NonEmptyTextKeepsOnlyRussian) {
  EXPECT_EQ(nonEmptyText(" ", "fb"), "fb");
  EXPECT_EQ(nonEmptyText("English only", "fb"), "fb");
  EXPECT_EQ(nonEmptyText("Ошибка 42", "fb"), "Ошибка 42");
  EXPECT_EQ(nonEmptyText("Ёж", "fb"), "Ёж");
  EXPECT_EQ(nonEmptyText("Ελληνικά", "fb"), "fb");
}

}  // namespace
}  // namespace kx::velkapi::auth::microsoft
