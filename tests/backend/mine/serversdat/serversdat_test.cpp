#include "backend/mine/serversdat/serversdat.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <ctime>
#include <filesystem>

#include "backend/mine/serversdat/nbt_bytes.h"
#include "core/files.h"
#include "core/io.h"
#include "core/log.h"
#include "core/strings.h"
#include "support/env.h"
#include "support/fake_clock.h"
#include "support/fs_faults.h"
#include "support/node_peer.h"
#include "support/tempdir.h"

namespace kx::mine::serversdat {
namespace {

using testing::NbtBytes;
using ::kx::testing::Slurp;
using ::kx::testing::TempDir;
using Json = nlohmann::json;

std::string realFixture(const std::string& name) {
  std::string data = Slurp(::kx::testing::FixturesDir() + "/real/nbt/" + name);
  EXPECT_FALSE(data.empty()) << name;
  return data;
}

std::string gunzip(std::string_view in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

// The file as prismarine-nbt reads it: strict, uncompressed, big-endian.
Json peerDump(const std::string& path) {
  auto out = ::kx::testing::RunNodePeer("nbt_peer.js", {"dump", path});
  if (!out) {
    ADD_FAILURE() << out.error().message();
    return Json();
  }
  return Json::parse(*out);
}

std::string roundTrip(std::string_view data) {
  auto root = detail::parseRoot(data);
  if (!root) return "parse: " + root.error().message();
  auto bytes = detail::encodeRoot(root->name, root->root);
  if (!bytes) return "encode: " + bytes.error().message();
  return *bytes;
}

// The head of the "servers" list in a file where that name appears once:
// where its count sits.
size_t serversCountAt(const std::string& file) {
  std::string head = NbtBytes{}.tag(9, "servers");
  size_t at = file.find(head);
  EXPECT_NE(at, std::string::npos);
  EXPECT_EQ(file.find(head, at + 1), std::string::npos);
  return at + head.size() + 1;
}

std::uint32_t be32At(const std::string& s, size_t at) {
  std::uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

// What Merge must make of a file whose "servers" list already holds
// compounds: the same bytes with the new payloads in front of the old
// items and the count raised.
std::string withServersInFront(const std::string& file, const std::vector<std::pair<std::string, std::string>>& added) {
  size_t countAt = serversCountAt(file);
  NbtBytes b;
  b.raw(file.substr(0, countAt)).be(be32At(file, countAt) + added.size(), 4);
  for (const auto& [name, ip] : added) b.server(name, ip);
  b.raw(file.substr(countAt + 4));
  return b;
}

struct MergeDir {
  TempDir dir;
  ::kx::testing::FakeClock clock;
  std::string path() const { return dir / "servers.dat"; }
  Result<bool> merge(const std::vector<Entry>& entries) { return Merge(dir.path(), entries, clock); }
  std::vector<std::string> backups() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      auto name = e.path().filename().string();
      if (name.starts_with("servers.dat.bak-")) out.push_back(name);
    }
    return out;
  }
};

TEST(NbtReader, ReadsAndWritesBackRealFilesUnchanged) {
  std::string servers = realFixture("servers-1.12.2.dat");
  EXPECT_EQ(roundTrip(servers), servers);
  auto root = detail::parseRoot(servers);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name, "");
  ASSERT_EQ(root->root.tags.size(), 1u);
  const auto& list = std::get<detail::listValue>(root->root.tags[0].val.data);
  EXPECT_EQ(list.elemType, detail::TagCompound);
  ASSERT_EQ(list.items.size(), 1u);

