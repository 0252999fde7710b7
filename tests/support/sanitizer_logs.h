#pragma once
// Sanitizer reports of the child processes a test starts. In a sanitizer
// build a child's report goes to its stderr, where nobody reads it, and a
// child killed while it exits takes its report with it: with log_path set,
// each child writes its reports to "<dir>/<tool>.<pid>" as it finds them,
// and a test that waits for its children's exit can fail on any of them.
// Outside a sanitizer build the options are read by nobody and no file is
// ever made.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/files.h"
#include "support/env.h"

namespace kx::testing {

class ChildSanitizerLogs {
 public:
  // Sets the children's options in env. Before any thread starts: the
  // environment is not safe to change while another thread reads it.
  void Arm(EnvGuard& env, const std::string& dir) {
    for (const auto& entry : Entries(dir)) {
      const auto eq = entry.find('=');
      env.Set(entry.substr(0, eq), entry.substr(eq + 1));
    }
  }
  // The same options as "KEY=value" entries for the environment of the
  // children alone: this process's own reports stay on its stderr.
  std::vector<std::string> Entries(const std::string& dir) {
    dir_ = dir;
    std::filesystem::create_directories(dir_);
    std::vector<std::string> out;
    for (const auto& [name, tool] : {std::pair{"ASAN_OPTIONS", "asan"}, std::pair{"UBSAN_OPTIONS", "ubsan"}}) {
      const char* had = std::getenv(name);
      std::string value = had && *had ? std::string(had) + ":" : "";
      out.push_back(std::string(name) + "=" + value + "log_path=" + dir_ + "/" + tool);
    }
    return out;
  }
  const std::string& dir() const { return dir_; }
  // Every report written so far, each after its file's name; empty when
  // there is none. A leak check that found nothing still writes the
  // suppressions it used: such a file is no report.
  std::string Reports() const {
    std::string out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) {
      auto text = kx::ReadFile(e.path().string());
      if (text && text->find("ERROR: ") == std::string::npos && text->find("runtime error") == std::string::npos)
        continue;
      out += e.path().filename().string() + ":\n" + (text ? *text : text.error().message()) + "\n";
    }
    return out;
  }

 private:
  std::string dir_;
};

}  // namespace kx::testing
