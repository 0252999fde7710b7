#include "backend/rtcbridge/peer.h"

#include <api/jsep.h>
#include <api/stats/rtc_stats_collector_callback.h>
#include <api/video_codecs/builtin_video_decoder_factory.h>
#include <api/video_codecs/builtin_video_encoder_factory.h>
#include <media/engine/webrtc_media_engine.h>
#include <modules/audio_device/include/audio_device.h>
#include <modules/audio_processing/include/audio_processing.h>
#include <pc/rtp_transceiver.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "backend/rtcbridge/audiorecv_stack.h"
#include "backend/rtcbridge/sdp.h"
#include "backend/rtcbridge/service.h"
#include "backend/rtcbridge/stack_audio.h"
#include "backend/rtcbridge/stack_tasks.h"
#include "backend/rtcbridge/videorecv_stack.h"
#include "core/base64.h"
#include "core/goformat.h"
#include "core/strings.h"
#include "platform/webrtc/native.h"

namespace kx::rtcbridge {

namespace rtc_ = ::webrtc;
using Direction = rtc_::RtpTransceiverDirection;

std::string trackJSON::streamID() const {
  for (const auto& s : streams)
    if (!s.empty()) return s;
  return "-";
}

namespace {

Error closedError() { return Error("InvalidStateError: соединение закрыто"); }

std::optional<Direction> parseDirection(std::string_view d) {
  if (d == "sendrecv") return Direction::kSendRecv;
  if (d == "sendonly") return Direction::kSendOnly;
  if (d == "recvonly") return Direction::kRecvOnly;
  if (d == "inactive") return Direction::kInactive;
  return std::nullopt;
}

std::string directionWord(Direction d) {
  switch (d) {
    case Direction::kSendRecv: return "sendrecv";
    case Direction::kSendOnly: return "sendonly";
    case Direction::kRecvOnly: return "recvonly";
    default: return "inactive";
  }
}

template <class T>
std::string word(T state) {
  auto s = rtc_::PeerConnectionInterface::AsString(state);
  return std::string(s.data(), s.size());
}

Error directionError() {
  return Error("OperationError: направление трансивера не выставить (стек WebRTC " +
               std::string("tg_owt") + " не даёт этого сделать)");
}

// Runs the stack's callbacks that need the peer's lock off the stack's
// signalling thread, in order: that thread also serves our blocking calls,
// which are made under the lock.
class serial {
 public:
  serial() : th_([this] { loop(); }) {}
  ~serial() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (th_.get_id() == std::this_thread::get_id()) th_.detach();
    else th_.join();
  }
  void post(std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      if (stop_) return;
      q_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    while (true) {
      cv_.wait(lk, [&] { return stop_ || !q_.empty(); });
      if (q_.empty()) return;
      auto fn = std::move(q_.front());
      q_.pop_front();
      lk.unlock();
      fn();
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool stop_ = false;
  std::thread th_;
};

class CreateObserver : public rtc_::CreateSessionDescriptionObserver {
 public:
  std::promise<Result<descJSON>> done;
  void OnSuccess(rtc_::SessionDescriptionInterface* desc) override {
    descJSON d;
    d.type = rtc_::SdpTypeToString(desc->GetType());
    desc->ToString(&d.sdp);
    delete desc;
    done.set_value(std::move(d));
  }
  void OnFailure(rtc_::RTCError error) override { done.set_value(Fail(webrtc::ErrorFromRTC(error))); }
};

class SetObserver : public rtc_::SetLocalDescriptionObserverInterface,
                    public rtc_::SetRemoteDescriptionObserverInterface {
 public:
  std::promise<rtc_::RTCError> done;
  void OnSetLocalDescriptionComplete(rtc_::RTCError error) override { done.set_value(std::move(error)); }
  void OnSetRemoteDescriptionComplete(rtc_::RTCError error) override { done.set_value(std::move(error)); }
};

class StatsObserver : public rtc_::RTCStatsCollectorCallback {
 public:
  std::promise<std::string> done;
  void OnStatsDelivered(const rtc::scoped_refptr<const rtc_::RTCStatsReport>& report) override {
    done.set_value(report->ToJson());
  }
};

Status statusOf(const rtc_::RTCError& err) {
  if (err.ok()) return Ok();
  return Fail(webrtc::ErrorFromRTC(err));
}

std::optional<descJSON> fromNative(const rtc_::SessionDescriptionInterface* d) {
  if (!d) return std::nullopt;
  descJSON out;
  out.type = rtc_::SdpTypeToString(d->GetType());
  d->ToString(&out.sdp);
  return out;
}

// Video decoding offers exactly the table's formats, in the page's order.
// Its decoders decode nothing: received frames go to the page encoded.
class tableDecoderFactory final : public rtc_::VideoDecoderFactory {
 public:
  explicit tableDecoderFactory(std::vector<codecEntry> table) : table_(std::move(table)) {}
  std::vector<rtc_::SdpVideoFormat> GetSupportedFormats() const override {
    std::vector<rtc_::SdpVideoFormat> out;
    for (const auto& e : table_) {
      if (!e.mime.starts_with("video/")) continue;
      rtc_::SdpVideoFormat::Parameters params;
      for (const auto& p : strings::Split(e.fmtp, ";")) {
        if (p.empty()) continue;
        auto kv = strings::Cut(p, "=");
        params[std::string(kv.before)] = std::string(kv.after);
      }
      out.emplace_back(e.mime.substr(6), params);
    }
    return out;
  }
  std::unique_ptr<rtc_::VideoDecoder> CreateVideoDecoder(const rtc_::SdpVideoFormat&) override {
    return webrtc::NewNullVideoDecoder();
  }

 private:
  std::vector<codecEntry> table_;
};

struct trEntry {
  std::string id;
  rtc::scoped_refptr<rtc_::RtpTransceiverInterface> t;
  std::string kind;
  bool stopped = false;
  std::shared_ptr<senderTrack> send;
  std::string jsTrack;
  int maxBPS = 0;
  bool remote = false;
  // What the stack's sender holds for send.
  rtc::scoped_refptr<pageAudioSource> stackSource;
  rtc::scoped_refptr<rtc_::AudioTrackInterface> stackTrack;
  // Received video: its receiver, fed by the remote track.
  std::shared_ptr<videoTrackFeed> video;
  // Received audio: its receiver, fed by the RTP receiver's frames.
  std::shared_ptr<audioTrackFeed> audio;
};

struct dcEntry {
  std::string id;
  std::shared_ptr<webrtc::DataChannel> dc;
};


// An inbound audio stream's packet and byte counts from its receiver.
void applyAudioCounts(json::Value& obj, const std::map<std::uint32_t, audioTrackFeed::counts>& bySSRC) {
  if (!obj.is_object() || obj.value("type", "") != "inbound-rtp" || obj.value("kind", "") != "audio") return;
  const auto ssrc = obj.find("ssrc");
  if (ssrc == obj.end() || !ssrc->is_number_unsigned()) return;
  const auto it = bySSRC.find(ssrc->get<std::uint32_t>());
  if (it == bySSRC.end()) return;
  obj["packetsReceived"] = std::max(obj.value("packetsReceived", std::uint64_t{0}), it->second.packets);
  obj["bytesReceived"] = std::max(obj.value("bytesReceived", std::uint64_t{0}), it->second.bytes);
}

}  // namespace

struct peer::impl : public rtc_::PeerConnectionObserver {
  Service* s = nullptr;
  std::string id;
  peerConfig cfg;
  std::vector<codecEntry> table;
  std::shared_ptr<webrtc::Factory> factory;
  rtc::scoped_refptr<rtc_::PeerConnectionInterface> pc;

