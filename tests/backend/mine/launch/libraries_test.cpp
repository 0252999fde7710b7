/*
 * Checks how library entries of a version description turn into Maven paths, download URLs, files
 * on disk and a classpath string. The fixture redirects the repository settings to a loopback
 * server before a test body runs and puts them back afterwards, so tests must not assume the real
 * repositories. Download tests register replies first, then call ensureLaunchLibraries, then look
 * at files under the temporary root, the server's hit counts and the manager's snapshots. Path and
 * classpath rules are checked through direct calls, with no transfer involved.
 */
#include <gtest/gtest.h>

#include "backend/addons/downloader/download_fixture.h"
#include "backend/mine/classpath.h"
#include "core/files.h"
#include "core/json.h"
#include "support/digest.h"
#include "support/http_server.h"
#include "support/tempdir.h"

namespace kx::mine {
namespace {

using kx::testing::HttpServer;
using kx::testing::TempDir;

// A parse failure is reported with the text but does not stop the test, so the caller then works
// with whatever was filled in.
vmeta::Library lib(std::string_view text) {
  vmeta::Library l;
  auto st = json::Unmarshal(text, l);
  EXPECT_TRUE(st) << text;
  return l;
}

// The argument is pasted in as the value of "libraries", so it must be a complete JSON array,
// brackets included.
vmeta::VersionMeta withLibraries(std::string_view libs) {
  vmeta::VersionMeta m;
  auto st = json::Unmarshal(R"({"id":"v","libraries":)" + std::string(libs) + "}", m);
  EXPECT_TRUE(st) << libs;
  return m;
}

// Every repository on its own path of one loopback server, so a request
// shows which repository was chosen.
class LaunchLibraries : public ::testing::Test {
 protected:
  void SetUp() override {
    // The setting outlives a single test, so the value it replaces is kept for TearDown. Only the
    // fabric base ends in a slash; the expected URLs show one slash at the join either way.
    saved_ = SetLibraryRepositories({.mojang = srv.url("/mojang"), .fabric = srv.url("/fabric/"),
                                     .forge = srv.url("/forge"), .mavenCentral = srv.url("/central/maven2")});
    mgr = std::make_unique<downloader::Manager>(
        downloader::ManagerOptions{.threads = 2, .timings = downloader::testing::FastTimings()});
  }
  void TearDown() override {
    // The manager goes first, while the server and the folder still exist. Left to member
    // destruction, it would outlive root, which is declared after it and so destroyed before it.
    mgr.reset();
    (void)SetLibraryRepositories(saved_);
  }
  HttpServer srv;
  std::unique_ptr<downloader::Manager> mgr;
  TempDir root;

