/*
 * Runs the metadata client against loopback servers, from building its list of bases to picking a
 * loader version. Most cases serve JSON from one or more MetaServer objects, build a client over
 * their addresses and then check the result together with the hit counts, which show which servers
 * were asked. The record of failing bases is shared by the whole process and outlives any client,
 * so several cases read it through failingBasesSnapshot and need it to be empty when they start.
 * The last two suites check pin matching and time parsing as plain functions, without a server.
 */
#include "backend/mine/install/metainstaller/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "backend/mine/install/metainstaller/meta_fixture.h"
#include "support/env.h"
#include "support/fake_clock.h"

namespace kx::mine::install::metainstaller {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::MetaServer;

// Each entry exercises one rule of listing and choosing. By release time the order is other-game,
// loader-bound, 2.0, 1.0, suggests-only, and broken-time comes last because "yesterday" does not
// parse. The array order differs from this on purpose-relevant points, so a result left unsorted
// fails the comparisons.
constexpr const char* kIndex = R"({"formatVersion":1,"name":"Thing","uid":"x.thing","versions":[
  {"version":"1.0","releaseTime":"2023-12-31T10:00:00+00:00","requires":[{"uid":"net.minecraft","equals":"1.20.1"}]},
  {"version":"2.0","releaseTime":"2024-01-02T10:00:00+00:00","requires":[{"uid":"net.minecraft","equals":"1.20.1"}]},
  {"version":"broken-time","releaseTime":"yesterday","requires":[{"uid":"net.minecraft","equals":"1.20.1"}]},
  {"version":"other-game","releaseTime":"2025-01-01T00:00:00Z","requires":[{"uid":"net.minecraft","equals":"1.20.2"}]},
  {"version":"suggests-only","releaseTime":"2023-06-01T00:00:00Z","requires":[{"uid":"net.minecraft","suggests":"1.19"}]},
  {"version":"loader-bound","releaseTime":"2024-06-01T00:00:00Z","requires":[{"uid":"net.minecraft","equals":"1.20.1"},{"uid":"y.loader","equals":"5"}]}
]})";

// Reduces a listing to its version names, so that one comparison checks both membership and order.
std::vector<std::string> versionsOf(const std::vector<ComponentIndexVersion>& v) {
  std::vector<std::string> out;
  for (const auto& x : v) out.push_back(x.Version);
  return out;
}

class MetaClientTest : public testing::MetaFixture {};

TEST_F(MetaClientTest, NewUsesTheMakersZonesThenThePublicServer) {
  Client c = New();
  EXPECT_EQ(c.PrimaryBase, "https://meta.kestrova.ru/v1/");
  EXPECT_EQ(c.FallbackBases, (std::vector<std::string>{"https://meta.velkapi.net/v1/", std::string(kPublicMetaBase)}));
  // The timeout belongs to the HTTP client as a whole; the time given to a single base is a
  // separate option, metaAttempt.
  EXPECT_EQ(c.HTTPClient.timeout, 60s);
  EXPECT_EQ(c.metaBases(), (std::vector<std::string>{"https://meta.kestrova.ru/v1/", "https://meta.velkapi.net/v1/",
                                                     std::string(kPublicMetaBase)}));
}

// A QA run's own meta server is asked alone, in place of the maker's two
// and the public one; a public base the caller chose keeps the usual list.
TEST_F(MetaClientTest, AQAMetaServerIsAskedAloneUnlessTheCallerChoseThePublicOne) {
  kx::testing::EnvGuard env;
  env.Set("KESTROVA_QA", "1");
  env.Set("KESTROVA_LOADER_META_URL", "http://127.0.0.1:8080/meta/v1");
  // The variable has no trailing slash but the base does. File names are appended directly to a
  // base, so without the added slash the path would run into "v1x.thing".
  EXPECT_EQ(New().metaBases(), (std::vector<std::string>{"http://127.0.0.1:8080/meta/v1/"}));
  Options own;
  own.hosts.publicMeta = "http://127.0.0.1:7000/v1/";
  // KESTROVA_QA is still "1" here. The caller's publicMeta alone restores the usual list, and it
  // takes the place of the default public base at the end.
  EXPECT_EQ(New(own).metaBases(), (std::vector<std::string>{"https://meta.kestrova.ru/v1/", "https://meta.velkapi.net/v1/",
                                                            "http://127.0.0.1:7000/v1/"}));
  // The URL variable stays set, which shows that it has no effect unless KESTROVA_QA switches it
  // on.
  env.Set("KESTROVA_QA", "0");
  EXPECT_EQ(New().metaBases(), (std::vector<std::string>{"https://meta.kestrova.ru/v1/", "https://meta.velkapi.net/v1/",
                                                         std::string(kPublicMetaBase)}));
}

