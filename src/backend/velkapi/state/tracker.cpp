/*
 * Publishes the player's current game to the presence API and withdraws it when play ends. Start
 * resolves a token, makes the tracker the active one, syncs once and starts its tasks. Setters and
 * the log watcher change state under mu_, then file a request under slotMu_; updateLoop gathers
 * requests and calls syncOnce, which updates or clears. mu_ is released before any network call
 * and before slotMu_ is taken. Cancelling the context ends the tasks, and updateLoop sends a last
 * withdrawal on its way out.
 */
#include "backend/velkapi/state/tracker.h"

#include <re2/re2.h>

#include <charconv>
#include <cstdlib>
#include <fstream>

#include "backend/addons/config/config.h"
#include "backend/addons/config/endpoint.h"
#include "backend/velkapi/auth/microsoft/mojang.h"
#include "backend/velkapi/friends/ws.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/strings.h"

namespace kx::velkapi::state {

using namespace std::chrono_literals;
using strings::TrimSpace;
using strings::TrimSpaceView;

namespace {

std::mutex gActiveMu;
std::shared_ptr<Tracker>& activeSlot() {
  static auto& slot = *new std::shared_ptr<Tracker>();  // never destroyed: usable at exit
  return slot;
}

// Copies the pointer under the lock, so the tracker stays alive and its setters run without
// gActiveMu held.
std::shared_ptr<Tracker> active() {
  std::lock_guard lk(gActiveMu);
  return activeSlot();
}

// No info gives "", while info with nothing set gives "||0|0|0", so the two differ. Room " r1 "
// with max 4, current 1 and no relay or expiry gives "r1||4|1|0".
std::string connectSignature(const std::optional<ConnectInfo>& c) {
  if (!c) return {};
  return Sprintf("%s|%s|%d|%d|%d", TrimSpace(c->room_id.value_or("")), TrimSpace(c->relay_id.value_or("")),
                 c->max_peers, c->current_peers, c->expires_at.value_or(0));
}

std::string modpackSignature(const std::optional<PlayInModpack>& m) {
  if (!m) return {};
  return Sprintf("%s|%s|%s|%s|%s|%t|%d", TrimSpace(m->name), TrimSpace(m->version), TrimSpace(m->author),
                 TrimSpace(m->uuid), TrimSpace(m->fingerprint), m->published, m->updated_at);
}

}  // namespace

// ------------------------------------------------------------ helpers

std::string normalizePlayInStatus(std::string_view s) {
  std::string v = strings::ToLower(TrimSpace(s));
  if (v == "waiting" || v == "active" || v == "full" || v == "closed" || v == "error") return v;
  return {};
}

std::optional<ConnectInfo> cloneConnectInfo(const std::optional<ConnectInfo>& c) {
  if (!c) return std::nullopt;
  ConnectInfo out = *c;
  if (out.room_id) out.room_id = TrimSpace(*out.room_id);
  if (out.relay_id) out.relay_id = TrimSpace(*out.relay_id);
  return out;
}

Duration playInKeepaliveInterval() {
  const char* env = std::getenv("KESTROVA_PLAYIN_KEEPALIVE_MIN");
  const std::string v = TrimSpace(env ? env : "");
  std::int64_t n = 0;
  // The whole text must be a positive decimal number: "5" gives five minutes, while "5m", "+5",
  // "0", an overflowing number or an unset variable gives the default.
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n, 10);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n <= 0) return kDefaultKeepalive;
  return std::chrono::minutes(n);
}

// ------------------------------------------------------------ start and stop

