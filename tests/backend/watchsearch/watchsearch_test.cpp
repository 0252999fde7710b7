// Watch-together search: the core's checks, cache, item filter, exchange
// and replies, and both providers against loopback fakes that answer with
// hand-made replies in the providers' shapes.
#include "backend/watchsearch/watchsearch.h"

#include <gtest/gtest.h>
#include <unicode/plurrule.h>

#include <memory>

#include "backend/watchsearch/internal.h"
#include "backend/watchsearch/yttree.h"
#include "core/goformat.h"
#include "fixtures.h"
#include "support/fake_clock.h"
#include "support/http_server.h"
#include "support/log_capture.h"

namespace kx::watchsearch {
namespace {

using namespace std::chrono_literals;
using namespace fixtures;
using json::Value;
using kx::testing::HttpRequest;
using kx::testing::HttpResponseWriter;

// Points both providers at one loopback server and the cache at a clock the test moves by hand.
// Options and cache are shared by the whole process, so each test sets them up and puts them back.
class WatchSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    // An entry left by an earlier test would answer a search without a request and upset the
    // counts.
    ResetCache();
    // SetOptions hands back the options it replaces. The new ones hold the address of this
    // object's clock, so they must be gone before the fixture is.
    saved = SetOptions({.youtubeBase = srv.url(), .rutubeBase = srv.url(), .clock = &clock});
    reply("POST", "/youtubei/v1/search", ytSearchReply());
    reply("POST", "/youtubei/v1/next", ytNextReply(true));
    reply("GET", "/api/search/video/", R"({"has_next":true,"results":[)" + rtVideo(rtID('a')) + "]}");
  }
  void TearDown() override {
    // Runs while srv and clock are still alive. After that no option refers to them, and the reset
    // takes away entries filled from the fake's replies.
    SetOptions(saved);
    ResetCache();
  }
  // Registering the same route again replaces its answer, which lets a test turn a working
  // provider into a failing one and back. The body is moved into the handler and is served for
  // every later request on that route.
  void reply(const std::string& method, const std::string& path, std::string body, int status = 200) {
    srv.Handle(method, path, [body = std::move(body), status](const HttpRequest&, HttpResponseWriter& w) {
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(status);
      w.Write(body);
    });
  }
  // Returns the matching requests of the whole test so far, oldest first. Nothing clears that
  // record between table rows, so rows compare the count before and after, and back() is the
  // latest request.
  std::vector<HttpRequest> requests(std::string_view path) {
    std::vector<HttpRequest> out;
    for (auto& r : srv.Requests())
      if (r.path == path) out.push_back(std::move(r));
    return out;
  }
  // Goes through the JSON text a client would get, so the codes are checked in their final form.
  Value replyOf(const kx::Result<Result>& r) { return Value::parse(Reply(r)); }

  kx::testing::HttpServer srv;
  kx::testing::FakeClock clock;
  Context ctx = Context::Background();
  Options saved;
};

TEST_F(WatchSearch, ProvidersAndQueries) {
  struct Case {
    std::string provider, query, code;
    int requests;  // searches that reach YouTube's fake
  };
  // One query at the limit and one just past it. The letters are ASCII, so bytes and characters
  // agree.
  const std::string q200(200, 'q'), q201(201, 'q');
  // The provider is trimmed and lower-cased first: " YouTube " works. "VK" with an empty query is
  // unsupported, not bad_query, so the provider is judged before the query. The query of blanks
  // and control characters has nothing left after cleaning, and "\xff" is not valid UTF-8.
  const std::vector<Case> cases = {
      {" YouTube ", "кошки", "", 1},
      {"VK", "", "unsupported", 0},
      {"vk", "кошки", "unsupported", 0},
      {"", "", "unsupported", 0},
      {"dailymotion", "кошки", "unsupported", 0},
      {"youtube", q200, "", 1},
      {"youtube", q201, "bad_query", 0},
      {"youtube", " \t\x01\x7f\n ", "bad_query", 0},
      {"youtube", "\xff", "bad_query", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + "/" + c.query.substr(0, 10));
    // Each row starts with no entries, so its count shows what that row alone sent.
    ResetCache();
    const size_t before = requests("/youtubei/v1/search").size();
    auto v = replyOf(Search(ctx, c.provider, c.query, ""));
    if (c.code.empty()) {
      EXPECT_EQ(v["status"], true) << v.dump();
    } else {
      EXPECT_EQ(v["status"], false);
      EXPECT_EQ(v["code"], c.code) << v.dump();
    }
    // Refused rows expect zero: a bad provider or query must be turned away before a request goes
    // out.
    EXPECT_EQ(requests("/youtubei/v1/search").size() - before, static_cast<size_t>(c.requests));
  }
  // The refusals' texts.
  EXPECT_EQ(Search(ctx, "VK", "", "").error().message(), "watchsearch: search is not supported for this provider: vk");
  // An empty name is shown in quotes, so the message doesn't simply end after the colon.
  EXPECT_EQ(Related(ctx, "", "x").error().message(),
            "watchsearch: search is not supported for this provider: \"\"");
  // This detail belongs to the error. The reply for users has its own wording, checked further
  // down.
  EXPECT_EQ(Search(ctx, "rutube", q201, "").error().message(),
            "watchsearch: bad query: нужен запрос от 1 до 200 символов");
  EXPECT_EQ(Related(ctx, "rutube", "AAAA").error().message(), "watchsearch: bad query: некорректный id ролика");

  // A tab inside becomes a space, double spaces stay, and the same query
  // with a trailing newline shares the entry.
  ResetCache();
  ASSERT_TRUE(Search(ctx, "youtube", "a\tb  c", ""));
  ASSERT_TRUE(Search(ctx, "youtube", "a\tb  c\n", ""));
  auto sent = requests("/youtubei/v1/search");
  EXPECT_EQ(Value::parse(sent.back().body)["query"], "a b  c");
  // Two requests come from the table, for " YouTube " and for the 200-letter query, and one from
  // the pair above. ResetCache empties the cache but not the server's record.
  EXPECT_EQ(sent.size(), 3u);
}

