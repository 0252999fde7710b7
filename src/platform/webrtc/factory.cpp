#include <api/call/call_factory_interface.h>
#include <api/rtc_event_log/rtc_event_log_factory.h>
#include <api/task_queue/default_task_queue_factory.h>
#include <rtc_base/logging.h>
#include <rtc_base/ssl_adapter.h>

#include <mutex>

#include "core/log.h"
#include "core/strings.h"
#include "platform/webrtc/internal.h"

// The stack tells "nobody listens below this severity" only by having no
// sink at all: with our warning sink attached it formats every info and
// verbose line (several per data-channel message on its hot path, with
// its checks built in) and then drops it. The class it befriends for its
// own tests lets us mark the lines below the sinks' level as unheard; its
// sinks still get every line at or above their level.
namespace rtc {
class LogMessageForTesting {
 public:
  static void QuietBelowSinks() { LogMessage::streams_empty_.store(true, std::memory_order_relaxed); }
};
}  // namespace rtc

namespace kx::webrtc {

namespace {

// The stack's warnings go to the process log. Session descriptions,
// candidates and ICE credentials never do: a line that may carry one is
// replaced whole. The stack's own debug output stays off (its INFO level
// alone halves data-channel throughput).
class LogSink final : public rtc::LogSink {
 public:
  void OnLogMessage(const std::string& message) override { write(message); }
  void OnLogMessage(absl::string_view message) override { write(std::string_view(message.data(), message.size())); }

 private:
  static void write(std::string_view message) {
    std::string line = strings::TrimSpace(message);
    // The stack's count of blocking thread hops is bookkeeping, not news.
    if (line.empty() || line.find("): Blocking ") != std::string::npos) return;
    static constexpr std::string_view kSecretMarks[] = {"candidate", "a=", "v=0", "ice-pwd", "ice-ufrag",
                                                        "fingerprint", "ufrag", "password", "credential",
                                                        "Failed to parse"};
    for (auto mark : kSecretMarks) {
      if (line.find(mark) != std::string::npos) {
        line = "[REDACTED]";
        break;
      }
    }
    log::Printf("webrtc: %s", line);
  }
};

void installLogging(bool warnings) {
  static std::once_flag once;
  static LogSink* sink = nullptr;
  std::call_once(once, [] {
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    rtc::LogMessage::SetLogToStderr(false);
    rtc::InitializeSSL();
  });
  static std::mutex mu;
  std::lock_guard lk(mu);
  if (warnings && !sink) {
    sink = new LogSink();  // lives as long as the process's stack
    rtc::LogMessage::AddLogToStream(sink, rtc::LS_WARNING);
    rtc::LogMessageForTesting::QuietBelowSinks();
  }
}

std::mutex gDefaultMu;
FactoryOptions gDefaultOptions;
std::shared_ptr<Factory>* gDefault = nullptr;

}  // namespace

FactoryCore::~FactoryCore() {
  // The stack's factory goes first, on its own threads, then the threads.
  factory = nullptr;
  signaling->Stop();
  worker->Stop();
  network->Stop();
}

class FactoryImpl final : public Factory {
 public:
  explicit FactoryImpl(std::shared_ptr<FactoryCore> core) : core_(std::move(core)) {}

  Result<std::shared_ptr<PeerConnection>> NewPeerConnection(const Configuration& config) override {
    return newPeerConnection(core_, config);
  }
  const FactoryOptions& Options() const override { return core_->opts; }
  const std::shared_ptr<FactoryCore>& core() const { return core_; }

 private:
  std::shared_ptr<FactoryCore> core_;
};

Result<std::shared_ptr<Factory>> NewFactoryWithDependencies(const FactoryOptions& opts, DependencyHook hook) {
  installLogging(opts.LogWarnings);
  auto core = std::make_shared<FactoryCore>();
  core->opts = opts;
  core->network = rtc::Thread::CreateWithSocketServer();
  core->worker = rtc::Thread::Create();
  // A socket server of its own lets the signalling thread watch a local
  // socket next to its tasks (DataChannel::WatchReadable).
  core->signaling = rtc::Thread::CreateWithSocketServer();
  core->network->SetName("kx_rtc_network", nullptr);
  core->worker->SetName("kx_rtc_worker", nullptr);
  core->signaling->SetName("kx_rtc_signaling", nullptr);
  if (!core->network->Start() || !core->worker->Start() || !core->signaling->Start()) {
    return Fail(Error("webrtc: start stack threads"));
  }

  ::webrtc::PeerConnectionFactoryDependencies deps;
  deps.network_thread = core->network.get();
  deps.worker_thread = core->worker.get();
  deps.signaling_thread = core->signaling.get();
  deps.task_queue_factory = ::webrtc::CreateDefaultTaskQueueFactory();
  deps.call_factory = ::webrtc::CreateCallFactory();
  deps.event_log_factory = std::make_unique<::webrtc::RtcEventLogFactory>(deps.task_queue_factory.get());
  if (hook) hook(deps);

  core->factory = ::webrtc::CreateModularPeerConnectionFactory(std::move(deps));
  if (!core->factory) return Fail(Error("webrtc: create peer connection factory"));
  ::webrtc::PeerConnectionFactoryInterface::Options o;
  if (opts.AllowLoopback) o.network_ignore_mask = 0;
  core->factory->SetOptions(o);
  return std::shared_ptr<Factory>(std::make_shared<FactoryImpl>(std::move(core)));
}

Result<std::shared_ptr<Factory>> NewFactory(const FactoryOptions& opts) { return NewFactoryWithDependencies(opts, {}); }

void SetDefaultFactoryOptions(const FactoryOptions& opts) {
  std::lock_guard lk(gDefaultMu);
  gDefaultOptions = opts;
  // The next DefaultFactory call makes a factory with these options;
  // connections made before keep theirs.
  if (gDefault) gDefault->reset();
}

Result<std::shared_ptr<Factory>> DefaultFactory() {
  std::lock_guard lk(gDefaultMu);
  // Never destroyed: the stack's threads must outlive every connection,
  // including ones still closing while the process exits.
  if (!gDefault) gDefault = new std::shared_ptr<Factory>();
  if (!*gDefault) *gDefault = KX_TRY(NewFactory(gDefaultOptions));
  return *gDefault;
}

static FactoryCore& coreOf(Factory& f) { return *static_cast<FactoryImpl&>(f).core(); }

::webrtc::PeerConnectionFactoryInterface* NativeFactory(Factory& f) { return coreOf(f).factory.get(); }
rtc::Thread* SignalingThread(Factory& f) { return coreOf(f).signaling.get(); }
rtc::Thread* WorkerThread(Factory& f) { return coreOf(f).worker.get(); }
rtc::Thread* NetworkThread(Factory& f) { return coreOf(f).network.get(); }

Error ErrorFromRTC(const ::webrtc::RTCError& err) {
  std::string msg = err.message();
  std::string type = ::webrtc::ToString(err.type());
  if (msg.empty()) return Error(type);
  return Error(type + ": " + msg);
}

}  // namespace kx::webrtc
