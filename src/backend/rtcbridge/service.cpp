/*
 * Runs the page's calls against WebRTC peers kept in a map by id. A typical bound method looks the
 * peer up, decodes its JSON argument, runs the operation and returns the peer's own result text,
 * stopping early with an error if a step fails. One mutex guards the map, the hub, the context and
 * the callbacks; find hands out a shared pointer, so a peer stays alive for a call that runs
 * unlocked. Events go the other way: emit queues them, and the emitter's thread passes them to
 * deliver.
 */
#include "backend/rtcbridge/service.h"

#include <future>

#include "backend/rtcbridge/peer.h"
#include "backend/stream/opus/opus.h"
#include "core/base64.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/task.h"
#include "platform/webrtc/webrtc.h"

namespace kx::rtcbridge {

emitter::emitter(std::function<void(json::Value)> send) : send_(std::move(send)), th_([this] {
  std::unique_lock lk(mu_);
  while (true) {
    cond_.wait(lk, [&] { return stop_ || !queue_.empty(); });
    // An empty queue here means stop was asked. Testing the queue and not stop_ lets events queued
    // before the destructor still go out.
    if (queue_.empty()) return;
    std::deque<json::Value> batch;
    // Takes the whole queue and sends it unlocked, so emit never waits for a slow send. Events
    // queued meanwhile form the next batch, which keeps the order.
    batch.swap(queue_);
    lk.unlock();
    for (auto& ev : batch) send_(std::move(ev));
    lk.lock();
  }
}) {}

emitter::~emitter() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cond_.notify_all();
  th_.join();
}

void emitter::emit(json::Value ev) {
  {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(ev));
  }
  cond_.notify_one();
}

// events_ is the last member, so its thread starts after everything deliver reads is built. On
// destruction it is joined first, while mu_ and emit_ still exist.
Service::Service()
    : logf_([](const std::string& line) { log::Write(line); }),
      audio_([this](const std::string& line) { logf(line); }),
      events_([this](json::Value ev) { deliver(std::move(ev)); }) {}

Service::~Service() { closeAll(); }

void Service::Startup(const Context& ctx) {
  std::lock_guard lk(mu_);
  ctx_ = ctx;
  started_ = true;
}

Context Service::WindowContext() const {
  std::lock_guard lk(mu_);
  return ctx_;
}

void Service::SetEmitter(EmitFn emit) {
  std::lock_guard lk(mu_);
  emit_ = std::move(emit);
}

void Service::SetLogFunc(LogFunc fn) {
  std::lock_guard lk(mu_);
  logf_ = std::move(fn);
}

LogFunc Service::logFunc() const {
  std::lock_guard lk(mu_);
  return logf_;
}

void Service::logf(const std::string& line) const {
  if (auto fn = logFunc()) fn(line);
}

