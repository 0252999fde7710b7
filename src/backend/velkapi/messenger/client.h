#pragma once
// The messenger API of the maker's server ("/api/msg"): its records, one
// function per operation, the uploads and downloads, and the short text an
// API failure reaches the page under. Stateless: every call goes through
// the generic transport (base URL, headers, bearer, retries, one token
// refresh, reply envelope) with the caller's context.
//
// Records keep the server's keys and order. Lists and objects the server
// may leave out are optionals, so that an absent one is written back as
// null while an empty one stays empty; raw JSON values keep their bytes.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "backend/velkapi/profile/transport_export.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace kx::velkapi::messenger {

template <class T>
using List = std::optional<std::vector<T>>;
// A JSON object passed on as a whole.
using Object = std::map<std::string, json::Value>;

struct UserCard {
  std::uint64_t user_id = 0;
  std::string login;
  std::string avatar;
  std::int64_t public_id = 0;
  bool is_premium = false;
  bool online = false;
  bool is_friend = false;
  bool blocked_by_me = false;
  bool blocked_me = false;
  bool deleted = false;
  bool operator==(const UserCard&) const = default;

  // The card's keys for a record that carries them at its own top level
  // (a member of a conversation, a call's participant).
  template <class T>
  static constexpr auto card_fields() {
    using namespace kx::json;
    return fields(field<T, std::uint64_t>("user_id", &T::user_id), field<T, std::string>("login", &T::login),
                  field<T, std::string>("avatar", &T::avatar), field<T, std::int64_t>("public_id", &T::public_id),
                  field<T, bool>("is_premium", &T::is_premium), field<T, bool>("online", &T::online),
                  field<T, bool>("is_friend", &T::is_friend, omitempty),
                  field<T, bool>("blocked_by_me", &T::blocked_by_me, omitempty),
                  field<T, bool>("blocked_me", &T::blocked_me, omitempty),
                  field<T, bool>("deleted", &T::deleted, omitempty));
  }
  static constexpr auto json_fields() { return card_fields<UserCard>(); }
};

struct Member : UserCard {
  std::int64_t role = 0;
  std::int64_t joined_at = 0;
  std::int64_t last_read_seq = 0;
  std::int64_t last_read_at = 0;
  bool left = false;
  bool operator==(const Member&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using M = Member;
    return std::tuple_cat(card_fields<M>(),
                          fields(field("role", &M::role), field("joined_at", &M::joined_at),
                                 field("last_read_seq", &M::last_read_seq),
                                 field("last_read_at", &M::last_read_at, omitempty), field("left", &M::left, omitempty)));
  }
};

struct MyMembership {
  std::int64_t role = 0;
  std::int64_t last_read_seq = 0;
  std::int64_t last_read_at = 0;
  std::int64_t last_delivered_seq = 0;
  std::int64_t muted_until = 0;
  bool archived = false;
  bool pinned = false;
  std::string draft;
  bool operator==(const MyMembership&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using M = MyMembership;
    return fields(field("role", &M::role), field("last_read_seq", &M::last_read_seq),
                  field("last_read_at", &M::last_read_at, omitempty),
                  field("last_delivered_seq", &M::last_delivered_seq), field("muted_until", &M::muted_until),
                  field("archived", &M::archived), field("pinned", &M::pinned), field("draft", &M::draft));
  }
};

struct ReplyRef {
  std::uint64_t id = 0;
  std::uint64_t sender_user_id = 0;
  std::int64_t kind = 0;
  std::string body;
  bool deleted = false;
  bool operator==(const ReplyRef&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = ReplyRef;
    return fields(field("id", &R::id), field("sender_user_id", &R::sender_user_id), field("kind", &R::kind),
                  field("body", &R::body), field("deleted", &R::deleted, omitempty));
  }
};

struct Reaction {
  std::string emoji;
  std::int64_t count = 0;
  bool me = false;
  std::vector<std::uint64_t> users;
  bool operator==(const Reaction&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = Reaction;
    return fields(field("emoji", &R::emoji), field("count", &R::count), field("me", &R::me),
                  field("users", &R::users, omitempty));
  }
};

