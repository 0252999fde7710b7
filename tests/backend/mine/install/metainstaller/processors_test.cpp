// Installer processors on this machine's JVM: jars compiled and packed by
// the test, an installer jar with its install profile and data files.
#include "backend/mine/install/metainstaller/processors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "backend/mine/install/metainstaller/meta_fixture.h"
#include "backend/mine/install/metainstaller/plan.h"
#include "support/env.h"
#include "support/fake_clock.h"

namespace kx::mine::install::metainstaller {
namespace {

using namespace std::chrono_literals;
using kx::testing::Slurp;
using kx::testing::TempDir;
using testing::LogCapture;

// The processor: writes what it was given into its --output, or fails the
// way --mode asks. Its package makes the Main-Class line longer than a
// manifest line, so the jar tool wraps it onto a continuation line.
constexpr const char* kProcessorClass =
    "org.example.installertools.processors.averyveryverylongpackagenamefortesting.ProcessorMain";
// Arguments are read in pairs, and an option may repeat. The log line is appended before the mode
// is looked at, so failing runs are counted too. The output is written in a fixed order whatever
// the order of the arguments: the --in files, then each --text with a newline, then the helper's
// tag. The helper is looked up by name at run time, so this source compiles without it.
constexpr const char* kProcessorSource = R"(
package org.example.installertools.processors.averyveryverylongpackagenamefortesting;

import java.io.*;
import java.nio.charset.StandardCharsets;
import java.nio.file.*;
import java.util.*;

public class ProcessorMain {
  public static void main(String[] args) throws Exception {
    Map<String, List<String>> opts = new LinkedHashMap<>();
    for (int i = 0; i + 1 < args.length; i += 2) opts.computeIfAbsent(args[i], k -> new ArrayList<>()).add(args[i + 1]);
    String log = first(opts, "--log");
    if (log != null) {
      String line = String.join(" ", args) + " cwd=" + System.getProperty("user.dir") + "\n";
      Files.write(Paths.get(log), line.getBytes(StandardCharsets.UTF_8), StandardOpenOption.CREATE, StandardOpenOption.APPEND);
    }
    String mode = first(opts, "--mode");
    if ("timeout".equals(mode)) throw new java.net.SocketTimeoutException("Read timed out");
    if ("fail".equals(mode)) {
      System.out.println("processor: bad input");
      System.err.println("broken patch");
      System.exit(3);
    }
    ByteArrayOutputStream buf = new ByteArrayOutputStream();
    for (String in : opts.getOrDefault("--in", List.of())) buf.write(Files.readAllBytes(Paths.get(in)));
    for (String t : opts.getOrDefault("--text", List.of())) buf.write((t + "\n").getBytes(StandardCharsets.UTF_8));
    if (opts.containsKey("--helper")) {
      Object tag = Class.forName("org.example.helper.Helper").getMethod("tag").invoke(null);
      buf.write(((String) tag).getBytes(StandardCharsets.UTF_8));
    }
    Path out = Paths.get(first(opts, "--output"));
    Files.createDirectories(out.getParent());
    Files.write(out, buf.toByteArray());
  }

  static String first(Map<String, List<String>> m, String k) {
    List<String> v = m.get(k);
    return v == null ? null : v.get(0);
  }
}
)";

// The tag can only reach the output if the helper jar is on the class path of the started JVM,
// which makes it a check of the profile's classpath list.
constexpr const char* kHelperSource = R"(
package org.example.helper;
public class Helper {
  public static String tag() { return "helper on the class path"; }
}
)";

// Compiled once for the build folder.
struct Jars {
  std::string processor, helper, noMain;
};

// A function-local static is initialised on the first call and kept for the rest of the process,
// so later tests reuse the jars.
const Jars& jars() {
  static const Jars j{testing::BuildJavaJar("proc", kProcessorClass, kProcessorSource),
                      testing::BuildJavaJar("helper", "org.example.helper.Helper", kHelperSource),
                      // A jar whose manifest names no Main-Class.
                      testing::BuildJavaJar("nomain", "org.example.helper.Helper", kHelperSource, false)};
  return j;
}

