// Pack fields and icons on real pack folders, with images made by the test
// and the stored icon checked by webpinfo.
#include "backend/mine/modload/methods/fields.h"

#include <gtest/gtest.h>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

#include "backend/mine/modload/identity_fixture.h"
#include "backend/mine/modload/meta.h"
#include "backend/mine/modload/pack_fixture.h"
#include "backend/mine/modload/store.h"

namespace kx::mine::modload::methods {
namespace {

using namespace kx::mine::modload::testing;

// An image w x h whose pixel colour comes from fn(x, y) as RGBA.
std::vector<std::uint8_t> Pixels(int w, int h, const std::function<std::uint32_t(int, int)>& fn) {
  // Casting w first makes the whole product a size_t, so a large image is not sized through int
  // arithmetic.
  std::vector<std::uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::uint32_t c = fn(x, y);
      // The shift runs 24, 16, 8, 0, so 0x3366CCFF is stored as the bytes 33 66 CC FF, in RGBA
      // order whatever the byte order of the machine.
      for (int k = 0; k < 4; ++k) px[(static_cast<size_t>(y) * w + x) * 4 + k] = (c >> (24 - 8 * k)) & 0xFF;
    }
  return px;
}
// The stb writers deliver a file through this callback in one or more pieces, so it appends; ctx
// must point at the std::string that collects them.
void Append(void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); }
std::string Png(int w, int h, std::uint32_t rgba = 0x3366CCFF) {
  std::string out;
  auto px = Pixels(w, h, [&](int, int) { return rgba; });
  // The last argument is the length of a row in bytes, here w * 4 because Pixels leaves no padding
  // between rows.
  stbi_write_png_to_func(Append, &out, w, h, 4, px.data(), w * 4);
  return out;
}
std::string Base64(const std::string& b) {
  // Without -w0 the tool breaks its output into lines, and newlines would end up inside the data:
  // URLs built from it.
  return RunTool("base64", {"-w0"}, "", b);
}
// A 1 x 1 GIF as commonly published.
std::string Gif() {
  return RunTool("base64", {"-d"}, "", "R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==");
}

// Starts each test with a pack "p" on disk and loaded, so the setters can address it by id while
// Stored() and WebpInfo() look at the result from two sides: the loaded record and the icon file
// itself.
class Fields : public IdentityFixture {
 protected:
  void SetUp() override {
    // googletest does not call the base version of an overridden SetUp, so it is called here,
    // before the rest of the set-up.
    IdentityFixture::SetUp();
    dir = tmp / "root/modpacks/p";
    model::Modpack m = Record("P", "p");
    // The pack has to be on disk before Load() runs Init over the root. A failure here also keeps
    // the test body from running.
    ASSERT_TRUE(PersistMetaModel(dir, "test", m));
    Load();
  }
  // Runs Init with stdout captured and dropped, which keeps its output out of the test log. A test
  // that adds a pack after SetUp must call this again.
  void Load() {
    ::testing::internal::CaptureStdout();
    Init(tmp / "root");
    ::testing::internal::GetCapturedStdout();
  }
  // An unknown pack yields a default record, so a failed look-up shows up as an empty field in the
  // comparison and not as a bad access.
  model::Modpack Stored() { return GetPack("p").value_or(Pack{}).Modpack; }
  std::string WebpInfo() { return RunTool("webpinfo", {dir + "/logo.webp"}); }
  std::string dir;
};

TEST_F(Fields, Setters) {
  ASSERT_TRUE(SetMetaPackVersion("p", "  v2.10.0 "));
  EXPECT_EQ(Stored().PackVersion, "v2.10.0");
  // Each text breaks the form in one place: a capital V, a missing third number, a suffix, a
  // missing v.
  for (const char* bad : {"V1.0.0", "v1.0", "v1.0.0-beta", "1.0.0"}) {
    EXPECT_EQ(SetMetaPackVersion("p", bad).error().message(),
              std::string("invalid packVersion: \"") + bad + "\" (expected vX.Y.Z)");
  }
  EXPECT_EQ(SetMetaPackVersion("p", " ").error().message(), "empty packVersion");
  ASSERT_TRUE(SetMetaDescription("p", " long "));
  EXPECT_EQ(Stored().Description, "long");
  // Blanks clear a description, whereas a blank name or version is an error.
  ASSERT_TRUE(SetMetaDescription("p", "   "));
  EXPECT_EQ(Stored().Description, "");
  ASSERT_TRUE(SetMetaShortDescription("p", " short "));
  EXPECT_EQ(ReconcileMetaState(dir)->ShortDescription, "short");
  EXPECT_EQ(SetMetaName("p", "  ").error().message(), "empty name");
  ASSERT_TRUE(SetMetaName("p", " New "));
  EXPECT_EQ(Stored().Name, "New");
  // Zero is the lowest value accepted; -1 is the first one refused.
  ASSERT_TRUE(SetMetaRecommendedRam("p", 0));
  EXPECT_EQ(SetMetaRecommendedRam("p", -1).error().message(), "recommended ram must be >= 0");
  EXPECT_EQ(SetMetaName("nope", "x").error().message(), "pack nope not found");
}

