/*
 * Works out who the current user is, which organisations they belong to and, from both, whether a
 * local pack is theirs to edit. Each lookup tries a mutex-guarded in-memory cache first and then
 * asks the API with the session's bearer token, storing the outcome for later calls. The public id
 * is also written to the UI memory, so it can be read back when the server cannot be reached. The
 * mutexes cover only cache access and are released before a request starts. Both caches take their
 * time from one replaceable clock.
 */
#include "backend/mine/modload/identity.h"

#include <charconv>
#include <mutex>
#include <vector>

#include "backend/addons/config/endpoint.h"
#include "backend/addons/uimemory/store.h"
#include "backend/velkapi/auth/microsoft/mojang.h"
#include "backend/velkapi/client.h"
#include "backend/velkapi/profile.h"
#include "core/goformat.h"
#include "core/json.h"
#include "core/log.h"
#include "core/strings.h"
#include "platform/http/client.h"

namespace kx::mine::modload {

namespace {

// Innermost lock: now() takes it while a cache mutex may already be held, so code holding clockMu
// must not lock a cache.
std::mutex clockMu;
// Borrowed, not owned: whoever installs a clock keeps it alive until it is replaced. nullptr means
// the system clock.
const Clock* identityClock = nullptr;

// The clock is called under clockMu, so an installed clock whose Now() called SetIdentityClock
// would deadlock.
WallTime now() {
  std::lock_guard lk(clockMu);
  return (identityClock ? *identityClock : SystemClock()).Now();
}

// An unset time counts as very long ago.
bool within(WallTime at, WallTime t, std::chrono::seconds span) {
  // The end of the span is exclusive: with a 30 s span an entry 29 s old still counts, one exactly
  // 30 s old does not. A time later than t gives a negative age and counts as within.
  return at != WallTime{} && t - at < span;
}

struct IdentityCache {
  std::mutex mu;
  // 0 means nothing is cached; real ids are above 0.
  std::int64_t id = 0;
  WallTime okAt;
  WallTime failAt;
} identity;

struct OrganizationsCache {
  std::mutex mu;
  // nullopt means no list was ever fetched, while an empty set is a valid answer: a user without
  // organisations.
  std::optional<std::set<std::string>> slugs;
  WallTime okAt;
  WallTime failAt;
} organizations;

Result<std::string> bearerToken() {
  auto s = velkapi::auth::microsoft::LoadSession();
  if (!s) return Fail(Errorf("cannot load session: %w", s.error()));
  std::string token = strings::TrimSpace(s->LauncherToken);
  // The access token stands in when the launcher token is empty or only white space.
  if (token.empty()) token = strings::TrimSpace(s->AccessToken);
  if (token.empty()) return Fail("empty launcher token");
  return token;
}

struct OrganizationItem {
  std::string slug;
  static constexpr auto json_fields() { return json::fields(json::field("slug", &OrganizationItem::slug)); }
};
struct OrganizationsReply {
  std::vector<OrganizationItem> items;
  static constexpr auto json_fields() { return json::fields(json::field("items", &OrganizationsReply::items)); }
};

}  // namespace

std::optional<std::int64_t> parsePublicID(std::string_view author) {
  const std::string_view t = strings::TrimSpaceView(author);
  if (t.empty()) return std::nullopt;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // Overflow shows up in ec, so a digit string too long for 64 bits is refused instead of wrapped.
  // " 42 " gives 42; "0", "12a" and "-5" give nothing.
  if (ec != std::errc() || end != t.data() + t.size() || v <= 0) return std::nullopt;
  return v;
}

std::optional<std::int64_t> loadPersistedPublicID() {
  auto v = uimemory::Get(kPersistedPublicIDKey);
  if (!v) return std::nullopt;
  const std::string t = strings::TrimSpace(*v);
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), id);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || id <= 0) return std::nullopt;
  return id;
}

void persistPublicID(std::int64_t id) {
  // Keeps the stored value one that loadPersistedPublicID accepts.
  if (id < 1) return;
  // A failed write is only logged, because the id just obtained is still good for the running
  // session.
  if (auto st = uimemory::Set(kPersistedPublicIDKey, std::to_string(id)); !st) {
    log::Printf("persistPublicID: %v", st.error());
  }
}

bool isInvalidTokenErr(const Error& err) {
  if (Is(err, velkapi::ErrInvalidToken())) return true;
  // Errors that do not wrap ErrInvalidToken are recognised by their text, so this depends on the
  // client wording the status as "http 401" or "http 403".
  const std::string& t = err.message();
  return strings::Contains(t, "http 401") || strings::Contains(t, "http 403");
}

