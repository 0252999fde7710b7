/*
 * Keeps a local encrypted copy of conversations, messages and attachment records in one key-value
 * file under a root folder. openStore must come first: it makes the folders, sets up the cipher
 * and creates the buckets that the other methods expect to find. A record travels as JSON through
 * seal into its bucket, and back through open and the JSON parser; the small meta values are
 * stored unsealed. Keys are big-endian numbers, so a cursor walks messages by conversation and
 * then by seq, and paging, edge lookups and range deletes rest on that order. While ok() is false,
 * reads come back empty and writes report success without storing anything.
 */
#include "backend/server/messenger/store.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "core/files.h"
#include "core/goformat.h"
#include "core/paths.h"

namespace kx::server::messenger {

namespace {

constexpr unsigned char kVersion = 0x01;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// Total overhead of a sealed value, 1 + 12 + 16 = 29 bytes, though not one leading block: the
// version and nonce stand before the ciphertext and the tag after it. A plaintext of 100 bytes is
// stored as 129.
constexpr size_t kHeaderSize = 1 + kNonceSize + kTagSize;

// Highest byte first, so that comparing keys as bytes gives the same order as comparing the
// numbers. 258 is written as six zero bytes, then 01 02; with the lowest byte first, 256 would
// sort before 1.
void putU64(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// The caller must pass at least 8 bytes, as the length is not checked here. The cast to unsigned
// char keeps bytes from 0x80 up from being sign-extended and spoiling the higher bits.
std::uint64_t readU64(std::string_view b) {
  std::uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(b[i]);
  return v;
}

// A 16-byte message key of this conversation.
bool isMsgKeyOf(std::string_view key, std::string_view prefix) {
  // The length test keeps out the bare 8-byte conversation key, which has the same prefix but no
  // seq to read.
  return key.size() == 16 && key.starts_with(prefix);
}

using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

Error opensslError(std::string_view what) { return Error(std::string(what) + " failed"); }

}  // namespace

const Error& ErrNoCacheKey() {
  static const Error& e = *new Error(Sentinel("локальный кеш выключен: нет ключа шифрования"));  // usable at exit
  return e;
}

std::string convKey(std::uint64_t conversationID) {
  std::string k;
  putU64(k, conversationID);
  return k;
}

// Sorts correctly only for seq of zero or more: cast to unsigned, -1 becomes the largest value and
// would land after the real messages. putMessages therefore refuses seq below 1.
std::string msgKey(std::uint64_t conversationID, std::int64_t seq) {
  std::string k;
  putU64(k, conversationID);
  putU64(k, static_cast<std::uint64_t>(seq));
  return k;
}

// The original and its preview are two records under one attachment id: 8 bytes for the original,
// the same 8 plus 'p' for the preview.
std::string mediaKey(std::uint64_t attachmentID, bool preview) {
  std::string k;
  putU64(k, attachmentID);
  if (preview) k.push_back('p');
  return k;
}

// Each account gets its own folder, so 42 leads to Messenger/42 under dataDir. A uid of 0, which
// means the account is not known, leads to Messenger/shared.
std::string accountRoot(const std::string& dataDir, std::uint64_t uid) {
  return JoinPath({dataDir, "Messenger", uid == 0 ? std::string("shared") : std::to_string(uid)});
}

// Runs at every openStore, before the database file is opened inside root. Mode 0700 leaves the
// folders to the owner alone.
Status ensureLayout(const std::string& root) {
  std::vector<std::string> dirs = {JoinPath({root, "tmp"}), JoinPath({root, "media"})};
  for (auto c : kAllCategories) dirs.push_back(JoinPath({root, "media", c}));
  for (auto& d : dirs) {
    if (auto st = MkdirAll(d, 0700); !st) return Fail(Errorf("создание %s: %w", d, st.error()));
  }
  return Ok();
}

// ---------------------------------------------------------------- valueCipher

Result<std::unique_ptr<valueCipher>> valueCipher::newValueCipher(std::string_view key) {
  // AES-256 takes exactly 32 bytes. The check also guards the memcpy below, which copies 32 bytes
  // whatever the length of the view.
  if (key.size() != 32) return Fail(Errorf("aes: %w", Errorf("invalid key size %d", static_cast<int>(key.size()))));
  std::unique_ptr<valueCipher> c(new valueCipher);
  std::memcpy(c->key_.data(), key.data(), 32);
  return c;
}

// A plain memset just before the object dies may be optimised away; OPENSSL_cleanse is not, so the
// key does not linger in freed memory.
valueCipher::~valueCipher() { OPENSSL_cleanse(key_.data(), key_.size()); }

// Output is version, nonce, ciphertext, tag. The record key is not stored in it but is bound in as
// additional authenticated data, so a value moved under another key no longer opens.
Result<std::string> valueCipher::seal(std::string_view recordKey, std::string_view plaintext) const {
  std::string out(kHeaderSize + plaintext.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  o[0] = kVersion;
  // A new nonce for every call, even when the same record is rewritten: GCM loses its protection
  // if a nonce repeats under one key.
  if (RAND_bytes(o + 1, kNonceSize) != 1) return Fail(Errorf("nonce: %w", opensslError("RAND_bytes")));
  CtxPtr ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int n = 0;
  // The order is fixed by GCM: key and nonce, then the record key (a null output marks it as
  // authenticated only), then the plaintext, and the tag only after Final. The ciphertext is as
  // long as the plaintext, so the tag starts at 13 + plaintext.size().
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), o + 1) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(recordKey.data()),
                        static_cast<int>(recordKey.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o + 1 + kNonceSize, &n, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + 1 + kNonceSize + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, o + 1 + kNonceSize + plaintext.size()) != 1) {
    return Fail(Errorf("gcm: %w", opensslError("encrypt")));
  }
  return out;
}

