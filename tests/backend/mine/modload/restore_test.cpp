// Putting a read-only pack back to its record: pruning "mods" on real
// folders and fetching listed files from a loopback file server.
#include "backend/mine/modload/restore.h"

#include <gtest/gtest.h>

#include "core/strings.h"
#include "pack_fixture.h"
#include "support/digest.h"
#include "support/http_server.h"

namespace kx::mine::modload {
namespace {

using namespace testing;
using kx::testing::HttpServer;
using kx::testing::Sha256Hex;

model::File Mod(std::string path, std::string type = "mod") {
  return model::File{.Type = std::move(type), .Path = std::move(path)};
}

TEST(RestoreMods, KeepsWhatTheRecordListsAndNothingElse) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // under "mods"
    std::vector<model::File> record;
    std::vector<std::string> left;
  } cases[] = {
      {"listed, disabled and unlisted",
       {"a.jar", "b.jar.disabled", "c.jar", ".hidden", "sub/inner.jar"},
       {Mod("mods/a.jar"), Mod("mods/b.jar")},
       {".hidden", "a.jar", "b.jar.disabled", "sub"}},
      {"only the disabled name listed", {"x.jar", "x.jar.disabled"}, {Mod("mods/x.jar.disabled")}, {"x.jar.disabled"}},
      {"capital M and backslash protect nothing",
       {"a.jar", "b.jar"},
       {Mod("Mods/a.jar"), Mod("mods\\b.jar")},
       {}},
      {"type compared without case, path trimmed", {"a.jar", "b.jar"}, {Mod(" mods/a.jar ", " MOD "), Mod("mods/b.jar", "file")}, {"a.jar"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    for (const auto& f : c.files) tmp.Write("p/mods/" + f, "x");
    model::Modpack m;
    m.Files = c.record;
    ASSERT_TRUE(RestoreModsFromMeta(tmp / "p", &m));
    EXPECT_EQ(Names(tmp / "p/mods"), c.left);
  }
  TempDir tmp;
  model::Modpack empty;
  ASSERT_TRUE(RestoreModsFromMeta(" " + tmp / "fresh" + " ", &empty));
  EXPECT_TRUE(fs::is_directory(tmp / "fresh/mods")) << "a pack without mods gets an empty folder";
  EXPECT_EQ(RestoreModsFromMeta(" ", &empty).error().message(), "empty packDir");
  EXPECT_EQ(RestoreModsFromMeta(tmp.path(), nullptr).error().message(), "nil modpack meta");
}

class RestoreFiles : public ::testing::Test {
 protected:
  // A file the server has, and the record entry pointing at it.
  model::File Served(const std::string& type, const std::string& path, const std::string& bytes,
                     const std::string& provision = "") {
    srv.Reply("GET", "/f/" + path, 200, bytes);
    return model::File{.Type = type,
                       .Path = path,
                       .SHA256 = Sha256Hex(bytes),
                       .Size = static_cast<std::int64_t>(bytes.size()),
                       .URL = srv.url("/f/" + path),
                       .Provision = provision};
  }
  std::string P(const std::string& rel) const { return tmp / ("p/" + rel); }

  TempDir tmp;
  HttpServer srv;
};

TEST_F(RestoreFiles, FetchesWhatIsMissingOrWrongAndOnlyThat) {
  model::Modpack m;
  m.Files = {
      Served("mod", "mods/missing.jar", "mod bytes"),
      Served("mod", "mods/short.jar", "the right mod"),
      Served("resourcepack", "resourcepacks/ok.zip", "same"),
      Served("file", "options.txt", "from server"),
      Served("config", "config/user.toml", "server config", "user"),
      Served("config", "config/owner.toml", "owner config", " OWNER "),
      Served("mod", "../escape.jar", "never"),
      Served("file", "logs/latest.log", "never"),
      Served("file", "servers.dat", "never", "owner"),
  };
  model::File noHash = Served("mod", "mods/nohash.jar", "x");
  noHash.SHA256 = " ";
  m.Files.push_back(noHash);
  tmp.Write("p/mods/short.jar", "stale");
  tmp.Write("p/resourcepacks/ok.zip", "same");
  tmp.Write("p/options.txt", "player's own");
  LogCapture logs;
  ASSERT_TRUE(RestoreFilesFromMetaURLs(Context::Background(), tmp / "p", &m));
  EXPECT_EQ(Slurp(P("mods/missing.jar")), "mod bytes");
  EXPECT_EQ(Slurp(P("mods/short.jar")), "the right mod") << "a mod of another size is fetched again";
  EXPECT_EQ(srv.Hits("/f/resourcepacks/ok.zip"), 0);
  EXPECT_EQ(Slurp(P("options.txt")), "player's own") << "a plain file only has to exist";
  EXPECT_FALSE(fs::exists(P("config/user.toml")));
  EXPECT_EQ(Slurp(P("config/owner.toml")), "owner config");
  EXPECT_FALSE(fs::exists(tmp / "escape.jar"));
  EXPECT_EQ(srv.Hits("/f/../escape.jar") + srv.Hits("/f/logs/latest.log") + srv.Hits("/f/servers.dat"), 0);
  EXPECT_FALSE(fs::exists(P("mods/nohash.jar")));
  EXPECT_EQ(logs.lines, std::vector<std::string>{
                            "RestoreFilesFromMetaURLs: skip \"mods/nohash.jar\" — meta has URL but no sha256"});
}

TEST_F(RestoreFiles, AFailedFetchIsLoggedSummedAndNeverReplacesAFile) {
  model::Modpack m;
  model::File gone = Served("resourcepack", "resourcepacks/gone.zip", "x");
  srv.Reply("GET", "/f/resourcepacks/gone.zip", 404, "no");
  model::File wrong = Served("mod", "mods/wrong.jar", "expected bytes");
  srv.Reply("GET", "/f/mods/wrong.jar", 200, "tampered bytes");  // same size, other digest
  m.Files = {gone, wrong};
  tmp.Write("p/mods/wrong.jar", "old");
  LogCapture logs;
  ASSERT_TRUE(ReconcileReadOnlyPackFromMeta(Context::Background(), tmp / "p", &m));
  EXPECT_FALSE(fs::exists(P("resourcepacks/gone.zip")));
  EXPECT_EQ(Slurp(P("mods/wrong.jar")), "old");
  EXPECT_EQ(Names(tmp / "p/mods"), std::vector<std::string>{"wrong.jar"}) << "no .part is left";
  EXPECT_FALSE(fs::exists(P("resourcepacks/gone.zip.part")));
  ASSERT_EQ(logs.lines.size(), 3u);
  EXPECT_EQ(logs.lines[0], "RestoreFilesFromMetaURLs: не удалось восстановить \"resourcepacks/gone.zip\": "
                           "download meta file http 404: " + gone.URL);
  EXPECT_EQ(logs.lines[1], "RestoreFilesFromMetaURLs: не удалось восстановить \"mods/wrong.jar\": "
                           "download meta file sha256 mismatch for " + P("mods/wrong.jar"));
  EXPECT_EQ(logs.lines[2], "RestoreFilesFromMetaURLs: 2 файл(ов) не восстановлено (нет сети?) — запускаем с тем, что есть");
}

TEST_F(RestoreFiles, DownloadChecks) {
  const std::string body = "twelve bytes";
  srv.Reply("GET", "/b", 200, body);
  const Context bg;
  struct Case {
    const char* name;
    std::int64_t size;
    std::string sha;
    std::string error;  // "" for success
  } cases[] = {
      {"size and digest match", 12, Sha256Hex(body), ""},
      {"size 0 skips the size check, digest in capitals", 0, strings::ToUpper(Sha256Hex(body)), ""},
      {"size differs", 13, Sha256Hex(body), "download meta file size mismatch: got=12 want=13 path=DEST"},
      {"no digest", 12, " ", "download meta file rejected: missing sha256 for DEST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dest = tmp / "d/sub/file.bin";
    fs::remove_all(tmp / "d");
    auto st = downloadMetaFile(bg, nullptr, " " + srv.url("/b") + " ", dest, c.size, c.sha);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(Slurp(dest), body);
    } else {
      ASSERT_FALSE(st);
      std::string want = c.error;
      want.replace(want.find("DEST"), 4, dest);
      EXPECT_EQ(st.error().message(), want);
      EXPECT_EQ(Names(tmp / "d/sub"), std::vector<std::string>{});
    }
  }
  tmp.Write("d/sub/file.bin", body);
  EXPECT_TRUE(localFileMatchesOwned(tmp / "d/sub/file.bin", 0, ""));
  EXPECT_TRUE(localFileMatchesOwned(tmp / "d/sub/file.bin", 12, " " + Sha256Hex(body)));
  EXPECT_FALSE(localFileMatchesOwned(tmp / "d/sub/file.bin", 12, Sha256Hex("other")));
  EXPECT_FALSE(localFileMatchesOwned(tmp / "d/sub", 0, ""));
  EXPECT_FALSE(localFileMatchesOwned(tmp / "d/sub/file.bin", 11, ""));
  EXPECT_FALSE(localFileMatchesOwned(tmp / "d/sub/none", 0, ""));
}

}  // namespace
}  // namespace kx::mine::modload
