// The rescan and the pack fingerprint: the canonical text is written out
// here from its definition and digested by sha256sum, and the rescan must
// give the same digest byte for byte.
#include "backend/mine/modload/fingerprint.h"

#include <gtest/gtest.h>

#include "backend/mine/modload/meta.h"
#include "pack_fixture.h"
#include "support/digest.h"

namespace kx::mine::modload {
namespace {

using namespace testing;
using kx::testing::Sha256Hex;

std::string Sha256sum(const TempDir& tmp, const std::string& text) {
  const std::string path = tmp.Write("canonical.txt", text);
  std::string out = RunTool("sha256sum", {path});
  return out.substr(0, 64);
}

std::string Line(const std::string& type, const std::string& path, const std::string& bytes) {
  return type + "|" + path + "|" + Sha256Hex(bytes) + "|" + std::to_string(bytes.size()) + "\n";
}

class Fingerprint : public ::testing::Test {
 protected:
  void SetUp() override {
    pack = tmp / "modpacks/hand-built";
    jarPath = BuildJar(tmp, "modpacks/hand-built/mods/a.jar", {{"fabric.mod.json", R"({"version":"3.1.4"})"}});
    jarBytes = Slurp(jarPath);
    tmp.Write("modpacks/hand-built/mods/b-1.20.1-2.0.jar.disabled", "disabled mod");
    tmp.Write("modpacks/hand-built/mods/.DS_Store", "hidden");
    tmp.Write("modpacks/hand-built/mods/sub/deep.jar", "below a subfolder");
    tmp.Write("modpacks/hand-built/resourcepacks/Faithful.zip", "rp bytes");
    tmp.Write("modpacks/hand-built/shaderpacks/BSL.zip", "shader bytes");
    tmp.Write("modpacks/hand-built/versions/1.20.1/1.20.1.json", "{}");
    tmp.Write("modpacks/hand-built/versions/custom-1/custom-1.json", R"({"id":"custom-1"})");
    tmp.Write("modpacks/hand-built/versions/custom-1/custom-1.jar", "loader jar");
    tmp.Write("modpacks/hand-built/versions/empty/empty.json", "");
    tmp.Write("modpacks/hand-built/versions/.cache/.cache.json", "x");

    model::Modpack rec = Record("Hand built", "pack-fp");
    rec.MinecraftVersion = " 1.20.1 ";
    rec.Modloader.Type = "Custom";
    rec.Modloader.Version = R"({"version":"1.0"})";
    rec.Overrides = {{.ID = "o1", .SHA256 = " ABCDEF ", .Size = 10},
                     {.ID = "o0", .Path = "custom/path.zip", .SHA256 = "01", .Size = 2},
                     {.ID = ""}};
    rec.Files = {{.Type = "mod", .Name = "Catalog A", .Version = "", .Path = "mods/a.jar", .Source = "modrinth",
                  .URL = "https://cdn.modrinth.com/a.jar", .ProjectID = "PA", .Side = "server"},
                 {.Type = "mod", .Name = "B by hash", .Path = "mods/b.jar", .SHA256 = Sha256Hex("disabled mod"),
                  .Source = "curseforge", .ProjectID = "PB", .Side = "client"},
                 {.Type = "mod", .Name = "Gone", .Path = "mods/gone.jar"},
                 {.Type = "world", .Path = "saves/W", .URL = "https://w"}};
    ASSERT_TRUE(PersistMetaModel(pack, "test", rec));
  }

  std::string Expected() const {
    std::string text = "kxl-fp:v1\nmc=1.20.1\nmodloader=Custom@1.0\nitems=4\n";
    text += Line("mod", "mods/a.jar", jarBytes);
    text += Line("mod", "mods/b-1.20.1-2.0.jar", "disabled mod");
    text += Line("resourcepack", "resourcepacks/Faithful.zip", "rp bytes");
    text += Line("shaderpack", "shaderpacks/BSL.zip", "shader bytes");
    text += "overrides_items=3\n";
    text += "overrides|_kxcache/overrides/o1.zip|abcdef|10\n";
    text += "overrides|custom/path.zip|01|2\n";
    text += "custom_modloader_items=2\n";
    text += Line("modloader", "versions/custom-1/custom-1.jar", "loader jar");
    text += Line("modloader", "versions/custom-1/custom-1.json", R"({"id":"custom-1"})");
    return text;
  }