// Needs the same recordKey that seal was given. Any failure returns an error and no partial text;
// the callers here treat that as a record that is not there.
Result<std::string> valueCipher::open(std::string_view recordKey, std::string_view value) const {
  if (value.size() < kHeaderSize) return Fail(Error("запись короче заголовка"));
  const auto* v = reinterpret_cast<const unsigned char*>(value.data());
  if (v[0] != kVersion) return Fail(Errorf("неизвестная версия записи: %d", static_cast<int>(v[0])));
  // A value of exactly 29 bytes passes the check above and gives n = 0, an empty plaintext.
  const size_t n = value.size() - kHeaderSize;
  std::string out(n, '\0');
  CtxPtr ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  unsigned char tag[kTagSize];
  // Copied out because the OpenSSL control call takes a non-const pointer, while the value is a
  // read-only view.
  std::memcpy(tag, v + 1 + kNonceSize + n, kTagSize);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), v + 1) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(recordKey.data()),
                        static_cast<int>(recordKey.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, v + 1 + kNonceSize,
                        static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1) {
    return Fail(Error("cipher: decrypt failed"));
  }
  // Only here is the tag compared. Until this succeeds the bytes in out are unverified and must
  // not be returned.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &len) != 1) {
    return Fail(Error("cipher: message authentication failed"));
  }
  return out;
}

// ---------------------------------------------------------------- store

Result<std::unique_ptr<store>> store::openStore(const std::string& root, std::string_view key, const Clock* clock) {
  // The clock is kept as a bare pointer and must outlive the store; null selects the system clock.
  // The key is checked before the file is opened, so a bad key leaves no database handle to close.
  KX_CHECK(ensureLayout(root));
  std::unique_ptr<store> s(new store);
  s->cipher_ = KX_TRY(valueCipher::newValueCipher(key));
  s->root_ = root;
  s->clock_ = clock;
  const std::string path = JoinPath({root, "store.db"});
  auto db = kv::Store::Open(path, {.mode = 0600, .lockWait = kStoreLockWait});
  if (!db) return Fail(Errorf("открытие %s: %w", path, db.error()));
  s->db_ = std::move(*db);
  auto st = s->db_->Update([](kv::Tx& tx) -> Status {
    // Creating the buckets up front lets the other methods treat a missing bucket as an error. The
    // schema byte is written at every open without reading the earlier one.
    for (auto name : {kBucketConv, kBucketMsg, kBucketMedia, kBucketMeta, kBucketOutbox}) {
      KX_TRY(tx.CreateBucketIfNotExists(name));
    }
    auto meta = KX_TRY(tx.GetBucket(kBucketMeta));
    return meta.Put(kMetaSchema, std::string(1, '\x02'));
  });
  if (!st) {
    (void)s->db_->Close();
    return Fail(std::move(st).error());
  }
  return s;
}

store::~store() { (void)close(); }

