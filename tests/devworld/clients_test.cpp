// The development world against the launcher's own clients: each reply
// decoded by the records the launcher reads it with. Signed in as the first
// seeded user; the second one acts through the world's control route.
#include <gtest/gtest.h>

#include <chrono>

#include "backend/addons/config/endpoint.h"
#include "backend/velkapi/auth/microsoft/mojang.h"
#include "backend/velkapi/auth/session.h"
#include "backend/velkapi/auth/velkapi/velkapi.h"
#include "backend/mine/modload/mods/modrinth/api.h"
#include "backend/model/serverbrowser/serverbrowser.h"
#include "backend/server/hosting/service.h"
#include "backend/velkapi/hosting/client.h"
#include "backend/velkapi/relay/client.h"
#include "backend/velkapi/relay/wire.h"
#include "backend/velkapi/support/support.h"
#include "platform/net/io.h"
#include "backend/velkapi/ads/ads.h"
#include "backend/velkapi/friends/client.h"
#include "backend/velkapi/friends/ws.h"
#include "backend/velkapi/messenger/client.h"
#include "backend/velkapi/modpacks/client.h"
#include "backend/velkapi/payments/payments.h"
#include "backend/velkapi/profile/profile_api.h"
#include "backend/velkapi/profile/transport_export.h"
#include "core/strings.h"
#include "platform/http/client.h"
#include "platform/ws/ws.h"
#include "requests/server/records.h"
#include "support/devworld.h"
#include "support/env.h"
#include "support/inbox.h"
#include "support/shared_ws_exit.h"
#include "support/tempdir.h"
#include "update_check.h"
#include "update_signature.h"

namespace kx::testing {
namespace {

using namespace std::chrono_literals;
namespace msg = velkapi::messenger;

// A live messenger frame as the shared socket carries it.
struct LiveMessage {
  // Mirrors the data part of a frame such as
  // {"type":"msg_new","data":{"conversation_id":1,"update_id":7,"payload":{"message":{...}}}}. The
  // JSON names are given in json_fields and the decoder fills the members through them.
  std::uint64_t conversation_id = 0;
  std::uint64_t update_id = 0;
  struct Payload {
    // Optional because a frame need not carry a message; the predicate below checks it before
    // looking inside.
    std::optional<msg::Message> message;
    static constexpr auto json_fields() { return json::fields(json::field("message", &Payload::message)); }
  } payload;
  static constexpr auto json_fields() {
    return json::fields(json::field("conversation_id", &LiveMessage::conversation_id),
                        json::field("update_id", &LiveMessage::update_id),
                        json::field("payload", &LiveMessage::payload));
  }
};
// The outer envelope. Since one socket carries several kinds of frame, type is to be checked
// before data is relied on.
struct LiveFrame {
  std::string type;
  LiveMessage data;
  static constexpr auto json_fields() {
    return json::fields(json::field("type", &LiveFrame::type), json::field("data", &LiveFrame::data));
  }
};

// Gives each test its own development world, data directory and session store, and points the
// launcher's clients at them through the environment. Because the world is new for each test, the
// tests can expect exact ids, counts and sequence numbers.
class DevWorldClients : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 means the world did not come up. Stopping here keeps the test body from running
    // against an empty address.
    ASSERT_NE(world.port(), 0);
    env.Set("KESTROVA_QA", "1");
    env.Set("KESTROVA_DATA_DIR", tmp / "data");
    env.Set("VELKAPI_URL", world.url());
    // The key that goes with this world's test release, which the update test needs to verify the
    // package signature.
    env.Set("KESTROVA_QA_RELEASE_PUBKEY", world.ready().value("release_pubkey", ""));
    // Has to follow the env.Set calls, so that the overrides it applies see the new values.
    config::ApplyQAOverrides();
    savedRoot = velkapi::auth::SetSessionStoreRoot(tmp / "game");
  }
  void TearDown() override {
    // Stopped first, while the inboxes its callbacks write to still exist.
    ws.Stop();
    velkapi::auth::SetSessionStoreRoot(savedRoot);
    config::ApplyQAOverrides();
  }

