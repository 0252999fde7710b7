/*
 * Builds JSON texts by joining string pieces, with no JSON object in between, so a misplaced brace
 * or comma shows up only when a test parses the reply. The small builders return one value or a
 * run of members, and the two YouTube reply builders nest them into a whole search or related
 * page. Entries meant to be dropped carry ids that hint at the reason, which makes a failed
 * comparison of id lists easy to read. Nothing here keeps state between calls.
 */
#pragma once
// Hand-made replies in the shapes YouTube's web client and Rutube's API
// send, built small: only the keys the search reads, plus decoys.
#include <string>

#include "core/json.h"

namespace kx::watchsearch::fixtures {

// Marshal supplies the quotes and escapes of the text, so the pieces beside it have none. Ids,
// styles and tokens in the builders below are joined in raw and must need no escaping.
inline std::string ytRuns(const std::string& t) { return R"({"runs":[{"text":)" + json::Marshal(t) + "}]}"; }
inline std::string ytSimple(const std::string& t) { return R"({"simpleText":)" + json::Marshal(t) + "}"; }

// A video renderer; extra: more members, each with its leading comma.
inline std::string ytVideo(const std::string& id, const std::string& extra = "") {
  // The title repeats the id, so a test can tell which entry a title came from. Whatever extra
  // holds lands inside the object, just before its closing brace.
  return R"({"videoId":")" + id + R"(","title":)" + ytRuns("Видео " + id) + R"(,"ownerText":)" + ytRuns("Канал") +
         extra + "}";
}
inline std::string ytOverlay(const std::string& style, const std::string& text = "") {
  // Starts with a comma because it is meant as the extra of ytVideo. The time status sits second,
  // behind an overlay of another kind, so a reader that looks only at the first overlay misses it.
  return R"(,"thumbnailOverlays":[{"thumbnailOverlayToggleButtonRenderer":{}},)"
         R"({"thumbnailOverlayTimeStatusRenderer":{"style":")" +
         style + R"(","text":)" + ytSimple(text) + "}}]";
}
// The badge text is marshalled, while both styles and the type go in raw. An empty metaBadge
// leaves the whole badges member out instead of writing an empty list.
inline std::string ytLockup(const std::string& id, const std::string& badgeText, const std::string& badgeStyle,
                            const std::string& metaBadge = "", const std::string& type = "LOCKUP_CONTENT_TYPE_VIDEO") {
  // The first metadata row holds the author, the second a bare count and an age. The count has no
  // noun, so the "21 просмотр" a test expects must be worded by the search itself.
  return R"({"contentType":")" + type + R"(","contentId":")" + id +
         R"(","contentImage":{"thumbnailViewModel":{"overlays":[{"thumbnailOverlayBadgeViewModel":)"
         R"({"thumbnailBadges":[{"thumbnailBadgeViewModel":{"text":)" +
         json::Marshal(badgeText) + R"(,"badgeStyle":")" + badgeStyle +
         R"("}}]}}]}},"metadata":{"lockupMetadataViewModel":{"title":{"content":"Лок )" + id + R"("},)" +
         (metaBadge.empty() ? "" : R"("badges":[{"badgeViewModel":{"badgeStyle":")" + metaBadge + R"("}}],)") +
         R"("metadata":{"contentMetadataViewModel":{"metadataRows":[{"metadataParts":[{"text":{"content":"Автор )" + id +
         R"("}}]},{"metadataParts":[{"text":{"content":"21"}},{"text":{"content":"3 года назад"}}]}]}}}}})";
}
inline std::string ytContinuation(const std::string& token) {
  return R"({"continuationItemRenderer":{"continuationEndpoint":{"continuationCommand":{"token":")" + token +
         R"("}}}})";
}

