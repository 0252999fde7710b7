#include "platform/webview/media_feed.h"

#include <gtest/gtest.h>

#include <charconv>

#include "core/goformat.h"

namespace kx::webview {
namespace {

// "/clip" answers ranges of 26 bytes as the media route does; "/plain.txt"
// is a file of the front end, which answers whole; "/gone" is missing.
AssetServer server() {
  AssetServer srv(std::make_shared<MapAssetSource>(std::map<std::string, std::string>{{"plain.txt", "0123456789"}}));
  srv.Route("/clip", [](const AssetRequest& r) {
    const std::string data = "abcdefghijklmnopqrstuvwxyz";
    std::string range = r.Header("Range");
    EXPECT_TRUE(range.starts_with("bytes=")) << range;
    auto dash = range.find('-');
    uint64_t a = 0, b = 0;
    std::from_chars(range.data() + 6, range.data() + dash, a);
    std::from_chars(range.data() + dash + 1, range.data() + range.size(), b);
    if (a >= data.size()) {
      auto resp = AssetResponse::Text(416, "");
      resp.SetHeader("Content-Range", "bytes */26");
      return resp;
    }
    b = std::min<uint64_t>(b, data.size() - 1);
    auto resp = AssetResponse::Bytes("video/webm", data.substr(a, b - a + 1));
    resp.status = 206;
    resp.SetHeader("Content-Range", Sprintf("bytes %d-%d/26", a, b));
    EXPECT_EQ(r.query, r.path == "/clip/q" ? "x=1" : "");
    return resp;
  });
  return srv;
}

TEST(MediaFeed, AnswersRangeReadsThroughTheAssetChain) {
  AssetServer srv = server();
  struct Case {
    std::string line, want;
  } cases[] = {
      // Status and size alone.
      {"GET 0 0 /clip", "206 26 0 video/webm\n"},
      {"GET 3 4 /clip", "206 26 4 video/webm\ndefg"},
      {"GET 20 100 /clip", "206 26 6 video/webm\nuvwxyz"},
      {"GET 2 2 /clip/q?x=1", "206 26 2 video/webm\ncd"},
      // Past the end: no bytes, the size it has.
      {"GET 26 10 /clip", "206 26 0 text/plain; charset=utf-8\n"},
      // A handler that ignores ranges is cut to the range asked.
      {"GET 4 3 /plain.txt", "206 10 3 text/plain; charset=utf-8\n456"},
      {"GET 0 0 /plain.txt", "206 10 0 text/plain; charset=utf-8\n"},
      {"GET 0 10 /gone", "404 0 0 text/plain; charset=utf-8\n"},
      // Lines the source never writes.
      {"PUT 0 1 /clip", "400 0 0 text/plain\n"},
      {"GET -1 1 /clip", "400 0 0 text/plain\n"},
      {"GET 0 1x /clip", "400 0 0 text/plain\n"},
      {"GET 0 1 clip", "400 0 0 text/plain\n"},
      {"GET 0 1", "400 0 0 text/plain\n"},
  };
  for (auto& c : cases) EXPECT_EQ(AnswerMediaRead(srv, c.line), c.want) << c.line;
}

}  // namespace
}  // namespace kx::webview
