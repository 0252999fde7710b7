// Catch-up against a loopback fake of the update log, the read rule on
// stored conversations, and live frames moving the cursor only between a
// catch-up and the next disconnection.
#include <gtest/gtest.h>

#include <thread>

#include "backend/addons/connectivity/monitor.h"
#include "backend/server/messenger/cache.h"
#include "backend/server/messenger/catchup.h"
#include "backend/server/messenger/fake_api.h"
#include "backend/server/messenger/service.h"
#include "backend/velkapi/friends/ws.h"
#include "backend/velkapi_core/api_fixture.h"

namespace kx::server::messenger {
namespace {

using namespace std::chrono_literals;

// Drives Service::CatchUp over loopback HTTP, with a scripted reply deciding what a request for
// updates gets. The first fixture keeps one cache store through its test, so the cursor one
// catch-up leaves is where the next begins; its script and list of requests are shared with the
// server's handler and stay under one mutex. The read rule is checked apart, on plain structs. The
// live test takes a socket fake instead and waits for page events and store writes before it looks
// at the cursor.
std::string page(const std::vector<std::uint64_t>& ids, bool hasMore, std::uint64_t last, bool gap = false) {
  std::string events = "[";
  for (auto id : ids) {
    // The opening bracket makes the size 1, so a comma goes in from the second event on.
    if (events.size() > 1) events += ",";
    // One id serves as update id, message id and seq: id 24 gives update 24 carrying message 24 at
    // seq 24, so a stored row can be traced back to its update.
    events += Sprintf(R"({"id":%d,"type":"msg_new","conversation_id":3,"data":{"payload":{"message":{"id":%d,"conversation_id":3,"seq":%d}}},"created_at":%d})",
                      id, id, id, 1000 + id);
  }
  return Sprintf(R"({"status":true,"gap":%s,"events":%s],"has_more":%s,"last_id":%d})", gap ? "true" : "false", events,
                 hasMore ? "true" : "false", last);
}

class CatchUp : public testing::APIFixture {
 protected:
  void SetUp() override {
    APIFixture::SetUp();
    StoreSession(SignedIn("L1"));
    srv.Handle("GET", "/api/msg/updates", [this](const kx::testing::HttpRequest& r, kx::testing::HttpResponseWriter& w) {
      const auto after = std::stoull(r.Query("after"));
      std::string body;
      {
        // The lock covers both the record and the script's run, so SetLog can't swap the script in
        // mid-request. A script runs with mu held and must not call SetLog or Afters, which would
        // lock it again.
        std::lock_guard lk(mu);
        afters.push_back(after);
        body = log(after, std::stoll(r.Query("limit")));
      }
      w.Header().Set("Content-Type", "application/json");
      // An empty script result plays a failing server: status 503 and no body.
      w.WriteHeader(body.empty() ? 503 : 200);
      w.Write(body);
    });
    cache = std::make_shared<Cache>(CacheOptions{
        .dataDir = [this]() -> Result<std::string> { return tmp / "data"; },
        .fetchUID = [] { return std::uint64_t{7}; },
        .ensureKey = [](const std::string&) -> Result<std::string> { return std::string(32, 'k'); },
        .settings = [] { return CacheSettings{}; }});
    // An empty string means the cache opened. Cursor() dereferences the store unchecked, so the
    // test can't go on without it.
    ASSERT_EQ(cache->EnsureCache(), "");
    ServiceOptions o;
    o.mediaDir = [this]() -> Result<std::string> { return tmp / "media"; };
    o.dataDir = [this]() -> Result<std::string> { return tmp / "data"; };
    o.ws = &ws;
    o.monitor = &monitor;
    o.cache = cache;
    s = std::make_unique<Service>(std::move(o));
  }
  void TearDown() override {
    // The service goes first, while the server it talks to and the objects it points at still
    // stand.
    s.reset();
    // The updates handler uses the members below, which go before the
    // base's server does.
    srv.Close();
    APIFixture::TearDown();
  }
  // Forgets the earlier requests too, so Afters() counts from zero for each script. It must run
  // before the first CatchUp, since an empty std::function throws when called.
  void SetLog(std::function<std::string(std::uint64_t after, std::int64_t limit)> fn) {
    std::lock_guard lk(mu);
    log = std::move(fn);
    afters.clear();
  }
  std::vector<std::uint64_t> Afters() {
    std::lock_guard lk(mu);
    return afters;
  }
  // The flag tells a stored 0 from no cursor at all, which the id alone could not.
  std::pair<std::uint64_t, bool> Cursor() { return cache->cacheStore()->eventID(); }

