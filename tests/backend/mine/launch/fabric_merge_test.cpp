// A Fabric version written by the loader installer from the published meta
// files, merged with Mojang's own description of its game version.
#include <gtest/gtest.h>

#include <set>

#include "backend/mine/classpath.h"
#include "backend/mine/install/metainstaller/install.h"
#include "backend/mine/install/metainstaller/meta_fixture.h"
#include "backend/mine/install/metainstaller/versionfiles.h"
#include "backend/mine/versionmeta.h"
#include "core/strings.h"

namespace kx::mine {
namespace {

namespace mi = install::metainstaller;

class FabricMerge : public mi::testing::MetaFixture {};

TEST_F(FabricMerge, ChildWrittenByTheInstallerMergesWithItsParent) {
  mi::testing::MetaServer meta(mi::testing::RealMetaDir());
  auto client = ClientFor(meta.base());
  mi::MetaInstallRequest req;
  req.Dir = root();
  req.MinecraftVersion = "1.20.1";
  req.LoaderUID = "net.fabricmc.fabric-loader";
  req.LoaderVersion = "0.16.10";
  auto components = mi::resolveAll(client, Context::Background(), req);
  ASSERT_TRUE(components) << components.error().message();
  auto profile = mi::mergeProfile(*components);

  vmeta::VersionMeta parent;
  ASSERT_TRUE(json::Unmarshal(kx::testing::Slurp(kx::testing::FixturesDir() + "/real/mojang/versions/1.20.1.json"), parent));
  const std::string id = mi::BuildVersionID("1.20.1", req.LoaderUID, req.LoaderVersion);
  const std::string dir = R("versions/" + id);
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(mi::writeVersionMetaJSON("1.20.1", dir, id, profile, {}, &parent));
  vmeta::VersionMeta child;
  ASSERT_TRUE(json::Unmarshal(kx::testing::Slurp(dir + "/" + id + ".json"), child));
  ASSERT_EQ(child.inheritsFrom, "1.20.1");

  auto merged = mergeVersionMeta(parent, child);
  EXPECT_EQ(merged.id, id);
  EXPECT_EQ(merged.mainClass, "net.fabricmc.loader.impl.launch.knot.KnotClient");
  EXPECT_EQ(merged.assetIndex, parent.assetIndex);
  ASSERT_TRUE(merged.javaVersion);
  EXPECT_GE(merged.javaVersion->majorVersion, 17);
  // The child repeats the game's argument lists; each entry stays once.
  ASSERT_TRUE(merged.arguments && parent.arguments);
  EXPECT_EQ(merged.arguments->jvm, parent.arguments->jvm);
  EXPECT_EQ(merged.arguments->game, parent.arguments->game);

  // Every library of the child first; of the parent only what the child
  // does not name by group and artifact.
  std::set<std::string> childKeys;
  for (const auto& l : child.libraries) childKeys.insert(*libGA(l.name));
  ASSERT_GE(merged.libraries.size(), child.libraries.size());
  for (size_t i = 0; i < child.libraries.size(); ++i) EXPECT_EQ(merged.libraries[i], child.libraries[i]);
  for (size_t i = child.libraries.size(); i < merged.libraries.size(); ++i)
    EXPECT_FALSE(childKeys.contains(*libGA(merged.libraries[i].name))) << merged.libraries[i].name;

  auto cp = buildClasspath(&merged, root(), dir, id);
  ASSERT_TRUE(cp) << cp.error().message();
  auto entries = strings::Split(*cp, ":");
  EXPECT_EQ(entries.back(), R("versions/1.20.1/1.20.1.jar"));
  auto has = [&](std::string_view part) {
    return std::any_of(entries.begin(), entries.end(), [&](const std::string& e) { return strings::Contains(e, part); });
  };
  EXPECT_TRUE(has("/net/fabricmc/fabric-loader/0.16.10/"));
  EXPECT_TRUE(has("/net/fabricmc/intermediary/1.20.1/"));
  EXPECT_TRUE(has("/com/mojang/brigadier/"));
  EXPECT_EQ(std::set<std::string>(entries.begin(), entries.end()).size(), entries.size());
}

}  // namespace
}  // namespace kx::mine
