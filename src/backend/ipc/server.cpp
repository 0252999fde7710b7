#include "backend/ipc/server.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <exception>

#include "backend/ipc/queue.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/strings.h"

namespace kx::ipc {

// One admitted child connection.
struct Server::Conn {
  Conn(std::string w, std::shared_ptr<ws::Conn> c) : window(std::move(w)), conn(std::move(c)), send(kQueueSize) {}
  std::string window;
  std::shared_ptr<ws::Conn> conn;
  detail::SendQueue send;
  std::atomic<bool> done{false};

  // Once: marks the connection done (dropping what is queued), then
  // closes the socket.
  void close() {
    if (done.exchange(true)) return;
    send.Close();
    conn->Close();
  }
};

namespace {

Result<std::string> randomToken() {
  unsigned char buf[24];
  if (RAND_bytes(buf, sizeof buf) != 1) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return Fail(Errorf("crypto/rand: %s", std::string(text)));
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : buf) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}


// The token check takes the same time wherever a guess goes wrong.
bool sameToken(const std::string& got, const std::string& want) {
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

}  // namespace

Result<std::shared_ptr<Server>> Server::Start(Timings timings) {
  std::shared_ptr<Server> s(new Server(timings));
  // The listener is closed (and its handlers joined) before the server's
  // members go, so handlers may use the raw pointer.
  Server* raw = s.get();
  auto ln = ws::Server::Listen(
      "127.0.0.1:0",
      [raw](ws::Exchange& ex) {
        if (raw->ready_.load(std::memory_order_acquire)) raw->serve(ex);
        else ex.Reply(503, "Service Unavailable\n");
      },
      ws::ServerOptions{.readHeaderTimeout = timings.readHeader});
  if (!ln) return Fail(ln.error());
  auto token = randomToken();
  if (!token) {
    (*ln)->Close();
    return Fail(token.error());
  }
  s->token_ = std::move(*token);
  s->port_ = (*ln)->Port();
  s->ln_ = std::move(*ln);
  s->ready_.store(true, std::memory_order_release);
  return s;
}

Server::~Server() {
  std::map<std::string, std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    conns.swap(conns_);
  }
  for (auto& [_, c] : conns) c->close();
  // Closing the listener waits for the request handlers, whose readers
  // end with their connections.
  if (ln_) ln_->Close();
  writers_.Stop();
}

std::string Server::Env() const { return "KESTROVA_IPC=" + std::to_string(port_) + ":" + token_; }

void Server::OnMessage(Handler h) {
  std::lock_guard lk(mu_);
  handlers_.push_back(std::move(h));
}

bool Server::Connected(const std::string& window) const {
  std::lock_guard lk(mu_);
  return conns_.contains(window);
}

bool Server::Send(const std::string& window, const Message& msg) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lk(mu_);
    auto it = conns_.find(window);
    if (it == conns_.end()) return false;
    c = it->second;
  }
  return c->send.Push(json::Marshal(msg), timings_.serverSendWait);
}

void Server::dispatch(const std::string& window, const Message& msg) {
  std::vector<Handler> hs;
  {
    std::lock_guard lk(mu_);
    hs = handlers_;
  }
  for (auto& h : hs) {
    try {
      h(window, msg);
    } catch (const std::exception& e) {
      log::Printf("ipc: handler panic: %v", std::string(e.what()));
    } catch (...) {
      log::Printf("ipc: handler panic: %v", std::string("unknown exception"));
    }
  }
}

void Server::serve(ws::Exchange& ex) {
  const ws::Request& r = ex.request();
  if (r.path != "/ipc") return ex.Reply(404, "404 page not found\n");
  if (!r.remoteAddr.starts_with("127.0.0.1:") && !r.remoteAddr.starts_with("[::1]:"))
    return ex.Reply(403, "forbidden\n");
  if (!sameToken(r.query.Get("token"), token_)) return ex.Reply(403, "forbidden\n");
  std::string window = strings::TrimSpace(r.query.Get("window"));
  if (window.empty()) return ex.Reply(400, "window required\n");

  // A browser page always sends an Origin; a child window never does.
  auto upgraded = ex.Upgrade({.checkOrigin = [](const ws::Request& req) {
    return strings::TrimSpace(req.Header("Origin").value_or("")).empty();
  }});
  if (!upgraded) return;

  auto c = std::make_shared<Conn>(window, *upgraded);
  std::shared_ptr<Conn> replaced;
  {
    std::lock_guard lk(mu_);
    if (stopping_) {
      c->close();
      return;
    }
    if (auto it = conns_.find(window); it != conns_.end()) replaced = it->second;
    conns_[window] = c;
  }
  // The new connection is announced before the old one is closed, so the
  // old one's "disconnected" always follows it.
  dispatch(window, Message{kConnected, window, "", {}});
  if (replaced) replaced->close();
  if (!writers_.Go([this, c](const Context&) { writeLoop(c); })) c->close();
  readLoop(c);

  {
    std::lock_guard lk(mu_);
    if (auto it = conns_.find(window); it != conns_.end() && it->second == c) conns_.erase(it);
  }
  c->close();
  dispatch(window, Message{kDisconnected, window, "", {}});
}

void Server::readLoop(const std::shared_ptr<Conn>& c) {
  auto& conn = *c->conn;
  conn.SetReadLimit(kMaxMessageSize);
  conn.SetReadDeadline(after(timings_.readIdle));
  std::weak_ptr<ws::Conn> weak = c->conn;
  Duration idle = timings_.readIdle;
  conn.SetPongHandler([weak, idle](std::string_view) {
    if (auto cc = weak.lock()) cc->SetReadDeadline(after(idle));
  });
  for (;;) {
    auto m = conn.ReadMessage();
    if (!m) return;
    conn.SetReadDeadline(after(timings_.readIdle));
    auto msg = json::Parse<Message>(m->data);
    if (!msg) continue;
    msg->window = c->window;
    dispatch(c->window, *msg);
  }
}

void Server::writeLoop(std::shared_ptr<Conn> c) {
  auto nextPing = SteadyClock::now() + timings_.pingEvery;
  std::string item;
  for (;;) {
    // A steady stream of messages must not starve the pings.
    if (SteadyClock::now() >= nextPing) {
      nextPing += timings_.pingEvery;
      c->conn->SetWriteDeadline(after(timings_.writeTimeout));
      if (!c->conn->WritePing()) return c->close();
      continue;
    }
    switch (c->send.Pop(item, nextPing, [&] { return c->done.load(); })) {
      case detail::SendQueue::Woke::Stopped:
        return;
      case detail::SendQueue::Woke::Tick:
        nextPing += timings_.pingEvery;
        c->conn->SetWriteDeadline(after(timings_.writeTimeout));
        if (!c->conn->WritePing()) return c->close();
        break;
      case detail::SendQueue::Woke::Item:
        c->conn->SetWriteDeadline(after(timings_.writeTimeout));
        if (!c->conn->WriteText(item)) return c->close();
        break;
    }
  }
}

}  // namespace kx::ipc
