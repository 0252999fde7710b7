/*
 * Fetches the profile reply, caches it by base and token, and decodes the same body either as one
 * game profile or as the whole account record. A caller takes the cached body, waits on a fetch
 * already in flight, or becomes the fetcher. A fetcher with a flight must resolve it on every
 * path, or those who joined would wait until their own contexts end. A rejected token leads to at
 * most one renewal and one retry. The cache, the flights and the clock share cacheMu, which is
 * released before any request or wait.
 */
#include "backend/velkapi/profile.h"

#include <charconv>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>

#include "backend/velkapi/auth/microsoft/mojang.h"
#include "backend/velkapi/auth/microsoft/launcher_refresh.h"
#include "backend/velkapi/auth/velkapi/velkapi.h"
#include "core/goformat.h"
#include "core/strings.h"

namespace kx::velkapi {

namespace {

// One fetch or refresh in flight: the fetcher sets the outcome, then wakes
// everyone who joined it.
struct Flight {
  // Guards the fields below. It is never held together with cacheMu: both finish and the waiting
  // count take it after cacheMu has been released.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int waiting = 0;
  std::string value;
  std::optional<Error> err;

  void finish(std::string v, std::optional<Error> e) {
    {
      // The outcome is set under the lock, so a waiter cannot test done, miss the wake-up and then
      // sleep on.
      std::lock_guard lk(mu);
      value = std::move(v);
      err = std::move(e);
      done = true;
    }
    cv.notify_all();
  }