 private:
  LibraryRepositories saved_;
};

TEST_F(LaunchLibraries, ArtifactAndRepositoryByGroup) {
  // The path is relative to the libraries folder, and hashType is empty when the description gives
  // no hash.
  struct Case {
    const char* library;
    std::string path, url, hashType;
  };
  const std::string b = srv.url();
  // Without a URL of its own, a library's group picks the repository: org.ow2.asm goes to fabric,
  // cpw.mods to forge, and an unlisted group such as org.slf4j to central. A library's "url"
  // replaces that base once blanks and extra slashes are trimmed. Blank artifact fields fall back
  // to values derived from the name, while a full artifact URL is used as it stands, even if its
  // file differs from the path. A name without a group yields nothing.
  const Case cases[] = {
      {R"({"name":"org.ow2.asm:asm:9.6"})", "org/ow2/asm/asm/9.6/asm-9.6.jar",
       b + "/fabric/org/ow2/asm/asm/9.6/asm-9.6.jar", ""},
      {R"({"name":"net.fabricmc:intermediary:1.20.1"})", "net/fabricmc/intermediary/1.20.1/intermediary-1.20.1.jar",
       b + "/fabric/net/fabricmc/intermediary/1.20.1/intermediary-1.20.1.jar", ""},
      {R"({"name":"cpw.mods:modlauncher:10.0.9"})", "cpw/mods/modlauncher/10.0.9/modlauncher-10.0.9.jar",
       b + "/forge/cpw/mods/modlauncher/10.0.9/modlauncher-10.0.9.jar", ""},
      {R"({"name":"com.mojang:logging:1.1.1"})", "com/mojang/logging/1.1.1/logging-1.1.1.jar",
       b + "/mojang/com/mojang/logging/1.1.1/logging-1.1.1.jar", ""},
      {R"({"name":"org.slf4j:slf4j-api:2.0.1"})", "org/slf4j/slf4j-api/2.0.1/slf4j-api-2.0.1.jar",
       b + "/central/maven2/org/slf4j/slf4j-api/2.0.1/slf4j-api-2.0.1.jar", ""},
      {R"({"name":"a.b:c:1:natives-linux@zip","url":" https://repo.example/m// "})",
       "a/b/c/1/c-1-natives-linux.zip", "https://repo.example/m/a/b/c/1/c-1-natives-linux.zip", ""},
      {R"({"name":"x:y:1","url":"https://repo.example"})", "x/y/1/y-1.jar", "https://repo.example/x/y/1/y-1.jar", ""},
      {R"({"name":"x:y:1","downloads":{"artifact":{"path":"","sha1":" ab ","size":3,"url":""}}})", "x/y/1/y-1.jar",
       b + "/central/maven2/x/y/1/y-1.jar", "sha1"},
      {R"({"name":"x:y:1","downloads":{"artifact":{"path":"p/q.jar","sha1":"","size":0,"url":"https://h/q.jar"}}})",
       "p/q.jar", "https://h/q.jar", ""},
      {R"({"name":"nogroup"})", "", "", ""},
  };
  for (const auto& c : cases) {
    auto a = libraryArtifactDownload(lib(c.library));
    EXPECT_EQ(a.path, c.path) << c.library;
    EXPECT_EQ(a.url, c.url) << c.library;
    EXPECT_EQ(a.hashType, c.hashType) << c.library;
  }
  // A blank base stays blank instead of becoming "/", so callers can still tell that there is
  // none.
  EXPECT_EQ(normalizeLibraryBaseURL("  "), "");
  EXPECT_EQ(normalizeLibraryBaseURL("https://r/"), "https://r/");
  // Parts are trimmed one by one, and an empty extension after "@" falls back to jar. Without a
  // version there is no path at all.
  EXPECT_EQ(mavenRelPathFromCoord(" g.h:a : 1 : cl @ tar.gz"), "g/h/a/1/a-1-cl.tar.gz");
  EXPECT_EQ(mavenRelPathFromCoord("g:a:1@"), "g/a/1/a-1.jar");
  EXPECT_EQ(mavenRelPathFromCoord("g:a"), std::nullopt);
}

TEST_F(LaunchLibraries, MissingLibraryFetchedFromTheGroupsRepository) {
  const std::string body = "jar bytes";
  srv.Reply("GET", "/forge/cpw/mods/bootstraplauncher/1.1.2/bootstraplauncher-1.1.2.jar", 200, body);
  srv.Reply("GET", "/own/x/y/1/y-1.jar", 200, "own");
  // The hash and size describe the served body "own", so this entry passes verification; the first
  // has neither. The third is allowed on Windows only and must be skipped.
  auto m = withLibraries(R"([
    {"name":"cpw.mods:bootstraplauncher:1.1.2"},
    {"name":"x:y:1","downloads":{"artifact":{"path":"x/y/1/y-1.jar","sha1":")" + kx::testing::Sha1Hex("own") +
                         R"(","size":3,"url":")" + srv.url("/own/x/y/1/y-1.jar") + R"("}}},
    {"name":"never:here:1","rules":[{"action":"allow","os":{"name":"windows"}}]}])");
  auto st = ensureLaunchLibraries(Context::Background(), *mgr, &m, root.path());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(kx::testing::Slurp(root / "libraries/cpw/mods/bootstraplauncher/1.1.2/bootstraplauncher-1.1.2.jar"), body);
  EXPECT_EQ(kx::testing::Slurp(root / "libraries/x/y/1/y-1.jar"), "own");
  // Central is where the group "never" would resolve, so zero hits on this path shows the rule was
  // applied.
  EXPECT_EQ(srv.Hits("/central/maven2/never/here/1/here-1.jar"), 0);
  // Tasks are looked up by target file and can still be found after the call has returned.
  auto snap = mgr->TaskSnapshot(root / "libraries/x/y/1/y-1.jar");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->Task.HashType, "sha1");
  ASSERT_TRUE(snap->Task.Context);
  EXPECT_EQ(snap->Task.Context->Kind, "libraries");
  EXPECT_EQ(snap->Task.Context->Title, "Minecraft libraries");

