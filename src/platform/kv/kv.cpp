#include "platform/kv/kv.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <set>
#include <thread>
#include <utility>

#include "core/files.h"
#include "core/goformat.h"

namespace kx::kv {

namespace {

struct CodeDetail : ErrorDetail {
  int code;
  explicit CodeDetail(int c) : code(c) {}
};

Error mdbError(std::string_view op, int rc) {
  // Positive codes are errno values; LMDB's own texts already name the code.
  std::string text = rc > 0 ? ErrnoText(rc) : std::string(mdb_strerror(rc));
  return Error(Sprintf("%s: %s", op, text), std::make_shared<CodeDetail>(rc));
}

// Files open through a Store in this process, by device and inode. Never
// destroyed: a store held by a process-wide handle closes during the
// process's exit, possibly after this file's statics would have gone.
std::mutex& registryMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::set<std::pair<dev_t, ino_t>>& registry() {
  static auto* open = new std::set<std::pair<dev_t, ino_t>>;
  return *open;
}

MDB_val val(std::string_view s) {
  return MDB_val{s.size(), const_cast<char*>(s.data())};
}
std::string_view view(const MDB_val& v) {
  return {static_cast<const char*>(v.mv_data), v.mv_size};
}

Status checkKey(std::string_view key) {
  if (key.empty()) return Fail(ErrKeyRequired());
  if (key.size() > kMaxKeySize) return Fail(ErrKeyTooLarge());
  return Ok();
}

size_t currentMapSize(MDB_env* env) {
  MDB_envinfo info{};
  mdb_env_info(env, &info);
  return info.me_mapsize;
}

// Every growth doubles the map, so this bounds the retries of one call.
constexpr int kMaxAttempts = 64;

// Takes the file's lock on a descriptor of our own (LMDB keeps its own
// locks in the lock file, never on the data file), trying again until wait
// has passed: flock has no time-out of its own.
Result<int> lockFile(const std::string& path, const Options& opts) {
  int fd = ::open(path.c_str(), (opts.readOnly ? O_RDONLY : O_RDWR | O_CREAT) | O_CLOEXEC, opts.mode);
  if (fd < 0) return Fail(PathError("open", path, errno));
  const int how = (opts.readOnly ? LOCK_SH : LOCK_EX) | LOCK_NB;
  const auto deadline = SteadyClock::now() + *opts.lockWait;
  for (;;) {
    if (::flock(fd, how) == 0) return fd;
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return Fail(PathError("lock", path, err));
    }
    const auto left = deadline - SteadyClock::now();
    if (left <= Duration::zero()) {
      ::close(fd);
      return Fail(ErrLockTimeout());
    }
    std::this_thread::sleep_for(std::min<Duration>(left, std::chrono::milliseconds(20)));
  }
}

}  // namespace

const Error& ErrKeyRequired() {
  static const Error& e = *new Error(Sentinel("key required"));  // never destroyed: usable at exit
  return e;
}
const Error& ErrKeyTooLarge() {
  static const Error& e = *new Error(Sentinel("key too large"));  // never destroyed: usable at exit
  return e;
}
const Error& ErrBucketNotFound() {
  static const Error& e = *new Error(Sentinel("bucket not found"));  // never destroyed: usable at exit
  return e;
}
const Error& ErrTxNotWritable() {
  static const Error& e = *new Error(Sentinel("tx not writable"));  // never destroyed: usable at exit
  return e;
}
const Error& ErrStoreClosed() {
  static const Error& e = *new Error(Sentinel("database not open"));  // never destroyed: usable at exit
  return e;
}
const Error& ErrAlreadyOpen() {
  static const Error& e = *new Error(Sentinel("database already open in this process"));  // never destroyed: usable at exit
  return e;
}

const Error& ErrLockTimeout() {
  static const Error& e = *new Error(Sentinel("timeout"));  // never destroyed: usable at exit
  return e;
}

int CodeOf(const Error& err) {
  if (auto* d = As<CodeDetail>(err)) return d->code;
  return ErrnoOf(err);
}

// ---------------------------------------------------------------- Bucket

Result<std::optional<std::string>> Bucket::Get(std::string_view key) const {
  if (!checkKey(key)) return std::optional<std::string>();  // such a key is never stored
  MDB_val k = val(key), v{};
  int rc = mdb_get(tx_->txn_, dbi_, &k, &v);
  if (rc == MDB_NOTFOUND) return std::optional<std::string>();
  if (rc != 0) return Fail(tx_->failed("get", rc));
  return std::optional<std::string>(std::string(view(v)));
}