  // The flight's outcome, or the context's error when it ends first; the
  // flight goes on for its owner either way.
  Result<std::string> wait(const Context& ctx) {
    // The callback locks mu before notifying, for the same reason as in finish. It is registered
    // before this thread takes mu, and because reg is declared first, mu is released before the
    // registration is destroyed.
    auto reg = ctx.OnDone([this] {
      std::lock_guard lk(mu);
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    ++waiting;
    cv.wait(lk, [&] { return done || ctx.Done(); });
    --waiting;
    // A finished flight wins even if the context has ended too.
    if (!done) return Fail(*ctx.Err());
    if (err) return Fail(*err);
    return value;
  }
};

struct CacheEntry {
  WallTime expires;
  std::string body;
};

// Guards cache, fetches and cacheClock below.
std::mutex cacheMu;
std::map<std::string, CacheEntry, std::less<>> cache;
std::map<std::string, std::shared_ptr<Flight>, std::less<>> fetches;
const Clock* cacheClock = nullptr;


// The caller holds cacheMu, since the clock pointer can be swapped at run time.
WallTime nowLocked() { return (cacheClock ? *cacheClock : SystemClock()).Now(); }

// What profileCacheGetOrJoin found: a body to return, an error, or the
// task of fetching (with the record to resolve, when one was registered).
struct Join {
  std::optional<std::string> body;
  std::optional<Error> err;
  std::shared_ptr<Flight> flight;
};

// Exactly one of three fields is set, or none at all. With flight set the caller must fetch and
// resolve it; with nothing set it fetches without anyone waiting on it.
Join profileCacheGetOrJoin(const Context& ctx, const std::string& key) {
  std::shared_ptr<Flight> other;
  {
    std::lock_guard lk(cacheMu);
    if (auto it = cache.find(key); it != cache.end()) {
      // An entry is stale from the very instant it expires: stored at second 100, it serves until
      // just before second 400. A stale one is erased and the lookup goes on to the flights.
      if (nowLocked() < it->second.expires && !it->second.body.empty()) return Join{it->second.body, {}, {}};
      cache.erase(it);
    }
    if (auto it = fetches.find(key); it != fetches.end()) {
      other = it->second;
    } else {
      auto f = std::make_shared<Flight>();
      // Registered under the same lock as both lookups, so two callers cannot both find nothing
      // and both become the registered fetcher.
      fetches.emplace(key, f);
      return Join{{}, {}, f};
    }
  }
  auto r = other->wait(ctx);
  // Either the fetch's own error or the end of this caller's context.
  if (!r) return Join{{}, r.error(), {}};
  if (!r->empty()) return Join{std::move(*r), {}, {}};
  return Join{};  // an empty body: fetch again, without a record of our own
}

// Storing the body and removing the flight happen under one lock, so a newcomer finds the flight
// or the stored body, with no gap in which it would start a second request. Waiters are woken only
// after that. An error or an empty body is never stored, and flight may be null.
void profileCacheResolveWithOptions(const std::string& key, const std::shared_ptr<Flight>& flight, std::string body,
                                    std::optional<Error> err, bool dropCached, bool store) {
  {
    std::lock_guard lk(cacheMu);
    if (dropCached) cache.erase(key);
    if (store && !err && !body.empty()) cache[key] = CacheEntry{nowLocked() + kProfileCacheTTL, body};
    if (flight) {
      // The flight is compared as well as the key: after ClearProfileCache a newer fetch may be
      // registered under the same key, and that one must stay.
      if (auto it = fetches.find(key); it != fetches.end() && it->second == flight) fetches.erase(it);
    }
  }
  if (flight) flight->finish(std::move(body), std::move(err));
}

void profileCacheResolve(const std::string& key, const std::shared_ptr<Flight>& flight, const std::string& body) {
  profileCacheResolveWithOptions(key, flight, body, std::nullopt, false, true);
}

// For a body obtained with a renewed token. Those waiting under the old token receive it, but it
// is not kept under the old key; the retry has resolved it under the new token's key.
void profileCacheResolveNoStore(const std::string& key, const std::shared_ptr<Flight>& flight,
                                const std::string& body) {
  profileCacheResolveWithOptions(key, flight, body, std::nullopt, true, false);
}

Result<std::string> fetchProfileBodyHTTP(const Client& c, const Context& ctx, const http::Client& hc,
                                         std::string_view token) {
  http::Request req(ctx, "GET", c.base() + "/api/profile");
  req.header.Set("Accept", "application/json");
  req.header.Set("Authorization", "Bearer " + std::string(token));
  req.max_body = kProfileBodyLimit;
  req.truncate_body = true;
  auto resp = KX_TRY(hc.Do(req));
  // Any 2xx status is success. The body is looked at for a token rejection only on other statuses.
  if (resp.status_code >= 200 && resp.status_code <= 299) return std::move(resp.body);
  if (isInvalidTokenBody(resp.body)) return Fail(ErrInvalidToken());
  return Fail(Errorf("GET /api/profile http %d: %s", resp.status_code, resp.body));
}

Result<std::string> refreshProfileLauncherToken(const Context& ctx, std::string_view base, std::string_view oldToken) {
  auto r = auth::microsoft::RenewLauncherToken(ctx, base, oldToken);
  if (!r && (Is(r.error(), auth::microsoft::ErrNoRefreshToken()) ||
             Is(r.error(), auth::microsoft::ErrLauncherRefreshRefused())))
    return Fail(ErrInvalidToken());
  return r;
}

Status checkClient(const Client& c, std::string_view token) {
  if (c.base().empty()) return Fail(Error("base url is empty"));
  if (strings::TrimSpaceView(token).empty()) return Fail(Error("empty launcher token"));
  return Ok();
}

// The flight for the old token stays open during the renewal and the retry, so callers arriving
// with the same token wait for the result instead of starting a renewal of their own. The retry
// calls this function again with allowRefresh false, which limits the recursion to one level.
Result<std::string> getProfileBodyWithRefresh(const Client& c, const Context& ctx, std::string_view token,
                                              bool allowRefresh) {
  KX_CHECK(checkClient(c, token));
  const std::string base = c.base();
  // The token is trimmed for the key, so the same token with stray blanks shares one entry.
  const std::string key = base + "|" + strings::TrimSpace(token);

  Join j = profileCacheGetOrJoin(ctx, key);
  if (j.err) return Fail(*j.err);
  if (j.body) return std::move(*j.body);

  // Shared by every Client that brings no HTTP client of its own.
  static const http::Client defaultClient;
  const http::Client& hc = c.HTTPClient ? *c.HTTPClient : defaultClient;
  auto body = fetchProfileBodyHTTP(c, ctx, hc, token);
  if (body) {
    profileCacheResolve(key, j.flight, *body);
    return body;
  }
  Error err = body.error();
  if (allowRefresh && Is(err, ErrInvalidToken())) {
    auto fresh = refreshProfileLauncherToken(ctx, base, token);
    // The new token must differ from the old one: with the same key, the retry would join the
    // flight opened above and wait for itself. If the renewal fails, err remains the original
    // rejection.
    if (fresh && !strings::TrimSpaceView(*fresh).empty() && *fresh != strings::TrimSpaceView(token)) {
      auto retried = getProfileBodyWithRefresh(c, ctx, *fresh, false);
      if (retried) {
        profileCacheResolveNoStore(key, j.flight, *retried);
        return retried;
      }
      // The retry's error replaces the first one and so decides below whether the cached entry
      // goes.
      err = retried.error();
    }
  }
  // Only a rejected token drops what is cached under the key; after a network failure or another
  // HTTP error a stored body stays usable.
  profileCacheResolveWithOptions(key, j.flight, "", err, Is(err, ErrInvalidToken()), false);
  return Fail(err);
}

// The reply's "user" object. The unofficial profile is accepted under two spellings, and the
// optional members tell an absent value from a default one.
struct UserBody {
  std::string login;
  std::string avatar;
  std::int64_t public_id = 0;
  std::optional<bool> has_license;
  std::string email;
  std::string reg_type;
  std::string oficial_uuid;
  std::string balance;
  std::vector<json::Value> friends;
  std::int64_t max_friends = 0;
  std::optional<YggdrasilProfile> official;
  std::optional<YggdrasilProfile> unofficial;
  std::optional<YggdrasilProfile> UnOfficial;
  std::optional<YggdrasilProfile> profile;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using U = UserBody;
    return fields(field("login", &U::login), field("avatar", &U::avatar), field("public_id", &U::public_id),
                  field("has_license", &U::has_license), field("email", &U::email), field("reg_type", &U::reg_type),
                  field("oficial_uuid", &U::oficial_uuid), field("balance", &U::balance),
                  field("friends", &U::friends), field("max_friends", &U::max_friends),
                  field("official", &U::official), field("unofficial", &U::unofficial),
                  field("UnOfficial", &U::UnOfficial), field("profile", &U::profile));
  }
};

struct PrimaryShape {
  bool status = false;
  std::optional<UserBody> user;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("status", &PrimaryShape::status), field("user", &PrimaryShape::user));
  }
};

// The profiles as they appear when they stand at the top of the reply, not inside "user".
struct TopLevelShape {
  std::optional<YggdrasilProfile> UnOfficial;
  std::optional<YggdrasilProfile> unofficial;
  std::optional<YggdrasilProfile> profile;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using T = TopLevelShape;
    return fields(field("UnOfficial", &T::UnOfficial), field("unofficial", &T::unofficial),
                  field("profile", &T::profile));
  }
};

