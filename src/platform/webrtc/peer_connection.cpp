/*
 * Implements peer connections over the stack's own, turning its asynchronous observer calls into
 * blocking ones that return a Result or Status. newPeerConnection builds the object, and init
 * registers it with the stack as observer; pc_ can be used only after init succeeds. Stack events
 * then arrive on the signalling thread, where they become plain words and structs for the
 * installed handler and go on to the extra native observers. mu_ guards the handlers, observers
 * and channels, and callbacks run on copies taken under it, after it is released.
 */
#include <api/jsep.h>
#include <api/stats/rtc_stats_collector_callback.h>

#include <future>
#include <mutex>
#include <vector>

#include "platform/webrtc/internal.h"

namespace kx::webrtc {

namespace {

template <class T>
std::string word(T state) {
  auto s = ::webrtc::PeerConnectionInterface::AsString(state);
  return std::string(s.data(), s.size());
}

// Serves one call, since its promise can be set only once. Success and failure both fulfil the
// promise, so the waiting caller wakes either way.
class CreateObserver : public ::webrtc::CreateSessionDescriptionObserver {
 public:
  std::promise<Result<SessionDescription>> done;
  void OnSuccess(::webrtc::SessionDescriptionInterface* desc) override {
    SessionDescription d;
    d.Type = ::webrtc::SdpTypeToString(desc->GetType());
    // Type and text are copied out first, because desc is gone after the delete.
    desc->ToString(&d.SDP);
    delete desc;  // ownership passes to the observer
    done.set_value(std::move(d));
  }
  void OnFailure(::webrtc::RTCError error) override { done.set_value(Fail(ErrorFromRTC(error))); }
};

// Hands over the stack's error object whole, success included; statusOf turns it into a Status on
// the waiting thread.
class SetLocalObserver : public ::webrtc::SetLocalDescriptionObserverInterface {
 public:
  std::promise<::webrtc::RTCError> done;
  void OnSetLocalDescriptionComplete(::webrtc::RTCError error) override { done.set_value(std::move(error)); }
};

class SetRemoteObserver : public ::webrtc::SetRemoteDescriptionObserverInterface {
 public:
  std::promise<::webrtc::RTCError> done;
  void OnSetRemoteDescriptionComplete(::webrtc::RTCError error) override { done.set_value(std::move(error)); }
};

// Turns the report into JSON where it is delivered, so the waiting thread receives only a finished
// string.
class StatsObserver : public ::webrtc::RTCStatsCollectorCallback {
 public:
  std::promise<std::string> done;
  void OnStatsDelivered(const rtc::scoped_refptr<const ::webrtc::RTCStatsReport>& report) override {
    done.set_value(report->ToJson());
  }
};

Status statusOf(const ::webrtc::RTCError& err) {
  if (err.ok()) return Ok();
  return Fail(ErrorFromRTC(err));
}

// Parses before the connection is touched: an unknown type or malformed SDP comes back as an error
// and leaves the connection's state as it was.
Result<std::unique_ptr<::webrtc::SessionDescriptionInterface>> toNative(const SessionDescription& desc) {
  auto type = ::webrtc::SdpTypeFromString(desc.Type);
  if (!type) return Fail(Error("webrtc: unknown description type \"" + desc.Type + "\""));
  ::webrtc::SdpParseError perr;
  auto d = ::webrtc::CreateSessionDescription(*type, desc.SDP, &perr);
  if (!d) return Fail(Error("webrtc: parse session description: " + perr.description));
  return d;
}

// Copies the description so that the result outlives the stack's object. Null, meaning no
// description is set, becomes nullopt.
std::optional<SessionDescription> fromNative(const ::webrtc::SessionDescriptionInterface* d) {
  if (!d) return std::nullopt;
  SessionDescription out;
  out.Type = ::webrtc::SdpTypeToString(d->GetType());
  d->ToString(&out.SDP);
  return out;
}

// A shared pointer to a constant function: whoever copied it can finish the call even if the
// handler is replaced meanwhile. Null means no handler is installed.
template <class F>
using Handler = std::shared_ptr<const std::function<F>>;

class PeerConnectionImpl final : public PeerConnection, public ::webrtc::PeerConnectionObserver {
 public:
  explicit PeerConnectionImpl(std::shared_ptr<FactoryCore> core) : core_(std::move(core)) {}
  // pc_ is null when init failed, so there may be nothing to close. It is released here, while
  // core_ still holds the threads the stack's object runs on.
  ~PeerConnectionImpl() override {
    if (pc_) {
      pc_->Close();
      pc_ = nullptr;
    }
  }

