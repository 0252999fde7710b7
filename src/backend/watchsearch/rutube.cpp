// The "rutube" provider: Rutube's public API, one page of 30 per request,
// and the Russian wording its entries carry to the page.
#include <charconv>
#include <cmath>

#include "backend/watchsearch/internal.h"
#include "core/goformat.h"
#include "core/strings.h"
#include "core/timestamp.h"
#include "platform/http/url.h"

namespace kx::watchsearch::detail {

namespace {

constexpr std::int64_t kPageSize = 30;
constexpr std::int64_t kMaxPage = 1000;
constexpr size_t kMaxThumb = 1024;
// Upper bound in seconds; longer values are treated as unknown. It also keeps the conversion from
// double to integer in range.
constexpr double kMaxDuration = 10'000'000;
constexpr double kMaxHits = 1e15;

struct rtAuthor {
  std::string name;
  static constexpr auto json_fields() { return json::fields(json::field("name", &rtAuthor::name)); }
};

struct rtVideo {
  std::string ID;
  std::string Title;
  std::optional<double> Duration;
  std::string ThumbnailURL;
  std::optional<rtAuthor> Author;
  std::string FeedName;
  std::optional<double> Hits;
  bool IsLivestream = false;
  // Optional because a missing flag and an explicit false mean different things for a livestream,
  // as rtItem shows.
  std::optional<bool> IsOnAir;
  bool IsAdult = false;
  bool IsHidden = false;
  bool IsDeleted = false;
  bool IsPaid = false;
  std::string PublicationTS;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using V = rtVideo;
    return fields(field("id", &V::ID), field("title", &V::Title), field("duration", &V::Duration),
                  field("thumbnail_url", &V::ThumbnailURL), field("author", &V::Author),
                  field("feed_name", &V::FeedName), field("hits", &V::Hits),
                  field("is_livestream", &V::IsLivestream), field("is_on_air", &V::IsOnAir),
                  field("is_adult", &V::IsAdult), field("is_hidden", &V::IsHidden),
                  field("is_deleted", &V::IsDeleted), field("is_paid", &V::IsPaid),
                  field("publication_ts", &V::PublicationTS));
  }
};

struct searchReply {
  bool has_next = false;
  // Kept raw so that each entry is decoded by itself: one malformed entry is dropped without
  // losing the page.
  std::vector<json::Raw> results;
  static constexpr auto json_fields() {
    return json::fields(json::field("has_next", &searchReply::has_next), json::field("results", &searchReply::results));
  }
};
struct relatedObject {
  // Optional to tell an object without "results", which is refused, from one with an empty list,
  // which is a valid reply.
  std::optional<std::vector<json::Raw>> results;
  static constexpr auto json_fields() { return json::fields(json::field("results", &relatedObject::results)); }
};
struct wrapped {
  json::Raw video;
  static constexpr auto json_fields() { return json::fields(json::field("video", &wrapped::video)); }
};

kx::Result<std::string> rtGet(const Context& ctx, const std::string& path) {
  return fetch(ctx, "GET", CurrentOptions().rutubeBase + path, std::nullopt, {{"Accept", {"application/json"}}});
}

}  // namespace

// Picks the Russian form that agrees with n. The last two digits are tested first, because 11 to
// 14 take the third form whatever their last digit: 21 gives "просмотр", 22 "просмотра", but 12
// and 111 "просмотров".
std::string ruPlural(std::int64_t n, ruUnit unit) {
  static constexpr const char* words[][3] = {
      {"просмотр", "просмотра", "просмотров"}, {"минуту", "минуты", "минут"}, {"час", "часа", "часов"},
      {"день", "дня", "дней"},                 {"неделю", "недели", "недель"}, {"месяц", "месяца", "месяцев"},
      {"год", "года", "лет"}};
  // The enumerator is the row index, so the table rows must stay in the order of ruUnit.
  const auto& w = words[static_cast<int>(unit)];
  const std::int64_t r = n % 100;
  if (r >= 11 && r <= 14) return w[2];
  if (n % 10 == 1) return w[0];
  if (n % 10 >= 2 && n % 10 <= 4) return w[1];
  return w[2];
}