struct Attachment {
  std::uint64_t id = 0;
  std::int64_t kind = 0;
  std::string mime;
  std::string file_name;
  std::int64_t size = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t duration_ms = 0;
  std::int64_t frames = 0;
  std::string placeholder;
  std::string url;
  std::string preview_url;
  std::int64_t scan_status = 0;
  bool operator==(const Attachment&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using A = Attachment;
    return fields(field("id", &A::id), field("kind", &A::kind), field("mime", &A::mime),
                  field("file_name", &A::file_name, omitempty), field("size", &A::size),
                  field("width", &A::width, omitempty), field("height", &A::height, omitempty),
                  field("duration_ms", &A::duration_ms, omitempty), field("frames", &A::frames, omitempty),
                  field("placeholder", &A::placeholder, omitempty), field("url", &A::url),
                  field("preview_url", &A::preview_url, omitempty), field("scan_status", &A::scan_status));
  }
};

struct Message {
  std::uint64_t id = 0;
  std::uint64_t conversation_id = 0;
  std::int64_t seq = 0;
  std::uint64_t sender_user_id = 0;
  std::string client_message_id;
  std::int64_t kind = 0;
  std::string body;
  json::Raw payload;
  std::optional<ReplyRef> reply_to;
  std::uint64_t forward_of_id = 0;
  std::int64_t edited_at = 0;
  bool deleted = false;
  bool pinned = false;
  std::int64_t created_at = 0;
  std::vector<Reaction> reactions;
  std::vector<Attachment> attachments;
  bool operator==(const Message&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using M = Message;
    return fields(field("id", &M::id), field("conversation_id", &M::conversation_id), field("seq", &M::seq),
                  field("sender_user_id", &M::sender_user_id), field("client_message_id", &M::client_message_id),
                  field("kind", &M::kind), field("body", &M::body), field("payload", &M::payload, omitempty),
                  field("reply_to", &M::reply_to, omitempty), field("forward_of_id", &M::forward_of_id, omitempty),
                  field("edited_at", &M::edited_at, omitempty), field("deleted", &M::deleted, omitempty),
                  field("pinned", &M::pinned, omitempty), field("created_at", &M::created_at),
                  field("reactions", &M::reactions, omitempty), field("attachments", &M::attachments, omitempty));
  }
};

struct Conversation {
  std::uint64_t id = 0;
  std::int64_t kind = 0;
  std::string title;
  std::string avatar_url;
  std::uint64_t owner_user_id = 0;
  std::int64_t member_count = 0;
  std::int64_t max_members = 0;
  std::int64_t last_seq = 0;
  std::optional<Message> last_message;
  std::int64_t last_message_at = 0;
  std::int64_t unread_count = 0;
  std::int64_t peer_read_seq = 0;
  std::int64_t peer_read_at = 0;
  std::optional<UserCard> peer;
  std::vector<Member> members;
  std::optional<MyMembership> my;
  std::int64_t policy_mode = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool deleted = false;
  bool operator==(const Conversation&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using C = Conversation;
    return fields(field("id", &C::id), field("kind", &C::kind), field("title", &C::title),
                  field("avatar_url", &C::avatar_url, omitempty), field("owner_user_id", &C::owner_user_id),
                  field("member_count", &C::member_count), field("max_members", &C::max_members, omitempty),
                  field("last_seq", &C::last_seq), field("last_message", &C::last_message, omitempty),
                  field("last_message_at", &C::last_message_at), field("unread_count", &C::unread_count),
                  field("peer_read_seq", &C::peer_read_seq, omitempty),
                  field("peer_read_at", &C::peer_read_at, omitempty), field("peer", &C::peer, omitempty),
                  field("members", &C::members, omitempty), field("my", &C::my),
                  field("policy_mode", &C::policy_mode), field("created_at", &C::created_at),
                  field("updated_at", &C::updated_at), field("deleted", &C::deleted, omitempty));
  }
};