TEST_F(MetaClientTest, BaseListSkipsBlanksAndThePrimaryButKeepsOtherRepeats) {
  struct Case {
    std::string primary;
    std::vector<std::string> fallbacks;
    std::vector<std::string> want;
  };
  const std::string pub = TestOptions().hosts.publicMeta;
  // In the first case " " is dropped as blank and "a/" as the primary, while both "b/" entries
  // stay and "\tc/ " keeps its whitespace. A blank primary is left out without being replaced as
  // long as a fallback remains. The public base comes in when nothing else is left.
  std::vector<Case> cases = {
      {"a/", {" ", "a/", "b/", "b/", "\tc/ "}, {"a/", "b/", "b/", "\tc/ "}},
      {"  ", {"b/"}, {"b/"}},
      {"", {}, {pub}},
      {" ", {"", "  "}, {pub}},
  };
  for (const auto& c : cases) {
    Client cl = ClientFor(c.primary, c.fallbacks);
    EXPECT_EQ(cl.metaBases(), c.want) << "primary " << c.primary;
  }
}

TEST_F(MetaClientTest, BlankBasesAskOnlyThePublicServer) {
  MetaServer pub;
  pub.Put("x.thing/index.json", kIndex);
  Client c = ClientFor("", {" "});
  // Set after the client was built, so the list of bases has to be worked out from the options at
  // the time of the request.
  c.Opts.hosts.publicMeta = pub.base();
  ComponentIndex idx;
  ASSERT_TRUE(c.getMetaJSON(Context(), "x.thing/index.json", idx));
  // All six entries are decoded, including the one with an unusable time; filtering belongs to the
  // listing methods.
  EXPECT_EQ(idx.Versions.size(), 6u);
  EXPECT_EQ(pub.Hits("x.thing/index.json"), 1);
}

TEST_F(MetaClientTest, FailingPrimaryIsLoggedOnceAndAskedLastFor120Seconds) {
  kx::testing::FakeClock clock;
  MetaServer primary, second, third;
  // The prefix handler answers 503 for whatever file is asked, so Total counts the attempts on
  // this base regardless of file name.
  primary.srv.HandlePrefix("GET", "/v1/", [](const auto&, auto& w) {
    w.WriteHeader(503);
    w.Write("down");
  });
  // The third server holds the same files as the second. Its total of 0 at the end therefore means
  // that the walk stops at the first base that answers, not that it had nothing to offer.
  for (auto* s : {&second, &third}) {
    s->Put("a.json", R"({"uid":"a"})");
    s->Put("b.json", R"({"uid":"b"})");
    s->Put("c.json", R"({"uid":"c"})");
  }
  Client c = ClientFor(primary.base(), {second.base(), third.base()});
  // The 120 second window is measured on this clock, so the test moves through it without waiting.
  c.Opts.clock = &clock;
  LogCapture logs;

  ComponentIndex got;
  ASSERT_TRUE(c.getMetaJSON(Context(), "a.json", got));
  EXPECT_EQ(got.UID, "a");
  EXPECT_EQ(primary.Total(), 1);
  EXPECT_EQ(second.Hits("a.json"), 1);
  EXPECT_EQ(logs.Count("[metainstaller] мета " + primary.base() + " недоступна (GET " + primary.base() +
                       "a.json: http 503), пробуем резерв"),
            1)
      << logs.All();

  // Within the window the failing base is not asked while another answers.
  clock.Advance(119s);
  ASSERT_TRUE(c.getMetaJSON(Context(), "b.json", got));
  EXPECT_EQ(got.UID, "b");
  EXPECT_EQ(primary.Total(), 1);
  EXPECT_EQ(logs.Count("недоступна"), 1);

  // From 120 s on it is back in its place, fails again and is logged again.
  clock.Advance(1s);
  ASSERT_TRUE(c.getMetaJSON(Context(), "c.json", got));
  EXPECT_EQ(primary.Total(), 2);
  EXPECT_EQ(logs.Count("недоступна"), 2);
  EXPECT_EQ(third.Total(), 0);

  // A later success removes the record.
  clock.Advance(120s);
  // Registering the same prefix again has to override the 503 handler. The clock stands 120 s
  // after the second failure, so the primary is first in line once more.
  primary.srv.HandlePrefix("GET", "/v1/", [](const auto&, auto& w) { w.Write(R"({"uid":"healed"})"); });
  ASSERT_TRUE(c.getMetaJSON(Context(), "a.json", got));
  EXPECT_EQ(got.UID, "healed");
  EXPECT_TRUE(failingBasesSnapshot().empty());
}

