// The account store on a real LMDB file: key layout, sealed values, the
// message windows and ranges, media records, meta entries, and the file
// lock between processes.
#include "backend/server/messenger/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "core/files.h"
#include "core/paths.h"
#include "platform/proc/process.h"
#include "support/fake_clock.h"
#include "support/tempdir.h"

namespace kx::server::messenger {
namespace {

using namespace std::chrono_literals;
using kx::testing::TempDir;

// Every store here is opened with this 32-byte key except the last one in the reopen test. The
// helper process uses it too, so only the lock can keep it out.
const std::string kKey(32, '\x5a');

// An id of 0 means "derive one": Msg(5, 50) gets 5 * 1000 + 50 = 5050, which seqByMessageID is
// later asked for. The result depends on the arguments alone, so a test can rebuild a message and
// compare it whole with the one read back.
api::Message Msg(std::uint64_t conv, std::int64_t seq, std::uint64_t id = 0) {
  api::Message m;
  m.id = id ? id : conv * 1000 + static_cast<std::uint64_t>(seq);
  m.conversation_id = conv;
  m.seq = seq;
  m.body = "message " + std::to_string(seq);
  m.created_at = 1'700'000'000 + seq;
  return m;
}

// The membership has to be created before pinned can be set on it, so it is present on unpinned
// chats as well.
api::Conversation Conv(std::uint64_t id, std::int64_t lastAt, bool pinned = false) {
  api::Conversation c;
  c.id = id;
  c.title = "chat " + std::to_string(id);
  c.last_message_at = lastAt;
  c.my = api::MyMembership{};
  c.my->pinned = pinned;
  return c;
}

// Keeps the order of the list, so comparing the result checks the sorting as well as which
// messages came back.
std::vector<std::int64_t> Seqs(const std::vector<api::Message>& list) {
  std::vector<std::int64_t> out;
  for (auto& m : list) out.push_back(m.seq);
  return out;
}

// Both ends are included: Range(71, 120) holds 50 values.
std::vector<std::int64_t> Range(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> out;
  for (auto i = from; i <= to; ++i) out.push_back(i);
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests use st without checking it
  // for null.
  void SetUp() override {
    auto s = store::openStore(root, kKey, &clock);
    ASSERT_TRUE(s) << s.error().message();
    st = std::move(*s);
  }
  // Writes raw bytes under a key of a bucket, bypassing the cipher.
  void PutRaw(std::string_view bucket, const std::string& key, const std::string& value) {
    // ASSERT inside a helper returns from the helper only; the calling test goes on after a failed
    // write.
    ASSERT_TRUE(st->db()->Update([&](kv::Tx& tx) -> Status {
      auto b = KX_TRY(tx.GetBucket(bucket));
      return b.Put(key, value);
    }));
  }
  // Returns the stored bytes still sealed. ASSERT needs a void function, so a failed read is
  // recorded with EXPECT and the caller gets an empty optional.
  std::optional<std::string> GetRaw(std::string_view bucket, const std::string& key) {
    std::optional<std::string> out;
    EXPECT_TRUE(st->db()->View([&](kv::Tx& tx) -> Status {
      auto b = KX_TRY(tx.GetBucket(bucket));
      out = KX_TRY(b.Get(key));
      return Ok();
    }));
    return out;
  }

  // The order of these members matters: root is built from dir, and st, declared last, is
  // destroyed first, while the clock it was given and the directory it lives in still exist.
  TempDir dir;
  std::string root = dir / "Messenger/7";
  kx::testing::FakeClock clock;
  std::unique_ptr<store> st;
};

TEST_F(StoreTest, LayoutFileModeAndKeys) {
  struct stat s{};
  ASSERT_EQ(::stat((root + "/store.db").c_str(), &s), 0);
  // The mask drops the file type bits that stat returns along with the permissions.
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  for (auto sub : {"", "/tmp", "/media", "/media/photos", "/media/avatars", "/media/other"}) {
    ASSERT_EQ(::stat((root + sub).c_str(), &s), 0) << sub;
    EXPECT_EQ(s.st_mode & 0777, 0700u) << sub;
  }
  // Account 0 has no numbered directory of its own and maps to "shared".
  EXPECT_EQ(accountRoot("/d", 0), "/d/Messenger/shared");
  EXPECT_EQ(accountRoot("/d", 42), "/d/Messenger/42");
  // Numbers are written as eight bytes, highest first, so the byte order of keys matches numeric
  // order and one conversation's messages lie together by seq. The explicit lengths are needed
  // because a plain C string would end at the first zero byte.
  EXPECT_EQ(convKey(0x0102), std::string("\0\0\0\0\0\0\x01\x02", 8));
  EXPECT_EQ(msgKey(1, 2), std::string("\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0\x02", 16));
  EXPECT_EQ(mediaKey(3, false).size(), 8u);
  // A preview's key is the file's key plus a "p", so both records can exist for one id.
  EXPECT_EQ(mediaKey(3, true), std::string("\0\0\0\0\0\0\0\x03p", 9));
  EXPECT_EQ(GetRaw(kBucketMeta, std::string(kMetaSchema)), std::string(1, '\x02'));
}

// before is an exclusive upper bound, with 0 meaning "from the newest"; limit counts back from
// there, and the window comes out in ascending order. With 120 messages, before 71 and limit 50
// give 21 to 70, while before 10 finds only 1 to 9. Conversations 4 and 6 sit right beside 5 in
// key order, so a scan that ran past either end would pick up their messages.
TEST_F(StoreTest, MessageWindowsStopAtTheConversation) {
  std::vector<api::Message> list;
  for (int seq = 1; seq <= 120; ++seq) list.push_back(Msg(5, seq));
  list.push_back(Msg(6, 1));  // conversation c + 1
  list.push_back(Msg(4, 500));
  ASSERT_TRUE(st->putMessages(list));

  struct Case {
    std::uint64_t conv;
    std::int64_t before, limit;
    std::vector<std::int64_t> want;
  } cases[] = {
      {5, 0, 50, Range(71, 120)},
      {5, 71, 50, Range(21, 70)},
      {5, 10, 50, Range(1, 9)},
      {5, 1, 50, {}},
      {5, 0, 0, {}},
      {5, 0, -3, {}},
      {5, 500, 3, {118, 119, 120}},
      {6, 0, 50, {1}},
      {4, 0, 50, {500}},
      {7, 0, 50, {}},
      {3, 0, 50, {}},
  };
  for (auto& c : cases) {
    auto w = st->messages(c.conv, c.before, c.limit);
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(Seqs(*w), c.want) << "conv " << c.conv << " before " << c.before << " limit " << c.limit;
    for (auto& m : *w) EXPECT_EQ(m, Msg(c.conv, m.seq));
  }
  // An empty conversation answers 0 from both calls. 7 lies after all stored keys and 3 before
  // them, so the lookup is tried off both ends.
  EXPECT_EQ(st->lastSeq(5), 120);
  EXPECT_EQ(st->firstSeq(5), 1);
  EXPECT_EQ(st->lastSeq(6), 1);
  EXPECT_EQ(st->lastSeq(4), 500);
  EXPECT_EQ(st->firstSeq(4), 500);
  EXPECT_EQ(st->lastSeq(7), 0);
  EXPECT_EQ(st->firstSeq(7), 0);
  EXPECT_EQ(st->firstSeq(3), 0);

  // The bound itself is deleted too: 10 removes seqs 1 to 10, returns that count, and leaves 11 as
  // the first.
  auto n = st->deleteMessagesBelow(5, 10);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 10);
  EXPECT_EQ(st->firstSeq(5), 11);
  n = st->deleteMessagesBelow(5, 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(st->firstSeq(5), 11);
  EXPECT_EQ(st->firstSeq(6), 1);

  ASSERT_TRUE(st->deleteMessage(5, 120));
  EXPECT_EQ(st->lastSeq(5), 119);
  EXPECT_EQ(st->seqByMessageID(5, 5050), 50);
  EXPECT_EQ(st->seqByMessageID(5, 0), 0);
  EXPECT_EQ(st->seqByMessageID(5, 999999), 0);

  // Deleting a conversation takes its messages along with its record; the neighbours on both sides
  // must keep theirs.
  ASSERT_TRUE(st->putConversations({Conv(5, 1)}));
  ASSERT_TRUE(st->deleteConversation(5));
  EXPECT_EQ(st->lastSeq(5), 0);
  EXPECT_EQ(st->lastSeq(6), 1);
  EXPECT_EQ(st->lastSeq(4), 500);
  EXPECT_TRUE(st->conversations()->empty());
}

// A bad entry is passed over without failing the batch, so the valid ones beside it are still
// written. A stored seq of 0 could not be told from the 0 that lastSeq and firstSeq give for an
// empty conversation.
TEST_F(StoreTest, ZeroIdsAndSeqsAreSkipped) {
  ASSERT_TRUE(st->putMessages({Msg(0, 3), Msg(9, 0), Msg(9, -1), Msg(9, 2)}));
  EXPECT_EQ(Seqs(*st->messages(9, 0, 10)), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(Seqs(*st->messages(0, 0, 10)), (std::vector<std::int64_t>{}));
  ASSERT_TRUE(st->putConversations({Conv(0, 1), Conv(3, 1)}));
  auto convs = st->conversations();
  ASSERT_TRUE(convs);
  ASSERT_EQ(convs->size(), 1u);
  EXPECT_EQ((*convs)[0].id, 3u);
}

TEST_F(StoreTest, ConversationsPinnedFirstThenNewest) {
  ASSERT_TRUE(st->putConversations({Conv(1, 10), Conv(2, 30), Conv(3, 20, true), Conv(4, 30), Conv(5, 5, true)}));
  std::vector<std::uint64_t> ids;
  auto sorted = st->conversations();
  ASSERT_TRUE(sorted);
  for (auto& c : *sorted) ids.push_back(c.id);
  // 3 and 5 are pinned, at times 20 and 5, and so precede the newer 2 and 4. Those two tie at 30
  // and come out lower id first; 1, at 10, is last.
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{3, 5, 2, 4, 1}));