// Each test gets its own game folder with a placed Java, the processor jars at their repository
// paths and a game jar. The installer jar itself is not written here, because its profile differs
// from test to test; just its folder is created.
class ProcessorsTest : public testing::MetaFixture {
 protected:
  void SetUp() override {
    MetaFixture::SetUp();
    jars();  // built before TMPDIR moves into the test's folder
    // The temporary folders of the run go below the test's own folder. Leftovers can then be
    // counted without meeting folders of other programs or tests.
    env.Set("TMPDIR", tmpRoot);
    std::filesystem::create_directories(tmpRoot);
    std::filesystem::create_directories(libs);
    java = testing::PlaceJava(root(), 17);
    place("org.example:proc:1.0", jars().processor);
    place("org.example:helper:1.0", jars().helper);
    // Each input has a short recognisable text, so the concatenated output shows which files were
    // read and in what order.
    mainJar = tmp.Write("games/versions/1.20.1/1.20.1.jar", "GAMEJAR;");
    // The runner finds the installer through this coordinate. The path on the next line must match
    // what mavenPath makes of it, or the tests would write the jar where nobody looks.
    profile.MavenFiles = {{.Name = "net.minecraftforge:forge:1.20.1-47.3.0:installer", .URL = "https://r/"}};
    installer = libs + "/net/minecraftforge/forge/1.20.1-47.3.0/forge-1.20.1-47.3.0-installer.jar";
    std::filesystem::create_directories(std::filesystem::path(installer).parent_path());
  }

  // Copies a jar to the place its coordinate stands for. The coordinate has to be valid, as the
  // result is dereferenced unchecked, and an existing copy is replaced.
  void place(const std::string& coord, const std::string& jar) {
    std::string dst = libs + "/" + *mavenPath(coord);
    std::filesystem::create_directories(std::filesystem::path(dst).parent_path());
    std::filesystem::copy_file(jar, dst, std::filesystem::copy_options::overwrite_existing);
  }

  // An installer jar holding the profile and its data files.
  void writeInstaller(const std::string& profileJSON, std::vector<std::pair<std::string, std::string>> extra = {}) {
    // The name with a trailing slash is a folder entry, which unpacking has to treat differently
    // from a file. There is no data/server.lzma, although a profile may name one for the server
    // side.
    std::vector<std::pair<std::string, std::string>> entries = {{"install_profile.json", profileJSON},
                                                                {"data/client.lzma", "PATCH;"},
                                                                {"data/nested/", ""},
                                                                {"data/nested/notes.txt", "notes"}};
    entries.insert(entries.end(), extra.begin(), extra.end());
    testing::WriteZip(tmp, installer, entries);
  }

  // The shared call with a context that is never cancelled. Tests that need another context or
  // another main jar call the function directly.
  Status run(const Options& o) {
    return runInstallProfileProcessors(Context(), java, root(), libs, profile, "1.20.1", mainJar, o);
  }

  // The processor appends one line for each start, so the number of newlines is the number of
  // runs. A log that does not exist yet counts as 0, which the polling loops below depend on.
  int runs(const std::string& logName = "proc.log") const {
    std::string s = Slurp(R(logName));
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
  }

  // Counts the folders into which an installer was unpacked. It should be 0 after success and
  // after failure alike.
  int leftoverTempFolders() const {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmpRoot))
      if (e.path().filename().string().starts_with("kestrova-installer-profile-")) ++n;
    return n;
  }

  kx::testing::EnvGuard env;
  // These initialisers use tmp from the base class, which is constructed before any member of this
  // class.
  const std::string tmpRoot = tmp / "systmp";
  const std::string libs = tmp / "games/libraries";
  std::string java, mainJar, installer;
  mergedProfile profile;
};