  // Signs in as the seeded user the way the console does, and stores the
  // session where every client reads it.
  void SignIn(int user) {
    // Err reports that the login could not be carried out, while OK tells whether the world
    // accepted it. Both are checked, because a refused login leaves Err empty. A failed ASSERT
    // leaves this helper only, so the test itself continues without a session.
    auto r = velkapi::auth::velkapi::LoginAt(world.url(), world.Email(user), world.Password(user), "");
    ASSERT_FALSE(r.Err) << r.Err->message();
    ASSERT_TRUE(r.OK) << r.Message;
    velkapi::auth::Session s;
    s.AccessToken = r.AccessToken;
    s.LauncherToken = r.LauncherToken;
    s.RefreshToken = r.RefreshToken;
    // Writes the separate entries as well as the whole record, so a client finds the session in
    // whichever form it reads. Under KESTROVA_QA they go to the file below the temporary root, not
    // to the desktop keyring.
    ASSERT_TRUE(s.SaveSplit());
    ASSERT_TRUE(s.Save());
  }

  // One 60-second limit shared by the calls of a test, so a client that hangs ends in an error.
  ScopedContext ctx{Context::Background(), 60s};
  DevWorld world;
  TempDir tmp;
  EnvGuard env;
  std::string savedRoot;
  Inbox<std::string> frames;
  Inbox<std::int64_t> hellos;
  // Declared after the inboxes and therefore destroyed before them, which matters because its
  // callbacks hold this fixture.
  velkapi::friends::sharedWSManager ws;
};

TEST_F(DevWorldClients, SignsInAndReadsProfileFriendsAndRequests) {
  SignIn(1);
  // No token is passed here or in the calls below: they pick up the session that SignIn stored,
  // which is why it has to come first.
  auto profile = velkapi::profile::DoJSON<velkapi::profile::ProfileResponse>(ctx.ctx(), "GET", "/api/profile");
  ASSERT_TRUE(profile) << profile.error().message();
  EXPECT_EQ(profile->user.id, 1u);
  EXPECT_EQ(profile->user.login, "alina");
  // The ids of boris and vera, in the order ListFriends returns them below.
  EXPECT_EQ(profile->user.friends, (std::vector<std::int64_t>{2, 3}));

  auto friends = velkapi::friends::ListFriends(ctx.ctx());
  ASSERT_TRUE(friends) << friends.error().message();
  ASSERT_TRUE(friends->status);
  ASSERT_EQ(friends->friends.size(), 2u);
  EXPECT_EQ(friends->friends[0].login, "boris");
  EXPECT_EQ(friends->friends[1].login, "vera");
  for (const auto& f : friends->friends) EXPECT_EQ(f.status, "online") << f.login;
  // Asserted before the dereference on the next line, as a friend who isn't playing has no play_in
  // value.
  ASSERT_TRUE(friends->friends[1].play_in.has_value()) << "vera plays on a server";
  EXPECT_EQ((*friends->friends[1].play_in)["server_name"], "DevWorld SMP");

  auto requests = velkapi::friends::GetRequestsRaw(ctx.ctx());
  ASSERT_TRUE(requests) << requests.error().message();
  // This reply is compared as raw text, so the space after the colon is part of what is matched.
  EXPECT_TRUE(strings::Contains(*requests, R"("login": "gleb")")) << *requests;

  // A wrong password is a refusal the page shows, not a failure.
  auto wrong = velkapi::auth::velkapi::LoginAt(world.url(), world.Email(1), "nope", "");
  EXPECT_FALSE(wrong.Err);
  EXPECT_FALSE(wrong.OK);
}

