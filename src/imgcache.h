#pragma once
// Remote images for the page: it hands over an image URL and gets a data:
// URI back, so it never loads remote images itself. Downloads are kept on
// disk, one file per URL, fresh for a given time; a stale copy stands in
// when a download fails.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "platform/http/transport.h"

namespace kx::launcher {

// Fresh copies are served this long by default.
inline constexpr auto kImageCacheTTL = std::chrono::hours(48);
// Largest image accepted (5 MiB).
inline constexpr std::int64_t kMaxImageBytes = 5 * 1024 * 1024;

struct ImageCacheOptions {
  // The cache folder; an error makes the cache unavailable (images are
  // then downloaded on every call and never written). nullptr: the
  // default folder (imageCacheDir).
  std::function<Result<std::string>()> dir;
  // nullptr: the process's default transport at the time of each call,
  // so connectivity reporting applies.
  std::shared_ptr<http::Transport> transport;
  // Whole-request limit of one download.
  Duration timeout = std::chrono::seconds(15);
  std::int64_t maxBytes = kMaxImageBytes;
};

class ImageCache {
 public:
  explicit ImageCache(ImageCacheOptions opts = {});

  // The image at url as a data: URI. A ttl of zero or less never counts a
  // cached copy as fresh (the copy still stands in for a failed download).
  Result<std::string> Get(const Context& ctx, std::string_view url, Duration ttl);

  // The cache file a URL maps to (under the folder given).
  static std::string fileName(std::string_view url);

 private:
  Result<std::string> fetchImage(const Context& ctx, const std::string& url);

  ImageCacheOptions opts_;
  // Serialises every miss from its second freshness check to the end of
  // its download and write, so concurrent misses of one URL download once.
  std::mutex missMu_;
};

// "images" in "cache" of the launcher data folder, else the same under
// "kestrova-launcher/cache" in TMPDIR (or /tmp); each made 0755 when
// missing. When neither can be made, the first folder's error.
Result<std::string> imageCacheDir();

// The process's cache, behind App's GetCachedImage methods.
ImageCache& DefaultImageCache();

// The MIME type of image bytes: content sniffing over the first 512 bytes,
// with text that shows "<svg" in its first 256 bytes taken as SVG.
std::string imageContentType(std::string_view data);
// Content sniffing as the WHATWG algorithm (and Go's net/http) does it.
std::string DetectContentType(std::string_view data);
// "data:<type>;base64,<standard base64 with padding>".
std::string dataURI(std::string_view data);

}  // namespace kx::launcher