  std::mutex mu;
  std::function<std::string(std::uint64_t, std::int64_t)> log;
  std::vector<std::uint64_t> afters;
  // The service holds plain pointers to monitor and ws. Members are destroyed in reverse order, so
  // both stand before s.
  kx::connectivity::Monitor monitor;
  velkapi::friends::sharedWSManager ws;
  std::shared_ptr<Cache> cache;
  std::unique_ptr<Service> s;
};

TEST_F(CatchUp, TheLogAfterTheCursor) {
  // No cursor: one update asked for, the cursor set to the server's last
  // id (0 too), and a full sync asked of the page.
  SetLog([](std::uint64_t, std::int64_t limit) { return limit == 1 ? page({1}, true, 0) : ""; });
  // The script answers limit=1 alone and fails other requests with 503. Its page lists update 1,
  // yet nothing is applied, and the cursor comes from last_id 0 rather than from the event's id.
  auto first = s->CatchUp();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->NeedFullSync);
  EXPECT_EQ(first->Applied, 0);
  // No events must still reach the page as an array, not as null.
  EXPECT_EQ(json::Marshal(first->Events), "[]");
  EXPECT_EQ(Cursor(), std::pair(std::uint64_t{0}, true));

  struct Case {
    std::string name;
    std::function<std::string(std::uint64_t, std::int64_t)> log;
    std::uint64_t cursor;
    bool fullSync;
    std::uint64_t lastID;
    std::int64_t applied;
    size_t requests;
  };
  // The cases share one store and their order matters: the cursor goes 0, 0, 3, 23, 500, 500. The
  // twenty-page script never ends has_more, so the call itself stops after 20 requests, at 3 + 20
  // = 23. The gap case reads updates 24 and 25, then a page marked gap: its event 99 is dropped
  // and the cursor jumps to its last_id 500. A last_id of 4 doesn't pull the cursor back from 500.
  const std::vector<Case> cases = {
      {"no events", [](std::uint64_t after, std::int64_t) { return page({}, false, after); }, 0, false, 0, 0, 1},
      {"two pages", [](std::uint64_t after, std::int64_t) { return after == 0 ? page({1, 2}, true, 2) : page({3}, false, 3); },
       3, false, 3, 1 + 2, 2},
      {"twenty pages of has_more",
       [](std::uint64_t after, std::int64_t) { return page({after + 1}, true, after + 1); }, 23, false, 23, 20, 20},
      {"a gap on page 3",
       [](std::uint64_t after, std::int64_t) {
         return after < 25 ? page({after + 1}, true, after + 1) : page({99}, false, 500, true);
       },
       500, true, 500, 2, 3},
      {"last_id below the cursor", [](std::uint64_t, std::int64_t) { return page({}, false, 4); }, 500, false, 500, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetLog(c.log);
    auto r = s->CatchUp();
    // Fatal, since a failed case would leave the wrong cursor for those after it.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->NeedFullSync, c.fullSync);
    EXPECT_EQ(r->LastID, c.lastID);
    EXPECT_EQ(r->Applied, static_cast<std::int64_t>(r->Events.size()));
    EXPECT_EQ(Afters().size(), c.requests);
    EXPECT_EQ(s->LocalEventID(), c.cursor);
  }
  // Every update listed was stored, at its seq.
  auto stored = cache->cacheStore()->messages(3, 0, 100);
  // 3 updates from the two pages, 20 from the long run and 2 before the gap make 25. Event 99 of
  // the gap page would be a 26th.
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 25u);