TEST_F(DevWorldClients, MessagesGoOutAndComeInOverTheSharedSocket) {
  SignIn(1);
  velkapi::friends::WSCallbacks cb;
  // The callbacks do nothing but pass values to the inboxes. The test waits on those, so its
  // checks stay in the test body.
  cb.OnHello = [this](std::int64_t ts) { hellos.Put(ts); };
  cb.OnEvent = [this](const velkapi::friends::WSMessage& m) { frames.Put(m.Raw); };
  auto off = ws.RegisterSharedCallbacks({}, cb);
  // The hello shows that the socket is up. Sending before it arrives could lose the live copy of
  // the message awaited below.
  ASSERT_TRUE(hellos.Take()) << "the world never greeted the socket";

  auto convs = msg::ListConversations(ctx.ctx(), false, "", 50);
  ASSERT_TRUE(convs) << convs.error().message();
  ASSERT_TRUE(convs->conversations);
  // An ASSERT, like the pointer check before it, because the rest of the test depends on the
  // seeded conversations being there.
  ASSERT_EQ(convs->conversations->size(), 3u) << "alina is in two direct chats and one group";
  auto history = msg::ListMessages(ctx.ctx(), 1, 0, 0, 0, 50);
  ASSERT_TRUE(history) << history.error().message();
  ASSERT_TRUE(history->messages);
  ASSERT_EQ(history->messages->size(), 50u);
  EXPECT_TRUE(history->has_more);
  // With no position given, the last page comes back with the newest message at its end: 50
  // messages closing at seq 3000, and has_more set because older ones remain.
  EXPECT_EQ(history->messages->back().seq, 3000);

  // Builds a test for TakeIf that picks one message out of the mixed frames by type, sender and
  // text. The inner lambda keeps its own copy of the body, since a string_view could outlive the
  // text it points to. A frame that doesn't decode simply fails to match.
  auto isMessage = [](const std::string& sender, std::string_view body) {
    return [sender, body = std::string(body)](const std::string& raw) {
      auto f = json::Parse<LiveFrame>(raw);
      return f && f->type == "msg_new" && f->data.payload.message &&
             std::to_string(f->data.payload.message->sender_user_id) == sender &&
             f->data.payload.message->body == body;
    };
  };
  auto sent = msg::SendMessage(ctx.ctx(), 1, "dw-test-1", 1, "привет из теста", {}, 0);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_TRUE(sent->created);
  ASSERT_TRUE(sent->message);
  // The next number after the seeded 3000; boris's answer then takes 3002.
  EXPECT_EQ(sent->message->seq, 3001);
  EXPECT_TRUE(frames.TakeIf(isMessage("1", "привет из теста"))) << "our own message comes back live";

  // The world performs this request as user 2, so the stored session stays that of user 1 and no
  // second client is needed.
  auto answer = world.Act(2, "POST", "/api/msg/conversations/1/messages",
                          R"({"client_message_id":"b-1","kind":1,"body":"ответ Бориса"})");
  EXPECT_EQ(answer.value("status", 0), 200) << answer.dump();
  auto got = frames.TakeIf(isMessage("2", "ответ Бориса"));
  // The predicate has already decoded this frame and found its message, so the parse and
  // dereferences below are covered once got holds a value.
  ASSERT_TRUE(got) << "boris's answer never reached the socket";
  auto frame = json::Parse<LiveFrame>(*got);
  EXPECT_EQ(frame->data.conversation_id, 1u);
  EXPECT_EQ(frame->data.payload.message->seq, 3002);

  // The catch-up log holds both, after the cursor the first frame names.
  auto updates = msg::Updates(ctx.ctx(), frame->data.update_id - 1, 10);
  ASSERT_TRUE(updates) << updates.error().message();
  ASSERT_TRUE(updates->events);
  // The cursor is exclusive and was set one below the update of boris's answer. With an update_id
  // of 7 the call asks for what follows 6 and gets that single event, not the message sent before
  // it.
  ASSERT_EQ(updates->events->size(), 1u);
  EXPECT_EQ((*updates->events)[0].type, "msg_new");
  // Takes the callbacks off the shared socket before the test ends.
  off();
}

