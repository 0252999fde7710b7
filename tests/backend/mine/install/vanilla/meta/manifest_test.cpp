/*
 * Runs the version list and version description fetchers against throwaway local HTTP servers and
 * checks what each call returns, which hosts it asked and what it left on disk. A list fetch tries
 * the piston host's v2 path, then its v1 path, then the launcher host's v1 path. Some failures
 * move it along that chain, others end it at once, and the cached file can stand in when no source
 * delivers. The description tests go one step further: an id is looked up in the fetched list,
 * then its URL is downloaded and compared with the listed SHA-1. Hit counts on the servers prove
 * which sources were left alone.
 */
#include "backend/mine/install/vanilla/meta/manifest.h"

#include <gtest/gtest.h>

#include "core/files.h"
#include "support/digest.h"
#include "support/env.h"
#include "support/http_server.h"
#include "support/tempdir.h"

namespace kx::mine::install::vanilla::meta {
namespace {

using kx::testing::HttpServer;
using kx::testing::RefusedURL;
using kx::testing::TempDir;

// Needs at least one id, because ids.front() becomes latest.release. The ids are pasted in
// unescaped, so they must not contain quotes or backslashes. For {"1.20.1", "1.19"} the result has
// latest.release 1.20.1 and two release entries that differ in id and url.
std::string manifestJSON(std::vector<std::string> ids) {
  std::string out = R"({"latest":{"release":")" + ids.front() + R"(","snapshot":""},"versions":[)";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ",";
    out += R"({"id":")" + ids[i] + R"(","type":"release","url":"http://x/)" + ids[i] +
           R"(.json","time":"2023-06-12T13:25:51+00:00","releaseTime":"2023-06-12T13:25:51+00:00"})";
  }
  return out + "]}";
}

// The piston host is asked for kV2 before kV1, while the launcher host is stubbed and counted on
// kV1.
constexpr const char* kV2 = "/mc/game/version_manifest_v2.json";
constexpr const char* kV1 = "/mc/game/version_manifest.json";

// GoogleTest builds a new fixture object for each TEST_F, so hit counts, stubbed replies and the
// cache folder start fresh in each test.
class ManifestTest : public ::testing::Test {
 protected:
  // Makes a new Options on each call, so a test can change its copy without touching later calls.
  // The cache path lies inside dir and matches the relative path the tests hand to dir.Write,
  // which is how they plant a cached list.
  Options opts() {
    Options o;
    o.pistonMetaBase = piston.url();
    o.launcherMetaBase = launcher.url();
    o.cachePath = dir / "cache/mojang/version_manifest.json";
    o.clientTimeout = std::chrono::seconds(5);
    return o;
  }
  TempDir dir;
  HttpServer piston, launcher;
};

TEST_F(ManifestTest, FirstSourceWinsAndItsBytesAreCached) {
  std::string body = manifestJSON({"1.20.1", "1.19"});
  piston.Reply("GET", kV2, 200, body);
  auto m = FetchVersionList(Context::Background(), nullptr, opts());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->versions.size(), 2u);
  // The cache must hold the reply byte for byte. A list that was decoded and encoded again could
  // differ in spacing or field order and fail here.
  EXPECT_EQ(kx::testing::Slurp(opts().cachePath), body);
  auto req = piston.Requests().at(0);
  EXPECT_EQ(req.header.Get("Accept"), "application/json");
  EXPECT_EQ(req.header.Get("User-Agent"), "mojangmeta/1.0");
  // The launcher server has no reply set up; a zero count shows that the first success ends the
  // chain.
  EXPECT_EQ(launcher.Hits(kV1), 0);
}

// A QA run names its own catalog host: it takes the place of Mojang's two
// built-in hosts, while a host the caller chose itself is kept. (When the
// override applies at all is the config's QABaseOr, tested there.)
TEST_F(ManifestTest, TheQACatalogHostTakesThePlaceOfOnlyTheBuiltInHosts) {
  HttpServer qa;
  qa.Reply("GET", kV2, 200, manifestJSON({"qa-1"}));
  piston.Reply("GET", kV2, 200, manifestJSON({"chosen"}));
  kx::testing::EnvGuard env;
  env.Set("KESTROVA_QA", "1");
  // The blank in front and the slash at the end are deliberate: an untidy setting must still lead
  // to a request for exactly the kV2 path, which the hit count below confirms.
  env.Set("KESTROVA_MOJANG_META_URL", " " + qa.url() + "/");
  Options builtIn = opts();
  // Both bases are set to the built-in constants, because that is the condition under which the QA
  // host steps in. opts() on its own names the local servers, which count as the caller's choice.
  builtIn.pistonMetaBase = std::string(kPistonMetaBase);
  builtIn.launcherMetaBase = std::string(kLauncherMetaBase);
  auto m = FetchVersionList(Context::Background(), nullptr, builtIn);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->versions.at(0).id, "qa-1");
  EXPECT_EQ(qa.Hits(kV2), 1);

  auto own = FetchVersionList(Context::Background(), nullptr, opts());
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(own->versions.at(0).id, "chosen");
  // The count is still 1 from the first fetch, so the second one went to the chosen host although
  // the QA variables were still set.
  EXPECT_EQ(qa.Hits(kV2), 1);
}

