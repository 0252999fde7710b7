/*
 * Connects two in-memory ends through one Shared block, holding a Flow for each direction. A Write
 * publishes a pointer to its own buffer and sleeps until readers have drained it; a Read copies
 * straight from there and wakes the writer. All state sits under one mutex and one condition
 * variable, so each change notifies everybody and each sleeper rechecks its own condition.
 */
#include "platform/net/pipe.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/net/fd.h"

namespace kx::net {

namespace {

// Bytes on their way from one end to the other. The writer offers its
// buffer; readers take from it in place, so nothing is copied twice and
// the writer knows when every byte has been read.
struct Flow {
  // Points into the buffer of the Write in progress, so it is valid only while that Write is
  // blocked.
  const char* data = nullptr;
  size_t len = 0;
  bool offered = false;
  bool writerBusy = false;  // keeps one Write's bytes together
  bool writeClosed = false;
};

struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  Flow flow[2];  // flow[i]: written by end i
  bool closed[2] = {false, false};
  Deadline readDl[2], writeDl[2];
};

bool Passed(const Deadline& d) { return d && SteadyClock::now() >= *d; }

template <class Pred>
void WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, const Deadline& d, Pred done) {
  if (d)
    cv.wait_until(lk, *d, done);
  else
    cv.wait(lk, done);
}

class PipeEnd final : public Conn {
 public:
  PipeEnd(std::shared_ptr<Shared> s, int me) : s_(std::move(s)), me_(me), peer_(1 - me) {}
  // Closing a pipe end cannot fail; it only marks the end and wakes the peer.
  ~PipeEnd() override { (void)Close(); }

  Result<size_t> Read(void* buf, size_t n) override {
    std::unique_lock lk(s_->mu);
    Flow& in = s_->flow[peer_];
    for (;;) {
      // The order decides which error wins: this end's own close, then the peer's end of stream,
      // then the deadline.
      if (s_->closed[me_]) return Fail(ErrClosedPipe());
      if (s_->closed[peer_] || in.writeClosed) return Fail(ErrEOF());
      if (Passed(s_->readDl[me_])) return Fail(timeout("read"));
      if (in.offered) {
        // A Write of 10 bytes met by Reads of 4 is taken as 4, 4 and 2. Each Read withdraws the
        // offer, and the writer renews it while bytes remain.
        size_t k = std::min(n, in.len);
        if (k) std::memcpy(buf, in.data, k);
        in.data += k;
        in.len -= k;
        in.offered = false;
        s_->cv.notify_all();
        return k;
      }
      // The deadline is read anew on each pass: SetReadDeadline wakes us.
      Deadline dl = s_->readDl[me_];
      WaitUntil(lk, s_->cv, dl, [&] {
        return in.offered || s_->closed[me_] || s_->closed[peer_] || in.writeClosed || dl != s_->readDl[me_];
      });
    }
  }

  Result<size_t> Write(const void* buf, size_t n) override {
    std::unique_lock lk(s_->mu);
    Flow& out = s_->flow[me_];
    auto broken = [&]() -> std::optional<Error> {
      if (s_->closed[me_] || s_->closed[peer_] || out.writeClosed) return ErrClosedPipe();
      if (Passed(s_->writeDl[me_])) return timeout("write");
      return std::nullopt;
    };
    // Waits for this end's turn; a second Write starts only after the first has finished or
    // failed.
    for (;;) {
      if (auto e = broken()) return Fail(*e);
      if (!out.writerBusy) break;
      Deadline dl = s_->writeDl[me_];
      WaitUntil(lk, s_->cv, dl, [&] {
        return !out.writerBusy || s_->closed[me_] || s_->closed[peer_] || out.writeClosed || dl != s_->writeDl[me_];
      });
    }
    out.writerBusy = true;
    out.data = static_cast<const char*>(buf);
    out.len = n;
    std::optional<Error> err;
    // The body runs at least once, so even a zero-length Write waits until a Read has taken its
    // offer.
    for (;;) {
      out.offered = true;
      s_->cv.notify_all();
      for (;;) {
        // Tested before broken(), so a Write whose last bytes were taken succeeds even if the peer
        // closes right afterwards.
        if (!out.offered) break;
        if ((err = broken())) break;
        Deadline dl = s_->writeDl[me_];
        WaitUntil(lk, s_->cv, dl, [&] {
          return !out.offered || s_->closed[me_] || s_->closed[peer_] || out.writeClosed ||
                 dl != s_->writeDl[me_];
        });
      }
      if (err || out.len == 0) break;
    }
    // Both outcomes pass through here: the buffer returns to the caller after this, so no reader
    // may see it again, and a queued Write may start. After an error, bytes already read by the
    // peer are not counted in the result.
    out.offered = false;
    out.data = nullptr;
    out.writerBusy = false;
    s_->cv.notify_all();
    if (err) return Fail(*err);
    return n;
  }

  Status Close() override {
    std::lock_guard lk(s_->mu);
    // Closing twice is allowed and returns Ok again.
    s_->closed[me_] = true;
    s_->cv.notify_all();
    return Ok();
  }

  Status CloseWrite() override {
    std::lock_guard lk(s_->mu);
    if (s_->closed[me_] || s_->closed[peer_]) return Fail(ErrClosedPipe());
    s_->flow[me_].writeClosed = true;
    s_->cv.notify_all();
    return Ok();
  }

  Status SetDeadline(Deadline t) override { return set(t, true, true); }
  Status SetReadDeadline(Deadline t) override { return set(t, true, false); }
  Status SetWriteDeadline(Deadline t) override { return set(t, false, true); }
  std::string LocalAddr() const override { return "pipe"; }
  std::string RemoteAddr() const override { return "pipe"; }

 private:
  static Error timeout(std::string_view op) { return detail::OpWrap(op, "pipe", "", "", ErrTimeout(), true); }

  Status set(Deadline t, bool read, bool write) {
    std::lock_guard lk(s_->mu);
    // Deadlines are refused once either end is closed, not just this one.
    if (s_->closed[me_] || s_->closed[peer_]) return Fail(ErrClosedPipe());
    if (read) s_->readDl[me_] = t;
    if (write) s_->writeDl[me_] = t;
    s_->cv.notify_all();
    return Ok();
  }

  std::shared_ptr<Shared> s_;
  int me_, peer_;
};

}  // namespace

std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> Pipe() {
  auto s = std::make_shared<Shared>();
  // End 0 writes flow[0] and reads flow[1]; end 1 does the reverse.
  return {std::make_shared<PipeEnd>(s, 0), std::make_shared<PipeEnd>(s, 1)};
}

}  // namespace kx::net
