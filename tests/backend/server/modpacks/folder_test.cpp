// The pack folder browser, the owner's other files, worlds and servers, on
// real folders; world archives checked by Python's zipfile and unzip.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/strings.h"
#include "fixture.h"
#include "support/env.h"
#include "support/fs_faults.h"

namespace kx::server::modpacks::testing {
namespace {

namespace fs = std::filesystem;

// Starts every test with one pack, pk, on disk and loaded. dir is its real folder, so a test can
// compare what the service answers with what lies on disk.
class PackFolder : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    dir = MakePack("pk");
    Load();
  }
  // Writes below the temporary game tree, with rel counted from the pack folder. The default body
  // is one byte long, which the size check on options.txt relies on.
  void Put(const std::string& rel, const std::string& body = "x") { tmp.Write("game/modpacks/pk/" + rel, body); }
  // Keeps the order of the answer, so comparing its result also compares the order of the entries.
  std::vector<std::string> Paths(const Json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e["path"]);
    return out;
  }
  std::string dir;
};

// Folders come before files, and inside each group letter case is ignored. By plain byte order
// Config2 would precede config and B.txt would precede a.txt, so these names tell the two orders
// apart.
TEST_F(PackFolder, ListingOrderAndErrors) {
  Put("options.txt");
  Put("Config2/a");
  Put("config/a.toml");
  Put("mods/x.jar");
  Put("B.txt");
  Put("a.txt");
  auto r = call("ListFolder", Json::array({"pk", ""}));
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> want = {"_kxcache", "config", "Config2", "mods", "resourcepacks", "shaderpacks",
                                   "a.txt",    "B.txt",  "meta.vekta", "meta.vekta.lastgood.bak", "options.txt"};
  auto got = Paths(*r);
  // The store's own cache folders and record files are there too; the
  // order is what matters.
  std::vector<std::string> filtered;
  // Both lists are cut down to the names they share, each keeping its own order. A name absent
  // from one side drops out of both, and extra cache folders do not disturb the comparison.
  for (auto& p : got)
    if (std::ranges::find(want, p) != want.end()) filtered.push_back(p);
  std::vector<std::string> expect;
  for (auto& p : want)
    if (std::ranges::find(got, p) != got.end()) expect.push_back(p);
  EXPECT_EQ(filtered, expect);
  for (const auto& e : *r)
    if (e["path"] == "options.txt") {
      EXPECT_EQ(e["size"], 1);
      EXPECT_FALSE(e["modTime"].get<std::string>().empty());
    }
  // A leading slash is accepted and means the pack folder, not the file system root. The returned
  // path is still counted from the pack folder, hence config/a.toml and not a.toml.
  auto sub = call("ListFolder", Json::array({"pk", "/config"}));
  ASSERT_TRUE(sub);
  EXPECT_EQ(Paths(*sub), std::vector<std::string>{"config/a.toml"});
  EXPECT_EQ(callErr("ListFolder", Json::array({"pk", "options.txt"})), "not a directory: options.txt");
  // The first .. returns to the pack folder, the second reaches modpacks and the third the game
  // folder, so the path ends outside although it starts in an existing folder.
  EXPECT_EQ(callErr("ListFolder", Json::array({"pk", "config/../../.."})), "path escapes pack folder");
}

