/*
 * Runs a small Java program as the game through the launcher's crash wiring, and checks the error
 * shown to the user, the files written and the diagnostic archive. The fixture's launch() makes
 * the service, starts the capture, connects the process output, waits for the end and hands the
 * result to finishCrashDiagnostics. A recurring check is that the launch's access token appears in
 * nothing the launcher writes. The remaining tests cover the helpers that name the loader, fill in
 * the session facts and choose the instance root.
 */
#include "backend/mine/launch_crash.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "backend/mine/crashdiagnostics/cause.h"
#include "backend/mine/game_window.h"
#include "core/files.h"
#include "core/paths.h"
#include "support/tempdir.h"
#include "zip_reader.h"

namespace kx::mine {
namespace {

using namespace std::chrono_literals;
using crashdiagnostics::Service;
using kx::testing::Slurp;
using kx::testing::TempDir;

using crashtest::readZip;
using kx::testing::ShellOutput;

// The compiled class is shared by the whole suite, since starting javac for every test would be
// slow. The game directory belongs to a single test, so reports and logs from one run can't affect
// the verdict of another.
class CrashWiring : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    classes_ = new TempDir();
    ShellOutput("javac -nowarn -d '" + classes_->path() + "' '" + kx::testing::SourceDir() +
                "/tests/backend/mine/crashdiagnostics/game/FakeGame.java'");
  }
  static void TearDownTestSuite() { delete classes_; }

  // An empty err means the launcher has nothing to report, whatever the exit code was. The service
  // is kept so that a test can read its verdict and files after the process is gone.
  struct Outcome {
    std::optional<Error> err;
    std::shared_ptr<Service> svc;
    bool windowSeen = false;
  };

  // One run as the launch makes it.
  Outcome launch(const Context& ctx, const std::string& mode, const std::string& java = "java",
                 const std::function<void(const gameWindowMarker&)>& whileRunning = {}) {
    const std::string gameDir = tmp_.path();
    EXPECT_TRUE(MkdirAll(JoinPath({gameDir, "logs"}), 0755));
    const auto root = instanceRootForLaunch(gameDir, std::nullopt, gameDir);
    // The heap is small because several JVMs are started, and core dumps are off so that the
    // deliberate crash doesn't leave a large file behind.
    const std::vector<std::string> jvmArgs = {"-Xmx64m", "-XX:+UseSerialGC", "-XX:-CreateCoredumpOnCrash", "-cp",
                                              classes_->path()};
    const std::vector<std::string> gameArgs = {mode, "--accessToken", kToken, "--version", "1.20.1"};
    Outcome o;
    // The service gets the real arguments, token included, before any output arrives, so it knows
    // which values to mask.
    o.svc = newCrashDiagnosticsService(ctx, "1.20.1", java, jvmArgs, gameDir,
                                       {gameArgs, root, gameDir, JoinPath({gameDir, "logs"}), std::nullopt});
    // The JVM has written its fatal-error file before it is gone.
    o.svc->settleDelay = 0ms;
    // Comes before the process starts, so that the console log has its header and misses none of
    // the first lines.
    EXPECT_TRUE(o.svc->StartCapture());
    gameWindowMarker marker;
    proc::Command cmd;
    cmd.path = java;
    cmd.args = jvmArgs;
    // The class name has to stand between the two lists: java takes what precedes it as its own
    // options and passes what follows to the program.
    cmd.args.push_back("FakeGame");
    cmd.args.insert(cmd.args.end(), gameArgs.begin(), gameArgs.end());
    cmd.dir = gameDir;
    // The marker receives the output too, and is captured by reference, so it has to outlive the
    // process; the Wait below sees to that.
    attachCrashDiagnosticsIO(&cmd, o.svc, {[&](std::string_view d) { marker.Write(d); }});
    auto p = proc::Start(cmd);
    if (!p) {
      // No process means no output, so the start error is put into the captured standard error,
      // where the search for a cause can find it.
      o.svc->AppendStderr(p.error().message());
      o.err = finishCrashDiagnostics(ctx, o.svc, p.error());
      // When the verdict is "no crash", finishCrashDiagnostics returns no error, but the game
      // still didn't start, so the start error itself is returned.
      if (!o.err) o.err = Wrap(p.error(), "minecraft failed to start");
      return o;
    }
    // Runs on this thread after the start and before the wait, so a callback can cancel the
    // context while the game is alive.
    if (whileRunning) whileRunning(marker);
    // Cancelling kills the process, which lets the Wait below return. The registration is dropped
    // straight after it, because the callback refers to the local p.
    auto reg = ctx.OnDone([&] { (void)(*p)->Kill(); });
    (*p)->Wait();
    reg.Reset();
    o.windowSeen = marker.Seen().Done();
    auto st = (*p)->Err();
    // A process that ended without an error passes nothing on; otherwise its exit error goes
    // along, and the context tells whether the user stopped it.
    o.err = finishCrashDiagnostics(ctx, o.svc, st ? std::nullopt : std::optional<Error>(st.error()));
    return o;
  }

