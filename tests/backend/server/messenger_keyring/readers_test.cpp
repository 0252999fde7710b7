// What the account cache writes, read by tools that share none of our code:
// mdb_dump lists the buckets and keys, python3-cryptography opens the
// values with the key gnome-keyring hands secret-tool.
#include <gtest/gtest.h>

#include <regex>

#include "backend/server/messenger/cache.h"
#include "core/files.h"
#include "support/env.h"
#include "support/shell.h"
#include "support/tempdir.h"

namespace kx::server::messenger {
namespace {

using kx::testing::ShellOutput;
using kx::testing::TempDir;

// Wraps the path for the shell without escaping, so the text must not hold a single quote itself.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

// The "key value" lines of one bucket, in mdb_dump's byte form.
std::vector<std::string> DumpKeys(const std::string& db, const std::string& bucket, const std::string& out) {
  ShellOutput("mdb_dump -n -s " + bucket + " " + Quote(db) + " > " + Quote(out));
  std::vector<std::string> keys;
  bool data = false;
  bool isKey = true;
  std::istringstream in(kx::testing::Slurp(out));
  for (std::string line; std::getline(in, line);) {
    // Header lines come before this marker and are not records, so collecting starts after it.
    if (line == "HEADER=END") {
      data = true;
      continue;
    }
    // Record lines begin with a space. The closing DATA=END line does not, so it is dropped here
    // without upsetting the key and value turns.
    if (!data || !line.starts_with(" ")) continue;
    // Keys and values alternate, key first. In hex form a value stays on one line, so flipping
    // after each record line is enough.
    if (isKey) keys.push_back(line.substr(1));
    isKey = !isKey;
  }
  return keys;
}

TEST(MessengerStoreReaders, DumpAndKeyringOpenWhatWeWrite) {
  // Declared outside the inner scope: the folder must outlive the cache, whose dataDir callback
  // refers to it, and the tools read it afterwards.
  TempDir dir;
  {
    // The uid 7 comes back twice below, in the store path "Messenger/7" and in the keyring name
    // "messenger_cache_key_7".
    Cache cache({.dataDir = [&]() -> Result<std::string> { return dir.path(); },
                 .fetchUID = [] { return std::uint64_t{7}; },
                 .settings = [] { return CacheSettings{}; }});
    ASSERT_EQ(cache.EnsureCache(), "");
    api::Conversation conv;
    // Two different non-zero bytes, so a swapped byte order would show in the dumped keys.
    conv.id = 0x0102;
    conv.title = "друзья";
    api::Message m1, m2;
    m1.conversation_id = m2.conversation_id = 0x0102;
    m1.id = 11;
    m1.seq = 1;
    m1.body = "привет";
    m2.id = 12;
    m2.seq = 0x01f0;  // within the message window, so trimming keeps both
    m2.body = "second";
    cache.SaveSync({conv}, {m1, m2}, 99);
    ASSERT_TRUE(cache.storeMedia(5, "image/png", true, "thumb"));
    cache.Wait();
  }
  const std::string db = dir.path() + "/Messenger/7/store.db";

  auto names = ShellOutput("mdb_dump -n -l " + Quote(db));
  // The added newline pins the end of the name, so a longer name that merely starts with "conv"
  // does not count.
  for (auto b : {"conv", "msg", "media", "meta", "outbox"}) {
    EXPECT_NE(names.find(std::string(b) + "\n"), std::string::npos) << names;
  }
  EXPECT_EQ(DumpKeys(db, "conv", dir / "conv.dump"), (std::vector<std::string>{"0000000000000102"}));
  // A message key is the conversation id and then seq, eight big-endian bytes each: 0x0102 and 1,
  // then 0x0102 and 0x01f0. The message ids 11 and 12 take no part.
  EXPECT_EQ(DumpKeys(db, "msg", dir / "msg.dump"),
            (std::vector<std::string>{"00000000000001020000000000000001", "000000000000010200000000000001f0"}));
  // Media id 5 as eight bytes, followed by one more byte, 70.
  EXPECT_EQ(DumpKeys(db, "media", dir / "media.dump"), (std::vector<std::string>{"000000000000000570"}));
  ShellOutput("mdb_dump -n -s meta " + Quote(db) + " > " + Quote(dir / "meta.dump"));
  const std::string meta = kx::testing::Slurp(dir / "meta.dump");
  // "schema" (736368656d61) holds 02; "since" holds 99 big-endian.
  EXPECT_NE(meta.find(" 736368656d61\n 02\n"), std::string::npos) << meta;
  EXPECT_NE(meta.find(" 73696e6365\n 0000000000000063\n"), std::string::npos) << meta;

  const std::string key =
      ShellOutput("secret-tool lookup service velkapi_launcher username messenger_cache_key_7");
  ASSERT_FALSE(key.empty());
  const std::string script = kx::testing::SourceDir() + "/tests/backend/server/messenger_keyring/open_aes.py";
  auto opened = ShellOutput("/usr/bin/python3 " + Quote(script) + " " + Quote(dir / "msg.dump") + " " + Quote(key));
  // The JSON shows 258, which is the 0102 of the key in decimal.
  EXPECT_NE(opened.find("00000000000001020000000000000001 {\"id\":11,\"conversation_id\":258,\"seq\":1,"),
            std::string::npos)
      << opened;
  EXPECT_NE(opened.find("\"body\":\"привет\""), std::string::npos) << opened;
  EXPECT_EQ(opened.find("FAIL"), std::string::npos) << opened;
  // A value moved under another key does not open.
  auto swapped =
      ShellOutput("/usr/bin/python3 " + Quote(script) + " " + Quote(dir / "msg.dump") + " " + Quote(key) + " swap");
  // Compares the whole output, so both records must fail and nothing else may be printed.
  EXPECT_EQ(swapped,
            "00000000000001020000000000000001 FAIL\n000000000000010200000000000001f0 FAIL\n");
  auto conv = ShellOutput("/usr/bin/python3 " + Quote(script) + " " + Quote(dir / "conv.dump") + " " + Quote(key));
  EXPECT_NE(conv.find("\"title\":\"друзья\""), std::string::npos) << conv;

  // The key is made once: a second opening finds the same one.
  {
    // Same folder and uid as before, so this instance meets the existing store and can read the
    // title only with the key that encrypted it.
    Cache again({.dataDir = [&]() -> Result<std::string> { return dir.path(); },
                 .fetchUID = [] { return std::uint64_t{7}; },
                 .settings = [] { return CacheSettings{}; }});
    ASSERT_EQ(again.EnsureCache(), "");
    auto list = again.LocalConversations();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].title, "друзья");
    again.Wait();
  }
  EXPECT_EQ(ShellOutput("secret-tool lookup service velkapi_launcher username messenger_cache_key_7"), key);
}

TEST(MessengerStoreReaders, NoSecretServiceTurnsTheCacheOff) {
  TempDir dir;
  kx::testing::EnvGuard env;
  // The slash binds tighter than the plus, so the path is joined first and then prefixed. It must
  // be set before the cache is opened.
  env.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir / "no-bus");
  Cache cache({.dataDir = [&]() -> Result<std::string> { return dir.path(); },
               .fetchUID = [] { return std::uint64_t{7}; },
               .settings = [] { return CacheSettings{}; }});
  // EnsureCache answers with an error text, empty on success. The same text stays readable through
  // CacheInfo, and reading conversations fails instead of giving an empty list.
  EXPECT_EQ(cache.EnsureCache(), "защищённое хранилище ОС недоступно, локальный кеш выключен");
  EXPECT_EQ(cache.CacheInfo().Unavailable, "защищённое хранилище ОС недоступно, локальный кеш выключен");
  EXPECT_FALSE(cache.LocalConversations());
}

}  // namespace
}  // namespace kx::server::messenger
