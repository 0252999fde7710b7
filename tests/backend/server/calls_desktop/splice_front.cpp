#include "splice_front.h"

#include <mutex>
#include <thread>
#include <vector>

#include "core/strings.h"
#include "platform/net/io.h"
#include "platform/net/tcp.h"

namespace kx::testing {

struct SpliceFront::Impl {
  SpliceChooser choose;
  std::shared_ptr<net::TCPListener> ln;
  int port = 0;
  std::mutex mu;
  bool closed = false;
  std::vector<std::shared_ptr<net::Conn>> conns;
  std::vector<std::thread> threads;

  bool track(const std::shared_ptr<net::Conn>& c) {
    std::lock_guard lk(mu);
    if (closed) return false;
    conns.push_back(c);
    return true;
  }

  void serve(std::shared_ptr<net::Conn> client) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      auto n = client->Read(buf, sizeof buf);
      if (!n) return (void)client->Close();
      head.append(buf, *n);
    }
    const size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) return (void)client->Close();
    // Bytes after the head (a request body already sent) follow the head.
    std::string rest = head.substr(end + 4);
    head.resize(end + 4);
    auto route = choose(head);
    if (!route) return (void)client->Close();
    auto backend = net::DialTCP(Context::Background(), "tcp", "127.0.0.1:" + std::to_string(route->port));
    if (!backend) return (void)client->Close();
    std::shared_ptr<net::Conn> up = *backend;
    if (!track(up)) return;
    std::string first = route->forward + rest;
    if ((!route->reply.empty() && !client->Write(route->reply.data(), route->reply.size())) ||
        (!first.empty() && !up->Write(first.data(), first.size()))) {
      (void)client->Close();
      (void)up->Close();
      return;
    }
    std::thread down([client, up] {
      (void)net::Copy(*client, *up);
      (void)client->CloseWrite();
    });
    (void)net::Copy(*up, *client);
    (void)up->CloseWrite();
    down.join();
    (void)client->Close();
    (void)up->Close();
  }
};

SpliceFront::SpliceFront(SpliceChooser choose) : impl_(std::make_shared<Impl>()) {
  impl_->choose = std::move(choose);
  auto ln = net::ListenTCP("tcp", "127.0.0.1:0");
  if (!ln) throw std::runtime_error(ln.error().message());
  impl_->ln = *ln;
  impl_->port = std::stoi(impl_->ln->Addr().substr(impl_->ln->Addr().rfind(':') + 1));
  impl_->threads.emplace_back([impl = impl_] {
    for (;;) {
      auto c = impl->ln->Accept();
      if (!c) return;
      std::lock_guard lk(impl->mu);
      if (impl->closed) return (void)(*c)->Close();
      impl->conns.push_back(*c);
      impl->threads.emplace_back([impl, conn = *c] { impl->serve(conn); });
    }
  });
}

SpliceFront::~SpliceFront() {
  (void)impl_->ln->Close();
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(impl_->mu);
    impl_->closed = true;
    for (auto& c : impl_->conns) (void)c->Close();
  }
  // Threads started after this point see closed and end at once.
  for (;;) {
    {
      std::lock_guard lk(impl_->mu);
      if (impl_->threads.empty()) break;
      threads.swap(impl_->threads);
    }
    for (auto& t : threads) t.join();
    threads.clear();
  }
}

int SpliceFront::port() const { return impl_->port; }

std::string SpliceFront::PathOf(const std::string& head) {
  const std::string line = head.substr(0, head.find("\r\n"));
  auto parts = strings::Fields(line);
  if (parts.size() < 2) return "";
  std::string target = parts[1];
  return target.substr(0, target.find('?'));
}

SpliceChooser SpliceFront::ByPath(std::string prefix, int prefixPort, int otherPort) {
  return [prefix = std::move(prefix), prefixPort, otherPort](const std::string& head) -> std::optional<SpliceRoute> {
    return SpliceRoute{PathOf(head).starts_with(prefix) ? prefixPort : otherPort, head, ""};
  };
}

SpliceChooser SpliceFront::Connect(int port) {
  return [port](const std::string& head) -> std::optional<SpliceRoute> {
    if (!head.starts_with("CONNECT ")) return std::nullopt;
    return SpliceRoute{port, "", "HTTP/1.1 200 Connection established\r\n\r\n"};
  };
}

}  // namespace kx::testing
