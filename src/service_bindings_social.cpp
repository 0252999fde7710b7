/*
 * Publishes the messenger and call operations to the page as named bindings. The messenger's names
 * are served by two objects, the service and, if it has one, its local cache, but the page sees
 * them as one type. The call operations all come from a single object. Both functions only
 * register member pointers; the one service method run during binding is LocalCache, which finds
 * the cache object.
 */
#include "service_bindings.h"

#include "backend/server/calls/service.h"
#include "backend/server/messenger/cache.h"
#include "backend/server/messenger/service.h"

namespace kx::launcher {

// s has to be non-null, because LocalCache is called on it while binding. The service and its
// cache are both registered as plain pointers, so both have to stay alive as long as the page can
// call them.
void bindMessenger(webview::Bindings& b, server::messenger::Service* s) {
  using S = server::messenger::Service;
  // The same object seen as const. A member function called through this pointer has to be const
  // itself, so dropping const from IsReady or DeviceID would break the two bindings below.
  const S* cs = s;
  b.Bind("messenger", "Service", "IsReady", &S::IsReady, cs);
  b.Bind("messenger", "Service", "DeviceID", &S::DeviceID, cs);
  // The cache is looked up once, at binding time. If the result is null, none of the names in this
  // block are bound, while the service's own methods below still are. A cache that appears later
  // is not picked up unless binding runs again.
  if (auto* c = s->LocalCache()) {
    using C = server::messenger::Cache;
    // Cache methods are registered under the type name "Service", not "Cache", so the page need
    // not know which object answers. The two classes therefore share one set of names: a new cache
    // method must not take a name that the service already binds, and the reverse.
    b.Bind("messenger", "Service", "EnsureCache", &C::EnsureCache, c);
    b.Bind("messenger", "Service", "CacheInfo", &C::CacheInfo, c);
    b.Bind("messenger", "Service", "CacheLimitsInfo", &C::CacheLimitsInfo, c);
    b.Bind("messenger", "Service", "SetCacheLimits", &C::SetCacheLimits, c);
    b.Bind("messenger", "Service", "ClearCache", &C::ClearCache, c);
    b.Bind("messenger", "Service", "OpenCacheFolder", &C::OpenCacheFolder, c);
    b.Bind("messenger", "Service", "LocalConversations", &C::LocalConversations, c);
    b.Bind("messenger", "Service", "LocalMessages", &C::LocalMessages, c);
    b.Bind("messenger", "Service", "KnownSeqs", &C::KnownSeqs, c);
    b.Bind("messenger", "Service", "LocalSince", &C::LocalSince, c);
    b.Bind("messenger", "Service", "SaveSync", &C::SaveSync, c);
    b.Bind("messenger", "Service", "SaveMessages", &C::SaveMessages, c);
    b.Bind("messenger", "Service", "DropLocalMessage", &C::DropLocalMessage, c);
  }
  // From here on the target is the service itself, so these names exist with or without a local
  // cache.
  b.Bind("messenger", "Service", "GetConfig", &S::GetConfig, s);
  b.Bind("messenger", "Service", "ListConversations", &S::ListConversations, s);
  b.Bind("messenger", "Service", "GetConversation", &S::GetConversation, s);
  b.Bind("messenger", "Service", "CreateDirect", &S::CreateDirect, s);
  b.Bind("messenger", "Service", "CreateGroup", &S::CreateGroup, s);
  b.Bind("messenger", "Service", "RenameConversation", &S::RenameConversation, s);
  b.Bind("messenger", "Service", "UpdateMy", &S::UpdateMy, s);
  b.Bind("messenger", "Service", "AddMembers", &S::AddMembers, s);
  b.Bind("messenger", "Service", "RemoveMember", &S::RemoveMember, s);
  b.Bind("messenger", "Service", "SetMemberRole", &S::SetMemberRole, s);
  b.Bind("messenger", "Service", "Leave", &S::Leave, s);
  b.Bind("messenger", "Service", "JoinByInvite", &S::JoinByInvite, s);
  b.Bind("messenger", "Service", "Typing", &S::Typing, s);
  b.Bind("messenger", "Service", "MarkRead", &S::MarkRead, s);
  b.Bind("messenger", "Service", "MarkDelivered", &S::MarkDelivered, s);
  b.Bind("messenger", "Service", "Unread", &S::Unread, s);
  b.Bind("messenger", "Service", "Sync", &S::Sync, s);
  b.Bind("messenger", "Service", "ListMessages", &S::ListMessages, s);
  b.Bind("messenger", "Service", "EditMessage", &S::EditMessage, s);
  b.Bind("messenger", "Service", "DeleteMessage", &S::DeleteMessage, s);
  b.Bind("messenger", "Service", "React", &S::React, s);
  b.Bind("messenger", "Service", "Pin", &S::Pin, s);
  b.Bind("messenger", "Service", "Forward", &S::Forward, s);
  b.Bind("messenger", "Service", "Pinned", &S::Pinned, s);
  b.Bind("messenger", "Service", "Media", &S::Media, s);
  b.Bind("messenger", "Service", "Search", &S::Search, s);
  b.Bind("messenger", "Service", "LinkPreview", &S::LinkPreview, s);
  b.Bind("messenger", "Service", "StickerStore", &S::StickerStore, s);
  b.Bind("messenger", "Service", "MyStickerPacks", &S::MyStickerPacks, s);
  b.Bind("messenger", "Service", "StickerPack", &S::StickerPack, s);
  b.Bind("messenger", "Service", "InstallStickerPack", &S::InstallStickerPack, s);
  b.Bind("messenger", "Service", "ReorderStickerPacks", &S::ReorderStickerPacks, s);
  b.Bind("messenger", "Service", "GetPrefs", &S::GetPrefs, s);
  b.Bind("messenger", "Service", "PutPrefs", &S::PutPrefs, s);
  b.Bind("messenger", "Service", "Blocks", &S::Blocks, s);
  b.Bind("messenger", "Service", "Block", &S::Block, s);
  b.Bind("messenger", "Service", "Unblock", &S::Unblock, s);
  b.Bind("messenger", "Service", "Report", &S::Report, s);
  b.Bind("messenger", "Service", "SendMessage", &S::SendMessage, s);
  b.Bind("messenger", "Service", "FlushOutbox", &S::FlushOutbox, s);
  b.Bind("messenger", "Service", "Outbox", &S::Outbox, s);
  b.Bind("messenger", "Service", "RetryOutbox", &S::RetryOutbox, s);
  b.Bind("messenger", "Service", "DropOutbox", &S::DropOutbox, s);
  // ClearLocal belongs to the service and is bound in every case. ClearCache above is a different
  // method, on the cache object, and is bound only when there is a cache.
  b.Bind("messenger", "Service", "ClearLocal", &S::ClearLocal, s);
  b.Bind("messenger", "Service", "CatchUp", &S::CatchUp, s);
  // Unlike LocalConversations, LocalMessages and LocalSince, this one is a service method and does
  // not depend on the cache block, despite the shared prefix.
  b.Bind("messenger", "Service", "LocalEventID", &S::LocalEventID, s);
  b.Bind("messenger", "Service", "PickFiles", &S::PickFiles, s);
  b.Bind("messenger", "Service", "StatFiles", &S::StatFiles, s);
  b.Bind("messenger", "Service", "ClipboardFilePaths", &S::ClipboardFilePaths, s);
  b.Bind("messenger", "Service", "ClipboardImageURL", &S::ClipboardImageURL, s);
  b.Bind("messenger", "Service", "ClipboardImage", &S::ClipboardImage, s);
  b.Bind("messenger", "Service", "UploadAttachment", &S::UploadAttachment, s);
  b.Bind("messenger", "Service", "UploadClipboardImage", &S::UploadClipboardImage, s);
  b.Bind("messenger", "Service", "UploadImageFromURL", &S::UploadImageFromURL, s);
  b.Bind("messenger", "Service", "CancelUpload", &S::CancelUpload, s);
  b.Bind("messenger", "Service", "AttachmentURL", &S::AttachmentURL, s);
  b.Bind("messenger", "Service", "AttachmentLocalPath", &S::AttachmentLocalPath, s);
  b.Bind("messenger", "Service", "ReuploadAttachment", &S::ReuploadAttachment, s);
  b.Bind("messenger", "Service", "SaveAttachment", &S::SaveAttachment, s);
  b.Bind("messenger", "Service", "OpenPath", &S::OpenPath, s);
  b.Bind("messenger", "Service", "OpenAttachment", &S::OpenAttachment, s);
  b.Bind("messenger", "Service", "LinkPreviewImageDataURI", &S::LinkPreviewImageDataURI, s);
  b.Bind("messenger", "Service", "UploadConversationAvatar", &S::UploadConversationAvatar, s);
}

// Unlike bindMessenger, this runs no method of s; the pointer is only stored in the bindings'
// arguments. The service still has to outlive the calls made through them.
void bindCalls(webview::Bindings& b, server::calls::Service* s) {
  using S = server::calls::Service;
  // Serves the two const bindings below; the remaining methods are bound through the non-const
  // pointer.
  const S* cs = s;
  b.Bind("calls", "Service", "Capability", &S::Capability, cs);
  // DeviceID and Leave are also names in the messenger's list. The package string "calls" is what
  // keeps the two sets apart, so a wrong package here would mix them up.
  b.Bind("calls", "Service", "DeviceID", &S::DeviceID, cs);
  b.Bind("calls", "Service", "Start", &S::Start, s);
  b.Bind("calls", "Service", "Accept", &S::Accept, s);
  b.Bind("calls", "Service", "Join", &S::Join, s);
  b.Bind("calls", "Service", "Decline", &S::Decline, s);
  b.Bind("calls", "Service", "Leave", &S::Leave, s);
  b.Bind("calls", "Service", "Heartbeat", &S::Heartbeat, s);
  b.Bind("calls", "Service", "SetMedia", &S::SetMedia, s);
  b.Bind("calls", "Service", "Get", &S::Get, s);
  b.Bind("calls", "Service", "ICE", &S::ICE, s);
  b.Bind("calls", "Service", "Active", &S::Active, s);
  b.Bind("calls", "Service", "History", &S::History, s);
  b.Bind("calls", "Service", "Invite", &S::Invite, s);
  b.Bind("calls", "Service", "Kick", &S::Kick, s);
  b.Bind("calls", "Service", "RequestTopology", &S::RequestTopology, s);
  b.Bind("calls", "Service", "WatchGet", &S::WatchGet, s);
  b.Bind("calls", "Service", "WatchPost", &S::WatchPost, s);
  b.Bind("calls", "Service", "WatchSearch", &S::WatchSearch, s);
  b.Bind("calls", "Service", "WatchRelated", &S::WatchRelated, s);
  b.Bind("calls", "Service", "SendSignal", &S::SendSignal, s);
  // The window operations are methods of the same calls service, so the page reaches them under
  // the same type name as the call operations, not through a separate window object.
  b.Bind("calls", "Service", "OpenCallWindow", &S::OpenCallWindow, s);
  b.Bind("calls", "Service", "CloseCallWindow", &S::CloseCallWindow, s);
  b.Bind("calls", "Service", "OpenChatWindow", &S::OpenChatWindow, s);
  b.Bind("calls", "Service", "FocusMain", &S::FocusMain, s);
  b.Bind("calls", "Service", "IsCallWindowOpen", &S::IsCallWindowOpen, s);
}

}  // namespace kx::launcher
