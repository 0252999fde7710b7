#pragma once
// Go-style cancellation: a Context is a cheap shared handle to a node in a
// tree; cancelling a parent cancels its children. Deadlines fire from one
// process-wide timer thread.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/error.h"

namespace kx {

using SteadyClock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// "context canceled" and "context deadline exceeded".
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

namespace detail {
struct CtxNode;
}

class Context {
 public:
  // Background(): never cancelled.
  Context();
  static Context Background() { return Context(); }

  bool Done() const;
  // nullopt while not done; the sentinel (or the cause given to Cancel) after.
  std::optional<Error> Err() const;
  // Err() as a Status, for propagation: if (auto s = ctx.Check(); !s) ...
  Status Check() const;
  std::optional<SteadyClock::time_point> Deadline() const;
  // Time left until the deadline (nullopt without one).
  std::optional<Duration> Remaining() const;

  // Blocks until done or until d passes. True when the context is done.
  bool WaitFor(Duration d) const;
  void Wait() const;
  // Sleeps d unless the context ends first; returns Err() if it did.
  Status Sleep(Duration d) const;

  // Runs fn once when the context ends (at once if it already has). The
  // returned handle unregisters fn when destroyed; fn never runs after
  // the handle's destructor returns.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void Reset();

   private:
    friend class Context;
    std::shared_ptr<detail::CtxNode> node_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  const std::shared_ptr<detail::CtxNode>& node() const { return node_; }

 private:
  friend struct CancelFunc;
  friend std::pair<Context, struct CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, struct CancelFunc> WithDeadline(const Context&, SteadyClock::time_point);
  explicit Context(std::shared_ptr<detail::CtxNode> n) : node_(std::move(n)) {}
  std::shared_ptr<detail::CtxNode> node_;
};

// Cancelling is idempotent and safe from any thread.
struct CancelFunc {
  std::shared_ptr<detail::CtxNode> node;
  void operator()() const;
  void operator()(const Error& cause) const;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyClock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

// A context that cancels itself when destroyed: for scopes that own a
// child context.
class ScopedContext {
 public:
  explicit ScopedContext(const Context& parent);
  ScopedContext(const Context& parent, Duration timeout);
  ~ScopedContext() { cancel_(); }
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;
  const Context& ctx() const { return ctx_; }
  operator const Context&() const { return ctx_; }
  void Cancel() const { cancel_(); }

 private:
  Context ctx_;
  CancelFunc cancel_;
};

}  // namespace kx
