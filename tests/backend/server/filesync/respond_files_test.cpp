// The host's files answer through the pack-sync service: this process is
// the host, linked to the two-launcher API fake; the receiver is a plain
// WebSocket of user 42 that reads what the host sends it.
#include <gtest/gtest.h>

#include "backend/addons/config/endpoint.h"
#include "backend/mine/modload/meta.h"
#include "backend/server/filesync/service.h"
#include "backend/server/filesync/transfer.h"
#include "backend/velkapi/filechannel.h"
#include "platform/http/client.h"
#include "platform/ws/ws.h"
#include "support/python_server.h"
#include "webview/harness.h"
#include "sync_fixture.h"

namespace kx::server::filesync {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fr = velkapi::filerelay;

constexpr std::int64_t kReceiver = 9;
constexpr const char* kRespondBuild = "9b0c5a52-1111-4222-8333-944455556666";

class RespondFilesHost : public SyncFixture {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    fake.emplace("tests/backend/server/filesync/packsync_api_fake.py",
                 std::vector<std::string>{"H=" + std::to_string(kMe), "R=" + std::to_string(kReceiver)});
    ASSERT_GT(fake->port(), 0);
    mine::modload::testing::IdentityFixture::env.Set("VELKAPI_URL", fake->url());
    config::ApplyQAOverrides();
    SignIn("H");

    // The host's pack: what its record lists, and one file it never serves.
    model::Modpack rec = Record("Hosted", kRespondBuild);
    const std::string dir = root + "/modpacks/Hosted";
    for (const auto& [path, bytes] : content) {
      WriteText(dir + "/" + path, bytes);
      rec.Files.push_back({.Type = "mod", .Path = path, .SHA256 = Sha256Hex(bytes),
                           .Size = static_cast<std::int64_t>(bytes.size())});
      files.push_back({path, static_cast<std::int64_t>(bytes.size()), Sha256Hex(bytes)});
    }
    ASSERT_TRUE(mine::modload::PersistMetaModel(dir, "test", rec));
    Load();
    packDir = dir;

    svc = std::make_unique<Service>(ServiceOptions{});
    svc->adjustTransferLink = [](TransferLink& l) { l.directAccept = 100ms; };
    svc->Startup(Context::Background());
    auto c = ws::Dial(Context::Background(), "ws://127.0.0.1:" + std::to_string(fake->port()) + "/api/ws",
                      {.headers = {{"Authorization", "Bearer R"}}});
    ASSERT_TRUE(c) << c.error().message();
    peer = *c;
    // The fake files the socket under its user right after the handshake:
    // wait for that, or a frame for the user could find nobody.
    ASSERT_TRUE(webview::testing::WaitUntil([&] {
      auto r = http::Client{}.Get(Context::Background(), fake->url() + "/test/log");
      if (!r) return false;
      for (const auto& e : Json::parse(r->body))
        if (e["kind"] == "ws_open" && e["user"] == kReceiver) return true;
      return false;
    }));
  }
  void TearDown() override {
    if (peer) (void)peer->Close();
    svc.reset();
    SyncFixture::TearDown();
  }
  // The first frame for the receiver of one of the types; frames of other
  // types are kept for later calls (two senders' frames may come in either
  // order).
  Json Next(std::initializer_list<std::string_view> types) {
    auto wanted = [&](const Json& j) {
      for (auto t : types)
        if (j["type"] == t) return true;
      return false;
    };
    for (auto it = backlog.begin(); it != backlog.end(); ++it) {
      if (!wanted(*it)) continue;
      Json j = std::move(*it);
      backlog.erase(it);
      return j;
    }
    (void)peer->SetReadDeadline(SteadyClock::now() + 30s);
    for (;;) {
      auto m = peer->ReadMessage();
      if (!m) {
        ADD_FAILURE() << "no frame for the receiver: " << m.error().message();
        return Json{{"type", "error"}, {"request_id", ""}, {"data", nullptr}, {"event", nullptr}};
      }
      Json j = Json::parse(m->data);
      if (wanted(j)) return j;
      backlog.push_back(std::move(j));
    }
  }
  void Friends(bool on) {
    ASSERT_TRUE(http::Client{}.PostJSON(Context::Background(), fake->url() + "/test/friends",
                                        Json{{"friends", on}}.dump()));
  }
  // Joins the channel the host created and takes the files as a receiver.
  void TakeFromChannel(const Json& created) {
    const std::string cid = created["event"]["channel_id"];
    auto joined = velkapi::NewClient(fake->url()).JoinFileChannel(Context::Background(), "R", cid);
    ASSERT_TRUE(joined) << joined.error().message();
    const velkapi::FileChannelJoinResponse& j = *joined;
    const std::string into = tmp / "received";
    ASSERT_TRUE(fr::ReceiveFiles(nullptr, netJoinHostPort(j.ip, j.port), j.secret_message, cid, nullptr, j.files,
                                 into));
    for (const auto& [path, bytes] : content) EXPECT_EQ(Slurp(into + "/" + path), bytes);
  }

  const std::vector<std::pair<std::string, std::string>> content = {{"mods/a.jar", "jar a"},
                                                                    {"mods/b.jar", std::string(5000, 'b')}};
  std::vector<FileDescriptor> files;
  std::string packDir;
  std::optional<kx::testing::PythonServer> fake;
  std::unique_ptr<Service> svc;
  std::shared_ptr<ws::Conn> peer;
  std::vector<Json> backlog;
};

