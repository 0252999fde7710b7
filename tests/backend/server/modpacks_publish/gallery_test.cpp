// The gallery and screenshots with images made by Pillow: video links,
// the limit and duplicates, copies made within one second, the size
// boundary, previews Pillow reads back, paging over every game folder, the
// catalog's screenshot routes and the desktop's opener.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/files.h"
#include "fixture.h"

namespace kx::server::modpacks::testing {
namespace {

namespace fs = std::filesystem;

// Exercises the gallery and screenshot methods on real files and checks the returned JSON, the
// stored pack and the folder on disk against each other. Apart from the link table, which calls
// the normaliser directly, the tests go through the service's bound methods on a pack that the
// fixture creates and loads first. Listings come newest first, so this helper gives files fixed
// modification times where order matters. Catalog routes are answered by the `api` fake, whose
// recorded requests are then read back.
void SetMTime(const std::string& path, std::int64_t seconds) {
  struct timespec t[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0) << path;
}

// Accepted spellings of one video collapse into a single embed address, which is what lets the
// gallery spot duplicates. Extra query parameters, outer blanks, a missing scheme and an explicit
// port 443 are tolerated; an upper-case host, a five-character id and an id with a dot are not.
TEST(GalleryVideo, LinkTable) {
  const std::string yt = "https://www.youtube.com/embed/dQw4w9WgXcQ";
  const std::string rt = "https://rutube.ru/play/embed/abcdef123456";
  const struct {
    const char* link;
    std::string embed;  // "" not recognised
  } cases[] = {
      {"https://youtu.be/dQw4w9WgXcQ", yt},
      {"https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=3", yt},
      {"https://www.youtube.com/shorts/dQw4w9WgXcQ", yt},
      {"https://m.youtube.com/live/dQw4w9WgXcQ", yt},
      {"https://www.youtube-nocookie.com/embed/dQw4w9WgXcQ", yt},
      {"  youtube.com/watch?v=dQw4w9WgXcQ ", yt},
      {"https://youtube.com:443/v/dQw4w9WgXcQ", yt},
      {"https://youtu.be/abcde", ""},
      {"https://youtu.be/abc.def", ""},
      {"https://WWW.youtube.com/watch?v=dQw4w9WgXcQ", ""},
      {"https://rutube.ru/video/abcdef123456", rt},
      {"https://rutube.ru/video/abcdef123456/", rt},
      {"https://rutube.ru/play/embed/abcdef123456", rt},
      {"https://rutube.ru/shorts/abcdef123456", rt},
      {"https://rutube.ru/abcdef123456", ""},
      {"https://vimeo.com/123456789", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto [embed, ok] = normalizeGalleryVideoEmbed(c.link);
    // An empty `embed` in the table stands for a refusal, and a refusal must also return empty
    // text.
    EXPECT_EQ(ok, !c.embed.empty()) << c.link;
    EXPECT_EQ(embed, c.embed) << c.link;
  }
}

class Gallery : public PublishFixture {
 protected:
  void SetUp() override {
    PublishFixture::SetUp();
    // The pack is made before Load(), so each test starts with the service already knowing it.
    dir = MakePack(id);
    Load();
  }
  // Puts the pack id in front of a single argument. Methods that take other arguments use call()
  // or callErr() directly.
  Result<Json> G(const std::string& method, const Json& arg) { return call(method, Json::array({id, arg})); }
  const std::string id = "gal-1";
  std::string dir;
};

TEST_F(Gallery, ImagesVideosLimitAndDuplicates) {
  MakeImage(dir + "/screenshots/a.png", 1920, 1080);
  auto r = G("AddPackGalleryScreenshot", " a.png ");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0]["type"], "image");
  // The gallery preview is scaled down with its proportions kept: 1920x1080 times 2/3 gives
  // 1280x720.
  EXPECT_EQ(PillowReads((*r)[0]["preview"]), "JPEG 1280x720");
  EXPECT_EQ(G("AddPackGalleryScreenshot", "a.png").error().message(), "уже есть в слайдере");
  // Neither a.gif nor b.png exists, yet the messages differ: the name is judged before the disk is
  // consulted.
  EXPECT_EQ(G("AddPackGalleryScreenshot", "a.gif").error().message(), "bad screenshot name");
  EXPECT_EQ(G("AddPackGalleryScreenshot", "b.png").error().message(), "скриншот не найден: b.png");
  EXPECT_EQ(G("AddPackGalleryVideo", "https://vimeo.com/1").error().message(),
            "ссылка не распознана — поддерживаются YouTube и RuTube");
  ASSERT_TRUE(G("AddPackGalleryVideo", "https://youtu.be/dQw4w9WgXcQ"));
  // The spelling differs from the link just added, but both normalise to the same embed address,
  // so this counts as a duplicate.
  EXPECT_EQ(G("AddPackGalleryVideo", "youtube.com/watch?v=dQw4w9WgXcQ").error().message(), "уже есть в слайдере");
  // One image, one YouTube link and these eight distinct RuTube links make ten, the limit.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(G("AddPackGalleryVideo", Sprintf("https://rutube.ru/video/abcdef%d", i)));
  EXPECT_EQ(G("AddPackGalleryVideo", "https://rutube.ru/video/zzzzzzzz").error().message(),
            "в слайдере не больше 10 элементов");
  EXPECT_EQ(G("AddPackGalleryFile", dir + "/screenshots/a.png").error().message(), "в слайдере не больше 10 элементов");
  EXPECT_EQ(fs::directory_iterator(dir + "/screenshots") == fs::directory_iterator(), false);
  // The refused file must not leave a copy behind: a.png is still the only entry in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir + "/screenshots"), fs::directory_iterator()), 1);
  // With ten items the valid indices are 0 to 9, so 10 is the first one past the end.
  EXPECT_EQ(G("RemovePackGalleryItem", 10).error().message(), "элемент слайдера не найден");
  EXPECT_EQ(G("RemovePackGalleryItem", -1).error().message(), "элемент слайдера не найден");
  // Index 5 is the fourth RuTube link, after the image at 0 and the YouTube link at 1. Removing it
  // makes room for exactly one more item.
  r = G("RemovePackGalleryItem", 5);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 9u);
  ASSERT_TRUE(G("AddPackGalleryVideo", "https://rutube.ru/video/zzzzzzzz"));
  EXPECT_EQ(Stored(id).Gallery.size(), 10u);

