#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "core/context.h"
#include "platform/net/net.h"
#include "platform/proc/process.h"
#include "support/env.h"
#include "support/tempdir.h"

namespace kx::proc {
namespace {

using namespace std::chrono_literals;

Command Sh(std::string script) {
  Command c;
  c.path = "/bin/sh";
  c.args = {"-c", std::move(script)};
  c.stdoutMode = Output::Capture;
  c.stderrMode = Output::Capture;
  return c;
}

// True while pid names a live (not zombie) process.
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

TEST(ProcRun, ExitStatusesAndCapturedStreams) {
  struct Case {
    std::string script;
    std::string err;  // empty: success
    int code, signal;
  } cases[] = {
      {"echo out; echo err >&2", "", 0, 0},
      {"echo out; echo err >&2; exit 3", "exit status 3", 3, 0},
      {"echo out; echo err >&2; kill -KILL $$", "signal: killed", -1, SIGKILL},
      {"echo out; echo err >&2; kill -TERM $$", "signal: terminated", -1, SIGTERM},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = proc::Run(Context::Background(), Sh(c.script));
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->stdoutData, "out\n");
      EXPECT_EQ(r->stderrData, "err\n");
      EXPECT_TRUE(r->status.Success());
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
    auto* ee = As<ExitError>(r.error());
    ASSERT_NE(ee, nullptr);
    EXPECT_EQ(ee->status.code, c.code);
    EXPECT_EQ(ee->status.signal, c.signal);
    EXPECT_EQ(ee->stdoutData, "out\n");
    EXPECT_EQ(ee->stderrData, "err\n");
  }
}

TEST(ProcRun, EnvironmentReplacedOrLaidOver) {
  kx::testing::EnvGuard env;
  env.Set("KX_PROC_BASE", "base");
  env.Set("KX_PROC_OTHER", "other");
  struct Case {
    bool replace;
    std::vector<std::string> entries;
    std::string want;
  } cases[] = {
      {false, {}, "base|other|\n"},
      {false, {"KX_PROC_EXTRA=e"}, "base|other|e\n"},
      {false, {"KX_PROC_BASE=over", "KX_PROC_EXTRA=1", "KX_PROC_EXTRA=2"}, "over|other|2\n"},
      {true, {"KX_PROC_EXTRA=only"}, "||only\n"},
  };
  for (auto& c : cases) {
    // /bin/sh by absolute path: a replaced environment has no PATH.
    auto cmd = Sh("echo \"$KX_PROC_BASE|$KX_PROC_OTHER|$KX_PROC_EXTRA\"");
    cmd.env = c.entries;
    cmd.replaceEnv = c.replace;
    auto r = proc::Run(Context::Background(), cmd);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->stdoutData, c.want);
  }
  // A replaced environment is exactly what was given, duplicates folded.
  Command envOnly;
  envOnly.path = "/usr/bin/env";
  envOnly.replaceEnv = true;
  envOnly.env = {"A=1", "B=2", "A=3"};
  envOnly.stdoutMode = Output::Capture;
  auto r = proc::Run(Context::Background(), envOnly);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->stdoutData, "B=2\nA=3\n");
}

TEST(ProcRun, WorkingDirectory) {
  kx::testing::TempDir dir;
  std::filesystem::create_directory(dir / "sub");
  auto cmd = Sh("pwd -P; echo \"$PWD\"; cat marker");
  dir.Write("sub/marker", "here\n");
  cmd.dir = dir / "sub";
  auto r = proc::Run(Context::Background(), cmd);
  ASSERT_TRUE(r) << r.error().message();
  std::string real = std::filesystem::canonical(dir / "sub").string();
  EXPECT_EQ(r->stdoutData, real + "\n" + (dir / "sub") + "\nhere\n");

  cmd.dir = dir / "missing";
  auto bad = Start(cmd);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "chdir " + (dir / "missing") + ": no such file or directory");
}

// A process object owns its child unless it gives it up: then the child
// outlives the object, and only its own end (reaped here) stops it.
TEST(ProcStart, ReleasedChildOutlivesItsObject) {
  Command cmd;
  cmd.path = "/bin/sleep";
  cmd.args = {"30"};
  auto p = Start(cmd);
  ASSERT_TRUE(p) << p.error().message();
  const pid_t pid = (*p)->Pid();
  (*p)->Release();
  p->reset();
  EXPECT_EQ(::kill(pid, 0), 0) << "the released child was killed with its object";
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));

  // Without Release the object still ends its child.
  auto q = Start(cmd);
  ASSERT_TRUE(q);
  const pid_t qpid = (*q)->Pid();
  q->reset();
  EXPECT_NE(::kill(qpid, 0), 0);
}

