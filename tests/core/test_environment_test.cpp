// What every test is given by ctest: the tree it reads (the checkout, with
// the real-file fixtures inside it), the build it runs from, and the
// folder put first on PATH (Debian's python3 for the tests' peers). A
// discovered test that lost one of them would read another checkout's
// files or another python quietly, so this one fails on it instead.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

TEST(TestEnvironment, CtestGivesTheTreeTheBuildAndThePathPrefix) {
  const std::string source = env("KX_SOURCE_DIR"), binary = env("KX_BINARY_DIR"), path = env("PATH");
  std::cout << "KX_SOURCE_DIR=" << source << "\nKX_BINARY_DIR=" << binary << "\nPATH=" << path << "\n";
  namespace fs = std::filesystem;
  ASSERT_FALSE(source.empty()) << "KX_SOURCE_DIR is not set";
  ASSERT_FALSE(binary.empty()) << "KX_BINARY_DIR is not set";
  EXPECT_TRUE(fs::exists(fs::path(source) / "tests/fixtures/README.md")) << source << " holds no fixtures";
  EXPECT_TRUE(fs::exists(fs::path(binary) / "CTestTestfile.cmake")) << binary << " is not a build folder";
  const std::string first = path.substr(0, path.find(':'));
  EXPECT_EQ(fs::path(first), fs::path(binary) / "test-path") << "PATH does not start with the tests' folder";
  std::error_code ec;
  EXPECT_EQ(fs::canonical(fs::path(first) / "python3", ec), fs::canonical("/usr/bin/python3"))
      << "the tests' python3 is not Debian's";
}

}  // namespace
