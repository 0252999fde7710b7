// Republishing only what changed: fingerprints first, then the record's
// extras compared as compact JSON, with the page's progress events.
#include <algorithm>

#include "backend/mine/modload/meta.h"
#include "core/files.h"
#include "fixture.h"

namespace kx::server::modpacks::testing {
namespace {

class UpdatePublication : public PublishFixture {
 protected:
  void SetUp() override {
    PublishFixture::SetUp();
    model::Modpack m = Record("Upd", id);
    m.Description = "d";
    m.Files = {{.Type = "mod", .Path = "mods/a.jar", .Source = "modrinth"},
               {.Type = "file", .Path = "options.txt", .SHA256 = "AA", .Size = 1},
               {.Type = "file", .Path = "config/z.txt", .SHA256 = "bb", .Size = 2}};
    m.Configs = {{.Path = "config/x.toml", .SHA256 = "11", .Sync = "always", .Size = 3},
                 {.Path = "config/a.toml", .SHA256 = "22", .Sync = "once", .Size = 4}};
    m.Worlds = {{.WorldID = "w", .Path = "saves/w", .Sync = "once", .Download = {.SHA256 = "ff", .Size = 9}}};
    m.Multiplayer.Servers = {{.Name = "one", .IP = "a.example", .Port = 1}, {.Name = "two", .IP = "b.example"}};
    dir = MakePack(id, m);
    for (auto rel : {"mods/a.jar", "options.txt", "config/z.txt", "config/x.toml", "config/a.toml"})
      WriteBytes(dir + "/" + rel, rel);
    Load();
    ScopedContext c(Context::Background());
    ASSERT_TRUE(svc->refreshPackFull(c, id));
    local = Stored(id);
    ASSERT_FALSE(local.PackFingerprint.empty());
    ASSERT_EQ(local.Configs.size(), 2u);
    ASSERT_EQ(local.Worlds.size(), 1u);
    ASSERT_EQ(local.Multiplayer.Servers.size(), 2u);
    Remote(local, " " + strings::ASCIIToUpper(local.PackFingerprint) + " ");
    node->Reply("POST", "/modpacks/publish/init", 200,
                R"({"status":true,"session_id":"s","build_id":5,"missing_files":[]})");
    node->Reply("POST", "/modpacks/publish/finalize", 200, R"({"status":true,"session":{"build_id":6}})");
  }
  // The catalog's record of the publication and its meta file.
  void Remote(const model::Modpack& meta, const std::string& fingerprint) {
    kx::testing::TempDir t;
    ASSERT_TRUE(mine::modload::PersistMetaModel(t.path(), "test", meta));
    api.Reply("GET", "/meta/" + id + ".vekta", 200, ReadFile(t / "meta.vekta").value());
    api.Reply("GET", "/modpacks/" + id, 200,
              Json{{"item", {{"uuid", id}, {"fingerprint_hash", fingerprint}, {"meta_url", api.url("/meta/" + id + ".vekta")}}}}
                  .dump());
  }
  std::vector<int> Percents() {
    std::vector<int> out;
    for (auto& e : Events())
      if (e.name == "modpack:update-publication:progress") out.push_back(e.data["percent"]);
    return out;
  }
  const std::string id = "upd-1";
  std::string dir;
  model::Modpack local;
};

TEST_F(UpdatePublication, SameBuildIsRefusedQuietly) {
  EXPECT_EQ(callErr("UpdatePublishedBuild", Json::array({id})), "локальная сборка уже совпадает с опубликованной");
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(node->Hits("/modpacks/publish/init"), 0);

  // Reordered configs, other content files and fields outside the extras
  // are the same build; a server entry
  // without auto_add equals one with it on.
  model::Modpack shuffled = local;
  std::reverse(shuffled.Files.begin(), shuffled.Files.end());
  std::reverse(shuffled.Configs.begin(), shuffled.Configs.end());
  shuffled.Multiplayer.Servers[0].AutoAdd = true;
  shuffled.Configs[0].SHA256 = strings::ASCIIToUpper(shuffled.Configs[0].SHA256);
  shuffled.Icon = "other.png";
  shuffled.Files.push_back({.Type = " Mod ", .Path = "mods/new.jar"});  // content is the fingerprint's part
  Remote(shuffled, local.PackFingerprint);
  EXPECT_EQ(callErr("UpdatePublishedBuild", Json::array({id})), "локальная сборка уже совпадает с опубликованной");
  EXPECT_TRUE(Events().empty());
}

TEST_F(UpdatePublication, EachDifferenceRepublishes) {
  const struct {
    const char* name;
    std::function<void(model::Modpack&)> change;
    std::string fingerprint;  // "" keeps the local one
  } cases[] = {
      {"fingerprint", [](model::Modpack&) {}, "0123"},
      {"config sync mode", [](model::Modpack& m) { m.Configs[0].Sync = "never"; }, ""},
      {"world download hash", [](model::Modpack& m) { m.Worlds[0].Download.SHA256 = "ee"; }, ""},
      {"non-content file", [](model::Modpack& m) { m.Files.push_back({.Type = "file", .Path = "extra.txt"}); }, ""},
      {"description", [](model::Modpack& m) { m.Description = "new"; }, ""},
      {"server", [](model::Modpack& m) { m.Multiplayer.Servers[1].Port = 25566; }, ""},
      {"reordered servers", [](model::Modpack& m) { std::swap(m.Multiplayer.Servers[0], m.Multiplayer.Servers[1]); },
       ""},
      {"server auto_add off", [](model::Modpack& m) { m.Multiplayer.Servers[0].AutoAdd = false; }, ""},
  };
  int runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Modpack remote = local;
    c.change(remote);
    Remote(remote, c.fingerprint.empty() ? local.PackFingerprint : c.fingerprint);
    const size_t before = Events().size();
    auto r = call("UpdatePublishedBuild", Json::array({id}));
    ASSERT_TRUE(r) << r.error().message();
    ++runs;
    EXPECT_EQ(*r, (Json{{"completed", true},
                        {"message", "Публикация обновлена"},
                        {"buildId", "6"},
                        {"metaUrl", api.url("/meta/" + id + ".vekta")},
                        {"uploadAttempts", 1}}));
    EXPECT_EQ(node->Hits("/modpacks/publish/init"), runs);
    auto all = Percents();
    EXPECT_EQ(std::vector<int>(all.begin() + static_cast<long>(before), all.end()), (std::vector<int>{5, 25, 100}));
  }
  auto ev = Events();
  EXPECT_EQ(ev[0].data, (Json{{"stage", "prepare"}, {"percent", 5}, {"message", "Подготовка meta.vekta..."}}));
  EXPECT_TRUE(Stored(id).Published);
}

TEST_F(UpdatePublication, FailuresAfterTheChecks) {
  Remote(local, "");  // no remote fingerprint: always republished
  node->Reply("POST", "/modpacks/publish/finalize", 200, R"({"status":false,"error":"rejected","ok":true})");
  EXPECT_EQ(callErr("UpdatePublishedBuild", Json::array({id})), "rejected");
  EXPECT_EQ(Percents(), (std::vector<int>{5, 25}));

  model::Modpack theirs = local;
  theirs.Author = "7";
  ASSERT_TRUE(mine::modload::PersistMetaModel(dir, "test", theirs));
  Load();
  EXPECT_EQ(callErr("UpdatePublishedBuild", Json::array({id})),
            "publish denied: only the modpack owner can publish this pack");
}

}  // namespace
}  // namespace kx::server::modpacks::testing

