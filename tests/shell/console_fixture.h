#pragma once
// Runs the built executable in console mode with piped standard input,
// under a private home folder and inside a network namespace of its own,
// so nothing it does reaches the real home or the network.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "core/context.h"
#include "platform/proc/process.h"
#include "support/netns.h"
#include "support/tempdir.h"

namespace kx::launcher::testing {

using namespace std::chrono_literals;

struct ConsoleRun {
  proc::ExitStatus status;
  std::string out;  // standard output: prompts and printed results
  std::string err;  // the line logger

  // The logged lines without their date and time.
  std::vector<std::string> Logged() const {
    static const std::regex prefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} )");
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < err.size()) {
      size_t nl = err.find('\n', start);
      std::string line = err.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      lines.push_back(std::regex_replace(line, prefix, ""));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return lines;
  }
  bool LoggedLine(const std::string& line) const {
    for (const auto& l : Logged()) {
      if (l == line) return true;
    }
    return false;
  }
  // Logged lines that start with prefix.
  std::vector<std::string> LoggedStarting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : Logged()) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }
};

class ConsoleBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kx::testing::NetNamespace::Available())
        << "console runs need root to make a private network namespace";
    auto ns = kx::testing::NetNamespace::Create(NamespaceOptions());
    ASSERT_TRUE(ns) << ns.error().message();
    ns_ = std::move(*ns);
  }

  virtual kx::testing::NetNamespaceOptions NamespaceOptions() { return {}; }

  ConsoleRun Run(std::vector<std::string> args, std::string input, Duration limit = 60s) {
    proc::Command cmd;
    cmd.path = kx::testing::BinaryDir() + "/" + binary;
    cmd.args = std::move(args);
    cmd.dir = home.path();
    cmd.replaceEnv = true;
    cmd.env = {"HOME=" + home.path(), "TMPDIR=" + home.path(), "PATH=/usr/local/bin:/usr/bin:/bin",
               "LANG=C.UTF-8"};
    cmd.env.insert(cmd.env.end(), extraEnv.begin(), extraEnv.end());
    cmd.stdinMode = proc::Input::Bytes;
    cmd.stdinData = std::move(input);
    cmd.stdoutMode = proc::Output::Capture;
    cmd.stderrMode = proc::Output::Capture;
    ScopedContext ctx(Context::Background(), limit);
    ConsoleRun r;
    auto res = proc::Run(ctx, ns_->Wrap(std::move(cmd)));
    if (res) {
      r.status = res->status;
      r.out = res->stdoutData;
      r.err = res->stderrData;
    } else if (auto* e = As<proc::ExitError>(res.error())) {
      r.status = e->status;
      r.out = e->stdoutData;
      r.err = e->stderrData;
    } else {
      ADD_FAILURE() << "run failed: " << res.error().message();
    }
    return r;
  }

  std::string SettingsPath() const { return home.path() + "/.local/share/kestrova-launcher/launcher.json"; }
  std::string GameRoot() const { return home.path() + "/.kestrova"; }

  kx::testing::TempDir home;
  std::vector<std::string> extraEnv;
  // The executable in the build folder that Run starts.
  std::string binary = "kestrova";
  std::unique_ptr<kx::testing::NetNamespace> ns_;
};

}  // namespace kx::launcher::testing
