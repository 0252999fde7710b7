#pragma once
// The installation's identity: a UUID made once and kept in "device_id" in
// the launcher data folder, sent with the requests to the maker's services.
#include <functional>
#include <mutex>
#include <string>

#include "core/error.h"

namespace kx::deviceid {

struct Options {
  // Where "device_id" lives; nullptr: config::DefaultLauncherDataDir.
  std::function<Result<std::string>()> dataDir;
};

// The id of one installation, held in memory once known. Get never fails:
// without a data folder the id lives only as long as the process and says
// so with its "ephemeral-" prefix.
class Cache {
 public:
  explicit Cache(Options opts = {});
  std::string Get();

 private:
  Options opts_;
  std::mutex mu_;
  std::string id_;
};

// The id of this process's installation.
std::string Get();

// A random (version 4) UUID in its 36-character lower-case text form.
std::string NewUUID();

}  // namespace kx::deviceid
