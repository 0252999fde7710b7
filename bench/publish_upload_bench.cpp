// Uploading a pack's missing files against curl on the same loopback node.
//
// A node process (one thread per connection, keep-alive, bodies read and
// dropped) takes the publish chunk and complete routes and answers the
// profile request the edit check makes. PublishUploadMissing sends a pack
// of 1 GiB in 40 files with 16 workers and 8 MiB chunks; then, in the same
// run, `curl --parallel --parallel-max 16` posts the same chunks as the same
// multipart forms, read from chunk files cut beforehand. Both read from
// memory-backed files when /dev/shm exists. Printed: the wall times, the
// throughput ratio (goal >= 0.9), the peak resident memory and its growth
// during the upload (goal <= 16 x 8 MiB x 2 + 64 MiB).
//
// PUBLISH_BENCH_MIB changes the size of the pack.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/addons/config/config.h"
#include "backend/addons/config/endpoint.h"
#include "backend/mine/modload/meta.h"
#include "backend/mine/modload/store.h"
#include "backend/server/modpacks/service.h"
#include "backend/velkapi/auth/session.h"
#include "backend/velkapi/modpacks/core.h"
#include "core/strings.h"
#include "timing.h"

namespace {

using namespace kx;
// The 64-bit type carries into p * kChunk and the rounding-up sum in main, so offsets are computed
// in 64 bits even for a very large PUBLISH_BENCH_MIB. The memory budget and the printed text spell
// the 8 MiB out by themselves and have to follow a change here.
constexpr std::int64_t kChunk = std::int64_t{8} << 20;
constexpr int kFiles = 40;
// Feeds the request, curl's --parallel-max and the memory budget alike, so both sides keep the
// same parallelism when it changes.
constexpr int kWorkers = 16;

// ---------------------------------------------------------------- node

bool sendAll(int fd, std::string_view s) {
  // send may take only part of the buffer, so the view shrinks by what was accepted until nothing
  // is left. MSG_NOSIGNAL turns a connection closed by the peer into an error return; a SIGPIPE
  // would end the whole node process and its other connections.
  while (!s.empty()) {
    ssize_t k = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (k <= 0) return false;
    s.remove_prefix(static_cast<size_t>(k));
  }
  return true;
}

// Owns fd and closes it on every way out. Each turn of the loop serves one request, and `in`
// carries bytes already received from one step to the next.
void serveConn(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string in;
  std::vector<char> buf(1 << 18);
  for (;;) {
    size_t end;
    // One recv can bring the head together with the start of the body, so what follows the blank
    // line stays in `in` for the body step.
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t k = ::recv(fd, buf.data(), buf.size(), 0);
      if (k <= 0) return (void)::close(fd);
      in.append(buf.data(), static_cast<size_t>(k));
    }
    // Header names are case-insensitive, hence the lowering. It covers the request line too, which
    // is why the profile route below is matched as "get".
    const std::string head = strings::ASCIIToLower(in.substr(0, end));
    in.erase(0, end + 4);
    size_t length = 0;
    // 15 is the length of "content-length:", and strtoull skips the blank after it. Without the
    // header the length stays 0 and the reply goes out at once, as for a GET.
    if (auto p = head.find("content-length:"); p != std::string::npos) length = std::strtoull(head.c_str() + p + 15, nullptr, 10);
    // A client that sends this header holds its body back until the interim reply or its own
    // timeout, and that idle time would count in the measured run.
    if (head.find("expect: 100-continue") != std::string::npos && !sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) break;
    // Takes only this request's share of the buffered bytes. With length 100 and 30 bytes
    // buffered, have becomes 30 and the loop reads the other 70; with 130 buffered, the last 30
    // stay as the start of the next request.
    size_t have = std::min(length, in.size());
    in.erase(0, have);
    while (have < length) {
      // These bytes are dropped, so the read is capped at what this body still lacks. Reading
      // further would swallow the head of the next request on the connection.
      ssize_t k = ::recv(fd, buf.data(), std::min(buf.size(), length - have), 0);
      if (k <= 0) return (void)::close(fd);
      have += static_cast<size_t>(k);
    }
    // The public_id equals the Author "42" that main writes into the pack's record; change them
    // together.
    std::string body = head.starts_with("get /api/profile") ? R"({"status":true,"user":{"login":"b","public_id":42}})"
                                                             : R"({"status":true})";
    if (!sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body))
      break;
  }
  ::close(fd);
}

