// The update folder's place and privacy test, and the version rules.
#include "update_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/env.h"
#include "support/tempdir.h"

namespace kx::launcher::testing {
namespace {

using kx::testing::EnvGuard;
using kx::testing::TempDir;

TEST(UpdateRules, VersionComparison) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  const Case cases[] = {
      {"0.5.10", "0.5.9", true},   {"0.5.9", "0.5.10", false},     {"1.0", "1.0.0", false},
      {"1.0.0", "1.0", false},     {"0.5.5", "0.5.5-beta.1", true}, {"0.5.5-beta.1", "0.5.5", false},
      {"v0.6.0", "0.5.9", true},   {" V0.6.0 ", "0.6.0", false},    {"1.2.+3", "1.2.2", true},
      {"1. 3", "1.2", true},       {"1.x", "1.0", false},           {"2", "1.99.99", true},
      {"1.-1", "1.0", false},      {"1.0", "1.-1", true},           {"", "0", false},
      {"1.99999999999999999999", "1.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(launcherVersionIsNewer(c.a, c.b), c.newer);
  }
  const std::pair<const char*, const char*> norms[] = {
      {" V1.4.0\t", "1.4.0"}, {"v1.4.0", "1.4.0"}, {"vv1.4.0", "v1.4.0"}, {"v", ""}, {"1.4.0-RC", "1.4.0-rc"}};
  for (auto [in, want] : norms) EXPECT_EQ(normalizeLauncherVersion(in), want) << in;
}

TEST(UpdateRules, FolderPlace) {
  EnvGuard env;
  TempDir data;
  env.Unset("KESTROVA_QA");
  env.Set("TMPDIR", "");
  EXPECT_EQ(launcherUpdateTempDir(), "/tmp/kestrova-launcher-update");
  env.Set("TMPDIR", data.path());
  EXPECT_EQ(launcherUpdateTempDir(), data.path() + "/kestrova-launcher-update");
  env.Set("KESTROVA_QA", "1");
  env.Set("KESTROVA_DATA_DIR", data.path() + "/qa");
  EXPECT_EQ(launcherUpdateTempDir(), data.path() + "/qa/temp/launcher-update");
  env.Set("KESTROVA_QA", "0");
  EXPECT_EQ(launcherUpdateTempDir(), data.path() + "/kestrova-launcher-update");
}

TEST(UpdateRules, FolderPrivacy) {
  TempDir tmp;
  // A missing folder is made private.
  const std::string fresh = tmp / "a/b/update";
  ASSERT_TRUE(ensureLauncherUpdateDir(fresh));
  struct stat st{};
  ASSERT_EQ(::lstat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(ensureLauncherUpdateDir(fresh)) << "an existing private folder is used";

  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* wantPart;
  };
  const Case cases[] = {
      {"open to everyone",
       [](const std::string& p) {
         ::mkdir(p.c_str(), 0700);
         ::chmod(p.c_str(), 0777);
       },
       "may be written by others"},
      {"group writable",
       [](const std::string& p) {
         ::mkdir(p.c_str(), 0700);
         ::chmod(p.c_str(), 0770);
       },
       "may be written by others"},
      {"owned by nobody",
       [](const std::string& p) {
         ::mkdir(p.c_str(), 0700);
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << "the suite runs as root";
       },
       "belongs to uid 65534"},
      {"a link to a private folder",
       [&](const std::string& p) { ASSERT_EQ(::symlink(fresh.c_str(), p.c_str()), 0); }, "is a symbolic link"},
      {"a file", [&](const std::string& p) { (void)::close(::creat(p.c_str(), 0600)); },
       "is not a directory"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = tmp / ("case" + std::to_string(i++));
    c.make(p);
    auto st = ensureLauncherUpdateDir(p);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find(c.wantPart), std::string::npos) << st.error().message();
  }
}

}  // namespace
}  // namespace kx::launcher::testing