Status store::close() {
  if (!db_) return Ok();
  return db_->Close();
}

std::int64_t store::nowUnix() const {
  const Clock& c = clock_ ? *clock_ : SystemClock();
  return std::chrono::duration_cast<std::chrono::seconds>(c.Now().time_since_epoch()).count();
}

// False covers a missing key, a failed read, a failed decryption and bad JSON alike, so the caller
// sees a cache miss and never an error. Do not use out after false, since parsing may have begun
// to fill it.
template <class T>
bool store::readSealed(const kv::Bucket& b, std::string_view key, T& out) const {
  auto v = b.Get(key);
  if (!v || !*v) return false;
  auto plain = cipher_->open(key, **v);
  return plain && json::Unmarshal(*plain, out);
}

// The key that seals the value must be the one it is stored under, or readSealed will not open it.
// Passing one variable to both keeps them equal.
template <class T>
Status store::putSealed(kv::Bucket& b, const std::string& key, const T& v) const {
  auto sealed = KX_TRY(cipher_->seal(key, json::Marshal(v)));
  return b.Put(key, sealed);
}

// The whole list goes into one transaction. A conversation already stored is replaced entirely;
// those not in the list stay.
Status store::putConversations(const std::vector<api::Conversation>& list) {
  if (!ok() || list.empty()) return Ok();
  return db_->Update([&](kv::Tx& tx) -> Status {
    auto b = KX_TRY(tx.GetBucket(kBucketConv));
    for (auto& c : list) KX_CHECK(putSealed(b, convKey(c.id), c));
    return Ok();
  });
}

Result<std::vector<api::Conversation>> store::conversations() {
  std::vector<api::Conversation> out;
  if (!ok()) return out;
  KX_CHECK(db_->View([&](kv::Tx& tx) -> Status {
    auto b = KX_TRY(tx.GetBucket(kBucketConv));
    return b.ForEach([&](std::string_view key, std::string_view value) -> Status {
      api::Conversation c;
      auto plain = cipher_->open(key, value);
      // One unreadable record is skipped, so it does not hide the rest of the list.
      if (plain && json::Unmarshal(*plain, c) && c.id != 0) out.push_back(std::move(c));
      return Ok();
    });
  }));
  auto pinned = [](const api::Conversation& c) { return c.my && c.my->pinned; };
  // Pinned first, then the latest message first: a pinned chat last active at 5 comes before an
  // unpinned one at 900. The sort is stable, so equal ones keep the order of the bucket walk.
  std::stable_sort(out.begin(), out.end(), [&](const api::Conversation& a, const api::Conversation& b) {
    if (pinned(a) != pinned(b)) return pinned(a);
    return a.last_message_at > b.last_message_at;
  });
  return out;
}

// Read, change and write share one transaction, so no other write falls between them. A
// conversation that is not stored is not created, and change returning false means nothing is
// written. A transaction may be retried, so change must bear being called again.
Status store::patchConversation(std::uint64_t id, const std::function<bool(api::Conversation&)>& change) {
  if (!ok() || id == 0 || !change) return Ok();
  return db_->Update([&](kv::Tx& tx) -> Status {
    auto b = KX_TRY(tx.GetBucket(kBucketConv));
    const std::string key = convKey(id);
    api::Conversation c;
    if (!readSealed(b, key, c) || c.id == 0) return Ok();
    if (!change(c)) return Ok();
    return putSealed(b, key, c);
  });
}

Status store::deleteConversation(std::uint64_t id) {
  if (!ok()) return Ok();
  return db_->Update([&](kv::Tx& tx) -> Status {
    auto conv = KX_TRY(tx.GetBucket(kBucketConv));
    // These 8 bytes are both the conversation's own key in one bucket and the start of its message
    // keys in the other.
    const std::string prefix = convKey(id);
    KX_CHECK(conv.Delete(prefix));
    auto msg = KX_TRY(tx.GetBucket(kBucketMsg));
    auto c = KX_TRY(msg.Cursor());
    for (bool at = KX_TRY(c.Seek(prefix)); at && c.Key().starts_with(prefix); at = KX_TRY(c.Next())) {
      if (c.Key().size() == 16) KX_CHECK(c.Delete());
    }
    return Ok();
  });
}

