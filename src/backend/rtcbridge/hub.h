#pragma once
// The media hub: a loopback WebSocket through which the page and the back
// end exchange live media. The page pushes its microphone as PCM; the back
// end pushes decoded remote audio and encoded video. Small JSON commands let
// the page subscribe to the media of a remote track (a sink) and ask for
// keyframes. One page connection at a time, guarded by a per-run token.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "core/task.h"
#include "platform/ws/ws.h"

namespace kx::rtcbridge {

// One formatted line for the application's log.
using LogFunc = std::function<void(const std::string& line)>;

// Binary frame types.
enum : std::uint8_t {
  kFrameMic = 1,
  kFramePCM = 2,
  kFrameVideo = 3,
  kFrameInit = 4,
  kFrameSegment = 5,
};
inline constexpr size_t kHubQueue = 512;
inline constexpr size_t kHubMaxMessage = 1 << 20;

// A remote track's media sink (its audio or video receiver). unsubscribed
// is called under the hub's lock: it must not call into the hub.
class subscriber {
 public:
  virtual ~subscriber() = default;
  virtual void keyframeRequest() = 0;
  virtual void subscribed(const std::string& mode) = 0;
  virtual void unsubscribed() = 0;
};

struct hubFrame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::string_view id;
  std::uint32_t u32 = 0;
  std::span<const std::uint8_t> payload;
};

// "short frame" for a frame too short for its header or id.
Result<hubFrame> parseFrame(std::string_view data);
// Header and payload in one buffer; ids over 255 bytes are cut.
std::string buildFrame(std::uint8_t type, std::uint8_t flags, std::string_view id, std::uint32_t u32,
                       std::span<const std::uint8_t> payload);
// A type-2 frame of signed 16-bit little-endian samples.
std::string buildPCMFrame(std::string_view id, bool stereo, std::uint32_t counter, std::span<const std::int16_t> pcm);

class mediaHub : public std::enable_shared_from_this<mediaHub> {
 public:
  using AudioFunc = std::function<void(const std::string& trackID, std::span<const std::int16_t> samples, bool muted)>;

  // Listens on 127.0.0.1 with a port the system picks and serves the one
  // route "/rtcbridge" in the background.
  static Result<std::shared_ptr<mediaHub>> start(AudioFunc onAudio, LogFunc logf);
  ~mediaHub();

  const std::string& url() const { return url_; }
  const std::string& token() const { return token_; }

  // ("register" and "unregister" are reserved words here.)
  void registerSink(const std::string& id, std::shared_ptr<subscriber> sink);
  // Removes id only while this very sink is registered under it.
  void unregisterSink(const std::string& id, const subscriber* sink);
  // Queues one message for the page without waiting; false when there is
  // no connection or its queue is full (the message is lost).
  bool send(bool binary, std::string data);
  bool sendJSON(const json::Value& v);
  void close();

  // For tests: the standing subscription of id ("" when none).
  std::string subscription(const std::string& id) const;
  bool connected() const;

 private:
  struct conn;
  mediaHub(AudioFunc onAudio, LogFunc logf) : onAudio_(std::move(onAudio)), logf_(std::move(logf)) {}
  void serve(ws::Exchange& ex);
  void onFrame(std::string_view data);
  void onCommand(const std::string& t, const std::string& id, std::string mode);
  void dropSubsLocked();
  void writer(std::shared_ptr<conn> c);

  const AudioFunc onAudio_;
  const LogFunc logf_;
  std::string token_;
  std::string url_;
  std::unique_ptr<ws::Server> srv_;
  TaskGroup writers_;

  mutable std::mutex mu_;
  std::shared_ptr<conn> conn_;
  std::map<std::string, std::string> subs_;
  std::map<std::string, std::shared_ptr<subscriber>> sinks_;
};

}  // namespace kx::rtcbridge
