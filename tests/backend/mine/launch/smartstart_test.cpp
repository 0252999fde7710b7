#include "backend/mine/smartstart.h"

#include <gtest/gtest.h>

#include "backend/mine/modload/launch_packs.h"
#include "backend/mine/modload/store.h"
#include "backend/velkapi/auth/session.h"
#include "backend/velkapi/relay/loopback.h"
#include "core/goformat.h"
#include "support/env.h"
#include "support/tempdir.h"

namespace kx::mine {
namespace {

using kx::testing::EnvGuard;
using kx::testing::TempDir;

StartData request(std::optional<std::string> vanilla, std::optional<std::string> pack, std::string profile = "") {
  StartData d;
  d.Launch = {vanilla, pack};
  d.Profile = std::move(profile);
  return d;
}

TEST(StartDataValidate, Table) {
  const std::string uuid = "0123abcd-0123-4567-89ab-0123456789AB";
  auto withSecure = [](StartData d, bool enabled, std::string mode) {
    d.SecureBoot = SecureBootOptions{.Enabled = enabled, .Mode = std::move(mode)};
    return d;
  };
  auto with = [](StartData d, std::optional<std::string> server, std::optional<std::string> world,
                 std::optional<std::string> relay) {
    d.ServerData = server;
    d.WorldName = world;
    d.RelaySession = relay;
    return d;
  };
  struct Case {
    const char* what;
    StartData in;
    std::string err;
    std::optional<StartData> want;  // the rewritten request
  };
  const Case cases[] = {
      {"release stays a version", request("1.20.1", std::nullopt), "", request("1.20.1", std::nullopt)},
      {"uuid moves to pack", request(" " + uuid + " ", std::nullopt), "", request(std::nullopt, uuid)},
      {"braced uuid", request("{" + uuid + "}", std::nullopt), "", request(std::nullopt, "{" + uuid + "}")},
      {"urn uuid", request("urn:uuid:" + uuid, std::nullopt), "", request(std::nullopt, "urn:uuid:" + uuid)},
      {"32 hex digits", request("0123456789abcdefABCDEF0123456789", std::nullopt), "",
       request(std::nullopt, "0123456789abcdefABCDEF0123456789")},
      {"31 hex digits stay a version", request("0123456789abcdefABCDEF012345678", std::nullopt), "",
       request("0123456789abcdefABCDEF012345678", std::nullopt)},
      {"both", request("1.20.1", "p"), "launch must have exactly one of: vanilla or modpack", std::nullopt},
      {"neither", request(std::nullopt, std::nullopt), "launch must have exactly one of: vanilla or modpack",
       std::nullopt},
      {"blanks only", request(" ", "\t"), "launch must have exactly one of: vanilla or modpack", std::nullopt},
      {"relay drops server and world", with(request("1.20.1", std::nullopt), "host:1", "w", "s1"), "",
       with(request("1.20.1", std::nullopt), std::nullopt, std::nullopt, "s1")},
      {"world with server", with(request("1.20.1", std::nullopt), "host", "w", std::nullopt),
       "world_name cannot be used with server_data (use one)", std::nullopt},
      {"blank world with server", with(request("1.20.1", std::nullopt), "host", " ", std::nullopt), "",
       with(request("1.20.1", std::nullopt), "host", " ", std::nullopt)},
      {"secure mode in any case", withSecure(request("1.20.1", std::nullopt), true, " HaRd "), "", std::nullopt},
      {"unknown secure mode", withSecure(request("1.20.1", std::nullopt), true, " turbo "),
       "unknown secure_boot mode: \" turbo \" (use hard|medium|easy)", std::nullopt},
      {"disabled secure mode is not read", withSecure(request("1.20.1", std::nullopt), false, "turbo"), "",
       std::nullopt},
  };
  for (const auto& c : cases) {
    StartData d = c.in;
    auto st = Validate(&d);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.what << ": " << st.error().message();
      if (c.want) {
        EXPECT_EQ(d, *c.want) << c.what;
      }
    } else {
      ASSERT_FALSE(st) << c.what;
      EXPECT_EQ(st.error().message(), c.err) << c.what;
    }
  }
  EXPECT_EQ(Validate(nullptr).error().message(), "nil StartData");
  // The page's JSON form.
  auto parsed = json::Parse<StartData>(
      R"({"launch":{"vanilla":"1.20.1","modpack":null},"profile":"Empty","nickname":" abc ","secure_boot":{"enabled":true,"mode":"easy"}})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Launch.Vanilla, "1.20.1");
  EXPECT_FALSE(parsed->Launch.Modpack);
  EXPECT_EQ(parsed->Nickname, " abc ");
  EXPECT_EQ(parsed->SecureBoot->Mode, "easy");
  EXPECT_TRUE(isLikelyPackID(" " + uuid));
  EXPECT_FALSE(isLikelyPackID("0123abcd-0123-4567-89ab-0123456789AZ"));
}

// The start operations and the relay join, replaced by recorders; the
// session, the game root and its packs in a test folder.
class RunContextTest : public ::testing::Test {
 protected:
  struct Call {
    std::string kind, id;
    LaunchOptions opts;
  };

