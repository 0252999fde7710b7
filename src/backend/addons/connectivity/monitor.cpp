#include "backend/addons/connectivity/monitor.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include "core/goformat.h"
#include "core/log.h"
#include "core/strings.h"
#include "platform/http/client.h"
#include "platform/http/curl_transport.h"
#include "platform/http/url.h"
#include "platform/net/net.h"

namespace kx::connectivity {

namespace {

bool isGatewayFailure(int code) { return code == 502 || code == 503 || code == 504; }

std::shared_ptr<http::Transport> privateHealthTransport() {
  http::CurlOptions o;
  o.max_idle = 0;  // every check opens a fresh connection
  return std::make_shared<http::CurlTransport>(o);
}

Result<std::shared_ptr<net::Conn>> defaultDial(const Context& ctx, std::string_view network, std::string_view address) {
  return net::Dial(ctx, network, address);
}

// A failed request counts against its host unless the caller gave up on
// it: a cancellation, or the request's own context having ended.
bool isCountableNetErr(const Error& err, const http::Request& req) {
  if (Is(err, ErrCanceled())) return false;
  return !req.ctx.Done();
}

}  // namespace

std::string hostOfURL(std::string_view url) {
  std::string s = strings::TrimSpace(url);
  std::string_view v = s;
  if (v.starts_with("https://")) v.remove_prefix(8);
  if (v.starts_with("http://")) v.remove_prefix(7);
  if (auto cut = v.find_first_of("/:"); cut != std::string_view::npos) v = v.substr(0, cut);
  return strings::ASCIIToLower(strings::TrimSpaceView(v));
}

std::vector<std::string> DefaultKestrovaHosts() {
  return {hostOfURL(config::kMainAPIBase), hostOfURL(config::kSecondAPIBase),
          "monitoring." + std::string(config::kMainZone), "monitoring." + std::string(config::kSecondZone)};
}

std::vector<std::string> DefaultProbeAddresses() { return {"1.1.1.1:443", "8.8.8.8:53", "dns.quad9.net:443"}; }

Monitor::Monitor(Options opts)
    : opts_(std::move(opts)),
      clock_(opts_.clock ? *opts_.clock : SystemClock()),
      endpoints_(opts_.endpoints ? *opts_.endpoints : config::DefaultEndpoints()) {
  for (auto& h : opts_.kestrovaHosts) h = strings::ASCIIToLower(strings::TrimSpaceView(h));
  if (!opts_.dial) opts_.dial = defaultDial;
  if (!opts_.healthTransport) opts_.healthTransport = privateHealthTransport();
}

Monitor::~Monitor() {
  if (tasks_) tasks_->Stop();
}

Monitor::Stamp Monitor::now() const { return Stamp{clock_.Now(), clock_.SteadyNow()}; }

void Monitor::Subscribe(Subscriber fn) {
  if (!fn) return;
  std::lock_guard lk(mu_);
  subs_.push_back(std::move(fn));
}

connectivity::Status Monitor::Status() const {
  std::lock_guard lk(mu_);
  return statusLocked();
}

connectivity::Status Monitor::statusLocked() const {
  connectivity::Status s;
  s.Online = online_;
  s.InternetOnline = internetOnline_;
  s.Since = since_ ? UnixMilli(since_->wall) : 0;
  s.LastOnlineAt = lastOKAt_ ? UnixMilli(lastOKAt_->wall) : 0;
  s.Checking = checking_;
  s.LastError = lastErr_;
  return s;
}

void Monitor::Start(const Context& ctx) {
  {
    std::lock_guard lk(mu_);
    if (started_) return;
    started_ = true;
  }
  tasks_ = std::make_unique<TaskGroup>(ctx);
  tasks_->Go([this](const Context& c) { dispatchLoop(c); });
  tasks_->Go([this](const Context& c) { loop(c); });
  raiseCheck();
}

void Monitor::CheckNow() { raiseCheck(); }

void Monitor::raiseNotify() {
  {
    std::lock_guard lk(sigMu_);
    notifyPending_ = true;
  }
  notifyCv_.notify_all();
}

void Monitor::raiseCheck() {
  std::optional<CancelFunc> waker;
  {
    std::lock_guard lk(sigMu_);
    checkPending_ = true;
    waker = checkWaker_;
  }
  if (waker) (*waker)();
}

void Monitor::ReportKestrovaSuccess() { reportSuccess(); }

void Monitor::ReportKestrovaFailure(const std::optional<Error>& err) {
  if (!err || Is(*err, ErrCanceled())) return;
  reportFailure(err, std::nullopt);
  raiseCheck();
}

void Monitor::ReportHostSuccess(std::string_view host) {
  if (isKestrovaHost(host)) {
    reportSuccess();
    return;
  }
  bool changed = false;
  {
    std::lock_guard lk(mu_);
    if (!internetOnline_) {
      internetOnline_ = true;
      changed = true;
    }
  }
  if (changed) raiseNotify();
}

void Monitor::ReportHostFailure(std::string_view host, const Error& err) {
  if (!isKestrovaHost(host)) return;
  reportFailure(err, std::nullopt);
  raiseCheck();
}

bool Monitor::isKestrovaHost(std::string_view host) const {
  std::string h = strings::ASCIIToLower(strings::TrimSpaceView(host));
  if (h.empty()) return false;
  if (std::find(opts_.kestrovaHosts.begin(), opts_.kestrovaHosts.end(), h) != opts_.kestrovaHosts.end()) return true;
  std::string selected = hostOfURL(strings::TrimSpace(endpoints_.GetEndpoint()));
  return !selected.empty() && h == selected;
}

void Monitor::reportSuccess() {
  bool changed = false;
  {
    std::lock_guard lk(mu_);
    Stamp n = now();
    lastOKAt_ = n;
    consecFails_ = 0;
    lastErr_.clear();
    internetOnline_ = true;
    everOnline_ = true;
    if (!online_) {
      online_ = true;
      since_ = n;
      changed = true;
    }
  }
  if (changed) raiseNotify();
}

void Monitor::reportFailure(const std::optional<Error>& err, std::optional<bool> internet) {
  bool changed = false;
  {
    std::lock_guard lk(mu_);
    Stamp n = now();
    ++consecFails_;
    if (err) lastErr_ = err->message();
    if (internet && *internet != internetOnline_) {
      internetOnline_ = *internet;
      changed = true;
    }
    if (online_ && shouldGoOfflineLocked(n)) {
      online_ = false;
      since_ = n;
      changed = true;
    }
  }
  if (changed) raiseNotify();
}

bool Monitor::shouldGoOfflineLocked(const Stamp& at) const {
  if (!everOnline_ || !lastOKAt_) return true;
  auto d = at.mono - lastOKAt_->mono;
  const auto& t = opts_.timings;
  return (consecFails_ >= t.offlineFailures && d >= t.offlineFailuresAge) || d >= t.offlineAge;
}

kx::Status Monitor::checkKestrova(const Context& ctx) {
  std::string base = strings::TrimSpace(endpoints_.GetEndpoint());
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return Fail("empty endpoint");

  ScopedContext hctx(ctx, opts_.timings.healthTimeout);
  http::Client client;
  client.transport = opts_.healthTransport;
  client.timeout = opts_.timings.healthTimeout;
  http::Request req(hctx, "GET", base + "/");
  req.header.Set("User-Agent", "KestrovaLauncher-HealthCheck");
  req.header.Set("Connection", "close");
  req.max_body = opts_.timings.healthBodyLimit;
  req.truncate_body = true;
  auto resp = client.Do(req);
  if (!resp) return Fail(resp.error());
  if (isGatewayFailure(resp->status_code)) return Fail(Sprintf("http %d", resp->status_code));
  return Ok();
}

bool Monitor::probeInternet(const Context& ctx) {
  for (const auto& addr : opts_.probeAddresses) {
    ScopedContext dctx(ctx, opts_.timings.probeDialTimeout);
    if (auto conn = opts_.dial(dctx, "tcp", addr)) {
      (void)(*conn)->Close();
      return true;
    }
    if (ctx.Done()) return false;
  }
  return false;
}

bool Monitor::performCheck(const Context& ctx) {
  bool notify = false;
  {
    std::lock_guard lk(mu_);
    lastActiveCheck_ = now();
    if (!online_ && !checking_) {
      checking_ = true;
      notify = true;
    }
  }
  if (notify) raiseNotify();

  auto first = checkKestrova(ctx);
  if (first) {
    reportSuccess();
  } else {
    bool internet = probeInternet(ctx);
    bool recovered = false;
    if (internet) {
      // The API is down but the internet answers: perhaps only this zone is
      // unreachable, so choose again and ask the new choice.
      auto sel = endpoints_.AutoSelectEndpoint(ctx);
      if (!sel.selected.empty() && checkKestrova(ctx)) {
        reportSuccess();
        recovered = true;
      }
    }
    if (!recovered) reportFailure(first.error(), internet);
  }

  bool online;
  notify = false;
  {
    std::lock_guard lk(mu_);
    if (checking_) {
      checking_ = false;
      notify = true;
    }
    online = online_;
  }
  if (notify) raiseNotify();
  return online;
}

void Monitor::loop(const Context& ctx) {
  const auto& t = opts_.timings;
  SteadyClock::time_point due = clock_.SteadyNow();
  std::chrono::nanoseconds backoff = t.backoffStart;
  while (!ctx.Done()) {
    auto [wake, cancelWake] = WithCancel(ctx);
    bool requested = false;
    {
      std::lock_guard lk(sigMu_);
      if (checkPending_) {
        checkPending_ = false;
        requested = true;
      } else {
        checkWaker_ = cancelWake;
      }
    }
    if (!requested) {
      kx::Status fired = Ok();
      if (auto left = due - clock_.SteadyNow(); left > std::chrono::nanoseconds::zero()) {
        fired = clock_.Sleep(wake, left);
      }
      {
        std::lock_guard lk(sigMu_);
        checkWaker_.reset();
        if (!fired && checkPending_) {
          checkPending_ = false;
          requested = true;
        }
      }
      if (ctx.Done()) break;
      if (!fired && !requested) continue;
    }
    cancelWake();

    if (requested) {
      bool tooSoon;
      {
        std::lock_guard lk(mu_);
        tooSoon = lastActiveCheck_ && clock_.SteadyNow() - lastActiveCheck_->mono < t.checkRequestGap;
      }
      if (tooSoon) continue;  // the timer keeps its due time and the back-off stays
    }

    bool online = performCheck(ctx);
    if (ctx.Done()) break;
    SteadyClock::time_point n = clock_.SteadyNow();
    if (online) {
      due = n + t.onlineInterval;
      backoff = t.backoffStart;
    } else {
      due = n + backoff;
      backoff = std::min(std::chrono::duration_cast<std::chrono::nanoseconds>(backoff * t.backoffFactor), t.backoffMax);
    }
  }
}

void Monitor::dispatchLoop(const Context& ctx) {
  auto reg = ctx.OnDone([this] {
    std::lock_guard lk(sigMu_);
    notifyCv_.notify_all();
  });
  for (;;) {
    {
      std::unique_lock lk(sigMu_);
      notifyCv_.wait(lk, [&] { return notifyPending_ || ctx.Done(); });
      if (ctx.Done()) return;
      notifyPending_ = false;
    }
    connectivity::Status st;
    std::vector<Subscriber> subs;
    {
      std::lock_guard lk(mu_);
      st = statusLocked();
      subs = subs_;
    }
    for (const auto& fn : subs) {
      try {
        fn(st);
      } catch (const std::exception& e) {
        log::Printf("connectivity: subscriber failed: %s", e.what());
      }
    }
  }
}

Monitor& DefaultMonitor() {
  static Monitor m;
  return m;
}

void Subscribe(Subscriber fn) { DefaultMonitor().Subscribe(std::move(fn)); }
connectivity::Status CurrentStatus() { return DefaultMonitor().Status(); }
void ReportKestrovaSuccess() { DefaultMonitor().ReportKestrovaSuccess(); }
void ReportKestrovaFailure(const std::optional<Error>& err) { DefaultMonitor().ReportKestrovaFailure(err); }
void ReportHostSuccess(std::string_view host) { DefaultMonitor().ReportHostSuccess(host); }
void ReportHostFailure(std::string_view host, const Error& err) { DefaultMonitor().ReportHostFailure(host, err); }

Result<http::Response> reportingTransport::RoundTrip(http::Request& req, http::BodySink* sink) {
  auto res = base->RoundTrip(req, sink);
  std::string host;
  if (!req.url.empty()) {
    if (auto u = http::ParseURL(req.url)) host = u->Hostname();
  }
  Monitor& m = monitor_ ? *monitor_ : DefaultMonitor();
  if (!res) {
    if (isCountableNetErr(res.error(), req)) m.ReportHostFailure(host, res.error());
  } else if (isGatewayFailure(res->status_code)) {
    m.ReportHostFailure(host, Errorf("http %d", res->status_code));
  } else {
    m.ReportHostSuccess(host);
  }
  return res;
}

void WrapDefaultTransport() {
  static std::mutex mu;
  std::lock_guard lk(mu);
  auto current = http::DefaultTransport();
  if (dynamic_cast<reportingTransport*>(current.get())) return;
  http::SetDefaultTransport(std::make_shared<reportingTransport>(std::move(current)));
}

}  // namespace kx::connectivity
