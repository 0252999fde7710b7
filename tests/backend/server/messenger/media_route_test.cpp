// The media route against a loopback fake of the attachment downloads, the
// address guard and data URIs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>

#include "backend/addons/connectivity/monitor.h"
#include "backend/server/messenger/media_route.h"
#include "backend/server/messenger/service.h"
#include "backend/velkapi/friends/ws.h"
#include "backend/velkapi_core/api_fixture.h"
#include "core/base64.h"
#include "core/files.h"

namespace kx::server::messenger {
namespace {

// Calls the media handler directly with built requests, so no window is needed, while the
// downloads behind it go to the fixture's loopback server. A first request for an attachment
// fetches it into the media folder, and later ones, with ranges, conditions or HEAD, are answered
// from that file. The rest checks the helpers on their own: the type read from the bytes, the
// address guard, HTTP dates and data URIs. A service made here points at the fixture's monitor and
// ws, so it must not outlive the fixture.
class MediaRoute : public testing::APIFixture {
 protected:
  void SetUp() override {
    APIFixture::SetUp();
    StoreSession(SignedIn("L1"));
  }
  // No account cache is set, so attachments land as plain files in tmp/media, where the tests can
  // look at them or plant their own.
  std::unique_ptr<Service> Make() {
    ServiceOptions o;
    o.mediaDir = [this]() -> Result<std::string> { return tmp / "media"; };
    o.dataDir = [this]() -> Result<std::string> { return tmp / "data"; };
    o.ws = &ws;
    o.monitor = &monitor;
    auto s = std::make_unique<Service>(std::move(o));
    s->Startup(Context::Background());
    return s;
  }
  static webview::AssetResponse Get(const webview::AssetHandler& h, std::string path, webview::Headers headers = {},
                                    std::string method = "GET") {
    webview::AssetRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.headers = std::move(headers);
    return h(r);
  }

  kx::connectivity::Monitor monitor;
  velkapi::friends::sharedWSManager ws;
};

TEST_F(MediaRoute, PathsFetchOnceAndServeWithTheirHeaders) {
  // Four signature bytes and 996 of filler make 1000 bytes that are recognised as WebM.
  const std::string video = "\x1a\x45\xdf\xa3" + std::string(996, 'v');
  srv.Reply("GET", "/api/msg/attachments/42", 200, video, {{"Content-Type", {"video/webm"}}});
  // The spaces around the type are deliberate: both the served header and the .mime file must have
  // them trimmed.
  srv.Reply("GET", "/api/msg/attachments/42/preview", 200, "\x89PNG\r\n\x1a\npreview", {{"Content-Type", {" image/png "}}});
  srv.Reply("GET", "/api/msg/attachments/7", 404, R"({"status":false,"error":"нет"})");
  auto s = Make();
  auto h = s->MediaHandler();
  struct Case {
    std::string path;
    int status;
    std::string type;
    std::string body;
  };
  // The two spellings of 42 ask for the same file, which the download count below relies on. An id
  // of 0, one with a letter or none at all is a 404 from the route itself, while 7 is well formed
  // and fails at the server, so it becomes a 502.
  const std::vector<Case> cases = {
      {"/msgmedia/42/preview", 200, "image/png", "\x89PNG\r\n\x1a\npreview"},
      {"/msgmedia/42/", 200, "video/webm", video},
      {"/msgmedia/42", 200, "video/webm", video},
      {"/msgmedia/0", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/msgmedia/4a", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/msgmedia/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/msgmedia/7", 502, "text/plain; charset=utf-8", "not available\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Get(h, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Content-Type"), c.type);
    EXPECT_EQ(r.body, c.body);
    // Checked for the error replies too, not just for media.
    EXPECT_EQ(r.Header("Content-Security-Policy"), "sandbox");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    if (c.status == 200) {
      // 604800 seconds are 7 days.
      EXPECT_EQ(r.Header("Cache-Control"), "private, max-age=604800");
    }
  }
  size_t downloads = 0;
  // The path is compared whole, so the preview's download isn't counted with the file's.
  for (auto& r : srv.Requests()) downloads += r.path == "/api/msg/attachments/42";
  EXPECT_EQ(downloads, 1u) << "fetched once into the older cache";
  // The type is kept in a file beside the bytes, with "-p" marking the preview.
  EXPECT_EQ(ReadFile(tmp / "media/42-p.mime").value_or("?"), "image/png");
  struct stat st{};
  ASSERT_EQ(::stat((tmp / "media/42.bin").c_str(), &st), 0);
  // Only the owner may read or write a cached attachment.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(s->AttachmentURL(42, true).value_or("?"), "/msgmedia/42/preview");
  EXPECT_EQ(s->AttachmentLocalPath(42).value_or("?"), tmp / "media/42.bin");
  EXPECT_EQ(s->AttachmentLocalPath(0).error().message(), "empty attachment id");
  // AttachmentURL fetches before it answers, so a failed download shows here and not later as a
  // dead link. The text carries the status but not the server's own message.
  EXPECT_EQ(s->AttachmentURL(7, false).error().message(), "GET " + srv.url("/api/msg/attachments/7") + " http 404");