  void SetUp() override {
    env.Set("KESTROVA_QA", "1");
    prevRoot = velkapi::auth::SetSessionStoreRoot(tmp.path());
    velkapi::auth::Session s;
    s.Username = "Steve";
    s.UUID = "uuid-1";
    ASSERT_TRUE(s.Save());
    prevOps = SetStartOperations({
        .vanilla = [this](const Context&, std::string_view id, const LaunchOptions& o) {
          calls.push_back({"vanilla", std::string(id), o});
          return result;
        },
        .pack = [this](const Context&, std::string_view id, const LaunchOptions& o) {
          calls.push_back({"pack", std::string(id), o});
          return result;
        },
    });
    prevJoin = SetRelayJoin([this](const Context&, std::int64_t port, std::string_view session, std::string_view user,
                                   std::string_view uuid, std::string_view mode) -> Result<RelayJoin> {
      joins.push_back(Sprintf("%d %s %s %s %s", port, session, user, uuid, mode));
      return RelayJoin{reply, [this]() -> Status {
                         ++stops;
                         return Ok();
                       }};
    });
  }
  void TearDown() override {
    SetStartOperations(prevOps);
    SetRelayJoin(prevJoin);
    SetPackLookup({});
    velkapi::auth::SetSessionStoreRoot(prevRoot);
  }

  void writePack(const std::string& folder, const std::string& id, const std::string& fingerprint) {
    model::Modpack m;
    m.Name = folder;
    m.PackID = id;
    m.PackFingerprint = fingerprint;
    m.MinecraftVersion = "1.20.1";
    tmp.Write("modpacks/" + folder + "/meta.vekta", json::Marshal(m));
  }

