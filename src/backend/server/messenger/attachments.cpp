// Files between the desktop, the maker's API server and the page: picking,
// pasting and uploading, and attachments fetched once into a local cache.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "backend/addons/clipboard/clipboard.h"
#include "backend/server/messenger/service_core.h"
#include "core/base64.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strings.h"
#include "core/utf8.h"
#include "platform/http/url.h"
#include "platform/webview/app.h"

namespace kx::server::messenger {

namespace {

// Returned where an operation needs a window or a dialog function that is not there. The static is
// built on the first call and lives on, so handing out a reference is fine.
const Error& errNotStarted() {
  static const Error e("service not started");
  return e;
}

// Passes a success through untouched and swaps a failure for a new error built from the
// FriendlyError text. Callers beyond this point can no longer tell the original error apart.
template <class T>
Result<T> friendly(Result<T> r) {
  if (!r) return Fail(Error(api::FriendlyError(r.error())));
  return r;
}

bool blank(std::string_view s) { return strings::TrimSpace(s).empty(); }

std::string baseName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// Both addresses are in host byte order. With 12 bits the mask is 0xfff00000, so 0xac140101
// reduces to 0xac100000 and matches that network. Zero bits is handled apart because shifting a
// 32-bit value by 32 is undefined.
bool inNet4(std::uint32_t a, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a & mask) == (net & mask);
}

// Expects host byte order, as the table is written; isBlockedIP converts with ntohl before
// calling.
bool blocked4(std::uint32_t a) {
  static constexpr struct {
    std::uint32_t net;
    int bits;
  } nets[] = {
      {0x7f000000, 8},   // loopback
      {0x0a000000, 8},   {0xac100000, 12}, {0xc0a80000, 16},  // private
      {0xa9fe0000, 16},  // link-local
      {0xe0000000, 4},   // multicast, link-local multicast included
      {0x00000000, 8},   // "this network", the unspecified address included
      {0x64400000, 10},  // shared address space (carrier NAT, overlay VPNs)
  };
  for (const auto& n : nets)
    if (inNet4(a, n.net, n.bits)) return true;
  return false;
}

// Drops the parameters: "image/png; q=1" gives "image/png", and text without a semicolon is
// returned whole.
std::string mediaType(std::string_view contentType) {
  const auto semi = contentType.find(';');
  return std::string(semi == std::string_view::npos ? contentType : contentType.substr(0, semi));
}

// ---------------------------------------------------------------- the image client

size_t discardHeader(char*, size_t size, size_t n, void*) { return size * n; }

// State shared by the curl callbacks of one transfer. It sits on guardedGet's stack and has to
// outlive curl_easy_perform. The two flags record why a callback stopped the transfer, since
// curl's own result code would only give a general failure.
struct Fetch {
  CURL* curl = nullptr;
  const Context* ctx = nullptr;
  std::string body;
  bool tooLarge = false;
  std::string pinned;  // the one address the guard let through
  bool refusedAddress = false;
};

// The text form of a socket address, "" for other families.
std::string addressText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  const void* src = nullptr;
  if (sa->sa_family == AF_INET) src = &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
  if (sa->sa_family == AF_INET6) src = &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
  if (!src || !::inet_ntop(sa->sa_family, src, buf, sizeof buf)) return "";
  return buf;
}

