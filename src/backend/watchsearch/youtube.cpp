// The "youtube" provider: YouTube's web-client API, presented as its web
// client; the reply's tree of renderers is walked for the two layouts of
// video entries, leaving out everything that cannot be watched together.
#include <algorithm>
#include <array>
#include <charconv>

#include "backend/watchsearch/internal.h"
#include "core/goformat.h"
#include "core/strings.h"
#include "backend/watchsearch/yttree.h"
#include "re2/re2.h"

namespace kx::watchsearch::detail {

namespace {

using json::Value;

// Bounds the recursion of findKey, eachKey and walk. The parser accepts far deeper nesting because
// it does not recurse; whatever lies below this depth is passed over without an error.
constexpr int kMaxDepth = 256;
constexpr std::string_view kClientVersion = "2.20250910.00.00";
// Goes into the body exactly as written, and only for a first page; later pages send the
// continuation token instead.
constexpr std::string_view kSearchParams = "EgIQAQ%3D%3D";

const RE2& reYouTubeID() {
  static const RE2 re("^[A-Za-z0-9_-]{11}$");
  return re;
}
const RE2& reToken() {
  static const RE2 re("^[A-Za-z0-9_%=-]+$");
  return re;
}
// The capital after the prefix keeps ordinary words out: adSlotRenderer and inFeedAdLayoutRenderer
// match, addToPlaylist and loadMore do not.
const RE2& reAdKey() {
  static const RE2 re("(^ads?|Ads?)[A-Z]");
  return re;
}
// Splits a bare count into number and unit: "1,2 млн" gives "1,2" and "млн". Text with any other
// word, such as "5 просмотров", does not match.
const RE2& reViews() {
  static const RE2 re(R"(^(\d[\d\x{00a0} ,.]*?)[\x{00a0} ]*(тыс\.|млн|млрд)?$)");
  return re;
}

bool skippedRenderer(std::string_view k) {
  static constexpr std::array<std::string_view, 10> keys = {
      "channelRenderer",     "playlistRenderer",        "radioRenderer",     "compactRadioRenderer",
      "compactPlaylistRenderer", "reelShelfRenderer",   "reelItemRenderer",  "shortsLockupViewModel",
      "movieRenderer",       "compactMovieRenderer"};
  return std::find(keys.begin(), keys.end(), k) != keys.end();
}

using Node = ytTree::Node;

// The readers over one reply's tree. A path step that meets anything but
// an object yields nothing; a value of another type counts as absent.
struct ytCollector {
  // Held by reference, so the tree must outlive the collector; the items and the token are copies.
  const ytTree& t;
  std::vector<Item> items;
  std::string token;

  const Node* member(const Node* v, std::string_view k) const { return t.member(v, k); }
  template <class... K>
  const Node* path(const Node* v, std::string_view first, K... rest) const {
    v = member(v, first);
    if constexpr (sizeof...(rest) == 0) return v;
    else return path(v, rest...);
  }
  static std::string_view text(const Node* v) { return v && v->type == ytTree::String ? v->str : std::string_view(); }
  const Node* element(const Node* v, size_t i) const {
    return v && v->type == ytTree::Array && i < v->count ? t.children(*v) + i : nullptr;
  }
  static bool isArray(const Node* v) { return v && v->type == ytTree::Array; }

  // Tries simpleText, then all runs joined, then content. Runs "Part" and " 2" give "Part 2"; an
  // empty runs array falls through to content.
  std::string ytText(const Node* v) const {
    if (!v || v->type != ytTree::Object) return "";
    if (auto s = member(v, "simpleText"); s && s->type == ytTree::String) return std::string(s->str);
    if (auto runs = member(v, "runs"); isArray(runs) && runs->count > 0) {
      std::string out;
      for (std::uint32_t i = 0; i < runs->count; ++i) out += text(member(t.children(*runs) + i, "text"));
      return out;
    }
    return std::string(text(member(v, "content")));
  }

  // Unlike ytText this keeps just the first run, so a byline of "A", ", " and "B" gives "A". A
  // blank one gives way to simpleText, then to the next candidate.
  std::string ytFirstRun(std::initializer_list<const Node*> values) const {
    for (const Node* v : values) {
      if (auto runs = member(v, "runs"); isArray(runs) && runs->count > 0) {
        if (auto s = strings::TrimSpace(text(member(t.children(*runs), "text"))); !s.empty()) return s;
      }
      if (auto s = strings::TrimSpace(text(member(v, "simpleText"))); !s.empty()) return s;
    }
    return "";
  }