Status store::putMessages(const std::vector<api::Message>& list) {
  if (!ok() || list.empty()) return Ok();
  return db_->Update([&](kv::Tx& tx) -> Status {
    auto b = KX_TRY(tx.GetBucket(kBucketMsg));
    for (auto& m : list) {
      // Such messages have no usable key and are dropped silently while the rest of the list is
      // stored. A message with a known conversation and seq replaces the stored one.
      if (m.conversation_id == 0 || m.seq <= 0) continue;
      KX_CHECK(putSealed(b, msgKey(m.conversation_id, m.seq), m));
    }
    return Ok();
  });
}

// Returns up to limit of the newest messages with seq below before, oldest first; before of 0 or
// less means from the end. With seq 1 to 10 stored, before = 8 and limit = 3, the walk collects 7,
// 6, 5 and the reverse yields 5, 6, 7.
Result<std::vector<api::Message>> store::messages(std::uint64_t conversationID, std::int64_t before,
                                                  std::int64_t limit) {
  std::vector<api::Message> out;
  if (!ok() || limit <= 0) return out;
  const std::string prefix = convKey(conversationID);
  // With no upper bound, the walk starts from the next conversation's bare prefix, which sorts
  // after this one's last message and before the next one's first.
  const std::string start = before > 0 ? msgKey(conversationID, before) : convKey(conversationID + 1);
  KX_CHECK(db_->View([&](kv::Tx& tx) -> Status {
    auto b = KX_TRY(tx.GetBucket(kBucketMsg));
    auto c = KX_TRY(b.Cursor());
    // Seek lands on start or the first key after it, so one step back is the newest wanted
    // message. If nothing lies at or after start, the bucket's last entry is the candidate; the
    // loop condition then rejects it if it belongs to another conversation.
    bool at = KX_TRY(c.Seek(start)) ? KX_TRY(c.Prev()) : KX_TRY(c.Last());
    for (; at && isMsgKeyOf(c.Key(), prefix); at = KX_TRY(c.Prev())) {
      api::Message m;
      auto plain = cipher_->open(c.Key(), c.Value());
      // Unreadable records do not count towards limit; the walk goes on to older ones to fill the
      // page.
      if (!plain || !json::Unmarshal(*plain, m)) continue;
      out.push_back(std::move(m));
      if (static_cast<std::int64_t>(out.size()) >= limit) break;
    }
    return Ok();
  }));
  std::reverse(out.begin(), out.end());
  return out;
}

// Gives 0 when the conversation has no messages or the read fails, which is unambiguous because
// stored seqs start at 1. Only keys are looked at, so a record that would not decrypt still
// counts.
std::int64_t store::edgeSeq(std::uint64_t conversationID, bool last) {
  if (!ok()) return 0;
  std::int64_t seq = 0;
  const std::string prefix = convKey(conversationID);
  (void)db_->View([&](kv::Tx& tx) -> Status {
    auto b = KX_TRY(tx.GetBucket(kBucketMsg));
    auto c = KX_TRY(b.Cursor());
    // The highest: the entry before the next conversation's first key (or
    // the bucket's last); the lowest: the first key at or after the prefix.
    bool at = last ? (KX_TRY(c.Seek(convKey(conversationID + 1))) ? KX_TRY(c.Prev()) : KX_TRY(c.Last()))
                   : KX_TRY(c.Seek(prefix));
    if (at && isMsgKeyOf(c.Key(), prefix)) seq = static_cast<std::int64_t>(readU64(c.Key().substr(8)));
    return Ok();
  });
  return seq;
}

std::int64_t store::lastSeq(std::uint64_t conversationID) { return edgeSeq(conversationID, true); }
std::int64_t store::firstSeq(std::uint64_t conversationID) { return edgeSeq(conversationID, false); }

Status store::deleteMessage(std::uint64_t conversationID, std::int64_t seq) {
  if (!ok()) return Ok();
  return db_->Update([&](kv::Tx& tx) -> Status {
    auto b = KX_TRY(tx.GetBucket(kBucketMsg));
    return b.Delete(msgKey(conversationID, seq));
  });
}

