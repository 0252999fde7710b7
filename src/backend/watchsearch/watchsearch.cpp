/*
 * Answers searches and related-video requests for YouTube and Rutube, and turns the outcome into
 * the page's JSON. Search and Related normalise and check their input, look in one shared cache,
 * and only on a miss call the provider's function, which comes back here for fetch and finish.
 * Successful results alone are cached, so a failure is tried again on the next call. The options
 * sit behind their own lock; cache methods read the clock while holding the cache lock, so the
 * order is cache lock first, options lock second.
 */
#include "backend/watchsearch/watchsearch.h"

#include <algorithm>
#include <shared_mutex>

#include "backend/watchsearch/internal.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/utf8.h"
#include "platform/http/client.h"
#include "platform/http/errors.h"
#include "platform/http/transport.h"
#include "platform/http/url.h"
#include "re2/re2.h"

namespace kx::watchsearch {

namespace {

std::shared_mutex g_optMu;
Options g_opts;

constexpr auto kSearchLife = std::chrono::minutes(5);
constexpr auto kRelatedLife = std::chrono::minutes(15);
constexpr auto kExchangeLimit = std::chrono::seconds(12);
constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/140.0.0.0 "
    "Safari/537.36";

// Holds 200 results, searches and related lists together. It is given the function Now rather than
// a clock, so a clock set later through SetOptions applies to it too.
detail::ttlCache& cache() {
  static detail::ttlCache c(200, detail::Now);
  return c;
}

const RE2& reYouTubeID() {
  static const RE2 re("^[A-Za-z0-9_-]{11}$");
  return re;
}
const RE2& reRutubeID() {
  static const RE2 re("^[0-9a-f]{32}$");
  return re;
}

// Go's %q of a provider name.
std::string quoted(std::string_view s) { return json::Marshal(std::string(s)); }

// The zero bytes keep the parts apart: without them, query "a" with cursor "b" and query "ab" with
// no cursor would share an entry.
std::string key(std::string_view kind, std::string_view provider, std::string_view a, std::string_view b) {
  std::string k;
  k.reserve(kind.size() + provider.size() + a.size() + b.size() + 3);
  k.append(kind).push_back('\0');
  k.append(provider).push_back('\0');
  k.append(a).push_back('\0');
  k.append(b);
  return k;
}

struct FailReply {
  bool status = false;
  std::string code;
  std::string message;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("status", &FailReply::status), field("code", &FailReply::code),
                  field("message", &FailReply::message));
  }
};
struct OKReply {
  bool status = true;
  std::vector<Item> items;
  std::string next;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("status", &OKReply::status), field("items", &OKReply::items), field("next", &OKReply::next));
  }
};

// The ranges are U+0000 to U+001F and U+007F to U+009F, so the second block of controls, two bytes
// each in UTF-8, is covered as well.
bool isControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

// Valid UTF-8 only, each rune through f (which appends what it keeps).
template <class F>
std::string eachRune(std::string_view s, F&& f) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, n] = utf8::Decode(s);
    // The length tells a broken byte, which is skipped, from a kInvalid rune properly encoded in
    // the text, which is kept. Removing at least one byte guarantees that the loop ends.
    if (r == utf8::kInvalid && n <= 1) {
      s.remove_prefix(std::max<size_t>(n, 1));
      continue;
    }
    f(out, r, s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}

// Steps by decoded runes so that the cut never splits a multi-byte character; a shorter text comes
// back whole.
std::string firstRunes(std::string_view s, size_t n) {
  size_t at = 0;
  for (size_t i = 0; i < n && at < s.size(); ++i) at += std::max<size_t>(utf8::Decode(s.substr(at)).second, 1);
  return std::string(s.substr(0, at));
}

}  // namespace

const Error& ErrUnsupported() {
  static const Error e = Sentinel("watchsearch: search is not supported for this provider");
  return e;
}
const Error& ErrBadQuery() {
  static const Error e = Sentinel("watchsearch: bad query");
  return e;
}

// Returns the previous options, so a caller can put them back afterwards. Cached results stay;
// ResetCache drops them.
Options SetOptions(Options o) {
  std::unique_lock lk(g_optMu);
  std::swap(g_opts, o);
  return o;
}

void ResetCache() { cache().clear(); }

