// The CurseForge half of the catalog front service as the page reaches it:
// through the shell's bindings, with the built-in proxy host resolving to
// a loopback fake behind TLS inside a private network namespace, and the
// account session in the QA session file.
#include <gtest/gtest.h>

#include <filesystem>

#include "backend/addons/downloader/manager.h"
#include "backend/mine/modload/identity_fixture.h"
#include "backend/mine/modload/mods/curseforge_fake.h"
#include "backend/mine/modload/mods/front.h"
#include "backend/mine/modload/mods/modrinth_fake.h"
#include "platform/webview/bindings.h"
#include "service_bindings.h"
#include "proxy_host.h"

namespace kx::mine::modload::mods {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs one test from inside another. The parent prepares the fake proxy's answers, starts the
// disabled child test by its full name, then judges the child's output and the requests the fake
// recorded. The child sends the page's calls through the bindings twice, first without a session
// and then signed in, and checks the JSON that comes back. The environment variable named here
// tells the child that the parent started it. Answers have to be set before RunChild, and the hit
// counts cover everything the child asked, so a new call in the child can change them.
constexpr const char* kChildEnv = "KX_CURSEFORGE_FRONT_CHILD";
constexpr const char* kProxyHost = testing::BuiltInProxyHost::kHost;

TEST(CurseForgeFront, BoundMethodsReachTheBuiltInProxy) {
  // Ties the origin built into the product to the host the fixture answers for. If the two
  // differed, the child's calls would not go to the fake.
  ASSERT_EQ(std::string(curseforge::kBuiltinOrigin), std::string("https://") + kProxyHost);
  testing::FakeCurseForgeProxy proxy;
  testing::BuiltInProxyHost host;
  // The port exists only once the proxy's server does, so the proxy is declared first; it is also
  // destroyed after the host that leads to it.
  ASSERT_TRUE(host.Open(proxy.srv.port()));

  proxy.Answer("classes", 200, R"({"items":[{"id":6,"type":"mod","slug":"mc-mods","name":"Mods"}],"total":1})");
  // The second project forbids distribution, so the child expects one card while the total stays
  // 2.
  proxy.Answer("search", 200, R"({"items":[{"project_id":100,"title":"Dragons","type":"mods",
      "allow_mod_distribution":true,"latest_mc_versions":["1.20.1"],"latest_loaders":["fabric"]},
      {"project_id":101,"title":"Closed","type":"mods","allow_mod_distribution":false}],"total":2})");
  proxy.Answer("categories", 200, R"({"class_id":6,"type":"mod","items":[{"id":3,"name":"Magic"}],"total":1})");
  proxy.Answer("project/100/description", 200, R"({"mod_id":100,"description":"<p>Big</p>","format":"html"})");
  proxy.Answer("project/100/file/1001/depend", 200, R"([{"project_id":42,"title":"Lib","relation":"required"}])");
  proxy.Project(100, "Dragons");
  proxy.File(100, 1001, "2024-02-01");
  // This file is newer than 1001 but made for Forge, so the child's Fabric query must pass it over
  // in favour of the older one.
  proxy.File(100, 1002, "2024-03-01", {"1.20.1"}, {"forge"});

  // GoogleTest skips names that begin with DISABLED_ unless told otherwise, so an ordinary run
  // doesn't start the child by itself.
  std::string out = host.RunChild("CurseForgeFrontChild.DISABLED_Calls", kChildEnv);
  // The count matters: a filter that matches nothing also ends in a PASSED line, but with 0 tests.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;

  // Only the signed-in calls reached the proxy, all with the stored token.
  auto requests = proxy.srv.Requests();
  EXPECT_GT(host.Connections(), 0);
  // Without this check the loop below would pass on an empty list.
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) EXPECT_EQ(r.header.Get("Authorization"), "Bearer T") << r.target;
  EXPECT_EQ(proxy.Hits("search"), 1);
  // The child asks for categories three times: without a session, for "mod" and for "datapack".
  // One hit proves that the first and the last were refused before this request was sent.
  EXPECT_EQ(proxy.Hits("categories"), 1);
  EXPECT_EQ(proxy.Hits("project/100/file/1001/depend"), 1);
}

// Stands in for the page: Call names the service and method as text and passes the arguments as a
// JSON array. The downloader is declared before the front built from it, so it is destroyed after
// it.
class CurseForgeFrontChild : public modload::testing::IdentityFixture {
 protected:
  Result<std::string> Call(const std::string& method, const std::string& args) {
    return bindings.Call("mods", "Front", method, args);
  }
  downloader::Manager dl{{.threads = 1, .queueCapacity = 10, .timings = testing::QuickRetries(), .clock = nullptr,
                          .transport = nullptr}};
  Front front{dl};
  webview::Bindings bindings;
};

