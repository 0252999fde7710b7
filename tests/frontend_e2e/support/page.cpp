#include "frontend_e2e/support/page.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "core/base64.h"
#include "core/files.h"
#include "core/strings.h"
#include "platform/http/client.h"
#include "support/devworld.h"
#include "support/netns.h"

namespace kx::e2e {

namespace {

using kx::testing::BinaryDir;
using kx::testing::Slurp;
using kx::testing::SourceDir;
using Clock = std::chrono::steady_clock;

const std::string& prelude() {
  static const std::string p = Slurp(SourceDir() + "/tests/frontend_e2e/support/page_prelude.js");
  return p;
}

// The process has exited (a zombie nobody has reaped yet counts).
bool ended(pid_t pid) {
  const std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// The end of a child of ours as waitpid gives it, without reaping it (the
// Process that owns it does that); empty while it runs or once reaped.
std::optional<proc::ExitStatus> peekEnd(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
    return std::nullopt;
  proc::ExitStatus st;
  if (info.si_code == CLD_EXITED) {
    st.code = info.si_status;
  } else {
    st.signal = info.si_status;
    st.coreDumped = info.si_code == CLD_DUMPED;
  }
  return st;
}

// Cores go to the working folder of the process that dumps them while the
// system's pattern names no folder of its own. The launcher is started in
// a folder of its test, so its core is told from any other; posix_spawn
// sets no limits, so the child gets its limit the moment it runs.
void allowCore(pid_t pid) {
  constexpr rlim_t kCoreBytes = rlim_t{1} << 30;
  rlimit had{};
  if (::prlimit(pid, RLIMIT_CORE, nullptr, &had) != 0) return;
  const rlimit want{std::min(kCoreBytes, had.rlim_max), had.rlim_max};
  (void)::prlimit(pid, RLIMIT_CORE, &want, nullptr);
}

// Every thread's stack in the newest core under dir, or why there is none.
std::string coreBacktrace(const std::string& exe, const std::string& dir) {
  const std::string pattern = strings::TrimSpace(Slurp("/proc/sys/kernel/core_pattern"));
  if (pattern.starts_with("|") || pattern.find('/') != std::string::npos)
    return "its core went where the system's pattern says (" + pattern + "): no backtrace here\n";
  std::error_code ec;
  std::filesystem::path core;
  std::filesystem::file_time_type newest{};
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (!e.is_regular_file(ec) || !e.path().filename().string().starts_with("core")) continue;
    if (core.empty() || e.last_write_time(ec) > newest) {
      core = e.path();
      newest = e.last_write_time(ec);
    }
  }
  if (core.empty()) return "no core in " + dir + "\n";
  auto gdb = proc::LookPath("gdb");
  if (!gdb) return "gdb is not installed: no backtrace of " + core.string() + "\n";
  auto r = RunDisplayTool(*gdb, {"-batch", "-nx", "-ex", "thread apply all bt", exe, core.string()});
  if (!r) return "gdb " + core.string() + ": " + r.error().message() + "\n";
  return "backtrace of " + core.string() + ":\n" + r->stdoutData;
}

// A file another process writes whole (by a rename) shows up: polled, as
// nothing tells us it was written. Also ends when the writer has exited.
json::Value waitJSONFile(const std::string& path, const proc::Process& writer, Millis limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    auto v = json::Value::parse(Slurp(path), nullptr, false);
    if (v.is_object() && v.contains("port")) return v;
    if (writer.Exited() || ended(writer.Pid())) break;
    std::this_thread::sleep_for(10ms);
  }
  return nullptr;
}

struct HTTPReply {
  int status = 0;
  std::string body;
  std::string error;
};

HTTPReply httpCall(const std::string& method, const std::string& url, const std::string& body,
                   const std::vector<std::pair<std::string, std::string>>& headers, Millis limit) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  http::Request req(ctx, method, url);
  for (const auto& [k, v] : headers) req.header.Set(k, v);
  if (!body.empty()) {
    req.body = body;
    req.header.Set("Content-Type", "application/json");
  }
  req.max_body = -1;
  http::Client client;
  auto r = client.Do(req);
  cancel();
  if (!r) return {0, "", r.error().message()};
  return {r->status_code, std::move(r->body), ""};
}

constexpr auto kOutputAfterEnd = std::chrono::seconds(5);