TEST_F(PackFolder, InclusionRules) {
  // The pairs mark where the rules stop. Mods is refused like mods, so letter case does not
  // matter, while modsettings.txt passes because a managed folder is matched by its whole name and
  // not as a prefix. The number in meta-updated-3.vekta shows that record files are known by a
  // pattern as well.
  struct Case {
    const char* rel;
    const char* error;  // "" when includable
  } cases[] = {
      {"servers.dat", "«servers.dat» — личные данные игрока, их нельзя раздавать со сборкой"},
      {"meta.vekta.lastgood.bak", "служебные файлы лаунчера нельзя включать в сборку"},
      {"meta-updated-3.vekta", "служебные файлы лаунчера нельзя включать в сборку"},
      {"mods/x.jar", "папка «mods» управляется лаунчером, включать её содержимое через «Другие файлы» не нужно"},
      {"Mods", "папка «mods» управляется лаунчером, включать её содержимое через «Другие файлы» не нужно"},
      {"_kxcache/worlds/w.zip",
       "папка «_kxcache» управляется лаунчером, включать её содержимое через «Другие файлы» не нужно"},
      {"config/a.toml", ""},
      {"modsettings.txt", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    // An empty result means the file may be included. It is turned into an empty text so that both
    // outcomes fit one comparison.
    auto e = includableFileError(c.rel);
    EXPECT_EQ(e ? e->message() : "", c.error);
  }
  // The path . cleans to the pack folder itself, which has an error of its own.
  EXPECT_EQ(callErr("SetPackFileIncluded", Json::array({"pk", ".", true})),
            "нельзя включить корень сборки целиком — выбери файл или папку");
  EXPECT_EQ(callErr("SetPackFileIncluded", Json::array({"pk", "servers.dat", true})),
            "«servers.dat» — личные данные игрока, их нельзя раздавать со сборкой");
  // The only file lies below .git, which the walk skips, so the folder counts as having nothing to
  // include. An empty selection is an error, not a silent success.
  Put("only/.git/HEAD");
  EXPECT_EQ(callErr("SetPackFileIncluded", Json::array({"pk", "only", true})),
            "в папке нет файлов, которые можно включить");
  // Makes f000 to f300, which is 301 files and one more than the limit of 300. The whole folder is
  // refused; it is not cut to the first 300.
  for (int i = 0; i < 301; ++i) Put(Sprintf("many/f%03d", i));
  EXPECT_EQ(callErr("SetPackFileIncluded", Json::array({"pk", "many", true})),
            "слишком много файлов в папке (>300) — включай подпапки по отдельности");
}

TEST_F(PackFolder, IncludeReincludeAndExcludeConfig) {
  Put("config/a.toml", "a");
  Put("config/sub/b.json", "bb");
  Put("config/node_modules/skip.js", "n");
  auto r = call("SetPackFileIncluded", Json::array({"pk", "config", true}));
  ASSERT_TRUE(r) << r.error().message();
  std::map<std::string, Json> byPath;
  // Indexed by path, so the checks below do not depend on the order of the answer.
  for (const auto& f : *r) byPath[f["path"]] = f;
  // Three files lie under config, but the one in node_modules is skipped, which leaves two.
  ASSERT_EQ(byPath.size(), 2u);
  EXPECT_EQ(byPath["config/sub/b.json"]["size"], 2);
  EXPECT_EQ(byPath["config/sub/b.json"]["source"], "local");
  EXPECT_EQ(byPath["config/sub/b.json"]["provision"], "owner");
  EXPECT_EQ(byPath["config/sub/b.json"]["name"], "b.json");
  // SHA-256 of the single byte a, the content written above, so the hash covers the file's bytes
  // and not its name or path.
  EXPECT_EQ(byPath["config/a.toml"]["sha256"], "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb");
  // Again, with changed content: replaced in place, not added.
  Put("config/a.toml", "changed");
  // Entries are keyed by path: a second inclusion of the same folder must leave two entries, not
  // four.
  r = call("SetPackFileIncluded", Json::array({"pk", "config", true}));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  // The answer could be right while the record on disk kept duplicates, so the stored pack is
  // counted too.
  EXPECT_EQ(Stored("pk").Files.size(), 2u);
  // Excluding a folder that is gone still removes its entries.
  fs::remove_all(dir + "/config");
  // Removal has to work from the recorded paths, since there is no folder left to walk.
  r = call("SetPackFileIncluded", Json::array({"pk", "config", false}));
  ASSERT_TRUE(r) << r.error().message();
  // An empty list may arrive as JSON null or as an empty array, and both are accepted.
  EXPECT_TRUE(r->is_null() || r->empty());
  // Another author's pack refuses.
  model::Modpack m = Record("Theirs", "theirs");
  // An author id other than the user's makes the pack foreign. It has to be set before MakePack
  // writes the record.
  m.Author = "7";
  const std::string theirs = MakePack("theirs", m);
  tmp.Write("game/modpacks/theirs/notes.txt", "n");
  // The second pack was made after SetUp had loaded the store, so the store is loaded again.
  Load();
  // notes.txt exists in the pack and would otherwise be an ordinary candidate, so the refusal
  // comes from the ownership check.
  EXPECT_EQ(callErr("SetPackFileIncluded", Json::array({"theirs", "notes.txt", true})),
            "only the modpack creator can edit pack files");
}

// Covers three links: to a folder, to a file, and one nested in a folder that is itself fine to
// include. The first two are refused when named directly, the nested one is passed over.
TEST_F(PackFolder, LinksOutOfThePackAreNeitherListedNorIncluded) {
  tmp.Write("outside/secret.txt", "s");
  fs::create_symlink(tmp / "outside", dir + "/escape");
  fs::create_symlink(tmp / "outside/secret.txt", dir + "/escape.txt");
  Put("inside/real.txt", "r");
  fs::create_symlink(tmp / "outside", dir + "/inside/link");
  auto r = call("ListFolder", Json::array({"pk", ""}));
  ASSERT_TRUE(r);
  for (const auto& p : Paths(*r)) EXPECT_TRUE(p != "escape" && p != "escape.txt") << p;
  // Leaving a link out of the listing is not enough, because a caller can still send its path. The
  // answer is the same as for a path that climbs out with dots.
  EXPECT_EQ(callErr("ListFolder", Json::array({"pk", "escape"})), "path escapes pack folder");
  EXPECT_EQ(callErr("SetPackFileIncluded", Json::array({"pk", "escape.txt", true})), "path escapes pack folder");
  auto inc = call("SetPackFileIncluded", Json::array({"pk", "inside", true}));
  ASSERT_TRUE(inc) << inc.error().message();
  // The nested link does not fail the inclusion. The walk leaves it out and keeps the real file
  // beside it, so secret.txt never enters the record.
  ASSERT_EQ(inc->size(), 1u);
  EXPECT_EQ((*inc)[0]["path"], "inside/real.txt");
}

TEST_F(PackFolder, OpenersStartXdgOpen) {
  const std::string bin = tmp / "bin";
  const std::string log = tmp / "opened.txt";
  tmp.Write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log + "'\n");
  ::chmod((bin + "/xdg-open").c_str(), 0755);
  env.Set("PATH", bin + ":" + std::string(::getenv("PATH")));
  Put("config/a.toml");
  // callErr gives the text ok when the call succeeds, so one comparison covers success and shows
  // the message on failure.
  ASSERT_EQ(callErr("OpenFolder", Json::array({"pk"})), "ok");
  ASSERT_EQ(callErr("OpenEntry", Json::array({"pk", "config/a.toml"})), "ok");
  ASSERT_EQ(callErr("OpenEntry", Json::array({"pk", "config"})), "ok");
  // The opener is not waited for: wait for its three lines.
  std::string got;
  // Waits at most 2000 times 5 ms, about ten seconds, and stops as soon as three full lines are
  // there. Counting line ends avoids taking a half-written line for a whole one.
  for (int i = 0; i < 2000; ++i) {
    got = kx::testing::Slurp(log);
    if (std::ranges::count(got, '\n') >= 3) break;
    ::usleep(5000);
  }
  // Three openers run side by side, so their lines come in any order.
  const std::string d = fs::path(dir).string();
  // The last line end is trimmed first, otherwise splitting would add an empty entry at the end.
  auto lines = strings::Split(strings::TrimRight(got, "\n"), "\n");
  std::ranges::sort(lines);
  // config appears twice: opening a file shows the folder that holds it, and opening a folder
  // shows that folder itself.
  EXPECT_EQ(lines, (std::vector<std::string>{d, d + "/config", d + "/config"}));
}