  // A file whose type no cache records and whose bytes are no media: a
  // file to save, never a page.
  ASSERT_TRUE(WriteFile(tmp / "media/9.bin", "<html><script>x</script>", 0600));
  auto sniffed = Get(h, "/msgmedia/9");
  EXPECT_EQ(sniffed.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(sniffed.Header("Content-Disposition"), "attachment");
  EXPECT_EQ(sniffed.Header("Content-Security-Policy"), "sandbox") << "a document from here runs no script";

  // With no older cache folder and no account cache: not available.
  ServiceOptions o;
  // The server still has a reply for 42, but with no folder to keep it in the route gives up.
  o.mediaDir = []() -> Result<std::string> { return Fail("no data dir"); };
  o.ws = &ws;
  o.monitor = &monitor;
  Service bare(std::move(o));
  bare.Startup(Context::Background());
  EXPECT_EQ(Get(bare.MediaHandler(), "/msgmedia/42").status, 502);
  EXPECT_EQ(bare.AttachmentURL(42, false).error().message(), "media cache dir not ready");
}

TEST_F(MediaRoute, RangesConditionsAndHead) {
  std::string body = "\x1a\x45\xdf\xa3";
  // Each byte from offset 4 on is the last digit of its offset, so a slice shows where it was cut:
  // offsets 10 and 11 hold "01".
  for (int i = 4; i < 100; ++i) body += static_cast<char>('0' + i % 10);
  srv.Reply("GET", "/api/msg/attachments/5", 200, body, {{"Content-Type", {"video/webm"}}});
  auto s = Make();
  auto h = s->MediaHandler();
  // This request fills the cache and yields the Last-Modified value that the conditional cases
  // send back.
  auto full = Get(h, "/msgmedia/5");
  ASSERT_EQ(full.status, 200);
  const std::string lastMod = full.Header("Last-Modified");
  ASSERT_FALSE(lastMod.empty());
  EXPECT_EQ(full.Header("Accept-Ranges"), "bytes");
  EXPECT_EQ(full.Header("Content-Length"), "100");

  struct Case {
    webview::Headers headers;
    std::string method;
    int status;
    // Empty when the reply must have no Content-Range header.
    std::string contentRange;
    std::string body;
  };
  // The file is 100 bytes, offsets 0 to 99. "-5" counts from the end, 100 - 5 = 95, so 95-99;
  // "98-200" is cut to 98-99; "100-" starts past the last byte and gets 416. "-0" selects nothing:
  // alone it is a 416, but next to "0-1" it is dropped and the one range left goes out as a plain
  // 206. If-Range with another date than the file's turns the range off and sends the whole file.
  const std::vector<Case> cases = {
      {{{"Range", "bytes=0-9"}}, "GET", 206, "bytes 0-9/100", body.substr(0, 10)},
      {{{"Range", "bytes=-5"}}, "GET", 206, "bytes 95-99/100", body.substr(95)},
      {{{"Range", "bytes=90-"}}, "GET", 206, "bytes 90-99/100", body.substr(90)},
      {{{"Range", "bytes=98-200"}}, "GET", 206, "bytes 98-99/100", body.substr(98)},
      {{{"Range", "bytes=100-"}}, "GET", 416, "bytes */100", "invalid range: failed to overlap\n"},
      {{{"Range", "bytes=-0"}}, "GET", 416, "bytes */100", "invalid range: failed to overlap\n"},
      {{{"Range", "bytes=-0,0-1"}}, "GET", 206, "bytes 0-1/100", body.substr(0, 2)},
      // A header out of the syntax, or in a unit other than bytes, is
      // ignored: the whole file, as if none had come.
      {{{"Range", "bytes=5-1"}}, "GET", 200, "", body},
      {{{"Range", "items=0-1"}}, "GET", 200, "", body},
      {{{"Range", "bytes 0-1"}}, "GET", 200, "", body},
      {{{"Range", "bytes=a-1"}}, "GET", 200, "", body},
      {{{"Range", "bytes=0-1x"}}, "GET", 200, "", body},
      {{{"Range", "bytes=+1-2"}}, "GET", 200, "", body},
      {{{"Range", "bytes=--1"}}, "GET", 200, "", body},
      {{{"Range", "bytes=-"}}, "GET", 200, "", body},
      {{{"Range", "bytes=0-1,x"}}, "GET", 200, "", body},
      {{{"Range", "bytes="}}, "GET", 200, "", body},
      // The unit is case-insensitive.
      {{{"Range", "BYTES=0-1"}}, "GET", 206, "bytes 0-1/100", body.substr(0, 2)},
      {{{"Range", "Bytes=-3"}}, "GET", 206, "bytes 97-99/100", body.substr(97)},
      {{{"Range", "bytes=0-1, ,"}}, "GET", 206, "bytes 0-1/100", body.substr(0, 2)},
      // Positions past what 63 bits hold: a first byte there is past the
      // file, a last byte there is its end, a suffix that long the whole.
      {{{"Range", "bytes=99999999999999999999-"}}, "GET", 416, "bytes */100", "invalid range: failed to overlap\n"},
      {{{"Range", "bytes=9223372036854775808-9223372036854775809"}}, "GET", 416, "bytes */100", "invalid range: failed to overlap\n"},
      {{{"Range", "bytes=90-99999999999999999999"}}, "GET", 206, "bytes 90-99/100", body.substr(90)},
      {{{"Range", "bytes=-99999999999999999999"}}, "GET", 206, "bytes 0-99/100", body},
      {{{"Range", "bytes=9223372036854775807-"}}, "GET", 416, "bytes */100", "invalid range: failed to overlap\n"},
      {{{"If-Modified-Since", lastMod}}, "GET", 304, "", ""},
      {{{"If-Modified-Since", "Mon, 02 Jan 2006 15:04:05 GMT"}}, "GET", 200, "", body},
      {{{"Range", "bytes=0-9"}, {"If-Range", lastMod}}, "GET", 206, "bytes 0-9/100", body.substr(0, 10)},
      {{{"Range", "bytes=0-9"}, {"If-Range", "Mon, 02 Jan 2006 15:04:05 GMT"}}, "GET", 200, "", body},
      {{}, "HEAD", 200, "", ""},
      {{{"Range", "bytes=0-9"}}, "HEAD", 206, "bytes 0-9/100", ""},
  };
  for (const auto& c : cases) {
    // Many cases share a method and status, so the first header names the one that failed.
    SCOPED_TRACE(c.method + " " + (c.headers.empty() ? "" : c.headers[0].first + ": " + c.headers[0].second));
    auto r = Get(h, "/msgmedia/5", c.headers, c.method);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Content-Range"), c.contentRange);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Security-Policy"), "sandbox");
  }
  // HEAD has no body but still tells the length GET would send.
  EXPECT_EQ(Get(h, "/msgmedia/5", {}, "HEAD").Header("Content-Length"), "100");