// Four processors cover the ways an entry can be handled: skipped for its side, run with every
// kind of argument, satisfied by an existing output, and named in brackets.
TEST_F(ProcessorsTest, ClientProcessorsRunWithResolvedArgumentsOnTheJVM) {
  place("org.example:already:1.0", jars().helper);  // an output that exists already
  // A data value takes one of three forms: a path inside the installer, a coordinate in brackets
  // that becomes a library path, or a literal in single quotes. PATCHED has no server value, which
  // is allowed. The side "Client" matches in spite of its capital, and the blank side next to it
  // does no harm.
  writeInstaller(R"({
    "data": {
      "BINPATCH": {"client": "/data/client.lzma", "server": "/data/server.lzma"},
      "MAPPINGS": {"client": "[de.oceanlabs.mcp:mcp_config:1.20.1:mappings@txt]", "server": "x"},
      "MCP_VERSION": {"client": "'20230612.114412'", "server": "'0'"},
      "PATCHED": {"client": "[net.minecraftforge:forge:1.20.1-47.3.0:client]"}
    },
    "processors": [
      {"sides": ["server"], "jar": "org.example:proc:1.0",
       "args": ["--log", "{ROOT}/server.log", "--output", "{ROOT}/server-out"]},
      {"sides": ["Client", " "], "jar": "org.example:proc:1.0", "classpath": ["org.example:helper:1.0"],
       "args": ["--log", "{ROOT}/proc.log", "--in", "{MINECRAFT_JAR}", "--in", "{BINPATCH}", "--in", "{MAPPINGS}",
                "--text", "{MCP_VERSION}|{SIDE}|{MINECRAFT_VERSION}", "--text", "{LIBRARY_DIR}", "--helper", "on",
                "--output", "{PATCHED}"]},
      {"jar": "org.example:proc:1.0", "args": ["--log", "{ROOT}/proc.log", "--output", "[org.example:already:1.0]"]},
      {"jar": "[org.example:proc:1.0]", "args": ["--log", "{ROOT}/proc.log", "--text", "last", "--output", "{ROOT}/last.txt"]}
    ]})");
  // A coordinate in brackets is just turned into a path and nothing is downloaded for it, so the
  // test has to put the mappings there itself.
  std::string mappings = libs + "/de/oceanlabs/mcp/mcp_config/1.20.1/mcp_config-1.20.1-mappings.txt";
  std::filesystem::create_directories(std::filesystem::path(mappings).parent_path());
  ASSERT_TRUE(WriteFile(mappings, "MAPPINGS;"));
  // Remembered so that the check below can tell an untouched output from one that was written
  // again.
  std::string alreadyBefore = Slurp(libs + "/" + *mavenPath("org.example:already:1.0"));

  LogCapture logs;
  auto st = run(TestOptions());
  ASSERT_TRUE(st) << st.error().message();

  std::string patched = Slurp(libs + "/net/minecraftforge/forge/1.20.1-47.3.0/forge-1.20.1-47.3.0-client.jar");
  // The main jar, the unpacked patch and the mappings come first, in the order of the --in
  // arguments. The version has lost its quotes and the side is always written as client. The
  // libraries folder follows on its own line, and the helper's text closes the output without a
  // newline.
  EXPECT_EQ(patched, "GAMEJAR;PATCH;MAPPINGS;20230612.114412|client|1.20.1\n" + libs + "\nhelper on the class path");
  EXPECT_EQ(Slurp(R("last.txt")), "last\n");
  EXPECT_EQ(Slurp(libs + "/" + *mavenPath("org.example:already:1.0")), alreadyBefore);
  EXPECT_FALSE(std::filesystem::exists(R("server.log")));
  EXPECT_FALSE(std::filesystem::exists(R("server-out")));
  // Two lines mean that the second and the fourth processor ran. The server processor and the one
  // whose output existed left nothing in this log.
  ASSERT_EQ(runs(), 2);
  // Processors run with the game folder as working directory, so relative paths in their arguments
  // are resolved from there.
  EXPECT_NE(Slurp(R("proc.log")).find("cwd=" + root() + "\n"), std::string::npos);
  // The log of the placed Java agrees, so no JVM was started for the processor whose output was
  // there.
  EXPECT_EQ(runs("java-17.log"), 2);
  EXPECT_EQ(leftoverTempFolders(), 0);

  // Found counts all four entries, including the server one. Start and done appear three times
  // because the processor with an existing output is announced as well before it is passed over;
  // just two of the three reach the JVM.
  EXPECT_EQ(logs.Count("metainstaller: installer processors found=4 installer=" + installer), 1) << logs.All();
  EXPECT_EQ(logs.Count("metainstaller: processor start jar=org.example:proc:1.0"), 2);
  EXPECT_EQ(logs.Count("metainstaller: processor start jar=[org.example:proc:1.0]"), 1);
  EXPECT_EQ(logs.Count("metainstaller: processor done jar="), 3);
}

