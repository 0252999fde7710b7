/*
 * Runs the cache service over a store kept in a temporary directory. One test seeds the store
 * directly and checks what the start-up prune leaves; the other writes through the service and
 * reads back through both, since they share the same entries.
 */
#include "backend/server/reqcache/service.h"

#include <gtest/gtest.h>

#include "backend/addons/reqcache/store.h"
#include "support/fake_clock.h"
#include "support/tempdir.h"

namespace kx::server::reqcache {
namespace {

namespace store = ::kx::reqcache;

class ReqCacheServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = store::SetBaseDirFunc([this]() -> Result<std::string> { return dir.path(); });
  }
  void TearDown() override {
    // The store is closed while its temporary directory still exists, and before the previous
    // directory function returns for whatever runs next.
    store::Close();
    store::SetBaseDirFunc(previous_);
  }
  kx::testing::TempDir dir;

 private:
  kv::DirFunc previous_;
};

TEST_F(ReqCacheServiceTest, StartupPrunesInTheBackground) {
  kx::testing::FakeClock clock;
  const auto now = UnixMilli(clock.Now());
  // Expiry is in milliseconds against the injected clock, which stands still: now + 60000 is a
  // minute ahead, now - 1 already past.
  const std::string fresh = R"({"expires":)" + std::to_string(now + 60000) + "}";
  ASSERT_TRUE(store::Set("old", R"({"expires":)" + std::to_string(now - 1) + "}"));
  ASSERT_TRUE(store::Set("broken", "not json"));
  ASSERT_TRUE(store::Set("fresh", fresh));
  {
    Service svc(clock);
    svc.Startup(Context::Background());
  }  // joins the prune
  EXPECT_EQ(store::Get("old"), "");
  EXPECT_EQ(store::Get("broken"), "");
  EXPECT_EQ(store::Get("fresh"), fresh);
}

TEST_F(ReqCacheServiceTest, MethodsForward) {
  // Answers that stay fresh, so the start-up prune running meanwhile keeps them.
  const std::string v = R"({"expires":9999999999999})";
  Service svc;
  svc.Startup(Context::Background());
  ASSERT_TRUE(svc.Set(" a:1 ", v));
  ASSERT_TRUE(svc.Set("a:2", v));
  ASSERT_TRUE(svc.Set("b:1", v));
  EXPECT_EQ(svc.Get("a:1"), v);
  EXPECT_EQ(store::Get("b:1"), v);
  ASSERT_TRUE(svc.DeletePrefix("a:"));
  EXPECT_EQ(svc.Get("a:1"), "");
  EXPECT_EQ(svc.Get("a:2"), "");
  EXPECT_EQ(svc.Get("b:1"), v);
  // Keys are trimmed, so " a:1 " above was stored as "a:1", and a key of spaces alone ends up
  // empty and is refused.
  auto blank = svc.Get("  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "cache key is empty");
}

}  // namespace
}  // namespace kx::server::reqcache