// A search page: two shelves of entries that count and entries that must
// not, then two continuation tokens.
inline std::string ytSearchReply() {
  // Ids here are eleven characters long whether the entry counts or not, so a drop can't be put
  // down to the shape of the id. Only A, B and C should survive. A gives its views in a long and a
  // short form, B has a count of viewers but no length, and C has its length only in the overlay.
  // The last entry hides a video inside a channel.
  const std::string shelf1 =
      R"({"itemSectionRenderer":{"contents":[)"
      R"({"videoRenderer":)" + ytVideo("AAAAAAAAAAA", R"(,"lengthText":)" + ytSimple("1:02:03") +
                                                     R"(,"viewCountText":)" + ytSimple("1 234 просмотра") +
                                                     R"(,"shortViewCountText":)" + ytSimple("1,2 тыс.") +
                                                     R"(,"publishedTimeText":)" + ytSimple("2 дня назад")) +
      R"(},{"videoRenderer":)" + ytVideo("BBBBBBBBBBB", R"(,"viewCountText":)" + ytRuns("500 зрителей")) +
      R"(},{"videoRenderer":)" + ytVideo("Shorts00000", ytOverlay("SHORTS", "0:30")) +
      R"(},{"videoRenderer":)" + ytVideo("Upcoming000", ytOverlay("UPCOMING")) +
      R"(},{"videoRenderer":)" + ytVideo("Premiere000", R"(,"upcomingEventData":{"startTime":"1"})") +
      R"(},{"videoRenderer":)" + ytVideo("ReelWatch00", R"(,"navigationEndpoint":{"reelWatchEndpoint":{}})") +
      R"(},{"videoRenderer":)" + ytVideo("Members0000", R"(,"badges":[{"metadataBadgeRenderer":)"
                                                      R"({"style":"BADGE_STYLE_TYPE_MEMBERS_ONLY"}}])") +
      R"(},{"videoRenderer":)" + ytVideo("CCCCCCCCCCC", ytOverlay("DEFAULT", "12:34")) +
      R"(},{"channelRenderer":{"videoRenderer":)" + ytVideo("Channel0000") + "}}" + R"(]}})";
  // The same checks for the lockup shape, one shelf deeper. D and E share a badge style and differ
  // in the badge text, so the text must tell a broadcast from a length.
  const std::string shelf2 =
      R"({"itemSectionRenderer":{"contents":[{"shelfRenderer":{"content":{"verticalListRenderer":{"items":[)"
      R"({"lockupViewModel":)" + ytLockup("DDDDDDDDDDD", "в эфире", "THUMBNAIL_OVERLAY_BADGE_STYLE_DEFAULT") +
      R"(},{"lockupViewModel":)" + ytLockup("EEEEEEEEEEE", "4:05", "THUMBNAIL_OVERLAY_BADGE_STYLE_DEFAULT") +
      R"(},{"lockupViewModel":)" + ytLockup("LockUpcom00", "Скоро", "THUMBNAIL_OVERLAY_BADGE_STYLE_UPCOMING") +
      R"(},{"lockupViewModel":)" + ytLockup("LockMember0", "1:00", "X", "BADGE_MEMBERS_ONLY") +
      R"(},{"lockupViewModel":)" + ytLockup("Playlist000", "5 видео", "X", "", "LOCKUP_CONTENT_TYPE_PLAYLIST") +
      R"(}]}}}}]}})";
  // Plain videos that would pass on their own. Only the container around each one is a reason to
  // drop it, so the search must not descend into these four.
  const std::string decoys =
      R"({"reelShelfRenderer":{"items":[{"videoRenderer":)" + ytVideo("ReelShelf00") + R"(}]}},)"
      R"({"promotedSparklesWebRenderer":{"content":{"videoRenderer":)" + ytVideo("Promoted000") + R"(}}},)"
      R"({"adSlotRenderer":{"content":{"videoRenderer":)" + ytVideo("AdSlot00000") + R"(}}},)"
      R"({"searchPyvRenderer":{"ads":[{"videoRenderer":)" + ytVideo("SearchPyv00") + R"(}]}})";
  // The two tokens differ so that a test can see which one is taken: the first, with its %3D left
  // as it is.
  return R"({"contents":{"twoColumnSearchResultsRenderer":{"primaryContents":{"sectionListRenderer":{"contents":[)" +
         shelf1 + "," + shelf2 + "," + decoys + "," + ytContinuation("TOKEN%3D1") + "," + ytContinuation("TOKEN2") +
         R"(]}}}},"estimatedResults":"100"})";
}

// A related reply for the video "XXXXXXXXXXX", with or without the side
// list; the video itself is listed both times.
inline std::string ytNextReply(bool secondary) {
  // Sits in the main list and, when there is one, in the side list too, so leaving out the current
  // video is tested on both paths.
  const std::string self = R"({"compactVideoRenderer":)" + ytVideo("XXXXXXXXXXX", R"(,"lengthText":)" + ytSimple("3:00")) + "}";
  const std::string main = R"("results":{"results":{"contents":[{"videoPrimaryInfoRenderer":{}},)"
                           R"({"compactVideoRenderer":)" + ytVideo("MainList000", R"(,"lengthText":)" + ytSimple("1:00")) +
                           "}," + self + "]}}";
  // Here MainList000 is the one entry left to offer. With the side list present it must not show
  // up.
  if (!secondary) return R"({"contents":{"twoColumnWatchNextResults":{)" + main + "}}}";
  return R"({"contents":{"twoColumnWatchNextResults":{)" + main +
         R"(,"secondaryResults":{"secondaryResults":{"results":[)" + self + R"(,{"compactVideoRenderer":)" +
         ytVideo("Related0001", R"(,"lengthText":)" + ytSimple("2:00")) + R"(},{"lockupViewModel":)" +
         ytLockup("Related0002", "0:45", "X") + "}]}}}}}";
}

// Gives 32 equal characters, the id length the Rutube tests use for entries that are kept.
inline std::string rtID(char c) { return std::string(32, c); }

// A Rutube entry; extra: more members, each with its leading comma.
inline std::string rtVideo(const std::string& id, const std::string& extra = "") {
  // substr stops at the end of a shorter id, so "ABC" works too and gives a title with all three
  // letters.
  return R"({"id":")" + id + R"(","title":"Ролик )" + id.substr(0, 4) + R"(","feed_name":"Лента")" + extra + "}";
}

}  // namespace kx::watchsearch::fixtures
