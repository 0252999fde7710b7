#pragma once
// Making an installed game version complete on disk: the client jar, the
// asset index and objects, the logging configuration, the libraries and
// native jars, the legacy virtual asset tree and the Java runtime, checked
// against the version JSON and repaired through the download manager. Also
// where the versions live and which are installed.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "backend/addons/downloader/wait.h"
#include "backend/mine/install/java/runtime.h"
#include "backend/mine/install/vanilla/meta/manifest.h"
#include "backend/mine/install/vanilla/plan.h"
#include "core/error.h"

namespace kx::downloader {
class Manager;
}

namespace kx::mine::install::vanilla {

// Every duration of a check; tests shrink them.
struct Timings {
  std::chrono::nanoseconds indexWait = std::chrono::seconds(600);
  std::chrono::nanoseconds allWait = std::chrono::seconds(3600);
  std::chrono::nanoseconds assetsWait = std::chrono::hours(6);
  // Pause before queueing an asset object again when the queue is full.
  std::chrono::nanoseconds queueFullRetry = std::chrono::milliseconds(200);
  downloader::WaitTimings wait;
};

struct Options {
  Hosts hosts;
  meta::Options meta;
  // The runtime installer's options; its manager and game directory follow
  // the ones below when left unset.
  java::Options java;
  // Required by the check, which fails without one.
  downloader::Manager* manager = nullptr;
  // The game root the caller resolved; the versions live in the folder
  // ResolveVanillaRoot finds beneath it.
  std::string gameDirectory;
  Timings timings;
  // Files are hashed on this many threads; 0: one per processor.
  int hashThreads = 0;
};

// true: every file that has a download URL is present and valid (after
// repairing what was not). false without error: the version is not
// installed (no version JSON, or one that names another version).
Result<bool> CheckInstalled(std::string_view id, const Options& opts);

// The folder that holds "versions" for a game root: the product's own root
// keeps its games in "vanilla".
Result<std::string> ResolveVanillaRoot(std::string_view root);

// The ids of the version folders that hold their version JSON, in byte order.
Result<std::vector<std::string>> ListInstalledVersions(const Options& opts);

}  // namespace kx::mine::install::vanilla
