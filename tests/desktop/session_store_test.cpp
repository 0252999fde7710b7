// The session store against a real Secret Service (gnome-keyring on a
// private session bus, started by the test wrapper), with secret-tool as
// the independent reader and writer of the items.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>

#include "backend/velkapi/auth/microsoft/mojang.h"
#include "backend/velkapi/auth/session.h"
#include "core/log.h"
#include "support/env.h"
#include "support/tempdir.h"

namespace kx::velkapi::auth {
namespace {

// The exit code starts at -1 and stays there when the pipe can't be opened or the command dies by
// a signal, so a caller comparing it with 0 sees a failure in those cases too.
struct ToolResult {
  int rc = -1;
  std::string out;
};

// Runs a shell command line, feeding it input, and returns its exit code
// and what it wrote to the pipe. Keys and values used here hold no
// shell-special bytes.
ToolResult Shell(const std::string& cmd, const std::string& input = "") {
  ToolResult r;
  // A popen pipe goes one way, so the input decides the branch: with none the command's standard
  // output is collected, with some the output is dropped and out stays empty.
  if (input.empty()) {
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    // pclose waits for the command and returns a wait status, not an exit code. WEXITSTATUS has
    // meaning only after a normal exit, hence the WIFEXITED test.
    int st = ::pclose(p);
    r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
  }
  // In write mode the command would inherit the test's own standard output, so both of its streams
  // are sent away.
  FILE* p = ::popen((cmd + " >/dev/null 2>&1").c_str(), "w");
  if (!p) return r;
  // The bytes go out as they are, with no newline added. The pclose below flushes them and closes
  // the pipe, which tells the tool its input has ended.
  std::fwrite(input.data(), 1, input.size(), p);
  int st = ::pclose(p);
  r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// secret-tool's view of one item of the launcher's service.
std::optional<std::string> ToolLookup(const std::string& key) {
  auto r = Shell("secret-tool lookup service velkapi_launcher username '" + key + "' 2>/dev/null");
  // Absence is told by the exit code, not by empty output, so an item holding an empty value comes
  // back as "" and a missing one as nullopt.
  if (r.rc != 0) return std::nullopt;
  return r.out;
}

// ASSERT_EQ returns from this helper alone: the failure is recorded, but the calling test runs on.
void ToolStore(const std::string& key, const std::string& value) {
  ASSERT_EQ(Shell("secret-tool store --label=test service velkapi_launcher username '" + key + "'", value).rc, 0)
      << key;
}

// The user names of every item of the service whose name starts with prefix.
std::vector<std::string> ToolItems(const std::string& prefix) {
  // secret-tool writes the attributes to standard error.
  auto r = Shell("secret-tool search --all service velkapi_launcher 2>&1 >/dev/null");
  std::vector<std::string> names;
  const std::string tag = "attribute.username = ";
  size_t pos = 0;
  while ((pos = r.out.find(tag, pos)) != std::string::npos) {
    // Moving past the tag both finds the start of the name and keeps the next find from matching
    // the same line again. A last line without a newline gives npos as its end, and substr then
    // takes the rest.
    pos += tag.size();
    size_t end = r.out.find('\n', pos);
    std::string name = r.out.substr(pos, end - pos);
    if (name.starts_with(prefix)) names.push_back(name);
  }
  // Sorted so tests can compare whole lists whatever order the tool prints. A plain key comes
  // first, then ".__chunks", then ".__part__0", ".__part__1".
  std::sort(names.begin(), names.end());
  return names;
}

// The mask drops the file type bits, so the result compares directly with a value such as 0600.
// When stat fails the zeroed struct gives 0 and the test goes on with a recorded failure.
mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Runs each test with its own store root and captured log lines, but on the shared desktop
// keyring. SetUp keeps the previous root and keyring so that TearDown can put them back.
class DesktopSessionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Unset("KESTROVA_QA");
    savedDir = SetSessionStoreRoot(tmp / "game");
    prevKeyring = SetKeyring(nullptr);  // the desktop secret store
    resetFallbackLogOnce();
    log::SetCaptureSink(
        [](std::string_view line, void* self) {
          auto* t = static_cast<DesktopSessionStoreTest*>(self);
          std::lock_guard lock(t->logMu);
          t->lines.emplace_back(line);
        },
        this);
    // Items outlive a test when the whole binary runs on one keyring.
    prefix = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_";
  }
  void TearDown() override {
    // The sink holds a pointer to this fixture, so it has to be removed before the fixture is
    // destroyed.
    log::SetCaptureSink(nullptr, nullptr);
    SetKeyring(prevKeyring);
    SetSessionStoreRoot(savedDir);
  }

