// Presence, shared-world, connect and file-channel calls and their wire
// records.
#include <gtest/gtest.h>

#include "backend/velkapi/filechannel.h"
#include "backend/velkapi/p2p.h"
#include "backend/velkapi/playin.h"
#include "backend/velkapi/shareworld.h"
#include "backend/velkapi_core/api_fixture.h"

namespace kx::velkapi {
namespace {

using kx::testing::HttpRequest;
using kx::testing::HttpResponseWriter;

// ------------------------------------------------------------ written form

TEST(WireRecords, EncodeAsHandWritten) {
  PlayInUpdateRequest bare;
  bare.online_mod = "offline";
  bare.server_name = "S";
  bare.version = "1.20.1";

  PlayInUpdateRequest full = bare;
  full.status = "active";
  full.connect = ConnectInfo{std::string(), std::nullopt, 4, 0, std::int64_t{0}};
  full.ip = "10.0.0.2:25565";
  full.is_local_game = true;
  full.relay_id = "r";
  full.session_id = "s";
  full.can_connect = "friends";
  full.modpack = PlayInModpack{"Pack", "", "", "", "fp", true, 0};

  P2PConnectParams p2p;
  p2p.room_id = "room";
  p2p.peer_id = "me";
  p2p.token = "tok";
  p2p.ice_servers = {ICEServer{{"stun:a"}, "", ""}};

  P2PConnectRequestedEvent ev;
  ev.session_id = "sess";
  ev.friend_user_id = 7;
  ev.token = "t";

  SignalingMessage sig;
  sig.type = "offer";
  sig.payload["sdp"] = "v=0";

  SharedWorld world;
  world.creator = SharedWorldCreator{5, "bob", "", 9};
  world.connect.relay_id = "";
  world.server_name = "S";

  FileChannelCreateRequest create{3, "b", "f", {FileDescriptor{"mods/a.jar", 10, "AB"}}};

  const std::pair<std::string, std::string> cases[] = {
      {json::Marshal(bare), R"({"online_mod":"offline","server_name":"S","is_local_game":false,"ip":null,"version":"1.20.1"})"},
      {json::Marshal(full),
       R"({"status":"active","connect":{"room_id":"","max_peers":4,"expires_at":0},"online_mod":"offline",)"
       R"("server_name":"S","is_local_game":true,"ip":"10.0.0.2:25565","version":"1.20.1","relay_id":"r",)"
       R"("session_id":"s","can_connect":"friends","modpack":{"name":"Pack","fingerprint":"fp","published":true}})"},
      {json::Marshal(p2p),
       R"({"room_id":"room","peer_id":"me","signaling_url":"","token":"tok","timeout_ms":0,"ice_servers":[{"urls":["stun:a"]}]})"},
      {json::Marshal(ev),
       R"({"room_id":"","session_id":"sess","friend_user_id":7,"host_peer_id":"","friend_peer_id":"","token":"t"})"},
      {json::Marshal(sig), R"({"type":"offer","payload":{"sdp":"v=0"}})"},
      {json::Marshal(ConnectPlayInResponse{}), R"({"status":false,"connect":{"type":"","session_id":""}})"},
      {json::Marshal(ShareWorldUpdateRequest{false, "", "", ""}), R"({"enabled":false})"},
      {json::Marshal(world),
       R"({"creator":{"user_id":5,"login":"bob","avatar":"","public_id":9},"relay_id":"","connect":{"relay_id":""},)"
       R"("server_name":"S","share_name":"","description":"","version":"","online_mod":"","can_connect":"","updated_at":0})"},
      {json::Marshal(create),
       R"({"receiver_user_id":3,"build_uuid":"b","build_fingerprint":"f","files":[{"path":"mods/a.jar","size":10,"sha256":"AB"}]})"},
      {json::Marshal(FileChannelJoinResponse{"c", "r", "1.2.3.4", 9, 1.5, 99, "s", {}}),
       R"({"channel_id":"c","relay_id":"r","ip":"1.2.3.4","port":9,"speed_limit":1.5,"expires_at":99,"secret_message":"s","files":[]})"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// ------------------------------------------------------------ readers

TEST(WireRecords, CamelAndSnakeEventsReadAlike) {
  const std::string snake =
      R"({"room_id":" r ","session_id":"s","friend_user_id":5,"host_peer_id":"h","friend_peer_id":"f",)"
      R"("expires_at":100,"token":" t ","signaling_url":"wss://sig","timeout_ms":3000,)"
      R"("ice_servers":[{"urls":["stun:x"," STUN:X "]}]})";
  const std::string camel =
      R"({"roomId":"r","sessionId":" s ","friendUserId":5,"hostPeerId":"h","friendPeerId":"f",)"
      R"("expiresAt":100,"token":"t","signalingUrl":"wss://sig","timeoutMs":3000,"iceServers":[{"urls":["stun:x"]}]})";
  auto a = json::Parse<P2PConnectRequestedEvent>(snake);
  auto b = json::Parse<P2PConnectRequestedEvent>(camel);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(static_cast<P2PConnectRequestedEventData&>(*a), static_cast<P2PConnectRequestedEventData&>(*b));
  EXPECT_EQ(a->room_id, "r");
  EXPECT_EQ(a->ice_servers.size(), 1u);
  EXPECT_EQ(a->ice_servers[0].urls, std::vector<std::string>{"stun:x"});

  auto pa = json::Parse<P2PConnectParams>(R"({"room_id":"","roomId":"R","peer_id":"p","targetUserId":9,"timeout_ms":-1,"timeoutMs":50})");
  ASSERT_TRUE(pa);
  EXPECT_EQ(pa->room_id, "R");
  EXPECT_EQ(pa->target_user_id, 9u);
  EXPECT_EQ(pa->timeout_ms, 50);
}

TEST(WireRecords, NestedRendezvousFillsGaps) {
  auto ev = json::Parse<P2PConnectRequestedEvent>(
      R"({"session_id":"s","token":"  ","p2p":{"roomId":"R","peer_id":"host","target_peer_id":"guest",)"
      R"("target_user_id":4,"signaling_url":"wss://x","token":"nested","timeout_ms":10,"session_id":"no",)"
      R"("ice_servers":[{"urls":["turn:t"],"credential":"c"}]}})");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->session_id, "s");
  EXPECT_EQ(ev->token, "nested");
  EXPECT_EQ(ev->room_id, "R");
  EXPECT_EQ(ev->host_peer_id, "host");
  EXPECT_EQ(ev->friend_peer_id, "guest");
  EXPECT_EQ(ev->friend_user_id, 4u);
  EXPECT_EQ(ev->timeout_ms, 10);
  ASSERT_EQ(ev->ice_servers.size(), 1u);
  EXPECT_EQ(ev->ice_servers[0].credential, "c");

  // Inside the connect reply too.
  auto reply = json::Parse<ConnectPlayInResponse>(R"({"status":true,"connect":{"type":"p2p","p2p":{"roomId":"Q"}}})");
  ASSERT_TRUE(reply && reply->connect.p2p);
  EXPECT_EQ(reply->connect.p2p->room_id, "Q");

  // A single text for urls is a decode failure.
  EXPECT_FALSE(json::Parse<ICEServer>(R"({"urls":"stun:a"})"));
  EXPECT_FALSE(json::Parse<P2PConnectParams>(R"({"ice_servers":[{"urls":"stun:a"}]})"));
}

TEST(WireRecords, NormalizeICEServers) {
  std::vector<ICEServer> in = {ICEServer{{"Stun:Example.org:3478", "  "}, "", ""},
                               ICEServer{{" STUN:EXAMPLE.ORG:3478 "}, "user", "pw"},
                               ICEServer{{" turn:t "}, " u ", " c "}};
  auto out = NormalizeICEServers(in);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], (ICEServer{{"Stun:Example.org:3478"}, "", ""}));
  EXPECT_EQ(out[1], (ICEServer{{"turn:t"}, "u", "c"}));
  EXPECT_TRUE(NormalizeICEServers({}).empty());
}

TEST(WireRecords, TrimLimitAndCanConnect) {
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "ж";
  EXPECT_EQ(trimLimit(hundred, 80), hundred.substr(0, 160));
  std::string eighty = hundred.substr(0, 160);
  EXPECT_EQ(trimLimit("  " + eighty + " \t", 80), eighty);
  EXPECT_EQ(trimLimit(std::string(79, 'a') + " b", 80), std::string(79, 'a'));
  EXPECT_EQ(normalizeShareWorldCanConnect("Friends "), "friends");
  EXPECT_EQ(normalizeShareWorldCanConnect("everyone"), "");
}

// ------------------------------------------------------------ calls

class RootCallTest : public testing::APIFixture {
 protected:
  Client client() { return NewClient(srv.url() + "//"); }
};

TEST_F(RootCallTest, UpdatePlayInNormalisesAndJudges) {
  srv.Reply("POST", "/api/playin/update", 200, "not json");
  PlayInUpdateRequest req;
  req.server_name = " S ";
  req.version = "1.21";
  req.online_mod = " Online ";
  ASSERT_TRUE(client().UpdatePlayIn(Context::Background(), " T ", req));
  auto sent = srv.Requests().at(0);
  EXPECT_EQ(sent.body, R"({"online_mod":"online","server_name":" S ","is_local_game":false,"ip":null,"version":"1.21"})");
  EXPECT_EQ(sent.header.Get("Authorization"), "Bearer T");
  EXPECT_EQ(sent.header.Get("Content-Type"), "application/json");
  EXPECT_FALSE(sent.header.Has("X-Device-Id"));

  req.online_mod = "VELKAPI";
  srv.Reply("POST", "/api/playin/update", 200, R"({"status":false,"message":"bad"})");
  auto st = client().UpdatePlayIn(Context::Background(), "T", req);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), R"(playin update failed: {"status":false,"message":"bad"})");
  EXPECT_NE(srv.Requests().back().body.find(R"("online_mod":"velkapi")"), std::string::npos);

