#pragma once
// tinyproxy as the environment's proxy for one test. It runs in the host's
// network (so it reaches the loopback fakes) but in a mount namespace of
// its own whose /etc/hosts maps the given names to 127.0.0.1: the client
// asks for a name that is not loopback, so the proxy applies, and only the
// proxy can resolve it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/strings.h"
#include "platform/proc/process.h"
#include "support/tempdir.h"

namespace kx::testing {

class TinyProxy {
 public:
  // Needs root for the mount namespace.
  static bool Available() { return ::geteuid() == 0; }

  explicit TinyProxy(const std::vector<std::string>& names) {
    std::string hosts = "127.0.0.1 localhost\n";
    for (const auto& n : names) hosts += "127.0.0.1 " + n + "\n";
    hostsPath_ = dir_.Write("hosts", hosts);
    // tinyproxy wants a fixed port: a free one is picked, and picked again
    // should another process take it before tinyproxy binds it.
    for (int attempt = 0; attempt < 10 && port_ == 0; ++attempt) start(freePort());
  }
  ~TinyProxy() { stop(); }

  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Log lines naming a CONNECT to target ("host:port").
  int Tunnels(const std::string& target) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& l : lines_) n += strings::Contains(l, "CONNECT " + target + " ");
    return n;
  }

 private:
  static int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    if (fd >= 0) ::close(fd);
    return port;
  }

  void start(int port) {
    stop();
    const std::string conf = dir_.Write("tinyproxy.conf", "Port " + std::to_string(port) +
                                                              "\nListen 127.0.0.1\nTimeout 600\nMaxClients 64\n"
                                                              "LogLevel Info\n");
    proc::Command cmd;
    cmd.path = "/usr/bin/unshare";
    cmd.args = {"-m", "/bin/sh", "-c", R"(mount --bind "$0" /etc/hosts && exec tinyproxy -d -c "$1")", hostsPath_,
                conf};
    cmd.stdoutMode = proc::Output::Lines;
    cmd.stderrMode = proc::Output::Lines;
    auto onLine = [this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
      if (strings::Contains(line, "Accepting connections")) ready_ = true;
      cv_.notify_all();
    };
    cmd.onStdoutLine = onLine;
    cmd.onStderrLine = onLine;
    auto p = proc::Start(cmd);
    if (!p) return;
    proc_ = std::move(*p);
    {
      std::lock_guard lk(mu_);
      ready_ = exited_ = false;
    }
    waiter_ = std::thread([this] {
      proc_->Wait();
      std::lock_guard lk(mu_);
      exited_ = true;
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(20), [&] { return ready_ || exited_; });
    if (ready_ && !exited_) port_ = port;
  }

  void stop() {
    if (proc_) (void)proc_->Kill();
    if (waiter_.joinable()) waiter_.join();
    proc_.reset();
  }

  TempDir dir_;
  std::string hostsPath_;
  int port_ = 0;
  std::unique_ptr<proc::Process> proc_;
  std::thread waiter_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool ready_ = false, exited_ = false;
};

}  // namespace kx::testing
