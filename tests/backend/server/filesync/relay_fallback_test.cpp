// Files through a relay file channel: the host's channel and sender, the
// receiver's join, against the API fake and a python file-channel relay.
#include <gtest/gtest.h>

#include <thread>

#include "backend/server/filesync/transfer.h"
#include "support/python_server.h"
#include "sync_fixture.h"

namespace kx::server::filesync {
namespace {

using namespace testing;
using nlohmann::json;

constexpr std::int64_t kHost = 7;
constexpr const char* kBuild = "build-1";

class RelayFallback : public SyncFixture {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    clock.Set(WallTime(std::chrono::seconds(1'800'000'000)));
    link.emit = [this](std::string_view status, kx::json::Value d) {
      d["status"] = std::string(status);
      std::lock_guard lk(mu);
      events.push_back(json::parse(d.dump()));
    };
    link.launcherToken = [] { return Result<std::string>("T"); };
    link.currentUserID = [] { return Result<std::int64_t>(kMe); };
    link.awaitChannel = [this](const std::string& key, Duration, const std::function<void()>& registered) {
      waitedKey = key;
      registered();
      if (!channel) return Result<ChannelCreated>(Fail("channel_created timeout"));
      return Result<ChannelCreated>(*channel);
    };
    link.clock = &clock;
    link.spawn = [this](std::function<void()> task) { tasks.emplace_back(std::move(task)); };
    api.Reply("POST", "/api/files/channel/cancel", 200, R"({"status":true})");
    for (const auto& [path, bytes] : content) {
      WriteText(hostDir + "/" + path, bytes);
      files.push_back({path, static_cast<std::int64_t>(bytes.size()), Sha256Hex(bytes)});
    }
    pack.PackID = kBuild;
    pack.Folder = tmp / "receiver";
  }
  void TearDown() override {
    for (auto& t : tasks) t.join();
    SyncFixture::TearDown();
  }
  std::int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  }
  json Grant(int port, std::int64_t expires) const {
    return {{"channel_id", "ch-1"}, {"relay_id", "r1"},        {"ip", " 127.0.0.1 "},
            {"port", port},         {"expires_at", expires},   {"secret_message", "s3cret"}};
  }
  std::vector<std::string> Statuses() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["status"]);
    return out;
  }

  const std::vector<std::pair<std::string, std::string>> content = {{"mods/a.jar", "jar bytes"},
                                                                    {"config/b.toml", "x = 1\n"}};
  std::string hostDir = tmp / "host";
  std::vector<FileDescriptor> files;
  Pack pack;
  TransferLink link;
  std::optional<ChannelCreated> channel;
  std::string waitedKey;
  std::vector<std::thread> tasks;
  std::mutex mu;
  std::vector<json> events;
};

TEST_F(RelayFallback, HostSendsReceiverTakesTheChannel) {
  kx::testing::PythonServer relay("tests/backend/server/filesync/file_channel_fake.py", {"ch-1=s3cret"});
  ASSERT_NE(relay.port(), 0);
  json created;
  api.Handle("POST", "/api/files/channel/create", [&](const kx::testing::HttpRequest& r, auto& w) {
    created = json::parse(r.body);
    w.Write(Grant(relay.port(), Now() + 60).dump());
  });
  ASSERT_TRUE(createRelayFallbackAndSend(link, hostDir, kMe, " build-1 ", " fp ", files));
  EXPECT_EQ(created, (json{{"receiver_user_id", kMe},
                           {"build_uuid", kBuild},
                           {"build_fingerprint", "fp"},
                           {"files", json::parse(kx::json::Marshal(files))}}));
  ASSERT_EQ(tasks.size(), 1u) << "the sender runs on a task of its own";

  json join = Grant(relay.port(), Now() + 1);
  join["files"] = json::parse(kx::json::Marshal(files));
  api.Reply("POST", "/api/files/channel/join", 200, join.dump());
  channel = ChannelCreated{"ch-1", kHost, kMe, kBuild};
  auto got = receiveFilesViaRelay(link, {.TargetUserID = kHost, .BuildUUID = kBuild}, pack, files);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "ch-1");
  EXPECT_EQ(waitedKey, "7|42|build-1");
  for (const auto& [path, bytes] : content) EXPECT_EQ(Slurp(pack.Folder + "/" + path), bytes);
  for (auto& t : tasks) t.join();
  tasks.clear();
  EXPECT_EQ(api.Hits("/api/files/channel/cancel"), 0);
  const auto st = Statuses();
  EXPECT_EQ(st.front(), "waiting");
  EXPECT_EQ(std::count(st.begin(), st.end(), "completed"), 2) << "both sides end completed";
  EXPECT_EQ(std::count(st.begin(), st.end(), "failed"), 0);
}

TEST_F(RelayFallback, ReceiverRefusals) {
  const json listed = json::parse(kx::json::Marshal(files));
  json otherBuild = json::array({{{"path", "mods/a.jar"}, {"size", 9}, {"sha256", Sha256Hex("other jar")}}});
  struct Case {
    const char* name;
    std::optional<ChannelCreated> ev;
    int joinStatus;
    std::int64_t expiresIn;  // seconds from now; INT64_MIN: 0
    json files;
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
      {"a channel of another build", ChannelCreated{"ch-1", kHost, kMe, "other"}, 200, 60, otherBuild,
       R"(unexpected file from host: "mods/a.jar" size=9 sha256=")" + Sha256Hex("other jar") + "\"", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    channel = c.ev;
    json join = Grant(1, c.expiresIn == INT64_MIN ? 0 : Now() + c.expiresIn);
    join["files"] = c.files;
    api.Reply("POST", "/api/files/channel/join", c.joinStatus, join.dump());
    const int cancels = api.Hits("/api/files/channel/cancel");
    auto got = receiveFilesViaRelay(link, {.TargetUserID = kHost, .BuildUUID = kBuild}, pack, files);
    ASSERT_FALSE(got);
    if (!c.err.empty()) {
      EXPECT_EQ(got.error().message(), c.err);
    } else {
      EXPECT_NE(got.error().message().find("http 500"), std::string::npos) << got.error().message();
    }
    EXPECT_EQ(api.Hits("/api/files/channel/cancel") - cancels, c.cancels);
    EXPECT_FALSE(std::filesystem::exists(pack.Folder + "/mods/a.jar"));
  }
}

}  // namespace
}  // namespace kx::server::filesync
