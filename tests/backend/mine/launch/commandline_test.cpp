#include "backend/mine/commandline.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/files.h"
#include "support/tempdir.h"

namespace kx::mine {
namespace {

using kx::testing::TempDir;
using namespace std::chrono_literals;

TEST(LaunchCommand, DescriptionAndClasspathCount) {
  struct Case {
    std::vector<std::string> args;
    int entries;
  };
  const Case cases[] = {
      {{"-Xmx1G", "-cp", "a:b:c", "Main"}, 3},
      {{" --class-path ", "a"}, 1},
      {{"-classpath", "  "}, 0},
      {{"-cp"}, 0},
      {{"Main", "--cp", "a:b"}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(countClasspathEntries(c.args), c.entries);

  auto b = buildJavaLaunchCommand(nullptr, "/j/bin/java", "/v", {"-cp", "a:b:c", "M", "--x"}, 17, " M ");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->description, "/j/bin/java (mainClass=M, args=4, cpEntries=3)");
  EXPECT_EQ(b->command.cmd.path, "/j/bin/java");
  EXPECT_EQ(b->command.cmd.args, (std::vector<std::string>{"-cp", "a:b:c", "M", "--x"}));
  EXPECT_TRUE(b->argFile.empty());
}

TEST(LaunchCommand, ArgFileCleanup) {
  TempDir t;
  {
    // Nothing tracked: no timer, nothing removed.
    argFileCleanup c;
    c.track({"", "  "});
    c.removeLater();
    EXPECT_FALSE(c.armed());
    EXPECT_TRUE(c.tracked().empty());
  }
  std::string a = t.Write("a.args", "x"), b = t.Write("b.args", "y");
  {
    argFileCleanup c;
    c.track({" " + a + " ", a, b});
    EXPECT_EQ(c.tracked(), (std::vector<std::string>{a, a, b}));
    c.removeLater();
    EXPECT_TRUE(c.armed());
    c.removeNow();
    EXPECT_FALSE(c.armed());
    EXPECT_FALSE(std::filesystem::exists(a));
    EXPECT_FALSE(std::filesystem::exists(b));
  }
  {
    // The timer removes them on its own.
    std::string late = t.Write("late.args", "z");
    argFileCleanup c(1ms);
    c.track({late});
    c.removeLater();
    while (std::filesystem::exists(late)) std::this_thread::yield();
    while (c.armed()) std::this_thread::yield();
    EXPECT_TRUE(c.tracked().empty());
  }
  track(nullptr, {a});
  removeLater(nullptr);
  removeNow(nullptr);
}

TEST(LaunchCommand, PreferJavaExe) {
  TempDir t;
  std::string javaw = t.Write("bin/javaw.exe", ""), other = t.Write("other/JAVAW.EXE", "");
  t.Write("bin/java.exe", "");
  EXPECT_EQ(preferJavaExe(javaw), t / "bin/java.exe");
  EXPECT_EQ(preferJavaExe(other), other);
  EXPECT_EQ(preferJavaExe("/usr/bin/java"), "/usr/bin/java");
}

TEST(LaunchCommand, SkinCaches) {
  TempDir t;
  std::string root = t / "root", setting = t / "packs/p";
  t.Write("root/assets/skins/ab/abcdef", "skin");
  t.Write("root/assets/skins/old", "skin");
  t.Write("packs/p/assets/skins/cd/x", "skin");
  model::Modpack pack;
  ASSERT_TRUE(clearAssetsSkinsDirsForLaunch(root, nullptr, setting));
  EXPECT_TRUE(std::filesystem::is_empty(root + "/assets/skins"));
  EXPECT_TRUE(std::filesystem::exists(setting + "/assets/skins/cd/x"));  // not a pack launch
  ASSERT_TRUE(clearAssetsSkinsDirsForLaunch(root, &pack, " " + setting + " "));
  EXPECT_TRUE(std::filesystem::is_empty(setting + "/assets/skins"));
  EXPECT_TRUE(std::filesystem::is_directory(setting + "/vanilla/assets/skins"));
  // The same folder named twice is cleared once and does no harm.
  ASSERT_TRUE(clearAssetsSkinsDirsForLaunch(setting + "/", &pack, setting));
  // A file where the folder should be is an error.
  t.Write("blocked/assets/skins", "file");
  EXPECT_FALSE(clearAssetsSkinsDirsForLaunch(t / "blocked", nullptr, ""));
}

}  // namespace
}  // namespace kx::mine
