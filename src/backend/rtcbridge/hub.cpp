/*
 * Runs a WebSocket server on the loopback address that links one page at a time with the
 * registered sinks. Incoming binary frames carry microphone samples to onAudio_, and text messages
 * carry commands that are routed to a sink by id. Outgoing messages are queued by send() and
 * written by a writer task per connection. mu_ guards the current connection, the sinks and the
 * subscriptions, while each connection's own mutex guards its queue.
 */
#include "backend/rtcbridge/hub.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstring>

#include "core/goformat.h"
#include "platform/ws/ws.h"

namespace kx::rtcbridge {

// Layout: type, flags, id length, id, little-endian u32, payload. With the id "ab" the number sits
// at bytes 5 to 8 and the payload starts at 9. id and payload are views into data, so they must
// not outlive it.
Result<hubFrame> parseFrame(std::string_view data) {
  if (data.size() <= 2) return Fail(Error("short frame"));
  const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
  const size_t idLen = p[2];
  // Checked before the id and number are read. Exactly 7 + idLen bytes is valid and means an empty
  // payload.
  if (data.size() < 7 + idLen) return Fail(Error("short frame"));
  hubFrame f;
  f.type = p[0];
  f.flags = p[1];
  f.id = data.substr(3, idLen);
  const std::uint8_t* u = p + 3 + idLen;
  f.u32 = std::uint32_t(u[0]) | std::uint32_t(u[1]) << 8 | std::uint32_t(u[2]) << 16 | std::uint32_t(u[3]) << 24;
  f.payload = std::span<const std::uint8_t>(p + 7 + idLen, data.size() - 7 - idLen);
  return f;
}

namespace {

std::string frameHeader(std::uint8_t type, std::uint8_t flags, std::string_view id, std::uint32_t u32,
                        size_t payload) {
  // The length travels in one byte, so a longer id is cut to stay consistent with it.
  if (id.size() > 255) id = id.substr(0, 255);
  std::string out;
  // Room for the payload is reserved here so that the callers can add it without reallocating.
  out.reserve(7 + id.size() + payload);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  out += static_cast<char>(id.size());
  out += id;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((u32 >> (8 * i)) & 0xff);
  return out;
}

// 24 random bytes become 48 hex characters, which can go into a URL without escaping.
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

}  // namespace

std::string buildFrame(std::uint8_t type, std::uint8_t flags, std::string_view id, std::uint32_t u32,
                       std::span<const std::uint8_t> payload) {
  std::string out = frameHeader(type, flags, id, u32, payload.size());
  out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  return out;
}

std::string buildPCMFrame(std::string_view id, bool stereo, std::uint32_t counter, std::span<const std::int16_t> pcm) {
  std::string out = frameHeader(kFramePCM, stereo ? 2 : 0, id, counter, pcm.size() * 2);
  const size_t at = out.size();
  out.resize(at + pcm.size() * 2);
  char* w = out.data() + at;
  for (std::int16_t s : pcm) {
    // Samples go out low byte first whatever the host's order: -2 is fffe and is written as fe ff.
    const auto v = static_cast<std::uint16_t>(s);
    *w++ = static_cast<char>(v & 0xff);
    *w++ = static_cast<char>(v >> 8);
  }
  return out;
}

// One page connection: the writer task owns the socket's write side.
struct mediaHub::conn {
  std::shared_ptr<ws::Conn> ws;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<bool, std::string>> out;
  bool done = false;

  // Once, whoever asks first: the writer stops and the socket goes at
  // once, without a closing handshake.
  void close() {
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      // Messages still queued are dropped, not flushed.
      out.clear();
    }
    cv.notify_all();
    ws->Close();
  }
};

