#include "backend/server/system/service.h"

#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "backend/addons/config/config.h"
#include "backend/mine/crashdiagnostics/service.h"
#include "backend/mine/install/vanilla/meta/manifest.h"
#include "backend/mine/install/vanilla/vanilla.h"
#include "backend/mine/launch_crash.h"
#include "backend/mine/launch_errors.h"
#include "backend/velkapi/state/tracker.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/strings.h"
#include "platform/proc/process.h"

namespace kx::server::system {
namespace {

using strings::TrimSpace;

constexpr std::int64_t kCrashLogLimit = 524288;
constexpr std::string_view kCloseRequired =
    "Для подключения к другу необходимо завершить текущую сессию Minecraft. Сделайте это сами или нажмите «Завершить».";

std::string trimmed(const std::optional<std::string>& s) { return s ? TrimSpace(*s) : std::string(); }

std::string launchVersionLabel(const mine::StartData& req) {
  if (!trimmed(req.Launch.Modpack).empty()) return "modpack";
  return trimmed(req.Launch.Vanilla);
}

json::Value launchTargetSummary(const mine::StartData& req) {
  return json::Value{{"version", trimmed(req.Launch.Vanilla)},
                     {"packId", trimmed(req.Launch.Modpack)},
                     {"profile", TrimSpace(req.Profile)},
                     {"relay", !trimmed(req.RelaySession).empty()}};
}

json::Value statusValue(const MinecraftStatus& s) { return json::Value::parse(json::Marshal(s)); }

}  // namespace

std::string newJobID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) std::abort();
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

std::string extractMinecraftLogPath(std::string_view raw) {
  std::string text = TrimSpace(raw);
  auto at = text.rfind("(see ");
  if (at == std::string::npos) return "";
  auto end = text.find(')', at + 5);
  if (end == std::string::npos) return "";
  return TrimSpace(std::string_view(text).substr(at + 5, end - at - 5));
}

std::string readTextFileLimited(std::string_view rawPath, std::int64_t limit) {
  std::string path = TrimSpace(rawPath);
  if (path.empty() || limit <= 0) return "";
  std::ifstream f(path, std::ios::binary);
  if (!f) return "";
  f.seekg(0, std::ios::end);
  std::int64_t size = f.tellg();
  if (size < 0) return "";
  std::int64_t from = size > limit ? size - limit : 0;
  f.seekg(from);
  if (!f) return "";
  std::string out(static_cast<size_t>(std::min(limit, size - from)), '\0');
  f.read(out.data(), static_cast<std::streamsize>(out.size()));
  if (f.bad()) return "";
  out.resize(static_cast<size_t>(f.gcount()));
  return out;
}

Duration pingTimeout(std::int64_t ms) {
  if (ms <= 0) return std::chrono::seconds(5);
  if (ms > 30000) return std::chrono::seconds(30);
  return std::chrono::milliseconds(ms);
}

Service::Service(Options opts) : opts_(std::move(opts)) {}

Service::~Service() {
  bool installed;
  {
    std::unique_lock lk(mu_);
    installed = observing_;
  }
  if (installed) mine::SetProcessObserver(nullptr);
  std::vector<std::thread> tasks;
  {
    std::lock_guard lk(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks)
    if (t.joinable()) t.join();
}

size_t Service::launchThreadsHeld() const {
  std::lock_guard lk(tasksMu_);
  return tasks_.size();
}

void Service::Startup(const Context& ctx) {
  {
    std::unique_lock lk(mu_);
    ctx_ = ctx;
    started_ = true;
    observing_ = true;
  }
  mine::SetProcessObserver([this](const mine::ProcessStateEvent& ev) { observeMineProcess(ev); });
}

Context Service::WindowContext() const {
  std::shared_lock lk(mu_);
  return ctx_;
}

std::int64_t Service::nowUnix() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock().Now().time_since_epoch()).count();
}

void Service::emit(const std::string& event, const std::string& payload) const {
  if (opts_.emit) opts_.emit(event, payload);
}

MinecraftStatus Service::MinecraftStatus() const {
  std::shared_lock lk(mu_);
  return mc_;
}

server::system::MinecraftCrashInfo Service::MinecraftCrashInfo() const {
  std::shared_lock lk(mu_);
  return crash_;
}

