// A pack's screenshots: local lists with small previews, the file manager,
// data URLs for the page, uploads to the pack's catalog entry and the
// newest-first list across every game folder.
#include <sys/stat.h>
#include <webp/decode.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "backend/addons/config/config.h"
#include "backend/mine/modload/store.h"
#include "backend/server/modpacks/service.h"
#include "backend/velkapi/modpacks/client.h"
#include "core/base64.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/paths.h"
#include "core/strings.h"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_NO_STDIO
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#include <stb/stb_image.h>
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace kx::server::modpacks {

using namespace kx::strings;
namespace ml = kx::mine::modload;

namespace {

// Entries are lower case and include the dot, the form extOf returns. A new format also needs a
// decoder in decodeImage and a type in screenshotMime.
constexpr std::array<std::string_view, 4> kImageExtensions = {".png", ".jpg", ".jpeg", ".webp"};
// Quality handed to the stb JPEG writer, whose scale runs from 1 to 100. It affects previews only;
// the full images are sent unchanged.
constexpr int kPreviewQuality = 78;

// Cuts the folder part off first, so a dot in a folder name is not taken for an extension:
// "a.b/shot" gives "", while "a/Shot.PNG" gives ".png".
std::string extOf(std::string_view name) {
  auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? "" : ToLower(name.substr(dot));
}

// Four bytes per pixel in RGBA order, rows from top to bottom without padding, so px holds w * h *
// 4 bytes and pixel (x, y) starts at (y * w + x) * 4.
struct rgbaImage {
  int w = 0, h = 0;
  std::vector<std::uint8_t> px;
};

// Picks the decoder by the content and not by the file name, so a WebP image saved as ".png" still
// decodes. Both branches copy the pixels into the vector and free the library's buffer with that
// library's own function.
Result<rgbaImage> decodeImage(std::string_view bytes) {
  rgbaImage img;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  // A WebP file has "RIFF" at byte 0, a four-byte size, then "WEBP" at byte 8. The length test
  // comes first because both marks need 12 bytes.
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") {
    std::uint8_t* out = WebPDecodeRGBA(data, bytes.size(), &img.w, &img.h);
    if (!out) return Fail("webp: invalid format");
    // The cast comes before the multiplication, so the whole product is computed in size_t and not
    // in int.
    img.px.assign(out, out + static_cast<size_t>(img.w) * img.h * 4);
    WebPFree(out);
    return img;
  }
  int n = 0;
  // The final 4 makes stb deliver RGBA whatever the file holds; n receives the file's own channel
  // count and is not used.
  std::uint8_t* out = stbi_load_from_memory(data, static_cast<int>(bytes.size()), &img.w, &img.h, &n, 4);
  if (!out) return Fail(Sprintf("image: %s", stbi_failure_reason() ? stbi_failure_reason() : "unknown format"));
  img.px.assign(out, out + static_cast<size_t>(img.w) * img.h * 4);
  stbi_image_free(out);
  return img;
}

// Bilinear sampling at pixel centres; a preview shrinks by at most a few
// times, so no wider kernel is needed.
std::vector<std::uint8_t> scaleBilinear(const rgbaImage& src, int tw, int th) {
  // Expects tw and th of at least 1 and a source that is not empty; makeScreenshotPreviewSized
  // ensures both before it calls.
  std::vector<std::uint8_t> out(static_cast<size_t>(tw) * th * 4);
  const double sx = static_cast<double>(src.w) / tw, sy = static_cast<double>(src.h) / th;
  for (int y = 0; y < th; ++y) {
    // The clamp keeps samples near the border inside the image, and y1 stops at the last row. A
    // source one row high gives y0 = y1 = 0.
    double fy = std::clamp((y + 0.5) * sy - 0.5, 0.0, src.h - 1.0);
    int y0 = static_cast<int>(fy), y1 = std::min(y0 + 1, src.h - 1);
    double wy = fy - y0;
    for (int x = 0; x < tw; ++x) {
      // Maps the centre of a target pixel back to the source. From width 4 to 2, sx is 2: x = 0
      // gives 0.5, an even mix of columns 0 and 1, and x = 1 gives 2.5, a mix of columns 2 and 3.
      double fx = std::clamp((x + 0.5) * sx - 0.5, 0.0, src.w - 1.0);
      int x0 = static_cast<int>(fx), x1 = std::min(x0 + 1, src.w - 1);
      double wx = fx - x0;
      const auto* p00 = &src.px[(static_cast<size_t>(y0) * src.w + x0) * 4];
      const auto* p01 = &src.px[(static_cast<size_t>(y0) * src.w + x1) * 4];
      const auto* p10 = &src.px[(static_cast<size_t>(y1) * src.w + x0) * 4];
      const auto* p11 = &src.px[(static_cast<size_t>(y1) * src.w + x1) * 4];
      auto* d = &out[(static_cast<size_t>(y) * tw + x) * 4];
      for (int c = 0; c < 4; ++c) {
        double top = p00[c] + (p01[c] - p00[c]) * wx, bottom = p10[c] + (p11[c] - p10[c]) * wx;
        // Mixes of bytes with weights from 0 to 1 stay within 0 to 255, so the narrowing cast
        // cannot wrap.
        d[c] = static_cast<std::uint8_t>(std::lround(top + (bottom - top) * wy));
      }
    }
  }
  return out;
}

// Write callback for stb, which hands over the JPEG in pieces; ctx must point to the std::string
// that collects them.
void appendBytes(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

}  // namespace

// An image file picked anywhere on disk, checked as the upload paths
// check it.
Result<PickedImage> readPickedImage(const std::string& raw) {
  const std::string path = CleanPath(TrimSpace(raw));
  // The raw text is tested as well as the cleaned path, since cleaning can turn a blank path into
  // ".".
  if (TrimSpace(raw).empty() || path == ".") return Fail("файл не выбран");
  if (!isImageExtension(path)) return Fail("поддерживаются PNG, JPG и WebP");
  // The size is taken from stat before anything is read, so an oversized file is refused without
  // loading it. A file of exactly kMaxScreenshotBytes passes.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0)
    return Fail(Errorf("не удалось прочитать файл: %w", PathError("stat", path, errno)));
  if (S_ISDIR(st.st_mode)) return Fail("это папка, а не файл");
  if (st.st_size > kMaxScreenshotBytes) return Fail("картинка больше 10 МБ");
  auto bytes = ReadFile(path);
  if (!bytes) return Fail(Errorf("не удалось прочитать файл: %w", bytes.error()));
  return PickedImage{path, std::move(*bytes)};
}

// Looks at the name alone. Whether the bytes really are an image shows up only when they are
// decoded.
bool isImageExtension(std::string_view name) {
  const std::string e = extOf(name);
  return std::find(kImageExtensions.begin(), kImageExtensions.end(), e) != kImageExtensions.end();
}

// Anything that is neither JPEG nor WebP is given as PNG, so callers filter with isImageExtension
// first.
std::string screenshotMime(std::string_view name) {
  const std::string e = extOf(name);
  if (e == ".jpg" || e == ".jpeg") return "image/jpeg";
  if (e == ".webp") return "image/webp";
  return "image/png";
}

// A width of 0 or less means 480, and a picture is never enlarged: one 300 wide stays 300. The
// result is a complete data URL that the page can show directly.
Result<std::string> makeScreenshotPreviewSized(const std::string& path, int width) {
  std::string bytes = KX_TRY(ReadFile(path));
  rgbaImage img = KX_TRY(decodeImage(bytes));
  if (img.w <= 0 || img.h <= 0) return Fail("empty image");
  int tw = width <= 0 ? 480 : width;
  tw = std::min(tw, img.w);
  // Keeps the proportions: 1920x1080 at width 480 gives 270. A strip of 2000x3 would give 0.72,
  // cut to 0, so the height is held at 1 or more.
  int th = std::max(1, static_cast<int>(static_cast<double>(img.h) * tw / img.w));
  // At unchanged size the pixels are moved instead of resampled. After this line img.px may be
  // empty, and only px is valid.
  std::vector<std::uint8_t> px = tw == img.w && th == img.h ? std::move(img.px) : scaleBilinear(img, tw, th);
  std::string jpeg;
  // Four channels are passed although JPEG has no transparency; the stb writer ignores the alpha
  // byte.
  if (!stbi_write_jpg_to_func(appendBytes, &jpeg, tw, th, 4, px.data(), kPreviewQuality))
    return Fail("jpeg: encode failed");
  return "data:image/jpeg;base64," + base64::Encode(jpeg, base64::Encoding::Std);
}

// Goes through packFolderAndMeta, so asking for the folder also makes this pack the last used one.
// The folder itself may not exist yet.
Result<std::string> Service::screenshotsDir(const json::Raw& pack) {
  auto fm = KX_TRY(packFolderAndMeta(pack));
  return JoinPath({fm.folder, "screenshots"});
}

Result<Service::ScreenshotBytes> Service::readPackScreenshot(const json::Raw& pack, const std::string& nameIn) {
  // Keeps only the last path component, so "../other/a.png" becomes "a.png" and is looked up in
  // this pack's own folder.
  const std::string name = baseOf(TrimSpace(nameIn));
  if (name.empty() || name == "." || !isImageExtension(name)) return Fail("bad screenshot name");
  const std::string dir = KX_TRY(screenshotsDir(pack));
  const std::string path = JoinPath({dir, name});
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  // Checked before the read, so a huge file is not pulled into memory first.
  if (st.st_size > kMaxScreenshotBytes) return Fail("скриншот больше 10 МБ");
  std::string bytes = KX_TRY(ReadFile(path));
  return ScreenshotBytes{std::move(bytes), name};
}

Result<std::vector<PackScreenshotEntry>> Service::ListPackScreenshots(const json::Raw& pack) {
  const std::string dir = KX_TRY(screenshotsDir(pack));
  auto entries = ReadDir(dir);
  if (!entries) {
    // A pack that has no screenshots folder yet has an empty list, which is no error. Other read
    // failures are passed on.
    if (IsNotExist(entries.error())) return std::vector<PackScreenshotEntry>{};
    return Fail(entries.error());
  }
  std::vector<PackScreenshotEntry> out;
  for (const auto& e : *entries) {
    if (e.isDir || !isImageExtension(e.name)) continue;
    const std::string path = JoinPath({dir, e.name});
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) continue;
    // A picture that cannot be decoded is still listed, with an empty preview.
    out.push_back({e.name, st.st_size, rfc3339(st.st_mtime), makeScreenshotPreviewSized(path, 480).value_or("")});
  }
  // Compares the formatted times as text, which matches time order only as long as rfc3339 writes
  // them all with the same width and offset. Equal times keep the order of the directory listing.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.ModTime > b.ModTime; });
  return out;
}

