#pragma once
// The two-way stream proxy: the only data path of a relayed game
// connection. Each direction has its own bounded queue between a reader
// and a writer, so a slow destination never stalls the other direction; a
// pause controller stops reading when the queue grows too long or too old,
// a watchdog ends a direction whose writer makes no progress, and a shared
// ring keeps the latest steps for the report written when a connection
// ends badly.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/velkapi/relay/status.h"
#include "core/context.h"
#include "platform/net/conn.h"

namespace kx::velkapi::relay {

// Proxies between a and b until both directions are done. label names the
// pair in diagnostics ("join", "host"); trafficAB and trafficBA name the
// runtime counter ("inbound", "outbound") that each direction's bytes feed.
Status proxyTCPWithMetrics(const Context& ctx, std::shared_ptr<net::Conn> a, std::shared_ptr<net::Conn> b,
                           std::string_view label, std::shared_ptr<RuntimeSession> runtime,
                           std::string_view trafficAB, std::string_view trafficBA);

// Closes a plain TCP connection with a reset (linger 0); others simply.
void tcpRSTClose(const std::shared_ptr<net::Conn>& c);
// Writes every byte; a write that makes no progress is "unexpected EOF".
Status writeFull(net::Conn& c, const char* p, size_t n);

// Settings, read from the environment when a pair starts.
bool proxyDebugEnabled();
bool proxyRawModeEnabled();
bool proxyDisablePauseEnabled();
std::int64_t proxyQueueBytes();
Duration proxyTargetQueueDelay();
Duration proxyHardQueueDelay();
Duration proxyWriterStallTimeout();
Duration proxyWriteDeadline();
int proxyDumpFirstBytesLimit();
Duration proxyEOFGrace();
std::int64_t proxyBatchMaxBytes();
Duration proxyBatchFlushInterval();

// Connection numbers handed out so far.
std::uint64_t proxyConnCount();

namespace detail {

// A wake-up that holds at most one pending signal; a waiter always looks
// at its state again after waking, so a dropped duplicate loses nothing.
class wakeSignal {
 public:
  void notify();
  // Waits for a signal, the end of ctx or until (when set); true when
  // signalled.
  bool wait(const Context& ctx, std::optional<SteadyClock::time_point> until = std::nullopt);
  // Wakes a waiter so it can see its context ended.
  void poke();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> pending_{false};
  std::uint64_t pokes_ = 0;
};

struct queueItem {
  std::string bytes;
  SteadyClock::time_point ts;
};

class byteQueue {
 public:
  explicit byteQueue(std::int64_t queueBytes);
  // Queued (true), full (false), or an error.
  Result<bool> tryPush(std::string& chunk, SteadyClock::time_point ts);
  // An item; else nothing, with closed set when the queue is closed.
  bool tryPop(queueItem& out, bool& closed);
  std::pair<std::int64_t, Duration> lenBytes();
  void close();
  std::int64_t capBytes() const { return capBytes_; }
  size_t slots() const { return ring_.size(); }

  wakeSignal notifyNotEmpty, notifyNotFull;

 private:
  std::mutex mu_;
  std::int64_t capBytes_;
  std::int64_t bytes_ = 0;
  bool closed_ = false;
  std::vector<queueItem> ring_;
  size_t head_ = 0, tail_ = 0, count_ = 0;
};

struct proxyDirStats {
  std::atomic<std::int64_t> readBytes{0}, enqueueBytes{0}, dequeueBytes{0}, writeBytes{0}, writeBlockedNs{0};
  std::atomic<bool> paused{false};
  std::atomic<std::int64_t> pauseCount{0}, resumeCount{0}, writeStallCount{0};
  std::mutex errMu;
  std::string lastErr;
  void setErr(std::string e);
  std::string err();
};

struct proxyEvent {
  std::optional<SteadyClock::time_point> ts;
  std::string typ, dir;
  std::int64_t n = 0, qb = 0, qdMs = 0;
  std::string err, reason;
};

class proxyEventRing {
 public:
  void add(proxyEvent e);
  std::vector<proxyEvent> dump();

 private:
  std::mutex mu_;
  std::array<proxyEvent, 400> buf_;
  size_t next_ = 0;
  bool full_ = false;
};

class pauseController {
 public:
  pauseController(std::int64_t queueBytes, proxyDirStats* stats, proxyEventRing* ring, std::string dir);
  void update(std::int64_t qb, Duration qd);
  // Samples the queue under the controller's lock: a sample taken outside
  // it can land after a newer one and pause the reader on a queue that the
  // writer has already drained, with no dequeue left to resume it.
  void update(byteQueue& q);
  Status waitIfPaused(const Context& ctx);
  // The writer has gone: a paused reader stops waiting, with ErrQueueClosed.
  void release();
  void poke();
  bool paused();

  std::int64_t hiBytes, loBytes;
  Duration targetQD, resumeQD, hardQD;
  bool disabled;

 private:
  proxyDirStats* stats_;
  proxyEventRing* ring_;
  std::string dir_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool paused_ = false;
  bool released_ = false;
  SteadyClock::time_point pauseAt_{};
  std::string reason_;
  std::optional<proxyEvent> decideLocked(std::int64_t qb, Duration qd);
};

const Error& ErrQueueClosed();

}  // namespace detail

}  // namespace kx::velkapi::relay