struct LinkPreview {
  std::string url;
  std::string title;
  std::string description;
  std::string site_name;
  std::string image_url;
  std::string status;
  bool operator==(const LinkPreview&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using L = LinkPreview;
    return fields(field("url", &L::url), field("title", &L::title, omitempty),
                  field("description", &L::description, omitempty), field("site_name", &L::site_name, omitempty),
                  field("image_url", &L::image_url, omitempty), field("status", &L::status));
  }
};

struct Sticker {
  std::uint64_t id = 0;
  std::uint64_t pack_id = 0;
  std::string emoji;
  std::string format;
  std::string url;
  std::string preview;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t size = 0;
  bool operator==(const Sticker&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using S = Sticker;
    return fields(field("id", &S::id), field("pack_id", &S::pack_id), field("emoji", &S::emoji, omitempty),
                  field("format", &S::format), field("url", &S::url), field("preview", &S::preview, omitempty),
                  field("width", &S::width), field("height", &S::height), field("size", &S::size));
  }
};

struct StickerPack {
  std::uint64_t id = 0;
  std::string slug;
  std::string title;
  std::string description;
  std::string cover_url;
  bool animated = false;
  bool vip_only = false;
  std::int64_t sticker_count = 0;
  std::int64_t install_count = 0;
  bool installed = false;
  std::int64_t position = 0;
  std::vector<Sticker> stickers;
  bool operator==(const StickerPack&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using S = StickerPack;
    return fields(field("id", &S::id), field("slug", &S::slug), field("title", &S::title),
                  field("description", &S::description, omitempty), field("cover_url", &S::cover_url, omitempty),
                  field("animated", &S::animated), field("vip_only", &S::vip_only),
                  field("sticker_count", &S::sticker_count), field("install_count", &S::install_count),
                  field("installed", &S::installed), field("position", &S::position, omitempty),
                  field("stickers", &S::stickers, omitempty));
  }
};

struct Prefs {
  std::int64_t v = 0;
  std::vector<std::string> recent_emoji;
  std::vector<std::string> favorite_emoji;
  std::vector<std::uint64_t> recent_stickers;
  std::vector<std::uint64_t> favorite_stickers;
  bool hide_ip = false;
  Object client;
  bool operator==(const Prefs&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using P = Prefs;
    return fields(field("v", &P::v), field("recent_emoji", &P::recent_emoji, omitempty),
                  field("favorite_emoji", &P::favorite_emoji, omitempty),
                  field("recent_stickers", &P::recent_stickers, omitempty),
                  field("favorite_stickers", &P::favorite_stickers, omitempty), field("hide_ip", &P::hide_ip),
                  field("client", &P::client, omitempty));
  }
};

struct BlockEntry {
  std::optional<UserCard> user;
  std::string reason;
  std::int64_t created_at = 0;
  bool operator==(const BlockEntry&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using B = BlockEntry;
    return fields(field("user", &B::user), field("reason", &B::reason), field("created_at", &B::created_at));
  }
};

struct UpdateEvent {
  std::uint64_t id = 0;
  std::string event_id;
  std::string type;
  std::uint64_t conversation_id = 0;
  std::uint64_t actor_user_id = 0;
  json::Raw data;
  std::int64_t created_at = 0;
  bool operator==(const UpdateEvent&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using U = UpdateEvent;
    return fields(field("id", &U::id), field("event_id", &U::event_id), field("type", &U::type),
                  field("conversation_id", &U::conversation_id), field("actor_user_id", &U::actor_user_id),
                  field("data", &U::data), field("created_at", &U::created_at));
  }
};

struct SyncDelta {
  std::uint64_t conversation_id = 0;
  List<Message> messages;
  bool has_more = false;
  std::int64_t last_seq = 0;
  bool operator==(const SyncDelta&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using S = SyncDelta;
    return fields(field("conversation_id", &S::conversation_id), field("messages", &S::messages),
                  field("has_more", &S::has_more), field("last_seq", &S::last_seq));
  }
};

struct ForwardResult {
  std::uint64_t conversation_id = 0;
  std::uint64_t message_id = 0;
  std::string error;
  bool operator==(const ForwardResult&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using F = ForwardResult;
    return fields(field("conversation_id", &F::conversation_id), field("message_id", &F::message_id, omitempty),
                  field("error", &F::error, omitempty));
  }
};

