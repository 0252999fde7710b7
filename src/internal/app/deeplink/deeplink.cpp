#include "internal/app/deeplink/deeplink.h"

#include "core/log.h"
#include "core/strings.h"
#include "platform/http/url.h"

namespace kx::app::deeplink {

namespace {

void emitOpen(webview::EventBus& bus, const std::string& link) { bus.Emit(kOpenEvent, json::Marshal(Event{link})); }

}  // namespace

bool IsKestrovaURL(std::string_view text) {
  auto u = http::ParseURL(strings::TrimSpace(text));
  // The parser keeps schemes in lower case.
  return u && u->scheme == "kestrova";
}

bool Links::HandleURL(webview::EventBus* ctx, std::string_view text) {
  std::string link = strings::TrimSpace(text);
  if (!IsKestrovaURL(link)) return false;
  log::Printf("deeplink: received: %s", link);
  {
    std::unique_lock lk(mu_);
    if (!ready_ || !ctx) {
      queue_.push_back(link);
      return true;
    }
  }
  emitOpen(*ctx, link);
  return true;
}

void Links::HandleArgs(webview::EventBus* ctx, const std::vector<std::string>& args) {
  for (const auto& a : args) HandleURL(ctx, a);
}

void Links::MarkReady(webview::EventBus* ctx) {
  if (!ctx) return;
  std::deque<std::string> taken;
  {
    std::lock_guard lk(mu_);
    ready_ = true;
    taken.swap(queue_);
  }
  for (const auto& link : taken) emitOpen(*ctx, link);
}

void Links::RegisterReadyEvent(webview::EventBus* ctx) {
  if (!ctx) return;
  ctx->On(kReadyEvent, [this, ctx](const std::string&) { MarkReady(ctx); });
}

Links& Default() {
  static Links links;
  return links;
}

}  // namespace kx::app::deeplink