  // The callback's result decides whether the edit is stored: true writes it, false drops it and
  // the call still succeeds. For a missing conversation the callback is not run, and that counts
  // as success too.
  ASSERT_TRUE(st->patchConversation(1, [](api::Conversation& c) {
    c.title = "renamed";
    return true;
  }));
  ASSERT_TRUE(st->patchConversation(2, [](api::Conversation& c) {
    c.title = "not written";
    return false;
  }));
  ASSERT_TRUE(st->patchConversation(77, [](api::Conversation&) {
    ADD_FAILURE() << "called for a missing conversation";
    return true;
  }));
  auto patched = st->conversations();
  ASSERT_TRUE(patched);
  for (auto& c : *patched) {
    if (c.id == 1 || c.id == 2) {
      EXPECT_EQ(c.title, c.id == 1 ? "renamed" : "chat 2");
    }
  }
}

TEST_F(StoreTest, UnreadableValuesReadAsAbsent) {
  ASSERT_TRUE(st->putMessages({Msg(5, 1), Msg(5, 2), Msg(5, 3), Msg(5, 4)}));
  auto good = GetRaw(kBucketMsg, msgKey(5, 4));
  ASSERT_TRUE(good);
  // Sealing adds 29 bytes to the JSON, the first of them the version.
  ASSERT_EQ(good->size(), 29 + json::Marshal(Msg(5, 4)).size());
  std::string v2 = *good;
  v2[0] = '\x02';
  PutRaw(kBucketMsg, msgKey(5, 1), v2);                // unknown version
  PutRaw(kBucketMsg, msgKey(5, 2), good->substr(0, 28));  // shorter than the header
  // The bytes are intact but were sealed for seq 4. A value is bound to its key, so a copy under
  // seq 3 does not open.
  PutRaw(kBucketMsg, msgKey(5, 3), *good);             // sealed under another key
  EXPECT_EQ(Seqs(*st->messages(5, 0, 10)), (std::vector<std::int64_t>{4}));
  // Positions come from keys alone.
  EXPECT_EQ(st->firstSeq(5), 1);

  // The store drops unreadable values without an error, so the reasons are checked on the cipher
  // itself.
  auto c = valueCipher::newValueCipher(kKey);
  ASSERT_TRUE(c);
  // 28 bytes is one short of the smallest record, and the leading 1 is the known version, so
  // length is the only fault to report.
  auto tooShort = (*c)->open("k", std::string(28, '\x01'));
  ASSERT_FALSE(tooShort);
  EXPECT_EQ(tooShort.error().message(), "запись короче заголовка");
  auto version = (*c)->open("k", v2);
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().message(), "неизвестная версия записи: 2");
  EXPECT_FALSE((*c)->open(msgKey(5, 3), *good));
  EXPECT_FALSE(valueCipher::newValueCipher("short"));
}

