// Keys in a real Secret Service (gnome-keyring on the private session bus
// the test wrapper starts), with secret-tool as the independent side.
#include "backend/addons/securestore/securestore.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/secret/secret.h"
#include "support/tempdir.h"

namespace kx::securestore {
namespace {

// rc stays -1 when the command could not be started or was ended by a signal, so it can't be
// mistaken for an exit code, which is 0 to 255.
struct Tool {
  int rc = -1;
  std::string out;
};

// Runs a shell command with input on its standard input; returns its exit
// code and standard output. Arguments used here hold no shell-special bytes.
Tool run(const std::string& cmd, const std::string& input = "") {
  kx::testing::TempDir tmp;
  // popen is opened for reading only, so the input goes through a file; tmp keeps it on disk until
  // the command has ended.
  std::string in = tmp.Write("in", input);
  Tool t;
  FILE* p = ::popen((cmd + " <" + in + " 2>/dev/null").c_str(), "r");
  if (!p) return t;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) t.out.append(buf, n);
  int st = ::pclose(p);
  t.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return t;
}

// The exit code is dropped, so a missing item and a failed call look alike to the caller.
std::string lookup(const std::string& name) {
  return run("secret-tool lookup service velkapi_launcher username " + name).out;
}

// Seeds an item from outside the code under test. The secret travels on standard input, so it may
// hold blanks and punctuation. A failed ASSERT leaves only this function; the calling test goes
// on.
void store(const std::string& name, const std::string& secret) {
  Tool t = run("secret-tool store --label=seeded service velkapi_launcher username " + name, secret);
  ASSERT_EQ(t.rc, 0) << "secret-tool store failed";
  ASSERT_EQ(lookup(name), secret);
}

// Items of the name, as "secret-tool search --all" lists them.
int itemCount(const std::string& name) {
  std::string out = run("secret-tool search --all service velkapi_launcher username " + name + " 2>&1").out;
  int n = 0;
  for (size_t p = 0; (p = out.find("secret = ", p)) != std::string::npos; ++p) ++n;
  return n;
}

std::string base64(const Key& k) {
  std::string hex;
  // Decimal text avoids raw bytes in the input: bytes 0, 7, 255 become "0,7,255," and the empty
  // piece after the last comma is dropped by "if x".
  for (auto b : k) hex += std::to_string(b) + ",";
  // python3 is the independent encoder here.
  return run("python3 -c 'import base64,sys; print(base64.b64encode(bytes(int(x) for x in sys.stdin.read().split(\",\") if x)).decode(), end=\"\")'",
             hex)
      .out;
}

TEST(SecureStore, NewKeyIsStoredAs44Base64CharactersAndReused) {
  auto key = EnsureKey("messenger_cache_key_42");
  ASSERT_TRUE(key.has_value()) << key.error().message();
  std::string stored = lookup("messenger_cache_key_42");
  // 32 bytes make 44 characters: the first 30 give 40, the last two give three and one "=".
  EXPECT_EQ(stored.size(), 44u) << stored;
  EXPECT_EQ(stored, base64(*key));
  EXPECT_NE(*key, Key{});

  auto again = EnsureKey("messenger_cache_key_42");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *key);
  EXPECT_EQ(itemCount("messenger_cache_key_42"), 1);

  std::string listing = run("secret-tool search --all service velkapi_launcher username messenger_cache_key_42 2>&1").out;
  EXPECT_NE(listing.find("label = Password for 'messenger_cache_key_42' on 'velkapi_launcher'"), std::string::npos)
      << listing;

  auto other = EnsureKey("messenger_cache_key_43");
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*other, *key);
}

TEST(SecureStore, AGoodStoredKeyIsReturnedAsItIs) {
  const std::string stored = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // bytes 0..31
  // Seeded under another label than the one EnsureKey writes, so the item has to be found by its
  // service and username.
  store("given", stored);
  auto key = EnsureKey("given");
  ASSERT_TRUE(key.has_value()) << key.error().message();
  for (size_t i = 0; i < key->size(); ++i) EXPECT_EQ((*key)[i], i);
  EXPECT_EQ(lookup("given"), stored);
}