  // A page that fails rejects with the short text; the cursor stays.
  SetLog([](std::uint64_t, std::int64_t) { return std::string(); });
  auto failed = s->CatchUp();
  ASSERT_FALSE(failed);
  // The query shows where an ordinary catch-up starts, the stored 500, and its page size of 200
  // against 1 for the first. Nothing follows the last colon because the reply had no body.
  EXPECT_EQ(failed.error().message(), "GET " + srv.url("/api/msg/updates") + "?after=500&limit=200 http 503: ");
  EXPECT_EQ(s->LocalEventID(), 500u);
}

TEST(MessengerReadRule, MeAPeerAndAGroupMember) {
  // A conversation of 10 messages with 4 unread: my own mark stands at 5, that of member 9 at 3.
  auto conv = [](std::int64_t kind) {
    api::Conversation c;
    c.kind = kind;
    c.last_seq = 10;
    c.unread_count = 4;
    c.my = api::MyMembership{};
    c.my->last_read_seq = 5;
    api::Member m;
    m.user_id = 9;
    m.last_read_seq = 3;
    c.members = {m};
    return c;
  };
  auto mine = conv(1);
  // The third argument is who read. Equal to the second, my own id, it moves my mark, here from 5
  // to 8.
  EXPECT_TRUE(applyRead(mine, 7, 7, 8, 100));
  EXPECT_EQ(mine.my->last_read_seq, 8);
  EXPECT_EQ(mine.unread_count, 4) << "below last_seq only the mark moves";
  // Seq 10 is last_seq, so nothing is left unread and the counter drops to 0.
  EXPECT_TRUE(applyRead(mine, 7, 7, 10, 101));
  EXPECT_EQ(mine.unread_count, 0);
  EXPECT_FALSE(applyRead(mine, 7, 7, 9, 102)) << "marks only move forward";

  auto direct = conv(1);
  // User 9 is not me, so in a direct conversation the read lands twice: in the peer fields and in
  // the member's own row, which goes from 3 to 6.
  EXPECT_TRUE(applyRead(direct, 7, 9, 6, 200));
  EXPECT_EQ(direct.peer_read_seq, 6);
  EXPECT_EQ(direct.peer_read_at, 200);
  EXPECT_EQ(direct.members[0].last_read_seq, 6);

  auto group = conv(kGroupConversation);
  EXPECT_TRUE(applyRead(group, 7, 9, 6, 300));
  EXPECT_EQ(group.peer_read_seq, 0) << "a group's peer fields stay";
  EXPECT_EQ(group.members[0].last_read_seq, 6);
  EXPECT_EQ(group.members[0].last_read_at, 300);
}

// Live frames through the realtime socket of the fake.
class CatchUpLive : public testing::APIFixture {
 protected:
  // The reply is the same for any cursor and has no events, so a catch-up here only moves the
  // cursor to 10.
  testing::MessengerFake fake{"L1", {{"/api/msg/updates", R"({"status":true,"gap":false,"has_more":false,"last_id":10})"}}};
};

TEST_F(CatchUpLive, LiveFramesMoveTheCursorOnlyBetweenACatchUpAndADisconnection) {
  SelectEndpoint(fake.url());
  StoreSession(SignedIn("L1"));
  // Monitor, ws and events are declared before the service, which uses them until it is destroyed.
  kx::connectivity::Monitor monitor;
  velkapi::friends::sharedWSManager ws;
  testing::PageEvents events;
  auto cache = std::make_shared<Cache>(CacheOptions{
      .dataDir = [this]() -> Result<std::string> { return tmp / "data"; },
      .fetchUID = [] { return std::uint64_t{7}; },
      .ensureKey = [](const std::string&) -> Result<std::string> { return std::string(32, 'k'); },
      .settings = [] { return CacheSettings{}; }});
  ServiceOptions o;
  o.mediaDir = [this]() -> Result<std::string> { return tmp / "media"; };
  o.dataDir = [this]() -> Result<std::string> { return tmp / "data"; };
  o.ws = &ws;
  o.monitor = &monitor;
  o.cache = cache;
  o.emit = events.Emitter();
  auto s = std::make_unique<Service>(std::move(o));
  s->Startup(Context::Background());
  // A frame pushed before the socket is up would reach no connection.
  ASSERT_TRUE(events.WaitCount("messenger:ready", 1));
  ASSERT_NE(cache->cacheStore(), nullptr);
  // With a cursor already stored, the catch-up below is an ordinary one, not the first that asks
  // for a full sync.
  ASSERT_TRUE(cache->cacheStore()->rememberEventID(5));

  auto frame = [&](std::uint64_t updateID, std::uint64_t msgID) {
    // Counted before the push, so the wait below is for this frame's event and not an earlier one.
    const size_t seen = events.Count("messenger:event");
    ASSERT_EQ(fake.Push(Sprintf(R"({"type":"msg_new","data":{"conversation_id":3,"update_id":%d,"payload":{"message":{"id":%d,"conversation_id":3,"seq":%d}}},"ts":1})",
                                updateID, msgID, msgID)),
              1);
    ASSERT_TRUE(events.WaitCount("messenger:event", seen + 1));
    // The store write follows the page's event on the socket's task.
    const auto end = SteadyClock::now() + 30s;
    // The store gives 0 for a message it doesn't have yet. Seqs here start at 1, so the two can't
    // be confused.
    while (cache->cacheStore()->seqByMessageID(3, msgID) == 0 && SteadyClock::now() < end)
      std::this_thread::sleep_for(5ms);
    ASSERT_EQ(cache->cacheStore()->seqByMessageID(3, msgID), static_cast<std::int64_t>(msgID));
  };
  frame(20, 1);
  EXPECT_EQ(s->LocalEventID(), 5u) << "before any catch-up a frame leaves the cursor";
  ASSERT_TRUE(s->CatchUp());
  EXPECT_EQ(s->LocalEventID(), 10u);
  frame(21, 2);
  // The cursor is written after the message, on the socket's task.
  const auto until = SteadyClock::now() + 30s;
  while (s->LocalEventID() != 21u && SteadyClock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(s->LocalEventID(), 21u);

  // One connection was open and is cut. The service reconnects by itself, and the second ready
  // event, counted from the start, says it has.
  ASSERT_EQ(fake.Drop(), 1);
  ASSERT_TRUE(events.WaitCount("messenger:ready", 2));
  // Updates may have passed while the socket was down. Moving the cursor to 30 would make the next
  // catch-up skip those after 21.
  frame(30, 3);
  EXPECT_EQ(s->LocalEventID(), 21u) << "after a reconnection only the next catch-up moves it";
  // An update id of 0 still gets its message stored, and doesn't pull the cursor back.
  frame(0, 4);
  EXPECT_EQ(s->LocalEventID(), 21u);
}

}  // namespace
}  // namespace kx::server::messenger
