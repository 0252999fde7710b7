#pragma once
// The broadcast service: what the page calls to capture a screen or a
// window and send it to viewers and the forwarding server. In a child
// window it knows the main window's process (whose windows it must not
// offer for capture) and the web view's data folder; both are for a
// capture platform, and this one has none: the page is told so, and
// everything behind that answer runs on an injected source.
#include <sys/types.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/stream/native/hooks.h"
#include "backend/stream/plan.h"
#include "backend/stream/session.h"
#include "core/events.h"
#include "core/json.h"
#include "core/window_context.h"

namespace kx::stream {

class sfuClient;

struct SourceDTO {
  native::Source src;
  std::string Thumbnail;
  std::string Icon;
};

struct UpdateRequest {
  std::string Profile;
  Tariff Tar;
  std::string Audio;
  std::string AudioAppID;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using U = UpdateRequest;
    return fields(field("profile", &U::Profile), field("tariff", &U::Tar), field("audio", &U::Audio),
                  field("audio_app_id", &U::AudioAppID, omitempty));
  }
};

// A picture as a data URL: "data:image/jpeg;base64,..." (quality 78) or
// "data:image/png;base64,..."; "" when it cannot be encoded.
std::string dataURL(const std::string& format, int width, int height, const std::vector<std::uint8_t>& rgb);

class Service : public WindowContextHolder {
 public:
  Service(pid_t parentPID, std::string webviewDataDir);
  ~Service();

  pid_t ParentPID() const { return parentPID_; }
  const std::string& WebviewDataDir() const { return webviewDataDir_; }
  // Keeps the window's context; page events go out from then on.
  void Startup(const Context& ctx);
  // Where page events go; nothing is sent before Startup.
  void SetEmitter(EmitFn emit);

  // A capture source from outside (tests); no part of the program sets one.
  void InjectSource(native::QASource qa);
  // The stack, clock and encoder sessions are made with (tests).
  void SetSessionDeps(sessionDeps deps);

  bool Active();
  Result<std::string> AddViewer(std::string id, std::string iceJSON);
  std::string AudioAppForSource(std::string sourceID);
  std::optional<std::vector<native::AudioApp>> AudioApps();
  native::Capabilities Capabilities();
  Status ConnectSFU(std::string wsURL, std::string token, std::string device, std::string iceJSON);
  void DisconnectSFU();
  Status PreviewAudio(std::string mode, std::string appID);
  Result<std::string> PreviewOffer();
  void RemoveViewer(std::string id);
  void SetICE(std::string iceJSON);
  std::vector<SourceDTO> Sources(bool thumbnails, bool unused);
  Result<Stats> Start(StartRequest req);
  Stats GetStats();
  void Stop();
  void StopPreviewAudio();
  Result<std::string> Thumbnail(std::string id, int width, int height);
  Result<Stats> Update(UpdateRequest req);
  Status ViewerAnswer(std::string id, std::string sdp);
  Status ViewerICE(std::string id, std::string candidateJSON);
  std::vector<std::string> Viewers();

  // Compatibility with the shell's older name for a closing window's stop.
  void stopBroadcast() { Stop(); }

 private:
  Result<std::shared_ptr<Session>> current();
  std::optional<native::AudioApp> resolveApp(const std::string& mode, const std::string& appID);
  void emit(const std::string& event, std::string payload);
  EmitFn emitter();

  const pid_t parentPID_;
  const std::string webviewDataDir_;

  std::mutex emitMu_;
  EmitFn emit_;
  std::atomic<bool> started_{false};

  std::mutex startMu_;
  std::mutex mu_;
  std::shared_ptr<Session> sess_;
  std::map<std::string, native::Source> sources_;
  std::map<std::string, native::AudioApp> apps_;
  std::shared_ptr<sfuClient> sfu_;
  std::optional<native::QASource> qa_;
  sessionDeps deps_;

  std::mutex previewMu_;
  std::shared_ptr<native::AudioCapture> preview_;
  std::shared_ptr<std::atomic<bool>> previewStop_;
  std::vector<std::thread> previewTasks_;
};

std::unique_ptr<Service> New(pid_t parentPID, std::string webviewDataDir);

// Stops the broadcast on a task of its own and waits at most limit; past
// it, logs and ends the process at once with status 0, so a hung capture
// never keeps a closed window's process alive.
void StopForExit(Service* s, Duration limit);

}  // namespace kx::stream

namespace kx::json {
// A source for the page: the source's own fields, then its pictures.
template <>
struct Codec<kx::stream::SourceDTO> {
  static void Encode(Writer& w, const kx::stream::SourceDTO& v) {
    std::string obj = Marshal(v.src);
    obj.pop_back();  // the closing brace: the pictures follow
    w.RawBytes(obj);
    auto extra = [&](std::string_view key, const std::string& val) {
      if (val.empty()) return;
      w.Char(',');
      w.String(key);
      w.Char(':');
      w.String(val);
    };
    extra("thumbnail", v.Thumbnail);
    extra("icon", v.Icon);
    w.Char('}');
  }
};
}  // namespace kx::json
