#include "internal/app/qaharness/server.h"

#include <malloc.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "backend/addons/procstat/procstat.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/strings.h"
#include "internal/app/qaharness/events.h"
#include "platform/httpserver/server.h"

namespace kx::app::qaharness {

namespace {

using httpserver::Request;
using httpserver::Response;

constexpr auto kHeaderTimeout = std::chrono::seconds(5);
constexpr auto kStopGrace = std::chrono::seconds(2);
constexpr auto kQuitDelay = std::chrono::milliseconds(150);

std::mutex g_startMu;  // held for a whole Start

// A reply object: its own keys in byte order, each value already JSON.
class reply {
 public:
  reply& set(std::string key, std::string rawJSON) {
    kv_[std::move(key)] = std::move(rawJSON);
    return *this;
  }
  template <class T>
  reply& put(std::string key, const T& v) {
    return set(std::move(key), json::Marshal(v));
  }
  std::string render() const {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : kv_) {
      if (!first) out += ',';
      first = false;
      out += json::Marshal(k);
      out += ':';
      out += v;
    }
    out += "}\n";
    return out;
  }

 private:
  std::map<std::string, std::string> kv_;
};

void writeJSON(Response& w, int status, std::string body) {
  w.status = status;
  w.header.Set("Content-Type", "application/json; charset=utf-8");
  w.body = std::move(body);
}

void writeReply(Response& w, int status, const reply& r) { writeJSON(w, status, r.render()); }

void fail(Response& w, int status, std::string_view msg) {
  writeReply(w, status, reply().put("ok", false).put("error", std::string(msg)));
}

// Live threads of this process (the figure a bench reads as "goroutines").
std::int64_t liveThreads() {
  std::FILE* f = std::fopen("/proc/self/status", "re");
  std::int64_t n = 0;
  if (f) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "Threads: %ld", &n) == 1) break;
    std::fclose(f);
  }
  return std::max<std::int64_t>(n, 1);
}

std::int64_t millisSince(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(WallClock::now() - t).count();
}

bool tokenMatches(std::string_view got, std::string_view want) {
  // Same length first (the length is not the secret), then every byte in
  // constant time.
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), got.size()) == 0;
}

void handleHealth(const harness& h, Response& w) {
  reply r;
  r.put("ok", true)
      .put("version", h.opts.Version)
      .put("pid", static_cast<std::int64_t>(::getpid()))
      .put("platform", std::string("linux"))
      .put("arch", std::string("amd64"))
      .put("started_at", h.started)
      .put("uptime_ms", millisSince(h.started))
      .put("goroutines", liveThreads())
      .put("events_recorded", static_cast<std::int64_t>(h.eventCount()));
  const bool ready = h.domReady.load();
  r.put("dom_ready", ready).put("dom_ready_ms", ready ? h.domReadyAt.load() - UnixMilli(h.started) : 0);
  if (h.opts.Info)
    for (const auto& [k, v] : h.opts.Info()) r.set(k, json::Marshal(v));
  writeReply(w, 200, r);
}

// Live allocations, and what the heap holds from the system.
struct heapUse {
  std::uint64_t alloc = 0, sys = 0;
};

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocator statistics (its header is not shipped
// with the compiler here).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
extern "C" size_t __sanitizer_get_heap_size();
#endif

heapUse heapNow() {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator stands in for malloc, whose arenas then
  // report nothing.
  return {__sanitizer_get_current_allocated_bytes(), __sanitizer_get_heap_size()};
#else
  // The arena's in-use blocks and the mapped ones; the arena and the
  // mapped blocks.
  const struct mallinfo2 mi = ::mallinfo2();
  return {mi.uordblks + mi.hblkhd, mi.arena + mi.hblkhd};
#endif
}

void handleMetrics(const harness& h, Response& w) {
  const procstat::Stats st = procstat::Self();
  const heapUse heap = heapNow();
  reply r;
  r.put("ok", true)
      .put("rss_bytes", st.rss)
      .put("peak_rss_bytes", st.peakRSS)
      .put("cpu_time_ms", std::chrono::duration_cast<std::chrono::milliseconds>(st.cpu).count())
      .put("heap_alloc", heap.alloc)
      .put("heap_sys", heap.sys)
      .put("goroutines", liveThreads())
      .put("uptime_ms", millisSince(h.started));
  writeReply(w, 200, r);
}

// The envelope of an operation route.
void envelope(Response& w, const Outcome& o, std::chrono::steady_clock::duration took) {
  reply r;
  r.put("ok", !o.error)
      .put("duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(took).count())
      .set("result", o.result.empty() ? std::string("null") : htmlEscapeJSON(o.result.bytes));
  int status = 200;
  if (o.error) {
    r.put("error", o.error->message());
    const auto* hs = As<HTTPStatus>(*o.error);
    status = hs ? hs->code : 500;
  }
  writeReply(w, status, r);
}

// An operation route: 501 without the operation, else the body (cut at
// kMaxBody by the server) handed to the adapter.
using Adapter = std::function<Outcome(const Request&)>;
httpserver::Handler call(bool present, Adapter run) {
  return [present, run = std::move(run)](const Request& req, Response& w) {
    if (!present) return fail(w, 501, "binding not available");
    const auto t0 = std::chrono::steady_clock::now();
    Outcome o = run(req);
    envelope(w, o, std::chrono::steady_clock::now() - t0);
  };
}

struct loginBody {
  std::string email;
  std::string password;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("email", &loginBody::email), field("password", &loginBody::password));
  }
};

