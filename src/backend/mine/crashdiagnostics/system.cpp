/*
 * Gathers the machine, Java, mods, launcher log and instance facts that a crash report quotes.
 * CollectSystemInfo fills a SystemInfo for formatSystemInfo to print, while the other functions
 * read the disk afresh on each call. Whatever can't be found becomes a placeholder text or an
 * empty result, so a report can still be built from the rest.
 */
#include "backend/mine/crashdiagnostics/system.h"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "backend/addons/config/config.h"
#include "backend/mine/crashdiagnostics/service.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/paths.h"
#include "core/strings.h"

namespace kx::mine::crashdiagnostics {

using strings::TrimSpace;
using strings::TrimSpaceView;

namespace {

bool nonEmptyFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && st.st_size > 0;
}

}  // namespace

SystemInfo CollectSystemInfo(const Context& ctx, std::string_view javaPath) {
  SystemInfo s;
  s.OS = "linux/amd64";
  s.CPUCores = static_cast<int>(std::thread::hardware_concurrency());
  // The affinity mask counts the CPUs this process may run on: pinned to 2 of 8 it gives 2. If the
  // call fails, the hardware_concurrency figure stays, which may be 0 when the count is unknown.
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) s.CPUCores = CPU_COUNT(&set);
  s.JavaPath = TrimSpace(javaPath);
  s.JavaVersion = detectJavaVersion(ctx, javaPath);
  s.LauncherVersion = TrimSpace(config::Cfg().LauncherVersion);
  if (s.LauncherVersion.empty()) s.LauncherVersion = "unknown";
  s.GPU = "unknown";
  return s;
}

// displayValue turns "unknown" into "not found", so the GPU set by CollectSystemInfo prints as
// "GPU: not found".
std::string formatSystemInfo(const SystemInfo& s) {
  return Sprintf("OS: %s\nCPU cores: %d\nRAM: %d MB\nGPU: %s\nJava: %s (%s)\nLauncher: %s\n", s.OS, s.CPUCores, s.RAMMB,
                 displayValue(s.GPU), displayValue(s.JavaPath), displayValue(s.JavaVersion),
                 displayValue(s.LauncherVersion));
}

std::string formatModsList(std::string_view instanceRoot) {
  if (TrimSpaceView(instanceRoot).empty()) return "not found";
  auto dir = JoinPath({instanceRoot, "mods"});
  auto entries = ReadDir(dir);
  if (!entries) return "mods folder: not found";
  std::string out;
  for (const auto& e : *entries) {
    if (e.isDir) continue;
    struct stat st {};
    // stat follows symbolic links, so a link to a folder and a dangling link are both left out
    // here, though isDir may not have caught them.
    if (::stat(JoinPath({dir, e.name}).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    out += Sprintf("- %s (%d bytes)\n", e.name, static_cast<std::int64_t>(st.st_size));
  }
  out = TrimSpace(out);
  return out.empty() ? "mods folder: empty" : out;
}

std::string findLauncherLogPath() {
  std::vector<std::string> candidates = {"launcher-debug.log"};
  if (auto d = TrimSpace(config::Cfg().LauncherDirectory); !d.empty())
    candidates.push_back(JoinPath({d, "launcher-debug.log"}));
  if (auto exe = ExecutablePath(); !exe.empty()) candidates.push_back(JoinPath({DirName(exe), "launcher-debug.log"}));
  for (const auto& c : candidates)
    if (nonEmptyFile(c)) return c;
  return {};
}

std::map<std::string, std::string> findInstanceMetadata(std::string_view instanceRoot) {
  std::map<std::string, std::string> out;
  if (TrimSpaceView(instanceRoot).empty()) return out;
  for (std::string_view name : {"instance.json", "meta.vekta"}) {
    auto p = JoinPath({instanceRoot, name});
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) out.emplace(name, p);
  }
  return out;
}

}  // namespace kx::mine::crashdiagnostics
