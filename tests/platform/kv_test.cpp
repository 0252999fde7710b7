/*
 * Exercises the key-value store over LMDB from its public interface: reads, writes and refusals,
 * rollback, ordered walks, map growth, threads, a second process, cursors and file locking. The
 * helpers wrap single transactions, so a test usually writes with one, then reads the committed
 * result back with another. Tests that need a second process start this same binary with a filter
 * for one disabled test and pass it data through environment variables. Within one process a path
 * can be opened again only once its earlier store is closed, which fixes the order in the reopen
 * tests.
 */
#include "platform/kv/kv.h"

#include <gtest/gtest.h>
#include <lmdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <thread>

#include "platform/proc/process.h"
#include "support/tempdir.h"

namespace kx::kv {
namespace {

using kx::testing::TempDir;

// Records a failed open as a test failure and returns null rather than stopping the test, so the
// caller decides whether to go on.
std::unique_ptr<Store> MustOpen(const std::string& path, const Options& opts = {}) {
  auto s = Store::Open(path, opts);
  EXPECT_TRUE(s) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

// Writes all pairs in one transaction, creating the bucket if needed. If one Put fails, the
// earlier ones are dropped with it, which the capped-map test depends on.
Status PutAll(Store& s, std::string_view bucket, std::vector<std::pair<std::string, std::string>> kvs) {
  return s.Update([&](Tx& tx) -> Status {
    auto b = KX_TRY(tx.CreateBucketIfNotExists(bucket));
    for (auto& [k, v] : kvs) KX_CHECK(b.Put(k, v));
    return Ok();
  });
}

// A missing key gives nullopt, while a stored empty value gives an empty string. A missing bucket
// is recorded as a test failure.
std::optional<std::string> GetOne(Store& s, std::string_view bucket, std::string_view key) {
  std::optional<std::string> out;
  auto st = s.View([&](Tx& tx) -> Status {
    auto b = KX_TRY(tx.GetBucket(bucket));
    out = KX_TRY(b.Get(key));
    return Ok();
  });
  EXPECT_TRUE(st) << st.error().message();
  return out;
}

// An empty prefix lists the whole bucket. The keys are copied in walk order, so callers can check
// the order as well as the contents.
std::vector<std::string> Keys(Store& s, std::string_view bucket, std::string_view prefix) {
  std::vector<std::string> keys;
  auto st = s.View([&](Tx& tx) -> Status {
    auto b = KX_TRY(tx.GetBucket(bucket));
    return b.ForEachPrefix(prefix, [&](std::string_view k, std::string_view) -> Status {
      keys.emplace_back(k);
      return Ok();
    });
  });
  EXPECT_TRUE(st) << st.error().message();
  return keys;
}

// Only whether a bucket could be had.
Status Drop(const Result<Bucket>& r) {
  // Turns the result into the Status a transaction callback has to return, keeping the error so
  // that callers can tell the refusals apart.
  if (!r) return Fail(r.error());
  return Ok();
}

class KvTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Needs dir to be initialised first, so the order of the two members matters. No file exists
  // here until a test opens a store.
  std::string path = dir / "state";
};

TEST_F(KvTest, PutGetDeleteAndTheirRefusals) {
  auto s = MustOpen(path);
  ASSERT_TRUE(s);
  // Covers an empty value and one with a NUL inside; the length 3 keeps the byte after the NUL,
  // which a plain literal would lose.
  ASSERT_TRUE(PutAll(*s, "items", {{"k", "v1"}, {"empty", ""}, {"bin", std::string("a\0b", 3)}}));
  EXPECT_EQ(GetOne(*s, "items", "k"), "v1");
  EXPECT_EQ(GetOne(*s, "items", "empty"), "");
  EXPECT_EQ(GetOne(*s, "items", "bin"), std::string("a\0b", 3));
  EXPECT_EQ(GetOne(*s, "items", "missing"), std::nullopt);

  ASSERT_TRUE(PutAll(*s, "items", {{"k", "v2"}}));
  EXPECT_EQ(GetOne(*s, "items", "k"), "v2");

  auto del = s->Update([](Tx& tx) -> Status {
    auto b = KX_TRY(tx.GetBucket("items"));
    KX_CHECK(b.Delete("k"));
    // Deleting a key that is not there succeeds, so this transaction commits and the delete of "k"
    // takes effect.
    return b.Delete("never-there");
  });
  ASSERT_TRUE(del) << del.error().message();
  EXPECT_EQ(GetOne(*s, "items", "k"), std::nullopt);

  struct Case {
    const char* name;
    // Picks Update or View. The two key errors need a write transaction, since in a read
    // transaction the Put would be refused for another reason.
    bool write;
    std::function<Status(Tx&)> fn;
    const Error& want;
  } cases[] = {
      {"missing bucket", false, [](Tx& tx) { return Drop(tx.GetBucket("nope")); },
       ErrBucketNotFound()},
      {"create in a read transaction", false,
       [](Tx& tx) { return Drop(tx.CreateBucketIfNotExists("x")); }, ErrTxNotWritable()},
      {"put in a read transaction", false,
       [](Tx& tx) -> Status { return KX_TRY(tx.GetBucket("items")).Put("a", "b"); }, ErrTxNotWritable()},
      {"empty key", true, [](Tx& tx) -> Status { return KX_TRY(tx.GetBucket("items")).Put("", "b"); },
       ErrKeyRequired()},
      {"key too large", true,
       [](Tx& tx) -> Status { return KX_TRY(tx.GetBucket("items")).Put(std::string(kMaxKeySize + 1, 'k'), "b"); },
       ErrKeyTooLarge()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each callback fails at its refused call, so the status returned here carries that call's
    // error.
    auto st = c.write ? s->Update(c.fn) : s->View(c.fn);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), c.want)) << st.error().message();
  }
  // The longest key LMDB takes is stored.
  ASSERT_TRUE(PutAll(*s, "items", {{std::string(kMaxKeySize, 'k'), "long"}}));
  // Together with the "key too large" case this pins the limit on both sides: kMaxKeySize bytes
  // are stored, one more is refused.
  EXPECT_EQ(GetOne(*s, "items", std::string(kMaxKeySize, 'k')), "long");
}

