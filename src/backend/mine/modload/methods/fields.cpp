#include "backend/mine/modload/methods/fields.h"

#include <fcntl.h>
#include <unistd.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <regex>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_NO_STDIO
#include <stb/stb_image.h>
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

#include "backend/addons/config/config.h"
#include "backend/mine/modload/fsops.h"
#include "backend/mine/modload/store.h"
#include "backend/mine/modload/verify.h"
#include "core/base64.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/paths.h"
#include "core/strings.h"
#include "platform/http/client.h"

namespace kx::mine::modload::methods {

namespace {

std::shared_ptr<Manager> ensureStore() {
  if (auto m = PackManager()) return m;
  Init(config::Cfg().MinecraftDirectory);
  return PackManager();
}

Status mutate(std::string_view packID, const Manager::Mutation& change) {
  auto m = ensureStore();
  if (!m) return Fail("manager is nil");
  return m->MutatePack(packID, change);
}

// ---------------------------------------------------------------- base64

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64Encode(std::string_view in) { return base64::Encode(in, base64::Encoding::Std); }

// Go's base64 decoding of one alphabet, padded or not.
Result<std::string> base64Decode(std::string_view in, std::string_view alphabet, bool padded) {
  int table[256];
  std::fill(std::begin(table), std::end(table), -1);
  for (size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  size_t i = 0;
  for (; i < in.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == '=') break;
    if (table[c] < 0) return Fail(Sprintf("illegal base64 data at input byte %d", i));
    acc = (acc << 6) | static_cast<unsigned>(table[c]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  const size_t pad = in.size() - i;
  if (pad > 0 && !padded) return Fail(Sprintf("illegal base64 data at input byte %d", i));
  if (padded && (in.size() % 4 != 0 || pad > 2)) return Fail(Sprintf("illegal base64 data at input byte %d", i));
  for (size_t k = i; k < in.size(); ++k) {
    if (in[k] != '=') return Fail(Sprintf("illegal base64 data at input byte %d", k));
  }
  if (!padded && i % 4 == 1) return Fail(Sprintf("illegal base64 data at input byte %d", i));
  return out;
}

// ---------------------------------------------------------------- images

std::string sniffFormat(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return "png";
  if (b.starts_with("\xFF\xD8\xFF")) return "jpeg";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "gif";
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "webp";
  return "";
}

}  // namespace

// The header's size, refused above kMaxIconSide before any pixel is
// decoded: a small file may declare an image that would fill memory.
Result<DecodedImage> readImageConfig(std::string_view bytes) {
  DecodedImage img;
  img.format = sniffFormat(bytes);
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  bool ok = false;
  auto be16 = [&](size_t at) { return (data[at] << 8) | data[at + 1]; };
  if (img.format == "webp") {
    ok = WebPGetInfo(data, bytes.size(), &img.width, &img.height) != 0;
  } else if (img.format == "png" && bytes.size() >= 24 && bytes.substr(12, 4) == "IHDR") {
    // Read here rather than by the decoder, which refuses large sizes
    // with a reason of its own.
    auto be32 = [&](size_t at) { return (be16(at) << 16) | be16(at + 2); };
    img.width = be32(16);
    img.height = be32(20);
    ok = img.width >= 0 && img.height >= 0;
  } else if (img.format == "gif" && bytes.size() >= 10) {
    img.width = data[6] | (data[7] << 8);
    img.height = data[8] | (data[9] << 8);
    ok = true;
  } else if (img.format == "jpeg") {
    // The first start-of-frame marker carries the size.
    for (size_t at = 2; at + 9 <= bytes.size() && data[at] == 0xFF;) {
      const int marker = data[at + 1];
      if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
        img.height = be16(at + 5);
        img.width = be16(at + 7);
        ok = true;
        break;
      }
      at += 2 + static_cast<size_t>(be16(at + 2));
    }
  }
  if (img.format.empty() || !ok) return Fail("image: unknown format");
  if (img.width > kMaxIconSide || img.height > kMaxIconSide) {
    return Fail(Sprintf("image too large: %dx%d (at most %d pixels a side)", img.width, img.height, kMaxIconSide));
  }
  return img;
}

namespace {

Result<DecodedImage> decodeAny(std::string_view bytes) {
  DecodedImage img = KX_TRY_WRAP(readImageConfig(bytes), "decode image config");
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  int w = 0, h = 0;
  if (img.format == "webp") {
    std::uint8_t* px = WebPDecodeRGBA(data, bytes.size(), &w, &h);
    if (!px) return Fail("decode image: webp: invalid format");
    img.rgba.assign(px, px + static_cast<size_t>(w) * h * 4);
    WebPFree(px);
  } else {
    int comp = 0;
    stbi_uc* px = stbi_load_from_memory(data, static_cast<int>(bytes.size()), &w, &h, &comp, 4);
    if (!px) return Fail(Sprintf("decode image: %s: %s", img.format, stbi_failure_reason()));
    img.rgba.assign(px, px + static_cast<size_t>(w) * h * 4);
    stbi_image_free(px);
  }
  img.width = w;
  img.height = h;
  return img;
}

double catmullRom(double x) {
  x = std::abs(x);
  if (x < 1) return (1.5 * x - 2.5) * x * x + 1;
  if (x < 2) return ((-0.5 * x + 2.5) * x - 4) * x + 2;
  return 0;
}

// Resamples n source samples (stride apart, 4 channels of premultiplied
// floats) into m: the kernel widens with the reduction, as a downscale
// must average what it drops.
void resample1D(const float* src, int n, size_t srcStride, float* dst, int m, size_t dstStride) {
  const double scale = static_cast<double>(n) / m;
  const double support = 2 * std::max(1.0, scale);
  const double kscale = std::max(1.0, scale);
  for (int i = 0; i < m; ++i) {
    const double centre = (i + 0.5) * scale - 0.5;
    const int lo = static_cast<int>(std::ceil(centre - support));
    const int hi = static_cast<int>(std::floor(centre + support));
    double acc[4] = {0, 0, 0, 0}, total = 0;
    for (int j = lo; j <= hi; ++j) {
      const double wgt = catmullRom((j - centre) / kscale);
      if (wgt == 0) continue;
      const int k = std::clamp(j, 0, n - 1);
      const float* p = src + static_cast<size_t>(k) * srcStride;
      for (int c = 0; c < 4; ++c) acc[c] += wgt * p[c];
      total += wgt;
    }
    float* q = dst + static_cast<size_t>(i) * dstStride;
    for (int c = 0; c < 4; ++c) q[c] = static_cast<float>(total != 0 ? acc[c] / total : 0);
  }
}

// The side x side square at (x0, y0) scaled to target x target.
std::vector<std::uint8_t> cropAndScale(const DecodedImage& img, int x0, int y0, int side, int target) {
  std::vector<float> crop(static_cast<size_t>(side) * side * 4);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      const std::uint8_t* p = &img.rgba[(static_cast<size_t>(y0 + y) * img.width + (x0 + x)) * 4];
      float* q = &crop[(static_cast<size_t>(y) * side + x) * 4];
      const float a = p[3] / 255.f;
      for (int c = 0; c < 3; ++c) q[c] = p[c] * a;
      q[3] = p[3];
    }
  }
  std::vector<float> rows(static_cast<size_t>(side) * target * 4);
  for (int y = 0; y < side; ++y) {
    resample1D(&crop[static_cast<size_t>(y) * side * 4], side, 4, &rows[static_cast<size_t>(y) * target * 4],
               target, 4);
  }
  std::vector<float> out(static_cast<size_t>(target) * target * 4);
  for (int x = 0; x < target; ++x) {
    resample1D(&rows[static_cast<size_t>(x) * 4], side, static_cast<size_t>(target) * 4,
               &out[static_cast<size_t>(x) * 4], target, static_cast<size_t>(target) * 4);
  }
  std::vector<std::uint8_t> px(out.size());
  for (size_t i = 0; i < out.size(); i += 4) {
    const float a = std::clamp(out[i + 3], 0.f, 255.f);
    for (int c = 0; c < 3; ++c) {
      const float v = a > 0 ? out[i + c] / (a / 255.f) : 0;
      px[i + c] = static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.f, 255.f)));
    }
    px[i + 3] = static_cast<std::uint8_t>(std::lround(a));
  }
  return px;
}