Result<std::shared_ptr<mediaHub>> mediaHub::start(AudioFunc onAudio, LogFunc logf) {
  std::shared_ptr<mediaHub> h(new mediaHub(std::move(onAudio), std::move(logf)));
  // Set before the server listens, because serve() compares against it from the first request on.
  h->token_ = KX_TRY(randomToken());
  // The server is closed (and its handlers joined) before the hub goes.
  mediaHub* raw = h.get();
  // The handler gets a raw pointer: a shared one would form a cycle, with the hub owning the
  // server and the server owning the hub. Port 0 lets the system pick a free port, which Addr()
  // then reports for the URL.
  auto srv = ws::Server::Listen("127.0.0.1:0", [raw](ws::Exchange& ex) { raw->serve(ex); },
                                ws::ServerOptions{.readHeaderTimeout = std::chrono::seconds(5)});
  if (!srv) return Fail(srv.error());
  h->srv_ = std::move(*srv);
  h->url_ = Sprintf("ws://%s/rtcbridge?token=%s", h->srv_->Addr(), h->token_);
  return h;
}

mediaHub::~mediaHub() { close(); }

void mediaHub::serve(ws::Exchange& ex) {
  const auto& req = ex.request();
  if (req.path != "/rtcbridge") return ex.Reply(404, "404 page not found\n");
  const std::string got = req.query.Get("token");
  // The lengths are compared first because CRYPTO_memcmp reads token_.size() bytes from both
  // sides. Its running time does not depend on where the bytes differ.
  if (got.size() != token_.size() || CRYPTO_memcmp(got.data(), token_.data(), token_.size()) != 0)
    return ex.Reply(403, "forbidden");
  // The token is the guard; the page's origin is whatever the web view says.
  auto up = ex.Upgrade(ws::UpgradeOptions{.checkOrigin = [](const ws::Request&) { return true; }});
  if (!up) return;
  auto c = std::make_shared<conn>();
  c->ws = std::move(*up);
  c->ws->SetReadLimit(kHubMaxMessage);

  std::shared_ptr<conn> prev;
  {
    std::lock_guard lk(mu_);
    // The newest page wins. Connection and subscriptions change under one lock, so the new page
    // starts with no subscription left over from the old one.
    prev = std::move(conn_);
    conn_ = c;
    dropSubsLocked();
  }
  if (prev) prev->close();
  logf_("rtcbridge: медиаканал страницы подключён");

  // Without a writer nothing queued would ever leave, so the connection is closed at once.
  if (!writers_.Go([this, c](const Context&) { writer(c); })) {
    c->close();
  }
  while (true) {
    auto m = c->ws->ReadMessage();
    if (!m) break;
    if (m->type == ws::MessageType::Binary) {
      onFrame(m->data);
      continue;
    }
    struct command {
      std::string t, id, mode;
      static constexpr auto json_fields() {
        using namespace kx::json;
        return fields(field("t", &command::t), field("id", &command::id), field("mode", &command::mode));
      }
    } cmd;
    // Text that does not parse is ignored and the connection stays open.
    if (json::Unmarshal(m->data, cmd)) onCommand(cmd.t, cmd.id, std::move(cmd.mode));
  }
  c->close();
  {
    std::lock_guard lk(mu_);
    // If a newer page has already taken over, its connection and subscriptions must be left alone.
    if (conn_ == c) {
      conn_.reset();
      dropSubsLocked();
    }
  }
  logf_("rtcbridge: медиаканал страницы закрыт");
}

void mediaHub::dropSubsLocked() {
  // unsubscribed() runs with mu_ held here, so a sink must not call back into a hub method that
  // takes this lock.
  for (auto& [id, mode] : subs_)
    if (auto it = sinks_.find(id); it != sinks_.end()) it->second->unsubscribed();
  subs_.clear();
}

void mediaHub::writer(std::shared_ptr<conn> c) {
  while (true) {
    std::pair<bool, std::string> msg;
    {
      std::unique_lock lk(c->mu);
      c->cv.wait(lk, [&] { return c->done || !c->out.empty(); });
      if (c->done) return;
      // The message is moved out under the lock and written after it is released, so send() does
      // not wait for the network.
      msg = std::move(c->out.front());
      c->out.pop_front();
    }
    // Set afresh for each message, so a page that stops reading holds the writer for a bounded
    // time; a failed write then closes the connection.
    c->ws->SetWriteDeadline(SteadyClock::now() + std::chrono::seconds(5));
    auto st = c->ws->WriteMessage(msg.first ? ws::MessageType::Binary : ws::MessageType::Text, msg.second);
    if (!st) {
      c->close();
      return;
    }
  }
}

