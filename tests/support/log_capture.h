#pragma once
// The process log's messages (without date and time) while alive, for
// tests that check what was logged.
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

 private:
  static void sink(std::string_view line, void* user);
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace kx::testing