TEST_F(StoreTest, TwoSealsDifferAndBothOpen) {
  auto c = valueCipher::newValueCipher(kKey);
  ASSERT_TRUE(c);
  auto a = (*c)->seal("key", "{\"x\":1}");
  auto b = (*c)->seal("key", "{\"x\":1}");
  ASSERT_TRUE(a && b);
  // Sealing the same value under the same key gives different bytes each time, so stored records
  // can't be compared to see whether their contents match.
  EXPECT_NE(*a, *b);
  // The JSON text is 7 bytes long, which makes 36 in all.
  EXPECT_EQ(a->size(), 29u + 7u);
  EXPECT_EQ((*a)[0], '\x01');
  EXPECT_EQ(*(*c)->open("key", *a), "{\"x\":1}");
  EXPECT_EQ(*(*c)->open("key", *b), "{\"x\":1}");
  EXPECT_FALSE((*c)->open("kez", *a));
}

TEST_F(StoreTest, ReactionsPatchedBySeqOrMessageID) {
  ASSERT_TRUE(st->putMessages({Msg(5, 1, 11), Msg(5, 2, 12)}));
  // A non-zero seq picks the message; with seq 0 the message id does, so the second call reaches
  // seq 1 through id 11. The calls' outcome is checked only by reading the messages back.
  st->patchReactionsAt(5, 2, 0, R"([{"emoji":"👍","count":2,"me":true}])");
  st->patchReactionsAt(5, 0, 11, R"([{"emoji":"🔥","count":1,"me":false}])");
  auto w = *st->messages(5, 0, 10);
  ASSERT_EQ(w.size(), 2u);
  ASSERT_EQ(w[1].reactions.size(), 1u);
  EXPECT_EQ(w[1].reactions[0].emoji, "👍");
  ASSERT_EQ(w[0].reactions.size(), 1u);
  EXPECT_EQ(w[0].reactions[0].emoji, "🔥");
  st->patchReactionsAt(5, 2, 0, "not json");  // leaves them
  st->patchReactionsAt(5, 7, 0, "");          // no such message
  EXPECT_EQ((*st->messages(5, 0, 10))[1].reactions.size(), 1u);
  st->patchReactionsAt(5, 2, 0, "");
  EXPECT_TRUE((*st->messages(5, 0, 10))[1].reactions.empty());
}