  std::string level = gunzip(realFixture("level-1.14.4.dat"));
  ASSERT_GT(level.size(), 1000u);
  EXPECT_EQ(roundTrip(level), level);
}

TEST(NbtReader, RefusesMalformedInputWithItsMessage) {
  struct Case {
    const char* what;
    std::string data;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", "EOF"},
      {"gzip magic", "\x1f\x8b\x08\x00", "nbt: root tag is 31, want compound"},
      {"root is a string", NbtBytes{}.tag(8, "x").str("y"), "nbt: root tag is 8, want compound"},
      {"root name cut", NbtBytes{}.u8(10).be(5, 2).raw("ab"), "nbt: length 5 out of bounds"},
      {"no end byte", NbtBytes::Root().tag(1, "b").u8(1), "EOF"},
      {"unknown type", NbtBytes::Root().tag(13, "x").u8(0), "nbt: unknown tag type 13"},
      {"list of End with items", NbtBytes::Root().tag(9, "l").u8(0).be(1, 4).u8(0), "nbt: unknown tag type 0"},
      {"list of unknown type", NbtBytes::Root().tag(9, "l").u8(99).be(3, 4).u8(0), "nbt: unknown tag type 99"},
      {"huge int array", NbtBytes::Root().tag(11, "a").be(0x7fffffff, 4).be(1, 4).u8(0),
       "nbt: length 8589934588 out of bounds"},
      {"huge long list", NbtBytes::Root().tag(9, "l").u8(4).be(0x7fffffff, 4).be(1, 8).u8(0),
       "nbt: length 8 out of bounds"},
      {"huge byte array", NbtBytes::Root().tag(7, "a").be(0x10000000, 4).u8(0), "nbt: length 268435456 out of bounds"},
  };
  for (const auto& c : cases) {
    auto r = detail::parseRoot(c.data);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.want) << c.what;
  }
  EXPECT_TRUE(Is(detail::parseRoot("").error(), ErrEOF()));
}

// A negative count reads as empty and is written back as it was read: a
// merge must not rewrite bytes it did not understand.
TEST(NbtReader, NegativeCountsReadAsEmptyAndWriteBackAsReadTrailingBytesAreIgnored) {
  std::string data = NbtBytes::Root("r")
                         .tag(9, "l").u8(3).be(0xffffffff, 4)
                         .tag(11, "i").be(0x80000000, 4)
                         .tag(12, "g").be(0xfffffffe, 4)
                         .u8(0)
                         .raw("trailing junk");
  auto root = detail::parseRoot(data);
  ASSERT_TRUE(root) << root.error().message();
  ASSERT_EQ(root->root.tags.size(), 3u);
  EXPECT_TRUE(std::get<detail::listValue>(root->root.tags[0].val.data).items.empty());
  EXPECT_TRUE(std::get<std::vector<std::int32_t>>(root->root.tags[1].val.data).empty());
  EXPECT_TRUE(std::get<std::vector<std::int64_t>>(root->root.tags[2].val.data).empty());
  EXPECT_EQ(*detail::encodeRoot(root->name, root->root),
            std::string(NbtBytes::Root("r")
                            .tag(9, "l").u8(3).be(0xffffffff, 4)
                            .tag(11, "i").be(0x80000000, 4)
                            .tag(12, "g").be(0xfffffffe, 4)
                            .u8(0)));
}

