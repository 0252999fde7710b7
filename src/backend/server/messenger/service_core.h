#pragma once
// The state behind a messenger Service, shared by the files that make up
// the service (hooks, outbox, catch-up, attachments). The hooks of the
// shared API WebSocket and of the connectivity monitor hold it for the
// rest of the process, so nothing here may point into the Service.
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/server/messenger/cache.h"
#include "backend/server/messenger/outbox_item.h"
#include "backend/server/messenger/service.h"
#include "core/task.h"
#include "platform/kv/kv.h"

namespace kx::server::messenger {

// Where an attachment is on disk and where its type is known: the account
// cache records it, the older cache keeps it in a file beside the bytes.
struct CachedMedia {
  std::string path;
  std::string mime;
  bool inCache = false;
  std::string mimeFile;
};

struct Service::Core {
  explicit Core(ServiceOptions o) : opts(std::move(o)) {}

  ServiceOptions opts;
  velkapi::friends::sharedWSManager& ws() const;
  kx::connectivity::Monitor& monitor() const;
  const Clock& clock() const { return opts.clock ? *opts.clock : SystemClock(); }
  Cache* cache() const { return opts.cache.get(); }
  // The account the session names now, asked of the server while unknown;
  // 0 when there is none or it cannot be learned.
  std::uint64_t uid() const;
  // The same without asking anyone: 0 while unknown.
  std::uint64_t knownUID() const;
  // Bumped at every sign-in, sign-out and change of account, so work begun
  // for one account stops before it reaches the next.
  std::atomic<std::uint64_t> accountGen{0};
  void accountChanged();

  mutable std::mutex mu;
  std::optional<Context> ctx;  // empty until Startup
  WindowEmitFn emitFn;
  bool started = false;
  bool wsReady = false;
  // Kept, never called: the subscription lasts as long as the process.
  std::function<void()> unsubWS;
  // Removes the account watcher; called when the Service goes.
  std::function<void()> unwatchAccount;
  std::string mediaDir;
  // The outbox file, open from its first use until ClearLocal.
  std::unique_ptr<kv::Store> db;
  bool flushing = false;
  // Live frames move the catch-up cursor only between a catch-up that
  // ended well and the next disconnection.
  bool cursorLive = false;
  // The last order value given to an outbox item of this process.
  std::int64_t lastOrder = 0;
  // One download into the media caches at a time.
  std::mutex mediaMu;
  // Sends and flushes on different threads each list the outbox and emit
  // it: listed and emitted in one step, the page's last event is the
  // newest list, never an older one that overtook it.
  std::mutex outboxEventMu;
  // A handler of the event may itself send or flush, which emits again on
  // the thread that holds outboxEventMu: that emit is left to the one
  // under way, which lists again once its handlers are done.
  bool outboxAgain = false;

  bool hasWindow() const;
  void emit(const std::string& event, std::string payload);
  void background(const std::function<void()>& step);

  void onConnect();
  void onDisconnect();
  void onEvent(const velkapi::friends::WSMessage& m);
  void onConnectivity(const kx::connectivity::Status& st);

  // ---- outbox
  Result<kv::Store*> openDB();
  Status putOutbox(const OutboxItem& item);
  Status deleteOutbox(const std::string& key);
  std::optional<OutboxItem> getOutbox(const std::string& key);
  // The items of account uid and those without an owner, in sending
  // order; nullopt when the file cannot be opened.
  std::optional<std::vector<OutboxItem>> listOutbox(std::uint64_t uid);
  void emitOutbox();
  std::int64_t nextOrder();
  void flushOutbox();

  // ---- catch-up
  void absorbLiveEvent(const std::string& type, const json::Raw& data);
  bool isCursorLive() const;
  void markCursorLive();

  // ---- attachments
  // Uploads under way, by what they upload (a path, a data URI, a link),
  // for CancelUpload to stop. The key views the call's own argument, which
  // lives until the entry is gone.
  std::mutex uploadsMu;
  std::multimap<std::string_view, CancelFunc> uploads;
  // Runs fn with a context of the given time-out that CancelUpload(source)
  // ends too.
  template <class Fn>
  auto cancellableUpload(const std::string& source, Duration timeout, Fn&& fn) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
    std::multimap<std::string_view, CancelFunc>::iterator it;
    {
      std::lock_guard lock(uploadsMu);
      it = uploads.emplace(source, cancel);
    }
    auto out = fn(ctx);
    {
      std::lock_guard lock(uploadsMu);
      uploads.erase(it);
    }
    cancel();
    return out;
  }
  Result<CachedMedia> ensureCached(std::uint64_t id, bool preview);
  std::string currentMediaDir() const;

  // Last: its tasks end before the rest of the state goes.
  TaskGroup tasks;
};

}  // namespace kx::server::messenger
