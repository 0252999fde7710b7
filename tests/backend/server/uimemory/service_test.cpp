#include "backend/server/uimemory/service.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "backend/addons/uimemory/store.h"
#include "support/tempdir.h"

namespace kx::server::uimemory {
namespace {

namespace store = ::kx::uimemory;

class UiMemoryServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = store::SetBaseDirFunc([this]() -> Result<std::string> { return folder; });
  }
  void TearDown() override {
    store::Close();
    store::SetBaseDirFunc(previous_);
  }
  kx::testing::TempDir dir;
  std::string folder = dir / "data";

 private:
  kv::DirFunc previous_;
};

TEST_F(UiMemoryServiceTest, StartupOpensTheStoreAndMethodsForward) {
  Service svc;
  svc.Startup(Context::Background());
  EXPECT_TRUE(std::filesystem::exists(dir / "data/uistate"));

  ASSERT_TRUE(svc.Set(" layout ", "wide"));
  EXPECT_EQ(store::Get("layout"), "wide");  // the page and the back end share entries
  ASSERT_TRUE(store::Set("played", "12"));
  EXPECT_EQ(svc.Get("played"), "12");
  ASSERT_TRUE(svc.Delete("played"));
  auto gone = svc.Get("played");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "ui memory key not found: played");
  auto blank = svc.Set(" ", "x");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "ui memory key is empty");
}

TEST_F(UiMemoryServiceTest, AFailedStartupShowsOnTheFirstCall) {
  folder = "";
  Service svc;
  svc.Startup(Context::Background());
  auto first = svc.Get("k");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "ui memory base dir is empty");
  folder = dir / "later";
  ASSERT_TRUE(svc.Set("k", "v"));
  EXPECT_EQ(svc.Get("k"), "v");
}

}  // namespace
}  // namespace kx::server::uimemory
