#pragma once
// The messenger as the page sees it. Each window process makes one
// Service and starts it with its window context; from then on the
// process's shared API WebSocket and the connectivity monitor drive it:
// every connection emits "messenger:ready", live "msg_" frames (and
// "ws_kick") go to the page as "messenger:event". The page's calls to the
// maker's API each run under a limit of their own, from a fresh
// background context, and fail with the text of FriendlyError.
//
// Outgoing messages go through an outbox file shared by the window
// processes ("messenger.db" in "cache" of the launcher data folder), each
// item owned by the account that wrote it. Attachments are fetched once
// into the account cache (or the older "msgmedia" folder beside the
// outbox) and every window's asset server serves them under "/msgmedia/".
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/velkapi/messenger/client.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/events.h"
#include "core/json.h"
#include "backend/server/messenger/outbox_item.h"
#include "platform/webview/assets.h"
#include "platform/webview/dialogs.h"

namespace kx::velkapi::friends {
class sharedWSManager;
struct WSMessage;
}  // namespace kx::velkapi::friends
namespace kx::connectivity {
class Monitor;
struct Status;
}  // namespace kx::connectivity

namespace kx::server::messenger {

namespace api = kx::velkapi::messenger;
class Cache;

inline constexpr std::string_view kMediaRoute = "/msgmedia/";

// Categories whose media are filed in month folders; any other category
// is filed without one.
using MediaCategory = std::string_view;
inline constexpr std::array<MediaCategory, 7> kMediaCategories = {"photos", "video", "voice", "gif",
                                                                  "files",  "thumbs", "other"};
bool isMediaCategory(std::string_view category);

// Standard base64 with padding, else the same text unpadded (that second
// outcome, error included).
Result<std::string> base64Decode(std::string_view text);

// Limits of the page operations.
struct Timings {
  Duration typing = std::chrono::seconds(8);
  // Read marks, unread totals, reactions, pins, preferences, blocks, reports.
  Duration quick = std::chrono::seconds(10);
  Duration standard = std::chrono::seconds(15);
  // Conversation and message lists, forwarding.
  Duration list = std::chrono::seconds(20);
  Duration sync = std::chrono::seconds(30);
  Duration send = std::chrono::seconds(25);
  // The first catch-up without a cursor, and each page of a later one.
  Duration catchUpFirst = std::chrono::seconds(20);
  Duration catchUpPage = std::chrono::seconds(30);
  Duration attachmentDownload = std::chrono::seconds(180);
  Duration fileUpload = std::chrono::seconds(300);
  Duration bytesUpload = std::chrono::seconds(120);
  Duration linkPreviewImage = std::chrono::seconds(20);
};

// The shell's file dialogs and browser, as the attachment operations use
// them; an absent one fails with "service not started".
struct Dialogs {
  std::function<Result<std::vector<std::string>>(const webview::DialogOptions&)> openFiles;
  std::function<Result<std::string>(const webview::DialogOptions&)> openFile;
  std::function<Result<std::string>(const webview::DialogOptions&)> saveFile;
  std::function<void(const std::string& url)> openURL;
};

// The dialogs of the window window() gives at the time of the call (none
// yet: the operation fails as if there were no dialogs), and the
// desktop's handler for opened links.
Dialogs WindowDialogs(std::function<std::shared_ptr<webview::Window>()> window);

// Delivers an event to the page of the window whose context is given.
using WindowEmitFn = std::function<void(const Context& window, const std::string& event, std::string payload)>;

// What the account cache, the outbox and the catch-up add to the hooks.
// An absent step is skipped.
struct Steps {
  // Opens the account cache when it is not open: "" when it is usable,
  // else why it is off.
  std::function<std::string()> ensureCache;
  // Media eviction under the cache's limits (run on a task of its own).
  std::function<void()> evictMedia;
  // One outbox flush (run on a task of its own).
  std::function<void()> flushOutbox;
  // A live frame written into the store, after the page has it.
  std::function<void(const std::string& type, const json::Raw& data)> absorbLiveEvent;
};

struct ServiceOptions {
  // The media cache folder; nullptr: "msgmedia" in "cache" of the launcher
  // data folder.
  std::function<Result<std::string>()> mediaDir;
  WindowEmitFn emit;
  // nullptr: the process's shared API WebSocket and connectivity monitor.
  velkapi::friends::sharedWSManager* ws = nullptr;
  kx::connectivity::Monitor* monitor = nullptr;
  Timings timings;
  // Time of "messenger:ready"; nullptr: SystemClock().
  const Clock* clock = nullptr;
  Steps steps;
  // The account's local cache; when set, it fills the cache and eviction
  // steps that are absent.
  std::shared_ptr<Cache> cache;
  // The launcher data folder (the outbox file is in its "cache");
  // nullptr: the real one.
  std::function<Result<std::string>()> dataDir;
  // The signed-in account's id, 0 when unknown; nullptr: the cache's.
  std::function<std::uint64_t()> uid;
  Dialogs dialogs;
  // Where link images are fetched; nullptr: the guarded image client.
  std::function<Result<std::pair<std::string, std::string>>(const Context&, const std::string& url)> fetchImage;
};

struct CatchUpEvent {
  std::string Type;
  json::Raw Data;
  std::int64_t TS = 0;
  bool operator==(const CatchUpEvent&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("type", &CatchUpEvent::Type), field("data", &CatchUpEvent::Data),
                  field("ts", &CatchUpEvent::TS));
  }
};