TEST(SecureStore, ADamagedSecretIsReplaced) {
  struct Case {
    const char* name;
    std::string secret;
  };
  // The length of the text alone can't tell all of these from a good key: 31 bytes with "==" and
  // 33 bytes without padding also make 44 characters. The decoded size and the alphabet count too.
  const Case cases[] = {
      {"short", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg"},    // 43 characters, 31 bytes
      {"padded31", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg=="},  // 31 bytes, padded
      {"long", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g"},    // 33 bytes
      {"notbase64", "this is not base64 at all!!!"},
      {"urlsafe", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd-_8="},  // another alphabet
  };
  for (const auto& c : cases) {
    store(c.name, c.secret);
    auto key = EnsureKey(c.name);
    ASSERT_TRUE(key.has_value()) << c.name << ": " << key.error().message();
    std::string now = lookup(c.name);
    EXPECT_EQ(now.size(), 44u) << c.name;
    EXPECT_EQ(now, base64(*key)) << c.name;
    EXPECT_EQ(itemCount(c.name), 1) << c.name << ": the old item is replaced, not joined";
  }
}

TEST(SecureStore, ConcurrentFirstRequestsMakeOneKey) {
  // Every slot starts as a failure, so one left unwritten would fail the check below. The vector
  // isn't resized while the threads run and each writes only its own slot, so no lock is needed.
  std::vector<Result<Key>> keys(6, Fail("not run"));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < keys.size(); ++i) threads.emplace_back([&, i] { keys[i] = EnsureKey("shared"); });
  for (auto& t : threads) t.join();
  for (const auto& k : keys) {
    ASSERT_TRUE(k.has_value()) << k.error().message();
    EXPECT_EQ(*k, *keys[0]);
  }
  EXPECT_EQ(itemCount("shared"), 1);
}

TEST(SecureStore, EmptyNameIsRefusedWithoutTouchingTheStore) {
  auto key = EnsureKey("");
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().message(), "securestore: пустое имя ключа");
  // A bad name is the caller's mistake, so its error stays distinct from that of a store that
  // can't be reached.
  EXPECT_FALSE(Is(key.error(), ErrUnavailable()));
}

// Without a session bus (checked in a fresh process, since the bus
// connection is kept for the life of a process once made).
TEST(SecureStoreDeathTest, WithoutASessionBusTheStoreIsUnavailable) {
  // The threadsafe style runs the test binary anew for the child instead of only forking, so no
  // bus connection of an earlier test is inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  kx::testing::TempDir runtime;
  // The child reports through its exit code, so all conditions are folded into ok. DISPLAY and the
  // runtime directory are changed as well because D-Bus can also find a bus through X11 or a
  // socket in that directory.
  EXPECT_EXIT(
      {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::unsetenv("DISPLAY");
        ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
        auto key = EnsureKey("messenger_cache_key_1");
        const std::string prefix = "защищённое хранилище ОС недоступно: ";
        bool ok = !key.has_value() && Is(key.error(), ErrUnavailable()) &&
                  key.error().message().starts_with(prefix) && key.error().message().size() > prefix.size() &&
                  key.error().message() == prefix + secret::StoreErrorText(key.error());
        std::fprintf(stderr, "%s\n", key.has_value() ? "a key" : key.error().message().c_str());
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SecretStore, ItemsRoundTripAndMissingOnesAreNotFound) {
  auto missing = secret::Get("velkapi_launcher", "nobody");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), secret::ErrNotFound()));
  EXPECT_FALSE(Is(missing.error(), secret::ErrUnavailable()));

  ASSERT_TRUE(secret::Set("velkapi_launcher", "round", "first value"));
  EXPECT_EQ(lookup("round"), "first value");
  // Setting an existing name overwrites its item; the non-ASCII value also shows that UTF-8 bytes
  // come through unchanged.
  ASSERT_TRUE(secret::Set("velkapi_launcher", "round", "второе значение"));
  EXPECT_EQ(lookup("round"), "второе значение");
  EXPECT_EQ(itemCount("round"), 1);
  auto got = secret::Get("velkapi_launcher", "round");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "второе значение");
  // Another service's item of the same user name is a different item.
  EXPECT_TRUE(Is(secret::Get("other_service", "round").error(), secret::ErrNotFound()));

  ASSERT_TRUE(secret::Delete("velkapi_launcher", "round"));
  EXPECT_EQ(lookup("round"), "");
  // A second delete reports not found rather than success, so a caller that only wants the item
  // gone has to accept that error.
  EXPECT_TRUE(Is(secret::Delete("velkapi_launcher", "round").error(), secret::ErrNotFound()));
}

}  // namespace
}  // namespace kx::securestore