Result<std::int64_t> CurrentPublicID(const Context& ctx) {
  WallTime failAt;
  {
    std::lock_guard lk(identity.mu);
    if (identity.id > 0 && within(identity.okAt, now(), kPublicIDCacheTTL)) return identity.id;
    // Copied out so that the request below runs without the lock. Two callers that miss the cache
    // together may therefore both ask the server.
    failAt = identity.failAt;
  }
  const std::string token = KX_TRY(bearerToken());
  if (within(failAt, now(), kIdentityBackoff)) {
    if (auto id = loadPersistedPublicID()) return *id;
    return Fail("velkapi recently unreachable");
  }

  ScopedContext call(ctx, kIdentityCallLimit);
  auto info = velkapi::NewClient(config::GetEndpoint()).GetUserInfo(call, token);
  if (!info) {
    {
      std::lock_guard lk(identity.mu);
      identity.failAt = now();
    }
    if (!isInvalidTokenErr(info.error())) {
      if (auto id = loadPersistedPublicID()) {
        log::Printf("CurrentPublicID: velkapi недоступен (%v), используем сохранённый public_id", info.error());
        return *id;
      }
    }
    return Fail(info.error());
  }
  if (info->PublicID <= 0) return Fail("public_id is empty");
  {
    std::lock_guard lk(identity.mu);
    identity.id = info->PublicID;
    identity.okAt = now();
    // A success ends the back-off at once.
    identity.failAt = WallTime{};
  }
  persistPublicID(info->PublicID);
  return info->PublicID;
}

Result<std::string> CurrentPublicIDString(const Context& ctx) {
  return std::to_string(KX_TRY(CurrentPublicID(ctx)));
}

bool EnsureCurrentAuthor(const Context& ctx, model::Modpack& pack) {
  // The tests that need no lookup come first, so the server is asked only for a pack that could
  // really receive an author.
  if (!strings::TrimSpaceView(pack.Author).empty() || pack.Published) return false;
  if (pack.Owner && !strings::TrimSpaceView(pack.Owner->Kind).empty()) return false;
  auto id = CurrentPublicIDString(ctx);
  if (!id || strings::TrimSpaceView(*id).empty()) return false;
  pack.Author = strings::TrimSpace(*id);
  return true;
}

Result<std::set<std::string>> fetchMyOrganizations(const Context& ctx) {
  const std::string token = KX_TRY(bearerToken());
  ScopedContext call(ctx, kIdentityCallLimit);
  http::Request req(call, "GET", velkapi::trimBase(config::GetEndpoint()) + "/api/content/organizations/mine");
  req.header.Set("Authorization", "Bearer " + token);
  req.header.Set("Accept", "application/json");
  http::Client client;
  auto resp = KX_TRY(client.Do(req));
  if (resp.status_code != 200) {
    log::Printf("organizations/mine: http %d", resp.status_code);
    // 404 is taken as "no organisations" and is a success, so myOrganizations caches the empty set
    // for the full 120 s.
    if (resp.status_code == 404) return std::set<std::string>{};
    return Fail(Sprintf("organizations/mine: http %d", resp.status_code));
  }
  auto reply = json::Parse<OrganizationsReply>(resp.body);
  if (!reply) return Fail(Errorf("decode organizations/mine: %w", reply.error()));
  std::set<std::string> slugs;
  for (const auto& item : reply->items) {
    // Lower-cased and trimmed just as IsOrganizationMember treats its key; the two must stay alike
    // or lookups miss.
    std::string s = strings::ToLower(strings::TrimSpace(item.slug));
    if (!s.empty()) slugs.insert(std::move(s));
  }
  return slugs;
}

std::set<std::string> myOrganizations(const Context& ctx) {
  {
    std::lock_guard lk(organizations.mu);
    const WallTime t = now();
    if (organizations.slugs && within(organizations.okAt, t, kOrganizationsCacheTTL)) return *organizations.slugs;
    if (organizations.slugs && within(organizations.failAt, t, kIdentityBackoff)) return *organizations.slugs;
  }
  auto fetched = fetchMyOrganizations(ctx);
  std::lock_guard lk(organizations.mu);
  if (!fetched) {
    organizations.failAt = now();
    // After a failure the last known list is answered however old it is, or an empty set, which
    // grants no membership.
    return organizations.slugs.value_or(std::set<std::string>{});
  }
  organizations.slugs = *fetched;
  organizations.okAt = now();
  organizations.failAt = WallTime{};
  return *fetched;
}

bool IsOrganizationMember(const Context& ctx, std::string_view key) {
  const std::string k = strings::ToLower(strings::TrimSpace(key));
  if (k.empty()) return false;
  return myOrganizations(ctx).contains(k);
}

bool CanCurrentUserEditPack(const model::Modpack& pack) {
  // There is no caller's context to cancel this, so only the per-request limit of
  // kIdentityCallLimit bounds the wait.
  const Context ctx = Context::Background();
  auto current = CurrentPublicID(ctx);
  if (!current || *current <= 0) return false;
  if (pack.Owner) {
    const std::string_view kind = strings::TrimSpaceView(pack.Owner->Kind);
    // Refused before the author is looked at, so a matching author does not open these packs. For
    // an organisation's pack membership is enough, and otherwise the author decides.
    if (kind == "system" || kind == "external") return false;
    if (kind == "organization" && IsOrganizationMember(ctx, pack.Owner->Key)) return true;
  }
  auto author = parsePublicID(pack.Author);
  return author && *author == *current;
}

const Clock* SetIdentityClock(const Clock* clock) {
  std::lock_guard lk(clockMu);
  std::swap(identityClock, clock);
  return clock;
}

void resetIdentityCaches() {
  {
    // The two cache locks are taken one after the other, never together, so no lock order arises
    // between them. The id kept in the UI memory stays.
    std::lock_guard lk(identity.mu);
    identity.id = 0;
    identity.okAt = identity.failAt = WallTime{};
  }
  std::lock_guard lk(organizations.mu);
  organizations.slugs.reset();
  organizations.okAt = organizations.failAt = WallTime{};
}

}  // namespace kx::mine::modload