  // Depth first, an object's own member before anything beneath it. Children come in key order,
  // not reply order, because the parser sorts members. A null match ends the search below that
  // object only.
  const Node* findKey(const Node& v, std::string_view k, int depth) const {
    if (depth > kMaxDepth || v.type == ytTree::Null) return nullptr;
    if (v.type == ytTree::Object) {
      if (auto m = member(&v, k)) return m->type == ytTree::Null ? nullptr : m;
    }
    if (v.type == ytTree::Object || v.type == ytTree::Array) {
      const Node* kids = t.children(v);
      for (std::uint32_t i = 0; i < v.count; ++i)
        if (auto found = findKey(kids[i], k, depth + 1)) return found;
    }
    return nullptr;
  }

  // Calls visit for each match within the depth limit. It does not look inside a match for more,
  // and passes over one that is not an object.
  template <class F>
  void eachKey(const Node& v, std::string_view k, F&& visit, int depth = 0) const {
    if (depth > kMaxDepth || v.type == ytTree::Null) return;
    const Node* kids = t.children(v);
    if (v.type == ytTree::Object) {
      for (std::uint32_t i = 0; i < v.count; ++i) {
        if (t.key(v, i) == k) {
          if (kids[i].type == ytTree::Object) visit(kids[i]);
        } else {
          eachKey(kids[i], k, visit, depth + 1);
        }
      }
    } else if (v.type == ytTree::Array) {
      for (std::uint32_t i = 0; i < v.count; ++i) eachKey(kids[i], k, visit, depth + 1);
    }
  }

  // Both callers match the ID against reYouTubeID first, so it needs no escaping here.
  static std::string thumbOf(std::string_view id) {
    return Sprintf("https://%s/vi/%s/mqdefault.jpg", kYouTubeThumbHost, id);
  }

  std::optional<Item> ytVideoRenderer(const Node& v) const {
    const std::string_view id = text(member(&v, "videoId"));
    if (id.empty() || !RE2::FullMatch(id, reYouTubeID())) return std::nullopt;
    if (auto u = member(&v, "upcomingEventData"); u && u->type != ytTree::Null) return std::nullopt;
    if (auto r = path(&v, "navigationEndpoint", "reelWatchEndpoint"); r && r->type != ytTree::Null) return std::nullopt;
    std::string_view style;
    std::string overlayText;
    // If several overlays carry a time status, the last one decides both style and text.
    if (auto overlays = member(&v, "thumbnailOverlays"); isArray(overlays)) {
      for (std::uint32_t i = 0; i < overlays->count; ++i) {
        auto status = member(t.children(*overlays) + i, "thumbnailOverlayTimeStatusRenderer");
        if (!status || status->type != ytTree::Object) continue;
        style = text(member(status, "style"));
        overlayText = ytText(member(status, "text"));
      }
    }
    if (style == "SHORTS" || style == "UPCOMING") return std::nullopt;
    Item it;
    it.Live = style == "LIVE";
    if (auto badges = member(&v, "badges"); isArray(badges)) {
      for (std::uint32_t i = 0; i < badges->count; ++i) {
        const std::string_view bs = text(path(t.children(*badges) + i, "metadataBadgeRenderer", "style"));
        if (strings::Contains(bs, "MEMBERS_ONLY")) return std::nullopt;
        if (strings::Contains(bs, "LIVE")) it.Live = true;
      }
    }
    // lengthText wins, then the overlay: no length and an overlay of "12:34" give 754 seconds.
    // With neither, the entry is taken for a live stream; a length that is present but unreadable
    // does not make it one.
    const std::string length = ytText(member(&v, "lengthText"));
    std::int64_t duration = parseDuration(length);
    if (duration == 0) duration = parseDuration(overlayText);
    if (length.empty() && duration == 0) it.Live = true;
    it.ContentID = id;
    it.Title = ytText(member(&v, "title"));
    it.Author = ytFirstRun({member(&v, "ownerText"), member(&v, "longBylineText"), member(&v, "shortBylineText")});
    it.Published = ytText(member(&v, "publishedTimeText"));
    it.Thumb = thumbOf(id);
    const std::string full = strings::TrimSpace(ytText(member(&v, "viewCountText")));
    const std::string shortViews = strings::TrimSpace(ytText(member(&v, "shortViewCountText")));
    // A live entry prefers the full count, a recorded one the short form; either falls back to the
    // other.
    it.Views = it.Live ? (!full.empty() ? full : shortViews) : (!shortViews.empty() ? shortViews : full);
    it.Duration = it.Live ? 0 : duration;
    return it;
  }

