#include "backend/ipc/client.h"

#include <thread>

#include <cstdlib>
#include <limits>

#include "core/goformat.h"
#include "core/strings.h"

namespace kx::ipc {

namespace {

// Go's strconv.Atoi for the port: an optional sign and decimal digits.
Result<int> atoi(const std::string& s) {
  auto syntax = [&] { return Fail(Errorf("strconv.Atoi: parsing %q: invalid syntax", s)); };
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return syntax();
  long long v = 0;
  bool range = false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return syntax();
    if (!range) {
      v = v * 10 + (s[i] - '0');
      if (v > std::numeric_limits<std::int64_t>::max() / 10) range = true;
    }
  }
  if (range) return Fail(Errorf("strconv.Atoi: parsing %q: value out of range", s));
  return static_cast<int>(neg ? -v : v);
}


}  // namespace

std::string Endpoint(int port, const std::string& token, const std::string& window) {
  return "ws://127.0.0.1:" + std::to_string(port) + "/ipc?token=" + token + "&window=" + window;
}

Client::Client(std::string window, int port, std::string token, MessageFunc handler, Timings t)
    : window_(std::move(window)),
      port_(port),
      token_(std::move(token)),
      handler_(std::move(handler)),
      timings_(t),
      send_(kQueueSize) {
  auto [c, f] = WithCancel(Context::Background());
  ctx_ = c;
  cancel_ = f;
}

Result<std::unique_ptr<Client>> Client::Dial(std::string window, MessageFunc handler, Timings timings) {
  const char* env = std::getenv("KESTROVA_IPC");
  std::string raw = strings::TrimSpace(env ? env : "");
  if (raw.empty()) return Fail(Error("ipc: KESTROVA_IPC не задан"));
  auto colon = raw.find(':');
  if (colon == std::string::npos) return Fail(Error("ipc: bad KESTROVA_IPC"));
  int port = KX_TRY(atoi(raw.substr(0, colon)));
  std::unique_ptr<Client> c(new Client(std::move(window), port, raw.substr(colon + 1), std::move(handler), timings));
  KX_CHECK(c->connect());
  c->tasks_.Go([p = c.get()](const Context&) { p->run(p->ctx_); });
  return c;
}

Client::~Client() {
  Close();
  tasks_.Stop();
}

Status Client::connect() {
  // No proxy and no headers of ours: a child sends no Origin.
  auto conn = ws::Dial(ctx_, Endpoint(port_, token_, window_), ws::DialOptions{.handshakeTimeout = timings_.handshake});
  if (!conn) return Fail(conn.error());
  std::lock_guard lk(mu_);
  if (closed_) {
    (*conn)->Close();
    return Fail(Error("ipc: client closed"));
  }
  conn_ = std::move(*conn);
  return Ok();
}

void Client::Send(const Message& msg) {
  ++unwritten_;
  if (!send_.Push(json::Marshal(msg), timings_.clientSendWait)) --unwritten_;
}

bool Client::Flush(Duration limit) {
  auto deadline = SteadyClock::now() + limit;
  while (unwritten_.load() > 0 && !closed_ && SteadyClock::now() < deadline) {
    if (!Connected()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return unwritten_.load() == 0;
}

void Client::Close() {
  if (closed_.exchange(true)) return;
  cancel_();
  send_.Wake();
  std::lock_guard lk(mu_);
  if (conn_) conn_->Close();
}

bool Client::Connected() {
  std::lock_guard lk(mu_);
  return conn_ != nullptr;
}

void Client::run(const Context& ctx) {
  while (!closed_) {
    std::shared_ptr<ws::Conn> conn;
    {
      std::lock_guard lk(mu_);
      conn = conn_;
    }
    if (!conn) {
      if (ctx.WaitFor(timings_.redialEvery)) return;
      (void)connect();  // the next round tries again
      continue;
    }
    auto ended = std::make_shared<std::atomic<bool>>(false);
    TaskGroup writer;
    writer.Go([this, conn, ended](const Context&) { writeLoop(conn, ended); });

    conn->SetReadLimit(kMaxMessageSize);
    conn->SetReadDeadline(after(timings_.readIdle));
    std::weak_ptr<ws::Conn> weak = conn;
    Duration idle = timings_.readIdle;
    conn->SetPongHandler([weak, idle](std::string_view) {
      if (auto c = weak.lock()) c->SetReadDeadline(after(idle));
    });
    for (;;) {
      auto m = conn->ReadMessage();
      if (!m) break;
      conn->SetReadDeadline(after(timings_.readIdle));
      auto msg = json::Parse<Message>(m->data);
      if (!msg) continue;
      if (handler_) handler_(*msg);
    }
    ended->store(true);
    send_.Wake();
    writer.Wait();
    conn->Close();
    std::lock_guard lk(mu_);
    if (conn_ == conn) conn_.reset();
  }
}

void Client::writeLoop(std::shared_ptr<ws::Conn> conn, std::shared_ptr<std::atomic<bool>> ended) {
  auto nextPing = SteadyClock::now() + timings_.pingEvery;
  std::string item;
  auto stop = [&] { return closed_.load() || ended->load(); };
  for (;;) {
    if (SteadyClock::now() >= nextPing) {
      nextPing += timings_.pingEvery;
      conn->SetWriteDeadline(after(timings_.writeTimeout));
      (void)conn->WritePing();  // a lost ping only means the hub may time us out
      continue;
    }
    switch (send_.Pop(item, nextPing, stop)) {
      case detail::SendQueue::Woke::Stopped:
        return;
      case detail::SendQueue::Woke::Tick:
        break;
      case detail::SendQueue::Woke::Item:
        conn->SetWriteDeadline(after(timings_.writeTimeout));
        // The message is lost; the connection lasts until its reader fails.
        if (!conn->WriteText(item)) {
          --unwritten_;
          return;
        }
        --unwritten_;
        break;
    }
  }
}

}  // namespace kx::ipc