  std::string StorePath() const { return tmp / "game/cache/session_store.json"; }
  // Hands out a copy taken under the lock, because the sink may append to the vector while a test
  // looks at the result.
  std::vector<std::string> Lines() {
    std::lock_guard lock(logMu);
    return lines;
  }

  kx::testing::TempDir tmp;
  kx::testing::EnvGuard env;
  std::string savedDir;
  std::shared_ptr<Keyring> prevKeyring;
  std::mutex logMu;
  std::vector<std::string> lines;
  // Test name plus "_". Several tests use the same "tok" key, and this keeps their items apart.
  std::string prefix;
  Session s;
};

TEST_F(DesktopSessionStoreTest, SecretServiceIsRunning) {
  // Every other test here means nothing without it.
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
  ToolStore(prefix + "probe", "x");
  EXPECT_EQ(ToolLookup(prefix + "probe"), "x");
}

TEST_F(DesktopSessionStoreTest, Value401BytesIsTwoPartsAndNoPlainItem) {
  const std::string key = prefix + "tok";
  // One byte over the 400-byte part size. The different last letter shows where the cut falls: 400
  // bytes in part 0, "Z" alone in part 1.
  const std::string value = std::string(400, 'a') + "Z";
  ASSERT_TRUE(s.Set(key, value));

  EXPECT_EQ(ToolLookup(key + ".__chunks"), "2");
  EXPECT_EQ(ToolLookup(key + ".__part__0"), std::string(400, 'a'));
  EXPECT_EQ(ToolLookup(key + ".__part__1"), "Z");
  EXPECT_EQ(ToolLookup(key), std::nullopt);
  // The exact list also rules out an extra item, such as an empty third part.
  EXPECT_EQ(ToolItems(key), (std::vector<std::string>{key + ".__chunks", key + ".__part__0", key + ".__part__1"}));

  std::string got;
  ASSERT_TRUE(s.Get(key, got));
  EXPECT_EQ(got, value);
  // The secret store worked: the file was never written.
  EXPECT_FALSE(std::filesystem::exists(StorePath()));
  EXPECT_TRUE(Lines().empty());
}

TEST_F(DesktopSessionStoreTest, Exactly400BytesIsOnePlainItem) {
  const std::string key = prefix + "tok";
  // The upper edge of the unsplit form: 400 bytes still fit one item, while 401 in the test above
  // need two parts and a count.
  ASSERT_TRUE(s.Set(key, std::string(400, 'b')));
  EXPECT_EQ(ToolItems(key), (std::vector<std::string>{key}));
  EXPECT_EQ(ToolLookup(key), std::string(400, 'b'));
}

TEST_F(DesktopSessionStoreTest, OverwritesLeaveNoStaleItems) {
  const std::string key = prefix + "tok";
  ASSERT_TRUE(s.Set(key, std::string(1000, 'l')));
  // 1000 bytes make parts of 400, 400 and 200, and the count is the fourth item.
  ASSERT_EQ(ToolItems(key).size(), 4u);

  // Going back to a short value must remove the count along with the parts, since a count left
  // behind takes precedence over the plain item when the key is read.
  ASSERT_TRUE(s.Set(key, "short"));
  EXPECT_EQ(ToolItems(key), (std::vector<std::string>{key}));
  EXPECT_EQ(ToolLookup(key), "short");

  // The opposite change: the plain "short" item has to disappear once the value is split.
  ASSERT_TRUE(s.Set(key, std::string(401, 'm')));
  EXPECT_EQ(ToolItems(key), (std::vector<std::string>{key + ".__chunks", key + ".__part__0", key + ".__part__1"}));

  ASSERT_TRUE(s.Delete(key));
  EXPECT_TRUE(ToolItems(key).empty());
}

TEST_F(DesktopSessionStoreTest, BadCountHidesAPlainItem) {
  const std::string key = prefix + "tok";
  ToolStore(key, "plain");
  std::string got;
  ASSERT_TRUE(s.Get(key, got));
  EXPECT_EQ(got, "plain");

  // The plain item is still stored throughout the loop, yet a count that is not a positive number
  // makes Get fail instead of falling back to it. The caller's string must keep its old content on
  // failure.
  for (std::string count : {"0", "-3", "x"}) {
    ToolStore(key + ".__chunks", count);
    got = "unchanged";
    EXPECT_FALSE(s.Get(key, got)) << count;
    EXPECT_EQ(got, "unchanged");
  }
}

TEST_F(DesktopSessionStoreTest, PartsWrittenByAnotherProgramAreJoined) {
  const std::string key = prefix + "tok";
  // The spaces around the count are tolerated. The parts are far shorter than 400 bytes, so
  // joining must follow their numbers and not assume a size.
  ToolStore(key + ".__chunks", " 2 ");
  ToolStore(key + ".__part__0", "first-");
  ToolStore(key + ".__part__1", "second");
  std::string got;
  ASSERT_TRUE(s.Get(key, got));
  EXPECT_EQ(got, "first-second");
}

TEST_F(DesktopSessionStoreTest, SessionRoundTripsThroughTheSecretStore) {
  // The record's keys are fixed, so start from a clean slate.
  Session{}.ClearSplit();
  Session{}.Clear();
  Session full;
  full.AccessToken = "acc";
  // 900 bytes are stored as 400, 400 and 100, hence the count of 3 checked below.
  full.LauncherToken = std::string(900, 'L');
  full.McExpiresAt = 1700000000;
  full.HasJavaEdition = true;
  full.Username = "Steve";
  ASSERT_TRUE(full.SaveSplit());
  ASSERT_TRUE(full.Save());
  EXPECT_EQ(ToolLookup("mc_expires_at"), "1700000000");
  EXPECT_EQ(ToolLookup("has_java_entitlement"), "true");
  EXPECT_EQ(ToolLookup("LauncherToken.__chunks"), "3");
  // An unset field is still written, as an empty item, which ToolLookup tells apart from a missing
  // one.
  EXPECT_EQ(ToolLookup("uuid"), "");

  auto loaded = microsoft::LoadSession();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(*loaded == full);

  // Must drop the launcher's tokens from the separate items and from the whole record alike, while
  // the player name survives in both. The Load below would otherwise bring the old token back.
  microsoft::ClearVelkAPITokens();
  EXPECT_EQ(ToolLookup("AccessToken"), std::nullopt);
  EXPECT_EQ(ToolLookup("LauncherToken.__chunks"), std::nullopt);
  EXPECT_EQ(ToolLookup("username"), "Steve");
  Session whole;
  ASSERT_TRUE(whole.Load());
  EXPECT_EQ(whole.LauncherToken, "");
  EXPECT_EQ(whole.Username, "Steve");
  EXPECT_FALSE(std::filesystem::exists(StorePath()));
  Session{}.ClearSplit();
  Session{}.Clear();
}

TEST_F(DesktopSessionStoreTest, QAModeNeverTouchesTheSecretStore) {
  env.Set("KESTROVA_QA", "1");
  const std::string key = prefix + "tok";
  ASSERT_TRUE(s.Set(key, std::string(401, 'q')));
  ASSERT_TRUE(s.Set(prefix + "a", "1"));
  // SetUp selected the desktop store, so this shows that the variable overrides that choice.
  EXPECT_TRUE(ToolItems(prefix).empty());

  std::map<std::string, std::string> items;
  ASSERT_TRUE(json::Unmarshal(kx::testing::Slurp(StorePath()), items));
  // The split is the same as in the keyring: a count and two parts for the 401 bytes, plus the
  // short entry.
  EXPECT_EQ(items.size(), 4u);
  EXPECT_EQ(items[key + ".__chunks"], "2");
  EXPECT_EQ(kx::testing::Slurp(StorePath()), json::Marshal(items));  // compact, keys sorted
  EXPECT_EQ(ModeOf(StorePath()), 0600u);
  EXPECT_EQ(ModeOf(tmp / "game/cache"), 0700u);
  EXPECT_TRUE(Lines().empty());  // nothing failed, so nothing to report
}

// ---------------------------------------------------------------- no bus

// The session bus connection is made once per process, so the test without
// a bus runs in a fresh copy of this binary (the "child" test below).
constexpr const char* kChildEnv = "KX_SESSION_NOBUS_CHILD";

TEST_F(DesktopSessionStoreTest, WithoutSessionBusEveryEntryGoesToThePrivateFile) {
  char self[4096];
  // readlink adds no terminator, so one byte is held back for the zero written below.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  // DISPLAY is removed too, because D-Bus can start a bus by itself through the X display. The
  // variable's value hands the child this test's temporary directory to work in.
  std::string cmd = std::string("env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY ") + kChildEnv + "='" + tmp.path() +
                    "' '" + self + "' --gtest_filter=DesktopSessionNoBusChild.* 2>&1";
  auto r = Shell(cmd);
  EXPECT_EQ(r.rc, 0) << r.out;
  // The exit code is not enough: gtest also returns 0 when the filter matches nothing or the test
  // is skipped, and neither counts as passed.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

TEST(DesktopSessionNoBusChild, Run) {
  const char* dir = std::getenv(kChildEnv);
  if (!dir) GTEST_SKIP() << "runs only as the child of the no-bus test";
  ASSERT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
  kx::testing::EnvGuard env;
  env.Unset("KESTROVA_QA");
  const std::string base = std::string(dir) + "/nobus";
  SetSessionStoreRoot(base);
  std::vector<std::string> lines;
  log::SetCaptureSink([](std::string_view l, void* v) { static_cast<std::vector<std::string>*>(v)->emplace_back(l); },
                      &lines);

  Session full;
  full.AccessToken = "acc-secret-value";
  // 450 bytes give parts of 400 and 50, so the fallback file must show a count of 2.
  full.LauncherToken = std::string(450, 'L');
  full.Username = "Alex";
  EXPECT_TRUE(full.SaveSplit());
  EXPECT_TRUE(full.Save());
  auto loaded = microsoft::LoadSession();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(*loaded == full);
  log::SetCaptureSink(nullptr, nullptr);

  const std::string path = base + "/cache/session_store.json";
  std::map<std::string, std::string> items;
  ASSERT_TRUE(json::Unmarshal(kx::testing::Slurp(path), items));
  // A key may be stored plain or split, so either its own name or its count entry proves it was
  // written.
  for (auto key : SplitKeys()) {
    EXPECT_TRUE(items.count(std::string(key)) || items.count(std::string(key) + ".__chunks")) << key;
  }
  EXPECT_TRUE(items.count("session_json_v1") || items.count("session_json_v1.__chunks"));
  EXPECT_EQ(items["LauncherToken.__chunks"], "2");
  EXPECT_EQ(kx::testing::Slurp(path), json::Marshal(items));
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(base + "/cache"), 0700u);

  // Many entries went to the file, but the fallback is reported once, and the line must not carry
  // a stored value.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("keyring unavailable, using local session store fallback: "), std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find("acc-secret-value"), std::string::npos);
}

}  // namespace
}  // namespace kx::velkapi::auth