Status Service::OpenScreenshotsFolder(const json::Raw& pack) {
  const std::string dir = KX_TRY(screenshotsDir(pack));
  // Creates the folder first, so the opener has something to show for a pack without screenshots.
  KX_CHECK(MkdirAll(dir, 0755));
  return startOpener(dir);
}

Result<std::string> Service::PackScreenshotData(const json::Raw& pack, const std::string& name) {
  auto s = KX_TRY(readPackScreenshot(pack, name));
  return "data:" + screenshotMime(name) + ";base64," + base64::Encode(s.bytes, base64::Encoding::Std);
}

Result<vm::PackScreenshotDTO> Service::PublishPackScreenshot(const json::Raw& pack, const std::string& name) {
  // The local file is read before the 60-second context starts, so that time is left for the
  // upload.
  auto s = KX_TRY(readPackScreenshot(pack, name));
  const std::string id = KX_TRY(resolvePackIDArg(pack));
  ScopedContext c(ctxOrBackground(), std::chrono::seconds(60));
  return vm::UploadScreenshot(c, id, s.name, s.bytes);
}

Result<vm::PackScreenshotDTO> Service::PublishPackScreenshotFile(const json::Raw& pack, const std::string& path) {
  std::string uuid;
  // A JSON string that is not blank is used directly as the catalog ID, without touching the local
  // pack store. Other forms, such as a list index, are resolved through it.
  if (auto text = json::Parse<std::string>(pack.bytes); text && !TrimSpace(*text).empty()) uuid = TrimSpace(*text);
  else uuid = KX_TRY(resolvePackIDArg(pack));
  auto img = KX_TRY(readPickedImage(path));
  ScopedContext c(ctxOrBackground(), std::chrono::seconds(60));
  return vm::UploadScreenshot(c, uuid, baseOf(img.path), img.bytes);
}

