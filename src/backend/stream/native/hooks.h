#pragma once
// The capture hooks a broadcast runs on: a source, a video pipeline that
// captures and encodes it to H.264, and an audio capture. A platform layer
// supplies them; this platform has none, so a broadcast gets them only from
// an injected source (QASource).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace kx::stream::native {

// "native capture is not supported on this platform"
const Error& ErrNotSupported();
// A read that got nothing within its limit.
const Error& ErrTimeout();
// A read on a closed pipeline or capture.
const Error& ErrClosed();

struct Source {
  std::string ID;
  std::string Kind;  // "monitor", "window" or "camera"
  std::string Name;
  std::uint64_t Handle = 0;
  std::uint32_t PID = 0;
  std::string Exe;
  int Width = 0;
  int Height = 0;
  bool Primary = false;
  bool Minimized = false;
  std::string Link;
  bool IsGame = false;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("id", &Source::ID), field("kind", &Source::Kind), field("name", &Source::Name),
                  field("pid", &Source::PID, omitempty), field("exe", &Source::Exe, omitempty),
                  field("width", &Source::Width, omitempty), field("height", &Source::Height, omitempty),
                  field("primary", &Source::Primary, omitempty), field("minimized", &Source::Minimized, omitempty),
                  field("is_game", &Source::IsGame, omitempty));
  }
};

struct Capabilities {
  bool Supported = false;
  std::string Reason;
  std::string Platform;
  bool WindowCapture = false;
  bool MonitorCapture = false;
  bool CameraCapture = false;
  std::string CaptureMethod;
  bool PortalPicker = false;
  std::string HardwareEncoder;
  bool ProcessAudio = false;
  std::string ProcessAudioReason;
  bool SystemExceptAudio = false;
  bool SystemAudio = false;
  bool ExcludeWindowFromCapture = false;
  bool Borderless = false;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using C = Capabilities;
    return fields(field("supported", &C::Supported), field("reason", &C::Reason, omitempty),
                  field("platform", &C::Platform), field("window_capture", &C::WindowCapture),
                  field("monitor_capture", &C::MonitorCapture), field("camera_capture", &C::CameraCapture),
                  field("capture_method", &C::CaptureMethod), field("portal_picker", &C::PortalPicker),
                  field("hardware_encoder", &C::HardwareEncoder, omitempty),
                  field("process_audio", &C::ProcessAudio),
                  field("process_audio_reason", &C::ProcessAudioReason, omitempty),
                  field("system_except_audio", &C::SystemExceptAudio), field("system_audio", &C::SystemAudio),
                  field("exclude_window_from_capture", &C::ExcludeWindowFromCapture),
                  field("borderless", &C::Borderless));
  }
};

// What this platform can capture: nothing.
Capabilities LinuxCapabilities();

struct VideoConfig {
  Source Src;
  int Width = 0, Height = 0;
  int MaxWidth = 0, MaxHeight = 0;
  int FPS = 0;
  int BitrateKbps = 0;
  bool Cursor = false;
  bool PreferHardware = false;
  int Profile = 100;  // H.264 profile_idc: 100 High, 66 Baseline
  int KeyframeSec = 0;
  bool ForceDXGI = false;
  bool WindowDXGI = false;
};

struct EncodedFrame {
  std::string Data;  // one H.264 access unit, Annex B
  std::chrono::nanoseconds PTS{0};
  bool Key = false;
  int Width = 0, Height = 0;
  std::chrono::nanoseconds EncodeTime{0};
};