  // One distinctive value for all launches: finding it in a file means a leak, as it would not
  // turn up by chance.
  static constexpr const char* kToken = "tokQ7ZxW2pLmN4vR8sT";
  static TempDir* classes_;
  TempDir tmp_;
};
TempDir* CrashWiring::classes_ = nullptr;

TEST_F(CrashWiring, AJvmCrashNamesTheFrameAndLeaksNoToken) {
  auto o = launch(Context::Background(), "crash");
  ASSERT_TRUE(o.err);
  EXPECT_TRUE(o.windowSeen);
  auto ei = o.svc->ExitInfoSnapshot();
  ASSERT_TRUE(ei.IsCrash);
  EXPECT_NE(ei.ExitCode, 0);  // the JVM exits with 1 after writing its fatal-error file
  // The cause comes from the JVM's own fatal-error file. "V" marks a frame inside the virtual
  // machine, hence libjvm.
  EXPECT_TRUE(ei.ShortCause.starts_with("Problematic frame: V  [libjvm.so+")) << ei.ShortCause;
  EXPECT_EQ(o.err->message(), ei.ShortCause + " (see " + ei.CrashViewPath + ")");
  EXPECT_EQ(crashdiagnostics::LastService(), o.svc);

  // The JVM's own file repeats the command line with the token.
  auto hs = crashdiagnostics::findFreshHSErr(tmp_.path(), o.svc->Session().StartedAt);
  ASSERT_NE(hs, "");
  // Shows that the source file really holds the token. Without this, the archive could pass the
  // check below simply because there was nothing to mask.
  ASSERT_NE(Slurp(hs).find(kToken), std::string::npos);

  auto archive = CreateDiagnosticArchiveForLastCrash();
  ASSERT_TRUE(archive) << archive.error().message();
  auto entries = readZip(*archive);
  std::vector<std::string> names;
  for (const auto& e : entries) {
    names.push_back(e["name"]);
    EXPECT_EQ(e["text"].get<std::string>().find(kToken), std::string::npos) << e["name"];
  }
  // The list is compared in order. A game log that doesn't exist still gets an entry, with a name
  // ending in .missing.txt, so a reader can tell absence from an oversight.
  EXPECT_EQ(names, (std::vector<std::string>{"kestrova-crash-view.txt", "kestrova-minecraft-console.log",
                                             "minecraft/latest.log.missing.txt", "minecraft/debug.log.missing.txt",
                                             "minecraft/hs_err.log", "mods-list.txt", "system-info.txt"}));
  // The masked copy keeps the fatal-error file's lines and their order.
  for (const auto& e : entries)
    if (e["name"] == "minecraft/hs_err.log") {
      auto text = e["text"].get<std::string>();
      EXPECT_NE(text.find("--accessToken [REDACTED]"), std::string::npos);
      const auto original = Slurp(hs);
      // An equal number of newlines shows that masking works within lines and neither joins nor
      // drops them.
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::count(original.begin(), original.end(), '\n'));
    }

  auto view = Slurp(ei.CrashViewPath);
  auto console = Slurp(ei.ConsoleLogPath);
  EXPECT_NE(view.find("JVM fatal error:\n" + ei.ShortCause), std::string::npos) << view;
  EXPECT_NE(console.find("[stdout] [12:00:00] [main/INFO]: launching with --accessToken [REDACTED]"),
            std::string::npos);
  EXPECT_NE(console.find("[stderr] [12:00:00] [main/WARN]: header Authorization: Bearer [REDACTED]"),
            std::string::npos);
  // Looks at the logs folder alone; the JVM's file with the raw token lies in the game directory
  // above it.
  for (const auto& e : std::filesystem::directory_iterator(tmp_ / "logs"))
    EXPECT_EQ(Slurp(e.path()).find(kToken), std::string::npos) << e.path();
}