Result<std::shared_ptr<Tracker>> Start(const Context& ctx, StartOptions o, const Clock& clock) {
  std::string mode = strings::ToLower(TrimSpace(o.OnlineMode));
  if (mode.empty()) mode = "offline";
  std::string version = TrimSpace(o.Version);
  if (version.empty()) return Fail(Error("version is required"));
  std::string serverName = TrimSpace(o.ServerName);
  std::string canConnect = config::NormalizeCanConnect(o.CanConnect);

  auto session = auth::microsoft::LoadSession();
  if (!session) return Fail(Errorf("cannot load session: %w", session.error()));
  const std::string base = config::GetEndpoint();
  // Three sources in order: the stored launcher token, one obtained with the refresh token, then
  // the access token. Start gives up if none yields any text.
  std::string token = TrimSpace(session->LauncherToken);
  if (token.empty() && !TrimSpaceView(session->RefreshToken).empty()) {
    // A failed refresh is no failure here: the access token may still do.
    if (auto t = friends::refreshLauncherToken(&*session, base)) token = *t;
  }
  if (token.empty()) token = TrimSpace(session->AccessToken);
  if (token.empty()) return Fail(Error("empty launcher token"));

  std::shared_ptr<Tracker> t(new Tracker(clock));
  t->baseURL_ = base;
  t->token_ = token;
  t->client_ = NewClient(base);
  std::tie(t->ctx_, t->cancel_) = WithCancel(ctx);
  t->onlineMod_ = mode;
  t->version_ = version;
  t->serverName_ = serverName.empty() ? "Minecraft" : serverName;
  t->canConnect_ = canConnect;
  t->modpack_ = o.Modpack;
  t->status_ = normalizePlayInStatus(o.Status);
  t->connectInfo_ = cloneConnectInfo(o.Connect);
  t->gameDir_ = TrimSpace(o.GameDir);
  {
    std::lock_guard lk(gActiveMu);
    // The latest start takes the slot. Stop is not called on an earlier tracker, but the SetActive
    // functions no longer reach it.
    activeSlot() = t;
  }
  (void)t->syncOnce();
  t->tasks_ = std::make_unique<TaskGroup>(t->ctx_);
  // The tasks hold a raw pointer: a shared one would keep the tracker alive from inside its own
  // tasks and the destructor could not run. The destructor waits for them, which keeps the pointer
  // valid.
  t->tasks_->Go([raw = t.get()](const Context& c) { raw->updateLoop(c); });
  if (!t->gameDir_.empty()) t->tasks_->Go([raw = t.get()](const Context& c) { raw->watchMultiplayerFromLogs(c); });
  return t;
}

Tracker::~Tracker() {
  // Cancel comes first, since the loops end only on cancellation and Wait would otherwise block.
  // The wait includes the final withdrawal.
  cancel_();
  if (tasks_) tasks_->Wait();
}

void Tracker::Stop() {
  cancel_();
  std::lock_guard lk(gActiveMu);
  // An older tracker stopped late must not clear a newer one from the slot.
  if (activeSlot().get() == this) activeSlot().reset();
}

void Tracker::Wait() {
  if (tasks_) tasks_->Wait();
}

// ------------------------------------------------------------ setters

void Tracker::fileRequest() {
  std::lock_guard lk(slotMu_);
  pending_ = true;
  // Each request moves the time forward, so a burst ends in one sync, kDebounce after its last
  // request. wake_ is set only around the loop's sleep; at other times pending_ is enough, as the
  // loop checks it before sleeping.
  requestedAt_ = clock_.SteadyNow();
  if (wake_) (*wake_)();
}

void Tracker::RequestUpdate() { fileRequest(); }

void Tracker::SetSession(std::string_view sessionID) {
  {
    std::lock_guard lk(mu_);
    sessionID_ = TrimSpace(sessionID);
  }
  fileRequest();
}

void Tracker::SetCanConnect(std::string_view canConnect) {
  {
    std::lock_guard lk(mu_);
    canConnect_ = config::NormalizeCanConnect(canConnect);
  }
  fileRequest();
}

void Tracker::SetStatus(std::string_view status) {
  {
    std::lock_guard lk(mu_);
    status_ = normalizePlayInStatus(status);
  }
  fileRequest();
}

void Tracker::SetConnectInfo(const std::optional<ConnectInfo>& info) {
  {
    std::lock_guard lk(mu_);
    connectInfo_ = cloneConnectInfo(info);
  }
  fileRequest();
}

// Blank text keeps the previous name or address, but local is taken as given. With local false an
// earlier address still counts as being in a game.
void Tracker::SetLocalGame(std::string_view serverName, std::string_view address, bool local) {
  {
    std::lock_guard lk(mu_);
    if (auto n = TrimSpace(serverName); !n.empty()) serverName_ = n;
    if (auto a = TrimSpace(address); !a.empty()) ip_ = a;
    isLocalGame_ = local;
  }
  fileRequest();
}

// Empties all three values that inGameLocked looks at, so the next sync withdraws the presence
// instead of updating it.
void Tracker::ClearLocalGame() {
  {
    std::lock_guard lk(mu_);
    isLocalGame_ = false;
    ip_.clear();
    sessionID_.clear();
  }
  fileRequest();
}

void Tracker::SetMultiplayer(std::string_view serverName, std::string_view address) {
  {
    std::lock_guard lk(mu_);
    if (auto n = TrimSpace(serverName); !n.empty()) serverName_ = n;
    if (auto a = TrimSpace(address); !a.empty()) ip_ = a;
    isLocalGame_ = false;
  }
  fileRequest();
}

