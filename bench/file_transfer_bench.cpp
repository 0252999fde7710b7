// One 1 GiB file handed over a peer stream on loopback TCP, hashed inline
// on both sides (the sender while sending, the receiver while writing its
// temporary file), against sha256sum of the same file in the same run.
// socat's plain copy of the file over loopback is printed beside it as a
// time: the floor of moving the bytes without any hashing.
// Goal: ratio <= 1.00x.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>
#include <string>

#include "backend/velkapi/filerelay/filerelay.h"
#include "timing.h"
#include "core/files.h"
#include "core/unique_fd.h"
#include "platform/net/tcp.h"
#include "support/tempdir.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

namespace fr = kx::velkapi::filerelay;
constexpr std::int64_t kSize = std::int64_t{1} << 30;

bool writeRandom(const std::string& path) {
  kx::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return false;
  std::mt19937_64 rng(7);
  std::vector<std::uint64_t> buf((1 << 20) / 8);
  for (std::int64_t done = 0; done < kSize; done += 1 << 20) {
    for (auto& v : buf) v = rng();
    if (!kx::WriteAll(fd.get(), std::string_view(reinterpret_cast<const char*>(buf.data()), 1 << 20), path))
      return false;
  }
  return true;
}

std::string sha256sum(const std::string& path, double& ms) {
  std::string out;
  ms = kx::bench::TimeMs([&] {
    FILE* p = ::popen(("sha256sum '" + path + "'").c_str(), "r");
    char line[256] = {};
    if (p && std::fgets(line, sizeof line, p)) out.assign(line, 64);
    if (p) ::pclose(p);
  });
  return out;
}

}  // namespace

int main() {
  kx::testing::TempDir tmp;
  const std::string src = tmp / "src", dst = tmp / "dst";
  std::filesystem::create_directories(src);
  std::filesystem::create_directories(dst);
  if (!writeRandom(src + "/pack.bin")) return 1;

  std::vector<double> sums, transfers, socats;
  std::string digest;
  for (int run = 0; run < 3; ++run) {
    double ms = 0;
    digest = sha256sum(src + "/pack.bin", ms);
    sums.push_back(ms);

    auto ln = kx::net::Listen("tcp", "127.0.0.1:0");
    if (!ln) return 1;
    const std::vector<kx::velkapi::FileDescriptor> files = {{"pack.bin", kSize, digest}};
    kx::Status sent = kx::Ok(), got = kx::Ok();
    transfers.push_back(kx::bench::TimeMs([&] {
      auto acc = std::async(std::launch::async, [&] { return (*ln)->Accept(); });
      auto a = kx::net::Dial(kx::Context::Background(), "tcp", (*ln)->Addr());
      auto b = acc.get();
      if (!a || !b) {
        sent = kx::Fail(kx::Error("connect failed"));
        return;
      }
      auto tx = std::async(std::launch::async, [&] {
        return fr::SendFilesPeerToPeerOverStream(a->get(), nullptr, src, nullptr, {"", "bench", files});
      });
      got = fr::ReceiveFilesPeerToPeerOverStream(b->get(), nullptr, {"", "bench"}, dst, files, nullptr);
      sent = tx.get();
    }));
    if (!sent || !got) {
      std::fprintf(stderr, "transfer failed: %s\n", (!sent ? sent : got).error().message().c_str());
      return 1;
    }
    std::filesystem::remove(dst + "/pack.bin");

    const std::string port = "47" + std::to_string(100 + run);
    const std::string cmd = "socat -u TCP-LISTEN:" + port + ",bind=127.0.0.1,reuseaddr OPEN:'" + dst +
                            "/plain',creat,trunc & sleep 0.2; socat -u OPEN:'" + src + "/pack.bin' TCP:127.0.0.1:" +
                            port + "; wait";
    // The listener's start-up pause is taken off again.
    socats.push_back(kx::bench::TimeMs([&] { (void)std::system(cmd.c_str()); }) - 200);
    std::filesystem::remove(dst + "/plain");
  }
  const double sum = kx::bench::Median(sums), transfer = kx::bench::Median(transfers), plain = kx::bench::Median(socats);
  std::printf("file transfer, 1 GiB over loopback TCP, hashed on both sides\n");
  std::printf("  transfer %.0f ms   sha256sum %.0f ms   socat copy %.0f ms\n", transfer, sum, plain);
  std::printf("  ratio %.2fx (goal <= 1.00x)\n", transfer / sum);
  return 0;
}
