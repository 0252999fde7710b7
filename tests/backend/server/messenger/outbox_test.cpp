// The outbox against a loopback fake of the messages endpoint that accepts,
// answers 503 or refuses, through the page's bindings.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

#include "backend/addons/connectivity/monitor.h"
#include "backend/server/messenger/cache.h"
#include "backend/server/messenger/fake_api.h"
#include "backend/server/messenger/migrate.h"
#include "backend/server/messenger/service.h"
#include "backend/velkapi/friends/ws.h"
#include "backend/velkapi_core/api_fixture.h"
#include "core/files.h"
#include "service_bindings.h"

namespace kx::server::messenger {
namespace {

using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& cond, Duration limit = 30s) {
  const auto end = SteadyClock::now() + limit;
  while (!cond()) {
    if (SteadyClock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

enum class Mode { Accept, Unavailable, Refuse };

class Outbox : public testing::APIFixture {
 protected:
  void SetUp() override {
    APIFixture::SetUp();
    StoreSession(SignedIn("L1"));
    srv.Handle("POST", "/api/msg/conversations/5/messages", [this](const kx::testing::HttpRequest& r, kx::testing::HttpResponseWriter& w) {
      struct Body {
        std::string client_message_id;
        static constexpr auto json_fields() { return json::fields(json::field("client_message_id", &Body::client_message_id)); }
      };
      auto b = json::Parse<Body>(r.body).value_or(Body{});
      Mode m;
      {
        std::lock_guard lk(mu);
        sent.push_back(b.client_message_id);
        m = refuseIDs.count(b.client_message_id) ? Mode::Refuse : mode;
      }
      w.Header().Set("Content-Type", "application/json");
      if (m == Mode::Unavailable) {
        w.WriteHeader(503);
        w.Write("down");
      } else if (m == Mode::Refuse) {
        w.WriteHeader(200);
        w.Write(R"({"status":false,"error":"connection refused"})");
      } else {
        w.WriteHeader(200);
        w.Write(R"({"status":true,"message":{"id":1,"client_message_id":)" + json::Marshal(b.client_message_id) +
                R"(},"created":true})");
      }
    });
  }
  // The send handler uses the members below, which go before the base's
  // server does.
  void TearDown() override {
    srv.Close();
    APIFixture::TearDown();
  }
  std::unique_ptr<Service> Make(Steps steps = {}) {
    ServiceOptions o;
    o.mediaDir = [this]() -> Result<std::string> { return tmp / "media"; };
    o.dataDir = [this]() -> Result<std::string> { return tmp / "data"; };
    o.uid = [this] { return uid.load(); };
    o.clock = &clock;
    o.emit = [this, record = events.Emitter()](const Context& c, const std::string& name, std::string payload) {
      record(c, name, payload);
      if (onEvent) onEvent(name);
    };
    o.ws = &ws;
    o.monitor = &monitor;
    o.steps = std::move(steps);
    auto s = std::make_unique<Service>(std::move(o));
    launcher::bindMessenger(bindings, s.get());
    s->Startup(Context::Background());
    return s;
  }
  Result<std::string> Call(std::string_view method, std::string_view args) {
    return bindings.Call("messenger", "Service", method, args);
  }
  void SetMode(Mode m) {
    std::lock_guard lk(mu);
    mode = m;
  }
  std::vector<std::string> Sent() {
    std::lock_guard lk(mu);
    return sent;
  }
  std::vector<OutboxItem> Items(Service& s) { return s.Outbox().value_or(std::vector<OutboxItem>{}); }
  std::string DBPath() { return tmp / "data/cache/messenger.db"; }

  std::mutex mu;
  Mode mode = Mode::Accept;
  std::set<std::string> refuseIDs;
  std::vector<std::string> sent;
  std::atomic<std::uint64_t> uid{7};
  testing::RecordingClock clock;
  testing::PageEvents events;
  // Runs after each event is recorded, on the thread that emitted it.
  std::function<void(const std::string& name)> onEvent;
  kx::connectivity::Monitor monitor;
  velkapi::friends::sharedWSManager ws;
  webview::Bindings bindings;
};

TEST_F(Outbox, SendingByTheServersAnswer) {
  auto s = Make();
  const std::string url503 = "POST " + srv.url("/api/msg/conversations/5/messages") + " http 503: down";
  struct Case {
    Mode mode;
    std::string args;
    std::string answer;  // the whole answer, or the error text
    bool ok;
    std::vector<std::string> statuses;  // what the outbox holds afterwards
  };
  const std::vector<Case> cases = {
      {Mode::Accept, R"([5,"m1",0,"hi","",0])",
       R"({"created":true,"message":{"id":1,"conversation_id":0,"seq":0,"sender_user_id":0,"client_message_id":"m1","kind":0,"body":"","created_at":0},"queued":false})",
       true, {}},
      {Mode::Unavailable, R"([5,"m2",0,"hi","  ",0])", "", true, {"pending"}},
      {Mode::Refuse, R"([5,"m3",0,"hi","",0])", "connection refused", false, {"pending", "failed"}},
      {Mode::Accept, R"([5,"m4",0,"hi","{\"a\":",0])", "payload не JSON", false, {"pending", "failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    SetMode(c.mode);
    auto r = Call("SendMessage", c.args);
    ASSERT_EQ(static_cast<bool>(r), c.ok) << (r ? *r : r.error().message());
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), c.answer);
    } else if (!c.answer.empty()) {
      EXPECT_EQ(*r, c.answer);
    }
    std::vector<std::string> statuses;
    for (auto& it : Items(*s)) statuses.push_back(it.Status);
    EXPECT_EQ(statuses, c.statuses);
  }
  auto items = Items(*s);
  ASSERT_EQ(items.size(), 2u);
  // Held back by the network: one attempt, the transport's text.
  EXPECT_EQ(items[0].ClientMessageID, "m2");
  EXPECT_EQ(items[0].Attempts, 1);
  EXPECT_EQ(items[0].LastError, url503);
  EXPECT_TRUE(items[0].Payload.empty()) << "a blank payload is none";
  EXPECT_EQ(items[0].OwnerID, 7u);
  // Refused: failed at once, no attempt counted.
  EXPECT_EQ(items[1].ClientMessageID, "m3");
  EXPECT_EQ(items[1].Attempts, 0);
  EXPECT_EQ(items[1].LastError, "connection refused");
  EXPECT_EQ(Sent(), (std::vector<std::string>{"m1", "m2", "m3"})) << "an invalid payload sends nothing";

  // The queued answer carries the item.
  SetMode(Mode::Unavailable);
  auto queued = json::Parse<std::map<std::string, json::Raw>>(Call("SendMessage", R"([5," x y ",3,"b","[1]",9])").value_or(""));
  ASSERT_TRUE(queued);
  EXPECT_EQ((*queued)["queued"].bytes, "true");
  auto item = json::Parse<OutboxItem>((*queued)["outbox"].bytes);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->ClientMessageID, " x y ") << "an id with blanks is used as given";
  EXPECT_EQ(item->Payload.bytes, "[1]");
  EXPECT_EQ(item->ReplyToID, 9u);
  EXPECT_EQ(item->Attempts, 1);