// Time moves only through Advance, so both sides of each expiry are tested exactly and without
// waiting.
TEST_F(WatchSearch, CacheOnTheInjectedClock) {
  auto searches = [&] { return requests("/api/search/video/").size(); };
  ASSERT_TRUE(Search(ctx, "rutube", "кошки", ""));
  // At 4:59 the entry is still good, so the second search sends nothing.
  clock.Advance(5min - 1s);
  ASSERT_TRUE(Search(ctx, "rutube", "кошки", ""));
  EXPECT_EQ(searches(), 1u);
  ASSERT_TRUE(Search(ctx, "rutube", "кошки", "2"));
  EXPECT_EQ(searches(), 2u);  // another cursor, another entry
  // The first entry is now exactly 5:00 old, while the one for cursor "2" is a second old.
  clock.Advance(1s);
  ASSERT_TRUE(Search(ctx, "rutube", "кошки", ""));
  EXPECT_EQ(searches(), 3u);  // expired at exactly five minutes

  // Related lists live 15 minutes.
  const std::string id = rtID('b');
  // This reply is a bare array, where the search reply is an object with results.
  reply("GET", "/api/video/recommendation/" + id + "/", "[" + rtVideo(rtID('c')) + "]");
  auto related = [&] { return requests("/api/video/recommendation/" + id + "/").size(); };
  ASSERT_TRUE(Related(ctx, "rutube", id));
  // Well past the five minutes of a search entry, so a shared lifetime would fail here.
  clock.Advance(15min - 1s);
  ASSERT_TRUE(Related(ctx, "rutube", id));
  EXPECT_EQ(related(), 1u);
  clock.Advance(1s);
  ASSERT_TRUE(Related(ctx, "rutube", id));
  EXPECT_EQ(related(), 2u);

  // A failure leaves no entry; an empty result is kept.
  reply("GET", "/api/search/video/", "nope", 500);
  EXPECT_FALSE(Search(ctx, "rutube", "собаки", ""));
  // Had the failure been cached, the next search would still fail although the server has
  // recovered.
  reply("GET", "/api/search/video/", R"({"has_next":false,"results":[]})");
  auto empty = Search(ctx, "rutube", "собаки", "");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Items.empty());
  const size_t n = searches();
  // Finding nothing is an answer too. If it weren't stored, each repeat of a fruitless search
  // would go to the provider again.
  ASSERT_TRUE(Search(ctx, "rutube", "собаки", ""));
  EXPECT_EQ(searches(), n);
}

TEST(WatchSearchCache, AFullTableDropsTheEarliestExpiry) {
  kx::testing::FakeClock clock;
  // Room for 200 entries, with the time read through a callback, so lifetimes run on the fake
  // clock.
  detail::ttlCache c(200, [&] { return clock.Now(); });
  Result r{{Item{.ContentID = "x"}}, "n"};
  // Entry i is stored at i ms and lives 10 min plus i s, except entry 7 with one minute. The
  // earliest expiry is thus neither the first nor the last entry stored.
  for (int i = 0; i < 200; ++i) {
    // Entry 7 expires first; the others in the order stored.
    c.set("k" + std::to_string(i), r, i == 7 ? 1min : 10min + std::chrono::seconds(i));
    clock.Advance(1ms);
  }
  c.set("k3", r, 10min);  // present: nothing goes
  // Overwriting a key needs no room, so k7 must still be there even though the table is full. The
  // write also gives k3 a new expiry, 10 min after 200 ms.
  EXPECT_EQ(c.size(), 200u);
  EXPECT_TRUE(c.get("k7"));
  // A new key in a full table pushes one out. It is k7 with the nearest expiry, not k0, which has
  // been there longest.
  c.set("new", r, 10min);
  EXPECT_EQ(c.size(), 200u);
  EXPECT_FALSE(c.get("k7"));
  EXPECT_TRUE(c.get("k0"));
  auto hit = c.get("new");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->Items, r.Items);
  EXPECT_EQ(hit->Next, "n");
  // Expired entries are all swept, and then no live one goes: k0, k1
  // and the two stored at 200 ms (k3 again, new) have expired; k2 has not.
  clock.Advance(10min + 1s);
  c.set("newer", r, 10min);
  // The clock stands at 10 min 1.2 s. k1 ran out at 10 min 1.001 s, k2 lasts until 10 min 2.002 s.
  // So 200 entries less the four expired, plus the new one, make 197.
  EXPECT_EQ(c.size(), 197u);
  for (const char* gone : {"k0", "k1", "k3", "new"}) EXPECT_FALSE(c.get(gone)) << gone;
  EXPECT_TRUE(c.get("k2"));
}