namespace detail {

// Works on a copy, so no lock is held during a request and one exchange sees one consistent set.
// The default addresses are filled in on the copy alone.
Options CurrentOptions() {
  std::shared_lock lk(g_optMu);
  Options o = g_opts;
  if (o.youtubeBase.empty()) o.youtubeBase = kYouTubeBase;
  if (o.rutubeBase.empty()) o.rutubeBase = kRutubeBase;
  return o;
}

// The clock is read under the shared lock, so a clock implementation must not call SetOptions.
WallTime Now() {
  std::shared_lock lk(g_optMu);
  return (g_opts.clock ? *g_opts.clock : SystemClock()).Now();
}

// ------------------------------------------------------------ cache

std::optional<Result> ttlCache::get(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // An entry is already stale at the exact moment of its expiry; it is removed here, on the lookup
  // that finds it so.
  if (now_() < it->second.exp) return it->second.res;
  entries_.erase(it);
  return std::nullopt;
}

void ttlCache::set(const std::string& key, const Result& res, Duration lifetime) {
  std::lock_guard lk(mu_);
  const WallTime t = now_();
  // Replacing an existing key does not grow the map and so evicts nothing. For a new key in a full
  // cache, expired entries go first, then those nearest to expiry. That is not the oldest: a
  // search stored at minute 8 expires at 13 and goes before a related list stored at minute 0,
  // which expires at 15.
  if (!entries_.contains(key) && entries_.size() >= cap_) {
    std::erase_if(entries_, [&](const auto& kv) { return kv.second.exp <= t; });
    while (!entries_.empty() && entries_.size() >= cap_) {
      auto earliest = std::min_element(entries_.begin(), entries_.end(),
                                       [](const auto& a, const auto& b) { return a.second.exp < b.second.exp; });
      entries_.erase(earliest);
    }
  }
  entries_[key] = cacheEntry{res, t + std::chrono::duration_cast<WallTime::duration>(lifetime)};
}

size_t ttlCache::size() {
  std::lock_guard lk(mu_);
  return entries_.size();
}

void ttlCache::clear() {
  std::lock_guard lk(mu_);
  entries_.clear();
}

// ------------------------------------------------------------ texts

std::pair<std::string, bool> normQuery(std::string_view q) {
  // A control character becomes a space instead of vanishing, so the words on either side of it
  // stay separate.
  std::string s = eachRune(q, [](std::string& out, char32_t r, std::string_view bytes) {
    if (isControl(r)) out.push_back(' ');
    else out.append(bytes);
  });
  s = strings::TrimSpace(s);
  const size_t n = utf8::RuneCount(s);
  // The limit counts runes: 200 Cyrillic letters take 400 bytes and still pass. A query of nothing
  // but spaces has been trimmed to 0 and fails.
  return {s, n >= 1 && n <= kMaxQuery};
}

std::string cleanText(std::string_view in) {
  // Tabs and line breaks become spaces, while other controls are dropped: a tab between "a" and
  // "b" gives "a b", a zero byte gives "ab".
  std::string s = eachRune(in, [](std::string& out, char32_t r, std::string_view bytes) {
    if (r >= 0x09 && r <= 0x0D) out.push_back(' ');
    else if (!isControl(r)) out.append(bytes);
  });
  s = strings::TrimSpace(s);
  // Trimmed again because the cut may fall right after a space.
  if (utf8::RuneCount(s) > kMaxQuery) s = strings::TrimSpace(firstRunes(s, kMaxQuery));
  return s;
}

// Both patterns cover the whole id and are case-sensitive, so a Rutube id with capital letters is
// refused. The provider must already be in lower case.
bool validID(std::string_view provider, std::string_view id) {
  if (provider == "rutube") return RE2::FullMatch(id, reRutubeID());
  if (provider == "youtube") return RE2::FullMatch(id, reYouTubeID());
  return false;
}

Status supported(std::string_view provider) {
  if (provider == "youtube" || provider == "rutube") return Ok();
  if (provider == "vk") return Fail(Errorf("%w: vk", ErrUnsupported()));
  return Fail(Errorf("%w: %s", ErrUnsupported(), quoted(provider)));
}

// Keeps the provider's order and the first of several entries with the same id, up to kMaxItems.
// An empty exclude matches nothing, because validID has already refused empty ids.
std::vector<Item> finish(std::string_view provider, std::vector<Item> items, std::string_view exclude) {
  std::vector<Item> out;
  out.reserve(std::min(items.size(), kMaxItems));
  std::vector<std::string> taken;
  for (auto& it : items) {
    if (out.size() >= kMaxItems) break;
    if (!validID(provider, it.ContentID) || it.ContentID == exclude ||
        std::find(taken.begin(), taken.end(), it.ContentID) != taken.end())
      continue;
    it.Provider = std::string(provider);
    it.Title = cleanText(it.Title);
    // Tested before the id is recorded, so an entry without a title does not block a later one
    // that has the same id and a title.
    if (it.Title.empty()) continue;
    it.Author = cleanText(it.Author);
    it.Views = cleanText(it.Views);
    it.Published = cleanText(it.Published);
    if (it.Live || it.Duration < 0) it.Duration = 0;
    taken.push_back(it.ContentID);
    out.push_back(std::move(it));
  }
  return out;
}

// ------------------------------------------------------------ fetch

kx::Result<std::string> fetch(const Context& ctx, const std::string& method, const std::string& url,
                              std::optional<std::string> body, const Headers& headers) {
  // Parsed only for the host, which prefixes the errors below; the request itself uses the url as
  // given.
  auto u = http::ParseURL(url);
  if (!u) return Fail(u.error());
  const std::string host = u->host;
  const Options opts = CurrentOptions();

  http::Request req(ctx, method, url);
  if (body) req.body = std::move(*body);
  for (const auto& [name, values] : headers)
    for (const auto& v : values) req.header.Add(name, v);
  req.header.Set("User-Agent", std::string(kUserAgent));
  req.header.Set("Accept-Language", "ru-RU,ru;q=0.9");

  http::Client client;
  client.transport = opts.transport ? opts.transport : http::DefaultTransport();
  client.timeout = kExchangeLimit;

  // A failed reply is read only so far; a good one one byte past the cap,
  // so that a longer one is told from one of exactly the cap.
  int status = 0;
  std::string got;
  std::int64_t limit = kMaxBody + 1;
  http::BodySink sink;
  // Must run before the first chunk, since it picks the limit that on_data applies.
  sink.on_head = [&](const http::Response& head) -> Status {
    status = head.status_code;
    if (status < 200 || status > 299) limit = kMaxErrorBody;
    return Ok();
  };
  sink.on_data = [&](std::string_view chunk) -> Status {
    // Each append is cut to the room left, so got never grows past limit and the unsigned
    // subtraction cannot wrap.
    const size_t room = static_cast<size_t>(limit) - got.size();
    got.append(chunk.substr(0, std::min(room, chunk.size())));
    if (static_cast<std::int64_t>(got.size()) >= limit) return Fail(http::ErrAbortBody());
    return Ok();
  };
  auto resp = client.Do(req, &sink);
  if (!resp) {
    // The client's own wrapper repeats the method and the whole address;
    // only its cause goes out, behind the host.
    const Error& err = resp.error();
    const Error cause = err.cause() ? *err.cause() : err;
    return Fail(Errorf("%s: %w", host, cause));
  }
  // Falls back to the response's own status when on_head never set one.
  if (status == 0) status = resp->status_code;
  if (status < 200 || status > 299) return Fail(Errorf("%s: http %d", host, status));
  if (static_cast<std::int64_t>(got.size()) > kMaxBody)
    return Fail(Errorf("%s: ответ больше %d байт", host, kMaxBody));
  return got;
}

}  // namespace detail