TEST_F(StoreTest, MediaRecordsAndTouchOnTheClock) {
  const std::int64_t t0 = 1'700'000'000;
  mediaMeta full{.ID = 9, .Path = "media/photos/2023-11/9.png", .Category = "photos", .Mime = "image/png",
                 .Size = 4, .SHA256 = std::string(64, 'a'), .StoredAt = t0, .AccessedAt = t0};
  mediaMeta preview = full;
  preview.Preview = true;
  preview.Category = "thumbs";
  ASSERT_TRUE(st->putMedia(full));
  ASSERT_TRUE(st->putMedia(preview));
  EXPECT_EQ(st->media(9, false), full);
  EXPECT_EQ(st->media(9, true), preview);
  EXPECT_EQ(st->allMedia().size(), 2u);
  EXPECT_FALSE(st->media(10, false));

  // An access time is rewritten only once it is an hour old: after 3599 seconds the touch changes
  // nothing, one second later it stores t0 + 3600. This relies on the fake clock starting at t0.
  // The preview's record is not touched along with the file's.
  clock.Advance(3599s);
  st->touchMedia(9, false);
  EXPECT_EQ(st->media(9, false)->AccessedAt, t0);
  clock.Advance(1s);
  st->touchMedia(9, false);
  EXPECT_EQ(st->media(9, false)->AccessedAt, t0 + 3600);
  EXPECT_EQ(st->media(9, true)->AccessedAt, t0);

  ASSERT_TRUE(st->deleteMedia(9, true));
  EXPECT_FALSE(st->media(9, true));
  EXPECT_TRUE(st->media(9, false));

  // Pins the field names and their order, and that unset fields are written out, not left out.
  EXPECT_EQ(json::Marshal(mediaMeta{.ID = 1, .Preview = true, .StoredAt = 2, .AccessedAt = 3}),
            R"({"id":1,"path":"","category":"","mime":"","size":0,"sha256":"","preview":true,"stored_at":2,"accessed_at":3})");
}