struct CatchUpResult {
  std::vector<CatchUpEvent> Events;
  bool NeedFullSync = false;
  std::uint64_t LastID = 0;
  std::int64_t Applied = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = CatchUpResult;
    return fields(field("events", &R::Events), field("need_full_sync", &R::NeedFullSync),
                  field("last_id", &R::LastID), field("applied", &R::Applied));
  }
};

struct FileInfo {
  std::string Path;
  std::string Name;
  std::int64_t Size = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("path", &FileInfo::Path), field("name", &FileInfo::Name), field("size", &FileInfo::Size));
  }
};

// A send failure that leaves the message queued: the transport's, not a
// refusal by the API server.
bool isNetworkError(const Error* err);
// The bytes and the media type of a base64 data URI of at most 30 MiB.
Result<std::pair<std::string, std::string>> decodeDataURI(std::string_view text);
// Addresses a link's image is never fetched from: this machine, private,
// shared and link-local networks, multicast and the unspecified address
// (IPv4 also in its mapped and NAT64 forms).
bool isBlockedIP(std::string_view ip);
// ".gif", ".jpg", ".webp", else ".png".
std::string imageExt(std::string_view mediaType);
// The name an attachment is handed to the desktop's program under: the
// sender's name as one plain file name (no folders, no control or
// direction-changing characters, no leading dots or spaces), at most 200
// bytes with its extension kept; "file-<id>" and the media type's
// extension when nothing of it is left.
std::string openedFileName(std::string_view name, std::string_view mediaType, std::uint64_t id);
// GET of an http(s) link through the guarded image client: the bytes and
// the extension of their image type.
Result<std::pair<std::string, std::string>> downloadImage(const Context& ctx, std::string_view link);
inline constexpr std::int64_t kImageLimit = std::int64_t{30} << 20;

class Service {
 public:
  explicit Service(ServiceOptions opts = {});
  // Closes the local cache: the hooks outlive the Service, its store must not.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Where page events go (the window's emitter).
  void SetEmitter(EmitFn emit);

  // Keeps the window context on every call; the first call also makes the
  // media cache folder and subscribes to the shared API WebSocket (whose
  // connect hook runs here already when it is connected) and to the
  // connectivity monitor, for the rest of the process.
  void Startup(const Context& ctx);
  Context WindowContext() const;
  // Connected to the shared API WebSocket: from a connection's connect
  // hook until its disconnect hook.
  bool IsReady() const;
  std::string DeviceID() const;
  // The local cache, nullptr without one.
  Cache* LocalCache() const;
  // Waits for the background tasks started so far (flushes, owners being
  // learned).
  void WaitBackground();

  // ---- page operations
  Result<api::ConfigResp> GetConfig();
  Result<api::ConversationsResp> ListConversations(bool archived, std::string cursor, std::int64_t limit);
  Result<api::ConversationResp> GetConversation(std::uint64_t id);
  Result<api::ConversationResp> CreateDirect(std::uint64_t userID);
  Result<api::ConversationResp> CreateGroup(std::string title, api::List<std::uint64_t> memberIDs);
  Status RenameConversation(std::uint64_t id, std::string title);
  Status UpdateMy(std::uint64_t id, std::optional<api::Object> patch);
  Status AddMembers(std::uint64_t id, api::List<std::uint64_t> userIDs);
  Status RemoveMember(std::uint64_t id, std::uint64_t userID);
  Status SetMemberRole(std::uint64_t id, std::uint64_t userID, std::int64_t role);
  Status Leave(std::uint64_t id);
  Result<api::JoinResp> JoinByInvite(std::string code);

  Status Typing(std::uint64_t id, bool typing);
  Status MarkRead(std::uint64_t id, std::int64_t seq);
  Status MarkDelivered(std::uint64_t id, std::int64_t seq);
  // Also pushes the totals to the page ("messenger:unread") before it
  // answers; a failure pushes nothing.
  Result<api::UnreadResp> Unread();
  Result<api::SyncResp> Sync(std::int64_t since, std::optional<std::map<std::string, std::int64_t>> known,
                             std::int64_t limit);
  Result<api::MessagesResp> ListMessages(std::uint64_t id, std::int64_t before, std::int64_t after,
                                         std::int64_t around, std::int64_t limit);

