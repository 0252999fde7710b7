/*
 * Exercises a small persistent key-value store through its free functions Set, Get, Delete, Create
 * and Close, which share one open handle and ask a replaceable function for their folder. The
 * fixture puts its own function in place, so a test moves the store by assigning folder, or makes
 * the lookup fail by setting lookupError. A further test starts this binary again to have two
 * processes write to one store at once.
 */
#include "backend/addons/uimemory/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "backend/addons/config/config.h"
#include "platform/proc/process.h"
#include "support/env.h"
#include "support/tempdir.h"

namespace kx::uimemory {
namespace {

namespace fs = std::filesystem;
using kx::testing::TempDir;

// Points the store at a folder the test controls and counts the lookups.
class UiMemoryTest : public ::testing::Test {
 protected:
  // The lambda holds this, so it must not outlive the fixture; TearDown puts the previous function
  // back for that reason.
  void SetUp() override {
    previous_ = SetBaseDirFunc([this]() -> Result<std::string> {
      ++lookups;
      if (lookupError) return Fail(*lookupError);
      return folder;
    });
  }
  void TearDown() override {
    // Closes the store while its folder still exists, since dir is removed only after TearDown,
    // and keeps an open handle from reaching the next test.
    Close();
    SetBaseDirFunc(previous_);
  }

  TempDir dir;
  std::string folder = dir.path();
  std::optional<Error> lookupError;
  std::atomic<int> lookups{0};

 private:
  kv::DirFunc previous_;
};

TEST_F(UiMemoryTest, KeysAreTrimmedAndValuesKeptAsGiven) {
  // Trimming applies on writing and on reading alike, so "  theme " and "\ttheme" meet in one
  // entry, while the value keeps its blank and its newline.
  ASSERT_TRUE(Set("  theme ", " dark\n"));
  EXPECT_EQ(Get("theme"), " dark\n");
  EXPECT_EQ(Get("\ttheme"), " dark\n");

  ASSERT_TRUE(Set("theme", "light"));
  EXPECT_EQ(Get(" theme "), "light");

  // An empty value is a stored entry, distinct from a missing key, which gives an error.
  ASSERT_TRUE(Set("empty", ""));
  EXPECT_EQ(Get("empty"), "");

  ASSERT_TRUE(Delete(" theme"));
  auto gone = Get("theme");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "ui memory key not found: theme");
  EXPECT_TRUE(Delete("theme"));  // already gone: no error

  auto never = Get("  never set  ");
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().message(), "ui memory key not found: never set");
}

TEST_F(UiMemoryTest, BlankKeysFailBeforeTheStoreIsTouched) {
  for (std::string key : {"", "   ", "\t\n"}) {
    SCOPED_TRACE("[" + key + "]");
    auto g = Get(key);
    auto s = Set(key, "v");
    auto d = Delete(key);
    for (auto* err : {&g.error(), &s.error(), &d.error()}) EXPECT_EQ(err->message(), "ui memory key is empty");
  }
  // No lookup at all means that the key is checked before the folder is even asked for.
  EXPECT_EQ(lookups.load(), 0);
  EXPECT_FALSE(fs::exists(dir / "uistate"));
}