// Pack sync between two launchers: a frame addressed to the other user
// reaches only that user, without the address and with the sender, and a
// transfer session asked for reaches its target as "session_requested".
TEST_F(DevWorldClients, PackSyncFramesAndSessionsReachTheOtherUser) {
  SignIn(1);
  // The second login is used straight from the reply and never stored, because the session store
  // must keep belonging to user 1, whose launcher this process plays.
  auto bob = velkapi::auth::velkapi::LoginAt(world.url(), world.Email(2), world.Password(2), "");
  ASSERT_TRUE(bob.OK) << bob.Message;
  ws::DialOptions o;
  o.useProxy = false;
  o.headers = {{"Authorization", "Bearer " + bob.LauncherToken}};
  std::string wsURL = world.url();
  // Replaces the leading "http" with "ws". The same four characters would also turn "https" into
  // "wss".
  wsURL.replace(0, 4, "ws");
  auto peer = ws::Dial(ctx.ctx(), wsURL + "/api/ws", o);
  ASSERT_TRUE(peer) << peer.error().message();
  // A frame that never comes fails the read rather than the run.
  (*peer)->SetReadDeadline(SteadyClock::now() + 60s);
  // Reads until a frame of the wanted type comes, giving up after 20 frames or on a read error and
  // returning null. Frames passed over are gone, so the calls must ask for types in the order they
  // arrive.
  auto next = [&](const std::string& type) -> json::Value {
    for (int i = 0; i < 20; ++i) {
      auto m = (*peer)->ReadMessage();
      if (!m) return nullptr;
      // With exceptions turned off, bad JSON yields a discarded value, which the is_object check
      // below filters out.
      auto v = json::Value::parse(m->data, nullptr, false);
      if (v.is_object() && v.value("type", "") == type) return v;
    }
    return nullptr;
  };
  // Waiting for the peer's own hello makes sure user 2 is connected before anything is addressed
  // to it.
  ASSERT_FALSE(next("hello").is_null());

  velkapi::friends::WSCallbacks cb;
  cb.OnHello = [this](std::int64_t ts) { hellos.Put(ts); };
  auto off = ws.RegisterSharedCallbacks({}, cb);
  // The sender's socket must be up as well before SendFrame is called.
  ASSERT_TRUE(hellos.Take());
  ASSERT_TRUE(ws.SendFrame(ctx.ctx(), R"({"type":"meta_request","target_user_id":2,"request_id":"r1"})"));
  auto got = next("meta_request");
  ASSERT_FALSE(got.is_null()) << "the addressed frame never reached the other user";
  EXPECT_EQ(got.value("from_user_id", 0), 1);
  EXPECT_FALSE(got.contains("target_user_id"));
  EXPECT_EQ(got.value("request_id", ""), "r1");

  auto created = velkapi::profile::DoJSON<json::Value>(ctx.ctx(), "POST", "/api/sessions/create",
                                                       json::Value{{"target_user_id", 2}, {"kind", "files"}});
  ASSERT_TRUE(created) << created.error().message();
  auto asked = next("session_requested");
  ASSERT_FALSE(asked.is_null());
  // Compares the id the creator got over HTTP with the one pushed to the target over the socket:
  // both sides must be talking about the same session.
  EXPECT_EQ(asked["data"]["session"]["session_id"], (*created)["session"]["session_id"]);
  off();
}

