// The account cache over real folders and a real store: limits, media
// paths, eviction on an injected clock, clearing, windows, the account
// following sign-ins, and the migration of the shared cache written by an
// independent LMDB writer.
#include "backend/server/messenger/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "backend/addons/securestore/securestore.h"
#include "backend/server/messenger/outbox_item.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/paths.h"
#include "platform/proc/process.h"
#include "support/fake_clock.h"
#include "support/tempdir.h"

namespace kx::server::messenger {
namespace {

using namespace std::chrono_literals;
using kx::testing::Slurp;
using kx::testing::TempDir;
namespace fs = std::filesystem;

// Typed as 64 bits so that products such as 1024 * MiB stay in range; 2048 * MiB would already
// overflow a 32-bit int.
constexpr std::int64_t MiB = 1048576;

TEST(CacheLimitsTest, NormaliseAndSettings) {
  // The fields are chats, message window, total, media and days. A value out of range falls back
  // to its default, it is not clamped: 0 chats give 150 and 2001 also give 150. The second and
  // third rows sit on the lowest and highest values that are kept, the fourth one step outside.
  // Media above the total becomes half of it, so 200 MiB under a total of 100 MiB gives 50 MiB.
  struct Case {
    CacheLimits in, want;
  } cases[] = {
      {{0, 10, 1000, 1000, 400}, {150, 500, 2147483648, 1073741824, 30}},
      {{1, 50, 64 * MiB, 32 * MiB, 1}, {1, 50, 64 * MiB, 32 * MiB, 1}},
      {{2000, 5000, 100 * MiB, 200 * MiB, 365}, {2000, 5000, 100 * MiB, 50 * MiB, 365}},
      {{2001, 5001, 64 * MiB - 1, 32 * MiB - 1, 366}, {150, 500, 2147483648, 1073741824, 30}},
  };
  for (auto& c : cases) EXPECT_EQ(c.in.normalize(), c.want) << json::Marshal(c.in);
  // With no media size configured it is half the total: 512 MB is 536870912 bytes, and half of
  // that is 268435456.
  EXPECT_EQ(limitsFromConfig({.totalMB = 512}), (CacheLimits{150, 500, 536870912, 268435456, 30}));
  // Zero and negative sizes count as not set and lead to the defaults, while the valid days and
  // chats next to them are kept.
  EXPECT_EQ(limitsFromConfig({.totalMB = 0, .mediaMB = -1, .ttlDays = 7, .maxChats = 20}),
            (CacheLimits{20, 500, 2147483648, 1073741824, 7}));
  // Fixes the member names and their order in the JSON.
  EXPECT_EQ(json::Marshal(CacheLimits::defaults()),
            R"({"max_chats":150,"msg_window":500,"total_limit":2147483648,"media_limit":1073741824,"file_ttl_days":30})");
}

TEST(CacheMediaPaths, CategoriesExtensionsAndMonths) {
  // The last second of the month: a path built from local time in a zone ahead of UTC would land
  // in 2024-03 and fail.
  const WallTime when = WallTime(std::chrono::seconds(1'709'251'199));  // 2024-02-29 23:59:59 UTC
  // The type is matched without regard to case or surrounding spaces. GIFs have a category apart
  // from the photos, and an empty type ends in "other" with the extension .bin.
  struct Case {
    const char* type;
    bool preview;
    const char* want;
  } cases[] = {
      {"IMAGE/PNG", false, "media/photos/2024-02/42.png"},
      {"image/gif", false, "media/gif/2024-02/42.gif"},
      {"image/jpg", false, "media/photos/2024-02/42.jpg"},
      {" image/webp ", false, "media/photos/2024-02/42.webp"},
      {"application/pdf", false, "media/files/2024-02/42.pdf"},
      {"video/mp4", false, "media/video/2024-02/42.mp4"},
      {"audio/ogg", false, "media/voice/2024-02/42.ogg"},
      {"audio/mpeg", false, "media/voice/2024-02/42.mp3"},
      {"", false, "media/other/2024-02/42.bin"},
      {"image/png", true, "media/thumbs/2024-02/42.png"},
  };
  for (auto& c : cases) {
    // A preview goes to thumbs whatever its type; the category is worked out from the type for
    // full files.
    const std::string cat = c.preview ? "thumbs" : categoryFor(c.type);
    EXPECT_EQ(mediaPath(cat, when, 42, c.type), c.want) << c.type;
  }
  // Stickers are the exception to the monthly folders: the time passed in leaves no trace in the
  // path.
  EXPECT_EQ(mediaPath("stickers", when, 7, "image/webp"), "media/stickers/7.webp");
}

// A cache over a temporary data folder, a fixed key, an account the test
// names, and a clock of its own.
class CacheTest : public ::testing::Test {
 protected:
  // The hooks capture the fixture, so a test can change uid, keyFails or the clock while the cache
  // exists. The settings are copied in and stay fixed for that cache.
  std::shared_ptr<Cache> Make(CacheSettings settings = {}) {
    CacheOptions o;
    o.dataDir = [this]() -> Result<std::string> { return dir.path(); };
    o.fetchUID = [this] { return uid.load(); };
    o.ensureKey = [this](const std::string& name) -> Result<std::string> {
      // Recorded before the failure check, so a refused request for a key is listed as well.
      keyNames.push_back(name);
      if (keyFails) return Fail(Wrap(securestore::ErrUnavailable(), "dbus"));
      // The key is the last character of the name repeated 32 times: "messenger_cache_key_7" gives
      // 32 times '7'. Accounts 7, 8 and 9 so have different keys, and a test can rebuild one to
      // open a store by itself.
      return std::string(32, static_cast<char>(name.back()));
    };
    o.settings = [settings] { return settings; };
    o.openFolder = [this](const std::string& folder) -> Status {
      opened = folder;
      return Ok();
    };
    o.clock = &clock;
    return std::make_shared<Cache>(std::move(o));
  }
  // Whole seconds since the epoch, the unit in which the media records keep StoredAt and
  // AccessedAt.
  std::int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  }

  TempDir dir;
  // Zero stands for an account that is not known. Atomic, so that the hook may read it from
  // another thread while the test changes it.
  std::atomic<std::uint64_t> uid{7};
  bool keyFails = false;
  std::vector<std::string> keyNames;
  std::string opened;
  kx::testing::FakeClock clock;
};

TEST_F(CacheTest, ReasonsTheCacheIsOff) {
  uid = 0;
  auto c = Make();
  // EnsureCache answers with the reason the cache is off; an empty string means it is open. The
  // tests below rely on this in their first assertion.
  EXPECT_EQ(c->EnsureCache(), "профиль ещё не загружен");
  auto info = c->CacheInfo();
  EXPECT_EQ(info.Unavailable, "профиль ещё не загружен");
  EXPECT_FALSE(info.Encrypted);
  EXPECT_TRUE(info.StoreEnabled);
  // Without an account the root shown is the folder "shared" in place of an account number.
  EXPECT_EQ(info.Root, dir.path() + "/Messenger/shared");
  // All nine categories are listed although no store is open, so a page can index them in either
  // state.
  ASSERT_EQ(info.Categories.size(), 9u);
  EXPECT_EQ(info.Categories[4].Category, "stickers");
  // With the cache off the calls differ: conversations and storing media give an error, while
  // messages give a page marked as exhausted, with no error to handle.
  EXPECT_FALSE(c->LocalConversations());
  EXPECT_TRUE(c->LocalMessages(1, 0, 10).LocalExhausted);
  EXPECT_FALSE(c->storeMedia(1, "image/png", false, "x"));

  uid = 7;
  keyFails = true;
  // The "dbus" wrapped around the error does not show: the unavailable key store is recognised
  // through the wrapping and gets its own wording.
  EXPECT_EQ(c->EnsureCache(), "защищённое хранилище ОС недоступно, локальный кеш выключен");
  EXPECT_EQ(c->CacheInfo().Unavailable, "защищённое хранилище ОС недоступно, локальный кеш выключен");

  keyFails = false;
  // The same cache object opens after two failures for different reasons, so a failed attempt must
  // not be remembered as final.
  EXPECT_EQ(c->EnsureCache(), "");
  EXPECT_TRUE(c->CacheInfo().Encrypted);
  EXPECT_EQ(keyNames.back(), "messenger_cache_key_7");
  // Lets the cache's background work finish while the fixture's folder and clock still exist.
  c->Wait();
}

TEST_F(CacheTest, LimitsBeforeAndAfterTheFirstOpening) {
  auto c = Make({.totalMB = 512});
  // Before the first opening the defaults are reported even though 512 MB is configured; the
  // settings take effect in EnsureCache.
  EXPECT_EQ(c->CacheLimitsInfo(), CacheLimits::defaults());
  ASSERT_EQ(c->EnsureCache(), "");
  EXPECT_EQ(c->CacheLimitsInfo(), (CacheLimits{150, 500, 536870912, 268435456, 30}));
  // The values pass through the same normalising as in the table above, and the result replaces
  // the configured 512 MB, as the next line shows.
  EXPECT_EQ(c->SetCacheLimits({0, 10, 1000, 1000, 400}), (CacheLimits{150, 500, 2147483648, 1073741824, 30}));
  EXPECT_EQ(c->CacheLimitsInfo(), CacheLimits::defaults());
  c->Wait();
}

TEST_F(CacheTest, StoredMediaFoundAndForgotten) {
  auto c = Make();
  ASSERT_EQ(c->EnsureCache(), "");
  auto path = c->storeMedia(42, "IMAGE/PNG", false, "png-bytes");
  ASSERT_TRUE(path) << path.error().message();
  const std::string root = dir.path() + "/Messenger/7";
  // The month 2023-11 comes from the fake clock. The type was given in capitals and still leads to
  // photos and .png.
  EXPECT_EQ(*path, root + "/media/photos/2023-11/42.png");
  EXPECT_EQ(Slurp(*path), "png-bytes");
  struct stat s{};
  ASSERT_EQ(::stat(path->c_str(), &s), 0);
  // Read and write for the owner, nothing for the group or others.
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  auto m = c->cacheStore()->media(42, false);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->SHA256, "ea80334363eed145dfeee51ebae7dc3f1cd7d0c7879f8bfd2070c061d3c33f56");
  EXPECT_EQ(m->Size, 9);
  EXPECT_EQ(m->StoredAt, Now());

  auto found = c->cachedMediaPath(42, false);
  EXPECT_TRUE(found.found);
  EXPECT_EQ(found.path, *path);
  // The type comes back as it was given, in capitals; it is normalised just for choosing the path.
  EXPECT_EQ(found.mime, "IMAGE/PNG");
  // The preview flag is part of the look-up: storing the full file 42 does not make a preview of
  // 42 available.
  EXPECT_FALSE(c->cachedMediaPath(42, true).found);

  // A file of another size is forgotten at look-up.
  ASSERT_TRUE(WriteFile(*path, "changed size"));
  c->Wait();
  EXPECT_FALSE(c->cachedMediaPath(42, false).found);
  EXPECT_FALSE(c->cacheStore()->media(42, false));
  c->Wait();
}

TEST_F(CacheTest, EvictionByLifetimeAndLeastRecentUse) {
  auto c = Make();
  ASSERT_EQ(c->EnsureCache(), "");
  const std::string chunk(10 * MiB, 'm');
  for (std::uint64_t id = 1; id <= 6; ++id) {
    ASSERT_TRUE(c->storeMedia(id, "application/pdf", false, chunk));
    // An hour between the files gives each its own time of use, rising with the id, which makes
    // the order of eviction certain.
    clock.Advance(1h);
  }
  auto st = c->cacheStore();
  // Medium 2 used last, medium 5 long unused.
  auto m2 = *st->media(2, false);
  m2.AccessedAt = Now();
  ASSERT_TRUE(st->putMedia(m2));
  auto m5 = *st->media(5, false);
  // One day more than the default lifetime of 30 days.
  m5.AccessedAt = Now() - 31 * 86400;
  ASSERT_TRUE(st->putMedia(m5));
  // A record whose file has gone.
  ASSERT_TRUE(st->putMedia({.ID = 99, .Path = "media/files/none.pdf", .Category = "files", .Size = 1}));

  CacheLimits l = CacheLimits::defaults();
  l.MediaLimit = 35 * MiB;
  // 5 is past the lifetime; of 1, 3, 4, 6, 2 (oldest use first) the first
  // two go to bring 50 MiB under 35 MiB.
  EXPECT_EQ(c->evictMedia(l), 30 * MiB);
  std::vector<std::uint64_t> left;
  for (auto& m : st->allMedia()) left.push_back(m.ID);
  EXPECT_EQ(left, (std::vector<std::uint64_t>{2, 4, 6}));
  // Measured on the disk, so it shows that the files went along with their records.
  EXPECT_EQ(computeUsage(dir.path() + "/Messenger/7").MediaBytes, 30 * MiB);

  // Below the limit, only the lifetime counts.
  clock.Advance(std::chrono::hours(24 * 31));
  auto m6 = *st->media(6, false);
  m6.AccessedAt = Now();
  ASSERT_TRUE(st->putMedia(m6));
  l.MediaLimit = 1024 * MiB;
  EXPECT_EQ(c->evictMedia(l), 20 * MiB);
  ASSERT_EQ(st->allMedia().size(), 1u);
  EXPECT_EQ(st->allMedia()[0].ID, 6u);
  c->Wait();
}

TEST_F(CacheTest, ClearCacheByCategoryAndWipe) {
  auto c = Make();
  ASSERT_EQ(c->EnsureCache(), "");
  auto st = c->cacheStore();
  api::Conversation conv;
  conv.id = 1;
  api::Message msg;
  msg.conversation_id = 1;
  msg.seq = 1;
  ASSERT_TRUE(c->storeMedia(1, "image/png", false, "p"));
  ASSERT_TRUE(c->storeMedia(2, "video/mp4", false, "v"));
  // Stores a conversation, a message and the sync position 55, so the wipe has something of each
  // kind to remove.
  c->SaveSync({conv}, {msg}, 55);
  ASSERT_TRUE(st->rememberEventID(9));

  // The spaces show that category names are trimmed. Index 0 of the usage is photos and index 1 is
  // video, so the other category is seen to be untouched.
  auto u = c->ClearCache({" photos "}, false);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Categories[0].Files, 0);
  EXPECT_EQ(u->Categories[1].Files, 1);
  EXPECT_FALSE(st->media(1, false));
  EXPECT_TRUE(st->media(2, false));
  EXPECT_EQ(st->conversations()->size(), 1u);
  // The category's folder itself remains after its files are cleared.
  EXPECT_TRUE(fs::is_directory(dir.path() + "/Messenger/7/media/photos"));