TEST_F(UiMemoryTest, CreatesFolderAndPrivateFile) {
  // Two levels are missing here, so the parents have to be created as well.
  folder = dir / "nested/data";
  ASSERT_TRUE(Create());
  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(::stat((folder + "/uistate").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file survives a reopen with its entries.
  ASSERT_TRUE(Set("k", "v"));
  // Drops the handle, so the next Get has to open the file again and read from disk.
  Close();
  EXPECT_EQ(Get("k"), "v");
}

TEST_F(UiMemoryTest, ReopensWhenTheFolderChanges) {
  const std::string a = dir / "a", b = dir / "b";
  folder = a;
  ASSERT_TRUE(Set("k", "in a"));
  // No Close is needed: the next call looks the folder up again and moves to the other store.
  folder = b;
  auto missing = Get("k");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "ui memory key not found: k");
  ASSERT_TRUE(Set("k", "in b"));
  // The same folder written differently is the same store.
  folder = " " + a + "/./ ";
  EXPECT_EQ(Get("k"), "in a");
  folder = b;
  EXPECT_EQ(Get("k"), "in b");
}

TEST_F(UiMemoryTest, OpeningFailuresAreWrappedAndRetried) {
  dir.Write("file", "x");
  // A folder with the store's own file name, so that creating the parent works and opening the
  // file fails.
  fs::create_directories(dir / "dirfile/uistate");
  // Each case fails at a later step: an unusable folder name, the lookup itself, creating the
  // folder, opening the file. The lookup error passes through unchanged, while the last two gain a
  // prefix naming the step.
  struct Case {
    const char* name;
    std::string folder;
    std::optional<Error> lookupError;
    std::string want;
  } cases[] = {
      {"blank folder", "  ", std::nullopt, "ui memory base dir is empty"},
      {"lookup fails", "", Error("config not initialized (call config.Init first)"),
       "config not initialized (call config.Init first)"},
      {"folder under a file", dir / "file/sub", std::nullopt,
       "create ui memory dir: mkdir " + (dir / "file") + ": not a directory"},
      {"store is a folder", dir / "dirfile", std::nullopt,
       "open ui memory db: open " + (dir / "dirfile/uistate") + ": is a directory"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    folder = c.folder;
    lookupError = c.lookupError;
    auto st = Create();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    // No handle was kept: a good folder works on the next call.
    folder = dir / "good";
    lookupError.reset();
    ASSERT_TRUE(Set("k", "v"));
    EXPECT_EQ(Get("k"), "v");
  }
}

TEST_F(UiMemoryTest, DefaultFolderIsTheSettingsFolder) {
  kx::testing::EnvGuard env;
  env.Set("HOME", dir / "home");
  env.Set("XDG_DATA_HOME", dir / "xdg");
  env.Unset("KESTROVA_QA");
  // Takes the place of the fixture's function; TearDown still restores the one from before SetUp.
  // With the variables above, the real settings folder lies inside the temporary one.
  SetBaseDirFunc(config::SettingsDir);
  ASSERT_TRUE(Set("k", "v"));
  EXPECT_TRUE(fs::exists(dir / "xdg/kestrova-launcher/launcher.json"));
  EXPECT_TRUE(fs::exists(dir / "xdg/kestrova-launcher/uistate"));
  EXPECT_EQ(Get("k"), "v");
}

// ---------------------------------------------------------------- second process

constexpr char kPeerEnv[] = "KX_UIMEMORY_PEER_DIR";
// Writes per process: enough for both loops to overlap, and known to both sides because they run
// the same binary.
constexpr int kEach = 60;

// Runs in a second process started by TwoProcessesUseTheStoreAtOnce, the
// way a chat window binds the store beside the main window.
TEST(UiMemoryPeer, DISABLED_SecondProcess) {
  const char* d = std::getenv(kPeerEnv);
  ASSERT_NE(d, nullptr);
  std::string folder = d;
  auto previous = SetBaseDirFunc([folder]() -> Result<std::string> { return folder; });
  auto st = Create();
  ASSERT_TRUE(st) << st.error().message();
  // Written by the parent before it started this process, so reading it shows that both use the
  // same file.
  EXPECT_EQ(Get("main"), "running");
  for (int i = 0; i < kEach; ++i) ASSERT_TRUE(Set("child:" + std::to_string(i), std::to_string(i)));
  Close();
  SetBaseDirFunc(previous);
}

TEST_F(UiMemoryTest, TwoProcessesUseTheStoreAtOnce) {
  ASSERT_TRUE(Set("main", "running"));  // this process holds the store open from here on

  proc::Command cmd;
  cmd.path = fs::read_symlink("/proc/self/exe");
  cmd.args = {"--gtest_filter=UiMemoryPeer.DISABLED_SecondProcess", "--gtest_also_run_disabled_tests"};
  cmd.env = {std::string(kPeerEnv) + "=" + dir.path()};
  cmd.stdoutMode = proc::Output::Capture;
  cmd.stderrMode = proc::Output::Capture;
  auto child = proc::Start(cmd);
  ASSERT_TRUE(child) << child.error().message();
  // Runs while the child writes. The prefixes keep the keys apart, so a missing entry means a lost
  // write and not an overwritten one.
  for (int i = 0; i < kEach; ++i) ASSERT_TRUE(Set("main:" + std::to_string(i), std::to_string(i)));
  auto status = (*child)->Wait();
  ASSERT_TRUE(status.Success()) << (*child)->CapturedStdout() << (*child)->CapturedStderr();
  EXPECT_NE((*child)->CapturedStdout().find("[  PASSED  ] 1 test"), std::string::npos);

  // All 120 entries must be there, the child's 60 read through the store this process opened
  // before they were written.
  for (int i = 0; i < kEach; ++i) {
    EXPECT_EQ(Get("child:" + std::to_string(i)), std::to_string(i));
    EXPECT_EQ(Get("main:" + std::to_string(i)), std::to_string(i));
  }
}

}  // namespace
}  // namespace kx::uimemory
