#pragma once
// Jars made by the JDK's own tools, for the jar manager and agent tests.
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "platform/proc/process.h"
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
// payload file of the given text, made by `jar`; returns its bytes.
inline std::string makeJar(const kx::testing::TempDir& tmp, const std::string& name,
                           const std::optional<std::string>& version, const std::string& payload = "x") {
  std::string work = tmp / ("jar-" + name);
  tmp.Write("jar-" + name + "/content/payload.txt", payload);
  std::string manifest = "Manifest-Version: 1.0\n";
  if (version) manifest += "Implementation-Version: " + *version + "\n";
  tmp.Write("jar-" + name + "/MANIFEST.MF", manifest);
  std::string out = work + "/" + name + ".jar";
  runTool("jar", {"cfm", out, work + "/MANIFEST.MF", "-C", work + "/content", "."});
  return kx::testing::Slurp(out);
}

}  // namespace kx::velkapi::authlib::testing
