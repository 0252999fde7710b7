/*
 * Drives the session record against an in-memory secret store and a temporary game directory, and
 * looks at what is left in both. The fixture swaps the process-wide keyring, store root,
 * environment and log sink before a test and puts keyring, root and sink back afterwards, so tests
 * have to go through it. The checks run from the cutting of long values, through the split and
 * whole-record forms, to the choice between secret store and file. They end with the file's own
 * handling and with writers on several threads. Most tests write through Session and then compare
 * raw entries, since a round trip alone would hide leftovers.
 */
#include "backend/velkapi/auth/session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "backend/velkapi/auth/microsoft/mojang.h"
#include "core/log.h"
#include "support/env.h"
#include "support/tempdir.h"

namespace kx::velkapi::auth {

// Failures show the record as its whole-record JSON.
void PrintTo(const Session& s, std::ostream* os) { *os << json::Marshal(s); }

namespace {

using microsoft::ClearOfficialSession;
using microsoft::ClearVelkAPITokens;
using microsoft::LoadSession;
using microsoft::SessionDir;

// An in-memory secret store that answers like the desktop one: a missing
// item is "secret not found in keyring"; a test may fail any call.
class FakeKeyring : public Keyring {
 public:
  using FailFn = std::function<std::optional<Error>(std::string_view op, std::string_view key)>;

  // The failure check comes before the write, so a refused call leaves the stored items as they
  // were. The lock is given up before the pause; sleeping with it held would keep other threads
  // out and no interleaving could happen.
  Status Set(std::string_view service, std::string_view key, std::string_view value) override {
    std::unique_lock lock(mu_);
    if (auto e = enter("set", service, key)) return Fail(*e);
    items_[std::string(key)] = std::string(value);
    lock.unlock();
    pause();
    return Ok();
  }
  Result<std::string> Get(std::string_view service, std::string_view key) override {
    std::lock_guard lock(mu_);
    if (auto e = enter("get", service, key)) return Fail(*e);
    auto it = items_.find(std::string(key));
    // The wording matters, because isKeyringNotFound tells a missing item from other failures by
    // the error text.
    if (it == items_.end()) return Fail(Error("secret not found in keyring"));
    return it->second;
  }
  Status Delete(std::string_view service, std::string_view key) override {
    std::lock_guard lock(mu_);
    if (auto e = enter("delete", service, key)) return Fail(*e);
    // erase returns the number of items removed, so 0 means the key was absent and is reported
    // like a failed Get.
    if (!items_.erase(std::string(key))) return Fail(Error("secret not found in keyring"));
    return Ok();
  }

  // Passing nullptr gives an empty function, which enter reads as "no failures". The function runs
  // while mu_ is held, so it must not call back into this keyring: the mutex is not recursive and
  // the thread would block on itself.
  void SetFail(FailFn f) {
    std::lock_guard lock(mu_);
    fail_ = std::move(f);
  }
  void SetPause(bool on) { pauseWrites_ = on; }
  // Returns a copy, so a test may index it with [], which inserts missing keys, or delete from the
  // keyring while walking it.
  std::map<std::string, std::string> Items() {
    std::lock_guard lock(mu_);
    return items_;
  }
  // Goes round enter: the write is neither counted nor refused. Tests use it to plant damaged
  // entries that Session itself would not write.
  void Put(const std::string& k, const std::string& v) {
    std::lock_guard lock(mu_);
    items_[k] = v;
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // An operation that was not called yet yields 0, since [] creates the counter on first use.
  int Calls(std::string_view op) {
    std::lock_guard lock(mu_);
    return perOp_[std::string(op)];
  }

 private:
  // The caller must hold mu_, which guards the counters and fail_. Counting precedes the failure
  // check, so refused calls are included and a count of zero proves that the secret store was not
  // touched.
  std::optional<Error> enter(std::string_view op, std::string_view service, std::string_view key) {
    ++calls_;
    ++perOp_[std::string(op)];
    EXPECT_EQ(service, "velkapi_launcher");
    return fail_ ? fail_(op, key) : std::nullopt;
  }
  // Lets another writer run between the items of one value.
  void pause() {
    // Runs without the lock; that is why pauseWrites_ is atomic instead of being guarded by mu_.
    if (pauseWrites_) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }

  std::mutex mu_;
  std::map<std::string, std::string> items_;
  std::map<std::string, int> perOp_;
  int calls_ = 0;
  FailFn fail_;
  std::atomic<bool> pauseWrites_{false};
};

// The text is captured by copy, so the returned function may outlive the argument it was made
// from.
FakeKeyring::FailFn Always(std::string text) {
  return [text](std::string_view, std::string_view) { return std::optional<Error>(Error(text)); };
}

// Base of the tests here. GoogleTest builds a new object for each test, so the keyring, the
// captured lines and the temporary directory start out empty every time.
class SessionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Unset("KESTROVA_QA");
    env.Set("HOME", tmp.path());
    env.Unset("XDG_CONFIG_HOME");
    // The setter hands back the former root, which TearDown needs; SetKeyring is used the same way
    // on the next line.
    savedDir = SetSessionStoreRoot(tmp / "game");
    prevKeyring = SetKeyring(keyring);
    // The fallback notice is logged once and then held back. Without this reset, an earlier test
    // that fell back would use it up and the count of one expected later would fail.
    resetFallbackLogOnce();
    // The sink takes a plain function and a pointer, so the lambda captures nothing and gets the
    // fixture through self. The lock is there because lines can arrive from the writer threads of
    // the concurrency tests.
    log::SetCaptureSink(
        [](std::string_view line, void* self) {
          auto* t = static_cast<SessionStoreTest*>(self);
          std::lock_guard lock(t->logMu);
          t->logLines.emplace_back(line);
        },
        this);
  }
  void TearDown() override {
    // The sink goes first, since it holds a raw pointer to this fixture and must not be called
    // once the object is destroyed.
    log::SetCaptureSink(nullptr, nullptr);
    SetKeyring(prevKeyring);
    SetSessionStoreRoot(savedDir);
  }