  struct Case {
    std::string token, server, version, mod, want;
  } cases[] = {
      {" ", "S", "v", "online", "empty launcher token"},
      {"T", " ", "v", "online", "server_name is required"},
      {"T", "S", "", "online", "version is required"},
      {"T", "S", "v", "", R"(invalid online_mod: "")"},
      {"T", "S", "v", " Cracked ", R"(invalid online_mod: "cracked")"},
  };
  for (const auto& c : cases) {
    PlayInUpdateRequest r;
    r.server_name = c.server;
    r.version = c.version;
    r.online_mod = c.mod;
    auto e = client().UpdatePlayIn(Context::Background(), c.token, r);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), c.want);
  }
  EXPECT_EQ(srv.Requests().size(), 2u);
}

TEST_F(RootCallTest, PlayInStatuses) {
  srv.Reply("POST", "/api/playin/clear", 403, "whatever");
  auto st = client().ClearPlayIn(Context::Background(), "T");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrInvalidToken()));
  auto req = srv.Requests().at(0);
  EXPECT_FALSE(req.header.Has("Content-Type"));
  EXPECT_EQ(req.body, "");

  srv.Reply("POST", "/api/playin/clear", 500, "down");
  EXPECT_EQ(client().ClearPlayIn(Context::Background(), "T").error().message(), "POST /api/playin/clear http 500: down");
  srv.Reply("POST", "/api/playin/clear", 200, R"({"status":false,"message":"Invalid token"})");
  EXPECT_TRUE(Is(client().ClearPlayIn(Context::Background(), "T").error(), ErrInvalidToken()));
  srv.Reply("POST", "/api/playin/clear", 200, R"({"status":true})");
  EXPECT_TRUE(client().ClearPlayIn(Context::Background(), "T"));
}

