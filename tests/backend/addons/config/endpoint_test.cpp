/*
 * Tests the registry that picks an API base from a keyed table by dialling the bases, and the zone
 * and catalog addresses that follow from that pick. The network cases run on loopback: an open
 * listener stands for a reachable host, a closed port for a dead one, and a replaceable dial
 * function maps invented host names to those ports. AutoSelectEndpoint changes what the getters
 * return afterwards, so the selection tests depend on the order of their calls. The QA cases set
 * the environment first and then check which overrides are accepted.
 */
#include "backend/addons/config/endpoint.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/net/net.h"
#include "support/env.h"

namespace kx::config {
namespace {

using kx::testing::EnvGuard;

// A port on loopback where nothing listens.
int deadPort() {
  // Port 0 lets the kernel choose a free port. Once the listener is closed, a connection to that
  // port is refused.
  auto l = net::ListenTCP("tcp", "127.0.0.1:0");
  EXPECT_TRUE(l.has_value());
  std::string addr = (*l)->Addr();
  (void)(*l)->Close();
  return std::stoi(addr.substr(addr.rfind(':') + 1));
}

// A listener on loopback: the kernel completes the handshake, which is all
// a connection test needs.
struct LiveListener {
  // Held for the lifetime of the struct, because the port answers only while the listener is open;
  // the destructor closes it.
  std::shared_ptr<net::TCPListener> l;
  int port = 0;
  LiveListener() {
    auto r = net::ListenTCP("tcp", "127.0.0.1:0");
    EXPECT_TRUE(r.has_value());
    l = *r;
    port = std::stoi(l->Addr().substr(l->Addr().rfind(':') + 1));
  }
  ~LiveListener() { (void)l->Close(); }
};

// Resolves the product's host names to loopback ports, as a hosts file
// would, and records every address dialled.
struct FakeHosts {
  // Guards the map and the log inside the dial function. The tests touch both directly only
  // between registry calls.
  std::mutex mu;
  std::map<std::string, int> ports;  // "host:port" -> loopback port
  std::vector<std::string> dialled;

  DialFunc func() {
    // The lambda captures this, so the FakeHosts object must outlive every registry that was given
    // the function.
    return [this](const Context& ctx, std::string_view network, std::string_view address)
               -> Result<std::shared_ptr<net::Conn>> {
      int port;
      {
        std::lock_guard lk(mu);
        // Logged before the lookup, so a host missing from the map still leaves a record. The
        // default port test relies on this, as its map is empty.
        dialled.emplace_back(address);
        auto it = ports.find(std::string(address));
        if (it == ports.end()) return Fail("dial tcp " + std::string(address) + ": no such host");
        port = it->second;
      }
      // The lock is already released here, so a slow connect does not hold up other users of the
      // map.
      return net::Dial(ctx, network, "127.0.0.1:" + std::to_string(port));
    };
  }
};

// Key 0 lies in the main zone and key 1 in the second, so choosing a base also decides the zone.
// The first base ends in a slash to show where it is kept and where it is dropped.
EndpointOptions productLike(FakeHosts& hosts) {
  EndpointOptions o;
  o.bases = {{"0", "https://api.zone-a.test/"}, {"1", "https://zone-b.test"}};
  o.mainZone = "zone-a.test";
  o.secondZone = "zone-b.test";
  o.builtinBase = "https://builtin.zone-a.test";
  o.dial = hosts.func();
  return o;
}

TEST(EndpointKeys, NumericKeysOrderByValueOthersAsText) {
  struct Case {
    std::map<std::string, std::string> table;
    std::vector<std::string> want;
  };
  // As text "10" would come before "9"; by value it comes after. " 12" is compared as 12 but
  // returned with its space. The two very long keys exceed any 64-bit integer, so they must be
  // ordered without converting to one.
  const Case cases[] = {
      {{{"10", "x"}, {"9", "x"}}, {"9", "10"}},
      {{{"b", "x"}, {"a", "x"}}, {"a", "b"}},
      {{{"100", "x"}, {"20", "x"}, {"3", "x"}}, {"3", "20", "100"}},
      {{{" 12", "x"}, {"9", "x"}}, {"9", " 12"}},
      {{{"99999999999999999999999", "x"}, {"100000000000000000000000", "x"}},
       {"99999999999999999999999", "100000000000000000000000"}},
      {{{"-1", "x"}, {"0", "x"}}, {"-1", "0"}},  // "-1" is not numeric: text order
  };
  for (const auto& c : cases) {
    EndpointOptions o;
    o.bases = c.table;
    EXPECT_EQ(EndpointRegistry(o).orderedEndpointKeys(), c.want);
  }
  // A cyclic mixture still yields every key exactly once.
  EndpointOptions o;
  // 2 comes before 10 by value, "10" before "1a" as text, and "1a" before "2" as text, which
  // closes a circle. No order satisfies all three, so the keys are compared as a set.
  o.bases = {{"2", "x"}, {"10", "x"}, {"1a", "x"}};
  auto keys = EndpointRegistry(o).orderedEndpointKeys();
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), (std::set<std::string>{"2", "10", "1a"}));
}

