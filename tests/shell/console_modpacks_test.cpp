// The console's pack list, run through the built executable under a
// temporary home: a pack whose record is plain legacy JSON and one whose
// record is garbage both load, repaired on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "backend/addons/squeeze/squeeze.h"
#include "backend/model/modpack.h"
#include "console_fixture.h"

namespace kx::launcher::testing {
namespace {

namespace fs = std::filesystem;
using kx::testing::Slurp;

class ConsoleModpacks : public ConsoleBinaryTest {};

TEST_F(ConsoleModpacks, ListsRepairedPacks) {
  ConsoleRun empty = Run({"-console", "listmodpacks"}, "");
  EXPECT_EQ(empty.out, "(no modpacks found)\n") << empty.err;

  const std::string modpacks = GameRoot() + "/modpacks";
  home.Write(".kestrova/modpacks/legacy/meta.vekta",
             R"({"name":"Legacy","packId":"11111111-2222-3333-4444-555555555555","minecraftVersion":"1.19.2",)"
             R"("modloader":{"type":"forge","version":"43.2.0"}})");
  home.Write(".kestrova/modpacks/My_Pack-1a2b3c4d/meta.vekta", "garbage");
  fs::create_directories(modpacks + "/My_Pack-1a2b3c4d/versions/1.20.1");

  ConsoleRun r = Run({"-console", "listmodpacks"}, "");
  EXPECT_TRUE(r.LoggedStarting("error:").empty()) << r.err;
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(r.out.substr(at, nl - at));
  }
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0], "Modpacks:");
  const std::string legacyLine = "- 11111111-2222-3333-4444-555555555555 | Legacy | mc=1.19.2 | loader=forge 43.2.0 | dir=" +
                                 modpacks + "/legacy";
  const std::regex recovered("- ([0-9a-f-]{36}) \\| My Pack \\| mc=1\\.20\\.1 \\| loader=vanilla  \\| dir=" + modpacks +
                             "/My_Pack-1a2b3c4d");
  std::smatch m;
  const bool legacyFirst = lines[1] == legacyLine;
  const std::string& other = legacyFirst ? lines[2] : lines[1];
  EXPECT_EQ(legacyFirst ? lines[1] : lines[2], legacyLine) << r.out;
  ASSERT_TRUE(std::regex_match(other, m, recovered)) << r.out;
  EXPECT_EQ(legacyFirst, std::string("11111111-2222-3333-4444-555555555555") < m[1].str()) << "ascending pack ids";

  // The legacy record is now a container with a last-good copy beside it.
  const std::string legacyMeta = modpacks + "/legacy/meta.vekta";
  model::Modpack legacy;
  ASSERT_TRUE(squeeze::DecodeInto(legacyMeta, legacy, squeeze::SystemOptions()));
  EXPECT_EQ(legacy.PackID, "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(legacy.PackVersion, "v1.0.0");
  EXPECT_EQ(Slurp(legacyMeta + ".lastgood.bak"), Slurp(legacyMeta));

  // The garbage was moved aside, and a fresh record written.
  const std::string packDir = modpacks + "/My_Pack-1a2b3c4d";
  int broken = 0;
  for (const auto& e : fs::directory_iterator(packDir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("meta.vekta.broken-")) {
      ++broken;
      EXPECT_EQ(Slurp(e.path().string()), "garbage");
    }
  }
  EXPECT_EQ(broken, 1);
  model::Modpack fresh;
  ASSERT_TRUE(squeeze::DecodeInto(packDir + "/meta.vekta", fresh, squeeze::SystemOptions()));
  EXPECT_EQ(fresh.Name, "My Pack");
  EXPECT_EQ(fresh.MinecraftVersion, "1.20.1");
  EXPECT_EQ(fresh.Modloader.Type, "vanilla");
  EXPECT_EQ(fresh.PackID, m[1].str());

  // A second run finds the same packs and changes nothing.
  ConsoleRun again = Run({"-console", "listmodpacks"}, "");
  EXPECT_EQ(again.out, r.out);
}

}  // namespace
}  // namespace kx::launcher::testing