TEST_F(RootCallTest, ConnectPostsEmptyObject) {
  srv.Reply("POST", "/api/playin/42/connect", 200,
            R"({"status":true,"connect":{"type":"direct","direct":{"ip":"1.2.3.4","port":25565}}})");
  auto r = client().ConnectToFriendPlayIn(Context::Background(), "T", 42);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->connect.direct);
  EXPECT_EQ(r->connect.direct->port, 25565);
  auto req = srv.Requests().at(0);
  EXPECT_EQ(req.body, "{}");
  EXPECT_EQ(req.header.Get("Content-Type"), "application/json");

  EXPECT_EQ(client().ConnectToFriendPlayIn(Context::Background(), "T", 0).error().message(), "empty host user id");
  srv.Reply("POST", "/api/playin/42/connect", 200, R"({"status":false})");
  EXPECT_EQ(client().ConnectToFriendPlayIn(Context::Background(), "T", 42).error().message(), "playin connect failed");
  EXPECT_EQ(srv.Requests().size(), 2u);
}

TEST_F(RootCallTest, ConnectMakesAtMostFourRequestsAndThreeRefreshes) {
  StoreSession(SignedIn("t0", "R"));
  int refreshes = 0;
  srv.Handle("POST", "/user/refresh/launcher", [&](const HttpRequest&, HttpResponseWriter& w) {
    w.Write(R"({"status":true,"LauncherToken":"t)" + std::to_string(++refreshes) + R"("})");
  });
  srv.Reply("POST", "/api/playin/7/connect", 401, "no");
  auto r = client().ConnectToFriendPlayIn(Context::Background(), "t0", 7);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrInvalidToken()));
  EXPECT_EQ(srv.Hits("/api/playin/7/connect"), 4);
  // The second round finds "t0" already replaced by "t1" in the session
  // and takes that one without asking; only its rejection renews again.
  EXPECT_EQ(srv.Hits("/user/refresh/launcher"), 2);
  EXPECT_EQ(StoredSession().LauncherToken, "t2");
}

