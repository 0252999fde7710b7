/*
 * Checks how the config paths are worked out from environment variables: the QA switch, the QA
 * directories, the launcher data directory, the game root and the QA temp directory. The fixture
 * clears the variables first, then each test sets what it needs and compares the returned path as
 * text. Table rows hold optional values, so a row can tell an unset variable from a blank one.
 */
#include "backend/addons/config/dirs.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "support/env.h"
#include "support/tempdir.h"

namespace kx::config {
namespace {

using kx::testing::EnvGuard;
using kx::testing::TempDir;

// Every variable these functions read, cleared so the host does not leak
// into a case.
class DirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"KESTROVA_QA", "KESTROVA_DATA_DIR", "KESTROVA_INSTANCES_DIR", "XDG_DATA_HOME"}) env.Unset(v);
    // A fixed home keeps the result independent of the account running the tests; cases about the
    // home directory replace it.
    env.Set("HOME", "/home/tester");
  }
  // nullopt unsets the variable.
  void set(const char* name, const std::optional<std::string>& v) {
    // An empty string is still set, so "" and nullopt are two separate cases.
    if (v) env.Set(name, *v);
    else env.Unset(name);
  }
  // Read at run time, since a relative QA directory is resolved against the working directory of
  // the test process.
  std::string cwd() const { return std::filesystem::current_path().string(); }

  EnvGuard env;
};

TEST_F(DirsTest, QASwitchAcceptsOnlyItsFourWords) {
  struct Case {
    std::optional<std::string> value;
    bool want;
  };
  // Outer whitespace and letter case are ignored, so "\tYes\n" counts as yes. Inner whitespace
  // stays, so "1 1" matches no word.
  const Case cases[] = {
      {"1", true},     {"on", true},      {"yes", true},  {"true", true},   {" TRUE ", true},
      {"\tYes\n", true}, {"On", true},    {"0", false},   {"off", false},   {"", false},
      {"y", false},    {"enabled", false}, {"1 1", false}, {std::nullopt, false},
  };
  for (const auto& c : cases) {
    set("KESTROVA_QA", c.value);
    EXPECT_EQ(QAEnabled(), c.want) << (c.value ? "\"" + *c.value + "\"" : "unset");
  }
}

TEST_F(DirsTest, QADirsApplyOnlyInQAModeAndAreAbsoluteAndClean) {
  struct Case {
    std::optional<std::string> qa;
    std::optional<std::string> value;
    std::string want;
  };
  // "  /qa/x/../data//  " is trimmed, ".." removes "x", and the trailing slashes go, leaving
  // "/qa/data". A blank value gives the same empty result as an unset one.
  const Case cases[] = {
      {std::nullopt, "/qa/data", ""},
      {"no", "/qa/data", ""},
      {"1", "/qa/data", "/qa/data"},
      {"yes", "  /qa/x/../data//  ", "/qa/data"},
      {"on", "rel/data/", cwd() + "/rel/data"},
      {"true", "   ", ""},
      {"true", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    set("KESTROVA_QA", c.qa);
    set("KESTROVA_DATA_DIR", c.value);
    set("KESTROVA_INSTANCES_DIR", c.value);
    EXPECT_EQ(QADataDir(), c.want);
    EXPECT_EQ(QAInstancesDir(), c.want);
    EXPECT_EQ(qaDir("KESTROVA_DATA_DIR"), c.want);
  }
}

TEST_F(DirsTest, LauncherDataDirPrefersQAThenXdgThenHome) {
  struct Case {
    std::optional<std::string> qa, dataDir, xdg, home;
    std::string want;
  };
  // The QA directory is used as it stands, while the XDG and home paths get the launcher folder
  // appended. Without QA mode "/qa" is ignored, and a blank QA directory falls through to XDG.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "/home/u", "/home/u/.local/share/kestrova-launcher"},
      {std::nullopt, std::nullopt, " /home/u/ ", "/ignored", "/home/u/kestrova-launcher"},
      {std::nullopt, std::nullopt, "  ", " /home/u/./ ", "/home/u/.local/share/kestrova-launcher"},
      {std::nullopt, "/qa", "/xdg", "/home/u", "/xdg/kestrova-launcher"},
      {"1", "/qa/", "/xdg", "/home/u", "/qa"},
      {"1", " ", "/xdg", "/home/u", "/xdg/kestrova-launcher"},
  };
  for (const auto& c : cases) {
    set("KESTROVA_QA", c.qa);
    set("KESTROVA_DATA_DIR", c.dataDir);
    set("XDG_DATA_HOME", c.xdg);
    set("HOME", c.home);
    auto got = DefaultLauncherDataDir();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
    auto webview = WebviewDataDir();
    ASSERT_TRUE(webview);
    EXPECT_EQ(*webview, c.want + "/webview");
  }
}

TEST_F(DirsTest, GameRootIsQAInstancesElseDotKestrovaInHome) {
  env.Set("HOME", "/home/u/");
  EXPECT_EQ(DefaultMinecraftDir().value(), "/home/u/.kestrova");
  // The variable alone changes nothing; the result moves only once the switch is on as well.
  env.Set("KESTROVA_INSTANCES_DIR", "/qa/inst");
  EXPECT_EQ(DefaultMinecraftDir().value(), "/home/u/.kestrova");
  env.Set("KESTROVA_QA", "1");
  EXPECT_EQ(DefaultMinecraftDir().value(), "/qa/inst");
}

TEST_F(DirsTest, BlankHomeFallsBackToTheAccountDatabase) {
  passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  std::string want = std::filesystem::path(pw->pw_dir).lexically_normal().string();
  // lexically_normal keeps a trailing slash, which HomeDir drops. The size check stops a bare "/"
  // from becoming empty.
  if (want.size() > 1 && want.back() == '/') want.pop_back();
  for (std::optional<std::string> home : {std::optional<std::string>("  "), std::optional<std::string>()}) {
    set("HOME", home);
    EXPECT_EQ(HomeDir().value(), want);
    EXPECT_EQ(DefaultMinecraftDir().value(), want + "/.kestrova");
  }
}

TEST_F(DirsTest, QATempDirIsCreatedUnderTheQADataDir) {
  TempDir tmp;
  env.Set("KESTROVA_DATA_DIR", tmp.path());
  EXPECT_EQ(QATempDir(), "");  // QA mode off
  // Asking with QA mode off must not create the directory either.
  EXPECT_FALSE(std::filesystem::exists(tmp / "temp"));
  env.Set("KESTROVA_QA", "true");
  EXPECT_EQ(QATempDir(), tmp.path() + "/temp");
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "temp"));
  env.Unset("KESTROVA_DATA_DIR");
  // With no QA data directory the answer is empty, even in QA mode.
  EXPECT_EQ(QATempDir(), "");
}

}  // namespace
}  // namespace kx::config