  // Taken as a folder under media, ".." would be the account's root with store.db in it. It
  // matches no category, so nothing is deleted and the call still succeeds.
  u = c->ClearCache({".."}, false);
  ASSERT_TRUE(u);
  EXPECT_TRUE(st->media(2, false));
  EXPECT_TRUE(fs::exists(dir.path() + "/Messenger/7/store.db"));
  EXPECT_EQ(u->Categories[1].Files, 1);

  u = c->ClearCache({}, true);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->MediaBytes, 0);
  EXPECT_TRUE(st->allMedia().empty());
  EXPECT_TRUE(st->conversations()->empty());
  EXPECT_TRUE(st->messages(1, 0, 10)->empty());
  // The wipe resets the sync position to 0 but keeps the last event id.
  EXPECT_EQ(st->eventID().first, 9u);
  EXPECT_EQ(c->LocalSince(), 0);

  ASSERT_TRUE(c->OpenCacheFolder());
  EXPECT_EQ(opened, dir.path() + "/Messenger/7");
  c->Wait();
}

TEST_F(CacheTest, LocalMessagesClampAndExhaust) {
  auto c = Make();
  ASSERT_EQ(c->EnsureCache(), "");
  std::vector<api::Message> list;
  for (int seq = 1; seq <= 600; ++seq) {
    api::Message m;
    m.id = static_cast<std::uint64_t>(seq);
    m.conversation_id = 3;
    m.seq = seq;
    list.push_back(m);
  }
  c->SaveMessages(list);
  // A before of 0 means from the newest. A limit outside 1 to 500 becomes 50, so 501, 0 and -1
  // give the same page. Exhausted is set when the page reaches the first stored message: before 51
  // gives 1 to 50, before 10 gives 1 to 9, before 1 gives none, while the 500 newest start at 101
  // and leave more.
  struct Case {
    std::int64_t before, limit;
    size_t n;
    bool exhausted;
  } cases[] = {{0, 0, 50, false}, {0, 501, 50, false}, {0, 500, 500, false}, {0, -1, 50, false},
               {51, 0, 50, true},  {10, 100, 9, true},  {1, 100, 0, true}};
  for (auto& cs : cases) {
    auto w = c->LocalMessages(3, cs.before, cs.limit);
    EXPECT_EQ(w.Messages.size(), cs.n) << cs.before << "/" << cs.limit;
    EXPECT_EQ(w.LocalExhausted, cs.exhausted) << cs.before << "/" << cs.limit;
    // First and last describe everything stored for the conversation, not the page returned.
    EXPECT_EQ(w.FirstSeq, 1);
    EXPECT_EQ(w.LastSeq, 600);
  }
  // Messages alone do not count: a conversation appears here once its own record is stored, as
  // SaveSync does next.
  EXPECT_EQ(c->KnownSeqs(), (std::map<std::string, std::int64_t>{}));
  api::Conversation conv;
  conv.id = 3;
  c->SaveSync({conv}, {}, 0);
  c->Wait();  // trimming to the 500-message window
  EXPECT_EQ(c->KnownSeqs(), (std::map<std::string, std::int64_t>{{"3", 600}}));
  EXPECT_EQ(c->cacheStore()->firstSeq(3), 101);  // the 500 newest stay
  // Dropping the newest message moves the known position back, so 600 becomes 599.
  c->DropLocalMessage(3, 600);
  EXPECT_EQ(c->KnownSeqs()["3"], 599);
}

