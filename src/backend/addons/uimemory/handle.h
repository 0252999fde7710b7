#pragma once
// The one open handle a small store keeps per process: the store file in
// the settings folder, opened on first use, kept open, and reopened when
// the folder changes. The UI memory and the request cache each hold one.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/kv/kv.h"

namespace kx::uimemory {

// Finds the folder the store file lives in.
using BaseDirFunc = std::function<Result<std::string>()>;

// The settings folder: BaseDir, and when that fails or is blank, the
// settings loaded (Init) and BaseDir asked again.
Result<std::string> SettingsDir();

struct HandleTexts {
  std::string_view emptyDir;    // the folder is blank
  std::string_view createDir;   // "...: %w" prefix of a failed mkdir
  std::string_view openDb;      // prefix of a failed open
  std::string_view initBucket;  // prefix of a failed bucket creation
  std::string_view emptyKey;    // a key that is blank once trimmed
  std::string_view noBucket;    // the bucket vanished from an open store
};

class StoreHandle {
 public:
  // prepare(folder, path) runs each time the path is worked out, before it
  // is used (the request cache moves its old file into place there).
  using PrepareFunc = std::function<void(const std::string& folder, const std::string& path)>;

  StoreHandle(std::string fileName, std::string bucket, HandleTexts texts, PrepareFunc prepare = {});
  StoreHandle(const StoreHandle&) = delete;
  StoreHandle& operator=(const StoreHandle&) = delete;

  // Replaces the folder lookup and returns the previous one.
  BaseDirFunc SetBaseDirFunc(BaseDirFunc fn);
  // The store for the current folder, opened (or reopened) as needed. A
  // failed open keeps no handle, so the next call tries again.
  Result<std::shared_ptr<kv::Store>> Acquire();
  // Closes the open handle; the next call opens the store again.
  void Close();

  // The key without surrounding white space; a blank key is an error.
  Result<std::string> CleanKey(std::string_view key) const;
  // The store's bucket in tx; a missing one is reported with noBucket.
  Result<kv::Bucket> Bucket(kv::Tx& tx) const;

 private:
  const std::string fileName_;
  const std::string bucket_;
  const HandleTexts texts_;
  const PrepareFunc prepare_;
  std::mutex mu_;
  BaseDirFunc lookup_;
  std::string path_;
  std::shared_ptr<kv::Store> store_;
};

}  // namespace kx::uimemory
