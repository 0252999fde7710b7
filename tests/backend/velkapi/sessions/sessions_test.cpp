// The transfer-session client against a loopback fake of "/api/sessions/".
#include "backend/velkapi/sessions/sessions.h"

#include <gtest/gtest.h>

#include "support/http_server.h"

namespace kx::velkapi::sessions {
namespace {

using kx::testing::HttpServer;

TEST(SessionRecords, TolerantDecoding) {
  struct Case {
    std::string name;
    std::string json;  // a CreateResponse
    std::function<void(const CreateResponse&)> check;
  };
  const std::vector<Case> cases = {
      {"snake wins over camel", R"({"session":{"session_id":" s1 ","sessionId":"s2"}})",
       [](const CreateResponse& r) { EXPECT_EQ(r.session.session_id, "s1"); }},
      {"blank snake takes camel", R"({"session":{"session_id":"  ","sessionId":" s2 "}})",
       [](const CreateResponse& r) { EXPECT_EQ(r.session.session_id, "s2"); }},
      {"port zero or negative takes Port",
       R"({"connect":{"direct":{"ip":"","IP":"10.0.0.5","port":-1,"Port":25565}},"session":{"direct":{"port":0,"Port":7}}})",
       [](const CreateResponse& r) {
         ASSERT_TRUE(r.connect.direct);
         EXPECT_EQ(r.connect.direct->ip, "10.0.0.5");
         EXPECT_EQ(r.connect.direct->port, 25565);
         EXPECT_EQ(r.session.direct->port, 7);
       }},
      {"timeout and token variants",
       R"({"connect":{"p2p":{"timeout_ms":0,"timeoutMs":15000,"token":" ","p2p_token":" pt ","session_token":"st"}}})",
       [](const CreateResponse& r) {
         ASSERT_TRUE(r.connect.p2p);
         EXPECT_EQ(r.connect.p2p->timeout_ms, 15000);
         EXPECT_EQ(r.connect.p2p->token, "pt");
       }},
      {"empty snake list takes camel", R"({"connect":{"preferred_order":[],"preferredOrder":["webrtc"]}})",
       [](const CreateResponse& r) { EXPECT_EQ(r.connect.preferred_order, std::vector<std::string>{"webrtc"}); }},
      {"ice servers without usable urls dropped",
       R"({"connect":{"p2p":{"iceServers":[{"urls":[" "]},{"urls":["stun:a"," STUN:A"]}]}}})",
       [](const CreateResponse& r) {
         ASSERT_EQ(r.connect.p2p->ice_servers.size(), 1u);
         EXPECT_EQ(r.connect.p2p->ice_servers[0].urls, std::vector<std::string>{"stun:a"});
       }},
      {"user ids and times: snake unless zero",
       R"({"session":{"host_user_id":0,"hostUserId":5,"peer_user_id":6,"peerUserId":9,"createdAt":77,
           "files":{"buildUuid":" b ","total_bytes":0,"totalBytes":12,"files":[{"path":" p ","size":1,"sha256":"h"}]}}})",
       [](const CreateResponse& r) {
         EXPECT_EQ(r.session.host_user_id, 5);
         EXPECT_EQ(r.session.peer_user_id, 6);
         EXPECT_EQ(r.session.created_at, 77);
         ASSERT_TRUE(r.session.files);
         EXPECT_EQ(r.session.files->build_uuid, "b");
         EXPECT_EQ(r.session.files->total_bytes, 12);
         EXPECT_EQ(r.session.files->files[0].path, " p ");  // descriptors as decoded
       }},
      {"kind, status and transport trimmed", R"({"session":{"kind":" files ","status":" open ","transport":" direct "}})",
       [](const CreateResponse& r) {
         EXPECT_EQ(r.session.kind, "files");
         EXPECT_EQ(r.session.status, "open");
         EXPECT_EQ(r.session.transport, "direct");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CreateResponse r;
    auto st = json::Unmarshal(c.json, r);
    ASSERT_TRUE(st) << st.error().message();
    c.check(r);
  }
  CreateResponse bad;
  EXPECT_FALSE(json::Unmarshal(R"({"connect":{"direct":{"port":"25565"}}})", bad));
}

TEST(SessionRecords, WrittenInSnakeCaseWithoutEmptyOptionals) {
  Session s;
  s.session_id = "s";
  s.kind = "files";
  s.host_user_id = 1;
  EXPECT_EQ(json::Marshal(s),
            R"({"session_id":"s","kind":"files","status":"","transport":"","host_user_id":1,"peer_user_id":0})");
  Session back;
  ASSERT_TRUE(json::Unmarshal(json::Marshal(s), back));
  EXPECT_EQ(back, s);
}

TEST(SessionRecords, NormalizePreferredOrder) {
  struct Case {
    std::vector<std::string> in;
    bool direct;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {{" WebRTC ", "direct", "webrtc", "tcp"}, false, {"webrtc", "direct"}},
           {{}, true, {"direct", "webrtc"}},
           {{}, false, {"webrtc"}},
           {{"tcp"}, false, {"webrtc"}},
           {{"direct"}, false, {"direct"}},
       })
    EXPECT_EQ(NormalizePreferredOrder(c.in, c.direct), c.want);
}

