#include "backend/velkapi/auth/microsoft/authlauncher.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/wait.h>

#include <condition_variable>
#include <set>

#include "backend/velkapi/auth/microsoft/login_error.h"
#include "backend/velkapi/auth/microsoft/microsoft_email_log.h"
#include "backend/velkapi/auth/velkapi/velkapi.h"
#include "core/base64.h"
#include "core/goformat.h"
#include "core/strings.h"
#include "core/task.h"
#include "platform/http/url.h"
#include "platform/net/tcp.h"
#include "platform/proc/process.h"

namespace kx::velkapi::auth::microsoft {

namespace {

// Delayed closes, browser launchers and context watches outlive the call
// that starts them; they end (and are joined) with the process.
TaskGroup& background() {
  static TaskGroup g;
  return g;
}

std::mutex progressMu;
loginProgress progress;

std::mutex serverMu;
std::shared_ptr<LoginServer> remembered;

const Clock& clockOf(const Options& o) { return o.clock ? *o.clock : SystemClock(); }

}  // namespace

// ---------------------------------------------------------------- PKCE

std::string base64URLEncode(std::string_view bytes) { return base64::Encode(bytes, base64::Encoding::RawURL); }

Result<std::string> base64URLDecode(std::string_view text) {
  if (auto d = base64::Decode(text, base64::Encoding::RawURL)) return *d;
  std::string padded(text);
  while (padded.size() % 4 != 0) padded += '=';
  if (auto d = base64::Decode(padded, base64::Encoding::URL)) return *d;
  return Fail("illegal base64 data in id_token payload");
}

Result<std::string> randB64URL(size_t n) {
  std::string buf(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(buf.data()), static_cast<int>(n)) != 1)
    return Fail("crypto/rand: cannot read random bytes");
  return base64URLEncode(buf);
}

std::string pkceChallengeS256(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64URLEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string buildMicrosoftAuthorizeURL(std::string_view tenant, std::string_view clientID,
                                       std::string_view redirectURI, std::string_view scope, std::string_view state,
                                       std::string_view challenge) {
  http::Values q;
  q.Set("client_id", std::string(clientID));
  q.Set("response_type", "code");
  q.Set("redirect_uri", std::string(redirectURI));
  q.Set("response_mode", "query");
  q.Set("scope", std::string(scope));
  q.Set("state", std::string(state));
  q.Set("code_challenge", std::string(challenge));
  q.Set("code_challenge_method", "S256");
  q.Set("prompt", "select_account");
  return CurrentOptions().hosts.login + "/" + http::PathEscape(tenant) + "/oauth2/v2.0/authorize?" + q.Encode();
}

// ---------------------------------------------------------------- progress

void setLoginProgress(std::string_view state, std::string_view username, std::string_view text) {
  loginProgress p;
  p.State = std::string(state);
  p.Username = strings::TrimSpace(username);
  p.Text = strings::TrimSpace(text);
  p.At = microsoftNowUnix();
  std::lock_guard lk(progressMu);
  progress = std::move(p);
}

loginProgress getLoginProgress() {
  std::lock_guard lk(progressMu);
  return progress;
}

// ---------------------------------------------------------------- loopback server

struct LoginServer::Impl {
  std::shared_ptr<net::TCPListener> listener;
  PageHandler handler;
  int port = 0;
  std::mutex mu;
  bool closed = false;
  std::set<std::shared_ptr<net::TCPConn>> conns;
  TaskGroup tasks;

  void serve(const std::shared_ptr<net::TCPConn>& conn);
};

namespace {

// The request head, up to a size no browser request comes near.
constexpr size_t kMaxHead = 32 << 10;

bool writeAll(net::Conn& c, std::string_view data) {
  while (!data.empty()) {
    auto n = c.Write(data.data(), data.size());
    if (!n || *n == 0) return false;
    data.remove_prefix(*n);
  }
  return true;
}

}  // namespace

void LoginServer::Impl::serve(const std::shared_ptr<net::TCPConn>& conn) {
  (void)conn->SetReadDeadline(SteadyClock::now() + std::chrono::seconds(10));
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHead) {
    auto n = conn->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    head.append(buf, *n);
  }
  auto lineEnd = head.find("\r\n");
  if (lineEnd == std::string::npos) return;
  auto parts = strings::Fields(head.substr(0, lineEnd));
  if (parts.size() != 3) return;
  PageRequest req;
  req.method = parts[0];
  auto cut = strings::Cut(parts[1], "?");
  req.path = std::string(cut.before);
  req.rawQuery = std::string(cut.after);
  if (auto p = http::PathUnescape(req.path)) req.path = *p;
  PageResponse resp;
  handler(req, resp);
  std::string out = Sprintf("HTTP/1.1 %d %s\r\n", resp.status, http::StatusText(resp.status));
  for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\nConnection: close\r\n\r\n";
  if (req.method != "HEAD") out += resp.body;
  (void)conn->SetWriteDeadline(SteadyClock::now() + std::chrono::seconds(10));
  writeAll(*conn, out);
}

