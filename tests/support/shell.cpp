#include "support/shell.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace kx::testing {

std::string ShellOutput(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "popen: " << cmd;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << cmd << "\n" << out;
  return out;
}

}  // namespace kx::testing