// The handlers reach the record through the guard, which holds it for the
// length of each request: a stop that clears the registration leaves the
// requests in flight working.
httpserver::Router routes(harness* h) {
  httpserver::Router r;
  const Bindings& b = h->bind;
  r.Handle("GET", "/health", [h](const Request&, Response& w) { handleHealth(*h, w); });
  r.Handle("GET", "/metrics", [h](const Request&, Response& w) { handleMetrics(*h, w); });
  r.Handle("GET", "/events", [h](const Request& req, Response& w) {
    writeJSON(w, 200, renderEvents(*h, parseSince(req.Query("since"))));
  });
  auto noArgs = [](const Op& op) { return call(bool(op), [op](const Request&) { return op(); }); };
  auto withBody = [](const BodyOp& op) { return call(bool(op), [op](const Request& req) { return op(req.body); }); };
  auto named = [](const NamedOp& op) {
    return call(bool(op), [op](const Request& req) { return op(req.Param("op"), req.body); });
  };
  r.Handle("GET", "/auth/status", noArgs(b.AuthStatus));
  r.Handle("POST", "/auth/login", call(bool(b.Login), [login = b.Login](const Request& req) {
             loginBody lb;
             if (auto st = json::Unmarshal(req.body, lb); !st) return Outcome::Err(httpError(400, st.error()));
             return login(lb.email, lb.password);
           }));
  r.Handle("POST", "/auth/logout", noArgs(b.Logout));
  r.Handle("GET", "/profile", noArgs(b.Profile));
  r.Handle("GET", "/settings", noArgs(b.GetSettings));
  r.Handle("PUT", "/settings", withBody(b.UpdateSettings));
  r.Handle("GET", "/modpacks", noArgs(b.ListModpacks));
  r.Handle("GET", "/versions/installed", noArgs(b.ListInstalledVersions));
  r.Handle("GET", "/update/check", noArgs(b.CheckUpdate));
  r.Handle("POST", "/update/download", noArgs(b.DownloadUpdate));
  r.Handle("POST", "/update/start", noArgs(b.StartUpdate));
  r.Handle("POST", "/p2p/host/start", withBody(b.P2PHostStart));
  r.Handle("POST", "/p2p/host/stop", noArgs(b.P2PHostStop));
  r.Handle("POST", "/p2p/connect", withBody(b.P2PConnect));
  r.Handle("GET", "/p2p/status", noArgs(b.P2PStatus));
  r.Handle("POST", "/p2p/stop", noArgs(b.P2PStop));
  r.Handle("POST", "/minecraft/start", withBody(b.MinecraftStart));
  r.Handle("GET", "/minecraft/status", noArgs(b.MinecraftStatus));
  r.Handle("POST", "/minecraft/stop", noArgs(b.MinecraftStop));
  r.Handle("POST", "/msg/{op}", named(b.Msg));
  r.Handle("POST", "/calls/{op}", named(b.Calls));
  r.Handle("POST", "/page/eval", withBody(b.PageEval));
  r.Handle("POST", "/page/snapshot", withBody(b.PageSnapshot));
  r.Handle("POST", "/page/console", withBody(b.PageConsole));
  r.Handle("POST", "/downloads/enqueue", withBody(b.DownloadsEnqueue));
  r.Handle("POST", "/quit", [h](const Request&, Response& w) {
    if (!h->bind.Quit) return fail(w, 501, "quit not available");
    // The reply goes out first; the launcher quits a moment later.
    std::thread([quit = h->bind.Quit] {
      std::this_thread::sleep_for(kQuitDelay);
      quit();
    }).detach();
    writeReply(w, 200, reply().put("ok", true));
  });
  return r;
}