  Result<api::MessageResp> EditMessage(std::uint64_t messageID, std::string body);
  Status DeleteMessage(std::uint64_t messageID);
  // on: below 0 leaves the flag out, 1 sets it, anything else clears it.
  Result<api::ReactionsResp> React(std::uint64_t messageID, std::string emoji, std::int64_t on);
  Status Pin(std::uint64_t messageID, bool pinned);
  Result<api::ForwardResp> Forward(std::uint64_t messageID, api::List<std::uint64_t> conversationIDs);
  Result<api::MessagesResp> Pinned(std::uint64_t id);
  Result<api::MessagesResp> Media(std::uint64_t id, std::string kind, std::int64_t beforeID, std::int64_t limit);
  Result<api::MessagesResp> Search(std::string text, std::uint64_t conversationID, std::int64_t beforeID,
                                   std::int64_t limit);
  Result<api::PreviewResp> LinkPreview(std::string url);

  Result<api::StickerPacksResp> StickerStore();
  Result<api::StickerPacksResp> MyStickerPacks();
  Result<api::StickerPackResp> StickerPack(std::uint64_t packID);
  Status InstallStickerPack(std::uint64_t packID, bool install);
  Status ReorderStickerPacks(api::List<std::uint64_t> packIDs);
  Result<api::PrefsResp> GetPrefs();
  Result<api::PrefsResp> PutPrefs(api::Prefs prefs);
  Result<api::BlocksResp> Blocks();
  Status Block(std::uint64_t userID, std::string reason);
  Status Unblock(std::uint64_t userID);
  Status Report(std::uint64_t userID, std::uint64_t conversationID, std::uint64_t messageID, std::string reason,
                std::string text);

  // ---- outbox
  // {"created", "message", "queued": false} when sent, {"outbox", "queued":
  // true} when held back by the network.
  Result<json::Raw> SendMessage(std::uint64_t conversationID, std::string clientMessageID, std::int64_t kind,
                                 std::string body, std::string payload, std::uint64_t replyToID);
  void FlushOutbox();
  std::optional<std::vector<OutboxItem>> Outbox();
  void RetryOutbox(std::string clientMessageID);
  void DropOutbox(std::string clientMessageID);
  void ClearLocal();

  // ---- catch-up
  Result<CatchUpResult> CatchUp();
  std::uint64_t LocalEventID();

  // ---- attachments
  Result<std::vector<std::string>> PickFiles(bool imagesOnly);
  Result<std::vector<FileInfo>> StatFiles(std::vector<std::string> paths);
  Result<std::vector<std::string>> ClipboardFilePaths();
  Result<std::string> ClipboardImageURL();
  Result<std::string> ClipboardImage();
  Result<api::AttachmentResp> UploadAttachment(std::string path, std::string kind);
  Result<api::AttachmentResp> UploadClipboardImage(std::string dataURI);
  Result<api::AttachmentResp> UploadImageFromURL(std::string link);
  // Stops the uploads under way of source (the path, data URI or link they
  // were given): each fails with the cancellation and the server keeps
  // nothing of it. False when none was under way.
  bool CancelUpload(std::string source);
  Result<std::string> AttachmentURL(std::uint64_t id, bool preview);
  Result<std::string> AttachmentLocalPath(std::uint64_t id);
  Result<api::AttachmentResp> ReuploadAttachment(std::uint64_t id);
  Result<std::string> SaveAttachment(std::uint64_t id, std::string suggestedName);
  void OpenPath(std::string path);
  // Opens an attachment in the desktop's program for it under its own name
  // (openedFileName), fetched first when it is not kept: the program sees
  // the file's name and extension, not the cache's numbered copy. Answers
  // the path it opened.
  Result<std::string> OpenAttachment(std::uint64_t id, std::string fileName);
  Result<std::string> LinkPreviewImageDataURI(std::string hash);
  Result<std::optional<api::Object>> UploadConversationAvatar(std::uint64_t conversationID);

  // Serves "/msgmedia/<id>[/preview]" from the media caches, fetching the
  // attachment first when neither holds it.
  webview::AssetHandler MediaHandler() const;

 private:
  // The hooks' state: the subscriptions hold it for the rest of the
  // process, whatever becomes of the Service.
  struct Core;
  std::shared_ptr<Core> core_;
};

// "msgmedia" in "cache" of the launcher data folder.
Result<std::string> defaultMediaDir();

std::unique_ptr<Service> New(EmitFn emit = {}, Dialogs dialogs = {});

}  // namespace kx::server::messenger
