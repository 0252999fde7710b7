// The version launch against a real JVM: a game class compiled here, packed
// as a library with a natives jar beside it, started through the whole
// command line of a hand-written version.
#include "backend/mine/launch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "backend/addons/config/config.h"
#include "backend/mine/install/metainstaller/meta_fixture.h"
#include "backend/mine/lan_autohost.h"
#include "backend/mine/launch_identity.h"
#include "backend/mine/lifecycle.h"
#include "launch_fixture.h"
#include "backend/velkapi/auth/session.h"
#include "core/files.h"
#include "core/strings.h"
#include "support/env.h"

namespace kx::mine {
namespace {

using namespace std::chrono_literals;
using install::metainstaller::testing::BuildJavaJar;
using install::metainstaller::testing::LogCapture;
using install::metainstaller::testing::WriteZip;
using kx::testing::Slurp;

// Prints what it was started with, shows the window marker, then does
// what the file "fake-mode" in its working folder says. "until-shown"
// stays until the file "shown" appears (the test's observer writes it on
// the launch's window event): a game that ended at once could end before
// the launch had noticed its window, which stops looking when it ends.
std::string gameSource(const std::string& pkg, const std::string& cls) {
  // Each fact is one line: a prefix, a blank, then values joined by U+0001, on which launch
  // splits, so that an argument such as "My World" stays whole. The facts come before the window
  // marker because a test may end the game as soon as that is seen. "until-shown" gives up after
  // 6000 sleeps of 10 ms, about a minute, and deletes the file so that the next run waits again;
  // "hang" sleeps ten minutes. An empty pkg leaves out the package line.
  return (pkg.empty() ? "" : "package " + pkg + ";\n") + "public class " + cls + R"( {
  public static void main(String[] a) throws Exception {
    System.out.println("JVM " + String.join("\u0001", java.lang.management.ManagementFactory.getRuntimeMXBean().getInputArguments()));
    System.out.println("ARGS " + String.join("\u0001", a));
    System.out.println("CP " + System.getProperty("java.class.path"));
    java.io.File nat = new java.io.File(System.getProperty("java.library.path"), "libfake64.so");
    System.out.println("NATIVE " + nat.exists());
    System.out.println("LWJGL Version: 3.3.1");
    java.io.File mode = new java.io.File("fake-mode");
    String m = mode.exists() ? new String(java.nio.file.Files.readAllBytes(mode.toPath())).trim() : "";
    if (m.equals("hang")) { Thread.sleep(600000); }
    if (m.equals("until-shown")) {
      java.io.File shown = new java.io.File("shown");
      for (int i = 0; i < 6000 && !shown.exists(); i++) Thread.sleep(10);
      shown.delete();
    }
    if (m.equals("leak")) {
      // Its command line piece by piece, and an inherited secret, in words
      // no mask pattern knows; then a crash.
      for (String s : a) for (String p : s.split(":")) System.out.println("piece " + p);
      System.err.println("inherited " + System.getenv("KX_TEST_SERVER_TOKEN"));
      System.exit(3);
    }
    if (m.equals("say")) {
      // The lines of "fake-says", then a crash.
      for (String l : java.nio.file.Files.readAllLines(new java.io.File("fake-says").toPath())) System.out.println(l);
      System.exit(3);
    }
    if (m.startsWith("exit ")) System.exit(Integer.parseInt(m.substring(5)));
  }
}
)";
}

// Records everything the launch hands to the crash diagnostics.
struct recordingDiagnostics final : LaunchDiagnostics {
  // Kept apart from the diagnostics object because the launch owns that one and may destroy it
  // before the test looks at the records.
  struct shared {
    std::mutex mu;
    std::vector<std::string> lines;
    std::vector<DiagnosticsRequest> requests;
    int finishes = 0;
    bool lastManual = false;
    int lastCode = 0;
  };
  explicit recordingDiagnostics(std::shared_ptr<shared> s) : s_(std::move(s)) {}
  Status StartCapture() override { return Ok(); }
  void appendLine(std::string_view stream, std::string_view line) override {
    std::lock_guard lock(s_->mu);
    s_->lines.push_back(std::string(stream) + ": " + std::string(line));
  }
  // The status returned here becomes the result of the launch. A manual stop is decided first and
  // passes on the context's own error, so callers can recognise a cancellation; a positive code is
  // a crash, and anything else counts as a clean end.
  Status finish(const Context& ctx, const std::optional<Error>&, int code, bool manual) override {
    {
      std::lock_guard lock(s_->mu);
      ++s_->finishes;
      s_->lastManual = manual;
      s_->lastCode = code;
    }
    if (manual) return Fail(ctx.Err().value_or(Error("context canceled")));
    if (code > 0) return Fail(Errorf("crashed with %d", code));
    return Ok();
  }
  std::shared_ptr<shared> s_;
};

