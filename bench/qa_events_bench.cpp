// The QA event log read back: 2,000 entries of 1 KiB payloads, 500
// keep-alive GET /events?since=0 on loopback, against the same client
// fetching the identical bytes as a static file from python3's http.server
// in the same run. Goal: p99 at most 1.50x. Also: how long Record waits
// while readers copy the log, against the copy itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/strings.h"
#include "internal/app/qaharness/events.h"
#include "internal/app/qaharness/server.h"
#include "platform/proc/process.h"
#include "support/tempdir.h"
#include "timing.h"

namespace {

using namespace kx;

constexpr int kEntries = 2000;
constexpr int kRequests = 500;
// Requests made before timing starts, on the same connection, so connecting is normally not part
// of the samples.
constexpr int kWarmup = 20;
const std::string kToken = "bench-token";

// One keep-alive HTTP/1.1 connection; reconnects when the server closes.
class Client {
 public:
  explicit Client(int port) : port_(port) {}
  ~Client() { close(); }
  // The body of GET target, or "" on failure.
  std::string Get(const std::string& target, const std::string& extraHeader) {
    // A kept-alive connection may turn out to be closed only when it is used again. The second
    // attempt then runs on a new connection; if that fails as well, the caller gets "".
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && !connect()) return "";
      // extraHeader must be empty or end with its own line break, as tokenHeader does, because the
      // blank line that ends the head follows it directly.
      const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeader + "\r\n";
      if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        close();
        continue;
      }
      std::string body;
      bool keep = true;
      if (readReply(body, keep)) {
        // The body is already copied out here, so the connection can go; the next Get opens
        // another.
        if (!keep) close();
        return body;
      }
      close();
    }
    return "";
  }

 private:
  bool connect() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // close() puts fd_ back to -1, so a later Get tries to connect again and doesn't send on a
    // dead socket.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close();
      return false;
    }
    return true;
  }
  // Can be called repeatedly. Clearing buf_ keeps the remains of a broken reply from being read as
  // the start of the next connection's first one.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buf_.clear();
  }
  bool fill() {
    char chunk[1 << 16];
    auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  // Takes one reply off buf_, receiving as needed. It needs a Content-Length and fails without
  // one. The offset in end stays valid during the body loop because fill only appends.
  bool readReply(std::string& body, bool& keep) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return false;
    const std::string head = strings::ToLower(buf_.substr(0, end));
    const auto cl = head.find("content-length:");
    if (cl == std::string::npos) return false;
    const size_t len = std::stoul(head.substr(cl + 15));
    // HTTP/1.1 connections persist unless the reply says otherwise.
    keep = head.find("connection: close") == std::string::npos;
    while (buf_.size() < end + 4 + len)
      if (!fill()) return false;
    // With end at 100 and a length of 2000, the loop above waits for 2104 bytes, the body starts
    // at 104, and the erase below removes just this reply.
    body = buf_.substr(end + 4, len);
    buf_.erase(0, end + 4 + len);
    return true;
  }
  int port_;
  int fd_ = -1;
  std::string buf_;
};

struct Stats {
  double p50, p99;
};

// Warm-up replies are compared byte for byte, timed ones only by size and outside the timer. A
// mismatch is reported on stderr but doesn't stop the run.
Stats measure(Client& c, const std::string& target, const std::string& header, const std::string& want) {
  for (int i = 0; i < kWarmup; ++i)
    if (c.Get(target, header) != want) std::fprintf(stderr, "bench: %s gave other bytes\n", target.c_str());
  std::vector<double> ms;
  ms.reserve(kRequests);
  for (int i = 0; i < kRequests; ++i) {
    // Declared outside the lambda so that freeing the body, about 2 MB, is not timed.
    std::string got;
    ms.push_back(bench::TimeMs([&] { got = c.Get(target, header); }));
    if (got.size() != want.size()) std::fprintf(stderr, "bench: %s gave %zu bytes\n", target.c_str(), got.size());
  }
  std::sort(ms.begin(), ms.end());
  // With 500 samples these are ms[250] and ms[495], the fifth slowest.
  return {ms[ms.size() / 2], ms[ms.size() * 99 / 100]};
}

}  // namespace