struct SendMessageReq {
  std::string client_message_id;
  std::int64_t kind = 0;
  std::string body;
  json::Raw payload;
  std::uint64_t reply_to_id = 0;
  bool operator==(const SendMessageReq&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using S = SendMessageReq;
    return fields(field("client_message_id", &S::client_message_id), field("kind", &S::kind),
                  field("body", &S::body), field("payload", &S::payload, omitempty),
                  field("reply_to_id", &S::reply_to_id, omitempty));
  }
};

struct ConfigResp {
  bool status = false;
  bool enabled = false;
  bool upgrade_required = false;
  std::string minimum_supported_version;
  std::int64_t protocol_version = 0;
  std::optional<Object> features;
  std::optional<Object> limits;
  json::Raw quality;
  bool is_premium = false;
  std::int64_t policy_mode = 0;
  std::optional<Object> disclosure;
  bool operator==(const ConfigResp&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using C = ConfigResp;
    return fields(field("status", &C::status), field("enabled", &C::enabled),
                  field("upgrade_required", &C::upgrade_required),
                  field("minimum_supported_version", &C::minimum_supported_version),
                  field("protocol_version", &C::protocol_version), field("features", &C::features),
                  field("limits", &C::limits), field("quality", &C::quality), field("is_premium", &C::is_premium),
                  field("policy_mode", &C::policy_mode), field("disclosure", &C::disclosure));
  }
};

// ---------------------------------------------------------------- replies

struct StatusResp {
  bool status = false;
  std::string message;
  std::string code;
  bool operator==(const StatusResp&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using S = StatusResp;
    return fields(field("status", &S::status), field("message", &S::message, omitempty),
                  field("code", &S::code, omitempty));
  }
};

struct ConversationResp {
  bool status = false;
  std::optional<Conversation> conversation;
  bool operator==(const ConversationResp&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("status", &ConversationResp::status),
                  field("conversation", &ConversationResp::conversation));
  }
};

struct ConversationsResp {
  bool status = false;
  List<Conversation> conversations;
  bool has_more = false;
  std::string cursor;
  bool operator==(const ConversationsResp&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using C = ConversationsResp;
    return fields(field("status", &C::status), field("conversations", &C::conversations),
                  field("has_more", &C::has_more), field("cursor", &C::cursor));
  }
};

struct JoinResp {
  bool status = false;
  std::uint64_t conversation_id = 0;
  bool already = false;
  bool operator==(const JoinResp&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using J = JoinResp;
    return fields(field("status", &J::status), field("conversation_id", &J::conversation_id),
                  field("already", &J::already, omitempty));
  }
};

struct MessageResp {
  bool status = false;
  std::optional<Message> message;
  bool created = false;
  bool operator==(const MessageResp&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using M = MessageResp;
    return fields(field("status", &M::status), field("message", &M::message), field("created", &M::created));
  }
};

struct MessagesResp {
  bool status = false;
  List<Message> messages;
  bool has_more = false;
  bool archived = false;
  bool operator==(const MessagesResp&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using M = MessagesResp;
    return fields(field("status", &M::status), field("messages", &M::messages), field("has_more", &M::has_more),
                  field("archived", &M::archived, omitempty));
  }
};

struct ReactionsResp {
  bool status = false;
  List<Reaction> reactions;
  bool operator==(const ReactionsResp&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("status", &ReactionsResp::status), field("reactions", &ReactionsResp::reactions));
  }
};

struct ForwardResp {
  bool status = false;
  List<ForwardResult> results;
  bool operator==(const ForwardResp&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("status", &ForwardResp::status), field("results", &ForwardResp::results));
  }
};

struct UnreadResp {
  bool status = false;
  std::int64_t unread = 0;
  std::int64_t conversations = 0;
  bool operator==(const UnreadResp&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using U = UnreadResp;
    return fields(field("status", &U::status), field("unread", &U::unread),
                  field("conversations", &U::conversations));
  }
};

