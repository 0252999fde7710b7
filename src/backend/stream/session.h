#pragma once
// One running screen broadcast: one capture source encoded once, fanned out
// to any number of viewers on peer connections of their own. The session
// owns the capture hooks, the audio run, the viewer table, the quality plan
// and its ladder position, the one-second control tick, the delivery
// watchdog's path memory and the stop sequence.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/stream/ice.h"
#include "backend/stream/native/hooks.h"
#include "backend/stream/plan.h"
#include "backend/stream/viewer.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/events.h"
#include "core/json.h"

namespace kx::stream {

// The page's start request.
struct StartRequest {
  std::string SourceID;
  std::string Profile;
  std::string Audio;  // "", "none", "app", "system", "system_except"
  std::string AudioAppID;
  Tariff Tar;
  bool Cursor = false;
  bool HideCallWindow = false;
  bool Software = false;
  bool NoBorder = false;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = StartRequest;
    return fields(field("source_id", &R::SourceID), field("profile", &R::Profile), field("audio", &R::Audio),
                  field("audio_app_id", &R::AudioAppID, omitempty), field("tariff", &R::Tar),
                  field("cursor", &R::Cursor), field("hide_call_window", &R::HideCallWindow),
                  field("software", &R::Software, omitempty), field("no_border", &R::NoBorder));
  }
};

// Statistics of a broadcast, sent to the page once a second.
struct Stats {
  std::string State, Source, SourceKind, Capture, Encoder;
  bool Hardware = false;
  std::string Codec, Profile, Rung;
  int Width = 0, Height = 0, SourceWidth = 0, SourceHeight = 0, FPSTarget = 0;
  double FPSCapture = 0, FPSEncode = 0;
  int TargetKbps = 0, OutKbps = 0;
  double EncodeMs = 0, EncodeMsMax = 0;
  std::int64_t DroppedBusy = 0, Keyframes = 0;
  std::string Limit;
  bool Minimized = false;
  std::string Audio, AudioApp;
  float AudioLevel = 0;
  int AudioKbps = 0;
  double CPUPct = 0;
  std::int64_t UptimeSec = 0;
  std::vector<ViewerStats> Viewers;
  std::string Err;
  bool Covered = false;
  std::int64_t IdleMs = 0;
  bool NoBorder = false;
  int SourceRestarts = 0;
  std::string CaptureNote;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using S = Stats;
    return fields(field("state", &S::State), field("source", &S::Source), field("source_kind", &S::SourceKind),
                  field("capture", &S::Capture), field("encoder", &S::Encoder), field("hardware", &S::Hardware),
                  field("codec", &S::Codec), field("profile", &S::Profile), field("rung", &S::Rung),
                  field("width", &S::Width), field("height", &S::Height), field("source_width", &S::SourceWidth),
                  field("source_height", &S::SourceHeight), field("fps_target", &S::FPSTarget),
                  field("fps_capture", &S::FPSCapture), field("fps_encode", &S::FPSEncode),
                  field("target_kbps", &S::TargetKbps), field("out_kbps", &S::OutKbps),
                  field("encode_ms", &S::EncodeMs), field("encode_ms_max", &S::EncodeMsMax),
                  field("dropped_busy", &S::DroppedBusy), field("keyframes", &S::Keyframes),
                  field("limit", &S::Limit), field("minimized", &S::Minimized), field("audio", &S::Audio),
                  field("audio_app", &S::AudioApp, omitempty), field("audio_level", &S::AudioLevel),
                  field("audio_kbps", &S::AudioKbps), field("cpu_pct", &S::CPUPct),
                  field("uptime_sec", &S::UptimeSec), field("viewers", &S::Viewers), field("error", &S::Err, omitempty),
                  field("covered", &S::Covered), field("idle_ms", &S::IdleMs), field("no_border", &S::NoBorder),
                  field("source_restarts", &S::SourceRestarts), field("capture_note", &S::CaptureNote, omitempty));
  }
};

// One Opus encoder for a broadcast's audio (48 kHz stereo, 20 ms packets).
class audioEncoder {
 public:
  virtual ~audioEncoder() = default;
  virtual Result<std::string> encode(const std::int16_t* pcm, int samplesPerChannel) = 0;
};
using audioEncoderFactory = std::function<Result<std::unique_ptr<audioEncoder>>()>;

// Process CPU share of the whole machine, from /proc/self/stat.
class cpuMeter {
 public:
  double percent(WallTime now);

 private:
  std::mutex mu_;
  bool have_ = false;
  WallTime at_{};
  std::int64_t ticks_ = 0;
};