TEST_F(StoreTest, MetaEntriesAndWipe) {
  EXPECT_EQ(st->since(), 0);
  // Zero and negative positions are accepted without an error, yet since() still reads 0
  // afterwards.
  ASSERT_TRUE(st->setSince(0));
  ASSERT_TRUE(st->setSince(-5));
  EXPECT_EQ(st->since(), 0);
  ASSERT_TRUE(st->setSince(1234));
  EXPECT_EQ(st->since(), 1234);
  // 1234 is 0x04d2, stored as eight bytes, highest first. The four text bytes put in next have the
  // wrong length and read as 0, not as a number.
  EXPECT_EQ(GetRaw(kBucketMeta, std::string(kMetaSince)), std::string("\0\0\0\0\0\0\x04\xd2", 8));
  PutRaw(kBucketMeta, std::string(kMetaSince), "1234");
  EXPECT_EQ(st->since(), 0);
  ASSERT_TRUE(st->setSince(99));
  EXPECT_EQ(st->eventID(), std::make_pair(std::uint64_t{0}, false));
  ASSERT_TRUE(st->rememberEventID(77));
  EXPECT_EQ(st->eventID(), std::make_pair(std::uint64_t{77}, true));

  ASSERT_TRUE(st->putConversations({Conv(1, 1)}));
  ASSERT_TRUE(st->putMessages({Msg(1, 1)}));
  ASSERT_TRUE(st->putMedia({.ID = 3, .Path = "media/other/3.bin", .Category = "other", .Size = 1}));
  // The wipe clears conversations, messages and the sync position, which was set to 99 above so
  // that there is something to clear. The event id and the media records stay.
  ASSERT_TRUE(st->wipeMessages());
  EXPECT_TRUE(st->conversations()->empty());
  EXPECT_TRUE(st->messages(1, 0, 10)->empty());
  EXPECT_EQ(st->since(), 0);
  EXPECT_EQ(st->eventID().first, 77u);
  EXPECT_EQ(st->allMedia().size(), 1u);
  // The buckets are there again for the next writes.
  ASSERT_TRUE(st->putMessages({Msg(1, 2)}));
  EXPECT_EQ(st->lastSeq(1), 2);
}