  // A blank id gets a fresh UUID.
  SetMode(Mode::Accept);
  ASSERT_TRUE(Call("SendMessage", R"([5,"   ",0,"hi","",0])"));
  EXPECT_TRUE(std::regex_match(Sent().back(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << Sent().back();

  for (auto [text, network] : std::vector<std::pair<std::string, bool>>{
           {"", false},
           {url503, true},
           {"velkapi error: connection refused", false},
           {"Post \"http://x\": dial tcp 127.0.0.1:1: connect: connection refused", true},
           {"unexpected EOF", true},
           {"context deadline exceeded (Client.Timeout)", true},
           {"decode json: bad", false},
           {"GET x http 500: boom", false},
       }) {
    SCOPED_TRACE(text);
    const Error e(text);
    EXPECT_EQ(isNetworkError(text.empty() ? nullptr : &e), network);
  }
}

TEST_F(Outbox, AFlushStopsAtTheFirstNetworkFailureAndGivesUpAtThirty) {
  auto s = Make();
  SetMode(Mode::Unavailable);
  for (auto id : {"a1", "a2", "a3"}) ASSERT_TRUE(Call("SendMessage", Sprintf(R"([5,"%s",0,"x","",0])", id)));
  const size_t before = Sent().size();
  const size_t outboxEvents = events.Count("messenger:outbox");
  ASSERT_TRUE(Call("FlushOutbox", "[]"));
  EXPECT_EQ(Sent().size(), before + 1) << "one attempt";
  EXPECT_EQ(Sent().back(), "a1");
  EXPECT_EQ(events.Count("messenger:outbox"), outboxEvents + 1) << "one event";
  auto items = Items(*s);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].Attempts, 2);
  EXPECT_EQ(items[1].Attempts, 1);

  // Up to 29 attempts the item stays pending; the 30th makes it failed.
  for (int i = 2; i < 29; ++i) s->FlushOutbox();
  EXPECT_EQ(Items(*s)[0].Attempts, 29);
  EXPECT_EQ(Items(*s)[0].Status, "pending");
  s->FlushOutbox();
  EXPECT_EQ(Items(*s)[0].Attempts, 30);
  EXPECT_EQ(Items(*s)[0].Status, "failed");
  EXPECT_EQ(Sent().back(), "a1") << "the flush stopped there";

  // A refusal does not stop a flush; deliveries reach the page.
  SetMode(Mode::Accept);
  {
    std::lock_guard lk(mu);
    refuseIDs.insert("a2");
  }
  s->FlushOutbox();
  items = Items(*s);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].ClientMessageID, "a2");
  EXPECT_EQ(items[1].Status, "failed");
  EXPECT_EQ(items[1].Attempts, 2);
  auto delivered = events.Named("messenger:event");
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].payload,
            R"({"type":"msg_outbox_sent","data":{"client_message_id":"a3","message":{"id":1,"conversation_id":0,"seq":0,"sender_user_id":0,"client_message_id":"a3","kind":0,"body":"","created_at":0}}})");

  ASSERT_TRUE(Call("DropOutbox", R"(["a1"])"));
  EXPECT_EQ(Items(*s).size(), 1u);
}

