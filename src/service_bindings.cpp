#include "service_bindings.h"

#include "backend/server/messenger/cache.h"

namespace kx::launcher {

void bindAuth(webview::Bindings& b, server::auth::Service* s) {
  using S = server::auth::Service;
  b.Bind("auth", "Service", "AuthStatus", &S::AuthStatus, s);
  b.Bind("auth", "Service", "LoginVelkAPI", &S::LoginVelkAPI, s);
  b.Bind("auth", "Service", "RegisterVelkAPI", &S::RegisterVelkAPI, s);
  b.Bind("auth", "Service", "LoginMicrosoftAndVelkAPI", &S::LoginMicrosoftAndVelkAPI, s);
  b.Bind("auth", "Service", "RefreshVelkAPI", &S::RefreshVelkAPI, s);
  b.Bind("auth", "Service", "Logout", &S::Logout, s);
  b.Bind("auth", "Service", "OfficialStatus", &S::OfficialStatus, s);
  b.Bind("auth", "Service", "ClearProfileCache", &S::ClearProfileCache, s);
}

void bindConnectivity(webview::Bindings& b, server::connectivity::Service* s) {
  using S = server::connectivity::Service;
  b.Bind("connectivity", "Service", "Status", &S::Status, s);
  b.Bind("connectivity", "Service", "CheckNow", &S::CheckNow, s);
}

void bindSystem(webview::Bindings& b, server::system::Service* s) {
  using S = server::system::Service;
  const S* cs = s;
  b.Bind("system", "Service", "SmartStartAsync", &S::SmartStartAsync, s);
  b.Bind("system", "Service", "CancelMinecraft", &S::CancelMinecraft, s);
  b.Bind("system", "Service", "MinecraftStatus", &S::MinecraftStatus, cs);
  b.Bind("system", "Service", "MinecraftCrashInfo", &S::MinecraftCrashInfo, cs);
  b.Bind("system", "Service", "MinecraftCrashDetails", &S::MinecraftCrashDetails, cs);
  b.Bind("system", "Service", "CreateMinecraftDiagnosticArchive", &S::CreateMinecraftDiagnosticArchive, cs);
  b.Bind("system", "Service", "OpenMinecraftLogsDir", &S::OpenMinecraftLogsDir, cs);
  b.Bind("system", "Service", "SetCurrentCanConnect", &S::SetCurrentCanConnect, cs);
  b.Bind("system", "Service", "ListInstalledVersions", &S::ListInstalledVersions, cs);
  b.Bind("system", "Service", "ListAllMinecraftVersions", &S::ListAllMinecraftVersions, cs);
  b.Bind("system", "Service", "PlayStats", &S::PlayStats, cs);
  b.Bind("system", "Service", "PlayHistory", &S::PlayHistory, cs);
  b.Bind("system", "Service", "PingMinecraftServer", &S::PingMinecraftServer, cs);
}

void bindMods(webview::Bindings& b, mine::modload::mods::Front* s) {
  using S = mine::modload::mods::Front;
  b.Bind("mods", "Front", "ModrinthList", &S::ModrinthList, s);
  b.Bind("mods", "Front", "ModrinthDetails", &S::ModrinthDetails, s);
  b.Bind("mods", "Front", "ModrinthDependencies", &S::ModrinthDependencies, s);
  b.Bind("mods", "Front", "ModrinthInstall", &S::ModrinthInstall, s);
  b.Bind("mods", "Front", "ModrinthVersions", &S::ModrinthVersions, s);
  b.Bind("mods", "Front", "ModrinthGetConnectivity", &S::ModrinthGetConnectivity, s);
  b.Bind("mods", "Front", "ModrinthSetUseProxy", &S::ModrinthSetUseProxy, s);
  b.Bind("mods", "Front", "DeleteMod", &S::DeleteMod, s);
  b.Bind("mods", "Front", "ResolveInstalledPath", &S::ResolveInstalledPath, s);
  b.Bind("mods", "Front", "SetModEnabled", &S::SetModEnabled, s);
}

void bindDownloads(webview::Bindings& b, server::downloads::Service* s) {
  using S = server::downloads::Service;
  b.Bind("downloads", "Service", "GetSnapshot", &S::GetSnapshot, s);
  b.Bind("downloads", "Service", "Start", &S::Start, s);
  b.Bind("downloads", "Service", "StartPush", &S::StartPush, s);
  b.Bind("downloads", "Service", "Stop", &S::Stop, s);
  b.Bind("downloads", "Service", "CancelAll", &S::CancelAll, s);
}

void bindUIMemory(webview::Bindings& b, server::uimemory::Service* s) {
  using S = server::uimemory::Service;
  b.Bind("uimemory", "Service", "Get", &S::Get, s);
  b.Bind("uimemory", "Service", "Set", &S::Set, s);
  b.Bind("uimemory", "Service", "Delete", &S::Delete, s);
}

void bindReqCache(webview::Bindings& b, server::reqcache::Service* s) {
  using S = server::reqcache::Service;
  b.Bind("reqcache", "Service", "Get", &S::Get, s);
  b.Bind("reqcache", "Service", "Set", &S::Set, s);
  b.Bind("reqcache", "Service", "DeletePrefix", &S::DeletePrefix, s);
}

void bindPartner(webview::Bindings& b, server::partner::Service* s) {
  using S = server::partner::Service;
  b.Bind("partner", "Service", "GetJWT", &S::GetJWT, s);
  b.Bind("partner", "Service", "RefreshJWT", &S::RefreshJWT, s);
  b.Bind("partner", "Service", "ClearJWT", &S::ClearJWT, s);
}

void bindProfile(webview::Bindings& b, server::profile::Service* s) {
  using S = server::profile::Service;
  b.Bind("profile", "Service", "GetProfile", &S::GetProfile, s);
  b.Bind("profile", "Service", "Profile", &S::Profile, s);
  b.Bind("profile", "Service", "GetModerationBans", &S::GetModerationBans, s);
  b.Bind("profile", "Service", "PatchLogin", &S::PatchLogin, s);
  b.Bind("profile", "Service", "PatchYggUsername", &S::PatchYggUsername, s);
  b.Bind("profile", "Service", "CheckYggUsername", &S::CheckYggUsername, s);
  b.Bind("profile", "Service", "CheckYggUsernamePublic", &S::CheckYggUsernamePublic, s);
  b.Bind("profile", "Service", "GetYggSkin", &S::GetYggSkin, s);
  b.Bind("profile", "Service", "UploadYggSkin", &S::UploadYggSkin, s);
  b.Bind("profile", "Service", "UploadYggSkinPreset", &S::UploadYggSkinPreset, s);
  b.Bind("profile", "Service", "SetYggSkinModel", &S::SetYggSkinModel, s);
  b.Bind("profile", "Service", "GetOfficialSkin", &S::GetOfficialSkin, s);
  b.Bind("profile", "Service", "UploadOfficialSkin", &S::UploadOfficialSkin, s);
  b.Bind("profile", "Service", "UploadOfficialSkinPreset", &S::UploadOfficialSkinPreset, s);
  b.Bind("profile", "Service", "SetOfficialSkinModel", &S::SetOfficialSkinModel, s);
  b.Bind("profile", "Service", "RequestPasswordChangeCode", &S::RequestPasswordChangeCode, s);
  b.Bind("profile", "Service", "ChangeAccountPassword", &S::ChangeAccountPassword, s);
  b.Bind("profile", "Service", "RequestEmailCode", &S::RequestEmailCode, s);
  b.Bind("profile", "Service", "ConfirmEmail", &S::ConfirmEmail, s);
  b.Bind("profile", "Service", "RequestEmailChangeOldCode", &S::RequestEmailChangeOldCode, s);
  b.Bind("profile", "Service", "VerifyEmailChangeOld", &S::VerifyEmailChangeOld, s);
  b.Bind("profile", "Service", "LinkMicrosoftAccount", &S::LinkMicrosoftAccount, s);
  b.Bind("profile", "Service", "UploadAvatar", &S::UploadAvatar, s);
}

void bindLauncherConfig(webview::Bindings& b, server::launcherconfig::Service* s) {
  using S = server::launcherconfig::Service;
  b.Bind("launcherconfig", "Service", "GetSettings", &S::GetSettings, s);
  b.Bind("launcherconfig", "Service", "UpdateSettings", &S::UpdateSettings, s);
}

void bindMessenger(webview::Bindings& b, server::messenger::Service* s) {
  using S = server::messenger::Service;
  const S* cs = s;
  b.Bind("messenger", "Service", "IsReady", &S::IsReady, cs);
  b.Bind("messenger", "Service", "DeviceID", &S::DeviceID, cs);
  if (auto* c = s->LocalCache()) {
    using C = server::messenger::Cache;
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
}

void bindRelay(webview::Bindings& b, server::relay::Service* s) {
  using S = server::relay::Service;
  b.Bind("relay", "Service", "HostStart", &S::HostStart, s);
  b.Bind("relay", "Service", "HostStop", &S::HostStop, s);
  b.Bind("relay", "Service", "GetRelayStatus", &S::GetRelayStatus, s);
  b.Bind("relay", "Service", "UpdateCurrentRelayOptions", &S::UpdateCurrentRelayOptions, s);
  b.Bind("relay", "Service", "ListSharedWorlds", &S::ListSharedWorlds, s);
  b.Bind("relay", "Service", "JoinStart", &S::JoinStart, s);
  b.Bind("relay", "Service", "JoinStop", &S::JoinStop, s);
  b.Bind("relay", "Service", "StopAll", &S::StopAll, s);
}

void bindCalls(webview::Bindings& b, server::calls::Service* s) {
  using S = server::calls::Service;
  const S* cs = s;
  b.Bind("calls", "Service", "Capability", &S::Capability, cs);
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
  b.Bind("calls", "Service", "SendSignal", &S::SendSignal, s);
  b.Bind("calls", "Service", "OpenCallWindow", &S::OpenCallWindow, s);
  b.Bind("calls", "Service", "CloseCallWindow", &S::CloseCallWindow, s);
  b.Bind("calls", "Service", "OpenChatWindow", &S::OpenChatWindow, s);
  b.Bind("calls", "Service", "FocusMain", &S::FocusMain, s);
  b.Bind("calls", "Service", "IsCallWindowOpen", &S::IsCallWindowOpen, s);
}

void bindChildWindowApp(webview::Bindings& b, app::windows::ChildWindowApp* s) {
  using S = app::windows::ChildWindowApp;
  const S* cs = s;
  b.Bind("appwindows", "ChildWindowApp", "Init", &S::Init, s);
  b.Bind("appwindows", "ChildWindowApp", "WindowID", &S::WindowID, cs);
  b.Bind("appwindows", "ChildWindowApp", "Send", &S::Send, s);
  b.Bind("appwindows", "ChildWindowApp", "OpenMain", &S::OpenMain, s);
  b.Bind("appwindows", "ChildWindowApp", "Hide", &S::Hide, s);
  b.Bind("appwindows", "ChildWindowApp", "Close", &S::Close, s);
  b.Bind("appwindows", "ChildWindowApp", "Minimise", &S::Minimise, s);
  b.Bind("appwindows", "ChildWindowApp", "ToggleFullscreen", &S::ToggleFullscreen, s);
  b.Bind("appwindows", "ChildWindowApp", "SetAlwaysOnTop", &S::SetAlwaysOnTop, s);
  b.Bind("appwindows", "ChildWindowApp", "SetSize", &S::SetSize, s);
  b.Bind("appwindows", "ChildWindowApp", "SetTitle", &S::SetTitle, s);
  b.Bind("appwindows", "ChildWindowApp", "SetScreenSharing", &S::SetScreenSharing, s);
}

void bindOverlayApp(webview::Bindings& b, app::windows::OverlayApp* s) { app::windows::bindOverlayMethods(b, s); }

}  // namespace kx::launcher
