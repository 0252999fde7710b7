// Format detection and previews over folders and zips that the test
// builds the way other tools leave them, with mod jars made by the JDK's
// jar tool.
#include <gtest/gtest.h>
#include <unistd.h>

#include "backend/mine/modload/importer/importer.h"
#include "core/base64.h"
#include "importer_fixture.h"

namespace kx::mine::modload::importer {
namespace {

using namespace testing;
using modload::testing::BuildJar;
using modload::testing::RunTool;
using kx::testing::Slurp;

// The smallest PNG header the preview reads: signature and IHDR.
std::string PngHeader(int w, int h) {
  // The length is given because the literal holds zero bytes; without it the string would end at
  // the first one. It is 8 bytes of signature, 4 of chunk length and 4 of chunk type.
  std::string s("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  // PNG stores numbers with the high byte first, so 64 becomes 00 00 00 40.
  for (int v : {w, h}) {
    for (int shift : {24, 16, 8, 0}) s += static_cast<char>((v >> shift) & 0xff);
  }
  // These 5 bytes complete the 13 that the chunk length announces (4 + 4 + 5). No checksum or
  // pixel data follows, so a reader that decodes the image would reject it.
  return s + std::string("\x08\x06\0\0\0", 5);
}

// Returns the bytes of the jar, not its path, so they can serve as the content of an entry in a
// Folder or Zip. The name is both file name and mod id; mc is pasted into the JSON unescaped.
std::string FabricJar(const kx::testing::TempDir& tmp, const std::string& name, const std::string& mc) {
  return Slurp(BuildJar(tmp, "jars/" + name, {{"fabric.mod.json", R"({"id":")" + name + R"(","depends":{"minecraft":")" + mc + "\"}}"}}));
}
// The Forge counterpart of FabricJar: range is a Maven version range such as "[1.20.1,1.21)". The
// name becomes part of a bare TOML table key, so it must hold only characters allowed there.
std::string ForgeJar(const kx::testing::TempDir& tmp, const std::string& name, const std::string& range) {
  return Slurp(BuildJar(tmp, "jars/" + name,
                        {{"META-INF/mods.toml", "modLoader=\"javafml\"\n[[dependencies." + name +
                                                    "]]\n  modId = \"minecraft\"\n  mandatory=true\n  versionRange = \"" +
                                                    range + "\"\n"}}));
}

// GoogleTest creates a new fixture object for each test, so archives of the same name in different
// tests do not meet in one folder.
class Detecting : public ::testing::Test {
 protected:
  kx::testing::TempDir tmp;
};

// A prefix comes back, with its slash, when all names share one top folder and a pack marker lies
// directly inside it. "Pack/readme.txt" with "Pack/other/x" shares a folder but has no marker, and
// "Pack/Inner/mods/a.jar" has its marker one level too deep.
TEST(RootPrefix, Cases) {
  struct Case {
    std::vector<std::string> names;
    std::string prefix;
  } cases[] = {
      {{"Pack/config/c.cfg", "Pack/mods/a.jar"}, "Pack/"},
      {{"A/mods/a.jar", "B/config/c.cfg"}, ""},
      {{"Pack/mods/a.jar", "readme.txt"}, ""},
      {{"mods/a.jar", "x/y"}, ""},
      {{"Pack/instance.cfg", "Pack/notes.txt"}, "Pack/"},
      {{"Pack/readme.txt", "Pack/other/x"}, ""},
      {{"Pack/Inner/mods/a.jar"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(detectRootPrefix(c.names), c.prefix) << c.names.front();
}

TEST_F(Detecting, OneTopFolderIsThePackRoot) {
  // The override count of 3 includes the jar, so a mod is counted in both numbers. The pack name
  // comes from the archive's file name, not from the "Pack" folder inside it.
  auto zip = Zip(tmp, "nested.zip", {{"Pack/mods/a.jar", "x"}, {"Pack/config/c.cfg", "c"}, {"Pack/options.txt", "o"}});
  auto p = Detect(zip);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->format, "plain");
  EXPECT_EQ(p->formatLabel, "Minecraft-сборка (без манифеста)");
  EXPECT_EQ(p->modCount, 1);
  EXPECT_EQ(p->overrideCount, 3);
  EXPECT_EQ(p->name, "nested");
  EXPECT_FALSE(p->isDirectory);

  // Two top folders: nothing is stripped, and no pack marker is at the top.
  auto two = Zip(tmp, "two.zip", {{"A/mods/a.jar", "x"}, {"B/config/c.cfg", "c"}});
  EXPECT_TRUE(Detect(two).error().message().starts_with("не похоже на сборку Minecraft")) << Detect(two).error().message();
}

// A manifest.json settles the format only if its type is known. Here the search goes on to
// mmc-pack.json, which lists no loader component, hence "vanilla".
TEST_F(Detecting, ManifestOfAnotherTypeFallsThrough) {
  const std::string manifest = R"({"manifestType":"somethingElse","name":"X"})";
  auto mmc = Detect(Zip(tmp, "mmc.zip", {{"manifest.json", manifest},
                                          {"mmc-pack.json", R"({"components":[{"uid":"net.minecraft","version":"1.19.2"}]})"},
                                          {".minecraft/mods/a.jar", "x"}}));
  ASSERT_TRUE(mmc) << mmc.error().message();
  EXPECT_EQ(mmc->format, "mmc");
  EXPECT_EQ(mmc->minecraftVersion, "1.19.2");
  EXPECT_EQ(mmc->modloaderType, "vanilla");

  // A manifest.json that does not parse is passed over in the same way, and the config folder is
  // enough to make this a plain pack.
  auto plain = Detect(Zip(tmp, "plain.zip", {{"manifest.json", "{not json"}, {"config/a.cfg", "x"}}));
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->format, "plain");
}

TEST_F(Detecting, CorruptIndexIsAnError) {
  auto p = Detect(Zip(tmp, "bad.mrpack", {{"modrinth.index.json", "{\"files\": ["}, {"mods/a.jar", "x"}}));
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().message().starts_with("modrinth.index.json повреждён: ")) << p.error().message();
}

// With no mods there is nothing to load, so no loader is asked for. The version is still asked
// for: "1.20.1" in the folder name is not read as one.
TEST_F(Detecting, OptionsAloneIsVanilla) {
  auto p = Detect(Folder(tmp, "Survival 1.20.1", {{"options.txt", "lang:en_us"}}));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->format, "plain");
  EXPECT_EQ(p->modCount, 0);
  EXPECT_EQ(p->modloaderType, "vanilla");
  EXPECT_FALSE(p->needsModloader);
  EXPECT_TRUE(p->needsMinecraftVersion);
  EXPECT_TRUE(p->isDirectory);
  // A folder name is kept whole; cutting an extension, as is done for archives, would lose the
  // final ".1".
  EXPECT_EQ(p->name, "Survival 1.20.1");
}

TEST_F(Detecting, MixedLoadersLeaderAndWarning) {
  Entries e;
  // Three jars per loader make a tie, which fabric wins. Both kinds point to 1.20.1, the Forge
  // ones through the lower bound of their range, so the version is not in dispute.
  for (int i = 0; i < 3; ++i) {
    e["mods/fabric" + std::to_string(i) + ".jar"] = FabricJar(tmp, "fab" + std::to_string(i), "1.20.1");
    e["mods/forge" + std::to_string(i) + ".jar"] = ForgeJar(tmp, "frg" + std::to_string(i), "[1.20.1,1.21)");
  }
  // A file in mods/ that is not a jar adds nothing to the mod count, which stays 6.
  e["mods/hs_err_pid42.log"] = "crash";
  auto p = Detect(Folder(tmp, "mixed", e));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->modloaderType, "fabric");
  EXPECT_EQ(p->minecraftVersion, "1.20.1");
  EXPECT_EQ(p->modCount, 6);
  EXPECT_FALSE(p->needsModloader);
  EXPECT_EQ(p->warnings, (std::vector<std::string>{"в mods/ смешаны моды разных лоадеров (fabric: 3, прочие: 3)"}));
}