// Covers 404, 503, 500, 429 and 403. In each case both piston paths fail, which leaves the
// launcher host as the one source that can succeed.
TEST_F(ManifestTest, RetryableFailuresMoveToTheNextSource) {
  struct Case {
    std::string name;
    std::function<void(HttpServer&)> first;  // how the piston host answers
  };
  const Case cases[] = {
      {"404", [](HttpServer& s) { s.Reply("GET", kV2, 404, "nope"); s.Reply("GET", kV1, 404, "nope"); }},
      {"503", [](HttpServer& s) { s.Reply("GET", kV2, 503, "busy"); s.Reply("GET", kV1, 500, "x"); }},
      {"429", [](HttpServer& s) { s.Reply("GET", kV2, 429, "slow"); s.Reply("GET", kV1, 403, "no"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New servers per case keep the hit counts at exactly one. Servers shared between the cases
    // would carry counts over from one to the next.
    HttpServer p, l;
    c.first(p);
    l.Reply("GET", kV1, 200, manifestJSON({"1.7.10"}));
    Options o = opts();
    o.pistonMetaBase = p.url();
    o.launcherMetaBase = l.url();
    auto m = FetchVersionList(Context::Background(), nullptr, o);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->versions.at(0).id, "1.7.10");
    // The id alone would not prove much, since the cases share one cache path. The three counts
    // show that each source was really asked once, with no repeated attempt on the same path.
    EXPECT_EQ(p.Hits(kV2), 1);
    EXPECT_EQ(p.Hits(kV1), 1);
    EXPECT_EQ(l.Hits(kV1), 1);
  }
}

TEST_F(ManifestTest, ARefusedConnectionMovesOnToTheLauncherMetaHost) {
  launcher.Reply("GET", kV1, 200, manifestJSON({"1.12.2"}));
  Options o = opts();
  // Here no HTTP status exists at all; a failure to connect has to count as a reason to go on,
  // just like the statuses above.
  o.pistonMetaBase = RefusedURL();
  auto m = FetchVersionList(Context::Background(), nullptr, o);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->versions.at(0).id, "1.12.2");
}

TEST_F(ManifestTest, A400StopsAtOnceAndFallsBackToTheCache) {
  // A 400 is not among the failures that move on. The other two sources would answer with a good
  // list whose id is "never", so a wrong extra request would show up both in the result and in the
  // hit counts.
  piston.Reply("GET", kV2, 400, "bad request body");
  piston.Reply("GET", kV1, 200, manifestJSON({"never"}));
  launcher.Reply("GET", kV1, 200, manifestJSON({"never"}));

  // Without a cache the error names the first source's reply.
  auto none = FetchVersionList(Context::Background(), nullptr, opts());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "fetch mojang version manifest: http 400: bad request body");
  EXPECT_EQ(piston.Hits(kV1), 0);
  EXPECT_EQ(launcher.Hits(kV1), 0);

  // The cache is planted only after the call above, which needs it to be absent in order to see
  // the error. The same 400 now ends in a usable list, and the later sources still have no hits.
  dir.Write("cache/mojang/version_manifest.json", manifestJSON({"cached"}));
  auto m = FetchVersionList(Context::Background(), nullptr, opts());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->versions.at(0).id, "cached");
  EXPECT_EQ(piston.Hits(kV1), 0);
  EXPECT_EQ(launcher.Hits(kV1), 0);
}