Status Bucket::Put(std::string_view key, std::string_view value) {
  if (!tx_->writable_) return Fail(ErrTxNotWritable());
  KX_CHECK(checkKey(key));
  MDB_val k = val(key), v = val(value);
  if (int rc = mdb_put(tx_->txn_, dbi_, &k, &v, 0); rc != 0) return Fail(tx_->failed("put", rc));
  return Ok();
}

Status Bucket::Delete(std::string_view key) {
  if (!tx_->writable_) return Fail(ErrTxNotWritable());
  if (!checkKey(key)) return Ok();
  MDB_val k = val(key);
  int rc = mdb_del(tx_->txn_, dbi_, &k, nullptr);
  if (rc == MDB_NOTFOUND) return Ok();
  if (rc != 0) return Fail(tx_->failed("delete", rc));
  return Ok();
}

Status Bucket::ForEach(const WalkFunc& fn) const { return ForEachPrefix({}, fn); }

Status Bucket::ForEachPrefix(std::string_view prefix, const WalkFunc& fn) const {
  if (prefix.size() > kMaxKeySize) return Ok();  // longer than any stored key
  MDB_cursor* cur = nullptr;
  if (int rc = mdb_cursor_open(tx_->txn_, dbi_, &cur); rc != 0) return Fail(tx_->failed("open cursor", rc));
  struct Closer {
    MDB_cursor* c;
    ~Closer() { mdb_cursor_close(c); }
  } closer{cur};
  MDB_val k{}, v{};
  int rc;
  if (prefix.empty()) {
    rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST);
  } else {
    k = val(prefix);
    rc = mdb_cursor_get(cur, &k, &v, MDB_SET_RANGE);
  }
  // Keys are sorted bytewise from the first one not below the prefix, so
  // the first key without it ends the walk.
  for (; rc == 0; rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
    std::string_view key = view(k);
    if (!key.starts_with(prefix)) break;
    KX_CHECK(fn(key, view(v)));
  }
  if (rc != 0 && rc != MDB_NOTFOUND) return Fail(tx_->failed("walk", rc));
  return Ok();
}

Result<Cursor> Bucket::Cursor() const {
  MDB_cursor* cur = nullptr;
  if (int rc = mdb_cursor_open(tx_->txn_, dbi_, &cur); rc != 0) return Fail(tx_->failed("open cursor", rc));
  return kv::Cursor(tx_, cur);
}

// ---------------------------------------------------------------- Cursor

Cursor::Cursor(Cursor&& o) noexcept : tx_(o.tx_), cur_(o.cur_), key_(o.key_), value_(o.value_) {
  o.cur_ = nullptr;
}

Cursor& Cursor::operator=(Cursor&& o) noexcept {
  if (this != &o) {
    if (cur_) mdb_cursor_close(cur_);
    tx_ = o.tx_;
    cur_ = o.cur_;
    key_ = o.key_;
    value_ = o.value_;
    o.cur_ = nullptr;
  }
  return *this;
}

Cursor::~Cursor() {
  if (cur_) mdb_cursor_close(cur_);
}

Result<bool> Cursor::move(int op, std::string_view key) {
  MDB_val k = val(key), v{};
  int rc = mdb_cursor_get(cur_, &k, &v, static_cast<MDB_cursor_op>(op));
  if (rc == MDB_NOTFOUND) {
    key_ = value_ = {};
    return false;
  }
  if (rc != 0) return Fail(tx_->failed("cursor", rc));
  key_ = view(k);
  value_ = view(v);
  return true;
}

Result<bool> Cursor::First() { return move(MDB_FIRST); }
Result<bool> Cursor::Last() { return move(MDB_LAST); }
Result<bool> Cursor::Next() { return move(MDB_NEXT); }
Result<bool> Cursor::Prev() { return move(MDB_PREV); }

Result<bool> Cursor::Seek(std::string_view key) {
  if (key.empty()) return First();
  // Every stored key is at most kMaxKeySize long and compares below a
  // longer key that it begins.
  if (key.size() > kMaxKeySize) {
    auto found = KX_TRY(move(MDB_SET_RANGE, key.substr(0, kMaxKeySize)));
    if (found && key_ == key.substr(0, kMaxKeySize)) return Next();
    return found;
  }
  return move(MDB_SET_RANGE, key);
}

Status Cursor::Delete() {
  if (!tx_->writable_) return Fail(ErrTxNotWritable());
  if (int rc = mdb_cursor_del(cur_, 0); rc != 0) return Fail(tx_->failed("delete", rc));
  key_ = value_ = {};
  return Ok();
}