LoginServer::~LoginServer() { Close(); }

Result<std::shared_ptr<LoginServer>> LoginServer::Listen(int port, PageHandler handler) {
  // Only the loopback address: nothing beyond this machine may reach the
  // page or hand it a code.
  auto ln = KX_TRY(net::ListenTCP("tcp4", "127.0.0.1:" + std::to_string(port)));
  std::shared_ptr<LoginServer> s(new LoginServer());
  s->impl_ = std::make_shared<Impl>();
  auto impl = s->impl_;
  impl->listener = ln;
  impl->handler = std::move(handler);
  impl->port = port;
  impl->tasks.Go([impl](const Context&) {
    for (;;) {
      auto c = impl->listener->AcceptTCP();
      if (!c) return;
      auto conn = *c;
      {
        std::lock_guard lk(impl->mu);
        if (impl->closed) {
          (void)conn->Close();
          return;
        }
        impl->conns.insert(conn);
      }
      impl->tasks.Go([impl, conn](const Context&) {
        impl->serve(conn);
        (void)conn->Close();
        std::lock_guard lk(impl->mu);
        impl->conns.erase(conn);
      });
    }
  });
  return s;
}

int LoginServer::Port() const { return impl_->port; }

bool LoginServer::Closed() const {
  std::lock_guard lk(impl_->mu);
  return impl_->closed;
}

void LoginServer::Close() {
  if (!impl_) return;
  std::set<std::shared_ptr<net::TCPConn>> conns;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    conns = impl_->conns;
  }
  (void)impl_->listener->Close();
  for (const auto& c : conns) (void)c->Close();
  impl_->tasks.Stop();
}

void rememberLoginServer(const std::shared_ptr<LoginServer>& s) {
  std::shared_ptr<LoginServer> previous;
  {
    std::lock_guard lk(serverMu);
    if (remembered != s) previous = remembered;
    remembered = s;
  }
  if (previous) previous->Close();
}

std::shared_ptr<LoginServer> rememberedLoginServer() {
  std::lock_guard lk(serverMu);
  return remembered;
}

void closeLoginServerLater(const std::shared_ptr<LoginServer>& s, std::chrono::nanoseconds delay) {
  if (!s) return;
  const Options o = CurrentOptions();
  const Clock* clock = &clockOf(o);
  background().Go([s, delay, clock](const Context& group) {
    (void)clock->Sleep(group, delay);
    {
      std::lock_guard lk(serverMu);
      if (remembered == s) remembered.reset();
    }
    s->Close();
  });
}

struct LoginQueues {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> code;
  std::optional<Error> err;
  bool delivered = false;

  // At most once per server: later callbacks still show their page.
  void deliver(std::optional<std::string> c, std::optional<Error> e) {
    {
      std::lock_guard lk(mu);
      if (delivered) return;
      delivered = true;
      code = std::move(c);
      err = std::move(e);
    }
    cv.notify_all();
  }
};

namespace {

// The callback on "/auth". Only a request that carries this sign-in's
// state acts: anything else on the machine can reach a loopback port, and
// must neither end the sign-in nor change what the page shows.
void serveCallback(const std::string& state, LoginQueues& q, const PageRequest& req, PageResponse& w) {
  http::Values query;
  if (auto v = http::ParseQuery(req.rawQuery)) query = *v;
  if (query.Get("state") != state) {
    auto p = getLoginProgress();
    serveLoginPage(w, p.State, p.Text);
    return;
  }
  if (const std::string e = query.Get("error"); !e.empty()) {
    Error err(Sprintf("microsoft auth error: %s: %s", e, query.Get("error_description")));
    const std::string text = AsLoginError(ClassifyLoginError(err))->Text;
    setLoginProgress("error", "", text);
    q.deliver(std::nullopt, err);
    serveLoginPage(w, "error", text);
    return;
  }
  const std::string code = query.Get("code");
  if (strings::TrimSpace(code).empty()) {
    const std::string text = "Microsoft не вернул код входа — попробуйте ещё раз";
    setLoginProgress("error", "", text);
    q.deliver(std::nullopt, Error("microsoft auth: empty code"));
    serveLoginPage(w, "error", text);
    return;
  }
  // The progress changes before the code goes out, so the sign-in's own
  // later change (a fast failure of the exchange) is never overwritten.
  setLoginProgress("exchanging", "", "Получаю профиль Minecraft у Mojang…");
  q.deliver(code, std::nullopt);
  serveLoginPage(w, "waiting", "");
}

}  // namespace

