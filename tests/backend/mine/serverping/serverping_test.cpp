// The server-list ping against servers we did not write: the status side
// of a Node.js game-protocol library, checked against that ecosystem's own
// status client; SRV records served by dnsmasq; and a hand-written server
// for each way the exchange can break.
#include "backend/mine/serverping/serverping.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>

#include "core/strings.h"
#include "platform/proc/process.h"
#include "support/http_server.h"
#include "support/node_peer.h"
#include "support/python_server.h"

namespace kx::mine::serverping {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using kx::testing::PythonServer;

TEST(ServerPingAddress, SplitsHostAndPort) {
  struct Case {
    std::string in;
    std::string host;
    int port;
    bool given;
    std::string err;  // prefix of the error; empty: success
  };
  const Case cases[] = {
      {" play.example ", "play.example", 25565, false, ""},
      {"play.example:25570", "play.example", 25570, true, ""},
      {"192.0.2.1", "192.0.2.1", 25565, false, ""},
      {"[2001:db8::1]:25570", "2001:db8::1", 25570, true, ""},
      {"2001:db8::1", "2001:db8::1", 25565, false, ""},
      {"play.example:", "", 0, false, "bad port \"\""},
      {"play.example: ", "", 0, false, "bad port \"\""},
      {"play.example: 25570 ", "play.example", 25570, true, ""},
      {"play.example:0", "", 0, false, "bad port \"0\""},
      {"play.example:65536", "", 0, false, "bad port \"65536\""},
      {"play.example:abc", "", 0, false, "bad port \"abc\""},
      {"[2001:db8::1]", "", 0, false, "bad server address \"[2001:db8::1]\": "},
      {"   ", "", 0, false, "empty server address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = splitAddress(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(strings::HasPrefix(r.error().message(), c.err)) << r.error().message();
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
    EXPECT_EQ(r->portGiven, c.given);
  }
}

TEST(ServerPingWire, VarIntsAndStrings) {
  const std::pair<std::uint32_t, std::string> cases[] = {
      {0, std::string(1, '\0')},          {1, "\x01"},
      {127, "\x7f"},                      {128, "\x80\x01"},
      {255, "\xff\x01"},                  {25565, "\xdd\xc7\x01"},
      {2097151, "\xff\xff\x7f"},          {0x7fffffff, "\xff\xff\xff\xff\x07"},
      {0xffffffff, "\xff\xff\xff\xff\x0f"},
  };
  for (const auto& [v, bytes] : cases) {
    std::string out;
    writeVarInt(out, v);
    EXPECT_EQ(out, bytes) << v;
    auto back = readVarIntFromBytes(out + "tail");
    ASSERT_TRUE(back) << v;
    EXPECT_EQ(static_cast<std::uint32_t>(back->first), v);
    EXPECT_EQ(back->second, bytes.size());
  }
  EXPECT_EQ(readVarIntFromBytes("\x80\x80\x80\x80\x80\x01").error().message(), "varint too big");
  EXPECT_EQ(readVarIntFromBytes("\x80\x80").error().message(), "unexpected EOF");
  EXPECT_EQ(readVarIntFromBytes("").error().message(), "unexpected EOF");

  std::string s;
  writeString(s, "héllo");
  auto str = readStringFromBytes(s + "x");
  ASSERT_TRUE(str);
  EXPECT_EQ(str->first, "héllo");
  EXPECT_EQ(str->second, s.size());
  EXPECT_EQ(readStringFromBytes("\x05" "abc").error().message(), "bad string length: 5");
  EXPECT_EQ(readStringFromBytes("\xff\xff\xff\xff\x0f").error().message(), "bad string length: -1");
}

TEST(ServerPingDescription, Flattens) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"text":"","translate":"a","extra":[{"text":"b"},"c"]})", "abc"},
      {R"("§aplain")", "§aplain"},
      {R"(["x",{"text":"y","extra":[{"translate":"z"}]},3])", "xyz3"},
      {R"({"text":"t","translate":"ignored"})", "t"},
      {R"({"extra":"not a list","text":"only"})", "only"},
      {R"(true)", "true"},
      {R"(12.5)", "12.5"},
      {R"(null)", ""},
  };
  for (const auto& [in, want] : cases) {
    Json v = Json::parse(in);
    EXPECT_EQ(flattenDescription(&v), want) << in;
  }
  EXPECT_EQ(flattenDescription(nullptr), "");
}

