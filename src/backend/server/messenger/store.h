#pragma once
// The account's local copy of its chats: "store.db" in the account folder,
// conversations, messages and media records sealed with AES-256-GCM under
// the account's key, the record's own key bound in as associated data so a
// value moved under another key does not open. Keys are big-endian so that
// one conversation's messages lie together in sequence order and windows,
// first and last sequence numbers and range deletions are cursor moves.
//
// The cache is a copy: reads treat anything they cannot open as absent,
// and an unusable store (no file or no key) does nothing and finds nothing.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/velkapi/messenger/client.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "platform/kv/kv.h"


namespace kx::server::messenger {

namespace api = kx::velkapi::messenger;

// Media categories, in the order every list of them takes.
inline constexpr std::array<std::string_view, 9> kAllCategories = {
    "photos", "video", "voice", "gif", "stickers", "files", "thumbs", "avatars", "other"};

inline constexpr std::string_view kBucketConv = "conv";
inline constexpr std::string_view kBucketMsg = "msg";
inline constexpr std::string_view kBucketMedia = "media";
inline constexpr std::string_view kBucketMeta = "meta";
inline constexpr std::string_view kBucketOutbox = "outbox";
inline constexpr std::string_view kMetaSchema = "schema";
inline constexpr std::string_view kMetaSince = "since";
inline constexpr std::string_view kMetaEventID = "event_id";
inline constexpr std::string_view kMetaLegacyMigrated = "legacy_migrated";

inline constexpr Duration kStoreLockWait = std::chrono::seconds(3);

// "локальный кеш выключен: нет ключа шифрования"
const Error& ErrNoCacheKey();

std::string convKey(std::uint64_t conversationID);
std::string msgKey(std::uint64_t conversationID, std::int64_t seq);
std::string mediaKey(std::uint64_t attachmentID, bool preview);

// The account folder: <data>/Messenger/<uid>, "shared" for uid 0.
std::string accountRoot(const std::string& dataDir, std::uint64_t uid);
// "tmp" and "media" with every category folder, 0700 with their parents.
Status ensureLayout(const std::string& root);

// One stored medium.
struct mediaMeta {
  std::uint64_t ID = 0;
  std::string Path;
  std::string Category;
  std::string Mime;
  std::int64_t Size = 0;
  std::string SHA256;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  bool Preview = false;
  std::int64_t StoredAt = 0;
  std::int64_t AccessedAt = 0;
  std::int64_t VerifiedAt = 0;
  bool operator==(const mediaMeta&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using M = mediaMeta;
    return fields(field("id", &M::ID), field("path", &M::Path), field("category", &M::Category),
                  field("mime", &M::Mime), field("size", &M::Size), field("sha256", &M::SHA256),
                  field("width", &M::Width, omitempty), field("height", &M::Height, omitempty),
                  field("preview", &M::Preview, omitempty), field("stored_at", &M::StoredAt),
                  field("accessed_at", &M::AccessedAt), field("verified_at", &M::VerifiedAt, omitempty));
  }
};

// AES-256-GCM under one key: 0x01, a 12-byte nonce, ciphertext and tag.
class valueCipher {
 public:
  static Result<std::unique_ptr<valueCipher>> newValueCipher(std::string_view key);
  ~valueCipher();
  valueCipher(const valueCipher&) = delete;
  valueCipher& operator=(const valueCipher&) = delete;

  Result<std::string> seal(std::string_view recordKey, std::string_view plaintext) const;
  Result<std::string> open(std::string_view recordKey, std::string_view value) const;

 private:
  valueCipher() = default;
  std::array<unsigned char, 32> key_{};
};

class store {
 public:
  // Opens (making the layout and the file when missing) the store of one
  // account folder with its key.
  static Result<std::unique_ptr<store>> openStore(const std::string& root, std::string_view key,
                                                  const Clock* clock = nullptr);
  ~store();
  store(const store&) = delete;
  store& operator=(const store&) = delete;

  bool ok() const { return db_ && cipher_; }
  const std::string& root() const { return root_; }
  kv::Store* db() const { return db_.get(); }
  Status close();

  Status putConversations(const std::vector<api::Conversation>& list);
  Result<std::vector<api::Conversation>> conversations();
  Status patchConversation(std::uint64_t id, const std::function<bool(api::Conversation&)>& change);
  Status deleteConversation(std::uint64_t id);

  Status putMessages(const std::vector<api::Message>& list);
  Result<std::vector<api::Message>> messages(std::uint64_t conversationID, std::int64_t before, std::int64_t limit);
  std::int64_t lastSeq(std::uint64_t conversationID);
  std::int64_t firstSeq(std::uint64_t conversationID);
  Status deleteMessage(std::uint64_t conversationID, std::int64_t seq);
  Result<int> deleteMessagesBelow(std::uint64_t conversationID, std::int64_t bound);
  std::int64_t seqByMessageID(std::uint64_t conversationID, std::uint64_t messageID);
  void patchReactionsAt(std::uint64_t conversationID, std::int64_t seq, std::uint64_t messageID,
                        std::string_view reactions);

  Status putMedia(const mediaMeta& m);
  std::optional<mediaMeta> media(std::uint64_t id, bool preview);
  void touchMedia(std::uint64_t id, bool preview);
  std::vector<mediaMeta> allMedia();
  Status deleteMedia(std::uint64_t id, bool preview);
  // Several records in one write transaction (one commit, one sync).
  Status deleteMediaMany(const std::vector<std::pair<std::uint64_t, bool>>& keys);

  std::int64_t since();
  Status setSince(std::int64_t ts);
  // The update-log position, and whether one is stored.
  std::pair<std::uint64_t, bool> eventID();
  Status rememberEventID(std::uint64_t id);
  Status wipeMessages();

  std::string absPath(std::string_view rel) const;
  std::string relPath(std::string_view path) const;
  static bool fileExists(const std::string& path, std::int64_t size);

 private:
  store() = default;
  std::int64_t nowUnix() const;
  // The highest (last) or lowest stored sequence number of a conversation.
  std::int64_t edgeSeq(std::uint64_t conversationID, bool last);
  // A meta entry of 8 big-endian bytes; any other length reads as absent.
  std::optional<std::uint64_t> readMeta8(std::string_view name);
  Status writeMeta8(std::string_view name, std::uint64_t value);
  // The value under key opened and decoded into out; false when absent or
  // unreadable.
  template <class T>
  bool readSealed(const kv::Bucket& b, std::string_view key, T& out) const;
  template <class T>
  Status putSealed(kv::Bucket& b, const std::string& key, const T& v) const;

  std::unique_ptr<kv::Store> db_;
  std::unique_ptr<valueCipher> cipher_;
  std::string root_;
  const Clock* clock_ = nullptr;
};

}  // namespace kx::server::messenger