// Checks the filter that both providers' items go through: which are dropped, what is cleaned, and
// that the order stays.
TEST(WatchSearchFinish, KeepsFiftyCleanDistinctItems) {
  auto yt = [](int i) {
    // Eleven characters and the terminator: "vid" and eight digits, so number 49 becomes
    // "vid00000049".
    char id[12];
    std::snprintf(id, sizeof id, "vid%08d", i);
    return Item{.ContentID = id, .Title = "t" + std::to_string(i)};
  };
  std::vector<Item> many;
  for (int i = 0; i < 80; ++i) many.push_back(yt(i));
  auto out = detail::finish("youtube", many, "");
  // The cap keeps the first fifty in order, so the last one kept is number 49.
  ASSERT_EQ(out.size(), 50u);
  EXPECT_EQ(out[49].ContentID, "vid00000049");
  // The parsed items carry no provider here. It is filled in from the first argument.
  EXPECT_EQ(out[0].Provider, "youtube");

  const std::string long250(250, 'x');
  // The last two rows test the length: a live item gives up its 60 seconds, and a negative length
  // becomes zero. The title of row six has 255 characters and must be cut, not dropped.
  std::vector<Item> mixed = {
      Item{.ContentID = "vid00000001", .Title = " \x01\x7f "},          // no title: dropped, id still free
      Item{.ContentID = "vid00000001", .Title = "first", .Author = "a\tb\x02"},
      Item{.ContentID = "vid00000001", .Title = "duplicate"},
      Item{.ContentID = "vid00000002", .Title = "excluded"},
      Item{.ContentID = "bad id", .Title = "bad"},
      Item{.ContentID = "vid00000003", .Title = long250 + " tail"},
      Item{.ContentID = "vid00000004", .Title = "live", .Duration = 60, .Live = true},
      Item{.ContentID = "vid00000005", .Title = "negative", .Duration = -5},
  };
  // The third argument is the id to leave out, as for the video whose related list is being built.
  out = detail::finish("youtube", mixed, "vid00000002");
  // Eight go in. The untitled one, the duplicate, the excluded one and the malformed id fall away.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].Title, "first");
  // The tab becomes a space and the control character vanishes.
  EXPECT_EQ(out[0].Author, "a b");
  EXPECT_EQ(out[1].Title, std::string(200, 'x'));
  EXPECT_EQ(out[2].Duration, 0);
  EXPECT_TRUE(out[2].Live);
  EXPECT_EQ(out[3].Duration, 0);
  // Fields that are empty, zero or false are left out of the JSON, so only three members remain.
  EXPECT_EQ(json::Marshal(out[3]), R"({"provider":"youtube","content_id":"vid00000005","title":"negative"})");
  // A title cut inside trailing blanks is trimmed again.
  out = detail::finish("youtube", {Item{.ContentID = "vid00000006", .Title = std::string(199, 'y') + "  z"}}, "");
  // The text has 202 characters. Cut to 200 it ends in one blank, and the trim brings it to 199.
  EXPECT_EQ(out[0].Title, std::string(199, 'y'));
}

// Tests the exchange on its own: the size limit, the headers, and errors that name the host but
// not the path or the query.
TEST_F(WatchSearch, FetchLimitsAndErrorTexts) {
  // The size comes from the query, so one handler serves both sides of the limit.
  srv.Handle("GET", "/big", [](const HttpRequest& r, HttpResponseWriter& w) {
    w.Write(std::string(std::stoll(r.Query("n")), 'b'));
  });
  srv.Handle("GET", "/hdr", [](const HttpRequest& r, HttpResponseWriter& w) {
    w.Write(r.header.Get("User-Agent") + "|" + r.header.Get("Accept-Language") + "|" + r.header.Get("X-Mine"));
  });
  // 4194304 bytes is 4 MiB, the largest body accepted. One more byte must fail the whole fetch,
  // not shorten the body.
  auto big = detail::fetch(ctx, "GET", srv.url("/big?n=4194304"), std::nullopt, {});
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->size(), 4194304u);
  const std::string host = "127.0.0.1:" + std::to_string(srv.port());
  auto over = detail::fetch(ctx, "GET", srv.url("/big?n=4194305"), std::nullopt, {});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), host + ": ответ больше 4194304 байт");
  // No handler is registered for this path, so the fake answers 404. Path and query hold words the
  // checks below can look for.
  auto missing = detail::fetch(ctx, "GET", srv.url("/secret/path?q=hidden"), std::nullopt, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), host + ": http 404");
  auto refused = detail::fetch(ctx, "GET", kx::testing::RefusedURL() + "/secret/path?q=hidden", std::nullopt, {});
  ASSERT_FALSE(refused);
  // The port and the system's wording vary, so only the start of the text is fixed.
  EXPECT_TRUE(refused.error().message().starts_with("127.0.0.1:")) << refused.error().message();
  // These texts end up in the log, and the query holds what a user typed, so neither part of the
  // URL may leak into them.
  for (const auto& text : {missing.error().message(), refused.error().message()}) {
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
  }
  // The browser's headers win over a caller's.
  auto hdr = detail::fetch(ctx, "GET", srv.url("/hdr"), std::nullopt,
                           {{"User-Agent", {"mine"}}, {"X-Mine", {"kept"}}});
  ASSERT_TRUE(hdr);
  // The handler joins three headers with bars. The caller's User-Agent is overruled, the language
  // is added unasked, and a header that fetch doesn't set itself gets through.
  EXPECT_EQ(*hdr,
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/140.0.0.0 "
            "Safari/537.36|ru-RU,ru;q=0.9|kept");
}

// Fixes the exact JSON that clients get, and which failures are logged.
TEST_F(WatchSearch, ReplyCodesAndTheOneLogLine) {
  testing::LogLines log;
  struct Case {
    kx::Result<Result> r;
    std::string want;
  };
  std::vector<Case> cases;
  // An empty success still has items as a list and next as a string, so a client needs no check
  // for missing members.
  cases.push_back({Result{}, R"({"status":true,"items":[],"next":""})"});
  cases.push_back({Result{{Item{.Provider = "rutube", .ContentID = "c", .Title = "t"}}, "2"},
                   R"({"status":true,"items":[{"provider":"rutube","content_id":"c","title":"t"}],"next":"2"})"});
  // The kind is found through the %w wrapping, so added detail doesn't change the code. The detail
  // itself stays out of the message.
  cases.push_back({Fail(Errorf("%w: vk", ErrUnsupported())),
                   R"({"status":false,"code":"unsupported","message":"Поиск по этой платформе недоступен — )"
                   R"(вставьте ссылку на ролик"})"});
  cases.push_back({Fail(Errorf("%w: битый курсор", ErrBadQuery())),
                   R"({"status":false,"code":"bad_query","message":"Введите запрос — до 200 символов"})"});
  // An error of neither known kind becomes unavailable. Its text names a host, so it goes to the
  // log while the user gets a general sentence.
  cases.push_back({Fail(Error("rutube.ru: http 503")),
                   R"({"status":false,"code":"unavailable","message":"Не удалось загрузить ролики — )"
                   R"(попробуйте ещё раз"})"});
  for (const auto& c : cases) EXPECT_EQ(Reply(c.r), c.want);
  auto lines = log.Matching("[watchsearch]");
  // Five replies, one line: refused providers and queries are the caller's doing and are not
  // logged.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[watchsearch] rutube.ru: http 503");
}

