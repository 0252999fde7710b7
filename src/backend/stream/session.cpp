/*
 * Runs one broadcast from capture to viewers: startSession opens the encoded video source and, if
 * asked, an audio capture, then starts the threads that read them. A video frame or Opus packet is
 * wrapped once in a shared object and offered to the viewers in a snapshot, so the table lock is
 * not held while sending. AddViewer has to precede ViewerAnswer and ViewerICE for an id, since
 * both look it up in the table. mu_ guards that table and the state, audioMu_ the audio run. Stop,
 * called directly, through fail or by the destructor, runs the shutdown once.
 */
#include "backend/stream/session.h"

#include <algorithm>
#include <cstdlib>

#include "backend/stream/media.h"
#include "backend/stream/opus/opus.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/strings.h"

namespace kx::stream {

namespace {
// The broadcast's audio encoder: general audio at 96 kbit/s with in-band
// FEC for a little loss. The settings' results are not checked: a refusal
// leaves the library's defaults, which still make a usable stream.
class opusAudio final : public audioEncoder {
 public:
  explicit opusAudio(std::shared_ptr<opus::Encoder> e) : e_(std::move(e)) {}
  ~opusAudio() override { e_->Close(); }
  Result<std::string> encode(const std::int16_t* pcm, int samplesPerChannel) override {
    // The samples are interleaved stereo, so the span is twice the per-channel count: 960 samples
    // per channel make 1920 values.
    auto pkt = KX_TRY(e_->Encode({pcm, size_t(samplesPerChannel) * 2}, samplesPerChannel));
    return std::string(reinterpret_cast<const char*>(pkt.data()), pkt.size());
  }

