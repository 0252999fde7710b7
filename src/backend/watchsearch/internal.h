/*
 * Declares what the entry points and the two providers share: limits, site addresses, the result
 * cache, text cleaning and the HTTP exchange. A provider's search or related function gets its
 * reply through fetch, parses it into Items and passes them to finish, which applies the rules
 * common to both sites. Options are read afresh through CurrentOptions and Now, so a change
 * reaches the next request without rebuilding anything.
 */
#pragma once
// The package's parts, for its own files and its tests.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/watchsearch/watchsearch.h"

namespace kx::watchsearch::detail {

// Counted in runes, not bytes; it bounds queries and also the cleaned titles, authors and other
// texts.
inline constexpr size_t kMaxQuery = 200;
inline constexpr size_t kMaxItems = 50;
// Bytes kept of a successful reply; a longer one is an error, not a shortened result.
inline constexpr std::int64_t kMaxBody = 4194304;
inline constexpr std::int64_t kMaxErrorBody = 65536;
inline constexpr size_t kMaxToken = 8192;
inline constexpr std::string_view kYouTubeBase = "https://www.youtube.com";
inline constexpr std::string_view kYouTubeThumbHost = "i.ytimg.com";
inline constexpr std::string_view kRutubeBase = "https://rutube.ru";
// Accepted thumbnail domains: the image CDN's first, then the site's own.
inline constexpr std::string_view kRutubeThumbDomains[] = {"rutubelist.ru", "rutube.ru"};
// Moscow time, for Rutube stamps without a zone.
inline constexpr int kMSKOffset = 10800;

Options CurrentOptions();
WallTime Now();

// A bounded map of results with an expiry for each. All four methods take mu_, so callers need no
// lock of their own.
class ttlCache {
 public:
  explicit ttlCache(size_t capacity, std::function<WallTime()> now) : cap_(capacity), now_(std::move(now)) {}
  std::optional<Result> get(const std::string& key);
  void set(const std::string& key, const Result& res, Duration lifetime);
  size_t size();
  void clear();

 private:
  struct cacheEntry {
    Result res;
    WallTime exp;
  };
  std::mutex mu_;
  size_t cap_;
  // Called while mu_ is held, so it must not call back into the cache.
  std::function<WallTime()> now_;
  std::map<std::string, cacheEntry> entries_;
};

std::string cleanText(std::string_view s);
// The normalised query and whether it is acceptable.
std::pair<std::string, bool> normQuery(std::string_view q);
bool validID(std::string_view provider, std::string_view id);
Status supported(std::string_view provider);
// Expects raw provider entries in display order; exclude is an id to leave out, or "" for none.
std::vector<Item> finish(std::string_view provider, std::vector<Item> items, std::string_view exclude);

using Headers = std::map<std::string, std::vector<std::string>>;
kx::Result<std::string> fetch(const Context& ctx, const std::string& method, const std::string& url,
                              std::optional<std::string> body, const Headers& headers);

// YouTube.
bool ytToken(std::string_view s);
std::string ytViews(std::string_view text);
std::int64_t parseDuration(std::string_view text);
kx::Result<Result> ytSearch(const Context& ctx, const std::string& query, const std::string& cursor);
kx::Result<Result> ytRelated(const Context& ctx, const std::string& id);
// related: the related-videos reply of id (exclude).
kx::Result<Result> parseYouTube(std::string_view body, std::string_view exclude, bool related);

// Rutube.
enum class ruUnit { view, minute, hour, day, week, month, year };
std::string ruPlural(std::int64_t n, ruUnit unit);
std::string ruViews(std::int64_t n);
std::string ruCompact(std::int64_t value, std::int64_t unit, std::string_view word);
std::string ruAgo(std::string_view text);
std::string ruAgoDur(Duration d);
std::string rtThumb(std::string_view raw);
std::optional<Item> rtItem(std::string_view raw);
kx::Result<Result> rtSearch(const Context& ctx, const std::string& query, const std::string& cursor);
kx::Result<Result> rtRelated(const Context& ctx, const std::string& id);
kx::Result<Result> parseRutubeSearch(std::string_view body, std::int64_t page);
kx::Result<Result> parseRutubeRelated(std::string_view body, std::string_view id);

}  // namespace kx::watchsearch::detail