// ------------------------------------------------------------ YouTube

TEST_F(WatchSearch, YouTubeRequestBodiesAndCursors) {
  ASSERT_TRUE(Search(ctx, "youtube", "кошки", ""));
  auto first = requests("/youtubei/v1/search").back();
  EXPECT_EQ(first.query, "prettyPrint=false");
  // Compared as text, so the order of the keys counts as well. The percent signs in params must
  // stay as they are.
  EXPECT_EQ(first.body,
            R"({"context":{"client":{"clientName":"WEB","clientVersion":"2.20250910.00.00","gl":"RU","hl":"ru"}},)"
            R"("params":"EgIQAQ%3D%3D","query":"кошки"})");
  EXPECT_EQ(first.header.Get("Content-Type"), "application/json");
  // Origin follows the configured base address, here the fake's.
  EXPECT_EQ(first.header.Get("Origin"), srv.url());
  EXPECT_EQ(first.header.Get("X-Youtube-Client-Name"), "1");
  EXPECT_EQ(first.header.Get("X-Youtube-Client-Version"), "2.20250910.00.00");

  struct Case {
    std::string cursor;
    bool sent;
  };
  // The characters a cursor may hold. Plus and slash are not among them, which two rows below rely
  // on.
  const std::string alphabet = "AZaz09_%=-";
  std::string t8192;
  while (t8192.size() < 8192) t8192 += alphabet;
  // Ten characters at a time overshoot to 8200, so the text is cut back to the limit of 8192.
  t8192.resize(8192);
  const std::vector<Case> cases = {
      {t8192, true}, {t8192 + "A", false}, {"abc+def", false}, {"abc/def", false}, {"a%3D=", true}};
  // No reset is needed between rows: the cursor is part of the cache key, so each new one goes
  // out.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cursor.substr(0, 12));
    const size_t before = requests("/youtubei/v1/search").size();
    auto r = Search(ctx, "youtube", "кошки", c.cursor);
    EXPECT_EQ(requests("/youtubei/v1/search").size() - before, c.sent ? 1u : 0u);
    // A refused cursor counts as a bad query, and it is refused before anything is sent.
    if (!c.sent) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(Is(r.error(), ErrBadQuery()));
      continue;
    }
    ASSERT_TRUE(r);
    // With a cursor, the token takes the place of params and query. It goes in unchanged: "a%3D="
    // must not be decoded.
    EXPECT_EQ(requests("/youtubei/v1/search").back().body,
              R"({"context":{"client":{"clientName":"WEB","clientVersion":"2.20250910.00.00","gl":"RU","hl":"ru"}},)"
              R"("continuation":")" + c.cursor + R"("})");
  }
}

// Runs the whole path from request to items on the page built by ytSearchReply, decoys included.
TEST_F(WatchSearch, YouTubeSearchPageKeepsWatchableVideos) {
  auto r = Search(ctx, "youtube", "кошки", "");
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> ids;
  for (const auto& it : r->Items) ids.push_back(it.ContentID);
  EXPECT_EQ(ids, (std::vector<std::string>{"AAAAAAAAAAA", "BBBBBBBBBBB", "CCCCCCCCCCC", "DDDDDDDDDDD", "EEEEEEEEEEE"}));
  // The first of the two tokens on the page wins.
  EXPECT_EQ(r->Next, "TOKEN%3D1");
  ASSERT_EQ(r->Items.size(), 5u);
  const auto& a = r->Items[0];
  // "1:02:03" is 3600 + 120 + 3 seconds.
  EXPECT_EQ(a.Duration, 3723);
  EXPECT_FALSE(a.Live);
  // The short form is preferred to "1 234 просмотра", and no noun is added to it.
  EXPECT_EQ(a.Views, "1,2 тыс.");
  EXPECT_EQ(a.Author, "Канал");
  EXPECT_EQ(a.Published, "2 дня назад");
  EXPECT_EQ(a.Title, "Видео AAAAAAAAAAA");
  EXPECT_EQ(a.Thumb, "https://i.ytimg.com/vi/AAAAAAAAAAA/mqdefault.jpg");
  // Entry B has viewers and no length, so it counts as a broadcast and its duration stays zero.
  EXPECT_TRUE(r->Items[1].Live);
  EXPECT_EQ(r->Items[1].Duration, 0);
  EXPECT_EQ(r->Items[1].Views, "500 зрителей");
  // The overlay's "12:34" gives 720 + 34, since this entry has no length text.
  EXPECT_EQ(r->Items[2].Duration, 754);
  // Known from the badge text "в эфире". Its style is the same as that of the next entry, which is
  // not live.
  EXPECT_TRUE(r->Items[3].Live);
  const auto& e = r->Items[4];
  EXPECT_FALSE(e.Live);
  EXPECT_EQ(e.Duration, 245);
  EXPECT_EQ(e.Author, "Автор EEEEEEEEEEE");
  // The lockup held a bare "21", and the noun was added in the form that goes with 21.
  EXPECT_EQ(e.Views, "21 просмотр");
  EXPECT_EQ(e.Published, "3 года назад");
  EXPECT_EQ(e.Title, "Лок EEEEEEEEEEE");

  // Items that all fail the filter give no cursor, token or not.
  auto none = detail::parseYouTube(
      R"({"contents":[{"videoRenderer":{"videoId":"AAAAAAAAAAA"}},)" + ytContinuation("T") + "]}", "", false);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Items.empty());
  // The only video has no title and is dropped. A token is there, but an empty page doesn't offer
  // it.
  EXPECT_EQ(none->Next, "");
  auto bad = detail::parseYouTube("{", "", false);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("youtube: ")) << bad.error().message();
}

