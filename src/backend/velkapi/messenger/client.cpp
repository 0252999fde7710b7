#include "backend/velkapi/messenger/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "backend/velkapi/profile/transport_export.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/paths.h"
#include "core/strings.h"
#include "core/unique_fd.h"
#include "platform/http/multipart.h"
#include "platform/http/url.h"

namespace kx::velkapi::messenger {

namespace {

using profile::DoJSON;

// Request bodies; keys in alphabetical order, as the server's examples
// and every other client write them.
struct UserIDBody {
  std::uint64_t user_id = 0;
  static constexpr auto json_fields() { return json::fields(json::field("user_id", &UserIDBody::user_id)); }
};
struct GroupBody {
  List<std::uint64_t> member_ids;
  std::string title;
  static constexpr auto json_fields() {
    return json::fields(json::field("member_ids", &GroupBody::member_ids), json::field("title", &GroupBody::title));
  }
};
struct TitleBody {
  std::string title;
  static constexpr auto json_fields() { return json::fields(json::field("title", &TitleBody::title)); }
};
struct UserIDsBody {
  List<std::uint64_t> user_ids;
  static constexpr auto json_fields() { return json::fields(json::field("user_ids", &UserIDsBody::user_ids)); }
};
struct RoleBody {
  std::int64_t role = 0;
  static constexpr auto json_fields() { return json::fields(json::field("role", &RoleBody::role)); }
};
struct TypingBody {
  bool typing = false;
  static constexpr auto json_fields() { return json::fields(json::field("typing", &TypingBody::typing)); }
};
struct SeqBody {
  std::int64_t seq = 0;
  static constexpr auto json_fields() { return json::fields(json::field("seq", &SeqBody::seq)); }
};
struct EditBody {
  std::string body;
  static constexpr auto json_fields() { return json::fields(json::field("body", &EditBody::body)); }
};
struct ReactBody {
  std::string emoji;
  std::optional<bool> on;
  static constexpr auto json_fields() {
    return json::fields(json::field("emoji", &ReactBody::emoji), json::field("on", &ReactBody::on, json::omitempty));
  }
};
struct PinBody {
  bool pinned = false;
  static constexpr auto json_fields() { return json::fields(json::field("pinned", &PinBody::pinned)); }
};
struct ForwardBody {
  List<std::uint64_t> conversation_ids;
  static constexpr auto json_fields() {
    return json::fields(json::field("conversation_ids", &ForwardBody::conversation_ids));
  }
};
struct SyncBody {
  std::optional<std::map<std::string, std::int64_t>> conversations;
  std::int64_t limit = 0;
  std::int64_t since = 0;
  static constexpr auto json_fields() {
    return json::fields(json::field("conversations", &SyncBody::conversations), json::field("limit", &SyncBody::limit),
                        json::field("since", &SyncBody::since));
  }
};
struct PackIDsBody {
  List<std::uint64_t> pack_ids;
  static constexpr auto json_fields() { return json::fields(json::field("pack_ids", &PackIDsBody::pack_ids)); }
};
struct BlockBody {
  std::string reason;
  std::uint64_t user_id = 0;
  static constexpr auto json_fields() {
    return json::fields(json::field("reason", &BlockBody::reason), json::field("user_id", &BlockBody::user_id));
  }
};
struct ReportBody {
  std::uint64_t conversation_id = 0;
  std::uint64_t message_id = 0;
  std::string reason;
  std::string text;
  std::uint64_t user_id = 0;
  static constexpr auto json_fields() {
    using R = ReportBody;
    return json::fields(json::field("conversation_id", &R::conversation_id), json::field("message_id", &R::message_id),
                        json::field("reason", &R::reason), json::field("text", &R::text),
                        json::field("user_id", &R::user_id));
  }
};

std::string conv(std::uint64_t id) { return "/api/msg/conversations/" + std::to_string(id); }
std::string msg(std::uint64_t id) { return "/api/msg/messages/" + std::to_string(id); }
std::string above0(std::int64_t n) { return n > 0 ? std::to_string(n) : ""; }

// Operations answered by a bare status: only the error matters.
template <class... Body>
Status statusOnly(const Context& ctx, std::string_view method, const std::string& path, const Body&... body) {
  KX_CHECK(DoJSON<StatusResp>(ctx, method, path, body...));
  return Ok();
}

// The last element of a path, as Go's filepath.Base gives it.
std::string lastElement(const std::string& path) {
  const std::string clean = CleanPath(path);
  std::string last = std::filesystem::path(clean).filename().string();
  return last.empty() ? clean : last;
}

Result<UniqueFd> openFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(PathError("open", path, errno));
  return fd;
}

Error tooLong(const std::string& path, std::int64_t limit) {
  return Errorf("файл %s больше предела загрузки в %d МиБ (%d байт)", lastElement(path), limit >> 20, limit);
}

// The file's content; a file longer than limit is refused whole.
Result<std::string> readUpTo(const UniqueFd& fd, const std::string& path, std::int64_t limit) {
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > limit) return Fail(tooLong(path, limit));
  std::string data;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("read", path, errno));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // A file that grows while it is read is held to the same limit.
    if (static_cast<std::int64_t>(data.size()) > limit) return Fail(tooLong(path, limit));
  }
  return data;
}