TEST_F(ProcessorsTest, NetworkFailuresRunThreeTimesWithGrowingPauses) {
  // The second processor would succeed if it were reached. Its log file must not appear, which
  // shows that a failed processor ends the whole list.
  writeInstaller(R"({"processors": [
      {"jar": "org.example:proc:1.0", "args": ["--log", "{ROOT}/proc.log", "--mode", "timeout", "--output", "{ROOT}/o"]},
      {"jar": "org.example:proc:1.0", "args": ["--log", "{ROOT}/never.log", "--output", "{ROOT}/o2"]}]})");
  // The pauses follow this clock and pass only when the test advances it, so their exact length
  // can be checked without waiting for them. The JVM itself still runs in real time.
  kx::testing::FakeClock clock;
  Options o = TestOptions();
  o.clock = &clock;
  o.timings.processorRetryStep = 100ms;  // pauses of 100 ms and 200 ms of the fake clock
  LogCapture logs;
  // Filled by the worker thread and read after the join, so it needs no lock. The optional also
  // tells whether the call returned at all.
  std::optional<Status> result;
  std::thread t([&] { result = run(o); });
  // Polls in real time for at most 3000 times 10 ms, about 30 seconds, to leave room for a slow
  // JVM start.
  auto waitRuns = [&](int n) {
    for (int i = 0; i < 3000 && runs() < n; ++i) std::this_thread::sleep_for(10ms);
    return runs() >= n;
  };

  ASSERT_TRUE(waitRuns(1));
  // The log line is written before the processor exits, so a counted run does not mean that the
  // pause has begun. Advancing the clock before the sleeper is registered would not shorten its
  // pause, and the next run would never come.
  ASSERT_TRUE(clock.WaitForSleepers(1, 60s));
  // At 99 of 100 ms the pause must still hold. The real sleep gives a run that started too early
  // the time to show up in the log.
  clock.Advance(99ms);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(runs(), 1);
  // The last millisecond completes the first pause of one step, and the second run may start.
  clock.Advance(1ms);
  ASSERT_TRUE(waitRuns(2));
  ASSERT_TRUE(clock.WaitForSleepers(1, 60s));
  // The second pause is two steps, 200 ms, so 199 ms is again one short of it.
  clock.Advance(199ms);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(runs(), 2);
  clock.Advance(1ms);
  t.join();

  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  const std::string& msg = result->error().message();
  // An uncaught exception ends a JVM with status 1. The message names the processor and the status
  // first and then carries its output, where the text of the exception is found.
  EXPECT_TRUE(msg.starts_with("installer processor org.example:proc:1.0 failed: exit status 1: ")) << msg;
  EXPECT_NE(msg.find("java.net.SocketTimeoutException: Read timed out"), std::string::npos) << msg;
  // Three runs are the first attempt and two retries, which matches the 1/2 and 2/2 in the log.
  // The last failure is returned without another pause.
  EXPECT_EQ(runs(), 3);
  EXPECT_FALSE(std::filesystem::exists(R("never.log")));
  EXPECT_EQ(logs.Count("metainstaller: processor network error, retry 1/2: installer processor"), 1) << logs.All();
  EXPECT_EQ(logs.Count("metainstaller: processor network error, retry 2/2: "), 1);
  EXPECT_EQ(leftoverTempFolders(), 0);
}

// An exit with status 3 and no sign of a network problem must not be retried, since the same input
// would fail again.
TEST_F(ProcessorsTest, OtherFailuresStopAtOnceAndShowTheOutput) {
  writeInstaller(R"({"processors": [
      {"jar": "org.example:proc:1.0", "args": ["--log", "{ROOT}/proc.log", "--mode", "fail", "--output", "{ROOT}/o"]},
      {"jar": "org.example:proc:1.0", "args": ["--log", "{ROOT}/never.log", "--output", "{ROOT}/o2"]}]})");
  auto st = run(TestOptions());
  ASSERT_FALSE(st);
  const std::string& msg = st.error().message();
  // The message joins what the processor wrote to standard output and to standard error, and it
  // has lost the final newline, so it can be shown to a user as it is.
  EXPECT_TRUE(msg.starts_with("installer processor org.example:proc:1.0 failed: exit status 3: ")) << msg;
  EXPECT_NE(msg.find("processor: bad input"), std::string::npos) << msg;
  EXPECT_NE(msg.find("broken patch"), std::string::npos) << msg;
  EXPECT_FALSE(msg.ends_with("\n"));
  EXPECT_EQ(runs(), 1);
  EXPECT_FALSE(std::filesystem::exists(R("never.log")));
}

