// CurseForgeInstall as the page reaches it: through the shell's bindings,
// with the built-in proxy host (and the files it serves) resolving to a
// loopback fake behind TLS inside a private network namespace.
#include <gtest/gtest.h>

#include <filesystem>

#include "backend/addons/downloader/manager.h"
#include "backend/mine/modload/identity_fixture.h"
#include "backend/mine/modload/meta.h"
#include "backend/mine/modload/mods/curseforge_install_fake.h"
#include "backend/mine/modload/mods/front.h"
#include "backend/mine/modload/mods/modrinth_fake.h"
#include "backend/mine/modload/pack_fixture.h"
#include "backend/mine/modload/store.h"
#include "platform/webview/bindings.h"
#include "service_bindings.h"
#include "proxy_host.h"

namespace kx::mine::modload::mods {
namespace {

namespace fs = std::filesystem;

// Installs a project and its dependency in a child test, while the parent holds the fake proxy and
// afterwards counts what was asked of it. The child writes a pack to disk, loads it with Init,
// tries the install without a session and then signed in, and reads back the files, the stored
// pack and the downloader's queue. The parent must fill the fake before RunChild. Its counts cover
// the child's whole run, so another install there would change them.
constexpr const char* kInstallFrontChildEnv = "KX_CURSEFORGE_INSTALL_FRONT_CHILD";

TEST(CurseForgeInstallFront, InstallsThroughTheBuiltInProxy) {
  // The fake is given the built-in origin, so the links it hands out name that host and not its
  // loopback address.
  testing::FakeInstallProxy proxy(std::string("https://") + testing::BuiltInProxyHost::kHost);
  testing::BuiltInProxyHost host;
  ASSERT_TRUE(host.Open(proxy.srv.port()));
  proxy.Add(100, 1000, "Dragons", "mod", "dragons.jar", "dragon bytes");
  proxy.Add(200, 2000, "Dragon Lib", "mod", "dragonlib.jar", "lib bytes");
  // The child asks only for project 100, so project 200 can reach the pack only through this
  // relation.
  proxy.Depend(100, 200, "required");

  std::string out = host.RunChild("CurseForgeInstallFrontChild.DISABLED_Install", kInstallFrontChildEnv);
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;

  // Every question went to the built-in host with the stored token, the
  // files came through the proxy's own download route.
  int asked = 0;
  for (const auto& r : proxy.srv.Requests()) {
    // Downloads and other requests are left out of both the count and the token check.
    if (!r.path.ends_with("/install-meta")) continue;
    ++asked;
    EXPECT_EQ(r.header.Get("Authorization"), "Bearer T") << r.target;
  }
  // Two projects asked about twice make four. The attempt without a session and the one with a
  // malformed id must add none.
  EXPECT_EQ(asked, 4) << "two for the plan, two for the install";
  EXPECT_EQ(proxy.Downloads(), 2);
  EXPECT_EQ(proxy.srv.Hits("/api/mods/curseforge/project/100/file/1000/download"), 1);
}

// The front is built from the downloader, so the downloader is declared first and destroyed last.
class CurseForgeInstallFrontChild : public modload::testing::IdentityFixture {
 protected:
  downloader::Manager dl{{.threads = 2, .queueCapacity = 10, .timings = testing::QuickRetries(), .clock = nullptr,
                          .transport = nullptr}};
  Front front{dl};
  webview::Bindings bindings;
};

TEST_F(CurseForgeInstallFrontChild, DISABLED_Install) {
  ASSERT_NE(std::getenv(kInstallFrontChildEnv), nullptr) << "runs only as the child of CurseForgeInstallFront";
  launcher::bindMods(bindings, &front);
  const std::string dir = tmp / "root/modpacks/p1";
  auto m = modload::testing::Record("Pack", "p1");
  m.Author = "123";
  m.MinecraftVersion = "1.20.1";
  m.Modloader.Type = "fabric";
  // The record has to be on disk before Init runs on the root, or the requests for "p1" would have
  // no pack to work on.
  ASSERT_TRUE(PersistMetaModel(dir, "test", m));
  ::testing::internal::CaptureStdout();
  Init(tmp / "root");
  (void)::testing::internal::GetCapturedStdout();

  // The empty depsMode still brings in the required dependency, as the check for dragonlib.jar
  // shows.
  const std::string request = R"([{"packId":"p1","projectId":"100","depsMode":""}])";
  auto missing = bindings.Call("mods", "Front", "CurseForgeInstall", request);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "launcher session is missing");
  EXPECT_EQ(dl.SessionDepth(), 0);

  SignedInAs(123);
  auto done = bindings.Call("mods", "Front", "CurseForgeInstall", request);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(kx::testing::Slurp(dir + "/mods/dragons.jar"), "dragon bytes");
  EXPECT_EQ(kx::testing::Slurp(dir + "/mods/dragonlib.jar"), "lib bytes");
  auto stored = GetPack("p1");
  ASSERT_TRUE(stored);
  std::vector<std::string> urls;
  for (const auto& f : stored->Modpack.Files) urls.push_back(f.Path + " " + f.URL);
  // Sorted so that the order in which the two files were stored doesn't matter. The links kept are
  // the CDN ones, although the bytes came through the proxy's download route.
  std::ranges::sort(urls);
  EXPECT_EQ(urls, (std::vector<std::string>{"mods/dragonlib.jar https://mods.kestrova.ru/cdn/2000/dragonlib.jar",
                                            "mods/dragons.jar https://mods.kestrova.ru/cdn/1000/dragons.jar"}));
  EXPECT_EQ(dl.SessionDepth(), 0);
  std::vector<std::string> batch;
  // A task without a context becomes an empty string, so it fails the comparison instead of
  // dereferencing null. Two entries, one for each file, also show that the refused first attempt
  // queued nothing.
  for (const auto& s : dl.Snapshots()) batch.push_back(s.Task.Context ? s.Task.Context->Kind + " " + s.Task.Context->Title : "");
  EXPECT_EQ(batch, (std::vector<std::string>{"curseforge CurseForge install", "curseforge CurseForge install"}));

  // The session is valid by now, so the refusal comes from the id alone; the message quotes it as
  // given.
  auto refused = bindings.Call("mods", "Front", "CurseForgeInstall", R"([{"packId":"p1","projectId":"abc"}])");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), R"(invalid curseforge project id: "abc")");
}

}  // namespace
}  // namespace kx::mine::modload::mods