TEST_F(Detecting, JarScanBounds) {
  const std::string fabric = FabricJar(tmp, "f", "1.20.1");
  {
    SCOPED_TRACE("a jar over 96 MiB is never read and does not count");
    // The two Folder calls use the same name, so both jars end up in one directory. Only b.jar has
    // real content.
    const std::string dir = Folder(tmp, "big", {{"mods/b.jar", fabric}});
    // Growing the file with truncate gives it a size of 97 MiB without writing that much data, one
    // MiB above the bound. The result 1 for jarsRead therefore stands for b.jar alone.
    ASSERT_EQ(::truncate(Folder(tmp, "big", {{"mods/a.jar", ""}}).append("/mods/a.jar").c_str(), std::int64_t{97} << 20), 0);
    auto src = openDirSource(dir).value();
    JarScan s = scanJars(*src, "mods/");
    EXPECT_EQ(s.jarsRead, 1);
    EXPECT_EQ(s.loader, "fabric");
  }
  {
    SCOPED_TRACE("the 61st jar is never read");
    Entries e;
    // Starting at 100 gives names of equal length, 100 to 160. Files that are not zips still use
    // up the limit of 60 but contribute no loader.
    for (int i = 0; i < 61; ++i) e["mods/" + std::to_string(100 + i) + ".jar"] = "not a zip";
    auto src = openDirSource(Folder(tmp, "many", e)).value();
    JarScan s = scanJars(*src, "mods/");
    EXPECT_EQ(s.jarsRead, 60);
    EXPECT_EQ(s.loader, "");
  }
  {
    SCOPED_TRACE("clear leaders stop the scan");
    Entries e;
    // All twelve jars agree on loader and version, so the scan ends after 8. Raising that
    // threshold, or making the jars disagree, changes the expected number.
    for (int i = 0; i < 12; ++i) e["mods/" + std::to_string(10 + i) + ".jar"] = fabric;
    auto src = openDirSource(Folder(tmp, "clear", e)).value();
    EXPECT_EQ(scanJars(*src, "mods/").jarsRead, 8);
  }
}

