// Reading the game's log for the LAN port and the voice ports, against real
// files that another thread writes while the scanner polls.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>

#include "backend/velkapi/relay/logscan.h"
#include "core/unique_fd.h"
#include "platform/net/net.h"
#include "support/socket_io.h"
#include "support/tempdir.h"

namespace kx::velkapi::relay {
namespace {

using namespace std::chrono_literals;
using kx::testing::TempDir;

constexpr const char* kPrefix = "[12:34:56] [Server thread/INFO]: ";

TEST(RelayLogScan, LANPortLines) {
  struct Case {
    std::string line;
    int want;
  } cases[] = {
      {std::string(kPrefix) + "Local game hosted on port 25566", 25566},
      {std::string(kPrefix) + "LOCAL GAME HOSTED ON PORT 25566", 25566},
      {"[Render thread/INFO]: [CHAT] Published LAN server on port 41234", 41234},
      {"  Published lan server on port 70000 / local game hosted on port 25570  ", 25570},
      {"Published lan server on port 70000", 0},
      {std::string(kPrefix) + "Локальная игра размещена на порту 33333", 33333},
      {std::string(kPrefix) + "ЛОКАЛЬНАЯ ИГРА РАЗМЕЩЕНА НА ПОРТУ 33334", 33334},
      {"Started serving on 40000", 40000},
      {"Порт локального сервера: [40001]", 40001},
      {"Мир открыт для локальной сети, порт: [40002]", 40002},
      {"Мир открыт для локальной сети [x] порт: [40003]", 0},
      {"Netty epoll server Started on 0.0.0.0:25565", 25565},
      {"Started on 192.168.1.10 : 25566", 25566},
      {"Started on *:25567", 25567},
      {"started on localhost:25565", 0},
      {"Local game hosted on port 0", 0},
      {"   ", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseLANPortLine(c.line), c.want) << c.line;
}

TEST(RelayLogScan, VoicePorts) {
  TempDir dir;
  auto sorted = [](std::vector<int> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // No log at all: the default port and the extra ports from 1024 up.
  EXPECT_EQ(sorted(DetectVoicePorts(dir.path(), {25565})), (std::vector<int>{24454, 25565}));
  EXPECT_EQ(sorted(DetectVoicePorts(dir.path(), {80})), (std::vector<int>{24454}));
  EXPECT_EQ(sorted(DetectVoicePorts("  ", {24454, 70000})), (std::vector<int>{24454}));

  dir.Write("logs/latest.log", std::string(kPrefix) + "Voice chat server started on port 24455\r\n" +
                                   "[voicechat] Changing voice chat port to 24460\n" +
                                   "Сервер голосового чата работает на порту [24470]\n" +
                                   "Voice chat server started at port 900\n" +
                                   "voicechat: udp port 1000 then port 24480\n" + "no newline at the end");
  EXPECT_EQ(sorted(DetectVoicePorts(dir.path(), {25565})),
            (std::vector<int>{24454, 24455, 24460, 24470, 24480, 25565}));
  // One line, every pattern: the first and the last both match it.
  EXPECT_EQ(sorted(parseVoicePortsLine("VoiceChat server started on port 30000")),
            (std::vector<int>{30000, 30000}));
}

TEST(RelayLogScan, TailAndSince) {
  TempDir dir;
  const std::string path = dir.Write("logs/latest.log", "Local game hosted on port 30001\n"
                                                        "noise\r\n"
                                                        "Local game hosted on port 30002\r\n"
                                                        "   spaced   \n\n");
  EXPECT_EQ(scanLANPortFromLogTail(path, kLogTailBytes), 30002);  // the last one wins
  EXPECT_EQ(tailLogLines(path, kLogTailBytes),
            (std::vector<std::string>{"Local game hosted on port 30001", "noise", "Local game hosted on port 30002",
                                      "spaced"}));
  // A tail that starts inside the last LAN line sees none of it whole.
  EXPECT_EQ(scanLANPortFromLogTail(path, 20), 0);
  EXPECT_EQ(scanLANPortFromLogTail(dir / "missing.log", kLogTailBytes), 0);
  EXPECT_TRUE(tailLogLines(dir / "missing.log", kLogTailBytes).empty());

  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(path));
  EXPECT_EQ(scanLANPortFromLogSince(path, 0), std::make_pair(30002, size));
  EXPECT_EQ(scanLANPortFromLogSince(path, size), std::make_pair(0, size));
  // A file now shorter than the offset is read from its start.
  EXPECT_EQ(scanLANPortFromLogSince(path, size + 100), std::make_pair(30002, size));
  EXPECT_EQ(scanLANPortFromLogSince(dir / "missing.log", 77), std::make_pair(0, std::int64_t{77}));
  // An unfinished last line stays for the next call.
  { std::ofstream(path, std::ios::app) << "Local game hosted on port 301"; }
  EXPECT_EQ(scanLANPortFromLogSince(path, size), std::make_pair(0, size));
  { std::ofstream(path, std::ios::app) << "23\n"; }
  auto [port, next] = scanLANPortFromLogSince(path, size);
  EXPECT_EQ(port, 30123);
  EXPECT_EQ(next, static_cast<std::int64_t>(std::filesystem::file_size(path)));
}

TEST(RelayLogScan, LongLines) {
  TempDir dir;
  // A line of 1 MiB is read whole through the 64 KiB buffer; one beyond
  // 2 MiB ends the read, and what came before it counts.
  std::string big(1 << 20, 'x');
  std::string path = dir.Write("a.log", "Local game hosted on port 30001\n" + big + " Local game hosted on port 30002\n");
  EXPECT_EQ(scanLANPortFromLogTail(path, 4 << 20), 30002);
  std::string huge(3 << 20, 'y');
  path = dir.Write("b.log", "Local game hosted on port 30001\n" + huge + "\nLocal game hosted on port 30003\n");
  EXPECT_EQ(scanLANPortFromLogTail(path, 8 << 20), 30001);
}

// Counts the reads of files in a folder as they finish, so a test knows a
// poll has looked at what it wrote.
class ReadWatch {
 public:
  explicit ReadWatch(const std::string& dir) : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    EXPECT_GE(inotify_add_watch(fd_.get(), dir.c_str(), IN_CLOSE_NOWRITE), 0);
  }
  // Waits for n more finished reads.
  bool await(int n) {
    while (n > 0) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20000) != 1) return false;
      alignas(inotify_event) char buf[4096];
      ssize_t got = ::read(fd_.get(), buf, sizeof buf);
      for (ssize_t off = 0; off < got;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + off);
        if (ev->mask & IN_CLOSE_NOWRITE) --n;
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    return true;
  }

