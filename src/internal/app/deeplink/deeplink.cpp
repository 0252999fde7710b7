/*
 * Passes links on to the page, or holds them until the page is ready. HandleURL emits a link or
 * puts it in queue_, and MarkReady sets ready_ and sends what was queued. Both change state under
 * mu_ and emit after releasing it, so a listener that calls back in cannot deadlock.
 */
#include "internal/app/deeplink/deeplink.h"

#include <algorithm>

#include "core/log.h"
#include "core/strings.h"
#include "platform/http/url.h"

namespace kx::app::deeplink {

namespace {

void emitOpen(webview::EventBus& bus, const Event& link) { bus.Emit(kOpenEvent, json::Marshal(link)); }

}  // namespace

bool IsKestrovaURL(std::string_view text) {
  auto u = http::ParseURL(strings::TrimSpace(text));
  // The parser keeps schemes in lower case.
  return u && u->scheme == "kestrova";
}

bool Links::HandleURL(webview::EventBus* ctx, std::string_view text, bool asked) {
  Event link{strings::TrimSpace(text), asked};
  if (!IsKestrovaURL(link.url)) return false;
  log::Printf("deeplink: received: %s%s", link.url, asked ? " (from a card)" : "");
  {
    std::unique_lock lk(mu_);
    // A link that comes without a bus waits too, even once the page is ready, until the next
    // MarkReady.
    if (!ready_ || !ctx) {
      queue_.push_back(std::move(link));
      return true;
    }
  }
  emitOpen(*ctx, link);
  return true;
}

// One flag, with one dash or two, marks every link in args wherever it stands; HandleURL then
// turns the flag itself away as no link.
void Links::HandleArgs(webview::EventBus* ctx, const std::vector<std::string>& args) {
  // Only the flag's own spelling counts, never a link that holds its text.
  const bool asked = std::any_of(args.begin(), args.end(), [](const std::string& a) {
    const std::string_view t = strings::TrimSpaceView(a);
    return t == kFromCardFlag || t == kFromCardFlag.substr(1);
  });
  for (const auto& a : args) HandleURL(ctx, a, asked);
}

void Links::MarkReady(webview::EventBus* ctx) {
  if (!ctx) return;
  std::deque<Event> taken;
  {
    std::lock_guard lk(mu_);
    ready_ = true;
    taken.swap(queue_);
  }
  for (const auto& link : taken) emitOpen(*ctx, link);
}

void Links::RegisterReadyEvent(webview::EventBus* ctx) {
  if (!ctx) return;
  // The listener keeps bare pointers, so this object and the bus must outlive the subscription.
  ctx->On(kReadyEvent, [this, ctx](const std::string&) { MarkReady(ctx); });
}

Links& Default() {
  static Links links;
  return links;
}

}  // namespace kx::app::deeplink
