/*
 * Sends media the session has already encoded through WebRTC's own stack, one link per viewer. The
 * link builds a factory whose encoders only pass data on: writeVideo wraps an access unit in a
 * frame that comes out at passEncoder, while writeAudio queues an Opus packet on the link's hub
 * and ticks a silent source until passOpus takes it. The hub also carries RTCP and key-frame
 * requests back to the link's events. A link needs init() first, then addTracks() before its offer
 * or answer, with setRemote() ahead of both when the server offers.
 */
#include "backend/stream/media.h"

#include <api/audio/audio_mixer.h>
#include <api/audio_codecs/audio_encoder.h>
#include <api/audio_codecs/audio_encoder_factory.h>
#include <api/audio_codecs/opus/audio_decoder_opus.h>
#include <api/media_stream_interface.h>
#include <api/notifier.h>
#include <api/rtc_event_log/rtc_event.h>
#include <api/rtc_event_log/rtc_event_log.h>
#include <api/rtc_event_log/rtc_event_log_factory_interface.h>
#include <api/rtp_transceiver_interface.h>
#include <api/task_queue/default_task_queue_factory.h>
#include <api/transport/bitrate_settings.h>
#include <api/video/i420_buffer.h>
#include <api/video/video_frame.h>
#include <api/video/video_frame_buffer.h>
#include <api/video_codecs/builtin_video_decoder_factory.h>
#include <api/video_codecs/sdp_video_format.h>
#include <api/video_codecs/video_encoder.h>
#include <api/video_codecs/video_encoder_factory.h>
#include <logging/rtc_event_log/events/rtc_event_rtcp_packet_incoming.h>
#include <media/base/video_broadcaster.h>
#include <media/engine/webrtc_media_engine.h>
#include <modules/audio_device/include/audio_device.h>
#include <modules/audio_device/include/audio_device_default.h>
#include <modules/audio_mixer/audio_mixer_impl.h>
#include <modules/video_coding/include/video_codec_interface.h>
#include <pc/video_track_source.h>
#include <rtc_base/time_utils.h>

#include <deque>
#include <mutex>
#include <set>
#include <sstream>

#include "backend/rtcbridge/sdp.h"
#include "core/json.h"
#include "core/strings.h"
#include "platform/webrtc/native.h"

