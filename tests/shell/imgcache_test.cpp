// The image cache against a loopback image server: data: URIs, the disk
// copy and its freshness, the stale copy as a fallback, the size limit,
// SVG recognition and one download for concurrent misses.
#include "imgcache.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <thread>

#include "support/env.h"
#include "support/http_server.h"
#include "support/tempdir.h"

namespace kx::launcher {
namespace {

using kx::testing::HttpServer;
using kx::testing::TempDir;

// The lengths are given because the data holds zero bytes, at which a std::string built from a
// plain literal would stop. The eight signature bytes come first, as they are what sniffing
// recognises; the whole is 29 bytes and need not be a decodable picture.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR-rest-of-image", 21);

// EVP_DecodeBlock writes three bytes for every four characters and counts padding as zero bytes,
// so the padding has to be cut off afterwards. For kPNG, 40 characters ending in one "=" decode to
// 30 bytes, less 1 gives 29. The buffer starts at the input's length, which is more than the
// output needs.
std::string decodeBase64(std::string_view b64) {
  std::string out(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  // Malformed input becomes a marker text, so a comparison with the expected bytes fails and shows
  // the reason.
  if (n < 0) return "<bad base64>";
  size_t pad = b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Splits "data:<type>;base64,<b64>" into type and decoded bytes.
std::pair<std::string, std::string> parseDataURI(const std::string& uri) {
  // The search is for the whole ";base64," because a type may hold a semicolon itself, as
  // "text/html; charset=utf-8" does. In "data:image/png;base64,AAAA" it is found at 14: the type
  // is the 9 characters from 5, the payload starts at 22.
  auto semi = uri.find(";base64,");
  if (!uri.starts_with("data:") || semi == std::string::npos) return {"<not a data uri>", ""};
  return {uri.substr(5, semi - 5), decodeBase64(std::string_view(uri).substr(semi + 8))};
}

class ImageCacheTest : public ::testing::Test {
 protected:
  // The folder is a callback because tmp is declared below and does not exist yet when cache is
  // constructed. It may be called only once the whole fixture has been built.
  ImageCache cache{ImageCacheOptions{.dir = [this]() -> Result<std::string> { return tmp.path(); }}};
  TempDir tmp;
  HttpServer srv;

  // Names the file as the cache does, so tests can inspect a copy or plant one. Pass the URL
  // without surrounding blanks.
  std::string cacheFile(const std::string& url) { return tmp / ImageCache::fileName(url); }
  Result<std::string> get(const std::string& url, Duration ttl = kImageCacheTTL) {
    return cache.Get(Context::Background(), url, ttl);
  }
  // Moves the cache file's modification time back.
  void age(const std::string& path, std::chrono::hours by) {
    // The access time is kept and only the modification time moves. A failed assertion here leaves
    // this helper, not the calling test.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    struct utimbuf times {
      st.st_atime, st.st_mtime - static_cast<time_t>(std::chrono::seconds(by).count())
    };
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
  }
};

TEST_F(ImageCacheTest, DownloadsOnceAndServesTheDiskCopyWhileFresh) {
  srv.Reply("GET", "/a.png", 200, kPNG);
  auto first = get("  " + srv.url("/a.png") + " ");
  ASSERT_TRUE(first) << first.error().message();
  auto [type, bytes] = parseDataURI(*first);
  EXPECT_EQ(type, "image/png");
  EXPECT_EQ(bytes, kPNG);
  // Blanks around the URL do not make a second entry.
  EXPECT_EQ(kx::testing::Slurp(cacheFile(srv.url("/a.png"))), kPNG);
  EXPECT_EQ(srv.Requests().at(0).header.Get("User-Agent"), "KestrovaLauncher");

  auto second = get(srv.url("/a.png"));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(srv.Hits("/a.png"), 1);

  // Past its time the copy is downloaded again and replaced.
  age(cacheFile(srv.url("/a.png")), std::chrono::hours(49));
  ASSERT_TRUE(get(srv.url("/a.png")));
  EXPECT_EQ(srv.Hits("/a.png"), 2);
  // A time-to-live of zero never counts a copy as fresh.
  ASSERT_TRUE(get(srv.url("/a.png"), Duration::zero()));
  // The copy was written moments ago, so only the zero time-to-live can cause these downloads.
  // Hits is a running total: 1 at first, 1 after ageing and 2 here make 4.
  ASSERT_TRUE(get(srv.url("/a.png"), Duration::zero()));
  EXPECT_EQ(srv.Hits("/a.png"), 4);
}

TEST_F(ImageCacheTest, FailedDownloadFallsBackToAStaleCopy) {
  srv.Reply("GET", "/gone.png", 404, "not here");
  auto none = get(srv.url("/gone.png"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "image HTTP 404");

  // A copy of any age stands in for the failed download.
  std::string path = tmp.Write(ImageCache::fileName(srv.url("/gone.png")), kPNG);
  // Thirty days is far past the time-to-live, so the cache has to try the server first and meets
  // the 404 again.
  age(path, std::chrono::hours(24 * 30));
  auto stale = get(srv.url("/gone.png"));
  ASSERT_TRUE(stale) << stale.error().message();
  EXPECT_EQ(parseDataURI(*stale).second, kPNG);

  // Likewise when the server is not there at all.
  std::string url = srv.url("/gone.png");
  // Above, the server answered with an error status; from here on there is no answer at all, which
  // is a different failure path.
  srv.Close();
  auto offline = get(url);
  ASSERT_TRUE(offline) << offline.error().message();
  EXPECT_EQ(parseDataURI(*offline).second, kPNG);
}

TEST_F(ImageCacheTest, SizeLimitIsFiveMebibytes) {
  // The filler makes the body exactly kMaxImageBytes long, with the PNG signature still in front.
  // One more byte, in /over, must be refused, so the limit itself is allowed.
  std::string atLimit = kPNG + std::string(static_cast<size_t>(kMaxImageBytes) - kPNG.size(), 'x');
  srv.Reply("GET", "/limit", 200, atLimit);
  srv.Reply("GET", "/over", 200, atLimit + "y");
  srv.Reply("GET", "/empty", 200, "");

  auto ok = get(srv.url("/limit"));
  ASSERT_TRUE(ok) << ok.error().message();
  // The number is written out so that a changed kMaxImageBytes fails here.
  EXPECT_EQ(parseDataURI(*ok).second.size(), 5'242'880u);

  auto over = get(srv.url("/over"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "image too large");
  // A refused body must not stay on disk, where it could later be served as a copy.
  EXPECT_FALSE(kx::testing::Slurp(cacheFile(srv.url("/over"))).size());

  auto empty = get(srv.url("/empty"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty image body");
}

TEST_F(ImageCacheTest, InputsThatNeverReachTheNetwork) {
  struct Case {
    std::string url;
    std::string want;  // the value, or the error text after "!"
  };
  // Text after "data:" is not checked, only outer blanks are trimmed. The last entry has an
  // accepted scheme but an unclosed IPv6 bracket, and ends in the same error as a foreign scheme.
  const Case cases[] = {
      {"", "!empty url"},
      {"   ", "!empty url"},
      {"data:", "data:"},
      {"  data:image/png;base64,AAAA ", "data:image/png;base64,AAAA"},
      {"data:whatever follows", "data:whatever follows"},
      {"ftp://127.0.0.1/a.png", "!unsupported url"},
      {"file:///etc/passwd", "!unsupported url"},
      {"images/a.png", "!unsupported url"},
      {"http://[::1", "!unsupported url"},
  };
  for (const auto& c : cases) {
    auto r = get(c.url);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().message(), c.want.substr(1)) << c.url;
    } else {
      ASSERT_TRUE(r) << c.url;
      EXPECT_EQ(*r, c.want);
    }
  }
  EXPECT_EQ(srv.Requests().size(), 0u);
}

TEST_F(ImageCacheTest, UpperCaseSchemeIsAccepted) {
  srv.Reply("GET", "/u.png", 200, kPNG);
  std::string url = srv.url("/u.png");
  url.replace(0, 4, "HTTP");
  auto r = get(url);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(parseDataURI(*r).first, "image/png");
}

TEST_F(ImageCacheTest, SvgIsRecognisedBySniffing) {
  const std::string svg = "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>";
  // The comment pushes "<svg" to offset 310, beyond the part searched for it, while in the first
  // image it stands at 22. What remains is the leading "<!--", which sniffs as HTML.
  const std::string late = "<!-- " + std::string(300, '-') + " -->\n<svg></svg>";
  // Both images are sent as text/plain, so a correct type can only come from the bytes.
  http::Header textPlain;
  textPlain.Set("Content-Type", "text/plain");
  srv.Reply("GET", "/icon.svg", 200, svg, textPlain);
  srv.Reply("GET", "/late.svg", 200, late, textPlain);

  auto r = get(srv.url("/icon.svg"));
  ASSERT_TRUE(r);
  EXPECT_EQ(parseDataURI(*r).first, "image/svg+xml");
  auto l = get(srv.url("/late.svg"));
  ASSERT_TRUE(l);
  EXPECT_EQ(parseDataURI(*l).first, "text/html; charset=utf-8");
}

TEST(ImageContentType, SniffsAsTheWebDoes) {
  struct Case {
    std::string data;
    std::string want;
  };
  // Binary entries carry explicit lengths because of their zero bytes. The MP4 literal is split
  // after \x18 since the "f" of "ftyp" would be read as another hex digit; 0x18 is 24, the box
  // size and the length of the data. "<htmlx>" is plain text because a tag name must be followed
  // by a blank or ">".
  const Case cases[] = {
      {kPNG, "image/png"},
      {"\xFF\xD8\xFF\xE0 jfif", "image/jpeg"},
      {"GIF89a....", "image/gif"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("\0\0\1\0\1\0", 6), "image/x-icon"},
      {"BM....", "image/bmp"},
      {"  <?xml version='1.0'?><root/>", "text/xml; charset=utf-8"},
      {"<HTML><body>", "text/html; charset=utf-8"},
      {"<htmlx>", "text/plain; charset=utf-8"},
      {"plain words", "text/plain; charset=utf-8"},
      {"<svg xmlns='http://www.w3.org/2000/svg'/>", "image/svg+xml"},
      {std::string("\x01\x02\x03", 3), "application/octet-stream"},
      {std::string("\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom", 24), "video/mp4"},
  };
  for (const auto& c : cases) EXPECT_EQ(imageContentType(c.data), c.want) << c.data;
}

TEST_F(ImageCacheTest, ConcurrentMissesOfOneURLDownloadOnce) {
  std::atomic<int> served{0};
  srv.Handle("GET", "/slow.png", [&](const kx::testing::HttpRequest&, kx::testing::HttpResponseWriter& w) {
    ++served;
    // The delay keeps the first download running while the other threads arrive. Without it they
    // could simply find the finished disk copy, and sharing a download would go untested.
    w.Sleep(std::chrono::milliseconds(200));
    w.Write(kPNG);
  });
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i)
    callers.emplace_back([&] {
      // Counted in an atomic instead of asserted, as six threads report at once.
      if (auto r = get(srv.url("/slow.png")); r && parseDataURI(*r).second == kPNG) ++ok;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 6);
  EXPECT_EQ(served.load(), 1);
}

TEST_F(ImageCacheTest, UnwritableFolderStillServesTheImage) {
  // The test never creates this folder, so storing the copy fails, and that must not turn a good
  // download into an error.
  ImageCache broken(ImageCacheOptions{.dir = [&]() -> Result<std::string> { return tmp / "missing/folder"; }});
  srv.Reply("GET", "/w.png", 200, kPNG);
  auto r = broken.Get(Context::Background(), srv.url("/w.png"), kImageCacheTTL);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(parseDataURI(*r).second, kPNG);
  // A missing cache folder downloads directly and writes nothing.
  ImageCache none(ImageCacheOptions{.dir = []() -> Result<std::string> { return Fail("no cache here"); }});
  ASSERT_TRUE(none.Get(Context::Background(), srv.url("/w.png"), kImageCacheTTL));
  ASSERT_TRUE(none.Get(Context::Background(), srv.url("/w.png"), kImageCacheTTL));
  // One download by broken and two by none: without a folder, nothing is kept between calls.
  EXPECT_EQ(srv.Hits("/w.png"), 3);
}

TEST(ImageCacheDir, FallsBackToTheTemporaryFolder) {
  TempDir tmp;
  kx::testing::EnvGuard env;
  env.Unset("KESTROVA_QA");
  // A regular file where the data folder must be makes it unusable.
  tmp.Write("blocked", "file");
  env.Set("XDG_DATA_HOME", tmp / "blocked/sub");
  env.Set("TMPDIR", tmp / "t");
  auto dir = imageCacheDir();
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, tmp / "t/kestrova-launcher/cache/images");

  // TMPDIR is still set, so this result shows that a usable data folder is preferred. It also
  // requires imageCacheDir to read the environment on each call and not remember its first answer.
  env.Set("XDG_DATA_HOME", tmp / "data");
  dir = imageCacheDir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, tmp / "data/kestrova-launcher/cache/images");
}

}  // namespace
}  // namespace kx::launcher