  // Two ranges that both hold make a multipart reply, where each part has its own Content-Range
  // and the file's type moves into the parts.
  auto multi = Get(h, "/msgmedia/5", {{"Range", "bytes=0-1,10-11"}});
  EXPECT_EQ(multi.status, 206);
  EXPECT_TRUE(multi.Header("Content-Type").starts_with("multipart/byteranges; boundary="));
  // The "01" after the blank line is the content at offsets 10 and 11, so the part's header and
  // its bytes are checked together.
  EXPECT_NE(multi.body.find("Content-Range: bytes 10-11/100\r\nContent-Type: video/webm\r\n\r\n01"), std::string::npos);

  // An empty file has no bytes to give to any range.
  srv.Reply("GET", "/api/msg/attachments/6", 200, "", {{"Content-Type", {"video/webm"}}});
  // This must succeed first: it puts the empty file in the cache, and shows that without a range
  // an empty attachment is a normal 200.
  ASSERT_EQ(Get(h, "/msgmedia/6").status, 200);
  // Even "0-" fails, since offset 0 is already past the end of 0 bytes.
  for (const char* range : {"bytes=-0", "bytes=-5", "bytes=0-"}) {
    auto r = Get(h, "/msgmedia/6", {{"Range", range}});
    EXPECT_EQ(r.status, 416) << range;
    EXPECT_EQ(r.Header("Content-Range"), "bytes */0") << range;
  }