struct Form {
  std::string body;
  std::string contentType;
};

Result<Form> buildForm(std::string_view kind, std::string_view fileName, std::string_view content) {
  Form f;
  http::MultipartWriter w(&f.body);
  if (!kind.empty()) KX_CHECK(w.WriteField("kind", kind));
  KX_CHECK(w.CreateFormFile("file", fileName));
  KX_CHECK(w.Write(content));
  KX_CHECK(w.Close());
  f.contentType = w.FormDataContentType();
  return f;
}

template <class Reply>
Result<Reply> upload(const Context& ctx, const std::string& path, std::string_view kind, std::string_view fileName,
                     std::string_view content) {
  Form f = KX_TRY(buildForm(kind, fileName, content));
  return profile::DoMultipartJSON<Reply>(ctx, path, f.contentType, f.body);
}

}  // namespace

std::string q(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (v.empty()) continue;
    out += out.empty() ? '?' : '&';
    out += http::QueryEscape(k) + "=" + http::QueryEscape(v);
  }
  return out;
}

std::string escapeSegment(std::string_view s) { return http::PathEscape(s); }

Result<ConfigResp> GetConfig(const Context& ctx) { return DoJSON<ConfigResp>(ctx, "GET", "/api/msg/config"); }

Result<ConversationsResp> ListConversations(const Context& ctx, bool archived, std::string_view cursor,
                                            std::int64_t limit) {
  const std::string query =
      q({{"archived", archived ? "1" : ""}, {"cursor", std::string(cursor)}, {"limit", above0(limit)}});
  return DoJSON<ConversationsResp>(ctx, "GET", "/api/msg/conversations" + query);
}

Result<ConversationResp> GetConversation(const Context& ctx, std::uint64_t id) {
  return DoJSON<ConversationResp>(ctx, "GET", conv(id));
}

Result<ConversationResp> CreateDirect(const Context& ctx, std::uint64_t userID) {
  return DoJSON<ConversationResp>(ctx, "POST", "/api/msg/conversations/direct", UserIDBody{userID});
}

Result<ConversationResp> CreateGroup(const Context& ctx, std::string_view title, const List<std::uint64_t>& memberIDs) {
  return DoJSON<ConversationResp>(ctx, "POST", "/api/msg/conversations/group", GroupBody{memberIDs, std::string(title)});
}

Result<StatusResp> UpdateConversation(const Context& ctx, std::uint64_t id, std::string_view title) {
  return DoJSON<StatusResp>(ctx, "PATCH", conv(id), TitleBody{std::string(title)});
}

Result<StatusResp> UpdateMy(const Context& ctx, std::uint64_t id, const std::optional<Object>& patch) {
  return DoJSON<StatusResp>(ctx, "PATCH", conv(id) + "/my", patch);
}

Result<StatusResp> AddMembers(const Context& ctx, std::uint64_t id, const List<std::uint64_t>& userIDs) {
  return DoJSON<StatusResp>(ctx, "POST", conv(id) + "/members", UserIDsBody{userIDs});
}

Result<StatusResp> RemoveMember(const Context& ctx, std::uint64_t id, std::uint64_t userID) {
  return DoJSON<StatusResp>(ctx, "DELETE", conv(id) + "/members/" + std::to_string(userID));
}

Result<StatusResp> SetMemberRole(const Context& ctx, std::uint64_t id, std::uint64_t userID, std::int64_t role) {
  return DoJSON<StatusResp>(ctx, "POST", conv(id) + "/members/" + std::to_string(userID) + "/role", RoleBody{role});
}

Result<StatusResp> Leave(const Context& ctx, std::uint64_t id) {
  return DoJSON<StatusResp>(ctx, "POST", conv(id) + "/leave");
}