namespace kx::server::modpacks::testing {
namespace {

TEST(MetaExtras, OrderOfListsAndServers) {
  model::Modpack a;
  a.Files = {{.Type = "file", .Path = "b.txt", .SHA256 = "AB", .Size = 1},
             {.Type = " Config ", .Path = "a.txt", .SHA256 = "cd", .Size = 2},
             {.Type = "mod", .Path = "mods/x.jar"}};
  a.Configs = {{.Path = "z", .Sync = "once"}, {.Path = "y", .Sync = "always"}};
  a.Worlds = {{.Path = "w2"}, {.Path = "w1"}};
  a.Multiplayer.Servers = {{.Name = "s1", .IP = " h1 "}, {.Name = "s2", .IP = "h2", .AutoAdd = false}};
  model::Modpack b = a;
  std::reverse(b.Files.begin(), b.Files.end());
  std::reverse(b.Configs.begin(), b.Configs.end());
  std::reverse(b.Worlds.begin(), b.Worlds.end());
  b.Files.erase(b.Files.begin());  // the mod: content belongs to the fingerprint
  EXPECT_EQ(Json::parse(kx::json::Marshal(metaExtrasFromModpack(a))),
            Json::parse(kx::json::Marshal(metaExtrasFromModpack(b))));
  auto snap = metaExtrasFromModpack(a);
  ASSERT_EQ(snap.Files.size(), 2u);
  EXPECT_EQ(snap.Files[0].Path, "a.txt");
  EXPECT_EQ(snap.Files[0].Extra, "config");
  EXPECT_EQ(snap.Files[1].SHA256, "ab");
  EXPECT_EQ(snap.Multiplayer.Servers[0].IP, "h1");
  EXPECT_TRUE(snap.Multiplayer.Servers[0].AutoAdd);
  EXPECT_FALSE(snap.Multiplayer.Servers[1].AutoAdd);
  std::swap(b.Multiplayer.Servers[0], b.Multiplayer.Servers[1]);
  EXPECT_NE(kx::json::Marshal(metaExtrasFromModpack(a)), kx::json::Marshal(metaExtrasFromModpack(b)));
}

}  // namespace
}  // namespace kx::server::modpacks::testing