TEST_F(KvTest, FailedUpdateLeavesNothingBehind) {
  auto s = MustOpen(path);
  ASSERT_TRUE(PutAll(*s, "items", {{"keep", "1"}}));
  // Changes an existing value and creates a bucket before failing, so both kinds of change must be
  // undone.
  auto st = s->Update([](Tx& tx) -> Status {
    KX_CHECK(KX_TRY(tx.GetBucket("items")).Put("keep", "changed"));
    KX_CHECK(KX_TRY(tx.CreateBucketIfNotExists("fresh")).Put("a", "b"));
    return Fail("stop here");
  });
  ASSERT_FALSE(st);
  // The callback's own error comes back unchanged, not wrapped in a message about the rollback.
  EXPECT_EQ(st.error().message(), "stop here");
  EXPECT_EQ(GetOne(*s, "items", "keep"), "1");
  auto fresh = s->View([](Tx& tx) { return Drop(tx.GetBucket("fresh")); });
  ASSERT_FALSE(fresh);
  EXPECT_TRUE(Is(fresh.error(), ErrBucketNotFound()));
  // The bucket can still be created by a later transaction.
  ASSERT_TRUE(PutAll(*s, "fresh", {{"a", "b"}}));
  EXPECT_EQ(GetOne(*s, "fresh", "a"), "b");
}

