// promptLine outside the prompt loop (the one-shot form): it reads standard
// input itself, one line at a time, and leaves the rest for the next
// question. This process's standard streams are swapped for pipes here.
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "console.h"

namespace kx::launcher {
namespace {

// Puts a pipe in place of one standard stream and restores it afterwards.
class StreamSwap {
 public:
  explicit StreamSwap(int target) : target_(target) {
    EXPECT_EQ(::pipe(fds_), 0);
    saved_ = ::dup(target);
    if (target == STDOUT_FILENO) std::fflush(stdout);
    ::dup2(target == STDIN_FILENO ? fds_[0] : fds_[1], target);
  }
  ~StreamSwap() {
    if (target_ == STDOUT_FILENO) std::fflush(stdout);
    ::dup2(saved_, target_);
    ::close(saved_);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // Feeds standard input, then ends it.
  void Feed(const std::string& data) {
    EXPECT_EQ(::write(fds_[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fds_[1]);
    fds_[1] = ::open("/dev/null", O_WRONLY);
  }
  // What was written to standard output so far.
  std::string Drain() {
    std::fflush(stdout);
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int target_;
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

TEST(PromptLine, OneShotReadsLineByLineUntilTheEnd) {
  StreamSwap in(STDIN_FILENO);
  StreamSwap out(STDOUT_FILENO);
  in.Feed("  Моя сборка \t\nneoforged\n\n1.20.1");

  auto first = promptLine("Название сборки: ");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, "Моя сборка");
  EXPECT_EQ(out.Drain(), "Название сборки: ");

  EXPECT_EQ(promptLine("? ").value_or("<error>"), "neoforged");
  EXPECT_EQ(promptLine("? ").value_or("<error>"), "") << "an empty answer is a line too";
  EXPECT_EQ(promptLine("? ").value_or("<error>"), "1.20.1") << "the last line needs no line feed";
  auto end = promptLine("? ");
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "EOF");
  EXPECT_EQ(out.Drain(), "? ? ? ? ");
}

// A secret typed at a terminal: echo is off while the line is read (only
// its line feed shows), on again afterwards, and the answer keeps its
// blanks. Standard input is the slave side of a pseudo-terminal here.
TEST(PromptSecret, ATerminalShowsNoneOfIt) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  ASSERT_TRUE(before.c_lflag & ECHO);

  const int savedIn = ::dup(STDIN_FILENO);
  ::dup2(slave, STDIN_FILENO);
  StreamSwap out(STDOUT_FILENO);
  auto answer = std::async(std::launch::async, [] { return promptSecret("Пароль: "); });
  // The line goes in once the terminal has stopped echoing.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (termios now{}; ::tcgetattr(slave, &now) == 0 && (now.c_lflag & ECHO);) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "echo never went off";
    std::this_thread::yield();
  }
  const std::string typed = " s3cret pass \n";
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  auto got = answer.get();
  ::dup2(savedIn, STDIN_FILENO);
  ::close(savedIn);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, " s3cret pass ");
  EXPECT_EQ(out.Drain(), "Пароль: ");

  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_TRUE(after.c_lflag & ECHO) << "echo is back";
  // What the terminal showed: the line feed, never the secret.
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  std::string shown;
  char buf[256];
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) shown.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
  EXPECT_NE(shown.find('\n'), std::string::npos) << "the line feed shows";
  ::close(slave);
  ::close(master);
}

// From a pipe there is no terminal to quiet: the line is read as it comes.
TEST(PromptSecret, APipeIsReadAsItComes) {
  StreamSwap in(STDIN_FILENO);
  StreamSwap out(STDOUT_FILENO);
  in.Feed(" pw with blanks \r\nnext\n");
  EXPECT_EQ(promptSecret("Пароль: ").value_or("<error>"), " pw with blanks ");
  EXPECT_EQ(promptLine("? ").value_or("<error>"), "next");
  EXPECT_EQ(out.Drain(), "Пароль: ? ");
}

}  // namespace
}  // namespace kx::launcher