namespace kx::stream {

namespace {

namespace w = ::webrtc;

// The codec table of a broadcast: what our offers are renumbered to.
const std::vector<rtcbridge::codecEntry>& codecTable() {
  // The parameters repeat those of h264() and opusFormat(), from which the stack writes its
  // offers, so change them together. Of the two H.264 rows, 64001f is High profile and 42e01f
  // Constrained Baseline.
  static const std::vector<rtcbridge::codecEntry> t = {
      {"video/H264", 102, 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=64001f"},
      {"video/H264", 104, 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"},
      {"audio/opus", 111, 48000, 2, "minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1"},
  };
  return t;
}

// ---------------------------------------------------------------- hooks

// What a link's stack objects share with the link: the audio in flight
// and where key-frame requests and RTCP go.
struct linkHub {
  // Guards the three fields below. Callbacks are copied under it and called after it is released,
  // so a slow one does not hold up the audio queue.
  std::mutex mu;
  std::deque<std::string> audio;  // Opus packets waiting for the stack's clock
  std::function<void()> onKeyRequest;
  std::function<void(std::string_view)> onRTCP;
};

// An access unit riding a video frame from the track to the encoder.
class auBuffer : public w::VideoFrameBuffer {
 public:
  // Shares the access unit instead of copying it, for as long as the stack keeps the frame. The
  // size is what the caller states; it is not read from the bitstream.
  auBuffer(std::shared_ptr<const vframe> f, int width, int height) : f_(std::move(f)), w_(width), h_(height) {}
  // The native type tells the stack there are no pixels to read, and it is what passEncoder checks
  // before its cast.
  Type type() const override { return Type::kNative; }
  int width() const override { return w_; }
  int height() const override { return h_; }
  // The interface demands a picture, but nothing here decodes H.264, so whoever converts the frame
  // gets black.
  rtc::scoped_refptr<w::I420BufferInterface> ToI420() override {
    auto b = w::I420Buffer::Create(w_, h_);
    w::I420Buffer::SetBlack(b.get());
    return b;
  }
  const std::shared_ptr<const vframe>& frame() const { return f_; }

 private:
  std::shared_ptr<const vframe> f_;
  int w_, h_;
};

// A local source that is live from the start; the broadcaster hands each pushed frame to whatever
// sinks the stack has attached.
class auSource : public w::VideoTrackSource {
 public:
  auSource() : w::VideoTrackSource(false) { SetState(kLive); }
  void push(const w::VideoFrame& f) { broadcaster_.OnFrame(f); }

 protected:
  rtc::VideoSourceInterface<w::VideoFrame>* source() override { return &broadcaster_; }

 private:
  rtc::VideoBroadcaster broadcaster_;
};

// The H.264 "encoder": the session encoded already; this hands each access
// unit to the stack's packetiser.
class passEncoder final : public w::VideoEncoder {
 public:
  explicit passEncoder(std::shared_ptr<linkHub> hub) : hub_(std::move(hub)) {}
  int InitEncode(const w::VideoCodec*, const Settings&) override { return WEBRTC_VIDEO_CODEC_OK; }
  int32_t RegisterEncodeCompleteCallback(w::EncodedImageCallback* cb) override {
    cb_ = cb;
    return WEBRTC_VIDEO_CODEC_OK;
  }
  int32_t Release() override { return WEBRTC_VIDEO_CODEC_OK; }
  // Sends out the access unit inside the frame as it is. A key-frame request cannot change this
  // unit; it is passed back to the session, and the key frame arrives as a later unit.
  int32_t Encode(const w::VideoFrame& frame, const std::vector<w::VideoFrameType>* types) override {
    if (types) {
      for (auto t : *types) {
        // The stack asks for a key frame with an encoder's first frame as a matter of course, so
        // that request is not passed on.
        if (t == w::VideoFrameType::kVideoFrameKey && !first_) {
          std::function<void()> fn;
          {
            std::lock_guard lk(hub_->mu);
            fn = hub_->onKeyRequest;
          }
          if (fn) fn();
          // One request per frame is enough, however many entries ask for it.
          break;
        }
      }
    }
    first_ = false;
    auto buf = frame.video_frame_buffer();
    // The cast below relies on this check: native frames on this track are made by writeVideo and
    // hold an auBuffer. Any other frame is skipped without reporting an error.
    if (!buf || buf->type() != w::VideoFrameBuffer::Type::kNative || !cb_) return WEBRTC_VIDEO_CODEC_OK;
    const auto& f = static_cast<auBuffer*>(buf.get())->frame();
    w::EncodedImage img;
    // Create copies the bytes, so the image does not depend on the frame's lifetime.
    img.SetEncodedData(w::EncodedImageBuffer::Create(reinterpret_cast<const uint8_t*>(f->data.data()), f->data.size()));
    img._encodedWidth = frame.width();
    img._encodedHeight = frame.height();
    // The type comes from the session's own flag, not from what the stack asked for; a delta unit
    // stays marked as delta even when a key frame was requested.
    img._frameType = f->key ? w::VideoFrameType::kVideoFrameKey : w::VideoFrameType::kVideoFrameDelta;
    img.SetTimestamp(frame.timestamp());
    img.capture_time_ms_ = frame.render_time_ms();
    // The quality scaler is off; a QP of our own keeps the stack from
    // parsing every access unit for one.
    img.qp_ = 26;
    w::CodecSpecificInfo info;
    info.codecType = w::kVideoCodecH264;
    // Must agree with packetization-mode=1 in the offered formats.
    info.codecSpecific.H264.packetization_mode = w::H264PacketizationMode::NonInterleaved;
    cb_->OnEncodedImage(img, &info);
    return WEBRTC_VIDEO_CODEC_OK;
  }
  // The stack's rates are ignored because the bitrate belongs to the session's control tick, which
  // reads the estimate through bweBps() and sets the real encoder.
  void SetRates(const RateControlParameters&) override {}
  EncoderInfo GetEncoderInfo() const override {
    EncoderInfo i;
    // Without native handle support the stack would convert each frame through ToI420 and hand
    // over black pictures with no access unit inside.
    i.supports_native_handle = true;
    // Tells the stack that the rate is managed elsewhere, so that it does not drop frames to
    // correct the bitrate itself.
    i.has_trusted_rate_controller = true;
    i.is_hardware_accelerated = true;
    i.implementation_name = "kx-passthrough";
    i.scaling_settings = ScalingSettings::kOff;
    return i;
  }

 private:
  std::shared_ptr<linkHub> hub_;
  w::EncodedImageCallback* cb_ = nullptr;
  bool first_ = true;
};

w::SdpVideoFormat h264(const char* profile) {
  return w::SdpVideoFormat("H264", {{"level-asymmetry-allowed", "1"},
                                    {"packetization-mode", "1"},
                                    {"profile-level-id", profile}});
}

class passEncoderFactory final : public w::VideoEncoderFactory {
 public:
  explicit passEncoderFactory(std::shared_ptr<linkHub> hub) : hub_(std::move(hub)) {}
  // High comes before Baseline, and this order is the order of preference in an offer.
  std::vector<w::SdpVideoFormat> GetSupportedFormats() const override { return {h264("64001f"), h264("42e01f")}; }
  // The negotiated format is not looked at: the bytes go through unchanged whichever profile was
  // agreed.
  std::unique_ptr<w::VideoEncoder> CreateVideoEncoder(const w::SdpVideoFormat&) override {
    return std::make_unique<passEncoder>(hub_);
  }

 private:
  std::shared_ptr<linkHub> hub_;
};

// The Opus "encoder": each 20 ms of the stack's audio clock takes one of
// the session's packets.
class passOpus final : public w::AudioEncoder {
 public:
  passOpus(std::shared_ptr<linkHub> hub, int pt) : hub_(std::move(hub)), pt_(pt) {}
  int SampleRateHz() const override { return 48000; }
  size_t NumChannels() const override { return 2; }
  // Two 10 ms blocks make one packet, which must match the 20 ms length of the session's packets
  // and the two ticks in writeAudio.
  size_t Num10MsFramesInNextPacket() const override { return 2; }
  size_t Max10MsFramesInAPacket() const override { return 2; }
  // The same 96 kbit/s that the control tick sets aside for audio.
  int GetTargetBitrate() const override { return 96000; }
  void Reset() override { half_ = false; }
  absl::optional<std::pair<w::TimeDelta, w::TimeDelta>> GetFrameLengthRange() const override {
    return std::make_pair(w::TimeDelta::Millis(20), w::TimeDelta::Millis(20));
  }

 protected:
  // Runs once per 10 ms block and ignores the samples. The first block only notes its timestamp,
  // the second takes a packet: blocks at 0 and 480 send one packet stamped 0, and the next pair
  // sends one stamped 960.
  EncodedInfo EncodeImpl(uint32_t ts, rtc::ArrayView<const int16_t>, rtc::Buffer* encoded) override {
    EncodedInfo info;
    if (!half_) {
      half_ = true;
      first_ = ts;
      return info;
    }
    half_ = false;
    std::string pkt;
    {
      std::lock_guard lk(hub_->mu);
      // With no packet waiting, nothing is sent for these 20 ms, but the timestamps move on, so
      // the receiver sees a gap and later audio keeps its place.
      if (hub_->audio.empty()) return info;
      pkt = std::move(hub_->audio.front());
      hub_->audio.pop_front();
    }
    encoded->AppendData(reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size());
    info.encoded_bytes = pkt.size();
    // A packet is stamped with the start of its 20 ms, not with the second block that released it.
    info.encoded_timestamp = first_;
    info.payload_type = pt_;
    info.encoder_type = CodecType::kOpus;
    info.speech = true;
    return info;
  }

 private:
  std::shared_ptr<linkHub> hub_;
  int pt_;
  bool half_ = false;
  uint32_t first_ = 0;
};

// Used by both the encoder and the decoder factory, which keeps the two sides of the description
// alike.
w::SdpAudioFormat opusFormat() {
  return w::SdpAudioFormat("opus", 48000, 2,
                           {{"minptime", "10"}, {"useinbandfec", "1"}, {"stereo", "1"}, {"sprop-stereo", "1"}});
}

class passOpusFactory : public w::AudioEncoderFactory {
 public:
  explicit passOpusFactory(std::shared_ptr<linkHub> hub) : hub_(std::move(hub)) {}
  std::vector<w::AudioCodecSpec> GetSupportedEncoders() override {
    return {{opusFormat(), w::AudioCodecInfo(48000, 2, 96000)}};
  }
  absl::optional<w::AudioCodecInfo> QueryAudioEncoder(const w::SdpAudioFormat& f) override {
    if (!strings::EqualFold(f.name, "opus")) return absl::nullopt;
    return w::AudioCodecInfo(48000, 2, 96000);
  }
  std::unique_ptr<w::AudioEncoder> MakeAudioEncoder(int pt, const w::SdpAudioFormat& f,
                                                    absl::optional<w::AudioCodecPairId>) override {
    if (!strings::EqualFold(f.name, "opus")) return nullptr;
    // The payload type is the negotiated one, and the encoder stamps it on each packet.
    return std::make_unique<passOpus>(hub_, pt);
  }

 private:
  std::shared_ptr<linkHub> hub_;
};

// The receive side's Opus matches the send side's, so our one audio codec
// is the same on both lines of the description; we never receive audio.
class opusDecoders : public w::AudioDecoderFactory {
 public:
  std::vector<w::AudioCodecSpec> GetSupportedDecoders() override {
    return {{opusFormat(), w::AudioCodecInfo(48000, 2, 96000)}};
  }
  bool IsSupportedDecoder(const w::SdpAudioFormat& f) override { return w::AudioDecoderOpus::SdpToConfig(f).has_value(); }
  std::unique_ptr<w::AudioDecoder> MakeAudioDecoder(const w::SdpAudioFormat& f,
                                                    absl::optional<w::AudioCodecPairId> id) override {
    auto cfg = w::AudioDecoderOpus::SdpToConfig(f);
    return cfg ? w::AudioDecoderOpus::MakeAudioDecoder(*cfg, id) : nullptr;
  }
};

// The audio track's source: silence whose only job is to clock the
// encoder above, 10 ms at a time.
class clockSource : public w::Notifier<w::AudioSourceInterface> {
 public:
  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  void AddSink(w::AudioTrackSinkInterface* s) override {
    // The stack adds and removes sinks while the session's writer ticks, so the set needs the
    // lock.
    std::lock_guard lk(mu_);
    sinks_.insert(s);
  }
  void RemoveSink(w::AudioTrackSinkInterface* s) override {
    std::lock_guard lk(mu_);
    sinks_.erase(s);
  }
  void tick10ms() {
    // 480 samples for each of two channels are 10 ms at 48 kHz.
    static const int16_t silence[480 * 2] = {};
    std::lock_guard lk(mu_);
    // Sinks are called under the lock, so a sink cannot be removed and destroyed in the middle of
    // its call.
    for (auto* s : sinks_) s->OnData(silence, 16, 48000, 2, 480);
  }

 private:
  std::mutex mu_;
  std::set<w::AudioTrackSinkInterface*> sinks_;
};

// Every incoming RTCP packet of the connection, for the delivery watchdog
// and key-frame requests.
class rtcpLog final : public w::RtcEventLog {
 public:
  explicit rtcpLog(std::shared_ptr<linkHub> hub) : hub_(std::move(hub)) {}
  // No log is ever written; the event log serves only as a tap on the connection's incoming RTCP.
  bool StartLogging(std::unique_ptr<w::RtcEventLogOutput>, int64_t) override { return false; }
  void StopLogging() override {}
  void Log(std::unique_ptr<w::RtcEvent> e) override {
    if (!e || e->GetType() != w::RtcEvent::Type::RtcpPacketIncoming) return;
    const auto& p = static_cast<const w::RtcEventRtcpPacketIncoming&>(*e).packet();
    std::function<void(std::string_view)> fn;
    {
      std::lock_guard lk(hub_->mu);
      fn = hub_->onRTCP;
    }
    // The view points into the event, which is freed when Log returns, so a callback must copy
    // whatever it wants to keep.
    if (fn) fn(std::string_view(reinterpret_cast<const char*>(p.data()), p.size()));
  }

 private:
  std::shared_ptr<linkHub> hub_;
};

class rtcpLogFactory final : public w::RtcEventLogFactoryInterface {
 public:
  explicit rtcpLogFactory(std::shared_ptr<linkHub> hub) : hub_(std::move(hub)) {}
  std::unique_ptr<w::RtcEventLog> Create(w::RtcEventLog::EncodingType) const override {
    return std::make_unique<rtcpLog>(hub_);
  }
  std::unique_ptr<w::RtcEventLog> CreateRtcEventLog(w::RtcEventLog::EncodingType t) override { return Create(t); }

 private:
  std::shared_ptr<linkHub> hub_;
};

// ---------------------------------------------------------------- stats

statsReport parseStats(const std::string& text) {
  // Parsing is asked not to throw: broken text yields a value that is not an array, and the caller
  // gets an empty report.
  statsReport r;
  json::Value all = json::Value::parse(text, nullptr, false);
  if (!all.is_array()) return r;
  for (const auto& s : all) {
    std::string type = s.value("type", "");
    if (type == "candidate-pair") {
      candidatePairStats p;
      p.localCandidateId = s.value("localCandidateId", "");
      p.remoteCandidateId = s.value("remoteCandidateId", "");
      p.state = s.value("state", "");
      p.nominated = s.value("nominated", false);
      // Left unset when the stack gives no figure, so that a missing estimate can be told from a
      // real one.
      if (s.contains("availableOutgoingBitrate")) p.availableOutgoingBitrate = s["availableOutgoingBitrate"].get<double>();
      r.pairs.push_back(std::move(p));
    } else if (type == "local-candidate" || type == "remote-candidate") {
      // Keyed by id, because a pair names its two candidates only by their ids.
      r.candidates[s.value("id", "")] = {s.value("candidateType", ""), s.value("relayProtocol", "")};
    } else if (type == "remote-inbound-rtp") {
      remoteInboundStats ri;
      ri.kind = s.value("kind", "");
      if (s.contains("roundTripTime")) ri.roundTripTime = s["roundTripTime"].get<double>();
      if (s.contains("fractionLost")) ri.fractionLost = s["fractionLost"].get<double>();
      r.remoteInbound.push_back(std::move(ri));
    }
  }
  return r;
}

// Returns the first nominated pair that has succeeded, or null while there is none. The pointer
// leads into the report and is valid only as long as the report is.
const candidatePairStats* selectedPair(const statsReport& r) {
  for (const auto& p : r.pairs)
    if (p.nominated && p.state == "succeeded") return &p;
  return nullptr;
}

// ---------------------------------------------------------------- link

webrtc::Configuration layerConfig(const ICEConfig& ice) {
  webrtc::Configuration c;
  for (const ICEServer& s : ice.Servers) c.ICEServers.push_back({s.URLs, s.Username, s.Credential});
  // Any policy other than "relay" counts as "all".
  c.ICETransportPolicy = ice.relayOnly() ? "relay" : "all";
  return c;
}

class nativeLink final : public viewerLink {
 public:
  nativeLink(linkConfig cfg, linkEvents ev, nativeOptions opts)
      : cfg_(std::move(cfg)), ev_(std::move(ev)), allowLoopback_(opts.allowLoopback) {
    // The hub exists before init() because the encoder and event log factories take shares of it
    // there. Its callbacks hold a bare pointer to the link, which is why close() clears them.
    hub_ = std::make_shared<linkHub>();
    hub_->onRTCP = [this, filter = opts.rtcpFilter](std::string_view pkt) {
      // A filter that returns false swallows the packet before it is parsed, so the session does
      // not hear of it.
      if (filter && !filter(cfg_.id, pkt)) return;
      if (ev_.onRTCP) ev_.onRTCP(parseRTCP(pkt));
    };
    hub_->onKeyRequest = [this] {
      if (ev_.onKeyRequest) ev_.onKeyRequest();
    };
  }
  ~nativeLink() override { close(); }

  // Builds the factory, then the connection with its callbacks, then sources and tracks. A failure
  // at any step may leave the link half built, which close() allows for.
  Status init() {
    webrtc::FactoryOptions fo;
    // A preview link may use loopback addresses without the option being set.
    fo.AllowLoopback = cfg_.preview || allowLoopback_;
    // The factory setup captures the hub alone, so the stack's objects share the hub and not the
    // link.
    auto hub = hub_;
    factory_ = KX_TRY(webrtc::NewFactoryWithDependencies(fo, [hub](w::PeerConnectionFactoryDependencies& d) {
      cricket::MediaEngineDependencies m;
      m.task_queue_factory = d.task_queue_factory.get();
      // Our audio comes from the track, never from a device: a module that
      // does nothing (and says nothing about it in the log).
      m.adm = d.worker_thread->BlockingCall([] {
        return rtc::scoped_refptr<w::AudioDeviceModule>(
            rtc::make_ref_counted<w::webrtc_impl::AudioDeviceModuleDefault<w::AudioDeviceModule>>());
      });
      m.audio_encoder_factory = rtc::make_ref_counted<passOpusFactory>(hub);
      m.audio_decoder_factory = rtc::make_ref_counted<opusDecoders>();
      m.audio_mixer = w::AudioMixerImpl::Create();
      m.video_encoder_factory = std::make_unique<passEncoderFactory>(hub);
      m.video_decoder_factory = w::CreateBuiltinVideoDecoderFactory();
      d.media_engine = cricket::CreateMediaEngine(std::move(m));
      d.event_log_factory = std::make_unique<rtcpLogFactory>(hub);
    }));
    pc_ = KX_TRY(factory_->NewPeerConnection(layerConfig(cfg_.ice)));
    pc_->OnConnectionStateChange([this](const std::string& st) {
      if (ev_.onState) ev_.onState(st);
    });
    pc_->OnICECandidate([this](const std::optional<webrtc::ICECandidateInit>& c) {
      // An empty candidate marks the end of gathering and is not passed on.
      if (!c || !ev_.onCandidate) return;
      ev_.onCandidate(iceCandidate{c->candidate, c->sdpMid,
                                   c->sdpMLineIndex ? std::optional<int>(*c->sdpMLineIndex) : std::nullopt,
                                   c->usernameFragment});
    });
    native_ = webrtc::NativePeerConnection(*pc_);
    // Previews keep the stack's default limits; they report no estimate to the control tick
    // either.
    if (!cfg_.preview) {
      w::BitrateSettings b;
      // The configuration is in kbit/s and the stack wants bit/s: 2500 becomes 2,500,000.
      b.min_bitrate_bps = cfg_.minKbps * 1000;
      b.start_bitrate_bps = cfg_.initialKbps * 1000;
      b.max_bitrate_bps = cfg_.maxKbps * 1000;
      (void)native_->SetBitrate(b);
    }
    auto* nf = webrtc::NativeFactory(*factory_);
    // Sources check that the stack's signalling thread is the one using them.
    webrtc::SignalingThread(*factory_)->BlockingCall([&] {
      vsource_ = rtc::make_ref_counted<auSource>();
      asource_ = rtc::make_ref_counted<clockSource>();
      vtrack_ = nf->CreateVideoTrack("screen", vsource_.get());
      atrack_ = nf->CreateAudioTrack("screen-audio", asource_.get());
    });
    if (!vtrack_ || !atrack_) return Fail("webrtc: create tracks");
    return Ok();
  }

  Status addTracks() override {
    // Tells whether the other side offered first, so in that case setRemote() has to run before
    // this.
    bool remoteOffer = pc_->RemoteDescription().has_value();
    // Video goes first, which also fixes the order of the media sections in our own offer.
    for (bool video : {true, false}) {
      rtc::scoped_refptr<w::MediaStreamTrackInterface> t =
          video ? rtc::scoped_refptr<w::MediaStreamTrackInterface>(vtrack_)
                : rtc::scoped_refptr<w::MediaStreamTrackInterface>(atrack_);
      rtc::scoped_refptr<w::RtpSenderInterface> sender;
      if (remoteOffer) {
        // The server's offer made the transceivers: the tracks join them.
        auto r = native_->AddTrack(t, {"kxstream"});
        if (!r.ok()) return Fail(webrtc::ErrorFromRTC(r.error()));
        sender = r.MoveValue();
      } else {
        w::RtpTransceiverInit init;
        // Viewers send us no media, so our offer asks for none.
        init.direction = w::RtpTransceiverDirection::kSendOnly;
        init.stream_ids = {"kxstream"};
        auto r = native_->AddTransceiver(t, init);
        if (!r.ok()) return Fail(webrtc::ErrorFromRTC(r.error()));
        sender = r.value()->sender();
      }
      if (video) {
        vsender_ = sender;
        auto p = sender->GetParameters();
        // Keeps the stack from lowering size or frame rate on its own; the session's ladder makes
        // those choices for all viewers.
        p.degradation_preference = w::DegradationPreference::DISABLED;
        for (auto& e : p.encodings) e.max_bitrate_bps = cfg_.maxKbps * 1000;
        (void)sender->SetParameters(p);
      }
    }
    return Ok();
  }

  // Returns 0 until addTracks() has run and the stack has given the video sender its SSRC.
  std::uint32_t videoSSRC() override {
    if (!vsender_) return 0;
    auto p = vsender_->GetParameters();
    if (p.encodings.empty() || !p.encodings[0].ssrc) return 0;
    return *p.encodings[0].ssrc;
  }

  Result<std::string> createOffer() override {
    auto offer = KX_TRY(pc_->CreateOffer());
    // Renumbered before it becomes the local description, so the stack sends with the same payload
    // numbers the viewer is told.
    offer.SDP = rtcbridge::rewritePayloadTypes(offer.SDP, codecTable());
    KX_CHECK(pc_->SetLocalDescription(offer));
    auto local = pc_->LocalDescription();
    // Read back from the connection, since the stack may have changed the text when applying it;
    // the offer itself is the fallback.
    return local ? local->SDP : offer.SDP;
  }
  Status setRemote(const std::string& type, const std::string& sdp) override {
    return pc_->SetRemoteDescription({type, sdp});
  }
  // Not renumbered, unlike an offer: an answer has to use the payload numbers the other side
  // chose.
  Result<std::string> createAnswer() override {
    auto answer = KX_TRY(pc_->CreateAnswer());
    KX_CHECK(pc_->SetLocalDescription(answer));
    auto local = pc_->LocalDescription();
    return local ? local->SDP : answer.SDP;
  }
  Status addCandidate(const iceCandidate& c) override {
    webrtc::ICECandidateInit n;
    n.candidate = c.candidate;
    n.sdpMid = c.sdpMid;
    if (c.sdpMLineIndex) n.sdpMLineIndex = std::uint16_t(*c.sdpMLineIndex);
    n.usernameFragment = c.usernameFragment;
    return pc_->AddICECandidate(n);
  }
  void setConfig(const ICEConfig& ice) override {
    // Starts from the configuration in force and replaces only servers and policy, because the
    // stack refuses changes to many of the other settings on a live connection.
    auto rc = native_->GetConfiguration();
    rc.servers.clear();
    for (const ICEServer& s : ice.Servers) {
      w::PeerConnectionInterface::IceServer is;
      is.urls = s.URLs;
      is.username = s.Username;
      is.password = s.Credential;
      rc.servers.push_back(std::move(is));
    }
    rc.type = ice.relayOnly() ? w::PeerConnectionInterface::kRelay : w::PeerConnectionInterface::kAll;
    (void)native_->SetConfiguration(rc);
  }

  std::size_t writeVideo(const vframe& f, double) override {
    // Copied because the stack encodes on a thread of its own, possibly after the caller's frame
    // is gone.
    auto shared = std::make_shared<const vframe>(f);
    // A unit without a size takes the last known one; 640 by 360 serves until the first arrives.
    if (f.width > 0 && f.height > 0) w_ = f.width, h_ = f.height;
    int wd = w_ > 0 ? w_ : 640, ht = h_ > 0 ? h_ : 360;
    // Presentation times go in as capture times, on the stack's clock.
    std::int64_t pts = std::chrono::duration_cast<std::chrono::microseconds>(f.pts).count();
    if (!haveBase_) {
      // Fixes the offset once, so the first frame counts as captured now and later ones keep their
      // spacing. With the clock at 10,000,000 and a first time of 500,000, the base is 9,500,000,
      // and a frame at 533,333 gets 10,033,333.
      base_ = rtc::TimeMicros() - pts;
      haveBase_ = true;
    }
    w::VideoFrame frame = w::VideoFrame::Builder()
                              .set_video_frame_buffer(rtc::make_ref_counted<auBuffer>(shared, wd, ht))
                              .set_timestamp_us(base_ + pts)
                              .build();
    vsource_->push(frame);
    // The count is what was handed to the stack, not what has left the machine.
    return f.data.size();
  }

  std::size_t writeAudio(const aframe& f) override {
    {
      std::lock_guard lk(hub_->mu);
      // A stalled send path must not hoard packets.
      if (hub_->audio.size() > 50) hub_->audio.pop_front();
      // Dropping the oldest above 50 keeps at most 51 packets, about one second of sound. The
      // packet is queued before the ticks so that they can release it.
      hub_->audio.push_back(f.data);
    }
    // Two ticks of 10 ms make up the 20 ms after which passOpus takes one packet; a single tick
    // would drain the queue at half speed.
    asource_->tick10ms();
    asource_->tick10ms();
    return f.data.size();
  }

  statsReport stats() override {
    // Blocks the caller for up to five seconds; a failure or time-out looks the same as an empty
    // report.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    auto text = pc_->GetStats(ctx);
    cancel();
    return text ? parseStats(*text) : statsReport{};
  }

  std::optional<std::int64_t> bweBps() override {
    // No value keeps a preview out of the bitrate decision, while 0 means that a real viewer has
    // no estimate yet and still counts.
    if (cfg_.preview) return std::nullopt;
    statsReport r = stats();
    const candidatePairStats* p = selectedPair(r);
    if (!p || !p->availableOutgoingBitrate) return std::int64_t(0);
    return std::int64_t(*p->availableOutgoingBitrate);
  }

  // Empty until a pair is selected. One relayed end is enough for "relay": a host candidate here
  // with a relay candidate on the far side counts as relayed.
  std::string selectedTransport() override {
    statsReport r = stats();
    const candidatePairStats* p = selectedPair(r);
    if (!p) return "";
    auto type = [&](const std::string& id) {
      auto it = r.candidates.find(id);
      return it == r.candidates.end() ? std::string() : it->second.candidateType;
    };
    return type(p->localCandidateId) == "relay" || type(p->remoteCandidateId) == "relay" ? "relay" : "direct";
  }

  void close() override {
    // Runs once, whether called by the session, after a failed init() or from the destructor.
    std::call_once(closed_, [this] {
      {
        // Callbacks are cleared before the connection closes, and the lock is released first
        // because the stack's threads take it too while Close waits for them.
        std::lock_guard lk(hub_->mu);
        hub_->onRTCP = nullptr;
        hub_->onKeyRequest = nullptr;
      }
      // Null when init() failed before the connection was made.
      if (pc_) pc_->Close();
    });
  }

 private:
  linkConfig cfg_;
  linkEvents ev_;
  const bool allowLoopback_;
  std::shared_ptr<linkHub> hub_;
  // Declared ahead of the connection, so it is destroyed after it.
  std::shared_ptr<webrtc::Factory> factory_;
  std::shared_ptr<webrtc::PeerConnection> pc_;
  // Borrowed from pc_ and usable only while that connection lives.
  w::PeerConnectionInterface* native_ = nullptr;
  rtc::scoped_refptr<auSource> vsource_;
  rtc::scoped_refptr<clockSource> asource_;
  rtc::scoped_refptr<w::VideoTrackInterface> vtrack_;
  rtc::scoped_refptr<w::AudioTrackInterface> atrack_;
  rtc::scoped_refptr<w::RtpSenderInterface> vsender_;
  std::once_flag closed_;
  bool haveBase_ = false;
  std::int64_t base_ = 0;
  int w_ = 0, h_ = 0;
};

}  // namespace

linkFactory nativeLinks(nativeOptions opts) {
  // The options are copied into the factory function, so it can outlive the caller's. A link whose
  // init() fails is closed here and only its error is returned.
  return [opts](const linkConfig& cfg, linkEvents ev) -> Result<std::shared_ptr<viewerLink>> {
    auto l = std::make_shared<nativeLink>(cfg, std::move(ev), opts);
    if (auto st = l->init(); !st) {
      l->close();
      return Fail(st.error());
    }
    return std::shared_ptr<viewerLink>(l);
  };
}

}  // namespace kx::stream