TEST_F(CacheTest, AnotherAccountNeverSeesTheFirstOnesStore) {
  auto c = Make();
  c->Relearn();
  ASSERT_EQ(c->EnsureCache(), "");
  api::Conversation conv;
  conv.id = 70;
  c->SaveSync({conv}, {}, 1);
  ASSERT_EQ(c->LocalConversations()->size(), 1u);
  // Keeps the store object alive after the cache has let go of it, so that the test can ask it
  // directly whether it was closed.
  auto first = c->cacheStore();

  // The server cannot say who is signed in: the open store stays.
  uid = 0;
  // An unknown account in Relearn is not taken for a sign-out. AccountChanged below is what closes
  // the store, with the same uid of 0.
  c->Relearn();
  EXPECT_EQ(c->cacheStore(), first);
  EXPECT_EQ(c->LocalConversations()->size(), 1u);

  // Signed out: the account watcher closes the store at once.
  c->AccountChanged();
  EXPECT_EQ(c->cacheStore(), nullptr);
  EXPECT_FALSE(first->conversations());  // closed: nothing reads it any more
  EXPECT_EQ(c->EnsureCache(), "профиль ещё не загружен");
  EXPECT_FALSE(c->LocalConversations());

  // Account 8 signs in.
  uid = 8;
  c->Relearn();
  ASSERT_EQ(c->EnsureCache(), "");
  auto mine = c->LocalConversations();
  ASSERT_TRUE(mine);
  EXPECT_TRUE(mine->empty());
  c->SaveSync({}, {}, 5);
  EXPECT_EQ(c->LocalSince(), 5);
  EXPECT_EQ(keyNames.back(), "messenger_cache_key_8");
  EXPECT_EQ(c->CacheInfo().Root, dir.path() + "/Messenger/8");
  c->Wait();

  // Account 7's store is as it was.
  auto seven = store::openStore(dir.path() + "/Messenger/7", std::string(32, '7'));
  ASSERT_TRUE(seven) << seven.error().message();
  auto convs = (*seven)->conversations();
  ASSERT_TRUE(convs);
  ASSERT_EQ(convs->size(), 1u);
  EXPECT_EQ((*convs)[0].id, 70u);
  EXPECT_EQ((*seven)->since(), 1);
}