  // Everything present now: nothing is queued and a fresh manager stays off.
  downloader::Manager idle(downloader::ManagerOptions{.threads = 1});
  // This relies on the files the first call left in the same root.
  ASSERT_TRUE(ensureLaunchLibraries(Context::Background(), idle, &m, root.path()));
  EXPECT_FALSE(idle.Running());
  EXPECT_TRUE(idle.Snapshots().empty());
}

// A natives-only library has no jar of its own to fetch; its Linux
// archive is what the launch makes sure of, and what it unpacks.
TEST_F(LaunchLibraries, NativesArchivesFetched) {
  const std::string plat = "/mojang/org/lwjgl/lwjgl/lwjgl-platform/2.9.1/lwjgl-platform-2.9.1-natives-linux.jar";
  TempDir src;
  std::string zip = src / "n.jar";
  // A real archive is needed because extractNatives opens it later. It holds one entry,
  // liblwjgl64.so, with the content "so".
  ASSERT_EQ(std::system(("python3 -c \"import zipfile;z=zipfile.ZipFile('" + zip +
                         "','w');z.writestr('liblwjgl64.so','so');z.close()\"")
                            .c_str()),
            0);
  srv.Reply("GET", plat, 200, kx::testing::Slurp(zip));
  srv.Reply("GET", "/mojang/com/mojang/t2s/1/t2s-1-natives-linux.jar", 200, kx::testing::Slurp(zip));
  srv.Reply("GET", "/mojang/com/mojang/t2s/1/t2s-1.jar", 200, "jar");
  // The classifier entries are blank, so path and URL come from the name plus the classifier, on
  // the library's own base. Only t2s also lists an artifact, so it needs two files, the plain jar
  // and the archive.
  auto m = withLibraries(R"([
    {"name":"org.lwjgl.lwjgl:lwjgl-platform:2.9.1","natives":{"linux":"natives-linux"},"downloads":{"classifiers":{"natives-linux":{"path":"","sha1":"","size":0,"url":""}}},"url":")" +
                         srv.url("/mojang") + R"("},
    {"name":"com.mojang:t2s:1","natives":{"linux":"natives-linux"},"url":")" + srv.url("/mojang") +
                         R"(","downloads":{"artifact":{"path":"com/mojang/t2s/1/t2s-1.jar","sha1":"","size":0,"url":""},"classifiers":{"natives-linux":{"path":"","sha1":"","size":0,"url":""}}}}])");
  ASSERT_TRUE(ensureLaunchLibraries(Context::Background(), *mgr, &m, root.path()));
  EXPECT_EQ(srv.Hits(plat), 1);
  EXPECT_EQ(srv.Hits("/mojang/org/lwjgl/lwjgl/lwjgl-platform/2.9.1/lwjgl-platform-2.9.1.jar"), 0);
  EXPECT_EQ(srv.Hits("/mojang/com/mojang/t2s/1/t2s-1-natives-linux.jar"), 1);
  // Runs after the download because it reads the archives from the root. Both hold the same entry
  // name, so unpacking has to cope with a duplicate.
  ASSERT_TRUE(extractNatives(&m, root.path(), root / "natives"));
  EXPECT_EQ(kx::testing::Slurp(root / "natives/liblwjgl64.so"), "so");
}

TEST_F(LaunchLibraries, Failures) {
  // A name without a group has no repository to fall back on.
  auto noURL = withLibraries(R"([{"name":"plain","downloads":{"artifact":{"path":"x/y.jar","sha1":"","size":0,"url":""}}}])");
  auto st = ensureLaunchLibraries(Context::Background(), *mgr, &noURL, root.path());
  ASSERT_FALSE(st);
  // The message carries both the library name and the full target path.
  EXPECT_EQ(st.error().message(),
            "missing launch library and no download url: plain (" + root / "libraries/x/y.jar" + ")");
  EXPECT_EQ(ensureLaunchLibraries(Context::Background(), *mgr, nullptr, root.path()).error().message(), "meta is nil");
  // The same description would also fail for its missing URL, so this message shows that the base
  // folder is checked first.
  EXPECT_EQ(ensureLaunchLibraries(Context::Background(), *mgr, &noURL, " ").error().message(), "empty baseVanilla");

  srv.Reply("GET", "/gone.jar", 404, "");
  auto gone = withLibraries(R"([{"name":"x:z:1","downloads":{"artifact":{"path":"x/z.jar","sha1":"","size":0,"url":")" +
                            srv.url("/gone.jar") + R"("}}}])");
  // One failed download fails the whole call.
  EXPECT_FALSE(ensureLaunchLibraries(Context::Background(), *mgr, &gone, root.path()));
}