TEST(EndpointGet, ServesTrimmedBaseWithoutTrailingSlash) {
  struct Case {
    std::map<std::string, std::string> table;
    std::string want;
  };
  const Case cases[] = {
      {{{"0", "  https://a.test/ "}, {"1", "https://b.test"}}, "https://a.test"},
      {{{"0", "https://a.test///"}}, "https://a.test"},
      {{{"0", "   "}, {"1", "https://b.test/"}}, "https://b.test"},
      {{{"10", "https://ten.test"}, {"9", "https://nine.test"}}, "https://nine.test"},
      {{{"0", ""}, {"1", " "}}, "https://builtin.test"},
      {{}, "https://builtin.test"},
  };
  for (const auto& c : cases) {
    EndpointOptions o;
    o.bases = c.table;
    o.builtinBase = "https://builtin.test";
    EndpointRegistry r(o);
    EXPECT_EQ(r.GetEndpoint(), c.want);
    EXPECT_EQ(r.GetYggdrasilEndpoint(), c.want + "/mine");
  }
}

TEST(EndpointSelect, DeadMainBaseSelectsSecondAndZoneAndCatalogFollow) {
  LiveListener live;
  FakeHosts hosts;
  // The keys carry port 443 because the bases are https addresses without a port of their own.
  hosts.ports = {{"api.zone-a.test:443", deadPort()}, {"zone-b.test:443", live.port}};
  EndpointRegistry r(productLike(hosts));

  // Before any selection the main zone is preferred.
  EXPECT_EQ(r.PreferredZone(), "zone-a.test");
  auto sel = r.AutoSelectEndpoint(Context::Background());

  ASSERT_EQ(sel.results.size(), 2u);
  EXPECT_EQ(sel.results[0].Key, "0");
  // A result keeps the base as the table spells it, slash included, while the selected value has
  // it removed.
  EXPECT_EQ(sel.results[0].URL, "https://api.zone-a.test/");
  ASSERT_TRUE(sel.results[0].Err.has_value());
  EXPECT_NE(sel.results[0].Err->message().find("connection refused"), std::string::npos) << sel.results[0].Err->message();
  // A failed dial reports zero latency, so a latency means something only when Err is empty.
  EXPECT_EQ(sel.results[0].Latency.count(), 0);
  EXPECT_EQ(sel.results[1].Key, "1");
  EXPECT_FALSE(sel.results[1].Err.has_value());
  EXPECT_GT(sel.results[1].Latency.count(), 0);
  EXPECT_EQ(sel.selected, "https://zone-b.test");
  // One after the other, in key order.
  EXPECT_EQ(hosts.dialled, (std::vector<std::string>{"api.zone-a.test:443", "zone-b.test:443"}));

  // From here on the getters follow the stored selection and no longer the key order.
  EXPECT_EQ(r.GetEndpoint(), "https://zone-b.test");
  EXPECT_EQ(r.GetYggdrasilEndpoint(), "https://zone-b.test/mine");
  EXPECT_EQ(r.PreferredZone(), "zone-b.test");
  EXPECT_EQ(r.ZoneHost("mp"), "https://mp.zone-b.test");
  EXPECT_EQ(r.GetMonitoringEndpoint(), "https://monitoring.zone-b.test");
  // The chosen zone's catalog comes first and the other zone's stays in the list as second.
  EXPECT_EQ(r.GetMonitoringEndpoints(),
            (std::vector<std::string>{"https://monitoring.zone-b.test", "https://monitoring.zone-a.test"}));
}

TEST(EndpointSelect, NoReachableBaseClearsSelectionAndFallsBackToKeyZero) {
  LiveListener live;
  FakeHosts hosts;
  hosts.ports = {{"api.zone-a.test:443", deadPort()}, {"zone-b.test:443", live.port}};
  EndpointRegistry r(productLike(hosts));
  // The first run has to pick the second zone, so that there is an earlier choice to lose.
  ASSERT_EQ(r.AutoSelectEndpoint(Context::Background()).selected, "https://zone-b.test");

  // The second zone goes away too: the earlier choice must not survive.
  hosts.ports["zone-b.test:443"] = deadPort();
  auto sel = r.AutoSelectEndpoint(Context::Background());
  ASSERT_EQ(sel.results.size(), 2u);
  EXPECT_TRUE(sel.results[0].Err.has_value());
  EXPECT_TRUE(sel.results[1].Err.has_value());
  EXPECT_EQ(sel.selected, "");
  // With nothing selected the registry returns to key order, although this base has just refused a
  // connection.
  EXPECT_EQ(r.GetEndpoint(), "https://api.zone-a.test");
  EXPECT_EQ(r.PreferredZone(), "zone-a.test");
  EXPECT_EQ(r.GetMonitoringEndpoints(),
            (std::vector<std::string>{"https://monitoring.zone-a.test", "https://monitoring.zone-b.test"}));
}