  std::string CacheDir() const { return tmp / "game/cache"; }
  std::string StorePath() const { return CacheDir() + "/session_store.json"; }
  // An empty read gives an empty map, so a store file without content and one without keys look
  // alike to the callers. Content that does not parse as a map of strings fails the test and shows
  // the data.
  std::map<std::string, std::string> FileItems() const {
    std::map<std::string, std::string> m;
    std::string data = kx::testing::Slurp(StorePath());
    if (!data.empty()) {
      EXPECT_TRUE(json::Unmarshal(data, m)) << data;
    }
    return m;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(logMu);
    return logLines;
  }
  int LinesContaining(std::string_view s) {
    int n = 0;
    // Adds 1 for a line that holds the text, however often it occurs there, so the result counts
    // lines and not matches.
    for (auto& l : Lines()) n += l.find(s) != std::string::npos;
    return n;
  }

  kx::testing::TempDir tmp;
  kx::testing::EnvGuard env;
  std::string savedDir;
  std::shared_ptr<FakeKeyring> keyring = std::make_shared<FakeKeyring>();
  std::shared_ptr<Keyring> prevKeyring;
  std::mutex logMu;
  std::vector<std::string> logLines;
  Session s;
};

// The mask drops the file type bits and keeps permissions with the set-id and sticky bits: a
// regular file's 0100600 becomes 0600.
mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Builds n letters that run through the alphabet from first, wrapping after z: with first 'y' and
// n 4 the result is "yzab". As 400 is not a multiple of 26, the next part starts ten letters
// further on ('k' after 'a'), so parts joined in the wrong order do not compare equal.
std::string Value(size_t n, char first = 'a') {
  std::string v(n, ' ');
  const char base = std::isupper(static_cast<unsigned char>(first)) ? 'A' : 'a';
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<char>(base + (first - base + i) % 26);
  return v;
}

// ---------------------------------------------------------------- parts

struct ChunkCase {
  size_t size;
  std::vector<size_t> parts;  // empty: stored plainly
};
void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.size << " bytes"; }

// SessionStoreTest is already a GoogleTest fixture, so only the parameter interface is added;
// deriving from TestWithParam would bring in a second Test base.
class ChunkLayoutTest : public SessionStoreTest, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(ChunkLayoutTest, LongValuesAreCutIn400BytePartsAndJoinedBack) {
  const auto& c = GetParam();
  const std::string v = Value(c.size);
  ASSERT_TRUE(s.Set("tok", v));

  auto items = keyring->Items();
  if (c.parts.empty()) {
    // Comparing the whole map also shows that a plain value has no count and no parts beside it.
    EXPECT_EQ(items, (std::map<std::string, std::string>{{"tok", v}}));
  } else {
    EXPECT_FALSE(items.count("tok"));
    EXPECT_EQ(items["tok.__chunks"], std::to_string(c.parts.size()));
    // The extra entry is the count: 1201 bytes give four parts and so five entries. A plain "tok"
    // kept next to them would show here too.
    EXPECT_EQ(items.size(), c.parts.size() + 1);
    std::string joined;
    for (size_t i = 0; i < c.parts.size(); ++i) {
      std::string part = items["tok.__part__" + std::to_string(i)];
      EXPECT_EQ(part.size(), c.parts[i]) << i;
      joined += part;
    }
    EXPECT_EQ(joined, v);
  }
  std::string got;
  ASSERT_TRUE(s.Get("tok", got));
  EXPECT_EQ(got, v);
}