  // Separate from the constructor so that a refusal by the stack can be returned as an error. The
  // stack gets a plain pointer to this object as its observer, so the object must outlive the
  // stack's use of it; the destructor closes the connection for that reason.
  Status init(const Configuration& config) {
    ::webrtc::PeerConnectionInterface::RTCConfiguration rc;
    rc.sdp_semantics = ::webrtc::SdpSemantics::kUnifiedPlan;
    for (const auto& s : config.ICEServers) {
      ::webrtc::PeerConnectionInterface::IceServer is;
      is.urls = s.URLs;
      is.username = s.Username;
      is.password = s.Credential;
      rc.servers.push_back(std::move(is));
    }
    // Only the exact word "relay" limits the connection to relayed candidates; any other value
    // keeps the stack's default.
    if (config.ICETransportPolicy == "relay") rc.type = ::webrtc::PeerConnectionInterface::kRelay;
    ::webrtc::PeerConnectionDependencies deps(this);
    auto r = core_->factory->CreatePeerConnectionOrError(rc, std::move(deps));
    if (!r.ok()) return Fail(ErrorFromRTC(r.error()));
    pc_ = r.MoveValue();
    return Ok();
  }

  Result<std::shared_ptr<DataChannel>> CreateDataChannel(std::string_view label,
                                                          const DataChannelInit& init) override {
    ::webrtc::DataChannelInit di;
    di.ordered = init.Ordered;
    // Limits are passed on only when set, because an unset optional tells the stack that no limit
    // was asked for, while 0 is a real limit: no retransmission at all.
    if (init.MaxRetransmits) di.maxRetransmits = *init.MaxRetransmits;
    if (init.MaxPacketLifeTimeMS) di.maxRetransmitTime = *init.MaxPacketLifeTimeMS;
    di.protocol = init.Protocol;
    // With an agreed id nothing is announced in-band, so the other side must create its channel
    // with the same id and gets no OnDataChannel event for it.
    if (init.NegotiatedID) {
      di.negotiated = true;
      di.id = *init.NegotiatedID;
    }
    auto r = pc_->CreateDataChannelOrError(std::string(label), &di);
    if (!r.ok()) return Fail(ErrorFromRTC(r.error()));
    return keep(WrapDataChannel(r.MoveValue(), core_->signaling.get()));
  }