  // Badges are searched for at varying depths with eachKey, while title, author and counts come
  // from fixed paths. A missing branch leaves its field empty, since member and path pass nullptr
  // along.
  std::optional<Item> ytLockup(const Node& v) const {
    if (text(member(&v, "contentType")) != "LOCKUP_CONTENT_TYPE_VIDEO") return std::nullopt;
    const std::string_view id = text(member(&v, "contentId"));
    if (id.empty() || !RE2::FullMatch(id, reYouTubeID())) return std::nullopt;
    const Node* meta = path(&v, "metadata", "lockupMetadataViewModel");
    // eachKey cannot be stopped from inside visit, so the lambdas record a refusal here and it is
    // acted on once both searches are done.
    bool refused = false;
    if (meta) eachKey(*meta, "badgeViewModel", [&](const Node& b) {
        if (strings::Contains(text(member(&b, "badgeStyle")), "MEMBERS")) refused = true;
      });
    Item it;
    it.ContentID = id;
    it.Title = text(path(meta, "title", "content"));
    it.Thumb = thumbOf(id);
    if (auto image = member(&v, "contentImage"))
      eachKey(*image, "thumbnailBadgeViewModel", [&](const Node& b) {
        const std::string s = strings::TrimSpace(text(member(&b, "text")));
        const std::string_view style = text(member(&b, "badgeStyle"));
        if (strings::Contains(style, "UPCOMING")) {
          refused = true;
        } else if (strings::Contains(style, "LIVE") || strings::EqualFold(s, "LIVE") ||
                   strings::EqualFold(s, "В ЭФИРЕ")) {
          // Reached by style or by wording. Other badges are tried as a duration, and the first
          // that parses to more than 0 stays.
          it.Live = true;
        } else if (it.Duration == 0) {
          it.Duration = parseDuration(s);
        }
      });
    if (refused) return std::nullopt;
    // Row 0 starts with the author; row 1 holds the views and then the date. element checks
    // bounds, so a short row gives empty strings.
    const Node* rows = path(meta, "metadata", "contentMetadataViewModel", "metadataRows");
    auto part = [&](size_t row, size_t i) {
      return std::string(text(path(element(member(element(rows, row), "metadataParts"), i), "text", "content")));
    };
    it.Author = part(0, 0);
    it.Views = ytViews(part(1, 0));
    it.Published = part(1, 1);
    return it;
  }

  // Collects entries without descending into them, so a video nested inside another entry is not
  // listed by itself. Array elements keep the reply's order.
  void walk(const Node& v, int depth) {
    if (depth > kMaxDepth || v.type == ytTree::Null) return;
    const Node* kids = t.children(v);
    if (v.type == ytTree::Object) {
      for (std::uint32_t i = 0; i < v.count; ++i) {
        const std::string_view k = t.key(v, i);
        const Node& child = kids[i];
        if (k == "videoRenderer" || k == "compactVideoRenderer") {
          if (auto item = ytVideoRenderer(child)) items.push_back(std::move(*item));
        } else if (k == "lockupViewModel") {
          if (auto item = ytLockup(child)) items.push_back(std::move(*item));
        } else if (k == "continuationItemRenderer") {
          // The first continuation that yields a non-empty token wins.
          if (token.empty()) {
            if (auto cmd = findKey(child, "continuationCommand", 0)) token = text(member(cmd, "token"));
          }
        } else if ((child.type == ytTree::Object || child.type == ytTree::Array) && entered(k)) {
          walk(child, depth + 1);
        }
      }
    } else if (v.type == ytTree::Array) {
      for (std::uint32_t i = 0; i < v.count; ++i) walk(kids[i], depth + 1);
    }
  }