// The sizes sit on the edges: 0 and 400 stay whole, 401 is the first to be cut, 800 must not gain
// an empty third part, and 1201 leaves a last part of one byte.
INSTANTIATE_TEST_SUITE_P(Sizes, ChunkLayoutTest,
                         ::testing::Values(ChunkCase{0, {}}, ChunkCase{400, {}}, ChunkCase{401, {400, 1}},
                                           ChunkCase{800, {400, 400}}, ChunkCase{1201, {400, 400, 400, 1}}));

TEST_F(SessionStoreTest, CutIsByBytesNotCharacters) {
  // 201 two-byte letters: the cut falls inside the 201st letter.
  std::string v;
  for (int i = 0; i < 201; ++i) v += "ж";
  ASSERT_TRUE(s.Set("tok", v));
  auto items = keyring->Items();
  // The letter takes two bytes in UTF-8, so the value is 402 bytes long and splits into 400 and 2.
  // Counted in characters it would be 201, under the limit, and would have been stored whole.
  EXPECT_EQ(items["tok.__part__0"].size(), 400u);
  EXPECT_EQ(items["tok.__part__1"].size(), 2u);
  std::string got;
  ASSERT_TRUE(s.Get("tok", got));
  EXPECT_EQ(got, v);
}

// Walks through the changes of shape: cut to plain, plain to cut, and more parts to fewer. In each
// of them the entries of the former shape have to go, or a later read could pick them up.
TEST_F(SessionStoreTest, OverwritingLeavesNoStaleEntries) {
  ASSERT_TRUE(s.Set("tok", Value(1000)));
  ASSERT_TRUE(s.Set("tok", "short"));
  EXPECT_EQ(keyring->Items(), (std::map<std::string, std::string>{{"tok", "short"}}));

  // 450 bytes make parts of 400 and 50; with the count that is three entries, and the plain
  // "short" must be gone.
  ASSERT_TRUE(s.Set("tok", Value(450, 'b')));
  auto items = keyring->Items();
  EXPECT_EQ(items.size(), 3u);
  EXPECT_FALSE(items.count("tok"));
  EXPECT_EQ(items["tok.__chunks"], "2");

  // From three parts down to two: part 2 must not survive.
  ASSERT_TRUE(s.Set("tok", Value(1000)));
  // 1000 bytes took parts 0 to 2, while 500 bytes need 400 and 100, which is parts 0 and 1 only.
  ASSERT_TRUE(s.Set("tok", Value(500, 'c')));
  items = keyring->Items();
  EXPECT_EQ(items.size(), 3u);
  EXPECT_FALSE(items.count("tok.__part__2"));
  std::string got;
  ASSERT_TRUE(s.Get("tok", got));
  EXPECT_EQ(got, Value(500, 'c'));
}

// A count entry outranks a plain value. The plain "tok" and a usable part 0 are both present in
// each round, yet the read fails instead of falling back on them. 1025 is a well-formed number and
// is refused as well, so the count has an upper bound.
TEST_F(SessionStoreTest, BadCountHidesTheEntry) {
  for (std::string count : {"0", "-3", "x", "", "2x", "1025"}) {
    keyring->Put("tok", "plain");
    keyring->Put("tok.__chunks", count);
    keyring->Put("tok.__part__0", "p0");
    std::string got = "unchanged";
    EXPECT_FALSE(s.Get("tok", got)) << "count " << Quote(count);
    // A failed Get leaves the caller's string alone.
    EXPECT_EQ(got, "unchanged");
  }
  // Blanks around a good count are allowed.
  keyring->Put("tok.__chunks", " 1\n");
  std::string got;
  ASSERT_TRUE(s.Get("tok", got));
  // The entries of the last round are still there; the answer is the one part and not "plain",
  // because the count now parses.
  EXPECT_EQ(got, "p0");
}

TEST_F(SessionStoreTest, MissingPartHidesTheEntry) {
  ASSERT_TRUE(s.Set("tok", Value(900)));
  // 900 bytes make parts 0, 1 and 2. Taking out the middle one must fail the read; joining the
  // other two would return a shortened token as if it were good.
  ASSERT_TRUE(keyring->Delete("velkapi_launcher", "tok.__part__1"));
  std::string got;
  EXPECT_FALSE(s.Get("tok", got));
}

// The stored count steers how many parts a delete goes through, so a corrupt one could cause a
// billion calls. The bound leaves room for kMaxChunks parts, the plain key and the count entry.
TEST_F(SessionStoreTest, DamagedCountDoesNotRunAwayOnDelete) {
  keyring->Put("tok.__chunks", "999999999");
  EXPECT_TRUE(s.Delete("tok"));
  EXPECT_LE(keyring->Calls("delete"), kMaxChunks + 2);
  EXPECT_TRUE(keyring->Items().empty());
}