// The connection itself is checked, not only the name the resolve pin
// covers: a URL that curl reads differently from our parser, or any
// address curl found on its own, gets no socket.
curl_socket_t onOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* a) {
  auto* f = static_cast<Fetch*>(user);
  // Any purpose other than an ordinary connection, and any family but IPv4 and IPv6, gives an
  // empty text and is refused below. The pinned text also comes from inet_ntop, so comparing
  // strings compares addresses.
  const std::string ip = purpose == CURLSOCKTYPE_IPCXN ? addressText(&a->addr) : "";
  if (ip.empty() || ip != f->pinned || isBlockedIP(ip)) {
    f->refusedAddress = true;
    return CURL_SOCKET_BAD;
  }
  // Close-on-exec keeps the socket from leaking into programs this process starts.
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* f = static_cast<Fetch*>(user);
  long status = 0;
  curl_easy_getinfo(f->curl, CURLINFO_RESPONSE_CODE, &status);
  // The body of another status is consumed and dropped: the transfer then ends normally and the
  // caller can report the status itself.
  if (status != 200) return size * n;
  // Checked before appending, so the buffer never grows past kImageLimit, whatever length the
  // server announced. Returning 0 for a non-empty block makes curl abort with a write error, and
  // the flag lets guardedGet name the real cause.
  if (static_cast<std::int64_t>(f->body.size() + size * n) > kImageLimit) {
    f->tooLarge = true;
    return 0;
  }
  f->body.append(data, size * n);
  return size * n;
}

// Curl calls this regularly during the transfer, and a non-zero return aborts it. This is how a
// cancelled or expired context stops a download that is under way.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Fetch*>(user)->ctx->Err() ? 1 : 0;
}

// The first address of host, in the resolver's order, that the guard lets
// through.
Result<std::string> guardedAddress(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type is asked for, otherwise the resolver may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0)
    return Fail(Errorf("lookup %s: %s", host, ::gai_strerror(rc)));
  std::string chosen;
  for (addrinfo* a = res; a && chosen.empty(); a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = a->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if (!::inet_ntop(a->ai_family, src, buf, sizeof buf)) continue;
    // A blocked address is skipped, not fatal, so a host with both kinds is reached through an
    // allowed one. IPv6 gets brackets because the resolve entry built from it separates its parts
    // with colons.
    if (!isBlockedIP(buf)) chosen = a->ai_family == AF_INET6 ? "[" + std::string(buf) + "]" : std::string(buf);
  }
  ::freeaddrinfo(res);
  if (chosen.empty()) return Fail("адрес недоступен");
  return chosen;
}

// One GET through a connection that goes only to the address the guard
// chose: no proxy, no redirects, 5 s to connect, 10 s in all.
Result<std::pair<int, std::pair<std::string, std::string>>> guardedGet(const Context& ctx, const http::URL& u,
                                                                      const std::string& raw) {
  auto fail = [&](std::string_view why) { return Fail(Errorf("Get %s: %s", json::Marshal(raw), why)); };
  const std::string host = u.Hostname();
  std::string port = u.Port();
  // The port has to be filled in even when the link has none, because curl matches a resolve entry
  // by host and port together.
  if (port.empty()) port = u.scheme == "https" ? "443" : "80";
  // The name is looked up once, here, and the pin makes curl use that answer. A second lookup by
  // curl could return a different address from the one that was checked.
  auto addr = guardedAddress(host);
  if (!addr) return fail(addr.error().message());

  CURL* curl = curl_easy_init();
  if (!curl) return fail("curl init");
  // The brackets come off again, since onOpenSocket compares against the bare inet_ntop form.
  Fetch f{curl, &ctx, {}, false, std::string(strings::Trim(*addr, "[]")), false};
  const std::string pin = host + ":" + port + ":" + *addr;
  curl_slist* resolve = curl_slist_append(nullptr, pin.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, raw.c_str());
  curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  // An empty proxy also overrides proxy settings from the environment. Through a proxy the socket
  // would go to the proxy, and the target address would be resolved out of reach of the check.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // A redirect could name a host that was never checked. A 3xx answer therefore comes back as a
  // plain status, which downloadImage reports as a failure.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  // Keeps curl from using signals for its timeouts, which is needed in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, discardHeader);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &f);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &f);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &f);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  char* ct = nullptr;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &ct);
  // The pointer belongs to the curl handle, so the text is copied before the cleanup. The resolve
  // list is freed only after the handle that uses it.
  const std::string contentType = ct ? ct : "";
  curl_easy_cleanup(curl);
  curl_slist_free_all(resolve);
  // The flags are looked at before rc: both cases also make curl fail, and its generic message
  // would hide the reason.
  if (f.tooLarge) return Fail("изображение слишком большое");
  if (f.refusedAddress) return fail("адрес недоступен");
  if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
  return std::pair{static_cast<int>(status), std::pair{contentType, std::move(f.body)}};
}

}  // namespace