// The bound itself is deleted too: with bound = 7, seq 7 goes and 8 stays. Returns how many
// entries were removed.
Result<int> store::deleteMessagesBelow(std::uint64_t conversationID, std::int64_t bound) {
  if (!ok() || bound <= 0) return 0;
  int n = 0;
  const std::string prefix = convKey(conversationID);
  const std::string last = msgKey(conversationID, bound);
  KX_CHECK(db_->Update([&](kv::Tx& tx) -> Status {
    n = 0;  // a retried transaction counts again
    auto b = KX_TRY(tx.GetBucket(kBucketMsg));
    auto c = KX_TRY(b.Cursor());
    // Both keys are 16 bytes with the same prefix, so comparing them as strings compares their
    // seqs. Nothing needs decrypting.
    for (bool at = KX_TRY(c.Seek(prefix)); at && isMsgKeyOf(c.Key(), prefix) && c.Key() <= last;
         at = KX_TRY(c.Next())) {
      KX_CHECK(c.Delete());
      ++n;
    }
    return Ok();
  }));
  return n;
}

// Messages are keyed by seq, not by id, so this decrypts the conversation's records one by one
// until the id matches. Prefer a known seq where there is one. 0 means not found.
std::int64_t store::seqByMessageID(std::uint64_t conversationID, std::uint64_t messageID) {
  if (!ok() || messageID == 0) return 0;
  std::int64_t seq = 0;
  const std::string prefix = convKey(conversationID);
  (void)db_->View([&](kv::Tx& tx) -> Status {
    auto b = KX_TRY(tx.GetBucket(kBucketMsg));
    return b.ForEachPrefix(prefix, [&](std::string_view key, std::string_view value) -> Status {
      if (key.size() != 16) return Ok();
      api::Message m;
      auto plain = cipher_->open(key, value);
      if (!plain || !json::Unmarshal(*plain, m) || m.id != messageID) return Ok();
      seq = static_cast<std::int64_t>(readU64(key.substr(8)));
      return Fail(Error("found"));  // ends the walk
    });
  });
  return seq;
}

// messageID is used only when seq is below 1, to look the seq up. A message that is not stored is
// left alone, as nothing is created here.
void store::patchReactionsAt(std::uint64_t conversationID, std::int64_t seq, std::uint64_t messageID,
                             std::string_view reactions) {
  if (!ok()) return;
  if (seq < 1) {
    if (messageID == 0) return;
    seq = seqByMessageID(conversationID, messageID);
    if (seq < 1) return;
  }
  // Asks for the newest message below seq + 1, which is seq itself if stored and otherwise an
  // older one. With 4 and 6 stored and seq = 5 it returns 4, and the next check turns that away.
  auto window = messages(conversationID, seq + 1, 1);
  if (!window || window->size() != 1 || (*window)[0].seq != seq) return;
  api::Message m = std::move((*window)[0]);
  // Empty text clears the reactions; text that does not parse leaves the old ones in place.
  if (!reactions.empty()) {
    std::vector<api::Reaction> list;
    if (json::Unmarshal(reactions, list)) m.reactions = std::move(list);
  } else {
    m.reactions.clear();
  }
  (void)putMessages({m});
}

Status store::putMedia(const mediaMeta& m) {
  if (!ok()) return Ok();
  return db_->Update([&](kv::Tx& tx) -> Status {
    auto b = KX_TRY(tx.GetBucket(kBucketMedia));
    return putSealed(b, mediaKey(m.ID, m.Preview), m);
  });
}

std::optional<mediaMeta> store::media(std::uint64_t id, bool preview) {
  if (!ok()) return std::nullopt;
  std::optional<mediaMeta> out;
  (void)db_->View([&](kv::Tx& tx) -> Status {
    auto b = KX_TRY(tx.GetBucket(kBucketMedia));
    mediaMeta m;
    if (readSealed(b, mediaKey(id, preview), m)) out = std::move(m);
    return Ok();
  });
  return out;
}

void store::touchMedia(std::uint64_t id, bool preview) {
  auto m = media(id, preview);
  if (!m) return;
  const std::int64_t now = nowUnix();
  // Saves a write on every view: a gap of 3599 seconds changes nothing, 3600 updates the record.
  // AccessedAt can thus lag behind the real last use by up to an hour.
  if (now - m->AccessedAt < 3600) return;
  m->AccessedAt = now;
  (void)putMedia(*m);
}

std::vector<mediaMeta> store::allMedia() {
  std::vector<mediaMeta> out;
  if (!ok()) return out;
  (void)db_->View([&](kv::Tx& tx) -> Status {
    // Should the walk be run again, entries from the earlier pass would otherwise appear twice.
    out.clear();
    auto b = KX_TRY(tx.GetBucket(kBucketMedia));
    return b.ForEach([&](std::string_view key, std::string_view value) -> Status {
      mediaMeta m;
      auto plain = cipher_->open(key, value);
      if (plain && json::Unmarshal(*plain, m) && m.ID != 0) out.push_back(std::move(m));
      return Ok();
    });
  });
  return out;
}

