#include "core/context.h"

#include <map>
#include <queue>
#include <thread>
#include <vector>

namespace kx {

// The sentinels live for the whole process (never destroyed), so objects
// with static storage that cancel their tasks at exit can still use them.
const Error& ErrCanceled() {
  static const Error* e = new Error(Sentinel("context canceled"));
  return *e;
}
const Error& ErrDeadlineExceeded() {
  static const Error* e = new Error(Sentinel("context deadline exceeded"));
  return *e;
}

namespace detail {

struct CtxNode : std::enable_shared_from_this<CtxNode> {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<SteadyClock::time_point> deadline;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextId = 1;
  std::uint64_t runningId = 0;  // callback being run right now
  std::thread::id runningThread;
  std::condition_variable cbDone;
  // Link to the parent's registration, so children detach when cancelled.
  Context::Registration parentReg;

  void cancel(const Error& e) {
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = e;
    }
    cv.notify_all();
    // Each callback is taken out of the map and marked running in one step,
    // so a concurrent Reset() either removes it before it runs or waits for
    // it to finish: never returns while it is about to run.
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lk(mu);
        if (callbacks.empty()) break;
        auto it = callbacks.begin();
        runningId = it->first;
        runningThread = std::this_thread::get_id();
        fn = std::move(it->second);
        callbacks.erase(it);
      }
      fn();
      {
        std::lock_guard lk(mu);
        runningId = 0;
      }
      cbDone.notify_all();
    }
    parentReg.Reset();
  }
};

}  // namespace detail

namespace {

// One thread fires every deadline of the process.
class TimerThread {
 public:
  static TimerThread& Get() {
    static TimerThread* t = new TimerThread();  // lives for the process
    return *t;
  }
  void Add(SteadyClock::time_point at, std::weak_ptr<detail::CtxNode> node) {
    bool sooner;
    {
      std::lock_guard lk(mu_);
      sooner = q_.empty() || at < q_.top().at;
      q_.push(Item{at, std::move(node)});
    }
    // The thread sleeps until the earliest deadline; one behind it changes
    // nothing there. Waking it for each (two for every download, say)
    // cost a switch to the timer thread and back every time.
    if (sooner) cv_.notify_one();
  }

 private:
  struct Item {
    SteadyClock::time_point at;
    std::weak_ptr<detail::CtxNode> node;
    bool operator>(const Item& o) const { return at > o.at; }
  };
  TimerThread() : th_([this] { run(); }) { th_.detach(); }
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto at = q_.top().at;
      if (SteadyClock::now() < at) {
        cv_.wait_until(lk, at);
        continue;
      }
      auto item = q_.top();
      q_.pop();
      lk.unlock();
      if (auto n = item.node.lock()) n->cancel(ErrDeadlineExceeded());
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> q_;
  std::thread th_;
};

}  // namespace

Context::Context() = default;

bool Context::Done() const {
  if (!node_) return false;
  std::lock_guard lk(node_->mu);
  return node_->err.has_value();
}

std::optional<Error> Context::Err() const {
  if (!node_) return std::nullopt;
  std::lock_guard lk(node_->mu);
  return node_->err;
}

Status Context::Check() const {
  if (auto e = Err()) return Fail(*e);
  return Ok();
}

std::optional<SteadyClock::time_point> Context::Deadline() const {
  if (!node_) return std::nullopt;
  return node_->deadline;
}

std::optional<Duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  return std::chrono::duration_cast<Duration>(*d - SteadyClock::now());
}

bool Context::WaitFor(Duration d) const {
  if (!node_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lk(node_->mu);
  return node_->cv.wait_for(lk, d, [&] { return node_->err.has_value(); });
}

void Context::Wait() const {
  if (!node_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lk(node_->mu);
  node_->cv.wait(lk, [&] { return node_->err.has_value(); });
}

Status Context::Sleep(Duration d) const {
  if (WaitFor(d)) return Fail(*Err());
  return Ok();
}

Context::Registration::Registration(Registration&& o) noexcept : node_(std::move(o.node_)), id_(o.id_) {
  o.id_ = 0;
}
Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    node_ = std::move(o.node_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}
Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() {
  if (!node_ || !id_) {
    node_.reset();
    return;
  }
  auto n = std::move(node_);
  std::unique_lock lk(n->mu);
  n->callbacks.erase(id_);
  // If the callback is running on another thread, wait for it so that the
  // owner can free what it captured once we return.
  if (n->runningId == id_ && n->runningThread != std::this_thread::get_id()) {
    n->cbDone.wait(lk, [&] { return n->runningId != id_; });
  }
  id_ = 0;
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  if (!node_) return reg;
  {
    std::lock_guard lk(node_->mu);
    if (!node_->err) {
      reg.node_ = node_;
      reg.id_ = node_->nextId++;
      node_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

void CancelFunc::operator()() const {
  if (node) node->cancel(ErrCanceled());
}
void CancelFunc::operator()(const Error& cause) const {
  if (node) node->cancel(cause);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto n = std::make_shared<detail::CtxNode>();
  if (parent.node()) {
    n->deadline = parent.node()->deadline;
    std::weak_ptr<detail::CtxNode> w = n;
    auto reg = parent.OnDone([w, p = parent.node()] {
      if (auto c = w.lock()) {
        std::optional<Error> e;
        {
          std::lock_guard lk(p->mu);
          e = p->err;
        }
        c->cancel(e ? *e : ErrCanceled());
      }
    });
    std::lock_guard lk(n->mu);
    if (!n->err) n->parentReg = std::move(reg);
  }
  return {Context(n), CancelFunc{n}};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyClock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto& n = ctx.node();
  if (n->deadline && *n->deadline <= deadline) return {ctx, cancel};
  n->deadline = deadline;
  if (deadline <= SteadyClock::now()) {
    n->cancel(ErrDeadlineExceeded());
  } else {
    TimerThread::Get().Add(deadline, n);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, SteadyClock::now() + timeout);
}

ScopedContext::ScopedContext(const Context& parent) {
  auto [c, f] = WithCancel(parent);
  ctx_ = c;
  cancel_ = f;
}
ScopedContext::ScopedContext(const Context& parent, Duration timeout) {
  auto [c, f] = WithTimeout(parent, timeout);
  ctx_ = c;
  cancel_ = f;
}

}  // namespace kx