TEST_F(CacheTest, ClosedForGoodFreesTheFile) {
  auto first = Make();
  ASSERT_EQ(first->EnsureCache(), "");
  first->SaveMessages({api::Message{.conversation_id = 1, .seq = 4}});
  // Final, unlike a change of account: EnsureCache gives a reason of its own afterwards and
  // Relearn does not bring the store back.
  first->Close();
  EXPECT_EQ(first->EnsureCache(), "локальный кеш закрыт");
  first->Relearn();
  EXPECT_EQ(first->cacheStore(), nullptr);
  // The same process opens the file again through another cache.
  auto second = Make();
  ASSERT_EQ(second->EnsureCache(), "");
  // No conversation was saved, so nothing is listed, while the message with seq 4 is still in the
  // file. Together the two lines show that the store was reopened and not made anew.
  EXPECT_EQ(second->KnownSeqs().size(), 0u);
  EXPECT_EQ(second->cacheStore()->lastSeq(1), 4);
  second->Wait();
}

// ---------------------------------------------------------------- migration

// The shared outbox written by python3-lmdb, not by our code.
void WriteSharedOutbox(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries,
                       bool withBucket = true) {
  // The path is passed as an argument, the entries are written into the script as quoted literals.
  // They are plain ASCII here, where the quoting of %q reads the same in Python.
  std::string script = "import lmdb, sys\n"
                       "env = lmdb.open(sys.argv[1], subdir=False, max_dbs=4)\n";
  if (withBucket) {
    script += "db = env.open_db(b'outbox')\nwith env.begin(write=True, db=db) as tx:\n";
    for (auto& [k, v] : entries) script += Sprintf("    tx.put(%q.encode(), %q.encode())\n", k, v);
    // Keeps the with block valid Python when there are no entries.
    script += "    pass\n";
  } else {
    script += "db = env.open_db(b'other')\n";
  }
  script += "env.close()\n";
  proc::Command cmd;
  cmd.path = "/usr/bin/python3";  // Debian's, with python3-lmdb
  cmd.args = {"-c", script, path};
  cmd.stderrMode = proc::Output::Capture;
  auto p = proc::Start(cmd);
  // An assertion in a helper returns from the helper alone; the calling test goes on and fails
  // further down as well.
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE((*p)->Wait().Success()) << (*p)->CapturedStderr();
}

