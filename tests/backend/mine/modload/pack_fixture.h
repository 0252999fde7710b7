#pragma once
// Helpers for the pack store's tests: running real tools (jar, sha256sum,
// python3) and building pack folders on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "backend/addons/squeeze/squeeze.h"
#include "backend/model/modpack.h"
#include "core/log.h"
#include "core/context.h"
#include "platform/proc/process.h"
#include "support/tempdir.h"

namespace kx::mine::modload::testing {

namespace fs = std::filesystem;
using kx::testing::Slurp;
using kx::testing::TempDir;

// Runs a tool and returns its standard output; a failure fails the test.
inline std::string RunTool(const std::string& program, std::vector<std::string> args, const std::string& dir = "",
                           const std::string& input = "") {
  proc::Command cmd;
  cmd.path = program;
  cmd.args = std::move(args);
  cmd.dir = dir;
  cmd.stdoutMode = proc::Output::Capture;
  cmd.stderrMode = proc::Output::Capture;
  if (!input.empty()) {
    cmd.stdinMode = proc::Input::Bytes;
    cmd.stdinData = input;
  }
  auto r = proc::Run(Context::Background(), cmd);
  if (!r) {
    ADD_FAILURE() << program << ": " << r.error().message();
    return "";
  }
  return r->stdoutData;
}

// A jar built by the JDK's own tool from the given entries (name, bytes).
// With a "META-INF/MANIFEST.MF" entry that manifest is used.
inline std::string BuildJar(const TempDir& tmp, const std::string& jarRel,
                            const std::vector<std::pair<std::string, std::string>>& entries) {
  const std::string stage = tmp / ("stage-" + fs::path(jarRel).filename().string());
  fs::remove_all(stage);
  fs::create_directories(stage);
  std::string manifest;
  std::vector<std::string> names;
  for (const auto& [name, bytes] : entries) {
    if (name == "META-INF/MANIFEST.MF") {
      manifest = stage + ".MF";
      tmp.Write(fs::path(manifest).lexically_relative(tmp.path()).string(), bytes);
      continue;
    }
    tmp.Write(fs::path(stage + "/" + name).lexically_relative(tmp.path()).string(), bytes);
    names.push_back(name);
  }
  const std::string jarPath = tmp / jarRel;
  fs::create_directories(fs::path(jarPath).parent_path());
  std::vector<std::string> args;
  if (manifest.empty()) {
    args = {"--create", "--file", jarPath};
  } else {
    args = {"--create", "--file", jarPath, "--manifest", manifest};
  }
  args.insert(args.end(), names.begin(), names.end());
  RunTool("jar", args, stage);
  return jarPath;
}

inline model::Modpack Record(std::string name, std::string id) {
  model::Modpack m;
  m.Name = std::move(name);
  m.PackID = std::move(id);
  m.PackVersion = "v1.0.0";
  m.ManifestVersion = 1;
  return m;
}

inline model::Modpack DecodeFile(const std::string& path) {
  model::Modpack m;
  auto st = squeeze::DecodeInto(path, m, squeeze::SystemOptions());
  EXPECT_TRUE(st) << path << ": " << (st ? "" : st.error().message());
  return m;
}

inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs body in a forked child (for what must not touch this process: a
// lower user id, a private mount namespace) and returns the text it
// answered.
inline std::string InChild(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe";
    return "";
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = body();
    std::string_view rest = out;
    while (!rest.empty()) {
      ssize_t n = ::write(fds[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return out;
}

// InChild for a test whose process runs threads of its own (a fixture's
// HTTP server): a fork would copy the locks they hold, the allocator's
// among them. The child is this test binary started afresh on the current
// test; it runs the test up to the same call, in folders of its own, and
// answers there. What the body needs must be made before the call.
inline std::string InFreshChild(const std::function<std::string()>& body) {
  static constexpr const char* kOut = "KX_IN_CHILD_OUT";
  static constexpr const char* kIndex = "KX_IN_CHILD_INDEX";
  // Calls are counted within the test, as the child counts them.
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(test->test_suite_name()) + "." + test->name();
  static std::string counted;
  static int calls = 0;
  if (counted != name) {
    counted = name;
    calls = 0;
  }
  const int index = calls++;
  if (const char* out = std::getenv(kOut)) {
    const char* want = std::getenv(kIndex);
    if (!want || std::to_string(index) != want) return "";
    // Opened first: the body may give up the rights to open it.
    std::FILE* f = std::fopen(out, "we");
    const std::string answer = body();
    if (f) {
      std::fwrite(answer.data(), 1, answer.size(), f);
      std::fclose(f);
    }
    std::fflush(nullptr);
    ::_exit(f ? 0 : 3);
  }
  kx::testing::TempDir dir;
  const std::string outPath = dir / "answer";
  kx::proc::Command cmd;
  cmd.path = std::filesystem::read_symlink("/proc/self/exe");
  cmd.args = {"--gtest_filter=" + name, "--gtest_also_run_disabled_tests"};
  cmd.env = {std::string(kOut) + "=" + outPath, std::string(kIndex) + "=" + std::to_string(index)};
  cmd.stdoutMode = kx::proc::Output::Capture;
  cmd.stderrMode = kx::proc::Output::Capture;
  auto child = kx::proc::Start(cmd);
  if (!child) {
    ADD_FAILURE() << "start the child: " << child.error().message();
    return "";
  }
  auto status = (*child)->Wait();
  EXPECT_TRUE(status.Success()) << (*child)->CapturedStdout() << (*child)->CapturedStderr();
  std::string answer;
  if (std::FILE* f = std::fopen(outPath.c_str(), "re")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) answer.append(buf, n);
    std::fclose(f);
  }
  return answer;
}

// Drops this (child) process to the unprivileged "nobody" user, so file
// permissions apply to it.
inline bool BecomeNobody() { return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0; }

// Collects the logger's lines (without their date and time) for one test.
class LogCapture {
 public:
  LogCapture() { log::SetCaptureSink(&LogCapture::take, this); }
  ~LogCapture() { log::SetCaptureSink(nullptr, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> lines;

 private:
  static void take(std::string_view line, void* self) {
    constexpr size_t kPrefix = std::string_view("2006/01/02 15:04:05.000000 ").size();
    std::string l(line.substr(std::min(kPrefix, line.size())));
    if (!l.empty() && l.back() == '\n') l.pop_back();
    static_cast<LogCapture*>(self)->lines.push_back(std::move(l));
  }
};

}  // namespace kx::mine::modload::testing