TEST(ProcStart, ErrorsReadLikeGo) {
  kx::testing::TempDir dir;
  std::string plain = dir.Write("plain.txt", "not a program");
  struct Case {
    std::string path, text;
  } cases[] = {
      {"/no/such", "fork/exec /no/such: no such file or directory"},
      {plain, "fork/exec " + plain + ": permission denied"},
      {"kx-no-such-program", "exec: \"kx-no-such-program\": executable file not found in $PATH"},
      {"", "exec: no command"},
  };
  for (auto& c : cases) {
    Command cmd;
    cmd.path = c.path;
    auto r = Start(cmd);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.text);
  }
  Command missing;
  missing.path = "kx-no-such-program";
  EXPECT_TRUE(Is(Start(missing).error(), ErrNotFound()));
}

TEST(ProcLookPath, SearchesPathAndRefusesRelativeEntries) {
  kx::testing::TempDir dir;
  std::string tool = dir.Write("bin/kxtool", "#!/bin/sh\necho tool \"$@\"\n");
  ::chmod(tool.c_str(), 0755);
  dir.Write("bin/kxdata", "data");
  std::filesystem::create_directory(dir / "bin/kxdir");
  kx::testing::EnvGuard env;
  env.Set("PATH", "/nonexistent:" + (dir / "bin"));

  auto found = LookPath("kxtool");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, tool);
  for (std::string name : {"kxdata", "kxdir"}) {
    auto r = LookPath(name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "exec: \"" + name + "\": executable file not found in $PATH");
  }
  // Start finds bare names the same way.
  Command cmd;
  cmd.path = "kxtool";
  cmd.args = {"a b"};
  cmd.stdoutMode = Output::Capture;
  auto r = proc::Run(Context::Background(), cmd);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->stdoutData, "tool a b\n");

  env.Set("PATH", "bin");
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto rel = LookPath("kxtool");
  std::filesystem::current_path(cwd);
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().message(), "exec: \"kxtool\": cannot run executable found relative to current directory");
}

TEST(ProcRun, StdinBytesReachTheChild) {
  // More than a pipe holds, so feeding and capturing must overlap.
  std::string data;
  for (int i = 0; i < 200000; ++i) data += std::to_string(i) + "\n";
  Command cmd;
  cmd.path = "/bin/cat";
  cmd.stdinMode = Input::Bytes;
  cmd.stdinData = data;
  cmd.stdoutMode = Output::Capture;
  auto r = proc::Run(Context::Background(), cmd);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->stdoutData == data);

  // No input at all reads as an empty stdin.
  auto none = proc::Run(Context::Background(), Sh("wc -c"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->stdoutData.find_first_not_of(' '), none->stdoutData.find('0'));
}

TEST(ProcRun, LineCallbacksGetEveryLine) {
  std::vector<std::string> out, err;
  auto cmd = Sh("printf 'a\\nb\\r\\n\\nlast'; printf 'e1\\ne2\\n' >&2");
  cmd.stdoutMode = Output::Lines;
  cmd.stderrMode = Output::Lines;
  cmd.onStdoutLine = [&](std::string_view l) { out.emplace_back(l); };
  cmd.onStderrLine = [&](std::string_view l) { err.emplace_back(l); };
  auto r = proc::Run(Context::Background(), cmd);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(out, (std::vector<std::string>{"a", "b", "", "last"}));
  EXPECT_EQ(err, (std::vector<std::string>{"e1", "e2"}));
}

TEST(ProcRun, ChunkCallbacksGetTheBytesAsTheyCome) {
  std::string out, err;
  auto cmd = Sh("printf 'a\\nb\\r\\n\\nlast'; printf 'e1' >&2");
  cmd.stdoutMode = Output::Chunks;
  cmd.stderrMode = Output::Chunks;
  cmd.onStdoutChunk = [&](std::string_view d) { out.append(d); };
  cmd.onStderrChunk = [&](std::string_view d) { err.append(d); };
  auto r = proc::Run(Context::Background(), cmd);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(out, "a\nb\r\n\nlast");
  EXPECT_EQ(err, "e1");
}

