// promptLine outside the prompt loop (the one-shot form): it reads standard
// input itself, one line at a time, and leaves the rest for the next
// question. This process's standard streams are swapped for pipes here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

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

}  // namespace
}  // namespace kx::launcher
