#pragma once
// The one open handle a small store file keeps per process, and the keyed
// reads and writes of its single bucket: the file lives in a folder looked
// up on every use, is opened on first use, kept open, and reopened when the
// folder changes. The UI memory and the request cache each hold one.
//
// A Handle is safe to use from any thread: the look-up and the open are
// serialised, and the store it hands out allows concurrent transactions.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/kv/kv.h"

namespace kx::kv {

// Finds the folder the store file lives in.
using DirFunc = std::function<Result<std::string>()>;

// What one store is: its file and bucket, where it lives, and the noun its
// failures name it by ("<noun> base dir is empty", "create <noun> dir: ...",
// "open <noun> db: ...", "init <noun> bucket: ...", "<noun> key is empty",
// "<noun> bucket is missing").
struct HandleSpec {
  std::string fileName;
  std::string bucket;
  std::string noun;
  DirFunc lookup;  // the folder, until SetDirFunc replaces it
  // Reads find nothing, rather than fail, when the bucket is gone.
  bool readsWithoutBucket = false;
  // Runs each time the path is worked out, before it is used (the request
  // cache moves its old file into place there).
  std::function<void(const std::string& folder, const std::string& path)> prepare;
};

class Handle {
 public:
  explicit Handle(HandleSpec spec);
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // Replaces the folder lookup and returns the previous one.
  DirFunc SetDirFunc(DirFunc fn);
  // The store for the current folder, opened (or reopened) as needed, its
  // bucket created. A failed open keeps no handle, so the next call tries
  // again.
  Result<std::shared_ptr<Store>> Acquire();
  // Closes the open handle; the next call opens the store again.
  void Close();

  // The key without surrounding white space; a blank key is an error.
  Result<std::string> CleanKey(std::string_view key) const;
  // The store's bucket in tx; "<noun> bucket is missing" when it is gone.
  Result<kv::Bucket> BucketOf(Tx& tx) const;

  // The value under the cleaned key, nullopt when there is none.
  Result<std::optional<std::string>> Get(std::string_view key);
  Status Put(std::string_view key, std::string_view value);
  // Deleting a missing key is no error.
  Status Delete(std::string_view key);

 private:
  Error missingBucket() const;

  const HandleSpec spec_;
  std::mutex mu_;
  DirFunc lookup_;
  std::string path_;
  std::shared_ptr<Store> store_;
};

}  // namespace kx::kv