// Only an exact version is accepted. Blanks around it are trimmed, "~1.20.1" gives nothing, and a
// list yields its first exact entry, so [">=1.19", "1.19.4"] gives "1.19.4". Input of the wrong
// type or that is not JSON gives an empty string instead of an error.
TEST(ModMetadata, VersionReaders) {
  struct Case {
    const char* fabricDepends;  // JSON value of depends.minecraft
    const char* want;
  } fabric[] = {{R"("1.20.1")", "1.20.1"}, {R"(" 1.20 ")", "1.20"}, {R"("~1.20.1")", ""},
                {R"(["1.20","1.20.1"])", "1.20"}, {R"([">=1.19", "1.19.4"])", "1.19.4"}, {"42", ""}};
  for (const auto& c : fabric) {
    EXPECT_EQ(fabricMinecraftDep(std::string(R"({"depends":{"minecraft":)") + c.fabricDepends + "}}"), c.want)
        << c.fabricDepends;
  }
  EXPECT_EQ(fabricMinecraftDep("not json"), "");
  // Named: a temporary's c_str() in the table would die with the statement.
  const std::string farApart = "modId=\"minecraft\"" + std::string(401, ' ') + "versionRange=\"[1.20.1,)\"";
  // The result is the lower bound of the range, so "[1.20.1,1.21)" gives "1.20.1". A range
  // belonging to another modId, a version of four parts, or a range 401 blanks away from its modId
  // gives nothing.
  struct TomlCase {
    const char* toml;
    const char* want;
  } toml[] = {
      {"modId=\"minecraft\"\nversionRange=\"[1.20.1,1.21)\"", "1.20.1"},
      {"modId = \"minecraft\"\n mandatory = true\n versionRange = \"[ 1.19 ]\"", "1.19"},
      {"modId=\"forge\"\nversionRange=\"[47,)\"\n", ""},
      {"modId=\"minecraft\"\nversionRange=\"[1.20.1.5,)\"", ""},
      {farApart.c_str(), ""},
  };
  for (const auto& c : toml) EXPECT_EQ(tomlMinecraftDep(c.toml), c.want) << c.toml;
}

