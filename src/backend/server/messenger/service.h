#pragma once
// The messenger as the page sees it. Each window process makes one
// Service and starts it with its window context; from then on the
// process's shared API WebSocket and the connectivity monitor drive it:
// every connection emits "messenger:ready", live "msg_" frames (and
// "ws_kick") go to the page as "messenger:event". The page's calls to the
// maker's API each run under a limit of their own, from a fresh
// background context, and fail with the text of FriendlyError.
//
// Attachments live in a media cache folder ("msgmedia" in "cache" of the
// launcher data folder) that every window's asset server exposes under
// "/msgmedia/".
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

#include "backend/velkapi/messenger/client.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/events.h"
#include "core/json.h"
#include "platform/webview/assets.h"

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
};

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
};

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

  // Serves "/msgmedia/<name>" from the media cache; a name that would
  // leave the folder, or a file that is not there, is not found.
  webview::AssetHandler MediaHandler() const;

 private:
  // The hooks' state: the subscriptions hold it for the rest of the
  // process, whatever becomes of the Service.
  struct Core;
  std::shared_ptr<Core> core_;
};

// "msgmedia" in "cache" of the launcher data folder.
Result<std::string> defaultMediaDir();

std::unique_ptr<Service> New(EmitFn emit = {});

}  // namespace kx::server::messenger