// 1000 bytes need three parts, and the second is refused after the first was stored. The result
// must be no entry at all: neither the part already written nor the old value may be taken for the
// new one.
TEST_F(SessionStoreTest, FailedPartWriteLeavesNoValueAndNoParts) {
  ASSERT_TRUE(s.Set("tok", "old"));
  keyring->SetFail([](std::string_view op, std::string_view key) -> std::optional<Error> {
    if (op == "set" && key == "tok.__part__1") return Error("write refused");
    return std::nullopt;
  });
  const std::string secret = Value(1000, 'q');
  EXPECT_FALSE(s.Set("tok", secret));
  EXPECT_TRUE(keyring->Items().empty());
  EXPECT_EQ(LinesContaining("keyring.Set failed (part 1): write refused"), 1);
  std::string got;
  EXPECT_FALSE(s.Get("tok", got));
  // Searching for the first 40 characters also catches a log line that quotes just a piece of the
  // value.
  for (auto& l : Lines()) EXPECT_EQ(l.find(secret.substr(0, 40)), std::string::npos) << l;
}

TEST_F(SessionStoreTest, FailedCountWriteIsLoggedAsMeta) {
  keyring->SetFail([](std::string_view op, std::string_view key) -> std::optional<Error> {
    if (op == "set" && key.ends_with(".__chunks")) return Error("write refused");
    return std::nullopt;
  });
  // 401 bytes are two parts, which are stored without trouble; the refusal hits the count. The two
  // parts must then be removed again.
  EXPECT_FALSE(s.Set("tok", Value(401)));
  EXPECT_EQ(LinesContaining("keyring.Set failed (meta): write refused"), 1);
  EXPECT_TRUE(keyring->Items().empty());
}

// This error says neither "missing" nor "not available", so it is reported to the caller. Writing
// to the file instead would put a secret on disk against a deliberate refusal.
TEST_F(SessionStoreTest, OtherSecretStoreFailuresAreNotSentToTheFile) {
  keyring->SetFail(Always("permission denied by policy"));
  EXPECT_FALSE(s.Set("tok", "v"));
  EXPECT_EQ(LinesContaining("keyring.Set failed: permission denied by policy"), 1);
  EXPECT_FALSE(s.Delete("tok"));
  EXPECT_EQ(LinesContaining("keyring.Delete failed: permission denied by policy"), 1);
  std::string got;
  EXPECT_FALSE(s.Get("tok", got));
  EXPECT_FALSE(std::filesystem::exists(StorePath()));
}

// ---------------------------------------------------------------- record forms

TEST_F(SessionStoreTest, SaveSplitOfEmptyRecordWritesEveryKey) {
  // Empty values are written too, so saving a blank record replaces whatever an earlier save left
  // under these keys.
  ASSERT_TRUE(s.SaveSplit());
  auto items = keyring->Items();
  ASSERT_EQ(items.size(), 19u);
  for (auto key : SplitKeys()) {
    std::string want = key == "mc_expires_at" || key == "launcher_expires_at" ? "0"
                       : key == "has_java_entitlement"                       ? "false"
                                                                             : "";
    EXPECT_EQ(items[std::string(key)], want) << key;
  }
  Session loaded;
  EXPECT_TRUE(loaded.LoadSplit());
  EXPECT_EQ(loaded, Session{});
}

// Gives the 19 stored fields values that differ from their defaults, so a field lost or mixed up
// on the way changes the comparison. Three are long enough to be cut: 700 bytes into 2 parts, 1500
// into 4 and 420 into 2. The negative expiry checks that the sign survives.
Session FullSession() {
  Session f;
  f.AccessToken = "acc";
  f.LauncherToken = Value(700, 'l');
  f.RefreshToken = "ref";
  f.MicrosoftTenant = "consumers";
  f.MicrosoftRefreshToken = Value(1500, 'm');
  f.MicrosoftEmail = "a@b.c";
  f.McAccessToken = Value(420, 'n');
  f.McExpiresAt = -1700000000;
  f.HasJavaEdition = true;
  f.UUID = "0123";
  f.Username = "Steve";
  f.LauncherSessionID = "sid";
  f.LauncherAccessToken = "lat";
  f.LauncherRefreshToken = "lrt";
  f.LauncherExpiresAt = 42;
  f.YgAccessToken = "yga";
  f.YgClientToken = "ygc";
  f.YgSelectedProfileID = "ygid";
  f.YgSelectedProfileName = "ygname";
  return f;
}