// The callback is copied under the lock and called after it is released, so it can call back into
// the service without deadlock.
void Service::deliver(json::Value ev) {
  EmitFn emit;
  {
    std::lock_guard lk(mu_);
    if (!started_) return;
    emit = emit_;
  }
  // The replace handler turns invalid UTF-8 into U+FFFD. The strict default would throw, and an
  // exception leaving the emitter's thread ends the process.
  if (emit) emit("rtcbridge", ev.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Starts the hub on first use and shares it afterwards. The lock is held across the start so that
// two callers can't start two hubs. A failed start stores nothing, so the next call tries again.
std::shared_ptr<mediaHub> Service::hub() {
  std::lock_guard lk(mu_);
  if (media_) return media_;
  auto h = mediaHub::start(
      [this](const std::string& id, std::span<const std::int16_t> s, bool muted) { audio_.push(id, s, muted); },
      [this](const std::string& line) { logf(line); });
  if (!h) {
    // logf_ is called directly because mu_ is already held here, and logf would lock it a second
    // time.
    auto fn = logf_;
    if (fn) fn(Sprintf("rtcbridge: медиаканал не поднять: %v", h.error()));
    return nullptr;
  }
  media_ = *h;
  return media_;
}

size_t Service::PeerCount() const {
  std::lock_guard lk(mu_);
  return peers_.size();
}

Result<std::shared_ptr<peer>> Service::find(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = peers_.find(id);
  if (it == peers_.end()) return Fail(Errorf("InvalidStateError: нет соединения %q", id));
  return it->second;
}

namespace {

// One probe per process: whether an Opus encoder can be made at all.
bool opusWorks() {
  static const bool ok = [] {
    auto e = stream::opus::NewEncoder(48000, 1, stream::opus::kAppVoIP);
    if (!e) return false;
    (*e)->Close();
    return true;
  }();
  return ok;
}

Result<peerConfig> parseConfig(const std::string& text) {
  peerConfig c;
  if (text.empty()) return c;
  if (auto st = json::Unmarshal(text, c); !st) return Fail(Errorf("TypeError: конфигурация: %w", st.error()));
  return c;
}

template <class T>
Result<T> parseArg(const std::string& text) {
  T v{};
  if (auto st = json::Unmarshal(text, v); !st) return Fail(Errorf("TypeError: %w", st.error()));
  return v;
}

template <class T>
Result<std::optional<T>> parseOptional(const std::string& text) {
  // Empty text and a JSON null both mean no value, which is not an error; other text must parse as
  // T.
  if (text.empty() || text == "null") return std::optional<T>();
  return std::optional<T>(KX_TRY(parseArg<T>(text)));
}

std::string descText(const descJSON& d) { return json::Marshal(d); }

}  // namespace

// Empties the peer map first, so ids from an earlier session can be used again at once. Without a
// hub the call still succeeds, and the reply just lacks "ws".
Result<std::string> Service::Info() {
  std::map<std::string, std::shared_ptr<peer>> old;
  {
    std::lock_guard lk(mu_);
    old.swap(peers_);
  }
  for (auto& [id, p] : old) std::thread([p] { p->close(); }).detach();
  auto h = hub();
  json::Value info = {{"version", 1}, {"opus", opusWorks()}, {"opus_version", stream::opus::Version()}};
  if (h) info["ws"] = h->url();
  logf(Sprintf("rtcbridge: страница подключилась (Opus: %v, медиаканал: %v)", opusWorks(), h != nullptr));
  return json::Marshal(info);
}

void Service::Log(std::string message) {
  if (message.size() > 2000) message.resize(2000);
  logf(Sprintf("rtcbridge(js): %s", message));
}

Result<std::string> Service::CreatePeer(std::string id, std::string config) {
  auto cfg = KX_TRY(parseConfig(config));
  auto taken = [&] { return Errorf("InvalidAccessError: соединение %q уже есть", id); };
  {
    std::lock_guard lk(mu_);
    if (id.empty() || peers_.contains(id)) return Fail(taken());
  }
  auto p = KX_TRY(peer::create(this, id, cfg));
  {
    std::lock_guard lk(mu_);
    // The lock was released while the peer was being made, so another call may have stored the
    // same id since. The first to store wins and the later call fails.
    if (peers_.contains(id)) {
      p->close();
      return Fail(taken());
    }
    peers_[id] = p;
  }
  std::vector<std::string> codecs = cfg.videoCodecs();
  logf(Sprintf("rtcbridge: %s создано (ICE-серверов %d, политика %s, видео %v)", id,
               static_cast<int>(cfg.iceServers().size()),
               cfg.ICETransportPolicy.empty() ? std::string("all") : cfg.ICETransportPolicy,
               "[" + strings::Join(codecs, " ") + "]"));
  return p->result();
}

// An unknown id is ignored, so a second close does nothing. The peer leaves the map under the lock
// but closes outside it, so other calls don't wait.
void Service::ClosePeer(std::string id) {
  std::shared_ptr<peer> p;
  {
    std::lock_guard lk(mu_);
    auto it = peers_.find(id);
    if (it == peers_.end()) return;
    p = std::move(it->second);
    peers_.erase(it);
  }
  p->close();
}

Result<std::string> Service::SetConfiguration(std::string id, std::string config) {
  auto p = KX_TRY(find(id));
  auto cfg = KX_TRY(parseConfig(config));
  KX_CHECK(p->setConfiguration(cfg));
  return p->result();
}

Result<std::string> Service::AddTransceiver(std::string id, std::string tr, std::string kind, std::string init) {
  auto p = KX_TRY(find(id));
  struct trInit {
    std::string direction;
    std::optional<trackJSON> track;
    static constexpr auto json_fields() {
      using namespace kx::json;
      return fields(field("direction", &trInit::direction), field("track", &trInit::track));
    }
  } in;
  if (!init.empty()) in = KX_TRY(parseArg<trInit>(init));
  KX_CHECK(p->addTransceiver(tr, kind, in.direction, in.track));
  return p->result();
}

Result<std::string> Service::SetTrack(std::string id, std::string tr, std::string track) {
  auto p = KX_TRY(find(id));
  auto t = KX_TRY(parseOptional<trackJSON>(track));
  KX_CHECK(p->setTrack(tr, t));
  return p->result();
}

Result<std::string> Service::SetDirection(std::string id, std::string tr, std::string direction) {
  auto p = KX_TRY(find(id));
  KX_CHECK(p->setDirectionOp(tr, direction));
  return p->result();
}

Result<std::string> Service::StopTransceiver(std::string id, std::string tr) {
  auto p = KX_TRY(find(id));
  KX_CHECK(p->stopTransceiver(tr));
  return p->result();
}

Result<std::string> Service::SetParameters(std::string id, std::string tr, std::string params) {
  auto p = KX_TRY(find(id));
  struct encoding {
    int maxBitrate = 0;
    static constexpr auto json_fields() { return json::fields(json::field("maxBitrate", &encoding::maxBitrate)); }
  };
  struct parameters {
    std::vector<encoding> encodings;
    static constexpr auto json_fields() { return json::fields(json::field("encodings", &parameters::encodings)); }
  } in;
  // The lowest positive maxBitrate wins: encodings of 64000, 0 and 32000 give 32000, as 0 counts
  // as unset. With no positive value, or text that doesn't parse, the cap stays 0.
  int cap = 0;
  if (json::Unmarshal(params, in)) {
    for (const auto& e : in.encodings)
      if (e.maxBitrate > 0 && (cap == 0 || e.maxBitrate < cap)) cap = e.maxBitrate;
  }
  KX_CHECK(p->setParameters(tr, cap));
  return p->result();
}

Result<std::string> Service::CreateOffer(std::string id, std::string options) {
  auto p = KX_TRY(find(id));
  struct offerOptions {
    bool iceRestart = false;
    static constexpr auto json_fields() { return json::fields(json::field("iceRestart", &offerOptions::iceRestart)); }
  } o;
  // Options that can't be read count as none. The reset clears whatever a parse that failed midway
  // had already set.
  if (!json::Unmarshal(options, o)) o = {};
  auto d = KX_TRY(p->createOffer(o.iceRestart));
  return p->result({{"desc", descText(d)}});
}

Result<std::string> Service::CreateAnswer(std::string id, std::string) {
  auto p = KX_TRY(find(id));
  auto d = KX_TRY(p->createAnswer());
  return p->result({{"desc", descText(d)}});
}

Result<std::string> Service::SetLocalDescription(std::string id, std::string desc) {
  auto p = KX_TRY(find(id));
  auto d = KX_TRY(parseOptional<descJSON>(desc));
  KX_CHECK(p->setLocal(d));
  return p->result();
}

Result<std::string> Service::SetRemoteDescription(std::string id, std::string desc) {
  auto p = KX_TRY(find(id));
  auto d = KX_TRY(parseArg<descJSON>(desc));
  KX_CHECK(p->setRemote(d.type, d.sdp));
  return p->result();
}

Result<std::string> Service::AddICECandidate(std::string id, std::string candidate) {
  auto p = KX_TRY(find(id));
  auto c = KX_TRY(parseArg<candidateJSON>(candidate));
  // A candidate with empty text, which in WebRTC marks the end of candidates, is accepted but not
  // handed to the peer.
  if (!c.candidate.empty()) KX_CHECK(p->addICECandidate(c));
  return p->result();
}

Result<std::string> Service::RestartICE(std::string id) {
  auto p = KX_TRY(find(id));
  p->restartICE();
  return p->result();
}

Result<std::string> Service::CreateDataChannel(std::string id, std::string dc, std::string label, std::string init) {
  auto p = KX_TRY(find(id));
  dcInitJSON in;
  if (!init.empty()) in = KX_TRY(parseArg<dcInitJSON>(init));
  KX_CHECK(p->createDataChannel(dc, label, in));
  return p->result();
}

// Text is sent as it came. Binary data arrives as base64, and a decoding failure returns before
// anything is sent.
Status Service::DataChannelSend(std::string id, std::string dc, std::string data, bool binary) {
  auto p = KX_TRY(find(id));
  auto ch = KX_TRY(p->dc(dc));
  if (!binary) return ch->Send(data, false);
  auto bytes = base64::Decode(data, base64::Encoding::Std);
  if (!bytes) return Fail(Error("TypeError: illegal base64 data"));
  return ch->Send(*bytes, true);
}

// Closing what is already gone succeeds: a missing peer and a missing channel both return Ok.
Status Service::DataChannelClose(std::string id, std::string dc) {
  auto p = find(id);
  if (!p) return Ok();
  auto ch = (*p)->dc(dc);
  if (!ch) return Ok();
  (*ch)->Close();
  return Ok();
}

Result<std::string> Service::GetStats(std::string id) {
  auto p = KX_TRY(find(id));
  return p->stats();
}

// The map and the hub are taken out under the lock, so a second call finds neither left to close.
// The order matters: audio and the hub close only after the peers have finished closing.
void Service::closeAll() {
  std::map<std::string, std::shared_ptr<peer>> peers;
  std::shared_ptr<mediaHub> h;
  {
    std::lock_guard lk(mu_);
    peers.swap(peers_);
    h = std::move(media_);
  }
  std::vector<std::future<void>> closing;
  // Peers close in parallel: three that need one second each take about one second together, not
  // three.
  for (auto& [id, p] : peers) closing.push_back(std::async(std::launch::async, [p] { p->close(); }));
  for (auto& f : closing) f.wait();
  audio_.closeAll();
  if (h) h->close();
}

std::unique_ptr<Service> New() { return std::make_unique<Service>(); }

void StopForExit(Service* s, Duration limit) {
  if (!s) return;
  RunOrExit(limit, [s] { s->closeAll(); }, "rtcbridge: закрытие соединений дольше %s — выходим");
}

}  // namespace kx::rtcbridge
