#include "core/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <thread>

#include "core/paths.h"
#include "support/env.h"
#include "support/fake_clock.h"
#include "support/tempdir.h"

namespace kx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kx::testing::EnvGuard;
using kx::testing::FakeClock;
using kx::testing::Slurp;
using kx::testing::TempDir;

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PathLexical, CleanAndRelFollowGoRules) {
  const std::pair<std::string, std::string> clean[] = {
      {"", "."},         {"/", "/"},       {"a//b/./c/", "a/b/c"}, {"/../a", "/a"},   {"../../a/..", "../.."},
      {"a/../..", ".."}, {"./..foo", "..foo"}, {"/a/b/../../..", "/"}, {"a/b/..", "a"},
  };
  for (auto& [in, want] : clean) EXPECT_EQ(CleanPath(in), want) << in;

  EXPECT_EQ(RelPath("/a/b", "/a/b/c/d").value(), "c/d");
  EXPECT_EQ(RelPath("/a/b", "/a/x").value(), "../x");
  EXPECT_EQ(RelPath("/a/b", "/a/b").value(), ".");
  EXPECT_EQ(RelPath("a", "/a").error().message(), "Rel: can't make /a relative to a");
}

TEST(SafeJoin, JoinsInsideTheBaseAndRefusesEverythingElse) {
  struct Case {
    std::string base, rel, want, err;
  };
  const Case cases[] = {
      {"/base", "a/b.txt", "/base/a/b.txt", ""},
      {" /base/ ", " ./a//b/ ", "/base/a/b", ""},
      {"/base", ".", "/base", ""},
      {"/base", "a/../b", "/base/b", ""},
      {"/base", "..foo/x", "/base/..foo/x", ""},
      {"rel/base", "x", "rel/base/x", ""},
      {"/base", "..", "", "safejoin: path escapes base: \"..\""},
      {"/base", "a/../../etc", "", "safejoin: path escapes base: \"a/../../etc\""},
      {"/base", " /etc/passwd", "", "safejoin: absolute path not allowed: \"/etc/passwd\""},
      {"/", "/x", "", "safejoin: absolute path not allowed: \"/x\""},
      {" \t", "a", "", "safejoin: empty base"},
      {"/base", "  ", "", "safejoin: empty path"},
  };
  for (const auto& c : cases) {
    auto got = SafeJoin(c.base, c.rel);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.rel << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.rel;
    } else {
      ASSERT_FALSE(got) << c.rel << " gave " << *got;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

TEST(EnsureDir, MovesBlockingFilesAsideAndCreatesTheFolder) {
  TempDir tmp;
  // A regular file where a parent folder must be.
  tmp.Write("a", "parent content");
  ASSERT_TRUE(EnsureDir(tmp / "a/b/c"));
  EXPECT_TRUE(fs::is_directory(tmp / "a/b/c"));
  auto names = entries(tmp.path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "a");
  EXPECT_TRUE(std::regex_match(names[1], std::regex(R"(a\.bak-file-\d{8}-\d{6})"))) << names[1];
  EXPECT_EQ(Slurp(tmp / names[1]), "parent content");

  // A regular file where the folder itself must be.
  tmp.Write("d", "self");
  ASSERT_TRUE(EnsureDir("  " + tmp / "d" + "/ "));
  EXPECT_TRUE(fs::is_directory(tmp / "d"));
  int baks = 0;
  for (auto& n : entries(tmp.path())) {
    if (n.starts_with("d.bak-file-")) {
      ++baks;
      EXPECT_EQ(Slurp(tmp / n), "self");
    }
  }
  EXPECT_EQ(baks, 1);

  // An existing folder is left alone.
  ASSERT_TRUE(EnsureDir(tmp / "d"));
  EXPECT_EQ(entries(tmp.path()).size(), 4u);

  EXPECT_EQ(EnsureDir(" \t").error().message(), "empty path");
}

class RenameToBakTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.emplace().Set("TZ", "XYZ-3");
    ::tzset();
  }
  void TearDown() override {
    env_.reset();
    ::tzset();
  }
  TempDir tmp;
  // 2024-03-01T21:05:09Z is 2024-03-02 00:05:09 at +03:00.
  FakeClock clock{WallTime(std::chrono::seconds(1709327109))};

 private:
  std::optional<EnvGuard> env_;
};

