/*
 * Checks what a launch takes from a pack's server list: the entries written to servers.dat and the
 * host and port to join. The two are decided separately, so a server can be joined without being
 * listed. The first table covers the address as listed, the last one the parser that splits a host
 * from its port, and the tests between them run the whole step on a temporary folder. Trouble with
 * the list must not stop the launch.
 */
#include "backend/mine/pack_servers.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "backend/mine/serversdat/nbt_bytes.h"
#include "core/log.h"
#include "core/strings.h"
#include "support/tempdir.h"

namespace kx::mine {
namespace {

using model::MultiplayerServer;
using serversdat::testing::NbtBytes;
using ::kx::testing::Slurp;
using ::kx::testing::TempDir;

// An autoAdd that is left out stays unset, which is not the same as false: an unset server is
// listed, one set to false is not.
MultiplayerServer server(std::string name, std::string ip, std::int64_t port, std::optional<bool> autoAdd = {},
                         bool autoJoin = false) {
  return MultiplayerServer{std::move(name), std::move(ip), port, autoAdd, autoJoin};
}

// The record's port is added only when it is above 0, is not the default 25565, and the address
// neither names a port nor is a bracketed IPv6 address. So "lobby" with 25570 gives "lobby:25570",
// while "lobby:25570" with 25580 stays as it is.
TEST(PackServerAddress, JoinsThePortOnlyWhereItAddsSomething) {
  struct Case {
    MultiplayerServer s;
    std::string want;
  };
  const Case cases[] = {
      {server("", " lobby ", 0), "lobby"},
      {server("", "lobby", -3), "lobby"},
      {server("", "lobby", 25565), "lobby"},
      {server("", "lobby", 25570), "lobby:25570"},
      {server("", "lobby:25570", 25580), "lobby:25570"},
      {server("", "[::1]", 25580), "[::1]"},
      {server("", "  ", 25570), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::packServerAddress(c.s), c.want) << c.s.IP << " " << c.s.Port;
}

// The join target of the launch options.
struct Target {
  std::string Host;
  // Stays 0 when nothing sets a target; the first case expects exactly that.
  std::int64_t Port = 0;
  std::string WorldName;
};

// The join target is the first server with autoJoin whose address is not blank, unless the options
// already name a host or a world. A record's port above 0 wins over one written in the address,
// and 25565 is used when neither gives one. The list does it the other way round: "lobby:25570"
// with port 25580 is listed as written but joined at lobby on 25580.
TEST(ApplyPackServersForLaunch, ListsServersAndPicksTheJoinTarget) {
  struct Case {
    const char* what;
    std::vector<MultiplayerServer> servers;
    Target opts;
    std::string wantFile;  // empty: no file
    Target want;
  };
  const Case cases[] = {
      {"listed in order; no join flag leaves the target alone",
       {server("Main", "lobby", 25565), server("Test", "192.0.2.5", 25570)},
       {},
       NbtBytes::Root().serversList(2).server("Main", "lobby").server("Test", "192.0.2.5:25570").u8(0),
       {}},
      {"auto_add false is not listed but still the join target",
       {server("Hidden", "hidden.example", 0, false, true), server("Shown", "shown.example", 0)},
       {},
       NbtBytes::Root().serversList(1).server("Shown", "shown.example").u8(0),
       {"hidden.example", 25565, ""}},
      {"lobby:25570 with port 25580: listed whole, joined on 25580",
       {server("Lobby", "lobby:25570", 25580, {}, true)},
       {},
       NbtBytes::Root().serversList(1).server("Lobby", "lobby:25570").u8(0),
       {"lobby", 25580, ""}},
      {"a port written in ip is used when the record's is unset",
       {server("Lobby", "lobby:25570", 0, {}, true)},
       {},
       NbtBytes::Root().serversList(1).server("Lobby", "lobby:25570").u8(0),
       {"lobby", 25570, ""}},
      {"the first server marked for joining wins; a blank ip is passed over",
       {server("Blank", " ", 25570, {}, true), server("A", "a.example", 25571, {}, true),
        server("B", "b.example", 0, {}, true)},
       {},
       NbtBytes::Root().serversList(2).server("A", "a.example:25571").server("B", "b.example").u8(0),
       {"a.example", 25571, ""}},
      {"an explicit host wins",
       {server("Lobby", "lobby", 0, {}, true)},
       {" other.example ", 1234, ""},
       NbtBytes::Root().serversList(1).server("Lobby", "lobby").u8(0),
       {" other.example ", 1234, ""}},
      {"an explicit world wins",
       {server("Lobby", "lobby", 0, {}, true)},
       {"", 0, "My World"},
       NbtBytes::Root().serversList(1).server("Lobby", "lobby").u8(0),
       {"", 0, "My World"}},
      {"a port below 1 gives the default port",
       {server("Lobby", "lobby", -7, false, true)},
       {},
       "",
       {"lobby", 25565, ""}},
      {"an address that does not parse joins as written",
       {server("Odd", "odd:host:1", 0, false, true)},
       {},
       "",
       {"odd:host:1", 25565, ""}},
      {"an unusable port in ip keeps the whole text as host",
       {server("Bad", "bad:0", 25580, false, true)},
       {},
       "",
       {"bad:0", 25580, ""}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    model::Modpack pack;
    pack.Multiplayer.Servers = c.servers;
    LaunchOptions opts;
    opts.Host = c.opts.Host;
    opts.Port = c.opts.Port;
    opts.WorldName = c.opts.WorldName;
    // The folder is passed with spaces around it on purpose; the file must still end up in the
    // trimmed path.
    applyPackServersForLaunch(" " + dir.path() + " ", &pack, &opts);
    EXPECT_EQ(opts.Host, c.want.Host) << c.what;
    EXPECT_EQ(opts.Port, c.want.Port) << c.what;
    EXPECT_EQ(opts.WorldName, c.want.WorldName) << c.what;
    if (c.wantFile.empty()) {
      EXPECT_FALSE(std::filesystem::exists(dir / "servers.dat")) << c.what;
    } else {
      // Compared byte for byte, so the order and number of the entries count as well as their
      // text.
      EXPECT_EQ(Slurp(dir / "servers.dat"), c.wantFile) << c.what;
    }
  }
}

TEST(ApplyPackServersForLaunch, NeverFailsTheLaunch) {
  model::Modpack pack;
  pack.Multiplayer.Servers = {server("Lobby", "lobby", 0, {}, true)};
  LaunchOptions opts;
  // A blank folder ends the whole step: even the join target is left unset, although the pack has
  // a server marked for joining.
  applyPackServersForLaunch("   ", &pack, &opts);
  EXPECT_EQ(opts.Host, "");
  // Either pointer may be null. These calls only have to return.
  applyPackServersForLaunch("/tmp", nullptr, &opts);
  applyPackServersForLaunch("/tmp", &pack, nullptr);

  // A server list that cannot be read is logged, and the join target is
  // still set.
  std::vector<std::string> logged;
  // The sink is a plain function pointer, so the lambda captures nothing and reaches the vector
  // through the user argument.
  log::SetCaptureSink([](std::string_view line, void* user) { static_cast<std::vector<std::string>*>(user)->emplace_back(line); },
                      &logged);
  TempDir dir;
  // A folder with the file's name exists but cannot be read as a file, which makes the merge fail
  // at its first step.
  std::filesystem::create_directory(dir / "servers.dat");
  applyPackServersForLaunch(dir.path(), &pack, &opts);
  // Taken off before the checks, because a failed ASSERT returns early and would leave the log
  // with a pointer to a vector that is gone.
  log::SetCaptureSink(nullptr, nullptr);
  EXPECT_EQ(opts.Host, "lobby");
  EXPECT_EQ(opts.Port, 25565);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(strings::Contains(logged[0], "pack servers: servers.dat merge failed (continuing): read ")) << logged[0];
}

// Without a port the host gets 25565. A bracketed address loses its brackets only when a port
// follows them, and an address with several colons and no brackets is taken as a host alone. Ports
// run from 1 to 65535, so 0 and 65536 are both refused; a plus sign and spaces around the number
// are accepted.
TEST(ParseServerData, SplitsHostAndPort) {
  struct Case {
    std::string in;
    // Host and port are compared only when err is empty; the failing cases leave them blank.
    std::string host;
    std::int64_t port;
    std::string err;
  };
  const Case cases[] = {
      {"lobby:25570", "lobby", 25570, ""},
      {" lobby ", "lobby", 25565, ""},
      {"[2001:db8::1]:25570", "2001:db8::1", 25570, ""},
      {"[2001:db8::1]", "[2001:db8::1]", 25565, ""},
      {"2001:db8::1", "2001:db8::1", 25565, ""},
      {"lobby: +25570 ", "lobby", 25570, ""},
      {":25570", "", 0, "server_data: empty host"},
      {"lobby:0", "", 0, "server_data: invalid port"},
      {"lobby:65536", "", 0, "server_data: invalid port"},
      {"lobby:abc", "", 0, "server_data: invalid port"},
      {"lobby:", "", 0, "server_data: invalid port"},
      {"  ", "", 0, "empty server_data"},
  };
  for (const auto& c : cases) {
    auto r = detail::parseServerData(c.in);
    if (c.err.empty()) {
      // Must be an ASSERT: the lines below read the value, which a failed result does not have.
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(r->host, c.host) << c.in;
      EXPECT_EQ(r->port, c.port) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err) << c.in;
    }
  }
}

}  // namespace
}  // namespace kx::mine