// The current video must be left out in both cases, and the main list matters only when there is
// no side list.
TEST_F(WatchSearch, YouTubeRelatedWithAndWithoutTheSideList) {
  auto r = Related(ctx, "youtube", "XXXXXXXXXXX");
  ASSERT_TRUE(r) << r.error().message();
  auto sent = requests("/youtubei/v1/next").back();
  EXPECT_EQ(Value::parse(sent.body)["videoId"], "XXXXXXXXXXX");
  std::vector<std::string> ids;
  for (const auto& it : r->Items) ids.push_back(it.ContentID);
  // MainList000 is in the reply too but stays out, because the side list takes precedence.
  EXPECT_EQ(ids, (std::vector<std::string>{"Related0001", "Related0002"}));
  EXPECT_EQ(r->Next, "");

  // Without a side list the search falls back to the whole reply and finds the main list's entry.
  // The second argument again removes the current video.
  auto whole = detail::parseYouTube(ytNextReply(false), "XXXXXXXXXXX", true);
  ASSERT_TRUE(whole);
  ids.clear();
  for (const auto& it : whole->Items) ids.push_back(it.ContentID);
  EXPECT_EQ(ids, (std::vector<std::string>{"MainList000"}));
}

TEST(WatchSearchYouTube, ViewsAndDurations) {
  // A noun is added to a whole number or to a number with a unit, and other text passes unchanged.
  // The form follows the last digits: 21 takes the singular, 11 does not. A non-breaking space
  // between digits is kept. The twenty-digit number doesn't fit 64 bits and is left alone, as is
  // "1,5" without a unit.
  const std::vector<std::pair<std::string, std::string>> views = {
      {"21", "21 просмотр"},
      {"1 234", "1 234 просмотра"},
      {"1\u00a0234", "1\u00a0234 просмотра"},
      {"11", "11 просмотров"},
      {"1 000 000", "1 000 000 просмотров"},
      {"1,5 тыс.", "1,5 тыс. просмотров"},
      {"2 млн", "2 млн просмотров"},
      {"1,5", "1,5"},
      {"просмотров нет", "просмотров нет"},
      {"  7  ", "7 просмотров"},
      {"99999999999999999999", "99999999999999999999"},
      {"", ""},
  };
  for (const auto& [in, want] : views) EXPECT_EQ(detail::ytViews(in), want) << in;
  // Zero stands for unreadable. "12:5" is 720 + 5. Parts after the first must stay below 60, so
  // "1:60" fails, but the first may be larger: "100:00" gives 6000. Four parts, an empty part and
  // seven digits are refused.
  const std::vector<std::pair<std::string, std::int64_t>> durations = {
      {"1:02:03", 3723}, {"75", 75}, {"12:5", 725}, {"1:60", 0},    {"1:2:3:4", 0}, {"", 0},
      {" 4:05 ", 245},   {"a:05", 0}, {"1234567", 0}, {"100:00", 6000}, {"1::2", 0},
  };
  for (const auto& [in, want] : durations) EXPECT_EQ(detail::parseDuration(in), want) << in;
}

// ------------------------------------------------------------ Rutube

TEST_F(WatchSearch, RutubeCursorsAndPages) {
  struct Case {
    std::string cursor;
    std::string page;  // "" when refused
    std::string next;
  };
  // Cursors are page numbers from 1 to 1000, and an empty one means page 1. The server reports
  // more pages each time, yet page 1000 offers no next, since 1001 would be refused.
  const std::vector<Case> cases = {
      {"", "1", "2"}, {"1", "1", "2"}, {"1000", "1000", ""}, {"0", "", ""},
      {"1001", "", ""}, {"-3", "", ""}, {"abc", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cursor);
    const size_t before = requests("/api/search/video/").size();
    auto r = Search(ctx, "rutube", "кошки и собаки", c.cursor);
    if (c.page.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(replyOf(r)["code"], "bad_query");
      // A refused cursor must not reach the server.
      EXPECT_EQ(requests("/api/search/video/").size(), before);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    auto sent = requests("/api/search/video/").back();
    // The parameters are in alphabetical order, blanks become plus signs, and Cyrillic is escaped
    // byte by byte as UTF-8.
    EXPECT_EQ(sent.query, "limit=30&page=" + c.page + "&query=%D0%BA%D0%BE%D1%88%D0%BA%D0%B8+%D0%B8+%D1%81%D0%BE%D0%B1%D0%B0%D0%BA%D0%B8");
    EXPECT_EQ(sent.header.Get("Accept"), "application/json");
    EXPECT_EQ(r->Next, c.next);
  }
  struct Page {
    std::string body;
    size_t items;
    std::string next;
  };
  // A full page whose thirty entries all get dropped.
  std::string dropped;
  for (int i = 0; i < 30; ++i) dropped += (i ? "," : "") + rtVideo(rtID('d'), R"(,"is_adult":true)");
  // All parsed as page 3. An empty page ends the list even if has_next is true. A page emptied by
  // the filter still leads to page 4, or the user could not get past it. A missing has_next counts
  // as false.
  const std::vector<Page> pages = {
      {R"({"has_next":true,"results":[]})", 0, ""},
      {R"({"has_next":true,"results":[)" + dropped + "]}", 0, "4"},
      {R"({"results":[)" + rtVideo(rtID('e')) + "]}", 1, ""},
  };
  for (const auto& p : pages) {
    auto r = detail::parseRutubeSearch(p.body, 3);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Items.size(), p.items);
    EXPECT_EQ(r->Next, p.next);
  }
  // Valid JSON, but an array where the search reply must be an object.
  auto bad = detail::parseRutubeSearch("[1]", 1);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("rutube: ")) << bad.error().message();
}

