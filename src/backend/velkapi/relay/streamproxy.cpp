#include "backend/velkapi/relay/streamproxy.h"

#include <charconv>
#include <cstdlib>
#include <deque>
#include <exception>
#include <thread>

#include "core/goformat.h"
#include "core/log.h"
#include "core/strings.h"
#include "platform/net/tcp.h"

namespace kx::velkapi::relay {

namespace {

using namespace std::chrono_literals;
using detail::byteQueue;
using detail::pauseController;
using detail::proxyDirStats;
using detail::proxyEvent;
using detail::proxyEventRing;
using detail::queueItem;

constexpr size_t kReadBuf = 16384;
constexpr auto kWatchdogEvery = 250ms;

std::atomic<std::uint64_t> gConnCounter{0};

std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return strings::TrimSpace(v ? v : "");
}

bool envFlag(const char* name) {
  auto v = envText(name);
  return !v.empty() && v != "0" && !strings::EqualFold(v, "false");
}

std::optional<std::int64_t> envInt(const char* name) {
  auto v = envText(name);
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

std::int64_t envPositive(const char* name, std::int64_t def) {
  auto n = envInt(name);
  return n && *n > 0 ? *n : def;
}

std::int64_t ms(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

std::string hexOf(std::string_view b) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (unsigned char c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

Error panicErr(std::exception_ptr p) {
  std::string what = "unknown fault";
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  return Errorf("proxy panic: %v", what);
}

bool isEOF(const Error& e) { return Is(e, ErrEOF()); }

struct oneWayProxy {
  std::uint64_t connID = 0;
  std::string dir;
  bool dbg = false;
  std::shared_ptr<net::Conn> src, dst;
  std::unique_ptr<byteQueue> q;
  std::unique_ptr<pauseController> pause;
  proxyDirStats* stats = nullptr;
  proxyEventRing* ring = nullptr;
  std::shared_ptr<RuntimeSession> runtime;
  std::string trafficDirection;
  Duration writeDeadline{}, stallTimeout{};
  std::int64_t batchMaxBytes = 0;
  Duration batchFlush{};
  int dumpFirstN = 0;
  std::atomic<bool> dumpedR{false}, dumpedW{false};
  std::atomic<std::int64_t> lastWriteNs{0};

  void event(std::string typ, std::int64_t n = 0, std::int64_t qb = 0, std::int64_t qdMs = 0, std::string err = "",
             std::string reason = "") {
    ring->add(proxyEvent{SteadyClock::now(), std::move(typ), dir, n, qb, qdMs, std::move(err), std::move(reason)});
  }
  void refresh() { pause->update(*q); }
  void dump(std::atomic<bool>& flag, const char* what, std::string_view b) {
    if (dumpFirstN <= 0 || flag.exchange(true)) return;
    size_t k = std::min<size_t>(dumpFirstN, b.size());
    log::Printf("[proxy %d] dump %s %s n=%d/%d hex=%s", connID, what, dir, k, b.size(), hexOf(b.substr(0, k)));
  }
  void markWrite() { lastWriteNs.store(SteadyClock::now().time_since_epoch().count()); }

  Status writer(const Context& D);
  Status watchdog(const Context& D, detail::wakeSignal& tick);
  Status run(const Context& ctx);
};

Status oneWayProxy::writer(const Context& D) {
  std::optional<queueItem> held;
  Status result;
  for (;;) {
    queueItem item;
    if (held) {
      item = std::move(*held);
      held.reset();
    } else {
      bool closed = false;
      if (!q->tryPop(item, closed)) {
        if (closed) break;
        q->notifyNotEmpty.wait(D);
        if (D.Done()) {
          result = Fail(*D.Err());
          break;
        }
        continue;
      }
    }
    const auto L = static_cast<std::int64_t>(item.bytes.size());
    auto bookkeep = [&](std::int64_t n) {
      if (n <= 0) return;
      stats->dequeueBytes += n;
      refresh();
      event("dequeue", n);
    };
    bookkeep(L);
    std::string out;
    std::string mode = "single";
    int items = 1;
    if (batchMaxBytes > 0 && L < batchMaxBytes) {
      out.reserve(batchMaxBytes);
      out = std::move(item.bytes);
      mode.clear();
      const auto flushAt = SteadyClock::now() + batchFlush;
      while (static_cast<std::int64_t>(out.size()) < batchMaxBytes) {
        queueItem nx;
        bool closed = false;
        if (q->tryPop(nx, closed)) {
          if (static_cast<std::int64_t>(out.size() + nx.bytes.size()) > batchMaxBytes) {
            held = std::move(nx);
            mode = "drain";
            break;
          }
          bookkeep(static_cast<std::int64_t>(nx.bytes.size()));
          out += nx.bytes;
          ++items;
          continue;
        }
        if (closed) {
          mode = "drain";
          break;
        }
        bool sig = q->notifyNotEmpty.wait(D, flushAt);
        if (D.Done()) {
          mode = "drain";
          break;
        }
        if (!sig && SteadyClock::now() >= flushAt) {
          mode = "timer";
          break;
        }
      }
      if (mode.empty()) mode = "drain";
    } else {
      out = std::move(item.bytes);
    }
    if (D.Done()) {
      result = Fail(*D.Err());
      break;
    }
    const auto t0 = SteadyClock::now();
    (void)dst->SetWriteDeadline(t0 + writeDeadline);
    auto st = writeFull(*dst, out.data(), out.size());
    (void)dst->SetWriteDeadline(std::nullopt);
    const auto blocked = SteadyClock::now() - t0;
    if (blocked.count() > 0) stats->writeBlockedNs += blocked.count();
    stats->writeBytes += static_cast<std::int64_t>(out.size());
    event("write", static_cast<std::int64_t>(out.size()), 0, 0, "", mode);
    if (batchMaxBytes > 0 && items > 1) event("flush", static_cast<std::int64_t>(out.size()), 0, 0, "", mode);
    dump(dumpedW, "first_write", out);
    markWrite();
    if (!st) {
      stats->setErr(st.error().message());
      event("error", 0, 0, 0, st.error().message());
      result = st;
      break;
    }
  }
  // A writer stopped by the pair's teardown sends no FIN: the reset that
  // follows is what the peer must see, not a clean end racing ahead of it.
  if (!D.Done()) (void)dst->CloseWrite();
  q->close();
  if (!result) {
    // The reader must end too, with this error as the direction's result:
    // a paused reader waits for a resume that no dequeue will bring, and a
    // reader parked on an idle source would wait for its next bytes.
    pause->release();
    (void)src->SetReadDeadline(SteadyClock::now());
  }
  return result;
}

Status oneWayProxy::watchdog(const Context& D, detail::wakeSignal& tick) {
  for (;;) {
    tick.wait(D, SteadyClock::now() + kWatchdogEvery);
    if (D.Done()) return Fail(*D.Err());
    auto [qb, qd] = q->lenBytes();
    (void)qd;
    const auto last = SteadyClock::time_point(SteadyClock::duration(lastWriteNs.load()));
    if (qb >= 1 && SteadyClock::now() - last >= stallTimeout) {
      ++stats->writeStallCount;
      event("stall", 0, qb, 0, "", "writer_no_progress");
      // The reader may be waiting for room or for a resume that the stuck
      // writer will never make: let it leave its loop so the direction ends.
      q->close();
      pause->release();
      (void)src->SetReadDeadline(SteadyClock::now());
      return Fail("proxy writer stalled");
    }
  }
}

Status oneWayProxy::run(const Context& ctx) {
  auto [D, cancelD] = WithCancel(ctx);
  detail::wakeSignal tick;
  auto reg = D.OnDone([this, &tick] {
    q->notifyNotEmpty.poke();
    q->notifyNotFull.poke();
    pause->poke();
    tick.poke();
  });
  markWrite();
  // The writer's and the watchdog's results, each delivered once.
  std::mutex resMu;
  std::condition_variable resCv;
  std::optional<Status> wres, dres;
  auto deliver = [&](std::optional<Status>& slot, Status r) {
    {
      std::lock_guard lk(resMu);
      slot = std::move(r);
    }
    resCv.notify_all();
  };
  auto await = [&](std::optional<Status>& slot) {
    std::unique_lock lk(resMu);
    resCv.wait(lk, [&] { return slot.has_value(); });
    return *slot;
  };
  auto guarded = [](auto fn) -> Status {
    try {
      return fn();
    } catch (...) {
      return Fail(panicErr(std::current_exception()));
    }
  };
  std::thread wt([&] {
    deliver(wres, guarded([&] { return writer(D); }));
  });
  std::thread dt([&] {
    deliver(dres, guarded([&] { return watchdog(D, tick); }));
  });

  std::optional<Error> readerErr;
  try {
    std::string buf(kReadBuf, '\0');
    for (;;) {
      if (auto w = pause->waitIfPaused(D); !w) {
        q->close();
        readerErr = w.error();
        break;
      }
      auto r = src->Read(buf.data(), buf.size());
      std::optional<Error> err;
      if (!r) err = r.error();
      const size_t n = r ? *r : 0;
      if (n > 0) {
        std::string chunk(buf.data(), n);
        stats->readBytes += static_cast<std::int64_t>(n);
        if (runtime) runtime->AddTraffic(trafficDirection, static_cast<std::int64_t>(n));
        event("read", static_cast<std::int64_t>(n));
        dump(dumpedR, "first_read", chunk);
        const auto ts = SteadyClock::now();
        for (;;) {
          auto pushed = q->tryPush(chunk, ts);
          if (!pushed) {
            q->close();
            err = pushed.error();
            break;
          }
          if (*pushed) {
            stats->enqueueBytes += static_cast<std::int64_t>(n);
            refresh();
            event("enqueue", static_cast<std::int64_t>(n));
            break;
          }
          refresh();
          q->notifyNotFull.wait(D);
          if (D.Done()) {
            q->close();
            err = *D.Err();
            break;
          }
        }
      }
      if (err) {
        if (dbg && !isEOF(*err)) log::Printf("[proxy %d] reader error %s: %v", connID, dir, *err);
        readerErr = err;
        q->close();
        break;
      }
    }
  } catch (...) {
    auto e = panicErr(std::current_exception());
    stats->setErr(e.message());
    event("error", 0, 0, 0, e.message());
    readerErr = e;
    q->close();
  }

  bool writerFirst;
  {
    std::unique_lock lk(resMu);
    resCv.wait(lk, [&] { return wres || dres; });
    writerFirst = wres.has_value();
  }
  Status result;
  if (writerFirst) {
    result = await(wres);
  } else {
    Status wd = await(dres);
    cancelD();
    // Passed deadlines rather than a plain close: the stuck write and any
    // read return at once, while the connections stay for the pair's
    // teardown to reset. A close here would let the other direction's
    // read fail first and put its error before the stall in the pair's
    // result, and would send the peers a FIN instead of a reset.
    (void)src->SetReadDeadline(SteadyClock::now());
    (void)dst->SetWriteDeadline(SteadyClock::now());
    Status w = await(wres);
    result = !wd ? wd : w;
  }
  cancelD();
  wt.join();
  dt.join();
  if (!result && isEOF(result.error())) result = Ok();
  if (result && readerErr && !isEOF(*readerErr)) return Fail(*readerErr);
  return result;
}

std::string eventText(const proxyEvent& e) {
  std::string s = e.typ;
  if (!e.dir.empty()) s += " dir=" + e.dir;
  if (e.n) s += Sprintf(" n=%d", e.n);
  if (e.qb) s += Sprintf(" qB=%d", e.qb);
  if (e.qdMs) s += Sprintf(" qDelayMs=%d", e.qdMs);
  if (!e.reason.empty()) s += " reason=" + e.reason;
  if (!e.err.empty()) s += " err=" + e.err;
  return s;
}

void metricsLoop(const Context& ctx, std::uint64_t id, const std::string& label, oneWayProxy& ab, oneWayProxy& ba) {
  struct Prev {
    std::int64_t r = 0, enq = 0, deq = 0, w = 0, blk = 0;
  } pa, pb;
  auto part = [](oneWayProxy& p, Prev& prev) {
    auto* s = p.stats;
    Prev now{s->readBytes.load(), s->enqueueBytes.load(), s->dequeueBytes.load(), s->writeBytes.load(),
             s->writeBlockedNs.load()};
    auto [qb, qd] = p.q->lenBytes();
    auto t = Sprintf("r=%dB/s enq=%dB/s deq=%dB/s w=%dB/s q=%dB qd=%dms paused=%v blk=%dms/s stalls=%d pauses=%d resumes=%d",
                     now.r - prev.r, now.enq - prev.enq, now.deq - prev.deq, now.w - prev.w, qb, ms(qd),
                     s->paused.load(), (now.blk - prev.blk) / 1000000, s->writeStallCount.load(),
                     s->pauseCount.load(), s->resumeCount.load());
    prev = now;
    return t;
  };
  while (!ctx.WaitFor(1s)) {
    auto a = part(ab, pa);
    auto b = part(ba, pb);
    log::Printf("[proxy %d] m %s AB %s | BA %s", id, label, a, b);
  }
}

}  // namespace

namespace detail {

const Error& ErrQueueClosed() {
  static const Error& e = *new Error(Sentinel("proxy queue closed"));
  return e;
}

void wakeSignal::notify() {
  {
    std::lock_guard lk(mu_);
    pending_.store(true, std::memory_order_release);
  }
  cv_.notify_one();
}

void wakeSignal::poke() {
  {
    std::lock_guard lk(mu_);
    ++pokes_;
  }
  cv_.notify_all();
}

bool wakeSignal::wait(const Context& ctx, std::optional<SteadyClock::time_point> until) {
  // A short spin first: on a busy pair the next chunk is usually a few
  // microseconds away, and a sleeping thread costs a scheduler wake-up
  // on every hop of a round trip.
  for (int i = 0; i < 2000; ++i) {
    if (pending_.load(std::memory_order_acquire)) {
      std::lock_guard lk(mu_);
      pending_.store(false, std::memory_order_relaxed);
      return true;
    }
    __builtin_ia32_pause();
  }
  std::unique_lock lk(mu_);
  const auto pokes = pokes_;
  auto ready = [&] { return pending_.load(std::memory_order_relaxed) || pokes_ != pokes || ctx.Done(); };
  if (until) cv_.wait_until(lk, *until, ready);
  else cv_.wait(lk, ready);
  const bool got = pending_.load(std::memory_order_relaxed);
  pending_.store(false, std::memory_order_relaxed);
  return got;
}

byteQueue::byteQueue(std::int64_t q) {
  capBytes_ = std::max<std::int64_t>(q, 16384);
  const std::int64_t slots = std::max<std::int64_t>((q + 16383) / 16384, 2);
  ring_.resize(static_cast<size_t>(slots));
}

Result<bool> byteQueue::tryPush(std::string& chunk, SteadyClock::time_point ts) {
  bool wasEmpty;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Fail(ErrQueueClosed());
    const auto size = static_cast<std::int64_t>(chunk.size());
    if (size == 0) return true;
    if (size > capBytes_) return Fail(Errorf("proxy internal: chunk %d exceeds queue cap %d", size, capBytes_));
    if (bytes_ + size > capBytes_ || count_ == ring_.size()) return false;
    wasEmpty = count_ == 0;
    ring_[tail_] = queueItem{std::move(chunk), ts};
    tail_ = (tail_ + 1) % ring_.size();
    ++count_;
    bytes_ += size;
  }
  if (wasEmpty) notifyNotEmpty.notify();
  return true;
}

bool byteQueue::tryPop(queueItem& out, bool& closed) {
  {
    std::lock_guard lk(mu_);
    if (count_ == 0) {
      closed = closed_;
      return false;
    }
    out = std::move(ring_[head_]);
    ring_[head_] = queueItem{};
    head_ = (head_ + 1) % ring_.size();
    --count_;
    bytes_ = std::max<std::int64_t>(0, bytes_ - static_cast<std::int64_t>(out.bytes.size()));
  }
  notifyNotFull.notify();
  return true;
}

std::pair<std::int64_t, Duration> byteQueue::lenBytes() {
  std::lock_guard lk(mu_);
  if (count_ == 0) return {bytes_, Duration{0}};
  return {bytes_, SteadyClock::now() - ring_[head_].ts};
}

void byteQueue::close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  notifyNotEmpty.notify();
  notifyNotFull.notify();
}

void proxyDirStats::setErr(std::string e) {
  std::lock_guard lk(errMu);
  lastErr = std::move(e);
}
std::string proxyDirStats::err() {
  std::lock_guard lk(errMu);
  return lastErr;
}

void proxyEventRing::add(proxyEvent e) {
  std::lock_guard lk(mu_);
  buf_[next_] = std::move(e);
  if (++next_ == buf_.size()) {
    next_ = 0;
    full_ = true;
  }
}

std::vector<proxyEvent> proxyEventRing::dump() {
  std::lock_guard lk(mu_);
  std::vector<proxyEvent> out;
  if (full_) out.insert(out.end(), buf_.begin() + static_cast<std::ptrdiff_t>(next_), buf_.end());
  out.insert(out.end(), buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(next_));
  return out;
}

pauseController::pauseController(std::int64_t q, proxyDirStats* stats, proxyEventRing* ring, std::string dir)
    : stats_(stats), ring_(ring), dir_(std::move(dir)) {
  hiBytes = std::max<std::int64_t>(static_cast<std::int64_t>(0.8 * static_cast<double>(q)), 1);
  loBytes = std::max<std::int64_t>(static_cast<std::int64_t>(0.5 * static_cast<double>(q)), 1);
  if (loBytes >= hiBytes) loBytes = std::max<std::int64_t>(hiBytes / 2, 1);
  targetQD = proxyTargetQueueDelay();
  hardQD = proxyHardQueueDelay();
  resumeQD = targetQD / 2;
  disabled = proxyDisablePauseEnabled();
}

void pauseController::update(std::int64_t qb, Duration qd) {
  if (disabled) return;
  std::optional<proxyEvent> ev;
  {
    std::lock_guard lk(mu_);
    ev = decideLocked(qb, qd);
  }
  if (ev) ring_->add(std::move(*ev));
}

void pauseController::update(byteQueue& q) {
  if (disabled) return;
  std::optional<proxyEvent> ev;
  {
    std::lock_guard lk(mu_);
    auto [qb, qd] = q.lenBytes();
    ev = decideLocked(qb, qd);
  }
  if (ev) ring_->add(std::move(*ev));
}

std::optional<proxyEvent> pauseController::decideLocked(std::int64_t qb, Duration qd) {
  std::optional<proxyEvent> ev;
  {
    if (!paused_) {
      if (qb >= hiBytes || qd >= targetQD || qd >= hardQD) {
        reason_ = qd >= hardQD ? "queue_delay_hard" : qb >= hiBytes ? "queue_bytes_hi" : "queue_delay_target";
        paused_ = true;
        pauseAt_ = SteadyClock::now();
        stats_->paused = true;
        ++stats_->pauseCount;
        ev = proxyEvent{pauseAt_, "pause", dir_, 0, qb, ms(qd), "", reason_};
      }
    } else if (qb <= loBytes && qd <= resumeQD) {
      paused_ = false;
      reason_.clear();
      stats_->paused = false;
      ++stats_->resumeCount;
      ev = proxyEvent{SteadyClock::now(), "resume", dir_, 0, qb, ms(qd), "", ""};
      cv_.notify_all();
    }
  }
  return ev;
}

Status pauseController::waitIfPaused(const Context& ctx) {
  if (disabled) return Ok();
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !paused_ || released_ || ctx.Done(); });
  if (released_ && paused_) return Fail(ErrQueueClosed());
  if (paused_) return Fail(*ctx.Err());
  return Ok();
}

