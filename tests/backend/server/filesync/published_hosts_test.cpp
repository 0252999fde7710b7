// A published build installed inside a private network namespace, with the
// product's own addresses: the maker's API, its mirror, the loader metadata,
// Mojang, Modrinth's CDN and CurseForge's resolve to loopback fakes behind a
// test CA. The install runs in a child copy of this binary inside the
// namespace, which serves the fakes there too (the loader metadata points
// at loopback addresses of its own, reachable only from inside).
#include <gtest/gtest.h>

#include <cstdlib>

#include "backend/mine/install/metainstaller/meta_fixture.h"
#include "published_fixture.h"
#include "support/netns.h"
#include "support/tls_front.h"

namespace kx::server::filesync {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr const char* kAuthorityEnv = "KX_PUBLISHED_HOSTS_CA";
constexpr const char* kAPI = "api.kestrova.ru";
constexpr const char* kMirror = "mods.kestrova.ru";
constexpr const char* kModrinthCDN = "cdn.modrinth.com";
constexpr const char* kForgeCDN = "edge.forgecdn.net";
// The loader metadata servers and Mojang's, all on the metadata fake.
const std::vector<std::string> kMetaHosts = {"meta.kestrova.ru", "meta.velkapi.net", "meta.prismlauncher.org",
                                             "piston-meta.mojang.com", "launchermeta.mojang.com"};

std::vector<std::string> hostNames() {
  std::vector<std::string> out = {kAPI, kMirror, kModrinthCDN, kForgeCDN};
  out.insert(out.end(), kMetaHosts.begin(), kMetaHosts.end());
  return out;
}

TEST(PublishedHosts, InstallsUnderTheRealHostNames) {
  ASSERT_TRUE(kx::testing::NetNamespace::Available()) << "the runs need root for a network namespace";
  kx::testing::TestCA ca(hostNames());
  kx::testing::TempDir certs;
  ASSERT_TRUE(ca.Save(certs.path()));
  auto ns = kx::testing::NetNamespace::Create({.hosts = hostNames(), .caBundle = certs.path() + "/ca.pem"});
  ASSERT_TRUE(ns) << ns.error().message();
  EXPECT_EQ((*ns)->RunTestChild("PublishedHostsChild.DISABLED_*", {std::string(kAuthorityEnv) + "=" + certs.path()},
                                240s),
            "");
}

// ------------------------------------------------------------ inside

class PublishedHostsChild : public Published {
 protected:
  PublishedHostsChild() { loopbackInstaller = false; }
  void SetUp() override {
    const char* certs = std::getenv(kAuthorityEnv);
    ASSERT_NE(certs, nullptr) << "runs only as the child of PublishedHosts";
    Published::SetUp();
    if (HasFatalFailure()) return;
    // From here on the API is the product's own base, not the fake's port.
    mine::modload::testing::IdentityFixture::env.Set("VELKAPI_URL", std::string(config::kMainAPIBase));
    config::ApplyQAOverrides();
    ASSERT_EQ(config::GetEndpoint(), config::kMainAPIBase);
    auto ca = kx::testing::TestCA::Load(certs);
    ASSERT_TRUE(ca) << ca.error().message();
    auto fd = kx::testing::ListenLoopback(443);
    ASSERT_TRUE(fd) << fd.error().message();
    front = std::make_unique<kx::testing::TlsFront>(*fd, *ca);
    front->Route(kAPI, api.port());
    front->Route(kMirror, mirror.port());
    front->Route(kModrinthCDN, modrinth.port());
    front->Route(kForgeCDN, forge.port());
    for (const auto& h : kMetaHosts) front->Route(h, world.srv.port());
    mine::install::metainstaller::testing::PlaceJava(root, 17);
  }
  void TearDown() override {
    if (front) front->Close();
    Published::TearDown();
  }
  // A mod file from another source, its bytes served by the caller.
  static std::pair<model::File, std::string> Mod(const std::string& name, const std::string& source,
                                                 const std::string& url, const std::string& project = "",
                                                 const std::string& version = "") {
    const std::string bytes = "bytes of " + name;
    model::File f{.Type = "mod", .Name = name, .Path = "mods/" + name + ".jar", .SHA256 = Sha256Hex(bytes),
                  .Size = static_cast<std::int64_t>(bytes.size()), .Source = source, .URL = url,
                  .ProjectID = project, .VersionID = version};
    return {f, bytes};
  }