TEST_F(KvTest, WalksInByteOrderAndByPrefix) {
  auto s = MustOpen(path);
  // Inserted out of order on purpose. Bytes compare as unsigned values, so "\xff" comes last, and
  // ":" sorts just before ";", which puts "a:2" ahead of "a;".
  ASSERT_TRUE(PutAll(*s, "b", {{"b:1", ""}, {"a:2", ""}, {"a;", ""}, {"a", ""}, {"a:1", ""}, {"\xff", ""}}));
  struct Case {
    // A prefix need not be a stored key: "a:" matches two keys though it is not stored itself. One
    // longer than any key can be must give an empty list, not an error.
    std::string prefix;
    std::vector<std::string> want;
  } cases[] = {
      {"", {"a", "a:1", "a:2", "a;", "b:1", "\xff"}},
      {"a:", {"a:1", "a:2"}},
      {"a", {"a", "a:1", "a:2", "a;"}},
      {"a:2", {"a:2"}},
      {"a:3", {}},
      {"c", {}},
      {std::string(kMaxKeySize + 1, 'a'), {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(Keys(*s, "b", c.prefix), c.want);
  }
  // An error of the callback ends the walk and comes back.
  int seen = 0;
  auto st = s->View([&](Tx& tx) -> Status {
    return KX_TRY(tx.GetBucket("b")).ForEach([&](std::string_view, std::string_view) -> Status {
      // Fails on the second of six entries; a count of exactly 2 afterwards proves that the walk
      // did not go on.
      return ++seen == 2 ? Fail("enough") : Ok();
    });
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "enough");
  EXPECT_EQ(seen, 2);
}

TEST_F(KvTest, ReopenCloseAndOneHandlePerFile) {
  auto s = MustOpen(path);
  ASSERT_TRUE(PutAll(*s, "items", {{"k", "v"}}));
  // The first store is still open in this process, so a second handle on the same file is refused.
  auto twice = Store::Open(path);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(Is(twice.error(), ErrAlreadyOpen())) << twice.error().message();

  ASSERT_TRUE(s->Close());
  ASSERT_TRUE(s->Close());
  // Closing twice succeeded just above, but using a closed store is an error, even for a callback
  // that does nothing.
  auto after = s->View([](Tx&) { return Ok(); });
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), ErrStoreClosed()));

  // Close alone frees the path for a new open; the old Store object is still alive here.
  auto again = MustOpen(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(GetOne(*again, "items", "k"), "v");

  // Missing parent folders are not created, and the message names both the path and the cause.
  auto missing = Store::Open(dir / "no/such/folder/state");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (dir / "no/such/folder/state") + ": no such file or directory");
}

TEST_F(KvTest, FilesTakeTheRequestedMode) {
  struct Case {
    mode_t mode;
  } cases[] = {{0600}, {0640}};
  // The process umask would otherwise take bits away: with 077, a request for 0640 would create a
  // file with 0600. The old mask is put back at the end because it applies to the whole process.
  mode_t old = ::umask(0);
  for (auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // The mode is printed in decimal, so 0600 gives "m384" and 0640 gives "m416". Separate names
    // mean that each mode is tested on newly created files.
    std::string p = dir / ("m" + std::to_string(c.mode));
    auto s = MustOpen(p, {.mode = c.mode});
    ASSERT_TRUE(s);
    // LMDB keeps its lock file beside the data file, and both must take the requested mode.
    for (auto& f : {p, p + "-lock"}) {
      struct stat st{};
      ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
      // The mask leaves only the permission bits, as st_mode also holds the file type.
      EXPECT_EQ(st.st_mode & 0777, c.mode) << f;
      EXPECT_TRUE(S_ISREG(st.st_mode));
    }
  }
  ::umask(old);
}

