/*
 * Serves remote images as data: URIs through a disk cache. Get checks the URL, looks for a fresh
 * file without a lock, and on a miss takes missMu_, looks again, downloads with fetchImage and
 * writes with store; a failed download falls back to the file at any age. The type in the URI is
 * sniffed from the bytes by the table in signatures, so neither the server's Content-Type nor the
 * URL's suffix counts. A file's modification time is the only record of its age.
 */
#include "imgcache.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "backend/addons/config/dirs.h"
#include "core/files.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strings.h"
#include "platform/http/client.h"
#include "platform/http/url.h"

namespace kx::launcher {

namespace {

// ---------------------------------------------------------------- sniffing

bool isWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }

// Bytes that never occur in text.
bool isBinaryByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (0x0E <= b && b <= 0x1A) || (0x1C <= b && b <= 0x1F);
}

// One row of the sniffing table. The views own nothing, so what they point to must live as long as
// the table, as literals and static arrays do.
struct Sig {
  enum Kind { Html, Masked, Exact, Mp4, Text } kind;
  std::string_view pat;
  std::string_view mask;  // Masked only
  bool skipWS = false;    // Masked only
  std::string_view ct;
};

using namespace std::string_view_literals;

std::string_view matchSig(const Sig& s, std::string_view data, size_t firstNonWS) {
  switch (s.kind) {
    case Sig::Html: {
      std::string_view d = data.substr(firstNonWS);
      // The extra byte is the one that must end the tag name, so the pattern "<B" matches "<b>"
      // but not "<body>".
      if (d.size() < s.pat.size() + 1) return {};
      for (size_t i = 0; i < s.pat.size(); ++i) {
        auto b = static_cast<unsigned char>(s.pat[i]);
        auto db = static_cast<unsigned char>(d[i]);
        // Clearing bit 0x20 upper-cases a data letter, as 'h' 0x68 becomes 'H' 0x48. It is done
        // only where the pattern has a letter, since '<' 0x3C would turn into 0x1C.
        if ('A' <= b && b <= 'Z') db &= 0xDF;
        if (b != db) return {};
      }
      char tt = d[s.pat.size()];
      if (tt != ' ' && tt != '>') return {};
      return s.ct;
    }
    case Sig::Masked: {
      std::string_view d = s.skipWS ? data.substr(firstNonWS) : data;
      if (s.pat.size() != s.mask.size() || d.size() < s.pat.size()) return {};
      for (size_t i = 0; i < s.pat.size(); ++i) {
        // Only the data is masked, so a pattern byte under a zero mask must itself be zero or the
        // row can never match.
        if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(s.mask[i])) !=
            static_cast<unsigned char>(s.pat[i]))
          return {};
      }
      return s.ct;
    }
    case Sig::Exact:
      return data.starts_with(s.pat) ? s.ct : std::string_view{};
    case Sig::Mp4: {
      if (data.size() < 12) return {};
      auto u = [&](size_t i) { return static_cast<unsigned char>(data[i]); };
      // The size is big-endian: 00 00 00 18 is 24, so the loop looks at offsets 8, 16 and 20. The
      // box must lie wholly within the sniffed bytes, which keeps each three-byte compare in
      // range; "mp4" covers mp41 and mp42 alike.
      size_t boxSize = (size_t{u(0)} << 24) | (size_t{u(1)} << 16) | (size_t{u(2)} << 8) | u(3);
      if (data.size() < boxSize || boxSize % 4 != 0) return {};
      if (data.substr(4, 4) != "ftyp") return {};
      for (size_t st = 8; st < boxSize; st += 4) {
        if (st == 12) continue;  // the minor version
        if (data.substr(st, 3) == "mp4") return s.ct;
      }
      return {};
    }
    case Sig::Text:
      for (size_t i = firstNonWS; i < data.size(); ++i)
        if (isBinaryByte(static_cast<unsigned char>(data[i]))) return {};
      return s.ct;
  }
  return {};
}

