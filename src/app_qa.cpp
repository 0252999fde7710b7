#include "app_qa.h"

#include "app.h"
#include "backend/addons/config/config.h"
#include "backend/addons/config/dirs.h"
#include "backend/addons/config/endpoint.h"
#include "backend/server/auth/service.h"
#include "backend/server/launcherconfig/service.h"
#include "backend/server/modpacks/service.h"
#include "backend/server/profile/service.h"
#include "backend/server/system/service.h"
#include "core/log.h"
#include "launcher_main.h"
#include "launcher_window.h"
#include "process.h"

namespace kx::launcher {

namespace {

using app::qaharness::Bindings;

// A JSON object of already written values, in the order given.
std::string object(std::initializer_list<std::pair<std::string_view, std::string>> kv) {
  std::string out = "{";
  for (const auto& [k, v] : kv) {
    if (out.size() > 1) out += ',';
    out += json::Marshal(std::string(k));
    out += ':';
    out += v;
  }
  return out + "}";
}

Outcome raw(std::string json) { return Outcome{json::Raw{std::move(json)}, std::nullopt}; }

template <class T>
Outcome decodeThen(std::string_view body, const std::function<Outcome(T&)>& then) {
  T v{};
  if (auto st = json::Unmarshal(body, v); !st) return Outcome::Err(st.error());
  return then(v);
}

}  // namespace

std::map<std::string, json::Value> qaInfo() {
  return {
      {"config_path", config::Path().value_or("")},
      {"data_dir", config::BaseDir().value_or("")},
      {"instances_dir", config::Cfg().MinecraftDirectory},
      {"api_endpoint", config::GetEndpoint()},
      {"monitoring", config::GetMonitoringEndpoint()},
      {"dev_mode", explicitDevModeEnabled()},
  };
}

Bindings qaBindings(const QAServices& s) {
  auto p2p = std::make_shared<qaP2PBindings>(p2pOpsOf(s.p2p));
  auto msg = std::make_shared<qaMessengerBindings>(s.messenger, s.calls);
  Bindings b;
  b.AuthStatus = [a = s.auth] { return Outcome::From(a->AuthStatus()); };
  b.Login = [a = s.auth](const std::string& email, const std::string& password) {
    return Outcome::From(a->LoginVelkAPI(email, password));
  };
  b.Logout = [a = s.auth] { return Outcome::From(a->Logout()); };
  b.Profile = [p = s.profile] { return Outcome::From(p->GetProfile()); };
  b.GetSettings = [c = s.settings] { return Outcome::From(c->GetSettings()); };
  b.UpdateSettings = [c = s.settings](std::string_view body) {
    return decodeThen<server::launcherconfig::SettingsDTO>(body, [c](server::launcherconfig::SettingsDTO& in) {
      auto r = c->UpdateSettings(in);
      if (!r) return Outcome{json::Raw{json::Marshal(server::launcherconfig::SettingsDTO{})}, r.error()};
      return Outcome::Of(*r);
    });
  };
  b.ListModpacks = [m = s.modpacks] { return Outcome::From(m->listAllPacks()); };
  b.ListInstalledVersions = [g = s.game] { return Outcome::From(g->ListInstalledVersions()); };
  b.CheckUpdate = [a = s.app] { return Outcome::Of(a->CheckLauncherUpdate()); };
  b.DownloadUpdate = [a = s.app] { return Outcome::Of(a->DownloadLauncherUpdate()); };
  b.StartUpdate = [a = s.app] { return Outcome::Of(a->StartLauncherUpdateSilent()); };
  b.Quit = s.quit ? s.quit : std::function<void()>(quitLauncher);
  b.Release = [p2p] { (void)p2p->hostStop(); };
  b.P2PHostStart = [p2p](std::string_view body) { return p2p->hostStart(body); };
  b.P2PHostStop = [p2p] { return p2p->hostStop(); };
  b.P2PConnect = [p2p](std::string_view body) { return p2p->connect(body); };
  b.P2PStatus = [p2p] { return p2p->status(); };
  b.P2PStop = [p2p] { return p2p->stopAll(); };
  b.MinecraftStart = [g = s.game](std::string_view body) {
    return decodeThen<mine::StartData>(body, [g](mine::StartData& req) {
      auto job = g->SmartStartAsync(req);
      if (!job) return Outcome::Err(job.error());
      return raw(object({{"jobId", json::Marshal(*job)}, {"status", json::Marshal(g->MinecraftStatus())}}));
    });
  };
  b.MinecraftStatus = [g = s.game] {
    return raw(object({{"status", json::Marshal(g->MinecraftStatus())}, {"crash", json::Marshal(g->MinecraftCrashInfo())}}));
  };
  b.MinecraftStop = [g = s.game] { return raw(object({{"stopped", json::Marshal(g->CancelMinecraft())}})); };
  b.Msg = [msg](std::string_view op, std::string_view body) { return msg->msgOp(op, body); };
  b.Calls = [msg](std::string_view op, std::string_view body) { return msg->callsOp(op, body); };
  if (s.window) addPageOps(b, s.window);
  addDownloadOps(b);
  return b;
}

void startQAHarness(const QAServices& s) {
  if (!config::QAEnabled() || !app::qaharness::Enabled()) return;
  auto opts = app::qaharness::OptionsFromEnv(buildVersion, qaInfo);
  if (auto st = app::qaharness::Start(opts, qaBindings(s)); !st) log::Printf("qa: харнесс не запущен: %v", st.error());
}

}  // namespace kx::launcher