TEST_F(KvTest, MapGrowsForLargeWritesAndStopsAtItsLimit) {
  // Asks for a 64 KiB map, far less than the writes below need.
  auto s = MustOpen(path, {.initialMapSize = 64 << 10});
  ASSERT_TRUE(s);
  size_t first = s->MapSize();
  std::string big(3 << 20, 'x');
  // Puts "a", "b" and "c" at offsets 0, 1000000 and 2000000 of the 3145728 bytes, so a piece
  // stored in the wrong place would show in the comparison.
  for (int i = 0; i < 3; ++i) big[static_cast<size_t>(i) * 1000000] = static_cast<char>('a' + i);
  int runs = 0;
  auto st = s->Update([&](Tx& tx) -> Status {
    // Counts outside the transaction, so rollback does not reset it. Callbacks given to Update can
    // run more than once, and any effect they have outside the transaction is repeated.
    ++runs;
    auto b = KX_TRY(tx.CreateBucketIfNotExists("blobs"));
    // 200 values of 1000 bytes make 200000 bytes, already more than the 65536 first asked for,
    // before the big value is added.
    for (int i = 0; i < 200; ++i) KX_CHECK(b.Put("small" + std::to_string(i), std::string(1000, 's')));
    return b.Put("big", big);
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_GT(runs, 1);  // the first run hit the full map and was rolled back
  EXPECT_GT(s->MapSize(), first);
  EXPECT_EQ(GetOne(*s, "blobs", "big"), big);
  // Exactly 200 keys shows that the repeated run rebuilt the full set.
  EXPECT_EQ(Keys(*s, "blobs", "small").size(), 200u);

  // A store capped below what a write needs refuses it and keeps nothing.
  auto capped = MustOpen(dir / "capped", {.initialMapSize = 64 << 10, .maxMapSize = 256 << 10});
  ASSERT_TRUE(PutAll(*capped, "blobs", {{"before", "1"}}));
  auto full = PutAll(*capped, "blobs", {{"a", "1"}, {"huge", std::string(1 << 20, 'h')}});
  ASSERT_FALSE(full);
  // LMDB's own code can still be read from the error, so callers can recognise a full map.
  EXPECT_EQ(CodeOf(full.error()), MDB_MAP_FULL) << full.error().message();
  // "a" was put before "huge" in the same transaction and would have fitted, yet it must go as
  // well.
  EXPECT_EQ(GetOne(*capped, "blobs", "a"), std::nullopt);
  EXPECT_EQ(GetOne(*capped, "blobs", "before"), "1");
}

TEST_F(KvTest, ReadersKeepTheirSnapshotWhileAWriterCommits) {
  auto s = MustOpen(path);
  ASSERT_TRUE(PutAll(*s, "items", {{"k", "old"}}));
  // The two latches fix the order: the reader looks once, the writer commits, then the reader
  // looks again inside the same transaction.
  std::latch read(1), written(1);
  // Declared after the store and the latches it uses, so it is joined before they are destroyed.
  std::jthread writer([&] {
    read.wait();
    // EXPECT rather than ASSERT, so the latch below is released even if the write fails; otherwise
    // the reader would wait forever.
    EXPECT_TRUE(PutAll(*s, "items", {{"k", "new"}}));
    written.count_down();
  });
  std::vector<std::string> seen;
  auto st = s->View([&](Tx& tx) -> Status {
    auto b = KX_TRY(tx.GetBucket("items"));
    seen.push_back(KX_TRY(b.Get("k")).value_or("?"));
    read.count_down();
    written.wait();  // the writer is not held up by this open reader
    // Still "old": the transaction keeps the snapshot it began with, although the new value is
    // already committed.
    seen.push_back(KX_TRY(b.Get("k")).value_or("?"));
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(seen, (std::vector<std::string>{"old", "old"}));
  EXPECT_EQ(GetOne(*s, "items", "k"), "new");
}

TEST_F(KvTest, ConcurrentUpdatesAreSerialised) {
  // Starts with a small map so that it has to grow while the threads are writing.
  auto s = MustOpen(path, {.initialMapSize = 64 << 10});
  ASSERT_TRUE(PutAll(*s, "c", {{"n", "0"}}));
  // Gives 400 updates in all. With 2000 bytes stored by each, that is 800000 bytes, well past the
  // 65536 asked for at the start.
  constexpr int kThreads = 8, kEach = 50;
  {
    // The vector lives in its own block, so all threads are joined before the totals are checked.
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t) {
      // Takes t by value because the loop changes it while the threads run.
      ts.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          auto st = s->Update([&](Tx& tx) -> Status {
            auto b = KX_TRY(tx.GetBucket("c"));
            // Reads the counter inside the write transaction, so a repeated run starts from the
            // committed value. If two updates overlapped, one increment would be lost and the
            // total would end below 400.
            int n = std::stoi(KX_TRY(b.Get("n")).value());
            KX_CHECK(b.Put("n", std::to_string(n + 1)));
            // Fresh buckets from several threads at once, with the map
            // growing underneath.
            return KX_TRY(tx.CreateBucketIfNotExists("t" + std::to_string(t)))
                .Put("i" + std::to_string(i), std::string(2000, 'x'));
          });
          EXPECT_TRUE(st) << st.error().message();
        }
      });
    }
  }
  EXPECT_EQ(GetOne(*s, "c", "n"), std::to_string(kThreads * kEach));
  // Each thread filled its own bucket with 50 different keys, so a lost insert shows up even when
  // the counter is right.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(Keys(*s, "t" + std::to_string(t), "").size(), size_t{kEach});
}

// ---------------------------------------------------------------- second process

constexpr char kPeerEnv[] = "KX_KV_PEER_STORE";
// Used by both processes: as the number of small writes on each side and in the totals checked at
// the end.
constexpr int kPeerKeys = 100;

