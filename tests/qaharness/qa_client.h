#pragma once
// A bench's side of the QA control server: requests over loopback HTTP
// with the token header, and the control file it reads the port from.
#include <string>

#include "core/json.h"
#include "platform/http/client.h"
#include "support/tempdir.h"

namespace kx::app::qaharness::testing {

struct QAReply {
  int status = 0;
  std::string body;
  http::Header header;
  json::Value json() const { return json::Value::parse(body, nullptr, false); }
};

class QAClient {
 public:
  QAClient() = default;
  QAClient(int port, std::string token) : port_(port), token_(std::move(token)) {}
  // headerName: how the token header is spelt; empty sends none.
  QAReply Do(const std::string& method, const std::string& path, std::string body = "",
             const std::string& headerName = "X-QA-Token", std::optional<std::string> token = std::nullopt) const {
    http::Request req(Context::Background(), method, "http://127.0.0.1:" + std::to_string(port_) + path);
    if (!headerName.empty()) req.header.Set(headerName, token ? *token : token_);
    req.body = std::move(body);
    auto r = client_.Do(req);
    if (!r) return QAReply{0, r.error().message(), {}};
    return QAReply{r->status_code, r->body, r->header};
  }
  QAReply Get(const std::string& path) const { return Do("GET", path); }
  QAReply Post(const std::string& path, std::string body = "") const { return Do("POST", path, std::move(body)); }
  int port() const { return port_; }

 private:
  int port_ = 0;
  std::string token_;
  http::Client client_;
};

}  // namespace kx::app::qaharness::testing