struct SyncResp {
  bool status = false;
  std::int64_t server_time = 0;
  List<Conversation> conversations;
  List<SyncDelta> deltas;
  bool operator==(const SyncResp&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using S = SyncResp;
    return fields(field("status", &S::status), field("server_time", &S::server_time),
                  field("conversations", &S::conversations), field("deltas", &S::deltas));
  }
};

struct UpdatesResp {
  bool status = false;
  bool gap = false;
  List<UpdateEvent> events;
  bool has_more = false;
  std::uint64_t last_id = 0;
  std::int64_t server_time = 0;
  bool operator==(const UpdatesResp&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using U = UpdatesResp;
    return fields(field("status", &U::status), field("gap", &U::gap), field("events", &U::events),
                  field("has_more", &U::has_more), field("last_id", &U::last_id),
                  field("server_time", &U::server_time));
  }
};

struct AttachmentResp {
  bool status = false;
  std::optional<Attachment> attachment;
  bool operator==(const AttachmentResp&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("status", &AttachmentResp::status), field("attachment", &AttachmentResp::attachment));
  }
};

struct PreviewResp {
  bool status = false;
  std::optional<LinkPreview> preview;
  bool operator==(const PreviewResp&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("status", &PreviewResp::status), field("preview", &PreviewResp::preview));
  }
};

struct StickerPackResp {
  bool status = false;
  std::optional<StickerPack> pack;
  bool operator==(const StickerPackResp&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("status", &StickerPackResp::status), field("pack", &StickerPackResp::pack));
  }
};

struct StickerPacksResp {
  bool status = false;
  List<StickerPack> packs;
  bool operator==(const StickerPacksResp&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("status", &StickerPacksResp::status), field("packs", &StickerPacksResp::packs));
  }
};

struct PrefsResp {
  bool status = false;
  std::optional<Prefs> prefs;
  bool operator==(const PrefsResp&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("status", &PrefsResp::status), field("prefs", &PrefsResp::prefs));
  }
};

struct BlocksResp {
  bool status = false;
  List<BlockEntry> blocks;
  bool operator==(const BlocksResp&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("status", &BlocksResp::status), field("blocks", &BlocksResp::blocks));
  }
};

// ---------------------------------------------------------------- operations

// The query part of a path: "" when no parameter has a value, else "?"
// and the non-empty parameters sorted by name, form-encoded.
std::string q(const std::map<std::string, std::string>& params);
// One URL path segment: letters, digits and -_.~:@&=+$ stay.
std::string escapeSegment(std::string_view s);

inline constexpr std::int64_t kUploadFileLimit = std::int64_t{64} << 20;
inline constexpr std::int64_t kAvatarLimit = std::int64_t{8} << 20;
inline constexpr std::int64_t kAttachmentDownloadCap = std::int64_t{64} << 20;
inline constexpr std::int64_t kLinkPreviewImageCap = std::int64_t{8} << 20;

Result<ConfigResp> GetConfig(const Context& ctx);
Result<ConversationsResp> ListConversations(const Context& ctx, bool archived, std::string_view cursor,
                                            std::int64_t limit);
Result<ConversationResp> GetConversation(const Context& ctx, std::uint64_t id);
Result<ConversationResp> CreateDirect(const Context& ctx, std::uint64_t userID);
Result<ConversationResp> CreateGroup(const Context& ctx, std::string_view title, const List<std::uint64_t>& memberIDs);
Result<StatusResp> UpdateConversation(const Context& ctx, std::uint64_t id, std::string_view title);
Result<StatusResp> UpdateMy(const Context& ctx, std::uint64_t id, const std::optional<Object>& patch);
Result<StatusResp> AddMembers(const Context& ctx, std::uint64_t id, const List<std::uint64_t>& userIDs);
Result<StatusResp> RemoveMember(const Context& ctx, std::uint64_t id, std::uint64_t userID);
Result<StatusResp> SetMemberRole(const Context& ctx, std::uint64_t id, std::uint64_t userID, std::int64_t role);
Result<StatusResp> Leave(const Context& ctx, std::uint64_t id);
Result<JoinResp> JoinByInvite(const Context& ctx, std::string_view code);
Status Typing(const Context& ctx, std::uint64_t id, bool typing);
Status Read(const Context& ctx, std::uint64_t id, std::int64_t seq);
Status Delivered(const Context& ctx, std::uint64_t id, std::int64_t seq);