  TempDir tmp;
  std::string pack, jarPath, jarBytes;
};

TEST_F(Fingerprint, MatchesTheCanonicalTextDigestedBySha256sum) {
  auto fp = SyncModsAndComputeFingerprint(Context::Background(), pack);
  ASSERT_TRUE(fp) << fp.error().message();
  EXPECT_EQ(*fp, Sha256sum(tmp, Expected()));

  model::Modpack rec = DecodeFile(pack + "/meta.vekta");
  EXPECT_EQ(rec.PackFingerprint, *fp);
  EXPECT_EQ(rec.Modloader.Version, "1.0");
  ASSERT_EQ(rec.Modloader.Custom.size(), 2u);
  EXPECT_EQ(rec.Modloader.Custom[0].Type, "modloader");
  EXPECT_EQ(rec.Modloader.Custom[0].Name, "custom-1.jar");
  ASSERT_EQ(rec.Files.size(), 5u) << "the world, then the four content files";
  EXPECT_EQ(rec.Files[0].Type, "world");
  const model::File& a = rec.Files[1];
  EXPECT_EQ(a.Path, "mods/a.jar");
  EXPECT_EQ(a.Name, "Catalog A");
  EXPECT_EQ(a.Source, "modrinth");
  EXPECT_EQ(a.ProjectID, "PA");
  EXPECT_EQ(a.Version, "3.1.4") << "read from the jar";
  EXPECT_EQ(a.SHA256, Sha256Hex(jarBytes));
  EXPECT_FALSE(a.Required) << "required comes from the old entry";
  EXPECT_EQ(a.Side, "") << "not even from the entry at the same path";
  const model::File& b = rec.Files[2];
  EXPECT_EQ(b.Path, "mods/b-1.20.1-2.0.jar.disabled");
  EXPECT_TRUE(b.Disabled);
  EXPECT_EQ(b.Name, "B by hash");
  EXPECT_EQ(b.Source, "curseforge");
  EXPECT_EQ(b.Side, "") << "a rescan never carries the side over";
  EXPECT_EQ(b.Version, "2.0") << "from the file name, skipping the game version";
  EXPECT_EQ(rec.Files[3].Type, "resourcepack");
  EXPECT_EQ(rec.Files[3].Name, "Faithful.zip");
  EXPECT_EQ(rec.Files[3].Source, "local");
}

TEST_F(Fingerprint, DisablingAModKeepsItAndACancelledRescanStoresNothing) {
  auto first = SyncModsAndComputeFingerprint(Context::Background(), pack);
  ASSERT_TRUE(first);
  fs::rename(pack + "/mods/a.jar", pack + "/mods/a.jar.disabled");
  auto second = SyncModsAndComputeFingerprint(Context::Background(), pack);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  model::Modpack rec = DecodeFile(pack + "/meta.vekta");
  EXPECT_EQ(rec.Files[1].Path, "mods/a.jar.disabled");
  EXPECT_TRUE(rec.Files[1].Disabled);
  EXPECT_EQ(rec.Files[1].Name, "Catalog A") << "catalog data follows the file by hash";

  const std::string before = Slurp(pack + "/meta.vekta");
  tmp.Write("modpacks/hand-built/mods/new.jar", "new");
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto cancelled = SyncModsAndComputeFingerprint(ctx, pack);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), ErrCanceled()));
  EXPECT_EQ(Slurp(pack + "/meta.vekta"), before);
}

TEST(FingerprintText, LoaderCaseAndEmptyFolders) {
  TempDir tmp;
  const std::string pack = tmp / "fresh-pack";
  auto fp = SyncModsAndComputeFingerprint(Context::Background(), pack + "/");
  ASSERT_TRUE(fp) << fp.error().message();
  EXPECT_EQ(*fp, Sha256sum(tmp, "kxl-fp:v1\nmc=\nmodloader=@\nitems=0\n"));
  for (const char* d : {"mods", "resourcepacks", "shaderpacks"}) EXPECT_TRUE(fs::is_directory(pack + "/" + d)) << d;
  model::Modpack rec = DecodeFile(pack + "/meta.vekta");
  EXPECT_EQ(rec.Name, "fresh-pack");
  EXPECT_EQ(rec.PackID.size(), 36u);
  EXPECT_EQ(rec.ManifestVersion, 1);

  model::Modpack lower = Record("x", "y");
  lower.Modloader = {"fabric", "0.15.0", {}};
  model::Modpack upper = lower;
  upper.Modloader.Type = "Fabric";
  EXPECT_NE(computeFingerprintV1(lower, {}, {}), computeFingerprintV1(upper, {}, {}));
  lower.Modloader.Type = "custom";
  EXPECT_TRUE(fingerprintTextV1(lower, {}, {}).ends_with("custom_modloader_items=0\n"));
  EXPECT_EQ(SyncModsAndComputeFingerprint(Context::Background(), " ").error().message(), "empty packDir");
}

}  // namespace
}  // namespace kx::mine::modload