// Accepts the text form of an IPv4 or IPv6 address and says whether the image client must not
// connect to it. Used twice per fetch: when guardedAddress picks an address and again when the
// socket is opened.
bool isBlockedIP(std::string_view ip) {
  const std::string s(ip);
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) return blocked4(ntohl(v4.s_addr));
  in6_addr v6{};
  // Text that is no address counts as blocked, so a parsing failure refuses the connection rather
  // than letting it through.
  if (::inet_pton(AF_INET6, s.c_str(), &v6) != 1) return true;
  const unsigned char* b = v6.s6_addr;
  // Joins the last four bytes into a host-order IPv4 value: 0x7f, 0, 0, 1 gives 0x7f000001.
  auto tail4 = [&] { return (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (b[14] << 8) | b[15]; };
  static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr unsigned char nat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  // The IPv4-mapped and NAT64 forms carry an IPv4 address in their tail. That address is judged by
  // the IPv4 table, otherwise loopback written as IPv6 would pass the checks below.
  if (std::memcmp(b, mapped, 12) == 0 || std::memcmp(b, nat64, 12) == 0) return blocked4(tail4());
  static constexpr unsigned char zero[16] = {};
  if (std::memcmp(b, zero, 15) == 0 && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  if ((b[0] & 0xfe) == 0xfc) return true;                                        // fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;                         // fe80::/10
  if (b[0] == 0xff) return true;                                                  // multicast
  return false;
}

// Names the uploaded picture's extension. An unlisted or empty type falls back to ".png", which
// also covers a data URI that states no type.
std::string imageExt(std::string_view mediaType) {
  if (mediaType == "image/gif") return ".gif";
  if (mediaType == "image/jpeg") return ".jpg";
  if (mediaType == "image/webp") return ".webp";
  return ".png";
}

// Returns the decoded bytes first and the media type second. For "data:image/png;base64,…" the
// comma is at 21, the header is the 16 characters "image/png;base64", and the type is what
// precedes its semicolon.
Result<std::pair<std::string, std::string>> decodeDataURI(std::string_view text) {
  const std::string_view s = strings::TrimSpaceView(text);
  if (!s.starts_with("data:")) return Fail("ожидается data URI");
  const auto comma = s.find(',');
  if (comma == std::string_view::npos) return Fail("bad data URI");
  const std::string_view header = s.substr(5, comma - 5);
  if (!strings::Contains(header, "base64")) return Fail("only base64 data URI");
  const auto semi = header.find(';');
  std::string type(semi == std::string_view::npos ? header : header.substr(0, semi));
  auto bytes = KX_TRY(base64Decode(s.substr(comma + 1)));
  // The limit applies to the decoded bytes, not to the longer base64 text.
  if (static_cast<std::int64_t>(bytes.size()) > kImageLimit) return Fail("изображение слишком большое");
  return std::pair{std::move(bytes), std::move(type)};
}

// Returns the bytes and a file extension, where decodeDataURI returns a media type. The scheme and
// host are checked before any lookup, and the answer must be a 200 whose Content-Type starts with
// "image/"; the bytes themselves are not inspected.
Result<std::pair<std::string, std::string>> downloadImage(const Context& ctx, std::string_view link) {
  const std::string raw = strings::TrimSpace(link);
  auto u = http::ParseURL(raw);
  if (!u) return Fail("некорректная ссылка");
  if (u->scheme != "http" && u->scheme != "https") return Fail("поддерживаются только http(s)-ссылки");
  if (u->Hostname().empty()) return Fail("некорректная ссылка");
  auto got = KX_TRY(guardedGet(ctx, *u, raw));
  auto& [status, reply] = got;
  if (status != 200) return Fail(Errorf("сервер ответил %d", status));
  const std::string type = mediaType(reply.first);
  if (!type.starts_with("image/")) return Fail("по ссылке не картинка");
  return std::pair{std::move(reply.second), imageExt(type)};
}

// ---------------------------------------------------------------- the caches

std::string Service::Core::currentMediaDir() const {
  // Returns a copy taken under the lock, so callers can do slow file work without holding mu.
  std::lock_guard lk(mu);
  return mediaDir;
}

namespace {

struct LegacyPaths {
  std::string bin, mime;
};

// The preview gets its own pair of names beside the full file: id 42 gives "42.bin" and "42.mime",
// its preview "42-p.bin" and "42-p.mime".
LegacyPaths cachePath(const std::string& dir, std::uint64_t id, bool preview) {
  const std::string base = JoinPath({dir, Sprintf("%d%s", id, preview ? "-p" : "")});
  return {base + ".bin", base + ".mime"};
}

// An empty file or a directory counts as missing, so an empty leftover is fetched again instead of
// being served.
bool present(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

}  // namespace

// Looks in the account cache, then in the older flat folder, and downloads only when both miss.
// The result tells the two apart: a cache entry carries its media type directly, while a
// flat-folder entry leaves the type empty and gives the path of the ".mime" file instead.
Result<CachedMedia> Service::Core::ensureCached(std::uint64_t id, bool preview) {
  auto fromCache = [&]() -> std::optional<CachedMedia> {
    if (!cache()) return std::nullopt;
    auto f = cache()->cachedMediaPath(id, preview);
    if (!f.found) return std::nullopt;
    return CachedMedia{f.path, f.mime, true, ""};
  };
  auto fromLegacy = [&](const LegacyPaths& p) -> std::optional<CachedMedia> {
    if (!present(p.bin)) return std::nullopt;
    return CachedMedia{p.bin, "", false, p.mime};
  };
  if (auto c = fromCache()) return *c;
  const std::string dir = currentMediaDir();
  // After a cache miss the flat folder is required even if the account cache exists, because it is
  // the fallback when storing there fails.
  if (dir.empty()) return Fail("media cache dir not ready");
  const LegacyPaths paths = cachePath(dir, id, preview);
  if (auto c = fromLegacy(paths)) return *c;

  // Held through the download, so fetches run one at a time, whatever their ids. The lookups above
  // stay outside it, and files already kept are returned without waiting.
  std::lock_guard media(mediaMu);
  // A request that waited here may find what the one before it fetched, in
  // either cache.
  if (auto c = fromLegacy(paths)) return *c;
  if (auto c = fromCache()) return *c;
  // The context comes from the background one with its own time limit, so a caller has no way to
  // cancel this download.
  ScopedContext ctx(Context::Background(), opts.timings.attachmentDownload);
  auto dl = api::DownloadAttachment(ctx.ctx(), id, preview);
  if (!dl) return Fail(std::move(dl).error());
  const std::string type = strings::TrimSpace(dl->contentType);
  if (cache()) {
    if (auto stored = cache()->storeMedia(id, dl->contentType, preview, dl->body)) return CachedMedia{*stored, dl->contentType, true, ""};
  }
  // The body is written beside its final name and then renamed. The lookup made without the lock
  // thus sees either no file or a complete one, never half a download.
  const std::string tmp = paths.bin + ".tmp";
  KX_CHECK(WriteFile(tmp, dl->body, 0600));
  if (::rename(tmp.c_str(), paths.bin.c_str()) != 0) return Fail(LinkError("rename", tmp, paths.bin, errno));
  (void)WriteFile(paths.mime, type, 0600);
  return CachedMedia{paths.bin, "", false, paths.mime};
}

// ---------------------------------------------------------------- the window's dialogs

Dialogs WindowDialogs(std::function<std::shared_ptr<webview::Window>()> window) {
  // Each dialog runs over the window of the moment: the service is made
  // before its window and outlives none of it.
  auto over = [window](auto dialog) {
    // The return type is spelled out because the body returns both a Fail and the dialog's own
    // result, which would not deduce to one type.
    return [window, dialog](const webview::DialogOptions& o) -> decltype(dialog(std::declval<webview::Window&>(), o)) {
      auto w = window();
      if (!w) return Fail(errNotStarted());
      return dialog(*w, o);
    };
  };
  Dialogs d;
  d.openFiles = over([](webview::Window& w, const webview::DialogOptions& o) { return webview::OpenMultipleFilesDialog(w, o); });
  d.openFile = over([](webview::Window& w, const webview::DialogOptions& o) { return webview::OpenFileDialog(w, o); });
  d.saveFile = over([](webview::Window& w, const webview::DialogOptions& o) { return webview::SaveFileDialog(w, o); });
  // Needs no window, and a failure is only logged: the callers that open a link get no result to
  // act on.
  d.openURL = [](const std::string& url) {
    if (auto st = webview::OpenURL(url); !st) log::Printf("messenger: open %s: %v", url, st.error());
  };
  return d;
}

// ---------------------------------------------------------------- page operations

Result<std::vector<std::string>> Service::PickFiles(bool imagesOnly) {
  Core& c = *core_;
  // Checked up front so that a missing window or an unset dialog function gives an error rather
  // than a call through an empty function.
  if (!c.hasWindow() || !c.opts.dialogs.openFiles) return Fail(errNotStarted());
  webview::DialogOptions o;
  o.title = "Прикрепить";
  const webview::FileFilter images{"Изображения", "*.png;*.jpg;*.jpeg;*.webp;*.gif"};
  o.filters.push_back(images);
  if (!imagesOnly) {
    o.filters.push_back({"Файлы",
                         "*.zip;*.mrpack;*.jar;*.vekta;*.txt;*.log;*.json;*.yml;*.yaml;*.toml;*.cfg;*.conf;*."
                         "properties;*.md;*.pdf;*.mp4;*.webm;*.ogg;*.mp3;*.wav;*.schematic;*.nbt;*.litematic"});
    o.filters.push_back({"Все файлы", "*.*"});
  }
  auto paths = KX_TRY(c.opts.dialogs.openFiles(o));
  // A selection of more than ten files is cut to the first ten without an error.
  if (paths.size() > 10) paths.resize(10);
  return paths;
}

// All or nothing: one path that cannot be read fails the whole call, and the message shows only
// its base name. The size is that of a symlink's target, since stat follows links.
Result<std::vector<FileInfo>> Service::StatFiles(std::vector<std::string> paths) {
  std::vector<FileInfo> out;
  for (auto& p : paths) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return Fail(Errorf("файл недоступен: %s", baseName(p)));
    out.push_back({p, baseName(p), static_cast<std::int64_t>(st.st_size)});
  }
  return out;
}

Result<std::vector<std::string>> Service::ClipboardFilePaths() {
  auto uris = KX_TRY(clipboard::FileURIs());
  std::vector<std::string> out;
  for (auto& u : uris) {
    if (!u.starts_with("file://")) continue;
    const std::string rest = u.substr(7);
    auto decoded = http::PathUnescape(rest);
    out.push_back(decoded ? *decoded : rest);
  }
  return out;
}

// Gives the first web link among the clipboard's URIs. Finding none is a success with an empty
// string, as it is for an empty picture in ClipboardImage.
Result<std::string> Service::ClipboardImageURL() {
  auto uris = KX_TRY(clipboard::FileURIs());
  for (auto& u : uris)
    if (u.starts_with("http://") || u.starts_with("https://")) return u;
  return std::string();
}

Result<std::string> Service::ClipboardImage() {
  auto png = KX_TRY(clipboard::ImageBytes());
  if (png.empty()) return std::string();
  return "data:image/png;base64," +
         base64::Encode(std::string_view(reinterpret_cast<const char*>(png.data()), png.size()), base64::Encoding::Std);
}

// The path doubles as the source name under which CancelUpload finds the upload.
Result<api::AttachmentResp> Service::UploadAttachment(std::string path, std::string kind) {
  return core_->cancellableUpload(path, core_->opts.timings.fileUpload,
                                  [&](const Context& ctx) { return friendly(api::UploadFile(ctx, path, kind)); });
}

Result<api::AttachmentResp> Service::UploadClipboardImage(std::string dataURI) {
  // The whole data URI is the source name here, so a cancel has to pass the same text. Decoding
  // happens inside the upload, and a malformed URI comes back as the upload's error.
  return core_->cancellableUpload(
      dataURI, core_->opts.timings.bytesUpload, [&](const Context& ctx) -> Result<api::AttachmentResp> {
        auto [bytes, type] = KX_TRY(decodeDataURI(dataURI));
        return friendly(api::UploadBytes(ctx, "clipboard" + imageExt(type), bytes, "image"));
      });
}

Result<api::AttachmentResp> Service::UploadImageFromURL(std::string link) {
  // The fetch of the picture counts as the upload's: a cancel stops it too.
  auto image = core_->cancellableUpload(link, std::chrono::seconds(10), [&](const Context& ctx) {
    return core_->opts.fetchImage ? core_->opts.fetchImage(ctx, link) : downloadImage(ctx, link);
  });
  if (!image) return Fail(std::move(image).error());
  // Uses the same source name as the fetch but a time limit of its own, so a slow download does
  // not eat into the upload's time.
  return core_->cancellableUpload(link, core_->opts.timings.bytesUpload, [&](const Context& ctx) {
    return friendly(api::UploadBytes(ctx, "pasted" + image->second, image->first, "image"));
  });
}

bool Service::CancelUpload(std::string source) {
  std::vector<CancelFunc> stop;
  {
    std::lock_guard lock(core_->uploadsMu);
    // Several uploads may share one source, and all of them are cancelled together.
    auto [from, to] = core_->uploads.equal_range(source);
    for (auto it = from; it != to; ++it) stop.push_back(it->second);
  }
  // Called after the lock is released: the cancel functions run outside code, which must not find
  // uploadsMu held by this thread. False means nothing was running for that source.
  for (const auto& cancel : stop) cancel(Error("загрузка отменена"));
  return !stop.empty();
}

// Fetches first and returns the route only once a local copy exists, so download errors surface
// here and not when the page loads the address. For id 42 the route is followed by "42", or
// "42/preview".
Result<std::string> Service::AttachmentURL(std::uint64_t id, bool preview) {
  auto c = core_->ensureCached(id, preview);
  if (!c) return Fail(Error(api::FriendlyError(c.error())));
  return Sprintf("%s%d%s", kMediaRoute, id, preview ? "/preview" : "");
}

Result<std::string> Service::AttachmentLocalPath(std::uint64_t id) {
  if (id == 0) return Fail("empty attachment id");
  auto c = core_->ensureCached(id, false);
  if (!c) return Fail(Error(api::FriendlyError(c.error())));
  return c->path;
}

// Goes through the local copy, downloading it if needed, and then uploads it as a new file with no
// kind given. The cached path is the source name for a cancel.
Result<api::AttachmentResp> Service::ReuploadAttachment(std::uint64_t id) {
  const std::string path = KX_TRY(AttachmentLocalPath(id));
  return UploadAttachment(path, "");
}

Result<std::string> Service::SaveAttachment(std::uint64_t id, std::string suggestedName) {
  Core& c = *core_;
  if (!c.hasWindow() || !c.opts.dialogs.saveFile) return Fail(errNotStarted());
  webview::DialogOptions o;
  o.title = "Сохранить файл";
  o.defaultFilename = strings::TrimSpace(suggestedName);
  const std::string dest = KX_TRY(c.opts.dialogs.saveFile(o));
  // A closed dialog is no error: the empty string tells the page that nothing was saved. Asking
  // for the place before fetching means a dismissed dialog costs no download.
  if (blank(dest)) return std::string();
  auto cached = c.ensureCached(id, false);
  if (!cached) return Fail(Error(api::FriendlyError(cached.error())));
  const std::string bytes = KX_TRY(ReadFile(cached->path));
  KX_CHECK(WriteFile(dest, bytes, 0644));
  return dest;
}

// A file name may hold anything but '/' and NUL: a '#', '?' or '%' left as
// it is would end the path early or be read as an escape by the program
// the desktop starts for the link.
namespace {
std::string fileURI(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) abs = path;
  std::string uri = "file://";
  for (const auto& part : abs.lexically_normal().relative_path()) uri += "/" + http::PathEscape(part.string());
  return uri == "file://" ? "file:///" : uri;
}
}  // namespace

