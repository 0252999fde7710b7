/*
 * Carries the session's shared frames to one receiver over a viewerLink and gathers the figures
 * that show whether they arrive. pushVideo and offerAudio fill two bounded queues, and videoLoop
 * and audioLoop drain them into the link on their own threads. Link events come back through
 * callbacks that update atomics and ask the session for key frames. The needKey flag joins both
 * directions: while it is set, videoLoop discards video until a key frame comes. The queues are
 * guarded by qmu_, the stall signal by sigMu_, and the negotiation state and counters by mu_.
 */
#include "backend/stream/viewer.h"

#include <algorithm>
#include <sstream>

#include "backend/stream/session.h"
#include "core/strings.h"

namespace kx::stream {

std::int64_t toNS(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

Result<answerProfilesResult> answerProfiles(const std::string& sdp) {
  // A media line is "m=<media> <port> <proto> <fmt> ..."; the formats of
  // the video sections are all that matter here.
  answerProfilesResult r;
  bool sawMedia = false;
  std::istringstream in(sdp);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!strings::HasPrefix(line, "m=")) continue;
    sawMedia = true;
    // For "m=video 9 UDP/TLS/RTP/SAVPF 102 104" the fields are video, 9, the protocol, 102 and
    // 104, so the formats begin at index 3.
    std::vector<std::string> f = strings::Fields(line.substr(2));
    if (f.empty() || f[0] != "video") continue;
    for (size_t i = 3; i < f.size(); ++i) {
      if (f[i] == "102") r.high = true;
      if (f[i] == "104") r.baseline = true;
    }
  }
  // Text that begins with "v=" but has no media line is still a description; it falls through to
  // the H.264 error below.
  if (!sawMedia && !strings::HasPrefix(strings::TrimSpace(sdp), "v=")) return Fail("sdp: no session description");
  if (!r.high && !r.baseline) return Fail("зритель не принимает H.264");
  return r;
}

// The first nominated, succeeded pair decides the answer, and an empty string means the path is
// unknown. The non-empty results are the same keys the watchdog stores in pathMemory, so both
// sides must change together.
std::string pathOf(const statsReport& r) {
  for (const candidatePairStats& p : r.pairs) {
    if (!p.nominated || p.state != "succeeded") continue;
    auto local = r.candidates.find(p.localCandidateId);
    if (local == r.candidates.end() || local->second.candidateType.empty()) return "";
    if (local->second.candidateType == "relay") {
      const std::string& proto = local->second.relayProtocol;
      return (proto == "tcp" || proto == "tls") ? "relay_tcp" : "relay_udp";
    }
    // The relay protocol is known for a local relay candidate only, so a relay on the far side is
    // classed as UDP.
    auto remote = r.candidates.find(p.remoteCandidateId);
    if (remote != r.candidates.end() && remote->second.candidateType == "relay") return "relay_udp";
    return "direct";
  }
  return "";
}

viewer::viewer(std::weak_ptr<Session> s, std::string id_, bool preview_, const Clock& clock)
    : id(std::move(id_)), preview(preview_), s_(std::move(s)), clock_(clock) {}

viewer::~viewer() {
  close();
}

std::int64_t viewer::nowNS() const { return toNS(clock_.Now()); }

Result<std::shared_ptr<viewer>> viewer::create(const std::shared_ptr<Session>& s, const std::string& id,
                                               const ICEConfig& ice, bool preview) {
  plan p = s->currentPlan();
  linkConfig cfg;
  cfg.id = id;
  cfg.preview = preview;
  cfg.initialKbps = initialKbps(p);
  cfg.minKbps = p.minKbps;
  // A peer-to-peer plan gets a ceiling of at least 10000 kbit/s: a maxKbps of 6000 becomes 10000,
  // while 15000 stays.
  cfg.maxKbps = (p.p2p && p.maxKbps < 10000) ? 10000 : p.maxKbps;
  if (!preview) {
    cfg.ice.Servers = ice.cleanServers();
    cfg.ice.Policy = ice.Policy;
  }
  std::shared_ptr<viewer> v(new viewer(s, id, preview, s->clock()));
  v->createdAt_ = v->nowNS();
  // The viewer owns the link and the link holds these callbacks. A shared pointer in them would
  // form a cycle and the viewer would never be destroyed, so each callback locks a weak one and
  // does nothing once the viewer is gone.
  std::weak_ptr<viewer> w = v;
  linkEvents ev;
  ev.onState = [w](const std::string& st) {
    if (auto v = w.lock()) v->onLinkState(st);
  };
  ev.onCandidate = [w](const iceCandidate& c) {
    auto v = w.lock();
    if (!v) return;
    // The handler is copied under mu_ and called after the lock is released, so it may call viewer
    // methods that take mu_ themselves.
    std::function<void(const iceCandidate&)> fn;
    {
      std::lock_guard lk(v->mu_);
      fn = v->candidateFn_;
    }
    if (fn) fn(c);
  };
  ev.onRTCP = [w](const rtcpFeedback& fb) {
    if (auto v = w.lock()) v->onRTCP(fb);
  };
  ev.onKeyRequest = [w] {
    auto v = w.lock();
    if (!v) return;
    v->needKey.store(true);
    if (auto s = v->s_.lock()) s->requestKeyframe(v->id);
  };
  if (!s->links()) return Fail("broadcast media stack is not available");
  v->link_ = KX_TRY(s->links()(cfg, std::move(ev)));
  return v;
}