// Copies a whole bucket into a map, so the data can be compared after the transaction has ended. A
// bucket that cannot be opened makes the expectation fail, which sets it apart from an empty one.
std::map<std::string, std::string> Bucket(store& st, std::string_view name) {
  std::map<std::string, std::string> out;
  EXPECT_TRUE(st.db()->View([&](kv::Tx& tx) -> Status {
    auto b = KX_TRY(tx.GetBucket(name));
    return b.ForEach([&](std::string_view k, std::string_view v) -> Status {
      out.emplace(k, v);
      return Ok();
    });
  }));
  return out;
}

TEST_F(CacheTest, MigrationCopiesTheOutboxAndMovesMedia) {
  const std::string shared = dir.path() + "/cache/messenger.db";
  ASSERT_TRUE(MkdirAll(dir.path() + "/cache/msgmedia"));
  // One of the three entries can be taken over: "b" has no client_message_id and "c" is not JSON.
  WriteSharedOutbox(shared, {{"a", R"({"client_message_id":"a","conversation_id":5,"kind":1,"body":"hi","created_at":3,"attempts":0,"status":"pending","extra":1})"},
                             {"b", R"({"conversation_id":5,"body":"no id"})"},
                             {"c", "not json"}});
  const std::string mm = dir.path() + "/cache/msgmedia/";
  // The number is the attachment id, "-p" marks its preview, and the .mime file beside it holds
  // the type.
  dir.Write("cache/msgmedia/42.bin", "photo");
  dir.Write("cache/msgmedia/42.mime", "image/png\n");
  dir.Write("cache/msgmedia/42-p.bin", "thumb");
  dir.Write("cache/msgmedia/42-p.mime", "image/png");
  // An empty file stays where it is, as do the names that do not fit the pattern and the folder
  // called 44.bin.
  dir.Write("cache/msgmedia/43.bin", "");
  dir.Write("cache/msgmedia/50.bin", "bare");
  for (auto name : {"abc.bin", "42.BIN", "42.bin.tmp", "-p.bin"}) dir.Write(std::string("cache/msgmedia/") + name, "x");
  ASSERT_TRUE(MkdirAll(mm + "44.bin"));
  // Taken before the migration to show later that the shared file is read and left byte for byte
  // as it was.
  const std::string before = Slurp(shared);

  auto c = Make();
  ASSERT_EQ(c->EnsureCache(), "");
  c->Wait();
  auto st = c->cacheStore();
  auto outbox = Bucket(*st, "outbox");
  ASSERT_EQ(outbox.size(), 1u);
  OutboxItem item;
  ASSERT_TRUE(json::Unmarshal(outbox["a"], item));
  EXPECT_EQ(item.Body, "hi");
  EXPECT_EQ(outbox["a"], json::Marshal(item));  // unknown members dropped
  EXPECT_EQ(Slurp(shared), before);

  auto photo = c->cachedMediaPath(42, false);
  ASSERT_TRUE(photo.found);
  // The line break at the end of the .mime file is trimmed away.
  EXPECT_EQ(photo.mime, "image/png");
  EXPECT_NE(photo.path.find("/media/photos/"), std::string::npos);
  auto thumb = c->cachedMediaPath(42, true);
  ASSERT_TRUE(thumb.found);
  EXPECT_NE(thumb.path.find("/media/thumbs/"), std::string::npos);
  auto bare = c->cachedMediaPath(50, false);
  ASSERT_TRUE(bare.found);
  // Without a .mime file the type is unknown, so the file is filed under "other" and still moved.
  EXPECT_NE(bare.path.find("/media/other/"), std::string::npos);
  for (auto gone : {"42.bin", "42.mime", "42-p.bin", "42-p.mime", "50.bin"}) EXPECT_FALSE(fs::exists(mm + gone)) << gone;
  for (auto kept : {"43.bin", "abc.bin", "42.BIN", "42.bin.tmp", "-p.bin", "44.bin"}) EXPECT_TRUE(fs::exists(mm + kept)) << kept;
  EXPECT_EQ(Bucket(*st, "meta").count("legacy_migrated"), 1u);
  c->Wait();
}