TEST(EndpointSelect, BlankBaseIsReportedAndSkipped) {
  LiveListener live;
  EndpointOptions o;
  // No dial function is given, so this case connects through the registry's default one.
  o.bases = {{"0", "  "}, {"1", "http://127.0.0.1:" + std::to_string(live.port) + "/"}};
  EndpointRegistry r(o);
  auto sel = r.AutoSelectEndpoint(Context::Background());
  ASSERT_EQ(sel.results.size(), 2u);
  // A blank base still gets its own result, with an empty URL and an error, so the results match
  // the table one to one.
  EXPECT_EQ(sel.results[0].URL, "");
  ASSERT_TRUE(sel.results[0].Err.has_value());
  EXPECT_EQ(sel.results[0].Err->message(), "empty endpoint url");
  EXPECT_EQ(sel.selected, "http://127.0.0.1:" + std::to_string(live.port));
  EXPECT_EQ(r.GetEndpoint(), sel.selected);
}

TEST(EndpointPing, DialsTheDefaultPortOfTheScheme) {
  struct Case {
    std::string url;
    std::string address;
  };
  // The scheme is matched without regard to case, and an address without one is treated as https,
  // so "h.test" dials port 443. An explicit port wins over the default. IPv6 hosts keep their
  // brackets in the dialled address.
  const Case cases[] = {
      {"http://h.test", "h.test:80"},
      {"HTTP://h.test/path", "h.test:80"},
      {"https://h.test", "h.test:443"},
      {"https://h.test:8443/x", "h.test:8443"},
      {"http://h.test:8080", "h.test:8080"},
      {"h.test", "h.test:443"},
      {"  h.test/api  ", "h.test:443"},
      {"https://[::1]", "[::1]:443"},
      {"http://[::1]:81", "[::1]:81"},
  };
  for (const auto& c : cases) {
    // Fresh for each row, so the log holds just this row's dial. The dial itself fails for want of
    // a mapping, which is why the result is ignored.
    FakeHosts hosts;
    EndpointOptions o;
    o.dial = hosts.func();
    (void)EndpointRegistry(o).PingDomain(Context::Background(), c.url);
    EXPECT_EQ(hosts.dialled, std::vector<std::string>{c.address}) << c.url;
  }
}

TEST(EndpointPing, ReportsItsOwnTextsAndTheDialError) {
  EndpointRegistry r;
  struct Case {
    std::string url;
    std::string want;
  };
  // These inputs fail before any dial. "/only/a/path" parses but names no host, while the last two
  // are rejected by the parser, whose own text follows the "parse url: " prefix.
  const Case cases[] = {
      {"", "empty url"},
      {" \t", "empty url"},
      {"/only/a/path", "cannot determine host from url: \"/only/a/path\""},
      {"http://h.test:port/", "parse url: parse \"http://h.test:port/\": invalid port \":port\" after host"},
      {"://h.test", "parse url: parse \"://h.test\": missing protocol scheme"},
  };
  for (const auto& c : cases) {
    auto res = r.PingDomain(Context::Background(), c.url);
    ASSERT_FALSE(res.has_value()) << c.url;
    EXPECT_EQ(res.error().message(), c.want);
  }

  int port = deadPort();
  auto refused = r.PingDomain(Context::Background(), "http://127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(refused.has_value());
  // The dial error reaches the caller word for word, without a prefix from the registry.
  EXPECT_EQ(refused.error().message(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");

  LiveListener live;
  EndpointOptions o;
  o.bases = {{"0", "http://127.0.0.1:" + std::to_string(live.port)}};
  // PingEndpoint takes no address and tests the registry's current endpoint, here the live
  // listener under key 0.
  auto ok = EndpointRegistry(o).PingEndpoint(Context::Background());
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_GT(ok->count(), 0);
}

TEST(EndpointPing, ACancelledContextStopsTheDial) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the ping starts and aimed at a port that would answer, so the failure can
  // come only from the context.
  cancel();
  LiveListener live;
  auto res = EndpointRegistry().PingDomain(ctx, "http://127.0.0.1:" + std::to_string(live.port));
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(Is(res.error(), ErrCanceled())) << res.error().message();
}

class EndpointQA : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared so that a QA setting on the host cannot change the expected tables.
    for (const char* v : {"KESTROVA_QA", "VELKAPI_URL", "KESTROVA_MONITORING_URL", "KESTROVA_DATA_DIR"}) env.Unset(v);
  }
  // No dial function is needed, as these tests read addresses and never connect.
  EndpointOptions opts() {
    EndpointOptions o;
    o.bases = {{"0", "https://api.zone-a.test"}, {"1", "https://zone-b.test"}};
    o.mainZone = "zone-a.test";
    o.secondZone = "zone-b.test";
    return o;
  }
  EnvGuard env;
};

