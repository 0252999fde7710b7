#include "relay_fakes.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "support/yamux_peer.h"

namespace kx::velkapi::relay::testing {

int portOf(const std::string& addr) { return std::stoi(net::SplitHostPort(addr)->port); }

std::string readN(net::Conn& c, size_t n) {
  std::string s(n, '\0');
  (void)c.SetReadDeadline(SteadyClock::now() + std::chrono::seconds(20));
  if (!net::ReadFull(c, s.data(), n)) return "<short>";
  return s;
}

RefRelay::RefRelay(std::string reply, std::string secretsFile) {
  proc::Command c;
  c.path = kx::testing::YamuxPeerPath();
  c.args = {"relay", reply};
  if (!secretsFile.empty()) c.args.push_back(secretsFile);
  auto addrs = std::make_shared<std::promise<std::pair<std::string, std::string>>>();
  auto host = std::make_shared<std::string>();
  c.stdoutMode = proc::Output::Lines;
  c.onStdoutLine = [this, addrs, host](std::string_view line) {
    if (line.starts_with("addr ")) {
      *host = line.substr(5);
    } else if (line.starts_with("join ")) {
      addrs->set_value({*host, std::string(line.substr(5))});
    } else if (line.starts_with("hello ")) {
      hello_.set_value(std::string(line.substr(6)));
    } else if (line.starts_with("joined ")) {
      std::lock_guard lk(mu_);
      joined_.emplace_back(line.substr(7));
      joinedCv_.notify_all();
    } else if (line.starts_with("refused ")) {
      std::lock_guard lk(mu_);
      refused_.emplace_back(line.substr(8));
    } else if (line == "host gone") {
      gone_.set_value();
    }
  };
  c.stderrMode = proc::Output::Inherit;
  auto r = proc::Start(c);
  EXPECT_TRUE(r) << r.error().message();
  p_ = std::move(*r);
  std::tie(addr, joinAddr) = addrs->get_future().get();
}

RefRelay::~RefRelay() {
  (void)p_->Kill();
  (void)p_->Wait();
}

std::vector<std::string> RefRelay::refused() {
  std::lock_guard lk(mu_);
  return refused_;
}

int RefRelay::port() const { return portOf(addr); }

std::string RefRelay::hello() {
  if (helloF_.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return "";
  return helloF_.get();
}

bool RefRelay::hostGone(Duration limit) { return goneF_.wait_for(limit) == std::future_status::ready; }

std::shared_ptr<net::Conn> RefRelay::join(const std::string& secret) {
  ScopedContext ctx(Context::Background(), std::chrono::seconds(20));
  auto c = net::Dial(ctx, "tcp", joinAddr);
  EXPECT_TRUE(c) << c.error().message();
  if (!c) return nullptr;
  const std::string hello = "{\"secret_message\":\"" + secret + "\"}\n";
  EXPECT_TRUE((*c)->Write(hello.data(), hello.size()));
  return *c;
}

std::vector<std::string> RefRelay::joined(size_t n) {
  std::unique_lock lk(mu_);
  joinedCv_.wait_for(lk, std::chrono::seconds(20), [&] { return joined_.size() >= n; });
  return joined_;
}

TCPEcho::TCPEcho(int port) {
  ln_ = *net::ListenTCP("tcp", "127.0.0.1:" + std::to_string(port));
  port_ = portOf(ln_->Addr());
  acceptor_ = std::thread([this] {
    for (;;) {
      auto c = ln_->Accept();
      if (!c) return;
      std::lock_guard lk(mu_);
      conns_.push_back(*c);
      threads_.emplace_back([c = *c] {
        char buf[16384];
        while (auto n = c->Read(buf, sizeof buf)) {
          if (!c->Write(buf, *n)) break;
        }
        (void)c->Close();
      });
    }
  });
}

RefusingPort::RefusingPort(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  int on = 1;
  // Over the closed connections of a listener that had this port.
  (void)::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t len = sizeof a;
  const bool bound = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) == 0;
  EXPECT_TRUE(bound) << "bind 127.0.0.1:" << port << ": " << std::strerror(errno);
  port_ = ntohs(a.sin_port);
}

void TCPEcho::stop() {
  (void)ln_->Close();
  for (auto& c : conns_) (void)c->Close();
}

void TCPEcho::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return;
  stop();
  closed_.emplace(port_);
}

TCPEcho::~TCPEcho() {
  {
    std::lock_guard lk(mu_);
    stop();
  }
  acceptor_.join();
  for (auto& t : threads_) t.join();
}

}  // namespace kx::velkapi::relay::testing
