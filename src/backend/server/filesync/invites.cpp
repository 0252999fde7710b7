// Transfer-session invites on the receiver: the host's "session_requested"
// frame and the receive that waits for it meet here, in whichever order
// they come.
#include "backend/server/filesync/log.h"
#include "backend/server/filesync/transfer.h"
#include "core/goformat.h"
#include "core/strings.h"

namespace kx::server::filesync {

using strings::TrimSpace;

// Store and wait both build their key here, so trimming the build id in one place lets the two
// sides meet: user 7 with " ab " gives "7|ab". Letter case is kept, so "AB" and "ab" are different
// keys.
std::string filesSessionWaitKey(std::int64_t userID, std::string_view buildUUID) {
  return Sprintf("%d|%s", userID, TrimSpace(buildUUID));
}

namespace {

// A session without a files part yields an empty build id, so its invite is keyed as "7|" and
// meets a wait made with a blank id.
std::string inviteBuild(const filesSessionInvite& inv) {
  return inv.Session.files ? inv.Session.files->build_uuid : std::string();
}

}  // namespace

// Hands the invite to a registered wait, or caches it under the same key for a wait that comes
// later.
void filesSessionInvites::store(filesSessionInvite inv) {
  const std::string key = filesSessionWaitKey(inv.FromUserID, inviteBuild(inv));
  // mu_ stays held while the slot's own mutex is taken below. wait never holds both at once, so
  // the two locks cannot deadlock.
  std::lock_guard lk(mu_);
  if (auto w = wait_.find(key); w != wait_.end()) {
    syncLogf("session invite delivered immediately: key=%q sessionId=%q", key, inv.Session.session_id);
    const auto s = w->second;
    std::lock_guard sl(s->mu);
    // One slot: a second invite for the same wait is dropped.
    if (!s->inv) s->inv = std::move(inv);
    s->cv.notify_all();
    return;
  }
  syncLogf("session invite cached: key=%q sessionId=%q", key, inv.Session.session_id);
  // A newer invite with the same key replaces the cached one, so a late wait gets the latest
  // session.
  cache_[key] = std::move(inv);
}

// Looks in the cache first, then registers a slot and blocks on it for up to limit. A timeout
// comes back as a failed Result.
Result<filesSessionInvite> filesSessionInvites::wait(std::int64_t userID, std::string_view buildUUID,
                                                     Duration limit) {
  const std::string key = filesSessionWaitKey(userID, buildUUID);
  syncLogf("session invite wait: key=%q timeout=%v", key, limit);
  auto s = std::make_shared<slot>();
  {
    // The cache lookup and the slot's registration share one hold of mu_. With a gap between them,
    // store could cache an invite that this wait had just failed to find.
    std::lock_guard lk(mu_);
    if (auto c = cache_.find(key); c != cache_.end()) {
      filesSessionInvite inv = std::move(c->second);
      // A cached invite serves one wait; a repeated wait for the same build needs a new frame.
      cache_.erase(c);
      syncLogf("session invite cache hit: key=%q sessionId=%q", key, inv.Session.session_id);
      return inv;
    }
    // A second wait on the same key takes over the entry, and later invites go to the newer slot.
    wait_[key] = s;
  }
  std::optional<filesSessionInvite> got;
  {
    std::unique_lock sl(s->mu);
    // The predicate covers spurious wakeups, and also an invite stored before this line is
    // reached, when the notify has already passed.
    s->cv.wait_for(sl, limit, [&] { return s->inv.has_value(); });
    got = std::move(s->inv);
  }
  {
    std::lock_guard lk(mu_);
    // The entry is removed if it still holds this slot. Without the comparison, a wait that ends
    // would unregister a newer one with the same key.
    if (auto w = wait_.find(key); w != wait_.end() && w->second == s) wait_.erase(w);
  }
  if (!got) {
    syncLogf("session invite wait timed out: key=%q", key);
    return Fail("session_requested timeout");
  }
  syncLogf("session invite received: key=%q sessionId=%q", key, got->Session.session_id);
  return std::move(*got);
}

size_t filesSessionInvites::cached() const {
  std::lock_guard lk(mu_);
  return cache_.size();
}

size_t filesSessionInvites::waiting() const {
  std::lock_guard lk(mu_);
  return wait_.size();
}

namespace {

// One shape for the four session frames: "session_requested" uses from_user_id, "session_joined"
// uses peer_user_id, and a field the frame leaves out stays at its default.
struct sessionFrameData {
  std::int64_t from_user_id = 0;
  std::int64_t peer_user_id = 0;
  velkapi::sessions::Session session;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using D = sessionFrameData;
    return fields(field("from_user_id", &D::from_user_id), field("peer_user_id", &D::peer_user_id),
                  field("session", &D::session));
  }
};

// Goes through JSON text so the typed session can be nested as a value in an event payload.
json::Value sessionValue(const velkapi::sessions::Session& s) { return json::Value::parse(json::Marshal(s)); }

}  // namespace

// False means the type does not belong here and the caller may offer it elsewhere. A known type
// returns true even when its data could not be decoded.
bool handleSessionWSMessage(filesSessionInvites& invites,
                            const std::function<void(std::string_view, json::Value)>& event, std::string_view type,
                            std::string_view data) {
  if (type != "session_requested" && type != "session_joined" && type != "session_state_updated" &&
      type != "session_cancelled")
    return false;
  sessionFrameData d;
  // Empty text is not valid JSON, so a frame without data is decoded as null.
  const Status decoded = json::Unmarshal(data.empty() ? std::string_view("null") : data, d);
  const auto& s = d.session;
  if (type == "session_requested") {
    if (!decoded) {
      syncLogf("session_requested decode failed: %v", decoded.error());
      return true;
    }
    syncLogf("session_requested: sessionId=%q fromUserId=%d kind=%q transport=%q buildUuid=%q order=%v",
             s.session_id, d.from_user_id, s.kind, s.transport, s.files ? s.files->build_uuid : "",
             strings::Join(s.preferred_order, ","));
    // Stored before the page is told, so a receive started in answer to the event already finds
    // the invite. The session is copied because the event still needs it.
    invites.store({d.from_user_id, s});
    if (event) event("filesync:session:requested", json::Value{{"fromUserId", d.from_user_id}, {"session", sessionValue(s)}});
    return true;
  }
  // The other frames only inform the page: what could not be read stays
  // empty.
  if (type == "session_joined") {
    syncLogf("session_joined: sessionId=%q peerUserId=%d", s.session_id, d.peer_user_id);
    if (event) event("filesync:session:joined", json::Value{{"peerUserId", d.peer_user_id}, {"session", sessionValue(s)}});
  } else if (type == "session_state_updated") {
    syncLogf("session_state_updated: sessionId=%q status=%q transport=%q", s.session_id, s.status, s.transport);
    if (event) event("filesync:session:state", json::Value{{"session", sessionValue(s)}});
  } else {
    syncLogf("session_cancelled: sessionId=%q status=%q", s.session_id, s.status);
    if (event) event("filesync:session:cancelled", json::Value{{"session", sessionValue(s)}});
  }
  return true;
}

}  // namespace kx::server::filesync
