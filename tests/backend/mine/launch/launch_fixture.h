#pragma once
// A game root of its own for a launch test: the settings point at it, the
// account session store lives beside it, and its "java" folder holds
// runtimes for majors 8 and 17 that hand over to this machine's JDK.
#include <filesystem>
#include <string>

#include "backend/addons/config/config.h"
#include "backend/mine/install/metainstaller/meta_fixture.h"
#include "backend/velkapi/auth/session.h"
#include "support/env.h"

namespace kx::mine::testing {

class LaunchRootFixture : public install::metainstaller::testing::MetaFixture {
 protected:
  void SetUp() override {
    MetaFixture::SetUp();
    env.Set("KESTROVA_QA", "1");
    prevStore_ = velkapi::auth::SetSessionStoreRoot(tmp.path());
    std::filesystem::create_directories(root());
    prevRoot_ = config::Cfg().MinecraftDirectory;
    config::Global().Modify([&](config::Config& c) { c.MinecraftDirectory = root(); });
    java = install::metainstaller::testing::PlaceJava(root(), 17);
    java8 = install::metainstaller::testing::PlaceJava(root(), 8);
  }
  void TearDown() override {
    config::Global().Modify([&](config::Config& c) { c.MinecraftDirectory = prevRoot_; });
    velkapi::auth::SetSessionStoreRoot(prevStore_);
    MetaFixture::TearDown();
  }

  kx::testing::EnvGuard env;
  std::string java, java8;

 private:
  std::string prevStore_, prevRoot_;
};

}  // namespace kx::mine::testing