TEST_F(PackFolder, ImportFilesCopiesTrees) {
  tmp.Write("src/pack/assets/a.png", "png");
  tmp.Write("src/pack/pack.mcmeta", "{}");
  tmp.Write("src/loose.txt", "l");
  auto r = call("ImportFiles",
                Json::array({"pk", "resourcepacks", Json::array({tmp / "src/pack", " ", tmp / "src/loose.txt"})}));
  ASSERT_TRUE(r) << r.error().message();
  // Each source gives one entry under its own last name, in the order given. A folder is reported
  // once and not file by file, and the blank source is skipped without an error.
  EXPECT_EQ(Paths(*r), (std::vector<std::string>{"resourcepacks/pack", "resourcepacks/loose.txt"}));
  EXPECT_EQ(kx::testing::Slurp(dir + "/resourcepacks/pack/assets/a.png"), "png");
}

// ------------------------------------------------------------ worlds

class Worlds : public PackFolder {
 protected:
  // Runs the script with python3 -c, so arg reaches it as sys.argv[1] and needs no quoting.
  std::string Python(const std::string& script, const std::string& arg) {
    return RunTool("python3", {"-c", script, arg});
  }
};

TEST_F(Worlds, ArchivesAndRecord) {
  // A pack without a saves folder is an ordinary state and gives an empty list, not an error.
  EXPECT_EQ(call("ListWorlds", Json::array({"pk"}))->size(), 0u) << "no saves folder";
  Put("saves/My World/level.dat", "level");
  Put("saves/My World/region/r.0.0.mca", std::string(5000, 'r'));
  Put("saves/My World/icon.png", "PNG");
  ::chmod((dir + "/saves/My World/level.dat").c_str(), 0640);
  // Sets a fixed time that the archive has to carry. Zip stores times in steps of two seconds, so
  // an even number of seconds comes back unchanged.
  struct timespec ts[2] = {{1600000000, 0}, {1600000000, 0}};
  ::utimensat(AT_FDCWD, (dir + "/saves/My World/level.dat").c_str(), ts, 0);
  // The link must not reach the archive; the listing below has room for three real files only.
  fs::create_symlink(tmp / "outside", dir + "/saves/My World/link");
  Put("saves/a:b?c/level.dat", "x");

  auto r = call("AddWorld", Json::array({"pk", "saves/My World"}));
  ASSERT_TRUE(r) << r.error().message();
  const std::string arch = dir + "/_kxcache/worlds/My World.zip";
  ASSERT_TRUE(fs::exists(arch));
  // The archive is built under a .tmp name, and that name must be gone once the call succeeds.
  EXPECT_FALSE(fs::exists(arch + ".tmp"));
  // Another zip reader judges the result. The upper 16 bits of external_attr hold the Unix mode,
  // compression type 8 is deflate, and the final -1 lets mktime work out daylight saving itself,
  // since zip times are local.
  const std::string listing = Python(R"(
import sys, zipfile, time
z = zipfile.ZipFile(sys.argv[1])
for i in sorted(z.infolist(), key=lambda i: i.filename):
    print(i.filename, i.compress_type, oct(i.external_attr >> 16), i.file_size,
          time.mktime(i.date_time + (0, 0, -1)) if i.filename == 'level.dat' else '')
)", arch);
  // Mode 0640 and the time survive for level.dat. The other lines end in a space because their
  // last printed field is empty.
  EXPECT_EQ(listing,
            "icon.png 8 0o100644 3 \nlevel.dat 8 0o100640 5 1600000000.0\nregion/r.0.0.mca 8 0o100644 5000 \n");
  EXPECT_NE(RunTool("unzip", {"-t", arch}).find("No errors detected"), std::string::npos);
  // Both folders under saves are listed, but only the archived one is marked as included.
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0]["name"], "My World");
  EXPECT_EQ((*r)[0]["included"], true);
  // The icon travels inside the answer as a data address holding the base64 form of the file's
  // three bytes.
  EXPECT_EQ((*r)[0]["icon"], "data:image/png;base64,UE5H");
  EXPECT_EQ((*r)[1]["included"], false);
  auto rec = Stored("pk").Worlds;
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].Path, "_kxcache/worlds/My World.zip");
  EXPECT_EQ(rec[0].Download.Format, "zip");
  // The recorded size has to equal the finished archive, so it can be taken only after the archive
  // is closed.
  EXPECT_EQ(rec[0].Download.Size, static_cast<std::int64_t>(fs::file_size(arch)));
  const std::string firstID = rec[0].WorldID;
  // Again: one entry, a new id.
  ASSERT_TRUE(call("AddWorld", Json::array({"pk", "saves/My World"})));
  rec = Stored("pk").Worlds;
  ASSERT_EQ(rec.size(), 1u);
  // Archiving anew gives the entry a new id even though the world's files did not change.
  EXPECT_NE(rec[0].WorldID, firstID);

  ASSERT_TRUE(call("AddWorld", Json::array({"pk", "saves/a:b?c"})));
  // The colon and the question mark each become an underscore in the archive name, while the
  // world's own folder keeps its name.
  EXPECT_TRUE(fs::exists(dir + "/_kxcache/worlds/a_b_c.zip"));

  EXPECT_EQ(callErr("AddWorld", Json::array({"pk", "config"})), "world must be inside saves");
  Put("saves/file.txt");
  EXPECT_EQ(callErr("AddWorld", Json::array({"pk", "saves/file.txt"})), "world is not a directory");

  // Excluding: the record entries and archives go, the folder stays.
  r = call("RemoveWorld", Json::array({"pk", "saves/My World"}));
  ASSERT_TRUE(r);
  EXPECT_FALSE(fs::exists(arch));
  EXPECT_TRUE(fs::exists(dir + "/saves/My World/level.dat"));
  // Of the two archived worlds only a:b?c remains, so removal touches just the world that was
  // named.
  EXPECT_EQ(Stored("pk").Worlds.size(), 1u);
}