// The result says whether a tracker was active, not that anything was sent; the update follows
// later from updateLoop.
bool SetActiveCanConnect(std::string_view canConnect) {
  auto t = active();
  if (t) t->SetCanConnect(canConnect);
  return t != nullptr;
}

bool SetActivePlayInStatus(std::string_view status) {
  auto t = active();
  if (t) t->SetStatus(status);
  return t != nullptr;
}

bool SetActiveConnectInfo(const std::optional<ConnectInfo>& info) {
  auto t = active();
  if (t) t->SetConnectInfo(info);
  return t != nullptr;
}

// ------------------------------------------------------------ payload

bool Tracker::inGameLocked() const {
  // Callers hold mu_, as for the other Locked methods. Any one of the three is enough to publish.
  return isLocalGame_ || !TrimSpaceView(ip_).empty() || !TrimSpaceView(sessionID_).empty();
}

PlayInUpdateRequest Tracker::payloadLocked() const {
  PlayInUpdateRequest r;
  r.status = normalizePlayInStatus(status_);
  r.connect = cloneConnectInfo(connectInfo_);
  r.online_mod = onlineMod_;
  r.server_name = serverName_;
  r.is_local_game = isLocalGame_;
  if (auto ip = TrimSpace(ip_); !ip.empty()) r.ip = ip;
  r.version = version_;
  r.session_id = TrimSpace(sessionID_);
  r.can_connect = config::NormalizeCanConnect(canConnect_);
  r.modpack = modpack_;
  return r;
}

// Covers the same state as payloadLocked. A field added to the payload has to be added here too,
// or a change in it alone looks like a repeat and waits for the keepalive.
std::string Tracker::signatureLocked() const {
  return strings::Join({strings::ToLower(TrimSpace(onlineMod_)), TrimSpace(serverName_), isLocalGame_ ? "true" : "false",
                        TrimSpace(ip_), TrimSpace(version_), "", TrimSpace(sessionID_),
                        config::NormalizeCanConnect(canConnect_), connectSignature(connectInfo_),
                        modpackSignature(modpack_), normalizePlayInStatus(status_)},
                       "|");
}

// ------------------------------------------------------------ synchronising

Result<std::string> Tracker::refreshToken() {
  auto session = auth::microsoft::LoadSession();
  if (!session) return Fail(session.error());
  if (TrimSpaceView(session->RefreshToken).empty()) return Fail(Error("no refresh token"));
  std::string sent, base;
  {
    std::lock_guard lk(mu_);
    sent = token_;
    base = baseURL_;
  }
  // The token this tracker sent is the one found rejected: when the store
  // already holds another, a concurrent caller renewed it.
  session->LauncherToken = sent;
  auto t = KX_TRY(friends::refreshLauncherToken(&*session, base));
  std::lock_guard lk(mu_);
  token_ = t;
  return t;
}

Status Tracker::syncOnce() {
  bool inGame, published;
  {
    std::lock_guard lk(mu_);
    if (!client_) return Fail(Error("tracker not initialized"));
    inGame = inGameLocked();
    published = lastSentAt_.has_value() || !lastSentSig_.empty();
  }
  if (inGame) return updateOnce();
  if (!published) return Ok();
  // On failure this returns before the lastSent fields are reset, so the next sync outside a game
  // tries the withdrawal again.
  KX_TRY(clearOnce(ctx_));
  std::lock_guard lk(mu_);
  lastSentAt_.reset();
  lastSentSig_.clear();
  return Ok();
}