TEST_F(ManifestTest, AllSourcesDownUsesTheCacheUnlessItIsEmpty) {
  Options o = opts();
  o.pistonMetaBase = RefusedURL();
  o.launcherMetaBase = RefusedURL();

  dir.Write("cache/mojang/version_manifest.json", manifestJSON({"1.20.1"}));
  auto m = FetchVersionList(Context::Background(), nullptr, o);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->versions.at(0).id, "1.20.1");

  // This file decodes without error but lists no versions, so it does not count as a fallback. The
  // caller then gets the network error rather than an empty list.
  dir.Write("cache/mojang/version_manifest.json", R"({"latest":{},"versions":[]})");
  auto empty = FetchVersionList(Context::Background(), nullptr, o);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().message().starts_with("fetch mojang version manifest: http do: "))
      << empty.error().message();
  EXPECT_NE(empty.error().message().find("connection refused"), std::string::npos);
}

TEST_F(ManifestTest, AnUndecodableReplyStopsWithoutTryingOtherSources) {
  // A 200 with broken JSON ends the fetch, unlike a 404 or a refused connection. The bad bytes
  // must not reach the cache either, as the last check shows.
  piston.Reply("GET", kV2, 200, "{not json");
  launcher.Reply("GET", kV1, 200, manifestJSON({"never"}));
  auto m = FetchVersionList(Context::Background(), nullptr, opts());
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().message().starts_with("fetch mojang version manifest: decode json: "))
      << m.error().message();
  EXPECT_EQ(launcher.Hits(kV1), 0);
  EXPECT_TRUE(kx::testing::Slurp(opts().cachePath).empty());
}

TEST_F(ManifestTest, VersionDescriptionsAreCheckedAgainstTheCatalogDigest) {
  std::string desc = R"({"id":"1.20.1","mainClass":"net.minecraft.client.main.Main","libraries":[]})";
  piston.Reply("GET", "/v1/1.20.1.json", 200, desc);
  // Three entries, one per outcome: 1.20.1 carries the true digest of desc, 1.19 points at the
  // same URL but lists forty times 'a', and "nourl" has a blank URL and no digest.
  std::string manifest = R"({"latest":{},"versions":[{"id":"1.20.1","type":"release","url":")" +
                         piston.url("/v1/1.20.1.json") +
                         R"(","time":"2023-06-12T13:25:51+00:00","releaseTime":"2023-06-12T13:25:51+00:00","sha1":")" +
                         kx::testing::Sha1Hex(desc) + R"("},{"id":"1.19","type":"release","url":")" +
                         piston.url("/v1/1.20.1.json") +
                         R"(","time":"2023-06-12T13:25:51+00:00","releaseTime":"2023-06-12T13:25:51+00:00","sha1":")" +
                         std::string(40, 'a') + R"("},{"id":"nourl","type":"release","url":" ",)" +
                         R"("time":"2023-06-12T13:25:51+00:00","releaseTime":"2023-06-12T13:25:51+00:00"}]})";
  piston.Reply("GET", kV2, 200, manifest);

  // The blanks around the id are trimmed before the lookup, otherwise " 1.20.1 " would match
  // nothing.
  auto good = FetchVersionMetaByID(Context::Background(), nullptr, " 1.20.1 ", opts());
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(good->mainClass, "net.minecraft.client.main.Main");

  auto damaged = FetchVersionMetaByID(Context::Background(), nullptr, "1.19", opts());
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message(), "version \"1.19\" description sha1 mismatch: got=" + kx::testing::Sha1Hex(desc) +
                                           " want=" + std::string(40, 'a'));

  // A URL of one blank is treated like an empty one, and the error names the id so that the faulty
  // entry can be found.
  auto nourl = FetchVersionMetaByID(Context::Background(), nullptr, "nourl", opts());
  ASSERT_FALSE(nourl);
  EXPECT_EQ(nourl.error().message(), "version URL is empty (id=\"nourl\")");

  auto missing = FetchVersionMetaByID(Context::Background(), nullptr, "9.9", opts());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "version id not found: \"9.9\"");

  // Blank and newline trim down to nothing, which gives its own message instead of "version id not
  // found".
  auto empty = FetchVersionMetaByID(Context::Background(), nullptr, " \n", opts());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "version id is empty");
}

TEST_F(ManifestTest, DescriptionErrorsCarryTheStatusAndTheStartOfTheBody) {
  // 5000 bytes are sent and 4096 are expected back: the message quotes only the start of the body,
  // so a huge error page cannot flood it.
  std::string big(5000, 'x');
  piston.Reply("GET", "/v.json", 500, big);
  auto m = FetchVersionMeta(Context::Background(), nullptr, VersionRef{.id = "v", .url = piston.url("/v.json")},
                            opts());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "http 500: " + std::string(4096, 'x'));
}

}  // namespace
}  // namespace kx::mine::install::vanilla::meta