TEST_F(MetaClientTest, UnreachableBaseIsDemotedForEveryClientOfTheProcess) {
  MetaServer second;
  second.Put("a.json", R"({"uid":"a"})");
  std::string dead = kx::testing::RefusedURL() + "/v1/";
  LogCapture logs;
  ComponentIndex got;
  // This client is a temporary that is gone after the statement; the demotion checked below has to
  // live outside it.
  ASSERT_TRUE(ClientFor(dead, {second.base()}).getMetaJSON(Context(), "a.json", got));
  EXPECT_EQ(logs.Count("[metainstaller] мета " + dead + " недоступна ("), 1);
  EXPECT_EQ(logs.Count("connection refused"), 1) << logs.All();
  auto snap = failingBasesSnapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_TRUE(snap.count(dead));

  // A new client (as each install makes) asks the healthy base first and
  // never reaches the dead one, so nothing more is logged.
  ASSERT_TRUE(ClientFor(dead, {second.base()}).getMetaJSON(Context(), "a.json", got));
  EXPECT_EQ(logs.Count("недоступна"), 1);
  EXPECT_EQ(second.Hits("a.json"), 2);
}

// A 404 says that this base lacks the file, not that the base is down. The next base is asked, but
// the primary keeps its place and is the one to answer for b.json.
TEST_F(MetaClientTest, NotFoundMovesOnWithoutDemoting) {
  MetaServer primary, second;
  second.Put("a.json", R"({"uid":"from-second"})");
  primary.Put("b.json", R"({"uid":"from-primary"})");
  Client c = ClientFor(primary.base(), {second.base()});
  LogCapture logs;
  ComponentIndex got;
  ASSERT_TRUE(c.getMetaJSON(Context(), "a.json", got));
  EXPECT_EQ(got.UID, "from-second");
  EXPECT_EQ(primary.Hits("a.json"), 1);
  EXPECT_TRUE(failingBasesSnapshot().empty());
  EXPECT_EQ(logs.Count("недоступна"), 0);
  ASSERT_TRUE(c.getMetaJSON(Context(), "b.json", got));
  EXPECT_EQ(got.UID, "from-primary");
  EXPECT_EQ(second.Hits("b.json"), 0);
}

TEST_F(MetaClientTest, EveryBaseFailingReturnsTheLastError) {
  MetaServer primary, second;
  // Status 200 with a broken body: the request itself succeeds and the failure appears while
  // decoding.
  second.srv.Reply("GET", "/v1/a.json", 200, "{not json");
  Client c = ClientFor(primary.base(), {second.base()});
  ComponentIndex got;
  auto st = c.getMetaJSON(Context(), "a.json", got);
  ASSERT_FALSE(st);
  // The primary's 404 came first, so finding the decoder's message here shows that the later error
  // replaced it.
  EXPECT_NE(st.error().message().find("invalid character"), std::string::npos) << st.error().message();
  // Undecodable JSON counts as a failure of that base; the 404 does not.
  auto snap = failingBasesSnapshot();
  EXPECT_EQ(snap.size(), 1u);
  EXPECT_TRUE(snap.count(second.base()));

  // With a single base there is no fallback, and its own error comes back unchanged, with method,
  // full URL and status.
  MetaServer only;
  auto st2 = ClientFor(only.base()).getMetaJSON(Context(), "missing.json", got);
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().message(), "GET " + only.base() + "missing.json: http 404");
}