Result<std::string> Service::SmartStartAsync(const mine::StartData& in) {
  mine::StartData req = in;
  {
    std::shared_lock lk(mu_);
    if (!started_) return Fail("service not started (ctx is nil)");
  }
  KX_CHECK(req.Validate());
  std::unique_lock lk(mu_);
  if (mc_.Running || mc_.State == "launching" || mc_.State == "running") return handleExistingMinecraftLocked(lk, req);

  std::string jobID = "mc-" + newJobID();
  auto [launchCtx, cancel] = WithCancel(Context::Background());
  launchCancel_ = cancel;
  hasCancel_ = true;
  mc_ = {};
  mc_.Running = true;
  mc_.State = "launching";
  mc_.JobID = jobID;
  mc_.Profile = TrimSpace(req.Profile);
  mc_.Version = launchVersionLabel(req);
  mc_.PackID = trimmed(req.Launch.Modpack);
  mc_.SecureRuntime = req.SecureBoot && req.SecureBoot->Enabled;
  mc_.StartedAt = nowUnix();
  crash_ = {};
  emit("mc:state", json::Marshal(mc_));
  lk.unlock();

  std::lock_guard tl(tasksMu_);
  // No launch is under way here: an earlier launch's thread has already
  // set the idle state and has only its last events to send. It is joined
  // now rather than kept until the service ends.
  for (auto& t : tasks_)
    if (t.joinable()) t.join();
  tasks_.clear();
  tasks_.emplace_back([this, jobID, launchCtx, req] { runLaunch(jobID, launchCtx, req); });
  return jobID;
}

bool Service::sameMinecraftLaunch(const mine::StartData& req) const {
  if (std::string pack = trimmed(req.Launch.Modpack); !pack.empty()) {
    if (!strings::EqualFold(TrimSpace(mc_.PackID), pack)) return false;
    std::string running = TrimSpace(mc_.PackFingerprint);
    if (running.empty()) return true;
    std::string local =
        TrimSpace(opts_.localPackFingerprint ? opts_.localPackFingerprint(pack) : mine::localPackFingerprint(pack));
    return local.empty() || strings::EqualFold(running, local);
  }
  std::string version = trimmed(req.Launch.Vanilla);
  return !version.empty() && TrimSpace(mc_.PackID).empty() && strings::EqualFold(TrimSpace(mc_.Version), version);
}

Result<std::string> Service::handleExistingMinecraftLocked(std::unique_lock<std::shared_mutex>& lk,
                                                           const mine::StartData& req) {
  if (sameMinecraftLaunch(req)) {
    if (!trimmed(req.RelaySession).empty()) {
      lk.unlock();
      return startRelayForRunningMinecraft(req);
    }
    std::string job = TrimSpace(mc_.JobID);
    lk.unlock();
    return job.empty() ? std::string("mc-running") : job;
  }
  if (hasWindowLocked()) {
    json::Value payload{{"message", std::string(kCloseRequired)},
                        {"current", statusValue(mc_)},
                        {"target", launchTargetSummary(req)}};
    emit("mc:close-required", json::Marshal(payload));
  }
  lk.unlock();
  return Fail(std::string(kCloseRequired));
}

Result<std::string> Service::startRelayForRunningMinecraft(const mine::StartData& req) {
  auto join = opts_.relayJoin ? opts_.relayJoin : [](const Context& c, const mine::StartData& d) {
    return mine::StartRelayJoinProxyForRunningClient(c, d);
  };
  mine::RelayJoinProxyHandle h = KX_TRY(join(Context::Background(), req));
  std::string id = "relay-" + newJobID();
  server::system::MinecraftStatus current;
  bool window;
  {
    std::unique_lock lk(mu_);
    relayStops_[id] = h.stop;
    current = mc_;
    window = started_;
  }
  if (window) {
    json::Value payload{
        {"id", id}, {"sessionId", h.SessionID}, {"localPort", h.LocalPort}, {"current", statusValue(current)}};
    emit("mc:relay:ready", json::Marshal(payload));
  }
  return id;
}

void Service::stopAllRelayForRunningMinecraft() {
  std::map<std::string, mine::StopFunc> stops;
  {
    std::unique_lock lk(mu_);
    stops.swap(relayStops_);
  }
  for (auto& [id, stop] : stops)
    if (stop) (void)stop();
}

