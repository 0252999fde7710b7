#include "backend/velkapi/authlib/ensure.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "core/files.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strings.h"
#include "platform/http/client.h"
#include "platform/http/errors.h"
#include "platform/http/url.h"

namespace kx::velkapi::authlib {

namespace {

// Held for a whole EnsureJar, requests included, so the start-up warm-up
// and a launch never work on the jar or its state at once.
std::mutex g_jarMu;
std::atomic<const Clock*> g_clock{nullptr};
std::mutex g_timingsMu;
Timings g_timings;

const Clock& clock() {
  const Clock* c = g_clock.load();
  return c ? *c : SystemClock();
}

Timings timings() {
  std::lock_guard lk(g_timingsMu);
  return g_timings;
}

std::int64_t unixSeconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

struct FileFacts {
  bool dir = false;
  std::int64_t size = 0;
  std::int64_t mtimeNanos = 0;
};

Result<FileFacts> lookUp(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  return FileFacts{S_ISDIR(st.st_mode), static_cast<std::int64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// The working copy's description: from the state while the file's size
// and modification time still match it, else from the file itself.
Result<Info> currentJar(const std::string& path, state& st) {
  auto facts = KX_TRY(lookUp(path));
  if (!facts.dir && facts.size > 0 && !st.Version.empty() && !st.SHA256.empty() && facts.size == st.Size &&
      facts.mtimeNanos == st.MTime)
    return Info{st.Version, st.Size, st.SHA256, st.Source.empty() ? "cached" : st.Source};
  Info info = KX_TRY(InspectJar(path));
  st.rememberJar(path, info.Version, info.Size, info.SHA256, info.Source);
  saveState(path, st);
  return info;
}

bool isLoopbackHost(std::string_view host) {
  if (strings::EqualFold(host, "localhost")) return true;
  std::string h(host);
  in_addr a4{};
  if (::inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, h.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

http::Client updateClient(std::chrono::nanoseconds timeout) {
  http::Client c;
  c.timeout = timeout;
  // A redirect must not lead the update off the trusted channel.
  c.check_redirect = [](const http::Request& next, int via) -> Status {
    if (via >= 10) return Fail("stopped after 10 redirects");
    if (!updateChannelTrusted(next.url)) return Fail(Sprintf("redirect to untrusted %s", next.url));
    return Ok();
  };
  return c;
}

// A newer agent from the server, when one is offered and passes every
// check; nothing otherwise. Records the check in st.
std::optional<Info> fetchNewerFromServer(const Context& ctx, std::string_view baseURL, const std::string& path,
                                         state& st, const Info& current) {
  std::string base(strings::TrimRight(strings::TrimSpaceView(baseURL), "/"));
  if (base.empty()) return std::nullopt;
  auto failCheck = [&](std::string_view format, const FmtArg& arg) {
    st.CheckOK = false;
    log::Write(SprintfArgs(format, {arg}));
    return std::nullopt;
  };
  if (!updateChannelTrusted(base)) {
    st.CheckedAt = unixSeconds(clock().Now());
    return failCheck("authlib-injector: %s не https и не loopback — обновления не принимаем", base);
  }
  auto offered = queryServerInfo(ctx, base);
  st.CheckedAt = unixSeconds(clock().Now());
  if (!offered)
    return failCheck("authlib-injector: velkapi не ответил про версию (%v) — повторим через час", offered.error());
  st.CheckOK = true;
  st.ServerVersion = offered->Version;
  if (offered->Version.empty() || CompareVersions(offered->Version, current.Version) <= 0) return std::nullopt;
  if (!offered->SHA256.empty() && strings::EqualFold(offered->SHA256, current.SHA256)) return std::nullopt;
  // An offer that cannot be pinned to a checksum and a size is no offer.
  if (offered->SHA256.empty() || offered->Size <= 0)
    return failCheck("authlib-injector: velkapi предлагает %s без sha256 и размера — не скачиваем",
                     offered->Version);
  log::Printf("authlib-injector: velkapi предлагает %s (у нас %s) — скачиваем", offered->Version, current.Version);
  auto got = downloadVerified(ctx, base + "/download/server/file", path, *offered);
  if (!got) {
    st.CheckOK = false;
    log::Printf("authlib-injector: обновление с velkapi не удалось: %v — остаёмся на %s", got.error(),
                current.Version);
    return std::nullopt;
  }
  got->Source = "server";
  log::Printf("authlib-injector: обновлён до %s с velkapi", got->Version);
  return *got;
}

}  // namespace

Timings SetTimings(Timings t) {
  std::lock_guard lk(g_timingsMu);
  return std::exchange(g_timings, t);
}

const Clock* SetClock(const Clock* c) { return g_clock.exchange(c); }

bool state::checkDue(WallTime now) const {
  std::int64_t n = unixSeconds(now);
  if (CheckedAt <= 0 || CheckedAt > n) return true;
  return n - CheckedAt >= (CheckOK ? 24 * 3600 : 3600);
}

void state::rememberJar(const std::string& path, const std::string& version, std::int64_t size,
                        const std::string& sha256, const std::string& source) {
  Version = version;
  SHA256 = sha256;
  Size = size;
  if (!source.empty()) Source = source;
  if (auto facts = lookUp(path)) {
    Size = facts->size;
    MTime = facts->mtimeNanos;
  }
}

std::string statePath(std::string_view jarPath) { return std::string(jarPath) + ".state.json"; }

state loadState(const std::string& jarPath) {
  state st;
  auto data = ReadFile(statePath(jarPath));
  if (!data || !json::Unmarshal(*data, st)) return state{};
  return st;
}

void saveState(const std::string& jarPath, const state& st) {
  std::string target = statePath(jarPath);
  std::string tmp = target + ".tmp";
  std::string data = json::MarshalIndent(st, "", "  ");
  if (!WriteFile(tmp, data, 0644)) return;
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    ::unlink(tmp.c_str());
    (void)WriteFile(target, data, 0644);
  }
}

Status writeAtomic(const std::string& path, std::string_view data) {
  std::string part = path + ".part";
  KX_CHECK(WriteFile(part, data, 0644));
  ::unlink(path.c_str());
  if (::rename(part.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(part.c_str());
    return Fail(Wrap(LinkError("rename", part, path, e), "authlib.jar: rename"));
  }
  return Ok();
}

bool updateChannelTrusted(std::string_view url) {
  auto u = http::ParseURL(strings::TrimSpaceView(url));
  if (!u) return false;
  if (u->scheme == "https") return !u->Hostname().empty();
  return u->scheme == "http" && isLoopbackHost(u->Hostname());
}

Result<serverInfo> queryServerInfo(const Context& ctx, std::string_view base) {
  auto t = timings();
  ScopedContext rctx(ctx, t.infoTimeout);
  http::Request req(rctx.ctx(), "GET", std::string(base) + "/download/server/file/info");
  req.header.Set("Accept", "application/json");
  req.max_body = 64 * 1024;
  req.truncate_body = true;
  auto resp = KX_TRY(updateClient(t.infoTimeout).Do(req));
  if (resp.status_code != 200) return Fail(Sprintf("http %d", resp.status_code));
  serverInfo si;
  json::Reader r(resp.body);
  KX_CHECK(json::Decode(r, si));
  if (auto err = r.firstTypeError()) return Fail(std::move(*err));
  if (!si.Name.empty() && si.Name != "authlib-injector") return Fail(Sprintf("неожиданный паспорт %q", si.Name));
  return si;
}

Result<Info> downloadVerified(const Context& ctx, std::string_view url, const std::string& path,
                              const serverInfo& si) {
  auto t = timings();
  ScopedContext rctx(ctx, t.downloadTimeout);
  http::Request req(rctx.ctx(), "GET", std::string(url));
  req.header.Set("Accept", "application/java-archive, application/octet-stream");
  req.max_body = kMaxJarBytes + 1;
  req.truncate_body = true;
  auto resp = KX_TRY(updateClient(std::chrono::nanoseconds(0)).Do(req));
  if (resp.status_code < 200 || resp.status_code > 299)
    return Fail(Sprintf("http %d: %s", resp.status_code,
                        strings::TrimSpace(std::string_view(resp.body).substr(0, 512))));
  if (static_cast<std::int64_t>(resp.body.size()) > kMaxJarBytes) return Fail("jar больше 16 МиБ");
  std::string tmp = path + ".download";
  KX_CHECK(WriteFile(tmp, resp.body, 0644));
  struct Remove {
    std::string p;
    ~Remove() { ::unlink(p.c_str()); }
  } removeTmp{tmp};
  Info got = KX_TRY(InspectJar(tmp));
  if (!si.SHA256.empty() && !strings::EqualFold(got.SHA256, si.SHA256))
    return Fail(Sprintf("sha256 не совпал: %s ≠ %s", got.SHA256, si.SHA256));
  if (si.Size > 0 && got.Size != si.Size) return Fail(Sprintf("размер не совпал: %d ≠ %d", got.Size, si.Size));
  if (got.Version != si.Version)
    return Fail(Sprintf("версия в манифесте %s ≠ %s из паспорта", got.Version, si.Version));
  KX_CHECK(writeAtomic(path, resp.body));
  return got;
}

Result<Info> EnsureJar(const Context& ctx, std::string_view jarPath, std::string_view apiBaseURL) {
  std::lock_guard lk(g_jarMu);
  std::string path = strings::TrimSpace(jarPath);
  if (path.empty()) return Fail("authlib.jar: пустой путь");
  KX_CHECK(MkdirAll(std::filesystem::path(path).parent_path().string(), 0755));
  Info carried = EmbeddedInfo();
  if (carried.Version.empty()) return Fail("authlib.jar: встроенный jar без версии (сборка лаунчера повреждена)");
  state st = loadState(path);
  auto current = currentJar(path, st);
  if (!current || CompareVersions(current->Version, carried.Version) < 0) {
    if (!current && !IsNotExist(current.error()))
      log::Printf("authlib-injector: %v — заменяем встроенным %s", current.error(), carried.Version);
    else if (current)
      log::Printf("authlib-injector: в кэше %s, встроенный %s — обновляем", current->Version, carried.Version);
    if (auto w = writeAtomic(path, EmbeddedJar()); !w) {
      if (!current) return Fail(Wrap(w.error(), "authlib.jar: записать встроенный"));
      log::Printf("authlib-injector: не удалось записать %s: %v, остаёмся на %s", path, w.error(), current->Version);
      return *current;
    }
    current = carried;
    st.rememberJar(path, carried.Version, carried.Size, carried.SHA256, "embedded");
    saveState(path, st);
  }
  if (st.checkDue(clock().Now())) {
    if (auto fresh = fetchNewerFromServer(ctx, apiBaseURL, path, st, *current)) {
      current = *fresh;
      st.rememberJar(path, fresh->Version, fresh->Size, fresh->SHA256, fresh->Source);
    }
    saveState(path, st);
  }
  return *current;
}

std::pair<WallTime, bool> LastCheck(std::string_view jarPath) {
  state st = loadState(std::string(jarPath));
  if (st.CheckedAt <= 0) return {WallTime{}, false};
  return {WallTime{std::chrono::seconds(st.CheckedAt)}, st.CheckOK};
}

}  // namespace kx::velkapi::authlib