void Service::OpenPath(std::string path) {
  Core& c = *core_;
  // Does nothing when it cannot act; the page gets no error from this call.
  if (!c.hasWindow() || blank(path) || !c.opts.dialogs.openURL) return;
  c.opts.dialogs.openURL(fileURI(path));
}

// Turns a name chosen by the sender into a single file name. Separators become underscores and
// leading dots go, so "../a.txt" ends up as "_a.txt" and cannot leave the folder it is joined to.
std::string openedFileName(std::string_view name, std::string_view mediaType, std::uint64_t id) {
  std::string clean;
  for (size_t i = 0; i < name.size();) {
    auto [r, n] = utf8::Decode(name.substr(i));
    i += n;
    if (r == U'/' || r == U'\\') {
      clean += '_';
    } else if (r == utf8::kInvalid && n == 1) {
      continue;
    } else if (utf8::IsPrint(r)) {
      utf8::Append(clean, r);
    } else if (utf8::IsSpace(r)) {
      clean += ' ';
    }
    // Controls and format characters (the direction overrides among
    // them) are dropped: they would make "txt.exe" read as "exe.txt".
  }
  const size_t first = clean.find_first_not_of(". ");
  clean = first == std::string::npos ? "" : clean.substr(first);
  while (!clean.empty() && (clean.back() == ' ' || clean.back() == '.')) clean.pop_back();
  // A name such as "..." has nothing left by now, so id 42 becomes "file-42".
  if (clean.empty()) clean = Sprintf("file-%d", id);
  const size_t dot = clean.rfind('.');
  std::string ext = dot == std::string::npos || dot == 0 ? "" : clean.substr(dot);
  // An ending of more than 16 bytes, dot included, is taken as part of the name, and one derived
  // from the media type is added. The generic ".bin" is not added, as it would tell the desktop
  // nothing.
  if (ext.empty() || ext.size() > 16) {
    const std::string typed = extFor(mediaType);
    ext = typed == ".bin" ? "" : typed;
    clean += ext;
  }
  constexpr size_t kMax = 200;
  if (clean.size() > kMax) {
    std::string stem = clean.substr(0, clean.size() - ext.size());
    // The limit counts bytes and keeps the extension: 250 bytes ending in ".txt" leave a stem of
    // 246, cut at 196, for 200 in all. The stem is longer than cut here, so stem[cut] is a valid
    // index.
    size_t cut = kMax - ext.size();
    // Whole characters only: back off to the start of the one cut through.
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    clean = stem.substr(0, cut) + ext;
  }
  return clean;
}