TEST(NbtReader, RefusesNestingPastTheBoundWithoutCrashing) {
  auto nested = [](int lists, int compounds) {
    NbtBytes b = NbtBytes::Root();
    b.tag(9, "deep");
    for (int i = 1; i < lists; ++i) b.u8(9).be(1, 4);
    b.u8(10).be(1, 4);  // the innermost list holds one compound
    for (int i = 0; i < compounds; ++i) b.tag(10, "c");
    for (int i = 0; i <= compounds; ++i) b.u8(0);
    return b.u8(0).b;
  };
  // The root is level 1: 511 more levels are the most a file may hold.
  auto atBound = detail::parseRoot(nested(300, 210));
  EXPECT_TRUE(atBound) << atBound.error().message();
  EXPECT_EQ(roundTrip(nested(300, 210)), nested(300, 210));
  auto past = detail::parseRoot(nested(300, 211));
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "nbt: nesting deeper than 512 levels");
  auto crafted = detail::parseRoot(nested(100'000, 0));
  ASSERT_FALSE(crafted);
  EXPECT_EQ(crafted.error().message(), "nbt: nesting deeper than 512 levels");
}

TEST(NbtReader, EveryTruncationOfARealFileFailsCleanly) {
  for (std::string file : {realFixture("servers-1.12.2.dat"), gunzip(realFixture("level-1.14.4.dat"))}) {
    ASSERT_TRUE(detail::parseRoot(file));
    for (size_t n = 0; n < file.size(); ++n) {
      auto r = detail::parseRoot(std::string_view(file).substr(0, n));
      // The root's closing byte is the file's last: no shorter prefix is a
      // whole file.
      ASSERT_FALSE(r) << n;
      const auto& m = r.error().message();
      EXPECT_TRUE(m == "EOF" || m.starts_with("nbt: length ")) << n << ": " << m;
    }
  }
}

TEST(ServersMerge, WritesWhatAnIndependentReaderExpects) {
  MergeDir d;
  auto changed = d.merge({{"Main", "lobby"}, {"Test", "192.0.2.5:25570"}});
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_TRUE(*changed);
  auto mode = std::filesystem::status(d.path()).permissions();
  EXPECT_EQ(mode, std::filesystem::perms(0644));

  Json want = Json::parse(R"({"name":"","type":"compound","value":[{"name":"servers","type":"list","value":{
    "type":"compound","value":[
      {"type":"compound","value":[{"name":"name","type":"string","value":"Main"},
                                  {"name":"ip","type":"string","value":"lobby"}]},
      {"type":"compound","value":[{"name":"name","type":"string","value":"Test"},
                                  {"name":"ip","type":"string","value":"192.0.2.5:25570"}]}]}}]})");
  EXPECT_EQ(peerDump(d.path()), want);

  // The same servers again: nothing new, nothing written.
  struct stat before{};
  ASSERT_EQ(::stat(d.path().c_str(), &before), 0);
  auto again = d.merge({{"Main", "lobby"}, {"Test", "192.0.2.5:25570"}});
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  struct stat after{};
  ASSERT_EQ(::stat(d.path().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST(ServersMerge, KeepsEveryTagOfAFileWrittenByAnotherWriter) {
  MergeDir d;
  auto wrote = ::kx::testing::RunNodePeer("nbt_peer.js", {"write-all-types", d.path()});
  ASSERT_TRUE(wrote) << wrote.error().message();
  std::string original = Slurp(d.path());
  EXPECT_EQ(roundTrip(original), original);

  // "home.example:25570" is listed already, in another letter case.
  auto changed = d.merge({{"Pack", "pack.example"}, {"Home again", "HOME.example:25570 "}, {"", "third.example"}});
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(Slurp(d.path()), withServersInFront(original, {{"Pack", "pack.example"}, {"third.example", "third.example"}}));
  EXPECT_TRUE(d.backups().empty());

  Json dump = peerDump(d.path());
  EXPECT_EQ(dump["name"], "root of everything");
  const Json* servers = nullptr;
  for (const auto& t : dump["value"]) {
    if (t["name"] == "servers") servers = &t;
  }
  ASSERT_NE(servers, nullptr);
  const auto& items = (*servers)["value"]["value"];
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0]["value"][1]["value"], "pack.example");
  EXPECT_EQ(items[1]["value"][0]["value"], "third.example");
  EXPECT_EQ(items[2]["value"][0]["value"], "Home");
  EXPECT_EQ(items[2]["value"].size(), 5u);
}

TEST(ServersMerge, KeepsDuplicateNamesInTheirOrder) {
  MergeDir d;
  // Two "servers" tags (the first is the list), and a server whose first
  // "ip" is a number: its address counts as unknown.
  std::string original = NbtBytes::Root("dups")
                             .tag(1, "x").u8(1)
                             .serversList(2)
                             .tag(3, "ip").be(7, 4).tag(8, "ip").str("shadow.example").u8(0)
                             .tag(8, "name").str("A").tag(8, "name").str("B").tag(8, "ip").str("dup.example").u8(0)
                             .tag(8, "servers").str("not the list")
                             .tag(1, "x").u8(2)
                             .u8(0);
  ASSERT_TRUE(WriteFile(d.path(), original));
  EXPECT_EQ(roundTrip(original), original);
  auto changed = d.merge({{"Shadow", "shadow.example"}, {"Dup", "dup.example"}});
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  EXPECT_EQ(Slurp(d.path()), withServersInFront(original, {{"Shadow", "shadow.example"}}));
}