// Runs launches of versions written straight to disk. SetUp installs the process observer and the
// recording diagnostics and compiles the game jar; writeVersion lays out a version around that
// jar; launch runs it to its end and returns the status, the parsed output, the events and the
// log. Records in diag add up over the launches of one test, while events are cleared for each.
class VersionLaunch : public testing::LaunchRootFixture {
 protected:
  void SetUp() override {
    LaunchRootFixture::SetUp();
    SetProcessObserver([this](const ProcessStateEvent& ev) {
      // The callback is copied under the lock and called after it is released, so it may cancel
      // the launch or look at events without deadlocking on mu.
      std::function<void(const ProcessStateEvent&)> then;
      {
        std::lock_guard lock(mu);
        events.push_back(ev);
        then = onEvent;
      }
      // Lets a game in "until-shown" mode go on to its end. Without this file it would stay for
      // its full minute.
      if (ev.Phase == "window") (void)WriteFile(R("shown"), "");
      if (then) then(ev);
    });
    diag = std::make_shared<recordingDiagnostics::shared>();
    // Called once for each launch. It holds diag by value and not the fixture, so the records stay
    // valid for as long as the factory does.
    prevDiag = SetLaunchDiagnostics([d = diag](const DiagnosticsRequest& r) {
      {
        std::lock_guard lock(d->mu);
        d->requests.push_back(r);
      }
      return std::make_unique<recordingDiagnostics>(d);
    });
    gameJar = BuildJavaJar("fake-game", "net.kx.fake.Game", gameSource("net.kx.fake", "Game"), false);
  }
  void TearDown() override {
    // The observer goes first because it captures this fixture and uses its root.
    SetProcessObserver(nullptr);
    (void)SetLaunchDiagnostics(prevDiag);
    LaunchRootFixture::TearDown();
  }

