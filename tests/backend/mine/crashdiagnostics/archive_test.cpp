/*
 * Checks the diagnostic archive made after a game run: which entries it holds, in what order, and
 * what their texts say when a source is missing. finishedRun takes a Service through a clean run,
 * CreateDiagnosticArchive writes the zip, and readZip opens it for comparison. The search for the
 * launcher log depends on where the executable lies, so that test runs a link of this binary in a
 * folder of its own. The last test covers how a Java version is asked for when the program hangs
 * or answers oddly.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "backend/mine/crashdiagnostics/service.h"
#include "backend/mine/crashdiagnostics/system.h"
#include "core/paths.h"
#include "platform/proc/process.h"
#include "support/tempdir.h"
#include "zip_reader.h"

namespace kx::mine::crashdiagnostics {
namespace {

using crashtest::readZip;
using kx::testing::TempDir;

// Goes through the calls in the order of a real run: start capture, take output, report the exit.
// The archive is left to the caller. An empty root stands for a run without an instance folder.
std::shared_ptr<Service> finishedRun(const TempDir& tmp, const std::string& root) {
  SessionInfo info;
  info.GameDir = tmp / "game";
  info.InstanceRoot = root;
  // A path that does not exist keeps the test independent of any installed Java and gives the "not
  // found" line in the system info.
  info.JavaPath = "/no/java";
  auto svc = Service::NewService(Context::Background(), info);
  EXPECT_TRUE(svc->StartCapture());
  svc->AppendStdout("[Server thread/INFO]: Stopping!");
  (void)svc->OnProcessExit(Context::Background(), 0, false);
  return svc;
}

TEST(DiagnosticArchive, EntriesNotesAndFormat) {
  TempDir tmp;
  // latest.log is deliberately not written, so the archive has to carry a note in its place. The
  // token here must not survive into the archive.
  tmp.Write("game/logs/debug.log", "debug --accessToken abc\n");
  tmp.Write("pack/meta.vekta", "{}");
  tmp.Write("pack/mods/b.jar", "12345");
  // Written after b.jar but expected before it, since the list is sorted by name; the folder "sub"
  // must not appear in it.
  tmp.Write("pack/mods/a.jar", "1");
  std::filesystem::create_directories(tmp / "pack/mods/sub");
  auto svc = finishedRun(tmp, tmp / "pack");
  auto path = svc->CreateDiagnosticArchive();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(std::filesystem::path(*path).parent_path(), tmp / "game/logs");
  EXPECT_TRUE(std::filesystem::path(*path).filename().string().starts_with("diagnostic-report-"));

  auto entries = readZip(*path);
  std::vector<std::string> names;
  std::map<std::string, std::string> text;
  for (const auto& e : entries) {
    names.push_back(e["name"]);
    text[e["name"]] = e["text"];
    EXPECT_TRUE(e["deflate"].get<bool>()) << e["name"];
    // The zip date field counts years from 1980 and is left at zero, so month and day read as 0
    // too.
    EXPECT_EQ(e["date"], nlohmann::json::parse("[1980, 0, 0, 0, 0, 0]")) << e["name"];
  }
  // A clean end: no crash view and no note for it.
  EXPECT_EQ(names, (std::vector<std::string>{"kestrova-minecraft-console.log", "minecraft/latest.log.missing.txt",
                                             "minecraft/debug.log", "mods-list.txt", "system-info.txt",
                                             "instance/meta.vekta"}));
  const auto latest = tmp / "game/logs/latest.log";
  EXPECT_EQ(text["minecraft/latest.log.missing.txt"],
            "failed to add \"" + latest + "\": stat " + latest + ": No such file or directory");
  EXPECT_EQ(text["minecraft/debug.log"], "debug --accessToken [REDACTED]\n");
  EXPECT_EQ(text["mods-list.txt"], "- a.jar (1 bytes)\n- b.jar (5 bytes)");
  EXPECT_TRUE(text["system-info.txt"].starts_with("OS: linux/amd64\nCPU cores: ")) << text["system-info.txt"];
  EXPECT_TRUE(
      text["system-info.txt"].ends_with("RAM: 0 MB\nGPU: not found\nJava: /no/java (not found)\nLauncher: not found\n"))
      << text["system-info.txt"];
  EXPECT_TRUE(text["kestrova-minecraft-console.log"].starts_with("Started: "));

  // A second implementation reads the archive and verifies the checksum of each entry.
  auto tested = kx::testing::ShellOutput("unzip -t '" + *path + "'");
  EXPECT_NE(tested.find("No errors detected"), std::string::npos) << tested;
}

TEST(DiagnosticArchive, ModsListTexts) {
  TempDir tmp;
  // Three situations keep three texts: no root given, a root without a mods folder, and a mods
  // folder that holds no files.
  EXPECT_EQ(formatModsList(" "), "not found");
  EXPECT_EQ(formatModsList(tmp.path()), "mods folder: not found");
  std::filesystem::create_directories(tmp / "mods/only-a-folder");
  EXPECT_EQ(formatModsList(tmp.path()), "mods folder: empty");
  EXPECT_TRUE(findInstanceMetadata("").empty());
  tmp.Write("instance.json", "{}");
  // A folder with the metadata's name does not count as metadata, so only instance.json is found.
  std::filesystem::create_directories(tmp / "meta.vekta");
  EXPECT_EQ(findInstanceMetadata(tmp.path()),
            (std::map<std::string, std::string>{{"instance.json", tmp / "instance.json"}}));
}

// Run by the test below from a link of this binary in a folder of its own,
// so that no other test sees the log put beside it.
TEST(LauncherLogPeer, DISABLED_ArchiveFromALinkedBinary) {
  TempDir tmp;
  const auto beside = JoinPath({DirName(ExecutablePath()), "launcher-debug.log"});
  EXPECT_EQ(findLauncherLogPath(), beside);
  auto svc = finishedRun(tmp, "");
  auto path = svc->CreateDiagnosticArchive();
  ASSERT_TRUE(path);
  bool seen = false;
  for (const auto& e : readZip(*path))
    if (e["name"] == "launcher/launcher-debug.log") {
      seen = true;
      EXPECT_EQ(e["text"], "launcher line\n");
    }
  EXPECT_TRUE(seen);
}

TEST(DiagnosticArchive, LauncherLogBesideTheExecutableWhenTheWorkingDirectorysIsEmpty) {
  // The link must sit on the binary's own file system.
  const auto dir = JoinPath({DirName(ExecutablePath()), "crash-launcher-log-" + std::to_string(::getpid())});
  std::filesystem::create_directories(dir + "/cwd");
  struct Cleanup {
    std::string dir;
    // Runs on every way out, including the early return of a failed ASSERT, so nothing stays
    // beside the test binary.
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{dir};
  const auto exe = dir + "/test_crashdiagnostics";
  std::error_code ec;
  // A hard link is a full name of the binary in the new folder, whereas a symbolic link could be
  // resolved back to the old one. Where linking is refused, a copy serves the same purpose.
  std::filesystem::create_hard_link(ExecutablePath(), exe, ec);
  if (ec) std::filesystem::copy_file(ExecutablePath(), exe);
  { std::ofstream(dir + "/cwd/launcher-debug.log"); }
  std::ofstream(dir + "/launcher-debug.log") << "launcher line\n";
  proc::Command cmd;
  cmd.path = exe;
  cmd.args = {"--gtest_filter=LauncherLogPeer.DISABLED_ArchiveFromALinkedBinary", "--gtest_also_run_disabled_tests"};
  // The working directory holds an empty log, which the child has to pass over in favour of the
  // one beside its executable.
  cmd.dir = dir + "/cwd";
  cmd.stdoutMode = proc::Output::Capture;
  cmd.stderrMode = proc::Output::Capture;
  auto r = proc::Run(Context::Background(), cmd);
  ASSERT_TRUE(r) << r.error().message()
                 << (As<proc::ExitError>(r.error()) ? As<proc::ExitError>(r.error())->stdoutData : "");
  EXPECT_NE(r->stdoutData.find("[  PASSED  ] 1 test"), std::string::npos) << r->stdoutData;
}

TEST(DetectJavaVersion, AHungJavaIsBoundedByTheTimeoutAndTheContext) {
  TempDir tmp;
  // With exec the sleep replaces the shell, so stopping the started process stops the sleep as
  // well.
  auto java = tmp.Write("java", "#!/bin/sh\nexec sleep 600\n");
  std::filesystem::permissions(java, std::filesystem::perms::owner_all);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(detectJavaVersion(Context::Background(), java, std::chrono::milliseconds(200)), "unknown");
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the call, so the result must come from the context and not from the default
  // timeout.
  cancel();
  EXPECT_EQ(detectJavaVersion(ctx, java), "unknown");
  // Generous for a slow machine, yet far below the 600 seconds either call would take if it waited
  // for the script.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  // Covers several oddities at once: the text comes on standard error, a blank line precedes it,
  // the exit status is 3, and a token follows the version. The first line with text is still used,
  // with the token redacted.
  auto banner = tmp.Write("banner", "#!/bin/sh\necho >&2\necho 'openjdk version \"21\" --accessToken x' >&2\nexit 3\n");
  std::filesystem::permissions(banner, std::filesystem::perms::owner_all);
  EXPECT_EQ(detectJavaVersion(Context::Background(), banner), "openjdk version \"21\" --accessToken [REDACTED]");
  EXPECT_EQ(detectJavaVersion(Context::Background(), " "), "unknown");
}

}  // namespace
}  // namespace kx::mine::crashdiagnostics
