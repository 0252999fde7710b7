/*
 * Publishes the broadcast to a forwarding server over a WebSocket, with the server appearing in
 * the Session as a viewer with the id "sfu". start launches run, which calls session for one
 * connection after another with growing pauses until close cancels the context. Within a
 * connection, session answers the server's offers and passes ICE candidates both ways, while
 * helper threads ping and watch for stalls. send may be called from several threads; mu_ guards
 * the current socket, the state and the early candidates.
 */
#include "backend/stream/sfu.h"

#include <algorithm>

#include "core/goformat.h"
#include "core/log.h"
#include "core/strings.h"
#include "platform/http/client.h"
#include "platform/http/url.h"

namespace kx::stream {

namespace {
constexpr std::int64_t kInfoLimit = 64 * 1024;
// Silence this long ends the connection; it spans two ping intervals of 15 s with 10 s to spare.
constexpr Duration kReadLimit = std::chrono::seconds(40);
constexpr Duration kPing = std::chrono::seconds(15);

struct sfuInfo {
  std::vector<std::string> caps;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("caps", &sfuInfo::caps));
  }
};
}  // namespace

// Masks the value after every "token=" so that URLs and error texts can be logged or shown.
// "a?token=abc&session=stream" becomes "a?token=***&session=stream". The value ends at a character
// from the list below; the colon is there so that "token=abc: refused" keeps its ending.
std::string redactToken(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t at = text.find("token=", i);
    if (at == std::string_view::npos) break;
    out.append(text.substr(i, at + 6 - i));
    out += "***";
    i = at + 6;
    while (i < text.size() && text[i] != '&' && text[i] != '"' && text[i] != '\'' && text[i] != ' ' &&
           text[i] != '\n' && text[i] != ')' && text[i] != ':')
      ++i;
  }
  out.append(text.substr(i));
  return out;
}

// Derives the address of the server's info page: ws becomes http, wss becomes https, and other
// schemes fail. Path and query are replaced, so a token in the query is not sent along.
Result<std::string> sfuInfoURL(const std::string& wsURL) {
  auto u = KX_TRY(http::ParseURL(wsURL));
  if (u.scheme == "ws") u.scheme = "http";
  else if (u.scheme == "wss") u.scheme = "https";
  else return Fail(Errorf("bad sfu url scheme %q", u.scheme));
  u.path = "/sfu/info";
  u.raw_path.clear();
  u.raw_query.clear();
  return u.String();
}

// Asks the server whether it lists "stream_v1". A bad URL, a timeout, a status other than 200 or
// unreadable JSON all count as no. The request is bounded both by limit and by the client's 5 s.
bool sfuSupportsStream(const Context& ctx, Duration limit, const std::string& wsURL) {
  auto url = sfuInfoURL(wsURL);
  if (!url) return false;
  auto [c, cancel] = WithTimeout(ctx, limit);
  http::Client client;
  client.timeout = std::chrono::seconds(5);
  http::Request req(c, "GET", *url);
  // The server is the page's choice: its answer is read only this far.
  req.max_body = kInfoLimit;
  auto resp = client.Do(req);
  cancel();
  if (!resp || resp->status_code != 200) return false;
  sfuInfo info;
  if (!json::Unmarshal(resp->body, info)) return false;
  return std::find(info.caps.begin(), info.caps.end(), "stream_v1") != info.caps.end();
}

sfuClient::sfuClient(std::shared_ptr<Session> s, EmitFn emit, std::string wsURL, std::string token,
                     std::string device, ICEConfig ice, const Clock& clock)
    : s_(std::move(s)),
      emit_(std::move(emit)),
      wsURL_(std::move(wsURL)),
      token_(std::move(token)),
      device_(std::move(device)),
      ice_(std::move(ice)),
      clock_(clock) {
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
}

// While run is active its thread holds a reference, so this can execute on th_ itself when that
// reference is the last. Joining would then be impossible, hence the detach.
sfuClient::~sfuClient() {
  cancel_();
  if (th_.joinable()) {
    if (th_.get_id() == std::this_thread::get_id()) th_.detach();
    else th_.join();
  }
}

// Needs a client owned by a shared_ptr, and may be called once: assigning over a running
// std::thread terminates the process. The thread's reference keeps the client alive until close
// ends run.
void sfuClient::start() {
  th_ = std::thread([self = shared_from_this()] { self->run(); });
}