TEST(ProcRun, ContextEndKillsChildPromptly) {
  struct Case {
    const char* name;
    bool cancel;
    const Error* cause;
  } cases[] = {{"deadline", false, &ErrDeadlineExceeded()}, {"cancel", true, &ErrCanceled()}};
  // Time enough for the shell to start and write its line even on a loaded
  // machine; the child would otherwise run for 30 s.
  const Duration after = 500ms;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = c.cancel ? WithCancel(Context::Background()) : WithTimeout(Context::Background(), after);
    std::jthread canceller;
    if (c.cancel) canceller = std::jthread([cancel = cancel, after] {
      std::this_thread::sleep_for(after);
      cancel();
    });
    auto cmd = Sh("echo started; exec sleep 30");
    auto start = SteadyClock::now();
    auto r = proc::Run(ctx, cmd);
    auto took = SteadyClock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), *c.cause)) << r.error().message();
    EXPECT_EQ(r.error().message(), "signal: killed");
    EXPECT_LT(took, 10s);
    auto* ee = As<ExitError>(r.error());
    ASSERT_NE(ee, nullptr);
    EXPECT_EQ(ee->stdoutData, "started\n");
  }
}

TEST(ProcRun, GraceLetsTheChildExitCleanly) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  // The trap runs between short sleeps, so TERM is handled quickly.
  auto cmd = Sh("trap 'echo cleaned; exit 7' TERM; while :; do sleep 0.02; done");
  auto r = proc::Run(ctx, cmd, RunOptions{.grace = 10s});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exit status 7");
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded()));
  EXPECT_EQ(As<ExitError>(r.error())->stdoutData, "cleaned\n");
}

TEST(ProcRun, GraceRunsOutAndTheWholeGroupIsKilled) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  // The shell ignores TERM and leaves a grandchild holding its stdout.
  auto cmd = Sh("trap '' TERM; sleep 30 & echo $!; wait");
  cmd.newProcessGroup = true;
  pid_t grandchild = 0;
  cmd.stdoutMode = Output::Lines;
  cmd.onStdoutLine = [&](std::string_view l) { grandchild = std::stoi(std::string(l)); };
  auto start = SteadyClock::now();
  auto r = proc::Run(ctx, cmd, RunOptions{.grace = 200ms});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "signal: killed");
  EXPECT_LT(SteadyClock::now() - start, 5s);
  ASSERT_GT(grandchild, 0);
  // Its streams close a moment before the kernel marks it dead.
  for (auto until = SteadyClock::now() + 2s; Alive(grandchild) && SteadyClock::now() < until;)
    std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(Alive(grandchild));
}

TEST(ProcHandle, NoDescriptorLeaksIntoChildren) {
  // Ours are close-on-exec; this one deliberately is not, as a careless
  // library's might be.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  auto listener = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(listener);
  Command cmd;
  cmd.path = "/bin/sleep";
  cmd.args = {"30"};
  cmd.stdinMode = Input::Pipe;
  cmd.stdoutMode = Output::Pipe;
  cmd.stderrMode = Output::Capture;
  auto p = Start(cmd);
  ASSERT_TRUE(p) << p.error().message();
  // The program may open files of its own for a moment while it starts
  // (locale data); a leaked descriptor stays.
  const std::set<std::string> want{"0", "1", "2"};
  std::set<std::string> fds;
  for (auto until = SteadyClock::now() + 2s; SteadyClock::now() < until; std::this_thread::sleep_for(5ms)) {
    fds.clear();
    for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string((*p)->Pid()) + "/fd"))
      fds.insert(e.path().filename().string());
    if (fds == want) break;
  }
  EXPECT_EQ(fds, want);
  ::close(leaky);
  ASSERT_TRUE((*p)->Kill());
  EXPECT_EQ((*p)->Wait().String(), "signal: killed");
}

