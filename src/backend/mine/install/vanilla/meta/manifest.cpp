/*
 * Downloads Mojang's version catalog and single version descriptions as JSON, and keeps the last
 * fetched catalog on disk as a fallback. A look-up by id fetches the catalog, finds the entry and
 * follows its URL. Both kinds of request share one GET helper that decodes the reply and also
 * returns its raw text, which the catalog step writes to the cache and the description step
 * hashes. The cache is read only after the network sources have failed.
 */
#include "backend/mine/install/vanilla/meta/manifest.h"

#include <openssl/sha.h>

#include <atomic>
#include <array>
#include <unistd.h>

#include "backend/addons/config/dirs.h"
#include "backend/addons/config/endpoint.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/paths.h"
#include "core/strings.h"

namespace kx::mine::install::vanilla::meta {
namespace {

// 16 << 20 is 16777216 bytes, or 16 MiB, set as the body limit of each request.
constexpr std::int64_t kMaxJSONBody = std::int64_t{16} << 20;
constexpr size_t kErrorBodyPrefix = 4096;

std::string trim(std::string_view s) { return std::string(strings::Trim(s, " \t\r\n")); }

// Each byte gives its high and then its low four bits: 0xAF becomes "af". The digits are lower
// case, which the comparison in FetchVersionMeta relies on.
std::string sha1Hex(std::string_view data) {
  std::array<unsigned char, SHA_DIGEST_LENGTH> d{};
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// GET url as JSON; on a 2xx reply the body is decoded into out and returned.
template <class T>
Result<std::string> getJSON(const Context& ctx, const http::Client* client, const Options& opts,
                            const std::string& url, T& out) {
  // Declared at function level because client may point at it until the request is done.
  http::Client own;
  if (!client) {
    own.timeout = opts.clientTimeout;
    client = &own;
  }
  // Parsed only to turn a malformed URL into an error of its own before a request is made.
  auto parsed = http::ParseURL(url);
  if (!parsed) return Fail(Errorf("new request: %w", parsed.error()));
  http::Request req(ctx, "GET", url);
  req.header.Set("Accept", "application/json");
  req.header.Set("User-Agent", "mojangmeta/1.0");
  req.max_body = kMaxJSONBody;
  req.truncate_body = true;
  auto resp = client->Do(req);
  if (!resp) return Fail(Errorf("http do: %w", resp.error()));
  if (resp->status_code < 200 || resp->status_code > 299) {
    std::string_view body = resp->body;
    // The "http <status>" form is what retryable searches for, so changing it would change which
    // failures move on to the next source.
    return Fail(Errorf("http %d: %s", resp->status_code, body.substr(0, kErrorBodyPrefix)));
  }
  if (auto st = json::Unmarshal(resp->body, out); !st) return Fail(Errorf("decode json: %w", st.error()));
  return std::move(resp->body);
}

// Decides whether the next source is tried, not whether the same URL is asked again. Matching is
// on the lower-cased message text; "http 5" is a prefix that takes in 500 and 503 alike.
bool retryable(const Error& err) {
  static constexpr std::string_view marks[] = {"no such host", "connection refused", "connection reset",
                                               "i/o timeout",  "tls:",               "http 403",
                                               "http 404",     "http 429",           "http 5"};
  std::string text = strings::ToLower(err.message());
  for (auto m : marks)
    if (text.find(m) != std::string::npos) return true;
  return false;
}

std::string cachePath(const Options& opts) {
  return opts.cachePath.empty() ? DefaultManifestCachePath() : opts.cachePath;
}

// Best effort: the fetched manifest is the result whatever happens here.
// Each write goes through a temporary name of its own so that concurrent
// fetches cannot rename each other's half-written files into place.
void writeCache(const Options& opts, std::string_view body) {
  std::string path = cachePath(opts);
  if (path.empty() || body.empty()) return;
  if (!MkdirAll(DirName(path), 0755)) return;
  static std::atomic<unsigned> seq{0};
  WriteOptions w;
  w.mode = 0644;
  // The process id keeps processes apart and the counter keeps threads apart, giving names such as
  // version_manifest.json.tmp.4242.0.
  w.tmpPath = Sprintf("%s.tmp.%d.%d", path, static_cast<int>(::getpid()), seq.fetch_add(1));
  (void)WriteFileAtomic(path, body, w);
}

Result<VersionManifest> readCache(const Options& opts) {
  std::string path = cachePath(opts);
  if (path.empty()) return Fail("manifest cache unavailable");
  auto data = KX_TRY(ReadFile(path));
  VersionManifest m;
  KX_CHECK(json::Unmarshal(data, m));
  // A list without versions would make every id look unknown, so it counts as no cache.
  if (m.versions.empty()) return Fail("cached manifest is empty");
  return m;
}

}  // namespace

std::string DefaultManifestCachePath() {
  auto root = config::DefaultMinecraftDir();
  if (!root || strings::TrimSpace(*root).empty()) return {};
  return JoinPath({*root, "cache", "mojang", "version_manifest.json"});
}

// The first source whose reply decodes wins, and a failed cache write does not affect the result.
Result<VersionManifest> FetchVersionList(const Context& ctx, const http::Client* client, const Options& opts) {
  // A QA run may name its own catalog host in place of Mojang's two.
  const std::string piston = config::QABaseOr(opts.pistonMetaBase, kPistonMetaBase, "KESTROVA_MOJANG_META_URL");
  const std::string launcher =
      config::QABaseOr(opts.launcherMetaBase, kLauncherMetaBase, "KESTROVA_MOJANG_META_URL");
  // The order matters: entries of the v2 list carry a sha1 that FetchVersionMeta can check, and an
  // entry without one skips that check.
  const std::string sources[] = {
      piston + "/mc/game/version_manifest_v2.json",
      piston + "/mc/game/version_manifest.json",
      launcher + "/mc/game/version_manifest.json",
  };
  std::optional<Error> last;
  for (const auto& url : sources) {
    VersionManifest m;
    auto body = getJSON(ctx, client, opts, url, m);
    if (body) {
      writeCache(opts, *body);
      return m;
    }
    last = body.error();
    // A failure that is not retryable skips the remaining sources, but the cache below is still
    // tried.
    if (!retryable(*last)) break;
  }
  if (auto cached = readCache(opts)) return std::move(*cached);
  // last is set by now, since each pass that does not return stores its error.
  return Fail(Errorf("fetch mojang version manifest: %w", *last));
}

Result<VersionMeta> FetchVersionMeta(const Context& ctx, const http::Client* client, const VersionRef& ref,
                                     const Options& opts) {
  if (trim(ref.url).empty()) return Fail(Errorf("version URL is empty (id=%q)", ref.id));
  VersionMeta m;
  auto body = KX_TRY(getJSON(ctx, client, opts, ref.url, m));
  // The catalog names the description's digest; a description that does
  // not match it is damaged or not the one the catalog means.
  std::string want = strings::ToLower(trim(ref.sha1));
  if (!want.empty()) {
    // The digest is taken over the body as received; re-encoded JSON could differ in spacing or
    // key order and would not match.
    std::string got = sha1Hex(body);
    if (got != want)
      return Fail(Errorf("version %q description sha1 mismatch: got=%s want=%s", ref.id, got, want));
  }
  return m;
}

// The catalog is requested anew on each call. FindByID may settle on another spelling, so the id
// in the result can differ from the one asked for.
Result<VersionMeta> FetchVersionMetaByID(const Context& ctx, const http::Client* client, std::string_view rawID,
                                         const Options& opts) {
  std::string id = trim(rawID);
  if (id.empty()) return Fail("version id is empty");
  auto manifest = KX_TRY(FetchVersionList(ctx, client, opts));
  auto ref = manifest.FindByID(id);
  if (!ref) return Fail(Errorf("version id not found: %q", id));
  return FetchVersionMeta(ctx, client, *ref, opts);
}

}  // namespace kx::mine::install::vanilla::meta