  EnvGuard env;
  TempDir tmp;
  std::string prevRoot;
  StartOperations prevOps;
  RelayJoinFunc prevJoin;
  std::vector<Call> calls;
  std::vector<std::string> joins;
  int stops = 0;
  Status result = Ok();
  RelayJoinReply reply{.SessionID = "s1", .LocalPort = 25599};
};

TEST_F(RunContextTest, OptionsPerRequest) {
  auto secure = [](StartData d, std::string mode) {
    d.SecureBoot = SecureBootOptions{.Enabled = true, .Mode = std::move(mode)};
    return d;
  };
  auto server = [](StartData d, std::string s) {
    d.ServerData = s;
    return d;
  };
  auto world = [](StartData d, std::string w) {
    d.WorldName = w;
    return d;
  };
  auto nick = [](StartData d, std::string n) {
    d.Nickname = n;
    return d;
  };
  struct Case {
    const char* what;
    StartData in;
    std::string err;
    std::string kind, id;
    LaunchOptions want;
  };
  const std::string uuid = "0123abcd-0123-4567-89ab-0123456789ab";
  const Case cases[] = {
      {"official version with a server", server(nick(request(" 1.20.1 ", std::nullopt), "ignored"), " lobby:25570 "),
       "", "vanilla", "1.20.1", {.Mode = "official", .Host = "lobby", .Port = 25570}},
      {"capitals mean official", world(request("1.20.1", std::nullopt, " OFFICIAL "), " My World "), "", "vanilla",
       "1.20.1", {.Mode = "official", .WorldName = "My World"}},
      {"velkapi pack by uuid in vanilla", request(uuid, std::nullopt, "Velkapi"), "", "pack", uuid,
       {.Mode = "velkapi"}},
      {"empty with a nickname", nick(request("1.20.1", std::nullopt, "empty"), " abc "), "", "vanilla", "1.20.1",
       {.Mode = "empty", .Nickname = "abc"}},
      {"empty without a nickname", request("1.20.1", std::nullopt, "empty"), "empty profile: nickname is required"},
      {"empty with a blank nickname", nick(request("1.20.1", std::nullopt, "empty"), " "),
       "empty profile: nickname is required"},
      {"unknown profile", request("1.20.1", std::nullopt, " Mojang "),
       "unknown profile: \" Mojang \" (use Official|Velkapi|Empty)"},
      {"hard mode plays offline as Player", secure(request("1.20.1", std::nullopt), " HARD "), "", "vanilla",
       "1.20.1",
       {.Mode = "empty", .Nickname = "Player", .SecureBoot = SecureBootOptions{.Enabled = true, .Mode = " HARD "}}},
      {"hard mode keeps the nickname", secure(nick(request("1.20.1", std::nullopt, "empty"), "abc"), "hard"), "",
       "vanilla", "1.20.1",
       {.Mode = "empty", .Nickname = "abc", .SecureBoot = SecureBootOptions{.Enabled = true, .Mode = "hard"}}},
      {"bad server data", server(request("1.20.1", std::nullopt), "lobby:0"), "server_data: invalid port"},
      {"invalid request", request(std::nullopt, std::nullopt), "launch must have exactly one of: vanilla or modpack"},
  };
  for (const auto& c : cases) {
    calls.clear();
    StartData d = c.in;
    auto st = d.RunContext(Context::Background());
    if (!c.err.empty()) {
      ASSERT_FALSE(st) << c.what;
      EXPECT_EQ(st.error().message(), c.err) << c.what;
      EXPECT_TRUE(calls.empty()) << c.what;
      continue;
    }
    ASSERT_TRUE(st) << c.what << ": " << st.error().message();
    ASSERT_EQ(calls.size(), 1u) << c.what;
    EXPECT_EQ(calls[0].kind, c.kind) << c.what;
    EXPECT_EQ(calls[0].id, c.id) << c.what;
    EXPECT_EQ(calls[0].opts, c.want) << c.what;
  }
  EXPECT_TRUE(joins.empty());
  // The start operation's error is the run's.
  result = Fail("minecraft failed to start: boom");
  EXPECT_EQ(request("1.20.1", std::nullopt).Run().error().message(), "minecraft failed to start: boom");
}

TEST_F(RunContextTest, RelayJoinStopsWhenTheLaunchEnds) {
  StartData d = request("1.20.1", std::nullopt);
  d.RelaySession = " s1 ";
  d.ServerData = "dropped:1";
  ASSERT_TRUE(d.RunContext(Context::Background()));
  EXPECT_EQ(joins, std::vector<std::string>{"0 s1 Steve uuid-1 online"});
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].opts.Host, velkapi::relay::SessionLoopbackIP("s1"));
  EXPECT_EQ(calls[0].opts.Port, 25599);
  EXPECT_EQ(stops, 1);

  result = Fail("crashed (see /tmp/x.log)");
  StartData again = d;
  EXPECT_EQ(again.RunContext(Context::Background()).error().message(), "crashed (see /tmp/x.log)");
  EXPECT_EQ(stops, 2);

