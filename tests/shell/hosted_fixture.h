#pragma once
// Console runs against loopback fakes that answer under the real host
// names: inside the run's namespace the names resolve to 127.0.0.1, where
// a TLS front with a certificate from a test CA (the only CA trusted
// there) hands each connection to the plain fake of its host name.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "console_fixture.h"
#include "support/http_server.h"
#include "support/tls_front.h"

namespace kx::launcher::testing {

class HostedConsoleTest : public ConsoleBinaryTest {
 protected:
  explicit HostedConsoleTest(std::vector<std::string> hosts) : hosts_(std::move(hosts)), ca_(hosts_) {}

  kx::testing::NetNamespaceOptions NamespaceOptions() override {
    const std::string bundle = certs_ / "ca.pem";
    auto st = ca_.WriteBundle(bundle);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    return {.hosts = hosts_, .caBundle = bundle};
  }

  void SetUp() override {
    ConsoleBinaryTest::SetUp();
    if (HasFatalFailure()) return;
    auto fd = ns_->Listen(443);
    ASSERT_TRUE(fd) << fd.error().message();
    front_ = std::make_unique<kx::testing::TlsFront>(*fd, ca_);
    for (const auto& h : hosts_) {
      auto srv = std::make_unique<kx::testing::HttpServer>();
      front_->Route(h, srv->port());
      servers_[h] = std::move(srv);
    }
  }

  void TearDown() override {
    if (front_) front_->Close();
  }

  // The fake behind a host name.
  kx::testing::HttpServer& Host(const std::string& name) { return *servers_.at(name); }
  // TLS handshakes the front completed for a host name.
  int Handshakes(const std::string& name) const { return front_->Connections(name); }

 private:
  std::vector<std::string> hosts_;
  kx::testing::TestCA ca_;
  kx::testing::TempDir certs_;
  std::unique_ptr<kx::testing::TlsFront> front_;
  std::map<std::string, std::unique_ptr<kx::testing::HttpServer>> servers_;
};

}  // namespace kx::launcher::testing