TEST(SessionRecords, FromVelkAPIFileDescriptors) {
  auto out = FromVelkAPIFileDescriptors({{" a/b ", 3, " AB "}, {"c", 0, ""}});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], (FileDescriptor{"a/b", 3, "AB"}));
  EXPECT_EQ(out[1], (FileDescriptor{"c", 0, ""}));
}

TEST(SessionClient, CallsReachTheirPathsWithTheBearer) {
  // Declared before the fake: its handler uses them until the fake is closed.
  std::vector<std::string> targets, bodies, auths;
  std::mutex mu;
  HttpServer api;
  api.HandlePrefix("POST", "/api/sessions/", [&](const auto& r, auto& w) {
    {
      std::lock_guard lk(mu);
      targets.push_back(r.target);
      bodies.push_back(r.body);
      auths.push_back(r.header.Get("Authorization"));
    }
    w.Write(R"({"status":true,"session":{"sessionId":"abc","status":"open"},"connect":{"session_id":"abc"}})");
  });
  Client c{" " + api.url() + "/ "};
  const Context ctx;
  CreateRequest req;
  req.target_user_id = 9;
  req.kind = "files";
  auto created = c.Create(ctx, "tok", req);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->session.session_id, "abc");
  ASSERT_TRUE(c.Join(ctx, "tok", " abc "));
  ASSERT_TRUE(c.Report(ctx, "tok", "a/b?c#d", "failed", "direct", ""));
  ASSERT_TRUE(c.Report(ctx, "tok", "x", "completed", "webrtc", "ok"));
  ASSERT_EQ(targets.size(), 4u);
  EXPECT_EQ(targets[0], "/api/sessions/create");
  EXPECT_EQ(bodies[0], R"({"target_user_id":9,"kind":"files"})");
  EXPECT_EQ(targets[1], "/api/sessions/abc/join");
  EXPECT_EQ(bodies[1], "{}");
  // An id carrying "/", "?" or "#" stays one path segment.
  EXPECT_EQ(targets[2], "/api/sessions/a%2Fb%3Fc%23d/report");
  EXPECT_EQ(bodies[2], R"({"status":"failed","transport":"direct"})");
  EXPECT_EQ(bodies[3], R"({"status":"completed","transport":"webrtc","reason":"ok"})");
  for (const auto& a : auths) EXPECT_EQ(a, "Bearer tok");

  for (auto* call : {+[](const Client& c) { return c.Join(Context(), "t", "  ").error().message(); },
                     +[](const Client& c) { return c.Report(Context(), "t", "", "", "", "").error().message(); }})
    EXPECT_EQ(call(c), "empty session_id");
  EXPECT_EQ(targets.size(), 4u);

  api.Reply("POST", "/api/sessions/create", 500, "boom");
  auto failed = c.Create(ctx, "tok", req);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("http 500: boom"), std::string::npos) << failed.error().message();
}

}  // namespace
}  // namespace kx::velkapi::sessions