 private:
  std::shared_ptr<opus::Encoder> e_;
};

Result<std::unique_ptr<audioEncoder>> newOpusAudio() {
  auto e = KX_TRY(opus::NewEncoder(48000, 2, opus::kAppAudio));
  (void)e->SetBitrate(96000);
  (void)e->SetComplexity(8);
  (void)e->SetInbandFEC(true);
  (void)e->SetPacketLoss(3);
  return std::unique_ptr<audioEncoder>(std::make_unique<opusAudio>(std::move(e)));
}

}  // namespace

// One audio capture with its encoder and thread. The pump thread holds its own shared_ptr, so the
// run outlives its removal from arun_. closing tells the pump that the end of the capture was
// asked for and is no loss to report.
struct Session::audioRun {
  std::shared_ptr<native::AudioCapture> cap;
  std::unique_ptr<audioEncoder> enc;
  std::string mode;
  std::string name;
  std::atomic<bool> closing{false};
  std::thread pump;  // ends when the capture does: its end is `done`
};

// Turns an audio error into the page's message by searching its text. The order matters: a text
// with both "process_loopback" and "not found" gets the Windows version message. setAudio's own
// "audio app not found" falls through to the last line, and other errors are shown with their raw
// text.
std::string audioErrorText(const Error& e) {
  const std::string& t = e.message();
  if (strings::Contains(t, "process_loopback"))
    return "Звук приложения недоступен на этой версии Windows. Трансляция идёт без звука приложения.";
  if (!strings::Contains(t, "not found")) return "Звук не удалось захватить: " + t;
  return "Приложение для звука не найдено (закрыто?). Трансляция идёт без его звука.";
}

// Copies *qa, so the caller's pointer may go away afterwards, but keeps a given clock by pointer:
// that clock must outlive the session.
Session::Session(EmitFn emit, StartRequest req, native::Source src, const native::QASource* qa, sessionDeps deps)
    : emit_(std::move(emit)),
      clock_(deps.clock ? deps.clock : &SystemClock()),
      links_(deps.links ? std::move(deps.links) : nativeLinks()),
      opus_(deps.opus ? std::move(deps.opus) : audioEncoderFactory(newOpusAudio)),
      req_(std::move(req)),
      src_(std::move(src)) {
  if (qa) qa_ = *qa;
  caps_ = qa_ ? qa_->Caps : native::LinuxCapabilities();
  startedAt_ = clock_->Now();
}

// May run on one of the detached threads that hold the last reference, which is why stopSequence
// checks for joining itself.
Session::~Session() {
  Stop();
}

std::int64_t Session::nowNS() const { return toNS(clock_->Now()); }

// Without a callback the event is dropped before the payload is serialised.
void Session::emit(const std::string& event, const json::Value& payload) {
  if (emit_) emit_(event, json::Marshal(payload));
}

bool Session::hardwarePreference() { return !caps_.HardwareEncoder.empty() && !req_.Software; }

// Builds the session in a fixed order: plan and target, video pipeline, context, audio, state,
// threads. A video failure fails the start, while an audio failure only sends a warning and the
// broadcast goes on silent.
Result<std::shared_ptr<Session>> Session::startSession(const native::AudioApp* app, std::uint32_t excludeP,
                                                       EmitFn emit, const native::QASource* qa, StartRequest req,
                                                       native::Source src, sessionDeps deps) {
  std::shared_ptr<Session> s(new Session(std::move(emit), std::move(req), std::move(src), qa, std::move(deps)));
  if (!s->caps_.Supported) {
    // Nothing has started: the stop sequence has nothing to do or say.
    std::call_once(s->stopOnce_, [] {});
    return Fail(Errorf("%w: %s", native::ErrNotSupported(), s->caps_.Reason));
  }
  bool hw = s->hardwarePreference();
  // plan_ and rung_ are written without mu_ here, as no other thread knows the session yet.
  s->plan_ = makePlan(s->req_.Profile, s->req_.Tar, hw);
  s->rung_ = s->plan_.startRung(s->src_.Width, s->src_.Height);
  frameSize fs = s->plan_.size(s->rung_, s->src_.Width, s->src_.Height);
  // A camera gets no requested size, only the plan's frame rate and the maximum size set below.
  if (s->src_.Kind == "camera") fs.w = fs.h = 0;
  s->target_.store(initialKbps(s->plan_));
  // Hiding the call windows while a monitor (or a borderless window) is
  // captured is the capture platform's business; this one has none.

  native::VideoConfig cfg;
  cfg.Src = s->src_;
  cfg.Width = fs.w;
  cfg.Height = fs.h;
  cfg.MaxWidth = s->plan_.maxW;
  cfg.MaxHeight = s->plan_.maxH;
  cfg.FPS = fs.fps;
  cfg.BitrateKbps = s->target_.load();
  cfg.Cursor = s->req_.Cursor;
  cfg.PreferHardware = hw;
  cfg.Profile = 100;
  cfg.KeyframeSec = 0;
  cfg.ForceDXGI = s->req_.NoBorder && s->src_.Kind == "monitor";
  cfg.WindowDXGI = s->req_.NoBorder && s->src_.Kind == "window";
  auto pipe = (s->qa_ && s->qa_->OpenVideo) ? s->qa_->OpenVideo(cfg)
                                           : Result<std::shared_ptr<native::VideoPipeline>>(
                                                 Fail(native::ErrNotSupported()));
  if (!pipe) {
    // Spending the flag keeps the destructor's Stop from running stopSequence, which would call
    // cancel_ before it is set and announce the end of a broadcast that never began.
    std::call_once(s->stopOnce_, [] {});
    return Fail(pipe.error());
  }
  s->video_ = std::move(*pipe);
  s->excludeP_ = excludeP;
  // The context must exist before setAudio, because the audio pump it starts reads ctx_.
  std::tie(s->ctx_, s->cancel_) = WithCancel(Context::Background());

  if (auto st = s->setAudio(s->req_.Audio, app); !st) {
    log::Printf("[stream] audio: %v", st.error());
    s->emit("stream:warning", json::Value{{"code", "audio_failed"}, {"message", audioErrorText(st.error())}});
  }
  {
    // The state turns live before the video thread starts; otherwise an early failure could set
    // "error" and then be overwritten by "live".
    std::lock_guard lk(s->mu_);
    s->state_ = "live";
  }
  // The threads get a raw pointer, since a shared one would keep the session from ever reaching
  // its destructor. In return, the stop sequence has to wait for them.
  s->videoTh_ = std::thread([s = s.get()] { s->videoPump(); });
  s->controlTh_ = std::thread([s = s.get()] { s->controlLoop(); });
  return s;
}

// Replaces the audio run. The old one is ended before the new mode is looked at, so an unknown
// mode or a failed capture leaves the broadcast without audio, not with the former sound. Calls
// are serialised by audioMu_, which stays held while the old pump is joined; the pump must
// therefore never take it.
Status Session::setAudio(const std::string& mode, const native::AudioApp* app) {
  std::lock_guard alk(audioMu_);
  if (auto run = std::move(arun_)) {
    // The flag goes up before the capture closes: the pump, woken by the close, would otherwise
    // report audio_lost. The encoder is released only after the join, as the pump may still be
    // encoding.
    run->closing.store(true);
    run->cap->Close();
    if (run->pump.joinable()) run->pump.join();
    run->enc.reset();
  }
  native::AudioConfig cfg;
  std::string name;
  if (mode.empty() || mode == "none") return Ok();
  if (mode == "app") {
    if (!app) return Fail("audio app not found");
    cfg = {1, app->PID, app->Target};
    // Only this mode sets a name; for the system modes audioInfo returns an empty one.
    name = app->Name;
  } else if (mode == "system") {
    cfg = {3, 0, ""};
  } else if (mode == "system_except") {
    if (excludeP_ == 0) return Fail("launcher audio process not found");
    cfg = {2, excludeP_, ""};
  } else {
    return Fail(Errorf("unknown audio mode %q", mode));
  }
  auto cap = (qa_ && qa_->OpenAudio) ? qa_->OpenAudio(cfg)
                                     : Result<std::shared_ptr<native::AudioCapture>>(Fail(native::ErrNotSupported()));
  if (!cap) return Fail(cap.error());
  auto enc = opus_();
  if (!enc) {
    (*cap)->Close();
    return Fail(enc.error());
  }
  auto run = std::make_shared<audioRun>();
  run->cap = std::move(*cap);
  run->enc = std::move(*enc);
  run->mode = mode;
  run->name = name;
  run->pump = std::thread([this, run] { audioPump(run); });
  arun_ = std::move(run);
  return Ok();
}

Session::audioState Session::audioInfo() {
  std::lock_guard alk(audioMu_);
  if (!arun_) return {"none", "", false};
  return {arun_->mode, arun_->name, true};
}

// Reads, meters, encodes and fans out audio until the capture ends. The 200 ms read timeout is no
// error and just starts another round; a packet that fails to encode is skipped.
void Session::audioPump(std::shared_ptr<audioRun> run) {
  // 1920 values are 960 stereo samples, 20 ms at 48 kHz, matching the 960 given to encode below.
  std::vector<std::int16_t> buf(1920);
  for (;;) {
    auto pts = run->cap->Read(buf, std::chrono::milliseconds(200));
    if (!pts) {
      if (Is(pts.error(), native::ErrTimeout())) continue;
      if (!ctx_.Done() && !run->closing.load())
        emit("stream:warning", json::Value{{"code", "audio_lost"}, {"message", "Звук трансляции прервался"}});
      return;
    }
    int peak = 0;
    // Widening to int first matters for -32768, whose absolute value does not fit in 16 bits. A
    // peak of 16384 gives level 0.5, and 32768 gives 1.0.
    for (std::int16_t v : buf) peak = std::max(peak, std::abs(int(v)));
    float level = float(peak) / 32768.0f;
    float prev = audioPeak_.load();
    // Raises the shared peak without a lock. A failed exchange reloads prev, so the loop ends once
    // the level is stored or a value at least as high is already there.
    while (level > prev && !audioPeak_.compare_exchange_weak(prev, level)) {
    }
    auto pkt = run->enc->encode(buf.data(), 960);
    if (!pkt) continue;
    auto f = std::make_shared<aframe>(aframe{std::move(*pkt), *pts});
    outBytes_ += static_cast<std::int64_t>(f->data.size());
    for (auto& v : snapshot())
      if (v->connected.load()) v->offerAudio(f);
  }
}

// Fans out encoded frames until the context is cancelled or the pipeline ends. A read error after
// cancellation is the normal stop; before it, fail gets the pipeline's own error text, or
// "pipeline_closed" if it has none.
void Session::videoPump() {
  while (!ctx_.Done()) {
    auto fr = video_->Read(std::chrono::milliseconds(200));
    if (!fr) {
      if (Is(fr.error(), native::ErrTimeout())) continue;
      if (ctx_.Done()) return;
      auto err = video_->Err();
      fail(err ? err->message() : "pipeline_closed");
      return;
    }
    auto f = std::make_shared<vframe>(vframe{std::move(fr->Data), fr->PTS, fr->Key, fr->Width, fr->Height});
    outBytes_ += static_cast<std::int64_t>(f->data.size());
    for (auto& v : snapshot()) v->pushVideo(f);
  }
}

// Runs a control step after each full second; a Sleep cut short by cancellation ends the loop.
void Session::controlLoop() {
  while (clock_->Sleep(ctx_, std::chrono::seconds(1))) controlTickEmit();
}

// Registers the viewer only once its offer exists, so a failure leaves an earlier viewer with the
// same id in place. A preview uses the given servers as they are, while others pass through
// iceFor, which may change them.
Result<std::string> Session::AddViewer(const std::string& id, const std::vector<ICEServer>& servers,
                                       const std::string& policy, bool preview) {
  if (ctx_.Done()) return Fail("stream stopped");
  iceChoice c = preview ? iceChoice{servers, policy, false} : iceFor(id, servers, policy);
  auto v = KX_TRY(viewer::create(shared_from_this(), id, ICEConfig{c.servers, c.policy}, preview));
  auto sdp = KX_TRY(v->offer());
  v->dropRemoteRelay.store(c.dropRemoteRelay);
  putViewer(v);
  return sdp;
}

void Session::putViewer(const std::shared_ptr<viewer>& v) {
  std::shared_ptr<viewer> old;
  {
    std::lock_guard lk(mu_);
    auto& slot = viewers_[v->id];
    old = std::move(slot);
    slot = v;
  }
  // The replaced viewer closes on its own thread, outside mu_, so the caller does not wait.
  // Registering the same viewer twice must not close it, hence the comparison.
  if (old && old != v) std::thread([old] { old->close(); }).detach();
}

// Compares the pointer as well as the id: a replaced viewer that fails late must not remove its
// successor.
void Session::dropViewer(const std::shared_ptr<viewer>& v) {
  std::lock_guard lk(mu_);
  auto it = viewers_.find(v->id);
  if (it != viewers_.end() && it->second == v) viewers_.erase(it);
}

// Applies the answer outside mu_ and then checks the profiles. Since one encoder serves everyone,
// a single viewer that takes Baseline but not High moves the whole broadcast to Baseline.
Status Session::ViewerAnswer(const std::string& id, const std::string& sdp) {
  std::shared_ptr<viewer> v;
  {
    std::lock_guard lk(mu_);
    auto it = viewers_.find(id);
    if (it == viewers_.end()) return Fail(Errorf("no viewer %q", id));
    v = it->second;
  }
  KX_CHECK(v->setAnswer(sdp));
  if (!v->baselineOK() || v->highOK()) return Ok();
  {
    std::lock_guard lk(mu_);
    // Testing and setting under one lock means that of two answers arriving together just one
    // switches the encoder.
    if (baseline_) return Ok();
    baseline_ = true;
  }
  log::Printf("[stream] зритель %s не принимает H.264 High — кодер на Baseline", id);
  video_->SetProfile(66);
  return Ok();
}

Status Session::ViewerICE(const std::string& id, const std::string& candidateJSON) {
  std::shared_ptr<viewer> v;
  {
    std::lock_guard lk(mu_);
    auto it = viewers_.find(id);
    if (it == viewers_.end()) return Fail(Errorf("no viewer %q", id));
    v = it->second;
  }
  return v->addICE(candidateJSON);
}

// Closes the viewer on the caller's thread, after mu_ is released. An unknown id is ignored, so
// repeating the call is harmless.
void Session::RemoveViewer(const std::string& id) {
  std::shared_ptr<viewer> v;
  {
    std::lock_guard lk(mu_);
    auto it = viewers_.find(id);
    if (it == viewers_.end()) return;
    v = std::move(it->second);
    viewers_.erase(it);
  }
  v->close();
}

// Reaches only the viewers registered now; the servers are not stored, so later ones depend on
// what AddViewer is given.
void Session::SetICE(const std::vector<ICEServer>& servers, const std::string& policy) {
  for (auto& v : snapshot()) v->setICE(ICEConfig{servers, policy});
}

// The copied pointers keep the viewers alive for the caller even if they are removed from the
// table meanwhile.
std::vector<std::shared_ptr<viewer>> Session::snapshot() {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<viewer>> out;
  out.reserve(viewers_.size());
  for (auto& [id, v] : viewers_) out.push_back(v);
  return out;
}

void Session::viewerFailed(const std::shared_ptr<viewer>& v) {
  dropViewer(v);
  std::thread([v] { v->close(); }).detach();
}

// Limits keyframe requests from all viewers together to one per 300 ms. With the last one at 1,000
// ms, a request at 1,200 ms is dropped and one at 1,300 ms passes. The viewer's lastKey is updated
// either way. The exchange lets only one of several simultaneous callers through.
void Session::requestKeyframe(const std::string& id) {
  std::int64_t now = nowNS();
  {
    std::lock_guard lk(mu_);
    if (auto it = viewers_.find(id); it != viewers_.end()) it->second->lastKey.store(now);
  }
  std::int64_t last = lastKeyNS_.load();
  if (now - last > 299'999'999 && lastKeyNS_.compare_exchange_strong(last, now)) {
    if (video_) video_->RequestKeyframe();
  }
}

// Records the first failure only and reports it; once stopped or failed, later calls do nothing.
// Stop runs on another thread because the video pump calls this and Stop joins that pump. The new
// thread's reference keeps the session alive meanwhile.
void Session::fail(const std::string& reason) {
  {
    std::lock_guard lk(mu_);
    if (state_ == "stopped" || state_ == "error") return;
    state_ = "error";
    errText_ = reason;
  }
  log::Printf("[stream] ошибка трансляции: %s", reason);
  emit("stream:state",
       json::Value{{"state", "error"}, {"error", reason}, {"source_lost", bool(strings::HasPrefix(reason, "source_lost"))}});
  std::thread([self = shared_from_this()] { self->Stop(); }).detach();
}

// A second caller blocks in call_once until the first has finished the sequence, so returning
// means stopped. The "stopped" event is sent from inside that call, so its callback must not call
// Stop on the same thread.
void Session::Stop() {
  std::call_once(stopOnce_, [this] { stopSequence(); });
  std::lock_guard lk(stopMu_);
  stopDone_ = true;
  stopCv_.notify_all();
}

// Returns false if the stop outlasts the limit. The stop still goes on then, its thread holding a
// reference to the session.
bool Session::stopWait(Duration limit) {
  std::thread([self = shared_from_this()] { self->Stop(); }).detach();
  std::unique_lock lk(stopMu_);
  return stopCv_.wait_for(lk, limit, [&] { return stopDone_; });
}

// Ends everything in an order the pumps rely on: state and table first, then cancellation, then
// the captures. Cancelling before the video closes lets the pump see a wanted end instead of
// calling fail.
void Session::stopSequence() {
  bool wasError;
  std::vector<std::shared_ptr<viewer>> taken;
  {
    std::lock_guard lk(mu_);
    wasError = state_ == "error";
    state_ = "stopped";
    for (auto& [id, v] : viewers_) taken.push_back(v);
    viewers_.clear();
  }
  cancel_();
  if (video_) video_->Close();
  (void)setAudio("none", nullptr);
  closeViewers(std::move(taken), std::chrono::seconds(2));
  for (std::thread* t : {&videoTh_, &controlTh_}) {
    if (!t->joinable()) continue;
    // A thread cannot join itself, so if the sequence runs on one of the two, that one is
    // detached.
    if (t->get_id() == std::this_thread::get_id()) t->detach();
    else t->join();
  }
  // After a failure the page already has the "error" event, so no second one follows.
  if (!wasError) emit("stream:state", json::Value{{"state", "stopped"}});
}

// Closes the viewers in parallel and waits at most limit for all of them. The waiter is shared
// with the detached threads because a slow one may count down after this function has returned.
void Session::closeViewers(std::vector<std::shared_ptr<viewer>> vs, Duration limit) {
  if (vs.empty()) return;
  struct waiter {
    std::mutex mu;
    std::condition_variable cv;
    size_t left;
  };
  auto w = std::make_shared<waiter>();
  w->left = vs.size();
  for (auto& v : vs) {
    std::thread([v, w] {
      v->close();
      std::lock_guard lk(w->mu);
      if (--w->left == 0) w->cv.notify_all();
    }).detach();
  }
  std::unique_lock lk(w->mu);
  if (!w->cv.wait_for(lk, limit, [&] { return w->left == 0; }))
    log::Printf("[stream] зрители не закрылись за %s — не ждём", FormatDuration(limit));
}

std::string Session::State() {
  std::lock_guard lk(mu_);
  return state_;
}

// Returns a copy, so the caller can use it after mu_ is released.
plan Session::currentPlan() {
  std::lock_guard lk(mu_);
  return plan_;
}

int Session::rung() {
  std::lock_guard lk(mu_);
  return rung_;
}

bool Session::baseline() {
  std::lock_guard lk(mu_);
  return baseline_;
}

}  // namespace kx::stream
