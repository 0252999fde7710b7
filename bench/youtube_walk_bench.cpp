// The YouTube search reply's reading: parseYouTube in search mode (decode,
// walk, finish) over a generated 4 MiB reply of about 2,000 entries in
// nested shelves, against python3's json.loads of the same bytes timed
// inside the interpreter (its start-up not counted), best of 10 each, in
// the same run. Goal: at most 1.00x.
#include <cstdio>
#include <string>

#include "backend/watchsearch/fixtures.h"
#include "backend/watchsearch/internal.h"
#include "core/files.h"
#include "platform/proc/process.h"
#include "support/tempdir.h"
#include "timing.h"

namespace {

using namespace kx;
namespace fx = watchsearch::fixtures;

// Both sides are run this many times: the loop in main uses it directly and the Python script gets
// it as its second argument.
constexpr int kRuns = 10;
constexpr size_t kTarget = 4 << 20;

// Run with -c, so sys.argv[1] is the reply's path and sys.argv[2] the number of runs. The file is
// read before the clock starts and stays as bytes, so json.loads pays for the UTF-8 decoding
// within the timed part. Seconds are multiplied by 1000 to match the milliseconds printed for
// parseYouTube.
constexpr const char* kPython = R"(
import json, sys, time
data = open(sys.argv[1], 'rb').read()
best = None
for _ in range(int(sys.argv[2])):
    t0 = time.perf_counter()
    json.loads(data)
    t = (time.perf_counter() - t0) * 1000
    best = t if best is None or t < best else best
print(best)
)";

// One entry as the web client sends it: the keys read plus the bulk of
// thumbnails, tracking data and endpoints that are not.
std::string entry(int i) {
  // Eleven characters and the terminating zero fill the buffer exactly: i = 7 gives "v0000000007".
  // A wider number format needs a larger array, or snprintf cuts the id short.
  char id[12];
  std::snprintf(id, sizeof id, "v%010d", i);
  std::string thumbs;
  // Heights come from integer division: 168 gives 94 and 336 gives 189.
  for (int w : {168, 336}) {
    thumbs += (thumbs.empty() ? "" : ",") + std::string(R"({"url":"https://i.ytimg.com/vi/)") + id +
              "/hq" + std::to_string(w) + R"(.jpg?sqp=-oaymwEjCNACELwBSFryq4qpAxUIARUAAAAAGAElAADIQj0AgKJDeAE=",)" +
              R"("width":)" + std::to_string(w) + R"(,"height":)" + std::to_string(w * 9 / 16) + "}";
  }
  // The text starts with a comma because it is spliced in after other members of an object;
  // without it the reply would not be valid JSON.
  const std::string bulk =
      R"(,"thumbnail":{"thumbnails":[)" + thumbs + R"(]},"lengthText":{"accessibility":{"accessibilityData":)"
      R"({"label":"12 минут 34 секунды"}},"simpleText":"12:34"},"viewCountText":{"simpleText":"123 456 просмотров"},)"
      R"("shortViewCountText":{"simpleText":"123 тыс. просмотров"},"publishedTimeText":{"simpleText":"3 дня назад"},)"
      R"("navigationEndpoint":{"clickTrackingParams":"CJ0CENwwGAAiEwi7wqDm3PKIAxUdRkEAHbJ1KS8yBnNlYXJjaFIK0LrQvtGI0LrQuJoBAxD0JA==",)"
      R"("commandMetadata":{"webCommandMetadata":{"url":"/watch?v=)" + std::string(id) +
      R"(","webPageType":"WEB_PAGE_TYPE_WATCH","rootVe":3832}},"watchEndpoint":{"videoId":")" + id +
      R"(","params":"qgcPCAE=","watchEndpointSupportedOnesieConfig":{"html5PlaybackOnesieConfig":)"
      R"({"commonConfig":{"url":"https://rr1---sn-aigl6nze.googlevideo.com/initplayback?source=youtube&oeis=1"}}}}},)"
      R"("trackingParams":"CJ0CENwwGAAiEwi7wqDm3PKIAxUdRkEAHbJ1KS9Akvqq4ODr8aDMAQ==",)"
      R"("thumbnailOverlays":[{"thumbnailOverlayTimeStatusRenderer":{"text":{"simpleText":"12:34"},"style":"DEFAULT"}},)"
      R"({"thumbnailOverlayToggleButtonRenderer":{"isToggled":false,"untoggledIcon":{"iconType":"WATCH_LATER"},)"
      R"("toggledIcon":{"iconType":"CHECK"},"untoggledTooltip":"Смотреть позже","toggledTooltip":"Добавлено"}},)"
      R"({"thumbnailOverlayNowPlayingRenderer":{"text":{"runs":[{"text":"Сейчас воспроизводится"}]}}}],)"
      R"("detailedMetadataSnippets":[{"snippetText":{"runs":[{"text":"Кошки и "},{"text":"котята","bold":true},)"
      R"({"text":" играют во дворе, смешные моменты за неделю"}]},"maxOneLine":false}],)"
      R"("longBylineText":{"runs":[{"text":"Канал о кошках","navigationEndpoint":{"browseEndpoint":)"
      R"({"browseId":"UC0123456789abcdefghijkl","canonicalBaseUrl":"/@cats"}}}]})";
  // Odd entries take the videoRenderer form and even ones the lockupViewModel form, so both shapes
  // are walked in equal share. The even ones carry the same bulk under "extra", which keeps the
  // two kinds from differing by that weight.
  if (i % 2) return R"({"videoRenderer":)" + fx::ytVideo(id, bulk) + "}";
  return R"({"lockupViewModel":)" + fx::ytLockup(id, "12:34", "THUMBNAIL_OVERLAY_BADGE_STYLE_DEFAULT") + "," +
         R"("extra":)" + fx::ytVideo("x", bulk) + "}";
}

