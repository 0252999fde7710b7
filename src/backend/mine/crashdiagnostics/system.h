#pragma once
// What the diagnostic report says about the machine and the pack.
#include <map>
#include <string>
#include <string_view>

#include "core/context.h"

namespace kx::mine::crashdiagnostics {

struct SystemInfo {
  std::string OS;
  int CPUCores = 0;
  int RAMMB = 0;
  std::string JavaPath;
  std::string JavaVersion;
  std::string LauncherVersion;
  std::string GPU;
};

SystemInfo CollectSystemInfo(const Context& ctx, std::string_view javaPath);
std::string formatSystemInfo(const SystemInfo& s);
std::string formatModsList(std::string_view instanceRoot);
// The launcher's own debug log: the working directory's, the launcher
// folder's, then the one beside the executable; the first non-empty file.
std::string findLauncherLogPath();
std::map<std::string, std::string> findInstanceMetadata(std::string_view instanceRoot);

}  // namespace kx::mine::crashdiagnostics