  // An image whose file is gone disappears from the list, keeping the
  // others' indices.
  fs::remove(dir + "/screenshots/a.png");
  r = call("ListPackGallery", Json::array({id}));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 9u);
  // The first visible entry reports index 1, its place in the stored list, because the hidden
  // image still occupies 0. Callers must use this value, not the position in the answer.
  EXPECT_EQ((*r)[0]["index"], 1);
  EXPECT_EQ((*r)[0]["url"], "https://www.youtube.com/embed/dQw4w9WgXcQ");
}

TEST_F(Gallery, FilesFromDisk) {
  const std::string src = tmp / "pick/Shot.PNG";
  fs::create_directories(tmp / "pick");
  MakeImage(src, 300, 200);
  MakeImage(dir + "/screenshots/Shot.PNG", 20, 20);
  // The time-stamped names of the coming seconds are taken already, so the
  // copies must find other free names and leave these alone.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  // Thirty names are planted, for the seconds now to now + 29, so a copy named after the current
  // second meets an existing file.
  for (auto t = now; t < now + 30; ++t)
    ASSERT_TRUE(WriteFile(dir + Sprintf("/screenshots/Shot-%d.PNG", t), "planted"));
  // Two copies of the same name in quick succession: neither overwrites.
  auto first = G("AddPackGalleryFile", src);
  ASSERT_TRUE(first) << first.error().message();
  // A screenshot already in the pack is added under its own name without being copied, so the
  // gallery holds a copy, Shot.PNG and a second copy, in that order.
  ASSERT_TRUE(G("AddPackGalleryScreenshot", "Shot.PNG"));
  auto second = G("AddPackGalleryFile", " " + src + " ");
  ASSERT_TRUE(second) << second.error().message();
  auto g = Stored(id).Gallery;
  ASSERT_EQ(g.size(), 3u);
  std::set<std::string> names{g[0].Path, g[1].Path, g[2].Path};
  EXPECT_EQ(names.size(), 3u);
  EXPECT_TRUE(g[0].Path.starts_with("Shot-") && g[0].Path.ends_with(".PNG")) << g[0].Path;
  // One original, thirty planted files and two copies make 33; a lower count would mean that
  // something was overwritten.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir + "/screenshots"), fs::directory_iterator()), 33);
  for (auto t = now; t < now + 30; ++t)
    EXPECT_EQ(ReadFile(dir + Sprintf("/screenshots/Shot-%d.PNG", t)).value(), "planted");
  EXPECT_EQ(ReadFile(dir + "/screenshots/" + g[0].Path).value(), ReadFile(src).value());
  EXPECT_EQ(ReadFile(dir + "/screenshots/" + g[2].Path).value(), ReadFile(src).value());
  // Entry 0 shows the picked file's 300x200 and not the 20x20 of the pack's own Shot.PNG. Small
  // images are not enlarged.
  EXPECT_EQ(PillowReads((*second)[0]["preview"]), "JPEG 300x200");

  // The 10 MiB boundary and the other refusals.
  ASSERT_TRUE(WriteFile(tmp / "pick/big.png", std::string(10 << 20, 'x')));
  ASSERT_TRUE(WriteFile(tmp / "pick/bigger.png", std::string((10 << 20) + 1, 'x')));
  // Exactly 10 << 20 = 10485760 bytes is accepted and one byte more is refused. The content is no
  // image at all, so adding a file depends on its name and size, not on decoding it.
  EXPECT_TRUE(G("AddPackGalleryFile", tmp / "pick/big.png"));
  EXPECT_EQ(G("AddPackGalleryFile", tmp / "pick/bigger.png").error().message(), "картинка больше 10 МБ");
  EXPECT_EQ(G("AddPackGalleryFile", " ").error().message(), "файл не выбран");
  // This file does not exist either, so the extension is checked before the file is read.
  EXPECT_EQ(G("AddPackGalleryFile", tmp / "pick/a.gif").error().message(), "поддерживаются PNG, JPG и WebP");
  // The folder's name ends in .png to get it past the extension check and reach the refusal meant
  // for folders.
  fs::create_directories(tmp / "pick/dir.png");
  EXPECT_EQ(G("AddPackGalleryFile", tmp / "pick/dir.png").error().message(), "это папка, а не файл");
  EXPECT_TRUE(G("AddPackGalleryFile", tmp / "pick/none.png").error().message().starts_with("не удалось прочитать файл: "));
}

