// The host relay session against a loopback fake of the API's create call
// and a relay speaking the host link with the reference yamux server.
#include <gtest/gtest.h>

#include <filesystem>

#include "backend/velkapi/relay/hostsession.h"
#include "backend/velkapi_core/api_fixture.h"
#include "relay_fakes.h"

namespace kx::velkapi::relay {
namespace {

using namespace std::chrono_literals;
using testing::RefRelay;
using testing::TCPEcho;
namespace fs = std::filesystem;

HostSessionTimings fastHostSession() {
  HostSessionTimings t;
  t.log.poll = 5ms;
  t.tunnel.portCheck = 1h;
  return t;
}

class RelayHostSessionTest : public kx::testing::APIFixture {
 protected:
  void SetUp() override {
    APIFixture::SetUp();
    StoreSession(SignedIn("T1"));
  }
  // The API hands out a session on relay r.
  void CreateReplies(const std::string& reply, int port) {
    Script("POST", "/api/relay/create",
           {{200, R"({"status":true,"data":{"relay_id":"r1","session_id":"sess-1","ip":" 127.0.0.1 ","port":)" +
                      std::to_string(port) + R"(,"secret_message":"sec","network_limit":12.5}})"}});
    (void)reply;
  }
  // A game folder whose log names the echo's port.
  std::string GameDir(const TCPEcho& game, const std::string& name = "game") {
    const std::string dir = tmp / name;
    tmp.Write(name + "/logs/latest.log",
              "[12:00:00] [Server thread/INFO]: Local game hosted on port " + std::to_string(game.port()) + "\n");
    return dir;
  }
  // The fields of the last create request, each as its JSON text.
  std::map<std::string, std::string> LastCreate(size_t wantCount) {
    auto reqs = RequestsTo("/api/relay/create");
    EXPECT_EQ(reqs.size(), wantCount);
    std::map<std::string, std::string> out;
    if (reqs.empty()) return out;
    auto v = json::Value::parse(reqs.back().body);
    for (auto& [k, x] : v.items()) out[k] = x.dump();
    return out;
  }
};

TEST_F(RelayHostSessionTest, RequestFields) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, int>> saves;  // folder (or "file:x"), age in seconds
    std::string fallback, mode, canConnect, hash;
    std::string wantWorld, wantMode, wantCan, wantHash;  // wantHash "null" for none
  } cases[] = {
      {"no saves, fallback", {}, " Steve ", "online", "friends", "", "Steve", "online", "friends", "null"},
      {"no saves, blank fallback", {}, "  ", "msa", "invite", "  ", "My World", "online", "invite", "null"},
      {"only files in saves", {{"file:notes.txt", 0}}, "Alex", "", "", "abc", "Alex", "online", "friends", "\"abc\""},
      {"equal times: first name", {{"Beta", 100}, {"Alpha", 100}}, "Steve", " YggDrasil ", "ALL", " h1 ", "Alpha",
       "velkapi", "all", "\"h1\""},
      {"newer wins over the fallback", {{"Alpha", 100}, {"Zeta", 10}}, "Steve", "unofficial", "everyone", "",
       "Zeta", "velkapi", "friends", "null"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TCPEcho game;
    RefRelay relay;
    CreateReplies("", relay.port());
    const std::string dir = GameDir(game, "game" + std::to_string(i++));
    const auto now = fs::file_time_type::clock::now();
    for (const auto& [name, age] : c.saves) {
      if (name.starts_with("file:")) {
        tmp.Write(fs::path(dir).filename().string() + "/saves/" + name.substr(5), "x");
        continue;
      }
      fs::create_directories(dir + "/saves/" + name);
      fs::last_write_time(dir + "/saves/" + name, now - std::chrono::seconds(age) - 1h);
    }
    auto h = CreateHostSession(Context::Background(), " " + dir + " ", " 1.20.1 ", c.hash, c.mode, c.canConnect,
                               c.fallback, 0s, fastHostSession());
    ASSERT_TRUE(h) << h.error().message();
    auto body = LastCreate(static_cast<size_t>(i));
    EXPECT_EQ(body["world_name"], json::Marshal(c.wantWorld));
    EXPECT_EQ(body["version"], "\"1.20.1\"");
    EXPECT_EQ(body["local_port"], std::to_string(game.port()));
    EXPECT_EQ(body["online_mod"], json::Marshal(c.wantMode));
    EXPECT_EQ(body["can_connect"], json::Marshal(c.wantCan));
    EXPECT_EQ(body["modpack_hash"], c.wantHash);
    EXPECT_EQ(relay.hello(), "{\"secret_message\":\"sec\",\"local_port\":" + std::to_string(game.port()) + "}");

    const auto& hd = **h;
    EXPECT_EQ(hd.LANPort, game.port());
    EXPECT_EQ(hd.LocalPort, game.port());
    EXPECT_EQ(hd.GameDir, dir);
    EXPECT_EQ(hd.NetworkLimit, 12.5);
    EXPECT_EQ(hd.Response.session_id, "sess-1");
    auto active = ActiveRuntimeSession();
    ASSERT_NE(active, nullptr);
    EXPECT_EQ(active, hd.Runtime);
    auto st = active->Snapshot();
    EXPECT_EQ(st.Role, "host");
    EXPECT_EQ(st.WorldName, c.wantWorld);
    EXPECT_EQ(st.CanConnect, c.wantCan);
    EXPECT_TRUE((*h)->Close());
    EXPECT_EQ(ActiveRuntimeSession(), nullptr);
    EXPECT_TRUE(relay.hostGone());
  }
}

TEST_F(RelayHostSessionTest, FailuresLeaveNothing) {
  auto blank = CreateHostSession(Context::Background(), "  ", "1.20.1", "", "", "", "", 0s, fastHostSession());
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "empty GameDir");

  // The world never opens: the time-out ends the wait, nothing is asked.
  const std::string quiet = tmp / "quiet";
  fs::create_directories(quiet);
  auto late = CreateHostSession(Context::Background(), quiet, "1.20.1", "", "", "", "", 50ms, fastHostSession());
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), ErrDeadlineExceeded())) << late.error().message();
  EXPECT_TRUE(RequestsTo("/api/relay/create").empty());

  // The relay refuses the host link: no runtime session, no handle.
  TCPEcho game;
  RefRelay refusing("ERR session expired");
  CreateReplies("", refusing.port());
  auto refused = CreateHostSession(Context::Background(), GameDir(game), "1.20.1", "", "", "", "", 0s, fastHostSession());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "relay error: ERR session expired");
  EXPECT_EQ(ActiveRuntimeSession(), nullptr);
}

TEST_F(RelayHostSessionTest, CloseAfterTheTunnelEnded) {
  HostRelayHandle none;
  EXPECT_TRUE(none.Close());
  none.Wait(Context::Background());  // no tunnel: at once

  TCPEcho game;
  RefRelay relay;
  CreateReplies("", relay.port());
  auto t = fastHostSession();
  t.tunnel.portCheck = 20ms;
  auto h = CreateHostSession(Context::Background(), GameDir(game), "1.20.1", "", "", "", "", 0s, t);
  ASSERT_TRUE(h) << h.error().message();
  game.Close();  // the world closes; the tunnel ends by itself
  ScopedContext ctx(Context::Background(), 20s);
  (*h)->Wait(ctx);
  ASSERT_TRUE((*h)->Tunnel->Closed());
  EXPECT_TRUE((*h)->Close());
  EXPECT_TRUE((*h)->Close());
  (*h)->Wait(Context::Background());
}

}  // namespace
}  // namespace kx::velkapi::relay