// Both forms are in the store at the same time, under different keys, so this also shows that
// writing one does not disturb the other.
TEST_F(SessionStoreTest, BothFormsRoundTrip) {
  const Session full = FullSession();
  ASSERT_TRUE(full.SaveSplit());
  ASSERT_TRUE(full.Save());
  Session split, whole;
  ASSERT_TRUE(split.LoadSplit());
  ASSERT_TRUE(whole.Load());
  EXPECT_EQ(split, full);
  EXPECT_EQ(whole, full);
  EXPECT_EQ(keyring->Items()["mc_expires_at"], "-1700000000");
  EXPECT_EQ(keyring->Items()["has_java_entitlement"], "true");
}

TEST_F(SessionStoreTest, WholeRecordOmitsEmptyMembersButNotTheFirstThree) {
  Session small;
  small.Username = "Alex";
  EXPECT_EQ(json::Marshal(small), R"({"AccessToken":"","LauncherToken":"","RefreshToken":"","username":"Alex"})");
  // The 14 characters are the opening brace and the quoted first name; they pin which member comes
  // first.
  EXPECT_EQ(json::Marshal(FullSession()).substr(0, 14), R"({"AccessToken")");
}

// LoadSplit reports whether a key was found, not whether its text was usable; unusable text leaves
// the field at its default. A leading blank is refused while a plus sign is accepted, and
// 9223372036854775808, one above the largest 64-bit value, becomes 0 and is not cut down to the
// maximum.
TEST_F(SessionStoreTest, SplitValuesThatDoNotParseStillCountAsFound) {
  struct Case {
    std::string key, text;
    std::int64_t wantExpires;
    bool wantJava;
  };
  for (const Case& c : {Case{"mc_expires_at", "abc", 0, false}, Case{"mc_expires_at", " 5", 0, false},
                        Case{"mc_expires_at", "+5", 5, false}, Case{"mc_expires_at", "-7", -7, false},
                        Case{"mc_expires_at", "9223372036854775808", 0, false},
                        Case{"has_java_entitlement", "T", 0, true}, Case{"has_java_entitlement", "1", 0, true},
                        Case{"has_java_entitlement", "yes", 0, false}}) {
    SCOPED_TRACE(c.key + "=" + c.text);
    keyring->SetFail(nullptr);
    // Items returns a copy, so deleting during the loop does not disturb it. The store must be
    // empty, or the key of the round before would count as found.
    for (auto& [k, v] : keyring->Items()) ASSERT_TRUE(keyring->Delete("velkapi_launcher", k));
    keyring->Put(c.key, c.text);
    Session r;
    EXPECT_TRUE(r.LoadSplit());
    EXPECT_EQ(r.McExpiresAt, c.wantExpires);
    EXPECT_EQ(r.HasJavaEdition, c.wantJava);
  }
}

// Load writes over the fields named in the JSON and leaves the others, so RefreshToken keeps its
// earlier value. Member names match without regard to case: USERNAME fills Username.
TEST_F(SessionStoreTest, LoadKeepsFieldsTheJSONLacksAndReportsBadJSON) {
  keyring->Put("session_json_v1", R"({"AccessToken":"a2","USERNAME":"folded"})");
  Session r;
  r.RefreshToken = "kept";
  ASSERT_TRUE(r.Load());
  EXPECT_EQ(r.AccessToken, "a2");
  EXPECT_EQ(r.Username, "folded");
  EXPECT_EQ(r.RefreshToken, "kept");

  keyring->Put("session_json_v1", R"({"AccessToken":"tok-secret-1", x})");
  EXPECT_FALSE(r.Load());
  EXPECT_EQ(LinesContaining("session.Load unmarshal failed: "), 1);
  // The parse error must be logged without quoting the text it failed on, as that text holds
  // tokens.
  EXPECT_EQ(LinesContaining("tok-secret"), 0);

  ASSERT_TRUE(r.Clear());
  EXPECT_FALSE(r.Load());
  EXPECT_EQ(LinesContaining("session.Load"), 1);  // not found is silent
}

// The two forms are not merged. Once a split key is found the whole record is left aside, so
// Username comes back empty although the whole record has one.
TEST_F(SessionStoreTest, LoadSessionPrefersSplitKeys) {
  Session whole;
  whole.AccessToken = "from-whole";
  whole.Username = "whole-user";
  ASSERT_TRUE(whole.Save());

  auto onlyWhole = LoadSession();
  ASSERT_TRUE(onlyWhole.has_value());
  EXPECT_EQ(*onlyWhole, whole);

  // One split key is enough for the split form to win outright.
  keyring->Put("AccessToken", "from-split");
  auto split = LoadSession();
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->AccessToken, "from-split");
  EXPECT_EQ(split->Username, "");

  keyring->SetFail(Always("permission denied"));
  // Unreadable storage looks like an empty session to the caller; LoadSession still returns a
  // value and no error.
  auto unreadable = LoadSession();
  ASSERT_TRUE(unreadable.has_value());
  EXPECT_EQ(*unreadable, Session{});
}