TEST_F(ProcessorsTest, CancellationDuringARetryPauseEndsTheRun) {
  writeInstaller(R"({"processors": [
      {"jar": "org.example:proc:1.0", "args": ["--log", "{ROOT}/proc.log", "--mode", "timeout", "--output", "{ROOT}/o"]}]})");
  Options o = TestOptions();
  // An hour is far longer than any test may take, so a prompt return can only come from the
  // cancellation and not from the pause running out.
  o.timings.processorRetryStep = 1h;
  auto [ctx, cancel] = WithCancel(Context());
  // The init-capture gives the lambda its own copy of cancel, because capturing a structured
  // binding directly is not accepted everywhere.
  std::thread t([&, cancel = cancel] {
    // The cancellation waits for the first logged run and then another 100 ms, so that the
    // processor can exit and the pause can begin.
    for (int i = 0; i < 3000 && runs() < 1; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto st = runInstallProfileProcessors(ctx, java, root(), libs, profile, "1.20.1", mainJar, o);
  t.join();
  ASSERT_FALSE(st);
  // The error is the cancellation itself and not the processor's network failure. One run shows
  // that no retry followed.
  EXPECT_TRUE(Is(st.error(), ErrCanceled())) << st.error().message();
  EXPECT_EQ(runs(), 1);
}

// These are defects of the installer or of the libraries folder, not of the processor's work, and
// each one has to fail the install with a message that names the cause.
TEST_F(ProcessorsTest, ProcessorJarProblemsFailTheInstall) {
  place("org.example:nomain:1.0", jars().noMain);
  struct Case {
    std::string name, processor, want;
  };
  // The jar path is resolved before the file is looked for, so a blank jar has its own message.
  // The data value begins with a slash, which marks a path inside the unpacked installer;
  // /../../etc/passwd would climb out of that folder and is refused when the argument is resolved.
  std::vector<Case> cases = {
      {"missing jar", R"({"jar": "org.example:gone:1.0", "args": []})",
       "installer processor jar is missing: " + libs + "/org/example/gone/1.0/gone-1.0.jar"},
      {"no main class", R"({"jar": "org.example:nomain:1.0", "args": []})",
       "installer processor has no Main-Class: " + libs + "/org/example/nomain/1.0/nomain-1.0.jar"},
      {"empty jar", R"({"jar": "  ", "args": []})", "empty processor artifact"},
      {"bad class path entry", R"({"jar": "org.example:proc:1.0", "classpath": ["only:two"], "args": ["--output", "{ROOT}/x"]})",
       "bad maven coord: only:two"},
      {"data value leaving the temporary folder",
       R"({"jar": "org.example:proc:1.0", "args": ["--in", "{EVIL}", "--output", "{ROOT}/x"]})", "safejoin: path escapes base"},
  };
  // Every profile defines EVIL but just the last processor uses it. The other cases still report
  // their own problem, so an unused data value does not fail the run.
  for (const auto& k : cases) {
    writeInstaller(R"({"data": {"EVIL": {"client": "/../../etc/passwd"}}, "processors": [)" + k.processor + "]}");
    auto st = run(TestOptions());
    ASSERT_FALSE(st) << k.name;
    EXPECT_NE(st.error().message().find(k.want), std::string::npos) << k.name << ": " << st.error().message();
  }
  EXPECT_EQ(leftoverTempFolders(), 0);
}

// All of these count as success with one log line, because an installer that has nothing to run,
// or cannot be read, does not stop the install at this point.
TEST_F(ProcessorsTest, InstallersWithoutProcessorsAreSkipped) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string line;
  };
  // A folder in place of the jar is treated like a missing file. A file that is no zip and a
  // profile that is no JSON share one message, while an installer with no profile at its top level
  // reads as one without processors; the copy under sub/ is not picked up.
  std::vector<Case> cases = {
      {"no installer among maven files", [&] { profile.MavenFiles = {{.Name = "a:b:1", .URL = "https://r/"}}; },
       "metainstaller: no installer jar in mavenFiles"},
      {"installer not downloaded", [&] { std::filesystem::remove(installer); },
       "metainstaller: installer jar not found, skip processors: " + installer},
      {"installer is a folder", [&] { std::filesystem::create_directories(installer); },
       "metainstaller: installer jar not found, skip processors: " + installer},
      {"not a zip", [&] { ASSERT_TRUE(WriteFile(installer, "garbage")); },
       "metainstaller: install_profile read failed, skip processors: "},
      {"undecodable profile", [&] { testing::WriteZip(tmp, installer, {{"install_profile.json", "{nope"}}); },
       "metainstaller: install_profile read failed, skip processors: invalid character"},
      {"no profile", [&] { testing::WriteZip(tmp, installer, {{"sub/install_profile.json", "{}"}}); },
       "metainstaller: install_profile has no processors"},
      {"no processors", [&] { testing::WriteZip(tmp, installer, {{"install_profile.json", R"({"processors":[]})"}}); },
       "metainstaller: install_profile has no processors"},
  };
  // Each case starts from the same state. One of them turns the installer path into a folder, so
  // remove_all is needed before the next one can write a file there, and the maven files are
  // restored after the case that replaced them.
  for (const auto& k : cases) {
    std::filesystem::remove_all(installer);
    profile.MavenFiles = {{.Name = "net.minecraftforge:forge:1.20.1-47.3.0:installer", .URL = "https://r/"}};
    k.prepare();
    LogCapture logs;
    ASSERT_TRUE(run(TestOptions())) << k.name;
    EXPECT_EQ(logs.Count(k.line), 1) << k.name << "\n" << logs.All();
  }
  EXPECT_EQ(leftoverTempFolders(), 0);
}

