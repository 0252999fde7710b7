// Transfer-session invites on the receiver: the host's frame and the wait
// meet in either order; the page hears of every session frame.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "backend/server/filesync/service.h"
#include "backend/server/filesync/transfer.h"

namespace kx::server::filesync {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

std::string requested(std::int64_t from, const std::string& build, const std::string& session) {
  return Json{{"from_user_id", from},
              {"session", {{"session_id", session}, {"kind", "files"}, {"files", {{"build_uuid", build}}}}}}
      .dump();
}

// A service that never dialled: it holds a window context only so that
// its page events go out.
struct Page {
  Page() {
    ServiceOptions o;
    o.emit = [this](const std::string& name, std::string payload) {
      std::lock_guard lk(mu);
      events.emplace_back(name, Json::parse(payload));
    };
    svc = std::make_unique<Service>(o);
    svc->holdWindowContextForTest(Context::Background());
  }
  bool frame(const std::string& type, const std::string& data) {
    genericWSMessage m;
    m.type = type;
    m.data.bytes = data;
    return svc->handleSessionWSMessage(type, m);
  }
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
  std::unique_ptr<Service> svc;
};

TEST(SessionInvites, CacheAndWait) {
  Page page;
  Service& inv = *page.svc;
  auto frame = [&](std::int64_t from, const std::string& build, const std::string& id) {
    EXPECT_TRUE(page.frame("session_requested", requested(from, build, id)));
  };
  auto cached = [&] {
    std::lock_guard lk(inv.lock());
    return inv.sessionCache.size();
  };
  auto waiting = [&] {
    std::lock_guard lk(inv.lock());
    return inv.sessionWait.size();
  };

  // Before the wait, twice: the later one wins, and the cache empties.
  frame(7, " b1 ", "s-old");
  frame(7, "b1", "s-new");
  EXPECT_EQ(cached(), 1u);
  auto got = inv.waitForFilesSessionInvite(7, "b1 ", 10ms);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Session.session_id, "s-new");
  EXPECT_EQ(got->FromUserID, 7);
  EXPECT_EQ(cached(), 0u);

  // Another build of the same host does not answer the wait.
  frame(7, "b2", "s-other");
  got = inv.waitForFilesSessionInvite(7, "b1", 20ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "session_requested timeout");
  EXPECT_EQ(waiting(), 0u) << "no waiter is left behind";
  EXPECT_EQ(cached(), 1u);

  // During the wait: handed over, not cached.
  std::thread host([&] {
    while (waiting() == 0) std::this_thread::yield();
    frame(8, "b1", "s-live");
  });
  got = inv.waitForFilesSessionInvite(8, "b1", 30s);
  host.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Session.session_id, "s-live");
  EXPECT_EQ(cached(), 1u);
  ASSERT_EQ(page.events.size(), 4u);
  EXPECT_EQ(page.events[0].first, "filesync:session:requested");
  EXPECT_EQ(page.events[0].second["fromUserId"], 7);
  EXPECT_EQ(page.events[0].second["session"]["session_id"], "s-old");
}

TEST(SessionFrames, PageEvents) {
  struct Case {
    std::string type, data;
    bool consumed;
    std::string event;
    Json payload;  // null: no event
  } cases[] = {
      {"session_joined", R"({"peer_user_id":9,"session":{"session_id":"s1"}})", true, "filesync:session:joined",
       {{"peerUserId", 9}, {"session", {{"session_id", "s1"}}}}},
      {"session_joined", "5", true, "filesync:session:joined", {{"peerUserId", 0}, {"session", {{"session_id", ""}}}}},
      {"session_state_updated", R"({"session":{"session_id":"s1","status":"active"}})", true,
       "filesync:session:state", {{"session", {{"session_id", "s1"}, {"status", "active"}}}}},
      {"session_cancelled", R"({"session":{"session_id":"s1"}})", true, "filesync:session:cancelled",
       {{"session", {{"session_id", "s1"}}}}},
      {"session_requested", R"({"from_user_id":"x"})", true, "", nullptr},
      {"meta_request", "{}", false, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.data);
    Page page;
    EXPECT_EQ(page.frame(c.type, c.data), c.consumed);
    std::lock_guard lk(page.svc->lock());
    EXPECT_TRUE(page.svc->sessionCache.empty());
    if (c.payload.is_null()) {
      EXPECT_TRUE(page.events.empty());
      continue;
    }
    ASSERT_EQ(page.events.size(), 1u);
    EXPECT_EQ(page.events[0].first, c.event);
    // The session is written whole; the test looks at the keys it set.
    for (const auto& [k, v] : c.payload.items()) {
      if (k != "session") {
        EXPECT_EQ(page.events[0].second[k], v) << k;
        continue;
      }
      for (const auto& [sk, sv] : v.items()) EXPECT_EQ(page.events[0].second["session"][sk], sv) << sk;
    }
  }
}

}  // namespace
}  // namespace kx::server::filesync