Result<std::string> Service::OpenAttachment(std::uint64_t id, std::string fileName) {
  Core& c = *core_;
  if (!c.hasWindow() || !c.opts.dialogs.openURL) return Fail(errNotStarted());
  if (id == 0) return Fail("empty attachment id");
  auto cached = c.ensureCached(id, false);
  if (!cached) return Fail(Error(api::FriendlyError(cached.error())));
  namespace fs = std::filesystem;
  // One folder per attachment beside the kept copies, emptied on each
  // open: the name is the sender's, so two attachments never collide and
  // a renamed one leaves nothing behind.
  // A copy kept in the account's cache (…/media/<kind>/[month/]<file>) is
  // opened from that account's media folder, so nothing of one account
  // lands in another's or in the shared cache.
  std::string base;
  if (cached->inCache) {
    // Climbs from the file's folder to the nearest folder named "media" and stops at the root,
    // which has no relative part.
    for (fs::path p = fs::path(cached->path).parent_path(); p.has_relative_path(); p = p.parent_path())
      if (p.filename() == "media") {
        base = p.string();
        break;
      }
  }
  // Flat-folder copies, and cache paths without a "media" parent, use the current media folder,
  // and failing that the folder of the copy itself.
  if (base.empty()) base = c.currentMediaDir();
  if (base.empty()) base = fs::path(cached->path).parent_path().string();
  const fs::path folder = fs::path(base) / "opened" / std::to_string(id);
  std::error_code ec;
  // Removing an earlier hard link takes away only that name; the kept copy and its data stay. The
  // error is not looked at, because the next call sets ec afresh.
  fs::remove_all(folder, ec);
  fs::create_directories(folder, ec);
  if (ec) return Fail(Errorf("create %s: %s", folder.string(), ec.message()));
  const fs::path target = folder / openedFileName(fileName, cached->mime, id);
  // A link costs no room; another file system gets a copy.
  fs::create_hard_link(cached->path, target, ec);
  if (ec) {
    ec.clear();
    fs::copy_file(cached->path, target, fs::copy_options::overwrite_existing, ec);
    if (ec) return Fail(Errorf("copy %s: %s", target.string(), ec.message()));
  }
  c.opts.dialogs.openURL(fileURI(target.string()));
  return target.string();
}

