#include "platform/webview/media_feed.h"

#include <glib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strings.h"
#include "core/unique_fd.h"

// The GStreamer source module, built beside the launcher and carried in it.
extern "C" const unsigned char kx_gst_kxsrc_data[];
extern "C" const uint64_t kx_gst_kxsrc_size;

namespace kx::webview {
namespace {

// Never destroyed: connection threads may outlive every window and the
// end of main.
struct FeedState {
  std::mutex mu;
  std::weak_ptr<const AssetServer> assets;
  bool started = false;
  Status result = {};
  std::string socketPath;
};

FeedState& state() {
  static auto* s = new FeedState;
  return *s;
}

// A line of at most 8 KiB; false at the end of the connection.
bool readLine(int fd, std::string& line) {
  line.clear();
  char c;
  for (;;) {
    ssize_t n = recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    if (line.size() >= 8192) return false;
    line.push_back(c);
  }
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string head(int status, uint64_t total, std::string_view body, std::string_view type) {
  return Sprintf("%d %d %d %s\n", status, total, body.size(), type);
}

// "bytes a-b/total" (or "bytes */total") of a Content-Range header.
std::optional<uint64_t> rangeTotal(std::string_view header) {
  auto slash = header.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  uint64_t total = 0;
  auto tail = header.substr(slash + 1);
  auto [p, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), total);
  if (ec != std::errc() || p != tail.data() + tail.size()) return std::nullopt;
  return total;
}

void serveConnection(UniqueFd conn) {
  std::string line;
  while (readLine(conn.get(), line)) {
    std::shared_ptr<const AssetServer> assets;
    {
      std::lock_guard lk(state().mu);
      assets = state().assets.lock();
    }
    std::string answer = assets ? AnswerMediaRead(*assets, line) : head(503, 0, "", "text/plain");
    if (!sendAll(conn.get(), answer)) return;
  }
}

void acceptLoop(UniqueFd listener) {
  for (;;) {
    int c = accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      log::Printf("webview: media feed stopped: %s", ErrnoText(errno));
      return;
    }
    UniqueFd conn(c);
    // The socket's folder is ours alone; the check keeps it so should the
    // folder's mode ever be loosened.
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) continue;
    std::thread(serveConnection, std::move(conn)).detach();
  }
}

// The module under the user's cache, named by its content so that two
// launcher builds never share one and a write happens once per build.
Result<std::string> writeModule() {
  std::string_view bytes(reinterpret_cast<const char*>(kx_gst_kxsrc_data), kx_gst_kxsrc_size);
  std::string dir = JoinPath({g_get_user_cache_dir(), "kestrova", "gst-plugins",
                              Sprintf("%016x", std::hash<std::string_view>{}(bytes))});
  std::string file = JoinPath({dir, "libkxsrc.so"});
  struct stat st {};
  if (stat(file.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == bytes.size()) return dir;
  KX_CHECK(MkdirAll(dir, 0700));
  KX_CHECK(WriteFileAtomic(file, bytes, {.mode = 0600}));
  return dir;
}

Result<UniqueFd> listenAt(std::string& path) {
  const char* runtime = g_get_user_runtime_dir();
  std::string tmpl = JoinPath({runtime && *runtime ? runtime : g_get_tmp_dir(), "kx-media-XXXXXX"});
  if (!mkdtemp(tmpl.data())) return Fail(PathError("mkdtemp", tmpl, errno).message());
  path = JoinPath({tmpl, "feed"});
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Fail("media feed socket path too long: " + path);
  path.copy(addr.sun_path, path.size());
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(PathError("socket", path, errno).message());
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd.get(), 16) != 0)
    return Fail(PathError("listen", path, errno).message());
  return fd;
}

// Adds item to a separated list variable unless it is there already.
void addToEnvList(const char* name, std::string_view item, std::string_view sep, bool front) {
  std::string current = getenv(name) ? getenv(name) : "";
  for (auto& part : strings::Split(current, sep))
    if (part == item) return;
  std::string next = current.empty() ? std::string(item)
                     : front        ? std::string(item) + std::string(sep) + current
                                    : current + std::string(sep) + std::string(item);
  setenv(name, next.c_str(), 1);
}