  mutable std::mutex mu;
  std::vector<std::shared_ptr<trEntry>> trs;
  std::map<rtc_::RtpTransceiverInterface*, std::shared_ptr<trEntry>> byT;
  std::map<std::string, std::shared_ptr<trEntry>> byID;
  std::map<std::string, std::shared_ptr<dcEntry>> dcs;
  int nextGo = 1;
  bool restart = false;
  bool hasDC = false;
  bool closed = false;
  // Last: it goes first, so no queued callback outlives the fields.
  std::unique_ptr<serial> q = std::make_unique<serial>();

  void emit(const std::string& type, json::Value extra = json::Value::object()) {
    extra["type"] = type;
    extra["pc"] = id;
    s->emit(std::move(extra));
  }

  // ---- stack callbacks (signalling thread)
  void OnSignalingChange(rtc_::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<rtc_::DataChannelInterface> channel) override {
    auto dc = webrtc::WrapDataChannel(channel);
    q->post([this, dc] { remoteDataChannel(dc); });
  }
  void OnIceCandidate(const rtc_::IceCandidateInterface* c) override {
    json::Value cand;
    std::string sdp;
    c->ToString(&sdp);
    cand["candidate"] = sdp;
    cand["sdpMid"] = c->sdp_mid();
    cand["sdpMLineIndex"] = c->sdp_mline_index();
    cand["usernameFragment"] = c->candidate().username();
    emit("icecandidate", {{"candidate", cand}});
  }
  void OnIceGatheringChange(rtc_::PeerConnectionInterface::IceGatheringState st) override {
    if (st == rtc_::PeerConnectionInterface::kIceGatheringComplete)
      emit("icecandidate", {{"candidate", nullptr}});
    emit("icegatheringstatechange", {{"state", word(st)}});
  }
  void OnStandardizedIceConnectionChange(rtc_::PeerConnectionInterface::IceConnectionState st) override {
    const std::string w = word(st);
    if (w == "connected" || w == "failed") s->logf(Sprintf("rtcbridge: %s ICE %s", id, w));
    emit("iceconnectionstatechange", {{"state", w}});
  }
  void OnConnectionChange(rtc_::PeerConnectionInterface::PeerConnectionState st) override {
    emit("connectionstatechange", {{"state", word(st)}});
  }
  void OnTrack(rtc::scoped_refptr<rtc_::RtpTransceiverInterface> t) override {
    q->post([this, t] { onTrack(t); });
  }