TEST_F(RootCallTest, ConnectRefusalNamingTokenRefreshesThroughSession) {
  StoreSession(SignedIn("old", "R"));
  GrantRefresh("new");
  srv.Handle("POST", "/api/playin/7/connect", [](const HttpRequest& r, HttpResponseWriter& w) {
    if (r.header.Get("Authorization") == "Bearer new") return w.Write(R"({"status":true,"connect":{"type":"relay"}})");
    w.Write(R"({"status":false,"error":"INVALID TOKEN, sign in"})");
  });
  auto r = client().ConnectToFriendPlayIn(Context::Background(), "old", 7);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->connect.type, "relay");
  EXPECT_EQ(srv.Hits("/user/refresh/launcher"), 1);
  EXPECT_EQ(srv.Hits("/api/playin/7/connect"), 2);
}

TEST_F(RootCallTest, GenericCallMethodsAndFailures) {
  srv.Reply("", "/api/x", 200, R"({"status":false,"message":"kept"})");
  ShareWorldUpdateRequest body{true, "n", "", ""};
  auto got = DoVelkAPIJSON<ShareWorldUpdateResponse>(Context::Background(), nullptr, "T", "POST", "/api/x", body);
  EXPECT_EQ(got.error().message(), "nil client");
  Client c = client();
  auto get = DoVelkAPIJSON<ShareWorldUpdateResponse>(Context::Background(), &c, "T", " get ", "/api/x", body);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->message, "kept");
  auto post = DoVelkAPIJSON<ShareWorldUpdateResponse>(Context::Background(), &c, "T", "", "/api/x", body);
  ASSERT_TRUE(post);
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_FALSE(reqs[0].header.Has("Content-Type"));
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].body, R"({"enabled":true,"name":"n"})");
  EXPECT_EQ(reqs[1].target, "/api/x");

  EXPECT_EQ(DoVelkAPIJSON<statusOnlyResponse>(Context::Background(), &c, " ", "POST", "/", body).error().message(),
            "empty launcher token");
  Client blank = NewClient(" ");
  EXPECT_EQ(DoVelkAPIJSON<statusOnlyResponse>(Context::Background(), &blank, "T", "POST", "/", body).error().message(),
            "empty base url");

  srv.Reply("POST", "/api/missing", 404, "not found ");
  EXPECT_EQ(DoVelkAPIJSON<statusOnlyResponse>(Context::Background(), &c, "T", "POST", "/api/missing", body)
                .error()
                .message(),
            "POST " + srv.url("/api/missing") + " http 404: not found ");
  srv.Reply("POST", "/api/empty", 200, "");
  EXPECT_EQ(DoVelkAPIJSON<statusOnlyResponse>(Context::Background(), &c, "T", "POST", "/api/empty", body)
                .error()
                .message(),
            "unexpected end of JSON input");
}