// ------------------------------------------------------------ entry points

kx::Result<Result> Search(const Context& ctx, std::string provider, std::string query, std::string cursor) {
  // Normalising comes before the key is built, so " YouTube " and "youtube" share one cached
  // result.
  provider = strings::ToLower(strings::TrimSpace(provider));
  KX_CHECK(detail::supported(provider));
  auto [q, ok] = detail::normQuery(query);
  if (!ok) return Fail(Errorf("%w: нужен запрос от 1 до %d символов", ErrBadQuery(), detail::kMaxQuery));
  cursor = strings::TrimSpace(cursor);
  // The key uses the normalised query and trimmed cursor, so each page of a search is cached
  // separately.
  const std::string k = key("search", provider, q, cursor);
  if (auto hit = cache().get(k)) return std::move(*hit);
  auto r = provider == "rutube" ? detail::rtSearch(ctx, q, cursor) : detail::ytSearch(ctx, q, cursor);
  if (!r) return r;
  cache().set(k, *r, kSearchLife);
  return r;
}

kx::Result<Result> Related(const Context& ctx, std::string provider, std::string id) {
  provider = strings::ToLower(strings::TrimSpace(provider));
  KX_CHECK(detail::supported(provider));
  // The id is trimmed but not lowercased, since capitals matter in YouTube ids. Checking it before
  // the key is built keeps malformed ids away from both the cache and the provider's request.
  id = strings::TrimSpace(id);
  if (!detail::validID(provider, id)) return Fail(Errorf("%w: некорректный id ролика", ErrBadQuery()));
  const std::string k = key("related", provider, id, "");
  if (auto hit = cache().get(k)) return std::move(*hit);
  auto r = provider == "rutube" ? detail::rtRelated(ctx, id) : detail::ytRelated(ctx, id);
  if (!r) return r;
  cache().set(k, *r, kRelatedLife);
  return r;
}

// Maps an outcome to JSON with a fixed code and message. The two sentinels are recognised even
// when wrapped with more text; any other error becomes "unavailable", and its details go to the
// log, not into the reply.
std::string Reply(const kx::Result<Result>& r) {
  if (r) return json::Marshal(OKReply{true, r->Items, r->Next});
  FailReply f;
  if (Is(r.error(), ErrUnsupported())) {
    f.code = "unsupported";
    f.message = "Поиск по этой платформе недоступен — вставьте ссылку на ролик";
  } else if (Is(r.error(), ErrBadQuery())) {
    f.code = "bad_query";
    f.message = "Введите запрос — до 200 символов";
  } else {
    f.code = "unavailable";
    f.message = "Не удалось загрузить ролики — попробуйте ещё раз";
    log::Printf("[watchsearch] %v", r.error());
  }
  return json::Marshal(f);
}

}  // namespace kx::watchsearch