// Runs in a second process started by TwoProcessesShareOneStore; it is
// disabled so that it runs only there.
TEST(KvPeer, DISABLED_SecondProcess) {
  const char* path = std::getenv(kPeerEnv);
  ASSERT_NE(path, nullptr);
  auto s = MustOpen(path, {.initialMapSize = 64 << 10});
  ASSERT_TRUE(s);
  // The parent commits this entry before it starts the peer, so it must be visible at once.
  EXPECT_EQ(GetOne(*s, "shared", "from-parent"), "hello");
  for (int i = 0; i < kPeerKeys; ++i) {
    // One transaction per key, so the writes of the two processes can interleave instead of one
    // side holding the writer's turn throughout.
    ASSERT_TRUE(PutAll(*s, "shared", {{"child:" + std::to_string(i), std::to_string(i)}}));
  }
  // Grows the file's map beyond what the first process mapped.
  ASSERT_TRUE(PutAll(*s, "shared", {{"child:big", std::string(4 << 20, 'c')}}));
}

TEST_F(KvTest, TwoProcessesShareOneStore) {
  // Opened with a small map, so the peer's 4 MiB value cannot fit in what this process mapped at
  // first.
  auto s = MustOpen(path, {.initialMapSize = 64 << 10});
  ASSERT_TRUE(s);
  // Has to be committed before the peer starts, as reading it is the peer's first check.
  ASSERT_TRUE(PutAll(*s, "shared", {{"from-parent", "hello"}}));

  proc::Command cmd;
  cmd.path = std::filesystem::read_symlink("/proc/self/exe");
  // The peer test is disabled in normal runs, so the filter must name it and the second flag must
  // allow it.
  cmd.args = {"--gtest_filter=KvPeer.DISABLED_SecondProcess", "--gtest_also_run_disabled_tests"};
  cmd.env = {std::string(kPeerEnv) + "=" + path};
  cmd.stdoutMode = proc::Output::Capture;
  cmd.stderrMode = proc::Output::Capture;
  auto child = proc::Start(cmd);
  ASSERT_TRUE(child) << child.error().message();

  // Both processes write while the other holds the store open.
  for (int i = 0; i < kPeerKeys; ++i) {
    // The child is already running and this loop comes before Wait, so the parent does not simply
    // write after the child has finished.
    ASSERT_TRUE(PutAll(*s, "shared", {{"parent:" + std::to_string(i), std::to_string(i)}}));
  }
  auto status = (*child)->Wait();
  ASSERT_TRUE(status.Success()) << (*child)->CapturedStdout() << (*child)->CapturedStderr();
  // A gtest run whose filter matches no test can also exit with success, so the output is checked
  // to prove that the peer test really ran.
  EXPECT_NE((*child)->CapturedStdout().find("[  PASSED  ] 1 test"), std::string::npos);

  // "child:0" to "child:99" plus "child:big" makes 101 keys.
  EXPECT_EQ(Keys(*s, "shared", "child:").size(), size_t{kPeerKeys + 1});
  EXPECT_EQ(Keys(*s, "shared", "parent:").size(), size_t{kPeerKeys});
  // Reads data that lies beyond this process's first map, so the read works only if the larger map
  // is adopted.
  EXPECT_EQ(GetOne(*s, "shared", "child:big"), std::string(4 << 20, 'c'));
  // The map the other process grew is taken on, and writing goes on.
  EXPECT_GE(s->MapSize(), size_t{4} << 20);
  ASSERT_TRUE(PutAll(*s, "shared", {{"after", "1"}}));
  EXPECT_EQ(GetOne(*s, "shared", "after"), "1");
}

// ---------------------------------------------------------------- cursors, bucket deletion, file lock

Status Fill(Store& s, std::string_view bucket, const std::vector<std::string>& keys) {
  return s.Update([&](Tx& tx) -> Status {
    auto b = KX_TRY(tx.CreateBucketIfNotExists(bucket));
    // The value follows from the key, so the cursor test can check Value() without a second table.
    // With no keys the loop is skipped and the bucket is still created.
    for (auto& k : keys) KX_CHECK(b.Put(k, "v:" + k));
    return Ok();
  });
}

Status HasBucket(Store& s, std::string_view bucket) {
  // Leaves the error to the caller instead of recording a failure, since some tests expect the
  // bucket to be missing.
  return s.View([&](Tx& tx) -> Status {
    KX_TRY(tx.GetBucket(bucket));
    return Ok();
  });
}

using KvCursorTest = KvTest;

// Each step is one move; "" means the move found nothing.
struct Step {
  const char* op;
  // Has a meaning only for "seek".
  std::string arg;
  std::string want;
};