// Shortens by cutting, not rounding, with one decimal below ten units. With unit 1000, 1999 gives
// t = 19 and "1,9 тыс.", 2050 gives t = 20 and "2 тыс.", and 15300 gives "15 тыс.".
std::string ruCompact(std::int64_t value, std::int64_t unit, std::string_view word) {
  if (value < 10 * unit) {
    const std::int64_t t = value * 10 / unit;
    if (t % 10 != 0) return Sprintf("%d,%d %s", t / 10, t % 10, word);
    return Sprintf("%d %s", t / 10, word);
  }
  return Sprintf("%d %s", value / unit, word);
}

// Cutting keeps each range within its own word: 999999 becomes "999 тыс.", never "1000 тыс.".
// After an abbreviation the noun is always "просмотров", so ruPlural is needed only below 1000.
std::string ruViews(std::int64_t n) {
  if (n < 1000) return Sprintf("%d %s", n, ruPlural(n, ruUnit::view));
  if (n < 1'000'000) return ruCompact(n, 1000, "тыс.") + " просмотров";
  if (n < 1'000'000'000) return ruCompact(n, 1'000'000, "млн") + " просмотров";
  return ruCompact(n, 1'000'000'000, "млрд") + " просмотров";
}

std::string ruAgoDur(Duration d) {
  using namespace std::chrono;
  // A stamp up to a day ahead of the local clock still reads "только что"; one further ahead gets
  // no text.
  if (d < -hours(24)) return "";
  if (d < seconds(60)) return "только что";
  auto say = [](std::int64_t n, ruUnit u) { return Sprintf("%d %s назад", n, ruPlural(n, u)); };
  if (d < hours(1)) return say(duration_cast<minutes>(d).count(), ruUnit::minute);
  if (d < hours(24)) return say(duration_cast<hours>(d).count(), ruUnit::hour);
  // Whole days, then fixed lengths of 7, 30 and 365 days, each rounded down: 10 days is "1 неделю
  // назад", 45 days "1 месяц назад", 400 days "1 год назад".
  const std::int64_t days = duration_cast<hours>(d).count() / 24;
  if (days < 7) return say(days, ruUnit::day);
  if (days < 30) return say(days / 7, ruUnit::week);
  if (days < 365) return say(days / 30, ruUnit::month);
  return say(days / 365, ruUnit::year);
}

std::string ruAgo(std::string_view in) {
  const std::string t = strings::TrimSpace(in);
  if (t.empty()) return "";
  // The stamp is tried as it stands first, so a zone of its own wins over the assumed one. Without
  // a zone, 12:00 is taken as 09:00 UTC.
  auto ts = ParseTimestamp(t);
  // Without a zone the stamp is Moscow time.
  if (!ts) ts = ParseTimestamp(t + "+03:00");
  if (!ts) return "";
  return ruAgoDur(std::chrono::duration_cast<Duration>(Now() - ts->time));
}

// Returns the address only if it is absolute https, without user info or port, on one of the
// accepted domains; otherwise "", which leaves the entry without a picture but keeps it.
std::string rtThumb(std::string_view raw) {
  const std::string t = strings::TrimSpace(raw);
  if (t.empty() || t.size() > kMaxThumb) return "";
  auto u = http::ParseURL(t);
  if (!u || !u->IsAbs()) return "";
  if (!strings::ASCIIEqualFold(u->scheme, "https") || !u->userinfo.empty() || !u->Port().empty()) return "";
  const std::string host = strings::ToLower(u->Hostname());
  bool ours = false;
  // The dot before the suffix is required: "pic.rutube.ru" matches, while "notrutube.ru" merely
  // ends in the same letters and does not.
  for (auto domain : kRutubeThumbDomains)
    ours = ours || host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                                      host[host.size() - domain.size() - 1] == '.');
  if (!ours) return "";
  u->scheme = "https";
  return u->String();
}

// Turns one raw entry into an Item, or nothing if it does not decode or is adult, hidden, deleted
// or paid. Id and title go through unchecked; finish tests them later.
std::optional<Item> rtItem(std::string_view raw) {
  rtVideo v;
  if (!json::Unmarshal(raw, v)) return std::nullopt;
  if (v.IsAdult || v.IsHidden || v.IsDeleted || v.IsPaid) return std::nullopt;
  Item it;
  it.ContentID = v.ID;
  it.Title = v.Title;
  it.Author = v.Author ? v.Author->name : "";
  if (strings::TrimSpaceView(it.Author).empty()) it.Author = v.FeedName;
  // A livestream counts as live unless is_on_air is explicitly false; one that has ended is then
  // shown like a recording, with its duration.
  it.Live = v.IsLivestream && (!v.IsOnAir || *v.IsOnAir);
  if (!it.Live && v.Duration && *v.Duration >= 1 && *v.Duration < kMaxDuration)
    it.Duration = static_cast<std::int64_t>(std::trunc(*v.Duration));
  // The range test comes before the cast, since converting a double that does not fit the integer
  // is undefined in C++.
  if (v.Hits && *v.Hits >= 0 && *v.Hits < kMaxHits) it.Views = ruViews(static_cast<std::int64_t>(std::trunc(*v.Hits)));
  it.Published = ruAgo(v.PublicationTS);
  it.Thumb = rtThumb(v.ThumbnailURL);
  return it;
}

kx::Result<Result> parseRutubeSearch(std::string_view body, std::int64_t page) {
  searchReply r;
  if (auto st = json::Unmarshal(body, r); !st) return Fail(Errorf("rutube: %w", st.error()));
  std::vector<Item> kept;
  for (const auto& raw : r.results)
    if (auto it = rtItem(raw.bytes)) kept.push_back(std::move(*it));
  Result out;
  out.Items = finish("rutube", std::move(kept), "");
  // Looks at the raw results, not the kept ones: a page whose entries were all filtered out still
  // leads to the next. An empty page ends paging even if has_next is set, and so does page 1000.
  if (r.has_next && !r.results.empty() && page < kMaxPage) out.Next = std::to_string(page + 1);
  return out;
}

kx::Result<Result> parseRutubeRelated(std::string_view body, std::string_view id) {
  std::vector<json::Raw> list;
  if (auto st = json::Unmarshal(body, list); !st) {
    relatedObject obj;
    // The reply may be a bare array or an object with "results". If neither fits, the error
    // reported is the one from the array attempt.
    if (!json::Unmarshal(body, obj) || !obj.results) return Fail(Errorf("rutube: %w", st.error()));
    list = std::move(*obj.results);
  }
  std::vector<Item> kept;
  for (const auto& raw : list) {
    std::string_view entry = raw.bytes;
    wrapped w;
    // An entry may hold the video under "video"; if that field is missing or null, the entry
    // itself is taken as the video.
    if (json::Unmarshal(raw.bytes, w) && !w.video.empty() && w.video.bytes != "null") entry = w.video.bytes;
    if (auto it = rtItem(entry)) kept.push_back(std::move(*it));
  }
  Result out;
  out.Items = finish("rutube", std::move(kept), id);
  return out;
}

kx::Result<Result> rtSearch(const Context& ctx, const std::string& query, const std::string& cursor) {
  std::int64_t page = 1;
  if (!cursor.empty()) {
    // The whole cursor must be a number from 1 to 1000: "2" asks for page 2 and may return "3" as
    // Next, while "2x", "0" and "1001" are bad queries.
    auto [end, ec] = std::from_chars(cursor.data(), cursor.data() + cursor.size(), page);
    if (ec != std::errc() || end != cursor.data() + cursor.size() || page < 1 || page > kMaxPage)
      return Fail(Errorf("%w: битый курсор", ErrBadQuery()));
  }
  http::Values q{{"limit", std::to_string(kPageSize)}, {"page", std::to_string(page)}, {"query", query}};
  auto body = KX_TRY(rtGet(ctx, "/api/search/video/?" + q.Encode()));
  return parseRutubeSearch(body, page);
}

kx::Result<Result> rtRelated(const Context& ctx, const std::string& id) {
  // The id goes into the path unescaped; Related has already checked that it is 32 lowercase hex
  // digits.
  auto body = KX_TRY(rtGet(ctx, "/api/video/recommendation/" + id + "/"));
  return parseRutubeRelated(body, id);
}

}  // namespace kx::watchsearch::detail
