#pragma once
// A small bucketed, transactional key-value store over LMDB: one file per
// store, one named database per bucket, read transactions beside one write
// transaction at a time. Several processes may open the same file at once;
// LMDB's own lock table (in "<file>-lock") coordinates them.
//
//   auto store = KX_TRY(kv::Store::Open(dir + "/state", {.mode = 0600}));
//   KX_CHECK(store->Update([&](kv::Tx& tx) -> Status {
//     auto b = KX_TRY(tx.CreateBucketIfNotExists("items"));
//     return b.Put("k", "v");
//   }));
//
// A Store is safe to share between threads: View and Update may run from
// many at once (writes take turns). A Tx and its Buckets belong to the
// callback that received them.
//
// A transaction callback may run more than once: when a write finds the
// memory map full, the transaction is rolled back, the map grown and the
// callback run again. Callbacks must therefore only touch the store (or
// be otherwise repeatable), and must not start another transaction of the
// same store.
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

typedef struct MDB_env MDB_env;
typedef struct MDB_txn MDB_txn;
typedef struct MDB_cursor MDB_cursor;

namespace kx::kv {

struct Options {
  // Permissions of a newly created store file (and of its lock file).
  mode_t mode = 0600;
  // First size of the memory map. The file itself only grows as data is
  // written; the map doubles whenever a write needs more room.
  size_t initialMapSize = size_t{8} << 20;
  // The map never grows beyond this.
  size_t maxMapSize = size_t{1} << 36;
  // Most buckets one store can hold.
  unsigned maxBuckets = 32;
  // Reads only: the file must exist, and write transactions fail with
  // ErrTxNotWritable().
  bool readOnly = false;
  // When set, the store holds a lock on the file for as long as it is
  // open, exclusive for a writer and shared for a read-only open, so that
  // one process writing keeps every other out; the open waits this long
  // for it and then fails with ErrLockTimeout(). Unset: no such lock.
  std::optional<Duration> lockWait;
};

// LMDB's limit on key length.
inline constexpr size_t kMaxKeySize = 511;

const Error& ErrKeyRequired();     // "key required"
const Error& ErrKeyTooLarge();     // "key too large"
const Error& ErrBucketNotFound();  // "bucket not found"
const Error& ErrTxNotWritable();   // "tx not writable"
const Error& ErrStoreClosed();     // "database not open"
// The file is already open through another Store of this process: LMDB
// must not open one file twice in a process (closing either would drop
// the other's locks).
const Error& ErrAlreadyOpen();     // "database already open in this process"
// Another process held the file's lock for all of Options::lockWait.
const Error& ErrLockTimeout();     // "timeout"

// The LMDB return code an error carries (MDB_MAP_FULL, ENOENT ...), or 0.
int CodeOf(const Error& err);

class Tx;
class Store;
class Cursor;

using WalkFunc = std::function<Status(std::string_view key, std::string_view value)>;

// A named database inside one transaction; valid only while it lasts.
class Bucket {
 public:
  // The value stored under key (copied out), or nullopt.
  Result<std::optional<std::string>> Get(std::string_view key) const;
  Status Put(std::string_view key, std::string_view value);
  // Deleting a missing key is no error.
  Status Delete(std::string_view key);
  // Every entry in key order (bytewise). The views last for one call of
  // fn; an error of fn ends the walk and is returned.
  Status ForEach(const WalkFunc& fn) const;
  // The entries whose key begins with prefix, in key order; an empty
  // prefix walks everything.
  Status ForEachPrefix(std::string_view prefix, const WalkFunc& fn) const;
  // A cursor over the bucket, positioned nowhere until moved.
  Result<kv::Cursor> Cursor() const;

 private:
  friend class Tx;
  Bucket(Tx* tx, unsigned dbi) : tx_(tx), dbi_(dbi) {}
  Tx* tx_;
  unsigned dbi_;
};

// Walks a bucket in key order (bytewise) in both directions. Each move
// answers whether the cursor now stands on an entry; Key and Value are
// that entry's, valid until the next move or the end of the transaction.
// Valid only while its transaction lasts.
class Cursor {
 public:
  Cursor(Cursor&& o) noexcept;
  Cursor& operator=(Cursor&& o) noexcept;
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  ~Cursor();