Result<std::vector<vm::PackScreenshotDTO>> Service::PublishedPackScreenshots(const json::Raw& pack) {
  const std::string id = KX_TRY(resolvePackIDArg(pack));
  ScopedContext c(ctxOrBackground(), std::chrono::seconds(30));
  return vm::ListScreenshots(c, id);
}

Status Service::DeletePublishedPackScreenshot(const json::Raw& pack, std::uint64_t shot) {
  const std::string id = KX_TRY(resolvePackIDArg(pack));
  ScopedContext c(ctxOrBackground(), std::chrono::seconds(30));
  return vm::DeleteScreenshot(c, id, shot);
}

Result<std::string> Service::UploadPackContentImage(const json::Raw& pack, const std::string& name,
                                                    const json::Bytes& image) {
  // Empty and oversized images are refused before the pack is resolved or any request is made.
  if (image.empty()) return Fail("файл пустой");
  if (static_cast<std::int64_t>(image.size()) > kMaxScreenshotBytes) return Fail("картинка больше 10 МБ");
  const std::string id = KX_TRY(resolvePackIDArg(pack));
  ScopedContext c(ctxOrBackground(), std::chrono::seconds(60));
  return vm::UploadContentImage(c, id, name,
                                std::string_view(reinterpret_cast<const char*>(image.data()), image.size()));
}