TEST_F(CrashWiring, ACleanStopWithCodeOneIsNoError) {
  auto o = launch(Context::Background(), "stop");
  // The message is evaluated only if the check fails, and then err holds a value, so reading it
  // here is fine.
  EXPECT_FALSE(o.err) << o.err->message();
  auto ei = o.svc->ExitInfoSnapshot();
  EXPECT_EQ(ei.ExitCode, 1);
  // Exit code 1 alone doesn't make a crash: the stop message near the end of the output outweighs
  // it.
  EXPECT_FALSE(ei.IsCrash);
  EXPECT_EQ(o.svc->CrashViewPath(), "");
}

// What this process writes to its own stdout and stderr while run runs.
std::string captureOwnStreams(const std::function<void()>& run) {
  TempDir d;
  const std::string path = d / "own.txt";
  const int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Text still buffered from earlier would otherwise be written after the switch and end up in the
  // file.
  std::fflush(stdout);
  std::fflush(stderr);
  // Keeps copies of the real streams, as dup2 closes the old descriptors; without them there would
  // be nothing to restore.
  const int out = ::dup(STDOUT_FILENO), err = ::dup(STDERR_FILENO);
  ::dup2(f, STDOUT_FILENO);
  ::dup2(f, STDERR_FILENO);
  ::close(f);
  // Has to return normally, since the streams are put back by the statements after it. A failed
  // expectation inside it prints into the file as well.
  run();
  // Flushes while the file is still connected; later, the buffered rest would go to the real
  // streams and be missing from the result.
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(err, STDERR_FILENO);
  ::close(out);
  ::close(err);
  // The text is read before the temporary folder is removed at the end of the function.
  return Slurp(path);
}

// The crash report names the token in words no pattern knows ("token
// <value>"): the launch's own secret values are masked wherever they go,
// the launcher's own copy of the game's output included.
TEST_F(CrashWiring, ACrashReportDescriptionIsTheCause) {
  Outcome o;
  // The outcome is declared outside the lambda so that it survives the capture, and the checks run
  // once the streams are back.
  const std::string own = captureOwnStreams([&] { o = launch(Context::Background(), "report"); });
  ASSERT_TRUE(o.err);
  auto ei = o.svc->ExitInfoSnapshot();
  EXPECT_EQ(ei.ShortCause, "Rendering overlay");
  EXPECT_EQ(o.err->message(), "Rendering overlay (see " + ei.CrashViewPath + ")");
  const std::string view = Slurp(ei.CrashViewPath);
  EXPECT_NE(view.find("Crash report:\n---- Minecraft Crash Report ----"), std::string::npos);
  EXPECT_NE(view.find("IllegalStateException: token [REDACTED]"), std::string::npos) << view;
  EXPECT_EQ(view.find(kToken), std::string::npos) << view;
  EXPECT_NE(own.find("launching with --accessToken [REDACTED]\n"), std::string::npos) << own;
  EXPECT_NE(own.find("Authorization: Bearer [REDACTED]\n"), std::string::npos) << own;
  EXPECT_EQ(own.find(kToken), std::string::npos) << own;
  auto archive = o.svc->CreateDiagnosticArchive();
  ASSERT_TRUE(archive) << archive.error().message();
  bool sawReport = false;
  for (const auto& e : readZip(*archive)) {
    EXPECT_EQ(e["text"].get<std::string>().find(kToken), std::string::npos) << e["name"];
    sawReport = sawReport || e["name"] == "minecraft/crash-report.txt";
  }
  EXPECT_TRUE(sawReport);
  // Nor in any file the launcher wrote for the run, beside the game's own
  // (its crash report is the game's, and says the token as it likes).
  int checked = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(tmp_.path())) {
    if (!e.is_regular_file()) continue;
    const std::string rel = std::filesystem::relative(e.path(), tmp_.path()).string();
    if (rel.starts_with("crash-reports/")) continue;
    // A zip is compressed, so searching its raw bytes would prove nothing.
    if (rel == *archive || e.path() == std::filesystem::path(*archive)) continue;  // its entries, above
    ++checked;
    EXPECT_EQ(Slurp(e.path()).find(kToken), std::string::npos) << rel;
  }
  // Guards against a loop that skipped everything and so found no token.
  EXPECT_GE(checked, 2) << "the console log and the crash view";
}