// The fold runs left to right and keeps the first value found: for (none, A, B) the result is A.
// Argument order is therefore the priority.
template <class... P>
std::optional<YggdrasilProfile> firstPresent(const P&... p) {
  std::optional<YggdrasilProfile> out;
  ((out = out ? out : p), ...);
  return out;
}

// Go's strconv.ParseInt(s, 10, 64).
std::optional<std::int64_t> parseInt64(std::string_view s) {
  // from_chars does not accept a leading plus, so it is removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing text: "12x" gives nothing, not 12. Overflow is reported through
  // ec.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Order and duplicates are kept. The number 12.9 becomes 12 and the text " 34 " becomes 34; text
// that is no integer and values of other kinds are skipped without an error.
std::vector<std::int64_t> normalizeFriendIDs(const std::vector<json::Value>& raw) {
  std::vector<std::int64_t> ids;
  for (const auto& v : raw) {
    if (v.is_number()) {
      ids.push_back(static_cast<std::int64_t>(std::trunc(v.get<double>())));
    } else if (v.is_string()) {
      if (auto id = parseInt64(strings::TrimSpace(v.get<std::string>()))) ids.push_back(*id);
    }
  }
  return ids;
}

// Tries three shapes in turn: profiles inside "user", profiles at the top level, then the body
// itself as a profile. A shape that does not parse or holds no profile passes on to the next, and
// only the last one reports a decoding error.
Result<YggdrasilProfile> parseProfileBody(std::string_view body) {
  if (isInvalidTokenBody(body)) return Fail(ErrInvalidToken());
  if (auto primary = json::Parse<PrimaryShape>(body); primary && primary->user) {
    const UserBody& u = *primary->user;
    // The official profile is the last choice here, used when no other is present.
    if (auto p = firstPresent(u.unofficial, u.UnOfficial, u.profile, u.official)) return *p;
  }
  if (auto top = json::Parse<TopLevelShape>(body)) {
    if (auto p = firstPresent(top->unofficial, top->UnOfficial, top->profile)) return *p;
  }
  auto bare = json::Parse<YggdrasilProfile>(body);
  if (!bare) return Fail(Errorf("decode profile json: %w", bare.error()));
  // An unrelated JSON object can decode with its fields left blank, so both uuid and username are
  // required.
  if (!strings::TrimSpaceView(bare->uuid).empty() && !strings::TrimSpaceView(bare->username).empty()) return *bare;
  return Fail(Errorf("profile is empty: %s", body));
}

Result<UserInfo> parseUserInfoBody(std::string_view body) {
  if (isInvalidTokenBody(body)) return Fail(ErrInvalidToken());
  auto primary = json::Parse<PrimaryShape>(body);
  if (!primary) return Fail(Errorf("decode profile json: %w", primary.error()));
  UserInfo info;
  // A reply without "user" yields an empty record, not an error.
  if (!primary->user) return info;
  const UserBody& u = *primary->user;
  info.Login = strings::TrimSpace(u.login);
  info.Avatar = strings::TrimSpace(u.avatar);
  info.PublicID = u.public_id;
  info.HasLicense = u.has_license;
  info.Email = strings::TrimSpace(u.email);
  info.RegType = strings::TrimSpace(u.reg_type);
  info.OficialUUID = strings::TrimSpace(u.oficial_uuid);
  info.Balance = strings::TrimSpace(u.balance);
  info.Friends = normalizeFriendIDs(u.friends);
  info.MaxFriends = u.max_friends;
  // Here "profile" stands in for a missing official profile, and the two unofficial spellings are
  // kept apart from it.
  info.Official = firstPresent(u.official, u.profile);
  info.Unofficial = firstPresent(u.unofficial, u.UnOfficial);
  return info;
}

// Shares cached bodies with GetUserInfo: calling both with one token inside the cache's lifetime
// normally costs one request.
Result<YggdrasilProfile> Client::GetProfile(const Context& ctx, std::string_view token) const {
  KX_CHECK(checkClient(*this, token));
  std::string body = KX_TRY(getProfileBodyWithRefresh(*this, ctx, token, true));
  return parseProfileBody(body);
}

Result<UserInfo> Client::GetUserInfo(const Context& ctx, std::string_view token) const {
  KX_CHECK(checkClient(*this, token));
  std::string body = KX_TRY(getProfileBodyWithRefresh(*this, ctx, token, true));
  return parseUserInfoBody(body);
}

// Dropping a flight from the map does not destroy it, since its fetcher and waiters hold it
// through shared_ptr. Callers arriving afterwards start a new fetch.
void ClearProfileCache() {
  std::lock_guard lk(cacheMu);
  cache.clear();
  fetches.clear();
}

// The clock is not owned and must outlive its use here.
const Clock* SetProfileCacheClock(const Clock* clock) {
  std::lock_guard lk(cacheMu);
  std::swap(cacheClock, clock);
  return clock;
}

int profileCacheWaiting(std::string_view key) {
  std::shared_ptr<Flight> f;
  {
    std::lock_guard lk(cacheMu);
    auto it = fetches.find(key);
    if (it == fetches.end()) return 0;
    // The pointer is copied out, so the flight stays alive once cacheMu is released.
    f = it->second;
  }
  std::lock_guard lk(f->mu);
  return f->waiting;
}

}  // namespace kx::velkapi