TEST_F(CacheTest, MigrationRunsOncePerStore) {
  // Nothing shared: only the marker.
  {
    auto c = Make();
    ASSERT_EQ(c->EnsureCache(), "");
    c->Wait();
    // The marker is one byte of value 1, and it is written even when there was nothing to copy.
    EXPECT_EQ(Bucket(*c->cacheStore(), "meta")["legacy_migrated"], std::string(1, '\x01'));
    EXPECT_TRUE(Bucket(*c->cacheStore(), "outbox").empty());
  }
  // A marked store takes in nothing that appears later.
  ASSERT_TRUE(MkdirAll(dir.path() + "/cache"));
  WriteSharedOutbox(dir.path() + "/cache/messenger.db", {{"z", R"({"client_message_id":"z","status":"pending"})"}});
  dir.Write("cache/msgmedia/7.bin", "late");
  // A new cache over the same folder and account. The first one is gone with its block, so this
  // one opens the store that already has the marker.
  auto c = Make();
  ASSERT_EQ(c->EnsureCache(), "");
  c->Wait();
  EXPECT_TRUE(Bucket(*c->cacheStore(), "outbox").empty());
  EXPECT_TRUE(fs::exists(dir.path() + "/cache/msgmedia/7.bin"));

  // Another account's new store: a shared file without the bucket copies
  // nothing, the marker is still written.
  fs::remove(dir.path() + "/cache/messenger.db");
  WriteSharedOutbox(dir.path() + "/cache/messenger.db", {}, false);
  uid = 9;
  c->Relearn();
  ASSERT_EQ(c->EnsureCache(), "");
  c->Wait();
  EXPECT_TRUE(Bucket(*c->cacheStore(), "outbox").empty());
  EXPECT_EQ(Bucket(*c->cacheStore(), "meta").count("legacy_migrated"), 1u);
  EXPECT_FALSE(fs::exists(dir.path() + "/cache/msgmedia/7.bin"));  // moved into account 9
}

}  // namespace
}  // namespace kx::server::messenger
