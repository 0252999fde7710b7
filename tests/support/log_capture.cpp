#include "support/log_capture.h"

#include "core/log.h"

namespace kx::testing {

LogLines::LogLines() { log::SetCaptureSink(&LogLines::sink, this); }
LogLines::~LogLines() { log::SetCaptureSink(nullptr, nullptr); }

std::vector<std::string> LogLines::Lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

std::vector<std::string> LogLines::Matching(std::string_view part) const {
  std::vector<std::string> out;
  for (auto& l : Lines())
    if (l.find(part) != std::string::npos) out.push_back(l);
  return out;
}

bool LogLines::WaitFor(std::string_view part, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] {
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  });
}

void LogLines::sink(std::string_view line, void* user) {
  auto* self = static_cast<LogLines*>(user);
  // Without the date, the time and the line feed.
  size_t sp = line.find(' ');
  if (sp != std::string_view::npos) sp = line.find(' ', sp + 1);
  if (sp != std::string_view::npos) line.remove_prefix(sp + 1);
  if (line.ends_with('\n')) line.remove_suffix(1);
  std::lock_guard lk(self->mu_);
  self->lines_.emplace_back(line);
  self->cv_.notify_all();
}

}  // namespace kx::testing