Status viewer::addTracks() {
  KX_CHECK(link_->addTracks());
  videoSSRC.store(link_->videoSSRC());
  return Ok();
}

void viewer::onCandidate(std::function<void(const iceCandidate&)> fn) {
  std::lock_guard lk(mu_);
  candidateFn_ = std::move(fn);
}

// The candidate handler goes in before createOffer, because setting the local description starts
// gathering and a candidate found without a handler is dropped. Any failure closes the link, and
// the loops start only once an offer exists.
Result<std::string> viewer::offer() {
  // A page viewer's candidates go to the page, which relays them.
  onCandidate([w = weak_from_this()](const iceCandidate& c) {
    auto v = w.lock();
    if (!v) return;
    if (auto sess = v->s_.lock())
      sess->emit("stream:ice", json::Value{{"viewer_id", v->id}, {"candidate", json::Value::parse(json::Marshal(c))}});
  });
  if (auto st = addTracks(); !st) {
    link_->close();
    return Fail(st.error());
  }
  auto sdp = link_->createOffer();
  if (!sdp) {
    link_->close();
    return Fail(sdp.error());
  }
  // The stack numbers its streams when it describes them.
  if (std::uint32_t ssrc = link_->videoSSRC()) videoSSRC.store(ssrc);
  start();
  return sdp;
}

void viewer::start() {
  // The exchange lets one caller through; assigning to a std::thread that is still running would
  // terminate the process.
  if (started_.exchange(true)) return;
  videoTh_ = std::thread([this] { videoLoop(); });
  audioTh_ = std::thread([this] { audioLoop(); });
}

Status viewer::setAnswer(const std::string& sdp) {
  // The profiles are checked first, so an answer without H.264 never reaches the link.
  auto prof = KX_TRY(answerProfiles(sdp));
  KX_CHECK(link_->setRemote("answer", sdp));
  std::vector<iceCandidate> pending;
  {
    // Setting remoteSet_ and taking the queue under one lock leaves no gap: a concurrent addICE
    // either queues its candidate before the swap, or sees the flag and goes straight to the link.
    std::lock_guard lk(mu_);
    highOK_ = prof.high;
    baselineOK_ = prof.baseline;
    remoteSet_ = true;
    pending.swap(pendingICE_);
  }
  // A candidate the link refuses is ignored, since the others may still connect.
  for (const iceCandidate& c : pending) (void)link_->addCandidate(c);
  return Ok();
}

void viewer::markRemote(bool high, bool baseline) {
  std::lock_guard lk(mu_);
  highOK_ = high;
  baselineOK_ = baseline;
  remoteSet_ = true;
}

Status viewer::addICE(const std::string& candidateJSON) {
  iceCandidate c;
  KX_CHECK(json::Unmarshal(candidateJSON, c));
  // A blank candidate marks the end of the peer's candidates and carries nothing to add.
  if (strings::TrimSpace(c.candidate).empty()) return Ok();
  // Set when UDP relaying has stalled for this id: pathOf counts a remote relay as "relay_udp", so
  // the peer's relay candidates would lead back to the same bad path.
  if (dropRemoteRelay.load() && strings::Contains(c.candidate, " typ relay")) return Ok();
  {
    std::lock_guard lk(mu_);
    if (!remoteSet_) {
      // Candidates beyond kMaxPendingICE are dropped, and the caller still gets Ok.
      if (pendingICE_.size() < kMaxPendingICE) pendingICE_.push_back(std::move(c));
      return Ok();
    }
  }
  return link_->addCandidate(c);
}

void viewer::setICE(const ICEConfig& ice) {
  if (preview) return;
  ICEConfig clean{ice.cleanServers(), ice.Policy};
  link_->setConfig(clean);
}