TEST_F(SessionStoreTest, LoadSessionOnEmptyStoreIsEmptyAndNoError) {
  auto r = LoadSession();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, Session{});
}

// Each clear must drop its own keys from the split form and the same fields from the whole record.
// The lists name 7 and 8 of the 19 keys; the four Yg fields are in neither, so both clears must
// keep them.
TEST_F(SessionStoreTest, PartialClearsKeepTheOtherHalf) {
  const Session full = FullSession();
  struct Case {
    const char* name;
    std::function<void()> clear;
    std::vector<std::string> gone;
    std::function<Session(Session)> expect;
  };
  std::vector<Case> cases = {
      {"ClearVelkAPITokens", ClearVelkAPITokens,
       {"AccessToken", "LauncherToken", "RefreshToken", "launcher_session_id", "launcher_access_token",
        "launcher_refresh_token", "launcher_expires_at"},
       [](Session x) {
         x.AccessToken = x.LauncherToken = x.RefreshToken = "";
         x.LauncherSessionID = x.LauncherAccessToken = x.LauncherRefreshToken = "";
         x.LauncherExpiresAt = 0;
         return x;
       }},
      {"ClearOfficialSession", ClearOfficialSession,
       {"microsoft_tenant", "ms_refresh_token", "microsoft_email", "mc_access_token", "mc_expires_at",
        "has_java_entitlement", "uuid", "username"},
       [](Session x) {
         x.MicrosoftTenant = x.MicrosoftRefreshToken = x.MicrosoftEmail = x.McAccessToken = "";
         x.McExpiresAt = 0;
         x.HasJavaEdition = false;
         x.UUID = x.Username = "";
         return x;
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Saving both forms again in each round restores what the previous clear removed.
    ASSERT_TRUE(full.SaveSplit());
    ASSERT_TRUE(full.Save());
    c.clear();

    auto items = keyring->Items();
    for (auto key : SplitKeys()) {
      bool gone = std::find(c.gone.begin(), c.gone.end(), key) != c.gone.end();
      // A long value has no plain entry, so its count entry is accepted as a sign of presence.
      bool present = items.count(std::string(key)) || items.count(std::string(key) + ".__chunks");
      EXPECT_EQ(present, !gone) << key;
    }
    Session whole;
    ASSERT_TRUE(whole.Load());
    EXPECT_EQ(whole, c.expect(full));
    Session split;
    ASSERT_TRUE(split.LoadSplit());
    EXPECT_EQ(split, c.expect(full));
  }
}

// ---------------------------------------------------------------- routing

TEST_F(SessionStoreTest, QAModeUsesOnlyThePrivateFile) {
  env.Set("KESTROVA_QA", "yes");
  ASSERT_TRUE(FullSession().SaveSplit());
  ASSERT_TRUE(FullSession().Save());
  // Zero calls, refused ones included: in this mode the secret store is not even asked.
  EXPECT_EQ(keyring->Calls(), 0);

  auto items = FileItems();
  for (auto key : SplitKeys()) {
    EXPECT_TRUE(items.count(std::string(key)) || items.count(std::string(key) + ".__chunks")) << key;
  }
  // Adding 399 before dividing rounds up: 400 bytes give 1, 401 give 2.
  EXPECT_EQ(items["session_json_v1.__chunks"], std::to_string((json::Marshal(FullSession()).size() + 399) / 400));
  // Compact, sorted keys: exactly what the codec writes for a sorted map.
  EXPECT_EQ(kx::testing::Slurp(StorePath()), json::Marshal(items));
  EXPECT_EQ(ModeOf(StorePath()), 0600u);
  EXPECT_EQ(ModeOf(CacheDir()), 0700u);
  // A finished write leaves no temporary file behind.
  EXPECT_FALSE(std::filesystem::exists(StorePath() + ".tmp"));

  auto loaded = LoadSession();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, FullSession());
  EXPECT_TRUE(s.Delete("never-stored"));
  EXPECT_EQ(keyring->Calls(), 0);
}

// Saves, loads, a clear and a delete all have to work from the file alone, and together they may
// log one line.
TEST_F(SessionStoreTest, UnavailableSecretStoreFallsBackAndLogsOnce) {
  keyring->SetFail(Always("The name org.freedesktop.secrets was not provided by any .service files"));
  ASSERT_TRUE(FullSession().SaveSplit());
  ASSERT_TRUE(FullSession().Save());
  auto loaded = LoadSession();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, FullSession());
  ClearVelkAPITokens();
  EXPECT_TRUE(s.Delete("never-stored"));

  EXPECT_TRUE(keyring->Items().empty());
  EXPECT_FALSE(FileItems().empty());
  EXPECT_EQ(LinesContaining("keyring unavailable, using local session store fallback: The name "
                            "org.freedesktop.secrets was not provided by any .service files"),
            1);
  // The count over the whole log makes sure that no other message slipped in beside the expected
  // one.
  EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(SessionStoreTest, NotFoundInSecretStoreIsAnsweredFromTheFile) {
  // Written while the secret store was away ...
  keyring->SetFail(Always("dbus: connection closed"));
  ASSERT_TRUE(s.Set("LauncherToken", "from-file"));
  // ... and read after it came back without the key.
  keyring->SetFail(nullptr);
  std::string got;
  ASSERT_TRUE(s.Get("LauncherToken", got));
  EXPECT_EQ(got, "from-file");

  // A key the secret store has hides the file's older value.
  keyring->Put("LauncherToken", "from-keyring");
  ASSERT_TRUE(s.Get("LauncherToken", got));
  EXPECT_EQ(got, "from-keyring");

  // A delete removes it from both.
  ASSERT_TRUE(s.Delete("LauncherToken"));
  EXPECT_TRUE(keyring->Items().empty());
  EXPECT_FALSE(FileItems().count("LauncherToken"));
}

// Errors are sorted by their text, without regard to case or surrounding blanks. "Not found" is
// decided first: "dbus: item not found" names the bus, yet does not count as unavailable. Text
// that fits neither group, including an empty one, stays an ordinary failure.
TEST_F(SessionStoreTest, ClassifiesSecretStoreFailures) {
  struct Case {
    std::string text;
    bool notFound, unavailable;
  };
  for (const Case& c : {Case{"secret not found in keyring", true, false},
                        Case{"  Item Not Found  ", true, false},
                        Case{"dbus: item not found", true, false},
                        Case{"Cannot autolaunch D-Bus without X11 $DISPLAY via DBUS", false, true},
                        Case{"GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name "
                             "org.freedesktop.secrets was not provided by any .service files",
                             false, true},
                        Case{"No such interface “org.freedesktop.Secret.Collection”", false, true},
                        Case{"keyring is unavaible", false, true},
                        Case{"Alias default does not exist", false, true},
                        Case{"permission denied", false, false},
                        Case{"", false, false}}) {
    EXPECT_EQ(isKeyringNotFound(Error(c.text)), c.notFound) << c.text;
    EXPECT_EQ(shouldUseFileSessionStore(Error(c.text)), c.unavailable) << c.text;
  }
}

// Absence in both the secret store and the file counts as done, and nothing is logged for it.
TEST_F(SessionStoreTest, DeletingAKeyNowhereSucceeds) {
  EXPECT_TRUE(s.Delete("nothing-here"));
  EXPECT_TRUE(s.ClearSplit());
  EXPECT_TRUE(s.Clear());
  EXPECT_TRUE(Lines().empty());
}

// ---------------------------------------------------------------- the file

TEST_F(SessionStoreTest, FileFolderIsPrivateFromTheStart) {
  env.Set("KESTROVA_QA", "1");
  ASSERT_FALSE(std::filesystem::exists(CacheDir()));
  std::string got;
  EXPECT_FALSE(s.Get("x", got));  // a read already makes the folder
  EXPECT_EQ(ModeOf(CacheDir()), 0700u);
  EXPECT_FALSE(std::filesystem::exists(StorePath()));

  // An existing folder left open to others is closed, and a stale
  // temporary file readable by others does not leak the next write.
  ASSERT_EQ(::chmod(CacheDir().c_str(), 0755), 0);
  // If this file kept its 0644 mode and then became the store, the 0600 check below would fail.
  tmp.Write("game/cache/session_store.json.tmp", "stale");
  ASSERT_EQ(::chmod((StorePath() + ".tmp").c_str(), 0644), 0);
  ASSERT_TRUE(s.Set("LauncherToken", "t"));
  EXPECT_EQ(ModeOf(CacheDir()), 0700u);
  EXPECT_EQ(ModeOf(StorePath()), 0600u);
  EXPECT_EQ(kx::testing::Slurp(StorePath()), R"({"LauncherToken":"t"})");
}

TEST_F(SessionStoreTest, SessionDirIsMadeOpen) {
  // The slash binds tighter than the plus, so the path is built first and the blanks go round the
  // finished text. They have to be trimmed for the result to equal CacheDir.
  auto dir = SessionDir(" " + tmp / "game" + " ");
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  EXPECT_EQ(*dir, CacheDir());
  EXPECT_EQ(ModeOf(CacheDir()), 0755u);

  auto none = SessionDir("  ");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "empty game directory");
}

