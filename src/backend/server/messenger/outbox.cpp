// The outbox: every message is written before it is sent, a send that the
// network fails stays queued for the next flush, one the server refuses is
// kept as failed for the page to retry or drop.
#include <algorithm>
#include <array>
#include <filesystem>

#include "backend/addons/deviceid/deviceid.h"
#include "backend/server/messenger/service_core.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/strings.h"

namespace kx::server::messenger {

namespace {

constexpr std::int64_t kMaxAttempts = 30;
constexpr std::string_view kOutboxFile = "messenger.db";
constexpr Duration kOutboxLockWait = std::chrono::seconds(2);

struct OutboxEvent {
  std::optional<std::vector<OutboxItem>> pending;
  static constexpr auto json_fields() { return json::fields(json::field("pending", &OutboxEvent::pending)); }
};

struct SentData {
  std::string client_message_id;
  std::optional<api::Message> message;
  static constexpr auto json_fields() {
    return json::fields(json::field("client_message_id", &SentData::client_message_id),
                        json::field("message", &SentData::message));
  }
};

struct SentEvent {
  std::string type = "msg_outbox_sent";
  SentData data;
  static constexpr auto json_fields() {
    return json::fields(json::field("type", &SentEvent::type), json::field("data", &SentEvent::data));
  }
};

// The page's answers keep the key order of a JSON object built from a map.
struct SentAnswer {
  bool created = false;
  std::optional<api::Message> message;
  bool queued = false;
  static constexpr auto json_fields() {
    return json::fields(json::field("created", &SentAnswer::created), json::field("message", &SentAnswer::message),
                        json::field("queued", &SentAnswer::queued));
  }
};

struct QueuedAnswer {
  OutboxItem outbox;
  bool queued = true;
  static constexpr auto json_fields() {
    return json::fields(json::field("outbox", &QueuedAnswer::outbox), json::field("queued", &QueuedAnswer::queued));
  }
};

Result<api::MessageResp> sendItem(const Context& parent, Duration limit, const OutboxItem& it) {
  ScopedContext ctx(parent, limit);
  return api::SendMessage(ctx.ctx(), it.ConversationID, it.ClientMessageID, it.Kind, it.Body, it.Payload,
                          it.ReplyToID);
}

bool mine(const OutboxItem& it, std::uint64_t uid) { return it.OwnerID == 0 || it.OwnerID == uid; }

}  // namespace

bool isNetworkError(const Error* err) {
  if (!err) return false;
  const std::string text = strings::ToLower(err->message());
  if (strings::Contains(text, "velkapi error:")) return false;
  static constexpr std::array<std::string_view, 11> markers = {
      "timeout",     "dial tcp", "no such host", "connection refused", "connection reset", "network is unreachable",
      "eof",         "http 502", "http 503",     "http 504",           "context deadline"};
  return std::any_of(markers.begin(), markers.end(), [&](std::string_view m) { return strings::Contains(text, m); });
}

// ---------------------------------------------------------------- the file

Result<kv::Store*> Service::Core::openDB() {
  std::lock_guard lk(mu);
  if (db) return db.get();
  const std::string data = KX_TRY(opts.dataDir());
  const std::string dir = JoinPath({data, "cache"});
  KX_CHECK(MkdirAll(dir, 0755));
  auto opened = KX_TRY(kv::Store::Open(JoinPath({dir, std::string(kOutboxFile)}),
                                       {.mode = 0600, .lockWait = kOutboxLockWait}));
  auto made = opened->Update([](kv::Tx& tx) -> Status {
    KX_TRY(tx.CreateBucketIfNotExists(kBucketOutbox));
    return Ok();
  });
  if (!made) {
    (void)opened->Close();
    return Fail(std::move(made).error());
  }
  db = std::move(opened);
  return db.get();
}

Status Service::Core::putOutbox(const OutboxItem& item) {
  kv::Store* s = KX_TRY(openDB());
  return s->Update([&](kv::Tx& tx) -> Status {
    auto b = KX_TRY(tx.GetBucket(kBucketOutbox));
    return b.Put(item.ClientMessageID, json::Marshal(item));
  });
}

Status Service::Core::deleteOutbox(const std::string& key) {
  kv::Store* s = KX_TRY(openDB());
  return s->Update([&](kv::Tx& tx) -> Status {
    auto b = KX_TRY(tx.GetBucket(kBucketOutbox));
    return b.Delete(key);
  });
}

std::optional<OutboxItem> Service::Core::getOutbox(const std::string& key) {
  auto s = openDB();
  if (!s) return std::nullopt;
  std::optional<OutboxItem> out;
  (void)(*s)->View([&](kv::Tx& tx) -> Status {
    auto b = KX_TRY(tx.GetBucket(kBucketOutbox));
    auto v = KX_TRY(b.Get(key));
    OutboxItem it;
    if (v && json::Unmarshal(*v, it)) out = std::move(it);
    return Ok();
  });
  return out;
}

std::optional<std::vector<OutboxItem>> Service::Core::listOutbox(std::uint64_t owner) {
  auto s = openDB();
  if (!s) return std::nullopt;
  std::vector<OutboxItem> items;
  (void)(*s)->View([&](kv::Tx& tx) -> Status {
    auto b = KX_TRY(tx.GetBucket(kBucketOutbox));
    return b.ForEach([&](std::string_view, std::string_view value) -> Status {
      OutboxItem it;
      if (json::Unmarshal(value, it) && mine(it, owner)) items.push_back(std::move(it));
      return Ok();
    });
  });
  // Key order first, then the order of writing: two messages typed within
  // one second must reach the server as they were typed.
  std::stable_sort(items.begin(), items.end(), [](const OutboxItem& a, const OutboxItem& b) {
    return std::pair(a.CreatedAt, a.Order) < std::pair(b.CreatedAt, b.Order);
  });
  return items;
}

void Service::Core::emitOutbox() {
  if (!hasWindow()) return;
  thread_local const Core* emitting = nullptr;
  if (emitting == this) {
    outboxAgain = true;
    return;
  }
  std::lock_guard lk(outboxEventMu);
  struct Mark {
    explicit Mark(const Core* c) { emitting = c; }
    ~Mark() { emitting = nullptr; }
  } mark{this};
  do {
    outboxAgain = false;
    emit("messenger:outbox", json::Marshal(OutboxEvent{listOutbox(uid())}));
  } while (outboxAgain);
}

std::int64_t Service::Core::nextOrder() {
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(clock().Now().time_since_epoch()).count();
  std::lock_guard lk(mu);
  lastOrder = std::max<std::int64_t>(lastOrder + 1, now);
  return lastOrder;
}

void Service::Core::flushOutbox() {
  {
    std::lock_guard lk(mu);
    if (flushing) return;
    flushing = true;
  }
  {
    struct Clear {
      Core* c;
      ~Clear() {
        std::lock_guard lk(c->mu);
        c->flushing = false;
      }
    } clear{this};

    // Only the account the session names now, and only while it does: a
    // sign-in to another account during the walk ends it before the next
    // send would go out under the new account's token.
    const std::uint64_t gen = accountGen.load();
    const std::uint64_t owner = uid();
    auto items = owner == 0 ? std::vector<OutboxItem>{} : listOutbox(owner).value_or(std::vector<OutboxItem>{});
    for (auto& it : items) {
      if (it.Status == "failed" || it.Attempts >= kMaxAttempts) continue;
      if (accountGen.load() != gen || uid() != owner) break;
      // An item from before owners were kept is this account's from now on.
      if (it.OwnerID == 0) it.OwnerID = owner;
      auto sent = sendItem(Context::Background(), opts.timings.send, it);
      if (sent) {
        (void)deleteOutbox(it.ClientMessageID);
        emit("messenger:event", json::Marshal(SentEvent{.data = {it.ClientMessageID, sent->message}}));
        continue;
      }
      const bool network = isNetworkError(&sent.error());
      it.Attempts++;
      it.LastError = api::FriendlyError(sent.error());
      if (!network || it.Attempts >= kMaxAttempts) it.Status = "failed";
      (void)putOutbox(it);
      if (network) break;
    }
  }
  // The event ends the flush for the page: a flush or retry it asks for on
  // seeing it must not find this one still marked as running and be dropped.
  emitOutbox();
}

// ---------------------------------------------------------------- page operations

Result<json::Raw> Service::SendMessage(std::uint64_t conversationID, std::string clientMessageID, std::int64_t kind,
                                       std::string body, std::string payload, std::uint64_t replyToID) {
  Core& c = *core_;
  OutboxItem it;
  it.ClientMessageID = strings::TrimSpace(clientMessageID).empty() ? deviceid::NewUUID() : clientMessageID;
  if (!strings::TrimSpace(payload).empty()) {
    if (!json::Valid(payload)) return Fail("payload не JSON");
    it.Payload.bytes = payload;
  }
  it.ConversationID = conversationID;
  it.Kind = kind;
  it.Body = std::move(body);
  it.ReplyToID = replyToID;
  it.CreatedAt = std::chrono::duration_cast<std::chrono::seconds>(c.clock().Now().time_since_epoch()).count();
  it.Status = "pending";
  // The id as known now: asking the server first would hold the answer
  // back by a request that, offline, only fails.
  const std::uint64_t gen = c.accountGen.load();
  it.OwnerID = c.knownUID();
  it.Order = c.nextOrder();
  const bool written = static_cast<bool>(c.putOutbox(it));

  auto sent = sendItem(Context::Background(), c.opts.timings.send, it);
  if (sent) {
    (void)c.deleteOutbox(it.ClientMessageID);
    c.emitOutbox();
    return json::Raw{json::Marshal(SentAnswer{sent->created, sent->message, false})};
  }
  const std::string text = api::FriendlyError(sent.error());
  it.LastError = text;
  if (isNetworkError(&sent.error())) {
    it.Attempts = 1;
    const bool rewritten = static_cast<bool>(c.putOutbox(it));
    if (it.OwnerID == 0 && rewritten) {
      // The owner is learned later, for the account that sent it.
      c.background([core = &c, id = it.ClientMessageID, gen] {
        const std::uint64_t owner = core->uid();
        if (owner == 0 || core->accountGen.load() != gen) return;
        if (auto item = core->getOutbox(id); item && item->OwnerID == 0) {
          item->OwnerID = owner;
          (void)core->putOutbox(*item);
        }
      });
    }
    c.emitOutbox();
    // Nothing will ever send an item that is not in the file; one that got
    // there on the second write is queued, and a retype would send it twice.
    if (!written && !rewritten) return Fail(text);
    return json::Raw{json::Marshal(QueuedAnswer{it})};
  }
  it.Status = "failed";
  (void)c.putOutbox(it);
  c.emitOutbox();
  return Fail(text);
}

void Service::FlushOutbox() { core_->flushOutbox(); }

std::optional<std::vector<OutboxItem>> Service::Outbox() { return core_->listOutbox(core_->uid()); }

void Service::RetryOutbox(std::string clientMessageID) {
  Core& c = *core_;
  for (auto& it : c.listOutbox(c.uid()).value_or(std::vector<OutboxItem>{})) {
    if (!clientMessageID.empty() && it.ClientMessageID != clientMessageID) continue;
    it.Status = "pending";
    it.Attempts = 0;
    (void)c.putOutbox(it);
  }
  c.background(c.opts.steps.flushOutbox);
}

void Service::DropOutbox(std::string clientMessageID) {
  Core& c = *core_;
  if (auto it = c.getOutbox(clientMessageID); it && mine(*it, c.uid())) (void)c.deleteOutbox(clientMessageID);
  c.emitOutbox();
}

void Service::ClearLocal() {
  Core& c = *core_;
  std::string mediaDir;
  {
    std::lock_guard lk(c.mu);
    if (c.db) (void)c.db->Close();
    c.db.reset();
    mediaDir = c.mediaDir;
  }
  if (auto data = c.opts.dataDir()) {
    const std::string path = JoinPath({*data, "cache", std::string(kOutboxFile)});
    ::unlink(path.c_str());
    ::unlink((path + "-lock").c_str());
  }
  if (!mediaDir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(mediaDir, ec);
    (void)MkdirAll(mediaDir, 0755);
  }
}

}  // namespace kx::server::messenger
