/*
 * Tests the device id cache against real files in temporary folders. Get() takes the id from a
 * well-formed file, or makes a UUID and tries to store it, then keeps returning that value for the
 * life of the Cache. A new Cache on the same folder plays a new process: it reads the file again,
 * and gets a different id where nothing could be stored.
 */
#include "backend/addons/deviceid/deviceid.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "support/tempdir.h"

namespace kx::deviceid {
namespace {

using kx::testing::Slurp;
using kx::testing::TempDir;

// A version 4 UUID in lower case: the third group starts with 4, the fourth with 8, 9, a or b.
const std::regex kUUID("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

Options in(const std::string& dir) {
  return Options{[dir]() -> Result<std::string> { return dir; }};
}

mode_t modeOf(const std::string& path) {
  // Zeroed, so that a failed stat yields mode 0 after the failed expectation.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(DeviceID, KeepsAGoodFileAndReplacesADamagedOne) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    const char* name;
    std::string content;
    std::string want;  // "" : a fresh UUID replaces the content
  };
  // What counts is a length of 8 to 64 bytes after trimming; the content need not be a UUID. "
  // abcdefg \n\n" has eleven bytes but trims to seven, so it is replaced.
  const Case cases[] = {
      {"uuid and line feed", uuid + "\n", uuid},
      {"eight bytes after trimming", "  abcdefgh \n", "abcdefgh"},
      {"sixty-four bytes", std::string(64, 'z'), std::string(64, 'z')},
      {"seven bytes", "abcdefg", ""},
      {"seven bytes and blanks", " abcdefg \n\n", ""},
      {"sixty-five bytes", std::string(65, 'z'), ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    std::string file = tmp.Write("device_id", c.content);
    std::string got = Cache(in(tmp.path())).Get();
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want) << c.name;
      EXPECT_EQ(Slurp(file), c.content) << c.name << ": a good file is left alone";
      continue;
    }
    EXPECT_TRUE(std::regex_match(got, kUUID)) << c.name << ": " << got;
    EXPECT_EQ(Slurp(file), got + "\n") << c.name;
    // 36 characters of UUID plus the line feed.
    EXPECT_EQ(Slurp(file).size(), 37u) << c.name;
    EXPECT_EQ(modeOf(file), 0600u) << c.name;
    EXPECT_FALSE(std::filesystem::exists(file + ".tmp")) << c.name;
  }
}

TEST(DeviceID, MakesTheFolderAndFileOnFirstUseThenServesFromMemory) {
  TempDir tmp;
  const std::string dir = tmp / "data/kestrova-launcher";
  Cache cache(in(dir));
  std::string id = cache.Get();
  ASSERT_TRUE(std::regex_match(id, kUUID)) << id;
  EXPECT_EQ(Slurp(dir + "/device_id"), id + "\n");
  EXPECT_EQ(modeOf(dir), 0755u);
  EXPECT_EQ(modeOf(dir + "/device_id"), 0600u);

  // The file changing under a running process does not change its id; a
  // new process reads the file.
  tmp.Write("data/kestrova-launcher/device_id", "another-device-id\n");
  EXPECT_EQ(cache.Get(), id);
  EXPECT_EQ(Cache(in(dir)).Get(), "another-device-id");
}

TEST(DeviceID, WithoutADataFolderTheIdIsEphemeral) {
  struct Case {
    const char* name;
    std::function<Result<std::string>()> dir;
  };
  const Case cases[] = {
      {"lookup fails", []() -> Result<std::string> { return Fail("resolve home dir: $HOME is not defined"); }},
      {"blank path", []() -> Result<std::string> { return std::string(" \t"); }},
  };
  for (const auto& c : cases) {
    Cache cache(Options{c.dir});
    std::string id = cache.Get();
    ASSERT_TRUE(id.starts_with("ephemeral-")) << c.name << ": " << id;
    // The prefix "ephemeral-" is ten characters long, and the rest must be a full UUID.
    EXPECT_TRUE(std::regex_match(id.substr(10), kUUID)) << c.name << ": " << id;
    EXPECT_EQ(cache.Get(), id) << c.name;
    EXPECT_EQ(cache.Get(), id) << c.name;
    EXPECT_NE(Cache(Options{c.dir}).Get(), id) << c.name << ": another process gets another id";
  }
}

TEST(DeviceID, AnUnwritableFolderStillGivesAStableIdForTheProcess) {
  TempDir tmp;
  // A regular file where the data folder should be: nothing can be stored.
  std::string blocker = tmp.Write("data", "not a folder");
  Cache cache(in(blocker));
  std::string id = cache.Get();
  EXPECT_TRUE(std::regex_match(id, kUUID)) << id;
  EXPECT_EQ(cache.Get(), id);
  EXPECT_EQ(Slurp(blocker), "not a folder");
  EXPECT_NE(Cache(in(blocker)).Get(), id);
}

TEST(DeviceID, ConcurrentFirstCallsMakeOneId) {
  TempDir tmp;
  Cache cache(in(tmp.path()));
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  // Each thread writes its own element and the vector keeps its size, so the results need no lock;
  // they are read after the joins.
  for (size_t i = 0; i < ids.size(); ++i) threads.emplace_back([&, i] { ids[i] = cache.Get(); });
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(Slurp(tmp / "device_id"), ids[0] + "\n");
}

}  // namespace
}  // namespace kx::deviceid
