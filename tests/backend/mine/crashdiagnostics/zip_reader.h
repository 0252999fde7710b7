#pragma once
// An archive as python's zipfile reads it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/shell.h"
#include "support/tempdir.h"

namespace kx::mine::crashtest {

// Every entry in order: name, whether Deflate, the DOS date and time, text.
inline nlohmann::json readZip(const std::string& path) {
  auto out = kx::testing::ShellOutput("python3 '" + kx::testing::SourceDir() +
                                  "/tests/backend/mine/crashdiagnostics/zipdump.py' '" + path + "'");
  return nlohmann::json::parse(out, nullptr, false);
}

}  // namespace kx::mine::crashtest
