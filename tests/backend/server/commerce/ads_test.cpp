// The ad placement service against a loopback fake of the maker's API:
// the friendly error rule, query escaping next to python's, trimming, the
// request bodies, signed-out calls and records with parts left out.
#include "backend/server/ads/service.h"

#include "backend/server/ads/friendly.h"
#include "backend/server/commerce/fixture.h"
#include "core/strings.h"

namespace kx::server::ads {
namespace {

using kx::testing::HttpRequest;
using kx::testing::HttpResponseWriter;

// The base fixture signs in with token L1 and records requests. The catch-all reply lets a call
// succeed without scripting, so most tests only inspect what was sent; a test that needs another
// answer registers a narrower route over it.
class AdsService : public testing::CommerceFixture {
 protected:
  void SetUp() override {
    // The base part has to run first, since it prepares the server setup and stores the session.
    CommerceFixture::SetUp();
    srv.HandlePrefix("", "/", [](const HttpRequest&, HttpResponseWriter& w) {
      w.Header().Set("Content-Type", "application/json");
      w.Write(R"({"status":true})");
    });
  }
  // The service is given neither address nor token, so signing out in a test affects it without
  // rebuilding it.
  Service svc;
};

TEST_F(AdsService, FriendlyErrorRule) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {R"(POST http://h/api/ads/book http 400: {"message":"day \"busy\""})", R"(day "busy")"},
      {R"(GET u http 400: {"message" :  "spaced"})", "spaced"},
      {R"(x {"message":"line\nbreak \u0041 back\\slash"})", R"(line\nbreak \u0041 back\\slash)"},
      {R"(x {"error":{"message":"inner"},"message":"outer"})", "inner"},
      {R"(GET u http 500: {"message":""})", R"(GET u http 500: {"message":""})"},
      {R"(GET u http 502: <html>)", R"(GET u http 502: <html>)"},
      {"velkapi error: Недостаточно средств", "velkapi error: Недостаточно средств"},
      {"empty launcher bearer token (not authorized)", "empty launcher bearer token (not authorized)"},
  };
  for (const auto& c : cases) EXPECT_EQ(friendlyErr(Error(c.in)).message(), c.want) << c.in;
  const Error same("no message here");
  // Equal text would not be enough: with no message to extract, the very same error must come
  // back.
  EXPECT_TRUE(friendlyErr(same).same(same));
}

TEST_F(AdsService, QueryEscapingAgainstPython) {
  const auto want = PythonQuote(testing::kAwkwardValues, "quote_plus", "");
  ASSERT_EQ(want.size(), testing::kAwkwardValues.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const std::string& v = testing::kAwkwardValues[i];
    // One of the values is only spaces. Python quotes it as +++, but the service trims first and
    // sends nothing after the equals sign. The other values have no outer spaces, so trimming
    // leaves them alone.
    const std::string trimmedQ = strings::TrimSpace(v).empty() ? "" : want[i];
    ASSERT_TRUE(svc.Active(v)) << v;
    EXPECT_EQ(Last().target, "/ads/active?placement=" + trimmedQ) << v;
    ASSERT_TRUE(svc.Calendar(v, v, v)) << v;
    // The query keys are in alphabetical order, not in the argument order of placement, from, to.
    EXPECT_EQ(Last().target, "/api/ads/calendar?from=" + trimmedQ + "&placement=" + trimmedQ + "&to=" + trimmedQ)
        << v;
  }
  ASSERT_TRUE(svc.Calendar("  K ", " 2026-03-01", "2026-03-31 "));
  EXPECT_EQ(Last().target, "/api/ads/calendar?from=2026-03-01&placement=K&to=2026-03-31");
}

TEST_F(AdsService, RequestBodies) {
  // Placement and day are trimmed, and zeros and the empty kind are written out rather than
  // omitted.
  ASSERT_TRUE(svc.Book(" main ", 0, " 2026-03-01 ", "", 0, 0));
  EXPECT_EQ(Last().body, R"({"placement":"main","server_id":0,"day":"2026-03-01","kind":"","from_hour":0,"to_hour":0})");
  EXPECT_EQ(Last().header.Get("Authorization"), "Bearer L1");
  // Hours 25 and -1 pass through unchanged: the client does no range check and leaves the verdict
  // to the server.
  ASSERT_TRUE(svc.Book("main", 7, "2026-03-01", "hours", 25, -1));
  EXPECT_EQ(Last().body,
            R"({"placement":"main","server_id":7,"day":"2026-03-01","kind":"hours","from_hour":25,"to_hour":-1})");
  // The amount travels as a string, so 12.50 keeps its last zero after trimming.
  ASSERT_TRUE(svc.Bid(" main", 7, "2026-03-02 ", " 12.50 "));
  EXPECT_EQ(Last().target, "/api/ads/bid");
  EXPECT_EQ(Last().body, R"({"placement":"main","server_id":7,"day":"2026-03-02","amount":"12.50"})");
  ASSERT_TRUE(svc.My());
  EXPECT_EQ(Last().target, "/api/ads/my");
  ASSERT_TRUE(svc.Placements());
  EXPECT_EQ(Last().target, "/api/ads/placements");
}

