#pragma once
// Jars made by the JDK's own tools, for the jar manager and agent tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/files.h"
#include "platform/proc/process.h"
#include "support/built_once.h"
#include "support/tempdir.h"

namespace kx::velkapi::authlib::testing {

// Runs a JDK tool (or any program); the test fails on a non-zero exit.
inline std::string runTool(const std::string& tool, std::vector<std::string> args, const std::string& dir = "") {
  proc::Command cmd;
  cmd.path = tool;
  cmd.args = std::move(args);
  cmd.dir = dir;
  cmd.stdoutMode = proc::Output::Capture;
  cmd.stderrMode = proc::Output::Capture;
  auto r = proc::Run(Context::Background(), cmd);
  if (!r) return "!" + r.error().message();
  return r->stdoutData + r->stderrData;
}

// A jar with the given Implementation-Version (none when absent) and one
// payload file of the given text, made by `jar` once per build folder;
// returns its bytes.
inline std::string makeJar(const std::string& name, const std::optional<std::string>& version,
                           const std::string& payload = "x") {
  const std::string key =
      std::string("authlib-jar") + '\0' + name + '\0' + (version ? "v" + *version : "none") + '\0' + payload;
  const std::string dir = kx::testing::BuiltOnce(key, [&](const std::string& work) {
    std::filesystem::create_directories(work + "/content");
    ASSERT_TRUE(kx::WriteFile(work + "/content/payload.txt", payload));
    std::string manifest = "Manifest-Version: 1.0\n";
    if (version) manifest += "Implementation-Version: " + *version + "\n";
    ASSERT_TRUE(kx::WriteFile(work + "/MANIFEST.MF", manifest));
    const std::string jar = work + "/" + name + ".jar";
    const std::string out = runTool("jar", {"cfm", jar, work + "/MANIFEST.MF", "-C", work + "/content", "."});
    EXPECT_TRUE(std::filesystem::exists(jar)) << "jar: " << out;
  });
  return kx::testing::Slurp(dir + "/" + name + ".jar");
}

}  // namespace kx::velkapi::authlib::testing