Result<startedLoginServer> startLoginServerWithFallback(const Context& ctx, const std::vector<std::string>& candidates,
                                                        std::string state, std::shared_ptr<LoginQueues> queues) {
  if (candidates.empty()) return Fail("no redirect candidates");
  for (const auto& raw : candidates) {
    const std::string c = strings::TrimSpace(raw);
    if (c.empty()) continue;
    auto u = http::ParseURL(c);
    if (!u || u->host.empty()) continue;
    std::string port = u->Port().empty() ? "80" : u->Port();
    int p = 0;
    try {
      p = std::stoi(port);
    } catch (...) {
      continue;
    }
    const std::string callbackPath = u->path;
    const std::string statusPath = std::string(strings::TrimSuffix(u->path, "/")) + "/status";
    auto srv = LoginServer::Listen(p, [callbackPath, statusPath, state, queues](const PageRequest& req,
                                                                                  PageResponse& w) {
      if (req.path == statusPath) return serveLoginStatus(req, w);
      if (req.path == callbackPath) return serveCallback(state, *queues, req, w);
      auto pr = getLoginProgress();
      serveLoginPage(w, pr.State, pr.Text);
    });
    if (!srv) continue;
    auto server = *srv;
    const Options o = CurrentOptions();
    const auto linger = o.timings.serverLinger;
    background().Go([ctx, server, linger](const Context& group) {
      auto either = WithCancel(group);
      auto reg = ctx.OnDone([cancel = either.second] { cancel(); });
      either.first.Wait();
      reg.Reset();
      if (group.Done()) {
        server->Close();
        return;
      }
      closeLoginServerLater(server, linger);
    });
    return startedLoginServer{c, server};
  }
  std::vector<std::string> tried(candidates.begin(), candidates.end());
  return Fail(Sprintf("no free port for redirect (tried: %s)", strings::Join(tried, ", ")));
}

kx::Status openBrowser(std::string_view url) {
  if (strings::TrimSpace(url).empty()) return Ok();
  proc::Command cmd;
  cmd.path = "xdg-open";
  cmd.args = {std::string(url)};
  auto started = KX_TRY(proc::Start(cmd));
  // Not waited for by the sign-in: reaped in the background once it has
  // exited. Where xdg-open runs the browser itself it may outlive the
  // launcher; it is then left running, as an orphan, rather than killed
  // with the launcher or holding up its exit.
  std::shared_ptr<proc::Process> p = std::move(started);
  background().Go([p](const Context& group) {
    for (;;) {
      siginfo_t si{};
      si.si_pid = 0;
      if (::waitid(P_PID, static_cast<id_t>(p->Pid()), &si, WEXITED | WNOWAIT | WNOHANG) != 0 || si.si_pid != 0) {
        p->Wait();
        return;
      }
      if (group.WaitFor(std::chrono::milliseconds(250))) {
        p->Release();
        return;
      }
    }
  });
  return Ok();
}

// ---------------------------------------------------------------- sign-in