// The page's calls as the product makes them, inside the namespace above.
TEST_F(CurseForgeFrontChild, DISABLED_Calls) {
  // Stops a run started by hand, which would otherwise send the calls below from outside the
  // private namespace.
  ASSERT_NE(std::getenv(kChildEnv), nullptr) << "runs only as the child of CurseForgeFront";
  launcher::bindMods(bindings, &front);
  // The order counts, because the signed-in part takes the arguments of calls[0] and calls[5] by
  // index.
  const std::pair<std::string, std::string> calls[] = {
      {"CurseForgeList", R"([{"query":"dragons","modloader":"fabric","types":["mod"]}])"},
      {"CurseForgeClasses", "[]"},
      {"CurseForgeCategories", R"(["mod",0])"},
      {"CurseForgeDetails", R"(["","100",""])"},
      {"CurseForgeDependencies", R"(["","100","1001",""])"},
      {"CurseForgeVersions", R"([{"projectId":"100","loader":"fabric","gameVersion":"1.20.1"}])"},
  };
  // No session: each fails before anything is sent.
  for (const auto& [method, args] : calls) {
    auto r = Call(method, args);
    ASSERT_FALSE(r) << method;
    EXPECT_EQ(r.error().message(), "launcher session is missing") << method;
  }

  SignIn("T");
  auto list = Call("CurseForgeList", calls[0].second);
  ASSERT_TRUE(list) << list.error().message();
  auto cards = json::Parse<ListResponse>(*list);
  ASSERT_TRUE(cards);
  ASSERT_EQ(cards->Items.size(), 1u);
  EXPECT_EQ(cards->Items[0].ProjectID, "100");
  EXPECT_EQ(cards->Items[0].InstallState, "installable");
  EXPECT_EQ(cards->Total, 2);

  auto classes = Call("CurseForgeClasses", "[]");
  ASSERT_TRUE(classes) << classes.error().message();
  // The proxy's answer had no display_index; the reply carries it as 0.
  EXPECT_EQ(*classes, R"({"items":[{"id":6,"type":"mod","name":"Mods","slug":"mc-mods","display_index":0}],"total":1})");

  auto cats = Call("CurseForgeCategories", R"(["mod",0])");
  ASSERT_TRUE(cats) << cats.error().message();
  EXPECT_EQ(json::Parse<curseforge::CategoriesResponse>(*cats).value_or(curseforge::CategoriesResponse{}).Items.size(),
            1u);
  // The classes answer lists only "mod", so a class id of 0 can be resolved for that type but not
  // for "datapack".
  auto noClass = Call("CurseForgeCategories", R"(["datapack",0])");
  ASSERT_FALSE(noClass);
  EXPECT_EQ(noClass.error().message(), R"(curseforge categories class_id is required for type "datapack")");

  auto details = Call("CurseForgeDetails", R"(["","100",""])");
  ASSERT_TRUE(details) << details.error().message();
  auto d = json::Parse<ContentDetails>(*details);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Title, "Dragons");
  EXPECT_EQ(d->DescriptionHTML, "<p>Big</p>");
  // The list calls the same project installable; the details, asked for with these empty
  // arguments, leave it unknown.
  EXPECT_EQ(d->InstallState, "unknown");
  EXPECT_EQ(d->ProjectURL, "https://www.curseforge.com/minecraft/mc-mods/dragons");

  auto deps = Call("CurseForgeDependencies", R"(["","100","1001",""])");
  ASSERT_TRUE(deps) << deps.error().message();
  // The proxy sent only a project id, title and relation. The numeric 42 becomes a string, and
  // provider, type, installed and compatible are filled in on this side.
  EXPECT_EQ(*deps,
            R"([{"provider":"curseforge","projectId":"42","type":"mod","title":"Lib","relation":"required",)"
            R"("installed":false,"compatible":true}])");

  auto versions = Call("CurseForgeVersions", calls[5].second);
  ASSERT_TRUE(versions) << versions.error().message();
  auto v = json::Parse<VersionsResponse>(*versions);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->Items.size(), 1u);
  EXPECT_EQ(v->Items[0].ID, "1001");
  EXPECT_TRUE(v->Items[0].Compatible);
}

}  // namespace
}  // namespace kx::mine::modload::mods