Result<JoinResp> JoinByInvite(const Context& ctx, std::string_view code) {
  return DoJSON<JoinResp>(ctx, "POST", "/api/msg/conversations/join/" + escapeSegment(code));
}

Status Typing(const Context& ctx, std::uint64_t id, bool typing) {
  return statusOnly(ctx, "POST", conv(id) + "/typing", TypingBody{typing});
}

Status Read(const Context& ctx, std::uint64_t id, std::int64_t seq) {
  return statusOnly(ctx, "POST", conv(id) + "/read", SeqBody{seq});
}

Status Delivered(const Context& ctx, std::uint64_t id, std::int64_t seq) {
  return statusOnly(ctx, "POST", conv(id) + "/delivered", SeqBody{seq});
}

Result<MessagesResp> ListMessages(const Context& ctx, std::uint64_t id, std::int64_t before, std::int64_t after,
                                  std::int64_t around, std::int64_t limit) {
  const std::string query = q({{"before_seq", above0(before)},
                               {"after_seq", above0(after)},
                               {"around_seq", above0(around)},
                               {"limit", above0(limit)}});
  return DoJSON<MessagesResp>(ctx, "GET", conv(id) + "/messages" + query);
}

Result<MessageResp> SendMessage(const Context& ctx, std::uint64_t id, std::string_view clientMessageID,
                                std::int64_t kind, std::string_view body, const json::Raw& payload,
                                std::uint64_t replyToID) {
  SendMessageReq req{std::string(clientMessageID), kind, std::string(body), payload, replyToID};
  return DoJSON<MessageResp>(ctx, "POST", conv(id) + "/messages", req);
}

Result<MessageResp> EditMessage(const Context& ctx, std::uint64_t messageID, std::string_view body) {
  return DoJSON<MessageResp>(ctx, "PATCH", msg(messageID), EditBody{std::string(body)});
}

Status DeleteMessage(const Context& ctx, std::uint64_t messageID) { return statusOnly(ctx, "DELETE", msg(messageID)); }

Result<ReactionsResp> React(const Context& ctx, std::uint64_t messageID, std::string_view emoji,
                            std::optional<bool> on) {
  return DoJSON<ReactionsResp>(ctx, "POST", msg(messageID) + "/reactions", ReactBody{std::string(emoji), on});
}

Status Pin(const Context& ctx, std::uint64_t messageID, bool pinned) {
  return statusOnly(ctx, "POST", msg(messageID) + "/pin", PinBody{pinned});
}

Result<ForwardResp> Forward(const Context& ctx, std::uint64_t messageID, const List<std::uint64_t>& conversationIDs) {
  return DoJSON<ForwardResp>(ctx, "POST", msg(messageID) + "/forward", ForwardBody{conversationIDs});
}

Result<MessagesResp> Pinned(const Context& ctx, std::uint64_t id) {
  return DoJSON<MessagesResp>(ctx, "GET", conv(id) + "/pinned");
}

Result<MessagesResp> Media(const Context& ctx, std::uint64_t id, std::string_view kind, std::int64_t beforeID,
                           std::int64_t limit) {
  const std::string query =
      q({{"kind", std::string(kind)}, {"before_id", above0(beforeID)}, {"limit", above0(limit)}});
  return DoJSON<MessagesResp>(ctx, "GET", conv(id) + "/media" + query);
}

Result<MessagesResp> Search(const Context& ctx, std::string_view text, std::uint64_t conversationID,
                            std::int64_t beforeID, std::int64_t limit) {
  const std::string query = q({{"q", std::string(text)},
                               {"conversation_id", conversationID != 0 ? std::to_string(conversationID) : ""},
                               {"before_id", above0(beforeID)},
                               {"limit", above0(limit)}});
  return DoJSON<MessagesResp>(ctx, "GET", "/api/msg/search" + query);
}

Result<UnreadResp> Unread(const Context& ctx) { return DoJSON<UnreadResp>(ctx, "GET", "/api/msg/unread"); }

Result<SyncResp> Sync(const Context& ctx, std::int64_t since,
                      const std::optional<std::map<std::string, std::int64_t>>& known, std::int64_t limit) {
  return DoJSON<SyncResp>(ctx, "POST", "/api/msg/sync", SyncBody{known, limit, since});
}

Result<UpdatesResp> Updates(const Context& ctx, std::uint64_t after, std::int64_t limit) {
  // Written by hand: the cursor goes out even when it is 0.
  std::string path = "/api/msg/updates?after=" + std::to_string(after);
  if (limit >= 1) path += "&limit=" + std::to_string(limit);
  return DoJSON<UpdatesResp>(ctx, "GET", path);
}

