#pragma once
// The process log's messages (without date and time) while alive, for
// tests that check what was logged.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kx::testing {

class LogLines {
 public:
  LogLines();
  ~LogLines();
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;
  std::vector<std::string> Lines() const;
  // Lines that contain part.
  std::vector<std::string> Matching(std::string_view part) const;
  // Waits (real time, up to limit) for a line that contains part.
  bool WaitFor(std::string_view part, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  static void sink(std::string_view line, void* user);
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace kx::testing
