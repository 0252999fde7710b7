// The media status line and the status task without any web view.
#include <gtest/gtest.h>

#include "core/log.h"
#include "internal/app/windows/media.h"

namespace kx::app::windows {
namespace {

TEST(WebViewMediaStatus, LineForEachOutcome) {
  struct Case {
    MediaStatus s;
    const char* line;
  };
  // The values go by position: WebRTC, applied before the page load, three parts of the version,
  // WebAudio, MSE. A setting is 1 for on, 0 for refused and -1 for not present. Between them the
  // three cases give each setting all three values, so {-1, 0, 2, 36, 0, 0, -1} reads as 2.36.0,
  // no WebRTC setting, applied late.
  const Case cases[] = {
      {{1, 1, 2, 50, 6, 1, 1},
       "webkit: WebKitGTK 2.50.6, медиа вкл, WebRTC-настройка: вкл, WebAudio: вкл, MSE: вкл, применено до загрузки "
       "страницы"},
      {{-1, 0, 2, 36, 0, 0, -1},
       "webkit: WebKitGTK 2.36.0, медиа вкл, WebRTC-настройка: нет настройки (WebKitGTK < 2.38), WebAudio: не "
       "включился, MSE: нет настройки, применено после старта (страховка)"},
      {{0, 1, 2, 40, 1, -1, 0},
       "webkit: WebKitGTK 2.40.1, медиа вкл, WebRTC-настройка: не включилась, WebAudio: нет настройки, MSE: не "
       "включился, применено до загрузки страницы"},
  };
  for (const auto& c : cases) EXPECT_EQ(mediaStatusLine(c.s), c.line);
}

TEST(WebViewMediaStatus, NoWebViewGivesTheFailureLineAfterTheDeadline) {
  std::vector<std::string> lines;
  log::SetCaptureSink(
      [](std::string_view l, void* v) { static_cast<std::vector<std::string>*>(v)->emplace_back(l); }, &lines);
  auto start = SteadyClock::now();
  // A limit of 120 ms with a try every 10 ms keeps the test short. The line still speaks of 15
  // seconds, since that text does not follow the argument.
  logWebViewMedia(Context::Background(), std::chrono::milliseconds(120), std::chrono::milliseconds(10));
  log::SetCaptureSink(nullptr, nullptr);
  EXPECT_GE(SteadyClock::now() - start, std::chrono::milliseconds(120));
  // One line in all: the tries before the deadline log nothing.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("webkit: не удалось включить медиа в webview за 15 с — звонки и трансляции в этом окне "
                          "работать не будут"),
            std::string::npos);

  // A context that ends first stops the task without a line.
  lines.clear();
  log::SetCaptureSink(
      [](std::string_view l, void* v) { static_cast<std::vector<std::string>*>(v)->emplace_back(l); }, &lines);
  ScopedContext ctx(Context::Background());
  ctx.Cancel();
  // The context has already ended, so the call returns on that and not on its 15 s limit.
  logWebViewMedia(ctx, std::chrono::seconds(15), std::chrono::milliseconds(10));
  log::SetCaptureSink(nullptr, nullptr);
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace kx::app::windows
