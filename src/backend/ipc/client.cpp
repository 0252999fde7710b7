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

struct Client::State {
  State(std::string w, int p, std::string t, MessageFunc h, Timings tm)
      : window(std::move(w)), port(p), token(std::move(t)), handler(std::move(h)), timings(tm), send(kQueueSize) {
    auto [c, f] = WithCancel(Context::Background());
    ctx = c;
    cancel = f;
  }

  Status connect();
  void run();
  void writeLoop(std::shared_ptr<ws::Conn> conn, std::shared_ptr<std::atomic<bool>> ended);
  void close();
  bool connected();

  const std::string window;
  const int port;
  const std::string token;
  const MessageFunc handler;
  const Timings timings;
  detail::SendQueue send;
  std::atomic<bool> closed{false};
  // Queued or being written.
  std::atomic<int> unwritten{0};
  Context ctx;
  CancelFunc cancel;

  std::mutex mu;
  std::shared_ptr<ws::Conn> conn;
};

Result<std::unique_ptr<Client>> Client::Dial(std::string window, MessageFunc handler, Timings timings) {
  const char* env = std::getenv("KESTROVA_IPC");
  std::string raw = strings::TrimSpace(env ? env : "");
  if (raw.empty()) return Fail(Error("ipc: KESTROVA_IPC не задан"));
  auto colon = raw.find(':');
  if (colon == std::string::npos) return Fail(Error("ipc: bad KESTROVA_IPC"));
  int port = KX_TRY(atoi(raw.substr(0, colon)));
  auto state = std::make_shared<State>(std::move(window), port, raw.substr(colon + 1), std::move(handler), timings);
  KX_CHECK(state->connect());
  std::unique_ptr<Client> c(new Client(state));
  c->tasks_.Go([state](const Context&) { state->run(); });
  return c;
}

Client::~Client() {
  state_->close();
  tasks_.Stop();
}

void Client::Send(const Message& msg) {
  ++state_->unwritten;
  if (!state_->send.Push(json::Marshal(msg), state_->timings.clientSendWait)) --state_->unwritten;
}

bool Client::Flush(Duration limit) {
  State& s = *state_;
  auto deadline = SteadyClock::now() + limit;
  while (s.unwritten.load() > 0 && !s.closed && SteadyClock::now() < deadline) {
    if (!s.connected()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return s.unwritten.load() == 0;
}

void Client::Close() { state_->close(); }

bool Client::Connected() { return state_->connected(); }

Status Client::State::connect() {
  // No proxy and no headers of ours: a child sends no Origin.
  auto dialed = ws::Dial(ctx, Endpoint(port, token, window), ws::DialOptions{.handshakeTimeout = timings.handshake});
  if (!dialed) return Fail(dialed.error());
  std::lock_guard lk(mu);
  if (closed) {
    (*dialed)->Close();
    return Fail(Error("ipc: client closed"));
  }
  conn = std::move(*dialed);
  return Ok();
}

void Client::State::close() {
  if (closed.exchange(true)) return;
  cancel();
  send.Wake();
  std::lock_guard lk(mu);
  if (conn) conn->Close();
}

bool Client::State::connected() {
  std::lock_guard lk(mu);
  return conn != nullptr;
}

void Client::State::run() {
  while (!closed) {
    std::shared_ptr<ws::Conn> current;
    {
      std::lock_guard lk(mu);
      current = conn;
    }
    if (!current) {
      if (ctx.WaitFor(timings.redialEvery)) return;
      (void)connect();  // the next round tries again
      continue;
    }
    auto ended = std::make_shared<std::atomic<bool>>(false);
    TaskGroup writer;
    writer.Go([this, current, ended](const Context&) { writeLoop(current, ended); });

    current->SetReadLimit(kMaxMessageSize);
    current->SetReadDeadline(after(timings.readIdle));
    std::weak_ptr<ws::Conn> weak = current;
    Duration idle = timings.readIdle;
    current->SetPongHandler([weak, idle](std::string_view) {
      if (auto c = weak.lock()) c->SetReadDeadline(after(idle));
    });
    for (;;) {
      auto m = current->ReadMessage();
      if (!m) break;
      current->SetReadDeadline(after(timings.readIdle));
      auto msg = json::Parse<Message>(m->data);
      if (!msg) continue;
      if (handler) handler(*msg);
    }
    ended->store(true);
    send.Wake();
    writer.Wait();
    current->Close();
    std::lock_guard lk(mu);
    if (conn == current) conn.reset();
  }
}

void Client::State::writeLoop(std::shared_ptr<ws::Conn> out, std::shared_ptr<std::atomic<bool>> ended) {
  auto nextPing = SteadyClock::now() + timings.pingEvery;
  std::string item;
  auto stop = [&] { return closed.load() || ended->load(); };
  for (;;) {
    if (SteadyClock::now() >= nextPing) {
      nextPing += timings.pingEvery;
      out->SetWriteDeadline(after(timings.writeTimeout));
      (void)out->WritePing();  // a lost ping only means the hub may time us out
      continue;
    }
    switch (send.Pop(item, nextPing, stop)) {
      case detail::SendQueue::Woke::Stopped:
        return;
      case detail::SendQueue::Woke::Tick:
        break;
      case detail::SendQueue::Woke::Item:
        out->SetWriteDeadline(after(timings.writeTimeout));
        // The message is lost; the connection lasts until its reader fails.
        if (!out->WriteText(item)) {
          --unwritten;
          return;
        }
        --unwritten;
        break;
    }
  }
}

}  // namespace kx::ipc
