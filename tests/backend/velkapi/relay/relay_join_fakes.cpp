#include "relay_join_fakes.h"

#include "backend/velkapi/relay/streamproxy.h"
#include "backend/velkapi/relay/wire.h"
#include "core/goformat.h"
#include "core/json.h"
#include "relay_fakes.h"

namespace kx::velkapi::relay::testing {

using namespace std::chrono_literals;

FakeJoinRelay::FakeJoinRelay() {
  ln_ = *net::ListenTCP("tcp", "127.0.0.1:0");
  port_ = portOf(ln_->Addr());
  acceptor_ = std::thread([this] {
    while (auto c = ln_->Accept()) {
      std::lock_guard lk(mu_);
      conns_.push_back(*c);
      links_.emplace_back();
      decided_.push_back(false);
      threads_.emplace_back([this, conn = *c, idx = links_.size() - 1] { serve(conn, idx); });
    }
  });
}

FakeJoinRelay::~FakeJoinRelay() {
  (void)ln_->Close();
  acceptor_.join();
  {
    std::lock_guard lk(mu_);
    for (auto& c : conns_) (void)c->Close();
  }
  for (auto& t : threads_) t.join();
}

void FakeJoinRelay::serve(std::shared_ptr<net::Conn> c, size_t idx) {
  std::string line;
  char ch;
  while (true) {
    auto n = c->Read(&ch, 1);
    if (!n || *n == 0) return;
    if (ch == '\n') break;
    line.push_back(ch);
  }
  {
    std::lock_guard lk(mu_);
    links_[idx].hello = line;
  }
  cv_.notify_all();
  // Bytes until they tell a voice link from a game link.
  std::string head;
  char buf[4096];
  auto decide = [&](bool voice) {
    std::lock_guard lk(mu_);
    links_[idx].voice = voice;
    if (!voice) links_[idx].received += head;
    decided_[idx] = true;
  };
  bool known = false;
  while (true) {
    auto n = c->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    std::string got(buf, *n);
    if (!known) {
      head += got;
      const bool prefix = kUDPStreamMarker.starts_with(head.substr(0, kUDPStreamMarker.size())) &&
                          head.size() <= kUDPStreamMarker.size();
      if (head.starts_with(kUDPStreamMarker)) {
        decide(true);
        cv_.notify_all();
        known = true;
        continue;
      }
      if (prefix) continue;
      decide(false);
      cv_.notify_all();
      known = true;
      got = head;
    } else {
      std::lock_guard lk(mu_);
      if (links_[idx].voice) continue;
      links_[idx].received += got;
    }
    cv_.notify_all();
    if (!writeFull(*c, got.data(), got.size())) break;
  }
  {
    std::lock_guard lk(mu_);
    if (!decided_[idx]) {
      links_[idx].received += head;
      decided_[idx] = true;
    }
    links_[idx].ended = true;
  }
  // The far side is gone once the proxy's side has ended.
  (void)c->Close();
  cv_.notify_all();
}

std::vector<FakeJoinRelay::Link> FakeJoinRelay::Links() {
  std::lock_guard lk(mu_);
  return links_;
}

std::vector<FakeJoinRelay::Link> FakeJoinRelay::GameLinks(size_t n) {
  std::unique_lock lk(mu_);
  std::vector<Link> out;
  cv_.wait_for(lk, 20s, [&] {
    out.clear();
    for (size_t i = 0; i < links_.size(); ++i)
      if (decided_[i] && !links_[i].voice) out.push_back(links_[i]);
    return out.size() >= n;
  });
  return out;
}

size_t FakeJoinRelay::VoiceLinks() {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (size_t i = 0; i < links_.size(); ++i) n += decided_[i] && links_[i].voice;
  return n;
}

bool FakeJoinRelay::WaitLinks(size_t n) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, 20s, [&] {
    size_t k = 0;
    for (auto& l : links_) k += !l.hello.empty();
    return k >= n;
  });
}

bool FakeJoinRelay::WaitUntil(const std::function<bool(const std::vector<Link>&)>& ok) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, 20s, [&] { return ok(links_); });
}

JoinAPI::JoinAPI(kx::testing::HttpServer& srv, int relayPort) : relayPort_(relayPort) {
  srv.Handle("POST", "/api/relay/join", [port = relayPort_, st = st_](const kx::testing::HttpRequest&,
                                                          kx::testing::HttpResponseWriter& w) {
    const int n = ++st->count;
    int status;
    std::string body;
    {
      std::lock_guard lk(st->mu);
      status = st->status;
      body = st->body;
      if (!st->queue.empty()) {
        std::tie(status, body) = st->queue.front();
        st->queue.erase(st->queue.begin());
      }
      if (body.empty()) {
        body = Sprintf(R"({"status":true,"data":{"session_id":%q,"ip":"127.0.0.1","port":%d,)"
                       R"("secret_message":"sec-%d","server_name":%q,"network_limit":8}})",
                       st->sessionID, port, n, st->serverName);
      }
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    w.Write(body);
  });
}

void JoinAPI::Set(int status, std::string body) {
  std::lock_guard lk(st_->mu);
  st_->status = status;
  st_->body = std::move(body);
}

void JoinAPI::Queue(std::vector<std::pair<int, std::string>> replies) {
  std::lock_guard lk(st_->mu);
  st_->queue = std::move(replies);
}

void JoinAPI::SetServerName(std::string name) {
  std::lock_guard lk(st_->mu);
  st_->serverName = std::move(name);
}

void JoinAPI::SetSessionID(std::string sid) {
  std::lock_guard lk(st_->mu);
  st_->sessionID = std::move(sid);
}

}  // namespace kx::velkapi::relay::testing