// ---------------------------------------------------------------- Tx

Tx::~Tx() {
  if (txn_) mdb_txn_abort(txn_);
}

Error Tx::failed(std::string_view op, int rc) {
  if (rc == MDB_MAP_FULL) mapFull_ = true;
  return mdbError(op, rc);
}

Result<unsigned> Tx::openDbi(std::string_view name, bool create) {
  if (name.empty()) return Fail(Error("bucket name required"));
  auto cached = [&]() -> std::optional<unsigned> {
    std::lock_guard lk(store_->cacheMu_);
    if (auto it = store_->dbis_.find(name); it != store_->dbis_.end()) return it->second;
    return std::nullopt;
  };
  if (auto d = cached()) return *d;
  for (auto& [n, d] : opened_) {
    if (n == name) return d;
  }
  if (!openLock_.owns_lock()) {
    openLock_ = std::unique_lock(store_->openMu_);
    // Another transaction may have opened it while we waited.
    if (auto d = cached()) {
      if (opened_.empty()) openLock_.unlock();
      return *d;
    }
  }
  std::string n(name);
  MDB_dbi dbi = 0;
  int rc = mdb_dbi_open(txn_, n.c_str(), create ? MDB_CREATE : 0, &dbi);
  if (rc == MDB_NOTFOUND) {
    if (opened_.empty()) openLock_.unlock();
    return Fail(ErrBucketNotFound());
  }
  if (rc != 0) return Fail(failed(create ? "create bucket" : "open bucket", rc));
  opened_.emplace_back(std::move(n), dbi);
  return dbi;
}

Result<Bucket> Tx::GetBucket(std::string_view name) {
  unsigned dbi = KX_TRY(openDbi(name, false));
  return Bucket(this, dbi);
}

Result<Bucket> Tx::CreateBucketIfNotExists(std::string_view name) {
  if (!writable_) return Fail(ErrTxNotWritable());
  unsigned dbi = KX_TRY(openDbi(name, true));
  return Bucket(this, dbi);
}

Status Tx::DeleteBucket(std::string_view name) {
  if (!writable_) return Fail(ErrTxNotWritable());
  unsigned dbi = KX_TRY(openDbi(name, false));
  // LMDB closes the handle as it drops the database, whether or not this
  // transaction commits; an aborted drop leaves the bucket to be opened
  // again under a new handle.
  int rc = mdb_drop(txn_, dbi, 1);
  std::erase_if(opened_, [&](const auto& e) { return e.first == name; });
  store_->forgetDbi(name);
  if (rc != 0) return Fail(failed("delete bucket", rc));
  return Ok();
}

int Tx::finish(bool commit) {
  int rc = 0;
  if (commit) {
    rc = mdb_txn_commit(txn_);
  } else {
    mdb_txn_abort(txn_);
  }
  txn_ = nullptr;
  // Handles opened by a committed transaction belong to the environment
  // from now on; an aborted one takes its handles with it.
  if (commit && rc == 0 && !opened_.empty()) {
    std::lock_guard lk(store_->cacheMu_);
    for (auto& [n, d] : opened_) store_->dbis_.emplace(n, d);
  }
  opened_.clear();
  if (openLock_.owns_lock()) openLock_.unlock();
  return rc;
}

// ---------------------------------------------------------------- Store

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, const Options& opts) {
  std::unique_ptr<Store> s(new Store(path, opts));
  std::lock_guard reg(registryMu());
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && registry().contains({st.st_dev, st.st_ino})) {
    return Fail(Wrap(ErrAlreadyOpen(), "open " + path));
  }
  // Taken before LMDB touches the file, and given up with the Store (its
  // destructor closes the descriptor on every failure below).
  if (opts.lockWait) s->lockFd_ = KX_TRY(lockFile(path, opts));
  MDB_env* env = nullptr;
  if (int rc = mdb_env_create(&env); rc != 0) return Fail(mdbError("open " + path, rc));
  int rc = mdb_env_set_maxdbs(env, opts.maxBuckets);
  if (rc == 0) rc = mdb_env_set_mapsize(env, opts.initialMapSize);
  // NOTLS: read transactions belong to the Tx, not to the thread, so a
  // thread may run one beside another thread's and tasks may hop threads.
  if (rc == 0) rc = mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS | (opts.readOnly ? MDB_RDONLY : 0), opts.mode);
  if (rc != 0) {
    mdb_env_close(env);
    if (rc > 0) return Fail(PathError("open", path, rc));
    return Fail(mdbError("open " + path, rc));
  }
  // Reader slots of processes that died holding a read transaction would
  // otherwise pin old pages forever.
  int dead = 0;
  mdb_reader_check(env, &dead);
  int fd = -1;
  if (mdb_env_get_fd(env, &fd) == 0 && ::fstat(fd, &st) == 0) {
    s->dev_ = st.st_dev;
    s->ino_ = st.st_ino;
    registry().insert({s->dev_, s->ino_});
  }
  s->env_ = env;
  s->mapSize_ = currentMapSize(env);
  return s;
}