TEST_F(RespondFilesHost, StrangerGetsTheServableFilesThenARelayChannel) {
  Friends(false);
  auto asked = files;
  asked.push_back({"logs/latest.log", 3, "x"});
  asked.push_back({"MODS/A.JAR", 5, Sha256Hex("jar a")});
  ASSERT_TRUE(svc->RespondFiles(" req-1 ", kReceiver, kRespondBuild, true, asked));
  const Json reply = Next({"files_response"});
  EXPECT_EQ(reply["request_id"], "req-1");
  EXPECT_EQ(reply["from_user_id"], kMe);
  EXPECT_EQ(reply["data"]["allow"], true);
  EXPECT_EQ(reply["data"]["files"], Json::parse(kx::json::Marshal(files)));
  const Json created = Next({"channel_created", "session_requested"});
  ASSERT_EQ(created["type"], "channel_created") << created.dump();
  EXPECT_EQ(created["event"]["build_uuid"], kRespondBuild);
  EXPECT_EQ(created["event"]["receiver_user_id"], kReceiver);
  TakeFromChannel(created);
}

TEST_F(RespondFilesHost, FriendGetsASessionFirst) {
  Friends(true);
  ASSERT_TRUE(svc->RespondFiles("req-2", kReceiver, kRespondBuild, true, files));
  // The session exists before the files reply goes out.
  const Json invite = Next({"session_requested", "files_response"});
  ASSERT_EQ(invite["type"], "session_requested") << invite.dump();
  EXPECT_EQ(invite["data"]["from_user_id"], kMe);
  EXPECT_EQ(invite["data"]["session"]["kind"], "files");
  EXPECT_EQ(invite["data"]["session"]["files"]["build_uuid"], kRespondBuild);
  const Json reply = Next({"files_response"});
  EXPECT_EQ(reply["data"]["allow"], true);
  // Nobody dials the host: after its short wait the session falls back to
  // the relay.
  const Json created = Next({"channel_created"});
  ASSERT_EQ(created["type"], "channel_created") << created.dump();
  TakeFromChannel(created);
}

TEST_F(RespondFilesHost, RefusalsAndTheInFlightGuard) {
  struct Case {
    const char* name;
    std::string id;
    bool allow;
    std::vector<FileDescriptor> asked;
    bool inFlight;
    std::optional<bool> replyAllow;  // nullopt: no reply at all
  } cases[] = {
      {"refused by the user", "r1", false, files, false, false},
      {"nothing servable", "r2", true, {{"logs/latest.log", 1, "x"}, {"versions/1.20/1.20.json", 1, "y"}}, false,
       false},
      {"the same id already being answered", "r3", true, files, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.inFlight) {
      std::lock_guard lk(svc->lock());
      svc->filesRespondInFlight.insert(c.id);
    }
    ASSERT_TRUE(svc->RespondFiles(c.id, kReceiver, kRespondBuild, c.allow, c.asked));
    // A marker after it shows whether anything came before.
    ASSERT_TRUE(svc->RespondFiles("marker-" + c.id, kReceiver, kRespondBuild, false, {}));
    const Json got = Next({"files_response"});
    if (!c.replyAllow) {
      EXPECT_EQ(got["request_id"], "marker-" + c.id);
      std::lock_guard lk(svc->lock());
      EXPECT_TRUE(svc->filesRespondInFlight.contains(c.id)) << "the running answer keeps its id";
      svc->filesRespondInFlight.erase(c.id);
      continue;
    }
    EXPECT_EQ(got["request_id"], c.id);
    EXPECT_EQ(got["data"], (Json{{"allow", *c.replyAllow}}));
    EXPECT_EQ(Next({"files_response"})["request_id"], "marker-" + c.id);
    std::lock_guard lk(svc->lock());
    EXPECT_FALSE(svc->filesRespondInFlight.contains(c.id)) << "released when the answer returns";
  }
  auto missing = svc->RespondFiles("r4", kReceiver, "no-such-pack", true, files);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "pack no-such-pack not found");
}

TEST_F(RespondFilesHost, RecordRequestThatNobodyAnswers) {
  svc->SetSyncEnv(std::make_shared<SyncEnv>(env));
  svc->metaReplyWait = 200ms;
  struct Case {
    EnsureRemotePackRequest req;
    std::string err;
  } cases[] = {
      {{.TargetUserID = 0, .BuildUUID = ""}, "targetUserId is required"},
      {{.TargetUserID = -3, .BuildUUID = "b"}, "targetUserId is required"},
      {{.TargetUserID = 77, .BuildUUID = "  "}, "buildUuid is required"},
      // Nobody is user 77: the request goes out and its wait runs out.
      {{.TargetUserID = 77, .BuildUUID = "nobody-has-it"}, "meta_request timeout"},
  };
  for (const auto& c : cases) {
    auto r = svc->EnsureRemotePack(c.req);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().message(), c.err);
    std::lock_guard lk(svc->lock());
    EXPECT_TRUE(svc->metaWait.empty()) << "no pending reply is left behind";
    EXPECT_TRUE(svc->metaChunks.empty());
  }
  // The relay stage's wait for its channel, likewise.
  bool registered = false;
  auto ch = svc->transferLink().awaitChannel("77|42|b", 50ms, [&] {
    std::lock_guard lk(svc->lock());
    registered = svc->channelWait.contains("77|42|b");
  });
  ASSERT_FALSE(ch);
  EXPECT_EQ(ch.error().message(), "channel_created timeout");
  EXPECT_TRUE(registered) << "the wait is in place before anything is announced";
  std::lock_guard lk(svc->lock());
  EXPECT_TRUE(svc->channelWait.empty());
}

}  // namespace
}  // namespace kx::server::filesync