TEST_F(MetaClientTest, CancellationStopsTheFallback) {
  MetaServer primary, second;
  primary.srv.Hang("GET", "/v1/a.json");
  second.Put("a.json", R"({"uid":"a"})");
  Client c = ClientFor(primary.base(), {second.base()});
  auto [ctx, cancel] = WithCancel(Context());
  // Cancelling waits until the primary has received the request, so the context ends in the middle
  // of an attempt. Cancelling earlier could end the call before any base was asked and would prove
  // nothing about the fallback.
  std::thread canceller([&, cancel = cancel] {
    primary.srv.WaitForRequests(1);
    cancel();
  });
  ComponentIndex got;
  auto st = c.getMetaJSON(ctx, "a.json", got);
  // Joined before the first ASSERT, because a failed ASSERT returns at once and destroying a
  // joinable std::thread terminates the process.
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrCanceled())) << st.error().message();
  EXPECT_EQ(second.Total(), 0);
  // A cancelled request says nothing about the health of the server, so the base must not be
  // demoted for it.
  EXPECT_TRUE(failingBasesSnapshot().empty());
}

TEST_F(MetaClientTest, SlowBaseGetsItsOwnDeadlineThenTheNextIsAsked) {
  MetaServer primary, second;
  primary.srv.Hang("GET", "/v1/a.json");
  second.Put("a.json", R"({"uid":"a"})");
  Client c = ClientFor(primary.base(), {second.base()});
  // The limit applies to one base's attempt. The caller's context has no deadline and is still
  // usable when the second base is asked.
  c.Opts.timings.metaAttempt = 200ms;
  ComponentIndex got;
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.getMetaJSON(Context(), "a.json", got));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(got.UID, "a");
  // Running out of the attempt's time counts as a failure of the base, unlike a cancellation by
  // the caller.
  EXPECT_TRUE(failingBasesSnapshot().count(primary.base()));
}

TEST_F(MetaClientTest, ListingKeepsFittingVersionsNewestFirst) {
  MetaServer meta;
  meta.Put("x.thing/index.json", kIndex);
  Client c = ClientFor(meta.base());
  // Both arguments carry whitespace that has to be trimmed: the uid becomes part of the request
  // path and the game version is compared for equality.
  auto got = c.ListCompatibleVersionsForMinecraft(Context(), " x.thing ", " 1.20.1\n");
  ASSERT_TRUE(got) << got.error().message();
  // loader-bound fits: the listing pins only the game.
  EXPECT_EQ(versionsOf(*got),
            (std::vector<std::string>{"loader-bound", "2.0", "1.0", "suggests-only", "broken-time"}));

  auto other = c.ListCompatibleVersionsForMinecraft(Context(), "x.thing", "1.20.2");
  ASSERT_TRUE(other);
  // suggests-only appears for both game versions, since a "suggests" value does not exclude
  // anything.
  EXPECT_EQ(versionsOf(*other), (std::vector<std::string>{"other-game", "suggests-only"}));
}

TEST_F(MetaClientTest, ListingChecksItsInputsBeforeAnyRequest) {
  MetaServer meta;
  Client c = ClientFor(meta.base());
  // Both arguments are blank here, and the uid error shows which of them is checked first.
  auto a = c.ListCompatibleVersionsForMinecraft(Context(), " ", "");
  auto b = c.ListCompatibleVersionsForMinecraft(Context(), "x.thing", "\t");
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_EQ(a.error().message(), "empty uid");
  EXPECT_EQ(b.error().message(), "empty mcVersion");
  EXPECT_EQ(meta.Total(), 0);
}

TEST_F(MetaClientTest, PublishedIndexesListNewestFirst) {
  MetaServer meta(testing::RealMetaDir());
  Client c = ClientFor(meta.base());
  struct Case {
    std::string uid, mc;
    size_t atLeast;
    std::string mustHold;
  };
  for (const auto& k : std::vector<Case>{{"net.minecraftforge", "1.20.1", 10, "47.3.0"},
                                         {"net.neoforged", "1.21.1", 10, "21.1.77"},
                                         {"net.fabricmc.fabric-loader", "1.20.1", 10, "0.16.10"},
                                         {"net.fabricmc.intermediary", "1.20.1", 1, "1.20.1"}}) {
    auto got = c.ListCompatibleVersionsForMinecraft(Context(), k.uid, k.mc);
    ASSERT_TRUE(got) << k.uid << ": " << got.error().message();
    ASSERT_GE(got->size(), k.atLeast) << k.uid;
    bool held = false;
    for (size_t i = 0; i < got->size(); ++i) {
      held = held || (*got)[i].Version == k.mustHold;
      if (i) {
        // Not strict, because two versions may share a release time. Times that do not parse
        // become the zero time and so belong at the end.
        EXPECT_GE(parseTime((*got)[i - 1].ReleaseTime), parseTime((*got)[i].ReleaseTime)) << k.uid << " at " << i;
      }
      for (const auto& r : (*got)[i].Requires) {
        if (r.UID == "net.minecraft" && !r.Equals.empty()) {
          EXPECT_EQ(r.Equals, k.mc) << k.uid;
        }
      }
    }
    EXPECT_TRUE(held) << k.uid << " lacks " << k.mustHold;
  }
  // The one intermediary for 1.20.1 is exactly that version.
  auto inter = c.ListCompatibleVersionsForMinecraft(Context(), "net.fabricmc.intermediary", "1.20.1");
  ASSERT_TRUE(inter);
  EXPECT_EQ(versionsOf(*inter), std::vector<std::string>{"1.20.1"});
}