TEST_F(ProcessorsTest, ClientMappingsAreFetchedForTheProcessorThatWouldDownloadThem) {
  // Declared before the fake: its handler uses it until the fake is closed.
  std::atomic<int> calls{0};
  testing::FileHost mojang;
  std::string url = mojang.url("/mappings/client.txt");
  // The counter is raised before the comparison, so requests 1 and 2 get a 503 and the third gets
  // the file. The fetch therefore has to be tried at least three times to succeed.
  mojang.srv.Handle("GET", "/mappings/client.txt", [&calls](const auto&, auto& w) {
    if (++calls < 3) {
      w.WriteHeader(503);
      return;
    }
    w.Write("# client mappings");
  });
  // The address of the mappings is not in the installer. It is read from the downloads section of
  // the game version's JSON.
  ASSERT_TRUE(WriteFile(R("versions/1.20.1/1.20.1.json"),
                        R"({"downloads":{"client_mappings":{"url":")" + url + R"("}}})"));
  // The DOWNLOAD_MOJMAPS argument marks the processor whose work the launcher can do beforehand,
  // and its --output says where the file belongs.
  writeInstaller(R"({"processors": [
      {"jar": "org.example:proc:1.0", "args": ["--log", "{ROOT}/proc.log", "--task", "DOWNLOAD_MOJMAPS",
                                               "--output", "{ROOT}/mappings/client.txt"]}]})");
  LogCapture logs;
  ASSERT_TRUE(run(TestOptions()));
  // The processor would have written an empty file here, since it gets neither --in nor --text.
  // The served text can only come from the fetch.
  EXPECT_EQ(Slurp(R("mappings/client.txt")), "# client mappings");
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(runs(), 0);  // its output is there, so the processor is not started
  // The 17 bytes are the length of "# client mappings".
  EXPECT_EQ(logs.Count("metainstaller: mojmaps predownloaded by launcher (17 bytes): " + R("mappings/client.txt")), 1)
      << logs.All();

  // Present output: no fetch at all. Missing URL: the processor runs itself.
  ASSERT_TRUE(run(TestOptions()));
  EXPECT_EQ(calls, 3);
  // Without removing the file, the existing output would again keep both the fetch and the
  // processor from running.
  std::filesystem::remove(R("mappings/client.txt"));
  ASSERT_TRUE(WriteFile(R("versions/1.20.1/1.20.1.json"), R"({"downloads":{}})"));
  LogCapture logs2;
  ASSERT_TRUE(run(TestOptions()));
  EXPECT_EQ(logs2.Count("metainstaller: mojmaps predownload skipped, client_mappings url not found"), 1);
  // This is the first line in the log over all three calls, written when no address was found and
  // the processor had to do the work.
  EXPECT_EQ(runs(), 1);
}

