#pragma once
// Standard output (and error) of a shell command that must succeed; a
// failure is reported to the running test.
#include <string>

namespace kx::testing {

std::string ShellOutput(const std::string& cmd);

}  // namespace kx::testing
