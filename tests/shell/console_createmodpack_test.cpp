// Creating a pack from the console with piped answers, run through the
// built executable under a temporary home; the pack list then shows it.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "backend/addons/squeeze/squeeze.h"
#include "backend/model/modpack.h"
#include "console_fixture.h"

namespace kx::launcher::testing {
namespace {

namespace fs = std::filesystem;

class ConsoleCreateModpack : public ConsoleBinaryTest {};

TEST_F(ConsoleCreateModpack, AVanillaPackFromPipedAnswers) {
  // The answers also test clean-up: the name has spaces around it and the loader is capitalised.
  ConsoleRun r = Run({"-console"}, "createmodpack\n  My Test Pack \n1.20.1\nVanilla\nlistmodpacks\n");
  EXPECT_TRUE(r.LoggedStarting("error:").empty()) << r.err;
  const std::string modpacks = GameRoot() + "/modpacks";
  // Piped answers are not echoed, so the prompts run together on one line. The groups are the new
  // id, its folder, the folder's suffix, then the listed id, loader and folder. The loader may be
  // listed as empty for a vanilla pack.
  const std::regex created(
      "> Название сборки: Версия Minecraft \\(например 1\\.20\\.1\\): "
      "Модлоадер \\(vanilla/fabric/quilt/forge/neoforge\\): "
      "Создано:\n  PackID: ([0-9a-f-]{36})\n  Dir: (" + modpacks + "/My_Test_Pack-([0-9a-f]{8}))\n"
      "> Modpacks:\n- ([0-9a-f-]{36}) \\| My Test Pack \\| mc=1\\.20\\.1 \\| loader=(vanilla)? +\\| dir=(.*)\n> ");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, created)) << r.out << "\n" << r.err;
  const std::string id = m[1], dir = m[2];
  // The folder name is the pack name with underscores for spaces plus the first eight characters
  // of the id, so an id starting 1a2b3c4d gives My_Test_Pack-1a2b3c4d.
  EXPECT_EQ(m[3].str(), id.substr(0, 8));
  EXPECT_EQ(m[4].str(), id);
  EXPECT_EQ(m[6].str(), dir);
  for (const char* sub : {"mods", "resourcepacks", "shaderpacks"}) EXPECT_TRUE(fs::is_directory(dir + "/" + sub)) << sub;
  model::Modpack rec;
  // Reads the stored record back from disk, so the check does not rest on the console's output
  // alone.
  ASSERT_TRUE(squeeze::DecodeInto(dir + "/meta.vekta", rec, squeeze::SystemOptions()));
  EXPECT_EQ(rec.PackID, id);
  EXPECT_EQ(rec.Name, "My Test Pack");
  EXPECT_EQ(rec.MinecraftVersion, "1.20.1");
  EXPECT_EQ(rec.ManifestVersion, 1);
}

TEST_F(ConsoleCreateModpack, RefusalsBeforeAnythingIsWritten) {
  ConsoleRun noVersion = Run({"-console"}, "createmodpack\nName\n\n");
  EXPECT_TRUE(noVersion.LoggedLine("error: minecraft version is required")) << noVersion.err;
  ConsoleRun badLoader = Run({"-console"}, "createmodpack\nName\n1.20.1\noptifine\n");
  EXPECT_TRUE(badLoader.LoggedLine("error: unknown modloader: \"optifine\"")) << badLoader.err;
  // An existing but empty modpacks folder is accepted; only an entry inside it fails the test.
  EXPECT_FALSE(fs::exists(GameRoot() + "/modpacks") && !fs::is_empty(GameRoot() + "/modpacks"));
}

}  // namespace
}  // namespace kx::launcher::testing