TEST_F(AdsService, SignedOut) {
  SignOut();
  // Active ads are the one call here that works without a session, and it must then send no
  // Authorization header at all.
  srv.Reply("GET", "/ads/active", 200, R"({"status":true,"ads":[{"server_id":5,"server_name":"S"}]})");
  auto active = svc.Active("top");
  ASSERT_TRUE(active) << active.error().message();
  ASSERT_EQ(active->ads.size(), 1u);
  EXPECT_FALSE(Last().header.Has("Authorization"));
  // Taken before the table is built, because the calls run while it is being filled. An unchanged
  // count at the end proves that they failed before sending.
  const size_t before = srv.Requests().size();
  // The calls return different result types, so each is reduced to text; an unexpected success
  // reads "no error" and fails the comparison.
  auto errorOf = [](const auto& r) { return r ? std::string("no error") : r.error().message(); };
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"Placements", errorOf(svc.Placements())},
      {"Calendar", errorOf(svc.Calendar("k", "a", "b"))},
      {"Book", errorOf(svc.Book("k", 1, "d", "day", 0, 24))},
      {"Bid", errorOf(svc.Bid("k", 1, "d", "1"))},
      {"My", errorOf(svc.My())},
  };
  for (const auto& [name, err] : calls) EXPECT_EQ(err, "empty launcher bearer token (not authorized)") << name;
  EXPECT_EQ(srv.Requests().size(), before);
}

TEST_F(AdsService, RefusalsReachThePage) {
  // A message in a 400 body replaces the whole transport error, with its escaped quotes restored.
  Script("POST", "/api/ads/book", {{400, R"({"status":false,"message":"слот \"занят\""})"}});
  auto quoted = svc.Book("k", 1, "d", "day", 0, 24);
  ASSERT_FALSE(quoted);
  EXPECT_EQ(quoted.error().message(), R"(слот "занят")");

  // This body has an error key but no message, so the transport text with method and status stays
  // as it is.
  Script("POST", "/api/ads/bid", {{400, R"({"status":false,"error":"low"})"}});
  auto plain = svc.Bid("k", 1, "d", "1");
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().message().starts_with("POST ")) << plain.error().message();
  EXPECT_TRUE(strings::Contains(plain.error().message(), "http 400")) << plain.error().message();

  // Here the refusal sits inside a 200. It comes from the envelope check, so it keeps the velkapi
  // prefix.
  Script("POST", "/api/ads/bid", {{200, R"({"status":false,"message":"Ставка слишком мала"})"}});
  auto envelope = svc.Bid("k", 1, "d", "1");
  ASSERT_FALSE(envelope);
  EXPECT_EQ(envelope.error().message(), "velkapi error: Ставка слишком мала");
}

TEST_F(AdsService, CalendarPartsLeftOut) {
  // The first day has no auction and the second has little else, so each shows what becomes of the
  // parts the other one has.
  srv.HandlePrefix("GET", "/api/ads/calendar", [](const HttpRequest&, HttpResponseWriter& w) {
    w.Write(R"({"status":true,"enabled":true,"placement":"K","days":[)"
            R"({"day":"2026-03-01","busy_hours":[0,1],"day_available":true},)"
            R"({"day":"2026-03-02","auction":{"status":"open","min_bid":"5","closes_at":9,"bids":[{"amount":"6","mine":true}]}}]})");
  });
  auto r = svc.Calendar("K", "2026-03-01", "2026-03-02");
  ASSERT_TRUE(r) << r.error().message();
  const std::string out = json::Marshal(*r);
  // Absent strings become "" and absent numbers 0, but absent busy_hours is null rather than an
  // empty list, and a missing auction drops its key altogether.
  EXPECT_EQ(out,
            R"({"status":true,"enabled":true,"placement":"K","days":[)"
            R"({"day":"2026-03-01","sell_mode":"","day_price":"","hour_price":"","slot_count":0,"busy_hours":[0,1],"day_available":true},)"
            R"({"day":"2026-03-02","sell_mode":"","day_price":"","hour_price":"","slot_count":0,"busy_hours":null,"day_available":false,)"
            R"("auction":{"status":"open","min_bid":"5","closes_at":9,"bids":[{"server_name":"","amount":"6","mine":true}]}}]})");
}

}  // namespace
}  // namespace kx::server::ads