// Never waits for a slow link. When the queue is full, the whole backlog is thrown away, because
// later frames refer to earlier ones and a partial queue could not be decoded. Sending resumes at
// the next key frame, which is requested here.
void viewer::pushVideo(const vframePtr& f) {
  if (!connected.load()) return;
  {
    std::lock_guard lk(qmu_);
    if (frames_.size() < kVideoQueue) {
      frames_.push_back(f);
      qcv_.notify_all();
      return;
    }
    frames_.clear();
  }
  {
    std::lock_guard lk(mu_);
    dropped_ += kVideoQueue;
  }
  needKey.store(true);
  if (auto s = s_.lock()) s->requestKeyframe(id);
}

// Unlike video, a full queue refuses the new packet and keeps the old ones, as Opus packets do not
// need a key frame to recover.
bool viewer::offerAudio(const aframePtr& f) {
  if (done_.load()) return false;
  std::lock_guard lk(qmu_);
  if (audio_.size() >= kAudioQueue) return false;
  audio_.push_back(f);
  qcv_.notify_all();
  return true;
}

void viewer::videoLoop() {
  for (;;) {
    vframePtr f;
    {
      std::unique_lock lk(qmu_);
      qcv_.wait(lk, [&] { return done_.load() || !frames_.empty(); });
      if (done_.load()) return;
      f = std::move(frames_.front());
      frames_.pop_front();
    }
    if (needKey.load()) {
      if (!f->key) {
        // The request is repeated only when lastKey is more than 1.5 s old, so a run of delta
        // frames does not ask again while a key frame is recent.
        if (nowNS() - lastKey.load() > 1'500'000'000) {
          if (auto s = s_.lock()) s->requestKeyframe(id);
        }
        std::lock_guard lk(mu_);
        ++dropped_;
        continue;
      }
      // Cleared before the write, so that a key request arriving during writeVideo sets the flag
      // again and is not lost.
      needKey.store(false);
    }
    std::size_t n = link_->writeVideo(*f, avgFrame_);
    // The first size is taken whole, later ones weigh 5 per cent: an average of 10000 and a frame
    // of 50000 give 12000.
    avgFrame_ = haveAvg_ ? 0.95 * avgFrame_ + 0.05 * double(n) : double(n);
    haveAvg_ = true;
    // sentAt moves only when bytes really went out; checkDelivery relies on this to leave idle
    // viewers alone.
    if (n > 0) {
      sentAt.store(nowNS());
      std::lock_guard lk(mu_);
      ++sentFrames_;
      bytesSent_ += static_cast<std::int64_t>(n);
    }
  }
}

void viewer::audioLoop() {
  for (;;) {
    aframePtr f;
    {
      std::unique_lock lk(qmu_);
      qcv_.wait(lk, [&] { return done_.load() || !audio_.empty(); });
      if (done_.load()) return;
      f = std::move(audio_.front());
      audio_.pop_front();
    }
    std::size_t n = link_->writeAudio(*f);
    std::lock_guard lk(mu_);
    bytesSent_ += static_cast<std::int64_t>(n);
  }
}

void viewer::onRTCP(const rtcpFeedback& fb) {
  for (const auto& blocks : fb.reports) onReports(blocks);
  if (fb.keyRequests == 0) return;
  {
    std::lock_guard lk(mu_);
    plis_ += fb.keyRequests;
  }
  needKey.store(true);
  if (auto s = s_.lock()) s->requestKeyframe(id);
}

void viewer::onReports(const std::vector<receptionReport>& blocks) {
  std::uint32_t ssrc = videoSSRC.load();
  if (ssrc == 0) return;
  for (const receptionReport& b : blocks) {
    if (b.ssrc != ssrc) continue;
    // Only a changed sequence number counts as delivery. Reports of 5000, 5000 and 5040 move ackAt
    // on the first and third, so a receiver that keeps reporting but gets no video still looks
    // silent.
    if (ackSeq.exchange(b.extHighestSeq) != b.extHighestSeq) ackAt.store(nowNS());
  }
}

std::int64_t viewer::ackAgeNS(std::int64_t now) const {
  std::int64_t a = ackAt.load();
  if (a == 0) return -1;
  // A report taken after the caller read its clock is a fresh one, not
  // none at all.
  return std::max<std::int64_t>(now - a, 0);
}

void viewer::onLinkState(const std::string& st) {
  auto s = s_.lock();
  if (st == "connected") {
    connectedAt.store(nowNS());
    connected.store(true);
    // Nothing was queued before the connection, so the receiver must begin with a key frame.
    needKey.store(true);
    if (s) s->requestKeyframe(id);
    std::string tr = link_->selectedTransport();
    std::lock_guard lk(mu_);
    transport_ = tr;
  } else if (st == "disconnected" || st == "failed" || st == "closed") {
    connected.store(false);
  } else {
    return;
  }
  std::string tr;
  {
    std::lock_guard lk(mu_);
    // A stalled viewer keeps its stall for the page; the stack's later
    // states still go out.
    state_ = st;
    tr = transport_;
  }
  if (s) {
    s->emit("stream:viewer",
            json::Value{{"viewer_id", id}, {"state", st}, {"transport", tr}, {"preview", preview}});
    if (st == "failed") s->viewerFailed(shared_from_this());
  }
}