std::string sfuClient::state() {
  std::lock_guard lk(mu_);
  return state_;
}

// Reconnects until cancelled, pausing 1, 2, 4, 8 and then 16 s: doubling stops once the pause is
// no longer below 15. A connection that lasted over 30 s resets it to 1 s.
void sfuClient::run() {
  Duration pause = std::chrono::seconds(1);
  while (!ctx_.Done()) {
    WallTime began = clock_.Now();
    Status st = session();
    if (ctx_.Done()) return;
    std::string reason = st ? "disconnected" : redactToken(st.error().message());
    setState("reconnecting", reason);
    // A connection that held a while was not the server refusing us.
    if (clock_.Now() - began > std::chrono::seconds(30)) pause = std::chrono::seconds(1);
    log::Printf("[stream] sfu: %s, повтор через %s", reason, FormatDuration(pause));
    if (!clock_.Sleep(ctx_, pause)) return;
    if (pause < std::chrono::seconds(15)) pause *= 2;
  }
}

// Serves one connection from dialing to cleanup with a new viewer each time. Errors before the
// helper threads start return at once; from then on every way out of the read loop goes through
// cleanup.
Status sfuClient::session() {
  std::string url = wsURL_ + (strings::Contains(wsURL_, "?") ? "&" : "?") + "token=" + http::QueryEscape(token_) +
                    "&session=stream";
  ws::DialOptions opts;
  opts.handshakeTimeout = std::chrono::seconds(10);
  auto dialed = ws::Dial(ctx_, url, opts);
  if (!dialed) {
    if (auto* h = As<ws::HandshakeError>(dialed.error()); h && h->status == 403) return Fail("sfu forbidden");
    return Fail(dialed.error());
  }
  std::shared_ptr<ws::Conn> conn = *dialed;
  // The fixed id lets the delivery watchdog's path memory carry over from one connection to the
  // next.
  iceChoice ice = s_->iceFor("sfu", ice_.Servers, ice_.Policy);
  auto made = viewer::create(s_, "sfu", ICEConfig{ice.servers, ice.policy}, false);
  if (!made) {
    conn->Close();
    return Fail(made.error());
  }
  std::shared_ptr<viewer> v = *made;
  v->dropRemoteRelay.store(ice.dropRemoteRelay);
  {
    std::lock_guard lk(mu_);
    // Sets the socket before anything is sent, as send takes it from ws_. Candidates left from the
    // previous connection belong to another viewer and are discarded.
    ws_ = conn;
    v_ = v;
    pending_.clear();
    remote_ = false;
  }
  s_->putViewer(v);
  // The callback holds the client weakly: the client keeps the viewer in v_, so a strong reference
  // would form a cycle and neither would be freed.
  std::weak_ptr<sfuClient> self = weak_from_this();
  // Local candidates go to the server as they come.
  v->onCandidate([self](const iceCandidate& c) {
    if (auto me = self.lock()) me->send(sfuMsg{.Type = "ice", .Candidate = c});
  });

  auto [connCtx, connCancel] = WithCancel(ctx_);
  // Both helper threads use this function's locals by reference, so they have to be joined before
  // it returns.
  std::thread keepAlive([&, connCtx = connCtx] {
    // Pings until the connection ends; a stall or the end of the viewer
    // closes the connection, which ends the read loop.
    std::thread watch([&, connCtx] {
      v->waitStall(connCtx);
      conn->Close();
    });
    while (clock_.Sleep(connCtx, kPing)) send(sfuMsg{.Type = "ping", .TS = UnixMilli(clock_.Now())});
    conn->Close();
    watch.join();
  });
  auto cleanup = [&] {
    // Cancelling comes first, as it wakes both helpers; the join comes last, when nothing they
    // wait for is left open.
    connCancel();
    s_->dropViewer(v);
    v->close();
    {
      std::lock_guard lk(mu_);
      // Clears the socket only if it is still this connection's.
      if (ws_ == conn) ws_ = nullptr;
    }
    conn->Close();
    keepAlive.join();
  };

  send(sfuMsg{.Type = "join", .Tracks = {{"screen", true}, {"screen_audio", true}}, .Device = device_,
              .Caps = {"stream_v1"}});
  bool tracksAdded = false;
  Status result = Ok();
  for (;;) {
    conn->SetReadDeadline(SteadyClock::now() + kReadLimit);
    auto msg = conn->ReadMessage();
    if (!msg) {
      result = Fail(msg.error());
      break;
    }
    sfuMsg m;
    // A message that does not parse is skipped and does not end the connection; an "error" message
    // is likewise only logged.
    if (!json::Unmarshal(msg->data, m)) continue;
    if (m.Type == "error") {
      log::Printf("[stream] sfu error: %s %s", m.Code, redactToken(m.Message));
    } else if (m.Type == "offer") {
      if (auto st = v->link().setRemote("offer", m.SDP); !st) {
        result = Fail(Errorf("sfu offer: %w", st.error()));
        break;
      }
      // Tracks are added and the viewer started with the first offer only; later offers on the
      // same connection just get a new answer.
      if (!tracksAdded) {
        if (auto st = v->addTracks(); !st) {
          result = Fail(st.error());
          break;
        }
        v->start();
        tracksAdded = true;
      }
      auto answer = v->link().createAnswer();
      if (!answer) {
        result = Fail(answer.error());
        break;
      }
      // A zero SSRC means none is known yet, and the stored value is kept.
      if (std::uint32_t ssrc = v->link().videoSSRC()) v->videoSSRC.store(ssrc);
      send(sfuMsg{.Type = "answer", .SDP = *answer});
      std::vector<iceCandidate> pending;
      {
        // Opens the way for direct candidates and takes the parked ones in one step, so none is
        // left behind in pending_. They are added after the lock is released.
        std::lock_guard lk(mu_);
        remote_ = true;
        pending.swap(pending_);
      }
      for (const iceCandidate& c : pending) (void)v->link().addCandidate(c);
      v->markRemote(true, false);
    } else if (m.Type == "ice" && m.Candidate) {
      bool now;
      {
        std::lock_guard lk(mu_);
        now = remote_;
        // Candidates that arrive before the first offer is applied wait here until there is a
        // remote description.
        if (!now) pending_.push_back(*m.Candidate);
      }
      if (now) (void)v->link().addCandidate(*m.Candidate);
    } else if (m.Type == "joined") {
      setState("connected", "");
    } else if (m.Type == "closed") {
      result = Fail(Errorf("sfu closed: %s", m.Reason));
      break;
    }
  }
  cleanup();
  return result;
}