  // Shelves of adverts, shorts, channels, playlists and the like are not
  // entered. Only containers are worth the test: a leaf holds no entry.
  static bool entered(std::string_view k) {
    return !skippedRenderer(k) && !RE2::PartialMatch(k, reAdKey()) &&
           !strings::Contains(strings::ASCIIToLower(k), "promoted") && !strings::Contains(k, "Pyv");
  }
};

kx::Result<std::string> ytPost(const Context& ctx, const std::string& path, const Value& body) {
  // Taken once per request, so the address and the Origin header agree even if the options are
  // replaced meanwhile.
  const Options opts = CurrentOptions();
  // Object keys of a json::Value are kept in ascending byte order.
  Headers h = {{"Content-Type", {"application/json"}},
               {"Origin", {opts.youtubeBase}},
               {"X-Youtube-Client-Name", {"1"}},
               {"X-Youtube-Client-Version", {std::string(kClientVersion)}}};
  return fetch(ctx, "POST", opts.youtubeBase + path + "?prettyPrint=false", json::Marshal(body), h);
}

// The readers rely on Russian wording: reViews knows "тыс.", "млн" and "млрд", and ytLockup looks
// for "В ЭФИРЕ". Changing hl or gl means changing them too.
Value clientContext() {
  Value client = Value::object();
  client["clientName"] = "WEB";
  client["clientVersion"] = kClientVersion;
  client["hl"] = "ru";
  client["gl"] = "RU";
  Value ctx = Value::object();
  ctx["client"] = std::move(client);
  return ctx;
}

}  // namespace

// Guards both directions: ytSearch refuses a cursor that fails it, and parseYouTube hands out no
// such token. Testing the size first keeps the pattern off overlong input.
bool ytToken(std::string_view s) { return s.size() <= kMaxToken && RE2::FullMatch(s, reToken()); }

// Reads seconds, M:SS or H:MM:SS: "1:02:03" is (1*60+2)*60+3 = 3723. Anything else, "LIVE" for
// one, gives 0, which the callers take as no duration.
std::int64_t parseDuration(std::string_view in) {
  const std::string s = strings::TrimSpace(in);
  if (s.empty()) return 0;
  auto parts = strings::Split(s, ":");
  if (parts.size() > 3) return 0;
  std::int64_t total = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const auto& p = parts[i];
    // At most six digits a part keep both from_chars and the total far from overflow.
    if (p.empty() || p.size() > 6 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return 0;
    std::int64_t n = 0;
    std::from_chars(p.data(), p.data() + p.size(), n);
    // Only the leading part may exceed 59: "90:00" is 5400 seconds, "1:75" is refused.
    if (i > 0 && n > 59) return 0;
    total = total * 60 + n;
  }
  return total;
}

// Adds the Russian noun in the form the count needs: "1 234" becomes "1 234 просмотра". Where no
// whole count can be read, the trimmed text comes back unchanged.
std::string ytViews(std::string_view in) {
  const std::string t = strings::TrimSpace(in);
  std::string number, unit;
  if (!RE2::FullMatch(t, reViews(), &number, &unit)) return t;
  // After a unit the noun has one form whatever the number.
  if (!unit.empty()) return t + " просмотров";
  if (strings::Contains(number, ",") || strings::Contains(number, ".")) return t;
  std::string digits;
  for (size_t i = 0; i < number.size(); ++i) {
    if (number[i] == ' ') continue;
    // The no-break space is two bytes in UTF-8, so its second byte is skipped too. compare cuts
    // its length at the end of the string, so the last digit is no special case.
    if (number.compare(i, 2, "\u00a0") == 0) {
      ++i;
      continue;
    }
    digits.push_back(number[i]);
  }
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return t;
  const std::int64_t m = (n < 0 ? -n : n) % 100;
  const char* word = "просмотров";
  // The teens are tested first because they break the last-digit rule: 21 takes "просмотр" but 11
  // "просмотров", 34 takes "просмотра" but 14 "просмотров".
  if (m >= 11 && m <= 14) word = "просмотров";
  else if (m % 10 == 1) word = "просмотр";
  else if (m % 10 >= 2 && m % 10 <= 4) word = "просмотра";
  return t + " " + word;
}

kx::Result<Result> parseYouTube(std::string_view body, std::string_view exclude, bool related) {
  ytTree tree;
  if (auto st = tree.Parse(body); !st) return Fail(Errorf("youtube: %w", st.error()));
  // The tree's strings may point into body, so body must stay alive until the walks are done.
  ytCollector c{tree};
  if (!related) {
    c.walk(tree.root(), 0);
  } else {
    // Starting at secondaryResults keeps entries from elsewhere in the reply out; the whole tree
    // is walked only if that gave none.
    if (auto sec = c.findKey(tree.root(), "secondaryResults", 0)) c.walk(*sec, 0);
    if (c.items.empty()) c.walk(tree.root(), 0);
  }
  Result r;
  r.Items = finish("youtube", std::move(c.items), exclude);
  // A page left empty by finish carries no cursor, so a reader following next stops there. A token
  // ytSearch would refuse on its return is dropped as well.
  if (!related && !r.Items.empty() && ytToken(c.token)) r.Next = c.token;
  return r;
}

kx::Result<Result> ytSearch(const Context& ctx, const std::string& query, const std::string& cursor) {
  Value body = Value::object();
  body["context"] = clientContext();
  if (!cursor.empty()) {
    // Checked before any request goes out. With a cursor the query itself is not sent.
    if (!ytToken(cursor)) return Fail(Errorf("%w: битый курсор", ErrBadQuery()));
    body["continuation"] = cursor;
  } else {
    body["query"] = query;
    body["params"] = kSearchParams;
  }
  auto reply = KX_TRY(ytPost(ctx, "/youtubei/v1/search", body));
  return parseYouTube(reply, "", false);
}

kx::Result<Result> ytRelated(const Context& ctx, const std::string& id) {
  Value body = Value::object();
  body["context"] = clientContext();
  body["videoId"] = id;
  auto reply = KX_TRY(ytPost(ctx, "/youtubei/v1/next", body));
  return parseYouTube(reply, id, true);
}

}  // namespace kx::watchsearch::detail
