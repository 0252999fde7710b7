/*
 * Checks that the frontend compiled into the program matches the dist folder on disk, first as a
 * list of paths and then byte for byte, and that lookup takes exact paths only, apart from a
 * leading slash.
 */
#include "assets.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/tempdir.h"

namespace kx::launcher {
namespace {

namespace fs = std::filesystem;
using kx::testing::Slurp;

TEST(EmbeddedFrontend, CarriesEveryFileOfTheDistFolder) {
  // The pages as this build made them.
  const fs::path dist = KX_FRONTEND_DIST;
  std::vector<std::string> onDisk;
  for (auto& e : fs::recursive_directory_iterator(dist)) {
    if (e.is_regular_file()) onDisk.push_back(fs::relative(e.path(), dist).generic_string());
  }
  // Directory iteration has no fixed order. The embedded list is not sorted here, so AllAssets()
  // itself must come in ascending path order.
  std::sort(onDisk.begin(), onDisk.end());

  std::vector<std::string> embedded;
  for (const auto& f : AllAssets()) embedded.emplace_back(f.path);
  EXPECT_EQ(embedded, onDisk);
  ASSERT_TRUE(OpenFrontendFS());

  for (const auto& rel : onDisk) {
    const EmbeddedFile* f = FindAsset(rel);
    ASSERT_NE(f, nullptr) << rel;
    EXPECT_EQ(f->data, Slurp((dist / rel).string())) << rel << " is stale: rebuild did not pick it up";
    // Reads one past the view on purpose: a NUL follows the data without being counted in its
    // size.
    EXPECT_EQ(f->data.data()[f->data.size()], '\0');
  }
}

TEST(EmbeddedFrontend, Lookup) {
  ASSERT_NE(FindAsset("index.html"), nullptr);
  EXPECT_EQ(FindAsset("/index.html"), FindAsset("index.html"));
  EXPECT_NE(FindAsset("index.html")->data.find("<title>Kestrova</title>"), std::string_view::npos);
  EXPECT_EQ(FindAsset("missing.html"), nullptr);
  EXPECT_EQ(FindAsset("index.htm"), nullptr);
  EXPECT_EQ(FindAsset(""), nullptr);
}

}  // namespace
}  // namespace kx::launcher
