#include "backend/server/messenger/service.h"

#include "backend/addons/config/dirs.h"
#include "core/files.h"
#include "core/log.h"
#include "core/paths.h"

namespace kx::server::messenger {

Result<std::string> defaultMediaDir() {
  auto data = config::DefaultLauncherDataDir();
  if (!data) return Fail(data.error());
  return JoinPath({*data, "cache", "msgmedia"});
}

Service::Service(ServiceOptions opts) : opts_(std::move(opts)) {
  if (!opts_.mediaDir) opts_.mediaDir = defaultMediaDir;
}

void Service::Startup(const Context& ctx) {
  {
    std::lock_guard lk(mu_);
    ctx_ = ctx;
    if (started_) return;
    started_ = true;
  }
  auto dir = opts_.mediaDir();
  if (!dir) {
    log::Printf("messenger: media cache: %v", dir.error());
    return;
  }
  if (auto st = MkdirAll(*dir, 0755); !st) log::Printf("messenger: media cache: %v", st.error());
}

Context Service::WindowContext() const {
  std::lock_guard lk(mu_);
  return ctx_;
}

webview::AssetHandler Service::MediaHandler() const {
  return [mediaDir = opts_.mediaDir](const webview::AssetRequest& req) {
    if (req.method != "GET" && req.method != "HEAD") return webview::AssetResponse::Text(405, "Method Not Allowed");
    std::string_view rel = req.path;
    if (!rel.starts_with(kMediaRoute)) return webview::AssetResponse::Text(404, "404 page not found");
    rel.remove_prefix(kMediaRoute.size());
    auto dir = mediaDir();
    if (!dir || rel.empty()) return webview::AssetResponse::Text(404, "404 page not found");
    auto path = SafeJoin(*dir, rel);
    if (!path) return webview::AssetResponse::Text(404, "404 page not found");
    auto data = ReadFile(*path);
    if (!data) return webview::AssetResponse::Text(404, "404 page not found");
    auto resp = webview::AssetResponse::Bytes(webview::ContentTypeFor(*path, *data), std::move(*data));
    if (req.method == "HEAD") resp.body.clear();
    return resp;
  };
}

std::unique_ptr<Service> New() { return std::make_unique<Service>(); }

}  // namespace kx::server::messenger