TEST_F(SessionStoreTest, PathFallsBackToTheDefaultGameDirectory) {
  env.Set("KESTROVA_QA", "1");
  env.Unset("KESTROVA_INSTANCES_DIR");
  // A root made of blanks counts as not set. SetUp pointed HOME at the temporary directory, so the
  // default path falls inside it.
  SetSessionStoreRoot(" \t");
  auto path = defaultSessionStorePath();
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(*path, tmp / ".kestrova/cache/session_store.json");
  ASSERT_TRUE(s.Set("k", "v"));
  EXPECT_EQ(kx::testing::Slurp(*path), R"({"k":"v"})");
}

// "[1,2]" is valid JSON but no map of strings. Writing over it would destroy data that may still
// be recoverable, so all three operations fail and the bytes stay as they were.
TEST_F(SessionStoreTest, BrokenFileIsNeverReplaced) {
  env.Set("KESTROVA_QA", "1");
  tmp.Write("game/cache/session_store.json", "[1,2]");
  std::string got;
  EXPECT_FALSE(s.Get("AccessToken", got));
  EXPECT_FALSE(s.Set("AccessToken", "x"));
  EXPECT_FALSE(s.Delete("AccessToken"));
  EXPECT_EQ(LinesContaining("keyring.Set failed: "), 1);
  EXPECT_EQ(LinesContaining("keyring.Delete failed: "), 1);
  EXPECT_EQ(kx::testing::Slurp(StorePath()), "[1,2]");
}