Status Tracker::updateOnce() {
  PlayInUpdateRequest payload;
  std::string sig, token, lastSentSig, lastAttemptSig;
  std::optional<SteadyClock::time_point> lastAttempt;
  {
    std::lock_guard lk(mu_);
    if (!client_) return Fail(Error("tracker not initialized"));
    payload = payloadLocked();
    sig = signatureLocked();
    token = token_;
    lastSentSig = lastSentSig_;
    lastAttempt = lastAttemptAt_;
    lastAttemptSig = lastAttemptSig_;
  }
  const auto now = clock_.SteadyNow();
  // Unchanged since the last success: nothing is sent until the keepalive interval has passed.
  // With an interval of ten minutes, a repeat four minutes after the last attempt stops here.
  if (lastAttempt && sig == lastSentSig && now - *lastAttempt < playInKeepaliveInterval()) return Ok();
  // Unchanged since the last attempt, which may have failed: wait out kRetryWindow. A changed
  // signature passes both tests at once.
  if (lastAttempt && sig == lastAttemptSig && now - *lastAttempt < kRetryWindow) return Ok();
  {
    std::lock_guard lk(mu_);
    lastAttemptAt_ = now;
    lastAttemptSig_ = sig;
  }
  auto sent = [&] {
    std::lock_guard lk(mu_);
    lastSentAt_ = clock_.SteadyNow();
    // Records the signature of the snapshot that was sent. A setter that ran meanwhile leaves a
    // different signature, so its change is still sent by the next sync.
    lastSentSig_ = sig;
    return Ok();
  };
  auto st = client_->UpdatePlayIn(ctx_, token, payload);
  if (st) return sent();
  bool mayRefresh = Is(st.error(), ErrInvalidToken());
  if (mayRefresh) {
    std::lock_guard lk(mu_);
    // A renewal that worked blocks another for kRetryWindow; a failed one leaves lastRefresh_
    // unchanged.
    mayRefresh = !lastRefresh_ || now - *lastRefresh_ >= kRetryWindow;
  }
  if (!mayRefresh) {
    log::Printf("playin update failed: %v", st.error());
    return st;
  }
  auto fresh = refreshToken();
  if (!fresh) {
    log::Printf("playin update failed: %v", st.error());
    return st;
  }
  {
    std::lock_guard lk(mu_);
    lastRefresh_ = clock_.SteadyNow();
  }
  auto again = client_->UpdatePlayIn(ctx_, *fresh, payload);
  if (!again) {
    log::Printf("playin update retry failed after token refresh: %v", again.error());
    return again;
  }
  return sent();
}

// Takes its context as an argument because the final withdrawal runs after ctx_ is cancelled. A
// rejected token gets one renewal and one more try, and once renewed that path reports success
// either way.
Status Tracker::clearOnce(const Context& ctx) {
  std::string token;
  {
    std::lock_guard lk(mu_);
    if (!client_) return Ok();
    token = token_;
  }
  auto st = client_->ClearPlayIn(ctx, token);
  if (st) return Ok();
  if (Is(st.error(), ErrInvalidToken())) {
    if (auto fresh = refreshToken()) {
      // Withdrawn as far as this tracker can: its outcome changes nothing.
      (void)client_->ClearPlayIn(ctx, *fresh);
      return Ok();
    }
  }
  log::Printf("playin clear failed: %v", st.error());
  return st;
}

void Tracker::updateLoop(const Context& ctx) {
  const Duration tick = playInKeepaliveInterval();
  auto nextTick = clock_.SteadyNow() + tick;
  bool debouncing = false;
  SteadyClock::time_point debounceAt{};
  for (;;) {
    {
      std::lock_guard lk(slotMu_);
      if (pending_) {
        pending_ = false;
        debouncing = true;
        debounceAt = requestedAt_ + kDebounce;
      }
    }
    if (ctx.Done()) {
      // Withdrawn even though the run has ended: that is the point.
      (void)clearOnce(Context::Background());
      return;
    }
    const auto now = clock_.SteadyNow();
    if (debouncing && now >= debounceAt) {
      debouncing = false;
      (void)syncOnce();
      continue;
    }
    if (now >= nextTick) {
      // Catches up after a long sleep without a burst. With a tick of 10 and nextTick at 10,
      // waking at 35 sets it to 35, then 45, rather than firing for 20 and 30 as well.
      nextTick = std::max(nextTick + tick, now);
      bool inGame;
      std::optional<SteadyClock::time_point> last;
      {
        std::lock_guard lk(mu_);
        inGame = inGameLocked();
        last = lastAttemptAt_;
      }
      if (inGame && (!last || now - *last >= playInKeepaliveInterval())) (void)syncOnce();
      continue;
    }
    const auto wakeAt = debouncing ? std::min(debounceAt, nextTick) : nextTick;
    auto [wctx, wake] = WithCancel(ctx);
    {
      std::lock_guard lk(slotMu_);
      // A request filed since the check at the top found no wake_ to call. Testing pending_ under
      // the same lock that sets wake_ keeps it from being slept through.
      if (pending_) continue;
      wake_ = wake;
    }
    (void)clock_.Sleep(wctx, wakeAt - now);
    std::lock_guard lk(slotMu_);
    wake_.reset();
  }
}

// ------------------------------------------------------------ the game's log

