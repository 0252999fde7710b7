/*
 * Checks how cursors move and delete, how buckets are dropped and made again, and how a store's
 * file lock keeps processes apart. The fixture gives a test its own temporary directory, and the
 * helpers fill and read buckets in transactions of their own, so later checks see committed state.
 * For the lock cases this test binary is started again as a second process, gets path and mode
 * through its environment, and answers with one printed line. Within one process a store has to be
 * closed before its path is opened again.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/kv/kv.h"
#include "platform/proc/process.h"
#include "support/tempdir.h"

namespace kx::kv {
namespace {

using testing::TempDir;

// A failed open is recorded here as a test failure and comes back as null, so callers follow up
// with ASSERT_TRUE before they dereference it.
std::unique_ptr<Store> MustOpen(const std::string& path, const Options& opts = {}) {
  auto s = Store::Open(path, opts);
  EXPECT_TRUE(s) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

// Stores "v:" plus the key as each value, so a cursor test can work out the expected value from
// the key alone. An empty key list still creates the bucket.
Status Fill(Store& s, std::string_view bucket, const std::vector<std::string>& keys) {
  return s.Update([&](Tx& tx) -> Status {
    auto b = KX_TRY(tx.CreateBucketIfNotExists(bucket));
    for (auto& k : keys) KX_CHECK(b.Put(k, "v:" + k));
    return Ok();
  });
}

// Copies the keys into strings, so the list stays usable after the read transaction ends. A
// missing bucket counts as a test failure here; HasBucket is the one to use when absence is
// expected.
std::vector<std::string> AllKeys(Store& s, std::string_view bucket) {
  std::vector<std::string> keys;
  auto st = s.View([&](Tx& tx) -> Status {
    auto b = KX_TRY(tx.GetBucket(bucket));
    return b.ForEach([&](std::string_view k, std::string_view) -> Status {
      keys.emplace_back(k);
      return Ok();
    });
  });
  EXPECT_TRUE(st) << st.error().message();
  return keys;
}

// The returned status is the answer: success if the bucket exists, otherwise the error of
// GetBucket, which callers compare with ErrBucketNotFound.
Status HasBucket(Store& s, std::string_view bucket) {
  return s.View([&](Tx& tx) -> Status {
    KX_TRY(tx.GetBucket(bucket));
    return Ok();
  });
}

class KvCursorTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Built from dir, so it must stay declared after it. The fixture creates no file at this path,
  // and the read-only test relies on that.
  std::string path = dir / "state";
};

// Each step is one move; "" means the move found nothing.
struct Step {
  const char* op;
  // Read only by "seek"; the other moves leave it empty.
  std::string arg;
  std::string want;
};

TEST_F(KvCursorTest, MovesSeekAndStepBothWays) {
  auto s = MustOpen(path);
  ASSERT_TRUE(s);
  // The keys sit close together on purpose: "d\x01" comes directly after "d", and the key with a
  // NUL byte needs an explicit length because a plain literal would end at "f".
  ASSERT_TRUE(Fill(*s, "b", {"b", "d", "d\x01", std::string("f\0", 2), "h"}));
  // Seek lands on the first key not less than its argument: "c" finds "d", and "f" finds "f\0".
  // The last two rows seek with keys longer than kMaxKeySize, which must still be ordered
  // correctly: a long run of "c" falls between "b" and "d" and finds "d", while "h" followed by
  // zero bytes sorts after "h" and finds nothing.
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
    // Each case has its own transaction and cursor, so no position carries over from the case
    // before.
    auto st = s->View([&](Tx& tx) -> Status {
      auto b = KX_TRY(tx.GetBucket("b"));
      auto c = KX_TRY(b.Cursor());
      for (auto& step : cases[i]) {
        std::string op = step.op;
        // Only the chosen branch is evaluated, so each step makes exactly one move. An op that
        // matches none of the four names becomes a Seek.
        bool found = op == "first"  ? KX_TRY(c.First())
                     : op == "last" ? KX_TRY(c.Last())
                     : op == "next" ? KX_TRY(c.Next())
                     : op == "prev" ? KX_TRY(c.Prev())
                                    : KX_TRY(c.Seek(step.arg));
        EXPECT_EQ(found, !step.want.empty()) << "case " << i << " " << op;
        // After a move that finds nothing the key must be empty too, so the same want value serves
        // for hits and misses.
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
  // Creates the bucket with no entries; without it GetBucket would fail before a cursor could be
  // tested.
  ASSERT_TRUE(Fill(*s, "b", {}));
  auto st = s->View([&](Tx& tx) -> Status {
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
    // Next after Delete must land on the entry that followed the deleted one. Here a1, a2 and a3
    // go in turn and the walk stops at b1, so n is 3. If Next skipped an entry, a2 would survive
    // and n would be 2.
    for (bool ok = KX_TRY(c.Seek("a")); ok && c.Key().starts_with("a"); ok = KX_TRY(c.Next())) {
      KX_CHECK(c.Delete());
      ++n;
    }
    EXPECT_EQ(n, 3);
    return Ok();
  }));
  EXPECT_EQ(AllKeys(*s, "b"), (std::vector<std::string>{"b1", "b2"}));

  // The last entry deleted: nothing follows.
  ASSERT_TRUE(s->Update([&](Tx& tx) -> Status {
    auto c = KX_TRY(KX_TRY(tx.GetBucket("b")).Cursor());
    EXPECT_TRUE(KX_TRY(c.Last()));
    KX_CHECK(c.Delete());
    // Deleting b2 must not make Next fall back to b1.
    EXPECT_FALSE(KX_TRY(c.Next()));
    return Ok();
  }));
  EXPECT_EQ(AllKeys(*s, "b"), (std::vector<std::string>{"b1"}));

  // Not in a read transaction.
  auto st = s->View([&](Tx& tx) -> Status {
    auto c = KX_TRY(KX_TRY(tx.GetBucket("b")).Cursor());
    // Moving the cursor is allowed in a read transaction; only the Delete below is refused.
    EXPECT_TRUE(KX_TRY(c.First()));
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
    // Returning an error from the callback is what rolls the transaction back, although the delete
    // itself succeeded.
    return Fail(Error("changed my mind"));
  });
  ASSERT_FALSE(rolled);
  EXPECT_EQ(AllKeys(*s, "gone"), (std::vector<std::string>{"x", "y"}));

  // Deleted and made again in one transaction: empty.
  ASSERT_TRUE(s->Update([&](Tx& tx) -> Status {
    KX_CHECK(tx.DeleteBucket("gone"));
    auto b = KX_TRY(tx.CreateBucketIfNotExists("gone"));
    return b.Put("z", "1");
  }));
  EXPECT_EQ(AllKeys(*s, "gone"), (std::vector<std::string>{"z"}));

  ASSERT_TRUE(s->Update([&](Tx& tx) -> Status { return tx.DeleteBucket("gone"); }));
  auto missing = HasBucket(*s, "gone");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrBucketNotFound()));
  // Deleting a bucket that is not there is an error, not a silent success.
  auto again = s->Update([&](Tx& tx) -> Status { return tx.DeleteBucket("gone"); });
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrBucketNotFound()));
  EXPECT_EQ(AllKeys(*s, "kept"), (std::vector<std::string>{"k"}));

  // Survives a reopen.
  ASSERT_TRUE(s->Close());
  // The new store is opened before the assignment releases the old one, so the Close above has to
  // come first.
  s = MustOpen(path);
  ASSERT_TRUE(s);
  auto afterReopen = HasBucket(*s, "gone");
  EXPECT_FALSE(afterReopen);
  EXPECT_EQ(AllKeys(*s, "kept"), (std::vector<std::string>{"k"}));
}

TEST_F(KvCursorTest, ReadOnlyOpenReadsAndRefusesWrites) {
  auto missing = Store::Open(path, {.readOnly = true});
  ASSERT_FALSE(missing);
  // A read-only open must fail on a missing file without creating it.
  EXPECT_FALSE(std::filesystem::exists(path));

  {
    // The inner scope destroys the writing store before the same path is opened read-only.
    auto w = MustOpen(path);
    ASSERT_TRUE(w);
    ASSERT_TRUE(Fill(*w, "b", {"k"}));
  }
  auto r = MustOpen(path, {.readOnly = true, .lockWait = std::chrono::seconds(1)});
  ASSERT_TRUE(r);
  EXPECT_EQ(AllKeys(*r, "b"), (std::vector<std::string>{"k"}));
  // Refused even though the callback writes nothing.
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
  // Any mode other than "read" opens for writing. The wait is short because several cases expect
  // it to run out.
  auto s = Store::Open(path, {.readOnly = std::string(mode) == "read", .lockWait = std::chrono::milliseconds(300)});
  if (s) {
    std::printf("open ok\n");
  } else {
    // A refused open does not fail this test, so the exit status tells only whether the peer ran
    // properly, and the printed text carries the result.
    std::printf("open failed: %s\n", s.error().message().c_str());
  }
}

std::string PeerOpen(const std::string& path, const std::string& mode) {
  proc::Command cmd;
  // Linux link to the running binary, so the peer is built from the same code.
  cmd.path = std::filesystem::read_symlink("/proc/self/exe");
  cmd.args = {"--gtest_filter=KvLockPeer.DISABLED_Open", "--gtest_also_run_disabled_tests"};
  cmd.env = {std::string(kLockPathEnv) + "=" + path, std::string(kLockModeEnv) + "=" + mode};
  cmd.stdoutMode = proc::Output::Capture;
  cmd.stderrMode = proc::Output::Capture;
  auto child = proc::Start(cmd);
  if (!child) return "start: " + child.error().message();
  auto status = (*child)->Wait();
  std::string out = (*child)->CapturedStdout();
  if (!status.Success()) return "peer failed: " + out;
  auto at = out.find("open ");
  // Cuts the peer's line out of gtest's own output: "open ok" followed by a newline and more text
  // gives "open ok". Without such a line the whole output is returned, which makes the mismatch
  // readable.
  return at == std::string::npos ? out : out.substr(at, out.find('\n', at) - at);
}

TEST_F(KvCursorTest, FileLockKeepsOtherProcessesOutUntilClosed) {
  // mode held here, mode the other process asks for, what it gets.
  struct Case {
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
    // Creates the file up front, since a read-only open needs one to exist.
    auto w = MustOpen(path);
    ASSERT_TRUE(w);
    ASSERT_TRUE(Fill(*w, "b", {"k"}));
  }
  for (auto& c : cases) {
    // Stays null for "none", so the peer then meets no holder in this process.
    std::unique_ptr<Store> held;
    if (std::string(c.held) != "none") {
      held = MustOpen(path, {.readOnly = std::string(c.held) == "read", .lockWait = std::chrono::seconds(1)});
      ASSERT_TRUE(held);
    }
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
  // Shows that the lock is in force first, so the later "open ok" can be put down to the missing
  // lockWait.
  EXPECT_EQ(PeerOpen(path, "write"), "open failed: timeout");
  ASSERT_TRUE(w->Close());
  // Opened with default options and kept open while the peer asks for the lock with its own wait
  // and gets it.
  auto plain = MustOpen(path);
  ASSERT_TRUE(plain);
  EXPECT_EQ(PeerOpen(path, "write"), "open ok");
}

}  // namespace
}  // namespace kx::kv