Status start(FeedState& s) {
  std::string moduleDir = KX_TRY(writeModule());
  UniqueFd listener = KX_TRY(listenAt(s.socketPath));
  // Set once, before the feed's thread and the web context: web processes
  // take their environment from ours when they start, and an entry added
  // while another thread reads the environment can free the list under it.
  addToEnvList("GST_PLUGIN_PATH", moduleDir, ":", true);
  addToEnvList("WEBKIT_GST_ALLOWED_URI_PROTOCOLS", kAppScheme, ",", false);
  setenv("KX_MEDIA_SOCKET", s.socketPath.c_str(), 1);
  std::thread(acceptLoop, std::move(listener)).detach();
  // The socket's folder goes with the process (on a normal exit; a folder
  // left by a crash sits in the runtime folder, cleared at logout).
  std::atexit([] {
    const std::string& path = state().socketPath;
    unlink(path.c_str());
    rmdir(path.substr(0, path.rfind('/')).c_str());
  });
  return {};
}

}  // namespace

Status EnableAppMedia() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  if (!s.started) {
    s.started = true;
    s.result = start(s);
    if (!s.result) log::Printf("webview: media of the app's origin will not play: %s", s.result.error().message());
  }
  return s.result;
}

void OfferMediaAssets(const std::shared_ptr<const AssetServer>& assets) {
  if (!assets) return;
  std::lock_guard lk(state().mu);
  state().assets = assets;
}

std::string AnswerMediaRead(const AssetServer& assets, std::string_view line) {
  auto bad = head(400, 0, "", "text/plain");
  auto fields = strings::Fields(line);
  if (fields.size() != 4 || fields[0] != "GET") return bad;
  uint64_t offset = 0, length = 0;
  for (auto [text, out] : {std::pair{&fields[1], &offset}, std::pair{&fields[2], &length}}) {
    auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), *out);
    if (ec != std::errc() || p != text->data() + text->size()) return bad;
  }
  std::string_view target = fields[3];
  if (!target.starts_with('/')) return bad;

  AssetRequest req;
  req.method = "GET";
  auto [rawPath, query, hasQuery] = strings::Cut(target, "?");
  req.rawPath = std::string(rawPath);
  auto decoded = UnescapePath(rawPath);
  req.path = decoded ? *decoded : std::string(rawPath);
  req.query = std::string(query);
  // Length 0 still asks for one byte: the answer's Content-Range gives the
  // size without reading the whole resource.
  uint64_t want = length == 0 ? 1 : length;
  req.headers.emplace_back("Range", Sprintf("bytes=%d-%d", offset, offset + want - 1));
  AssetResponse resp = assets.Serve(req);
  std::string type = resp.Header("Content-Type");
  if (type.empty()) type = "application/octet-stream";
  for (char& c : type)
    if (c == '\n' || c == '\r') c = ' ';

  std::string_view body;
  uint64_t total = 0;
  if (resp.status == 206) {
    auto t = rangeTotal(resp.Header("Content-Range"));
    if (!t) return head(502, 0, "", type);
    total = *t;
    body = resp.body;
  } else if (resp.status == 200) {
    // A handler that ignores ranges: the range is cut from the whole.
    total = resp.body.size();
    body = std::string_view(resp.body).substr(std::min<uint64_t>(offset, total));
  } else if (resp.status == 416) {
    // Past the end (or an empty resource): no bytes, the size it has.
    total = rangeTotal(resp.Header("Content-Range")).value_or(0);
    return head(206, total, "", type);
  } else {
    return head(resp.status, 0, "", type);
  }
  if (length == 0) body = {};
  if (body.size() > length) body = body.substr(0, length);
  return head(206, total, body, type) + std::string(body);
}

}  // namespace kx::webview