Result<MessagesResp> ListMessages(const Context& ctx, std::uint64_t id, std::int64_t before, std::int64_t after,
                                  std::int64_t around, std::int64_t limit);
Result<MessageResp> SendMessage(const Context& ctx, std::uint64_t id, std::string_view clientMessageID,
                                std::int64_t kind, std::string_view body, const json::Raw& payload,
                                std::uint64_t replyToID);
Result<MessageResp> EditMessage(const Context& ctx, std::uint64_t messageID, std::string_view body);
Status DeleteMessage(const Context& ctx, std::uint64_t messageID);
Result<ReactionsResp> React(const Context& ctx, std::uint64_t messageID, std::string_view emoji,
                            std::optional<bool> on);
Status Pin(const Context& ctx, std::uint64_t messageID, bool pinned);
Result<ForwardResp> Forward(const Context& ctx, std::uint64_t messageID, const List<std::uint64_t>& conversationIDs);
Result<MessagesResp> Pinned(const Context& ctx, std::uint64_t id);
Result<MessagesResp> Media(const Context& ctx, std::uint64_t id, std::string_view kind, std::int64_t beforeID,
                           std::int64_t limit);
Result<MessagesResp> Search(const Context& ctx, std::string_view text, std::uint64_t conversationID,
                            std::int64_t beforeID, std::int64_t limit);

Result<UnreadResp> Unread(const Context& ctx);
// known: conversation id in decimal text -> last known sequence number.
Result<SyncResp> Sync(const Context& ctx, std::int64_t since, const std::optional<std::map<std::string, std::int64_t>>& known,
                      std::int64_t limit);
Result<UpdatesResp> Updates(const Context& ctx, std::uint64_t after, std::int64_t limit);

Result<PreviewResp> FetchLinkPreview(const Context& ctx, std::string_view url);
Result<StickerPacksResp> StickerStore(const Context& ctx);
Result<StickerPacksResp> MyStickerPacks(const Context& ctx);
Result<StickerPackResp> StickerPackByID(const Context& ctx, std::uint64_t packID);
Status InstallStickerPack(const Context& ctx, std::uint64_t packID, bool install);
Status ReorderStickerPacks(const Context& ctx, const List<std::uint64_t>& packIDs);
Result<PrefsResp> GetPrefs(const Context& ctx);
Result<PrefsResp> PutPrefs(const Context& ctx, const Prefs& prefs);
Result<BlocksResp> Blocks(const Context& ctx);
Status Block(const Context& ctx, std::uint64_t userID, std::string_view reason);
Status Unblock(const Context& ctx, std::uint64_t userID);
Status Report(const Context& ctx, std::uint64_t userID, std::uint64_t conversationID, std::uint64_t messageID,
              std::string_view reason, std::string_view text);

// Uploads build the whole form in memory. A file longer than its limit
// (64 MiB here, 8 MiB for an avatar) is refused before any request: cut to
// the limit it would reach the server as a damaged file that looks whole.
Result<AttachmentResp> UploadFile(const Context& ctx, const std::string& path, std::string_view kind);
Result<AttachmentResp> UploadBytes(const Context& ctx, std::string_view fileName, std::string_view content,
                                   std::string_view kind);
Result<Object> UploadConversationAvatar(const Context& ctx, std::uint64_t id, const std::string& path);

// The bytes and the reply's content type.
using Download = profile::Download;
Result<Download> DownloadAttachment(const Context& ctx, std::uint64_t attachmentID, bool preview);
Result<Download> DownloadLinkPreviewImage(const Context& ctx, std::string_view key);

// The text an API failure reaches the page under: a refusal in the reply
// envelope as the server's own message, any other failure whole; "" for
// no error.
std::string FriendlyError(const Error* err);
inline std::string FriendlyError(const Error& err) { return FriendlyError(&err); }

}  // namespace kx::velkapi::messenger
