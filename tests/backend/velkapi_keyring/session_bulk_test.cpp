// A whole session loaded from a real Secret Service (gnome-keyring on a
// private bus, started by the test wrapper) in one read of the store, and
// the same record read key by key.
#include <gtest/gtest.h>

#include <atomic>

#include "backend/velkapi/auth/microsoft/mojang.h"
#include "backend/velkapi/auth/session.h"
#include "backend/velkapi_core/full_session.h"
#include "support/env.h"
#include "support/tempdir.h"

namespace kx::velkapi::auth {
namespace {

// The desktop secret store with its calls counted; without bulk, its bulk
// read fails as a store that has none.
class CountingKeyring final : public Keyring {
 public:
  explicit CountingKeyring(bool bulk) : bulk_(bulk) {}
  Status Set(std::string_view service, std::string_view key, std::string_view value) override {
    return inner_->Set(service, key, value);
  }
  Result<std::string> Get(std::string_view service, std::string_view key) override {
    ++gets;
    return inner_->Get(service, key);
  }
  Status Delete(std::string_view service, std::string_view key) override { return inner_->Delete(service, key); }
  Result<std::map<std::string, std::string>> GetAll(std::string_view service) override {
    ++bulkReads;
    return bulk_ ? inner_->GetAll(service) : Keyring::GetAll(service);
  }

  std::atomic<int> gets{0}, bulkReads{0};

 private:
  bool bulk_;
  std::shared_ptr<Keyring> inner_ = desktopKeyring();
};

class SessionBulk : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Unset("KESTROVA_QA");
    savedRoot = SetSessionStoreRoot(tmp / "game");
    previous = SetKeyring(nullptr);
  }
  void TearDown() override {
    SetKeyring(previous);
    SetSessionStoreRoot(savedRoot);
  }
  Session loadWith(const std::shared_ptr<CountingKeyring>& k) {
    SetKeyring(k);
    auto s = microsoft::LoadSession();
    SetKeyring(nullptr);
    return s.value_or(Session{});
  }

  kx::testing::TempDir tmp;
  kx::testing::EnvGuard env;
  std::string savedRoot;
  std::shared_ptr<Keyring> previous;
};

TEST_F(SessionBulk, OneReadGivesWhatKeyByKeyGives) {
  const Session want = testing::FullSession();
  ASSERT_TRUE(want.SaveSplit());
  ASSERT_TRUE(want.Save());

  auto bulk = std::make_shared<CountingKeyring>(true);
  auto byKey = std::make_shared<CountingKeyring>(false);
  EXPECT_EQ(loadWith(bulk), want);
  EXPECT_EQ(loadWith(byKey), want);
  EXPECT_EQ(bulk->bulkReads.load(), 1);
  EXPECT_EQ(bulk->gets.load(), 0);
  // Each field's count entry, the field or its parts.
  EXPECT_GE(byKey->gets.load(), 2 * 19);

  // A value the secret store lost still comes from the file store, and a
  // value cut into parts is whole again after a shorter one replaced it.
  Session changed = want;
  changed.McAccessToken = "short";
  ASSERT_TRUE(changed.Set("mc_access_token", changed.McAccessToken));
  ASSERT_TRUE(desktopKeyring()->Delete(kKeyringService, "uuid"));
  env.Set("KESTROVA_QA", "1");  // QA mode writes the file store only
  ASSERT_TRUE(want.Set("uuid", want.UUID));
  env.Unset("KESTROVA_QA");
  EXPECT_EQ(loadWith(std::make_shared<CountingKeyring>(true)), changed);
  EXPECT_EQ(loadWith(std::make_shared<CountingKeyring>(false)), changed);
}

}  // namespace
}  // namespace kx::velkapi::auth
