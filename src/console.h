#pragma once
// The console mode: the launcher without a window, driven by lines on
// standard input. Each command calls the same back-end operations the
// page-bound services use. Output meant for the user is printed on
// standard output; diagnostics and errors go through the line logger.
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "process.h"

namespace kx::launcher {

// A line reader over a file descriptor with the rules of Go's
// bufio.Scanner splitting lines: a trailing "\r" is dropped, a last line
// without "\n" still counts, and a line that does not fit the buffer (the
// line and its "\n" together more than maxLine bytes) stops the reader
// with "bufio.Scanner: token too long".
class LineScanner {
 public:
  static constexpr size_t kMaxLine = 64 * 1024;

  explicit LineScanner(int fd, size_t maxLine = kMaxLine);
  // Reads the next line into Text(); false at the end of input or on an
  // error (then Err()).
  bool Scan();
  const std::string& Text() const { return line_; }
  // The error that stopped the reader; nullopt when the input simply ended.
  const std::optional<Error>& Err() const { return err_; }

 private:
  int fd_;
  size_t max_;
  std::string buf_;
  std::string line_;
  bool eof_ = false;
  bool done_ = false;
  std::optional<Error> err_;
};

// A command's answer: whether the console is to end.
using ConsoleHandler = std::function<Result<bool>(const std::vector<std::string>& args)>;

// Name (lower case) -> handler, every command the console knows.
std::map<std::string, ConsoleHandler, std::less<>> consoleCommands();

// Prints prompt (no line break) and reads one line, trimmed: from the
// prompt's reader while the prompt runs, else straight from standard input
// up to a line feed. At the end of input: the reader's error, or "EOF".
Result<std::string> promptLine(std::string_view prompt);
// The same for a secret: while the line is typed at a terminal the terminal
// shows none of it (its line feed only), and the answer keeps its blanks;
// from a pipe the line is read as it comes.
Result<std::string> promptSecret(std::string_view prompt);

// The prompt loop, or one command when args (what follows the flags) start
// with a command name.
void runConsole(const std::vector<std::string>& args);

// The whole console mode: download manager, settings, endpoint selection,
// the console itself, then the download manager stopped again.
void runConsoleMode(const CommandLine& cl);

}  // namespace kx::launcher