TEST_F(MetaClientTest, ChooseCompatibleHonoursEveryPin) {
  MetaServer meta;
  meta.Put("x.thing/index.json", kIndex);
  Client c = ClientFor(meta.base());
  struct Case {
    std::map<std::string, std::string> pins;
    std::string want;  // "" : no fit
  };
  // A choice is the newest version that no pin excludes. With y.loader pinned to 4, loader-bound
  // (equals 5) drops out and 2.0 follows; with an empty pin it stays. No pins at all gives
  // other-game, the newest of the index. For 1.7.10 each "equals" differs, which leaves
  // suggests-only.
  std::vector<Case> cases = {
      {{{"net.minecraft", "1.20.1"}}, "loader-bound"},
      {{{"net.minecraft", "1.20.1"}, {"y.loader", "4"}}, "2.0"},
      {{{"net.minecraft", "1.20.1"}, {"y.loader", ""}}, "loader-bound"},
      {{{"net.minecraft", "1.20.2"}}, "other-game"},
      {{}, "other-game"},
      {{{"net.minecraft", "1.7.10"}}, "suggests-only"},
  };
  for (const auto& k : cases) {
    auto got = c.chooseCompatible(Context(), "x.thing", k.pins);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, k.want);
  }

  meta.Put("z.none/index.json", R"({"versions":[{"version":"1","requires":[{"uid":"net.minecraft","equals":"1.0"}]}]})");
  auto none = c.chooseCompatible(Context(), "z.none", {{"net.minecraft", "1.20.1"}, {"a.b", "2"}});
  ASSERT_FALSE(none);
  // The pins are printed in key order, so a.b comes before net.minecraft and the message is
  // stable.
  EXPECT_EQ(none.error().message(), "no compatible version for z.none with constraints=map[a.b:2 net.minecraft:1.20.1]");
}

TEST(MetaIsCompatible, OnlyANonEmptyEqualsAgainstANonEmptyPinExcludes) {
  ComponentIndexVersion v;
  // The fields are uid, equals and suggests. The second requirement has only a suggestion of 9, so
  // pinning b to 1 must still fit.
  v.Requires = {{"net.minecraft", "1.20.1", ""}, {"b", "", "9"}};
  struct Case {
    std::map<std::string, std::string> pins;
    bool want;
  };
  for (const auto& k : std::vector<Case>{{{{"net.minecraft", "1.20.1"}}, true},
                                         {{{"net.minecraft", "1.20.2"}}, false},
                                         {{{"net.minecraft", ""}}, true},
                                         {{{"b", "1"}}, true},
                                         {{}, true}}) {
    EXPECT_EQ(isCompatible(v, k.pins), k.want);
  }
}

TEST(MetaParseTime, ZonesAndFractionsParseAndRubbishIsTheZeroTime) {
  using std::chrono::system_clock;
  // Offsets are applied before comparing: 01:00 at +01:00 is 00:00 UTC, and below 00:05:37 at
  // -05:00 is 05:05:37 UTC.
  EXPECT_EQ(parseTime("2024-01-02T00:00:00Z"), parseTime("2024-01-02T01:00:00+01:00"));
  EXPECT_LT(parseTime("2023-12-31T23:59:59Z"), parseTime("2024-11-11T00:43:49.501793+00:00"));
  EXPECT_EQ(parseTime("2015-12-10T00:05:37-05:00"), parseTime("2015-12-10T05:05:37Z"));
  // Rubbish gives the epoch instead of an error, which is what lets a listing keep such a version
  // and sort it behind the dated ones.
  EXPECT_EQ(parseTime("not a time"), system_clock::time_point{});
  EXPECT_EQ(parseTime(""), system_clock::time_point{});
}

}  // namespace
}  // namespace kx::mine::install::metainstaller