// Writes one message, or drops it silently if there is no connection. wmu_ is held for the whole
// write so that messages from different threads do not mix, and the 5 s deadline bounds how long
// others wait for it. mu_ is taken inside it, so callers must not hold mu_.
void sfuClient::send(const sfuMsg& m) {
  std::lock_guard wl(wmu_);
  std::shared_ptr<ws::Conn> c;
  {
    std::lock_guard lk(mu_);
    c = ws_;
  }
  if (!c) return;
  c->SetWriteDeadline(SteadyClock::now() + std::chrono::seconds(5));
  (void)c->WriteText(json::Marshal(m));
}

void sfuClient::setState(const std::string& st, const std::string& reason) {
  {
    std::lock_guard lk(mu_);
    // Repeated failures while already "reconnecting" send no further event, even if the reason
    // differs.
    if (state_ == st) return;
    state_ = st;
  }
  if (emit_) emit_("stream:sfu", json::Marshal(json::Value{{"state", st}, {"reason", redactToken(reason)}}));
}

void sfuClient::close() {
  // The goodbye goes out first: the cancellation ends the connection.
  send(sfuMsg{.Type = "leave"});
  // Cancelling also covers the time when no socket exists, during dialing or a pause between
  // attempts. Closing the socket then ends a blocked read, so the join below can finish.
  cancel_();
  std::shared_ptr<ws::Conn> c;
  {
    std::lock_guard lk(mu_);
    c = ws_;
  }
  if (c) c->Close();
  setState("closed", "");
  if (th_.joinable()) {
    // Called from the client's own thread, close cannot wait for it and lets it run out instead.
    if (th_.get_id() == std::this_thread::get_id()) th_.detach();
    else th_.join();
  }
}

}  // namespace kx::stream