void mediaHub::onFrame(std::string_view data) {
  auto f = parseFrame(data);
  if (!f || f->type != kFrameMic || !onAudio_) return;
  // An odd payload loses its last byte.
  const size_t n = f->payload.size() / 2;
  std::vector<std::int16_t> samples(n);
  const std::uint8_t* p = f->payload.data();
  for (size_t i = 0; i < n; ++i)
    samples[i] = static_cast<std::int16_t>(std::uint16_t(p[2 * i]) | std::uint16_t(p[2 * i + 1]) << 8);
  onAudio_(std::string(f->id), samples, (f->flags & 1) != 0);
}

void mediaHub::onCommand(const std::string& t, const std::string& id, std::string mode) {
  // Stored modes are therefore never empty, which lets registerSink() and subscription() use an
  // empty string for "not subscribed".
  if (mode.empty()) mode = "pcm";
  std::shared_ptr<subscriber> sink;
  {
    std::lock_guard lk(mu_);
    if (auto it = sinks_.find(id); it != sinks_.end()) sink = it->second;
    // Recorded even when no such sink exists yet; registerSink() delivers it once the sink
    // appears.
    if (t == "sub") subs_[id] = mode;
    else if (t == "unsub") subs_.erase(id);
  }
  // The sink is called after the lock is released, with the local pointer keeping it alive if it
  // is unregistered meanwhile.
  if (!sink) return;
  if (t == "pli") sink->keyframeRequest();
  else if (t == "sub") sink->subscribed(mode);
  else if (t == "unsub") sink->unsubscribed();
}

void mediaHub::registerSink(const std::string& id, std::shared_ptr<subscriber> sink) {
  std::string mode;
  {
    std::lock_guard lk(mu_);
    // A sink already registered under this id is replaced.
    sinks_[id] = sink;
    if (auto it = subs_.find(id); it != subs_.end()) mode = it->second;
  }
  if (!mode.empty()) sink->subscribed(mode);
}

void mediaHub::unregisterSink(const std::string& id, const subscriber* sink) {
  std::lock_guard lk(mu_);
  // The pointer is compared as well as the id, so an old receiver that finishes late cannot remove
  // the one that replaced it.
  if (auto it = sinks_.find(id); it != sinks_.end() && it->second.get() == sink) sinks_.erase(it);
}

// True means only that the message was queued. A full queue refuses the new message and keeps the
// older ones.
bool mediaHub::send(bool binary, std::string data) {
  std::shared_ptr<conn> c;
  {
    std::lock_guard lk(mu_);
    c = conn_;
  }
  if (!c) return false;
  {
    std::lock_guard lk(c->mu);
    if (c->done || c->out.size() >= kHubQueue) return false;
    c->out.emplace_back(binary, std::move(data));
  }
  c->cv.notify_one();
  return true;
}

bool mediaHub::sendJSON(const json::Value& v) {
  std::string text;
  // A value that cannot be serialized is reported like an undelivered message, so callers need no
  // handler of their own.
  try {
    text = json::Marshal(v);
  } catch (const std::exception&) {
    return false;
  }
  return send(false, std::move(text));
}

void mediaHub::close() {
  std::shared_ptr<conn> c;
  {
    std::lock_guard lk(mu_);
    c = std::move(conn_);
  }
  // Closing the connection first wakes its writer, which then returns, before the writers are
  // stopped below.
  if (c) c->close();
  // srv_ is null when start() failed early, and the destructor still comes through here.
  if (srv_) srv_->Close();
  writers_.Stop();
}

std::string mediaHub::subscription(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = subs_.find(id);
  return it == subs_.end() ? "" : it->second;
}

bool mediaHub::connected() const {
  std::lock_guard lk(mu_);
  return conn_ != nullptr;
}

}  // namespace kx::rtcbridge
