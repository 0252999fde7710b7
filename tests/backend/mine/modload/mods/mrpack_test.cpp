// .mrpack archives written by Python's zipfile (and one by zip -y with a
// link) installed into a pack's working record from a loopback CDN; and a
// world archive unpacked into its world folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "backend/addons/downloader/manager.h"
#include "backend/mine/modload/identity_fixture.h"
#include "backend/mine/modload/meta.h"
#include "backend/mine/modload/mods/core/ops.h"
#include "backend/mine/modload/mods/modrinth/install.h"
#include "backend/mine/modload/pack_fixture.h"
#include "backend/mine/modload/store.h"
#include "core/json.h"
#include "modrinth_fake.h"

namespace kx::mine::modload::mods {
namespace {

namespace fs = std::filesystem;
using kx::testing::Sha1Hex;
using kx::testing::Sha256Hex;
using kx::testing::Slurp;

// Writes a zip with Python's zipfile: entries given as name -> bytes.
std::string PyZip(const kx::testing::TempDir& tmp, const std::string& name,
                  const std::map<std::string, std::string>& entries) {
  json::Value files = json::Value::object();
  for (const auto& [n, b] : entries) files[n] = b;
  tmp.Write(name + ".json", files.dump());
  const std::string out = tmp / name;
  modload::testing::RunTool("python3",
                            {"-c",
                             "import json,sys,zipfile\n"
                             "entries=json.load(open(sys.argv[1]))\n"
                             "with zipfile.ZipFile(sys.argv[2],'w',zipfile.ZIP_DEFLATED) as z:\n"
                             "  for n,b in entries.items(): z.writestr(n,b)\n",
                             tmp / (name + ".json"), out});
  return out;
}

class Mrpack : public modload::testing::IdentityFixture {
 protected:
  void SetUp() override {
    IdentityFixture::SetUp();
    dir = tmp / "pack";
    fs::create_directories(dir);
    pack.PackID = "p1";
    for (const auto& [path, bytes] : cdnFiles) cdn.Reply("GET", "/data/PRJ/versions/VER/" + path, 200, bytes);
  }
  std::string url(const std::string& name) { return cdn.url("/data/PRJ/versions/VER/" + name); }
  json::Value entry(const std::string& path, const std::string& file, const std::string& client = "required",
                    const std::string& server = "required") {
    return {{"path", path},
            {"hashes", {{"sha1", Sha1Hex(cdnFiles.at(file))}, {"sha512", "x"}}},
            {"downloads", {url(file)}},
            {"fileSize", cdnFiles.at(file).size()},
            {"env", {{"client", client}, {"server", server}}}};
  }
  Status Install(const std::string& archive) {
    modrinth::mrpackArtifactInfo info{.ID = "artifact-mrpack-x", .Title = " X ", .Source = "local",
                                      .Size = 10, .FileName = "x.mrpack", .Required = true};
    return modrinth::installMrpackArchive(dl, ctx, dir, pack, archive, info);
  }
  const model::File* Recorded(const std::string& path) {
    for (const auto& f : pack.Files) {
      if (f.Path == path) return &f;
    }
    return nullptr;
  }

