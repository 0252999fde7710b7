#pragma once
// The catalog client's tests: the fake API server as the selected
// endpoint with the session store beside it, and upload nodes behind TLS
// with a test CA. The nodes' real host names never reach the resolver: the
// process transport sends each to its node's loopback front.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/velkapi/modpacks/core.h"
#include "backend/velkapi_core/api_fixture.h"
#include "core/strings.h"
#include "platform/http/curl_transport.h"
#include "platform/http/errors.h"
#include "platform/http/transport.h"
#include "support/http_server.h"
#include "support/tls_loopback.h"

namespace kx::testing {

class NodeNet final : public http::Transport {
 public:
  struct Node {
    std::unique_ptr<HttpServer> srv = std::make_unique<HttpServer>();
    std::unique_ptr<TlsLoopback> tls = std::make_unique<TlsLoopback>(srv->port());
    std::shared_ptr<http::Transport> tr = tls->Transport();
  };

  // A node on its own TLS front; name, when given, is a host name that
  // leads to it.
  HttpServer& Add(const std::string& name = "") {
    std::lock_guard lk(mu_);
    nodes_.push_back(std::make_unique<Node>());
    if (!name.empty()) names_.emplace_back(strings::ASCIIToLower(name), nodes_.back().get());
    return *nodes_.back()->srv;
  }
  std::string URL(size_t i) const { return nodes_.at(i)->tls->url(); }
  HttpServer& Srv(size_t i) { return *nodes_.at(i)->srv; }

  Result<http::Response> RoundTrip(http::Request& req, http::BodySink* sink) override {
    auto u = http::ParseURL(req.url);
    if (!u) return Fail(u.error());
    const std::string host = strings::ASCIIToLower(u->host);
    Node* to = nullptr;
    {
      std::lock_guard lk(mu_);
      for (auto& [name, n] : names_)
        if (name == host) to = n;
      for (auto& n : nodes_)
        if (host == "localhost:" + std::to_string(n->tls->port())) to = n.get();
    }
    if (!to) {
      if (u->Hostname() == "127.0.0.1") return plain_->RoundTrip(req, sink);
      return Fail(Error("test network: no route to " + u->host, std::make_shared<http::NetError>(
                                                                      http::NetErrorKind::kNoSuchHost, "dial", 0)));
    }
    const std::string original = req.url;
    u->scheme = "https";
    u->host = "localhost:" + std::to_string(to->tls->port());
    req.url = u->String();
    auto r = to->tr->RoundTrip(req, sink);
    req.url = original;
    return r;
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::vector<std::pair<std::string, Node*>> names_;
  std::shared_ptr<http::Transport> plain_ = std::make_shared<http::CurlTransport>(http::CurlOptions{.env_proxy = false});
};

class CatalogFixture : public APIFixture {
 protected:
  void SetUp() override {
    APIFixture::SetUp();
    saved = http::SetDefaultTransport(net);
    velkapi::modpacks::ResetPublishOrigin();
    savedTimings = velkapi::modpacks::SetTimings(velkapi::modpacks::Timings{});
  }
  void TearDown() override {
    velkapi::modpacks::SetTimings(savedTimings);
    velkapi::modpacks::ResetPublishOrigin();
    http::SetDefaultTransport(saved);
    APIFixture::TearDown();
  }

  // The probe answer of a node.
  static void Health(HttpServer& s, int status) { s.Reply("GET", "/healthz", status, ""); }

  std::shared_ptr<NodeNet> net = std::make_shared<NodeNet>();
  std::shared_ptr<http::Transport> saved;
  velkapi::modpacks::Timings savedTimings;
  Context ctx;
};

}  // namespace kx::testing