TEST_F(CrashWiring, TheUsersStopIsTheCancellation) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto o = launch(ctx, "wait", "java", [&](const gameWindowMarker& m) {
    // Waits until the game has shown its window, so that the cancellation hits a running game and
    // not a JVM still starting. The long limit allows for a slow machine and costs nothing
    // otherwise.
    ASSERT_TRUE(m.Seen().WaitFor(120s));
    cancel();
  });
  ASSERT_TRUE(o.err);
  // The kill also leaves an exit error, but the caller must see the cancellation, or the user's
  // own stop would be shown as a failure.
  EXPECT_TRUE(Is(*o.err, ErrCanceled())) << o.err->message();
  auto ei = o.svc->ExitInfoSnapshot();
  EXPECT_TRUE(ei.ManualStop);
  EXPECT_FALSE(ei.IsCrash);
  for (const auto& e : std::filesystem::directory_iterator(tmp_ / "logs"))
    EXPECT_FALSE(e.path().filename().string().starts_with("kestrova-crash-view")) << e.path();
  EXPECT_TRUE(Slurp(ei.ConsoleLogPath).ends_with("Manual stop: true\n"));
}

TEST_F(CrashWiring, AJavaThatCannotStart) {
  const std::string java = tmp_ / "no/such/java";
  auto o = launch(Context::Background(), "stop", java);
  ASSERT_TRUE(o.err);
  auto ei = o.svc->ExitInfoSnapshot();
  EXPECT_EQ(o.svc->Session().JavaVersion, "unknown");
  // No process ever ran, so there is no real exit code; a failed start is recorded as 1.
  EXPECT_EQ(ei.ExitCode, 1);
  const std::string startErr = "fork/exec " + java + ": no such file or directory";
  // With no stop message in any log this counts as a crash, and its cause is the start error put
  // into standard error.
  EXPECT_EQ(o.err->message(), startErr + " (see " + ei.CrashViewPath + ")");
  EXPECT_NE(Slurp(ei.ConsoleLogPath).find("[stderr] " + startErr + "\n"), std::string::npos);

  // The previous run's log ends cleanly: not a crash, the start error.
  tmp_.Write("logs/latest.log", "[12:00:05] [Server thread/INFO]: Stopping!\n");
  auto again = launch(Context::Background(), "stop", java);
  ASSERT_TRUE(again.err);
  // This is the fallback in launch(): the old latest.log makes the verdict "clean stop", so the
  // plain start error comes back without a crash view path.
  EXPECT_EQ(again.err->message(), "minecraft failed to start: " + startErr);
  EXPECT_FALSE(again.svc->ExitInfoSnapshot().IsCrash);
}

TEST(FinishCrashDiagnostics, WithoutAServiceTheErrorPassesThrough) {
  EXPECT_FALSE(finishCrashDiagnostics(Context::Background(), nullptr, std::nullopt));
  Error e("exit status 3");
  auto got = finishCrashDiagnostics(Context::Background(), nullptr, e);
  ASSERT_TRUE(got);
  // The very error that went in comes out, not a wrapped copy with other words.
  EXPECT_TRUE(got->same(e));
}