  // ---- bookkeeping
  void syncTransceiversLocked() {
    for (auto& t : pc->GetTransceivers()) {
      if (byT.contains(t.get())) continue;
      auto e = std::make_shared<trEntry>();
      e->id = "g" + std::to_string(nextGo++);
      e->t = t;
      e->kind = t->media_type() == cricket::MEDIA_TYPE_AUDIO ? "audio" : "video";
      trs.push_back(e);
      byT[t.get()] = e;
      byID[e->id] = e;
    }
  }

  Result<std::shared_ptr<trEntry>> entry(const std::string& tid) {
    auto it = byID.find(tid);
    if (it == byID.end()) return Fail(Errorf("InvalidAccessError: нет трансивера %q", tid));
    return it->second;
  }

  bool setDirection(rtc_::RtpTransceiverInterface* t, Direction d) { return t->SetDirectionWithError(d).ok(); }

  json::Value snapshotLocked() {
    syncTransceiversLocked();
    nlohmann::ordered_json st;
    st["signalingState"] = word(pc->signaling_state());
    st["iceConnectionState"] = word(pc->standardized_ice_connection_state());
    st["connectionState"] = word(pc->peer_connection_state());
    st["iceGatheringState"] = word(pc->ice_gathering_state());
    auto [local, remote, curLocal, curRemote] = webrtc::SignalingThread(*factory)->BlockingCall([&] {
      auto pick = [](const rtc_::SessionDescriptionInterface* pending, const rtc_::SessionDescriptionInterface* cur) {
        return fromNative(pending ? pending : cur);
      };
      return std::tuple(pick(pc->pending_local_description(), pc->current_local_description()),
                        pick(pc->pending_remote_description(), pc->current_remote_description()),
                        fromNative(pc->current_local_description()), fromNative(pc->current_remote_description()));
    });
    auto descValue = [](const std::optional<descJSON>& d) -> nlohmann::ordered_json {
      if (!d) return nullptr;
      return {{"type", d->type}, {"sdp", d->sdp}};
    };
    st["localDescription"] = descValue(local);
    st["remoteDescription"] = descValue(remote);
    nnInput nn{.restart = restart, .hasDC = hasDC};
    if (curLocal) nn.localType = curLocal->type, nn.localSDP = curLocal->sdp;
    if (curRemote) nn.remoteType = curRemote->type, nn.remoteSDP = curRemote->sdp;
    auto list = nlohmann::ordered_json::array();
    for (const auto& e : trs) {
      nlohmann::ordered_json t;
      auto mid = e->t->mid();
      auto cur = e->t->current_direction();
      const std::string dir = directionWord(e->t->direction());
      t["id"] = e->id;
      t["mid"] = mid ? nlohmann::ordered_json(*mid) : nlohmann::ordered_json(nullptr);
      t["kind"] = e->kind;
      t["direction"] = e->stopped ? "stopped" : dir;
      t["currentDirection"] = cur ? nlohmann::ordered_json(directionWord(*cur)) : nlohmann::ordered_json(nullptr);
      t["stopped"] = e->stopped;
      list.push_back(std::move(t));
      nn.transceivers.push_back({e->stopped, mid ? std::optional<std::string>(*mid) : std::nullopt, dir,
                                 e->send ? std::optional<std::string>(e->send->msid()) : std::nullopt});
    }
    st["transceivers"] = std::move(list);
    st["nn"] = negotiationNeeded(nn);
    return json::Value::parse(st.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }

  std::optional<descJSON> remoteDescription() {
    return webrtc::SignalingThread(*factory)->BlockingCall([&] {
      auto* d = pc->pending_remote_description();
      return fromNative(d ? d : pc->current_remote_description());
    });
  }

  // The first format the remote description offers for mid, lower case
  // ("opus", "vp8", "h264").
  std::string negotiatedCodec(const std::string& mid) {
    auto rd = remoteDescription();
    if (!rd) return "";
    auto doc = parseSDP(rd->sdp);
    if (!doc) return "";
    const sdpMedia* m = doc->byMid(mid);
    if (!m) return "";
    auto maps = m->attrValues("rtpmap");
    if (maps.empty()) return "";
    auto name = strings::Cut(maps.front(), " ").after;
    return strings::ToLower(strings::Cut(name, "/").before);
  }

  void applyRemoteOpusLocked() {
    auto rd = remoteDescription();
    if (!rd) return;
    auto doc = parseSDP(rd->sdp);
    if (!doc) return;
    for (const auto& e : trs) {
      auto mid = e->t->mid();
      if (!e->send || !mid) continue;
      if (const sdpMedia* m = doc->byMid(*mid)) e->send->setRemoteMax(opusMaxBitrate(*m));
    }
  }

  // The transceiver's own sender takes track (none to stop sending); the
  // direction the page set stays.
  Status senderTakes(trEntry& e, rtc::scoped_refptr<rtc_::AudioTrackInterface> track, const std::string& stream) {
    auto sender = e.t->sender();
    if (!sender) return Ok();
    const auto dir = e.t->direction();
    if (!sender->SetTrack(track.get())) return Fail(Error("OperationError: трек не передать отправителю"));
    if (track) sender->SetStreams({stream});
    if (e.t->direction() != dir) (void)setDirection(e.t.get(), dir);
    return Ok();
  }

  Status bindTrackLocked(trEntry& e, const std::optional<trackJSON>& track) {
    auto old = e.send;
    auto dropStack = [&] {
      Status st = Ok();
      if (old || e.stackTrack) st = senderTakes(e, nullptr, "");
      e.stackTrack = nullptr;
      e.stackSource = nullptr;
      return st;
    };
    if (!track || track->id.empty()) {
      e.jsTrack.clear();
      e.send.reset();
      auto st = dropStack();
      s->audio().release(old);
      return st;
    }
    e.jsTrack = track->id;
    if (track->kind == "audio" && e.kind == "audio") {
      if (old && old->ID() == track->id && old->StreamID() == track->streamID()) return Ok();
      auto t = s->audio().newSender(track->id, track->streamID() == "-" ? "" : track->streamID());
      if (e.maxBPS > 0) t->setMaxBitrate(e.maxBPS);
      auto src = rtc::make_ref_counted<pageAudioSource>(t->source());
      auto native = webrtc::NativeFactory(*factory)->CreateAudioTrack(track->id, src.get());
      if (auto st = senderTakes(e, native, t->StreamID()); !st) {
        s->audio().release(t);
        return st;
      }
      t->setSink([src](const audioFrame& f) { src->push(f); });
      e.stackSource = src;
      e.stackTrack = native;
      e.send = t;
      s->audio().release(old);
      applyRemoteOpusLocked();
      return Ok();
    }
    e.send.reset();
    (void)dropStack();
    s->audio().release(old);
    if (track->kind == "video")
      s->logf(Sprintf("rtcbridge: %s отправка видео не поддерживается — трек %s не уходит", id, track->id));
    return Ok();
  }

  void watchDC(const std::shared_ptr<dcEntry>& e) {
    const std::string dcid = e->id;
    e->dc->OnOpen([this, dcid] { emit("dc_open", {{"dc", dcid}}); });
    e->dc->OnClose([this, dcid] { emit("dc_close", {{"dc", dcid}}); });
    e->dc->OnMessage([this, dcid](std::string_view data, bool binary) {
      json::Value ev = {{"dc", dcid}, {"binary", binary}};
      ev["data"] = binary ? base64::Encode(data, base64::Encoding::Std) : std::string(data);
      emit("dc_message", std::move(ev));
    });
    if (e->dc->ReadyState() == "open") emit("dc_open", {{"dc", dcid}});
  }

  void remoteDataChannel(std::shared_ptr<webrtc::DataChannel> dc) {
    auto e = std::make_shared<dcEntry>();
    {
      std::lock_guard lk(mu);
      if (closed) return;
      e->id = "gd" + std::to_string(nextGo++);
      e->dc = dc;
      dcs[e->id] = e;
      hasDC = true;
    }
    auto* native = webrtc::NativeDataChannel(*dc);
    json::Value ev = {{"dc", e->id},
                      {"label", dc->Label()},
                      {"ordered", native->ordered()},
                      {"negotiated", native->negotiated()},
                      {"protocol", native->protocol()}};
    if (dc->ID() >= 0) ev["id"] = dc->ID();
    emit("datachannel", std::move(ev));
    watchDC(e);
  }

  // Keeps feed as the entry's receiver in slot; the one it replaces stops,
  // and so does feed itself when the peer closed meanwhile.
  template <class Feed>
  void keepFeed(trEntry& e, std::shared_ptr<Feed> trEntry::*slot, std::shared_ptr<Feed> feed) {
    {
      std::lock_guard lk(mu);
      if (!closed) feed = std::exchange(e.*slot, std::move(feed));
    }
    if (feed) feed->stop();
  }

  void onTrack(rtc::scoped_refptr<rtc_::RtpTransceiverInterface> t) {
    std::string tid, mid, kind, trackId, codec;
    std::vector<std::string> streams;
    std::shared_ptr<trEntry> entry;
    rtc::scoped_refptr<rtc_::MediaStreamTrackInterface> remote;
    {
      std::lock_guard lk(mu);
      if (closed) return;
      syncTransceiversLocked();
      auto it = byT.find(t.get());
      // A track the bridge does not know is left to the stack.
      if (it == byT.end()) return;
      entry = it->second;
      auto& e = *entry;
      e.remote = true;
      tid = e.id;
      mid = t->mid().value_or("");
      kind = e.kind;
      auto recv = t->receiver();
      remote = recv->track();
      trackId = remote ? remote->id() : "";
      for (const auto& sid : recv->stream_ids())
        if (!sid.empty() && sid != "-") streams.push_back(sid);
      codec = negotiatedCodec(mid);
    }
    // Received audio goes to the page through the hub: the receiver's
    // frames are taken before the stack decodes them.
    if (kind == "audio") {
      keepFeed(*entry, &trEntry::audio, audioTrackFeed::start(s->hub(), id + "/" + tid, t->receiver(), s->logFunc()));
    }
    // The video receiver starts outside the lock: tapping the track waits
    // for the stack's worker thread.
    if (kind == "video" && remote && remote->kind() == rtc_::MediaStreamTrackInterface::kVideoKind) {
      keepFeed(*entry, &trEntry::video,
               videoTrackFeed::start(s->hub(), id + "/" + tid, codecFromMime("video/" + codec),
                                     rtc::scoped_refptr<rtc_::VideoTrackInterface>(
                                         static_cast<rtc_::VideoTrackInterface*>(remote.get()))));
    }
    s->logf(Sprintf("rtcbridge: %s входящий %s %s (mid %s, поток %s)", id, kind, codec, mid, strings::Join(streams, ",")));
    emit("track", {{"tr", tid},
                   {"mid", mid},
                   {"kind", kind},
                   {"trackId", trackId},
                   {"streams", streams},
                   {"sink", id + "/" + tid},
                   {"codec", codec}});
  }
};

peer::peer(std::unique_ptr<impl> p) : p_(std::move(p)) {}
peer::~peer() { close(); }

const std::string& peer::id() const { return p_->id; }

Result<std::shared_ptr<peer>> peer::create(Service* s, std::string id, peerConfig cfg) {
  auto p = std::make_unique<impl>();
  p->s = s;
  p->id = std::move(id);
  p->cfg = std::move(cfg);
  p->table = codecTable(p->cfg.videoCodecs());
  webrtc::FactoryOptions fo;
  fo.AllowLoopback = p->cfg.Loopback;
  auto table = p->table;
  p->factory = KX_TRY(webrtc::NewFactoryWithDependencies(fo, [table](rtc_::PeerConnectionFactoryDependencies& deps) {
    // The event log keeps the stack's own factory, which ours holds on to.
    deps.task_queue_factory = sharedTaskQueues(std::move(deps.task_queue_factory));
    deps.network_thread = sharedStackThreads().network;
    deps.worker_thread = sharedStackThreads().worker;
    cricket::MediaEngineDependencies md;
    md.task_queue_factory = deps.task_queue_factory.get();
    // The device module belongs to the worker thread from its creation on.
    auto* tqf = deps.task_queue_factory.get();
    md.adm = deps.worker_thread->BlockingCall(
        [tqf] { return rtc_::AudioDeviceModule::Create(rtc_::AudioDeviceModule::kDummyAudio, tqf); });
    md.audio_encoder_factory = passThroughEncoderFactory();
    md.audio_decoder_factory = silentDecoderFactory();
    md.video_encoder_factory = rtc_::CreateBuiltinVideoEncoderFactory();
    md.video_decoder_factory = std::make_unique<tableDecoderFactory>(table);
    deps.media_engine = cricket::CreateMediaEngine(std::move(md));
  }));
  rtc_::PeerConnectionInterface::RTCConfiguration rc;
  rc.sdp_semantics = rtc_::SdpSemantics::kUnifiedPlan;
  rc.bundle_policy = rtc_::PeerConnectionInterface::kBundlePolicyMaxBundle;
  rc.rtcp_mux_policy = rtc_::PeerConnectionInterface::kRtcpMuxPolicyRequire;
  for (const auto& is : p->cfg.iceServers()) {
    rtc_::PeerConnectionInterface::IceServer server;
    server.urls = is.urls;
    server.username = is.username;
    server.password = is.credential;
    rc.servers.push_back(std::move(server));
  }
  if (p->cfg.relayOnly()) rc.type = rtc_::PeerConnectionInterface::kRelay;
  if (p->cfg.Loopback) {
    // Loopback calls: UDP over IPv4 only.
    rc.disable_ipv6 = true;
    rc.tcp_candidate_policy = rtc_::PeerConnectionInterface::kTcpCandidatePolicyDisabled;
  }
  rtc_::PeerConnectionDependencies deps(p.get());
  auto r = webrtc::NativeFactory(*p->factory)->CreatePeerConnectionOrError(rc, std::move(deps));
  if (!r.ok()) return Fail(webrtc::ErrorFromRTC(r.error()));
  p->pc = r.MoveValue();
  return std::shared_ptr<peer>(new peer(std::move(p)));
}

Result<std::string> peer::result(const std::vector<std::pair<std::string, std::string>>& extra) {
  json::Value snap;
  {
    std::lock_guard lk(p_->mu);
    snap = p_->snapshotLocked();
  }
  std::map<std::string, std::string> members(extra.begin(), extra.end());
  // The snapshot keeps its own member order; the outer object is sorted.
  nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(json::Marshal(snap));
  members["state"] = ordered.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out = "{";
  for (const auto& [k, v] : members) {
    if (out.size() > 1) out += ",";
    out += json::Marshal(k) + ":" + v;
  }
  return out + "}";
}

Result<descJSON> peer::createOffer(bool iceRestart) {
  bool restart;
  {
    std::lock_guard lk(p_->mu);
    if (p_->closed) return Fail(closedError());
    restart = p_->restart;
  }
  rtc_::PeerConnectionInterface::RTCOfferAnswerOptions o;
  o.ice_restart = iceRestart || restart;
  auto obs = rtc::make_ref_counted<CreateObserver>();
  auto fut = obs->done.get_future();
  p_->pc->CreateOffer(obs.get(), o);
  auto d = KX_TRY(fut.get());
  // The stack numbers payload types itself; offers carry the table's.
  d.sdp = rewritePayloadTypes(d.sdp, p_->table);
  return d;
}

Result<descJSON> peer::createAnswer() {
  if (isClosed()) return Fail(closedError());
  auto obs = rtc::make_ref_counted<CreateObserver>();
  auto fut = obs->done.get_future();
  p_->pc->CreateAnswer(obs.get(), {});
  return fut.get();
}

namespace {

Status applyLocal(rtc_::PeerConnectionInterface* pc, const std::string& type, const std::string& sdp) {
  auto t = rtc_::SdpTypeFromString(type);
  if (!t) return Fail(Errorf("TypeError: неверный тип описания %q", type));
  rtc_::SdpParseError perr;
  auto d = rtc_::CreateSessionDescription(*t, sdp, &perr);
  if (!d) return Fail(Error("OperationError: " + perr.description));
  auto obs = rtc::make_ref_counted<SetObserver>();
  auto fut = obs->done.get_future();
  pc->SetLocalDescription(std::move(d), rtc::scoped_refptr<rtc_::SetLocalDescriptionObserverInterface>(obs));
  return statusOf(fut.get());
}

Status applyRemote(rtc_::PeerConnectionInterface* pc, const std::string& type, const std::string& sdp) {
  auto t = rtc_::SdpTypeFromString(type);
  rtc_::SdpParseError perr;
  auto d = rtc_::CreateSessionDescription(*t, sdp, &perr);
  if (!d) return Fail(Error("OperationError: " + perr.description));
  auto obs = rtc::make_ref_counted<SetObserver>();
  auto fut = obs->done.get_future();
  pc->SetRemoteDescription(std::move(d), rtc::scoped_refptr<rtc_::SetRemoteDescriptionObserverInterface>(obs));
  return statusOf(fut.get());
}

// The stack's own rollback of a pending local offer: back to "stable",
// media ids that only the offer gave dropped.
Status rollbackLocalOffer(rtc_::PeerConnectionInterface* pc) {
  if (pc->signaling_state() != rtc_::PeerConnectionInterface::kHaveLocalOffer) return Ok();
  auto st = applyLocal(pc, "rollback", "");
  if (!st) return Fail(Errorf("OperationError: откат не удался: %v", st.error()));
  return Ok();
}

}  // namespace

Status peer::setLocal(const std::optional<descJSON>& desc) {
  if (isClosed()) return Fail(closedError());
  auto* pc = p_->pc.get();
  const auto state = pc->signaling_state();
  if (desc && desc->type == "rollback") return rollbackLocalOffer(pc);
  descJSON d;
  if (desc && !desc->sdp.empty()) {
    d = *desc;
  } else if (state == rtc_::PeerConnectionInterface::kHaveRemoteOffer ||
             state == rtc_::PeerConnectionInterface::kHaveLocalPrAnswer) {
    d = KX_TRY(createAnswer());
  } else {
    d = KX_TRY(createOffer(false));
  }
  KX_CHECK(applyLocal(pc, d.type, d.sdp));
  if (d.type == "offer") {
    std::lock_guard lk(p_->mu);
    p_->restart = false;
  }
  return Ok();
}

Status peer::setRemote(const std::string& type, const std::string& sdp) {
  if (isClosed()) return Fail(closedError());
  auto* pc = p_->pc.get();
  if (type == "offer") KX_CHECK(rollbackLocalOffer(pc));
  if (type == "rollback") {
    if (pc->signaling_state() == rtc_::PeerConnectionInterface::kHaveRemoteOffer)
      return Fail(Error("NotSupportedError: откат удалённого offer мостом не поддерживается"));
    return Ok();
  }
  if (type != "offer" && type != "answer" && type != "pranswer")
    return Fail(Errorf("TypeError: неверный тип описания %q", type));
  KX_CHECK(applyRemote(pc, type, sdp));
  std::lock_guard lk(p_->mu);
  p_->syncTransceiversLocked();
  p_->applyRemoteOpusLocked();
  return Ok();
}

Status peer::addICECandidate(const candidateJSON& c) {
  if (isClosed()) return Fail(closedError());
  rtc_::SdpParseError perr;
  std::unique_ptr<rtc_::IceCandidateInterface> cand(
      rtc_::CreateIceCandidate(c.sdpMid.value_or(""), c.sdpMLineIndex.value_or(0), c.candidate, &perr));
  if (!cand) return Fail(Error("OperationError: " + perr.description));
  std::promise<rtc_::RTCError> done;
  auto fut = done.get_future();
  p_->pc->AddIceCandidate(std::move(cand), [&done](rtc_::RTCError err) { done.set_value(std::move(err)); });
  return statusOf(fut.get());
}

void peer::restartICE() {
  std::lock_guard lk(p_->mu);
  p_->restart = true;
}

Status peer::setConfiguration(const peerConfig& cfg) {
  if (isClosed()) return Fail(closedError());
  auto rc = p_->pc->GetConfiguration();
  rc.servers.clear();
  for (const auto& is : cfg.iceServers()) {
    rtc_::PeerConnectionInterface::IceServer server;
    server.urls = is.urls;
    server.username = is.username;
    server.password = is.credential;
    rc.servers.push_back(std::move(server));
  }
  rc.type = cfg.relayOnly() ? rtc_::PeerConnectionInterface::kRelay : rtc_::PeerConnectionInterface::kAll;
  return statusOf(p_->pc->SetConfiguration(rc));
}

bool peer::isClosed() const {
  std::lock_guard lk(p_->mu);
  return p_->closed;
}

void peer::close() {
  std::vector<std::shared_ptr<senderTrack>> sends;
  std::vector<std::shared_ptr<videoTrackFeed>> videos;
  std::vector<std::shared_ptr<audioTrackFeed>> audios;
  {
    std::lock_guard lk(p_->mu);
    if (p_->closed) return;
    p_->closed = true;
    for (auto& e : p_->trs) {
      if (e->send) sends.push_back(std::move(e->send));
      e->send.reset();
      if (e->video) videos.push_back(std::move(e->video));
      if (e->audio) audios.push_back(std::move(e->audio));
    }
  }
  for (auto& t : sends) p_->s->audio().release(t);
  // Closing ends the remote tracks, which tells the page; then the
  // receivers stop taking frames.
  p_->pc->Close();
  for (auto& v : videos) v->stop();
  for (auto& a : audios) a->stop();
}

Status peer::addTransceiver(const std::string& tid, const std::string& kind, const std::string& direction,
                            const std::optional<trackJSON>& track) {
  std::lock_guard lk(p_->mu);
  if (p_->closed) return Fail(closedError());
  if (p_->byID.contains(tid)) return Fail(Errorf("InvalidAccessError: трансивер %q уже есть", tid));
  const std::string k = strings::ToLower(kind);
  if (k != "audio" && k != "video") return Fail(Errorf("TypeError: неизвестный вид %q", kind));
  auto dir = parseDirection(direction.empty() ? "sendrecv" : direction);
  if (!dir) return Fail(Errorf("TypeError: неверное направление %q", direction));
  rtc_::RtpTransceiverInit init;
  init.direction = Direction::kRecvOnly;
  auto r = p_->pc->AddTransceiver(k == "audio" ? cricket::MEDIA_TYPE_AUDIO : cricket::MEDIA_TYPE_VIDEO, init);
  if (!r.ok()) return Fail(webrtc::ErrorFromRTC(r.error()));
  auto e = std::make_shared<trEntry>();
  e->id = tid;
  e->t = r.MoveValue();
  e->kind = k;
  p_->trs.push_back(e);
  p_->byT[e->t.get()] = e;
  p_->byID[tid] = e;
  if (track) KX_CHECK(p_->bindTrackLocked(*e, track));
  if (!p_->setDirection(e->t.get(), *dir)) return Fail(directionError());
  return Ok();
}

Status peer::setTrack(const std::string& tid, const std::optional<trackJSON>& track) {
  std::lock_guard lk(p_->mu);
  if (p_->closed) return Fail(closedError());
  auto e = KX_TRY(p_->entry(tid));
  if (e->stopped) return Fail(Error("InvalidStateError: трансивер остановлен"));
  return p_->bindTrackLocked(*e, track);
}

Status peer::setDirectionOp(const std::string& tid, const std::string& direction) {
  std::lock_guard lk(p_->mu);
  if (p_->closed) return Fail(closedError());
  auto e = KX_TRY(p_->entry(tid));
  if (e->stopped) return Fail(Error("InvalidStateError: трансивер остановлен"));
  auto dir = parseDirection(direction);
  if (!dir) return Fail(Errorf("TypeError: неверное направление %q", direction));
  if (!p_->setDirection(e->t.get(), *dir)) return Fail(directionError());
  return Ok();
}

Status peer::stopTransceiver(const std::string& tid) {
  std::shared_ptr<senderTrack> send;
  {
    std::lock_guard lk(p_->mu);
    auto e = KX_TRY(p_->entry(tid));
    if (e->stopped) return Ok();
    e->stopped = true;
    (void)e->t->StopStandard();
    send = std::move(e->send);
    e->send.reset();
  }
  p_->s->audio().release(send);
  return Ok();
}

Status peer::setParameters(const std::string& tid, int maxBitrate) {
  std::lock_guard lk(p_->mu);
  auto e = KX_TRY(p_->entry(tid));
  e->maxBPS = maxBitrate;
  if (e->send && maxBitrate > 0) e->send->setMaxBitrate(maxBitrate);
  return Ok();
}

Status peer::createDataChannel(const std::string& dcid, const std::string& label, const dcInitJSON& init) {
  {
    std::lock_guard lk(p_->mu);
    if (p_->closed) return Fail(closedError());
    if (p_->dcs.contains(dcid)) return Fail(Errorf("InvalidAccessError: канал %q уже есть", dcid));
  }
  rtc_::DataChannelInit di;
  if (init.ordered) di.ordered = *init.ordered;
  if (init.negotiated) di.negotiated = *init.negotiated;
  if (init.id) di.id = *init.id;
  if (init.protocol) di.protocol = *init.protocol;
  if (init.maxRetransmits) di.maxRetransmits = *init.maxRetransmits;
  if (init.maxPacketLifeTime) di.maxRetransmitTime = *init.maxPacketLifeTime;
  auto r = p_->pc->CreateDataChannelOrError(label, &di);
  if (!r.ok()) return Fail(webrtc::ErrorFromRTC(r.error()));
  auto e = std::make_shared<dcEntry>();
  e->id = dcid;
  e->dc = webrtc::WrapDataChannel(r.MoveValue());
  {
    std::lock_guard lk(p_->mu);
    p_->dcs[dcid] = e;
    p_->hasDC = true;
  }
  p_->watchDC(e);
  return Ok();
}

Result<std::shared_ptr<webrtc::DataChannel>> peer::dc(const std::string& dcid) {
  std::lock_guard lk(p_->mu);
  auto it = p_->dcs.find(dcid);
  if (it == p_->dcs.end()) return Fail(Errorf("InvalidStateError: нет канала %q", dcid));
  return it->second->dc;
}

Result<std::string> peer::stats() {
  // The video receivers' counters by the SSRC of their remote track.
  // The audio receivers' too: the stack counts nothing for a stream whose
  // frames its decoder never gets.
  std::vector<std::pair<rtc::scoped_refptr<rtc_::RtpTransceiverInterface>, std::shared_ptr<videoRecv>>> videos;
  std::vector<std::pair<rtc::scoped_refptr<rtc_::RtpTransceiverInterface>, std::shared_ptr<audioTrackFeed>>> audios;
  {
    std::lock_guard lk(p_->mu);
    for (auto& e : p_->trs) {
      if (e->video && e->remote) videos.emplace_back(e->t, e->video->receiver());
      if (e->audio && e->remote) audios.emplace_back(e->t, e->audio);
    }
  }
  auto ssrcsOf = [](const rtc::scoped_refptr<rtc_::RtpTransceiverInterface>& t) {
    std::vector<std::uint32_t> out;
    for (const auto& enc : t->receiver()->GetParameters().encodings)
      if (enc.ssrc) out.push_back(*enc.ssrc);
    return out;
  };
  std::map<std::uint32_t, videoStats> bySSRC;
  for (auto& [t, r] : videos)
    for (auto ssrc : ssrcsOf(t)) bySSRC[ssrc] = r->stats();
  std::map<std::uint32_t, audioTrackFeed::counts> audioBySSRC;
  for (auto& [t, a] : audios)
    for (auto ssrc : ssrcsOf(t)) audioBySSRC[ssrc] = a->received();
  auto obs = rtc::make_ref_counted<StatsObserver>();
  auto fut = obs->done.get_future();
  p_->pc->GetStats(obs.get());
  auto report = json::Value::parse(fut.get(), nullptr, false);
  std::vector<json::Value> objs;
  if (report.is_array()) {
    for (auto& o : report) objs.push_back(std::move(o));
  } else if (report.is_object()) {
    for (auto& [k, o] : report.items()) objs.push_back(std::move(o));
  }
  std::sort(objs.begin(), objs.end(), [](const json::Value& a, const json::Value& b) {
    return a.value("id", "") < b.value("id", "");
  });
  std::string out = "[";
  for (auto& o : objs) {
    applyVideoStats(o, bySSRC);
    applyAudioCounts(o, audioBySSRC);
    if (out.size() > 1) out += ",";
    out += o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return out + "]";
}

}  // namespace kx::rtcbridge