TEST(ServersMerge, EdgeCasesOfTheList) {
  const std::string userServers = NbtBytes{}
                                      .tag(8, "name").str("Mine").tag(8, "ip").str("LOBBY ").tag(1, "hidden").u8(0).u8(0)
                                      .tag(8, "ip").str("lobby:25565").tag(8, "icon").str("png").u8(0);
  struct Case {
    const char* what;
    std::optional<std::string> before;  // none: no file
    std::vector<Entry> entries;
    bool wantChanged;
    std::optional<std::string> want;  // none: no file afterwards
  };
  const Case cases[] = {
      {"user list, known address skipped in any case, lobby:25565 is not lobby",
       NbtBytes::Root("keep").tag(3, "version").be(2, 4).serversList(2).raw(userServers).tag(1, "after").u8(5).u8(0),
       {{"Pack", "lobby"}, {"Port", "lobby:25565"}, {"New", "new.example"}},
       true,
       NbtBytes::Root("keep").tag(3, "version").be(2, 4).serversList(3).server("New", "new.example").raw(userServers)
           .tag(1, "after").u8(5).u8(0)},
      {"an address with the default port does not stand for the bare host",
       NbtBytes::Root().serversList(1).tag(8, "ip").str("lobby:25565").u8(0).u8(0),
       {{"Pack", "lobby"}},
       true,
       NbtBytes::Root().serversList(2).server("Pack", "lobby").tag(8, "ip").str("lobby:25565").u8(0).u8(0)},
      {"blank name listed under its address, repeated address added once",
       std::nullopt,
       {{"  ", " Lobby "}, {"Again", "lobby"}, {"", "  "}},
       true,
       NbtBytes::Root().serversList(1).server("Lobby", "Lobby").u8(0)},
      {"only blank addresses: no file made", std::nullopt, {{"A", ""}, {"B", " \t"}}, false, std::nullopt},
      {"empty list of End becomes a list of Compound",
       NbtBytes::Root().serversList(0, 0).u8(0),
       {{"A", "a.example"}},
       true,
       NbtBytes::Root().serversList(1).server("A", "a.example").u8(0)},
      {"no servers tag: appended as the last tag",
       NbtBytes::Root("r").tag(1, "first").u8(1).u8(0),
       {{"A", "a.example"}},
       true,
       NbtBytes::Root("r").tag(1, "first").u8(1).serversList(1).server("A", "a.example").u8(0)},
      {"empty file", std::string(), {{"A", "a.example"}}, true, NbtBytes::Root().serversList(1).server("A", "a.example").u8(0)},
      {"other lists and arrays with negative counts kept byte for byte",
       NbtBytes::Root().tag(9, "l").u8(3).be(0xffffffff, 4).tag(11, "i").be(0x80000000, 4).serversList(0).u8(0),
       {{"A", "a.example"}},
       true,
       NbtBytes::Root().tag(9, "l").u8(3).be(0xffffffff, 4).tag(11, "i").be(0x80000000, 4).serversList(1)
           .server("A", "a.example").u8(0)},
      {"servers with a negative count gains the entry",
       NbtBytes::Root().tag(9, "servers").u8(10).be(0xfffffff0, 4).u8(0),
       {{"A", "a.example"}},
       true,
       NbtBytes::Root().serversList(1).server("A", "a.example").u8(0)},
  };
  for (const auto& c : cases) {
    MergeDir d;
    if (c.before) {
      ASSERT_TRUE(WriteFile(d.path(), *c.before));
    }
    auto changed = d.merge(c.entries);
    ASSERT_TRUE(changed) << c.what << ": " << changed.error().message();
    EXPECT_EQ(*changed, c.wantChanged) << c.what;
    if (c.want) {
      EXPECT_EQ(Slurp(d.path()), *c.want) << c.what;
      EXPECT_FALSE(peerDump(d.path()).is_null()) << c.what;
    } else {
      EXPECT_FALSE(std::filesystem::exists(d.path())) << c.what;
    }
    EXPECT_FALSE(std::filesystem::exists(d.path() + ".tmp")) << c.what;
    EXPECT_TRUE(d.backups().empty()) << c.what;
  }
  auto blank = Merge("  ", {{"A", "a"}});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "empty dir");
}