TEST_F(Fields, IconSizeAndSquareRules) {
  auto url = SetPackIconBase64("p", "data:image/png;base64," + Base64(Png(256, 256)));
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_TRUE(url->starts_with("data:image/webp;base64,")) << url->substr(0, 40);
  EXPECT_EQ(Stored().Icon, "logo.webp");
  EXPECT_NE(WebpInfo().find("Width: 256"), std::string::npos);

  // 600 x 600 is square, so just the size rule can refuse it; 300 x 200 below has both sides
  // within 64 to 512, so just the square rule can.
  EXPECT_EQ(SetPackIconBase64("p", Base64(Png(600, 600))).error().message(),
            "icon size must be between 64x64 and 512x512 (got 600x600)");
  EXPECT_EQ(SetPackIconBase64("p", Base64(Png(300, 200))).error().message(), "icon must be square (got 300x200)");
  EXPECT_EQ(SetPackIconBase64("p", " ").error().message(), "empty icon data");
}

TEST_F(Fields, AutoCropsTheMiddleAndScales) {
  // 1000 x 600: blue bands left and right of a green middle of 600 x 600.
  auto px = Pixels(1000, 600, [](int x, int) { return x < 200 || x >= 800 ? 0x0000FFFFu : 0x00C000FFu; });
  std::string jpeg;
  // The 95 is the JPEG quality; stb ignores the fourth channel, as JPEG has no alpha.
  ASSERT_TRUE(stbi_write_jpg_to_func(Append, &jpeg, 1000, 600, 4, px.data(), 95));
  auto url = SetPackIconAuto("p", IconInput::Bytes(jpeg));
  ASSERT_TRUE(url) << url.error().message();
  const std::string info = WebpInfo();
  EXPECT_NE(info.find("Format: Lossy"), std::string::npos) << info;
  // The crop keeps x from 200 to 799, which gives 600 x 600, and that is then scaled down to the
  // upper limit of 512.
  EXPECT_NE(info.find("Width: 512"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 512"), std::string::npos) << info;
  // Every edge of the stored icon is green: no blue band survived the crop.
  auto img = decodePackImage(Slurp(dir + "/logo.webp"));
  ASSERT_TRUE(img);
  // Positions 0, 255 and 511 along the four sides cover the corners and the middle of each side.
  for (int at : {0, 255, 511}) {
    for (auto [x, y] : {std::pair{0, at}, std::pair{511, at}, std::pair{at, 0}, std::pair{at, 511}}) {
      const std::uint8_t* p = &img->rgba[(static_cast<size_t>(y) * 512 + x) * 4];
      // The limits leave room for lossy coding: the green middle has blue 0 and green 192, while a
      // leftover band would have blue 255 and green 0.
      EXPECT_LT(p[2], 40) << x << "," << y;
      EXPECT_GT(p[1], 150) << x << "," << y;
    }
  }

  // An image below the lower limit is enlarged: 32 x 32 becomes 64 x 64, as does the 1 x 1 GIF
  // below.
  ASSERT_TRUE(SetPackIconAuto("p", IconInput::Bytes(Png(32, 32))));
  EXPECT_NE(WebpInfo().find("Width: 64"), std::string::npos);

  tmp.Write("root/modpacks/p/old.gif", Gif());
  tmp.Write("root/modpacks/p/metaLogo.png", "old");
  // Text that is no URL is trimmed and taken as the name of a file in the pack folder.
  ASSERT_TRUE(SetPackIconAuto("p", IconInput::Text(" old.gif ")));
  EXPECT_NE(WebpInfo().find("Height: 64"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir + "/metaLogo.png"));
}

TEST_F(Fields, Base64Forms) {
  // The literal is split because a hex escape takes every hex digit that follows: joined, "ab"
  // would become part of \xfe.
  const std::string bytes = "\xfb\xff\xfe" "ab";  // "+//+YWI=" in standard, "-__-YWI=" URL-safe
  for (const char* text : {"+//+YWI=", "+//+YWI", "-__-YWI=", "-__-YWI", " +//+YWI= "}) {
    auto r = decodeBase64Any(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, bytes) << text;
  }
  EXPECT_EQ(decodeBase64Any("  ").error().message(), "empty base64");
  EXPECT_FALSE(decodeBase64Any("@@@@"));

  std::string b64 = Base64(Png(64, 64));
  while (b64.ends_with("=")) b64.pop_back();
  // Turns the standard alphabet into the URL-safe one, so that with the padding gone the setter
  // gets the form furthest from plain base64.
  for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
  ASSERT_TRUE(SetPackIconBase64("p", b64));
  EXPECT_EQ(Stored().Icon, "logo.webp");
}

TEST_F(Fields, IconURLs) {
  kx::testing::HttpServer srv;
  srv.Reply("GET", "/missing.png", 404, "no");
  const std::string png = Png(128, 128);
  // The zeros bring the body to exactly 9 MiB, one more than is kept, with a valid PNG at its
  // start.
  srv.Reply("GET", "/big.png", 200, png + std::string((9 << 20) - png.size(), '\0'));
  srv.Reply("GET", "/ok.png", 200, png);
  EXPECT_EQ(SetPackIconAuto("p", IconInput::Text(srv.url("/missing.png"))).error().message(),
            "download icon http 404: " + srv.url("/missing.png"));
  auto big = downloadIconURL(srv.url("/big.png"));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), size_t{8} << 20) << "cut at 8 MiB";
  ASSERT_TRUE(SetPackIconAuto("p", IconInput::Text(srv.url("/ok.png"))));
  EXPECT_NE(WebpInfo().find("Width: 128"), std::string::npos);
}

