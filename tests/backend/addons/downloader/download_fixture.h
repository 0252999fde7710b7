#pragma once
// Shared by the download manager and downloads page tests: a manager with
// shrunk timings, a loopback file server, a private folder and the download
// trace pointed into it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backend/addons/downloader/manager.h"
#include "backend/addons/downloader/trace.h"
#include "backend/addons/downloader/wait.h"
#include "support/digest.h"
#include "support/http_server.h"
#include "support/tempdir.h"

namespace kx::downloader::testing {

using namespace std::chrono_literals;

using kx::testing::Md5Hex;
using kx::testing::Sha1Hex;
using kx::testing::Sha256Hex;

// Timings small enough that every retry path runs in milliseconds.
inline Timings FastTimings() {
  Timings t;
  t.retryBase = 5ms;
  t.retryCap = 20ms;
  t.retrySpread = 1ms;
  t.progressEvery = 20ms;
  t.speedTick = 50ms;
  t.renameMinWait = 5ms;
  return t;
}

inline WaitTimings FastWaits() {
  WaitTimings w;
  w.poll = 10ms;
  w.pollAll = 10ms;
  return w;
}

// Every entry below dir, relative, sorted.
inline std::vector<std::string> ListTree(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(std::filesystem::relative(it->path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class DownloadFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    savedTrace_ = DownloadTrace().SetOptions(DayTraceOptions{tmp.path() + "/logs", nullptr});
  }
  void TearDown() override {
    mgr.reset();
    DownloadTrace().SetOptions(savedTrace_);
  }

  Manager& NewManager(Timings t = FastTimings(), const Clock* clock = nullptr) {
    ManagerOptions o;
    o.timings = t;
    o.clock = clock;
    mgr = std::make_unique<Manager>(o);
    return *mgr;
  }

  // A task for a file under the private "out" folder.
  DownloadTask Task(const std::string& route, const std::string& name, std::string hash = "",
                    std::string hashType = "") const {
    DownloadTask t;
    t.URL = srv.url(route);
    t.Path = Out(name);
    t.Hash = std::move(hash);
    t.HashType = std::move(hashType);
    return t;
  }
  std::string Out(const std::string& name) const { return tmp.path() + "/out/" + name; }

  // Waits for the path with the fast poll and a limit.
  Status WaitFor(const std::string& path, Duration limit = 10s) {
    ScopedContext ctx(Context::Background(), limit);
    return Wait(*mgr, ctx, path, FastWaits());
  }
  std::string TraceText() const {
    std::string all;
    for (auto& f : ListTree(tmp.path() + "/logs")) all += kx::testing::Slurp(tmp.path() + "/logs/" + f);
    return all;
  }

  kx::testing::TempDir tmp;
  kx::testing::HttpServer srv;
  std::unique_ptr<Manager> mgr;

 private:
  DayTraceOptions savedTrace_;
};

}  // namespace kx::downloader::testing