TEST_F(KvCursorTest, MovesSeekAndStepBothWays) {
  auto s = MustOpen(path);
  ASSERT_TRUE(s);
  // "d" and "d\x01" are direct neighbours, and "f\0" is given with its length so that the NUL
  // stays part of the key.
  ASSERT_TRUE(Fill(*s, "b", {"b", "d", "d\x01", std::string("f\0", 2), "h"}));
  // A seek takes the first key at or after its argument, so "c" gives "d", from where prev gives
  // "b". Nothing lies at or after "i", yet the same cursor can then move to the last entry. In the
  // oversized rows a cut-off search key could mislead: "h" plus zero bytes is greater than "h", so
  // the right answer is nothing, not "h".
  const std::vector<std::vector<Step>> cases = {
      {{"first", "", "b"}, {"next", "", "d"}, {"next", "", "d\x01"}, {"prev", "", "d"}, {"prev", "", "b"}, {"prev", "", ""}},
      {{"last", "", "h"}, {"next", "", ""}},
      {{"seek", "d", "d"}, {"next", "", "d\x01"}},
      {{"seek", "c", "d"}, {"prev", "", "b"}},
      {{"seek", "f", std::string("f\0", 2)}, {"next", "", "h"}},
      {{"seek", "i", ""}, {"last", "", "h"}},
      {{"seek", "", "b"}},
      {{"seek", "a", "b"}, {"prev", "", ""}},
      {{"seek", std::string(kMaxKeySize + 10, 'c'), "d"}},
      {{"seek", "h" + std::string(kMaxKeySize + 10, '\0'), ""}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto st = s->View([&](Tx& tx) -> Status {
      auto b = KX_TRY(tx.GetBucket("b"));
      // A new cursor per case, so the first step of each case sets the position.
      auto c = KX_TRY(b.Cursor());
      for (auto& step : cases[i]) {
        std::string op = step.op;
        bool found = op == "first"  ? KX_TRY(c.First())
                     : op == "last" ? KX_TRY(c.Last())
                     : op == "next" ? KX_TRY(c.Next())
                     : op == "prev" ? KX_TRY(c.Prev())
                                    : KX_TRY(c.Seek(step.arg));
        // An empty want stands for a miss, which works because the store refuses empty keys.
        EXPECT_EQ(found, !step.want.empty()) << "case " << i << " " << op;
        EXPECT_EQ(std::string(c.Key()), step.want) << "case " << i << " " << op;
        if (found) {
          EXPECT_EQ(std::string(c.Value()), "v:" + step.want);
        }
      }
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().message();
  }
}

TEST_F(KvCursorTest, EmptyBucketFindsNothing) {
  auto s = MustOpen(path);
  ASSERT_TRUE(s);
  ASSERT_TRUE(Fill(*s, "b", {}));
  auto st = s->View([&](Tx& tx) -> Status {
    // With no entry to stand on, each positioning move must report false rather than an error.
    auto c = KX_TRY(KX_TRY(tx.GetBucket("b")).Cursor());
    EXPECT_FALSE(KX_TRY(c.First()));
    EXPECT_FALSE(KX_TRY(c.Last()));
    EXPECT_FALSE(KX_TRY(c.Seek("x")));
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().message();
}

TEST_F(KvCursorTest, DeleteAtTheCursorThenNextGoesOn) {
  auto s = MustOpen(path);
  ASSERT_TRUE(s);
  ASSERT_TRUE(Fill(*s, "b", {"a1", "a2", "a3", "b1", "b2"}));
  // Deletes every "a" key while walking forward.
  ASSERT_TRUE(s->Update([&](Tx& tx) -> Status {
    auto c = KX_TRY(KX_TRY(tx.GetBucket("b")).Cursor());
    int n = 0;
    // The condition tests ok before reading the key, and the prefix check ends the walk at b1.
    // Each Next starts from the place of a deleted entry and must give its direct successor: after
    // a1 comes a2, not a3.
    for (bool ok = KX_TRY(c.Seek("a")); ok && c.Key().starts_with("a"); ok = KX_TRY(c.Next())) {
      KX_CHECK(c.Delete());
      ++n;
    }
    EXPECT_EQ(n, 3);
    return Ok();
  }));
  EXPECT_EQ(Keys(*s, "b", ""), (std::vector<std::string>{"b1", "b2"}));

  // The last entry deleted: nothing follows.
  ASSERT_TRUE(s->Update([&](Tx& tx) -> Status {
    auto c = KX_TRY(KX_TRY(tx.GetBucket("b")).Cursor());
    EXPECT_TRUE(KX_TRY(c.Last()));
    KX_CHECK(c.Delete());
    // b2 was the last key, so Next has nothing to move to, although b1 is still in the bucket.
    EXPECT_FALSE(KX_TRY(c.Next()));
    return Ok();
  }));
  EXPECT_EQ(Keys(*s, "b", ""), (std::vector<std::string>{"b1"}));

  // Not in a read transaction.
  auto st = s->View([&](Tx& tx) -> Status {
    auto c = KX_TRY(KX_TRY(tx.GetBucket("b")).Cursor());
    EXPECT_TRUE(KX_TRY(c.First()));
    // The refusal comes from this call: the cursor already stands on an entry, so a missing
    // position cannot be the cause.
    return c.Delete();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrTxNotWritable()));
}

TEST_F(KvCursorTest, DeleteBucketAndMakeItAgain) {
  auto s = MustOpen(path);
  ASSERT_TRUE(s);
  ASSERT_TRUE(Fill(*s, "gone", {"x", "y"}));
  ASSERT_TRUE(Fill(*s, "kept", {"k"}));

  // A rolled-back delete keeps the bucket and its entries.
  auto rolled = s->Update([&](Tx& tx) -> Status {
    KX_CHECK(tx.DeleteBucket("gone"));
    // The error makes Update discard the deletion, so x and y must be readable again below.
    return Fail(Error("changed my mind"));
  });
  ASSERT_FALSE(rolled);
  EXPECT_EQ(Keys(*s, "gone", ""), (std::vector<std::string>{"x", "y"}));

  // Deleted and made again in one transaction: empty.
  ASSERT_TRUE(s->Update([&](Tx& tx) -> Status {
    KX_CHECK(tx.DeleteBucket("gone"));
    // Must give an empty bucket in the same transaction; if old entries came through, x and y
    // would be listed beside z.
    auto b = KX_TRY(tx.CreateBucketIfNotExists("gone"));
    return b.Put("z", "1");
  }));
  EXPECT_EQ(Keys(*s, "gone", ""), (std::vector<std::string>{"z"}));

  ASSERT_TRUE(s->Update([&](Tx& tx) -> Status { return tx.DeleteBucket("gone"); }));
  auto missing = HasBucket(*s, "gone");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrBucketNotFound()));
  // A second delete reports the bucket as missing, unlike Delete on a missing key, which succeeds.
  auto again = s->Update([&](Tx& tx) -> Status { return tx.DeleteBucket("gone"); });
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrBucketNotFound()));
  EXPECT_EQ(Keys(*s, "kept", ""), (std::vector<std::string>{"k"}));

  // Survives a reopen.
  ASSERT_TRUE(s->Close());
  // MustOpen runs before the assignment destroys the old store, so without the Close above the
  // path would still count as open.
  s = MustOpen(path);
  ASSERT_TRUE(s);
  auto afterReopen = HasBucket(*s, "gone");
  EXPECT_FALSE(afterReopen);
  EXPECT_EQ(Keys(*s, "kept", ""), (std::vector<std::string>{"k"}));
}

TEST_F(KvCursorTest, ReadOnlyOpenReadsAndRefusesWrites) {
  auto missing = Store::Open(path, {.readOnly = true});
  ASSERT_FALSE(missing);
  // Opening read-only must leave no file behind when there was none.
  EXPECT_FALSE(std::filesystem::exists(path));

  {
    // Lives in an inner scope, so the writer is gone before the path is opened again.
    auto w = MustOpen(path);
    ASSERT_TRUE(w);
    ASSERT_TRUE(Fill(*w, "b", {"k"}));
  }
  auto r = MustOpen(path, {.readOnly = true, .lockWait = std::chrono::seconds(1)});
  ASSERT_TRUE(r);
  EXPECT_EQ(Keys(*r, "b", ""), (std::vector<std::string>{"k"}));
  // The refusal does not depend on what the callback does; this one only returns success.
  auto w = r->Update([](Tx&) -> Status { return Ok(); });
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), ErrTxNotWritable()));
}