// Case and outer blanks are ignored, and an unknown type counts as Vanilla. "NeoForge" contains
// "forge", so it must be tested first, or 1.20.1-NeoForge-47.1 would be labelled Forge. "neo"
// alone proves nothing: neofabric is Fabric.
TEST(LoaderLabels, PackTypesAndVersionIDs) {
  struct Case {
    std::string in, want;
  } types[] = {{"", "Vanilla"},      {" None ", "Vanilla"},     {"other", "Vanilla"},          {"VANILLA", "Vanilla"},
               {"forge", "Forge"},   {"NeoForged", "NeoForge"}, {"neoforge", "NeoForge"},      {"neofabric", "Fabric"},
               {"Fabric", "Fabric"}, {"quilt", "Quilt"},        {" LiteLoader ", "LiteLoader"}};
  for (const auto& c : types) EXPECT_EQ(crashdiagnosticsLoaderType(c.in), c.want) << c.in;
  Case versions[] = {{"1.20.1-NeoForge-47.1", "NeoForge"},
                     {"1.20.1-forge-47.2.0", "Forge"},
                     {"fabric-loader-0.15-1.20.1", "Fabric"},
                     {"quilt-loader-0.2", "Quilt"},
                     {"1.20.1", "Vanilla"}};
  for (const auto& c : versions) EXPECT_EQ(inferLoaderLabel(c.in), c.want) << c.in;
}

TEST(NewCrashDiagnosticsService, FillsTheFactsFromThePack) {
  TempDir tmp;
  model::Modpack pack;
  pack.PackID = " p-1 ";
  pack.Name = " My Pack ";
  pack.MinecraftVersion = " 1.19.2 ";
  pack.Modloader.Type = "neofabric";
  pack.Modloader.Version = " 0.14 ";
  // The version ID says Forge and 1.20.1 on purpose: the pack's own facts must win over it. The
  // blank root must come out as the game directory, and the empty Java path as an unknown version.
  auto svc = newCrashDiagnosticsService(Context::Background(), " 1.20.1-forge-1 ", "", {"-Xmx1G"}, tmp.path(),
                                        {{"--demo"}, "  ", tmp.path(), tmp / "logs", pack});
  auto s = svc->Session();
  EXPECT_EQ(s.InstanceID, "p-1");
  EXPECT_EQ(s.InstanceName, "My Pack");
  EXPECT_EQ(s.MinecraftVersion, "1.19.2");
  EXPECT_EQ(s.LoaderType, "Fabric");
  EXPECT_EQ(s.LoaderVersion, "0.14");
  EXPECT_EQ(s.JavaVersion, "unknown");
  EXPECT_EQ(s.InstanceRoot, tmp.path());
  EXPECT_EQ(s.GameArgs, std::vector<std::string>{"--demo"});
  // A plain version: its ID names the loader.
  auto plain = newCrashDiagnosticsService(Context::Background(), "1.20.1-NeoForge-47", "", {}, tmp.path(), {});
  EXPECT_EQ(plain->Session().LoaderType, "NeoForge");
  // Without a pack the whole ID stays as the Minecraft version; the loader is read from it but not
  // cut out.
  EXPECT_EQ(plain->Session().MinecraftVersion, "1.20.1-NeoForge-47");
}

TEST(InstanceRoot, PackFolderThenGameDirectory) {
  // The lookup is shared by the whole process, so the previous one is kept and put back at the
  // end. The checks between are EXPECTs, which don't leave the test early and skip that.
  auto prev =
      SetPackFolderLookup([](std::string_view id) { return id == "known" ? std::string(" /packs/known ") : ""; });
  model::Modpack pack;
  // Without a pack the game directory wins, even though a usable root is passed.
  EXPECT_EQ(instanceRootForLaunch("/game", std::nullopt, "/root"), "/game");
  pack.PackID = "known";
  // The lookup answers with blanks around the path, so this also shows that its result is trimmed.
  EXPECT_EQ(instanceRootForLaunch("/game", pack, "/root"), "/packs/known");
  EXPECT_EQ(modpackInstanceRoot("  "), "");
  // A pack the store does not know: the launch's own root, then the game
  // directory.
  pack.PackID = "unknown";
  EXPECT_EQ(instanceRootForLaunch("/game", pack, " /root "), "/root");
  EXPECT_EQ(instanceRootForLaunch("/game", pack, " "), "/game");
  SetPackFolderLookup(prev);
}

}  // namespace
}  // namespace kx::mine