TEST_F(Worlds, LegacyArchivesCountAndIconsRewriteIncludedWorlds) {
  Put("saves/Old/level.dat", "o");
  Put("saves/New/level.dat", "n");
  ASSERT_TRUE(svc->ensureModload());
  // Plants an entry with no name whose path is in _worlds instead of _kxcache/worlds. The world
  // Old can therefore be matched only through the archive's file name.
  ASSERT_TRUE(mine::modload::MutatePack("pk", [](model::Modpack& m) {
    model::World w;
    w.Name = "";
    w.Path = "_worlds/Old.zip";
    m.Worlds.push_back(w);
    return Ok();
  }));
  auto r = call("ListWorlds", Json::array({"pk"}));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0]["name"], "New");
  EXPECT_EQ((*r)[0]["included"], false);
  EXPECT_EQ((*r)[1]["included"], true);
  // An icon of a world not included only lands in its folder.
  tmp.Write("icon-src.png", "ICON");
  // This world has no archive yet, so the icon is copied into its folder and nothing is packed.
  ASSERT_TRUE(call("SetWorldIcon", Json::array({"pk", "saves/New", tmp / "icon-src.png"})));
  EXPECT_EQ(kx::testing::Slurp(dir + "/saves/New/icon.png"), "ICON");
  EXPECT_FALSE(fs::exists(dir + "/_kxcache/worlds/New.zip"));
  ASSERT_TRUE(call("AddWorld", Json::array({"pk", "saves/New"})));
  // Taken after AddWorld, so any later difference comes from the icon alone.
  const auto before = Stored("pk").Worlds;
  tmp.Write("icon-src.png", "ICON2");
  ASSERT_TRUE(call("SetWorldIcon", Json::array({"pk", "saves/New", tmp / "icon-src.png"})));
  EXPECT_NE(Stored("pk").Worlds, before) << "the archive and its entry were rewritten";
  EXPECT_EQ(callErr("SetWorldIcon", Json::array({"pk", "saves/New", " "})), "empty image path");
}