// Runs in the forked child and never returns; main ends it with SIGKILL. That also ends the
// connection threads, which nobody joins.
[[noreturn]] void runNode(int lfd) {
  for (;;) {
    int c = ::accept(lfd, nullptr, nullptr);
    if (c < 0) continue;
    std::thread(serveConn, c).detach();
  }
}

// ---------------------------------------------------------------- memory

long statusKiB(const char* key) {
  // The key includes its colon. atol skips the padding and stops at the unit, so "VmRSS:   51200
  // kB" gives 51200; a key that isn't found gives 0.
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(key)) return std::atol(line.c_str() + std::strlen(key));
  return 0;
}

// Writing 5 makes Linux reset VmHWM to the current resident size. Otherwise the peak could come
// from preparing the pack and not from the upload.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Repeatable xorshift bytes, different for each seed. The + 1 matters for seed 0, since a zero
// state would yield zeros for ever. When n is not a multiple of 8, the last n % 8 bytes stay zero.
std::string fillPattern(size_t n, std::uint64_t seed) {
  std::string s(n, '\0');
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ULL + 1;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&s[i], &x, 8);
  }
  return s;
}

}  // namespace

int main() {
  const char* mibEnv = std::getenv("PUBLISH_BENCH_MIB");
  const std::int64_t totalMiB = mibEnv && *mibEnv ? std::atoll(mibEnv) : 1024;

  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(lfd, 256);
  // The port was left 0, so the system picked a free one at bind, and getsockname reads it back
  // for the URL.
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // The node is a process of its own, so its buffers stay out of the resident memory read from
  // /proc/self. The socket already listens, so early connections queue until the child accepts
  // them.
  pid_t node = ::fork();
  if (node == 0) runNode(lfd);
  ::close(lfd);

  const std::string scratch = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
  const std::string work = scratch + "/kx-publish-bench-" + std::to_string(::getpid());
  const std::string root = work + "/game", cuts = work + "/cuts";
  std::filesystem::create_directories(cuts);

  ::setenv("KESTROVA_QA", "1", 1);
  ::setenv("VELKAPI_URL", base.c_str(), 1);
  config::ApplyQAOverrides();
  velkapi::auth::SetSessionStoreRoot(work + "/session");
  velkapi::auth::Session s;
  s.LauncherToken = "T";
  (void)s.SaveSplit();
  (void)s.Save();
  config::Global().Modify([&](config::Config& c) { c.MinecraftDirectory = root; });

  // The pack and, for curl, the same bytes cut into the chunks it will send.
  const std::string dir = root + "/modpacks/bench";
  model::Modpack m;
  m.Name = "Bench";
  m.PackID = "bench";
  m.MinecraftVersion = "1.20.1";
  m.Author = "42";
  (void)mine::modload::PersistMetaModel(dir, "bench", m);
  std::filesystem::create_directories(dir + "/mods");
  // The division rounds down: 1024 MiB over 40 files is 26,843,545 bytes each, 24 bytes short of 1
  // GiB in total.
  const std::int64_t fileSize = totalMiB * (std::int64_t{1} << 20) / kFiles;
  server::modpacks::PublishUploadMissingRequest req;
  req.PackID = "bench";
  req.SessionID = "bench-session";
  req.ChunkSize = kChunk;
  req.UploadConcurrency = kWorkers;
  std::string curlConfig;
  int parts = 0;
  for (int i = 0; i < kFiles; ++i) {
    const std::string data = fillPattern(static_cast<size_t>(fileSize), static_cast<std::uint64_t>(i));
    const std::string name = "mods/f" + std::to_string(i) + ".jar";
    std::ofstream(dir + "/" + name, std::ios::binary) << data;
    velkapi::modpacks::PublishBuildFile f;
    f.BuildFileID.value = std::to_string(i + 1);
    f.UploadToken = "t";
    f.Path = name;
    f.Size = fileSize;
    req.Files.push_back(f);
    // Rounds up: 26,843,545 bytes make 4 parts, three of 8 MiB and a last one of 1,677,721 bytes,
    // so the default pack has 160 chunks.
    const int total = static_cast<int>((fileSize + kChunk - 1) / kChunk);
    for (int p = 0; p < total; ++p) {
      const std::string cut = cuts + "/" + std::to_string(i) + "-" + std::to_string(p + 1);
      // substr stops at the end of the data, which makes the last part short without a special
      // case.
      std::ofstream(cut, std::ios::binary)
          << std::string_view(data).substr(static_cast<size_t>(p * kChunk), static_cast<size_t>(kChunk));
      // In a curl config, "next" starts a new transfer with its own options. It goes before every
      // entry but the first, so that no transfer is left without a URL.
      if (!curlConfig.empty()) curlConfig += "next\n";
      curlConfig += "url = \"" + base + "/modpacks/publish/upload/chunk\"\noutput = \"/dev/null\"\n";
      for (auto [k, v] : {std::pair<std::string, std::string>{"session_id", "bench-session"},
                          {"build_file_id", std::to_string(i + 1)},
                          {"upload_token", "t"},
                          {"part_number", std::to_string(p + 1)},
                          {"total_parts", std::to_string(total)}})
        curlConfig += "form = \"" + k + "=" + v + "\"\n";
      // The @ makes curl read the cut file as the part's content, and filename replaces the name
      // of the cut with that of the pack's file.
      curlConfig += "form = \"chunk=@" + cut + ";filename=f" + std::to_string(i) + ".jar;type=application/octet-stream\"\n";
      ++parts;
    }
  }
  std::ofstream(work + "/curl.cfg") << curlConfig;

  mine::modload::Init(root);
  velkapi::modpacks::pinSessionOrigin("bench-session", base);
  server::modpacks::Service svc;
  svc.Startup(Context::Background());

  // Read after the pack is written and the service has started, so the growth leaves their memory
  // out.
  const long before = statusKiB("VmRSS:");
  resetPeak();
  Result<server::modpacks::PublishUploadSummary> sum = Fail("not run");
  const double oursMs = bench::TimeMs([&] { sum = svc.PublishUploadMissing(req); });
  const long peak = statusKiB("VmHWM:");
  // A partial upload moves fewer bytes and would look faster, so anything short of all 40 files
  // ends the run without figures.
  if (!sum || sum->Uploaded != kFiles) {
    std::fprintf(stderr, "upload failed: %s\n",
                 sum ? (sum->Files.empty() ? "no files" : sum->Files[0].Error.c_str()) : sum.error().message().c_str());
    ::kill(node, SIGKILL);
    std::filesystem::remove_all(work);
    return 1;
  }

  const std::string cmd = "curl --silent --show-error --fail --parallel --parallel-max " + std::to_string(kWorkers) +
                          " -K " + work + "/curl.cfg";
  int rc = 0;
  const double curlMs = bench::TimeMs([&] { rc = std::system(cmd.c_str()); });
  ::kill(node, SIGKILL);
  ::waitpid(node, nullptr, 0);
  // Done before rc is looked at, so a failed curl leaves nothing behind either. Files in /dev/shm
  // would go on holding memory after the process ends.
  std::filesystem::remove_all(work);
  if (rc != 0) {
    std::fprintf(stderr, "curl failed: %d\n", rc);
    return 1;
  }

  // Computed from the rounded file size, the bytes really sent, and not from totalMiB.
  const double mib = static_cast<double>(fileSize) * kFiles / (1 << 20);
  const double oursRate = mib / (oursMs / 1000), curlRate = mib / (curlMs / 1000);
  const double growthMiB = static_cast<double>(peak - before) / 1024;
  // 16 workers x 8 MiB x 2 + 64 gives 320 MiB.
  const double budgetMiB = kWorkers * 8.0 * 2 + 64;
  std::printf("pack: %.0f MiB in %d files, %d chunks of 8 MiB, %d workers\n", mib, kFiles, parts, kWorkers);
  std::printf("PublishUploadMissing: %.0f ms (%.0f MiB/s)\n", oursMs, oursRate);
  std::printf("curl --parallel-max %d: %.0f ms (%.0f MiB/s)\n", kWorkers, curlMs, curlRate);
  std::printf("throughput ratio (ours/curl): %.2f (goal >= 0.9)\n", oursRate / curlRate);
  std::printf("peak resident: %.0f MiB, growth during upload: %.0f MiB (goal <= %.0f MiB)\n",
              static_cast<double>(peak) / 1024, growthMiB, budgetMiB);
  return 0;
}