// Gathers the screenshots of all folders, sorts them, and returns one page. A limit outside 1 to
// 60 becomes 24 and is not cut to the nearest bound, so 100 gives 24.
Result<AllScreenshotsResponse> Service::ListAllScreenshots(std::int64_t offset, std::int64_t limit) {
  if (offset < 0) offset = 0;
  if (limit < 1 || limit > 60) limit = 24;
  AllScreenshotsResponse out;
  const std::string root = TrimSpace(config::Cfg().MinecraftDirectory);
  if (root.empty()) return out;
  std::unordered_map<std::string, std::string> names;
  // Failure to list the packs costs only the labels. Both sides of the lookup use CleanPath, so
  // different spellings of one folder still match.
  if (auto packs = listAllPacks())
    for (const auto& info : *packs)
      if (auto p = ml::GetPack(info.PackID); p && !p->Folder.empty()) names[CleanPath(p->Folder)] = p->Modpack.Name;
  struct shot {
    std::string path, pack, name;
    std::int64_t size = 0;
    struct timespec mtime{};
  };
  std::vector<shot> all;
  for (const char* top : {"modpacks", "vanilla"}) {
    const std::string base = JoinPath({root, top});
    auto dirs = ReadDir(base);
    // A missing or unreadable folder is passed over, so the others are still listed.
    if (!dirs) continue;
    for (const auto& d : *dirs) {
      if (!d.isDir) continue;
      const std::string folder = JoinPath({base, d.name});
      auto it = names.find(CleanPath(folder));
      // A folder that belongs to no known pack is shown under its directory name.
      const std::string label = it != names.end() ? it->second : d.name;
      const std::string shots = JoinPath({folder, "screenshots"});
      auto files = ReadDir(shots);
      if (!files) continue;
      for (const auto& f : *files) {
        if (f.isDir || !isImageExtension(f.name)) continue;
        const std::string path = JoinPath({shots, f.name});
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0) continue;
        all.push_back({path, label, f.name, st.st_size, st.st_mtim});
      }
    }
  }
  // Newest first, with nanoseconds deciding between files written in the same second.
  std::stable_sort(all.begin(), all.end(), [](const shot& a, const shot& b) {
    return a.mtime.tv_sec != b.mtime.tv_sec ? a.mtime.tv_sec > b.mtime.tv_sec : a.mtime.tv_nsec > b.mtime.tv_nsec;
  });
  out.Total = static_cast<int>(all.size());
  // Past the end the page is empty, but Total still tells the caller how many there are.
  if (offset >= out.Total) return out;
  // With 50 files, offset 48 and limit 24, end is min(50, 72) = 50 and two items are returned.
  const size_t end = std::min<size_t>(all.size(), static_cast<size_t>(offset + limit));
  for (size_t i = static_cast<size_t>(offset); i < end; ++i) {
    const auto& s = all[i];
    // Previews are made only here, for the items of the page, because each one reads, decodes and
    // re-encodes a whole image.
    out.Items.push_back({s.path, s.pack, s.name, s.size, static_cast<std::int64_t>(s.mtime.tv_sec),
                         makeScreenshotPreviewSized(s.path, 480).value_or("")});
  }
  return out;
}

}  // namespace kx::server::modpacks
