#pragma once
// The far ends of a join proxy: the API's join reply, handing out a fresh
// secret per join, and a relay's joining port that reads each link's hello
// line and then echoes game bytes back (a voice link, which opens with the
// datagram marker, is only held open).
#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/net.h"
#include "support/http_server.h"

namespace kx::velkapi::relay::testing {

class FakeJoinRelay {
 public:
  FakeJoinRelay();
  ~FakeJoinRelay();
  int port() const { return port_; }

  struct Link {
    std::string hello;  // the hello line without its line feed
    bool voice = false;
    std::string received;  // game bytes after the hello
    bool ended = false;    // the proxy's side closed the link
  };
  std::vector<Link> Links();
  // Game links (not voice) once n of them have shown their first bytes
  // or ended; within 20 s.
  std::vector<Link> GameLinks(size_t n);
  size_t VoiceLinks();
  // Waits until n links (of any kind) have sent their hello.
  bool WaitLinks(size_t n);
  // Waits (20 s at most) until the links pass ok.
  bool WaitUntil(const std::function<bool(const std::vector<Link>&)>& ok);

 private:
  void serve(std::shared_ptr<net::Conn> c, size_t idx);
  std::shared_ptr<net::TCPListener> ln_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Link> links_;
  std::vector<bool> decided_;
  std::list<std::shared_ptr<net::Conn>> conns_;
  std::list<std::thread> threads_;
  std::thread acceptor_;
};

// POST /api/relay/join answered by a handler that replies in turn as the
// test sets it: secrets "sec-1", "sec-2", ... for the relay's port.
class JoinAPI {
 public:
  JoinAPI(kx::testing::HttpServer& srv, int relayPort);
  // The next replies: status and extra JSON keys of data; 200 with
  // secret and server name by default.
  void Set(int status, std::string body = "");
  // Replies given once each, in order, before the default ones.
  void Queue(std::vector<std::pair<int, std::string>> replies);
  void SetServerName(std::string name);
  void SetSessionID(std::string sid);
  int Count() const { return st_->count.load(); }

 private:
  struct State {
    std::mutex mu;
    int status = 200;
    std::string body;
    std::string serverName = "Friend World";
    std::string sessionID = "s-join";
    std::atomic<int> count{0};
    std::vector<std::pair<int, std::string>> queue;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
  int relayPort_;
};

}  // namespace kx::velkapi::relay::testing