// A description names paths; none of them may leave its folder.
TEST_F(LaunchLibraries, PathsStayInsideTheirFolders) {
  // The first two escape through an explicit path, one by climbing and one by being absolute. The
  // third gives no path; its artifact and version are "..", so the climb appears only once the
  // path is derived from the name.
  const char* escapes[] = {
      R"([{"name":"x:y:1","downloads":{"artifact":{"path":"../../escape.jar","sha1":"","size":0,"url":"http://127.0.0.1:9/e"}}}])",
      R"([{"name":"x:y:1","downloads":{"artifact":{"path":"/etc/passwd","sha1":"","size":0,"url":"http://127.0.0.1:9/e"}}}])",
      R"([{"name":"..:..:..","url":"http://127.0.0.1:9/"}])",
  };
  for (const char* libs : escapes) {
    auto m = withLibraries(libs);
    auto st = ensureLaunchLibraries(Context::Background(), *mgr, &m, root.path());
    ASSERT_FALSE(st) << libs;
    EXPECT_NE(st.error().message().find(m.libraries[0].name), std::string::npos) << st.error().message();
    // The classpath is built without downloading first, so it has to refuse these paths by itself.
    EXPECT_FALSE(buildClasspath(&m, root.path(), "", "v")) << libs;
  }
  auto natives = withLibraries(
      R"([{"name":"x:n:1","natives":{"linux":"natives-linux"},"downloads":{"classifiers":{"natives-linux":{"path":"../../n.jar","sha1":"","size":0,"url":""}}}}])");
  auto st = extractNatives(&natives, root.path(), root / "natives");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("x:n:1"), std::string::npos);

  // A backslash is refused as well, although it does not separate folders on Linux.
  for (const char* id : {"../x", "a/b", "a\\b", ".."}) {
    vmeta::VersionMeta m;
    EXPECT_FALSE(buildClasspath(&m, root.path(), "", id)) << id;
    // The second call passes a valid id, so only the inherited one can make it fail.
    m.inheritsFrom = id;
    EXPECT_FALSE(buildClasspath(&m, root.path(), "", "ok")) << id;
  }
}

TEST_F(LaunchLibraries, ClasspathRules) {
  auto m = withLibraries(R"([
    {"name":"g:a:1"},
    {"name":"g:a:2"},
    {"name":"g:a:1:natives-linux"},
    {"name":"g:win:1","rules":[{"action":"allow","os":{"name":"windows"}}]},
    {"name":"g:nat:1","natives":{"linux":"natives-linux"},"downloads":{"classifiers":{"natives-linux":{"path":"n.jar","sha1":"","size":0,"url":""}}}},
    {"name":"g:p:1","downloads":{"artifact":{"path":"same.jar","sha1":"","size":0,"url":""}}},
    {"name":"g:q:1","downloads":{"artifact":{"path":"same.jar","sha1":"","size":0,"url":""}}}])");
  // The jar field, once trimmed, names the version jar in place of the id "child".
  m.jar = " 1.20.1 ";
  // Nothing needs to exist under /r. The first g:a wins over version 2, the Windows and
  // natives-only entries add nothing, the shared path appears once, and the version jar comes
  // last.
  auto cp = buildClasspath(&m, "/r", "", "child");
  ASSERT_TRUE(cp);
  // A classifier tells jars of one artifact apart; a second version of it
  // is dropped.
  EXPECT_EQ(*cp,
            "/r/libraries/g/a/1/a-1.jar:/r/libraries/g/a/1/a-1-natives-linux.jar:/r/libraries/same.jar:"
            "/r/versions/1.20.1/1.20.1.jar");
  TempDir t;
  std::string present = t.Write("present.jar", "x");
  // The present file is left out, the padded entry is trimmed before the check, and empty parts
  // between colons are ignored.
  EXPECT_EQ(missingClasspathEntries(present + ": " + t / "gone.jar" + " ::"),
            (std::vector<std::string>{t / "gone.jar"}));
}

}  // namespace
}  // namespace kx::mine