// A world hosted through the relay: the host's link (yamux) and a
// joiner's link meet in the relay the world starts for the session, and
// bytes pass both ways.
TEST_F(DevWorldClients, TheRelayCarriesAJoinerToTheHost) {
  namespace relay = velkapi::relay;
  SignIn(1);
  auto created = relay::CreateRelayWithContext(ctx.ctx(), "Мир Алины", "1.20.1", 25565, std::nullopt, "true", "true");
  ASSERT_TRUE(created) << created.error().message();
  // The reply to the create call holds all the host needs to reach the relay: address, port and
  // secret.
  auto host = relay::openHostLink(ctx.ctx(), created->ip, created->port, created->secret_message, 25565);
  ASSERT_TRUE(host) << host.error().message();
  // The joiner knows just the session id and asks the API for its own connection details, so this
  // covers the exchange as well as the relay itself.
  auto joined = relay::ConnectRelayWithContext(ctx.ctx(), created->session_id, "boris", "", "true");
  ASSERT_TRUE(joined) << joined.error().message();
  EXPECT_EQ(joined->ServerName, "Мир Алины");
  auto guest = relay::openJoinLink(ctx.ctx(), joined->IP, joined->Port, joined->SecretMessage);
  ASSERT_TRUE(guest) << guest.error().message();
  // The guest writes before the host accepts. The bytes must wait in the relay's stream until the
  // Accept below picks it up.
  ASSERT_TRUE((*guest)->Write("ping", 4));
  auto stream = (*host)->Accept(ctx.ctx());
  ASSERT_TRUE(stream) << stream.error().message();
  char buf[4];
  (void)(*stream)->SetReadDeadline(SteadyClock::now() + 30s);
  // A single read may return fewer bytes than asked for, so ReadFull collects all four. The buffer
  // has no terminator, which is why the string is built with a length.
  ASSERT_TRUE(net::ReadFull(**stream, buf, 4));
  EXPECT_EQ(std::string(buf, 4), "ping");
  // The answer goes back on the accepted stream, not on the host's link, since the link can carry
  // several streams.
  ASSERT_TRUE((*stream)->Write("pong", 4));
  (void)(*guest)->SetReadDeadline(SteadyClock::now() + 30s);
  ASSERT_TRUE(net::ReadFull(**guest, buf, 4));
  EXPECT_EQ(std::string(buf, 4), "pong");
  (void)(*host)->Close();
}

// Ads, the wallet and support as their clients read them: the seeded
// slots, payments and thread, a top-up paid once its page is looked at,
// and a message sent to support.
TEST_F(DevWorldClients, AdsWalletAndSupportDecode) {
  SignIn(1);
  auto active = velkapi::ads::Active(ctx.ctx(), "home_banner");
  ASSERT_TRUE(active) << active.error().message();
  // Must hold before the first ad is read on the next line.
  ASSERT_EQ(active->ads.size(), 1u);
  EXPECT_EQ(active->ads[0].server_name, "DevWorld SMP");
  auto places = velkapi::ads::Placements(ctx.ctx());
  ASSERT_TRUE(places) << places.error().message();
  EXPECT_EQ(places->items.size(), 3u);
  auto mine = velkapi::ads::My(ctx.ctx());
  ASSERT_TRUE(mine) << mine.error().message();
  EXPECT_EQ(mine->bookings.size(), 1u);

  auto history = velkapi::payments::History(ctx.ctx());
  ASSERT_TRUE(history) << history.error().message();
  EXPECT_EQ(history->payments.size(), 3u);
  // Balances are decimal strings, so the comparison is of text and includes the two decimals.
  EXPECT_EQ(history->balances["RUB"], "1250.00");
  auto topup = velkapi::payments::CreateTopup(ctx.ctx(), "card", "100");
  ASSERT_TRUE(topup) << topup.error().message();
  // The top-up is looked up by the public id from the create reply. Its status has to read
  // "succeeded" before the new balance is checked.
  auto paid = velkapi::payments::Status(ctx.ctx(), topup->payment.public_id);
  ASSERT_TRUE(paid) << paid.error().message();
  EXPECT_EQ(paid->payment.status, "succeeded");
  // The earlier 1250.00 plus the 100 just paid.
  EXPECT_EQ(velkapi::payments::History(ctx.ctx())->balances["RUB"], "1350.00");

  auto thread = velkapi::support::GetThread(ctx.ctx());
  ASSERT_TRUE(thread) << thread.error().message();
  EXPECT_EQ(thread->thread.unread_by_user, 1);
  // The attachment is given as a path, so the text is first written to a file in the temporary
  // directory.
  ASSERT_TRUE(velkapi::support::SendMessage(ctx.ctx(), "Спасибо, лог приложил", {tmp.Write("log.txt", "лог")}));
  auto msgs = velkapi::support::ListMessages(ctx.ctx(), 0, 50);
  ASSERT_TRUE(msgs) << msgs.error().message();
  // Two messages were seeded and the one just sent makes three. The size is asserted because
  // back() on an empty list is undefined.
  ASSERT_EQ(msgs->messages.size(), 3u);
  EXPECT_EQ(msgs->messages.back().body, "Спасибо, лог приложил");
  EXPECT_EQ(msgs->messages.back().attachments.size(), 1u);
}