// The program with both its streams into lines; null (and a failure)
// when it cannot start.
std::unique_ptr<proc::Process> startLogged(proc::Command cmd, Lines& lines) {
  cmd.stdoutMode = proc::Output::Lines;
  cmd.stderrMode = proc::Output::Lines;
  cmd.onStdoutLine = lines.Fn();
  cmd.onStderrLine = lines.Fn();
  // A process it started (a web process, a small window) may hold its
  // streams past its end: its wait reads them for this long at most.
  cmd.waitDelay = kOutputAfterEnd;
  auto p = proc::Start(cmd);
  if (!p) {
    ADD_FAILURE() << cmd.path << ": " << p.error().message();
    return nullptr;
  }
  return std::move(*p);
}

std::string jsString(const std::string& s) { return json::Marshal(s); }

std::string processLine(pid_t pid) {
  std::string line = Slurp("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(line.begin(), line.end(), '\0', ' ');
  return std::to_string(pid) + " " + line;
}

// The running processes of the built executable whose environment holds
// entry: the launchers of a test and the windows they start.
std::vector<pid_t> ourProcessesWith(const std::string& entry) {
  std::error_code ec;
  const auto exe = std::filesystem::canonical(BinaryDir() + "/kestrova", ec).string();
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto linked = std::filesystem::read_symlink(e.path() / "exe", ec).string();
    // A rebuild meanwhile leaves the link naming the replaced file; a test
    // that starts the build under another name runs the same file.
    if (ec || (linked != exe && linked != exe + " (deleted)" && !std::filesystem::equivalent(e.path() / "exe", exe, ec))) continue;
    const std::string environ = Slurp(e.path() / "environ");
    if (environ.find(entry + '\0') == std::string::npos) continue;
    out.push_back(std::stoi(name));
  }
  return out;
}

// Until pid has ended (a zombie counts) or end passes; true when it ended.
bool waitEnd(pid_t pid, Clock::time_point end) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return true;  // gone already
  for (;;) {
    if (ended(pid)) break;
    const auto left = std::chrono::duration_cast<Millis>(end - Clock::now()).count();
    if (left <= 0) {
      ::close(fd);
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
  ::close(fd);
  return true;
}

bool errorLevel(const std::string& level) {
  return level == "error" || level == "uncaught" || level == "unhandledrejection" || level == "resource";
}

std::string testName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info ? std::string(info->test_suite_name()) + "." + info->name() : "unknown";
}

std::string safeName(std::string s) {
  for (char& c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) c = '_';
  return s;
}

}  // namespace

// ------------------------------------------------------------------- Lines

proc::LineFunc Lines::Fn() {
  return [this](std::string_view line) {
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
  };
}

bool Lines::WaitFor(std::string_view part, Millis limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] {
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  });
}

bool Lines::Has(std::string_view part) { return WaitFor(part, 0ms); }

std::string Lines::All() {
  std::lock_guard lk(mu_);
  return strings::Join(lines_, "\n");
}

std::string Lines::Tail(size_t n) {
  std::lock_guard lk(mu_);
  const size_t from = lines_.size() > n ? lines_.size() - n : 0;
  return strings::Join(std::vector<std::string>(lines_.begin() + static_cast<std::ptrdiff_t>(from), lines_.end()), "\n");
}

// ------------------------------------------------------------------- World

World::World(const std::string& dir, std::vector<std::string> extraArgs) : dir_(dir), args_(std::move(extraArgs)) {
  start();
}

World::~World() { Stop(); }

void World::start() {
  const std::string script = SourceDir() + "/tools/devworld/devworld.py";
  if (!std::filesystem::exists(script)) {
    ADD_FAILURE() << "the development world is missing: " << script;
    return;
  }
  const std::string ready = dir_ + "/ready.json";
  std::filesystem::create_directories(dir_);
  std::filesystem::remove(ready);
  proc::Command cmd;
  cmd.path = "/usr/bin/python3";
  cmd.args = {script, "--ready-file", ready};
  cmd.env = {kx::testing::DevWorldEnv()};
  // Back on the port it had, so a launcher that saw it go finds it again.
  if (port_ != 0) cmd.args.insert(cmd.args.end(), {"--port", std::to_string(port_)});
  cmd.args.insert(cmd.args.end(), args_.begin(), args_.end());
  proc_ = startLogged(cmd, log_);
  if (!proc_) return;
  info_ = waitJSONFile(ready, *proc_, kWait);
  if (!info_.is_object()) {
    ADD_FAILURE() << "the development world did not come up:\n" << log_.All();
    port_ = 0;
    return;
  }
  port_ = info_["port"].get<int>();
}