  // Hard mode turns the account offline, which cannot join a relay.
  StartData hard = d;
  hard.SecureBoot = SecureBootOptions{.Enabled = true, .Mode = "hard"};
  EXPECT_EQ(hard.RunContext(Context::Background()).error().message(),
            "relay_session requires profile official or velkapi");
  EXPECT_EQ(joins.size(), 2u);
}

TEST_F(RunContextTest, RelayJoinLaunchesTheHostsInstalledPack) {
  env.Set("KESTROVA_INSTANCES_DIR", tmp.path());
  writePack("Alpha", "11111111-1111-1111-1111-111111111111", "aaaa0001");
  writePack("Beta", "22222222-2222-2222-2222-222222222222", "bbbb0002");
  modload::Init(tmp.path());
  modload::InstallLaunchPackLookup();
  ASSERT_TRUE(modload::HasPack("22222222-2222-2222-2222-222222222222"));
  struct Case {
    const char* what;
    std::optional<velkapi::PlayInModpack> pack;
    std::optional<std::string> requestedPack;
    std::string kind, id;
  };
  velkapi::PlayInModpack byUUID{.uuid = " 11111111-1111-1111-1111-111111111111 ", .fingerprint = "nomatch"};
  velkapi::PlayInModpack byPrint{.uuid = "33333333-3333-3333-3333-333333333333", .fingerprint = " BBBB0002 "};
  velkapi::PlayInModpack none{.uuid = "33333333-3333-3333-3333-333333333333", .fingerprint = "cccc"};
  const Case cases[] = {
      {"found by uuid", byUUID, std::nullopt, "pack", "11111111-1111-1111-1111-111111111111"},
      {"found by fingerprint in another case", byPrint, std::nullopt, "pack",
       "22222222-2222-2222-2222-222222222222"},
      {"no match launches as asked", none, std::nullopt, "vanilla", "1.20.1"},
      {"no pack in the reply", std::nullopt, std::nullopt, "vanilla", "1.20.1"},
      {"a request naming a pack keeps it", byUUID, "44444444-4444-4444-4444-444444444444", "pack",
       "44444444-4444-4444-4444-444444444444"},
  };
  for (const auto& c : cases) {
    calls.clear();
    reply.Modpack = c.pack;
    StartData d = c.requestedPack ? request(std::nullopt, c.requestedPack) : request("1.20.1", std::nullopt);
    d.RelaySession = "s1";
    ASSERT_TRUE(d.RunContext(Context::Background())) << c.what;
    ASSERT_EQ(calls.size(), 1u) << c.what;
    EXPECT_EQ(calls[0].kind, c.kind) << c.what;
    EXPECT_EQ(calls[0].id, c.id) << c.what;
  }
}

TEST_F(RunContextTest, RelayProxyForARunningGame) {
  StartData d = request("1.20.1", std::nullopt, "empty");
  d.RelaySession = "s1";
  EXPECT_EQ(StartRelayJoinProxyForRunningClient(Context::Background(), d).error().message(),
            "relay_session requires profile official or velkapi");
  d.RelaySession.reset();
  d.Profile = "official";
  EXPECT_EQ(StartRelayJoinProxyForRunningClient(Context::Background(), d).error().message(),
            "relay_session is required");
  d.RelaySession = " s1 ";
  reply.SessionID = " s1 ";
  auto h = StartRelayJoinProxyForRunningClient(Context::Background(), d);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->SessionID, "s1");
  EXPECT_EQ(h->LocalPort, 25599);
  EXPECT_EQ(stops, 0);
  EXPECT_TRUE(h->Stop());
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(RelayJoinProxyHandle{}.Stop());
  EXPECT_TRUE(calls.empty());
}

TEST(SecureLaunch, AlwaysHandledAndRefused) {
  auto [handled, st] = launchMinecraftSecure(nullptr);
  EXPECT_TRUE(handled);
  EXPECT_EQ(st.error().message(), "secure_boot is available only on Windows");
}

}  // namespace
}  // namespace kx::mine