// Whatever the merge has to drop is kept beside the file first.
TEST(ServersMerge, BacksUpContentItCannotKeep) {
  ::kx::testing::EnvGuard env;
  env.Set("TZ", "UTC");
  ::tzset();
  const std::string backupName = "servers.dat.bak-20231114-221320";  // the fake clock's start

  std::string deep = NbtBytes::Root().tag(9, "servers").b;
  for (int i = 0; i < 100'000; ++i) deep += NbtBytes{}.u8(9).be(1, 4).b;
  struct Case {
    const char* what;
    std::string before;
    std::string want;
  };
  const std::string onlyPack = NbtBytes::Root().serversList(1).server("Pack", "pack.example").u8(0);
  const Case cases[] = {
      {"garbage", "this is not nbt at all", onlyPack},
      {"gzip-compressed", "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", onlyPack},
      {"nested 100,000 deep", deep, onlyPack},
      {"servers is a String: replaced in its place",
       NbtBytes::Root("r").tag(1, "a").u8(1).tag(8, "servers").str("x").tag(1, "b").u8(2).u8(0),
       NbtBytes::Root("r").tag(1, "a").u8(1).serversList(1).server("Pack", "pack.example").tag(1, "b").u8(2).u8(0)},
      {"servers is a list of strings",
       NbtBytes::Root().serversList(1, 8).str("old.example").u8(0),
       onlyPack},
  };
  for (const auto& c : cases) {
    MergeDir d;
    ASSERT_TRUE(WriteFile(d.path(), c.before));
    // With nothing to add, the file stays as it is and nothing is kept.
    auto nothing = d.merge({{"x", " "}});
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing);
    EXPECT_EQ(Slurp(d.path()), c.before) << c.what;
    EXPECT_TRUE(d.backups().empty()) << c.what;

    auto changed = d.merge({{"Pack", "pack.example"}});
    ASSERT_TRUE(changed) << c.what << ": " << changed.error().message();
    EXPECT_TRUE(*changed) << c.what;
    EXPECT_EQ(Slurp(d.path()), c.want) << c.what;
    EXPECT_EQ(d.backups(), std::vector<std::string>{backupName}) << c.what;
    EXPECT_EQ(Slurp(d.dir / backupName), c.before) << c.what;

    // A second backup in the same second never replaces the first.
    ASSERT_TRUE(WriteFile(d.path(), c.before));
    ASSERT_TRUE(d.merge({{"Pack", "pack.example"}}));
    EXPECT_EQ(Slurp(d.dir / (backupName + "-1")), c.before) << c.what;
  }
  env.Unset("TZ");
  ::tzset();
}

TEST(ServersMerge, AnUnreadableFileEndsTheMergeAndStays) {
  MergeDir d;
  std::string before = NbtBytes::Root().serversList(1).server("Mine", "mine.example").u8(0);
  ASSERT_TRUE(WriteFile(d.path(), before, 0000));
  ::kx::testing::WithoutFileCapabilities([&] {
    auto changed = d.merge({{"Pack", "pack.example"}});
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message(), "open " + d.path() + ": permission denied");
  });
  struct stat st{};
  ASSERT_EQ(::stat(d.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0u);
  EXPECT_EQ(Slurp(d.path()), before);
  EXPECT_TRUE(d.backups().empty());

  // A folder where the file should be is another read error.
  MergeDir folder;
  std::filesystem::create_directory(folder.path());
  auto changed = folder.merge({{"Pack", "pack.example"}});
  ASSERT_FALSE(changed);
  EXPECT_TRUE(strings::Contains(changed.error().message(), "is a directory")) << changed.error().message();
}

TEST(ServersMerge, AFailedRenameLeavesTheOldFileWhole) {
  MergeDir d;
  std::string before = NbtBytes::Root().serversList(1).server("Mine", "mine.example").u8(0);
  ASSERT_TRUE(WriteFile(d.path(), before));
  if (!::kx::testing::StageRenameRefusal(d.dir.path(), d.path())) GTEST_SKIP() << "needs root to stage a refused rename";
  ::kx::testing::WithoutFileCapabilities([&] {
    auto changed = d.merge({{"Pack", "pack.example"}});
    ASSERT_FALSE(changed);
    EXPECT_TRUE(strings::Contains(changed.error().message(), "rename")) << changed.error().message();
  });
  EXPECT_EQ(Slurp(d.path()), before);
  EXPECT_FALSE(std::filesystem::exists(d.path() + ".tmp"));
}

TEST(ServersMerge, LeavesOutTextsTooLongForTheFormat) {
  std::vector<std::string> logged;
  log::SetCaptureSink([](std::string_view line, void* user) { static_cast<std::vector<std::string>*>(user)->emplace_back(line); },
                      &logged);
  MergeDir d;
  const std::string longest(65535, 'n');
  auto changed = d.merge({{std::string(65536, 'n'), "a.example"},
                          {"B", std::string(65536, 'b')},
                          {longest, "c.example"}});
  log::SetCaptureSink(nullptr, nullptr);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(Slurp(d.path()), std::string(NbtBytes::Root().serversList(1).server(longest, "c.example").u8(0)));
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_TRUE(strings::Contains(logged[0], "servers.dat: server left out: its name is 65536 bytes")) << logged[0];
  EXPECT_TRUE(strings::Contains(logged[1], "its address is 65536 bytes")) << logged[1];

  detail::compound root;
  root.tags.push_back({"s", detail::value::String(std::string(65536, 's'))});
  auto encoded = detail::encodeRoot("", root);
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().message(), "nbt: string of 65536 bytes is too long");
}

}  // namespace
}  // namespace kx::mine::serversdat
