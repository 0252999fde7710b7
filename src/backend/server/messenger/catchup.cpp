// Catch-up: the server's update log read after the account store's cursor,
// applied to the store and handed to the page; live frames go through the
// same routine.
#include "backend/server/messenger/catchup.h"

#include "backend/server/messenger/service_core.h"

namespace kx::server::messenger {

namespace {

// Caps one CatchUp at 20 pages of 200 updates, so 4000 updates at most are asked for in a call.
constexpr int kCatchUpPages = 20;
constexpr std::int64_t kCatchUpPageSize = 200;

// The change sits under "payload" inside an update's data. It stays raw here because its shape
// depends on the update's type, which applyUpdate looks at before decoding it a second time.
struct PayloadOf {
  json::Raw payload;
  static constexpr auto json_fields() { return json::fields(json::field("payload", &PayloadOf::payload)); }
};

// Optional, so that a payload without a message can be told from an empty message and skipped.
struct MessagePayload {
  std::optional<api::Message> message;
  static constexpr auto json_fields() { return json::fields(json::field("message", &MessagePayload::message)); }
};

struct ReadPayload {
  std::uint64_t user_id = 0;
  std::int64_t seq = 0;
  std::int64_t read_at = 0;
  static constexpr auto json_fields() {
    return json::fields(json::field("user_id", &ReadPayload::user_id), json::field("seq", &ReadPayload::seq),
                        json::field("read_at", &ReadPayload::read_at));
  }
};

struct DeletedPayload {
  std::uint64_t message_id = 0;
  std::int64_t seq = 0;
  static constexpr auto json_fields() {
    return json::fields(json::field("message_id", &DeletedPayload::message_id),
                        json::field("seq", &DeletedPayload::seq));
  }
};

struct ReactionPayload {
  std::uint64_t message_id = 0;
  std::int64_t seq = 0;
  json::Raw reactions;
  static constexpr auto json_fields() {
    return json::fields(json::field("message_id", &ReactionPayload::message_id),
                        json::field("seq", &ReactionPayload::seq), json::field("reactions", &ReactionPayload::reactions));
  }
};

struct LiveData {
  std::uint64_t conversation_id = 0;
  std::uint64_t update_id = 0;
  static constexpr auto json_fields() {
    return json::fields(json::field("conversation_id", &LiveData::conversation_id),
                        json::field("update_id", &LiveData::update_id));
  }
};

}  // namespace

// Moves up to two marks: the account's own or the peer's on the conversation, and the reader's in
// the member list. Each is compared on its own, so one may move while the other is already ahead.
bool applyRead(api::Conversation& c, std::uint64_t me, std::uint64_t reader, std::int64_t seq, std::int64_t at) {
  bool changed = false;
  if (reader == me) {
    if (c.my && c.my->last_read_seq < seq) {
      c.my->last_read_seq = seq;
      c.my->last_read_at = at;
      // Only a mark that reaches the newest message clears the count: with last_seq 10, a read up
      // to 8 moves the mark and leaves unread_count as it was, a read up to 10 sets it to 0.
      if (seq >= c.last_seq) c.unread_count = 0;
      changed = true;
    }
  } else if (c.kind != kGroupConversation && c.peer_read_seq < seq) {
    // A group has no single peer, so there another reader's mark is kept in the member list alone.
    c.peer_read_seq = seq;
    c.peer_read_at = at;
    changed = true;
  }
  for (auto& m : c.members) {
    if (m.user_id == reader && m.last_read_seq < seq) {
      m.last_read_seq = seq;
      m.last_read_at = at;
      changed = true;
    }
  }
  return changed;
}

// Decodes in two steps, the envelope and then the payload by type. A type not listed here changes
// nothing.
void applyUpdate(store* st, std::uint64_t me, const api::UpdateEvent& ev) {
  if (!st || ev.data.empty()) return;
  PayloadOf outer;
  if (!json::Unmarshal(ev.data.bytes, outer) || outer.payload.empty()) return;
  const std::string& payload = outer.payload.bytes;
  if (ev.type == "msg_new" || ev.type == "msg_edited") {
    MessagePayload p;
    if (!json::Unmarshal(payload, p) || !p.message) return;
    (void)st->putMessages({*p.message});
  } else if (ev.type == "msg_read") {
    ReadPayload p;
    // A read mark below 1 covers no message.
    if (!json::Unmarshal(payload, p) || p.seq < 1) return;
    (void)st->patchConversation(ev.conversation_id, [&](api::Conversation& c) {
      return applyRead(c, me, p.user_id, p.seq, p.read_at);
    });
  } else if (ev.type == "msg_deleted") {
    DeletedPayload p;
    if (!json::Unmarshal(payload, p)) return;
    std::int64_t seq = p.seq;
    // A deletion may name only the message id; the store then looks up the seq. If that gives no
    // positive seq either, nothing is deleted.
    if (seq < 1 && p.message_id != 0) seq = st->seqByMessageID(ev.conversation_id, p.message_id);
    if (seq > 0) (void)st->deleteMessage(ev.conversation_id, seq);
  } else if (ev.type == "msg_reaction") {
    ReactionPayload p;
    if (!json::Unmarshal(payload, p)) return;
    st->patchReactionsAt(ev.conversation_id, p.seq, p.message_id, p.reactions.bytes);
  }
}

bool Service::Core::isCursorLive() const {
  std::lock_guard lk(mu);
  return cursorLive;
}

// CatchUp calls this once the stored cursor has been settled, not when a request failed or there
// is no store. From then on live frames may move the cursor.
void Service::Core::markCursorLive() {
  std::lock_guard lk(mu);
  cursorLive = true;
}

// Applies the frame to the store at once, but moves the cursor under stricter conditions. The
// frame's data has the same "payload" envelope as a log entry, so it is passed on unchanged.
void Service::Core::absorbLiveEvent(const std::string& type, const json::Raw& data) {
  if (data.empty() || !type.starts_with("msg_") || !cache()) return;
  auto st = cache()->cacheStore();
  if (!st) return;
  LiveData d;
  if (!json::Unmarshal(data.bytes, d)) return;
  api::UpdateEvent ev;
  ev.type = type;
  ev.conversation_id = d.conversation_id;
  ev.data = data;
  applyUpdate(st.get(), uid(), ev);
  // Before catch-up the cursor must stay put. With the cursor at 100 and a live frame 150, storing
  // 150 would make CatchUp start after 150 and never read 101 to 149.
  if (d.update_id == 0 || !isCursorLive()) return;
  auto [cursor, has] = st->eventID();
  // Forward only: a late frame 140 does not pull a cursor of 150 back. With no cursor stored, none
  // is written, which leaves the first-run branch of CatchUp to set it.
  if (has && cursor < d.update_id) (void)st->rememberEventID(d.update_id);
}

Result<CatchUpResult> Service::CatchUp() {
  Core& c = *core_;
  CatchUpResult res;
  std::shared_ptr<store> st = c.cache() ? c.cache()->cacheStore() : nullptr;
  if (!st) {
    res.NeedFullSync = true;
    return res;
  }
  auto [cursor, has] = st->eventID();
  // On a first run there is no position to read from, so one update is requested merely to learn
  // the log's last id. The page is told to load everything instead.
  if (!has) {
    ScopedContext ctx(Context::Background(), c.opts.timings.catchUpFirst);
    auto first = api::Updates(ctx.ctx(), 0, 1);
    res.NeedFullSync = true;
    // No error is returned and no cursor is stored, so the next call comes through this branch
    // again.
    if (!first) return res;
    (void)st->rememberEventID(first->last_id);
    res.LastID = first->last_id;
    c.markCursorLive();
    return res;
  }
  const std::uint64_t me = c.uid();
  for (int page = 0; page < kCatchUpPages; ++page) {
    ScopedContext ctx(Context::Background(), c.opts.timings.catchUpPage);
    auto r = api::Updates(ctx.ctx(), cursor, kCatchUpPageSize);
    if (!r) return Fail(Error(api::FriendlyError(r.error())));
    // The log no longer joins up with the cursor: this page's events are not applied, and the
    // cursor jumps to the log's end for the full sync to fill in.
    if (r->gap) {
      res.NeedFullSync = true;
      res.LastID = r->last_id;
      (void)st->rememberEventID(r->last_id);
      c.markCursorLive();
      return res;
    }
    for (const auto& ev : r->events.value_or(std::vector<api::UpdateEvent>{})) {
      applyUpdate(st.get(), me, ev);
      // The page gets every event, also those applyUpdate ignored, and Applied counts them too.
      res.Events.push_back(CatchUpEvent{ev.type, ev.data, ev.created_at});
      res.Applied++;
    }
    // Stored after the page's events are applied: a stop in between repeats them next time instead
    // of losing them.
    if (r->last_id > cursor) {
      (void)st->rememberEventID(r->last_id);
      cursor = r->last_id;
    }
    res.LastID = cursor;
    if (!r->has_more) break;
  }
  c.markCursorLive();
  return res;
}

std::uint64_t Service::LocalEventID() {
  auto st = core_->cache() ? core_->cache()->cacheStore() : nullptr;
  if (!st) return 0;
  return st->eventID().first;
}

}  // namespace kx::server::messenger
