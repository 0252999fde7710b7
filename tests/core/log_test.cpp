/*
 * Checks the log file's line format and the outcome of atomic file writes, both inside a temporary
 * folder.
 */
#include <gtest/gtest.h>

#include <regex>

#include "core/files.h"
#include "core/log.h"
#include "support/tempdir.h"

namespace kx {
namespace {

TEST(Log, LinesCarryMicrosecondsAndTeeToFile) {
  kx::testing::TempDir dir;
  // The test does not create the folder sub, so attaching has to succeed without it being there.
  std::string path = dir / "sub/launcher-debug.log";
  ASSERT_TRUE(log::AttachFile(path));
  log::Printf("modload: %q installed in %v", "fabric", std::chrono::milliseconds(1500));
  // This text brings its own newline and the first does not, yet the pattern expects one newline
  // after each.
  log::Printf("second\n");
  log::CloseFile();
  std::string text = kx::testing::Slurp(path);
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} modload: "fabric" installed in 1\.5s\n)"
                  R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} second\n)");
  // regex_match must cover the whole text, so an extra line or blank would fail too.
  EXPECT_TRUE(std::regex_match(text, line)) << text;
  EXPECT_FALSE(log::FileAttached());
}

TEST(Files, AtomicWriteKeepsModeAndLeavesNoTemp) {
  kx::testing::TempDir dir;
  std::string path = dir / "session_store.json";
  ASSERT_TRUE(WriteFileAtomic(path, "one", {.mode = 0600}));
  // The second write meets an existing file, so it covers replacing and not just creating.
  ASSERT_TRUE(WriteFileAtomic(path, "two", {.mode = 0600}));
  EXPECT_EQ(ReadFile(path).value(), "two");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // st_mode also holds the file type, so the mask keeps the permission bits alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  // A failed rename (target is a non-empty folder) keeps nothing behind.
  std::filesystem::create_directories(dir / "blocked/x");
  auto st2 = WriteFileAtomic(dir / "blocked", "data");
  ASSERT_FALSE(st2);
  EXPECT_FALSE(std::filesystem::exists(dir / "blocked.tmp"));
  auto missing = ReadFile(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().message(), "open " + (dir / "nope") + ": no such file or directory");
}

}  // namespace
}  // namespace kx