std::string World::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> World::LauncherEnv() const {
  auto s = [&](const char* k) { return info_.contains(k) && info_[k].is_string() ? info_[k].get<std::string>() : ""; };
  auto mojang = [&](const char* k) {
    const json::Value& m = info_.contains("mojang") ? info_["mojang"] : json::Value();
    return m.is_object() && m.contains(k) && m[k].is_string() ? m[k].get<std::string>() : "";
  };
  return {
      "VELKAPI_URL=" + s("api"),
      "KESTROVA_MONITORING_URL=" + s("monitoring"),
      "KESTROVA_QA_ALLOW_HTTP=1",
      "KESTROVA_QA_RELEASE_PUBKEY=" + s("release_pubkey"),
      "JAVA_API_BASE_URL=" + s("java_api"),
      "MODRINTH_API_BASE_URL=" + s("modrinth"),
      // Blank unless the world serves the public side (--public).
      "KESTROVA_MOJANG_META_URL=" + mojang("piston_meta"),
      "KESTROVA_MOJANG_RESOURCES_URL=" + mojang("resources"),
      "KESTROVA_LOADER_META_URL=" + s("loader_meta"),
  };
}

World::Reply World::Call(const std::string& method, const std::string& path, const std::string& body) {
  auto r = httpCall(method, url() + path, body, {}, kWait);
  if (!r.error.empty()) ADD_FAILURE() << "world " << method << " " << path << ": " << r.error;
  return {r.status, std::move(r.body)};
}

json::Value World::Reply::json() const { return json::Value::parse(body, nullptr, false); }

void World::Stop() {
  if (!proc_) return;
  // At once, as a server that goes away does: a shutdown that waited for
  // the launcher's open sockets took a minute.
  (void)proc_->Kill();
  proc_->Wait();
  proc_.reset();
}

void World::Restart() {
  Stop();
  start();
}

// ---------------------------------------------------------------- Launcher

Launcher::Launcher(const std::string& home, const LaunchOptions& opts, std::vector<std::string> env,
                   std::string screenshotDir, int* screenshotCounter)
    : token_("e2e-" + std::to_string(::getpid()) + "-" + std::to_string(Clock::now().time_since_epoch().count())),
      control_(home + "/qa/control.json"),
      shotDir_(std::move(screenshotDir)),
      shotCounter_(screenshotCounter) {
  binary_ = opts.binary.empty() ? BinaryDir() + "/kestrova" : opts.binary;
  if (!std::filesystem::exists(binary_)) {
    ADD_FAILURE() << "not built: " << binary_;
    return;
  }
  std::filesystem::remove(control_);
  home_ = home;
  std::filesystem::create_directories(home_);
  proc::Command cmd;
  cmd.path = binary_;
  cmd.dir = home_;
  cmd.args = opts.args;
  cmd.env = std::move(env);
  cmd.env.push_back("KESTROVA_QA_CONTROL_FILE=" + control_);
  cmd.env.push_back("KESTROVA_QA_CONTROL_TOKEN=" + token_);
  cmd.env.insert(cmd.env.end(), opts.env.begin(), opts.env.end());
  env_ = cmd.env;
  startedAt_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  proc_ = startLogged(cmd, log_);
  if (!proc_) return;
  allowCore(proc_->Pid());
  auto ctl = waitJSONFile(control_, *proc_, kWait);
  if (!ctl.is_object()) {
    ADD_FAILURE() << "kestrova wrote no control file:\n" << EndReport();
    return;
  }
  port_ = ctl["port"].get<int>();
}

Launcher::Launcher(Attached, std::string controlFile, std::string token, std::string screenshotDir,
                   int* screenshotCounter)
    : token_(std::move(token)),
      control_(std::move(controlFile)),
      shotDir_(std::move(screenshotDir)),
      shotCounter_(screenshotCounter) {}

bool Launcher::StartAgain(const std::vector<std::string>& args) {
  proc::Command cmd;
  cmd.path = BinaryDir() + "/kestrova";
  cmd.args = args;
  // Without a control file of its own: the running one's stays its.
  for (const auto& e : env_)
    if (!e.starts_with("KESTROVA_QA_CONTROL_")) cmd.env.push_back(e);
  cmd.stdoutMode = proc::Output::Capture;
  cmd.stderrMode = proc::Output::Capture;
  auto [ctx, cancel] = WithTimeout(Context::Background(), kWait);
  auto r = proc::Run(ctx, cmd);
  cancel();
  if (!r) {
    ADD_FAILURE() << "second start: " << r.error().message();
    return false;
  }
  return true;
}