TEST_F(RenameToBakTest, UsesLocalTimeThenNumberedSuffixes) {
  std::string path = tmp.Write("launcher.json", "v1");
  std::string base = path + ".bak-file-20240302-000509";
  EXPECT_EQ(RenameToBak(path, clock).value(), base);
  EXPECT_EQ(Slurp(base), "v1");

  tmp.Write("launcher.json", "v2");
  tmp.Write("launcher.json.bak-file-20240302-000509-1", "taken");
  EXPECT_EQ(RenameToBak(path, clock).value(), base + "-2");
  EXPECT_EQ(Slurp(base + "-2"), "v2");
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(RenameToBakTest, GivesUpWhenAllHundredNamesAreTaken) {
  std::string path = tmp.Write("f", "keep");
  std::string base = path + ".bak-file-20240302-000509";
  tmp.Write("f.bak-file-20240302-000509", "");
  for (int i = 1; i <= 99; ++i) tmp.Write("f.bak-file-20240302-000509-" + std::to_string(i), "");
  auto got = RenameToBak(path, clock);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "cannot find free bak name for " + path);
  EXPECT_EQ(Slurp(path), "keep");
}

TEST(Existence, FileAndPathExistAnswerTheirOwnQuestions) {
  TempDir tmp;
  tmp.Write("file", "x");
  fs::create_directory(tmp / "dir");
  fs::create_symlink("missing", tmp / "dangling");
  struct Case {
    std::string path;
    bool file, pathExists;
  };
  const Case cases[] = {
      {tmp / "file", true, true},     {tmp / "file/", true, false},   {tmp / "dir", true, false},
      {tmp / "dir/", true, true},     {tmp / "dir\\", false, true},   {tmp / "dir//\\/", false, true},
      {tmp / "nothing", false, false}, {tmp / "nothing/", false, false}, {tmp / "dangling", false, false},
  };
  for (const auto& c : cases) {
    auto f = FileExists(c.path);
    auto p = PathExists(c.path);
    // "file/" cannot be examined by stat: FileExists reports that error.
    if (c.path == tmp / "file/") {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().message(), "stat " + c.path + ": not a directory");
    } else {
      ASSERT_TRUE(f) << c.path << ": " << f.error().message();
      EXPECT_EQ(*f, c.file) << c.path;
    }
    ASSERT_TRUE(p) << c.path << ": " << p.error().message();
    EXPECT_EQ(*p, c.pathExists) << c.path;
  }
  EXPECT_TRUE(PathExists("/").value());
  EXPECT_TRUE(PathExists("\\/").value());  // all separators stripped: "/"

  auto under = PathExists(tmp / "file/sub");
  ASSERT_FALSE(under);
  EXPECT_EQ(under.error().message(), "stat " + tmp / "file/sub" + ": not a directory");
}

TEST(ListDirs, ListsRealSubfoldersSortedByName) {
  TempDir tmp;
  for (auto* d : {"b", "a", "c.d"}) fs::create_directory(tmp / d);
  tmp.Write("file", "");
  fs::create_directory_symlink(tmp / "a", tmp / "link");
  EXPECT_EQ(ListDirs(tmp.path()).value(), (std::vector<std::string>{tmp / "a", tmp / "b", tmp / "c.d"}));
  EXPECT_EQ(ListDirs(tmp.path() + "/").value().front(), tmp / "a");
  EXPECT_EQ(ListDirs(tmp / "none").error().message(), "open " + tmp / "none" + ": no such file or directory");
}

TEST(PackFolderSlug, MakesSafeAsciiFolderNames) {
  const std::string abc200 = [] {
    std::string s;
    for (int i = 0; i < 50; ++i) s += "abc ";
    return s;
  }();
  ASSERT_EQ(abc200.size(), 200u);
  std::string abc79;
  for (int i = 0; i < 19; ++i) abc79 += "abc_";
  abc79 += "abc";

  const std::pair<std::string, std::string> cases[] = {
      {"  My Pack  ", "My_Pack"},
      {"Привет мир", "Privet_mir"},
      {"Сборка №1", "Sborka_No1"},
      {"Crème Brûlée", "Creme_Brulee"},
      {"***", ""},
      {"", ""},
      {" \t ", ""},
      {"😀", ""},
      {"x😀y", "xy"},
      {"a/b\\c:d*e?f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j"},
      {"..--__Name__--..", "Name"},
      {"a  * b", "a_b"},
      {"tab\there\x7f!", "tabhere!"},
      {"1.20.1 Fabric", "1.20.1_Fabric"},
      {abc200, abc79},
      {std::string(200, 'z'), std::string(80, 'z')},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(PackFolderSlug(in), want) << in;
}

TEST(PackFolderSlug, IsSafeToCallFromManyThreads) {
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          if (PackFolderSlug("Привет мир " + std::to_string(i)) != "Privet_mir_" + std::to_string(i)) ++wrong;
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kx