TEST_F(Outbox, RetryResetsEveryItemAndKeepsTheirErrors) {
  std::atomic<int> flushes{0};
  Steps steps;
  steps.flushOutbox = [&] { flushes++; };
  auto s = Make(std::move(steps));
  SetMode(Mode::Refuse);
  ASSERT_FALSE(Call("SendMessage", R"([5,"r1",0,"x","",0])"));
  SetMode(Mode::Unavailable);
  ASSERT_TRUE(Call("SendMessage", R"([5,"r2",0,"x","",0])"));
  ASSERT_TRUE(Call("RetryOutbox", R"([""])"));
  ASSERT_TRUE(waitFor([&] { return flushes == 1; }));
  auto items = Items(*s);
  ASSERT_EQ(items.size(), 2u);
  for (auto& it : items) {
    EXPECT_EQ(it.Status, "pending");
    EXPECT_EQ(it.Attempts, 0);
  }
  EXPECT_EQ(items[0].LastError, "connection refused");
  EXPECT_NE(items[1].LastError, "");
}

TEST_F(Outbox, ItemsOfOneSecondGoInWritingOrder) {
  auto s = Make();
  SetMode(Mode::Unavailable);
  // The clock stands still: both are written in the same second, and the
  // second id sorts before the first.
  ASSERT_TRUE(Call("SendMessage", R"([5,"zz-hi",0,"hi","",0])"));
  ASSERT_TRUE(Call("SendMessage", R"([5,"aa-are-you-there",0,"are you there","",0])"));
  auto items = Items(*s);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].CreatedAt, items[1].CreatedAt);
  EXPECT_EQ(items[0].ClientMessageID, "zz-hi");
  SetMode(Mode::Accept);
  s->FlushOutbox();
  auto sent = Sent();
  EXPECT_EQ(std::vector<std::string>(sent.end() - 2, sent.end()),
            (std::vector<std::string>{"zz-hi", "aa-are-you-there"}));
}