  const std::map<std::string, std::string> cdnFiles{
      {"a.jar", "mod a"}, {"opt.jar", "optional mod"}, {"srv.jar", "server side"},
      {"r.zip", "resources"}, {"x.toml", "cfg"}};
  kx::testing::HttpServer cdn;
  downloader::Manager dl{{.threads = 4, .queueCapacity = 100, .timings = testing::QuickRetries(), .clock = nullptr,
                          .transport = std::make_shared<testing::LoopbackOnly>()}};
  const Context ctx = Context::Background();
  std::string dir;
  model::Modpack pack;
};

TEST_F(Mrpack, IndexOverridesAndRecords) {
  json::Value index = {{"formatVersion", 1},
                       {"files",
                        {entry("mods/a.jar", "a.jar"), entry("mods/opt.jar", "opt.jar", "Optional"),
                         entry("mods/srv.jar", "srv.jar", "unsupported", "required"),
                         entry("resourcepacks/r.zip", "r.zip"), entry("config/x.toml", "x.toml"),
                         entry("../escape.jar", "a.jar"), entry("/abs.jar", "a.jar")}}};
  for (const std::string top : {"", "inner/"}) {
    SCOPED_TRACE(top.empty() ? "index at the top" : "index in one folder");
    fs::remove_all(dir);
    fs::create_directories(dir);
    pack = {};
    pack.PackID = "p1";
    tmp.Write("pack/meta.vekta", "the record");
    auto archive = PyZip(tmp, "a" + std::to_string(top.size()) + ".mrpack",
                         {{top + "modrinth.index.json", index.dump()},
                          {top + "overrides/config/o.txt", "from overrides"},
                          {top + "client-overrides/config/o.txt", "from client-overrides"},
                          {top + "overrides/mods/ov.jar", "override mod"},
                          {top + "overrides/meta.vekta", "an archive's record"},
                          {top + "overrides/_kxcache/tmp/evil", "x"}});
    auto st = Install(archive);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(Slurp(dir + "/config/o.txt"), "from client-overrides");
    EXPECT_EQ(Slurp(dir + "/meta.vekta"), "the record");
    EXPECT_FALSE(fs::exists(dir + "/_kxcache/tmp/evil"));
    EXPECT_EQ(Slurp(dir + "/config/x.toml"), "cfg");  // downloaded, not recorded
    EXPECT_FALSE(Recorded("config/x.toml"));
    EXPECT_FALSE(fs::exists(tmp / "escape.jar"));
    EXPECT_FALSE(fs::exists("/abs.jar"));

    const model::File* a = Recorded("mods/a.jar");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->SHA256, Sha256Hex("mod a"));
    EXPECT_TRUE(a->Required);
    EXPECT_EQ(a->Side, "both");
    EXPECT_EQ(a->Provision, "direct");
    EXPECT_EQ(a->ProjectID, "PRJ");
    EXPECT_EQ(a->VersionID, "VER");
    EXPECT_EQ(a->ArtifactID, "artifact-mrpack-x");
    EXPECT_FALSE(Recorded("mods/opt.jar")->Required);
    EXPECT_EQ(Recorded("mods/srv.jar")->Side, "server");
    EXPECT_FALSE(Recorded("resourcepacks/r.zip")->Required);
    const model::File* ov = Recorded("mods/ov.jar");
    ASSERT_TRUE(ov);
    EXPECT_EQ(ov->Provision, "artifact");
    EXPECT_EQ(ov->Source, "local");
    ASSERT_EQ(pack.Artifacts.size(), 1u);
    EXPECT_EQ(pack.Artifacts[0].Type, "modpack_archive");
    EXPECT_EQ(pack.Artifacts[0].Name, "X");
    EXPECT_EQ(pack.Artifacts[0].SHA256, Sha256Hex(Slurp(archive)));
    const model::File* self = Recorded(pack.Artifacts[0].Path);
    ASSERT_TRUE(self);
    EXPECT_EQ(self->Provision, "manual");
    EXPECT_TRUE(fs::is_empty(dir + "/_kxcache/tmp"));
  }
}

TEST_F(Mrpack, EntryWithoutSHA1IsRefused) {
  auto e = entry("mods/a.jar", "a.jar");
  e["hashes"].erase("sha1");
  json::Value index = {{"files", {e}}};
  auto archive = PyZip(tmp, "nosha.mrpack", {{"modrinth.index.json", index.dump()}});
  auto st = Install(archive);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mrpack index entry mods/a.jar has no sha1");
  EXPECT_FALSE(fs::exists(dir + "/mods/a.jar"));
  EXPECT_EQ(cdn.Hits("/data/PRJ/versions/VER/a.jar"), 0);

  auto none = PyZip(tmp, "none.mrpack", {{"readme.txt", "no index"}});
  auto missing = Install(none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "mrpack missing modrinth.index.json");
}

// Exports made on Windows separate index paths with backslashes.
TEST_F(Mrpack, BackslashIndexPathsLandInTheirFolders) {
  json::Value index = {{"formatVersion", 1},
                       {"files",
                        {entry("mods\\a.jar", "a.jar"), entry(".\\resourcepacks\\r.zip", "r.zip"),
                         entry("..\\escape.jar", "opt.jar"), entry("\\abs.jar", "srv.jar")}}};
  auto st = Install(PyZip(tmp, "win.mrpack", {{"modrinth.index.json", index.dump()}}));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Slurp(dir + "/mods/a.jar"), "mod a");
  EXPECT_EQ(Slurp(dir + "/resourcepacks/r.zip"), "resources");
  EXPECT_FALSE(fs::exists(dir + "/mods\\a.jar"));
  EXPECT_FALSE(fs::exists(tmp / "escape.jar"));
  EXPECT_EQ(cdn.Hits("/data/PRJ/versions/VER/opt.jar"), 0);
  EXPECT_EQ(cdn.Hits("/data/PRJ/versions/VER/srv.jar"), 0);
  ASSERT_TRUE(Recorded("mods/a.jar"));
  EXPECT_EQ(Recorded("mods/a.jar")->Name, "a.jar");
  EXPECT_TRUE(Recorded("resourcepacks/r.zip"));
}