// Bad network paths of one viewer id (delivery watchdog).
struct pathPlan {
  bool badDirect = false, badRelayUDP = false, badRelayTCP = false;
  struct applied {
    std::vector<ICEServer> servers;
    std::string policy;
    bool dropRemoteRelay = false;
    bool usable = false;
  };
  applied apply(const std::vector<ICEServer>& servers, const std::string& policy) const;
};
struct pathMemory {
  std::map<std::string, WallTime> bad;
  int stalls = 0;
  pathPlan plan(WallTime now);
};
// "udp", "tcp" or empty for a STUN URL.
std::string turnTransport(const std::string& url);

// What a session needs from outside besides its capture.
struct sessionDeps {
  const Clock* clock = nullptr;  // SystemClock() when null
  linkFactory links;             // the native stack when empty
  audioEncoderFactory opus;      // the Opus wrapper when empty
};

struct iceChoice {
  std::vector<ICEServer> servers;
  std::string policy;
  bool dropRemoteRelay = false;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  static Result<std::shared_ptr<Session>> startSession(const native::AudioApp* app, std::uint32_t excludeP,
                                                       EmitFn emit, const native::QASource* qa,
                                                       StartRequest req, native::Source src, sessionDeps deps = {});
  ~Session();

  Status setAudio(const std::string& mode, const native::AudioApp* app);
  struct audioState {
    std::string mode, name;
    bool running = false;
  };
  audioState audioInfo();

  Result<std::string> AddViewer(const std::string& id, const std::vector<ICEServer>& servers,
                                const std::string& policy, bool preview);
  Status ViewerAnswer(const std::string& id, const std::string& sdp);
  Status ViewerICE(const std::string& id, const std::string& candidateJSON);
  void RemoveViewer(const std::string& id);
  void SetICE(const std::vector<ICEServer>& servers, const std::string& policy);
  std::vector<std::shared_ptr<viewer>> snapshot();
  void viewerFailed(const std::shared_ptr<viewer>& v);
  void requestKeyframe(const std::string& id);
  // Registers v under id, closing (in the background) whoever held it.
  void putViewer(const std::shared_ptr<viewer>& v);
  // Removes v if it is still the one registered under its id.
  void dropViewer(const std::shared_ptr<viewer>& v);

  void fail(const std::string& reason);
  void Stop();
  bool stopWait(Duration limit);
  std::string State();
  bool cancelled() const { return ctx_.Done(); }

  // Control tick and statistics. tick is one control step; the loop runs
  // it and sends the page the statistics that follow.
  void tick();
  void controlTickEmit();
  void setPlan(const std::string& profile, const Tariff& t);
  Stats GetStats();

  // Delivery watchdog.
  iceChoice iceFor(const std::string& id, const std::vector<ICEServer>& servers, const std::string& policy);
  int stallCount(const std::string& id);
  void checkDelivery(const std::vector<std::shared_ptr<viewer>>& vs);
  void onStall(const std::shared_ptr<viewer>& v, std::int64_t nowNS);

  // For viewers.
  void emit(const std::string& event, const json::Value& payload);
  const Clock& clock() const { return *clock_; }
  std::int64_t nowNS() const;
  plan currentPlan();
  int target() const { return target_.load(); }
  const linkFactory& links() const { return links_; }
  int rung();
  bool baseline();
  const native::Capabilities& caps() const { return caps_; }

 private:
  Session(EmitFn emit, StartRequest req, native::Source src, const native::QASource* qa, sessionDeps deps);
  struct audioRun;
  void videoPump();
  void audioPump(std::shared_ptr<audioRun> run);
  void controlLoop();
  void stopSequence();
  void closeViewers(std::vector<std::shared_ptr<viewer>> vs, Duration limit);
  bool hardwarePreference();
  std::pair<int, int> sourceSize(const native::VideoStats& st);

  EmitFn emit_;
  const Clock* clock_;
  linkFactory links_;
  audioEncoderFactory opus_;
  StartRequest req_;
  native::Source src_;
  std::optional<native::QASource> qa_;
  native::Capabilities caps_;
  plan plan_;
  std::shared_ptr<native::VideoPipeline> video_;

  std::mutex audioMu_;
  std::shared_ptr<audioRun> arun_;
  std::uint32_t excludeP_ = 0;

  Context ctx_;
  CancelFunc cancel_;
  std::thread videoTh_, controlTh_;
  std::once_flag stopOnce_;
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopDone_ = false;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<viewer>> viewers_;
  int rung_ = 0;
  bool baseline_ = false;
  std::string limit_;
  ladderCtl ladder_;
  WallTime startedAt_;
  std::string state_ = "starting";
  std::string errText_;
  std::map<std::string, pathMemory> paths_;
  bool haveLastStats_ = false;
  native::VideoStats lastStats_;
  WallTime lastStatsAt_{};
  std::int64_t lastOut_ = 0;

  std::atomic<int> target_{0};
  std::atomic<std::int64_t> lastKeyNS_{0};
  std::atomic<float> audioPeak_{0};
  std::atomic<std::int64_t> outBytes_{0};
  cpuMeter cpu_;
};

std::string audioErrorText(const Error& e);

}  // namespace kx::stream
