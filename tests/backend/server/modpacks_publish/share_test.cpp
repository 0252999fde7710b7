// Share files: names, what blocks an export, the written manifest, the
// import's tests as a table, and the share folder that another local user
// could have prepared.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "backend/mine/install/metainstaller/client.h"
#include "core/files.h"
#include "fixture.h"

namespace kx::server::modpacks::testing {
namespace {

namespace fs = std::filesystem;

TEST(ShareNames, Table) {
  const std::string sixty(60, 'a');
  // A run of unusable characters becomes one underscore, so ": " gives a single one, and a final
  // "!" leaves none. A name with nothing usable falls back to "modpack". The result is cut at 48,
  // and that cut may leave an underscore at the end, as in the last row: 47 letters plus "_".
  const struct {
    std::string in, out;
  } cases[] = {
      {"Мой пак: 2!", "Мой_пак_2"},
      {"Éé", "modpack"},
      {"?!:", "modpack"},
      {"  ", "modpack"},
      {sixty, std::string(48, 'a')},
      {"Ёлка ё-_x", "Ёлка_ё-_x"},
      {std::string(47, 'b') + " Жж", std::string(47, 'b') + "_"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeShareName(c.in), c.out) << c.in;
}

// The same record grows step by step, so each expectation depends on the files left by the earlier
// steps.
TEST(ShareNames, BlockReasons) {
  model::Modpack m;
  EXPECT_EQ(shareBlockReason(m), "");
  // A local file would block sharing, but this one is disabled and is passed over.
  m.Files = {{.Type = "mod", .Name = "L", .Path = "mods/l.jar", .Source = "local", .Disabled = true},
             {.Type = "mod", .Name = "M", .Path = "mods/m.jar", .Source = "modrinth", .ProjectID = "p"}};
  EXPECT_EQ(shareBlockReason(m), "");
  // The source is compared without regard to blanks or capitals. With no name set, the message
  // falls back to the last part of the path, x.cfg.
  m.Files.push_back({.Type = "config", .Path = "config/x.cfg", .Source = " Local "});
  EXPECT_EQ(shareBlockReason(m), "неизвестный файл «x.cfg»: в целях безопасности делиться такими сборками запрещено");
  // A known source is not enough: with neither a project id nor a URL the file counts as unknown.
  // The name is trimmed for the message.
  m.Files.back() = {.Type = "mod", .Name = " N ", .Source = "modrinth"};
  EXPECT_EQ(shareBlockReason(m), "неизвестный файл «N»: в целях безопасности делиться такими сборками запрещено");
  // The unknown file from the step before is still there, so this also shows that a custom loader
  // is reported ahead of files.
  m.Modloader.Custom.push_back({.Path = "x.jar"});
  EXPECT_EQ(shareBlockReason(m), "кастомный модлоадер: его файлы негде скачать получателю");
}

// Manifest and File build a small valid import, and a test changes only the field it is about. The
// export tests use the redirected temporary folder instead.
class Share : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    // Exports go below TMPDIR, so this keeps them inside the test's own folder. The directory has
    // to be created as well, since setting the variable does not make it.
    env.Set("TMPDIR", tmp / "t");
    fs::create_directories(tmp / "t");
  }
  // The keys in extra replace top-level values whole. Passing a modloader with only a type
  // therefore drops the default version key instead of merging with it.
  std::string Manifest(const Json& files, const Json& extra = Json::object()) {
    Json m = {{"kind", "kestrova-pack-share"}, {"v", 1}, {"name", "Got"}, {"minecraft_version", "1.20.1"},
              {"modloader", {{"type", ""}, {"version", ""}}}, {"files", files}};
    m.update(extra);
    return m.dump();
  }
  // The file name is always the same, so a second call overwrites the first manifest; use the
  // returned path before writing another.
  std::string Write(const std::string& body) {
    const std::string p = tmp / "in.kxshare";
    EXPECT_TRUE(WriteFile(p, body));
    return p;
  }
  // Fields given in over replace the defaults or are added to them. The defaults alone make an
  // acceptable entry.
  static Json File(Json over) {
    Json f = {{"type", "mod"}, {"name", "A"}, {"path", "mods/a.jar"}, {"source", "modrinth"},
              {"url", "https://cdn.modrinth.com/data/x/a.jar"}};
    f.update(over);
    return f;
  }
};

// Follows one pack into its share file and checks the folder, the exact text, the fields left out
// and the list of shareable packs.
TEST_F(Share, ExportWritesTheManifest) {
  model::Modpack m = Record("Мой пак: 2!", "sh-1");
  // These characters must be written as unicode escapes, which is checked on the raw text below
  // because parsing would turn them back.
  m.ShortDescription = "<b>&";
  m.RecommendedRam = 0;
  m.Modloader = {"fabric", "0.15", {}};
  // Of the four files only A and R may reach the manifest: Off is disabled and W is a world. A
  // also carries the icon, artifact, provision and origin fields that must not be passed on.
  m.Files = {{.Type = "mod", .LocalIcon = "i.png", .Name = "A", .Path = "mods/a.jar", .Source = "modrinth",
              .URL = "https://cdn.modrinth.com/a", .ArtifactID = "x", .Provision = "p", .OriginPath = "o"},
             {.Type = "mod", .Name = "Off", .Path = "mods/off.jar", .Source = "local", .Disabled = true},
             {.Type = "Resourcepack", .Name = "R", .Path = "resourcepacks/r.zip", .Source = "curseforge",
              .ProjectID = "9"},
             {.Type = "world", .Name = "W", .Path = "saves/w", .Source = "kestrova", .URL = "https://x.kestrova.ru/w"}};
  MakePack("sh-1", m);
  Load();
  auto r = call("ExportShareManifest", Json::array({"sh-1"}));
  ASSERT_TRUE(r) << r.error().message();
  const std::string path = *r;
  EXPECT_EQ(path, tmp / "t/kestrova-share/Мой_пак_2.kxshare");
  struct stat st{};
  // lstat looks at the entry itself, so a link in place of the folder would not be hidden behind
  // the mode of its target.
  ASSERT_EQ(::lstat((tmp / "t/kestrova-share").c_str(), &st), 0);
  // The low nine bits must be exactly 0700: full rights for the owner and none for group or
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string body = ReadFile(path).value();
  EXPECT_FALSE(body.ends_with("\n"));
  // Key order and the two-space indent are part of the format checked here, so a change of
  // serializer shows up even if the parsed values stay equal.
  EXPECT_TRUE(body.starts_with("{\n  \"kind\": \"kestrova-pack-share\",\n  \"v\": 1,\n")) << body;
  EXPECT_NE(body.find(R"("short_description": "\u003cb\u003e\u0026")"), std::string::npos) << body;
  auto j = Json::parse(body);
  EXPECT_EQ(j["pack_version"], "v1.0.0");
  // A value of 0 means the key is left out, not written as zero.
  EXPECT_FALSE(j.contains("recommended_ram"));
  EXPECT_EQ(j["pack_id"], "sh-1");
  // Equality of the whole object also rules out a key for custom loader files.
  EXPECT_EQ(j["modloader"], (Json{{"type", "fabric"}, {"version", "0.15"}}));
  ASSERT_EQ(j["files"].size(), 2u);
  EXPECT_EQ(j["files"][0]["local_icon"], "");
  for (auto k : {"artifact_id", "provision", "origin_path", "disabled"}) EXPECT_FALSE(j["files"][0].contains(k)) << k;
  EXPECT_EQ(j["files"][1]["name"], "R");

  // The same pack written again replaces the file; a listed pack shows
  // why it cannot be shared.
  ASSERT_TRUE(call("ExportShareManifest", Json::array({"sh-1"})));
  model::Modpack blocked = Record("B", "sh-2");
  blocked.Files = {{.Type = "config", .Name = "c", .Path = "config/c", .Source = "local"}};
  MakePack("sh-2", blocked);
  Load();
  EXPECT_EQ(callErr("ExportShareManifest", Json::array({"sh-2"})),
            "неизвестный файл «c»: в целях безопасности делиться такими сборками запрещено");
  auto list = call("ListShareablePacks", Json::array());
  ASSERT_TRUE(list) << list.error().message();
  // Indexed by pack id so that the checks do not depend on the order of the list.
  std::map<std::string, Json> byID;
  for (auto& e : *list) byID[e["pack_id"]] = e;
  EXPECT_EQ(byID["sh-1"]["shareable"], true);
  // Only A counts: Off is a mod but disabled, and the other two entries have other types.
  EXPECT_EQ(byID["sh-1"]["mod_count"], 1);
  EXPECT_EQ(byID["sh-1"]["modloader"], "fabric 0.15");
  EXPECT_EQ(byID["sh-2"]["shareable"], false);
  EXPECT_NE(std::string(byID["sh-2"]["reason"]).find("«c»"), std::string::npos);
}

TEST_F(Share, PlantedFolderAndLinkAreNotFollowed) {
  // Someone else's folder (here: one open to everyone) is not used, and a
  // link planted at the file's name is replaced, not written through.
  fs::create_directories(tmp / "t/kestrova-share");
  // Opening the shared folder to everyone makes it unusable for the export, which must then move
  // to the folder whose name ends in the effective user id.
  fs::permissions(tmp / "t/kestrova-share", fs::perms::all);
  const std::string own = tmp / Sprintf("t/kestrova-share-%d", static_cast<int>(::geteuid()));
  fs::create_directories(own);
  // Owner-only rights let this folder be accepted, so the link inside it is the one thing left to
  // deal with.
  fs::permissions(own, fs::perms::owner_all);
  const std::string victim = tmp / "victim";
  ASSERT_TRUE(WriteFile(victim, "keep"));
  // The pack is named P, so its export lands exactly on this link.
  fs::create_symlink(victim, own + "/P.kxshare");
  MakePack("sh-3", Record("P", "sh-3"));
  Load();
  auto r = call("ExportShareManifest", Json::array({"sh-3"}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(std::string(*r), own + "/P.kxshare");
  // Writing through the link would have changed this text. The next check shows that the link
  // itself gave way to a regular file.
  EXPECT_EQ(ReadFile(victim).value(), "keep");
  EXPECT_FALSE(fs::is_symlink(own + "/P.kxshare"));
  EXPECT_TRUE(fs::is_empty(tmp / "t/kestrova-share"));

  // A link in place of the folder itself is refused too.
  fs::remove_all(own);
  fs::create_directories(tmp / "elsewhere");
  // The target has the rights an accepted folder has, so the refusal can only come from the link.
  // The common folder is still open to everyone, which leaves the export nowhere to go.
  fs::permissions(tmp / "elsewhere", fs::perms::owner_all);
  fs::create_directory_symlink(tmp / "elsewhere", own);
  EXPECT_NE(callErr("ExportShareManifest", Json::array({"sh-3"})), "ok");
  EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
}

// A link from outside may name any path: a pipe, a folder or a device is
// refused at once and read no further (a pipe without a writer held the
// call open before).
TEST_F(Share, OnlyAPlainFileIsRead) {
  const std::string fifo = tmp / "pipe.kxshare";
  // Nothing ever opens the writing end, so an ordinary blocking open for reading would wait here
  // without end.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The three paths are a pipe, an existing directory and a device that never reaches an end of
  // file.
  for (const std::string& path : {fifo, tmp.path(), std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    for (const char* method : {"PreviewSharedManifest", "ImportSharedManifest"}) {
      auto r = call(method, Json::array({path}));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "это не файл манифеста сборки");
    }
  }
}

// Each row goes through preview and import, which must agree on the error. A last block then
// follows the fields of one accepted entry into the stored record.
TEST_F(Share, ImportTests) {
  const std::string kOwnFiles = "у файла «A» путь к служебным файлам сборки (meta.vekta, _kxcache)";
  Json many = Json::array();
  // Distinct paths, so that the row tests the limit of 2000 entries and not repeated names.
  for (int i = 0; i < 2000; ++i) many.push_back(File({{"path", Sprintf("mods/%d.jar", i)}}));
  Json tooMany = many;
  tooMany.push_back(File(Json::object()));
  std::string exact = Manifest(Json::array({File(Json::object())}), {{"pad", ""}});
  // Adding 4194304 minus the current size in spaces makes the text exactly 4 MiB long. They go
  // before the last two characters, where the JSON stays valid. The next row appends one more
  // blank and passes the limit.
  exact.insert(exact.size() - 2, std::string(4194304 - exact.size(), ' '));
  // The kind must match exactly, while a source may vary in capitals and blanks. A link must use
  // https and a host belonging to its own source: a CurseForge host fails for a Modrinth file, and
  // a project id does not excuse a bad link. The look-alike host ends in the right letters but
  // lacks the dot before them. Names of the pack's own files are reserved at its root only, so
  // mods/meta.vekta passes.
  const struct {
    const char* name;
    std::string body;
    std::string error;  // "" accepted
  } cases[] = {
      {"exactly 4 MiB", exact, ""},
      {"one byte more", exact + " ", "манифест подозрительно большой"},
      {"not JSON", "{", "это не манифест сборки Kestrova"},
      {"kind in other case", Manifest(Json::array(), {{"kind", "Kestrova-Pack-Share"}}), "это не манифест сборки Kestrova"},
      {"version 2", Manifest(Json::array(), {{"v", 2}}), "это не манифест сборки Kestrova"},
      {"no name", Manifest(Json::array(), {{"name", " "}}), "в манифесте нет имени или версии Minecraft"},
      {"2000 entries", Manifest(many), ""},
      {"2001 entries", Manifest(tooMany), "слишком много файлов в манифесте"},
      {"config type", Manifest(Json::array({File({{"type", "Config"}})})),
       "недопустимый тип файла в манифесте: \"Config\""},
      {"source written loosely", Manifest(Json::array({File({{"source", "Modrinth "}})})), ""},
      {"local source", Manifest(Json::array({File({{"source", "local"}})})), "файл «A» не из проверенного источника"},
      {"no url, no project", Manifest(Json::array({File({{"url", " "}})})), "у файла «A» нет ссылки на источник"},
      {"project id alone", Manifest(Json::array({File({{"url", ""}, {"project_id", "p"}})})), ""},
      {"http with project id", Manifest(Json::array({File({{"url", "http://cdn.modrinth.com/a"}, {"project_id", "p"}})})),
       "у файла «A» небезопасная ссылка"},
      {"HTTPS in capitals", Manifest(Json::array({File({{"url", "HTTPS://CDN.modrinth.com/a"}})})), ""},
      {"foreign host", Manifest(Json::array({File({{"url", "https://evil.example/a.jar"}})})),
       "у файла «A» небезопасная ссылка"},
      {"host of another source", Manifest(Json::array({File({{"url", "https://edge.forgecdn.net/a.jar"}})})),
       "у файла «A» небезопасная ссылка"},
      {"user part naming the host", Manifest(Json::array({File({{"url", "https://cdn.modrinth.com@evil.example/a"}})})),
       "у файла «A» небезопасная ссылка"},
      {"curseforge cdn", Manifest(Json::array({File({{"source", "curseforge"}, {"url", "https://edge.forgecdn.net/f/a.jar"}})})),
       ""},
      {"curseforge proxy", Manifest(Json::array({File({{"source", "curseforge"}, {"url", "https://mods.velkapi.net/api/mods/curseforge/download/1"}})})),
       ""},
      {"maker host", Manifest(Json::array({File({{"source", "kestrova"}, {"url", "https://cdn.kestrova.ru/a.jar"}})})), ""},
      {"look-alike maker host", Manifest(Json::array({File({{"source", "kestrova"}, {"url", "https://evilkestrova.ru/a.jar"}})})),
       "у файла «A» небезопасная ссылка"},
      {"absolute path", Manifest(Json::array({File({{"path", "/mods/a.jar"}})})), "у файла «A» подозрительный путь"},
      {"parent path", Manifest(Json::array({File({{"path", "../a.jar"}})})), "у файла «A» подозрительный путь"},
      {"inner parent", Manifest(Json::array({File({{"path", "mods/../a.jar"}})})), "у файла «A» подозрительный путь"},
      {"drive", Manifest(Json::array({File({{"path", "C:mods/a.jar"}})})), "у файла «A» подозрительный путь"},
      {"blank path", Manifest(Json::array({File({{"path", " "}})})), "у файла «A» подозрительный путь"},
      {"the pack record", Manifest(Json::array({File({{"path", "meta.vekta"}})})), kOwnFiles},
      {"the record by another spelling", Manifest(Json::array({File({{"path", ".//Meta.Vekta"}})})), kOwnFiles},
      {"a record backup", Manifest(Json::array({File({{"path", "meta.vekta.bak"}})})), kOwnFiles},
      {"a pending record", Manifest(Json::array({File({{"path", "meta-updated-1"}})})), kOwnFiles},
      {"the cache folder", Manifest(Json::array({File({{"path", "_kxcache/overrides/x.zip"}})})), kOwnFiles},
      {"the cache after a dot", Manifest(Json::array({File({{"path", "./_KXCACHE/java.json"}})})), kOwnFiles},
      {"a record's name inside a content folder", Manifest(Json::array({File({{"path", "mods/meta.vekta"}})})), ""},
  };
  int created = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read again for each row, because every accepted row leaves one more pack behind.
    const size_t before = mine::modload::AllPacks().value().size();
    const std::string path = Write(c.body);
    // The preview refuses what the import refuses, and makes no pack.
    auto seen = call("PreviewSharedManifest", Json::array({path}));
    EXPECT_EQ(seen ? "" : seen.error().message(), c.error);
    if (seen) {
      EXPECT_EQ((*seen)["name"], "Got");
    }
    // Checked before the import runs, so a pack made by the preview cannot be mistaken for the
    // import's.
    EXPECT_EQ(mine::modload::AllPacks().value().size(), before);
    auto r = call("ImportSharedManifest", Json::array({path}));
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      // A refused manifest must leave no half-made pack, whichever check turned it down.
      EXPECT_EQ(mine::modload::AllPacks().value().size(), before);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    ++created;
    EXPECT_EQ((*r)["name"], "Got");
    EXPECT_EQ(mine::modload::AllPacks().value().size(), before + 1);
  }
  // The table has nine rows with an empty error. Adding or removing an accepted row changes this
  // number.
  EXPECT_EQ(created, 9);

  // What an accepted entry becomes in the new pack, and in the preview
  // before it.
  const std::string one =
      Write(Manifest(Json::array({File({{"local_icon", "x"}, {"artifact_id", "a"}, {"origin_path", "o"},
                                        {"provision", "p"}, {"disabled", true}, {"side", "client"}})}),
                     {{"pack_version", "v2"}, {"recommended_ram", 4096}, {"short_description", "s"}}));
  auto preview = call("PreviewSharedManifest", Json::array({one}));
  ASSERT_TRUE(preview) << preview.error().message();
  auto r = call("ImportSharedManifest", Json::array({one}));
  ASSERT_TRUE(r) << r.error().message();
  auto m = Stored((*r)["pack_id"]);
  // The preview must list the files just as the import stores them, including the fields it
  // resets, so the two are compared in serialized form.
  EXPECT_EQ((*preview)["files"], Json::parse(json::Marshal(m.Files)));
  EXPECT_EQ((*preview)["pack_version"], "v2");
  EXPECT_EQ((*preview)["recommended_ram"], 4096);
  EXPECT_EQ((*preview)["short_description"], "s");
  EXPECT_EQ((*preview)["modloader"], m.Modloader.Type);
  ASSERT_EQ(m.Files.size(), 1u);
  // The manifest said "p": the sender's provision is replaced, and the icon, artifact and origin
  // checked next are cleared.
  EXPECT_EQ(m.Files[0].Provision, "direct");
  EXPECT_EQ(m.Files[0].LocalIcon, "");
  EXPECT_EQ(m.Files[0].ArtifactID, "");
  EXPECT_EQ(m.Files[0].OriginPath, "");
  // Unlike those fields, the disabled mark and the side are taken over from the manifest.
  EXPECT_TRUE(m.Files[0].Disabled);
  EXPECT_EQ(m.Files[0].Side, "client");
  EXPECT_EQ(m.PackVersion, "v2");
  EXPECT_EQ(m.RecommendedRam, 4096);
  EXPECT_EQ(m.ShortDescription, "s");
  // The pack belongs to the account that imports it.
  EXPECT_EQ(m.Author, std::to_string(kMe));
}

// The loader's metadata and files would come from this fake; an import
// must not ask it for anything.
class ShareWithLoader : public Share {
 protected:
  Options options() override {
    Options o;
    // The installer is given as a function, so the fake's addresses are asked for when it is
    // called. It captures this and must not outlive the fixture.
    o.installer = [this] {
      namespace mi = mine::install::metainstaller;
      mi::Options io;
      io.hosts.publicMeta = meta.url("/v1/");
      io.hosts.mavenCentral = meta.url("/maven/");
      io.hosts.assetObjects = meta.url("/objects/");
      // The .invalid domain is reserved and never resolves, so a request to either of these hosts
      // fails instead of leaving the machine.
      io.hosts.neoForgeMaven = "neo.invalid";
      io.hosts.forgeMaven = "forge.invalid";
      io.mojang.pistonMetaBase = meta.url();
      io.mojang.launcherMetaBase = meta.url();
      io.java.adoptiumBase = meta.url("/java");
      io.java.proxyBase = meta.url("/java");
      mi::Client c = mi::New(io);
      c.PrimaryBase = meta.url("/v1/");
      // Without fallbacks, a failed metadata request cannot move on to an address outside the
      // fake.
      c.FallbackBases.clear();
      return c;
    };
    return o;
  }
  HttpServer meta;
};

TEST_F(ShareWithLoader, ImportDownloadsNothingAndRecordsTheLoader) {
  auto r = call("ImportSharedManifest",
                Json::array({Write(Manifest(Json::array({File(Json::object())}),
                                            {{"modloader", {{"type", " Fabric "}, {"version", "0.16.10"}}}}))}));
  ASSERT_TRUE(r) << r.error().message();
  // The target of the first request is read only if the check fails, and then the list is not
  // empty.
  EXPECT_TRUE(meta.Requests().empty()) << meta.Requests().front().target;
  const std::string id = (*r)["pack_id"];
  auto p = mine::modload::GetPack(id);
  ASSERT_TRUE(p) << p.error().message();
  // The manifest has " Fabric " with blanks and a capital; the record keeps the trimmed lower-case
  // form.
  EXPECT_EQ(p->Modpack.Modloader.Type, "fabric");
  EXPECT_EQ(p->Modpack.Modloader.Version, "0.16.10");
  ASSERT_EQ(p->Modpack.Files.size(), 1u);
  EXPECT_EQ(p->Modpack.Files[0].Path, "mods/a.jar");
  // No versions folder may exist yet: importing records the loader without installing it.
  EXPECT_FALSE(fs::exists(p->Folder + "/versions"));
  // The record on disk is the same one: a restart finds the files.
  Load();
  EXPECT_EQ(Stored(id).Files.size(), 1u);
  EXPECT_EQ(Stored(id).Modloader.Type, "fabric");

  // A loader nobody can install is refused before any pack exists.
  const size_t before = mine::modload::AllPacks().value().size();
  auto bad = call("ImportSharedManifest",
                  Json::array({Write(Manifest(Json::array({File(Json::object())}), {{"modloader", {{"type", "optifine"}}}}))}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsupported modloader type: \"optifine\"");
  // An unchanged count shows that the loader type is checked before the pack is created, so
  // nothing has to be removed afterwards.
  EXPECT_EQ(mine::modload::AllPacks().value().size(), before);
}

}  // namespace
}  // namespace kx::server::modpacks::testing
