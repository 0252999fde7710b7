#pragma once
// Blocking until queued paths are finished: the waits look at the manager's
// records whenever it signals a change (and at least once a poll period)
// and turn a failed, cancelled or missing task into an error. The end of
// the caller's context ends only the waiting, never the download.
#include <chrono>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace kx::downloader {

class Manager;

struct WaitTimings {
  // The longest pause between looks when the manager signals nothing.
  Duration poll = std::chrono::milliseconds(200);     // Wait
  Duration pollAll = std::chrono::milliseconds(500);  // WaitAll
  Duration progressEvery = std::chrono::seconds(30);  // "still waiting" traces
};

Status Wait(Manager& m, const Context& ctx, const std::string& path, const WaitTimings& t = {});
Status WaitAll(Manager& m, const Context& ctx, const std::vector<std::string>& paths, const WaitTimings& t = {});

}  // namespace kx::downloader