// ---------------------------------------------------------------- file lock

constexpr const char* kLockPathEnv = "KX_KV_LOCK_PATH";
constexpr const char* kLockModeEnv = "KX_KV_LOCK_MODE";

// Runs in a helper process (one process never opens a file twice): opens
// the store with a short lock wait and prints how that went.
TEST(KvLockPeer, DISABLED_Open) {
  const char* path = std::getenv(kLockPathEnv);
  const char* mode = std::getenv(kLockModeEnv);
  ASSERT_NE(path, nullptr);
  ASSERT_NE(mode, nullptr);
  // The 300 ms wait makes the store take the file lock and bounds how long a blocked peer waits
  // before it reports a timeout.
  auto s = Store::Open(path, {.readOnly = std::string(mode) == "read", .lockWait = std::chrono::milliseconds(300)});
  if (s) {
    // PeerOpen looks for "open " and reads up to the newline, so the wording here and in the
    // failure line must match the expected texts in the tests.
    std::printf("open ok\n");
  } else {
    std::printf("open failed: %s\n", s.error().message().c_str());
  }
}

std::string PeerOpen(const std::string& path, const std::string& mode) {
  proc::Command cmd;
  cmd.path = std::filesystem::read_symlink("/proc/self/exe");
  cmd.args = {"--gtest_filter=KvLockPeer.DISABLED_Open", "--gtest_also_run_disabled_tests"};
  cmd.env = {std::string(kLockPathEnv) + "=" + path, std::string(kLockModeEnv) + "=" + mode};
  cmd.stdoutMode = proc::Output::Capture;
  cmd.stderrMode = proc::Output::Capture;
  auto child = proc::Start(cmd);
  // Start and exit failures come back as text with their own prefixes, which match no expected
  // result and so show up in the comparison.
  if (!child) return "start: " + child.error().message();
  auto status = (*child)->Wait();
  std::string out = (*child)->CapturedStdout();
  if (!status.Success()) return "peer failed: " + out;
  auto at = out.find("open ");
  // With "open failed: timeout" and a newline in the output, the cut ends before that newline, and
  // gtest's lines around it are dropped.
  return at == std::string::npos ? out : out.substr(at, out.find('\n', at) - at);
}