void pauseController::release() {
  {
    std::lock_guard lk(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

void pauseController::poke() {
  { std::lock_guard lk(mu_); }
  cv_.notify_all();
}

bool pauseController::paused() {
  std::lock_guard lk(mu_);
  return paused_;
}

}  // namespace detail

bool proxyDebugEnabled() { return envFlag("KESTROVA_PROXY_DEBUG"); }
bool proxyRawModeEnabled() { return envFlag("KESTROVA_PROXY_RAW"); }
bool proxyDisablePauseEnabled() { return envFlag("KESTROVA_PROXY_DISABLE_PAUSE") || proxyRawModeEnabled(); }
std::int64_t proxyQueueBytes() { return envPositive("KESTROVA_PROXY_QUEUE_KB", 256) * 1024; }
Duration proxyTargetQueueDelay() {
  return std::chrono::milliseconds(envPositive("KESTROVA_PROXY_TARGET_QDELAY_MS", 50));
}
Duration proxyHardQueueDelay() { return std::chrono::milliseconds(envPositive("KESTROVA_PROXY_HARD_QDELAY_MS", 250)); }
Duration proxyWriterStallTimeout() {
  return std::chrono::milliseconds(envPositive("KESTROVA_PROXY_WRITER_STALL_MS", 60000));
}
Duration proxyWriteDeadline() {
  return std::chrono::milliseconds(envPositive("KESTROVA_PROXY_WRITE_DEADLINE_MS", 15000));
}
int proxyDumpFirstBytesLimit() {
  return static_cast<int>(std::min<std::int64_t>(envPositive("KESTROVA_PROXY_DUMP_FIRST_BYTES", 0), 4096));
}
Duration proxyEOFGrace() {
  auto n = envInt("KESTROVA_PROXY_EOF_GRACE_MS");
  return std::chrono::milliseconds(n && *n >= 0 ? *n : 250);
}
std::int64_t proxyBatchMaxBytes() {
  if (proxyRawModeEnabled()) return 0;
  return envPositive("KESTROVA_PROXY_BATCH_KB", 0) * 1024;
}
Duration proxyBatchFlushInterval() {
  return std::chrono::milliseconds(envPositive("KESTROVA_PROXY_BATCH_FLUSH_MS", 2));
}
std::uint64_t proxyConnCount() { return gConnCounter.load(); }

Status writeFull(net::Conn& c, const char* p, size_t n) {
  while (n > 0) {
    auto w = c.Write(p, n);
    if (!w) return Fail(w.error());
    if (*w == 0) return Fail(ErrUnexpectedEOF());
    p += *w;
    n -= *w;
  }
  return Ok();
}

void tcpRSTClose(const std::shared_ptr<net::Conn>& c) {
  if (!c) return;
  if (auto* t = dynamic_cast<net::TCPConn*>(c.get())) (void)t->SetLinger(0);
  (void)c->Close();
}

Status proxyTCPWithMetrics(const Context& ctx, std::shared_ptr<net::Conn> a, std::shared_ptr<net::Conn> b,
                           std::string_view label, std::shared_ptr<RuntimeSession> runtime,
                           std::string_view trafficAB, std::string_view trafficBA) {
  const std::uint64_t id = ++gConnCounter;
  const bool dbg = proxyDebugEnabled();
  const std::int64_t Q = proxyQueueBytes();
  const Duration grace = proxyEOFGrace();
  proxyEventRing ring;
  proxyDirStats statsAB, statsBA;
  auto make = [&](oneWayProxy& p, std::string dir, std::shared_ptr<net::Conn> src, std::shared_ptr<net::Conn> dst,
                  proxyDirStats* stats, std::string_view traffic) {
    p.connID = id;
    p.dir = std::move(dir);
    p.dbg = dbg;
    p.src = std::move(src);
    p.dst = std::move(dst);
    p.q = std::make_unique<byteQueue>(Q);
    p.stats = stats;
    p.ring = &ring;
    p.runtime = runtime;
    p.trafficDirection = std::string(traffic);
    p.writeDeadline = proxyWriteDeadline();
    p.stallTimeout = proxyWriterStallTimeout();
    p.batchMaxBytes = proxyBatchMaxBytes();
    p.batchFlush = proxyBatchFlushInterval();
    p.dumpFirstN = proxyDumpFirstBytesLimit();
    p.pause = std::make_unique<pauseController>(Q, stats, &ring, p.dir);
  };
  oneWayProxy ab, ba;
  const std::string lbl(label);
  make(ab, lbl + " a->b", a, b, &statsAB, trafficAB);
  make(ba, lbl + " b->a", b, a, &statsBA, trafficBA);

  auto [pctx, cancel] = WithCancel(ctx);
  std::thread metrics;
  if (dbg) metrics = std::thread([&, c = pctx] { metricsLoop(c, id, lbl, ab, ba); });

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Status> results;
  auto runDir = [&](oneWayProxy& p) {
    return std::thread([&, c = pctx] {
      Status r = p.run(c);
      {
        std::lock_guard lk(mu);
        results.push_back(std::move(r));
      }
      cv.notify_all();
    });
  };
  std::thread tab = runDir(ab), tba = runDir(ba);
  auto next = [&](std::optional<Duration> limit) -> std::optional<Status> {
    std::unique_lock lk(mu);
    auto have = [&] { return !results.empty(); };
    if (limit) {
      if (!cv.wait_for(lk, *limit, have)) return std::nullopt;
    } else {
      cv.wait(lk, have);
    }
    Status r = std::move(results.front());
    results.pop_front();
    return r;
  };
  auto teardown = [&] {
    cancel();
    tcpRSTClose(a);
    tcpRSTClose(b);
  };

  Status err1 = *next(std::nullopt);
  Status err2;
  const bool clean = err1 || isEOF(err1.error());
  std::optional<Status> second;
  if (clean && grace > Duration{0}) second = next(grace);
  if (!second) {
    teardown();
    second = next(std::nullopt);
  }
  err2 = *second;

  const bool bad1 = !err1 && !isEOF(err1.error());
  const bool bad2 = !err2 && !isEOF(err2.error());
  if (dbg || bad1 || bad2) {
    std::optional<Error> e1 = err1 ? std::nullopt : std::optional<Error>(err1.error());
    std::optional<Error> e2 = err2 ? std::nullopt : std::optional<Error>(err2.error());
    log::Printf("[proxy %d] close %s err1=%v err2=%v", id, lbl, e1, e2);
    if (auto e = statsAB.err(); !e.empty()) log::Printf("[proxy %d] last_error AB: %v", id, e);
    if (auto e = statsBA.err(); !e.empty()) log::Printf("[proxy %d] last_error BA: %v", id, e);
    for (const auto& ev : ring.dump())
      if (ev.ts) log::Printf("[proxy %d] ev %s", id, eventText(ev));
  }
  cancel();
  tab.join();
  tba.join();
  if (metrics.joinable()) metrics.join();
  if (bad1) return err1;
  if (bad2) return err2;
  return Ok();
}

}  // namespace kx::velkapi::relay