TEST_F(DevWorldClients, AttachmentsUploadAndDownload) {
  SignIn(1);
  // Name and content are passed separately. The download has to return the same UTF-8 bytes, which
  // shows that neither direction re-encodes them.
  auto up = msg::UploadBytes(ctx.ctx(), "note.txt", "заметка", "file");
  ASSERT_TRUE(up) << up.error().message();
  ASSERT_TRUE(up->attachment);
  EXPECT_EQ(up->attachment->file_name, "note.txt");
  auto down = msg::DownloadAttachment(ctx.ctx(), up->attachment->id, false);
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_EQ(down->body, "заметка");
}

TEST_F(DevWorldClients, ListsTheModpackCatalog) {
  SignIn(1);
  auto list = velkapi::modpacks::ListPublished(ctx.ctx(), {});
  ASSERT_TRUE(list) << list.error().message();
  // An ASSERT because Items[0] is used further down for the detail and review calls.
  ASSERT_EQ(list->Items.size(), 6u);
  EXPECT_EQ(list->Total, 6);
  for (const auto& p : list->Items) {
    EXPECT_FALSE(p.UUID.empty());
    EXPECT_EQ(p.Screenshots.size(), 3u) << p.Name;
    EXPECT_GT(p.RatingCount, 0) << p.Name;
  }
  auto one = velkapi::modpacks::GetPublished(ctx.ctx(), list->Items[0].UUID);
  ASSERT_TRUE(one) << one.error().message();
  // The single-item reply has its own record, so comparing names checks that it decodes to the
  // same pack as the list entry.
  EXPECT_EQ(one->Item.Name, list->Items[0].Name);
  auto reviews = velkapi::modpacks::ListReviews(ctx.ctx(), list->Items[0].UUID, 1, 20, "");
  ASSERT_TRUE(reviews) << reviews.error().message();
}

// The hosted server's console as the hosting service opens it: the API
// hands out the node's socket and token, the daemon's messages reach the
// page as console events, and a command sent comes back in the output.
TEST_F(DevWorldClients, TheHostedServersConsoleStreamsAndTakesCommands) {
  SignIn(1);
  auto servers = velkapi::hosting::Servers(ctx.ctx());
  ASSERT_TRUE(servers) << servers.error().message();
  const json::Value& list = (*servers)["servers"];
  // The size is tested together with the type, as list[0] below needs an array with an element.
  // Dumping the list shows what came instead.
  ASSERT_TRUE(list.is_array() && list.size() == 1) << list.dump();
  const std::string uuid = list[0]["uuid"];
  // Declared before the service because emit holds a reference to it: the service is then
  // destroyed first and can't call into a dead inbox.
  Inbox<json::Value> console;
  server::hosting::ServiceOptions o;
  // The service reports several things through one callback, so other events are dropped here.
  // Parsing without exceptions keeps a malformed payload from throwing inside the service.
  o.emit = [&console](const Context&, const std::string& event, std::string payload) {
    if (event == "hosting:console") console.Put(json::Value::parse(payload, nullptr, false));
  };
  server::hosting::Service svc(std::move(o));
  // A context of its own stands for the window's lifetime. Cancelling it at the end tells the
  // service that the window is gone.
  auto window = WithCancel(Context::Background());
  svc.Startup(window.first);
  // Waits for an event of the given type whose data contains the text. An empty text matches any
  // data, which is how "connected" is awaited.
  auto saw = [&](const std::string& type, const std::string& part) {
    return console.TakeIf([&](const json::Value& e) {
      return e.value("type", "") == type && strings::Contains(e.value("data", ""), part);
    });
  };
  ASSERT_TRUE(svc.ConsoleOpen(uuid));
  EXPECT_TRUE(saw("connected", ""));
  EXPECT_TRUE(saw("line", "Starting minecraft server")) << "the node's log is sent on connect";
  // Sent after the connection and the first log line were seen, so the echoed command can't be
  // confused with the start-up output.
  ASSERT_TRUE(svc.ConsoleSend(uuid, "list"));
  EXPECT_TRUE(saw("line", "devworld ran: list"));
  // The console is closed while the service's context is still live, and the context is cancelled
  // afterwards.
  svc.ConsoleClose(uuid);
  window.second();
}