// Built once, on the first call. The first matching row wins, so order matters: Text accepts
// whatever has no binary byte and stays last, or a PDF could come out as plain text.
const std::vector<Sig>& signatures() {
  static const std::vector<Sig> sigs = [] {
    std::vector<Sig> v;
    constexpr std::string_view html = "text/html; charset=utf-8";
    for (std::string_view tag : {"<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv,
                                 "<DIV"sv, "<FONT"sv, "<TABLE"sv, "<A"sv, "<STYLE"sv, "<TITLE"sv, "<B"sv,
                                 "<BODY"sv, "<BR"sv, "<P"sv, "<!--"sv})
      v.push_back({Sig::Html, tag, {}, false, html});
    v.push_back({Sig::Masked, "<?xml", "\xFF\xFF\xFF\xFF\xFF", true, "text/xml; charset=utf-8"});
    v.push_back({Sig::Exact, "%PDF-", {}, false, "application/pdf"});
    v.push_back({Sig::Exact, "%!PS-Adobe-", {}, false, "application/postscript"});
    // Patterns with a zero byte need the sv suffix: made from a plain literal, the view would end
    // at the first zero.
    v.push_back({Sig::Masked, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"});
    v.push_back({Sig::Masked, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16le"});
    v.push_back({Sig::Masked, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, "text/plain; charset=utf-8"});
    v.push_back({Sig::Exact, "\x00\x00\x01\x00"sv, {}, false, "image/x-icon"});
    v.push_back({Sig::Exact, "\x00\x00\x02\x00"sv, {}, false, "image/x-icon"});
    v.push_back({Sig::Exact, "BM", {}, false, "image/bmp"});
    v.push_back({Sig::Exact, "GIF87a", {}, false, "image/gif"});
    v.push_back({Sig::Exact, "GIF89a", {}, false, "image/gif"});
    v.push_back({Sig::Masked, "RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
                 false, "image/webp"});
    v.push_back({Sig::Exact, "\x89PNG\x0D\x0A\x1A\x0A", {}, false, "image/png"});
    v.push_back({Sig::Exact, "\xFF\xD8\xFF", {}, false, "image/jpeg"});
    // The literal is split because a hex escape takes in every hex digit that follows, and the A
    // of AIFF would become part of the last \x00.
    v.push_back({Sig::Masked, "FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
                 false, "audio/aiff"});
    v.push_back({Sig::Masked, "ID3", "\xFF\xFF\xFF", false, "audio/mpeg"});
    v.push_back({Sig::Masked, "OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, false, "application/ogg"});
    v.push_back({Sig::Masked, "MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "audio/midi"});
    v.push_back({Sig::Masked, "RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
                 false, "video/avi"});
    v.push_back({Sig::Masked, "RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
                 false, "audio/wave"});
    v.push_back({Sig::Mp4, {}, {}, false, "video/mp4"});
    v.push_back({Sig::Exact, "\x1A\x45\xDF\xA3", {}, false, "video/webm"});
    // 34 bytes of anything, then "LP".
    static constexpr char eotPat[36] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'L', 'P'};
    static constexpr char eotMask[36] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                         0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\xFF', '\xFF'};
    v.push_back({Sig::Masked, {eotPat, 36}, {eotMask, 36}, false, "application/vnd.ms-fontobject"});
    v.push_back({Sig::Exact, "\x00\x01\x00\x00"sv, {}, false, "font/ttf"});
    v.push_back({Sig::Exact, "OTTO", {}, false, "font/otf"});
    v.push_back({Sig::Exact, "ttcf", {}, false, "font/collection"});
    v.push_back({Sig::Exact, "wOFF", {}, false, "font/woff"});
    v.push_back({Sig::Exact, "wOF2", {}, false, "font/woff2"});
    v.push_back({Sig::Exact, "\x1F\x8B\x08", {}, false, "application/x-gzip"});
    v.push_back({Sig::Exact, "PK\x03\x04", {}, false, "application/zip"});
    v.push_back({Sig::Exact, "Rar!\x1A\x07\x00"sv, {}, false, "application/x-rar-compressed"});
    v.push_back({Sig::Exact, "Rar!\x1A\x07\x01\x00"sv, {}, false, "application/x-rar-compressed"});
    v.push_back({Sig::Exact, "\x00\x61\x73\x6D"sv, {}, false, "application/wasm"});
    v.push_back({Sig::Text, {}, {}, false, "text/plain; charset=utf-8"});
    return v;
  }();
  return sigs;
}

// ---------------------------------------------------------------- cache files

std::string envOr(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

// Fresh: present, a positive ttl, and modified less than ttl ago.
bool fresh(const std::string& path, Duration ttl) {
  if (ttl <= Duration::zero()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  auto mtime = WallClock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                     std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  // A file exactly ttl old is stale; one dated ahead of the clock has a negative age and counts as
  // fresh.
  return WallClock::now() - mtime < ttl;
}

// The file's bytes when it exists and is not empty.
std::optional<std::string> readNonEmpty(const std::string& path) {
  auto data = ReadFile(path);
  if (!data || data->empty()) return std::nullopt;
  return std::move(*data);
}

// Writes bytes beside the cache file and renames them over it, so a reader
// never sees half an image.
void store(const std::string& path, std::string_view data) {
  // The temporary name is fixed per cache file, so two writers of one path must not overlap; Get
  // calls this with missMu_ held. Failures are only logged, as the caller already has the bytes to
  // return.
  std::string tmp = path + ".tmp";
  if (auto st = WriteFile(tmp, data, 0644); !st) {
    log::Printf("imgcache: write failed: %v", st.error());
    ::unlink(tmp.c_str());
    return;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Kept before unlink, which may overwrite errno.
    int e = errno;
    ::unlink(tmp.c_str());
    log::Printf("imgcache: rename failed: %v", LinkError("rename", tmp, path, e));
  }
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  data = data.substr(0, 512);
  size_t firstNonWS = 0;
  while (firstNonWS < data.size() && isWS(static_cast<unsigned char>(data[firstNonWS]))) ++firstNonWS;
  for (const Sig& s : signatures()) {
    if (auto ct = matchSig(s, data, firstNonWS); !ct.empty()) return std::string(ct);
  }
  return "application/octet-stream";
}

std::string imageContentType(std::string_view data) {
  std::string ct = DetectContentType(data);
  // The table has no SVG row, so an SVG comes out as plain text or XML. Only text results are
  // overridden: a PNG that happens to hold "<svg" stays image/png.
  if (ct.starts_with("text/") && data.substr(0, 256).find("<svg") != std::string_view::npos) return "image/svg+xml";
  return ct;
}

std::string dataURI(std::string_view data) {
  std::string out = "data:" + imageContentType(data) + ";base64,";
  size_t base = out.size();
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a zero
  // byte, hence the + 1. For 4 bytes that is 4 * (6 / 3) + 1 = 9; the call returns 8 and the
  // resize below drops the zero.
  out.resize(base + 4 * ((data.size() + 2) / 3) + 1);
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + base),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(base + static_cast<size_t>(n));
  return out;
}

Result<std::string> imageCacheDir() {
  std::optional<Error> first;
  if (auto data = config::DefaultLauncherDataDir(); !data) {
    first = data.error();
  } else {
    std::string dir = JoinPath({*data, "cache", "images"});
    if (auto st = MkdirAll(dir, 0755); st) return dir;
    else first = st.error();
  }
  std::string tmp = JoinPath({envOr("TMPDIR", "/tmp"), "kestrova-launcher", "cache", "images"});
  if (MkdirAll(tmp, 0755)) return tmp;
  return Fail(*first);
}

// Names the file by the first 16 of SHA-256's 32 bytes in lower-case hex: 32 characters plus
// ".bin". The text is hashed as written after trimming, so two spellings of one address get two
// files.
std::string ImageCache::fileName(std::string_view url) {
  std::string trimmed = strings::TrimSpace(url);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(trimmed.data()), trimmed.size(), digest);
  static constexpr char hex[] = "0123456789abcdef";
  std::string name;
  for (int i = 0; i < 16; ++i) {
    name += hex[digest[i] >> 4];
    name += hex[digest[i] & 0xF];
  }
  return name + ".bin";
}

// After this dir is callable and opts_ is not written again, so Get can read it without a lock.
ImageCache::ImageCache(ImageCacheOptions opts) : opts_(std::move(opts)) {
  if (!opts_.dir) opts_.dir = imageCacheDir;
}

Result<std::string> ImageCache::fetchImage(const Context& ctx, const std::string& url) {
  http::Client client;
  client.transport = opts_.transport;
  client.timeout = opts_.timeout;
  http::Request req(ctx, "GET", url);
  req.header.Set("User-Agent", "KestrovaLauncher");
  // One byte past the limit tells a too-large image from one exactly at it.
  req.max_body = opts_.maxBytes + 1;
  req.truncate_body = true;
  auto resp = client.Do(req);
  if (!resp) return Fail(resp.error());
  if (resp->status_code < 200 || resp->status_code > 299) return Fail(Errorf("image HTTP %d", resp->status_code));
  if (static_cast<std::int64_t>(resp->body.size()) > opts_.maxBytes) return Fail("image too large");
  if (resp->body.empty()) return Fail("empty image body");
  return std::move(resp->body);
}

Result<std::string> ImageCache::Get(const Context& ctx, std::string_view rawURL, Duration ttl) {
  std::string url = strings::TrimSpace(rawURL);
  if (url.empty()) return Fail("empty url");
  // Already in the form asked for, so it is returned trimmed but otherwise as it came. The test is
  // case-sensitive, and "DATA:" ends as unsupported below.
  if (url.starts_with("data:")) return url;
  auto parsed = http::ParseURL(url);
  // The parser lower-cases the scheme.
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return Fail("unsupported url");

  // Asked on each call, so a folder that failed once is tried again.
  auto dir = opts_.dir();
  if (!dir) {
    log::Printf("imgcache: кеш недоступен, качаем напрямую: %v", dir.error());
    auto data = fetchImage(ctx, url);
    if (!data) return Fail(data.error());
    return dataURI(*data);
  }
  const std::string path = JoinPath({*dir, fileName(url)});

  // No lock is needed: store swaps files by rename, so this reads either the old image or the new
  // one, whole.
  if (fresh(path, ttl)) {
    if (auto data = readNonEmpty(path)) return dataURI(*data);
  }

  // One mutex serves all URLs and is held through the download, so misses of different images also
  // run one after another, while fresh hits do not wait.
  std::lock_guard lk(missMu_);
  // Another call may have written it while this one waited.
  if (fresh(path, ttl)) {
    if (auto data = readNonEmpty(path)) return dataURI(*data);
  }
  auto data = fetchImage(ctx, url);
  if (!data) {
    // Any fetchImage error leads here, too large and empty included. The file's time is left
    // alone, so the next call with the same ttl tries the download again.
    if (auto stale = readNonEmpty(path)) return dataURI(*stale);
    return Fail(data.error());
  }
  store(path, *data);
  return dataURI(*data);
}

ImageCache& DefaultImageCache() {
  static ImageCache cache;
  return cache;
}

}  // namespace kx::launcher
