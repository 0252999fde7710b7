/*
 * Drives the play-time recorder through a log file that another process writes and a clock that
 * only the test moves. Each step writes lines, then passes time so that exactly one scan reads
 * them; at the end Finish stores the segments and Consume takes them out. A segment's times come
 * from the scans and not from the stamps in the lines, which makes the expected seconds exact. The
 * later tests cover the parts on their own: the line rules, local hosts, and the world names found
 * under saves.
 */
#include "backend/mine/playtargets/recorder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "platform/proc/process.h"
#include "support/node_peer.h"
#include "support/tempdir.h"

namespace kx::mine::playtargets {
namespace {

using namespace std::chrono_literals;
using ::kx::testing::TempDir;

// Wall time at offset zero. File times in the world tests are set relative to it, so that they fit
// the recorder's clock.
const WallTime kStart = WallTime(std::chrono::seconds(1'700'000'000));
// Real time a test waits for the tail task, far above what one scan takes.
constexpr auto kPatience = 60s;

// Time that moves only when the test passes it. Passing the tail task's
// wake time lets exactly one scan run, and Pass returns once the task is
// back asleep, so everything that scan read has been handled.
class ScanClock final : public Clock {
 public:
  // Wall and steady time are both worked out from the one offset, so they move together and by the
  // same amount.
  WallTime Now() const override {
    std::lock_guard lk(mu_);
    return kStart + std::chrono::duration_cast<WallClock::duration>(offset_);
  }
  SteadyClock::time_point SteadyNow() const override {
    std::lock_guard lk(mu_);
    return SteadyClock::time_point(offset_);
  }
  // Blocks until the test's time reaches the wake time or the context ends. Sleep is const, as the
  // overridden method is, so the state it changes is mutable.
  Status Sleep(const Context& ctx, Duration d) const override {
    // The callback wakes the waiter when the context ends; without it a cancelled task would sleep
    // on until the next Pass. It locks mu_ itself, so it is registered before mu_ is taken here.
    auto reg = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    // Kept as a point on the test's time line, not as a length, so Pass can compare it with the
    // offset directly.
    wake_ = offset_ + d;
    ++entered_;
    sleeping_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return offset_ >= wake_ || ctx.Done(); });
    sleeping_ = false;
    // Read under the lock. When the time has come and the context has ended too, the sleep counts
    // as completed.
    bool woke = offset_ >= wake_;
    lk.unlock();
    // Done after unlocking, because a callback that is running at this moment needs mu_ to finish.
    reg.Reset();
    if (!woke) return Fail(*ctx.Err());
    return Ok();
  }

  void Pass(Duration d) {
    std::unique_lock lk(mu_);
    // The task may still be busy or not yet started. Moving the time before it sleeps would put
    // its next wake time later than the test reckons with.
    ASSERT_TRUE(cv_.wait_for(lk, kPatience, [&] { return sleeping_; })) << "the tail task never slept";
    offset_ += d;
    // A shorter step would leave the task asleep and the wait below would run into its timeout.
    // The shortest step in the tables is 750 ms, so the scan period must not be longer than that.
    ASSERT_GE(offset_, wake_) << "pass at least one scan period";
    auto scans = entered_;
    cv_.notify_all();
    // Waits for the next entry into Sleep and not for sleeping_, which is still true until the
    // woken task gets the lock.
    ASSERT_TRUE(cv_.wait_for(lk, kPatience, [&] { return entered_ > scans; })) << "the scan never ended";
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Duration offset_{0};
  mutable Duration wake_{0};
  mutable std::uint64_t entered_ = 0;
  mutable bool sleeping_ = false;
};

// The game's side: another process appending to the log while the
// recorder follows it.
class LogWriter {
 public:
  // Commands go to the helper's stdin and its answers come back on stdout. If it cannot be
  // started, proc_ stays null: Do then fails its first check and the destructor returns at once.
  explicit LogWriter(const std::string& logPath) {
    proc::Command cmd;
    cmd.path = "python3";
    cmd.args = {::kx::testing::SourceDir() + "/tests/backend/mine/playtargets/log_writer.py", logPath};
    cmd.stdinMode = proc::Input::Pipe;
    cmd.stdoutMode = proc::Output::Pipe;
    cmd.stderrMode = proc::Output::Inherit;
    auto p = proc::Start(cmd);
    EXPECT_TRUE(p) << p.error().message();
    if (p) proc_ = std::move(*p);
  }
  ~LogWriter() {
    if (!proc_) return;
    (void)proc_->Stdin()->Close();
    proc_->Wait();
  }

  // Returns only after the helper has answered "ok", so the lines are in the log before the test
  // lets the next scan run.
  void Do(const std::string& command) {
    ASSERT_TRUE(proc_);
    std::string line = command + "\n";
    ASSERT_TRUE(proc_->Stdin()->Write(line.data(), line.size()));
    std::string reply;
    while (!reply.ends_with("\n")) {
      char c;
      // Read one byte at a time, so nothing beyond the end of this answer is taken from the pipe.
      auto n = proc_->Stdout()->Read(&c, 1);
      ASSERT_TRUE(n) << "writer gone after: " << command;
      reply.push_back(c);
    }
    ASSERT_EQ(reply, "ok\n") << command;
  }

 private:
  std::unique_ptr<proc::Process> proc_;
};

// The recorder holds a pointer to the clock and is declared last, so it is destroyed first, while
// the clock is still there. The writer is ready before the constructor's body uses it.
struct GameRun {
  TempDir dir;
  ScanClock clock;
  Timings timings;
  LogWriter writer{dir / "logs/latest.log"};
  std::unique_ptr<Recorder> rec;

  explicit GameRun(const Context& ctx = Context::Background()) {
    // What the log held before the run is not the run's.
    writer.Do("append [Render thread/INFO]: Connecting to before.example, 25565");
    rec = StartRecorder(ctx, dir.path(), RecorderOptions{&clock, timings});
  }
  // "+truncate" is sent as "truncate"; any other line is sent with "append " before it.
  void Lines(const std::vector<std::string>& lines) {
    for (const auto& l : lines) writer.Do(l.starts_with("+") ? l.substr(1) : "append " + l);
  }
  // Finish reads what is left of the log and stores the segments; Consume then hands them over and
  // empties the slot for the next run.
  std::vector<Segment> Finish() {
    rec->Finish();
    return Consume();
  }
};

struct Want {
  std::string kind, key;
  std::int64_t seconds;
};

// Checks in passing that each segment's name equals its key, then keeps only the fields that the
// tables compare.
std::vector<Want> summary(const std::vector<Segment>& segments) {
  std::vector<Want> out;
  for (const auto& s : segments) {
    EXPECT_EQ(s.Name, s.Key);
    out.push_back({s.Kind, s.Key, s.Seconds});
  }
  return out;
}

// gtest uses this for the elements when it compares two vectors, and the operator below to print
// them when they differ.
bool operator==(const Want& a, const Want& b) { return a.kind == b.kind && a.key == b.key && a.seconds == b.seconds; }
std::ostream& operator<<(std::ostream& os, const Want& w) {
  return os << "{" << w.kind << " " << w.key << " " << w.seconds << "s}";
}

// Each step writes its lines (a leading "+" sends a raw writer command),
// then lets the given time pass, which runs one scan at its end.
struct Step {
  // May be empty; then time passes with nothing new in the log.
  std::vector<std::string> lines;
  Duration pass;
};

// The first case, traced: lobby is seen by the scan at 1 s, the same host in capitals at 21 s
// changes nothing, and hub at 41 s closes lobby with 40 s. The run ends at 57 s, which leaves 16 s
// for hub. Host names are compared in lower case and trimmed, and the key always has the port.
TEST(Recorder, CutsTheRunIntoSegmentsFromTheLog) {
  const std::string render = "[12:00:01] [Render thread/INFO]: ";
  const std::string server = "[12:00:01] [Server thread/INFO]: ";
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<Want> want;
  };
  // Visits under 15 s are dropped: one seen at 1 s and lost at 15 s has 14 s and goes, one lost at
  // 16 s has 15 s and stays. A world counts from the line that opened it even when its name comes
  // later: "My World" opens at 1 s, is named at 21 s and closes at 31 s, which makes 30 s. The
  // first name stays, so "Other" changes nothing.
  const Case cases[] = {
      {"connect, the same host in capitals, a switch",
       {{{render + "Connecting to lobby, 25565"}, 1s},
        {{render + "Connecting to LOBBY, 25565"}, 20s},
        {{render + "Connecting to hub , 25566"}, 20s},
        {{}, 16s}},
       {{"server", "lobby:25565", 40}, {"server", "hub:25566", 16}}},
      {"a local host closes the open segment and records nothing",
       {{{render + "Connecting to lobby, 25565"}, 1s},
        {{render + "Connecting to 127.0.0.1, 25565"}, 30s},
        {{}, 30s},
        {{render + "Connecting to LocalHost, 25565"}, 1s}},
       {{"server", "lobby:25565", 30}}},
      {"disconnect closes a server",
       {{{render + "Connecting to lobby, 25565"}, 1s}, {{render + "Disconnected from server"}, 20s}, {{}, 20s}},
       {{"server", "lobby:25565", 20}}},
      {"[CHAT] lines never change a segment",
       {{{render + "Connecting to lobby, 25565"}, 1s},
        {{render + "[CHAT] <Bob> I disconnected, Connecting to evil, 25565",
          render + "[CHAT] Preparing level \"Chat\"", render + "[CHAT] starting minecraft server"},
         20s},
        {{}, 20s}},
       {{"server", "lobby:25565", 40}}},
      {"a 14-second visit is dropped",
       {{{render + "Connecting to short, 25565"}, 1s},
        {{}, 13250ms},
        {{render + "Lost connection: Timed out"}, 750ms},
        {{}, 1s}},
       {}},
      {"a 15-second visit is recorded",
       {{{render + "Connecting to long, 25565"}, 1s},
        {{}, 14250ms},
        {{render + "Lost connection: Timed out"}, 750ms},
        {{}, 1s}},
       {{"server", "long:25565", 15}}},
      {"an unnamed world named by saving chunks, closed by the singleplayer stop",
       {{{server + "Loaded 7 advancements"}, 1s},
        {{server + "Saving chunks for level 'ServerLevel[My World]'/minecraft:overworld"}, 20s},
        {{server + "Saving chunks for level 'ServerLevel[Other]'/minecraft:the_nether"}, 5s},
        {{server + "Stopping singleplayer server as player logged out"}, 5s},
        {{}, 30s}},
       {{"world", "My World", 30}}},
      {"preparing level opens a world, and changes nothing while another is open",
       {{{server + "Preparing level \"Alpha\""}, 1s},
        {{server + "Preparing level \"Beta\""}, 20s},
        {{render + "Stopping singleplayer server"}, 20s},
        {{server + "Loaded 3 advancements"}, 1s},
        {{server + "Preparing level \" Gamma \""}, 20s},
        {{render + "Connecting to lobby, 25565"}, 20s}},
       {{"world", "Alpha", 40}, {"world", "Gamma", 40}}},
      {"a Russian phrase in capitals opens a world; inside a word it does not",
       {{{render + "Connecting to lobby, 25565"}, 1s},
        {{render + "Перезагрузка мира"}, 20s},
        {{render + "ЗАГРУЗКА МИРА…"}, 20s},
        {{server + "Saving chunks for level 'ServerLevel[Мир]'/minecraft:overworld"}, 5s},
        {{render + "Stopping singleplayer server"}, 15s}},
       {{"server", "lobby:25565", 40}, {"world", "Мир", 20}}},
      {"a letter outside ASCII that folds onto a rule's letter, Russian lines with and without a phrase, rule "
       "words in any case",
       {{{server + "Loaded 7 advancements"}, 1s},
        {{server + "\u017Faving chunks for level 'ServerLevel[Long S]'/minecraft:overworld"}, 20s},
        {{render + "Загрузка ресурсов завершена"}, 1s},
        {{render + "STOPPING SINGLEPLAYER SERVER"}, 9s},
        {{render + "Загрузка Мира"}, 5s},
        {{server + "Saving chunks for level 'ServerLevel[Мир]'/minecraft:overworld"}, 15s},
        {{render + "Stopping singleplayer server"}, 1s}},
       {{"world", "Long S", 30}, {"world", "Мир", 16}}},
      {"the English world-start phrase as a whole word only",
       {{{render + "Connecting to lobby, 25565"}, 1s},
        {{render + "Restarting minecraft servers"}, 20s},
        {{render + "Starting integrated minecraft server version 1.20.1"}, 20s},
        {{server + "Preparing level \"Named\""}, 1s},
        {{render + "Stopping singleplayer server"}, 20s}},
       {{"server", "lobby:25565", 40}, {"world", "Named", 21}}},
      {"a truncated log is read from its start",
       {{{render + "Connecting to lobby, 25565"}, 1s},
        {{"+truncate", render + "Connecting to hub, 25566"}, 20s},
        {{}, 20s}},
       {{"server", "lobby:25565", 20}, {"server", "hub:25566", 20}}},
      {"a replaced log is read from its start",
       {{{render + "Connecting to lobby, 25565"}, 1s},
        {{"+replace", render + "Connecting to hub, 25566"}, 20s},
        {{}, 20s}},
       {{"server", "lobby:25565", 20}, {"server", "hub:25566", 20}}},
      {"a 70 KiB line, written across two scans, is handled whole",
       {{{"+append-raw " + render + std::string(40 << 10, 'y')}, 1s},
        {{"+long 30 Connecting to big, 25565"}, 1s},
        {{}, 20s}},
       {{"server", "big:25565", 20}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a new folder, clock and recorder, so no offset or open segment is carried
    // over.
    GameRun run;
    for (const auto& step : c.steps) {
      run.Lines(step.lines);
      run.clock.Pass(step.pass);
    }
    // The final scan runs without any time having passed, so a segment still open ends at the last
    // step's time.
    EXPECT_EQ(summary(run.Finish()), c.want);
  }
}

TEST(Recorder, ReadsALargeGrowthInOrderOverSeveralScans) {
  GameRun run;
  // 9 MiB between two scans: at most 4 MiB is read per scan, so the three
  // servers are met 20 s apart and each gets its time.
  run.Lines({"[Render thread/INFO]: Connecting to first, 25565", "+fill 4718592",
             "[Render thread/INFO]: Connecting to second, 25565", "+fill 4194304",
             "[Render thread/INFO]: Connecting to third, 25565", "+fill 524288"});
  // The fills are 4.5, 4 and 0.5 MiB. The scan at 1 s stops at 4 MiB and meets only the first
  // server; the one at 21 s goes on to 8 MiB and meets the second; the one at 41 s reaches the
  // third, just past 8.5 MiB.
  run.clock.Pass(1s);
  run.clock.Pass(20s);
  run.clock.Pass(20s);
  run.clock.Pass(20s);
  auto segments = run.Finish();
  EXPECT_EQ(summary(segments), (std::vector<Want>{{"server", "first:25565", 20},
                                                  {"server", "second:25565", 20},
                                                  {"server", "third:25565", 20}}));
  ASSERT_EQ(segments.size(), 3u);
  // A segment ends at the scan that meets the next server: the first at 1 + 20 = 21 s. The last
  // one ends with the run at 61 s.
  EXPECT_EQ(segments[0].EndedAt, kStart + 21s);
  EXPECT_EQ(segments[2].EndedAt, kStart + 61s);
}

// Finish may be called again without storing the run twice, and Consume gives each run out only
// once.
TEST(Recorder, FinishStoresOnceAndConsumeEmptiesTheSlot) {
  GameRun run;
  run.Lines({"[Render thread/INFO]: Connecting to lobby, 25565"});
  run.clock.Pass(1s);
  run.clock.Pass(20s);
  // Lines the game writes last are read by the final scan.
  run.Lines({"[Render thread/INFO]: Connecting to hub, 25566"});
  run.rec->Finish();
  run.rec->Finish();
  // The final scan reads the switch to hub, which closes lobby at 21 s with its 20 s. The hub
  // visit has no time at all and is dropped as too short.
  EXPECT_EQ(summary(Consume()), (std::vector<Want>{{"server", "lobby:25565", 20}}));
  EXPECT_TRUE(Consume().empty());

  // A recorder whose launch context ended still hands its run over.
  auto [ctx, cancel] = WithCancel(Context::Background());
  GameRun other(ctx);
  other.Lines({"[Render thread/INFO]: Connecting to lobby, 25565"});
  other.clock.Pass(1s);
  other.clock.Pass(20s);
  // Ends the tail task's sleep with an error in place of a scan. Finish must still deliver the 20
  // s recorded up to then.
  cancel();
  other.rec->Finish();
  EXPECT_EQ(summary(Consume()), (std::vector<Want>{{"server", "lobby:25565", 20}}));
}

// The rules read by hand on plain ASCII lines take what their patterns
// take, at the edges of each pattern too.
TEST(Recorder, HandReadRulesAgreeWithTheirPatterns) {
  // The lines probe the edges: a letter, underscore or hyphen before the phrase, missing or
  // doubled spaces, a port with a digit too many or a letter behind it, and quotes or brackets
  // that are empty or never closed. A line with two candidates shows whether both ways go on after
  // a first one that fails.
  const char* lines[] = {
      "Connecting to lobby, 25565",
      "connecting TO  Lobby.Example ,\t25565 and more",
      "xConnecting to lobby, 25565",
      "_connecting to lobby, 25565",
      "-Connecting to lobby, 25565",
      "Connecting tolobby, 25565",
      "Connecting to lobby 25565",
      "Connecting to lobby, 255650",
      "Connecting to lobby, 2556a",
      "Connecting to lobby, 25565.",
      "Connecting to , 25565",
      "Connecting to a,b, 1",
      "Connecting to x; Connecting to lobby, 7",
      "Connecting to lobby,",
      "Preparing level \"My World\"",
      "PREPARING LEVEL \"\" then preparing level \"Second\"",
      "Preparing level \"unclosed",
      "Preparing level  \"two spaces\"",
      "Saving chunks for level 'ServerLevel[My World]'/minecraft:overworld",
      "saving CHUNKS for level 'serverlevel[]'/x",
      "Saving chunks for level 'Plain'",
      "Saving chunks for level ''",
      "Saving chunks for level '' and Saving chunks for level 'Next]",
      "Saving chunks for level 'ServerLevel[",
      "nothing at all",
  };
  for (const char* l : lines) {
    SCOPED_TRACE(l);
    // The flag chooses between the two ways of reading the same line. What they capture is
    // compared only with each other, so a new line needs no expected value.
    EXPECT_EQ(detail::ruleCaptures(l, false), detail::ruleCaptures(l, true));
  }
}

TEST(IsLocalHost, OnlyThisMachine) {
  for (auto h : {"127.0.0.1", " LOCALHOST ", "::1", "0.0.0.0"}) EXPECT_TRUE(detail::isLocalHost(h)) << h;
  for (auto h : {"192.168.1.5", "127.0.0.2", "localhost.example", ""}) EXPECT_FALSE(detail::isLocalHost(h)) << h;
}

// Worlds under "saves", with their files' times set around the run's
// start.
struct Saves {
  TempDir dir;

  // Returns the folder's path. An empty levelName gives an empty level.dat, a world that has a
  // file but no name to read from it.
  std::string World(const std::string& folder, const std::string& levelName) {
    std::string path = dir / ("saves/" + folder);
    std::filesystem::create_directories(path);
    if (levelName.empty()) {
      dir.Write("saves/" + folder + "/level.dat", "");
    } else {
      auto wrote = ::kx::testing::RunNodePeer("nbt_peer.js", {"write-level", path + "/level.dat", levelName});
      EXPECT_TRUE(wrote) << wrote.error().message();
    }
    return path;
  }
  // Creates the file with one byte if it is missing, as for session.lock, and leaves existing
  // content alone. A negative offset means before the run's start.
  static void Touch(const std::string& file, Duration sinceStart) {
    if (!std::filesystem::exists(file)) std::ofstream(file).put('x');
    auto t = std::chrono::duration_cast<std::chrono::nanoseconds>((kStart + sinceStart).time_since_epoch()).count();
    // The time is split into whole seconds and the nanoseconds left over. The start is far above
    // zero, so the remainder stays positive for the small negative offsets used here.
    struct timespec times[2] = {{t / 1'000'000'000, t % 1'000'000'000}, {t / 1'000'000'000, t % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
  }
};

TEST(LatestTouchedWorld, TakesTheLastWrittenWorldSinceShortlyBeforeTheStart) {
  Saves s;
  // There is no saves folder yet, and that gives an empty name, not an error.
  EXPECT_EQ(detail::latestTouchedWorld(s.dir.path(), kStart, 30s), "");
  auto alpha = s.World("a-alpha", "Alpha World");
  auto beta = s.World("b-beta", "  Beta  ");
  auto plain = s.World("c-plain", "");
  auto old = s.World("d-old", "Old");
  // With 30 s of allowance the cut-off is 30 s before the start: c-plain at -29 s still counts and
  // d-old at -31 s does not. Alpha at 5 s is the latest.
  Saves::Touch(alpha + "/level.dat", 5s);
  Saves::Touch(beta + "/level.dat", -10s);
  Saves::Touch(plain + "/level.dat", -29s);
  Saves::Touch(old + "/level.dat", -31s);
  // A plain file directly under saves must be passed over.
  s.dir.Write("saves/not-a-folder", "x");
  EXPECT_EQ(detail::latestTouchedWorld(s.dir.path(), kStart, 30s), "Alpha World");

  // A later session lock wins over an earlier level.dat.
  Saves::Touch(beta + "/session.lock", 20s);
  EXPECT_EQ(detail::latestTouchedWorld(s.dir.path(), kStart, 30s), "Beta");
  // Equal times: the first folder by name stays.
  Saves::Touch(alpha + "/level.dat", 20s);
  EXPECT_EQ(detail::latestTouchedWorld(s.dir.path(), kStart, 30s), "Alpha World");
  // Without a LevelName the folder's name stands.
  Saves::Touch(plain + "/level.dat", 40s);
  EXPECT_EQ(detail::latestTouchedWorld(s.dir.path(), kStart, 30s), "c-plain");
  // Only worlds from 30 s before the start on count.
  EXPECT_EQ(detail::latestTouchedWorld(s.dir.path(), kStart + 71s, 30s), "");
  // A start 71 s later puts the cut-off at 41 s, just after c-plain's 40 s, so nothing counted
  // until d-old is touched at 100 s.
  Saves::Touch(old + "/level.dat", 100s);
  EXPECT_EQ(detail::latestTouchedWorld(s.dir.path(), kStart + 71s, 30s), "Old");
}

TEST(LevelDatName, ReadsTheFirstLevelNameAtAnyDepth) {
  EXPECT_EQ(detail::levelDatName(::kx::testing::FixturesDir() + "/real/nbt/level-1.14.4.dat"), "world");
  TempDir dir;
  std::string path = dir / "level.dat";
  auto wrote = ::kx::testing::RunNodePeer("nbt_peer.js", {"write-level", path, " Мой мир "});
  ASSERT_TRUE(wrote) << wrote.error().message();
  // The spaces around the stored name are trimmed, and the letters outside ASCII come through
  // unchanged.
  EXPECT_EQ(detail::levelDatName(path), "Мой мир");

  // Not gzip, cut short, or missing: no name.
  std::string whole = ::kx::testing::Slurp(path);
  // The length is given because the literal contains zero bytes; built from the pointer alone, the
  // string would stop at the first of them.
  EXPECT_EQ(detail::levelDatName(dir.Write("plain.dat", std::string("\x08\x00\x09LevelName\x00\x01x", 15))), "");
  // Twelve bytes hold little more than the gzip header, so the data breaks off almost at once.
  EXPECT_EQ(detail::levelDatName(dir.Write("cut.dat", whole.substr(0, 12))), "");
  EXPECT_EQ(detail::levelDatName(dir / "missing.dat"), "");
}

TEST(Recorder, NamesWorldsFromSavesAtTheEnd) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    Duration touched;  // of saves/w/level.dat, since the start
    std::vector<Want> want;
  };
  const std::string server = "[Server thread/INFO]: ";
  // The unnamed world opens at 1 s and closes at 31 s, which gives 30 s under the saved name. A
  // file touched 31 s before the start is too old to name it, one touched exactly 30 s before
  // still counts. Without any segment the whole run counts from its start, 1 + 20 = 21 s, but a
  // run of 14 s is below the limit and gives nothing.
  const Case cases[] = {
      {"an unnamed world takes the latest touched world's name",
       {{{server + "Loaded 7 advancements"}, 1s}, {{server + "Stopping singleplayer server"}, 30s}},
       10s,
       {{"world", "Saved World", 30}}},
      {"an unnamed world without a touched world is dropped",
       {{{server + "Loaded 7 advancements"}, 1s}, {{server + "Stopping singleplayer server"}, 30s}},
       -31s,
       {}},
      {"a run without segments becomes one world segment",
       {{{"[Render thread/INFO]: nothing to see"}, 1s}, {{}, 20s}},
       -30s,
       {{"world", "Saved World", 21}}},
      {"a run shorter than 15 seconds yields nothing",
       {{{}, 1s}, {{}, 13s}},
       5s,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GameRun run;
    auto world = run.dir / "saves/w";
    std::filesystem::create_directories(world);
    auto wrote = ::kx::testing::RunNodePeer("nbt_peer.js", {"write-level", world + "/level.dat", "Saved World"});
    ASSERT_TRUE(wrote) << wrote.error().message();
    // Has to come after the helper has written the file, since writing sets the real current time.
    Saves::Touch(world + "/level.dat", c.touched);
    for (const auto& step : c.steps) {
      run.Lines(step.lines);
      run.clock.Pass(step.pass);
    }
    EXPECT_EQ(summary(run.Finish()), c.want);
  }
}

}  // namespace
}  // namespace kx::mine::playtargets