int main() {
  testing::TempDir tmp;
  if (auto st = app::qaharness::Start({.Version = "bench", .ControlFile = tmp / "control.json", .Token = kToken}, {});
      !st) {
    std::fprintf(stderr, "start: %s\n", st.error().message().c_str());
    return 1;
  }
  const std::string payload(1000, 'p');
  for (int i = 0; i < kEntries; ++i) app::qaharness::Record("bench", json::Value{{"i", i}, {"text", payload}});
  const std::string tokenHeader = "X-QA-Token: " + kToken + "\r\n";
  Client events(app::qaharness::runningPort());
  // Serves as the expected reply and as the static file's content, so nothing may be recorded
  // until both measurements are over.
  const std::string bytes = events.Get("/events?since=0", tokenHeader);
  // A failed Get returns "", which also falls below these 2,000,000 bytes.
  if (bytes.size() < kEntries * 1000u) return 1;
  (void)tmp.Write("static/events.json", bytes);

  // python3's own static file server on the same bytes, keeping
  // connections alive as ours does.
  proc::Command py;
  py.path = "/usr/bin/python3";
  // -u stops python from buffering its output, so the line naming the port arrives at once; port 0
  // lets the system choose.
  py.args = {"-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--protocol", "HTTP/1.1", "--directory",
             tmp / "static"};
  std::promise<int> portP;
  // A promise accepts one value and throws on a second. The exchange lets only the first line with
  // a port through.
  std::atomic<bool> gotPort{false};
  py.stdoutMode = proc::Output::Lines;
  py.onStdoutLine = [&](std::string_view line) {
    auto at = line.find(" port ");
    if (at == std::string_view::npos || gotPort.exchange(true)) return;
    // 6 is the length of " port ", and atoi stops at the first character after the digits.
    portP.set_value(std::atoi(std::string(line.substr(at + 6)).c_str()));
  };
  auto pyProc = proc::Start(py);
  if (!pyProc) return 1;
  auto pf = portP.get_future();
  if (pf.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return 1;
  Client file(pf.get());

  const Stats ours = measure(events, "/events?since=0", tokenHeader, bytes);
  const Stats base = measure(file, "/events.json", "", bytes);

  // Record against readers: the longest a Record waited while another
  // thread kept copying the log, against the copy's own time.
  auto h = app::qaharness::currentHarness();
  // While the reader runs, copies belongs to it alone; main touches that vector only after the
  // join.
  std::atomic<bool> stop{false};
  std::vector<double> copies;
  std::thread reader([&] {
    while (!stop) copies.push_back(bench::TimeMs([&] { (void)h->since(0); }));
  });
  std::vector<double> records;
  // Each sample includes building the JSON value as well as the Record call.
  for (int i = 0; i < 5000; ++i)
    records.push_back(bench::TimeMs([&] { app::qaharness::Record("bench", json::Value{{"i", i}, {"text", payload}}); }));
  stop = true;
  reader.join();
  std::sort(records.begin(), records.end());
  std::sort(copies.begin(), copies.end());

  std::printf("events p50 %.2f ms (static file %.2f ms)\n", ours.p50, base.p50);
  std::printf("record p99 %.3f ms, max %.3f ms; log copy p99 %.3f ms, max %.3f ms\n",
              records[records.size() * 99 / 100], records.back(), copies[copies.size() * 99 / 100], copies.back());
  std::printf("events p99 %.2f ms, ratio %.2fx vs static file\n", ours.p99, ours.p99 / base.p99);
  (void)(*pyProc)->Kill();
  (*pyProc)->Wait();
  app::qaharness::Stop();
  return 0;
}