TEST_F(ProcessorsTest, FailedMappingsFetchLeavesTheWorkToTheProcessor) {
  testing::FileHost mojang;
  mojang.srv.Reply("GET", "/m.txt", 404, "no");
  // Found through the main jar's own name with .json.
  ASSERT_TRUE(WriteFile(R("versions/1.20.1/1.20.1.json"), "{}"));
  // The main jar lies outside the versions folder. The version's own JSON has no address, so the
  // search goes on to game.json, which sits beside game.jar.
  std::string custom = tmp.Write("games/custom/game.jar", "J");
  ASSERT_TRUE(WriteFile(tmp / "games/custom/game.json",
                        R"({"downloads":{"client_mappings":{"url":")" + mojang.url("/m.txt") + R"("}}})"));
  // The marker is in lower case and follows another option than before, so it is recognised by its
  // value in any case and not by the option in front of it.
  writeInstaller(R"({"processors": [
      {"jar": "org.example:proc:1.0", "args": ["--log", "{ROOT}/proc.log", "--x", "download_mojmaps",
                                               "--text", "made by the processor", "--output", "{ROOT}/maps.txt"]}]})");
  LogCapture logs;
  ASSERT_TRUE(runInstallProfileProcessors(Context(), java, root(), libs, profile, "1.20.1", custom, TestOptions()));
  // A 404 is tried as often as a 503. Only after three attempts is the fetch given up, with a log
  // line and no error.
  EXPECT_EQ(mojang.Hits("/m.txt"), 3);
  EXPECT_EQ(logs.Count("metainstaller: mojmaps predownload failed (processor will retry itself): HTTP 404 for " +
                       mojang.url("/m.txt")),
            1)
      << logs.All();
  // The text shows that the processor ran after the failed fetch and produced the output by
  // itself.
  EXPECT_EQ(Slurp(R("maps.txt")), "made by the processor\n");
}

// Resolving an argument is a matter of strings alone, so the paths in this test need not exist.
TEST(MetaProcessorArgs, PlaceholdersDataValuesAndBrackets) {
  // The first five values stand behind the built-in placeholders and the folder for unpacked data.
  // In the map each pair holds the client value and then the server value, of which the client one
  // is used.
  processorArgResolver r{"/root", "/root/libraries", "/tmp/p", "1.20.1", "/root/versions/1.20.1/1.20.1.jar",
                         {{"PATCHED", {"[net.minecraftforge:forge:1.20.1-47.3.0:client]", ""}},
                          {"MCP", {" '20230612.114412' ", ""}},
                          {"BIN", {"/data/client.lzma", "/data/server.lzma"}},
                          {"REL", {"data/x.txt", ""}},
                          {"EMPTY", {"  ", "x"}},
                          {"Q", {"'", ""}}}};
  struct Case {
    std::string arg, want;
  };
  // A quoted value is trimmed and loses its quotes, and a path is placed under /tmp/p with or
  // without a leading slash. A single quote mark alone is no quoted literal, so {Q} is taken for a
  // file name. Unknown placeholders stay as they are, and one argument may hold several.
  for (const auto& k : std::vector<Case>{
           {"{MINECRAFT_JAR}", "/root/versions/1.20.1/1.20.1.jar"},
           {"{SIDE}-{SIDE}", "client-client"},
           {"{ROOT}/x:{LIBRARY_DIR}:{MINECRAFT_VERSION}", "/root/x:/root/libraries:1.20.1"},
           {"{PATCHED}", "/root/libraries/net/minecraftforge/forge/1.20.1-47.3.0/forge-1.20.1-47.3.0-client.jar"},
           {"{MCP}", "20230612.114412"},
           {"{BIN}", "/tmp/p/data/client.lzma"},
           {"{REL}", "/tmp/p/data/x.txt"},
           {"[{EMPTY}]", ""},  // the brackets hold nothing: no coordinate
           {"{Q}", "/tmp/p/'"},
           {" [de.oceanlabs.mcp:mcp_config:1.20.1:mappings@txt] ",
            "/root/libraries/de/oceanlabs/mcp/mcp_config/1.20.1/mcp_config-1.20.1-mappings.txt"},
           {"--plain", "--plain"},
           {"{UNKNOWN}", "{UNKNOWN}"},
       }) {
    auto got = r.resolveArg(k.arg);
    // EMPTY resolves to nothing and the argument becomes "[]". The brackets still ask for a
    // coordinate, and an empty one is an error, not an empty argument.
    if (k.arg == "[{EMPTY}]") {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "bad maven coord: ");
      continue;
    }
    ASSERT_TRUE(got) << k.arg << ": " << got.error().message();
    EXPECT_EQ(*got, k.want) << k.arg;
  }
  // An absolute path is used as it is after trimming, and a coordinate in brackets is looked up
  // under the libraries folder. The bare form without brackets is used by the install profiles
  // above.
  EXPECT_EQ(*resolveProcessorPath("/l", " /abs/p.jar "), "/abs/p.jar");
  EXPECT_EQ(*resolveProcessorPath("/l", "[a.b:c:1]"), "/l/a/b/c/1/c-1.jar");
  EXPECT_EQ(resolveProcessorPath("/l", " ").error().message(), "empty processor artifact");
}

