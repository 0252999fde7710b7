#pragma once
// Child processes: a Command describes what to run and where its standard
// streams go; Start gives a Process to wait for, signal and stream from.
// Errors read as Go's os/exec ones ("exit status 3", "signal: killed",
// "fork/exec /no/such: no such file or directory").
//
// Every descriptor of ours is close-on-exec and the child closes whatever
// else it inherited above stderr, so nothing leaks into children. A reaped
// child is never signalled again (its pid may already belong to another
// process).
#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/task.h"
#include "platform/net/conn.h"
#include "platform/net/io.h"

namespace kx::net::detail {
class PollFd;
}

namespace kx::proc {

// Where the child's standard input comes from.
enum class Input {
  None,   // /dev/null
  Bytes,  // Command::stdinData, then end of input
  Pipe,   // Process::Stdin(), written by the caller
};

// Where standard output or standard error goes.
enum class Output {
  Discard,  // /dev/null
  Capture,  // kept in memory: Process::CapturedStdout() after Wait
  Pipe,     // Process::Stdout() for streaming reads
  Inherit,  // our own stream
  Lines,    // each line (without "\n" or "\r\n") to a callback, on a reader thread
  Chunks,   // the bytes of each read, as they come, to a callback, on a reader thread
};

using LineFunc = std::function<void(std::string_view line)>;

struct Command {
  // A path, or a bare name searched in our PATH (see LookPath).
  std::string path;
  // The arguments after the program name.
  std::vector<std::string> args;
  // Working directory; empty keeps ours.
  std::string dir;
  // "KEY=value" entries laid over our environment, or the whole
  // environment when replaceEnv is set. A later entry for a key wins.
  std::vector<std::string> env;
  bool replaceEnv = false;

  Input stdinMode = Input::None;
  std::string stdinData;
  Output stdoutMode = Output::Discard;
  Output stderrMode = Output::Discard;
  LineFunc onStdoutLine;
  LineFunc onStderrLine;
  // For Output::Chunks.
  LineFunc onStdoutChunk;
  LineFunc onStderrChunk;

  // The child leads a new process group, and kills on cancellation reach
  // the whole group (its own children too).
  bool newProcessGroup = false;
  // After the child exits, how long Wait lets captured output keep
  // arriving (a grandchild may hold the stream open) before it closes our
  // end. Zero waits for the end of the streams however long it takes.
  Duration waitDelay{0};
};

struct ExitStatus {
  int code = -1;   // exit code; -1 when a signal ended the child
  int signal = 0;  // the signal that ended it, or 0
  bool coreDumped = false;
  bool Success() const { return code == 0; }
  // "exit status 3", "signal: killed", "signal: segmentation fault (core dumped)".
  std::string String() const;
};

// Carried by the error of a child that did not succeed.
struct ExitError : ErrorDetail {
  ExitStatus status;
  std::string stdoutData;  // what Capture collected
  std::string stderrData;
};

// "os: process already finished".
const Error& ErrProcessDone();
// "executable file not found in $PATH", wrapped as exec: "name": ...
const Error& ErrNotFound();
// "file already closed": a pipe end used after its Close.
const Error& ErrFileClosed();

// The caller's end of the child's standard input.
class PipeWriter final : public net::Writer {
 public:
  explicit PipeWriter(int fd);
  ~PipeWriter() override;
  Result<size_t> Write(const void* buf, size_t n) override;
  // The child reads end of input.
  Status Close();

 private:
  std::unique_ptr<net::detail::PollFd> pfd_;
};

// The caller's end of the child's standard output or error.
class PipeReader final : public net::Reader {
 public:
  explicit PipeReader(int fd);
  ~PipeReader() override;
  // Some bytes, or net::ErrEOF() once the child (and every process that
  // inherited the stream) closed it.
  Result<size_t> Read(void* buf, size_t n) override;
  Status SetReadDeadline(net::Deadline t);
  // Wakes a Read blocked in another thread.
  Status Close();

 private:
  std::unique_ptr<net::detail::PollFd> pfd_;
};

class Process {
 public:
  // A child not waited for is killed and reaped here: a Process owns its
  // child.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  // Blocks until the child exits and its captured streams end. Safe from
  // several threads; every caller gets the same status.
  ExitStatus Wait();
  // True once the child has been reaped.
  bool Exited() const;
  // The exit status as an error: Ok on success, "exit status 3" with an
  // ExitError detail otherwise. Meaningful after Wait.
  Status Err() const;

  // SIGKILL. Does nothing once the child has been reaped.
  Status Kill();
  // Any signal; ErrProcessDone() once reaped.
  Status Signal(int sig);
  // The child's process group (Command::newProcessGroup), else the child.
  Status SignalGroup(int sig);

  // Null unless the stream was asked for as Pipe.
  std::shared_ptr<PipeWriter> Stdin() const { return stdin_; }
  std::shared_ptr<PipeReader> Stdout() const { return stdout_; }
  std::shared_ptr<PipeReader> Stderr() const { return stderr_; }
  // What Capture collected; complete after Wait.
  std::string CapturedStdout() const;
  std::string CapturedStderr() const;

 private:
  friend Result<std::unique_ptr<Process>> Start(const Command& cmd);
  Process() = default;
  void reap();
  void finishIo();
  void startDrain(int fd, Output mode, LineFunc onLine, std::string* sink);
  void startFeed(int fd, std::string data);

  pid_t pid_ = -1;
  bool group_ = false;
  Duration waitDelay_{0};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool reaped_ = false;
  bool waiting_ = false;
  bool waited_ = false;
  ExitStatus status_;
  int ioPending_ = 0;
  std::string out_, err_;

  std::vector<std::shared_ptr<net::detail::PollFd>> ioFds_;
  std::shared_ptr<PipeWriter> stdin_;
  std::shared_ptr<PipeReader> stdout_, stderr_;
  TaskGroup io_;
};

// Starts cmd. Errors: "fork/exec <path>: <reason>", "chdir <dir>: <reason>",
// or LookPath's for a bare name not in PATH.
Result<std::unique_ptr<Process>> Start(const Command& cmd);

struct RunOptions {
  // When ctx ends: SIGTERM first and this long to exit before SIGKILL;
  // zero kills at once.
  Duration grace{0};
};

struct Completed {
  ExitStatus status;
  std::string stdoutData;
  std::string stderrData;
};

// Starts cmd, waits for it, and ends it when ctx ends. A child that fails
// gives "exit status N" / "signal: ..." with an ExitError detail; one ended
// because ctx ended gives an error that also Is ctx's error.
Result<Completed> Run(const Context& ctx, const Command& cmd, const RunOptions& opts = {});

// Go's exec.LookPath over our PATH: a name with a slash is checked as is;
// errors read exec: "name": executable file not found in $PATH.
Result<std::string> LookPath(std::string_view name);

}  // namespace kx::proc
