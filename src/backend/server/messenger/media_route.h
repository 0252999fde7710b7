#pragma once
// Serving a file the way a web server does: byte ranges (one, or several
// as multipart/byteranges), Last-Modified with If-Modified-Since,
// If-Unmodified-Since and If-Range, and HEAD without a body.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/webview/assets.h"

namespace kx::server::messenger {

inline constexpr std::string_view kNoOverlap = "invalid range: failed to overlap";

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

// The ranges of a Range header over size bytes; none for an empty header.
Result<std::vector<ByteRange>> parseRange(std::string_view header, std::int64_t size);
// The type an attachment is served as, told from its first bytes (the
// declared type only picks sound or film for a container that holds
// either); empty when the bytes are no picture, sound or film the page
// shows.
std::string AttachmentMediaType(std::string_view head, std::string_view declared);
std::string formatHTTPTime(std::int64_t secs);
std::optional<std::int64_t> parseHTTPTime(std::string_view text);
// resp carries the headers already chosen (a Content-Type among them, or
// one is found from the name and the first bytes).
webview::AssetResponse serveFile(const webview::AssetRequest& req, const std::string& path,
                                 webview::AssetResponse resp);

}  // namespace kx::server::messenger
