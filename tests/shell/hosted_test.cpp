// The namespace the console's end-to-end runs use, checked with a client
// we did not write (Python's urllib over the system OpenSSL): real names
// reach the loopback fakes over verified TLS, and nothing else is reachable.
#include <gtest/gtest.h>

#include "hosted_fixture.h"

namespace kx::launcher::testing {
namespace {

class HostedNamespace : public HostedConsoleTest {
 protected:
  HostedNamespace() : HostedConsoleTest({"piston-meta.mojang.com", "api.adoptium.net"}) {}

  // Runs a Python snippet inside the namespace; its standard output.
  std::string Python(const std::string& code) {
    proc::Command cmd;
    cmd.path = "python3";
    cmd.args = {"-c", code};
    cmd.stdoutMode = proc::Output::Capture;
    cmd.stderrMode = proc::Output::Capture;
    ScopedContext ctx(Context::Background(), 30s);
    auto r = proc::Run(ctx, ns_->Wrap(cmd));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? r->stdoutData : "";
  }
};

const char* const kFetch = R"(
import sys, urllib.request
for url in sys.argv[1:] if len(sys.argv) > 1 else [%URLS%]:
    try:
        print(url, "->", urllib.request.urlopen(url, timeout=10).read().decode())
    except Exception as e:
        print(url, "-> failed:", type(e).__name__)
)";

TEST_F(HostedNamespace, RealNamesReachTheFakesOverVerifiedTLS) {
  Host("piston-meta.mojang.com").Reply("GET", "/mc/ping", 200, "mojang fake");
  Host("api.adoptium.net").Reply("GET", "/v3/ping", 200, "adoptium fake");
  std::string code = kFetch;
  code.replace(code.find("%URLS%"), 6,
               "'https://piston-meta.mojang.com/mc/ping', 'https://api.adoptium.net/v3/ping', "
               "'https://launchermeta.mojang.com/mc/ping', 'http://piston-meta.mojang.com/mc/ping'");
  std::string out = Python(code);
  EXPECT_NE(out.find("https://piston-meta.mojang.com/mc/ping -> mojang fake\n"), std::string::npos) << out;
  EXPECT_NE(out.find("https://api.adoptium.net/v3/ping -> adoptium fake\n"), std::string::npos) << out;
  // A name not listed does not resolve; plain HTTP finds nothing on port 80.
  EXPECT_NE(out.find("https://launchermeta.mojang.com/mc/ping -> failed: URLError"), std::string::npos) << out;
  EXPECT_NE(out.find("http://piston-meta.mojang.com/mc/ping -> failed: URLError"), std::string::npos) << out;
  EXPECT_EQ(Host("piston-meta.mojang.com").Hits("/mc/ping"), 1);
  EXPECT_EQ(Handshakes("piston-meta.mojang.com"), 1);
}

TEST_F(HostedNamespace, OnlyTheTestCAIsTrusted) {
  // The system's authorities are gone inside, and a certificate for other
  // names than the one asked for is refused.
  std::string out = Python(R"(
import os, socket, ssl
print("certs folder:", sorted(os.listdir("/etc/ssl/certs")))
ctx = ssl.create_default_context()
print("bundle CAs:", len(ctx.get_ca_certs()))
try:
    with socket.create_connection(("127.0.0.1", 443), timeout=10) as s:
        ctx.wrap_socket(s, server_hostname="localhost")
    print("localhost accepted")
except ssl.SSLCertVerificationError:
    print("localhost refused")
)");
  EXPECT_NE(out.find("certs folder: ['ca-certificates.crt']\n"), std::string::npos) << out;
  EXPECT_NE(out.find("bundle CAs: 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("localhost refused"), std::string::npos) << out;
}

}  // namespace
}  // namespace kx::launcher::testing