  kx::testing::HttpServer mirror, modrinth, forge;
  std::unique_ptr<kx::testing::TlsFront> front;
};

TEST_F(PublishedHostsChild, DISABLED_FabricBuildFromEverySource) {
  // Modrinth's CDN is busy for m1 (the mirror's copy of the same path
  // serves it) and serves m2 itself; m3 is neither on the CDN nor in the
  // mirror's copy, and the mirror fetches it by its address. CurseForge's
  // CDN lost c1, which the mirror's project download has, so its fetch
  // wrapper is never asked.
  const auto m1 = Mod("m1", "modrinth", "https://cdn.modrinth.com/data/AAAA/versions/V1/m1.jar");
  const auto m2 = Mod("m2", "Modrinth", "https://cdn.modrinth.com/data/BBBB/versions/V2/m2.jar");
  const auto m3 = Mod("m3", "modrinth", "https://cdn.modrinth.com/data/CCCC/versions/V3/m3.jar");
  const auto c1 = Mod("c1", "curseforge", "https://edge.forgecdn.net/files/4000/123/c1.jar", "11", "4000123");
  modrinth.Reply("GET", "/data/AAAA/versions/V1/m1.jar", 503, "busy");
  mirror.Reply("GET", "/api/mods/modrinth/cdn/data/AAAA/versions/V1/m1.jar", 200, m1.second);
  modrinth.Reply("GET", "/data/BBBB/versions/V2/m2.jar", 200, m2.second);
  modrinth.Reply("GET", "/data/CCCC/versions/V3/m3.jar", 404, "no");
  mirror.Reply("GET", "/api/mods/modrinth/cdn/data/CCCC/versions/V3/m3.jar", 502, "no");
  mirror.Handle("GET", "/api/mods/modrinth/fetch", [&](const kx::testing::HttpRequest& r, auto& w) {
    if (r.Query("url") != m3.first.URL) return w.WriteHeader(404);
    w.Write(m3.second);
  });
  forge.Reply("GET", "/files/4000/123/c1.jar", 404, "gone");
  mirror.Reply("GET", "/api/mods/curseforge/project/11/file/4000123/download", 200, c1.second);

  const model::Modpack rec = Build({m1, m2, m3, c1});
  Publish(rec);
  auto r = Install();
  ASSERT_TRUE(r) << r.error().message();
  const std::string dir = (*r)["dir"];
  EXPECT_EQ(Sequence(), (std::vector<std::string>{"waiting published_meta", "preparing meta", "installing download",
                                                  "installing install", "installing unpack", "installing unpack",
                                                  "installing overrides", "installing reconcile",
                                                  "completed published_install"}));
  EXPECT_GE(api.Hits("/broken/meta.vekta"), 1);
  EXPECT_EQ(api.Hits(std::string("/api/modpacks/") + kUUID + "/meta.vekta"), 1) << "the failed fetch falls back";

  for (const auto& [f, bytes] : {m1, m2, m3, c1}) EXPECT_EQ(Slurp(dir + "/" + f.Path), bytes) << f.Path;
  EXPECT_EQ(Slurp(dir + "/mods/a.jar"), "mod a bytes");
  EXPECT_EQ(Slurp(dir + "/mods/b.jar"), "mod b bytes");
  EXPECT_EQ(Slurp(dir + "/config/pack.cfg"), "v1");
  EXPECT_EQ(Slurp(dir + "/saves/My World/level.dat"), "first");
  EXPECT_TRUE(mine::install::metainstaller::IsVersionInstalled(dir, "1.20.1-fabric-loader-0.16.10"));
  auto fp = mine::modload::SyncModsAndComputeFingerprint(Context::Background(), dir);
  ASSERT_TRUE(fp) << fp.error().message();
  EXPECT_EQ(*fp, rec.PackFingerprint);

  // Each source in its order: a file's own address first, the next only
  // after the one before failed, and nothing from the content-addressed
  // store for files that name an address of their own.
  EXPECT_GE(modrinth.Hits("/data/AAAA/versions/V1/m1.jar"), 1);
  EXPECT_EQ(mirror.Hits("/api/mods/modrinth/cdn/data/AAAA/versions/V1/m1.jar"), 1);
  EXPECT_EQ(modrinth.Hits("/data/BBBB/versions/V2/m2.jar"), 1);
  EXPECT_EQ(mirror.Hits("/api/mods/modrinth/cdn/data/BBBB/versions/V2/m2.jar"), 0);
  EXPECT_GE(modrinth.Hits("/data/CCCC/versions/V3/m3.jar"), 1);
  EXPECT_GE(mirror.Hits("/api/mods/modrinth/cdn/data/CCCC/versions/V3/m3.jar"), 1);
  EXPECT_EQ(mirror.Hits("/api/mods/modrinth/fetch"), 1) << "only m3 gets this far";
  EXPECT_GE(forge.Hits("/files/4000/123/c1.jar"), 1);
  EXPECT_EQ(mirror.Hits("/api/mods/curseforge/project/11/file/4000123/download"), 1);
  EXPECT_EQ(mirror.Hits("/api/mods/curseforge/fetch"), 0);
  for (const auto& [f, bytes] : {m1, m2, m3, c1}) {
    EXPECT_EQ(api.Hits("/modpacks/files/" + f.SHA256 + "/" + f.Name + ".jar"), 0) << f.Path;
  }
  EXPECT_EQ(api.Hits("/modpacks/files/" + shaA + "/a.jar"), 1);
  for (const auto& h : {"meta.kestrova.ru", "piston-meta.mojang.com"}) EXPECT_GE(front->Connections(h), 1) << h;

  // Again: already installed, no file asked for, no download task made.
  ClearEvents();
  const size_t tasks = mgr->Snapshots().size();
  auto again = Install();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(Sequence(), (std::vector<std::string>{"waiting published_meta", "preparing meta", "completed already_synced"}));
  EXPECT_EQ(mgr->Snapshots().size(), tasks);
  EXPECT_EQ(modrinth.Hits("/data/BBBB/versions/V2/m2.jar"), 1);
  EXPECT_EQ(api.Hits("/modpacks/files/" + shaA + "/a.jar"), 1);
}

}  // namespace
}  // namespace kx::server::filesync
