#include "platform/kv/handle.h"

#include "core/files.h"
#include "core/paths.h"
#include "core/strings.h"

namespace kx::kv {

Handle::Handle(HandleSpec spec) : spec_(std::move(spec)), lookup_(spec_.lookup) {}

DirFunc Handle::SetDirFunc(DirFunc fn) {
  std::lock_guard lk(mu_);
  return std::exchange(lookup_, std::move(fn));
}

Result<std::shared_ptr<Store>> Handle::Acquire() {
  std::lock_guard lk(mu_);
  const DirFunc& lookup = lookup_ ? lookup_ : spec_.lookup;
  std::string folder = lookup ? strings::TrimSpace(KX_TRY(lookup())) : std::string();
  if (folder.empty()) return Fail(Error(spec_.noun + " base dir is empty"));
  folder = CleanPath(folder);
  std::string path = CleanPath(JoinPath({folder, spec_.fileName}));
  if (spec_.prepare) spec_.prepare(folder, path);
  if (store_ && path_ == path) return store_;

  if (store_) {
    // The old folder's store is left behind; its close has nothing to tell
    // the caller, who asked for the new one.
    (void)store_->Close();
    store_.reset();
    path_.clear();
  }
  if (auto st = MkdirAll(folder, 0755); !st) return Fail(Wrap(st.error(), "create " + spec_.noun + " dir"));
  // Other processes (chat, call and viewer windows) open the same file at
  // the same time; the store coordinates them, so nobody waits for a lock.
  auto opened = Store::Open(path, Options{.mode = 0600});
  if (!opened) return Fail(Wrap(opened.error(), "open " + spec_.noun + " db"));
  std::shared_ptr<Store> store = std::move(*opened);
  auto init = store->Update([&](Tx& tx) -> Status {
    KX_TRY(tx.CreateBucketIfNotExists(spec_.bucket));
    return Ok();
  });
  if (!init) {
    (void)store->Close();  // the bucket's failure is the one to report
    return Fail(Wrap(init.error(), "init " + spec_.noun + " bucket"));
  }
  store_ = std::move(store);
  path_ = std::move(path);
  return store_;
}

Result<std::string> Handle::CleanKey(std::string_view key) const {
  std::string k = strings::TrimSpace(key);
  if (k.empty()) return Fail(Error(spec_.noun + " key is empty"));
  return k;
}

Error Handle::missingBucket() const { return Error(spec_.noun + " bucket is missing"); }

Result<kv::Bucket> Handle::BucketOf(Tx& tx) const {
  auto b = tx.GetBucket(spec_.bucket);
  if (!b && Is(b.error(), ErrBucketNotFound())) return Fail(missingBucket());
  return b;
}

Result<std::optional<std::string>> Handle::Get(std::string_view key) {
  std::string k = KX_TRY(CleanKey(key));
  auto store = KX_TRY(Acquire());
  std::optional<std::string> out;
  KX_CHECK(store->View([&](Tx& tx) -> Status {
    auto b = tx.GetBucket(spec_.bucket);
    if (!b && spec_.readsWithoutBucket && Is(b.error(), ErrBucketNotFound())) return Ok();
    if (!b) return Fail(Is(b.error(), ErrBucketNotFound()) ? missingBucket() : b.error());
    out = KX_TRY(b->Get(k));
    return Ok();
  }));
  return out;
}

Status Handle::Put(std::string_view key, std::string_view value) {
  std::string k = KX_TRY(CleanKey(key));
  auto store = KX_TRY(Acquire());
  return store->Update([&](Tx& tx) -> Status { return KX_TRY(BucketOf(tx)).Put(k, value); });
}

Status Handle::Delete(std::string_view key) {
  std::string k = KX_TRY(CleanKey(key));
  auto store = KX_TRY(Acquire());
  return store->Update([&](Tx& tx) -> Status { return KX_TRY(BucketOf(tx)).Delete(k); });
}

void Handle::Close() {
  std::lock_guard lk(mu_);
  if (store_) (void)store_->Close();  // a store closed for good reports nothing anyone could act on
  store_.reset();
  path_.clear();
}

}  // namespace kx::kv
