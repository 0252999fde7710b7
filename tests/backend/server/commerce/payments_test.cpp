// The wallet service against a loopback fake of the maker's API: the
// payment id as one path segment next to python's quote, the succeeded
// rule and the profile cache, signed-out calls, trimming and records
// with parts missing.
#include "backend/server/payments/service.h"

#include "backend/server/commerce/fixture.h"
#include "backend/velkapi/profile.h"

namespace kx::server::payments {
namespace {

using kx::testing::HttpRequest;
using kx::testing::HttpResponseWriter;

class PaymentsService : public testing::CommerceFixture {
 protected:
  void SetUp() override {
    CommerceFixture::SetUp();
    velkapi::ClearProfileCache();
    srv.Reply("GET", "/api/profile", 200, R"({"status":true,"user":{"login":"neo","balance":"1"}})");
  }
  void TearDown() override {
    velkapi::ClearProfileCache();
    CommerceFixture::TearDown();
  }
  // Reads the profile through the process-wide cache.
  void ReadProfile() {
    ASSERT_TRUE(velkapi::NewClient(srv.url()).GetUserInfo(Context::Background(), "L1"));
  }
  void PaymentStatus(const std::string& status) {
    srv.HandlePrefix("GET", "/payments/status/", [status](const HttpRequest&, HttpResponseWriter& w) {
      w.Write(R"({"status":true,"payment":{"public_id":"p","status":")" + status + R"("}})");
    });
  }
  Service svc;
};

TEST_F(PaymentsService, PaymentIdIsOnePathSegment) {
  PaymentStatus("pending");
  const auto want = PythonQuote(testing::kAwkwardValues, "quote", "$&+:=@");
  ASSERT_EQ(want.size(), testing::kAwkwardValues.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const std::string& v = testing::kAwkwardValues[i];
    ASSERT_TRUE(svc.Status(v)) << v;
    const std::string seg = v == "   " ? "" : want[i];
    EXPECT_EQ(Last().target, "/payments/status/" + seg) << v;
  }
  ASSERT_TRUE(svc.Status(" a/b c "));
  EXPECT_EQ(Last().target, "/payments/status/a%2Fb%20c");
}

TEST_F(PaymentsService, SucceededDropsTheCachedProfile) {
  ReadProfile();
  ReadProfile();
  ASSERT_EQ(srv.Hits("/api/profile"), 1) << "the second read is served from the cache";

  struct Case {
    std::string status;
    bool clears;
  };
  const std::vector<Case> cases = {
      {"Succeeded", false}, {"succeeded ", false}, {"pending", false}, {"succeeded", true}, {"succeeded", true},
  };
  int hits = 1;
  for (const auto& c : cases) {
    PaymentStatus(c.status);
    auto r = svc.Status("p");
    ASSERT_TRUE(r) << c.status;
    EXPECT_EQ(r->payment.status, c.status);
    ReadProfile();
    if (c.clears) ++hits;
    EXPECT_EQ(srv.Hits("/api/profile"), hits) << "after \"" << c.status << "\"";
  }

  // A refused status call clears nothing.
  srv.HandlePrefix("GET", "/payments/status/", [](const HttpRequest&, HttpResponseWriter& w) {
    w.Write(R"({"status":false,"message":"нет","payment":{"status":"succeeded"}})");
  });
  auto refused = svc.Status("p");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "velkapi error: нет");
  ReadProfile();
  EXPECT_EQ(srv.Hits("/api/profile"), hits);
}

TEST_F(PaymentsService, SignedOutAndTrimmed) {
  SignOut();
  srv.Reply("GET", "/payments/api/methods", 200,
            R"({"status":true,"methods":[{"provider":"yk","title":"Карта","test_mode":true,"min_amount":"10"}]})");
  auto methods = svc.Methods();
  ASSERT_TRUE(methods) << methods.error().message();
  EXPECT_EQ(json::Marshal(*methods),
            R"({"status":true,"message":"","methods":[{"provider":"yk","title":"Карта","test_mode":true,)"
            R"("min_amount":"10","max_amount":""}]})");
  PaymentStatus("pending");
  EXPECT_TRUE(svc.Status("p"));
  const size_t before = srv.Requests().size();
  auto topup = svc.CreateTopup("yk", "10");
  ASSERT_FALSE(topup);
  EXPECT_EQ(topup.error().message(), "empty launcher bearer token (not authorized)");
  EXPECT_FALSE(svc.History());
  EXPECT_EQ(srv.Requests().size(), before);

  StoreSession(SignedIn("L1"));
  srv.Reply("POST", "/api/payments/topup", 200,
            R"({"status":true,"payment":{"public_id":"p1","pay_url":"https://pay/x","created_at":5}})");
  auto ok = svc.CreateTopup("  yk ", " 10.00\n");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(Last().body, R"({"provider":"yk","amount":"10.00"})");
  EXPECT_EQ(ok->payment.pay_url, "https://pay/x");

  srv.Reply("POST", "/api/payments/topup", 200, R"({"status":false,"message":"Платёжная система недоступна"})");
  auto refused = svc.CreateTopup("yk", "10");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "velkapi error: Платёжная система недоступна");
}

TEST_F(PaymentsService, HistoryWithPartsMissing) {
  srv.Reply("GET", "/api/payments/history", 200, R"({"status":true})");
  auto empty = svc.History();
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(json::Marshal(*empty), R"({"status":true,"message":"","payments":null,"balances":null})");

  srv.Reply("GET", "/api/payments/history", 200,
            R"({"status":true,"payments":[{"public_id":"a","paid_at":7},{"public_id":"b"}],"balances":{"RUB":"10"}})");
  auto some = svc.History();
  ASSERT_TRUE(some);
  ASSERT_EQ(some->payments.size(), 2u);
  EXPECT_EQ(some->payments[0].paid_at, std::optional<std::int64_t>(7));
  const std::string out = json::Marshal(*some);
  EXPECT_NE(out.find(R"("public_id":"b","provider":"","amount":"","currency":"","status":"","credited":false,)"
                     R"("is_test":false,"pay_url":"","created_at":0,"paid_at":null})"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace kx::server::payments