  // A version whose game library is jar, with a natives jar for Linux.
  void writeVersion(const std::string& id, const std::string& jvmArgs, const std::string& gameArgs,
                    const std::string& jar, const std::string& mainClass = "net.kx.fake.Game",
                    const std::string& extra = "") {
    // The usual Maven layout with the id as the version: 1.20.1 gives
    // net/kx/fake-game/1.20.1/fake-game-1.20.1.jar. The classpath check rebuilds this path, so the
    // two must change together.
    std::string libRel = "net/kx/fake-game/" + id + "/fake-game-" + id + ".jar";
    std::string natRel = "net/kx/fake-natives/1.0/fake-natives-1.0-natives-linux.jar";
    std::filesystem::create_directories(std::filesystem::path(R("libraries/" + libRel)).parent_path());
    std::filesystem::copy_file(jar, R("libraries/" + libRel), std::filesystem::copy_options::overwrite_existing);
    std::filesystem::create_directories(std::filesystem::path(R("libraries/" + natRel)).parent_path());
    WriteZip(tmp, R("libraries/" + natRel), {{"libfake64.so", "elf"}});
    std::filesystem::create_directories(R("versions/" + id));
    // The client jar carries just a text entry; the main class lives in the library.
    WriteZip(tmp, R("versions/" + id + "/" + id + ".jar"), {{"client.txt", id}});
    // With both strings empty the version gets the old single argument string, otherwise the two
    // lists. The strings are spliced in as raw JSON, so callers pass quoted, comma-separated
    // items. The fragment ends with its own comma, and extra must do the same to keep the text
    // valid.
    std::string args = jvmArgs.empty() && gameArgs.empty()
                           ? R"("minecraftArguments":"--username ${auth_player_name} --session ${auth_session}",)"
                           : R"("arguments":{"jvm":[)" + jvmArgs + R"(],"game":[)" + gameArgs + "]},";
    // Names no Java version and no asset index unless extra adds them, so the launch has to derive
    // the Java major from the game version.
    std::string text = R"({"id":")" + id + R"(","type":"release","mainClass":")" + mainClass + R"(",)" + args + extra +
                       R"("libraries":[
      {"name":"net.kx:fake-game:)" + id + R"(","downloads":{"artifact":{"path":")" + libRel + R"(","sha1":"","size":0,"url":""}}},
      {"name":"net.kx:fake-natives:1.0","natives":{"linux":"natives-linux"},"downloads":{"classifiers":{"natives-linux":{"path":")" +
                       natRel + R"(","sha1":"","size":0,"url":""}}}}]})";
    // An ASSERT in a helper leaves only the helper: the calling test goes on, with the failure
    // already recorded.
    ASSERT_TRUE(WriteFile(R("versions/" + id + "/" + id + ".json"), text));
  }

  VersionLaunchEnv launchEnv() {
    VersionLaunchEnv e;
    e.manager = mgr.get();
    auto o = TestOptions();
    e.java = o.java;
    // No fake in this test serves these loopback addresses, so a launch that tries to download
    // from them fails instead of reaching a real host.
    e.hosts.mojangLibraries = "http://127.0.0.1:9/";
    e.hosts.forgeMaven = "http://127.0.0.1:9/";
    e.hosts.mavenCentral = "http://127.0.0.1:9/";
    e.hosts.assetObjects = "http://127.0.0.1:9";
    e.installer = [this] { return ClientFor("http://127.0.0.1:9/v1/"); };
    return e;
  }

  struct Run {
    Status status;
    std::map<std::string, std::vector<std::string>> out;  // by the game's line prefix
    std::vector<ProcessStateEvent> events;
    std::string log;
  };
  // Blocks until the game has ended. A line "[minecraft] ARGS --username\x01Steve" becomes
  // out["ARGS"] = {"--username", "Steve"}. A line with nothing after its prefix is skipped, so an
  // empty argument list leaves no entry, and a prefix seen again replaces the earlier one.
  Run launch(const std::string& id, LaunchOptions o, const std::string& mode = "until-shown",
             const Context& ctx = Context::Background()) {
    {
      std::lock_guard lock(mu);
      events.clear();
    }
    ASSERT_TRUE_OR_RETURN(WriteFile(R("fake-mode"), mode));
    // The capture has to exist before the launch starts, or its first lines are lost.
    LogCapture logs;
    Run r{StartVanillaWithOptions(ctx, id, o, launchEnv()), {}, {}, {}};
    for (const auto& line : logs.Lines()) {
      // Matches only the game's standard output; error lines carry "[minecraft:err]" and stay in
      // log alone. The prefix with its blank is 12 characters long, hence at + 12.
      auto at = line.find("[minecraft] ");
      if (at == std::string::npos) continue;
      std::string game = strings::TrimSpace(line.substr(at + 12));
      auto sp = game.find(' ');
      if (sp == std::string::npos) continue;
      r.out[game.substr(0, sp)] = strings::Split(game.substr(sp + 1), "\x01");
    }
    r.log = logs.All();
    std::lock_guard lock(mu);
    r.events = events;
    return r;
  }
  // None of the secrets in the launcher's log of the run or in a file of
  // the game root but the session store and the game's own script; its
  // console log holds the masked line.
  void expectNowhere(const Run& r, const std::string& masked, const std::vector<std::string>& secrets) {
    // Collects the texts first and then looks for each secret in each of them. The masked line has
    // to turn up in some file as well: otherwise a run that wrote no console log at all would pass
    // for one that kept the secrets out.
    std::vector<std::pair<std::string, std::string>> places{{"the launcher's log", r.log}};
    bool console = false;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root())) {
      if (!e.is_regular_file()) continue;
      if (const auto name = e.path().filename(); name == "session_store.json" || name == "fake-says") continue;
      places.emplace_back(e.path().string(), Slurp(e.path()));
      console = console || places.back().second.find(masked) != std::string::npos;
    }
    EXPECT_TRUE(console) << "a console log of the run with " << masked;
    for (const auto& secret : secrets)
      for (const auto& [where, text] : places) EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << where;
  }
  // gtest's ASSERT cannot return a value.
  static bool ASSERT_TRUE_OR_RETURN(const Status& st) {
    // Records the failure and leaves it to the caller whether to go on.
    EXPECT_TRUE(st);
    return bool(st);
  }

  std::string gameJar, t_skin;
  // Guards events, which the observer fills during a launch.
  std::mutex mu;
  std::vector<ProcessStateEvent> events;
  // Called after each event is recorded; set between launches only.
  std::function<void(const ProcessStateEvent&)> onEvent;
  std::shared_ptr<recordingDiagnostics::shared> diag;
  DiagnosticsFactory prevDiag;
};