struct VideoStats {
  std::int64_t SourceFrames = 0, Submitted = 0, Encoded = 0, DroppedBusy = 0, Repeats = 0, Keyframes = 0;
  double EncodeMsAvg = 0, EncodeMsMax = 0;
  int SourceWidth = 0, SourceHeight = 0, Width = 0, Height = 0, FPS = 0, BitrateKbps = 0;
  bool Hardware = false;
  std::string Encoder, CaptureMethod;
  bool SourceLost = false, Minimized = false, Covered = false;
  std::int64_t IdleMs = 0;
  int SourceRestarts = 0;
  std::string CaptureNote;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using V = VideoStats;
    return fields(field("source_frames", &V::SourceFrames), field("submitted", &V::Submitted),
                  field("encoded", &V::Encoded), field("dropped_busy", &V::DroppedBusy),
                  field("repeats", &V::Repeats), field("keyframes", &V::Keyframes),
                  field("encode_ms_avg", &V::EncodeMsAvg), field("encode_ms_max", &V::EncodeMsMax),
                  field("source_width", &V::SourceWidth), field("source_height", &V::SourceHeight),
                  field("width", &V::Width), field("height", &V::Height), field("fps", &V::FPS),
                  field("bitrate_kbps", &V::BitrateKbps), field("hardware", &V::Hardware),
                  field("encoder", &V::Encoder), field("capture_method", &V::CaptureMethod),
                  field("source_lost", &V::SourceLost), field("minimized", &V::Minimized),
                  field("covered", &V::Covered), field("idle_ms", &V::IdleMs),
                  field("source_restarts", &V::SourceRestarts), field("capture_note", &V::CaptureNote, omitempty));
  }
};

class VideoPipeline {
 public:
  virtual ~VideoPipeline() = default;
  virtual void Close() = 0;
  // The error that ended the pipeline, or none.
  virtual std::optional<Error> Err() = 0;
  // ErrTimeout() when no frame came within limit.
  virtual Result<EncodedFrame> Read(std::chrono::nanoseconds limit) = 0;
  virtual void RequestKeyframe() = 0;
  virtual void SetBitrate(int kbps) = 0;
  virtual void SetFPS(int fps) = 0;
  virtual void SetProfile(int profileIDC) = 0;
  virtual void SetSize(int width, int height) = 0;
  virtual VideoStats Stats() = 0;
};

struct AudioConfig {
  int Mode = 0;  // 1 one process, 2 the system except one process, 3 the whole system
  std::uint32_t PID = 0;
  std::string Target;
};

class AudioCapture {
 public:
  virtual ~AudioCapture() = default;
  virtual void Close() = 0;
  virtual std::optional<Error> Err() = 0;
  virtual float Peak() = 0;
  // Fills samples (interleaved signed 16-bit stereo at 48 kHz) and answers
  // their presentation time.
  virtual Result<std::chrono::nanoseconds> Read(std::vector<std::int16_t>& samples,
                                                std::chrono::nanoseconds limit) = 0;
};

struct AudioApp {
  std::string ID;
  std::uint32_t PID = 0;
  std::string Name;
  std::string Exe;
  std::string Title;
  float Peak = 0;
  bool Active = false;
  bool IsGame = false;
  std::string Target;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("id", &AudioApp::ID), field("pid", &AudioApp::PID), field("name", &AudioApp::Name),
                  field("exe", &AudioApp::Exe, omitempty), field("title", &AudioApp::Title, omitempty),
                  field("peak", &AudioApp::Peak), field("active", &AudioApp::Active),
                  field("is_game", &AudioApp::IsGame, omitempty));
  }
};

// A capture source handed in from outside (tests): its description, its
// capabilities and how to open it.
struct QASource {
  Source Src;
  Capabilities Caps;
  std::function<Result<std::shared_ptr<VideoPipeline>>(const VideoConfig&)> OpenVideo;
  std::function<Result<std::shared_ptr<AudioCapture>>(const AudioConfig&)> OpenAudio;
};

// The platform's hooks; on this platform each fails with ErrNotSupported().
Result<std::string> Thumbnail(const Source& src, int width, int height);
Result<std::shared_ptr<AudioCapture>> OpenAudio(const AudioConfig& cfg);

}  // namespace kx::stream::native
