#include "backend/velkapi/auth/microsoft/launcher_refresh.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "backend/velkapi/auth/microsoft/mojang.h"
#include "backend/velkapi/auth/session.h"
#include "backend/velkapi/auth/velkapi/velkapi.h"
#include "core/strings.h"

namespace kx::velkapi::auth::microsoft {

namespace {

using strings::TrimSpace;

// Never destroyed: a renewal may still run while the process exits.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool busy = false;
};
Gate& gate() {
  static Gate& g = *new Gate();
  return g;
}

// Holds the gate for one caller, and with it the store's lock across
// processes: a chat window's process and the main window's share the
// store, and either renewing the refresh token the other is about to
// spend would cost the player the session. A caller whose context ends
// while another renews gives up without one.
class Turn {
 public:
  static Result<Turn> Take(const Context& ctx) {
    Gate& g = gate();
    {
      auto wake = ctx.OnDone([&g] {
        { std::lock_guard lk(g.mu); }
        g.cv.notify_all();
      });
      std::unique_lock lk(g.mu);
      g.cv.wait(lk, [&] { return !g.busy || ctx.Done(); });
      if (g.busy) return Fail(ctx.Err().value_or(Error("context canceled")));
      g.busy = true;
    }
    Turn turn;
    auto across = SessionStoreLock::Take(ctx);
    if (!across) return Fail(across.error());
    turn.across_.emplace(std::move(*across));
    return turn;
  }
  Turn(Turn&& o) noexcept : held_(std::exchange(o.held_, false)), across_(std::move(o.across_)) {}
  Turn& operator=(Turn&&) = delete;
  ~Turn() {
    across_.reset();
    if (!held_) return;
    Gate& g = gate();
    {
      std::lock_guard lk(g.mu);
      g.busy = false;
    }
    g.cv.notify_all();
  }

 private:
  Turn() = default;
  bool held_ = true;
  std::optional<SessionStoreLock> across_;
};

// The token a caller would send from s: the launcher token first.
std::string currentBearer(const Session& s) {
  for (const std::string* t : {&s.LauncherToken, &s.LauncherAccessToken, &s.AccessToken}) {
    if (std::string v = TrimSpace(*t); !v.empty()) return v;
  }
  return {};
}

// The rejected token is still one the session hands out, so a caller
// reading the session now would send it again.
bool stillStored(const Session& s, const std::string& rejected) {
  if (rejected.empty()) return true;
  for (const std::string* t : {&s.LauncherToken, &s.LauncherAccessToken, &s.AccessToken}) {
    if (TrimSpace(*t) == rejected) return true;
  }
  return false;
}

// Only the token entries change, in whichever forms the store holds.
void storeTokens(const std::string& launcher, const std::string& refresh) {
  Session values;
  values.LauncherToken = launcher;
  values.LauncherAccessToken = launcher;
  values.RefreshToken = refresh;
  if (refresh.empty()) (void)SaveFields(values, {"LauncherToken", "launcher_access_token"});
  else (void)SaveFields(values, {"LauncherToken", "launcher_access_token", "RefreshToken"});
}

void storeAccessTokens(const std::string& access, const std::string& refresh) {
  Session values;
  values.AccessToken = access;
  values.RefreshToken = refresh;
  if (refresh.empty()) (void)SaveFields(values, {"AccessToken"});
  else (void)SaveFields(values, {"AccessToken", "RefreshToken"});
}

// A sign-out or a sign-in to another account during the request: the new
// token belongs to a session that no longer exists.
kx::Status stillTheSession(const std::string& refresh, const Error& refused) {
  Session now = LoadSession().value_or(Session{});
  if (TrimSpace(now.RefreshToken) != refresh) return Fail(Wrap(refused, "session changed while renewing"));
  return Ok();
}

}  // namespace

const Error& ErrNoRefreshToken() {
  static const Error& e = *new Error(Sentinel("session holds no refresh token"));
  return e;
}

const Error& ErrLauncherRefreshRefused() {
  static const Error& e = *new Error(Sentinel("refresh launcher token failed"));
  return e;
}

const Error& ErrAccessRefreshRefused() {
  static const Error& e = *new Error(Sentinel("refresh access token failed"));
  return e;
}

Result<std::string> RenewLauncherToken(const Context& ctx, std::string_view base, std::string_view rejectedIn) {
  const std::string rejected = TrimSpace(rejectedIn);
  auto turn = KX_TRY(Turn::Take(ctx));
  Session s = LoadSession().value_or(Session{});
  // Another caller renewed, or the user signed in again, while this one
  // waited or before it asked.
  if (std::string current = currentBearer(s); !current.empty() && !stillStored(s, rejected)) return current;
  const std::string refresh = TrimSpace(s.RefreshToken);
  if (refresh.empty()) return Fail(ErrNoRefreshToken());
  auto r = velkapi::RefreshLauncherTokenAt(base, refresh);
  if (!r) return Fail(r.error());
  std::string token = TrimSpace(r->Token);
  if (!r->OK || token.empty()) return Fail(ErrLauncherRefreshRefused());
  KX_CHECK(stillTheSession(refresh, ErrLauncherRefreshRefused()));
  storeTokens(token, TrimSpace(r->RefreshToken));
  return token;
}

Result<std::string> RenewAccessToken(const Context& ctx, std::string_view base, std::string_view rejectedIn) {
  const std::string rejected = TrimSpace(rejectedIn);
  auto turn = KX_TRY(Turn::Take(ctx));
  Session s = LoadSession().value_or(Session{});
  if (std::string current = TrimSpace(s.AccessToken); !current.empty() && !rejected.empty() && current != rejected)
    return current;
  const std::string refresh = TrimSpace(s.RefreshToken);
  if (refresh.empty()) return Fail(ErrNoRefreshToken());
  auto r = velkapi::RefreshAccessTokenAt(base, refresh);
  if (!r) return Fail(r.error());
  std::string token = TrimSpace(r->Token);
  if (!r->OK || token.empty()) return Fail(ErrAccessRefreshRefused());
  KX_CHECK(stillTheSession(refresh, ErrAccessRefreshRefused()));
  storeAccessTokens(token, TrimSpace(r->RefreshToken));
  return token;
}

}  // namespace kx::velkapi::auth::microsoft
