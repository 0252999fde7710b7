// A release package through the verified download against curl and
// sha256sum on the same loopback HTTPS server.
//
// A child process serves a 200 MB package behind a TLS front with a CA
// made for the run. downloadLauncherArtifact fetches it into an empty
// update folder (signature check, transfer, SHA-256 of the file); then, in
// the same run, `curl --cacert … -o f && sha256sum f` does the same work.
// Each side runs three times, alternating, and the best wall time of each
// is compared. The peak resident memory of this process during our
// download is reported as growth over its size before.
//
// VERIFIED_DOWNLOAD_BENCH_MIB changes the package size.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/files.h"
#include "internal/releasesig/releasesig.h"
#include "platform/http/curl_transport.h"
#include "support/digest.h"
#include "support/http_server.h"
#include "support/tempdir.h"
#include "support/tls_loopback.h"
#include "update_download.h"

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::strlen(key));
  return 0;
}

// Serves path at /pkg over HTTPS until the parent closes its pipe; writes
// "<port> <CA bundle>\n" to out.
[[noreturn]] void serve(const std::string& path, int out, int quit) {
  {
    std::string body = kx::ReadFile(path).value();
    kx::testing::HttpServer srv;
    srv.Handle("GET", "/pkg", [&](const kx::testing::HttpRequest&, kx::testing::HttpResponseWriter& w) {
      w.Header().Set("Content-Length", std::to_string(body.size()));
      w.Write(body);
    });
    kx::testing::TlsLoopback tls(srv.port());
    const std::string hello = std::to_string(tls.port()) + " " + tls.caBundle() + "\n";
    (void)!::write(out, hello.data(), hello.size());
    char c;
    while (::read(quit, &c, 1) > 0) {
    }
  }
  ::_exit(0);
}

// Ed25519 key pair made with the openssl tool; the public half as padded
// base64, and the signature of message as hex.
std::pair<std::string, std::string> signWithOpenSSL(const std::string& dir, const std::string& message) {
  std::ofstream(dir + "/msg", std::ios::binary) << message;
  const std::string cmd = "cd " + dir +
                          " && openssl genpkey -algorithm ed25519 -out key.pem 2>/dev/null"
                          " && openssl pkeyutl -sign -rawin -inkey key.pem -in msg -out sig"
                          " && openssl pkey -in key.pem -pubout -outform DER | tail -c 32 | base64 -w0 > pub"
                          " && od -An -v -tx1 sig | tr -d ' \\n' > sig.hex";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "openssl signing failed\n");
    std::exit(1);
  }
  return {kx::ReadFile(dir + "/pub").value(), kx::ReadFile(dir + "/sig.hex").value()};
}

}  // namespace

int main() {
  const char* mibEnv = std::getenv("VERIFIED_DOWNLOAD_BENCH_MIB");
  const std::int64_t size = (mibEnv && *mibEnv ? std::atoll(mibEnv) : 200) * 1'000'000;
  kx::testing::TempDir work;
  const std::string pkg = work / "package.AppImage";
  {
    std::string data(static_cast<size_t>(size), '\0');
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(&data[i], &x, 8);
    }
    if (!kx::WriteFile(pkg, data)) return 1;
  }
  const std::string sha = kx::testing::Sha256Hex(kx::ReadFile(pkg).value());

  int hello[2], quit[2];
  if (::pipe(hello) != 0 || ::pipe(quit) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(hello[0]);
    ::close(quit[1]);
    serve(pkg, hello[1], quit[0]);
  }
  ::close(hello[1]);
  ::close(quit[0]);
  char buf[4096];
  ssize_t n = ::read(hello[0], buf, sizeof buf - 1);
  if (n <= 0) return 1;
  buf[n] = 0;
  int port = 0;
  char bundle[4000];
  std::sscanf(buf, "%d %3999s", &port, bundle);
  const std::string url = "https://localhost:" + std::to_string(port) + "/pkg";

  const std::string version = "9.9.9";
  const auto [pub, sigHex] =
      signWithOpenSSL(work.path(), kx::releasesig::Message(version, "linux", "appimage", sha, size));
  ::setenv("KESTROVA_QA", "1", 1);
  ::setenv("KESTROVA_QA_RELEASE_PUBKEY", pub.c_str(), 1);

  kx::launcher::UpdateEnv env;
  kx::http::CurlOptions copts;
  copts.ca_file = bundle;
  copts.env_proxy = false;
  env.transport = std::make_shared<kx::http::CurlTransport>(copts);
  const kx::launcher::launcherArtifactRecord artifact{.kind = "appimage", .platform = "linux", .architecture = "amd64",
                                                       .url = url, .size = size, .sha256 = sha, .signature = sigHex};

  double oursBest = 1e9, curlBest = 1e9;
  std::int64_t rssGrowthKiB = 0;
  for (int round = 0; round < 3; ++round) {
    const std::string curlOut = work / "curl.out";
    const std::string cmd = "curl -s --fail --noproxy '*' --cacert " + std::string(bundle) + " -o " + curlOut + " " +
                            url + " && sha256sum " + curlOut + " >/dev/null";
    auto t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "baseline failed\n");
      return 1;
    }
    curlBest = std::min(curlBest, std::chrono::duration<double>(Clock::now() - t0).count());
    ::unlink(curlOut.c_str());

    env.updateDir = work / ("update" + std::to_string(round));
    std::ofstream("/proc/self/clear_refs") << "5";  // peak RSS starts again from here
    const std::int64_t rssBefore = statusKiB("VmRSS:");
    t0 = Clock::now();
    auto path = kx::launcher::downloadLauncherArtifact(kx::Context::Background(), env, version, ".AppImage", artifact);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!path) {
      std::fprintf(stderr, "verified download failed: %s\n", path.error().message().c_str());
      return 1;
    }
    oursBest = std::min(oursBest, secs);
    rssGrowthKiB = std::max(rssGrowthKiB, statusKiB("VmHWM:") - rssBefore);
    ::unlink(path->c_str());
  }
  ::close(quit[1]);
  ::waitpid(child, nullptr, 0);

  std::printf("package %.0f MB over loopback HTTPS\n", static_cast<double>(size) / 1e6);
  std::printf("downloadLauncherArtifact: %.3f s  curl+sha256sum: %.3f s\n", oursBest, curlBest);
  std::printf("verified download ratio %.2fx\n", oursBest / curlBest);
  std::printf("peak RSS growth %.1f MiB\n", static_cast<double>(rssGrowthKiB) / 1024.0);
  return 0;
}
