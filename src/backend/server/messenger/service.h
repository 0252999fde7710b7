#pragma once
// The messenger as the page sees it. Attachments live in a media cache
// folder ("msgmedia" in "cache" of the launcher data folder) that every
// window's asset server exposes under "/msgmedia/". Conversations, the
// outbox and the realtime handlers come with the messenger subsystem,
// which completes this service in place.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "platform/webview/assets.h"

namespace kx::server::messenger {

inline constexpr std::string_view kMediaRoute = "/msgmedia/";

struct ServiceOptions {
  // The media cache folder; nullptr: "msgmedia" in "cache" of the launcher
  // data folder.
  std::function<Result<std::string>()> mediaDir;
};

class Service {
 public:
  explicit Service(ServiceOptions opts = {});

  // Keeps the window context. The first start of the service also makes
  // the media cache folder (0755).
  void Startup(const Context& ctx);
  Context WindowContext() const;

  // Serves "/msgmedia/<name>" from the media cache; a name that would
  // leave the folder, or a file that is not there, is not found.
  webview::AssetHandler MediaHandler() const;

 private:
  ServiceOptions opts_;
  mutable std::mutex mu_;
  Context ctx_;
  bool started_ = false;
};

// "msgmedia" in "cache" of the launcher data folder.
Result<std::string> defaultMediaDir();

std::unique_ptr<Service> New();

}  // namespace kx::server::messenger
