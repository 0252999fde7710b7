#include "backend/server/relay/service.h"

#include "backend/addons/config/endpoint.h"
#include "backend/mine/lan_autohost.h"
#include "backend/server/system/service.h"
#include "backend/velkapi/auth/microsoft/mojang.h"
#include "backend/velkapi/auth/microsoft/launcher_refresh.h"
#include "backend/velkapi/auth/velkapi/velkapi.h"
#include "backend/velkapi/client.h"
#include "backend/velkapi/state/tracker.h"
#include "core/goformat.h"
#include "core/strings.h"

namespace kx::server::relay {

namespace {

using strings::TrimSpace;

Error notStarted() { return Error("service not started (ctx is nil)"); }

}  // namespace

// The same 16 random bytes in hex as the game-session service's jobs.
std::string newID() { return system::newJobID(); }

std::string normalizeSessionCanConnect(std::string_view v) {
  std::string s = strings::ToLower(TrimSpace(v));
  return s == "all" || s == "friends" || s == "invite" ? s : "";
}

api::RuntimeShareState relayShareStateFrom(const CurrentRelayShareOptions& o) {
  return {o.Enabled, TrimSpace(o.Name), TrimSpace(o.Description)};
}

void applyShareWorldResponse(const std::shared_ptr<api::RuntimeSession>& s,
                             const std::optional<velkapi::ShareWorldPlayIn>& playIn,
                             const api::RuntimeShareState& sent) {
  if (!s) return;
  if (!playIn) {
    s->SetShare(sent.Enabled, sent.Name, sent.Description);
    return;
  }
  if (std::string cc = normalizeSessionCanConnect(playIn->can_connect); !cc.empty()) {
    s->SetCanConnect(cc);
    (void)velkapi::state::SetActiveCanConnect(cc);
  }
  if (playIn->share)
    s->SetShare(playIn->share->enabled, playIn->share->name, playIn->share->description);
  else
    s->SetShare(false, "", "");
}

Result<BearerSession> loadVelkAPIBearerSession() {
  auto s = velkapi::auth::microsoft::LoadSession();
  if (!s) return Fail(Errorf("cannot load velkapi session: %w", s.error()));
  BearerSession out{std::move(*s), ""};
  out.token = TrimSpace(out.session.LauncherToken);
  if (out.token.empty()) out.token = TrimSpace(out.session.AccessToken);
  if (out.token.empty()) return Fail("velkapi launcher token is empty");
  return out;
}

Result<std::string> refreshVelkAPILauncherToken(velkapi::auth::Session* s, std::string_view baseURL) {
  if (!s || TrimSpace(s->RefreshToken).empty()) return Fail("velkapi refresh token is empty");
  std::string rejected = TrimSpace(s->LauncherToken);
  if (rejected.empty()) rejected = TrimSpace(s->AccessToken);
  std::string token = KX_TRY(velkapi::auth::microsoft::RenewLauncherToken(Context::Background(), baseURL, rejected));
  s->LauncherToken = token;
  s->LauncherAccessToken = token;
  return token;
}

Service::Service(ServiceOptions opts) : opts_(std::move(opts)) {}

Service::~Service() {
  tasks_.Stop();
  (void)StopAll();
  bool mine;
  {
    std::lock_guard lk(startMu_);
    mine = started_;
  }
  if (mine) api::SetLanJoinObserver(nullptr);
}

std::unique_ptr<Service> New(EmitFn emit) { return std::make_unique<Service>(ServiceOptions{.emit = std::move(emit)}); }

void Service::Startup(const Context& ctx) {
  WindowContextHolder::Startup(ctx);
  {
    std::lock_guard lk(startMu_);
    started_ = true;
  }
  api::SetLanJoinObserver([this](const api::LanJoinEvent& ev) { observeLanJoin(ev); });
}

bool Service::started() const {
  std::lock_guard lk(startMu_);
  return started_;
}

void Service::emit(const std::string& event, std::string payload) {
  if (opts_.emit && started()) opts_.emit(event, std::move(payload));
}

void Service::observeLanJoin(const api::LanJoinEvent& ev) {
  if (!started()) return;
  emit("relay:lan-join", json::Marshal(ev));
}

Result<std::string> Service::HostStart(HostStartRequest req) {
  if (!started()) return Fail(notStarted());
  std::string id = "rh-" + newID();
  const Context window = WindowContext();
  tasks_.Go([this, id, req = std::move(req), window](const Context& group) {
    // The window's end, or the service's, ends a job still waiting; a
    // ready one lives on under the window's context until it is stopped.
    auto [ctx, cancel] = WithCancel(window);
    auto stop = group.OnDone([cancel] { cancel(); });
    if (!runHostJob(ctx, id, req)) cancel();
  });
  return id;
}

bool Service::runHostJob(const Context& ctx, const std::string& id, const HostStartRequest& req) {
  auto h = api::CreateHostSession(ctx, req.GameDir, req.Version, req.ModpackHash, req.OnlineMod, req.CanConnect,
                                  req.Username, Duration::zero(), opts_.host);
  if (!h || !*h) {
    emit("relay:host:error", json::Marshal(HostErrorEvent{id, h ? "no host session" : h.error().message()}));
    return false;
  }
  auto handle = *h;
  {
    std::lock_guard lk(mu_);
    hosts_[id] = handle;
  }
  emit("relay:host:ready",
       json::Marshal(HostReadyEvent{id, handle->Response.session_id, handle->Request.world_name, handle->LocalPort,
                                    handle->Response.ip, handle->Response.port,
                                    !handle->Response.secret_message.empty()}));
  return true;
}

void Service::WaitHostJobs() { tasks_.Wait(); }

bool Service::HostStop(std::string id) {
  std::shared_ptr<api::HostRelayHandle> h;
  {
    std::lock_guard lk(mu_);
    auto it = hosts_.find(id);
    if (it == hosts_.end()) return false;
    h = std::move(it->second);
    hosts_.erase(it);
  }
  (void)h->Close();
  return true;
}

api::RuntimeStatus Service::GetRelayStatus() { return api::GetRuntimeStatus(); }

RelayOptionsOutcome Service::updateCurrentRelayOptions(const CurrentRelayOptionsRequest& req) {
  if (!started()) return {{}, Fail(notStarted())};
  auto session = api::ActiveRuntimeSession();
  const api::RuntimeStatus cur = api::GetRuntimeStatus();
  if (!session || !cur.Active) return {cur, Fail("no active relay session")};
  if (cur.Role != "host") return {cur, Fail("relay options can only be changed by the host")};

  const std::string cc = normalizeSessionCanConnect(req.CanConnect);
  if (!cc.empty()) {
    session->SetCanConnect(cc);
    (void)velkapi::state::SetActiveCanConnect(cc);
  }
  if (!req.Share) return {api::GetRuntimeStatus(), Ok()};

  const api::RuntimeShareState share = relayShareStateFrom(*req.Share);
  const std::string sendCC = cc.empty() ? normalizeSessionCanConnect(cur.CanConnect) : cc;
  auto bearer = loadVelkAPIBearerSession();
  if (!bearer) return {api::GetRuntimeStatus(), Fail(std::move(bearer).error())};
  auto client = velkapi::NewClient(config::GetEndpoint());
  auto reply = client.UpdateShareWorld(Context::Background(), bearer->token, share.Enabled, share.Name,
                                       share.Description, sendCC);
  if (!reply) return {api::GetRuntimeStatus(), Fail(std::move(reply).error())};
  if (!reply->status) {
    std::string msg = TrimSpace(reply->message);
    return {api::GetRuntimeStatus(), Fail(msg.empty() ? "share world update failed" : msg)};
  }
  applyShareWorldResponse(session, reply->play_in, share);
  return {api::GetRuntimeStatus(), Ok()};
}

Result<api::RuntimeStatus> Service::UpdateCurrentRelayOptions(CurrentRelayOptionsRequest req) {
  auto out = updateCurrentRelayOptions(req);
  if (!out.err) return Fail(std::move(out.err).error());
  return std::move(out.status);
}

Result<std::vector<velkapi::SharedWorld>> Service::ListSharedWorlds(int limit) {
  auto bearer = KX_TRY(loadVelkAPIBearerSession());
  const std::string base = config::GetEndpoint();
  auto client = velkapi::NewClient(base);
  auto reply = client.ListShareWorlds(Context::Background(), bearer.token, limit);
  if (!reply && Is(reply.error(), velkapi::ErrInvalidToken())) {
    if (auto fresh = refreshVelkAPILauncherToken(&bearer.session, base); fresh && !fresh->empty())
      reply = client.ListShareWorlds(Context::Background(), *fresh, limit);
  }
  if (!reply) return Fail(std::move(reply).error());
  if (!reply->status) {
    std::string msg = TrimSpace(reply->message);
    return Fail(msg.empty() ? "share worlds list failed" : msg);
  }
  return std::move(reply->worlds);
}

Result<JoinStartResponse> Service::JoinStart(JoinStartRequest req) {
  if (!started()) return Fail(notStarted());
  std::string id = "rj-" + newID();
  auto j = KX_TRY(api::JoinSessionAndExposeWithPort(Context::Background(), req.LocalPort, req.SessionID,
                                                    req.Username, req.UUID, req.OnlineMod, opts_.join));
  {
    std::lock_guard lk(mu_);
    joins_[id] = j.stop;
  }
  return JoinStartResponse{id, j.reply.SessionID, j.reply.LocalPort, j.reply.IP, j.reply.Port};
}

bool Service::JoinStop(std::string id) {
  api::JoinStopFunc stop;
  {
    std::lock_guard lk(mu_);
    auto it = joins_.find(id);
    if (it == joins_.end()) return false;
    stop = std::move(it->second);
    joins_.erase(it);
  }
  if (stop) (void)stop();
  return true;
}

int Service::StopAll() {
  std::map<std::string, std::shared_ptr<api::HostRelayHandle>> hosts;
  std::map<std::string, api::JoinStopFunc> joins;
  {
    std::lock_guard lk(mu_);
    hosts.swap(hosts_);
    joins.swap(joins_);
  }
  for (auto& [id, h] : hosts) (void)h->Close();
  for (auto& [id, stop] : joins)
    if (stop) (void)stop();
  // What a running game shares is the player's to stop as well; it is no
  // job of this service and so not in the count.
  (void)mine::StopLanHostShares();
  return static_cast<int>(hosts.size() + joins.size());
}

}  // namespace kx::server::relay