bool Service::CancelMinecraft() {
  CancelFunc cancel;
  bool has;
  {
    std::unique_lock lk(mu_);
    has = hasCancel_;
    cancel = launchCancel_;
    if (has && (mc_.Running || mc_.State == "launching" || mc_.State == "running")) {
      mc_.State = "stopping";
      if (started_) emit("mc:state", json::Marshal(mc_));
    }
  }
  if (!has) return false;
  stopAllRelayForRunningMinecraft();
  cancel();
  return true;
}

void Service::runLaunch(std::string jobID, Context ctx, mine::StartData req) {
  Status result = opts_.run ? opts_.run(ctx, req) : req.RunContext(ctx);
  finishPlaySession(req);
  stopAllRelayForRunningMinecraft();
  const bool cancelled = !result && ctx.Err() && (Is(result.error(), ErrCanceled()) || ctx.Done());
  {
    std::unique_lock lk(mu_);
    mc_.Running = false;
    mc_.PID = 0;
    mc_.SecureRuntime = false;
    mc_.LastExitAt = nowUnix();
    if (result || cancelled) {
      mc_.State = "idle";
      mc_.LastError.clear();
    } else {
      mc_.State = "error";
      mc_.LastError = result.error().message();
    }
    emit("mc:state", json::Marshal(mc_));
    if (!result && !cancelled) {
      crash_ = buildCrashInfo(jobID, result.error());
      emit("mc:crash", json::Marshal(crash_));
    }
  }
  if (result) emit("mc:exit", json::Marshal(json::Value{{"id", jobID}}));
  if (cancelled) emit("mc:exit", json::Marshal(json::Value{{"id", jobID}, {"cancelled", true}}));
  std::unique_lock lk(mu_);
  if (mc_.JobID == jobID) hasCancel_ = false;
}

struct MinecraftCrashInfo Service::buildCrashInfo(const std::string& jobID, const Error& err) const {
  const std::string text = err.message();
  std::string path = extractMinecraftLogPath(text);
  struct MinecraftCrashInfo c;
  c.Available = true;
  c.JobID = TrimSpace(jobID);
  c.Error = text;
  c.LogPath = path;
  c.Timestamp = nowUnix();
  if (auto svc = mine::crashdiagnostics::LastService()) {
    auto exit = svc->ExitInfoSnapshot();
    c.ExitCode = exit.ExitCode;
    if (std::string view = TrimSpace(exit.CrashViewPath); !view.empty()) {
      c.CrashViewPath = view;
      c.LogPath = view;
      path = view;
    }
    if (!exit.ConsoleLogPath.empty()) c.ConsoleLogPath = exit.ConsoleLogPath;
    if (!exit.ShortCause.empty()) c.Error = exit.ShortCause;
    c.LogsDir = svc->Session().LogsDir;
    c.DetailAvailable = !c.CrashViewPath.empty();
  }
  if (!path.empty()) c.LogContent = readTextFileLimited(path, kCrashLogLimit);
  std::string human = mine::HumanizeMinecraftFailureMessage(text, c.LogContent);
  if (!TrimSpace(human).empty() && TrimSpace(c.Error) == text) c.Error = human;
  if (TrimSpace(c.LogContent).empty()) c.LogContent = text;
  return c;
}

void Service::observeMineProcess(const mine::ProcessStateEvent& ev) {
  if (ev.Phase == "secure_progress") {
    bool window;
    {
      std::shared_lock lk(mu_);
      window = started_;
    }
    if (window) emit("mc:secure", json::Marshal(ev));
  }
  std::unique_lock lk(mu_);
  if (ev.Phase == "running" && runningSince_ == SteadyClock::time_point{}) {
    runningSince_ = clock().SteadyNow();
    mc_.RunningAt = nowUnix();
  }
  if (ev.Phase == "window") {
    if (mc_.Running && mc_.PID != 0 && ev.PID == mc_.PID) mc_.State = "running";
  } else if (ev.Phase == "running") {
    mc_.Running = true;
    if (mc_.State != "running") mc_.State = "starting";
    if (mc_.PID == 0) mc_.PID = ev.PID;
    if (ev.Step == "process_started") mc_.SecureRuntime = true;
    if (!ev.Version.empty()) mc_.Version = ev.Version;
    if (!ev.PackID.empty()) mc_.PackID = ev.PackID;
    if (auto it = ev.Data.find("packFingerprint"); it != ev.Data.end() && it->second.is_string())
      if (auto fp = it->second.get<std::string>(); !fp.empty()) mc_.PackFingerprint = fp;
  }
  if (started_) emit("mc:state", json::Marshal(mc_));
}