TEST_F(Detecting, MrpackCounts) {
  // The blank quilt-loader value must be skipped, or it would be taken in place of forge.
  json::Value index = {{"formatVersion", 1},
                       {"name", " Pack "},
                       {"versionId", "2.0"},
                       {"dependencies", {{"minecraft", "1.20.1"}, {"quilt-loader", " "}, {"forge", "47.2.0"}}},
                       {"files",
                        {{{"path", "./mods/a.jar"}, {"env", {{"client", "required"}}}},
                         {{"path", "mods/srv.jar"}, {"env", {{"client", "UNSUPPORTED"}}}},
                         {{"path", "config/c.toml"}}}}};
  auto p = Detect(Zip(tmp, "p.mrpack", {{"modrinth.index.json", index.dump()},
                                        {"overrides/mods/o.jar", "x"},
                                        {"overrides/config/o.cfg", "x"},
                                        {"client-overrides/options.txt", "x"}}));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->format, "mrpack");
  EXPECT_EQ(p->name, "Pack");
  EXPECT_EQ(p->packVersion, "2.0");
  EXPECT_EQ(p->modloaderType, "forge");
  EXPECT_EQ(p->modloaderVersion, "47.2.0");
  // The two mods are "./mods/a.jar", whose leading "./" is ignored, and o.jar from the overrides.
  // srv.jar is left out because its client side is unsupported, in whatever case that is written.
  EXPECT_EQ(p->modCount, 2);
  // Files from overrides and client-overrides are added up: two and one.
  EXPECT_EQ(p->overrideCount, 3);
  EXPECT_FALSE(p->needsMinecraftVersion);
}

// Reads a stored pack index as text; name is relative to the packs folder and includes the
// platform's subfolder.
std::string RealPack(const std::string& name) { return Slurp(kx::testing::FixturesDir() + "/real/packs/" + name); }

// Published indexes as they are, and the same index as a Windows export
// writes it: every path with backslashes.
TEST_F(Detecting, RealMrpackIndexesAndTheirWindowsExports) {
  for (const char* name : {"modrinth/fabric-1.19.3.json", "modrinth/forge-1.20.1.json", "modrinth/quilt-1.20.4.json"}) {
    SCOPED_TRACE(name);
    json::Value index = json::Value::parse(RealPack(name));
    // The expected number is worked out from the index itself, so replacing a stored pack needs no
    // new constant. An entry without env counts as a client mod.
    std::int64_t mods = 0;
    for (const auto& f : index["files"]) {
      const std::string path = f["path"].get<std::string>();
      if (path.starts_with("mods/") && f.value("env", json::Value::object()).value("client", "") != "unsupported") ++mods;
    }
    // Without this check, an index with no mods would let the comparison below pass as 0 == 0.
    ASSERT_GT(mods, 0);
    // A copy, since the original is needed unchanged for the first pass and for the expected
    // Minecraft version.
    json::Value windows = index;
    for (auto& f : windows["files"]) {
      std::string path = f["path"].get<std::string>();
      std::replace(path.begin(), path.end(), '/', '\\');
      f["path"] = path;
    }
    // The label is also the file name, so each variant gets an archive of its own. Both must give
    // the same count, which holds only if backslashes are treated as separators.
    for (const auto& [label, idx] : {std::pair{"as published", index}, std::pair{"windows export", windows}}) {
      SCOPED_TRACE(label);
      auto p = Detect(Zip(tmp, std::string(label) + ".mrpack", {{"modrinth.index.json", idx.dump()}}));
      ASSERT_TRUE(p) << p.error().message();
      EXPECT_EQ(p->format, "mrpack");
      EXPECT_EQ(p->modCount, mods);
      EXPECT_EQ(p->minecraftVersion, index["dependencies"]["minecraft"].get<std::string>());
    }
  }
}