void appendBytes(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

bool isDataURL(std::string_view t) {
  return strings::HasPrefix(strings::ToLower(t.substr(0, 5)), "data:") && strings::Contains(t, ",");
}

Result<std::string> readInsidePack(std::string_view packDir, std::string_view rel) {
  auto path = resolvePackPath(packDir, rel);
  if (!path) return Fail(Sprintf("icon path outside the pack folder: %q", strings::TrimSpace(rel)));
  return ReadFile(*path);
}

Result<std::string> setPackIconBytes(std::string_view packID, const std::string& bytes, bool square) {
  auto m = ensureStore();
  if (!m) return Fail("modpack manager is nil");
  Pack p = KX_TRY(m->GetPack(packID));
  const std::string folder = strings::TrimSpace(p.Folder);
  if (folder.empty()) return Fail("pack folder is empty");
  // Refused before "logo.webp" is touched, so a pack the user may not
  // change keeps its icon file.
  KX_CHECK(ownershipAllowsUpdate(p.Modpack));
  std::string stored = bytes;
  if (!square) stored = KX_TRY(normalizeIconToSquarePNG(bytes));
  const std::string icon = KX_TRY(NormalizePackIconForStorage(folder, IconInput::Bytes(std::move(stored))));
  KX_CHECK(m->MutatePack(p.PackID, [&](model::Modpack& rec) {
    rec.Icon = icon;
    return Ok();
  }));
  return ResolvePackIconForUI(folder, icon);
}

struct RawIcon {
  std::string bytes;
  std::string format;
};

Result<RawIcon> decodePackIconRaw(std::string_view packDir, std::string_view icon) {
  if (auto b = decodeBase64Any(icon); b && !b->empty()) {
    if (auto cfg = readImageConfig(*b); cfg && cfg->width > 0 && cfg->height > 0) return RawIcon{*b, cfg->format};
  }
  if (strings::TrimSpaceView(icon).empty()) return Fail("icon is empty");
  std::string bytes = KX_TRY(readInsidePack(packDir, icon));
  DecodedImage cfg = KX_TRY(readImageConfig(bytes));
  if (cfg.width == 0 || cfg.height == 0) return Fail("invalid image");
  return RawIcon{std::move(bytes), cfg.format};
}

}  // namespace