// Looks for seq as an unbroken run, so {"--username", "Steve"} is found only where the value
// directly follows its flag.
bool has(const std::vector<std::string>& v, const std::vector<std::string>& seq) {
  return std::search(v.begin(), v.end(), seq.begin(), seq.end()) != v.end();
}

TEST_F(VersionLaunch, RunsTheGameWithItsCommandLine) {
  // Three kinds of version: one with placeholders and its own library path, one with its own
  // memory option, and one from the time of the single argument string.
  writeVersion("1.20.1", R"("-Djava.library.path=${natives_directory}","-Dkx.unknown=${user_properties}","-cp","${classpath}")",
               R"("--username","${auth_player_name}","--uuid","${auth_uuid}","--gameDir","${game_directory}")", gameJar);
  writeVersion("1.19.4", R"("-Xmx300M","-cp","${classpath}")", R"("--username","${auth_player_name}")", gameJar);
  writeVersion("1.12.2", "", "", gameJar);
  // A leftover in the skin cache: the launch must delete the file but keep the folder, as checked
  // after the loop.
  t_skin = tmp.Write("games/assets/skins/aa/old-skin", "png");
  model::Modpack smallPack;
  smallPack.Name = "Small";
  // The blanks around the pack's id and fingerprint must be gone in the "running" event.
  smallPack.PackID = " 11111111-2222-3333-4444-555555555555 ";
  smallPack.PackFingerprint = " fp ";
  // Below the launch's minimum, so the game gets -Xmx256M and not -Xmx128M.
  smallPack.RecommendedRam = 128;

  struct Case {
    const char* what;
    std::string id;
    LaunchOptions opts;
    std::string xmx;
    std::vector<std::string> gameArgs;  // a run of the game's arguments
  };
  // Memory comes out as 2048 MB when nobody asks, as the raised minimum for the small pack, and as
  // the version's own 300 MB with nothing added. The last case gives both a server and a world:
  // the server wins and the world is ignored.
  const Case cases[] = {
      {"quick play world, default memory", "1.20.1",
       {.Mode = "empty", .Nickname = "Steve", .WorldName = " My World "}, "-Xmx2048M",
       {"--quickPlaySingleplayer", "My World"}},
      {"pack asking 128 MB", "1.20.1", {.Mode = "empty", .Nickname = "Steve", .Modpack = smallPack}, "-Xmx256M",
       {"--username", "Steve"}},
      {"own -Xmx kept", "1.19.4", {.Mode = "empty", .Nickname = "Steve"}, "-Xmx300M", {"--username", "Steve"}},
      {"old version joins a server", "1.12.2",
       {.Mode = "empty", .Nickname = "Steve", .Host = "mc.example.org", .Port = 25566, .WorldName = "ignored"},
       "-Xmx2048M", {"--server", "mc.example.org", "--port", "25566"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = launch(c.id, c.opts);
    ASSERT_TRUE(r.status) << r.status.error().message() << "\n" << r.log;
    // operator[] creates an empty entry when the game printed no such line; the size check then
    // stops the test and shows the log.
    const auto& jvm = r.out["JVM"];
    ASSERT_GE(jvm.size(), 2u) << r.log;
    // Counted by value and by prefix: a second -Xmx with another value would pass the first check,
    // and the JVM would use just one of the two.
    EXPECT_EQ(std::count(jvm.begin(), jvm.end(), c.xmx), 1);
    EXPECT_EQ(std::count_if(jvm.begin(), jvm.end(), [](auto& a) { return a.starts_with("-Xmx"); }), 1);
    // The library path leads the version's own options; only the memory
    // option the launch adds goes before it.
    const std::string natives = R("versions/" + c.id + "/natives");
    // For 1.19.4 nothing is added, so the library path must be at index 0 even though that version
    // lists -Xmx300M first and has no library path of its own. In the other cases it is at index
    // 1, behind the added option.
    const bool added = c.xmx != "-Xmx300M";
    if (added) {
      EXPECT_EQ(jvm[0], c.xmx);
    }
    EXPECT_EQ(jvm[added ? 1 : 0], "-Djava.library.path=" + natives);
    EXPECT_TRUE(has(r.out["ARGS"], c.gameArgs)) << strings::Join(r.out["ARGS"], " ");
    // The library comes before the client jar, joined by the colon of this platform, and the
    // natives jar is not on the classpath.
    EXPECT_EQ(r.out["CP"], (std::vector<std::string>{R("libraries/net/kx/fake-game/" + c.id + "/fake-game-" + c.id +
                                                        ".jar:" + R("versions/" + c.id + "/" + c.id + ".jar"))}));
    EXPECT_EQ(r.out["NATIVE"], (std::vector<std::string>{"true"}));
    // Exactly two events: the end of the game sends none to the observer.
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_EQ(r.events[0].Phase, "running");
    EXPECT_GT(r.events[0].PID, 0);
    EXPECT_EQ(r.events[0].Version, c.id);
    EXPECT_EQ(r.events[1].Phase, "window");
    EXPECT_EQ(r.events[1].Step, "log");
    EXPECT_EQ(r.events[1].PID, r.events[0].PID);
    // The pack's details travel with the event, trimmed of the blanks they were given with.
    if (c.opts.Modpack) {
      EXPECT_EQ(r.events[0].PackID, "11111111-2222-3333-4444-555555555555");
      EXPECT_EQ(r.events[0].Data.at("packFingerprint"), "fp");
    }
    // 1.12.2 names no Java: its major comes from the game version (8).
    const std::string wantJava = c.id == "1.12.2" ? java8 : java;
    // The log must name the exact runtime chosen: major 8 for 1.12.2 and 17 for the others.
    EXPECT_NE(r.log.find("Starting Minecraft: " + wantJava + " (mainClass=net.kx.fake.Game"), std::string::npos);
    EXPECT_NE(r.log.find("minecraft: окно игры на экране (log), pid=" + std::to_string(r.events[0].PID)),
              std::string::npos);
  }
  // Details of the first run: placeholders, the unknown one kept, the
  // player, the skin cache, the options file, the presence line.
  auto r = launch("1.20.1", {.Mode = "empty", .Nickname = "Steve"});
  ASSERT_TRUE(r.status);
  EXPECT_TRUE(has(r.out["JVM"], {"-Dkx.unknown=${user_properties}"}));
  EXPECT_TRUE(has(r.out["ARGS"], {"--username", "Steve", "--uuid", offlineUUIDHex("Steve"), "--gameDir", root()}));
  EXPECT_FALSE(std::filesystem::exists(t_skin));
  EXPECT_TRUE(std::filesystem::is_directory(R("assets/skins")));
  EXPECT_TRUE(std::filesystem::exists(R("options.txt")));
  // Presence is optional: when its tracker cannot start, the launch logs that and still succeeds.
  EXPECT_NE(r.log.find("playin tracker start failed: "), std::string::npos);
  std::lock_guard lock(diag->mu);
  // One request was recorded for each launch of this test, so back() belongs to the run just made.
  ASSERT_FALSE(diag->requests.empty());
  EXPECT_EQ(diag->requests.back().versionID, "1.20.1");
  EXPECT_EQ(diag->requests.back().javaPath, java);
  EXPECT_EQ(diag->requests.back().workDir, root());
  const auto& jvmArgs = diag->requests.back().jvmArgs;
  ASSERT_GE(jvmArgs.size(), 2u);
  // The options end with -cp and its value. The main class is not among them, and the game's
  // arguments are kept in a list of their own.
  EXPECT_EQ(jvmArgs[jvmArgs.size() - 2], "-cp");
  EXPECT_EQ(diag->requests.back().gameArgs.front(), "--username");
}

TEST_F(VersionLaunch, EndsAndFailures) {
  writeVersion("1.20.1", R"("-cp","${classpath}")", R"("--username","${auth_player_name}")", gameJar);
  const LaunchOptions steve{.Mode = "empty", .Nickname = "Steve"};

  // The exit code has to reach the diagnostics unchanged, and their verdict has to come back as
  // the result of the launch.
  auto crashed = launch("1.20.1", steve, "exit 3");
  ASSERT_FALSE(crashed.status);
  EXPECT_EQ(crashed.status.error().message(), "crashed with 3");
  EXPECT_EQ(diag->lastCode, 3);

  // Cancelling the caller's context kills the game: a manual stop.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancels only when the window is seen, so there is surely a running process to kill. The game
  // would sleep for ten minutes, which means that only the kill can end it in time.
  onEvent = [cancel = cancel](const ProcessStateEvent& ev) {
    if (ev.Phase == "window") cancel();
  };
  auto stopped = launch("1.20.1", steve, "hang", ctx);
  ASSERT_FALSE(stopped.status);
  EXPECT_TRUE(Is(stopped.status.error(), ErrCanceled())) << stopped.status.error().message();
  EXPECT_TRUE(diag->lastManual);
  EXPECT_EQ(diag->lastCode, -1);  // ended by a signal
  // Otherwise the callback would stay in place for the launches below. It is reset here because no
  // launch is running.
  onEvent = nullptr;

  // The protected launch prepares everything and starts nothing.
  LaunchOptions secure = steve;
  secure.SecureBoot = SecureBootOptions{.Enabled = true};
  auto refused = launch("1.20.1", secure);
  ASSERT_FALSE(refused.status);
  EXPECT_EQ(refused.status.error().message(), "secure_boot is available only on Windows");
  // No event and no game output: the refusal came before a process was started.
  EXPECT_TRUE(refused.events.empty());
  EXPECT_TRUE(refused.out.empty());

  // A Java that cannot start.
  ASSERT_EQ(::chmod(java.c_str(), 0644), 0);
  auto unstartable = launch("1.20.1", steve);
  ASSERT_FALSE(unstartable.status);
  const std::string msg = unstartable.status.error().message();
  EXPECT_TRUE(msg.starts_with("minecraft failed to start: ")) << msg;
  // The outer message says only that the start failed; the system's reason is kept as the cause.
  // That reason must also be given to the diagnostics as the last stderr line, as there is no game
  // to print one.
  ASSERT_NE(unstartable.status.error().cause(), nullptr);
  std::lock_guard lock(diag->mu);
  EXPECT_EQ(diag->lines.back(), "stderr: " + unstartable.status.error().cause()->message());
}

// Without another judge the run is the crash-diagnostics service's: a
// clean end is nothing, exit 3 without a clean stop is a crash pointing at
// its report.
TEST_F(VersionLaunch, CrashDiagnosticsJudgeTheRun) {
  writeVersion("1.20.1", R"("-cp","${classpath}")", R"("--username","${auth_player_name}")", gameJar);
  // Removes the recorder that SetUp installed and keeps it, so that it can be put back after the
  // two runs.
  auto saved = SetLaunchDiagnostics(nullptr);
  const LaunchOptions steve{.Mode = "empty", .Nickname = "Steve"};
  auto ok = launch("1.20.1", steve);
  EXPECT_TRUE(ok.status) << ok.status.error().message();
  auto crashed = launch("1.20.1", steve, "exit 3");
  (void)SetLaunchDiagnostics(saved);
  ASSERT_FALSE(crashed.status);
  const std::string msg = crashed.status.error().message();
  // The message has to lead to the report, with a path under the root's logs folder.
  EXPECT_NE(msg.find(" (see " + R("logs/")), std::string::npos) << msg;
  EXPECT_TRUE(std::filesystem::exists(R("logs"))) << msg;
}

// An official launch of a version that takes the session as one word
// ("token:<token>:<uuid>"), whose game prints the token alone and a secret
// it inherited: neither is in anything the launcher writes for the run,
// its own log included, where the lines show masked.
TEST_F(VersionLaunch, TheLaunchSecretsStayOutOfEverythingItWrites) {
  writeVersion("1.5.2", "", "", gameJar);
  // Three secrets with different ways into the run: the first is on the game's command line, the
  // second only in the stored session, the third in the environment. They differ, so a failure
  // shows which one got out.
  const std::string token = "mcTok-8f3a91c2d7e4b5a6", launcher = "lnchTok-41d9e2b7c3a8f605",
                    inherited = "srvTok-7c2e9a4b1d8f3e60";
  velkapi::auth::Session s;
  s.McAccessToken = token;
  s.LauncherToken = launcher;
  s.Username = "Steve";
  s.UUID = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  ASSERT_TRUE(s.Save());
  // Set before the launch because the game inherits the environment as it is when the process
  // starts. The game prints it on standard error, which checks the masking of that stream too.
  env.Set("KX_TEST_SERVER_TOKEN", inherited);
  // With the recorder removed, the built-in diagnostics write their report, and it becomes part of
  // the files searched.
  auto saved = SetLaunchDiagnostics(nullptr);
  // "leak" splits the arguments at colons, so "token:<token>:<uuid>" comes out as three lines and
  // the token stands without the word before it that could give it away.
  auto r = launch("1.5.2", {.Mode = "official"}, "leak");
  (void)SetLaunchDiagnostics(saved);
  ASSERT_FALSE(r.status) << r.log;
  EXPECT_NE(r.status.error().message().find(" (see " + R("logs/")), std::string::npos) << r.status.error().message();
  // The lines are still there with the secret replaced, which shows masking and not the loss of
  // output.
  EXPECT_NE(r.log.find("[minecraft] piece [REDACTED]"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("[minecraft:err] inherited [REDACTED]"), std::string::npos) << r.log;
  expectNowhere(r, "piece [REDACTED]", {token, launcher, inherited});
}

// Tokens of the account that a renewal replaced, before the launch or in
// its own identity check, stay valid at the server for a while: a game
// that prints them, in words no pattern knows, shows them masked.
TEST_F(VersionLaunch, TokensARenewalReplacedStayMasked) {
  writeVersion("1.5.2", "", "", gameJar);
  // Both orders of a renewal: first one already saved when the launch starts, then one that
  // happens inside the launch, through the refresher.
  for (const bool duringLaunch : {false, true}) {
    SCOPED_TRACE(duringLaunch ? "renewed in the launch's identity check" : "renewed before the launch");
    // Gives each round its own tokens, so that values the first round made known for masking
    // cannot help the second to pass.
    const std::string n = duringLaunch ? "7" : "3";
    velkapi::auth::Session held;
    held.Username = "Steve";
    held.UUID = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    held.McAccessToken = "mcHeld" + n + "-a81f4c2e9d";
    held.LauncherToken = "lnchHeld" + n + "-3b7e0d5c";
    held.RefreshToken = "rfrHeld" + n + "-c4d9a1e63f";
    // A copy, so both sessions belong to one account and differ in their three tokens only.
    velkapi::auth::Session renewed = held;
    renewed.McAccessToken = "mcNew" + n + "-6e2b9f0a47";
    renewed.LauncherToken = "lnchNew" + n + "-92c5e7a1";
    renewed.RefreshToken = "rfrNew" + n + "-0d8f3b6c25";
    // held has to be saved before renewed, since the test is about tokens that a later save
    // replaces. In the second round it is still the stored session when the launch begins.
    ASSERT_TRUE(held.Save());
    if (!duringLaunch) ASSERT_TRUE(renewed.Save());
    // Returning true tells the launch that the stored session was renewed. The lambda refers to
    // this round's locals, so the previous refresher must be back before the round ends.
    auto prev = SetOfficialSessionRefresher([&](const Context&) -> Result<bool> {
      if (!duringLaunch) return false;
      EXPECT_TRUE(renewed.Save());
      return true;
    });
    // The replaced tokens are printed after the plain word "stale" and the renewed refresh token
    // after "now", so both generations are checked in one run. The file holds them in clear and is
    // therefore left out of the search.
    ASSERT_TRUE(WriteFile(R("fake-says"), "stale " + held.McAccessToken + "\nstale " + held.LauncherToken + "\nstale " +
                                              held.RefreshToken + "\nnow " + renewed.RefreshToken + "\n"));
    auto saved = SetLaunchDiagnostics(nullptr);
    auto r = launch("1.5.2", {.Mode = "official"}, "say");
    (void)SetLaunchDiagnostics(saved);
    SetOfficialSessionRefresher(prev);
    ASSERT_FALSE(r.status) << r.log;
    EXPECT_NE(r.log.find("[minecraft] now [REDACTED]"), std::string::npos) << r.log;
    expectNowhere(r, "stale [REDACTED]", {held.McAccessToken, held.LauncherToken, held.RefreshToken, renewed.RefreshToken});
  }
}

// Presence and hosting as the launch decides them: a join through a
// loopback host publishes nothing, and the "empty" profile never hosts.
TEST_F(VersionLaunch, PresenceAndHostingChoices) {
  writeVersion("1.20.1", R"("-cp","${classpath}")", R"("--x")", gameJar);
  // Guards seen, as the providers may note things from threads of the launch.
  std::mutex m;
  std::vector<std::string> seen;
  auto note = [&](std::string s) {
    std::lock_guard lock(m);
    seen.push_back(std::move(s));
  };
  // Notes only what the choice is about: the server joined and the end. The hosting calls stay
  // silent.
  struct tracker : PlayInTracker {
    std::function<void(std::string)> note;
    void SetSession(std::string_view) override {}
    void SetLocalGame(std::string_view, std::string_view, bool) override {}
    void ClearLocalGame() override {}
    void RequestUpdate() override {}
    void SetMultiplayer(std::string_view n, std::string_view) override { note("multiplayer " + std::string(n)); }
    void Stop() override { note("stop"); }
  };
  LanHostProviders p;
  p.startPlayIn = [&](const Context&, const PlayInStart& s) -> Result<std::shared_ptr<PlayInTracker>> {
    note("presence " + s.mode + " " + s.displayName);
    auto t = std::make_shared<tracker>();
    t->note = note;
    return t;
  };
  // Notes the request before failing, so even one refused attempt to host would show up in seen.
  p.createHostSession = [&](const Context&, const HostSessionRequest&) -> Result<std::shared_ptr<RelayHostSession>> {
    note("host");
    return Fail("no relay");
  };
  auto saved = SetLanHostProviders(p);
  // The host is trimmed and recognised in capitals; the log line shows it trimmed, with its
  // letters as given.
  auto local = launch("1.20.1", {.Mode = "empty", .Nickname = "Steve", .Host = " LOCALHOST ", .Port = 25565});
  ASSERT_TRUE(local.status) << local.status.error().message();
  EXPECT_NE(local.log.find("playin tracker skipped for local proxy join target=LOCALHOST:25565"), std::string::npos);
  // All the providers were in place, so an empty list means that neither presence nor hosting was
  // even tried.
  EXPECT_TRUE(seen.empty());
  auto remote = launch("1.20.1", {.Mode = "empty", .Nickname = "Steve", .Host = "mc.example.org", .Port = 25565});
  ASSERT_TRUE(remote.status) << remote.status.error().message();
  (void)SetLanHostProviders(saved);
  // The whole list in order: presence starts under the mode name "offline", the server is
  // announced, and the tracker is stopped by the end of the launch. A "host" entry anywhere would
  // break the match.
  EXPECT_EQ(seen, (std::vector<std::string>{"presence offline Minecraft", "multiplayer mc.example.org:25565", "stop"}));
}

TEST_F(VersionLaunch, MissingFilesAndBadIDs) {
  writeVersion("1.20.1", R"("-cp","${classpath}")", R"("--x")", gameJar);
  // Removed after the version was written, so the description is intact and only the file is lost.
  // The error must name the full path.
  std::filesystem::remove(R("versions/1.20.1/1.20.1.jar"));
  auto r = launch("1.20.1", {.Mode = "empty", .Nickname = "Steve"});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "classpath contains missing jar(s): " + R("versions/1.20.1/1.20.1.jar"));

  // A main class of blanks counts as empty. The launch must say so itself and not leave it to the
  // JVM.
  writeVersion("1.20.2", R"("-cp","${classpath}")", R"("--x")", gameJar, "  ");
  r = launch("1.20.2", {.Mode = "empty", .Nickname = "Steve"});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "mainClass is empty in meta for 1.20.2");

  // Each of these ids holds a separator or a step upwards and would point to another folder when
  // joined to a path. The launch must fail and quote the id as it was given.
  for (const char* id : {"../1.20.1", "a/b", "..", "x\\y"}) {
    auto bad = launch(id, {.Mode = "empty", .Nickname = "Steve"});
    ASSERT_FALSE(bad.status) << id;
    EXPECT_NE(bad.status.error().message().find(id), std::string::npos) << bad.status.error().message();
  }
  // An id of blanks is reported as empty, with a message of its own.
  EXPECT_EQ(launch(" ", {}).status.error().message(), "empty version");
}

}  // namespace
}  // namespace kx::mine
