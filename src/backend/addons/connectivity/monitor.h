#pragma once
// One process-wide judgement of whether the maker's API server answers and
// whether the internet is reachable, formed from periodic health checks and
// from reports of ordinary traffic. The monitor only observes: it never
// blocks or alters a request.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/addons/config/endpoint.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/task.h"
#include "platform/http/transport.h"

namespace kx::connectivity {

// Note: inside this namespace `Status` is this record; the error-or-nothing
// result type is spelled kx::Status.
struct Status {
  bool Online = false;
  bool InternetOnline = false;
  std::int64_t Since = 0;         // Unix ms of the last change of Online; 0 while none
  std::int64_t LastOnlineAt = 0;  // Unix ms of the last success of the API; 0 while none
  bool Checking = false;
  std::string LastError;

  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("online", &Status::Online), field("internetOnline", &Status::InternetOnline),
                  field("since", &Status::Since), field("lastOnlineAt", &Status::LastOnlineAt),
                  field("checking", &Status::Checking), field("lastError", &Status::LastError, omitempty));
  }
  bool operator==(const Status&) const = default;
};

struct Timings {
  // Whole health request, and the most of its reply that is read.
  std::chrono::nanoseconds healthTimeout = std::chrono::seconds(4);
  std::int64_t healthBodyLimit = 4096;
  // Connect limit of each internet probe attempt.
  std::chrono::nanoseconds probeDialTimeout = std::chrono::seconds(2);
  // A requested check this soon after the start of the last one is dropped.
  std::chrono::nanoseconds checkRequestGap = std::chrono::seconds(10);
  // Check interval while online, and the back-off while offline.
  std::chrono::nanoseconds onlineInterval = std::chrono::seconds(30);
  std::chrono::nanoseconds backoffStart = std::chrono::seconds(5);
  std::chrono::nanoseconds backoffMax = std::chrono::seconds(15);
  double backoffFactor = 1.5;
  // Offline rule once a success was seen: this many failures at least
  // failuresAge after the last success, or any failure offlineAge after it.
  int offlineFailures = 3;
  std::chrono::nanoseconds offlineFailuresAge = std::chrono::seconds(45);
  std::chrono::nanoseconds offlineAge = std::chrono::seconds(300);
};

// The maker's fixed host names: the hosts of the two API bases and the
// server-catalog hosts of both zones.
std::vector<std::string> DefaultKestrovaHosts();
// Three public DNS resolvers: the first two by address, the third by name.
std::vector<std::string> DefaultProbeAddresses();

struct Options {
  Timings timings;
  const Clock* clock = nullptr;                    // nullptr: SystemClock()
  config::EndpointRegistry* endpoints = nullptr;   // nullptr: DefaultEndpoints()
  std::vector<std::string> kestrovaHosts = DefaultKestrovaHosts();
  std::vector<std::string> probeAddresses = DefaultProbeAddresses();
  config::DialFunc dial;                           // internet probe; nullptr: net::Dial
  // The health check's own transport; nullptr: a private libcurl
  // transport without keep-alive (never the process default).
  std::shared_ptr<http::Transport> healthTransport;
};

using Subscriber = std::function<void(const connectivity::Status&)>;

class Monitor {
 public:
  explicit Monitor(Options opts = {});
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Subscribers run on the dispatch task, in subscription order, with no
  // lock held. A null function is ignored; there is no removal.
  void Subscribe(Subscriber fn);
  connectivity::Status Status() const;
  // First call only: starts the dispatch task and the check loop (both end
  // with ctx) and requests a check.
  void Start(const Context& ctx);
  void CheckNow();

  void ReportKestrovaSuccess();
  // Ignores a missing error and a cancellation.
  void ReportKestrovaFailure(const std::optional<Error>& err);
  void ReportHostSuccess(std::string_view host);
  void ReportHostFailure(std::string_view host, const Error& err);

  bool isKestrovaHost(std::string_view host) const;

 private:
  struct Stamp {
    WallTime wall;
    SteadyClock::time_point mono;
  };

  Stamp now() const;
  void reportSuccess();
  void reportFailure(const std::optional<Error>& err, std::optional<bool> internet);
  bool shouldGoOfflineLocked(const Stamp& at) const;
  connectivity::Status statusLocked() const;
  void raiseNotify();
  void raiseCheck();

  void loop(const Context& ctx);
  void dispatchLoop(const Context& ctx);
  bool performCheck(const Context& ctx);
  kx::Status checkKestrova(const Context& ctx);
  bool probeInternet(const Context& ctx);

  Options opts_;
  const Clock& clock_;
  config::EndpointRegistry& endpoints_;

  mutable std::mutex mu_;
  bool online_ = true;
  bool internetOnline_ = true;
  bool everOnline_ = false;
  std::optional<Stamp> since_;
  std::optional<Stamp> lastOKAt_;
  int consecFails_ = 0;
  bool checking_ = false;
  std::string lastErr_;
  std::optional<Stamp> lastActiveCheck_;
  std::vector<Subscriber> subs_;
  bool started_ = false;

  // The two one-slot signals: raising never waits, a second raise while one
  // is pending is dropped.
  std::mutex sigMu_;
  std::condition_variable notifyCv_;
  bool notifyPending_ = false;
  bool checkPending_ = false;
  std::optional<CancelFunc> checkWaker_;  // wakes the loop's timer wait

  std::unique_ptr<TaskGroup> tasks_;
};

// The monitor of this process.
Monitor& DefaultMonitor();

// Package-level forms over DefaultMonitor(). (The current status is
// CurrentStatus(): a function named like the record would hide it.)
void Subscribe(Subscriber fn);
connectivity::Status CurrentStatus();
void ReportKestrovaSuccess();
void ReportKestrovaFailure(const std::optional<Error>& err);
void ReportHostSuccess(std::string_view host);
void ReportHostFailure(std::string_view host, const Error& err);

// The host of a URL text: without scheme, port and path, lower-cased.
std::string hostOfURL(std::string_view url);

// Observes every request of the transport it wraps and reports its host to
// the monitor; returns exactly what the wrapped transport returned.
class reportingTransport final : public http::Transport {
 public:
  explicit reportingTransport(std::shared_ptr<http::Transport> base, Monitor* monitor = nullptr)
      : base(std::move(base)), monitor_(monitor) {}
  Result<http::Response> RoundTrip(http::Request& req, http::BodySink* sink) override;

  const std::shared_ptr<http::Transport> base;

 private:
  Monitor* monitor_;  // nullptr: DefaultMonitor()
};

// Replaces the process-default transport by a reportingTransport around it,
// unless it already is one.
void WrapDefaultTransport();

}  // namespace kx::connectivity
