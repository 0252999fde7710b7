#pragma once
// Editing a local pack's name, descriptions, memory, version and icon. The
// values are checked here and changed through the store, which refuses
// packs authored by another public id. Icons are kept in one form only: a
// square lossy WebP "logo.webp" of 64 to 512 pixels in the pack folder.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kx::mine::modload::methods {

Status SetMetaName(std::string_view packID, std::string_view name);
Status SetMetaDescription(std::string_view packID, std::string_view description);
Status SetMetaShortDescription(std::string_view packID, std::string_view description);
Status SetMetaRecommendedRam(std::string_view packID, std::int64_t megabytes);
// "v" and three dotted numbers.
Status SetMetaPackVersion(std::string_view packID, std::string_view version);

// What an icon arrives as: raw image bytes, or a text (an http(s) URL, a
// data URL, base64 image data, or a path inside the pack folder).
struct IconInput {
  bool isBytes = false;
  std::string data;
  static IconInput Bytes(std::string b) { return {true, std::move(b)}; }
  static IconInput Text(std::string t) { return {false, std::move(t)}; }
};

// Base64 or a data URL of an image that is already square, 64..512 px.
// Returns the data URL the page shows.
Result<std::string> SetPackIconBase64(std::string_view packID, std::string_view text);
// Any image: centre-cropped and scaled to a square of 64..512 px.
Result<std::string> SetPackIconAuto(std::string_view packID, const IconInput& input);
// Writes "logo.webp" and answers the record value "logo.webp".
Result<std::string> NormalizePackIconForStorage(std::string_view packDir, const IconInput& input);
// A data URL when one can be made, else the icon text; never fails.
std::string ResolvePackIconForUI(std::string_view packDir, std::string_view icon);
struct IconUpload {
  std::string name;
  std::string bytes;
};
// Only bytes that decode as PNG, JPEG or WebP, read from inside the pack
// folder; an empty icon gives nothing.
Result<IconUpload> ResolvePackIconUploadPayload(std::string_view packDir, std::string_view icon);

// ------------------------------------------------------------ internal

// Images declaring more pixels than this a side are refused unread.
inline constexpr int kMaxIconSide = 8192;
inline constexpr std::int64_t kIconDownloadLimit = std::int64_t{8} << 20;

struct DecodedImage {
  int width = 0;
  int height = 0;
  std::string format;  // "png", "jpeg", "gif", "webp"
  std::vector<std::uint8_t> rgba;
};
// PNG, JPEG or WebP only.
Result<DecodedImage> decodePackImage(std::string_view bytes);
// Format and size from the header only (no pixels); sides above
// kMaxIconSide are refused.
Result<DecodedImage> readImageConfig(std::string_view bytes);
Result<std::string> normalizeIconToSquarePNG(std::string_view bytes);
Result<std::string> decodeBase64Any(std::string_view text);
Result<std::string> readPackIconInput(std::string_view packDir, const IconInput& input);
Result<std::string> downloadIconURL(std::string_view url);
Result<std::string> makePackIconDataURL(std::string_view bytes, std::string_view format);

}  // namespace kx::mine::modload::methods