std::unique_ptr<Launcher> Launcher::ChildWindow(const std::string& kind, Millis limit) {
  std::unique_ptr<Launcher> w(new Launcher(Attached{}, control_ + "." + kind, token_, shotDir_, shotCounter_));
  const auto end = Clock::now() + limit;
  for (;;) {
    // A file left by an earlier window of the kind names a port nobody
    // answers on any more; the next window writes it again.
    auto ctl = json::Value::parse(Slurp(w->control_), nullptr, false);
    if (ctl.is_object() && ctl.contains("port")) {
      w->port_ = ctl["port"].get<int>();
      if (w->QA("GET", "/health", "", 2s).value("dom_ready", false)) return w;
      w->port_ = 0;
    }
    if (Clock::now() > end) {
      ADD_FAILURE() << "no " << kind << " window answered within " << limit.count() << " ms:\n" << log_.All();
      return w;
    }
    // Nothing pushes a window's start; its control file is read again.
    std::this_thread::sleep_for(20ms);
  }
}

bool Launcher::WaitClosed(Millis limit) {
  const auto end = Clock::now() + limit;
  while (port_ && QA("GET", "/health", "", 2s).value("ok", false)) {
    if (Clock::now() > end) {
      ADD_FAILURE() << "the window is still open after " << limit.count() << " ms";
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  port_ = 0;
  return true;
}

Launcher::~Launcher() {
  if (proc_ && !proc_->Exited()) Kill();
}

pid_t Launcher::pid() const { return proc_ ? proc_->Pid() : 0; }

json::Value Launcher::QA(const std::string& method, const std::string& path, const std::string& body, Millis limit) {
  if (!port_) return {{"ok", false}, {"error", "the launcher is not running"}};
  // An operation (a download, a script) holds its request for as long as
  // it runs; its own limits end it first.
  auto r = httpCall(method, "http://127.0.0.1:" + std::to_string(port_) + path, body, {{"X-QA-Token", token_}}, limit);
  if (!r.error.empty()) {
    if (Ended()) r.error += " (the launcher has ended)";
    return {{"ok", false}, {"error", r.error}};
  }
  auto v = json::Value::parse(r.body, nullptr, false);
  if (!v.is_object()) return {{"ok", false}, {"error", "status " + std::to_string(r.status) + ": " + r.body}};
  return v;
}

json::Value Launcher::QAOk(const std::string& method, const std::string& path, const std::string& body) {
  auto v = QA(method, path, body);
  if (!v.value("ok", false)) {
    ADD_FAILURE() << method << " " << path << ": " << v.dump();
    return nullptr;
  }
  return v.contains("result") ? v["result"] : json::Value();
}

json::Value Launcher::Events(std::int64_t since) {
  auto v = QA("GET", "/events?since=" + std::to_string(since));
  return v.contains("events") ? v["events"] : json::Value::array();
}

Result<json::Value> Launcher::TryEval(const std::string& script, Millis limit) {
  toFront();
  json::Value body = {{"script", prelude() + "\n" + script}, {"timeoutMs", limit.count()}};
  auto v = QA("POST", "/page/eval", body.dump(), limit + 30s);
  if (!v.value("ok", false)) return Fail(v.value("error", std::string("page eval failed")));
  return v.contains("result") ? v["result"] : json::Value();
}

json::Value Launcher::Eval(const std::string& script, Millis limit) {
  auto r = TryEval(script, limit);
  if (!r) {
    ADD_FAILURE() << "in the page: " << r.error().message() << "\nscript: " << script;
    return nullptr;
  }
  return *r;
}

bool Launcher::WaitFor(const std::string& expr, const std::string& what, Millis limit) {
  // The page's own wait, so the condition is seen the moment it holds; the
  // request's own limit lies beyond it.
  auto r = TryEval("return await kx.waitFor(() => (" + expr + "), " + std::to_string(limit.count()) + ");",
                   limit + 15s);
  if (r && r->is_boolean() && r->get<bool>()) return true;
  ADD_FAILURE() << "waited " << limit.count() << " ms for " << (what.empty() ? expr : what)
                << (r ? "" : ": " + r.error().message());
  Screenshot("failed-wait");
  return false;
}

bool Launcher::WaitShown(const std::string& selector, Millis limit) {
  return WaitFor("kx.shown(" + jsString(selector) + ")", selector + " to show", limit);
}

bool Launcher::WaitGone(const std::string& selector, Millis limit) {
  return WaitFor("!kx.shown(" + jsString(selector) + ")", selector + " to go", limit);
}

bool Launcher::WaitText(const std::string& selector, const std::string& text, Millis limit) {
  return WaitFor("(kx.text(" + jsString(selector) + ") || '').includes(" + jsString(text) + ")",
                 selector + " to read \"" + text + "\"", limit);
}

bool Launcher::WaitFirstPaint(Millis limit) {
  return WaitFor("performance.getEntriesByName('kx:first-paint').length > 0", "the page's first paint", limit);
}

void Launcher::Click(const std::string& selector) { Eval("return kx.click(" + jsString(selector) + ");"); }
void Launcher::Type(const std::string& selector, const std::string& text) {
  Eval("return kx.type(" + jsString(selector) + ", " + jsString(text) + ");");
}
void Launcher::SetValue(const std::string& selector, const std::string& value) {
  Eval("return kx.setValue(" + jsString(selector) + ", " + jsString(value) + ");");
}
void Launcher::Check(const std::string& selector, bool on) {
  Eval("return kx.check(" + jsString(selector) + ", " + (on ? "true" : "false") + ");");
}
void Launcher::Press(const std::string& selector, const std::string& key) {
  Eval("return kx.press(" + jsString(selector) + ", " + jsString(key) + ");");
}
void Launcher::Blur(const std::string& selector) { Eval("return kx.blur(" + jsString(selector) + ");"); }

void Launcher::Drop(const std::string& selector, const std::vector<File>& files) {
  json::Value list = json::Value::array();
  for (const auto& f : files)
    list.push_back({{"name", f.name}, {"type", f.type}, {"base64", base64::Encode(f.content, base64::Encoding::Std)}, {"path", f.path}});
  Eval("return kx.drop(" + jsString(selector) + ", " + list.dump() + ");");
}

std::string Launcher::Text(const std::string& selector) {
  auto v = Eval("return kx.text(" + jsString(selector) + ");");
  return v.is_string() ? v.get<std::string>() : "";
}

int Launcher::Count(const std::string& selector) {
  auto v = Eval("return document.querySelectorAll(" + jsString(selector) + ").length;");
  return v.is_number() ? v.get<int>() : -1;
}

Result<proc::Completed> RunDisplayTool(const std::string& tool, std::vector<std::string> args) {
  proc::Command cmd;
  cmd.path = tool;
  cmd.args = std::move(args);
  cmd.stdoutMode = proc::Output::Capture;
  cmd.stderrMode = proc::Output::Capture;
  auto [ctx, cancel] = WithTimeout(Context::Background(), kWait);
  auto r = proc::Run(ctx, cmd);
  cancel();
  return r;
}

std::string DisplayTool(const std::string& tool, std::vector<std::string> args) {
  const std::string first = args.empty() ? "" : args.front();
  auto r = RunDisplayTool(tool, std::move(args));
  if (!r) {
    // A helper of ours says on its error output why it found nothing.
    const auto* exit = As<proc::ExitError>(r.error());
    ADD_FAILURE() << tool << " " << first << ": " << r.error().message() << (exit ? "\n" + exit->stderrData : "");
  }
  return r ? r->stdoutData : "";
}

std::vector<std::string> WindowsOf(std::int64_t pid) {
  // Asked again until a window is there: a search with --sync ends with a
  // failure, not a wait, when a window of the display goes away under it
  // (another window closing as this one maps).
  const auto end = std::chrono::steady_clock::now() + kWait;
  std::string last = "no window yet";
  while (std::chrono::steady_clock::now() < end) {
    auto r = RunDisplayTool("xdotool", {"search", "--onlyvisible", "--pid", std::to_string(pid)});
    if (r) {
      std::vector<std::string> ids;
      for (auto id : strings::Fields(r->stdoutData)) ids.emplace_back(id);
      if (!ids.empty()) return ids;
    } else {
      last = r.error().message();
    }
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "no window of process " << pid << " on the display: " << last;
  return {};
}

namespace {

Result<proc::Completed> xdotool(std::vector<std::string> args) { return RunDisplayTool("xdotool", std::move(args)); }

}  // namespace

std::string Launcher::windowId() {
  if (!winId_.empty()) return winId_;
  auto ids = WindowsOf(pid());
  if (ids.empty()) return "";
  // The main window is the one mapped first.
  winId_ = ids.front();
  return winId_;
}

void Launcher::toFront() {
  if (!front_ || *front_ == pid()) return;
  const std::string win = windowId();
  if (win.empty()) return;
  auto r = xdotool({"windowraise", win});
  if (!r) ADD_FAILURE() << "xdotool windowraise: " << r.error().message();
  *front_ = pid();
}

void Launcher::XClick(const std::string& selector) {
  auto at = Eval("return kx.rect(" + jsString(selector) + ");");
  if (!at.is_object()) return;
  const std::string win = windowId();
  if (win.empty()) return;
  auto r = xdotool({"mousemove", "--sync", "--window", win, std::to_string(at["x"].get<int>()),
                    std::to_string(at["y"].get<int>()), "click", "1"});
  if (!r) ADD_FAILURE() << "xdotool click on " << selector << ": " << r.error().message();
}

void Launcher::XKey(const std::string& keys) {
  const std::string win = windowId();
  if (win.empty()) return;
  (void)xdotool({"windowfocus", "--sync", win});
  auto r = xdotool({"key", "--clearmodifiers", keys});
  if (!r) ADD_FAILURE() << "xdotool key " << keys << ": " << r.error().message();
}

void Launcher::XType(const std::string& text) {
  const std::string win = windowId();
  if (win.empty()) return;
  (void)xdotool({"windowfocus", "--sync", win});
  auto r = xdotool({"type", "--delay", "5", text});
  if (!r) ADD_FAILURE() << "xdotool type: " << r.error().message();
}

std::string Launcher::DrawnPNG(int w, int h) {
  auto v = Eval("const c = document.createElement('canvas'); c.width = " + std::to_string(w) + "; c.height = " +
                std::to_string(h) +
                "; const g = c.getContext('2d');"
                "for (let y = 0; y < c.height; y += 4) for (let x = 0; x < c.width; x += 4) {"
                "  g.fillStyle = `rgb(${(x * 7) % 256}, ${(y * 5) % 256}, ${(x + y) % 256})`; g.fillRect(x, y, 4, 4); }"
                "const url = c.toDataURL('image/png'); return url.slice(url.indexOf(',') + 1);");
  EXPECT_TRUE(v.is_string());
  auto bytes = base64::Decode(v.is_string() ? v.get<std::string>() : "", base64::Encoding::Std);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or("");
}

void Launcher::Screenshot(const std::string& step, bool mayHaveGone) {
  toFront();
  auto v = QA("POST", "/page/snapshot", "{}");
  const int n = ++*shotCounter_;
  const std::string name = (n < 10 ? "0" : "") + std::to_string(n) + "-" + safeName(step);
  if (!v.value("ok", false) || !v["result"].is_object()) {
    if (mayHaveGone && !QA("GET", "/health", "", 2s).value("ok", false)) {
      std::printf("[ screenshot ] %s: the window had gone (%s)\n", step.c_str(), v.dump().c_str());
      return;
    }
    ADD_FAILURE() << "snapshot " << step << ": " << v.dump();
  } else if (auto png = base64::Decode(v["result"].value("png", ""), base64::Encoding::Std); !png) {
    ADD_FAILURE() << "snapshot " << step << ": not base64";
  } else {
    std::filesystem::create_directories(shotDir_);
    std::ofstream(shotDir_ + "/" + name + ".png", std::ios::binary) << *png;
  }
  CheckConsole();
}

std::vector<json::Value> Launcher::Console(std::int64_t since) {
  auto v = QA("POST", "/page/console", json::Value{{"since", since}}.dump());
  std::vector<json::Value> out;
  if (v.value("ok", false) && v["result"].is_object())
    for (auto& m : v["result"]["messages"]) out.push_back(m);
  return out;
}

void Launcher::CheckConsole() {
  if (!port_ || (proc_ && proc_->Exited())) return;
  for (const auto& m : Console(consoleSeen_)) {
    consoleSeen_ = std::max(consoleSeen_, m.value("seq", std::int64_t{0}));
    const std::string level = m.value("level", "");
    if (!errorLevel(level)) continue;
    const std::string text = m.value("text", "");
    bool wanted = false;
    for (auto it = expected_.begin(); it != expected_.end(); ++it)
      if (text.find(*it) != std::string::npos) {
        expected_.erase(it);
        wanted = true;
        break;
      }
    if (!wanted) ADD_FAILURE() << "the page's console (" << level << "): " << text << "\n  at " << m.value("url", "");
  }
}

bool Launcher::Quit(Millis limit) {
  if (!proc_) return true;
  CheckConsole();
  auto v = QA("POST", "/quit");
  if (!v.value("ok", false)) ADD_FAILURE() << "/quit: " << v.dump();
  return WaitExit(limit);
}

bool Launcher::WaitExit(Millis limit) {
  if (!proc_) return true;
  auto ended = std::async(std::launch::async, [p = proc_.get()] { return p->Wait(); });
  if (ended.wait_for(limit) == std::future_status::ready) {
    // Nothing answers on its port any more: the end of the test leaves it be.
    port_ = 0;
    return true;
  }
  ADD_FAILURE() << "the launcher did not end within " << limit.count() << " ms";
  (void)proc_->Kill();
  ended.wait();
  return false;
}

proc::ExitStatus Launcher::Exit() { return proc_ ? proc_->Wait() : proc::ExitStatus{}; }

void Launcher::Kill() {
  if (!proc_) return;
  (void)proc_->Kill();
  proc_->Wait();
}

bool Launcher::Ended() const { return proc_ && (proc_->Exited() || peekEnd(proc_->Pid())); }

std::string Launcher::EndReport() {
  if (!proc_) return "the launcher did not start";
  std::string out;
  if (Ended()) {
    // The end is seen before its output is all read: the wait reads the
    // pipes to their end (or for the wait delay, when a process it started
    // holds them) so that its last lines are there.
    const proc::ExitStatus st = proc_->Wait();
    out = "the launcher ended: " + st.String() + "\n";
    if (st.signal) out += coreBacktrace(binary_, home_);
  } else {
    out = "the launcher still runs\n";
  }
  return out + "its last lines:\n" + log_.Tail(60);
}

// ---------------------------------------------------------------- PageTest

void PageTest::SetUp() {
  auto net = kx::testing::EnterPrivateNetwork();
  ASSERT_TRUE(net) << net.error().message();
  shotDir_ = BinaryDir() + "/screenshots/" + safeName(testName());
  std::filesystem::remove_all(shotDir_);
  sanitizerEnv_ = sanitizer_.Entries(tmp_ / "sanitizer");
  // A test may preload a recorder ahead of the sanitizer's runtime.
  for (auto& e : sanitizerEnv_)
    if (e.starts_with("ASAN_OPTIONS=")) e += ":verify_asan_link_order=0";
}

void PageTest::TearDown() {
  // A failed test leaves every process's output beside its pictures: the
  // child windows write into their launcher's.
  auto keepLog = [&](const std::string& name, Lines& lines) {
    if (!HasFailure()) return;
    std::filesystem::create_directories(shotDir_);
    std::ofstream(shotDir_ + "/" + name + ".log") << lines.All();
  };
  // A window a failed test left open holds the output its launcher handed
  // it, and the launcher's end waits for the end of that output: ended
  // first, or the test would hang instead of failing.
  if (HasFailure() && !sanitizerEnv_.empty()) {
    std::vector<pid_t> launchers;
    if (app_) launchers.push_back(app_->pid());
    for (auto& [name, peer] : peers_)
      if (peer) launchers.push_back(peer->pid());
    for (pid_t pid : ourProcessesWith(sanitizerEnv_.front()))
      if (std::find(launchers.begin(), launchers.end(), pid) == launchers.end()) ::kill(pid, SIGKILL);
  }
  for (auto& [name, peer] : peers_) {
    if (peer && peer->ok() && !HasFatalFailure()) {
      peer->Screenshot(name + "-end");
      peer->Quit();
    }
    if (peer) keepLog(name, peer->log());
  }
  peers_.clear();
  if (app_) {
    if (app_->ok() && !HasFatalFailure()) {
      app_->Screenshot("end");
      app_->Quit();
    }
    keepLog("launcher", app_->log());
    app_.reset();
  }
  if (world_) keepLog("world", world_->log());
  world_.reset();
  checkSanitizerReports();
}

void PageTest::checkSanitizerReports() {
  // The windows a launcher starts outlive it and write their reports as
  // they end: each of them is waited for first. After a failure they are
  // only ended; the test has failed already.
  if (sanitizerEnv_.empty()) return;
  const auto end = Clock::now() + (HasFailure() ? 0s : kWait);
  for (pid_t pid : ourProcessesWith(sanitizerEnv_.front())) {
    if (waitEnd(pid, end)) continue;
    if (!HasFailure())
      ADD_FAILURE() << "a window of the test still runs " << kWait.count()
                    << " ms after its launcher's end: " << processLine(pid);
    ::kill(pid, SIGKILL);
  }
  const std::string reports = sanitizer_.Reports();
  EXPECT_EQ(reports, "") << "a process of the test reported a fault";
}

World& PageTest::StartWorld(std::vector<std::string> extraArgs) {
  world_ = std::make_unique<World>(tmp_ / "world", std::move(extraArgs));
  return *world_;
}

std::vector<std::string> PageTest::launchEnv(const std::string& root, const std::string& instance) const {
  std::vector<std::string> env = {
      "HOME=" + (root + "/home"),
      "XDG_DATA_HOME=" + (root + "/home/.local/share"),
      "XDG_CONFIG_HOME=" + (root + "/home/.config"),
      "XDG_CACHE_HOME=" + (root + "/home/.cache"),
      "KESTROVA_QA=1",
      "KESTROVA_QA_INSTANCE=" + instance + std::to_string(::getpid()),
      "KESTROVA_DATA_DIR=" + (root + "/data"),
      "KESTROVA_INSTANCES_DIR=" + (root + "/games"),
  };
  if (world_ && world_->ok()) {
    auto w = world_->LauncherEnv();
    env.insert(env.end(), w.begin(), w.end());
  } else {
    // No world: every request of the launcher is refused at once.
    env.insert(env.end(), {"VELKAPI_URL=http://127.0.0.1:9", "KESTROVA_MONITORING_URL=http://127.0.0.1:9"});
  }
  // Nothing of the machine's own session may steer the launcher.
  for (const char* v : {"DEV", "KESTROVA_LOG_FILE", "KESTROVA_IPC", "KESTROVA_WINDOW_ID", "APPIMAGE"})
    env.push_back(std::string(v) + "=");
  env.insert(env.end(), sanitizerEnv_.begin(), sanitizerEnv_.end());
  std::filesystem::create_directories(root + "/home");
  return env;
}

Launcher& PageTest::Launch(const LaunchOptions& opts) {
  if (app_) QuitLauncher();
  app_ = std::make_unique<Launcher>(tmp_ / ("run" + std::to_string(++launches_)), opts, launchEnv(tmp_.path(), "e2e"),
                                    shotDir_, &shotCounter_);
  // A new window opens on top of the others.
  if (!peers_.empty()) app_->ShareFront(front_);
  *front_ = app_->pid();
  bringUp(*app_, opts);
  return *app_;
}

std::unique_ptr<Launcher> PageTest::Attach(const std::string& controlFile, const std::string& token, Millis limit) {
  std::unique_ptr<Launcher> w(new Launcher(Launcher::Attached{}, controlFile, token, shotDir_, &shotCounter_));
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    auto ctl = json::Value::parse(Slurp(controlFile), nullptr, false);
    if (ctl.is_object() && ctl.contains("port")) {
      w->port_ = ctl["port"].get<int>();
      if (w->QA("GET", "/health", "", 2s).value("dom_ready", false)) return w;
      w->port_ = 0;
    }
    // The file and the flag are written by the other process; nothing pushes them.
    std::this_thread::sleep_for(100ms);
  }
  ADD_FAILURE() << "no launcher answered through " << controlFile;
  return w;
}

Launcher& PageTest::LaunchPeer(const std::string& name, const LaunchOptions& opts) {
  auto& slot = peers_[name];
  if (slot && slot->ok()) slot->Quit();
  const std::string root = tmp_ / ("peer-" + name);
  slot = std::make_unique<Launcher>(root + "/run" + std::to_string(++launches_), opts, launchEnv(root, "e2e" + name + "-"),
                                    shotDir_, &shotCounter_);
  slot->ShareFront(front_);
  if (app_) app_->ShareFront(front_);
  *front_ = slot->pid();
  bringUp(*slot, opts);
  return *slot;
}

void PageTest::bringUp(Launcher& app, const LaunchOptions& opts) {
  if (!app.ok()) return;
  // The page's document, then its helpers reachable.
  const auto end = Clock::now() + kWait;
  for (;;) {
    auto h = app.QA("GET", "/health");
    if (h.value("dom_ready", false)) break;
    if (app.Ended() || Clock::now() > end) {
      ADD_FAILURE() << "the page never reported its DOM ready:\n" << app.EndReport();
      return;
    }
    // The DOM-ready mark is a flag the health reply reads; nothing pushes it.
    std::this_thread::sleep_for(20ms);
  }
  if (!opts.signInAs.empty()) {
    auto r = app.QAOk("POST", "/auth/login",
                      json::Value{{"email", opts.signInAs}, {"password", opts.password}}.dump());
    if (r.is_object() && !r.value("ok", false)) ADD_FAILURE() << "sign-in refused: " << r.dump();
  }
}

void PageTest::QuitLauncher() {
  if (!app_) return;
  if (app_->ok()) app_->Quit();
  app_.reset();
}

}  // namespace kx::e2e