TEST_F(StoreTest, ReopenRewritesTheSchemaAndNeedsTheKey) {
  ASSERT_TRUE(st->putConversations({Conv(1, 1)}));
  PutRaw(kBucketMeta, std::string(kMetaSchema), "\x07");
  ASSERT_TRUE(st->close());
  st.reset();
  auto again = store::openStore(root, kKey, &clock);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->conversations()->size(), 1u);
  ASSERT_TRUE((*again)->close());
  // This resets the pointer held in the result and so destroys the store; the close before it was
  // a call on the store itself.
  again->reset();
  // A wrong key of the right length is not noticed on opening: the store opens and its records
  // read as absent.
  auto other = store::openStore(root, std::string(32, '\x01'), &clock);
  ASSERT_TRUE(other);
  EXPECT_TRUE((*other)->conversations()->empty());  // another key opens nothing
  st = std::move(*other);
  EXPECT_EQ(GetRaw(kBucketMeta, std::string(kMetaSchema)), std::string(1, '\x02'));
}

TEST_F(StoreTest, PathsAndFiles) {
  EXPECT_EQ(st->absPath(""), "");
  EXPECT_EQ(st->absPath("media/x.bin"), root + "/media/x.bin");
  EXPECT_EQ(st->relPath(root + "/media/x.bin"), "media/x.bin");
  const std::string f = root + "/media/other/1.bin";
  ASSERT_TRUE(WriteFile(f, "abcd"));
  // The size has to match as well, so a file of another length counts as missing.
  EXPECT_TRUE(store::fileExists(f, 4));
  EXPECT_FALSE(store::fileExists(f, 5));
  EXPECT_FALSE(store::fileExists(root + "/media/other/none", 0));
  ASSERT_TRUE(WriteFile(f, ""));
  EXPECT_FALSE(store::fileExists(f, 0));
}

// ---------------------------------------------------------------- second process

constexpr const char* kPeerRootEnv = "KX_MSG_STORE_ROOT";

// Runs in a helper process: opens the store the parent holds.
TEST(StorePeer, DISABLED_Open) {
  const char* root = std::getenv(kPeerRootEnv);
  ASSERT_NE(root, nullptr);
  const auto start = SteadyClock::now();
  auto s = store::openStore(root, kKey);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
  if (s) {
    // The printed lines are what the parent reads; a failed open is an expected outcome here and
    // does not fail this test.
    std::printf("open ok\n");
  } else {
    std::printf("waited %lld ms\nopen failed: %s\n", static_cast<long long>(waited.count()),
                s.error().message().c_str());
  }
}

// Runs this same test binary again, filtered to the one disabled test, hence the second flag. The
// exit status is ignored, and a failure to start comes back as text so that it shows up in the
// caller's message.
std::string PeerOpen(const std::string& root) {
  proc::Command cmd;
  cmd.path = std::filesystem::read_symlink("/proc/self/exe");
  cmd.args = {"--gtest_filter=StorePeer.DISABLED_Open", "--gtest_also_run_disabled_tests"};
  cmd.env = {std::string(kPeerRootEnv) + "=" + root};
  cmd.stdoutMode = proc::Output::Capture;
  cmd.stderrMode = proc::Output::Capture;
  auto child = proc::Start(cmd);
  if (!child) return "start: " + child.error().message();
  (void)(*child)->Wait();
  return (*child)->CapturedStdout();
}

// The fixture's st holds the store open all through the first attempt.
TEST_F(StoreTest, SecondProcessWaitsThreeSecondsThenFails) {
  std::string out = PeerOpen(root);
  EXPECT_NE(out.find("open failed: открытие " + root + "/store.db: timeout"), std::string::npos) << out;
  auto at = out.find("waited ");
  ASSERT_NE(at, std::string::npos) << out;
  // Skips the 7 characters of "waited "; stol then stops at the space before "ms". The upper bound
  // is loose to allow for a slow machine.
  const long waited = std::stol(out.substr(at + 7));
  EXPECT_GE(waited, 3000);
  EXPECT_LT(waited, 30000);

  // With the parent's store closed the same call succeeds, which shows that the held store was
  // what blocked it.
  ASSERT_TRUE(st->close());
  out = PeerOpen(root);
  EXPECT_NE(out.find("open ok"), std::string::npos) << out;
}

}  // namespace
}  // namespace kx::server::messenger