Result<Session> LoginMicrosoftPKCE(const Context& parent) {
  KX_CHECK(RequireConfigForLogin());
  const Options o = CurrentOptions();
  ScopedContext ctx(parent, o.timings.loginWait);

  const std::string state = KX_TRY(randB64URL(24));
  const std::string verifier = KX_TRY(randB64URL(48));
  const std::string challenge = pkceChallengeS256(verifier);

  auto queues = std::make_shared<LoginQueues>();
  setLoginProgress("waiting", "", "");

  auto started = KX_TRY(startLoginServerWithFallback(ctx, o.redirectCandidates, state, queues));
  rememberLoginServer(started.server);
  struct CloseLater {
    std::shared_ptr<LoginServer> s;
    std::chrono::nanoseconds d;
    ~CloseLater() { closeLoginServerLater(s, d); }
  } closeLater{started.server, o.timings.serverLinger};

  const std::string authURL =
      buildMicrosoftAuthorizeURL(o.tenant, o.clientID, started.redirectURI, kScope, state, challenge);
  authTracef("pkce_start redirect=%s", started.redirectURI);
  (void)openBrowser(authURL);

  std::string code;
  {
    // Taking the lock before the notification keeps it from falling
    // between the waiter's test and its sleep.
    auto reg = ctx.ctx().OnDone([queues] {
      { std::lock_guard lk(queues->mu); }
      queues->cv.notify_all();
    });
    std::unique_lock lk(queues->mu);
    queues->cv.wait(lk, [&] { return queues->code || queues->err || ctx.ctx().Done(); });
    if (queues->err) return Fail(*queues->err);
    if (queues->code) {
      code = *queues->code;
    } else {
      lk.unlock();
      setLoginProgress("error", "", loginErrorText("timeout"));
      return Fail(Errorf("microsoft login timeout: %w", *ctx.ctx().Err()));
    }
  }

  auto tok = exchangeCodeForToken(ctx, o.tenant, o.clientID, started.redirectURI, code, verifier);
  if (!tok) {
    authTracef("ms_token_exchange_fail err=%v", tok.error());
    setLoginProgress("error", "", AsLoginError(ClassifyLoginError(tok.error()))->Text);
    return Fail(tok.error());
  }
  if (strings::TrimSpace(tok->RefreshToken).empty())
    return Fail("ms refresh_token is empty (ensure scope includes offline_access)");

  logMicrosoftOIDCOutcome(ctx, &*tok);
  const std::string email = strings::TrimSpace(MicrosoftEmailFromTokenResponse(ctx, &*tok));

  auto chain = minecraftFromMicrosoft(ctx, strings::TrimSpace(tok->AccessToken));
  if (!chain) {
    Error le = withMicrosoftAccount(ClassifyLoginError(chain.error()), email);
    setLoginProgress("error", "", AsLoginError(le)->Text);
    return Fail(le);
  }

  Session s = LoadSession().value_or(Session{});
  s.MicrosoftTenant = std::string(kTenant);
  s.MicrosoftRefreshToken = tok->RefreshToken;
  s.MicrosoftEmail = email;
  s.McAccessToken = chain->login.AccessToken;
  s.McExpiresAt = microsoftNowUnix() + chain->login.ExpiresIn;
  s.HasJavaEdition = chain->owned;
  s.UUID = chain->profile.ID;
  s.Username = chain->profile.Name;
  s.SaveSplit();
  s.Save();
  setOfficialBroken(nullptr);
  setLoginProgress("ok", s.Username, "");
  return s;
}

MojangAndVelkAPIResult LoginMojangAndVelkAPI(const Context& ctx, std::string_view base) {
  MojangAndVelkAPIResult out;
  auto s = LoginMicrosoftPKCE(ctx);
  if (!s) {
    Error le = ClassifyLoginError(s.error());
    authTracef("login_microsoft_fail code=%s err=%v", AsLoginError(le)->Code, s.error());
    out.err = le;
    return out;
  }
  auto r = velkapi::LoginAt(base, s->MicrosoftEmail, "", s->McAccessToken);
  if (r.Err) {
    ClearVelkAPITokens();
    Error le = ClassifyLoginError(*r.Err);
    authTracef("velkapi_login_fail code=%s msg=%q err=%v", AsLoginError(le)->Code, r.Message, *r.Err);
    out.message = r.Message;
    out.err = le;
    return out;
  }
  if (!r.OK) {
    ClearVelkAPITokens();
    Error le = velkAPILoginError(r.Message);
    authTracef("velkapi_login_refused code=%s msg=%q", AsLoginError(le)->Code, r.Message);
    out.message = r.Message;
    out.err = le;
    return out;
  }
  authTracef("login_ok username=%s", s->Username);
  s->AccessToken = r.AccessToken;
  s->LauncherToken = r.LauncherToken;
  s->RefreshToken = r.RefreshToken;
  s->SaveSplit();
  s->Save();
  out.session = *s;
  out.ok = true;
  out.message = "velkapi ok (used mc_access_token)";
  return out;
}

}  // namespace kx::velkapi::auth::microsoft
