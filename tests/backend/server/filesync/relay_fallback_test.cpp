// Files through a relay file channel: the host's channel and sender, the
// receiver's join, against the API fake and a python file-channel relay.
#include <gtest/gtest.h>

#include <thread>

#include "backend/server/filesync/transfer.h"
#include "support/python_server.h"
#include "transfer_fixture.h"

namespace kx::server::filesync {
namespace {

using namespace testing;
using Json = nlohmann::json;

constexpr std::int64_t kHost = 7;
constexpr const char* kBuild = "build-1";

class RelayFallback : public TransferFixture {
 protected:
  RelayFallback() : TransferFixture({{"mods/a.jar", "jar bytes"}, {"config/b.toml", "x = 1\n"}}) {}
  void SetUp() override {
    TransferFixture::SetUp();
    clock.Set(WallTime(std::chrono::seconds(1'800'000'000)));
    link.awaitChannel = [this](const std::string& key, Duration, const std::function<void()>& registered) {
      waitedKey = key;
      registered();
      if (!channel) return Result<ChannelCreated>(Fail("channel_created timeout"));
      return Result<ChannelCreated>(*channel);
    };
    link.clock = &clock;
    link.spawn = [this](std::function<void()> task) { tasks.emplace_back(std::move(task)); };
    api.Reply("POST", "/api/files/channel/cancel", 200, R"({"status":true})");
    pack.PackID = kBuild;
  }
  void TearDown() override {
    for (auto& t : tasks) t.join();
    SyncFixture::TearDown();
  }
  std::int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  }
  Json Grant(int port, std::int64_t expires) const {
    return {{"channel_id", "ch-1"}, {"relay_id", "r1"},        {"ip", " 127.0.0.1 "},
            {"port", port},         {"expires_at", expires},   {"secret_message", "s3cret"}};
  }
  std::vector<std::string> Statuses() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["status"]);
    return out;
  }

  std::optional<ChannelCreated> channel;
  std::string waitedKey;
  std::vector<std::thread> tasks;
};

TEST_F(RelayFallback, HostSendsReceiverTakesTheChannel) {
  kx::testing::PythonServer relay("tests/backend/server/filesync/file_channel_fake.py", {"ch-1=s3cret"});
  ASSERT_NE(relay.port(), 0);
  Json created;
  api.Handle("POST", "/api/files/channel/create", [&](const kx::testing::HttpRequest& r, auto& w) {
    created = Json::parse(r.body);
    w.Write(Grant(relay.port(), Now() + 60).dump());
  });
  ASSERT_TRUE(createRelayFallbackAndSend(link, hostDir, kMe, " build-1 ", " fp ", files));
  EXPECT_EQ(created, (Json{{"receiver_user_id", kMe},
                           {"build_uuid", kBuild},
                           {"build_fingerprint", "fp"},
                           {"files", Json::parse(kx::json::Marshal(files))}}));
  ASSERT_EQ(tasks.size(), 1u) << "the sender runs on a task of its own";

  Json join = Grant(relay.port(), Now() + 1);
  join["files"] = Json::parse(kx::json::Marshal(files));
  api.Reply("POST", "/api/files/channel/join", 200, join.dump());
  channel = ChannelCreated{"ch-1", kHost, kMe, kBuild};
  auto got = receiveFilesViaRelay(link, {.TargetUserID = kHost, .BuildUUID = kBuild}, pack, files);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "ch-1");
  EXPECT_EQ(waitedKey, "7|42|build-1");
  ExpectReceived();
  for (auto& t : tasks) t.join();
  tasks.clear();
  EXPECT_EQ(api.Hits("/api/files/channel/cancel"), 0);
  const auto st = Statuses();
  {
    // The sender's statuses interleave with the receiver's.
    std::lock_guard lk(mu);
    EXPECT_TRUE(std::ranges::any_of(events, [](const Json& e) {
      return e["status"] == "waiting" && e.value("mode", "") == "channel_created";
    }));
  }
  EXPECT_EQ(std::count(st.begin(), st.end(), "completed"), 2) << "both sides end completed";
  EXPECT_EQ(std::count(st.begin(), st.end(), "failed"), 0);
}

TEST_F(RelayFallback, ReceiverRefusals) {
  const Json listed = Json::parse(kx::json::Marshal(files));
  Json otherBuild = Json::array({{{"path", "mods/a.jar"}, {"size", 9}, {"sha256", Sha256Hex("other jar")}}});
  struct Case {
    const char* name;
    std::optional<ChannelCreated> ev;
    int joinStatus;
    std::int64_t expiresIn;  // seconds from now; INT64_MIN: 0
    Json files;
    std::string err;
    int cancels;
  } cases[] = {
      {"no channel_created", std::nullopt, 200, 60, listed, "channel_created timeout", 0},
      {"blank channel id", ChannelCreated{" ", kHost, kMe, kBuild}, 200, 60, listed,
       "empty channel_id from channel_created", 0},
      {"join refused", ChannelCreated{"ch-1", kHost, kMe, kBuild}, 500, 60, listed, "", 1},
      {"expires this second", ChannelCreated{"ch-1", kHost, kMe, kBuild}, 200, 0, listed, "channel secret expired",
       1},
      {"no expiry", ChannelCreated{"ch-1", kHost, kMe, kBuild}, 200, INT64_MIN, listed, "channel secret expired", 1},
      // Another sync's channel: left to it, neither joined nor cancelled.
      {"a channel of another build", ChannelCreated{"ch-1", kHost, kMe, "other"}, 200, 60, otherBuild,
       R"(channel_created for another build: "other")", 0},
      {"a channel naming files never asked for", ChannelCreated{"ch-1", kHost, kMe, kBuild}, 200, 60, otherBuild,
       R"(unexpected file from host: "mods/a.jar" size=9 sha256=")" + Sha256Hex("other jar") + "\"", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    channel = c.ev;
    Json join = Grant(1, c.expiresIn == INT64_MIN ? 0 : Now() + c.expiresIn);
    join["files"] = c.files;
    api.Reply("POST", "/api/files/channel/join", c.joinStatus, join.dump());
    const int cancels = api.Hits("/api/files/channel/cancel");
    const int joins = api.Hits("/api/files/channel/join");
    auto got = receiveFilesViaRelay(link, {.TargetUserID = kHost, .BuildUUID = kBuild}, pack, files);
    ASSERT_FALSE(got);
    if (!c.err.empty()) {
      EXPECT_EQ(got.error().message(), c.err);
    } else {
      EXPECT_NE(got.error().message().find("http 500"), std::string::npos) << got.error().message();
    }
    EXPECT_EQ(api.Hits("/api/files/channel/cancel") - cancels, c.cancels);
    if (c.ev && c.ev->BuildUUID != kBuild) {
      EXPECT_EQ(api.Hits("/api/files/channel/join"), joins);
    }
    EXPECT_FALSE(std::filesystem::exists(pack.Folder + "/mods/a.jar"));
  }
}

}  // namespace
}  // namespace kx::server::filesync