Result<PreviewResp> FetchLinkPreview(const Context& ctx, std::string_view url) {
  return DoJSON<PreviewResp>(ctx, "GET", "/api/msg/link-preview" + q({{"url", std::string(url)}}));
}

Result<StickerPacksResp> StickerStore(const Context& ctx) {
  return DoJSON<StickerPacksResp>(ctx, "GET", "/api/msg/stickers/store");
}

Result<StickerPacksResp> MyStickerPacks(const Context& ctx) {
  return DoJSON<StickerPacksResp>(ctx, "GET", "/api/msg/stickers/packs");
}

Result<StickerPackResp> StickerPackByID(const Context& ctx, std::uint64_t packID) {
  return DoJSON<StickerPackResp>(ctx, "GET", "/api/msg/stickers/packs/" + std::to_string(packID));
}

Status InstallStickerPack(const Context& ctx, std::uint64_t packID, bool install) {
  return statusOnly(ctx, install ? "POST" : "DELETE", "/api/msg/stickers/packs/" + std::to_string(packID) + "/install");
}

Status ReorderStickerPacks(const Context& ctx, const List<std::uint64_t>& packIDs) {
  return statusOnly(ctx, "PUT", "/api/msg/stickers/order", PackIDsBody{packIDs});
}

Result<PrefsResp> GetPrefs(const Context& ctx) { return DoJSON<PrefsResp>(ctx, "GET", "/api/msg/prefs"); }

Result<PrefsResp> PutPrefs(const Context& ctx, const Prefs& prefs) {
  return DoJSON<PrefsResp>(ctx, "PUT", "/api/msg/prefs", prefs);
}

Result<BlocksResp> Blocks(const Context& ctx) { return DoJSON<BlocksResp>(ctx, "GET", "/api/msg/blocks"); }

Status Block(const Context& ctx, std::uint64_t userID, std::string_view reason) {
  return statusOnly(ctx, "POST", "/api/msg/blocks", BlockBody{std::string(reason), userID});
}

Status Unblock(const Context& ctx, std::uint64_t userID) {
  return statusOnly(ctx, "DELETE", "/api/msg/blocks/" + std::to_string(userID));
}

Status Report(const Context& ctx, std::uint64_t userID, std::uint64_t conversationID, std::uint64_t messageID,
              std::string_view reason, std::string_view text) {
  return statusOnly(ctx, "POST", "/api/msg/reports",
                    ReportBody{conversationID, messageID, std::string(reason), std::string(text), userID});
}

Result<AttachmentResp> UploadFile(const Context& ctx, const std::string& path, std::string_view kind) {
  auto fd = openFile(path);
  if (!fd) return Fail(Wrap(fd.error(), "открыть файл"));
  const std::string content = KX_TRY(readUpTo(*fd, path, kUploadFileLimit));
  return upload<AttachmentResp>(ctx, "/api/msg/attachments", kind, lastElement(path), content);
}

Result<AttachmentResp> UploadBytes(const Context& ctx, std::string_view fileName, std::string_view content,
                                   std::string_view kind) {
  return upload<AttachmentResp>(ctx, "/api/msg/attachments", kind, fileName, content);
}

Result<Object> UploadConversationAvatar(const Context& ctx, std::uint64_t id, const std::string& path) {
  const UniqueFd fd = KX_TRY(openFile(path));
  const std::string content = KX_TRY(readUpTo(fd, path, kAvatarLimit));
  return upload<Object>(ctx, conv(id) + "/avatar", "", lastElement(path), content);
}

Result<Download> DownloadAttachment(const Context& ctx, std::uint64_t attachmentID, bool preview) {
  std::string path = "/api/msg/attachments/" + std::to_string(attachmentID);
  if (preview) path += "/preview";
  return profile::DoGETBytes(ctx, path, kAttachmentDownloadCap);
}

Result<Download> DownloadLinkPreviewImage(const Context& ctx, std::string_view key) {
  return profile::DoGETBytes(ctx, "/api/msg/link-previews/" + escapeSegment(key) + "/image", kLinkPreviewImageCap);
}

std::string FriendlyError(const Error* err) {
  if (!err) return "";
  const std::string& text = err->message();
  constexpr std::string_view kRefusal = "velkapi error:";
  const size_t at = text.find(kRefusal);
  if (at == std::string::npos) return text;
  return strings::TrimSpace(std::string_view(text).substr(at + kRefusal.size()));
}

}  // namespace kx::velkapi::messenger
