#pragma once
// The proxy's built-in host inside a private network namespace: its name
// resolves to a TLS front (signed by a test CA the namespace trusts) that
// hands every connection to a loopback server of this process. The page's
// calls run in a child of this test binary inside that namespace.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/proc/process.h"
#include "support/netns.h"
#include "support/tempdir.h"
#include "support/tls_front.h"

namespace kx::mine::modload::mods::testing {

class BuiltInProxyHost {
 public:
  static constexpr const char* kHost = "mods.kestrova.ru";

  // Routes the host to the loopback server at port.
  Status Open(int port) {
    if (!kx::testing::NetNamespace::Available()) return Fail("the front runs need root for a network namespace");
    if (!ca_.WriteBundle(certs_.path() + "/ca.pem")) return Fail("cannot write the test CA");
    ns_ = KX_TRY(kx::testing::NetNamespace::Create({.hosts = {kHost}, .caBundle = certs_.path() + "/ca.pem"}));
    int fd = KX_TRY(ns_->Listen(443));
    front_ = std::make_unique<kx::testing::TlsFront>(fd, ca_);
    front_->Route(kHost, port);
    return Ok();
  }
  // The output of the disabled test named (Suite.DISABLED_Name) run inside
  // the namespace with env set to "1".
  std::string RunChild(const std::string& test, const std::string& env) {
    proc::Command cmd;
    cmd.path = std::filesystem::read_symlink("/proc/self/exe");
    cmd.args = {"--gtest_filter=" + test, "--gtest_also_run_disabled_tests"};
    cmd.env = {env + "=1"};
    cmd.stdoutMode = proc::Output::Capture;
    cmd.stderrMode = proc::Output::Capture;
    ScopedContext limit(Context::Background(), std::chrono::seconds(120));
    auto res = proc::Run(limit, ns_->Wrap(std::move(cmd)));
    if (res) return res->stdoutData;
    if (auto* e = As<proc::ExitError>(res.error())) return e->stdoutData + e->stderrData;
    return res.error().message();
  }
  int Connections() const { return front_ ? front_->Connections(kHost) : 0; }
  ~BuiltInProxyHost() {
    if (front_) front_->Close();
  }

 private:
  kx::testing::TestCA ca_{{kHost}};
  kx::testing::TempDir certs_;
  std::unique_ptr<kx::testing::NetNamespace> ns_;
  std::unique_ptr<kx::testing::TlsFront> front_;
};

}  // namespace kx::mine::modload::mods::testing