 private:
  UniqueFd fd_;
};

int closedPort() {
  auto ln = *net::ListenTCP("tcp", "127.0.0.1:0");
  int port = std::stoi(net::SplitHostPort(ln->Addr())->port);
  (void)ln->Close();
  return port;
}

void appendLog(const std::string& path, const std::string& s) {
  std::ofstream f(path, std::ios::app | std::ios::binary);
  f << s;
}

TEST(RelayLogScan, WaitForLANPortOnALiveLog) {
  const LogTimings fast{5ms};
  const std::string stale = "Local game hosted on port " + std::to_string(closedPort()) + "\n";
  const int fresh = closedPort();
  const std::string freshLine = "Local game hosted on port " + std::to_string(fresh);

  struct Case {
    std::string name;
    // Runs after the wait has recorded its offset and read the log once.
    std::function<void(const std::string& log, ReadWatch& w)> write;
  } cases[] = {
      {"new line, its port not answering yet", [&](const std::string& log, ReadWatch&) { appendLog(log, freshLine + "\n"); }},
      {"line written in two halves",
       [&](const std::string& log, ReadWatch& w) {
         appendLog(log, freshLine.substr(0, freshLine.size() - 2));
         ASSERT_TRUE(w.await(2));  // a whole poll saw the half line
         appendLog(log, freshLine.substr(freshLine.size() - 2) + "\r\n");
       }},
      {"replaced by a shorter file",
       [&](const std::string& log, ReadWatch&) {
         const std::string tmp = log + ".new";
         { std::ofstream(tmp) << freshLine << "\n"; }
         std::filesystem::rename(tmp, log);
       }},
      // A new run's log already longer than what was read of the old one.
      {"replaced by a longer file",
       [&](const std::string& log, ReadWatch&) {
         const std::string tmp = log + ".new";
         { std::ofstream(tmp) << std::string(400, '-') << "\n" << freshLine << "\n"; }
         std::filesystem::rename(tmp, log);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // A stale LAN line (its port closed) and enough noise that the new
    // file of the third case is shorter.
    const std::string log = dir.Write("logs/latest.log", stale + std::string(300, '.') + "\n");
    ReadWatch watch(dir / "logs");
    ScopedContext ctx(Context::Background(), 30s);
    auto got = std::async(std::launch::async, [&] { return WaitForLANPort(ctx, " " + dir.path() + " ", fast); });
    // The tail check, the size for the offset and a first poll.
    ASSERT_TRUE(watch.await(3));
    c.write(log, watch);
    auto port = got.get();
    ASSERT_TRUE(port) << port.error().message();
    EXPECT_EQ(*port, fresh);
  }
}

TEST(RelayLogScan, WaitForLANPortTakesAnAnsweringTailPort) {
  TempDir dir;
  auto ln = *net::ListenTCP("tcp", "127.0.0.1:0");
  const int port = std::stoi(net::SplitHostPort(ln->Addr())->port);
  dir.Write("logs/latest.log", "Local game hosted on port " + std::to_string(port) + "\n");
  ScopedContext ctx(Context::Background(), 30s);
  auto got = WaitForLANPort(ctx, dir.path(), LogTimings{1h});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, port);
}

// The tail's port did not answer: it is a run that is over, even when the
// port answers later (another program may hold it by then). Only a LAN
// line written after the wait began is taken.
TEST(RelayLogScan, WaitForLANPortIgnoresAStaleTailPortThatAnswersLater) {
  TempDir dir;
  // Bound but not yet listening: a dial to it is refused, and no one else
  // can take the port meanwhile.
  auto [sock, port] = kx::testing::BindLoopback();
  ASSERT_TRUE(sock);
  const std::string log =
      dir.Write("logs/latest.log", kPrefix + std::string("Local game hosted on port ") + std::to_string(port) + "\n");
  ReadWatch watch(dir / "logs");
  ScopedContext ctx(Context::Background(), 30s);
  auto got = std::async(std::launch::async, [&] { return WaitForLANPort(ctx, dir.path(), LogTimings{5ms}); });
  // The tail read, then the first poll: the tail's check is over.
  ASSERT_TRUE(watch.await(2));
  ASSERT_EQ(::listen(sock.get(), 4), 0);
  // Polls go on with the old port answering...
  ASSERT_TRUE(watch.await(3));
  // ...and end with the new line.
  const int fresh = closedPort();
  appendLog(log, kPrefix + std::string("Local game hosted on port ") + std::to_string(fresh) + "\n");
  auto p = got.get();
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, fresh);
}

