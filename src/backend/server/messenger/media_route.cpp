// "/msgmedia/<id>[/preview]": an attachment served from the media caches
// the way a web server serves a file (ranges, conditional requests, HEAD),
// so that the page's <video> can seek. Only the asked bytes are read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <ctime>

#include "backend/server/messenger/media_route.h"
#include "backend/server/messenger/service_core.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/stringbuf.h"
#include "core/strings.h"
#include "core/unique_fd.h"

namespace kx::server::messenger {

namespace {

// A byte position: digits only, and one past what 63 bits hold is no
// error but a position past every file (a first byte there cannot be
// given, a last byte there is the file's end).
std::optional<std::int64_t> parsePos(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    v = v > (INT64_MAX - d) / 10 ? INT64_MAX : v * 10 + d;
  }
  return v;
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

webview::AssetResponse plain(int status, std::string text) {
  webview::AssetResponse r;
  r.status = status;
  r.SetHeader("Content-Type", "text/plain; charset=utf-8");
  r.SetHeader("X-Content-Type-Options", "nosniff");
  r.body = std::move(text) + "\n";
  return r;
}

Result<std::string> readAt(int fd, std::int64_t off, std::int64_t len) {
  // The buffer is filled by the reads alone: zeroing a range of a video
  // first would touch every page twice.
  std::string out;
  int err = 0;
  ResizeAndOverwrite(out, static_cast<size_t>(len), [&](char* p, size_t n) {
    size_t done = 0;
    while (done < n) {
      const ssize_t got = ::pread(fd, p + done, n - done, off + static_cast<off_t>(done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) err = errno;
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    return done;
  });
  if (err != 0) return Fail(Errorf("read: %s", std::strerror(err)));
  if (out.size() < static_cast<size_t>(len)) return Fail("read: unexpected end of file");
  return out;
}

// The first bytes of a file, enough to tell its kind.
std::string headOf(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return "";
  char buf[64];
  ssize_t got = 0;
  do got = ::pread(fd.get(), buf, sizeof buf, 0);
  while (got < 0 && errno == EINTR);
  return got > 0 ? std::string(buf, static_cast<size_t>(got)) : std::string();
}

}  // namespace

std::string AttachmentMediaType(std::string_view head, std::string_view declared) {
  auto has = [&](size_t at, std::string_view sig) { return head.size() >= at + sig.size() && head.substr(at, sig.size()) == sig; };
  // A container that holds sound or pictures alike takes the family the
  // sender named; the bytes alone decide the container.
  const bool audio = strings::ASCIIToLower(declared).starts_with("audio/");
  if (has(0, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (has(0, "\xff\xd8\xff")) return "image/jpeg";
  if (has(0, "GIF87a") || has(0, "GIF89a")) return "image/gif";
  if (has(0, "RIFF") && has(8, "WEBP")) return "image/webp";
  if (has(0, "RIFF") && has(8, "WAVE")) return "audio/wav";
  if (has(4, "ftypavif") || has(4, "ftypavis")) return "image/avif";
  if (has(4, "ftyp")) return audio ? "audio/mp4" : "video/mp4";
  if (has(0, "\x1a\x45\xdf\xa3")) return audio ? "audio/webm" : "video/webm";
  if (has(0, "OggS")) return strings::ASCIIToLower(declared).starts_with("video/") ? "video/ogg" : "audio/ogg";
  if (has(0, "ID3") || (head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xff &&
                        (static_cast<unsigned char>(head[1]) & 0xe0) == 0xe0))
    return "audio/mpeg";
  if (has(0, "fLaC")) return "audio/flac";
  return "";
}

std::string formatHTTPTime(std::int64_t secs) {
  const std::time_t t = secs;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<std::int64_t> parseHTTPTime(std::string_view text) {
  const std::string s(text);
  for (const char* layout : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), layout, &tm);
    if (end && *end == '\0') return static_cast<std::int64_t>(::timegm(&tm));
  }
  return std::nullopt;
}

Result<std::vector<ByteRange>> parseRange(std::string_view header, std::int64_t size) {
  // A header the server cannot read is ignored and the whole representation
  // served: a unit other than bytes, or a ranges-specifier out of syntax.
  const std::vector<ByteRange> whole;
  const auto eq = header.find('=');
  if (eq == std::string_view::npos || !strings::ASCIIEqualFold(trimOWS(header.substr(0, eq)), "bytes")) return whole;
  std::vector<ByteRange> out;
  bool unsatisfiable = false;
  for (auto part : strings::Split(header.substr(eq + 1), ",")) {
    std::string_view ra = trimOWS(part);
    if (ra.empty()) continue;  // a list may hold empty elements
    const auto dash = ra.find('-');
    if (dash == std::string_view::npos) return whole;
    const std::string_view start = ra.substr(0, dash), end = ra.substr(dash + 1);
    const auto first = parsePos(start), last = parsePos(end);
    if (start.empty()) {
      if (!last) return whole;
      // The last zero bytes, or any last bytes of an empty file, cannot be
      // given.
      if (*last == 0 || size == 0) {
        unsatisfiable = true;
        continue;
      }
      const std::int64_t n = std::min(*last, size);
      out.push_back({size - n, n});
      continue;
    }
    if (!first || (!end.empty() && (!last || *last < *first))) return whole;
    if (*first >= size) {
      unsatisfiable = true;
      continue;
    }
    const std::int64_t stop = end.empty() ? size - 1 : std::min(*last, size - 1);
    out.push_back({*first, stop - *first + 1});
  }
  if (unsatisfiable && out.empty()) return Fail(std::string(kNoOverlap));
  return out;
}

webview::AssetResponse serveFile(const webview::AssetRequest& req, const std::string& path,
                                 webview::AssetResponse resp) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st{};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return plain(404, "404 page not found");
  const std::int64_t size = st.st_size;
  const std::int64_t mtime = st.st_mtim.tv_sec;
  resp.SetHeader("Last-Modified", formatHTTPTime(mtime));

  // Conditional requests: only dates, as no entity tag is sent.
  const bool getOrHead = req.method == "GET" || req.method == "HEAD";
  if (auto ius = parseHTTPTime(req.Header("If-Unmodified-Since")); ius && req.Header("If-Match").empty() &&
                                                                    mtime > *ius) {
    resp.status = 412;
    return resp;
  }
  if (getOrHead && req.Header("If-None-Match").empty()) {
    if (auto ims = parseHTTPTime(req.Header("If-Modified-Since")); ims && mtime <= *ims) {
      resp.status = 304;
      return resp;
    }
  }
  std::string rangeHeader = req.Header("Range");
  if (!rangeHeader.empty() && getOrHead) {
    if (const std::string ir = req.Header("If-Range"); !ir.empty()) {
      auto at = parseHTTPTime(ir);
      if (!at || *at != mtime) rangeHeader.clear();
    }
  } else {
    rangeHeader.clear();
  }

  if (resp.Header("Content-Type").empty()) {
    std::string head;
    if (auto h = readAt(fd.get(), 0, std::min<std::int64_t>(size, 512))) head = std::move(*h);
    resp.SetHeader("Content-Type", webview::ContentTypeFor(path, head));
  }
  resp.SetHeader("Accept-Ranges", "bytes");

  auto ranges = parseRange(rangeHeader, size);
  if (!ranges) {
    auto bad = plain(416, ranges.error().message());
    if (ranges.error().message() == kNoOverlap) bad.SetHeader("Content-Range", Sprintf("bytes */%d", size));
    for (const char* h : {"Cache-Control", "X-Content-Type-Options", "Content-Security-Policy"})
      if (auto v = resp.Header(h); !v.empty()) bad.SetHeader(h, v);
    return bad;
  }
  std::int64_t total = 0;
  for (auto& r : *ranges) total += r.length;
  // Ranges that add up to more than the file are served as the whole file.
  if (total > size) ranges->clear();

  const bool head = req.method == "HEAD";
  auto read = [&](std::int64_t off, std::int64_t len) -> std::optional<std::string> {
    if (head) return std::string();
    auto r = readAt(fd.get(), off, len);
    if (!r) return std::nullopt;
    return std::move(*r);
  };
  if (ranges->empty()) {
    resp.status = 200;
    resp.SetHeader("Content-Length", Sprintf("%d", size));
    auto body = read(0, size);
    if (!body) return plain(500, "read error");
    resp.body = std::move(*body);
    return resp;
  }
  resp.status = 206;
  if (ranges->size() == 1) {
    const ByteRange& r = ranges->front();
    resp.SetHeader("Content-Range", Sprintf("bytes %d-%d/%d", r.start, r.start + r.length - 1, size));
    resp.SetHeader("Content-Length", Sprintf("%d", r.length));
    auto body = read(r.start, r.length);
    if (!body) return plain(500, "read error");
    resp.body = std::move(*body);
    return resp;
  }
  const std::string type = resp.Header("Content-Type");
  const std::string boundary = Sprintf("%016x%016x", static_cast<std::uint64_t>(mtime) ^ 0x9e3779b97f4a7c15ULL,
                                       static_cast<std::uint64_t>(size) * 0x2545f4914f6cdd1dULL);
  std::string body;
  for (auto& r : *ranges) {
    body += "\r\n--" + boundary + "\r\n";
    body += "Content-Range: " + Sprintf("bytes %d-%d/%d", r.start, r.start + r.length - 1, size) + "\r\n";
    body += "Content-Type: " + type + "\r\n\r\n";
    if (!head) {
      auto part = read(r.start, r.length);
      if (!part) return plain(500, "read error");
      body += *part;
    }
  }
  body += "\r\n--" + boundary + "--\r\n";
  resp.SetHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
  if (!head) {
    resp.SetHeader("Content-Length", Sprintf("%d", body.size()));
    resp.body = std::move(body);
  }
  return resp;
}

webview::AssetHandler Service::MediaHandler() const {
  return [core = core_](const webview::AssetRequest& req) {
    auto withPolicy = [](webview::AssetResponse r) {
      // Another user's file runs in the app's own origin: a document
      // opened from here must not reach the bound methods.
      r.SetHeader("Content-Security-Policy", "sandbox");
      return r;
    };
    std::string_view rest = req.path;
    if (rest.starts_with(kMediaRoute)) rest.remove_prefix(kMediaRoute.size());
    bool preview = false;
    if (rest.ends_with("/preview")) {
      rest.remove_suffix(std::string_view("/preview").size());
      preview = true;
    }
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    std::uint64_t id = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
    if (rest.empty() || ec != std::errc() || p != rest.data() + rest.size() || id == 0)
      return withPolicy(plain(404, "404 page not found"));
    auto cached = core->ensureCached(id, preview);
    if (!cached) return withPolicy(plain(502, "not available"));
    webview::AssetResponse resp;
    std::string declared = cached->inCache ? strings::TrimSpace(cached->mime) : std::string();
    if (declared.empty() && !cached->mimeFile.empty()) {
      if (auto m = ReadFile(cached->mimeFile)) declared = strings::TrimSpace(*m);
    }
    // The sender's word on the type is not taken: the page shows a picture,
    // a sound or a film only when the bytes are one; anything else (a page,
    // a drawing with script in it, a document) is a file to save.
    if (std::string type = AttachmentMediaType(headOf(cached->path), declared); !type.empty()) {
      resp.SetHeader("Content-Type", type);
    } else {
      resp.SetHeader("Content-Type", "application/octet-stream");
      resp.SetHeader("Content-Disposition", "attachment");
    }
    resp.SetHeader("Cache-Control", "private, max-age=604800");
    resp.SetHeader("X-Content-Type-Options", "nosniff");
    resp.SetHeader("Content-Security-Policy", "sandbox");
    return withPolicy(serveFile(req, cached->path, std::move(resp)));
  };
}

}  // namespace kx::server::messenger
