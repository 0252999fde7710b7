/*
 * Checks that QA mode, switched on by an environment variable, gives the launcher a lock id of its
 * own and applies its overrides at start, and that with the mode off both stay as they were. The
 * lock tests set a pair of variables and compare the id built from them. The environment tests
 * pass in a version string that is changed in place and read the log through a capture sink. That
 * sink is shared by the whole process and points to a local string, so each test that sets it
 * takes it off before it returns.
 */
#include "internal/app/qaharness/qa_env.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "support/env.h"

namespace kx::app::qaharness {
namespace {

using kx::testing::EnvGuard;

TEST(QAInstanceLock, IdPerInstanceName) {
  struct Case {
    const char* qa;        // nullptr: unset
    const char* instance;  // nullptr: unset
    std::string want;
  };
  // With QA mode off the instance name is ignored. With it on, a missing or blank name becomes
  // "qa", and any other is trimmed first and then cleaned: " bench 1 " gives "bench_1". Letters,
  // digits, dot, dash and underscore are kept, while the slash and the colon in "a/b:c_d.e-F9"
  // turn into underscores.
  const Case cases[] = {
      {nullptr, "bench", "com.kestrova.launcher"},
      {"0", "bench", "com.kestrova.launcher"},
      {"1", nullptr, "com.kestrova.launcher.qa.qa"},
      {"yes", " \t ", "com.kestrova.launcher.qa.qa"},
      {" On ", " bench 1 ", "com.kestrova.launcher.qa.bench_1"},
      {"true", "a/b:c_d.e-F9", "com.kestrova.launcher.qa.a_b_c_d.e-F9"},
      {"TRUE", "Стенд", "com.kestrova.launcher.qa._____"},
  };
  for (const auto& c : cases) {
    // A guard for each case, so variables set for one do not carry over to the next.
    EnvGuard env;
    if (c.qa) env.Set("KESTROVA_QA", c.qa);
    else env.Unset("KESTROVA_QA");
    if (c.instance) env.Set("KESTROVA_QA_INSTANCE", c.instance);
    else env.Unset("KESTROVA_QA_INSTANCE");
    EXPECT_EQ(qaSingleInstanceID(), c.want) << (c.qa ? c.qa : "unset") << " / " << (c.instance ? c.instance : "unset");
  }
}

// One underscore replaces one code point: the two bytes of "é" and the four of the emoji each give
// a single one.
TEST(QAInstanceLock, SanitizeCountsCharactersNotBytes) {
  EXPECT_EQ(sanitizeLockID("héllo"), "h_llo");
  // The literal is split because a hex escape takes in every hex digit that follows, and "b" is
  // one.
  EXPECT_EQ(sanitizeLockID("a\xff" "b"), "a_b");  // an invalid byte is one character
  EXPECT_EQ(sanitizeLockID("😀x"), "_x");
  // An empty name stays empty here; the fallback to "qa" belongs to the function that builds the
  // id.
  EXPECT_EQ(sanitizeLockID(""), "");
}

TEST(QAEnvironment, LogsFoldersAndBaseInQAModeOnly) {
  std::string lines;
  log::SetCaptureSink([](std::string_view l, void* out) { static_cast<std::string*>(out)->append(l); }, &lines);
  EnvGuard env;
  env.Set("KESTROVA_QA", "1");
  env.Set("KESTROVA_DATA_DIR", "/qa/data/../data2/");
  env.Unset("KESTROVA_INSTANCES_DIR");
  env.Unset("KESTROVA_QA_FAKE_VERSION");
  std::string version = "0.5.5";
  applyQAEnvironment(version, [] { return std::string("https://api.example.test"); });
  EXPECT_EQ(version, "0.5.5");
  // The folder is logged in its cleaned form: "/qa/data/../data2/" becomes "/qa/data2", without
  // the trailing slash.
  EXPECT_NE(lines.find("qa: режим стенда включён (data=/qa/data2, instances=, api=https://api.example.test)\n"),
            std::string::npos)
      << lines;

  lines.clear();
  // A word that is not one of the accepted values leaves QA mode off, so the fake version is
  // ignored and nothing is logged.
  env.Set("KESTROVA_QA", "nope");
  env.Set("KESTROVA_QA_FAKE_VERSION", "9.9.9");
  applyQAEnvironment(version, [] { return std::string("unused"); });
  EXPECT_EQ(version, "0.5.5");
  EXPECT_EQ(lines, "");
  log::SetCaptureSink(nullptr, nullptr);
}

TEST(QAEnvironment, AFakeVersionReplacesTheBuildsOnceAndLeavesTheEnvironment) {
  std::string lines;
  log::SetCaptureSink([](std::string_view l, void* out) { static_cast<std::string*>(out)->append(l); }, &lines);
  EnvGuard env;
  env.Set("KESTROVA_QA", "TRUE");
  env.Set("KESTROVA_QA_FAKE_VERSION", "  0.0.1 ");
  env.Unset("KESTROVA_DATA_DIR");
  env.Unset("KESTROVA_INSTANCES_DIR");
  std::string version = "0.5.5";
  applyQAEnvironment(version, [] { return std::string("http://127.0.0.1:9"); });
  EXPECT_EQ(version, "0.0.1");
  EXPECT_EQ(std::getenv("KESTROVA_QA_FAKE_VERSION"), nullptr) << "children do not inherit it";
  const auto first = lines.find("qa: версия лаунчера подменена на 0.0.1 (была 0.5.5) для теста обновления\n");
  const auto second = lines.find("qa: режим стенда включён (data=, instances=, api=http://127.0.0.1:9)\n");
  ASSERT_NE(first, std::string::npos) << lines;
  ASSERT_NE(second, std::string::npos) << lines;
  // The replacement is logged before the line that announces the mode.
  EXPECT_LT(first, second);

  // A blank one changes nothing and stays.
  lines.clear();
  // Set anew because the first call removed the variable. The version keeps the 0.0.1 from that
  // call, since a blank value does not bring the old one back.
  env.Set("KESTROVA_QA_FAKE_VERSION", "   ");
  applyQAEnvironment(version, [] { return std::string("x"); });
  EXPECT_EQ(version, "0.0.1");
  EXPECT_NE(std::getenv("KESTROVA_QA_FAKE_VERSION"), nullptr);
  // Only the word for the replacement is searched for, as the mode line may still be logged.
  EXPECT_EQ(lines.find("подменена"), std::string::npos);
  log::SetCaptureSink(nullptr, nullptr);
}

}  // namespace
}  // namespace kx::app::qaharness