Store::~Store() { (void)Close(); }

Status Store::Close() {
  std::unique_lock lk(envMu_);
  if (lockFd_ >= 0 && !env_) {  // a failed open
    ::close(lockFd_);
    lockFd_ = -1;
  }
  if (!env_) return Ok();
  mdb_env_close(env_);
  env_ = nullptr;
  // The environment's descriptors are closed, so no other process can
  // find the file half-closed once the lock goes.
  if (lockFd_ >= 0) {
    ::close(lockFd_);
    lockFd_ = -1;
  }
  {
    std::lock_guard reg(registryMu());
    registry().erase({dev_, ino_});
  }
  std::lock_guard c(cacheMu_);
  dbis_.clear();
  return Ok();
}

size_t Store::MapSize() const {
  std::shared_lock lk(envMu_);
  return mapSize_;
}

Status Store::View(const std::function<Status(Tx&)>& fn) { return run(false, fn); }
Status Store::Update(const std::function<Status(Tx&)>& fn) { return run(true, fn); }

Status Store::run(bool writable, const std::function<Status(Tx&)>& fn) {
  for (int attempt = 0;; ++attempt) {
    std::shared_lock lk(envMu_);
    if (!env_) return Fail(ErrStoreClosed());
    size_t seen = mapSize_;
    if (writable && opts_.readOnly) return Fail(ErrTxNotWritable());
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(env_, nullptr, writable ? 0 : MDB_RDONLY, &txn);
    if (rc == MDB_MAP_RESIZED && attempt < kMaxAttempts) {
      lk.unlock();
      KX_CHECK(adoptSize());
      continue;
    }
    if (rc != 0) return Fail(mdbError(writable ? "begin write transaction" : "begin read transaction", rc));

    Status st = Ok();
    bool full = false;
    {
      Tx tx(this, txn, writable);
      try {
        st = fn(tx);
      } catch (const std::exception& e) {
        st = Fail(Error(std::string("kv transaction: ") + e.what()));
      }
      // A read transaction that opened a bucket is committed so that the
      // handle stays with the environment.
      bool commit = !tx.mapFull_ && (writable ? st.has_value() : !tx.opened_.empty());
      full = tx.mapFull_;
      rc = tx.finish(commit);
      if (rc == MDB_MAP_FULL) full = true;
      if (rc != 0 && st && !full) st = Fail(mdbError("commit", rc));
    }
    if (!full) return st;
    lk.unlock();
    if (attempt + 1 >= kMaxAttempts) return st ? Fail(mdbError("commit", MDB_MAP_FULL)) : st;
    // The map is too small for this transaction: grow it and run fn again.
    KX_CHECK(grow(seen));
  }
}

Status Store::grow(size_t seen) {
  std::unique_lock lk(envMu_);
  if (!env_) return Fail(ErrStoreClosed());
  if (mapSize_ > seen) return Ok();  // another failed transaction grew it already
  if (mapSize_ >= opts_.maxMapSize) return Fail(mdbError("grow map", MDB_MAP_FULL));
  size_t next = std::min(std::max(mapSize_ * 2, size_t{1} << 20), opts_.maxMapSize);
  if (int rc = mdb_env_set_mapsize(env_, next); rc != 0) return Fail(mdbError("grow map", rc));
  mapSize_ = currentMapSize(env_);
  return Ok();
}

void Store::forgetDbi(std::string_view name) {
  std::lock_guard lk(cacheMu_);
  if (auto it = dbis_.find(name); it != dbis_.end()) dbis_.erase(it);
}

Status Store::adoptSize() {
  std::unique_lock lk(envMu_);
  if (!env_) return Fail(ErrStoreClosed());
  if (int rc = mdb_env_set_mapsize(env_, 0); rc != 0) return Fail(mdbError("adopt map size", rc));
  mapSize_ = currentMapSize(env_);
  return Ok();
}

}  // namespace kx::kv