// ---------------------------------------------------------------- fields

Status SetMetaName(std::string_view packID, std::string_view name) {
  const std::string v = strings::TrimSpace(name);
  if (v.empty()) return Fail("empty name");
  return mutate(packID, [&](model::Modpack& m) {
    m.Name = v;
    return Ok();
  });
}

Status SetMetaDescription(std::string_view packID, std::string_view description) {
  const std::string v = strings::TrimSpace(description);
  return mutate(packID, [&](model::Modpack& m) {
    m.Description = v;
    return Ok();
  });
}

Status SetMetaShortDescription(std::string_view packID, std::string_view description) {
  const std::string v = strings::TrimSpace(description);
  return mutate(packID, [&](model::Modpack& m) {
    m.ShortDescription = v;
    return Ok();
  });
}

Status SetMetaRecommendedRam(std::string_view packID, std::int64_t megabytes) {
  if (megabytes < 0) return Fail("recommended ram must be >= 0");
  auto m = ensureStore();
  if (!m) return Fail("manager is nil");
  return m->SetPackRecommendedRam(packID, megabytes);
}

Status SetMetaPackVersion(std::string_view packID, std::string_view version) {
  const std::string v = strings::TrimSpace(version);
  if (v.empty()) return Fail("empty packVersion");
  static const std::regex kPackVersion("v[0-9]+\\.[0-9]+\\.[0-9]+");
  if (!std::regex_match(v, kPackVersion)) return Fail(Sprintf("invalid packVersion: %q (expected vX.Y.Z)", v));
  return mutate(packID, [&](model::Modpack& m) {
    m.PackVersion = v;
    return Ok();
  });
}

