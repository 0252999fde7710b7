// The development world's public services (--public): Mojang's manifest
// and version files read by the launcher's own readers, the tiny game jar
// run by a real JVM printing the line the launch watches for, and the Java
// runtime the maker's proxy hands out.
#include <gtest/gtest.h>

#include <chrono>

#include "backend/mine/install/metainstaller/client.h"
#include "backend/mine/install/vanilla/meta/manifest.h"
#include "backend/mine/install/vanilla/meta/version.h"
#include "backend/velkapi/auth/microsoft/authlauncher.h"
#include "backend/velkapi/auth/microsoft/mojang.h"
#include "backend/watchsearch/watchsearch.h"
#include "core/strings.h"
#include "platform/http/client.h"
#include "platform/http/errors.h"
#include "platform/proc/process.h"
#include "support/devworld.h"
#include "support/digest.h"
#include "support/inbox.h"
#include "support/tempdir.h"

namespace kx::testing {
namespace {

using namespace std::chrono_literals;
namespace vm = mine::install::vanilla::meta;

TEST(DevWorldPublic, MojangVersionsDecodeAndTheirGameJarRuns) {
  DevWorld world({"--public"});
  ASSERT_NE(world.port(), 0);
  TempDir tmp;
  ScopedContext ctx(Context::Background(), 120s);
  vm::Options opts;
  opts.pistonMetaBase = world.url() + "/mojang/piston-meta";
  opts.launcherMetaBase = opts.pistonMetaBase;
  opts.cachePath = tmp / "version_manifest.json";
  auto list = vm::FetchVersionList(ctx.ctx(), nullptr, opts);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->versions.size(), 2u);
  // The description is checked against the manifest's sha1 on the way.
  auto meta = vm::FetchVersionMetaByID(ctx.ctx(), nullptr, "1.20.1", opts);
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_EQ(meta->mainClass, "net.minecraft.client.main.Main");
  ASSERT_EQ(meta->libraries.size(), 1u);
  ASSERT_TRUE(meta->downloads.contains("client"));