TEST(ProcHandle, StreamsThroughPipes) {
  Command cmd;
  cmd.path = "/bin/cat";
  cmd.stdinMode = Input::Pipe;
  cmd.stdoutMode = Output::Pipe;
  auto p = Start(cmd);
  ASSERT_TRUE(p) << p.error().message();
  auto in = (*p)->Stdin();
  auto out = (*p)->Stdout();
  ASSERT_TRUE(in && out);
  EXPECT_EQ((*p)->Stderr(), nullptr);
  for (std::string msg : {"ping\n", "pong\n"}) {
    ASSERT_TRUE(in->Write(msg.data(), msg.size()));
    char buf[16];
    ASSERT_TRUE(net::ReadFull(*out, buf, msg.size()));
    EXPECT_EQ(std::string(buf, msg.size()), msg);
  }
  // A read deadline bounds a wait for output that is not coming.
  ASSERT_TRUE(out->SetReadDeadline(SteadyClock::now() + 30ms));
  char buf[16];
  auto quiet = out->Read(buf, sizeof buf);
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().message(), "read |0: i/o timeout");
  ASSERT_TRUE(out->SetReadDeadline(std::nullopt));
  ASSERT_TRUE(in->Close());
  auto eof = out->Read(buf, sizeof buf);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(Is(eof.error(), net::ErrEOF()));
  EXPECT_TRUE((*p)->Wait().Success());
  EXPECT_TRUE((*p)->Err());
}

TEST(ProcHandle, WritingToAChildThatLeftFailsWithoutKillingUs) {
  Command cmd;
  cmd.path = "/bin/true";
  cmd.stdinMode = Input::Pipe;
  auto p = Start(cmd);
  ASSERT_TRUE(p);
  (*p)->Wait();
  std::string chunk(1 << 16, 'x');
  auto w = (*p)->Stdin()->Write(chunk.data(), chunk.size());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "write |1: broken pipe");
}

TEST(ProcHandle, ReapedChildIsNeverSignalledAgain) {
  Command cmd;
  cmd.path = "/bin/sh";
  cmd.args = {"-c", "exit 4"};
  auto p = Start(cmd);
  ASSERT_TRUE(p);
  // Two waiters get the same status.
  auto other = std::async(std::launch::async, [&] { return (*p)->Wait(); });
  ExitStatus st = (*p)->Wait();
  EXPECT_EQ(st.code, 4);
  EXPECT_EQ(other.get().code, 4);
  EXPECT_TRUE((*p)->Exited());
  EXPECT_EQ((*p)->Err().error().message(), "exit status 4");
  EXPECT_TRUE((*p)->Kill());  // nothing to do
  auto sig = (*p)->Signal(SIGTERM);
  ASSERT_FALSE(sig);
  EXPECT_TRUE(Is(sig.error(), ErrProcessDone()));
  EXPECT_EQ(sig.error().message(), "os: process already finished");
}

TEST(ProcHandle, DroppingTheHandleKillsAndReapsTheChild) {
  pid_t pid;
  {
    Command cmd;
    cmd.path = "/bin/sleep";
    cmd.args = {"30"};
    auto p = Start(cmd);
    ASSERT_TRUE(p);
    pid = (*p)->Pid();
    ASSERT_TRUE(Alive(pid));
  }
  // Reaped, not a zombie: the pid is gone altogether.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

TEST(ProcHandle, WaitDelayStopsWaitingForAnOrphanedStream) {
  auto cmd = Sh("sleep 30 & echo started");
  cmd.newProcessGroup = true;
  cmd.waitDelay = 100ms;
  auto p = Start(cmd);
  ASSERT_TRUE(p);
  auto start = SteadyClock::now();
  EXPECT_TRUE((*p)->Wait().Success());
  EXPECT_LT(SteadyClock::now() - start, 5s);
  EXPECT_EQ((*p)->CapturedStdout(), "started\n");
  ::kill(-(*p)->Pid(), SIGKILL);  // the orphan, still in the group
}

TEST(ProcExitStatus, TextsMatchGo) {
  struct Case {
    ExitStatus st;
    std::string text;
  } cases[] = {
      {{0, 0, false}, "exit status 0"},
      {{255, 0, false}, "exit status 255"},
      {{-1, SIGKILL, false}, "signal: killed"},
      {{-1, SIGSEGV, true}, "signal: segmentation fault (core dumped)"},
      {{-1, SIGINT, false}, "signal: interrupt"},
      {{-1, SIGXCPU, false}, "signal: CPU time limit exceeded"},
  };
  for (auto& c : cases) EXPECT_EQ(c.st.String(), c.text);
}

}  // namespace
}  // namespace kx::proc