// ---------------------------------------------------------------- icons

Result<std::string> decodeBase64Any(std::string_view text) {
  std::string t = strings::TrimSpace(text);
  if (t.empty()) return Fail("empty base64");
  while (t.size() % 4 != 0) t += '=';
  Result<std::string> r = base64Decode(t, kStd, true);
  if (r) return r;
  std::string bare(strings::TrimRight(t, "="));
  if ((r = base64Decode(bare, kStd, false))) return r;
  if ((r = base64Decode(t, kURL, true))) return r;
  return base64Decode(bare, kURL, false);
}

Result<DecodedImage> decodePackImage(std::string_view bytes) {
  DecodedImage img = KX_TRY(decodeAny(bytes));
  if (img.format != "png" && img.format != "jpeg" && img.format != "webp") {
    return Fail(Sprintf("unsupported icon format: %q (use png, jpg or webp)", img.format));
  }
  return img;
}

Result<std::string> normalizeIconToSquarePNG(std::string_view bytes) {
  auto decoded = decodeAny(bytes);
  if (!decoded) return Fail(Errorf("decode icon: %w", decoded.error()));
  const DecodedImage& img = *decoded;
  if (img.width == 0 || img.height == 0) return Fail("empty icon image");
  const int side = std::min(img.width, img.height);
  const int target = std::clamp(side, 64, 512);
  auto px = cropAndScale(img, (img.width - side) / 2, (img.height - side) / 2, side, target);
  std::string png;
  if (!stbi_write_png_to_func(appendBytes, &png, target, target, 4, px.data(), target * 4)) {
    return Fail("encode icon png failed");
  }
  return png;
}

Result<std::string> downloadIconURL(std::string_view rawURL) {
  const std::string url = strings::TrimSpace(rawURL);
  http::Client client;
  client.timeout = std::chrono::seconds(45);
  http::Request req(Context::Background(), "GET", url);
  req.max_body = kIconDownloadLimit;
  req.truncate_body = true;
  auto resp = KX_TRY(client.Do(req));
  if (resp.status_code < 200 || resp.status_code > 299) {
    return Fail(Sprintf("download icon http %d: %s", resp.status_code, url));
  }
  return std::move(resp.body);
}

Result<std::string> readPackIconInput(std::string_view packDir, const IconInput& input) {
  if (input.isBytes) return input.data;
  const std::string t = strings::TrimSpace(input.data);
  if (t.empty()) return Fail("empty icon");
  const std::string lower = strings::ToLower(t);
  if (lower.starts_with("http://") || lower.starts_with("https://")) return downloadIconURL(t);
  if (isDataURL(t)) return decodeBase64Any(strings::TrimSpace(t.substr(t.find(',') + 1)));
  if (auto b = decodeBase64Any(t); b && !b->empty() && decodePackImage(*b)) return *b;
  return readInsidePack(packDir, t);
}