TEST_F(Mrpack, LinkToItsOwnFolderIsPassedOver) {
  const std::string stage = tmp / "stage";
  fs::create_directories(stage + "/overrides/config");
  json::Value index = {{"files", {entry("mods/a.jar", "a.jar")}}};
  tmp.Write("stage/modrinth.index.json", index.dump());
  tmp.Write("stage/overrides/config/c.txt", "c");
  fs::create_directory_symlink(".", stage + "/overrides/loop");
  const std::string archive = tmp / "link.mrpack";
  modload::testing::RunTool("zip", {"-q", "-y", "-r", archive, "."}, stage);
  auto st = Install(archive);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Slurp(dir + "/config/c.txt"), "c");
  EXPECT_FALSE(fs::exists(dir + "/loop"));
  EXPECT_TRUE(Recorded("mods/a.jar"));
}

TEST_F(Mrpack, WorldLandsInItsSanitisedFolder) {
  auto world = PyZip(tmp, "Sky Block.zip", {{"level.dat", "nbt"}, {"region/r.0.0.mca", "chunk"}});
  cdn.Reply("GET", "/data/MAP/versions/M1/Sky%20Block.zip", 200, Slurp(world));
  modrinth::VersionFile file{.Hashes = {.SHA1 = Sha1Hex(Slurp(world))},
                             .URL = cdn.url("/data/MAP/versions/M1/Sky%20Block.zip"),
                             .Filename = "Sky Block.zip",
                             .Size = static_cast<std::int64_t>(Slurp(world).size())};
  for (const auto& [name, folder] : std::vector<std::pair<std::string, std::string>>{
           {" My: World ", "My__World"}, {"", "Sky_Block"}}) {
    auto st = modrinth::installMap(dl, ctx, dir, pack, {}, {}, name, file, "optional");
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(Slurp(dir + "/saves/" + folder + "/region/r.0.0.mca"), "chunk");
  }
  ASSERT_EQ(pack.Worlds.size(), 2u);
  EXPECT_EQ(pack.Worlds[0].Path, "saves/My__World");
  EXPECT_EQ(pack.Worlds[0].Sync, "optional");
  EXPECT_EQ(pack.Worlds[0].Download.Format, "zip");
  EXPECT_EQ(pack.Worlds[1].Name, "Sky_Block");
}

}  // namespace
}  // namespace kx::mine::modload::mods