void viewer::setState(const std::string& st) {
  std::lock_guard lk(mu_);
  state_ = st;
}
std::string viewer::state() const {
  std::lock_guard lk(mu_);
  return state_;
}
std::string viewer::transport() const {
  std::lock_guard lk(mu_);
  return transport_;
}
bool viewer::highOK() const {
  std::lock_guard lk(mu_);
  return highOK_;
}
bool viewer::baselineOK() const {
  std::lock_guard lk(mu_);
  return baselineOK_;
}
void viewer::netFigures(double& lossPct, double& rttMs, std::string& path) const {
  std::lock_guard lk(mu_);
  lossPct = lossPct_;
  rttMs = rttMs_;
  path = path_;
}

// The link and the session are asked before mu_ is taken, so the session's lock is never acquired
// inside the viewer's. The bitrate is measured between two calls, so the interval is set by the
// caller.
ViewerStats viewer::collect() {
  statsReport rep = link_->stats();
  std::string path = pathOf(rep);
  auto s = s_.lock();
  std::int64_t now = nowNS();
  int stalls = s ? s->stallCount(id) : 0;
  double rttSum = 0;
  int rttN = 0;
  std::optional<double> loss;
  for (const remoteInboundStats& r : rep.remoteInbound) {
    if (r.kind != "video") continue;
    if (r.roundTripTime && *r.roundTripTime > 0) {
      rttSum += *r.roundTripTime * 1000;
      ++rttN;
    }
    if (r.fractionLost) loss = *r.fractionLost * 100;
  }
  auto bwe = bweBps();
  ViewerStats out;
  std::lock_guard lk(mu_);
  // Without a round trip in this report the previous value stays, whereas loss falls back to 0.
  if (rttN > 0) rttMs_ = rttSum / rttN;
  lossPct_ = loss.value_or(0);
  path_ = path;
  if (haveLastStats_ && now > lastStatsAt_) {
    double secs = double(now - lastStatsAt_) / 1e9;
    // Video and audio bytes together: 1250000 bytes in 2 s give 5000 kbit/s.
    sentKbps_ = static_cast<int>(8.0 * double(bytesSent_ - lastBytes_) / secs / 1000);
  }
  haveLastStats_ = true;
  lastBytes_ = bytesSent_;
  lastStatsAt_ = now;
  out.ID = id;
  out.Preview = preview;
  out.State = state_;
  out.Transport = transport_;
  out.Codec = (baselineOK_ && !highOK_) ? "H.264 Baseline" : "H.264 High";
  out.BweKbps = bwe ? static_cast<int>(*bwe / 1000) : 0;
  out.SentKbps = sentKbps_;
  out.RttMs = rttMs_;
  out.LossPct = lossPct_;
  out.Frames = sentFrames_;
  out.Dropped = dropped_;
  out.PLIs = plis_;
  out.Path = path_;
  std::int64_t age = ackAgeNS(now);
  out.AckAgeMs = age < 0 ? -1 : age / 1'000'000;
  out.Stalls = stalls;
  out.CapKbps = capKbps.load();
  return out;
}

void viewer::signalStall() {
  std::lock_guard lk(sigMu_);
  stallFired_ = true;
  sigCv_.notify_all();
}

bool viewer::waitStall(const Context& ctx) {
  // The callback takes sigMu_ so that its wake-up cannot fall between the predicate check and the
  // sleep. As lk is declared after reg, the mutex is released before the registration is
  // destroyed.
  auto reg = ctx.OnDone([this] {
    std::lock_guard lk(sigMu_);
    sigCv_.notify_all();
  });
  std::unique_lock lk(sigMu_);
  sigCv_.wait(lk, [&] { return stallFired_ || done_.load() || ctx.Done(); });
  return stallFired_;
}

void viewer::close() {
  std::call_once(closeOnce_, [this] {
    {
      // Changing done_ under qmu_ ensures that a loop about to wait sees it or gets the
      // notification. Frames still queued are discarded.
      std::lock_guard lk(qmu_);
      done_.store(true);
      frames_.clear();
      audio_.clear();
      qcv_.notify_all();
    }
    {
      std::lock_guard lk(sigMu_);
      sigCv_.notify_all();
    }
    connected.store(false);
    if (link_) link_->close();
    for (std::thread* t : {&videoTh_, &audioTh_}) {
      if (!t->joinable()) continue;
      if (t->get_id() == std::this_thread::get_id()) t->detach();
      else t->join();
    }
  });
}

}  // namespace kx::stream