  Result<bool> First();
  Result<bool> Last();
  // The first entry whose key is at or after key.
  Result<bool> Seek(std::string_view key);
  Result<bool> Next();
  Result<bool> Prev();
  std::string_view Key() const { return key_; }
  std::string_view Value() const { return value_; }
  // Deletes the entry the cursor stands on (write transactions only);
  // Next then moves to the entry that followed it, Prev to the one before.
  Status Delete();

 private:
  friend class Bucket;
  Cursor(Tx* tx, MDB_cursor* cur) : tx_(tx), cur_(cur) {}
  Result<bool> move(int op, std::string_view key = {});

  Tx* tx_;
  MDB_cursor* cur_;
  std::string_view key_, value_;
};

class Tx {
 public:
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();

  bool Writable() const { return writable_; }
  // The named bucket; ErrBucketNotFound() when it does not exist.
  Result<Bucket> GetBucket(std::string_view name);
  // Write transactions only.
  Result<Bucket> CreateBucketIfNotExists(std::string_view name);
  // Removes the bucket and everything in it (write transactions only);
  // ErrBucketNotFound() when there is none. Buckets of it taken earlier
  // in this transaction must not be used afterwards.
  Status DeleteBucket(std::string_view name);

 private:
  friend class Store;
  friend class Bucket;
  friend class Cursor;
  Tx(Store* store, MDB_txn* txn, bool writable) : store_(store), txn_(txn), writable_(writable) {}
  Result<unsigned> openDbi(std::string_view name, bool create);
  // Records a failure that a bigger map would cure.
  Error failed(std::string_view op, int rc);
  // Commits (write, or read that opened a bucket) or aborts; frees txn_.
  int finish(bool commit);

  Store* store_;
  MDB_txn* txn_;
  bool writable_;
  bool mapFull_ = false;
  // Held from this transaction's first handle open until it ends: LMDB
  // lets only one transaction at a time open database handles.
  std::unique_lock<std::mutex> openLock_;
  std::vector<std::pair<std::string, unsigned>> opened_;
};

class Store {
 public:
  // Opens (creating when missing) the store file at path. Its folder must
  // exist.
  static Result<std::unique_ptr<Store>> Open(const std::string& path, const Options& opts = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A read transaction; fn's error is returned.
  Status View(const std::function<Status(Tx&)>& fn);
  // A write transaction, committed when fn succeeds and rolled back when it
  // fails (fn's error is returned).
  Status Update(const std::function<Status(Tx&)>& fn);
  // Waits for running transactions, then closes; later calls fail with
  // ErrStoreClosed(). Closing twice is no error.
  Status Close();

  const std::string& Path() const { return path_; }
  // The current size of the memory map.
  size_t MapSize() const;

 private:
  friend class Tx;
  Store(std::string path, const Options& opts) : path_(std::move(path)), opts_(opts) {}
  Status run(bool writable, const std::function<Status(Tx&)>& fn);
  // Grows the map (no transaction of ours may be open); seen is the size
  // the failed transaction ran with, so concurrent failures grow it once.
  Status grow(size_t seen);
  // Takes on the size another process grew the map to.
  Status adoptSize();
  // Forgets a bucket's handle (its bucket was deleted).
  void forgetDbi(std::string_view name);

  std::string path_;
  Options opts_;
  mutable std::shared_mutex envMu_;  // shared: a transaction; exclusive: resize, close
  MDB_env* env_ = nullptr;
  size_t mapSize_ = 0;  // guarded by envMu_
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  int lockFd_ = -1;  // holds the file lock of Options::lockWait
  std::mutex openMu_;   // one transaction at a time may open handles
  std::mutex cacheMu_;  // guards dbis_
  std::map<std::string, unsigned, std::less<>> dbis_;
};

}  // namespace kx::kv