// Removes the record only; the file on disk is not touched here.
Status store::deleteMedia(std::uint64_t id, bool preview) {
  if (!ok()) return Ok();
  return db_->Update([&](kv::Tx& tx) -> Status {
    auto b = KX_TRY(tx.GetBucket(kBucketMedia));
    return b.Delete(mediaKey(id, preview));
  });
}

Status store::deleteMediaMany(const std::vector<std::pair<std::uint64_t, bool>>& keys) {
  if (!ok() || keys.empty()) return Ok();
  return db_->Update([&](kv::Tx& tx) -> Status {
    auto b = KX_TRY(tx.GetBucket(kBucketMedia));
    for (auto& [id, preview] : keys) KX_CHECK(b.Delete(mediaKey(id, preview)));
    return Ok();
  });
}

std::optional<std::uint64_t> store::readMeta8(std::string_view name) {
  if (!ok()) return std::nullopt;
  std::optional<std::uint64_t> out;
  (void)db_->View([&](kv::Tx& tx) -> Status {
    auto b = KX_TRY(tx.GetBucket(kBucketMeta));
    auto v = KX_TRY(b.Get(name));
    // The length check comes before readU64, which reads 8 bytes unconditionally. A value of
    // another length counts as absent.
    if (v && v->size() == 8) out = readU64(*v);
    return Ok();
  });
  return out;
}

Status store::writeMeta8(std::string_view name, std::uint64_t value) {
  if (!ok()) return Ok();
  return db_->Update([&](kv::Tx& tx) -> Status {
    auto b = KX_TRY(tx.GetBucket(kBucketMeta));
    std::string v;
    putU64(v, value);
    return b.Put(name, v);
  });
}

std::int64_t store::since() { return static_cast<std::int64_t>(readMeta8(kMetaSince).value_or(0)); }

// Values of 0 or less are ignored, so this cannot reset the mark; wipeMessages does that. A
// smaller positive value does overwrite a larger one.
Status store::setSince(std::int64_t ts) {
  if (ts <= 0) return Ok();
  return writeMeta8(kMetaSince, static_cast<std::uint64_t>(ts));
}

// The flag tells a stored id of 0 from no id stored at all.
std::pair<std::uint64_t, bool> store::eventID() {
  auto v = readMeta8(kMetaEventID);
  return {v.value_or(0), v.has_value()};
}

Status store::rememberEventID(std::uint64_t id) { return writeMeta8(kMetaEventID, id); }

// Media records, the outbox bucket and the remembered event id survive. The since mark goes in the
// same transaction as the messages, so it cannot outlast them, and since() then gives 0.
Status store::wipeMessages() {
  if (!ok()) return Ok();
  return db_->Update([&](kv::Tx& tx) -> Status {
    for (auto name : {kBucketConv, kBucketMsg}) {
      // A bucket that is already missing is fine, as it is created next; other errors stop the
      // wipe.
      if (auto st = tx.DeleteBucket(name); !st && !Is(st.error(), kv::ErrBucketNotFound())) return st;
      KX_TRY(tx.CreateBucketIfNotExists(name));
    }
    auto meta = KX_TRY(tx.GetBucket(kBucketMeta));
    return meta.Delete(kMetaSince);
  });
}

std::string store::absPath(std::string_view rel) const {
  // An empty rel stays empty, so a record without a path does not turn into the root folder.
  if (rel.empty()) return {};
  return JoinPath({root_, rel});
}

// Works on the text alone, without touching the disk or resolving links. With root /d/42,
// /d/42/media/a becomes media/a. When no relative form exists, such as a relative path against an
// absolute root, the path comes back unchanged.
std::string store::relPath(std::string_view path) const {
  auto rel = std::filesystem::path(path).lexically_relative(root_);
  if (rel.empty()) return std::string(path);
  return rel.string();
}

// The size must match exactly, so a file cut short counts as absent, and so does an empty one even
// when size is 0.
bool store::fileExists(const std::string& path, std::int64_t size) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  return st.st_size == size && size > 0;
}

}  // namespace kx::server::messenger