Result<std::string> Service::MinecraftCrashDetails() const {
  std::string path;
  {
    std::shared_lock lk(mu_);
    path = TrimSpace(crash_.CrashViewPath);
    if (path.empty()) path = TrimSpace(crash_.LogPath);
  }
  if (path.empty())
    if (auto svc = mine::crashdiagnostics::LastService()) path = TrimSpace(svc->CrashViewPath());
  if (path.empty()) return Fail("crash details are not available");
  return ReadFile(path);
}

Result<MinecraftConsoleChunk> Service::MinecraftConsoleLog(std::int64_t from) const {
  auto svc = mine::crashdiagnostics::CapturingService();
  if (!svc) svc = mine::crashdiagnostics::LastService();
  MinecraftConsoleChunk c;
  c.Path = svc ? TrimSpace(svc->ConsoleLogPath()) : "";
  if (c.Path.empty()) return Fail("console log is not available");
  std::ifstream f(c.Path, std::ios::binary);
  if (!f) return Fail(Errorf("open %s: %s", c.Path, std::strerror(errno)));
  f.seekg(0, std::ios::end);
  const std::int64_t size = f.tellg();
  if (size < 0) return Fail(Errorf("read %s", c.Path));
  if (from < 0 || from > size) from = 0;
  if (size - from > kConsoleChunkLimit) from = size - kConsoleChunkLimit;
  f.seekg(from);
  std::string text(static_cast<size_t>(size - from), '\0');
  f.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (f.bad()) return Fail(Errorf("read %s", c.Path));
  text.resize(static_cast<size_t>(f.gcount()));
  // A line still being written is left for the next call.
  const size_t end = text.rfind('\n');
  text.resize(end == std::string::npos ? 0 : end + 1);
  c.From = from;
  c.Next = from + static_cast<std::int64_t>(text.size());
  c.Text = std::move(text);
  return c;
}

Result<std::string> Service::CreateMinecraftDiagnosticArchive() const { return mine::CreateDiagnosticArchiveForLastCrash(); }

Status Service::OpenMinecraftLogsDir() const {
  std::string dir;
  {
    std::shared_lock lk(mu_);
    dir = TrimSpace(crash_.LogsDir);
  }
  if (dir.empty())
    if (auto svc = mine::crashdiagnostics::LastService()) dir = TrimSpace(svc->Session().LogsDir);
  if (dir.empty()) return Fail("logs directory is not available");
  proc::Command cmd;
  cmd.path = "xdg-open";
  cmd.args = {dir};
  cmd.stdoutMode = proc::Output::Discard;
  cmd.stderrMode = proc::Output::Discard;
  auto p = proc::Start(cmd);
  if (!p) return Fail(p.error());
  (*p)->Release();
  return Ok();
}

// The running game's presence tracker takes the choice; false while none
// is active.
bool Service::SetCurrentCanConnect(const std::string& value) const {
  return velkapi::state::SetActiveCanConnect(value);
}

Result<std::vector<std::string>> Service::ListInstalledVersions() const {
  mine::install::vanilla::Options o;
  o.gameDirectory = KX_TRY(config::GameRoot());
  return mine::install::vanilla::ListInstalledVersions(o);
}

Result<std::vector<std::string>> Service::ListAllMinecraftVersions(bool includeAll) const {
  auto manifest = KX_TRY(mine::install::vanilla::meta::FetchVersionList(Context::Background(), nullptr, opts_.manifest));
  std::vector<std::string> out;
  for (const auto& v : manifest.versions)
    if (!v.id.empty() && (includeAll || v.type == "release")) out.push_back(v.id);
  return out;
}

Result<mine::serverping::Result> Service::PingMinecraftServer(const MinecraftServerPingRequest& req) const {
  Duration timeout = pingTimeout(req.TimeoutMs);
  auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
  auto r = mine::serverping::Ping(ctx, TrimSpace(req.Address), timeout);
  cancel();
  return r;
}

std::unique_ptr<Service> New(EmitFn emit) { return std::make_unique<Service>(Options{.emit = std::move(emit)}); }

}  // namespace kx::server::system