Result<std::string> NormalizePackIconForStorage(std::string_view packDir, const IconInput& input) {
  const std::string folder = strings::TrimSpace(packDir);
  if (folder.empty()) return Fail("pack folder is empty");
  const std::string bytes = KX_TRY(readPackIconInput(folder, input));
  if (bytes.empty()) return Fail("icon is empty");
  DecodedImage img = KX_TRY(decodePackImage(bytes));
  if (img.width != img.height) return Fail(Sprintf("icon must be square (got %dx%d)", img.width, img.height));
  if (img.width < 64 || img.width > 512) {
    return Fail(Sprintf("icon size must be between 64x64 and 512x512 (got %dx%d)", img.width, img.height));
  }
  KX_CHECK(MkdirAll(folder, 0755));
  std::uint8_t* webp = nullptr;
  const size_t n = WebPEncodeRGBA(img.rgba.data(), img.width, img.height, img.width * 4, 90.f, &webp);
  if (n == 0) return Fail("encode icon webp failed");
  std::string encoded(reinterpret_cast<const char*>(webp), n);
  WebPFree(webp);
  const std::string dest = JoinPath({folder, "logo.webp"});
  const std::string part = dest + ".part";
  if (auto st = WriteFile(part, encoded, 0666); !st) {
    ::unlink(part.c_str());
    return Fail(st.error());
  }
  ::unlink(dest.c_str());
  if (::rename(part.c_str(), dest.c_str()) != 0) return Fail(LinkError("rename", part, dest, errno));
  for (const char* old : {"metaLogo.png", "metaLogo.jpg", "metaLogo.jpeg"}) ::unlink(JoinPath({folder, old}).c_str());
  return std::string("logo.webp");
}

Result<std::string> makePackIconDataURL(std::string_view bytes, std::string_view format) {
  const std::string f = strings::ToLower(strings::TrimSpace(format));
  std::string prefix;
  if (f == "jpg" || f == "jpeg") prefix = "data:image/jpeg;base64,";
  else if (f == "png") prefix = "data:image/png;base64,";
  else if (f == "webp") prefix = "data:image/webp;base64,";
  else return Fail(Sprintf("unsupported icon format: %q", f));
  return prefix + base64Encode(bytes);
}

std::string ResolvePackIconForUI(std::string_view packDir, std::string_view icon) {
  const std::string t = strings::TrimSpace(icon);
  if (t.empty()) return "";
  if (strings::ToLower(t).starts_with("data:")) return t;
  if (auto raw = decodePackIconRaw(strings::TrimSpace(packDir), t)) {
    if (auto url = makePackIconDataURL(raw->bytes, raw->format)) return *url;
  }
  return t;
}

Result<IconUpload> ResolvePackIconUploadPayload(std::string_view packDir, std::string_view icon) {
  const std::string t = strings::TrimSpace(icon);
  if (t.empty()) return IconUpload{};
  std::string bytes = KX_TRY(readPackIconInput(strings::TrimSpace(packDir), IconInput::Text(t)));
  if (bytes.empty()) return IconUpload{};
  // Only an image goes out: a record naming some other file must not get
  // its bytes published.
  KX_TRY(decodePackImage(bytes));
  std::string name = strings::TrimSpace(baseName(t));
  if (name.empty() || name == "." || strings::Contains(name, ",") || isDataURL(t)) name = "logo.webp";
  return IconUpload{std::move(name), std::move(bytes)};
}

Result<std::string> SetPackIconBase64(std::string_view packID, std::string_view text) {
  std::string t = strings::TrimSpace(text);
  if (t.empty()) return Fail("empty icon data");
  if (strings::ToLower(t.substr(0, 5)) == "data:" && strings::Contains(t, ",")) {
    t = strings::TrimSpace(t.substr(t.find(',') + 1));
  }
  auto bytes = decodeBase64Any(t);
  if (!bytes) return Fail(Errorf("decode base64: %w", bytes.error()));
  return setPackIconBytes(packID, *bytes, true);
}

Result<std::string> SetPackIconAuto(std::string_view packID, const IconInput& input) {
  auto m = ensureStore();
  if (!m) return Fail("modpack manager is nil");
  Pack p = KX_TRY(m->GetPack(packID));
  const std::string bytes = KX_TRY(readPackIconInput(p.Folder, input));
  return setPackIconBytes(packID, bytes, false);
}

}  // namespace kx::mine::modload::methods