// A socket on a given loopback port, bound and not listening: a dial to
// it is refused until it listens.
UniqueFd bindLoopbackPort(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  return fd;
}

// The opening the player stopped still answers: the wait does not take it,
// however often it looks, and ends only with the next opening.
TEST(RelayLogScan, WaitForLANReopenPassesOverTheStoppedOpening) {
  const int fresh = closedPort();
  struct Case {
    std::string name;
    int want;  // 0: the stopped port
    // Runs once the wait has looked a few times at the stopped opening.
    std::function<void(const std::string& log, int port, UniqueFd& game, ReadWatch& w)> reopen;
  } cases[] = {
      {"a new opening on another port", fresh,
       [&](const std::string& log, int, UniqueFd&, ReadWatch&) {
         appendLog(log, kPrefix + std::string("Local game hosted on port ") + std::to_string(fresh) + "\n");
       }},
      {"the same port opened anew", 0,
       [&](const std::string& log, int port, UniqueFd&, ReadWatch&) {
         appendLog(log, kPrefix + std::string("Started serving on ") + std::to_string(port) + "\n");
       }},
      {"the port refusing and then answering again, the log silent", 0,
       [&](const std::string&, int port, UniqueFd& game, ReadWatch& w) {
         game.reset();
         UniqueFd again = bindLoopbackPort(port);
         ASSERT_TRUE(again);
         // One unread read may be from before; the next ones looked at a
         // refusing port.
         ASSERT_TRUE(w.await(3));
         ASSERT_EQ(::listen(again.get(), 16), 0);
         game = std::move(again);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto [game, port] = kx::testing::BindLoopback();
    ASSERT_TRUE(game);
    ASSERT_EQ(::listen(game.get(), 16), 0);
    const std::string log = dir.Write("logs/latest.log", kPrefix + std::string("Local game hosted on port ") +
                                                             std::to_string(port) + "\n");
    ReadWatch watch(dir / "logs");
    ScopedContext ctx(Context::Background(), 30s);
    auto got = std::async(std::launch::async, [&] { return WaitForLANReopen(ctx, dir.path(), port, LogTimings{5ms}); });
    ASSERT_TRUE(watch.await(4));
    ASSERT_EQ(got.wait_for(0s), std::future_status::timeout) << "the stopped opening was taken again";
    c.reopen(log, port, game, watch);
    auto p = got.get();
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(*p, c.want ? c.want : port);
  }
  // Opened anew between the stop and the wait: that opening, at once.
  TempDir dir;
  const int stopped = closedPort();
  dir.Write("logs/latest.log", kPrefix + std::string("Local game hosted on port ") + std::to_string(stopped) + "\n" +
                                   kPrefix + "Local game hosted on port " + std::to_string(fresh) + "\n");
  ScopedContext ctx(Context::Background(), 30s);
  auto early = WaitForLANReopen(ctx, dir.path(), stopped, LogTimings{1h});
  ASSERT_TRUE(early) << early.error().message();
  EXPECT_EQ(*early, fresh);
  auto empty = WaitForLANReopen(Context::Background(), " ", 25565);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty gameDir");
}

TEST(RelayLogScan, WaitForLANPortEndsWithTheContext) {
  TempDir dir;  // no "logs" folder at all
  ScopedContext ctx(Context::Background(), 100ms);
  auto got = WaitForLANPort(ctx, dir.path(), LogTimings{5ms});
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrDeadlineExceeded())) << got.error().message();

  auto empty = WaitForLANPort(Context::Background(), " \t");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty gameDir");
}

}  // namespace
}  // namespace kx::velkapi::relay
