/*
 * Asks the update server for a download slot and holds it for the length of a download.
 * waitDownloadSlot repeats requestDownloadSlot until the slot is granted or no coordinator
 * answers; a busy answer waits on the WakeQueue, which a Post from another thread can cut short. A
 * grant starts a heartbeat thread, and the returned SlotRelease ends it and then tells the server.
 * Both use env and slots by reference, so these must outlive the release.
 */
#include "update_slots.h"

#include <algorithm>
#include <array>
#include <thread>

#include "core/goformat.h"
#include "core/log.h"
#include "core/strings.h"
#include "platform/http/client.h"

namespace kx::launcher {

namespace {

constexpr std::int64_t kSlotReplyLimit = 65536;

Result<http::Response> postSlotJSON(const Context& ctx, const UpdateEnv& env, std::string_view path,
                                    std::string body) {
  http::Client client;
  client.transport = env.transport;
  http::Request req(ctx, "POST", slotEndpoint(env, path));
  req.header.Set("Content-Type", "application/json");
  req.body = std::move(body);
  req.max_body = kSlotReplyLimit;
  req.truncate_body = true;
  return client.Do(req);
}

// The renewal of a granted slot; ends with the release or when dropped.
struct heartbeat {
  std::thread th;
  CancelFunc stop;
  // Runs from the release and again from the destructor; joinable() makes the second run skip the
  // join.
  void end() {
    stop();
    if (th.joinable()) th.join();
  }
  ~heartbeat() { end(); }
};

}  // namespace

bool WakeQueue::Post() {
  std::lock_guard lk(mu_);
  if (token_) return false;
  token_ = true;
  if (waiter_) (*waiter_)();
  return true;
}

bool WakeQueue::TryTake() {
  std::lock_guard lk(mu_);
  return std::exchange(token_, false);
}

Result<bool> WakeQueue::Wait(const Context& ctx, const Clock& clock, Duration d) {
  auto [waitCtx, cancel] = WithCancel(ctx);
  {
    // The token check and the registration share one lock: an earlier Post is seen as a token, and
    // a later one finds waiter_ and cancels the sleep, so no wake-up is lost. waiter_ has room for
    // one, so only one thread may wait at a time.
    std::lock_guard lk(mu_);
    if (std::exchange(token_, false)) return true;
    waiter_ = cancel;
  }
  (void)clock.Sleep(waitCtx, d);
  {
    std::lock_guard lk(mu_);
    waiter_.reset();
    // The token is looked at before ctx, so a wake-up that came together with a cancellation still
    // returns true.
    if (std::exchange(token_, false)) return true;
  }
  KX_CHECK(ctx.Check());
  return false;
}

std::string newSlotClientID(const UpdateEnv& env) {
  std::array<std::uint8_t, 16> b{};
  if (!env.RandomBytes(b)) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(env.Time().Now().time_since_epoch());
    return Sprintf("fallback-%d", static_cast<std::int64_t>(ns.count()));
  }
  std::string out;
  out.reserve(32);
  // Two digits a byte, zero-padded: 10 becomes "0a", which keeps the length at 32.
  for (auto c : b) out += Sprintf("%02x", static_cast<unsigned>(c));
  return out;
}

DownloadSlots& processDownloadSlots() {
  static DownloadSlots slots{.clientID = newSlotClientID(DefaultUpdateEnv())};
  return slots;
}

std::string slotEndpoint(const UpdateEnv& env, std::string_view path) {
  return std::string(strings::TrimRight(env.APIBase(), "/")) + std::string(path);
}

slotOutcome requestDownloadSlot(const Context& ctx, const UpdateEnv& env, const DownloadSlots& slots,
                                std::string_view version) {
  auto resp = postSlotJSON(ctx, env, "/updates/download-slot",
                           json::Marshal(downloadSlotRequest{slots.clientID, std::string(version)}));
  // A transport failure, a status outside 200 to 299 and a body that does not decode all give
  // NoCoordinator, the default kind.
  if (!resp || resp->status_code < 200 || resp->status_code > 299) return {};
  downloadSlotResponse r;
  if (!json::Unmarshal(resp->body, r)) return {};
  if (r.granted) return {.kind = slotOutcome::Granted};
  // With a slotRetryMax of 60 s, a reply of 300 waits 60 s. Zero or a negative value takes
  // slotRetryDefault, under the same cap.
  Duration wait = std::chrono::seconds(r.retryAfterSeconds);
  if (r.retryAfterSeconds <= 0) wait = env.timings.slotRetryDefault;
  return {.kind = slotOutcome::Busy, .wait = std::min(wait, env.timings.slotRetryMax)};
}

void releaseDownloadSlot(const UpdateEnv& env, const DownloadSlots& slots) {
  ScopedContext ctx(Context::Background(), env.timings.slotReleaseTimeout);
  (void)postSlotJSON(ctx, env, "/updates/download-slot/release", json::Marshal(downloadSlotRelease{slots.clientID}));
}

Result<SlotRelease> waitDownloadSlot(const Context& ctx, const UpdateEnv& env, DownloadSlots& slots,
                                     std::string_view version) {
  for (;;) {
    const slotOutcome got = requestDownloadSlot(ctx, env, slots, version);
    if (got.kind == slotOutcome::NoCoordinator) {
      // A cancelled request also comes back as NoCoordinator; this check reports the cancellation
      // instead of letting the download go on.
      KX_CHECK(ctx.Check());
      log::Printf("launcher update slot: координатор недоступен/старый — качаем без слота");
      return SlotRelease([] {});
    }
    if (got.kind == slotOutcome::Granted) {
      // The heartbeat keeps the slot while the download runs; the release
      // stops it, then gives the slot back, once.
      auto [hbCtx, stop] = WithCancel(ctx);
      auto beat = std::make_shared<heartbeat>();
      beat->stop = stop;
      // The thread gets its own copy of version, since the caller's view may end before the
      // download does. Renewal answers are ignored, so a failed one does not stop the download.
      beat->th = std::thread([&env, &slots, hbCtx, v = std::string(version)] {
        while (env.Time().Sleep(hbCtx, env.timings.slotHeartbeat)) (void)requestDownloadSlot(hbCtx, env, slots, v);
      });
      auto once = std::make_shared<std::once_flag>();
      return SlotRelease([once, beat, &env, &slots] {
        std::call_once(*once, [&] {
          // The thread is joined first: a renewal sent after the release could ask for the slot
          // again.
          beat->end();
          releaseDownloadSlot(env, slots);
        });
      });
    }
    // The random part spreads out launchers that were told the same wait.
    const Duration wait = got.wait + env.Uniform<std::chrono::seconds>(env.timings.slotJitterMax);
    log::Printf("launcher update slot: занято, повтор через %s", FormatDuration(wait));
    auto woke = slots.wake.Wait(ctx, env.Time(), wait);
    if (!woke) return Fail(woke.error());
    if (*woke) log::Printf("launcher update slot: сервер позвал по WS — пробуем сразу");
  }
}

}  // namespace kx::launcher