std::string reply() {
  std::string shelves;
  int i = 0;
  // The size is tested before each entry is added, so the last one may pass the mark, and the 4096
  // bytes held back leave room for it and the closing wrapper. The total is therefore close to
  // kTarget, not equal to it.
  while (shelves.size() < kTarget - 4096) {
    std::string items;
    // Counts the unfinished shelf too, so a shelf may end with fewer than 20 entries. It has at
    // least one, since the outer test has just passed with items empty. i runs on across shelves,
    // which keeps the ids distinct.
    for (int k = 0; k < 20 && shelves.size() + items.size() < kTarget - 4096; ++k, ++i)
      items += (items.empty() ? "" : ",") + entry(i);
    shelves += (shelves.empty() ? "" : ",") +
               std::string(R"({"itemSectionRenderer":{"contents":[{"shelfRenderer":{"content":)"
                           R"({"verticalListRenderer":{"items":[)") +
               items + "]}}}}]}}";
  }
  std::string body =
      R"({"contents":{"twoColumnSearchResultsRenderer":{"primaryContents":{"sectionListRenderer":{"contents":[)" +
      shelves + "," + fx::ytContinuation("TOKEN") + "]}}}}}";
  // Goes to stderr, so standard output holds only the result table.
  std::fprintf(stderr, "%d entries, %zu bytes\n", i, body.size());
  return body;
}

}  // namespace

int main() {
  const std::string body = reply();
  testing::TempDir tmp;
  if (!WriteFile(tmp / "reply.json", body)) return 1;

  // Larger than any real timing, so the first run always replaces it.
  double ours = 1e300;
  size_t items = 0;
  for (int run = 0; run < kRuns; ++run) {
    ours = std::min(ours, bench::TimeMs([&] {
      auto r = watchsearch::detail::parseYouTube(body, "", false);
      // A failed parse could end early and pass for a fast run, so it stops the benchmark instead
      // of being timed.
      if (!r) std::abort();
      items = r->Items.size();
    }));
  }
  proc::Command cmd;
  cmd.path = "/usr/bin/python3";
  cmd.args = {"-c", kPython, tmp / "reply.json", std::to_string(kRuns)};
  cmd.stdoutMode = proc::Output::Capture;
  cmd.stderrMode = proc::Output::Capture;
  auto p = proc::Start(cmd);
  // Waiting comes before the captured output is read, so the script has printed its one number by
  // then.
  if (!p || !(*p)->Wait().Success()) {
    std::fprintf(stderr, "python3 failed: %s\n", p ? (*p)->CapturedStderr().c_str() : "");
    return 1;
  }
  double py = 0;
  if (std::sscanf((*p)->CapturedStdout().c_str(), "%lf", &py) != 1) return 1;
  std::printf("best of %d runs            ours ms   python3 json.loads ms\n", kRuns);
  std::printf("parseYouTube (%zu items)  %8.2f   %8.2f\n", items, ours, py);
  // Below 1.00 means parseYouTube was faster: 8 ms against 10 ms prints 0.80x. The ratio does not
  // affect the exit status.
  std::printf("walk ratio %.2fx\n", ours / py);
  return 0;
}
