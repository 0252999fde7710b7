// Other launchers' instance folders under a home folder of the test's own.
#include <gtest/gtest.h>

#include "backend/mine/modload/importer/importer.h"
#include "importer_fixture.h"
#include "support/env.h"

namespace kx::mine::modload::importer {
namespace {

using namespace testing;

constexpr const char* kFabricPack =
    R"({"components":[{"uid":"net.minecraft","version":"1.20.1"},{"uid":"net.fabricmc.fabric-loader","version":"0.15.0"}]})";

class Instances : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Unset("APPDATA");
    env.Set("HOME", tmp / "home");
    fs::create_directories(tmp / "home");
  }
  kx::testing::TempDir tmp;
  kx::testing::EnvGuard env;
};

TEST_F(Instances, NoDefaultFolders) {
  EXPECT_TRUE(DefaultMMCInstanceDirs().empty());
  auto l = ListMMCInstances("");
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_TRUE(l->empty());
  auto missing = ListMMCInstances(tmp / "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "папка недоступна: open " + (tmp / "nowhere") + ": no such file or directory");
}

TEST_F(Instances, ListingFromTheDefaultFolders) {
  const std::string prism = tmp / "home/.local/share/PrismLauncher/instances";
  const std::string multimc = tmp / "home/MultiMC/instances";
  Folder(tmp, "home/.local/share/PrismLauncher/instances",
         {{"beta/mmc-pack.json", kFabricPack},
          {"beta/.minecraft/mods/a.jar", "x"},
          {"beta/.minecraft/mods/b.JAR", "x"},
          {"beta/.minecraft/mods/notes.txt", "x"},
          {"beta/.minecraft/mods/sub/c.jar", "x"},
          {"beta/minecraft/mods/other.jar", "x"},
          {"cfgonly/instance.cfg", "name=Nope"},
          {"broken/mmc-pack.json", "{"},
          {"broken/instance.cfg", "name=Broken"}});
  Folder(tmp, "home/MultiMC/instances",
         {{"vanilla/mmc-pack.json", R"({"components":[{"uid":"net.minecraft","version":"1.19.4"}]})"},
          {"vanilla/instance.cfg", "[General]\nname=Survival World\n"},
          {"vanilla/minecraft/mods/m.jar", "x"},
          {"alpha/mmc-pack.json", R"({"components":[]})"},
          {"alpha/instance.cfg", "name=Alpha"}});
  fs::create_directory_symlink(prism + "/beta", multimc + "/linked");
  EXPECT_EQ(DefaultMMCInstanceDirs(), (std::vector<std::string>{multimc, prism}));

  auto l = ListMMCInstances(" ");
  ASSERT_TRUE(l) << l.error().message();
  std::vector<std::string> names;
  for (const auto& i : *l) names.push_back(i.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "Survival World"}));
  EXPECT_EQ((*l)[1], (MMCInstance{prism + "/beta", "beta", "1.20.1", "fabric", "0.15.0", 2}));
  EXPECT_EQ((*l)[2].modCount, 1);
  EXPECT_EQ((*l)[2].dir, multimc + "/vanilla");
  const json::Value row = json::Value::parse(json::Marshal((*l)[2]));
  EXPECT_FALSE(row.contains("modloaderType"));
  EXPECT_EQ(row["minecraftVersion"], "1.19.4");

  auto named = ListMMCInstances(prism);
  ASSERT_TRUE(named);
  ASSERT_EQ(named->size(), 1u);
  EXPECT_EQ(named->front().name, "beta");
}

}  // namespace
}  // namespace kx::mine::modload::importer
