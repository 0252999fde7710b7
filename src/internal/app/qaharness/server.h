#pragma once
// The QA control server: a token-guarded HTTP interface on the loopback
// address through which a test bench drives a running launcher and reads
// its health, resource use and event log. It knows nothing of the
// launcher's services: its caller hands it a record of operations.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"

namespace kx::app::qaharness {

// What an operation gave: its result as JSON (empty: null) and its error.
// Both may be set: the bench sees the result beside the error.
struct Outcome {
  json::Raw result;
  std::optional<Error> error;

  template <class T>
  static Outcome Of(const T& v) {
    return Outcome{json::Raw{json::Marshal(v)}, std::nullopt};
  }
  // The value of r, or no result and its error.
  template <class T>
  static Outcome From(const Result<T>& r) {
    if (!r) return Outcome{{}, r.error()};
    if constexpr (std::is_void_v<T>) return Outcome{};
    else return Of(*r);
  }
  static Outcome Err(Error e) { return Outcome{{}, std::move(e)}; }
};

using Op = std::function<Outcome()>;
using BodyOp = std::function<Outcome(std::string_view body)>;
using NamedOp = std::function<Outcome(std::string_view op, std::string_view body)>;

// The operations the server drives; an absent one answers 501.
struct Bindings {
  Op AuthStatus;
  std::function<Outcome(const std::string& email, const std::string& password)> Login;
  Op Logout;
  Op Profile;
  Op GetSettings;
  BodyOp UpdateSettings;
  Op ListModpacks;
  Op ListInstalledVersions;
  Op CheckUpdate;
  Op DownloadUpdate;
  Op StartUpdate;
  std::function<void()> Quit;
  // Ends what the operations started (a host share and its threads); run
  // at stop even while a request is still being served.
  std::function<void()> Release;
  BodyOp P2PHostStart;
  Op P2PHostStop;
  BodyOp P2PConnect;
  Op P2PStatus;
  Op P2PStop;
  BodyOp MinecraftStart;
  Op MinecraftStatus;
  Op MinecraftStop;
  NamedOp Msg;
  NamedOp Calls;
  // The main window's page, for benches that drive it as a user does:
  // POST /page/eval {"script","timeoutMs"} runs the body of an async
  // function and gives its JSON result; POST /page/snapshot gives
  // {"png": base64}; POST /page/console {"since"} gives {"messages"}.
  BodyOp PageEval;
  BodyOp PageSnapshot;
  BodyOp PageConsole;
  // POST /downloads/enqueue {"tasks":[{"url","sha1","size","path","title"}]}:
  // files for the download manager, kept under the data folder.
  BodyOp DownloadsEnqueue;
};

struct Options {
  std::string Version;
  std::string ControlFile;
  // Neither written to the control file nor logged.
  std::string Token;
  // Extra facts for GET /health, asked anew for each request.
  std::function<std::map<std::string, json::Value>()> Info;
  // How long a request's body has to arrive once its header has.
  std::chrono::milliseconds BodyTimeout = std::chrono::seconds(30);
};

// The control file's content.
struct ControlInfo {
  int pid = 0;
  int port = 0;
  std::string version;
  WallTime started_at{};
  static constexpr auto json_fields() {
    using namespace kx::json;
    using C = ControlInfo;
    return fields(field("pid", &C::pid), field("port", &C::port), field("version", &C::version),
                  field("started_at", &C::started_at));
  }
};

// The HTTP status an operation's error answers with instead of 500; found
// anywhere in the error's chain.
struct HTTPStatus : ErrorDetail {
  explicit HTTPStatus(int c) : code(c) {}
  int code;
};
Error httpError(int code, const Error& err);

inline constexpr size_t kMaxBody = 1 << 20;

// KESTROVA_QA_CONTROL_FILE and KESTROVA_QA_CONTROL_TOKEN are both set
// (non-blank). QA mode itself is the caller's test.
bool Enabled();
Options OptionsFromEnv(std::string version, std::function<std::map<std::string, json::Value>()> info);

// At most one server per process; a failed start leaves nothing behind.
Status Start(const Options& opts, const Bindings& bind);
// Stops the running server, if any, waiting up to 2 s for requests in
// flight. The control file stays.
void Stop();

// The port of the running server, 0 when none runs.
int runningPort();

}  // namespace kx::app::qaharness