TEST_F(EndpointQA, OverridesApplyOnlyInQAModeAndOnlyWithSchemeAndHost) {
  struct Case {
    const char* name;
    bool qa;
    std::string api;
    std::string catalog;
    std::map<std::string, std::string> wantTable;
    std::string wantEndpoint;
    std::vector<std::string> wantCatalogs;
  };
  const std::map<std::string, std::string> product{{"0", "https://api.zone-a.test"}, {"1", "https://zone-b.test"}};
  const std::vector<std::string> zoneCatalogs{"https://monitoring.zone-a.test", "https://monitoring.zone-b.test"};
  const Case cases[] = {
      {"qa with url", true, " http://127.0.0.1:8080/ ", "http://127.0.0.1:9090//", {{"0", "http://127.0.0.1:8080"}},
       "http://127.0.0.1:8080", {"http://127.0.0.1:9090"}},
      {"qa url without scheme", true, "api.qa.test", "", product, "https://api.zone-a.test", zoneCatalogs},
      {"qa host:port without scheme", true, "localhost:8080", "", product, "https://api.zone-a.test", zoneCatalogs},
      {"qa scheme without host", true, "http:///x", "", product, "https://api.zone-a.test", zoneCatalogs},
      {"qa blank", true, "   ", "  ", product, "https://api.zone-a.test", zoneCatalogs},
      {"not qa", false, "http://127.0.0.1:8080", "http://127.0.0.1:9090", product, "https://api.zone-a.test",
       zoneCatalogs},
  };
  for (const auto& c : cases) {
    if (c.qa) env.Set("KESTROVA_QA", "1");
    else env.Unset("KESTROVA_QA");
    env.Set("VELKAPI_URL", c.api);
    env.Set("KESTROVA_MONITORING_URL", c.catalog);
    EndpointRegistry r(opts());
    // Must run after the variables are set and before the getters, which read the table it may
    // have replaced.
    r.ApplyQAOverrides();
    EXPECT_EQ(r.Endpoints(), c.wantTable) << c.name;
    EXPECT_EQ(r.GetEndpoint(), c.wantEndpoint) << c.name;
    EXPECT_EQ(r.GetMonitoringEndpoints(), c.wantCatalogs) << c.name;
  }
}

// The hosts of the public services a QA run may name (the game's catalog,
// its objects, the loaders' metadata): only in QA mode, only as an absolute
// URL, and only in place of the built-in base, never of one a caller chose.
TEST_F(EndpointQA, APublicServiceBaseIsReplacedOnlyWhenBuiltInAndOnlyInQAMode) {
  const std::string builtIn = "https://public.example/v1/";
  struct Case {
    const char* name;
    const char* qa;  // nullptr: unset
    std::string env;
    std::string configured;
    std::string want;
  };
  // The second row differs from the built-in base only by its final slash and still counts as
  // built-in. The third names another base, which is kept even in QA mode. Whichever base is
  // returned, its trailing slash is removed.
  const Case cases[] = {
      {"qa, built-in", "on", " http://127.0.0.1:8080/meta/ ", builtIn, "http://127.0.0.1:8080/meta"},
      {"qa, built-in without its slash", "TRUE", "http://127.0.0.1:8080", "https://public.example/v1", "http://127.0.0.1:8080"},
      {"qa, the caller's own base", "1", "http://127.0.0.1:8080", "http://127.0.0.1:7000/x/", "http://127.0.0.1:7000/x"},
      {"qa, no scheme", "1", "127.0.0.1:8080", builtIn, "https://public.example/v1"},
      {"qa, blank", "1", "  ", builtIn, "https://public.example/v1"},
      {"qa off", "0", "http://127.0.0.1:8080", builtIn, "https://public.example/v1"},
      {"qa unset", nullptr, "http://127.0.0.1:8080", builtIn, "https://public.example/v1"},
  };
  for (const auto& c : cases) {
    if (c.qa) env.Set("KESTROVA_QA", c.qa);
    else env.Unset("KESTROVA_QA");
    env.Set("KESTROVA_TEST_PUBLIC_URL", c.env);
    EXPECT_EQ(QABaseOr(c.configured, builtIn, "KESTROVA_TEST_PUBLIC_URL"), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kx::config