TEST_F(WatchSearch, RutubeEntries) {
  // Noon UTC, the moment from which the ages in the table are counted.
  clock.Set(WallTime(std::chrono::sys_days(std::chrono::year(2025) / 6 / 15) + 12h));
  struct Case {
    std::string extra;
    std::optional<std::string> json;  // the item's JSON; nullopt: dropped
  };
  const std::string id = rtID('f');
  // The expected JSON with the author taken from feed_name. rest holds the members that follow, in
  // output order.
  auto item = [&](const std::string& rest) {
    return R"({"provider":"rutube","content_id":")" + id + R"(","title":"Ролик ffff","author":"Лента")" + rest + "}";
  };
  // A livestream counts as live unless is_on_air is plainly false; then it is a recording with a
  // length. Lengths are cut to whole seconds, and 10000000 is out of range. An odd number of hits
  // costs only the views, but hits of the wrong type cost the entry. A time without a zone is
  // Moscow's, so 12:00 is three hours ago. With .123 s the hour isn't full yet: 59 minutes.
  // Thumbnails need https and a Rutube host, with no port or user name; "evilrutube.ru" merely
  // ends in the same letters.
  const std::vector<Case> cases = {
      {"", item("")},
      {R"(,"is_livestream":true,"duration":100)", item(R"(,"live":true)")},
      {R"(,"is_livestream":true,"is_on_air":null,"duration":100)", item(R"(,"live":true)")},
      {R"(,"is_livestream":true,"is_on_air":false,"duration":100)", item(R"(,"duration":100)")},
      {R"(,"duration":0.5)", item("")},
      {R"(,"duration":59.9)", item(R"(,"duration":59)")},
      {R"(,"duration":10000000)", item("")},
      {R"(,"duration":9999999)", item(R"(,"duration":9999999)")},
      {R"(,"hits":1999)", item(R"(,"views":"1,9 тыс. просмотров")")},
      {R"(,"hits":-1)", item("")},
      {R"(,"hits":1e15)", item("")},
      {R"(,"hits":"12")", std::nullopt},
      {R"(,"is_adult":true)", std::nullopt},
      {R"(,"is_hidden":true)", std::nullopt},
      {R"(,"is_deleted":true)", std::nullopt},
      {R"(,"is_paid":true)", std::nullopt},
      {R"(,"is_paid":null)", item("")},
      {R"(,"author":null)", item("")},
      {R"(,"author":{"name":"  "})", item("")},
      {R"(,"author":{"name":"Канал"})",
       R"({"provider":"rutube","content_id":")" + id + R"(","title":"Ролик ffff","author":"Канал"})"},
      {R"(,"publication_ts":"2025-06-15T12:00:00")", item(R"(,"published":"3 часа назад")")},
      {R"(,"publication_ts":"2025-06-15T11:00:00.123Z")", item(R"(,"published":"59 минут назад")")},
      {R"(,"publication_ts":"2025-06-15T11:00:00Z")", item(R"(,"published":"1 час назад")")},
      {R"(,"publication_ts":"2025-06-13T12:00:00+03:00")", item(R"(,"published":"2 дня назад")")},
      {R"(,"publication_ts":"вчера")", item("")},
      {R"(,"thumbnail_url":"https://pic.rutubelist.ru/video/ab/cd.jpg")",
       item(R"(,"thumb":"https://pic.rutubelist.ru/video/ab/cd.jpg")")},
      {R"(,"thumbnail_url":"HTTPS://rutube.ru/x.jpg")", item(R"(,"thumb":"https://rutube.ru/x.jpg")")},
      {R"(,"thumbnail_url":"http://pic.rutubelist.ru/x.jpg")", item("")},
      {R"(,"thumbnail_url":"https://pic.rutubelist.ru:8443/x.jpg")", item("")},
      {R"(,"thumbnail_url":"https://u@pic.rutubelist.ru/x.jpg")", item("")},
      {R"(,"thumbnail_url":"https://evilrutube.ru/x.jpg")", item("")},
      {R"(,"thumbnail_url":"https://pic.rutubelist.ru/)" + std::string(1000, 'x') + R"(")", item("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    auto r = detail::parseRutubeSearch(R"({"results":[)" + rtVideo(id, c.extra) + "]}", 1);
    ASSERT_TRUE(r) << r.error().message();
    if (!c.json) {
      EXPECT_TRUE(r->Items.empty());
      continue;
    }
    ASSERT_EQ(r->Items.size(), 1u);
    // The whole JSON is compared, so a field that should have been left out fails the row as well.
    EXPECT_EQ(json::Marshal(r->Items[0]), *c.json);
  }
  // A bad entry costs only itself; ids that are not Rutube's are dropped.
  auto mixed = detail::parseRutubeSearch(
      R"({"results":[)" + rtVideo(rtID('1'), R"(,"hits":"x")") + "," + rtVideo("ABC") + "," + rtVideo(rtID('2')) + "]}",
      1);
  ASSERT_TRUE(mixed);
  // Of the three, the first has text for hits and the second a three-letter id. The third must
  // survive both.
  ASSERT_EQ(mixed->Items.size(), 1u);
  EXPECT_EQ(mixed->Items[0].ContentID, rtID('2'));
}

TEST_F(WatchSearch, RutubeRelatedShapes) {
  const std::string self = rtID('9');
  // Four shapes in one list: the current video, an entry wrapped in video, one whose video is null
  // so that its own fields count, and a plain one.
  const std::string list = "[" + rtVideo(self) + R"(,{"video":)" + rtVideo(rtID('1')) + R"(},{"video":null,"id":")" +
                           rtID('2') + R"(","title":"сам"},)" + rtVideo(rtID('3')) + "]";
  struct Case {
    std::string body;
    std::vector<std::string> ids;
    bool fails;
  };
  // The list may come bare or under results. An empty list is a valid answer, while null, a
  // missing results or a number is a failure.
  const std::vector<Case> cases = {
      {list, {rtID('1'), rtID('2'), rtID('3')}, false},
      {R"({"results":)" + list + "}", {rtID('1'), rtID('2'), rtID('3')}, false},
      {R"({"results":[]})", {}, false},
      {R"({"results":null})", {}, true},
      {R"({"other":[]})", {}, true},
      {"42", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    auto r = detail::parseRutubeRelated(c.body, self);
    if (c.fails) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message().starts_with("rutube: ")) << r.error().message();
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    std::vector<std::string> ids;
    for (const auto& it : r->Items) ids.push_back(it.ContentID);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(r->Next, "");
  }
  // The failure carries the array decoder's message, not the object's.
  auto arr = detail::parseRutubeRelated("42", self);
  std::vector<json::Raw> probe;
  // The expected text is taken from the decoder itself, so the test doesn't depend on its wording.
  auto st = json::Unmarshal("42", probe);
  ASSERT_FALSE(st);
  EXPECT_EQ(arr.error().message(), "rutube: " + st.error().message());

  reply("GET", "/api/video/recommendation/" + self + "/", list);
  // The same list through the public call, with the provider's name in need of trimming and lower
  // case.
  auto r = Related(ctx, " RuTube ", self);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Items.size(), 3u);
}

TEST(WatchSearchRutube, WordsForCountsAndTimes) {
  // Large counts are cut, not rounded: 1999 gives 1,9 and 999999 stays at 999 тыс. A tenth is
  // shown only below ten units and only if it isn't zero, so 1050 gives 1 and 10500 gives 10.
  // Beyond млрд there is no larger unit.
  const std::vector<std::pair<std::int64_t, std::string>> views = {
      {0, "0 просмотров"},          {1, "1 просмотр"},           {3, "3 просмотра"},
      {11, "11 просмотров"},        {21, "21 просмотр"},         {112, "112 просмотров"},
      {999, "999 просмотров"},      {1000, "1 тыс. просмотров"}, {1050, "1 тыс. просмотров"},
      {1999, "1,9 тыс. просмотров"}, {10500, "10 тыс. просмотров"}, {999999, "999 тыс. просмотров"},
      {1500000, "1,5 млн просмотров"}, {2000000000, "2 млрд просмотров"},
      {2500000000000, "2500 млрд просмотров"},
  };
  for (const auto& [n, want] : views) EXPECT_EQ(detail::ruViews(n), want) << n;
  EXPECT_EQ(detail::ruCompact(1999, 1000, "тыс."), "1,9 тыс.");
  EXPECT_EQ(detail::ruCompact(25000, 1000, "тыс."), "25 тыс.");
  EXPECT_EQ(detail::ruCompact(9999, 1000, "тыс."), "9,9 тыс.");

  using namespace std::chrono;
  // Times slightly in the future count as just now, but two days ahead gives no text. Each unit is
  // whole and cut down: 29 days are 4 weeks, 364 days are 12 months of 30 days, and 800 days are 2
  // years of 365.
  const std::vector<std::pair<Duration, std::string>> ago = {
      {-48h, ""},
      {-20h, "только что"},
      {59s, "только что"},
      {60s, "1 минуту назад"},
      {21min, "21 минуту назад"},
      {11h, "11 часов назад"},
      {21h, "21 час назад"},
      {22h, "22 часа назад"},
      {6 * 24h, "6 дней назад"},
      {7 * 24h, "1 неделю назад"},
      {29 * 24h, "4 недели назад"},
      {30 * 24h, "1 месяц назад"},
      {364 * 24h, "12 месяцев назад"},
      {365 * 24h, "1 год назад"},
      {800 * 24h, "2 года назад"},
      {5 * 365 * 24h, "5 лет назад"},
  };
  for (const auto& [d, want] : ago) EXPECT_EQ(detail::ruAgoDur(d), want) << d.count();
}

TEST(WatchSearchRutube, ZonelessTimesAreMoscowTime) {
  kx::testing::FakeClock clock(WallTime(std::chrono::sys_days(std::chrono::year(2025) / 6 / 15) + std::chrono::hours(9)));
  // This test has no fixture, so it saves the options itself.
  auto saved = SetOptions({.clock = &clock});
  // 12:00 in Moscow is 09:00 UTC: "just now" at 09:00 UTC, a minute
  // later one minute ago.
  EXPECT_EQ(detail::ruAgo("2025-06-15T12:00:00"), "только что");
  clock.Advance(std::chrono::minutes(1));
  // Half a second later than the next one: 59.5 s have passed, not yet a minute. The blanks around
  // it are trimmed.
  EXPECT_EQ(detail::ruAgo(" 2025-06-15T12:00:00.5 "), "только что");
  EXPECT_EQ(detail::ruAgo("2025-06-15T12:00:00"), "1 минуту назад");
  EXPECT_EQ(detail::ruAgo("2025-06-15T09:00:00Z"), "1 минуту назад");
  EXPECT_EQ(detail::ruAgo(""), "");
  // A date without a time is not accepted and gives no text.
  EXPECT_EQ(detail::ruAgo("2025-06-15"), "");
  // The clock is a local variable, so the options must let go of it before the test returns. The
  // checks above are EXPECTs, which don't leave the function early.
  SetOptions(saved);
}

// Compares the hand-written plural rule with ICU's Russian one over a whole range, instead of a
// few chosen numbers.
TEST(WatchSearchRutube, PluralRuleAgreesWithICU) {
  UErrorCode status = U_ZERO_ERROR;
  // forLocale returns an object that the caller owns, hence the unique_ptr.
  std::unique_ptr<icu::PluralRules> rules(icu::PluralRules::forLocale(icu::Locale("ru"), status));
  ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  // Translates our word into ICU's name for the form. at() throws on a word outside these three,
  // so a wrong word can't pass unnoticed.
  const std::map<std::string, std::string> formOf = {{"просмотр", "one"}, {"просмотра", "few"}, {"просмотров", "many"}};
  int mismatches = 0;
  for (std::int64_t n = 0; n <= 100000; ++n) {
    icu::UnicodeString kw = rules->select(static_cast<int32_t>(n));
    std::string icuForm;
    kw.toUTF8String(icuForm);
    const std::string ours = formOf.at(detail::ruPlural(n, detail::ruUnit::view));
    // Every mismatch is counted but only the first five are reported, so a broken rule doesn't
    // flood the output.
    if (ours != icuForm && ++mismatches <= 5) ADD_FAILURE() << n << ": ours " << ours << ", ICU " << icuForm;
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace kx::watchsearch

namespace kx::watchsearch {
namespace {

// The reply's tree reads what the general codec reads, and reads it alike.
TEST(WatchSearchTree, AgreesWithTheCodecOnValidityAndContent) {
  // Valid texts with escapes, a surrogate pair, repeated keys and nesting, mixed with broken ones:
  // trailing commas, a leading zero, a bare minus, a raw tab in a string, two values in a row, and
  // no text.
  const std::vector<std::string> inputs = {
      R"({"b":1,"a":[true,false,null,-0.5e+3,"x"],"c":{}})",
      R"( [ ] )",
      R"("esc \" \\ \/ \b \f \n \r \t \u0416 \ud83d\ude00 \u00e9")",
      R"({"k":"v","k":"last"})",
      R"({"z":1,"y":{"x":[1,{"w":2}]},"a":0})",
      "0",
      "-12.75E-2",
      R"({"a":1,})",
      R"([1,2)",
      R"({"a" 1})",
      R"("\x")",
      "01",
      "1.",
      "-",
      "tru",
      "\"tab\there\"",
      "{} {}",
      "",
      R"({"a":[1,2,{"b":null}]})",
  };
  for (const auto& in : inputs) {
    SCOPED_TRACE(in);
    detail::ytTree t;
    const bool ours = t.Parse(in).has_value();
    Value ref;
    const bool codec = json::Unmarshal(in, ref).has_value();
    // Stops here on a disagreement, since the comparison below needs both sides parsed.
    ASSERT_EQ(ours, codec);
    if (!ours) continue;
    // Rebuild a value from the tree and compare.
    std::function<Value(const detail::ytTree::Node&)> back = [&](const detail::ytTree::Node& n) -> Value {
      switch (n.type) {
        case detail::ytTree::Null: return nullptr;
        case detail::ytTree::Bool: return Value();  // compared by the codec below
        case detail::ytTree::Number: return Value();
        // The node holds a view into the tree's text, so the value gets its own copy.
        case detail::ytTree::String: return std::string(n.str);
        case detail::ytTree::Array: {
          Value a = Value::array();
          for (std::uint32_t i = 0; i < n.count; ++i) a.push_back(back(t.children(n)[i]));
          return a;
        }
        case detail::ytTree::Object: {
          Value o = Value::object();
          for (std::uint32_t i = 0; i < n.count; ++i) {
            if (i > 0) {
              // Strictly less, so this rules out repeated keys as well as a wrong order.
              EXPECT_LT(t.key(n, i - 1), t.key(n, i));  // sorted, no repeats
            }
            o[std::string(t.key(n, i))] = back(t.children(n)[i]);
          }
          return o;
        }
      }
      return Value();
    };
    // Booleans and numbers become null on both sides; the shape, keys and
    // texts must agree.
    std::function<void(Value&)> blank = [&](Value& v) {
      if (v.is_boolean() || v.is_number()) {
        v = nullptr;
      } else if (v.is_structured()) {
        // Goes down through lists and objects alike; for an object the loop visits the member
        // values.
        for (auto& c : v) blank(c);
      }
    };
    Value read = back(t.root());
    // Only the codec's side has real booleans and numbers at this point. Running both through the
    // same step keeps the comparison even.
    blank(read);
    blank(ref);
    EXPECT_EQ(read, ref);
  }
  // The last of repeated keys stays, and lookups find members by key.
  detail::ytTree t;
  ASSERT_TRUE(t.Parse(R"({"k":"v","m":{"x":"1"},"k":"last"})"));
  auto k = t.member(&t.root(), "k");
  ASSERT_TRUE(k);
  // Keys are sorted inside the tree, so "last" must win by its place in the text, not by the
  // sorted order.
  EXPECT_EQ(k->str, "last");
  EXPECT_EQ(t.member(t.member(&t.root(), "m"), "x")->str, "1");
  // A missing key gives a null pointer, which the walk further down uses as its stop.
  EXPECT_EQ(t.member(&t.root(), "nope"), nullptr);
  // Go's nesting limit.
  EXPECT_TRUE(t.Parse(std::string(10000, '[') + std::string(10000, ']')));
  // 10000 levels are accepted and one more is refused.
  EXPECT_FALSE(t.Parse(std::string(10001, '[') + std::string(10001, ']')));
  // Objects count the same, and the innermost member is found at the bottom.
  auto objects = [](int n) {
    // For n = 2 this makes {"a":{"a":"deep"}}.
    std::string s;
    for (int i = 0; i < n; ++i) s += R"({"a":)";
    return s + R"("deep")" + std::string(n, '}');
  };
  // The tree views the text it parsed, which must outlive it.
  const std::string deep = objects(10000);
  ASSERT_TRUE(t.Parse(deep));
  const detail::ytTree::Node* n = &t.root();
  // One step per level. It stops at the first missing member, and the ASSERT after it then reports
  // the failure.
  for (int i = 0; i < 10000 && n; ++i) n = t.member(n, "a");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->str, "deep");
  EXPECT_FALSE(t.Parse(objects(10001)));
  // An element after a closed container, and a close without its opener.
  ASSERT_TRUE(t.Parse(R"([[1],{"b":[]},2])"));
  // Counts only the direct children: the list, the object and the number. What stands inside the
  // first two must not be added to the root.
  EXPECT_EQ(t.root().count, 3u);
  // The value is complete before the extra bracket, so the parser has to look at what follows it.
  EXPECT_FALSE(t.Parse("[1]]"));
  EXPECT_FALSE(t.Parse(R"({"a":1,})"));
}

}  // namespace
}  // namespace kx::watchsearch