Status writeControlFile(const std::string& path, int pid, int port, const std::string& version, WallTime started) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty())
    if (auto st = MkdirAll(dir, 0755); !st) return Fail(Errorf("qaharness: control dir: %w", st.error()));
  const std::string data = json::MarshalIndent(ControlInfo{pid, port, version, started}, "", "  ");
  const std::string tmp = path + ".tmp";
  if (auto st = WriteFile(tmp, data, 0644); !st) return Fail(Errorf("qaharness: control file: %w", st.error()));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Errorf("qaharness: control file: %w", LinkError("rename", tmp, path, err)));
  }
  return Ok();
}

}  // namespace

Error httpError(int code, const Error& err) {
  return Error(err.message(), std::make_shared<HTTPStatus>(code), err);
}

bool Enabled() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && !strings::TrimSpace(v).empty();
  };
  return set("KESTROVA_QA_CONTROL_FILE") && set("KESTROVA_QA_CONTROL_TOKEN");
}

Options OptionsFromEnv(std::string version, std::function<std::map<std::string, json::Value>()> info) {
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(strings::TrimSpace(v ? v : ""));
  };
  return Options{.Version = std::move(version),
                 .ControlFile = env("KESTROVA_QA_CONTROL_FILE"),
                 .Token = env("KESTROVA_QA_CONTROL_TOKEN"),
                 .Info = std::move(info)};
}

Status Start(const Options& opts, const Bindings& bind) {
  if (strings::TrimSpace(opts.Token).empty() || strings::TrimSpace(opts.ControlFile).empty())
    return Fail("qaharness: нужны токен и путь control-файла");
  std::lock_guard lk(g_startMu);
  if (currentHarness()) return Fail("qaharness: уже запущен");

  auto h = std::make_shared<harness>();
  h->opts = opts;
  h->bind = bind;
  auto router = std::make_shared<httpserver::Router>(routes(h.get()));
  // The guard wraps the whole router: no path, known or not, answers
  // without the token. The handler holds the record weakly, since the
  // record owns the server that holds the handler.
  std::weak_ptr<harness> weak = h;
  // The token is checked on the header, before any body is read: a caller
  // without it holds no connection while it sends (or stalls).
  auto screen = [weak](const Request& req, Response& w) {
    auto hh = weak.lock();
    if (!hh) {
      fail(w, 503, "qaharness: stopped");
      return true;
    }
    if (!tokenMatches(req.header.Get("X-QA-Token"), hh->opts.Token)) {
      fail(w, 401, "bad qa token");
      return true;
    }
    return false;
  };
  auto guarded = [router](const Request& req, Response& w) {
    // A body cut at the limit is never handed to an operation.
    if (req.truncated) return fail(w, 413, Sprintf("request body over %d bytes", kMaxBody));
    router->Serve(req, w);
  };
  auto srv = httpserver::Server::Listen(
      0, guarded,
      {.headerTimeout = kHeaderTimeout,
       .bodyLimit = kMaxBody,
       .bodyTimeout = opts.BodyTimeout,
       .screen = screen,
       .onServeError = [](const Error& err) { log::Printf("qaharness: serve: %v", err); }});
  if (!srv) return Fail(Errorf("qaharness: listen: %w", srv.error()));
  h->started = WallClock::now();
  h->server = std::move(*srv);
  h->server->Serve();
  const int port = h->server->port();
  if (auto st = writeControlFile(opts.ControlFile, ::getpid(), port, opts.Version, h->started); !st) {
    h->server->Close();
    return st;
  }
  (void)registerHarness(h);
  log::Printf("qaharness: управление QA-стенда на 127.0.0.1:%d (control=%s)", port, opts.ControlFile);
  return Ok();
}

void Stop() {
  auto h = registerHarness(nullptr);
  if (!h || !h->server) return;
  // The page's event listeners keep the record to the process's end, and
  // with it the operations' state: what they started (a host share and
  // its presence threads) would run on into the exit. That is ended now,
  // a request still in flight or not; once none is, the operations go too.
  const bool idle = h->server->Shutdown(kStopGrace);
  if (h->bind.Release) h->bind.Release();
  if (idle)
    h->bind = Bindings{};
  else
    log::Printf("qaharness: запросы не завершились за %d с: операции остаются до выхода",
                std::chrono::duration_cast<std::chrono::seconds>(kStopGrace).count());
}

int runningPort() {
  auto h = currentHarness();
  return h && h->server ? h->server->port() : 0;
}

}  // namespace kx::app::qaharness
