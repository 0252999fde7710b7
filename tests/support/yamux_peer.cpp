/*
 * Sends and checks pattern data with a SHA-256 behind it, and serves yamux streams by a command
 * byte. YamuxServeAll accepts streams and passes them through a queue to worker threads running
 * YamuxServe, which reads the command and, where the command has one, the size. The data itself
 * carries no length, so both ends must agree on the size before it starts. The half-close counter
 * is shared by the whole process and is never reset.
 */
#include "support/yamux_peer.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "core/goformat.h"
#include "support/tempdir.h"

namespace kx::testing {

std::string YamuxPeerPath() { return BinaryDir() + "/yamux_peer"; }

namespace {

std::atomic<int> gHalfCloses{0};

// The same pattern as the reference peer's fill().
void fill(unsigned char* buf, size_t n, std::uint64_t seed, std::uint64_t block) {
  // The + 1 makes seed 0, block 0 start at 1; from a zero state the shifts below would give zeros
  // forever.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + block + 1;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(buf + i, &x, 8);  // little-endian, as the peer writes it
  }
}

}  // namespace

int YamuxHalfClosesServed() { return gHalfCloses.load(); }

std::string YamuxHeader(char cmd, std::uint64_t size) {
  std::string h(9, '\0');
  h[0] = cmd;
  // Most significant byte first: 65536 (0x10000) puts 1 in h[6] and 0 in the other size bytes.
  for (int i = 0; i < 8; ++i) h[1 + i] = static_cast<char>(size >> (56 - 8 * i));
  return h;
}

Status YamuxSend(net::Conn& c, std::uint64_t size, std::uint64_t seed) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> h(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(h.get(), EVP_sha256(), nullptr);
  std::vector<unsigned char> buf(64 * 1024);
  for (std::uint64_t block = 0; size > 0; ++block) {
    // A whole block is made even when less is sent: size 70000 sends all of block 0 and the first
    // 4464 bytes of block 1. Only the sent bytes are hashed.
    fill(buf.data(), buf.size(), seed, block);
    size_t n = std::min<std::uint64_t>(buf.size(), size);
    EVP_DigestUpdate(h.get(), buf.data(), n);
    KX_CHECK(c.Write(buf.data(), n));
    size -= n;
  }
  unsigned char sum[32];
  EVP_DigestFinal_ex(h.get(), sum, nullptr);
  KX_CHECK(c.Write(sum, 32));
  return Ok();
}

Status YamuxRecv(net::Conn& c, std::uint64_t size, const yamux::Stream* watch, size_t* maxBuffered) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> h(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(h.get(), EVP_sha256(), nullptr);
  // Buffered() is sampled before each read, so the smaller buffer gives more samples: at least 16
  // for 64 KiB, where the large one may give a single one.
  std::vector<unsigned char> buf(watch ? 4096 : 64 * 1024);
  while (size > 0) {
    if (watch) *maxBuffered = std::max(*maxBuffered, watch->Buffered());
    size_t want = std::min<std::uint64_t>(buf.size(), size);
    auto n = c.Read(buf.data(), want);
    if (!n) return Fail(n.error());
    EVP_DigestUpdate(h.get(), buf.data(), *n);
    size -= *n;
  }
  unsigned char sum[32], got[32];
  EVP_DigestFinal_ex(h.get(), sum, nullptr);
  KX_CHECK(net::ReadFull(c, got, 32));
  if (std::memcmp(sum, got, 32) != 0) return Fail("sha256 mismatch");
  return Ok();
}

Status YamuxExchange(net::Conn& c, std::uint64_t size, std::uint64_t seed) {
  Status sent;
  std::thread w([&] { sent = YamuxSend(c, size, seed); });
  Status got = YamuxRecv(c, size);
  // Joined before got is checked: returning with the thread still joinable would terminate the
  // process, and sent may be read only now.
  w.join();
  KX_CHECK(got);
  return sent;
}

void YamuxServe(const std::shared_ptr<yamux::Session>& sess, std::shared_ptr<yamux::Stream> s) {
  char cmd;
  if (!net::ReadFull(*s, &cmd, 1)) return;
  auto size = [&]() -> std::uint64_t {
    unsigned char b[8] = {};
    (void)net::ReadFull(*s, b, 8);
    std::uint64_t v = 0;
    for (unsigned char x : b) v = (v << 8) | x;
    return v;
  };
  switch (cmd) {
    case 'X': (void)YamuxExchange(*s, size(), 2); break;
    case 'E': {
      char buf[16384];
      for (;;) {
        auto n = s->Read(buf, sizeof buf);
        if (!n || !s->Write(buf, *n)) break;
      }
      break;
    }
    case 'F': (void)YamuxSend(*s, size(), 3); break;
    case 'S': {
      std::uint64_t left = size();
      char buf[65536];
      while (left > 0) {
        auto n = s->Read(buf, std::min<std::uint64_t>(sizeof buf, left));
        if (!n) return;
        left -= *n;
      }
      (void)s->Write("k", 1);
      break;
    }
    case 'R': s->Reset(); return;
    case 'W': {
      // Our FIN goes first; reading must go on after it.
      if (!YamuxSend(*s, size(), 4) || !s->CloseWrite()) break;
      char buf[8];
      if (net::ReadFull(*s, buf, 4) && std::string_view(buf, 4) == "done") {
        auto end = s->Read(buf, 1);
        // Only EOF after "done" counts as the peer's half-close; further data or another error
        // does not.
        if (!end && Is(end.error(), ErrEOF())) ++gHalfCloses;
      }
      break;
    }
    case 'H':
      // Never reads and never closes: holds the stream until the session ends.
      while (!sess->WaitClosed(std::chrono::hours(1))) {
      }
      return;
  }
  (void)s->Close();
}

void YamuxServeAll(const std::shared_ptr<yamux::Session>& sess) {
  // Each stream gets a thread of its own, as each gets a goroutine in the
  // reference server; a thread that has served its stream waits for the
  // next one instead of ending, so short streams do not each pay for
  // starting one.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<yamux::Stream>> waiting;
  int idle = 0;
  bool done = false;
  std::vector<std::thread> ts;
  auto work = [&] {
    std::unique_lock lk(mu);
    for (;;) {
      ++idle;
      cv.wait(lk, [&] { return done || !waiting.empty(); });
      --idle;
      // Reached with done set or a stream queued, so streams still waiting are served before the
      // thread ends.
      if (waiting.empty()) return;
      auto st = std::move(waiting.front());
      waiting.pop_front();
      lk.unlock();
      YamuxServe(sess, st);
      lk.lock();
    }
  };
  for (;;) {
    auto s = sess->Accept();
    if (!s) break;
    std::unique_lock lk(mu);
    waiting.push_back(*s);
    // A notified thread counts as idle until it wakes, so idle is set against the streams queued
    // ahead. With one idle thread, one queued stream wakes it; a second one starts a new thread.
    if (idle > static_cast<int>(waiting.size()) - 1) {
      lk.unlock();
      cv.notify_one();
    } else {
      lk.unlock();
      ts.emplace_back(work);
    }
  }
  {
    // Set under mu, so a worker cannot miss it between testing the condition and going to sleep.
    std::lock_guard lk(mu);
    done = true;
  }
  cv.notify_all();
  // The workers use this function's locals by reference and must end before it returns.
  for (auto& t : ts) t.join();
}

}  // namespace kx::testing