  Result<SessionDescription> CreateOffer() override {
    auto obs = rtc::make_ref_counted<CreateObserver>();
    // The future is taken before the call because the stack may answer on another thread before
    // CreateOffer returns. The calling thread then blocks in get() until the observer has the
    // result.
    auto fut = obs->done.get_future();
    pc_->CreateOffer(obs.get(), ::webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
    return fut.get();
  }
  Result<SessionDescription> CreateAnswer() override {
    auto obs = rtc::make_ref_counted<CreateObserver>();
    auto fut = obs->done.get_future();
    pc_->CreateAnswer(obs.get(), ::webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
    return fut.get();
  }
  Status SetLocalDescription(const SessionDescription& desc) override {
    // A description that does not parse returns here, before an observer exists or the stack is
    // called.
    auto d = KX_TRY(toNative(desc));
    auto obs = rtc::make_ref_counted<SetLocalObserver>();
    auto fut = obs->done.get_future();
    pc_->SetLocalDescription(std::move(d), obs);
    return statusOf(fut.get());
  }
  Status SetRemoteDescription(const SessionDescription& desc) override {
    auto d = KX_TRY(toNative(desc));
    auto obs = rtc::make_ref_counted<SetRemoteObserver>();
    auto fut = obs->done.get_future();
    pc_->SetRemoteDescription(std::move(d), obs);
    return statusOf(fut.get());
  }
  // Copies inside the blocking call, since the pointer the stack returns may be replaced by a
  // later description once the signalling thread moves on.
  std::optional<SessionDescription> LocalDescription() const override {
    // The descriptions belong to the signalling thread.
    return core_->signaling->BlockingCall([&] { return fromNative(pc_->local_description()); });
  }
  std::optional<SessionDescription> RemoteDescription() const override {
    return core_->signaling->BlockingCall([&] { return fromNative(pc_->remote_description()); });
  }

  Status AddICECandidate(const ICECandidateInit& c) override {
    // Either locator is enough. The missing one gets a neutral value: a candidate with only
    // sdpMLineIndex 1 is created with mid "" and index 1, one with only sdpMid "a" with mid "a"
    // and index 0.
    if (!c.sdpMid && !c.sdpMLineIndex) return Fail(Error("webrtc: candidate without sdpMid and sdpMLineIndex"));
    ::webrtc::SdpParseError perr;
    std::unique_ptr<::webrtc::IceCandidateInterface> cand(
        ::webrtc::CreateIceCandidate(c.sdpMid.value_or(""), c.sdpMLineIndex.value_or(0), c.candidate, &perr));
    if (!cand) return Fail(Error("webrtc: parse candidate: " + perr.description));
    std::promise<::webrtc::RTCError> done;
    auto fut = done.get_future();
    // The callback refers to the local promise, so this function must not return before fut is
    // ready.
    pc_->AddIceCandidate(std::move(cand), [&done](::webrtc::RTCError err) { done.set_value(std::move(err)); });
    return statusOf(fut.get());
  }

  std::string ConnectionState() const override { return word(pc_->peer_connection_state()); }
  // Reads the standardized state, the same one OnStandardizedIceConnectionChange reports, so
  // polled and announced words agree.
  std::string ICEConnectionState() const override { return word(pc_->standardized_ice_connection_state()); }
  std::string ICEGatheringState() const override { return word(pc_->ice_gathering_state()); }
  std::string SignalingState() const override { return word(pc_->signaling_state()); }

  Result<std::string> GetStats(const Context& ctx) override {
    auto obs = rtc::make_ref_counted<StatsObserver>();
    auto fut = obs->done.get_future();
    pc_->GetStats(obs.get());
    // Waits in 20 ms slices so that a cancelled context ends the call early. A report that takes
    // 50 ms is picked up in the third slice, after two context checks. The observer is
    // reference-counted, so a report that comes after an early return still has somewhere to go.
    while (fut.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      KX_CHECK(ctx.Check());
    }
    return fut.get();
  }

  void Close() override {
    // pc_ is closed but not released, so the state getters and native() still have an object to
    // ask. Channels the caller holds itself outlive the clearing of the list.
    pc_->Close();
    std::lock_guard lk(mu_);
    channels_.clear();
  }

  void OnICECandidate(std::function<void(const std::optional<ICECandidateInit>&)> fn) override {
    set(onCandidate_, std::move(fn));
  }
  void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn) override {
    set(onDataChannel_, std::move(fn));
  }
  void OnConnectionStateChange(std::function<void(const std::string&)> fn) override { set(onConn_, std::move(fn)); }
  void OnICEConnectionStateChange(std::function<void(const std::string&)> fn) override {
    set(onICEConn_, std::move(fn));
  }
  void OnICEGatheringStateChange(std::function<void(const std::string&)> fn) override {
    set(onGathering_, std::move(fn));
  }
  void OnSignalingStateChange(std::function<void(const std::string&)> fn) override {
    set(onSignaling_, std::move(fn));
  }

  // The observer sees only events that come after this call and is held until the connection is
  // destroyed; Close does not drop it.
  void addObserver(std::shared_ptr<::webrtc::PeerConnectionObserver> o) {
    std::lock_guard lk(mu_);
    extra_.push_back(std::move(o));
  }
  ::webrtc::PeerConnectionInterface* native() const { return pc_.get(); }

  // PeerConnectionObserver: the stack's signalling thread.
  void OnSignalingChange(::webrtc::PeerConnectionInterface::SignalingState s) override {
    fire(onSignaling_, word(s));
    for (auto& o : extras()) o->OnSignalingChange(s);
  }
  void OnDataChannel(rtc::scoped_refptr<::webrtc::DataChannelInterface> dc) override {
    // Unlike in the state events, extra observers come first here and get the raw channel. They
    // must run before dc is moved into the wrapper.
    for (auto& o : extras()) o->OnDataChannel(dc);
    auto h = get(onDataChannel_);
    // The wrapper is kept even when no handler is installed, so an announced channel stays alive
    // regardless.
    auto wrapped = keep(WrapDataChannel(std::move(dc), core_->signaling.get()));
    if (h) (*h)(std::move(wrapped));
  }
  void OnRenegotiationNeeded() override {
    for (auto& o : extras()) o->OnRenegotiationNeeded();
  }
  void OnNegotiationNeededEvent(uint32_t id) override {
    for (auto& o : extras()) o->OnNegotiationNeededEvent(id);
  }
  void OnStandardizedIceConnectionChange(::webrtc::PeerConnectionInterface::IceConnectionState s) override {
    fire(onICEConn_, word(s));
    for (auto& o : extras()) o->OnStandardizedIceConnectionChange(s);
  }
  void OnConnectionChange(::webrtc::PeerConnectionInterface::PeerConnectionState s) override {
    fire(onConn_, word(s));
    for (auto& o : extras()) o->OnConnectionChange(s);
  }
  void OnIceGatheringChange(::webrtc::PeerConnectionInterface::IceGatheringState s) override {
    fire(onGathering_, word(s));
    for (auto& o : extras()) o->OnIceGatheringChange(s);
    // The end of gathering is told twice: first as a state word, then, after the extra observers,
    // as a nullopt candidate to the candidate handler.
    if (s == ::webrtc::PeerConnectionInterface::kIceGatheringComplete) {
      if (auto h = get(onCandidate_)) (*h)(std::nullopt);
    }
  }
  void OnIceCandidate(const ::webrtc::IceCandidateInterface* c) override {
    // Extra observers get the candidate even when no handler is installed. It is only borrowed for
    // this call, so the fields below are copied into init.
    for (auto& o : extras()) o->OnIceCandidate(c);
    auto h = get(onCandidate_);
    if (!h) return;
    ICECandidateInit init;
    c->ToString(&init.candidate);
    init.sdpMid = c->sdp_mid();
    init.sdpMLineIndex = static_cast<std::uint16_t>(c->sdp_mline_index());
    init.usernameFragment = c->candidate().username();
    (*h)(init);
  }
  // Track events have no handler in this layer; they reach only the extra observers and are
  // dropped when there are none.
  void OnTrack(rtc::scoped_refptr<::webrtc::RtpTransceiverInterface> t) override {
    for (auto& o : extras()) o->OnTrack(t);
  }
  void OnRemoveTrack(rtc::scoped_refptr<::webrtc::RtpReceiverInterface> r) override {
    for (auto& o : extras()) o->OnRemoveTrack(r);
  }
  void OnAddTrack(rtc::scoped_refptr<::webrtc::RtpReceiverInterface> r,
                  const std::vector<rtc::scoped_refptr<::webrtc::MediaStreamInterface>>& streams) override {
    for (auto& o : extras()) o->OnAddTrack(r, streams);
  }

 private:
  template <class F>
  void set(Handler<F>& slot, std::function<F> fn) {
    std::lock_guard lk(mu_);
    // An empty function is stored as null, which uninstalls the handler. Callers then need only a
    // null test and never invoke an empty std::function, which would throw.
    slot = fn ? std::make_shared<const std::function<F>>(std::move(fn)) : nullptr;
  }
  template <class F>
  Handler<F> get(const Handler<F>& slot) {
    // The lock covers only the pointer copy. mu_ is not recursive, so a handler run under it would
    // deadlock when it installs a handler, creates a channel or closes the connection.
    std::lock_guard lk(mu_);
    return slot;
  }
  void fire(const Handler<void(const std::string&)>& slot, const std::string& s) {
    if (auto h = get(slot)) (*h)(s);
  }
  // As in a browser, a channel (with its handlers) lives while its
  // connection does, whether or not its maker keeps it.
  std::shared_ptr<DataChannel> keep(std::shared_ptr<DataChannel> dc) {
    std::lock_guard lk(mu_);
    channels_.push_back(dc);
    return dc;
  }
  // Returns a copy so that an observer may add another during the loop; the new one takes part
  // from the next event on.
  std::vector<std::shared_ptr<::webrtc::PeerConnectionObserver>> extras() {
    std::lock_guard lk(mu_);
    return extra_;
  }

  // Declared first and so destroyed last: channels and observers are released while the stack's
  // threads still exist.
  std::shared_ptr<FactoryCore> core_;
  rtc::scoped_refptr<::webrtc::PeerConnectionInterface> pc_;
  std::mutex mu_;
  Handler<void(const std::optional<ICECandidateInit>&)> onCandidate_;
  Handler<void(std::shared_ptr<DataChannel>)> onDataChannel_;
  Handler<void(const std::string&)> onConn_, onICEConn_, onGathering_, onSignaling_;
  std::vector<std::shared_ptr<::webrtc::PeerConnectionObserver>> extra_;
  // Gains an entry for each channel made or announced; an entry stays, even for a closed channel,
  // until Close or destruction.
  std::vector<std::shared_ptr<DataChannel>> channels_;
};

}  // namespace

Result<std::shared_ptr<PeerConnection>> newPeerConnection(const std::shared_ptr<FactoryCore>& core,
                                                          const Configuration& config) {
  auto pc = std::make_shared<PeerConnectionImpl>(core);
  // On failure the half-built object is dropped here with pc_ still null.
  KX_CHECK(pc->init(config));
  return std::shared_ptr<PeerConnection>(std::move(pc));
}

::webrtc::PeerConnectionInterface* NativePeerConnection(PeerConnection& pc) {
  // The cast is unchecked: pc must come from newPeerConnection, as must the argument of
  // AddNativeObserver.
  return static_cast<PeerConnectionImpl&>(pc).native();
}

void AddNativeObserver(PeerConnection& pc, std::shared_ptr<::webrtc::PeerConnectionObserver> observer) {
  static_cast<PeerConnectionImpl&>(pc).addObserver(std::move(observer));
}

}  // namespace kx::webrtc