// The server catalog's list, categories and online history as the
// launcher's records read them (the monitoring endpoint is the world too).
TEST_F(DevWorldClients, TheServerCatalogDecodes) {
  http::Client c;
  // Fetches a path and returns its body, or an empty string when the request failed. The EXPECT
  // records the path, and the empty body then makes the decoding fail as well instead of a null
  // reply being dereferenced.
  auto get = [&](const std::string& path) {
    auto r = c.Get(ctx.ctx(), world.url() + path);
    EXPECT_TRUE(r && r->status_code == 200) << path;
    return r ? r->body : std::string();
  };
  // The plain HTTP client does the fetching, so what is under test is whether the launcher's
  // records fit the catalog's JSON.
  auto page = json::Parse<serverbrowser::ServersResponse>(get("/api/v1/page/1?limit=20&data=&parametr="));
  ASSERT_TRUE(page) << page.error().message();
  // Must hold before servers[0] is read below.
  ASSERT_EQ(page->servers.size(), 4u);
  EXPECT_EQ(page->total, 4);
  EXPECT_GT(page->servers[0].players_online, 0u);
  auto cats = json::Parse<serverbrowser::CategoryResponse>(get("/api/v1/categories"));
  ASSERT_TRUE(cats) << cats.error().message();
  EXPECT_EQ(cats->categories.size(), 3u);
  // The launcher reads the history straight into its list of pings.
  std::vector<kx::requests::server::ServerPing> history;
  // The reply is a bare JSON array, so it decodes into a vector without a wrapping record.
  ASSERT_TRUE(json::Unmarshal(get("/api/v1/server/1/online-history/"), history));
  // 2 days of 24 hourly values.
  EXPECT_EQ(history.size(), 48u) << "two days of hourly online counts";
}

// Modrinth through the world, as MODRINTH_API_BASE_URL points the
// launcher at it: the replies are the real ones of the fixtures.
TEST_F(DevWorldClients, ModrinthSearchProjectAndVersionsDecode) {
  namespace mr = mine::modload::mods::modrinth;
  // Set before the first Modrinth call, so that the search and the calls after it go to the world.
  env.Set("MODRINTH_API_BASE_URL", world.ready().value("modrinth", ""));
  auto hits = mr::searchProjects(ctx.ctx(), http::Values{{"query", "chunky"}});
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_FALSE(hits->Hits.empty()) << "the fixtures beside the checkout hold a search for chunky";
  // The id comes from the search reply and feeds the next two calls, so the three replies have to
  // agree with one another.
  const std::string id = hits->Hits[0].ProjectID;
  auto project = mr::getProject(ctx.ctx(), id);
  ASSERT_TRUE(project) << project.error().message();
  // Narrowed to one loader; the empty list places no limit on the second filter.
  auto versions = mr::listProjectVersions(ctx.ctx(), id, {"fabric"}, {});
  ASSERT_TRUE(versions) << versions.error().message();
  // Guards the front() call below.
  ASSERT_FALSE(versions->empty());
  for (const auto& f : versions->front().Files)
    EXPECT_TRUE(strings::HasPrefix(f.URL, world.url())) << "a download stays in the world: " << f.URL;
}