// A world already archived once is archived again with a file that cannot be read. The archive,
// its record entry and the folder around them must stay as they were before the second call.
TEST_F(Worlds, AFailedArchiveKeepsTheOldOne) {
  Put("saves/W/level.dat", "one");
  ASSERT_TRUE(call("AddWorld", Json::array({"pk", "saves/W"})));
  const std::string arch = dir + "/_kxcache/worlds/W.zip";
  const std::string before = kx::testing::Slurp(arch);
  const auto rec = Stored("pk").Worlds;
  Put("saves/W/level.dat", "two");
  Put("saves/W/locked.dat", "secret");
  ::chmod((dir + "/saves/W/locked.dat").c_str(), 0);
  std::string err;
  // A process with file capabilities, as root usually has, could read a file of mode 0 and the
  // archive would succeed. The call therefore runs without them.
  kx::testing::WithoutFileCapabilities([&] { err = callErr("AddWorld", Json::array({"pk", "saves/W"})); });
  // The archive library reads the world's files while closing.
  EXPECT_TRUE(err.starts_with("close " + arch + ".tmp: ")) << err;
  // The old bytes hold the text one version of level.dat. Finding them unchanged shows that the
  // failed attempt wrote only to the temporary name.
  EXPECT_EQ(kx::testing::Slurp(arch), before);
  EXPECT_FALSE(fs::exists(arch + ".tmp"));
  EXPECT_EQ(Stored("pk").Worlds, rec);
}

