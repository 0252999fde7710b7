#pragma once
// What the install benchmarks compare with: curl fetching the same files
// in parallel followed by sha1sum, written to the same kind of folder.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/tempdir.h"
#include "timing.h"

namespace kx::bench {

inline int RunShell(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  if (rc != 0) std::fprintf(stderr, "failed (%d): %s\n", rc, cmd.c_str());
  return rc;
}

// Folders on disk (the download manager flushes every file before it takes
// its name, curl does not) and, where there is one, in memory, each with
// its label.
struct Places {
  explicit Places(const std::string& disk) {
    list.emplace_back("disk", disk);
    if (std::filesystem::is_directory("/dev/shm")) {
      ::setenv("TMPDIR", "/dev/shm", 1);
      shm = std::make_unique<kx::testing::TempDir>();
      list.emplace_back("memory", shm->path());
    }
  }
  std::vector<std::pair<std::string, std::string>> list;
  std::unique_ptr<kx::testing::TempDir> shm;
};

// `curl --parallel --parallel-max 10` with the config file's url/output
// pairs into the empty folder out, then `sha1sum -c` of the sums file: the
// wall time in ms, or a negative number when either failed.
inline double CurlThenSha1(const std::string& out, const std::string& curlConfig, const std::string& sums) {
  std::filesystem::create_directories(out);
  int rc = 0;
  double ms = TimeMs([&] {
    rc = RunShell("cd " + out + " && curl -sS --no-progress-meter --fail --parallel --parallel-max 10 -K " +
                  curlConfig + " && sha1sum --quiet -c " + sums);
  });
  return rc == 0 ? ms : -1;
}

}  // namespace kx::bench
