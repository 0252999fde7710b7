/*
 * Keeps live consoles of rented servers open and turns the daemon's frames into "hosting:console"
 * events. ConsoleOpen puts a session in consoles_ and starts runConsole, which calls
 * consoleConnectOnce again and again, with growing pauses, until the session's context ends. Each
 * round fetches a socket address and token, dials, authenticates and then reads frames.
 * ConsoleSend writes to the same connection from other threads, so consoleMu_ guards the map and
 * each session's mu guards its connection.
 */
#include "backend/server/hosting/console.h"

#include "backend/server/hosting/service.h"
#include "backend/velkapi/profile/transport_export.h"
#include "core/goformat.h"
#include "core/strings.h"
#include "platform/http/url.h"

namespace kx::server::hosting {

using namespace kx::strings;

namespace {

// Missing and non-string values both come back empty, so callers check for one case.
std::string textAt(const Object& o, std::string_view key) {
  auto it = o.find(std::string(key));
  if (it == o.end() || !it->second.is_string()) return "";
  return it->second.get<std::string>();
}

// A frame may carry no arguments, and front() on an empty vector is undefined.
std::string firstArg(const wingsMessage& m) { return m.args.empty() ? "" : m.args.front(); }

// The console through the API server's proxy when signed in, else (or when
// the proxy refuses) straight at the node, whose daemon checks the Origin.
Result<std::shared_ptr<ws::Conn>> dialConsole(const Context& ctx, const Timings& t, const std::string& uuid,
                                              const std::string& socketURL) {
  auto base = velkapi::profile::BaseURL();
  auto bearer = velkapi::profile::Bearer();
  ws::DialOptions opts;
  opts.handshakeTimeout = t.consoleHandshake;
  opts.useProxy = false;
  std::optional<Error> proxyErr;
  if (base && bearer) {
    std::string u = *base;
    if (auto at = u.find("http"); at != std::string::npos) u.replace(at, 4, "ws");
    u += "/api/hosting/servers/" + http::PathEscape(uuid) + "/console-ws";
    // The bearer goes on a copy of the options, so the direct dial to the node below does not
    // carry it.
    ws::DialOptions p = opts;
    p.headers = {{"Authorization", "Bearer " + *bearer}};
    auto c = ws::Dial(ctx, u, p);
    if (c) return c;
    // Kept so that, if the node fails as well, the message gives both reasons.
    proxyErr = c.error();
  }
  if (base) opts.headers = {{"Origin", *base}};
  auto c = ws::Dial(ctx, socketURL, opts);
  if (c) return c;
  if (proxyErr) return Fail(Errorf("консоль недоступна (прокси: %v; нода: %v)", *proxyErr, c.error()));
  return Fail(Errorf("нода недоступна: %w", c.error()));
}

}  // namespace

void consoleSession::setConn(std::shared_ptr<ws::Conn> c) {
  std::shared_ptr<ws::Conn> old;
  {
    std::lock_guard lk(mu);
    // Passing null is how a connection is dropped. Whoever swaps it out closes it, so the several
    // places that drop it cannot close the same one twice.
    old = std::exchange(conn, std::move(c));
  }
  if (old) old->Close();
}

Status consoleSession::write(const std::string& event, std::vector<std::string> args, Duration writeLimit) {
  // Held through the whole send, because user commands and the read loop's own frames come from
  // different threads and the deadline belongs to this one write. A command "say hi" goes out as
  // {"event":"send command","args":["say hi"]} and a line feed.
  std::lock_guard lk(mu);
  if (!conn) return Fail("нет соединения с нодой");
  conn->SetWriteDeadline(SteadyClock::now() + writeLimit);
  return conn->WriteText(json::Marshal(wingsMessage{event, std::move(args)}) + "\n");
}

void Service::emitConsole(const std::string& uuid, std::string_view type, std::string_view data) {
  json::Value ev{{"uuid", uuid}, {"type", std::string(type)}, {"data", std::string(data)}};
  emit("hosting:console", json::Marshal(ev));
}

Status Service::ConsoleOpen(std::string uuid) {
  uuid = TrimSpace(uuid);
  if (uuid.empty()) return Fail("пустой uuid сервера");
  auto s = std::make_shared<consoleSession>();
  s->uuid = uuid;
  std::tie(s->ctx, s->cancel) = WithCancel(Context::Background());
  std::shared_ptr<consoleSession> old;
  {
    std::lock_guard lk(consoleMu_);
    // Opening a uuid again replaces its session, so the map holds at most one per server.
    if (auto it = consoles_.find(uuid); it != consoles_.end()) old = std::move(it->second);
    consoles_[uuid] = s;
  }
  // Ended outside the lock: ending closes the connection, which may wait
  // for a write in progress.
  if (old) old->stop();
  // The task shares ownership of the session, which must live on after ConsoleClose has taken it
  // out of the map.
  sessions_.Go([this, s](const Context&) { runConsole(s); });
  return Ok();
}

void Service::ConsoleClose(std::string uuid) {
  uuid = TrimSpace(uuid);
  std::shared_ptr<consoleSession> s;
  {
    std::lock_guard lk(consoleMu_);
    if (auto it = consoles_.find(uuid); it != consoles_.end()) {
      // Taken out of the map first, so later commands fail at once. The "closed" event follows
      // when runConsole winds down.
      s = std::move(it->second);
      consoles_.erase(it);
    }
  }
  if (s) s->stop();
}

Status Service::ConsoleSend(std::string uuid, std::string command) {
  command = TrimSpace(command);
  // A blank command succeeds without looking for a console.
  if (command.empty()) return Ok();
  std::shared_ptr<consoleSession> s;
  {
    std::lock_guard lk(consoleMu_);
    if (auto it = consoles_.find(TrimSpace(uuid)); it != consoles_.end()) s = it->second;
  }
  if (!s) return Fail("консоль не открыта");
  return s->write("send command", {command}, opts_.timings.consoleWrite);
}

void Service::runConsole(const std::shared_ptr<consoleSession>& s) {
  const Clock& clock = opts_.clock ? *opts_.clock : SystemClock();
  // The pause grows for the whole life of the session; a connection that
  // worked does not bring it back down, so a flapping node is not hammered.
  Duration delay = opts_.timings.backoffFirst;
  while (!s->ctx.Done()) {
    auto st = consoleConnectOnce(s);
    // A stop is not reported as a disconnection; the page gets just "closed".
    if (s->ctx.Done()) break;
    emitConsole(s->uuid, "disconnected", st ? "" : st.error().message());
    if (!clock.Sleep(s->ctx, delay)) break;
    // With a first pause of 1 s and a cap of 30 s, say, the pauses run 1, 2, 4, 8, 16, 32 s and
    // then stay at 32.
    if (delay < opts_.timings.backoffCap) delay *= 2;
  }
  s->setConn(nullptr);
  emitConsole(s->uuid, "closed", "");
}

Status Service::consoleConnectOnce(const std::shared_ptr<consoleSession>& s) {
  const Timings& t = opts_.timings;
  Object access;
  {
    // The inner scope ends this limit before the dial, so it bounds the access request and not the
    // connection.
    ScopedContext c(s->ctx, t.consoleAccess);
    access = KX_TRY(api::Console(c, s->uuid));
  }
  const std::string socket = textAt(access, "socket");
  const std::string token = textAt(access, "token");
  if (socket.empty() || token.empty()) return Fail("velkapi не выдал адрес консоли");
  auto conn = KX_TRY(dialConsole(s->ctx, t, s->uuid, socket));
  s->setConn(conn);
  // Every return from here on drops the connection, so a ConsoleSend during the pause reports that
  // there is none instead of writing to a dead one.
  struct Drop {
    consoleSession* s;
    ~Drop() { s->setConn(nullptr); }
  } drop{s.get()};
  KX_CHECK(s->write("auth", {token}, t.consoleWrite));
  // Closing the connection is what wakes a read waiting on it.
  auto watcher = s->ctx.OnDone([s] { s->setConn(nullptr); });

  for (;;) {
    // Set again before each read, so the limit measures silence since the last frame and not the
    // connection's age.
    conn->SetReadDeadline(SteadyClock::now() + t.consoleSilence);
    auto msg = conn->ReadMessage();
    if (!msg) {
      // After a stop the read fails because the watcher closed the connection, which is no error.
      if (s->ctx.Done()) return Ok();
      return Fail(msg.error());
    }
    wingsMessage m;
    // A frame that does not decode is skipped and the connection stays up.
    if (!json::Unmarshal(msg->data, m)) continue;
    const std::string& ev = m.event;
    if (ev == "auth success") {
      // Logs and stats are asked for here, after the daemon has accepted the token, and so again
      // after every reconnection.
      emitConsole(s->uuid, "connected", "");
      (void)s->write("send logs", {""}, t.consoleWrite);
      (void)s->write("send stats", {""}, t.consoleWrite);
    } else if (ev == "console output") {
      emitConsole(s->uuid, "line", firstArg(m));
    } else if (ev == "install output") {
      emitConsole(s->uuid, "install", firstArg(m));
    } else if (ev == "install started") {
      emitConsole(s->uuid, "install", "— установка началась —");
    } else if (ev == "install completed") {
      emitConsole(s->uuid, "install", "— установка завершена —");
    } else if (ev == "status") {
      emitConsole(s->uuid, "status", firstArg(m));
    } else if (ev == "stats") {
      emitConsole(s->uuid, "stats", firstArg(m));
    } else if (ev == "daemon error") {
      emitConsole(s->uuid, "error", firstArg(m));
    } else if (ev == "token expiring" || ev == "token expired") {
      // Renewal happens on the live connection, and no frames are read meanwhile. If it fails on
      // "token expiring" the old token stays in use; on "token expired" the connection is given
      // up, and runConsole's next round asks for a new address and token.
      ScopedContext c(s->ctx, t.consoleRenew);
      auto renewed = api::Console(c, s->uuid);
      std::string fresh = renewed ? textAt(*renewed, "token") : "";
      if (!fresh.empty()) {
        (void)s->write("auth", {fresh}, t.consoleWrite);
      } else if (ev == "token expired") {
        return Fail("токен консоли истёк");
      }
    } else if (ev == "jwt error") {
      return Fail(Sprintf("нода отклонила токен: %s", firstArg(m)));
    }
  }
}

}  // namespace kx::server::hosting