TEST(MetaProcessorRules, SidesOutputsAndNetworkFailures) {
  // An entry without sides applies everywhere. Names are trimmed and compared without regard to
  // case, but as whole words, so "clients" is not the client.
  EXPECT_TRUE(processorAppliesToClient({}));
  EXPECT_TRUE(processorAppliesToClient({.Sides = {"server", " CLIENT\t"}}));
  EXPECT_FALSE(processorAppliesToClient({.Sides = {"server"}}));
  EXPECT_FALSE(processorAppliesToClient({.Sides = {"clients"}}));

  // The first --output counts and its value is trimmed. A trailing --output with no value gives an
  // empty path, the same as having no output at all.
  EXPECT_EQ(processorOutputPath({"--input", "a", "--output", " /o1 ", "--output", "/o2"}), "/o1");
  EXPECT_EQ(processorOutputPath({"--output"}), "");

  // The error is recognised by pieces of its text, in any case, because a processor reports a
  // network problem in no other way than through its output. A match here is what leads to the
  // retries.
  for (std::string text : {"java.net.UnknownHostException: files.example", "java.net.SocketTimeoutException",
                           "java.net.ConnectException: refused", "Connection reset by peer", "connection timed out",
                           "Read TIMED OUT", "Temporary failure in name resolution", "Failed to download x"}) {
    EXPECT_TRUE(isTransientProcessorError(Error(text))) << text;
  }
  // An exit status or a Java exception alone is not enough. A checksum mismatch is not retried
  // either.
  for (std::string text : {"exit status 1: java.lang.NullPointerException", "checksum mismatch"}) {
    EXPECT_FALSE(isTransientProcessorError(Error(text))) << text;
  }
}

// A manifest line that begins with a space continues the one before it, and the space itself is
// not part of the value.
TEST(MetaManifest, MainClassWithContinuationLines) {
  struct Case {
    std::string text, want;
  };
  // In the first case "Ma" and "in" are joined across a CRLF into Main. The header name may be in
  // lower case, and blanks around the value are dropped. In the third case the continuation before
  // Main-Class belongs to another header and so does the one after Z, which leaves a, b and c.
  for (const auto& k : std::vector<Case>{
           {"Manifest-Version: 1.0\r\nMain-Class: org.example.averyveryverylongpackagename.subpackage.Ma\r\n in\r\n"
            "Created-By: x\r\n",
            "org.example.averyveryverylongpackagename.subpackage.Main"},
           {"main-class:   a.B  \nX-Other: y\n", "a.B"},
           {"Manifest-Version: 1.0\n continued: not ours\nMain-Class: a\n b\n c\nZ: 1\n d\n", "abc"},
           {"Manifest-Version: 1.0\n", ""},
       }) {
    EXPECT_EQ(manifestMainClass(k.text), k.want);
  }
  // The jar tool wraps a long Main-Class line; the joined name is found.
  EXPECT_EQ(*jarMainClass(jars().processor), kProcessorClass);
  // A readable jar without the header gives an empty string, which the runner reports as having no
  // Main-Class. A jar that cannot be opened is an error instead, so the two can be told apart.
  EXPECT_EQ(*jarMainClass(jars().noMain), "");
  EXPECT_FALSE(jarMainClass(jars().processor + ".missing"));
}

}  // namespace
}  // namespace kx::mine::install::metainstaller