// Our ping and the ecosystem's status client read the same server alike.
TEST(ServerPingPeers, AgreesWithAnotherStatusClient) {
  PythonServer server("tests/node/mc_status_peer.js", {"serve"}, "node");
  ASSERT_NE(server.port(), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(server.port());
  auto r = Ping(Context::Background(), " " + addr + " ", 20s);
  ASSERT_TRUE(r) << r.error().message();
  auto peer = kx::testing::RunNodePeer("mc_status_peer.js", {"status", "127.0.0.1", std::to_string(server.port())});
  ASSERT_TRUE(peer) << peer.error().message();
  Json want = Json::parse(*peer);

  EXPECT_EQ(r->Address, addr);
  EXPECT_EQ(r->Host, "127.0.0.1");
  EXPECT_EQ(r->ResolvedAddress, addr);
  EXPECT_EQ(r->Version.name, want["version"]["name"]);
  EXPECT_EQ(r->Version.protocol, want["version"]["protocol"]);
  EXPECT_EQ(r->Players.online, want["players"]["online"]);
  EXPECT_EQ(r->Players.max, want["players"]["max"]);
  ASSERT_EQ(r->Players.sample.size(), want["players"]["sample"].size());
  for (size_t i = 0; i < r->Players.sample.size(); ++i) {
    EXPECT_EQ(r->Players.sample[i].name, want["players"]["sample"][i]["name"]);
    EXPECT_EQ(r->Players.sample[i].id, want["players"]["sample"][i]["id"]);
  }
  EXPECT_EQ(r->MOTD, want["motd"]);
  EXPECT_EQ(r->MOTD, "Kestrova test server");
  EXPECT_EQ(r->Favicon, want["favicon"]);
  EXPECT_EQ(Json::parse(r->DescriptionRaw)["extra"][0]["color"], "gold");
  EXPECT_GE(r->LatencyMs, 0);
  EXPECT_LT(r->LatencyMs, 20000);
}

TEST(ServerPingFailures, BrokenExchanges) {
  struct Case {
    std::string mode, want;
  };
  const Case cases[] = {
      {"status-id-1", "unexpected status packet id: 1"},
      {"short-pong", "short pong payload"},
      {"huge-length", "invalid packet length: 2097152"},
      {"long-varint", "varint too big"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    PythonServer server("tests/backend/mine/serverping/bad_status_server.py", {c.mode});
    ASSERT_NE(server.port(), 0);
    auto r = Ping(Context::Background(), "127.0.0.1:" + std::to_string(server.port()), 20s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  // One deadline for the whole exchange: a server that never answers ends
  // the ping at the time-out.
  PythonServer silent("tests/backend/mine/serverping/bad_status_server.py", {"silent"});
  auto start = SteadyClock::now();
  auto r = Ping(Context::Background(), "127.0.0.1:" + std::to_string(silent.port()), 300ms);
  ASSERT_FALSE(r);
  EXPECT_LT(SteadyClock::now() - start, 3s);
  EXPECT_EQ(Ping(Context::Background(), "  ", 1s).error().message(), "empty server address");
}

// dnsmasq on loopback answering SRV records for the look-up.
class DnsmasqServer {
 public:
  explicit DnsmasqServer(std::vector<std::string> records) {
    // A port found free can still be taken before dnsmasq binds it (UDP and
    // TCP both); a start that fails for that is tried again on another.
    for (int attempt = 0; attempt < 5 && !proc_; ++attempt) {
      port_ = freeUDPPort();
      proc::Command cmd;
      cmd.path = "dnsmasq";
      cmd.args = {"--keep-in-foreground", "--no-resolv", "--no-hosts", "--conf-file=/dev/null", "--pid-file",
                  "--listen-address=127.0.0.1", "--bind-interfaces", "--port=" + std::to_string(port_),
                  "--log-facility=-", "--user=" + std::string(::getuid() == 0 ? "root" : "")};
      if (::getuid() != 0) cmd.args.pop_back();
      for (auto& r : records) cmd.args.push_back("--srv-host=" + r);
      auto outcome = std::make_shared<std::promise<bool>>();
      cmd.stdoutMode = proc::Output::Discard;
      cmd.stderrMode = proc::Output::Lines;
      cmd.onStderrLine = [outcome, once = std::make_shared<std::once_flag>()](std::string_view line) {
        if (strings::Contains(line, "FAILED to start")) std::call_once(*once, [&] { outcome->set_value(false); });
        else if (strings::Contains(line, "started")) std::call_once(*once, [&] { outcome->set_value(true); });
      };
      auto p = proc::Start(cmd);
      EXPECT_TRUE(p) << (p ? "" : p.error().message());
      if (!p) return;
      auto fut = outcome->get_future();
      const bool answered = fut.wait_for(30s) == std::future_status::ready;
      EXPECT_TRUE(answered) << "dnsmasq said neither that it started nor that it failed";
      if (!answered) return;
      if (fut.get()) {
        proc_ = std::move(*p);
      } else {
        (void)(*p)->Wait();
      }
    }
    EXPECT_TRUE(proc_) << "dnsmasq did not start";
    if (!proc_) return;
    prev_ = SetNameServer(NameServer{"127.0.0.1", port_});
  }
  ~DnsmasqServer() {
    SetNameServer(prev_);
    if (proc_) {
      (void)proc_->Kill();
      (void)proc_->Wait();
    }
  }

 private:
  static int freeUDPPort() {
    for (;;) {
      const int port = kx::testing::ClosedLoopbackPort();
      int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sa.sin_port = htons(static_cast<std::uint16_t>(port));
      const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      ::close(fd);
      if (free) return port;
    }
  }

  int port_ = 0;
  std::unique_ptr<proc::Process> proc_;
  std::optional<NameServer> prev_;
};

TEST(ServerPingSRV, FollowsTheRecord) {
  PythonServer server("tests/node/mc_status_peer.js", {"serve"}, "node");
  ASSERT_NE(server.port(), 0);
  const std::string port = std::to_string(server.port());
  DnsmasqServer dns({"_minecraft._tcp.play.test,localhost.," + port,
                     "_minecraft._tcp.zero.test,localhost.,0",
                     "_minecraft._tcp.multi.test,far.test.,1000,10,50",
                     "_minecraft._tcp.multi.test,heavy.test.,2000,5,9",
                     "_minecraft._tcp.multi.test,light.test.,3000,5,1"});

  auto r = Ping(Context::Background(), "play.test", 20s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Host, "play.test");
  EXPECT_EQ(r->Port, 25565);
  EXPECT_EQ(r->ResolvedHost, "localhost");
  EXPECT_EQ(r->ResolvedPort, server.port());
  EXPECT_EQ(r->ResolvedAddress, "localhost:" + port);
  EXPECT_EQ(r->MOTD, "Kestrova test server");

  auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
  EXPECT_FALSE(resolveMinecraftSRV(ctx, "zero.test")) << "a record with port 0 gives no answer";
  auto multi = resolveMinecraftSRV(ctx, "multi.test");
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->target, "heavy.test");
  EXPECT_EQ(multi->port, 2000);
  EXPECT_FALSE(resolveMinecraftSRV(ctx, "127.0.0.1"));
  EXPECT_FALSE(resolveMinecraftSRV(ctx, "none.test"));
  cancel();
}

}  // namespace
}  // namespace kx::mine::serverping