  http::Client c;
  auto jar = c.Get(ctx.ctx(), meta->downloads["client"].url);
  ASSERT_TRUE(jar) << jar.error().message();
  EXPECT_EQ(Sha1Hex(jar->body), meta->downloads["client"].sha1);
  proc::Command java;
  java.path = "java";
  java.args = {"-cp", tmp.Write("client.jar", jar->body), meta->mainClass, "--username", "alina", "--version",
               "1.20.1"};
  java.stdoutMode = proc::Output::Lines;
  Inbox<std::string> lines;
  java.onStdoutLine = [&lines](std::string_view l) { lines.Put(std::string(l)); };
  auto game = proc::Start(java);
  ASSERT_TRUE(game) << game.error().message();
  EXPECT_TRUE(lines.TakeIf([](const std::string& l) { return strings::Contains(l, "Setting user: alina"); }));
  EXPECT_TRUE(lines.TakeIf([](const std::string& l) { return strings::Contains(l, "Backend library: LWJGL version"); }))
      << "the launch watches for the game's window line";
  (void)(*game)->Kill();
  (*game)->Wait();
}

// The loaders' metadata as the public meta server publishes it (the
// stored real files), read by the installer's own client.
TEST(DevWorldPublic, LoaderMetadataListsFabricForAGameVersion) {
  DevWorld world({"--public"});
  ASSERT_NE(world.port(), 0);
  ScopedContext ctx(Context::Background(), 60s);
  mine::install::metainstaller::Options opts;
  opts.hosts.publicMeta = world.ready().value("loader_meta", "");
  auto client = mine::install::metainstaller::New(opts);
  auto versions = client.ListCompatibleVersionsForMinecraft(ctx.ctx(), "net.fabricmc.fabric-loader", "1.20.1");
  ASSERT_TRUE(versions) << versions.error().message();
  EXPECT_FALSE(versions->empty());
}

TEST(DevWorldPublic, TheJavaProxyHandsOutARuntimeThatRuns) {
  DevWorld world;
  ASSERT_NE(world.port(), 0);
  TempDir tmp;
  ScopedContext ctx(Context::Background(), 300s);
  const std::string base = world.ready().value("java_api", "");
  http::Client c;
  auto assets = c.Get(ctx.ctx(), base + "/v3/assets/latest/17/hotspot?release_type=ga&os=linux&architecture=x64");
  ASSERT_TRUE(assets && assets->status_code == 200);
  auto rec = json::Value::parse(assets->body, nullptr, false);
  ASSERT_TRUE(rec.is_array() && !rec.empty()) << assets->body;
  const auto& pkg = rec[0]["binary"]["package"];
  auto archive = c.Get(ctx.ctx(), base + "/v3/binary/latest/17/ga/linux/x64/jre/hotspot/normal/eclipse");
  ASSERT_TRUE(archive) << archive.error().message();
  EXPECT_EQ(static_cast<std::int64_t>(archive->body.size()), pkg["size"].get<std::int64_t>());
  EXPECT_EQ(Sha256Hex(archive->body), pkg["checksum"].get<std::string>());

  proc::Command untar;
  untar.path = "tar";
  untar.args = {"-xzf", tmp.Write("jre.tar.gz", archive->body), "-C", tmp.path()};
  auto unpacked = proc::Run(ctx.ctx(), untar);
  ASSERT_TRUE(unpacked) << unpacked.error().message();
  proc::Command version;
  version.path = tmp / "jdk-devworld-jre/bin/java";
  version.args = {"-version"};
  version.stderrMode = proc::Output::Capture;
  auto ran = proc::Run(ctx.ctx(), version);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_TRUE(strings::Contains(ran->stderrData, "version")) << ran->stderrData;
}

// Watch-together search against the world's YouTube and Rutube: each
// provider's reply read by the launcher's own search.
TEST(DevWorldPublic, WatchTogetherSearchFindsTheWorldsVideos) {
  DevWorld world({"--public"});
  ASSERT_NE(world.port(), 0);
  ScopedContext ctx(Context::Background(), 60s);
  watchsearch::Options o;
  o.youtubeBase = world.url() + "/youtube";
  o.rutubeBase = world.url() + "/rutube";
  auto saved = watchsearch::SetOptions(o);
  watchsearch::ResetCache();
  for (const char* provider : {"youtube", "rutube"}) {
    auto r = watchsearch::Search(ctx.ctx(), provider, "minecraft", "");
    ASSERT_TRUE(r) << provider << ": " << r.error().message();
    ASSERT_EQ(r->Items.size(), 3u) << provider;
    EXPECT_EQ(r->Items[0].Title, "Строим замок в Minecraft") << provider;
  }
  watchsearch::SetOptions(saved);
  watchsearch::ResetCache();
}

// The official sign-in as the launcher makes it: its authorize address
// shows a consent page whose answers send the browser back to the loopback
// page, with a code or access_denied and the state; the code buys
// Microsoft's token only with its PKCE verifier and redirect, and the
// chain through Xbox Live, XSTS and Minecraft services ends in a profile
// that owns the game.
TEST(DevWorldPublic, TheMicrosoftSignInEndsInAnOwnedProfile) {
  namespace ms = velkapi::auth::microsoft;
  DevWorld world({"--public"});
  ASSERT_NE(world.port(), 0);
  ScopedContext ctx(Context::Background(), 60s);
  ms::Options o;
  const auto& m = world.ready()["microsoft"];
  o.hosts.login = m.value("login", "");
  o.hosts.xboxUser = m.value("xbox_user", "");
  o.hosts.xsts = m.value("xsts", "");
  o.hosts.minecraft = m.value("minecraft", "");
  o.hosts.graph = m.value("graph", "");
  auto saved = ms::SetOptions(o);
  const std::string redirect = "http://localhost:18080/auth", verifier = "verifier-of-this-sign-in-0123456789abcdef";
  const std::string page =
      ms::buildMicrosoftAuthorizeURL("consumers", "client-id", redirect, ms::kScope, "st4te", ms::pkceChallengeS256(verifier));
  http::Client c;
  c.check_redirect = [](const http::Request&, int) -> Status { return Fail(http::ErrUseLastResponse()); };
  // Where the page's answer sends the browser.
  auto answer = [&](const std::string& id) -> std::string {
    auto consent = c.Get(ctx.ctx(), page);
    if (!consent || consent->status_code != 200) return "no consent page";
    const std::string& html = consent->body;
    const std::string anchor = "id=\"" + id + "\" href=\"";
    const size_t at = html.find(anchor);
    if (at == std::string::npos) return "no " + id + " link in " + html;
    const size_t from = at + anchor.size(), to = html.find('"', from);
    std::string link = html.substr(from, to - from);
    for (size_t amp = link.find("&amp;"); amp != std::string::npos; amp = link.find("&amp;", amp + 1))
      link.replace(amp, 5, "&");
    auto back = c.Get(ctx.ctx(), link);
    if (!back) return "no answer: " + back.error().message();
    if (back->status_code != 302) return "answered " + std::to_string(back->status_code) + ": " + back->body;
    return back->header.Get("Location");
  };
  const std::string refused = answer("deny");
  EXPECT_TRUE(refused.starts_with(redirect + "?error=access_denied&")) << refused;
  EXPECT_TRUE(refused.ends_with("&state=st4te")) << refused;

  const std::string granted = answer("accept");
  ASSERT_TRUE(granted.starts_with(redirect + "?code=")) << granted;
  const std::string code = granted.substr(redirect.size() + 6, granted.find('&') - redirect.size() - 6);
  EXPECT_TRUE(granted.ends_with("&state=st4te")) << granted;
  auto wrong = ms::exchangeCodeForToken(ctx.ctx(), "consumers", "client-id", redirect, code, "another-verifier");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message().find("invalid_grant"), std::string::npos) << wrong.error().message();
  // A refused exchange spends the code, as the identity platform does.
  const std::string again = answer("accept");
  const std::string code2 = again.substr(redirect.size() + 6, again.find('&') - redirect.size() - 6);
  auto token = ms::exchangeCodeForToken(ctx.ctx(), "consumers", "client-id", redirect, code2, verifier);
  ASSERT_TRUE(token) << token.error().message();
  auto chain = ms::minecraftFromMicrosoft(ctx.ctx(), token->AccessToken);
  ms::SetOptions(saved);
  ASSERT_TRUE(chain) << chain.error().message();
  EXPECT_TRUE(chain->owned);
  EXPECT_EQ(chain->profile.Name, "Alina");
}

}  // namespace
}  // namespace kx::testing