TEST_F(Outbox, EachAccountSendsAndSeesOnlyItsOwnItems) {
  auto s = Make();
  SetMode(Mode::Unavailable);
  ASSERT_TRUE(Call("SendMessage", R"([5,"of7",0,"x","",0])"));
  uid = 8;
  EXPECT_TRUE(Items(*s).empty());
  const size_t before = Sent().size();
  SetMode(Mode::Accept);
  s->FlushOutbox();
  const size_t outboxEvents = events.Count("messenger:outbox");
  s->RetryOutbox("of7");
  // The flush it starts reports at its end.
  ASSERT_TRUE(events.WaitCount("messenger:outbox", outboxEvents + 1));
  s->DropOutbox("of7");
  EXPECT_EQ(Sent().size(), before) << "user 8 never sends user 7's item";
  auto pages = events.Named("messenger:outbox");
  EXPECT_EQ(pages.back().payload, R"({"pending":[]})");
  uid = 7;
  ASSERT_EQ(Items(*s).size(), 1u) << "dropping as 8 left it";

  // Ownerless items go with the first account that flushes them; the
  // migration copies only the account's own and ownerless items.
  s->ClearLocal();
  {
    auto db = kv::Store::Open(DBPath(), {.mode = 0600});
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE((*db)->Update([](kv::Tx& tx) -> Status {
      auto b = KX_TRY(tx.CreateBucketIfNotExists("outbox"));
      for (auto [id, owner] : std::vector<std::pair<std::string, std::uint64_t>>{{"old", 0}, {"of7", 7}, {"of8", 8}}) {
        OutboxItem it{.ClientMessageID = id, .ConversationID = 5, .Status = "pending", .OwnerID = owner};
        KX_CHECK(b.Put(id, json::Marshal(it)));
      }
      return Ok();
    }));
    ASSERT_TRUE((*db)->Close());
  }
  auto cache = std::make_shared<Cache>(CacheOptions{
      .dataDir = [this]() -> Result<std::string> { return tmp / "data"; },
      .fetchUID = [] { return std::uint64_t{8}; },
      .ensureKey = [](const std::string&) -> Result<std::string> { return std::string(32, 'k'); },
      .settings = [] { return CacheSettings{}; }});
  auto st = store::openStore(tmp / "acct8", std::string(32, 'k'));
  ASSERT_TRUE(st);
  migrateLegacyOutbox(*cache, DBPath(), **st);
  std::vector<std::string> copied;
  ASSERT_TRUE((*st)->db()->View([&](kv::Tx& tx) -> Status {
    auto b = KX_TRY(tx.GetBucket("outbox"));
    return b.ForEach([&](std::string_view k, std::string_view) -> Status {
      copied.emplace_back(k);
      return Ok();
    });
  }));
  EXPECT_EQ(copied, (std::vector<std::string>{"of8", "old"}));

  uid = 8;
  s->FlushOutbox();
  auto sent = Sent();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(sent.end() - 2, sent.end()), (std::vector<std::string>{"of8", "old"}));
  uid = 7;
  ASSERT_EQ(Items(*s).size(), 1u);
  EXPECT_EQ(Items(*s)[0].ClientMessageID, "of7");
}

TEST_F(Outbox, AFlushAskedForOnTheOutboxEventRuns) {
  auto s = Make();
  SetMode(Mode::Unavailable);
  ASSERT_TRUE(Call("SendMessage", R"([5,"n1",0,"x","",0])"));
  // The page retries as soon as a flush reports; the flush that reported
  // must be over by then.
  bool asked = false;
  onEvent = [&](const std::string& name) {
    if (name != "messenger:outbox" || asked) return;
    asked = true;
    SetMode(Mode::Accept);
    s->FlushOutbox();
  };
  s->FlushOutbox();
  onEvent = nullptr;
  ASSERT_TRUE(asked);
  EXPECT_TRUE(Items(*s).empty()) << "the flush asked for on the event was dropped";
  EXPECT_EQ(Sent(), (std::vector<std::string>{"n1", "n1", "n1"}));
}

TEST_F(Outbox, AFileHeldByAnotherProcessDoesNotStopSendingButIsNeverQueued) {
  {
    ASSERT_TRUE(MkdirAll(tmp / "data/cache", 0755));
    auto db = kv::Store::Open(DBPath(), {.mode = 0600});
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE((*db)->Close());
  }
  struct stat st{};
  ASSERT_EQ(::stat(DBPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Another window process holds the file's lock.
  const std::string marker = tmp / "locked";
  const std::string cmd = "python3 -c 'import fcntl,sys,pathlib; f=open(sys.argv[1],\"rb\"); fcntl.flock(f, fcntl.LOCK_EX); "
                          "pathlib.Path(sys.argv[2]).touch(); sys.stdin.read()' " + DBPath() + " " + marker;
  FILE* holder = ::popen(cmd.c_str(), "w");
  ASSERT_NE(holder, nullptr);
  ASSERT_TRUE(waitFor([&] { return ::access(marker.c_str(), F_OK) == 0; }));

  auto s = Make();
  SetMode(Mode::Unavailable);
  auto r = Call("SendMessage", R"([5,"held",0,"x","",0])");
  ASSERT_FALSE(r) << *r;
  EXPECT_EQ(r.error().message(), "POST " + srv.url("/api/msg/conversations/5/messages") + " http 503: down");
  EXPECT_EQ(Call("Outbox", "[]").value_or("?"), "null");
  SetMode(Mode::Accept);
  auto ok = Call("SendMessage", R"([5,"held2",0,"x","",0])");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_NE(ok->find(R"("queued":false)"), std::string::npos);
  EXPECT_EQ(events.Named("messenger:outbox").back().payload, R"({"pending":null})");
  ::pclose(holder);
  // Free again: the next operation opens it.
  EXPECT_EQ(Call("Outbox", "[]").value_or("?"), "[]");
}

}  // namespace
}  // namespace kx::server::messenger