TEST_F(DevWorldClients, TheTestReleaseIsOfferedSignedAndDownloadsWhole) {
  SignIn(1);
  // The update check takes its surroundings through these functions, so the test can fix the
  // version, paths and session and the outcome doesn't depend on the machine it runs on.
  launcher::UpdateEnv uenv;
  uenv.apiBase = [this] { return world.url(); };
  uenv.endpoints = [] { return std::map<std::string, std::string>{}; };
  // Older than the 9.9.0 the world publishes, which is what makes the release count as an update.
  uenv.runningVersion = [] { return std::string("0.5.5"); };
  uenv.loadSession = [] { return velkapi::auth::microsoft::LoadSession(); };
  // A path that doesn't exist, so the distribution of the test machine has no say in the result.
  uenv.osReleasePath = "/nonexistent/os-release";
  uenv.executable = [] { return std::string("/opt/kestrova/kestrova"); };
  auto latest = launcher::fetchLatestLauncherRelease(ctx.ctx(), uenv);
  ASSERT_TRUE(latest) << latest.error().message();
  EXPECT_EQ(latest->version, "9.9.0");
  EXPECT_TRUE(launcher::launcherUpdateOffered(uenv, *latest));
  auto artifact = launcher::selectLauncherArtifact(uenv, *latest);
  ASSERT_TRUE(artifact) << "no package for this platform";
  // The version is passed along with the artifact, so the check concerns the package as part of
  // this release. It can succeed only with the public key that SetUp took from the world.
  auto signedOK = launcher::verifyLauncherPackageSignature(latest->version, *artifact);
  EXPECT_TRUE(signedOK) << signedOK.error().message();

  http::Client c;
  auto pkg = c.Get(ctx.ctx(), launcher::artifactURL(*artifact));
  ASSERT_TRUE(pkg) << pkg.error().message();
  // The size announced in the release must equal the bytes received, so a cut-off download fails
  // here.
  EXPECT_EQ(static_cast<std::int64_t>(pkg->body.size()), artifact->size);
}

// Faults a test switches on: each reaches the launcher's client as the
// failure it stands for, and the world answers again once it is spent.
TEST_F(DevWorldClients, FaultsAreSwitchedOnPerTestAndSpent) {
  SignIn(1);
  struct Case {
    const char* fault;
    // Written in lower case because the error text is lowered before the search. An empty string
    // is contained in any text, so the dropped connection need only fail, whatever its wording.
    const char* wantInError;
  } cases[] = {
      {R"({"kind":"status","path":"/api/friends","status":503,"times":1})", "503"},
      {R"({"kind":"refuse_token","path":"/api/friends","times":1})", "invalid token"},
      {R"({"kind":"drop","path":"/api/friends","times":1})", ""},
  };
  for (const auto& c : cases) {
    // A positive result means the world took the fault. Without this check a rejected one would
    // show up later as a call that unexpectedly succeeded.
    ASSERT_GT(world.Fault(c.fault), 0) << c.fault;
    auto r = velkapi::friends::ListFriends(ctx.ctx());
    // A refused token is renewed through the refresh token and the call
    // made again: that one finds the fault spent.
    if (std::string(c.wantInError) == "invalid token" && r) {
      // The world's own request log is the proof: a call that succeeded despite the refused token
      // must have left a request to the refresh path.
      auto refreshes = json::Value::parse(world.Control("GET", "/_world/requests?path=/user/refresh/"), nullptr, false);
      EXPECT_FALSE(refreshes.empty()) << "a call that got past a refused token renewed it first";
      // The call already succeeded, so the failure checks below don't apply. Had it failed
      // instead, they would look for "invalid token" in the error.
      continue;
    }
    ASSERT_FALSE(r) << c.fault;
    EXPECT_TRUE(strings::Contains(strings::ToLower(r.error().message()), c.wantInError))
        << c.fault << ": " << r.error().message();
    // Each fault is set with times 1, so the second call must get through. This also leaves the
    // world clean for the next case.
    auto again = velkapi::friends::ListFriends(ctx.ctx());
    EXPECT_TRUE(again) << c.fault << ": the fault was to be spent after one reply";
  }
  auto log = json::Value::parse(world.Control("GET", "/_world/requests?path=/api/friends"), nullptr, false);
  ASSERT_TRUE(log.is_array());
  // The status and drop cases make two calls each and the refused token at least one, which gives
  // five. It is a lower bound because a renewed call adds another request.
  EXPECT_GE(log.size(), 5u);
}

}  // namespace
}  // namespace kx::testing
