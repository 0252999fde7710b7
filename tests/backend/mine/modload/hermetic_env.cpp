// Loading, rescanning and creating packs ask who the current user is. For
// every test of this binary that question goes to a session store and a UI
// memory in a private folder, never to the desktop's secret store or the
// user's settings: without a session it fails at once, with no request.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "backend/addons/uimemory/store.h"
#include "backend/velkapi/auth/session.h"

namespace {

class HermeticIdentity : public ::testing::Environment {
 public:
  void SetUp() override {
    // Under the run's own TMPDIR: a peer process of this binary ends without
    // the tear-down, and its folder goes with the run's.
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kx-modload-env-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    dir_ = tmpl;
    ::setenv("KESTROVA_QA", "1", 1);
    kx::velkapi::auth::SetSessionStoreRoot(dir_ + "/game");
    std::string settings = dir_ + "/settings";
    kx::uimemory::SetBaseDirFunc([settings]() -> kx::Result<std::string> { return settings; });
  }
  void TearDown() override {
    kx::uimemory::Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::string dir_;
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new HermeticIdentity);

}  // namespace