TEST_F(Worlds, Servers) {
  auto add = [&](Json s) { return call("AddPackServer", Json::array({"pk", s})); };
  // Shows the defaults: the address is trimmed, an empty name takes the address, and port 0
  // becomes 25565.
  auto r = add({{"name", ""}, {"ip", " play.example "}, {"port", 0}});
  ASSERT_TRUE(r) << r.error().message();
  // The whole object is compared, so auto_join must be absent when it is not set, not present as
  // false.
  EXPECT_EQ((*r)[0], (Json{{"name", "play.example"}, {"ip", "play.example"}, {"port", 25565}}));
  // One value above the range and one below it. Port 0 is not among them because it stands for the
  // default.
  for (int bad : {70000, -1})
    EXPECT_EQ(callErr("AddPackServer", Json::array({"pk", {{"ip", "x"}, {"port", bad}}})),
              "server port must be between 1 and 65535");
  EXPECT_EQ(callErr("AddPackServer", Json::array({"pk", {{"ip", " "}, {"port", 1}}})), "server ip is required");
  r = add({{"name", "Same"}, {"ip", "PLAY.example"}, {"port", 25565}, {"auto_join", true}});
  // Address and port together identify a server, and the address ignores case. PLAY.example with
  // 25565 therefore replaces the first entry.
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0]["name"], "Same");
  r = add({{"name", "Other port"}, {"ip", "play.example"}, {"port", 25566}, {"auto_join", true}});
  // The same address with port 25566 is another server, so it is added.
  ASSERT_EQ(r->size(), 2u);
  // At most one server keeps auto_join. Setting it on the new entry takes it from the older one,
  // and the update of index 0 below moves it back the same way.
  EXPECT_FALSE((*r)[0].contains("auto_join"));
  EXPECT_EQ((*r)[1]["auto_join"], true);
  r = call("UpdatePackServer", Json::array({"pk", 0, {{"ip", "a"}, {"port", 1}, {"auto_join", true}}}));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0]["auto_join"], true);
  EXPECT_FALSE((*r)[1].contains("auto_join"));
  EXPECT_EQ(callErr("UpdatePackServer", Json::array({"pk", -1, {{"ip", "a"}}})), "server index must be >= 0");
  // Two servers have the indexes 0 and 1, so 2 is the first one past the end. A negative index is
  // answered with a different message.
  EXPECT_EQ(callErr("RemovePackServer", Json::array({"pk", 2})), "server index out of range");
  r = call("RemovePackServer", Json::array({"pk", 0}));
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0]["name"], "Other port");
}

}  // namespace
}  // namespace kx::server::modpacks::testing