TEST_F(RootCallTest, GenericCallRefresh) {
  StoreSession(SignedIn("old", "R"));
  GrantRefresh("new");
  srv.Reply("POST", "/api/body-says", 500, "INVALID TOKEN");
  Client c = client();
  srv.Reply("POST", "/api/files/channel/cancel", 200, R"({"status":false})");
  EXPECT_TRUE(c.CancelFileChannel(Context::Background(), "old", "ch"));

  auto said = DoVelkAPIJSON<statusOnlyResponse>(Context::Background(), &c, "old", "POST", "/api/body-says",
                                                FileChannelJoinRequest{});
  EXPECT_TRUE(Is(said.error(), ErrInvalidToken()));
  EXPECT_EQ(srv.Hits("/user/refresh/launcher"), 0);

  // 401, one refresh, one more try whose different failure is the result.
  int n = 0;
  srv.Handle("POST", "/api/files/channel/join", [&](const HttpRequest& req, HttpResponseWriter& w) {
    ++n;
    if (req.header.Get("Authorization") == "Bearer old") return w.WriteHeader(401);
    w.WriteHeader(502);
    w.Write("gateway");
  });
  auto join = c.JoinFileChannel(Context::Background(), "old", "ch");
  ASSERT_FALSE(join);
  EXPECT_EQ(join.error().message(), "POST " + srv.url("/api/files/channel/join") + " http 502: gateway");
  EXPECT_EQ(n, 2);
  EXPECT_EQ(srv.Hits("/user/refresh/launcher"), 1);
  EXPECT_EQ(StoredSession().LauncherToken, "new");
  EXPECT_EQ(srv.Requests().back().body, R"({"channel_id":"ch"})");
}

TEST_F(RootCallTest, ShareWorldCalls) {
  srv.Reply("POST", "/api/share-world/update", 200, R"({"status":true,"play_in":{"share":{"enabled":true}}})");
  srv.HandlePrefix("GET", "/api/share-worlds", [](const HttpRequest&, HttpResponseWriter& w) {
    w.Write(R"({"status":true,"worlds":[{"creator":{"user_id":1},"share_name":"W"}]})");
  });
  Client c = client();
  std::string longName(100, 'n');
  auto up = c.UpdateShareWorld(Context::Background(), "T", true, longName, " d ", "Friends ");
  ASSERT_TRUE(up);
  EXPECT_TRUE(up->play_in->share->enabled);
  EXPECT_EQ(srv.Requests().at(0).body,
            R"({"enabled":true,"name":")" + std::string(80, 'n') + R"(","description":"d","can_connect":"friends"})");
  ASSERT_TRUE(c.ListShareWorlds(Context::Background(), "T", 0));
  auto list = c.ListShareWorlds(Context::Background(), "T", 20);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->worlds.at(0).share_name, "W");
  EXPECT_EQ(srv.Requests().at(1).target, "/api/share-worlds");
  EXPECT_EQ(srv.Requests().at(2).target, "/api/share-worlds?limit=20");
}

TEST_F(RootCallTest, CreateFileChannelTrimsBuild) {
  srv.Reply("POST", "/api/files/channel/create", 200,
            R"({"channel_id":"c","relay_id":"r","ip":"1.1.1.1","port":7,"speed_limit":2.5,"expires_at":5,"secret_message":"s"})");
  auto r = client().CreateFileChannel(Context::Background(), "T", 9, " uuid ", " fp ", {FileDescriptor{"a", 1, "ff"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (FileChannelCreateResponse{"c", "r", "1.1.1.1", 7, 2.5, 5, "s"}));
  EXPECT_EQ(srv.Requests().at(0).body,
            R"({"receiver_user_id":9,"build_uuid":"uuid","build_fingerprint":"fp","files":[{"path":"a","size":1,"sha256":"ff"}]})");
}

}  // namespace
}  // namespace kx::velkapi