// A template's unexpanded version token is no version; real versions are kept.
TEST_F(Detecting, RealCurseForgeManifestsAndAnUnexpandedVersion) {
  for (const char* name : {"curseforge/fabric-1.18.1.json", "curseforge/forge-1.20.1.json"}) {
    SCOPED_TRACE(name);
    json::Value manifest = json::Value::parse(RealPack(name));
    auto p = Detect(Zip(tmp, "real.zip", {{"manifest.json", manifest.dump()}}));
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->format, "curseforge");
    EXPECT_EQ(p->packVersion, manifest["version"].get<std::string>());
    // Every listed file counts as a mod here, as the archive holds nothing but the manifest.
    EXPECT_EQ(p->modCount, static_cast<std::int64_t>(manifest["files"].size()));
    // Only the version is replaced, so the template must lose its version and keep the same name.
    manifest["version"] = "@PACK_VERSION@";
    auto t = Detect(Zip(tmp, "template.zip", {{"manifest.json", manifest.dump()}}));
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->packVersion, "");
    EXPECT_EQ(t->name, p->name);
  }
}

TEST_F(Detecting, CurseForgeOverridesFolder) {
  // The loader marked primary wins although it comes second, and its id is split into "forge" and
  // "47.2.0". The slashes around "custom" must be stripped for the folder to be found.
  json::Value manifest = {{"manifestType", "MinecraftModpack"},
                          {"name", "CF Pack"},
                          {"version", "1.0"},
                          {"overrides", "/custom/"},
                          {"minecraft", {{"version", "1.20.1"}, {"modLoaders", {{{"id", "fabric-0.15.0"}}, {{"id", "forge-47.2.0"}, {"primary", true}}}}}},
                          {"files", {{{"projectID", 1}, {"fileID", 2}, {"required", true}}, {{"projectID", 3}, {"fileID", 4}}}}};
  auto p = Detect(Zip(tmp, "cf.zip", {{"manifest.json", manifest.dump()},
                                      {"custom/mods/x.jar", "x"},
                                      {"custom/config/y.cfg", "y"},
                                      {"overrides/mods/ignored.jar", "z"}}));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->format, "curseforge");
  EXPECT_EQ(p->formatLabel, "CurseForge Modpack");
  EXPECT_EQ(p->modloaderType, "forge");
  EXPECT_EQ(p->modloaderVersion, "47.2.0");
  // Two listed files, the second without a "required" field, plus custom/mods/x.jar. Once the
  // manifest names its own folder, the usual overrides folder is ignored, so ignored.jar appears
  // in neither count.
  EXPECT_EQ(p->modCount, 3);
  EXPECT_EQ(p->overrideCount, 2);
  EXPECT_FALSE(p->needsModloader);
}