TEST_F(Fields, HeadersDeclaringHugeImagesAreRefusedUnread) {
  // A real PNG header claiming 60000 x 60000, and nothing after it.
  std::string png = Png(1, 1).substr(0, 33);
  // PNG stores width in bytes 16 to 19 and height in 20 to 23, high byte first; 60000 is 0xEA60,
  // so both become 00 00 EA 60.
  png[16] = png[20] = 0;
  png[17] = png[21] = 0;
  png[18] = png[22] = static_cast<char>(60000 >> 8);
  png[19] = png[23] = static_cast<char>(60000 & 0xFF);
  EXPECT_EQ(decodePackImage(png).error().message(),
            "decode image config: image too large: 60000x60000 (at most 8192 pixels a side)");
  EXPECT_FALSE(SetPackIconAuto("p", IconInput::Bytes(png)));
  // This decoder takes no GIF, although SetPackIconAuto converts one found in the pack folder.
  EXPECT_EQ(decodePackImage(Gif()).error().message(), "unsupported icon format: \"gif\" (use png, jpg or webp)");
  EXPECT_EQ(decodePackImage("plain text").error().message(), "decode image config: image: unknown format");
}

TEST_F(Fields, DisplayAndUploadStayInsideThePackFolder) {
  // A valid image of an accepted size, so the refusal below comes from where the file lies and not
  // from what it holds.
  const std::string secret = Png(70, 70);
  tmp.Write("root/modpacks/secret.png", secret);
  tmp.Write("root/modpacks/p/notes.txt", "not an image");
  // For display, a value that cannot be resolved comes back as it was given; for upload the same
  // value is an error.
  EXPECT_EQ(ResolvePackIconForUI(dir, "../secret.png"), "../secret.png");
  EXPECT_FALSE(ResolvePackIconUploadPayload(dir, "../secret.png"));
  EXPECT_FALSE(ResolvePackIconUploadPayload(dir, "notes.txt")) << "only images are uploaded";
  EXPECT_EQ(ResolvePackIconForUI(dir, "logo.webp"), "logo.webp") << "file missing";
  EXPECT_EQ(ResolvePackIconForUI(dir, " "), "");
  EXPECT_EQ(ResolvePackIconForUI(dir, "https://x.invalid/i.png"), "https://x.invalid/i.png");
  tmp.Write("root/modpacks/p/a.gif", Gif());
  EXPECT_EQ(ResolvePackIconForUI(dir, "a.gif"), "a.gif");

  ASSERT_TRUE(SetPackIconAuto("p", IconInput::Bytes(Png(100, 100))));
  // The same name came back unchanged above; now that the file exists it turns into a data URL.
  EXPECT_TRUE(ResolvePackIconForUI(dir, "logo.webp").starts_with("data:image/webp;base64,"));
  auto up = ResolvePackIconUploadPayload(dir, " logo.webp ");
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->name, "logo.webp");
  EXPECT_EQ(up->bytes, Slurp(dir + "/logo.webp"));
  auto fromData = ResolvePackIconUploadPayload(dir, "data:image/png;base64," + Base64(secret));
  ASSERT_TRUE(fromData);
  // An inline image has no file name, so it gets the stored icon's name, while its PNG bytes pass
  // through unconverted.
  EXPECT_EQ(fromData->name, "logo.webp");
  EXPECT_EQ(fromData->bytes, secret);
  // A pack without an icon is no error: the payload is just empty.
  auto none = ResolvePackIconUploadPayload(dir, "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->bytes.empty());
  EXPECT_TRUE(none->name.empty());
}

TEST_F(Fields, AForeignPackKeepsItsIconFile) {
  SignedInAs(456);
  model::Modpack m = Record("F", "f");
  m.Author = "123";
  const std::string foreign = tmp / "root/modpacks/f";
  ASSERT_TRUE(PersistMetaModel(foreign, "test", m));
  tmp.Write("root/modpacks/f/logo.webp", "the owner's icon");
  // SetUp loaded the root before this pack was written, so it has to be loaded again.
  Load();
  auto r = SetPackIconAuto("f", IconInput::Bytes(Png(64, 64)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "pack is owned by public_id=123; current user public_id=456; make a copy to edit");
  // The ownership check comes before any write, so the file keeps its bytes even though the new
  // image is valid.
  EXPECT_EQ(Slurp(foreign + "/logo.webp"), "the owner's icon");
  EXPECT_EQ(SetMetaName("f", "x").error().message(), r.error().message());
}

}  // namespace
}  // namespace kx::mine::modload::methods
