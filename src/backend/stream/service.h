#pragma once
// The broadcast service: screen and window capture sent to the media
// server. In a child window it knows the main window's process (whose
// windows it must not offer for capture) and the web view's data folder.
// Capture itself comes with the media subsystem, which completes this
// service in place.
#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/window_context.h"

namespace kx::stream {

class Service : public WindowContextHolder {
 public:
  Service(pid_t parentPID, std::string webviewDataDir);


  pid_t ParentPID() const { return parentPID_; }
  const std::string& WebviewDataDir() const { return webviewDataDir_; }
  bool Broadcasting() const;

  // Ends a running broadcast and waits for its capture to stop.
  void stopBroadcast();

 private:
  const pid_t parentPID_;
  const std::string webviewDataDir_;
  mutable std::mutex mu_;
  // Capture sources and applications offered to the page, by id.
  std::map<std::string, std::string> sources_;
  std::map<std::string, std::string> applications_;
  CancelFunc broadcast_;
  bool broadcasting_ = false;
};

std::unique_ptr<Service> New(pid_t parentPID, std::string webviewDataDir);

// Stops the broadcast on a task of its own and waits at most limit; past
// it, logs and ends the process at once with status 0, so a hung capture
// never keeps a closed window's process alive.
void StopForExit(Service* s, Duration limit);

}  // namespace kx::stream