TEST_F(SessionStoreTest, EmptyOrNullFileIsAnEmptyStore) {
  env.Set("KESTROVA_QA", "1");
  // These three contents mean "no entries yet", unlike the broken file, so a write goes ahead and
  // replaces them.
  for (std::string content : {"", "null", " {} "}) {
    tmp.Write("game/cache/session_store.json", content);
    std::string got;
    EXPECT_FALSE(s.Get("k", got)) << content;
    ASSERT_TRUE(s.Set("k", "v")) << content;
    EXPECT_EQ(kx::testing::Slurp(StorePath()), R"({"k":"v"})");
  }
}

// ---------------------------------------------------------------- concurrency

TEST_F(SessionStoreTest, ConcurrentLongWritesOfOneKeyNeverMix) {
  // Without the pause a writer would often finish its parts undisturbed, and interleaved writes
  // would seldom show.
  keyring->SetPause(true);
  // Both values take five parts: 2000 is five times 400, and 1601 is four times 400 plus 1. One is
  // lower case and the other upper case, so a blend of parts can equal neither.
  const std::string a = Value(2000, 'a'), b = Value(1601, 'B');
  std::atomic<bool> mixed{false};
  {
    // A jthread joins when destroyed, so closing this block waits for the writers before the
    // results are checked.
    std::vector<std::jthread> ts;
    for (int w = 0; w < 4; ++w) {
      // w is copied because the loop goes on changing it while the thread runs.
      ts.emplace_back([&, w] {
        for (int i = 0; i < 15; ++i) {
          EXPECT_TRUE(s.Set("tok", w % 2 ? a : b));
          std::string got;
          // A read that finds nothing is let pass; what must not happen is a successful read of a
          // blend.
          if (s.Get("tok", got) && got != a && got != b) mixed = true;
        }
      });
    }
  }
  EXPECT_FALSE(mixed);
  std::string got;
  ASSERT_TRUE(s.Get("tok", got));
  EXPECT_TRUE(got == a || got == b);
  // No part of the longer value is left beyond the last count.
  auto items = keyring->Items();
  // The entries must be the parts named by the count plus the count itself, here 5 + 1.
  EXPECT_EQ(items.size(), std::stoul(items["tok.__chunks"]) + 1);
}

// The file holds the whole map, so adding a key means reading, changing and writing back. If two
// writers overlapped in that, the later one would drop the other's key; 8 threads with 10 distinct
// keys must leave 80.
TEST_F(SessionStoreTest, ConcurrentFileWritersKeepEachOthersKeys) {
  env.Set("KESTROVA_QA", "1");
  {
    std::vector<std::jthread> ts;
    for (int w = 0; w < 8; ++w) {
      ts.emplace_back([&, w] {
        for (int i = 0; i < 10; ++i) EXPECT_TRUE(s.Set("k" + std::to_string(w) + "_" + std::to_string(i), "v"));
      });
    }
  }
  EXPECT_EQ(FileItems().size(), 80u);
}

}  // namespace
}  // namespace kx::velkapi::auth
