#pragma once
// The asset server of a window: every request the page makes to the app's
// own origin (kx://app/) goes through a chain of middleware (routes such as
// "/msgmedia/", request rewrites such as the page fallback) and ends at the
// default handler, which serves the embedded front end. Nothing here needs
// GTK: a request is a plain value, so the chain is tested on its own.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"

namespace kx::webview {

// The scheme and origin of the app's own pages.
inline constexpr std::string_view kAppScheme = "kx";
inline constexpr std::string_view kAppOrigin = "kx://app";
// True when uri belongs to the app's own origin.
bool IsAppURI(std::string_view uri);

// The policy of the app's own pages. Scripts and styles come from the app
// alone: no inline script, no eval, no style sheet from anywhere else. The
// page talks to its own routes and to the hubs the back end opens for it
// on loopback. Pictures come from the catalogs, avatars and the page's own
// bytes (data:, blob:); media from the app's routes and the streams the
// page builds. No frames, plugins, forms or base address, and no page may
// frame an app page.
inline constexpr std::string_view kAppPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob: https: http:; "
    "media-src 'self' blob:; font-src 'self' data:; connect-src 'self' ws://127.0.0.1:*; worker-src 'self' blob:; "
    "frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

using Headers = std::vector<std::pair<std::string, std::string>>;

struct AssetRequest {
  std::string method = "GET";
  // The decoded, slash-rooted path ("/chat.html").
  std::string path = "/";
  // The path as it was written in the URL (escaped); empty when unknown.
  std::string rawPath;
  std::string query;
  Headers headers;
  std::string body;
  // Ends when the window goes away.
  Context ctx;

  // First value of a header, by case-insensitive name ("" when absent).
  std::string Header(std::string_view name) const;
};

struct AssetResponse {
  int status = 200;
  Headers headers;
  std::string body;

  std::string Header(std::string_view name) const;
  void SetHeader(std::string name, std::string value);
  static AssetResponse Text(int status, std::string text);
  static AssetResponse Bytes(std::string contentType, std::string body);
};

using AssetHandler = std::function<AssetResponse(const AssetRequest&)>;
// Sees every request first; calls next to pass it on (changed or not).
using Middleware = std::function<AssetResponse(const AssetRequest&, const AssetHandler& next)>;

// Files of the front end by path relative to its root ("index.html",
// "assets/app.js").
class AssetSource {
 public:
  virtual ~AssetSource() = default;
  // The file's bytes, or nullopt when there is no such file.
  virtual std::optional<std::string_view> Find(std::string_view path) const = 0;
  // True when path names a folder (a prefix of some file's path).
  virtual bool HasDir(std::string_view path) const = 0;
};

// An AssetSource over an in-memory table.
class MapAssetSource final : public AssetSource {
 public:
  MapAssetSource() = default;
  explicit MapAssetSource(std::map<std::string, std::string> files) : files_(files.begin(), files.end()) {}
  void Add(std::string path, std::string bytes) { files_[std::move(path)] = std::move(bytes); }
  std::optional<std::string_view> Find(std::string_view path) const override;
  bool HasDir(std::string_view path) const override;

 private:
  std::map<std::string, std::string, std::less<>> files_;
};

// Serves page (a front-end file such as "chat.html") for "/" and
// "/index.html": one front end carries the pages of several windows, and
// each window's root is its own page.
Middleware PageAsIndex(std::string page);

// Go's path.Clean for a slash-rooted path: "/a/../b//c/" -> "/b/c".
std::string CleanPath(std::string_view p);
// Percent-decoding of a URL path; nullopt on a malformed escape.
std::optional<std::string> UnescapePath(std::string_view p);
// The Content-Type for a file: by extension, else by its first bytes.
std::string ContentTypeFor(std::string_view path, std::string_view data);

class AssetServer {
 public:
  explicit AssetServer(std::shared_ptr<const AssetSource> files = nullptr);

  // Appends a middleware; the first one added sees requests first.
  void Use(Middleware m);
  // Requests whose path begins with prefix go to handler and nowhere else.
  void Route(std::string prefix, AssetHandler handler);
  // The page served for "/" (default "index.html").
  void SetIndex(std::string page);
  // Answers a request for a file the front end does not have (default: 404).
  void SetNotFound(AssetHandler handler);
  // The Content-Security-Policy every page of the front end is served with.
  void SetPagePolicy(std::string policy);

  // Runs the chain. Never throws: a handler's exception becomes a 500.
  AssetResponse Serve(const AssetRequest& req) const;
  // The default handler alone (the end of the chain).
  AssetResponse ServeFile(const AssetRequest& req) const;

  const std::shared_ptr<const AssetSource>& files() const { return files_; }

 private:
  std::shared_ptr<const AssetSource> files_;
  std::vector<Middleware> chain_;
  std::string index_ = "index.html";
  AssetHandler notFound_;
  std::string pagePolicy_;
};

}  // namespace kx::webview