TEST_F(Gallery, ScreenshotsOfAPack) {
  auto none = call("ListPackScreenshots", Json::array({id}));
  ASSERT_TRUE(none) << none.error().message();
  // A pack without screenshots gives an empty list, not an error.
  EXPECT_TRUE(none->empty());
  MakeImage(dir + "/screenshots/big.png", 1920, 1080);
  MakeImage(dir + "/screenshots/small.jpg", 300, 200, "JPEG");
  MakeImage(dir + "/screenshots/w.webp", 64, 32, "WEBP");
  MakeImage(dir + "/screenshots/shot.gif", 10, 10, "GIF");
  // The upper-case extension gets this file listed, and since its content cannot be decoded it
  // ends up with an empty preview instead of failing the whole listing.
  ASSERT_TRUE(WriteFile(dir + "/screenshots/broken.PNG", "not an image"));
  // The times are set after writing, which would otherwise stamp the current time, and they follow
  // neither name nor creation order. Sorting newest first gives offsets 300, 200, 100, 0: big, w,
  // small, broken.
  SetMTime(dir + "/screenshots/big.png", 1'700'000'300);
  SetMTime(dir + "/screenshots/small.jpg", 1'700'000'100);
  SetMTime(dir + "/screenshots/w.webp", 1'700'000'200);
  SetMTime(dir + "/screenshots/broken.PNG", 1'700'000'000);
  auto r = call("ListPackScreenshots", Json::array({id}));
  ASSERT_TRUE(r) << r.error().message();
  // Five files are in the folder; the GIF is left out.
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0]["name"], "big.png");
  EXPECT_EQ((*r)[1]["name"], "w.webp");
  EXPECT_EQ((*r)[2]["name"], "small.jpg");
  EXPECT_EQ((*r)[3]["name"], "broken.PNG");
  // List previews are smaller than gallery ones: 1920x1080 divided by 4 gives 480x270, while the
  // two smaller images keep their size.
  EXPECT_EQ(PillowReads((*r)[0]["preview"]), "JPEG 480x270");
  EXPECT_EQ(PillowReads((*r)[1]["preview"]), "JPEG 64x32");
  EXPECT_EQ(PillowReads((*r)[2]["preview"]), "JPEG 300x200");
  EXPECT_EQ((*r)[3]["preview"], "");
  EXPECT_EQ((*r)[2]["size"], fs::file_size(dir + "/screenshots/small.jpg"));

  auto data = call("PackScreenshotData", Json::array({id, "w.webp"}));
  ASSERT_TRUE(data);
  // The full image goes out in its own format, unlike the previews, which are JPEG whatever the
  // source.
  EXPECT_TRUE(std::string(*data).starts_with("data:image/webp;base64,UklGR")) << *data;
  EXPECT_EQ(callErr("PackScreenshotData", Json::array({id, "shot.gif"})), "bad screenshot name");
  ASSERT_TRUE(WriteFile(dir + "/screenshots/huge.png", std::string((10 << 20) + 1, 'x')));
  EXPECT_EQ(callErr("PackScreenshotData", Json::array({id, "huge.png"})), "скриншот больше 10 МБ");
}

TEST_F(Gallery, AllGameFoldersPageByPage) {
  const std::string vanilla = root + "/vanilla/main/screenshots";
  fs::create_directories(vanilla);
  fs::create_directories(dir + "/screenshots");
  // 30 files: 20 in the pack, 10 in the plain game folder, one second apart.
  for (int i = 0; i < 30; ++i) {
    const std::string p = i < 20 ? Sprintf("%s/screenshots/p%02d.png", dir, i) : Sprintf("%s/v%02d.png", vanilla, i);
    // Only the newest file needs to be a real image, as it is the one whose preview is read back.
    if (i == 29) MakeImage(p, 1920, 1080);
    else ASSERT_TRUE(WriteFile(p, "x"));
    SetMTime(p, 1'700'000'000 + i);
  }
  auto page = [&](int offset, int limit) { return call("ListAllScreenshots", Json::array({offset, limit})).value(); };
  // A limit of 0 selects the default page of 24, while `total` still counts all 30 files.
  auto first = page(0, 0);
  EXPECT_EQ(first["total"], 30);
  ASSERT_EQ(first["items"].size(), 24u);
  EXPECT_EQ(first["items"][0]["name"], "v29.png");
  EXPECT_EQ(first["items"][0]["pack"], "main");
  EXPECT_EQ(first["items"][0]["mod_time"], 1'700'000'029);
  EXPECT_EQ(PillowReads(first["items"][0]["preview"]), "JPEG 480x270");
  // The ten files of the plain game folder, v29 down to v20, fill items 0 to 9, so item 10 is the
  // pack's newest, p19.
  EXPECT_EQ(first["items"][10]["pack"], "Pack gal-1");
  EXPECT_EQ(first["items"][10]["path"], dir + "/screenshots/p19.png");
  // A limit that is too large falls back to the default 24 as well; it is not cut to a maximum.
  EXPECT_EQ(page(0, 61)["items"].size(), 24u);
  // Offset 25 leaves five of the 30 files, p04 down to p00, although ten were asked for.
  auto last = page(25, 10);
  ASSERT_EQ(last["items"].size(), 5u);
  EXPECT_EQ(last["items"][4]["name"], "p00.png");
  auto beyond = page(30, 5);
  // Past the end, `items` is still an array, only empty, and the total is unchanged.
  EXPECT_EQ(beyond, (Json{{"total", 30}, {"items", Json::array()}}));
  // A negative offset counts as 0.
  EXPECT_EQ(page(-4, 1)["items"][0]["name"], "v29.png");
}

TEST_F(Gallery, CatalogScreenshotsAndOpener) {
  MakeImage(tmp / "up.jpg", 40, 30, "JPEG");
  api.Reply("POST", "/modpacks/a%2F..%2Fb/screenshots", 200,
            R"({"status":true,"screenshot":{"id":7,"url":"https://cdn/7.jpg","position":1}})");
  // A catalog id with "/" and ".." stays one segment of the path.
  auto up = call("PublishPackScreenshotFile", Json::array({" a/../b ", tmp / "up.jpg"}));
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ((*up)["id"], 7);
  auto posts = api.Requests();
  // The fake records requests of other kinds too, so only the POSTs are kept before counting
  // uploads.
  std::erase_if(posts, [](const HttpRequest& q) { return q.method != "POST"; });
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header.Get("Authorization"), "Bearer T");
  auto form = ParseForm(posts[0]);
  EXPECT_EQ(form["file"].filename, "up.jpg");
  EXPECT_EQ(form["file"].text(), ReadFile(tmp / "up.jpg").value());
  EXPECT_EQ(form.size(), 1u);
  // A bare ".." segment would mean the parent path, so its dots are expected in encoded form. The
  // reply also shows that status false is a failure even with HTTP 200, and that the message is
  // trimmed.
  api.Reply("POST", "/modpacks/%2E%2E/screenshots", 200, R"({"status":false,"message":" no "})");
  EXPECT_EQ(callErr("PublishPackScreenshotFile", Json::array({"..", tmp / "up.jpg"})), "velkapi error: no");

  // A local pack's catalog id is its pack id.
  MakeImage(dir + "/screenshots/s.png", 30, 20);
  // A success reply without a screenshot object still counts as a failed upload.
  api.Reply("POST", "/modpacks/" + id + "/screenshots", 200, R"({"status":true})");
  EXPECT_EQ(callErr("PublishPackScreenshot", Json::array({id, "s.png"})), "screenshot upload failed");
  api.Reply("GET", "/modpacks/" + id + "/screenshots", 200,
            R"({"status":true,"screenshots":[{"id":1,"url":"u","position":0,"media_type":"image"}]})");
  auto list = call("PublishedPackScreenshots", Json::array({id}));
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ((*list)[0]["url"], "u");
  // This id is 2^64 - 1, the largest unsigned 64-bit value. It has to reach the path digit for
  // digit, so it must not pass through a signed or floating-point number on the way.
  api.Reply("DELETE", "/modpacks/" + id + "/screenshots/18446744073709551615", 200, R"({"status":true})");
  EXPECT_EQ(callErr("DeletePublishedPackScreenshot", Json::array({id, 18446744073709551615ull})), "ok");
  api.Reply("DELETE", "/modpacks/" + id + "/screenshots/3", 200, R"({"status":false})");
  EXPECT_EQ(callErr("DeletePublishedPackScreenshot", Json::array({id, 3})), "velkapi error: unknown error");
  EXPECT_EQ(callErr("UploadPackContentImage", Json::array({id, "c.png", ""})), "файл пустой");

  // The opener gets the screenshot folder, created first.
  const std::string bin = tmp / "bin", fifo = tmp / "opened";
  fs::create_directories(bin);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(WriteFile(bin + "/xdg-open", "#!/bin/sh\nprintf '%s' \"$*\" > '" + fifo + "'\n", 0755));
  env.Set("PATH", bin + ":" + std::string(::getenv("PATH")));
  // The reading end is opened before the call. O_NONBLOCK lets this open succeed without a writer,
  // and with a reader present the script's own open does not block.
  int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  fs::remove_all(dir + "/screenshots");
  EXPECT_EQ(callErr("OpenScreenshotsFolder", Json::array({id})), "ok");
  EXPECT_TRUE(fs::is_directory(dir + "/screenshots"));
  std::string got;
  // Collects text until the writer has closed its end. A read that returns nothing ends the loop
  // only once something has arrived; before that, an error goes back to poll and an end of file
  // reopens the FIFO.
  for (;;) {
    struct pollfd p{fd, POLLIN, 0};
    // The 30-second limit turns an opener that never runs into a failed test instead of a hang.
    ASSERT_EQ(::poll(&p, 1, 30'000), 1);
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0 && !got.empty()) break;
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    if (n == 0) {
      // No writer yet: wait for one.
      ::close(fd);
      fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    }
  }
  ::close(fd);
  // Comparing the whole text proves that the folder's path was the only argument.
  EXPECT_EQ(got, dir + "/screenshots");
}

}  // namespace
}  // namespace kx::server::modpacks::testing