TEST_F(Detecting, FileNameAndIcon) {
  const std::string png = PngHeader(64, 64);
  // Only the last extension is removed from the name. icon.png does not hold an image, so the
  // search continues to pack.png, whose bytes go into the data URL unchanged.
  auto p = Detect(Zip(tmp, "My.Pack.zip", {{"mods/a.jar", "x"}, {"icon.png", "not an image"}, {"pack.png", png}}));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->name, "My.Pack");
  EXPECT_EQ(p->iconDataUrl, "data:image/png;base64," + base64::Encode(png, base64::Encoding::Std));

  // Repeated components follow different rules: the first loader listed wins, so fabric beats
  // forge, while the last Minecraft entry wins, so 1.20.1 replaces 1.20. In instance.cfg the first
  // name counts and is trimmed, and the written-out \n in the notes becomes a real line break.
  auto inst = Detect(Folder(tmp, "inst", {{"mmc-pack.json", R"({"components":[{"uid":"net.fabricmc.fabric-loader","version":"0.15.0"},{"uid":"net.minecraftforge","version":"1"},{"uid":"net.minecraft","version":"1.20"},{"uid":"net.minecraft","version":"1.20.1"}]})"},
                                          {"instance.cfg", "[General]\nnotes=line one\\nline two\nname=My World \nname=second\n"},
                                          {".minecraft/logo.png", png},
                                          {".minecraft/mods/a.JAR", "x"},
                                          {"minecraft/mods/b.jar", "x"}}));
  ASSERT_TRUE(inst) << inst.error().message();
  EXPECT_EQ(inst->name, "My World");
  EXPECT_EQ(inst->summary, "line one\nline two");
  EXPECT_EQ(inst->minecraftVersion, "1.20.1");
  EXPECT_EQ(inst->modloaderType, "fabric");
  EXPECT_EQ(inst->modloaderVersion, "0.15.0");
  // Only .minecraft is used as the game folder when both spellings exist, so b.jar is not counted.
  // The upper-case .JAR is still a mod.
  EXPECT_EQ(inst->modCount, 1);
  EXPECT_EQ(inst->overrideCount, 2);
  EXPECT_FALSE(inst->iconDataUrl.empty());
}

TEST_F(Detecting, Refusals) {
  // The file exists and is not empty, so the failure comes from opening it as an archive, not from
  // finding it.
  tmp.Write("notzip.tar", std::string(600, 't'));
  RunTool("mkdir", {"-p", tmp / "empty"});
  // Only the start of each message is compared, because the remainder may carry details that
  // depend on the system. A path of blanks is treated as no path, and an empty folder gets the
  // same answer as an empty archive.
  struct Case {
    std::string path;
    std::string prefix;
  } cases[] = {{"  ", "не указан файл или папка для импорта"},
               {tmp / "missing.zip", "источник недоступен: "},
               {tmp / "notzip.tar", "не удалось открыть архив: "},
               {tmp / "empty", "архив пустой"}};
  for (const auto& c : cases) {
    auto p = Detect(c.path);
    ASSERT_FALSE(p) << c.path;
    EXPECT_TRUE(p.error().message().starts_with(c.prefix)) << p.error().message();
  }
}

// An entry whose header says 1 KiB while it inflates to 40 MiB.
TEST_F(Detecting, LyingSizeStopsAtTheLimit) {
  const std::string zip = tmp / "liar.zip";
  // Python writes a correct archive first, then the uncompressed size is overwritten with 1024 in
  // both places that hold it: offset 22 of the local header and offset 24 of the central directory
  // record. The compressed data stays as it was.
  RunTool("python3", {"-c",
                      "import struct,sys,zipfile\n"
                      "p=sys.argv[1]\n"
                      "with zipfile.ZipFile(p,'w',zipfile.ZIP_DEFLATED) as z: z.writestr('instance.cfg', b'a'*(40<<20))\n"
                      "b=bytearray(open(p,'rb').read())\n"
                      "struct.pack_into('<I',b,22,1024)\n"
                      "c=b.rfind(b'PK\\x01\\x02')\n"
                      "struct.pack_into('<I',b,c+24,1024)\n"
                      "open(p,'wb').write(b)\n",
                      zip});
  auto src = openZipSource(zip);
  ASSERT_TRUE(src) << src.error().message();
  const std::int64_t limit = std::int64_t{1} << 20;
  auto data = readSourceFile(**src, "instance.cfg", limit);
  ASSERT_TRUE(data) << data.error().message();
  // One byte more than the limit is returned, 1048577 in all, so a caller can tell an oversized
  // entry from one that fits exactly. A reader that relied on the stored size would stop at 1024.
  EXPECT_EQ(static_cast<std::int64_t>(data->size()), limit + 1);
}

}  // namespace
}  // namespace kx::mine::modload::importer