TEST_F(KvCursorTest, FileLockKeepsOtherProcessesOutUntilClosed) {
  // mode held here, mode the other process asks for, what it gets.
  struct Case {
    // Readers share the lock and a writer needs it alone, so among the rows with a holder only
    // "read" with "read" gets in.
    const char* held;
    const char* asked;
    const char* want;
  } cases[] = {
      {"write", "write", "open failed: timeout"},
      {"write", "read", "open failed: timeout"},
      {"read", "write", "open failed: timeout"},
      {"read", "read", "open ok"},
      {"none", "write", "open ok"},
  };
  {
    // Makes the file before the table runs, because the rows that open read-only cannot create it.
    auto w = MustOpen(path);
    ASSERT_TRUE(w);
    ASSERT_TRUE(Fill(*w, "b", {"k"}));
  }
  for (auto& c : cases) {
    std::unique_ptr<Store> held;
    if (std::string(c.held) != "none") {
      held = MustOpen(path, {.readOnly = std::string(c.held) == "read", .lockWait = std::chrono::seconds(1)});
      ASSERT_TRUE(held);
    }
    // The holder is still open during this call; the same request is made again after Close to
    // show that the holder was the cause.
    EXPECT_EQ(PeerOpen(path, c.asked), c.want) << c.held << " / " << c.asked;
    if (held) {
      ASSERT_TRUE(held->Close());
      // Once closed, the other process gets in.
      EXPECT_EQ(PeerOpen(path, c.asked), "open ok") << c.held << " / " << c.asked;
    }
  }
}

TEST_F(KvCursorTest, StoresWithoutTheLockStillShareTheFile) {
  // The UI memory and the request cache open without a lock wait: a
  // locked holder does not keep them out, and they keep no one out.
  auto w = MustOpen(path, {.lockWait = std::chrono::seconds(1)});
  ASSERT_TRUE(w);
  ASSERT_TRUE(Fill(*w, "b", {"k"}));
  // Proves that a store opened with lockWait does block the peer, which gives the last check its
  // meaning.
  EXPECT_EQ(PeerOpen(path, "write"), "open failed: timeout");
  ASSERT_TRUE(w->Close());
  // No lockWait this time, so this open store does not stop the peer from taking the lock for
  // writing.
  auto plain = MustOpen(path);
  ASSERT_TRUE(plain);
  EXPECT_EQ(PeerOpen(path, "write"), "open ok");
}

}  // namespace
}  // namespace kx::kv
