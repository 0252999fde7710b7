#include "service_bindings.h"

#include "backend/mine/modload/mods/front.h"
#include "backend/server/system/service.h"

namespace kx::launcher {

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
  b.Bind("system", "Service", "MinecraftConsoleLog", &S::MinecraftConsoleLog, cs);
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
  b.Bind("mods", "Front", "CurseForgeList", &S::CurseForgeList, s);
  b.Bind("mods", "Front", "CurseForgeClasses", &S::CurseForgeClasses, s);
  b.Bind("mods", "Front", "CurseForgeCategories", &S::CurseForgeCategories, s);
  b.Bind("mods", "Front", "CurseForgeDetails", &S::CurseForgeDetails, s);
  b.Bind("mods", "Front", "CurseForgeDependencies", &S::CurseForgeDependencies, s);
  b.Bind("mods", "Front", "CurseForgeVersions", &S::CurseForgeVersions, s);
  b.Bind("mods", "Front", "CurseForgeInstall", &S::CurseForgeInstall, s);
  b.Bind("mods", "Front", "DeleteMod", &S::DeleteMod, s);
  b.Bind("mods", "Front", "ResolveInstalledPath", &S::ResolveInstalledPath, s);
  b.Bind("mods", "Front", "SetModEnabled", &S::SetModEnabled, s);
}

}  // namespace kx::launcher