  // HTTP allows three date forms. The round trip covers the usual one; the next two lines give one
  // moment in the older forms, with a two-digit year and with a day padded by a space.
  EXPECT_EQ(parseHTTPTime(formatHTTPTime(1700000000)), 1700000000);
  EXPECT_EQ(parseHTTPTime("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(parseHTTPTime("Sun Nov  6 08:49:37 1994"), 784111777);
  // Text in none of the forms gives no value, not time 0.
  EXPECT_FALSE(parseHTTPTime("yesterday"));
}

// An attachment is served as what its bytes are, whatever its sender
// declared; bytes that are no picture, sound or film get no type the page
// could render.
TEST(AttachmentMediaType, FromTheBytes) {
  using namespace std::string_literals;
  // head is the start of the file, declared the sender's type and want the answer, "" for no type.
  struct Case {
    std::string head;
    std::string declared;
    std::string want;
  };
  // The s suffix keeps the zero bytes, at which a plain literal would be cut when made a string.
  // Two ftyp literals are split because "f" is a hex digit and would be read into the escape
  // before it. The declared type settles only what the bytes leave open: the same WebM start is
  // video or audio as the sender says, without "; codecs=opus", while a PNG declared as text/html
  // stays image/png and HTML declared as image/png gets nothing.
  const std::vector<Case> cases = {
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "text/html", "image/png"},
      {"\xff\xd8\xff\xe0\0\x10JFIF"s, "image/jpeg", "image/jpeg"},
      {"GIF89a\x01\0"s, "", "image/gif"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp", "image/webp"},
      {"RIFF\x10\0\0\0WAVEfmt "s, "audio/wav", "audio/wav"},
      {"\0\0\0\x20" "ftypisom"s, "video/mp4", "video/mp4"},
      {"\0\0\0\x20" "ftypM4A "s, "audio/mp4", "audio/mp4"},
      {"\0\0\0\x1c" "ftypavif"s, "image/avif", "image/avif"},
      {"\x1a\x45\xdf\xa3\x9f\x42\x86\x81"s, "video/webm", "video/webm"},
      {"\x1a\x45\xdf\xa3\x9f\x42\x86\x81"s, "audio/webm; codecs=opus", "audio/webm"},
      {"OggS\0\x02"s, "audio/ogg", "audio/ogg"},
      {"OggS\0\x02"s, "video/ogg", "video/ogg"},
      {"ID3\x04\0"s, "audio/mpeg", "audio/mpeg"},
      {"\xff\xfb\x90\x64"s, "", "audio/mpeg"},
      {"fLaC\0\0\0\x22"s, "audio/flac", "audio/flac"},
      // Everything else is a file to save.
      {"<svg xmlns=\"http://www.w3.org/2000/svg\" onload=\"alert(1)\">"s, "image/svg+xml", ""},
      {"<!doctype html><script>alert(1)</script>"s, "image/png", ""},
      {"<html><body>"s, "text/html", ""},
      {"%PDF-1.7"s, "application/pdf", ""},
      {"PK\x03\x04"s, "application/zip", ""},
      {"just some words"s, "text/plain", ""},
      {""s, "image/png", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declared + " " + c.want);
    EXPECT_EQ(AttachmentMediaType(c.head, c.declared), c.want);
  }
}

TEST(MessengerGuard, BlockedAddresses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1", true},      {"127.255.0.9", true},   {"10.0.0.5", true},         {"172.16.0.1", true},
      {"172.32.0.1", false},    {"192.168.1.1", true},   {"169.254.1.1", true},      {"224.0.0.251", true},
      {"239.1.2.3", true},      {"0.0.0.0", true},       {"0.1.2.3", true},          {"100.64.0.1", true},
      {"100.127.255.255", true}, {"100.128.0.1", false}, {"203.0.113.7", false},     {"8.8.8.8", false},
      {"::1", true},            {"::", true},            {"fc00::1", true},          {"fdff::1", true},
      {"fe80::1", true},        {"ff02::1", true},       {"ff0e::1", true},          {"::ffff:192.168.1.1", true},
      {"::ffff:8.8.8.8", false}, {"64:ff9b::a00:5", true}, {"64:ff9b::808:808", false}, {"2001:db8::1", false},
      {"not an address", true},
  };
  for (const auto& [ip, blocked] : cases) EXPECT_EQ(isBlockedIP(ip), blocked) << ip;
}

TEST(MessengerDataURI, DecodesBase64AndKeepsTheType) {
  const std::string svg = "<svg xmlns='http://www.w3.org/2000/svg'/>";
  const std::string jpeg = "\xff\xd8\xff\xe0jpeg";
  struct Case {
    std::string in;
    std::string bytes, type, error;
  };
  // Spaces and a line break around the URI are ignored, and base64 without its padding is taken: 8
  // JPEG bytes leave one "=" off. The type may be empty. The errors come apart by what is absent:
  // the "data:" start, the comma, or the base64 mark.
  const std::vector<Case> cases = {
      {"  data:image/svg+xml;base64," + base64::Encode(svg, base64::Encoding::Std) + "\n", svg, "image/svg+xml", ""},
      {"data:image/jpeg;base64," + base64::Encode(jpeg, base64::Encoding::RawStd), jpeg, "image/jpeg", ""},
      {"data:;base64,aGk=", "hi", "", ""},
      {"http://x/y.png", "", "", "ожидается data URI"},
      {"data:image/png;base64", "", "", "bad data URI"},
      {"data:image/png,hi", "", "", "only base64 data URI"},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters, which is enough to tell the cases apart.
    SCOPED_TRACE(c.in.substr(0, 40));
    auto r = decodeDataURI(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->first, c.bytes);
    EXPECT_EQ(r->second, c.type);
  }
  // The upload names: an SVG goes as ".png", a JPEG as ".jpg".
  EXPECT_EQ(imageExt("image/svg+xml"), ".png");
  // Types outside the known ones fall back to ".png", and the match is case-sensitive, so
  // "IMAGE/JPEG" ends there too.
  EXPECT_EQ(imageExt("image/jpeg"), ".jpg");
  EXPECT_EQ(imageExt("image/gif"), ".gif");
  EXPECT_EQ(imageExt("image/webp"), ".webp");
  EXPECT_EQ(imageExt("IMAGE/JPEG"), ".png");

  // The limit counts decoded bytes: the base64 text of this input is about a third longer and
  // still passes. Exactly kImageLimit bytes are accepted and one more is refused.
  const std::string limit(static_cast<size_t>(kImageLimit), 'x');
  EXPECT_TRUE(decodeDataURI("data:image/png;base64," + base64::Encode(limit, base64::Encoding::Std)));
  auto over = decodeDataURI("data:image/png;base64," + base64::Encode(limit + "x", base64::Encoding::Std));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "изображение слишком большое");
}

}  // namespace
}  // namespace kx::server::messenger