Result<std::string> Service::LinkPreviewImageDataURI(std::string hash) {
  // Only the length is checked here, before any request is made.
  if (hash.size() != 64) return Fail("bad hash");
  ScopedContext ctx(Context::Background(), core_->opts.timings.linkPreviewImage);
  auto dl = KX_TRY(friendly(api::DownloadLinkPreviewImage(ctx.ctx(), hash)));
  // An answer without a content type is labelled as WebP, since a data URI with no type would be
  // read as plain text.
  const std::string type = dl.contentType.empty() ? "image/webp" : dl.contentType;
  return "data:" + type + ";base64," + base64::Encode(dl.body, base64::Encoding::Std);
}

Result<std::optional<api::Object>> Service::UploadConversationAvatar(std::uint64_t conversationID) {
  Core& c = *core_;
  if (!c.hasWindow() || !c.opts.dialogs.openFile) return Fail(errNotStarted());
  webview::DialogOptions o;
  o.title = "Аватар группы";
  o.filters.push_back({"Изображения", "*.png;*.jpg;*.jpeg;*.webp"});
  const std::string path = KX_TRY(c.opts.dialogs.openFile(o));
  // An empty optional means the dialog was dismissed, which the page can tell from both a failure
  // and a finished upload.
  if (path.empty()) return std::optional<api::Object>();
  // Runs under its own time limit and outside cancellableUpload, so CancelUpload does not reach
  // it.
  ScopedContext ctx(Context::Background(), c.opts.timings.bytesUpload);
  auto r = KX_TRY(friendly(api::UploadConversationAvatar(ctx.ctx(), conversationID, path)));
  return std::optional<api::Object>(std::move(r));
}

}  // namespace kx::server::messenger
