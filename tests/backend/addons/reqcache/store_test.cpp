#include "backend/addons/reqcache/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "platform/kv/kv.h"
#include "platform/proc/process.h"
#include "support/fake_clock.h"
#include "support/tempdir.h"

namespace kx::reqcache {
namespace {

namespace fs = std::filesystem;
using kx::testing::TempDir;

class ReqCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = SetBaseDirFunc([this]() -> Result<std::string> { return folder; });
  }
  void TearDown() override {
    Close();
    SetBaseDirFunc(previous_);
  }

  // Every key of the store, read straight from the file.
  std::vector<std::string> Keys() {
    Close();
    std::vector<std::string> keys;
    auto s = kv::Store::Open(folder + "/reqcache.db");
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return keys;
    auto st = (*s)->View([&](kv::Tx& tx) -> Status {
      return KX_TRY(tx.GetBucket("requests")).ForEach([&](std::string_view k, std::string_view) -> Status {
        keys.emplace_back(k);
        return Ok();
      });
    });
    EXPECT_TRUE(st) << st.error().message();
    return keys;
  }

  TempDir dir;
  std::string folder = dir.path();

 private:
  kv::DirFunc previous_;
};

TEST_F(ReqCacheTest, GetSetAndKeys) {
  auto none = Get("never");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, "");

  ASSERT_TRUE(Set(" /api/packs ", R"({"expires":1,"data":[1]})"));
  EXPECT_EQ(Get("/api/packs"), R"({"expires":1,"data":[1]})");
  ASSERT_TRUE(Set("/api/packs", "second"));
  EXPECT_EQ(Get("\t/api/packs\n"), "second");

  for (std::string key : {"", "  "}) {
    auto g = Get(key);
    auto s = Set(key, "v");
    ASSERT_FALSE(g);
    ASSERT_FALSE(s);
    EXPECT_EQ(g.error().message(), "cache key is empty");
    EXPECT_EQ(s.error().message(), "cache key is empty");
  }
  struct stat st{};
  ASSERT_EQ(::stat((dir / "reqcache.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ReqCacheTest, DeletePrefixMatchesBytewiseAndUntrimmed) {
  struct Case {
    std::string prefix;
    std::vector<std::string> left;
  } cases[] = {
      {"a:", {"a", "b:1"}},
      {"", {}},
      {" a:", {"a", "a:1", "a:2", "b:1"}},
      {"a", {"b:1"}},
      {"b:1", {"a", "a:1", "a:2"}},
      {"z", {"a", "a:1", "a:2", "b:1"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE("[" + c.prefix + "]");
    for (auto k : {"a:1", "a:2", "b:1", "a"}) ASSERT_TRUE(Set(k, "{}"));
    ASSERT_TRUE(DeletePrefix(c.prefix));
    EXPECT_EQ(Keys(), c.left);
    ASSERT_TRUE(DeletePrefix(""));
  }
}

TEST_F(ReqCacheTest, PruneDropsExpiredAndUnreadableEntries) {
  kx::testing::FakeClock clock;
  const std::int64_t now = UnixMilli(clock.Now());
  auto expires = [](std::int64_t t) { return R"({"data":"x","expires":)" + std::to_string(t) + "}"; };
  struct Case {
    std::string key, value;
    bool kept;
  } cases[] = {
      {"not json", "<html>", false},
      {"no expires", R"({"data":1})", false},
      {"expires as text", R"({"expires":")" + std::to_string(now + 3600000) + R"("})", false},
      {"expires as fraction", R"({"expires":)" + std::to_string(now + 3600000) + ".5}", false},
      {"expires null", R"({"expires":null})", false},
      {"an array", "[1,2]", false},
      {"empty", "", false},
      {"expired", expires(now - 1), false},
      {"expires now", expires(now), true},
      {"in an hour", expires(now + 3600000), true},
      {"key in capitals", R"({"EXPIRES":)" + std::to_string(now + 1) + "}", true},
  };
  for (auto& c : cases) ASSERT_TRUE(Set(c.key, c.value));
  ASSERT_TRUE(PruneExpired(clock));
  for (auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(Get(c.key), c.kept ? c.value : "");
  }
  // Time moves on: what was kept expires in turn.
  clock.Advance(std::chrono::hours(2));
  ASSERT_TRUE(PruneExpired(clock));
  EXPECT_TRUE(Keys().empty());
}

TEST_F(ReqCacheTest, TakesOverTheLegacyCacheFile) {
  {
    auto old = kv::Store::Open(dir / "cache");
    ASSERT_TRUE(old);
    ASSERT_TRUE((*old)->Update([](kv::Tx& tx) -> Status {
      return KX_TRY(tx.CreateBucketIfNotExists("requests")).Put("/old", "answer");
    }));
  }
  EXPECT_EQ(Get("/old"), "answer");
  EXPECT_TRUE(fs::exists(dir / "reqcache.db"));
  EXPECT_FALSE(fs::exists(dir / "cache"));
  EXPECT_FALSE(fs::exists(dir / "cache-lock"));
}

TEST_F(ReqCacheTest, LeavesALegacyFolderOrAnOlderFileAlone) {
  struct Case {
    const char* name;
    bool cacheIsFolder, haveCurrent;
  } cases[] = {
      {"cache is a folder", true, false},
      {"reqcache.db exists", false, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    folder = d.path();
    if (c.haveCurrent) {
      ASSERT_TRUE(Set("k", "current"));
      Close();
    }
    if (c.cacheIsFolder) {
      d.Write("cache/inside", "x");
    } else {
      d.Write("cache", "old bytes");
    }
    EXPECT_EQ(Get("k"), c.haveCurrent ? "current" : "");
    ASSERT_TRUE(Set("k2", "v"));
    EXPECT_EQ(c.cacheIsFolder ? kx::testing::Slurp(d / "cache/inside") : kx::testing::Slurp(d / "cache"),
              c.cacheIsFolder ? "x" : "old bytes");
    Close();
  }
}

TEST_F(ReqCacheTest, OpeningFailuresAndFolderChanges) {
  folder = " ";
  auto blank = Get("k");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "cache base dir is empty");

  dir.Write("file", "x");
  folder = dir / "file/sub";
  auto mk = Set("k", "v");
  ASSERT_FALSE(mk);
  EXPECT_EQ(mk.error().message(), "create cache dir: mkdir " + (dir / "file") + ": not a directory");

  folder = dir / "a";
  ASSERT_TRUE(Set("k", "a"));
  folder = dir / "b";
  EXPECT_EQ(Get("k"), "");
  ASSERT_TRUE(Set("k", "b"));
  folder = dir / "a";
  EXPECT_EQ(Get("k"), "a");
}

// ---------------------------------------------------------------- second process

constexpr char kPeerEnv[] = "KX_REQCACHE_PEER_DIR";
constexpr int kEach = 60;

TEST(ReqCachePeer, DISABLED_SecondProcess) {
  const char* d = std::getenv(kPeerEnv);
  ASSERT_NE(d, nullptr);
  std::string folder = d;
  auto previous = SetBaseDirFunc([folder]() -> Result<std::string> { return folder; });
  EXPECT_EQ(Get("main"), R"({"expires":9999999999999})");
  for (int i = 0; i < kEach; ++i) {
    ASSERT_TRUE(Set("child:" + std::to_string(i), R"({"expires":9999999999999})"));
  }
  ASSERT_TRUE(PruneExpired());
  Close();
  SetBaseDirFunc(previous);
}

TEST_F(ReqCacheTest, TwoProcessesUseTheStoreAtOnce) {
  ASSERT_TRUE(Set("main", R"({"expires":9999999999999})"));
  proc::Command cmd;
  cmd.path = fs::read_symlink("/proc/self/exe");
  cmd.args = {"--gtest_filter=ReqCachePeer.DISABLED_SecondProcess", "--gtest_also_run_disabled_tests"};
  cmd.env = {std::string(kPeerEnv) + "=" + dir.path()};
  cmd.stdoutMode = proc::Output::Capture;
  cmd.stderrMode = proc::Output::Capture;
  auto child = proc::Start(cmd);
  ASSERT_TRUE(child) << child.error().message();
  for (int i = 0; i < kEach; ++i) {
    ASSERT_TRUE(Set("main:" + std::to_string(i), "{}"));  // expired: the other's prune may take them
    ASSERT_TRUE(DeletePrefix("nothing:"));
  }
  auto status = (*child)->Wait();
  ASSERT_TRUE(status.Success()) << (*child)->CapturedStdout() << (*child)->CapturedStderr();
  EXPECT_NE((*child)->CapturedStdout().find("[  PASSED  ] 1 test"), std::string::npos);
  for (int i = 0; i < kEach; ++i) EXPECT_EQ(Get("child:" + std::to_string(i)), R"({"expires":9999999999999})");
}

}  // namespace
}  // namespace kx::reqcache