namespace {

const RE2& connectRE() {
  static const RE2 re(R"((?i)\bconnecting to\s+([^,\s]+)\s*,\s*(\d{1,5})\b)");
  return re;
}
const RE2& disconnectRE() {
  static const RE2 re(R"((?i)\b(lost connection|disconnected|disconnecting)\b)");
  return re;
}
// RE2's \b knows only ASCII word characters, so it never holds beside a
// Cyrillic letter: the edges here count letters and digits of every script.
const RE2& worldStartRE() {
  static const RE2 re(
      R"((?i)(?:^|[^\p{L}\p{N}_])(starting integrated minecraft server|started integrated minecraft server|)"
      R"(starting minecraft server|started minecraft server|подготовка мира|загрузка мира|)"
      R"(запуск интегрированного сервера)(?:$|[^\p{L}\p{N}_]))");
  return re;
}
const RE2& advancementsRE() {
  static const RE2 re(R"((?i)\bloaded \d+ advancements\b)");
  return re;
}
const RE2& serverThreadRE() {
  static const RE2 re(R"((?i)\[server thread/)");
  return re;
}

std::int64_t fileSize(const std::filesystem::path& file, std::int64_t fallback) {
  std::error_code ec;
  auto n = std::filesystem::file_size(file, ec);
  return ec ? fallback : static_cast<std::int64_t>(n);
}

}  // namespace

bool isWorldEnterLine(std::string_view line) {
  return RE2::PartialMatch(line, worldStartRE()) ||
         (RE2::PartialMatch(line, advancementsRE()) && RE2::PartialMatch(line, serverThreadRE()));
}

// Reads from offset and lets the last matching line win: a connect followed by a disconnect gives
// Disconnected with no address. The returned offset is where the next scan starts.
LogScan scanLogForServer(const std::filesystem::path& file, std::int64_t offset) {
  LogScan out{LogVerdict::None, {}, offset};
  std::ifstream in(file, std::ios::binary);
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (!in || ec) return out;
  // A file shorter than the offset has been replaced or truncated, so reading restarts at the top:
  // offset 5000 with size 300 gives 0.
  const std::int64_t start = static_cast<std::int64_t>(size) < offset ? 0 : offset;
  if (!in.seekg(start)) {
    out.offset = start;
    return out;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kLogLineLimit) break;
    const std::string t = TrimSpace(line);
    // Chat is skipped because a player could type text that matches the patterns below.
    if (t.empty() || strings::Contains(t, "[CHAT]")) continue;
    std::string host, port;
    if (RE2::PartialMatch(t, connectRE(), &host, &port) && !TrimSpaceView(host).empty() &&
        !TrimSpaceView(port).empty()) {
      // "Connecting to myhost, 25565" gives "myhost:25565".
      out.verdict = LogVerdict::Server;
      out.address = TrimSpace(host) + ":" + TrimSpace(port);
    } else if (isWorldEnterLine(t)) {
      out.verdict = LogVerdict::WorldEntered;
    } else if (RE2::PartialMatch(t, disconnectRE())) {
      out.verdict = LogVerdict::Disconnected;
      out.address.clear();
    }
  }
  out.offset = fileSize(file, start);
  return out;
}

void Tracker::watchMultiplayerFromLogs(const Context& ctx) {
  std::filesystem::path file;
  {
    std::lock_guard lk(mu_);
    file = std::filesystem::path(gameDir_) / "logs" / "latest.log";
  }
  // Starts at the present end, so lines already in the log are not replayed; with no file yet it
  // starts at 0 and reads the new log whole.
  std::int64_t offset = fileSize(file, 0);
  while (clock_.Sleep(ctx, kLogPollInterval)) {
    auto scan = scanLogForServer(file, offset);
    offset = scan.offset;
    switch (scan.verdict) {
      case LogVerdict::Server: {
        bool same;
        {
          std::lock_guard lk(mu_);
          same = scan.address == TrimSpace(ip_);
        }
        // SetMultiplayer locks mu_ itself, so the lock above has to be released first. The log
        // gives no name, so the address serves as both.
        if (!same) SetMultiplayer(scan.address, scan.address);
        break;
      }
      case LogVerdict::Disconnected:
      case LogVerdict::WorldEntered: {
        std::lock_guard lk(mu_);
        ip_.clear();
        // Both verdicts drop the server address; only entering a world marks a local game.
        // sessionID_ stays, so a set session still counts as in game after a disconnect.
        isLocalGame_ = scan.verdict == LogVerdict::WorldEntered;
      }
        fileRequest();
        break;
      case LogVerdict::None:
        break;
    }
  }
}

}  // namespace kx::velkapi::state
