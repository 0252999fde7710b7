#pragma once
// Tools the crash tests run: a program's output, and an archive as
// python's zipfile reads it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "platform/proc/process.h"

namespace kx::mine::crashtest {

// Standard output, or "!" and the error with both streams.
inline std::string run(const std::string& tool, std::vector<std::string> args, const std::string& dir = "") {
  proc::Command cmd;
  cmd.path = tool;
  cmd.args = std::move(args);
  cmd.dir = dir;
  cmd.stdoutMode = proc::Output::Capture;
  cmd.stderrMode = proc::Output::Capture;
  auto r = proc::Run(Context::Background(), cmd);
  if (!r) {
    auto* ee = As<proc::ExitError>(r.error());
    return "!" + r.error().message() + (ee ? ee->stdoutData + ee->stderrData : "");
  }
  return r->stdoutData;
}

// Every entry in order: name, whether Deflate, the DOS date and time, text.
inline nlohmann::json readZip(const std::string& path) {
  const std::string script =
      "import json, sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "print(json.dumps([{'name': i.filename, 'deflate': i.compress_type == zipfile.ZIP_DEFLATED,\n"
      "  'date': list(i.date_time), 'text': z.read(i).decode('latin-1')} for i in z.infolist()]))\n";
  auto out = run("python3", {"-c", script, path});
  EXPECT_FALSE(out.starts_with("!")) << out;
  return nlohmann::json::parse(out, nullptr, false);
}

}  // namespace kx::mine::crashtest
