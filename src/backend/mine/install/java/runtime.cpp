/*
 * Installs a Java runtime for one major version and returns the path of its java executable,
 * reusing what the version's folder already holds. When nothing is there, package records and a
 * reachability probe yield an ordered list of proxy and direct downloads, the download manager
 * fetches them in turn until one succeeds, and the archive is unpacked and searched. The proxy
 * needs a bearer token from the session, refreshed under one process-wide lock; the session access
 * itself sits in a mutex-guarded slot. A call blocks until the install ends.
 */
#include "backend/mine/install/java/runtime.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "backend/addons/config/dirs.h"
#include "backend/addons/config/endpoint.h"
#include "backend/addons/downloader/manager.h"
#include "backend/addons/downloader/trace.h"
#include "core/context.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/json.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strings.h"
#include "platform/archive/archive.h"
#include "platform/http/client.h"

namespace kx::mine::install::java {
namespace {

using strings::TrimSpace;
using downloader::Tracef;

constexpr std::int64_t kMaxPackageRecord = std::int64_t{4} << 20;
constexpr size_t kErrorBodyPrefix = 2048;
constexpr std::string_view kOS = "linux";
constexpr std::string_view kArch = "x64";

// The mutex and the slot are function-local statics, built at first use, so they work even when
// called during the start-up of other static objects. The slot may be touched only with this mutex
// held.
std::mutex& accessMu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<SessionAccess>& accessSlot() {
  static std::shared_ptr<SessionAccess> slot;
  return slot;
}
// Token refreshes go one at a time for the whole process.
std::mutex& refreshMu() {
  static std::mutex mu;
  return mu;
}

// Paths appended to a base begin with "/", so a base must not end with one: "host//" becomes
// "host".
std::string stripSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

struct AdoptiumPackage {
  std::string checksum;
  std::string name;
  std::int64_t size = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("checksum", &AdoptiumPackage::checksum), field("name", &AdoptiumPackage::name),
                  field("size", &AdoptiumPackage::size));
  }
};
struct AdoptiumBinary {
  // Optional, so that a record without a package can be told from one whose fields are empty;
  // fetchPackage reports the former as missing metadata.
  std::optional<AdoptiumPackage> package;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("package", &AdoptiumBinary::package));
  }
};
struct AdoptiumAsset {
  std::optional<AdoptiumBinary> binary;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("binary", &AdoptiumAsset::binary));
  }
};

// One place to download the archive from. Empty hashType and hash mean that no digest is known,
// and download() then refuses the candidate. Headers are filled in just before the download, when
// the token is fetched.
struct Candidate {
  std::string url;
  std::map<std::string, std::string> headers;
  std::string hashType;
  std::string hash;
  std::int64_t size = 0;
};

std::string binaryPath(int major) {
  return Sprintf("/v3/binary/latest/%d/ga/%s/%s/jre/hotspot/normal/eclipse", major, kOS, kArch);
}

// One installation's view of the session, the manager and the hosts.
class Installer {
 public:
  // Keeps a reference to opts, which must outlive the installer, and dereferences opts.manager,
  // which must not be null; EnsureBundledJava checks that first. The session may be null, and
  // load() then gives empty tokens.
  explicit Installer(const Options& opts)
      : opts_(opts),
        session_(opts.session ? opts.session : InstalledSessionAccess()),
        manager_(*opts.manager),
        proxyBase_(ProxyBase(opts)) {}

  Result<std::string> Ensure(int major);

 private:
  SessionTokens load() { return session_ ? session_->Load() : SessionTokens{}; }
  static std::string bearerOf(const SessionTokens& t) {
    std::string b = TrimSpace(t.LauncherToken);
    return b.empty() ? TrimSpace(t.LauncherAccessToken) : b;
  }
  Result<std::string> bearer();
  Result<std::string> refresh(const std::string& stale);
  Result<AdoptiumPackage> fetchPackage(const std::string& base, int major, const std::string* bearer);
  std::optional<Candidate> proxyCandidate(int major);
  bool probeDirect();
  std::vector<Candidate> candidates(int major);
  Status download(const std::string& archive, const std::vector<Candidate>& list);
  Status enqueueAndWait(const Candidate& c, const std::string& tmp, bool proxy);
  Status waitFor(const std::string& path, std::chrono::nanoseconds total, std::chrono::nanoseconds stall);
  bool isProxy(const std::string& url) const {
    // The added slash keeps a longer sibling name from matching: with the base "host/java",
    // "host/java/v3" is a proxy address and "host/javafx/v3" is not. The answer decides whether
    // the token is sent and which time limits apply.
    return !proxyBase_.empty() && url.starts_with(proxyBase_ + "/");
  }

  const Options& opts_;
  std::shared_ptr<SessionAccess> session_;
  downloader::Manager& manager_;
  std::string proxyBase_;
};

Result<std::string> Installer::bearer() {
  std::string b = bearerOf(load());
  if (!b.empty()) return b;
  // An empty stale token means that whatever token another task has stored in the meantime is
  // accepted.
  return refresh("");
}

// stale is the token the caller found not to work. Tokens are loaded again under the lock: if two
// tasks both failed with A and the first stored B, the second sees that B differs from A and
// returns B without a second refresh request.
Result<std::string> Installer::refresh(const std::string& stale) {
  std::lock_guard lock(refreshMu());
  SessionTokens t = load();
  std::string current = bearerOf(t);
  // Another task refreshed while this one waited for the lock.
  if (!current.empty() && current != TrimSpace(stale)) return current;
  std::string rt = TrimSpace(t.LauncherRefreshToken);
  if (rt.empty()) rt = TrimSpace(t.RefreshToken);
  if (rt.empty()) return Fail("launcher refresh token is empty");
  if (!session_) return Fail("launcher refresh token is empty");
  auto r = KX_TRY(session_->RefreshLauncherToken(rt));
  std::string token = TrimSpace(r.launcherToken);
  if (!r.status || token.empty()) return Fail("refresh launcher token failed");
  t.LauncherToken = token;
  t.LauncherAccessToken = token;
  std::string newRefresh = TrimSpace(r.refreshToken);
  // A reply without a new refresh token leaves the stored one in place; overwriting it with an
  // empty string would make the next refresh impossible.
  if (!newRefresh.empty()) {
    t.RefreshToken = newRefresh;
    t.LauncherRefreshToken = newRefresh;
  }
  session_->Save(t);
  Tracef("java proxy token refreshed");
  return token;
}

// A null bearer sends no Authorization header, as for the direct host. The call is held to both
// the packageRecord time of the context and the client's own limit. Of the assets returned, the
// first one is used, and it must carry a package; an empty list is a failure.
Result<AdoptiumPackage> Installer::fetchPackage(const std::string& rawBase, int major, const std::string* bearer) {
  std::string base = stripSlashes(TrimSpace(rawBase));
  if (base.empty()) return Fail("empty base url");
  std::string query = Sprintf("release_type=ga&os=%s&architecture=%s&image_type=jre&heap_size=normal&vendor=eclipse",
                              kOS, kArch);
  std::string url = Sprintf("%s/v3/assets/latest/%d/hotspot?%s", base, major, query);
  ScopedContext ctx(Context::Background(), opts_.timings.packageRecord);
  http::Client client;
  client.timeout = opts_.timings.clientLimit;
  http::Request req(ctx.ctx(), "GET", url);
  if (bearer) req.header.Set("Authorization", "Bearer " + *bearer);
  req.header.Set("Accept", "application/json");
  req.max_body = kMaxPackageRecord;
  req.truncate_body = true;
  auto resp = KX_TRY(client.Do(req));
  auto bodyText = [&] { return TrimSpace(std::string_view(resp.body).substr(0, kErrorBodyPrefix)); };
  if (resp.status_code == 401) return Fail(Errorf("http 401: %s", bodyText()));
  if (resp.status_code < 200 || resp.status_code > 299) return Fail(Errorf("http %d: %s", resp.status_code, bodyText()));
  std::vector<AdoptiumAsset> assets;
  if (auto st = json::Unmarshal(resp.body, assets); !st) return Fail(Errorf("decode assets: %w", st.error()));
  if (assets.empty() || !assets[0].binary || !assets[0].binary->package) return Fail("package metadata missing");
  return *assets[0].binary->package;
}

// Tries the package record with the current token, then once more after a refresh, whatever the
// first failure was. Gives nothing when no token can be had, since the proxy can't be used without
// one.
std::optional<Candidate> Installer::proxyCandidate(int major) {
  const std::string url = proxyBase_ + binaryPath(major);
  auto withRecord = [&](const AdoptiumPackage& p) {
    return Candidate{url, {}, "sha256", strings::ToLower(TrimSpace(p.checksum)), p.size};
  };
  std::optional<Error> err;
  auto b = bearer();
  if (!b) {
    err = b.error();
  } else {
    auto rec = fetchPackage(proxyBase_, major, &*b);
    if (rec) return withRecord(*rec);
    auto nb = refresh(*b);
    if (!nb) {
      err = Errorf("proxy assets: %w (refresh: %v)", rec.error(), nb.error());
    } else {
      auto again = fetchPackage(proxyBase_, major, &*nb);
      if (again) return withRecord(*again);
      err = Errorf("proxy assets: %w", again.error());
    }
  }
  // Each path that gets here has set err, which is why it can be dereferenced; a new branch above
  // must set it too.
  Tracef("java proxy metadata err major=%d err=%v", major, *err);
  auto b2 = bearer();
  if (!b2) {
    Tracef("java proxy token unavailable major=%d err=%v", major, b2.error());
    return std::nullopt;
  }
  Tracef("java proxy fallback without checksum major=%d url=%s", major, url);
  // With no digest, download() will not fetch this candidate, but it notes the refusal, so the
  // proxy still shows up in the final error text.
  return Candidate{url, {}, "", "", 0};
}

bool Installer::probeDirect() {
  ScopedContext ctx(Context::Background(), opts_.timings.probe);
  http::Client client;
  client.timeout = opts_.timings.probe;
  http::Request req(ctx.ctx(), "GET", stripSlashes(opts_.adoptiumBase) + "/v3/info/available_releases");
  req.header.Set("Accept", "application/json");
  req.header.Set("User-Agent", "KestrovaLauncher/1.0");
  req.max_body = 1 << 20;
  req.truncate_body = true;
  auto resp = client.Do(req);
  if (!resp) {
    Tracef("java direct check failed err=%v", resp.error());
    return false;
  }
  // Redirects count as reachable, while 404 or 503 do not. The result changes the order of the
  // candidates and never removes the direct one.
  bool reachable = resp->status_code >= 200 && resp->status_code <= 399;
  Tracef("java direct check reachable=%v status=%d", reachable, resp->status_code);
  return reachable;
}

std::vector<Candidate> Installer::candidates(int major) {
  auto proxy = proxyCandidate(major);
  bool reachable = probeDirect();
  Candidate direct{stripSlashes(opts_.adoptiumBase) + binaryPath(major), {}, "", "", 0};
  auto rec = fetchPackage(opts_.adoptiumBase, major, nullptr);
  // A record with a blank checksum is treated like a failed one: the candidate keeps no digest and
  // no size. The record is asked for even when the probe failed, because the direct host stays in
  // the list as the second choice.
  if (rec && !TrimSpace(rec->checksum).empty()) {
    direct.hashType = "sha256";
    direct.hash = strings::ToLower(TrimSpace(rec->checksum));
    direct.size = rec->size;
  } else {
    Tracef("java direct checksum unavailable major=%d err=%v", major,
           rec ? Error("empty checksum") : rec.error());
  }
  std::vector<Candidate> list;
  if (reachable) {
    list.push_back(direct);
    if (proxy) list.push_back(*proxy);
    Tracef("java download candidates major=%d direct=1 proxy=%d", major, proxy ? 1 : 0);
  } else {
    if (proxy) list.push_back(*proxy);
    list.push_back(direct);
    Tracef("java direct adoptium unreachable, using proxy first major=%d proxy_candidates=%d", major, proxy ? 1 : 0);
  }
  return list;
}

// Polls the task stored under path until it ends, the total time runs out or its byte count stands
// still for stall. A stall of zero or less becomes 10 s.
Status Installer::waitFor(const std::string& path, std::chrono::nanoseconds total, std::chrono::nanoseconds stall) {
  if (stall <= std::chrono::nanoseconds::zero()) stall = std::chrono::seconds(10);
  ScopedContext ctx(Context::Background(), total);
  std::optional<std::int64_t> lastDone;
  auto lastChange = SteadyClock::now();
  for (;;) {
    if (ctx.ctx().WaitFor(opts_.timings.poll)) return Fail(*ctx.ctx().Err());
    auto s = manager_.TaskSnapshot(path);
    if (!s) return Fail(Errorf("task not found: %s", path));
    if (s->Status == downloader::kStatusDone) return Ok();
    if (s->Status == downloader::kStatusFailed) {
      if (s->Error.empty()) return Fail(Errorf("download failed: %s", path));
      return Fail(Errorf("download failed: %s: %s", path, s->Error));
    }
    if (s->Status == downloader::kStatusCanceled) return Fail(Errorf("download canceled: %s", path));
    auto now = SteadyClock::now();
    // lastDone starts empty, so the first snapshot starts the stall clock even at 0 bytes. Any
    // difference counts as a change, a drop after a restart included. With a stall of 10 s and the
    // last change seen at 4 s, the first poll at or after 14 s gives up.
    if (!lastDone || *lastDone != s->BytesDone) {
      lastDone = s->BytesDone;
      lastChange = now;
      continue;
    }
    if (now - lastChange >= stall) {
      Tracef("java download stalled path=%s status=%s done=%d total=%d url=%s stall=%s", path, s->Status,
             s->BytesDone, s->BytesTotal, s->Task.URL, stall);
      return Fail(Errorf("download stalled (no progress for %s): %s", stall, path));
    }
  }
}

// How long a cancelled download may take to end before the install moves on.
constexpr std::chrono::seconds kCancelWait{30};

Status Installer::enqueueAndWait(const Candidate& c, const std::string& tmp, bool proxy) {
  downloader::DownloadTask task;
  task.URL = c.url;
  task.Path = tmp;
  task.HashType = c.hashType;
  task.Hash = c.hash;
  task.Size = c.size;
  task.Headers = c.headers;
  task.Context = downloader::TaskContext{.Kind = "java", .Title = "Java runtime"};
  // Cancel-all leaves the manager stopped; a queued task would then sit
  // until it counts as stalled.
  manager_.Start();
  // Outside a session, the next caller's Enqueue may drop finished records
  // (a new batch) before this wait has seen ours done: hold a session, with
  // no reset, for as long as the record is needed.
  manager_.BeginSession(false);
  // Ends the session on each way out, after the cancel wait below as well, so that the task's
  // record is held for as long as this function looks it up.
  struct EndSession {
    downloader::Manager& m;
    ~EndSession() { m.EndSession(); }
  } end{manager_};
  if (auto st = manager_.Enqueue(task); !st) {
    log::Printf("%s -> %v", c.url, st.error());
    return st;
  }
  Status waited = waitFor(tmp, proxy ? opts_.timings.proxyTotal : opts_.timings.directTotal,
                          proxy ? opts_.timings.proxyStall : opts_.timings.directStall);
  if (!waited) {
    // Given up (stalled or out of time): the download is cancelled and its
    // end awaited, so that it frees its worker and never places its file
    // after the caller has removed it.
    // A queued task ends once a worker takes it; that wait is bounded.
    manager_.Cancel(tmp);
    ScopedContext ending(Context::Background(), kCancelWait);
    for (;;) {
      // The count is read before the status: a change landing between the two leaves the count
      // ahead of seen, so the wait can notice it instead of sleeping through it.
      const std::uint64_t seen = manager_.ChangeCount();
      auto status = manager_.TaskStatus(tmp);
      if (!status || (*status != downloader::kStatusQueued && *status != downloader::kStatusDownloading)) break;
      if (!manager_.WaitForChange(ending.ctx(), seen, opts_.timings.poll)) break;
    }
  }
  // Still the first failure, such as the stall, and not the cancellation that followed it; the
  // caller puts this text in its notes.
  return waited;
}

// Tries the candidates in order and leaves the first good download at archive. A candidate with an
// address that is refused or fails adds a note, and the notes joined by " | " become the error
// when none succeeds.
Status Installer::download(const std::string& archive, const std::vector<Candidate>& list) {
  std::vector<std::string> notes;
  auto place = [&](const std::string& tmp) -> Status {
    if (tmp == archive) return Ok();
    std::error_code ec;
    std::filesystem::remove(archive, ec);
    if (std::rename(tmp.c_str(), archive.c_str()) != 0)
      return Fail(Errorf("rename java archive: %w", LinkError("rename", tmp, archive, errno)));
    return Ok();
  };
  auto drop = [](const std::string& p) {
    std::error_code ec;
    std::filesystem::remove(p, ec);
  };
  for (size_t i = 0; i < list.size(); ++i) {
    Candidate c = list[i];
    if (TrimSpace(c.url).empty()) continue;
    // With two candidates the files end in ".try-0" and ".try-1", so a partial download never
    // bears the archive's name, which Ensure takes as a finished one. A single candidate is
    // written to the archive's path itself, and place() then has nothing to move.
    const std::string tmp = list.size() > 1 ? Sprintf("%s.try-%d", archive, i) : archive;
    drop(tmp);
    // A runtime is code the game will run: without the digest the package
    // record gives, nothing tells a damaged or substituted archive apart.
    if (strings::ToLower(TrimSpace(c.hashType)) != "sha256" || TrimSpace(c.hash).empty()) {
      notes.push_back(Sprintf("%s: no sha256 checksum known, archive refused", c.url));
      Tracef("java download refused without checksum url=%s", c.url);
      continue;
    }
    const bool proxy = isProxy(c.url);
    std::string sent;
    if (proxy) {
      auto b = bearer();
      if (!b) {
        notes.push_back(Sprintf("%s: %v", c.url, b.error()));
        Tracef("java proxy auth unavailable url=%s err=%v", c.url, b.error());
        continue;
      }
      // Kept so that refresh() can tell, after a 401, whether the stored token is still the one
      // that was refused.
      sent = *b;
      c.headers = {{"Authorization", "Bearer " + sent}};
      Tracef("java proxy auth attached url=%s token_len=%d", c.url, sent.size());
    }
    Tracef("java download try url=%s proxy=%v path=%s", c.url, proxy, tmp);
    auto st = enqueueAndWait(c, tmp, proxy);
    if (st) {
      KX_CHECK(place(tmp));
      Tracef("java download ok url=%s", c.url);
      return Ok();
    }
    drop(tmp);
    notes.push_back(Sprintf("%s: %v", c.url, st.error()));
    Tracef("java download failed url=%s err=%v", c.url, st.error());
    // The task's failure reaches this point as text, so the 401 is looked for in the message. The
    // retry happens once per candidate, and if it fails too the loop moves on with the note
    // already taken.
    if (proxy && strings::ToLower(st.error().message()).find("401") != std::string::npos) {
      auto nb = refresh(sent);
      if (nb && !TrimSpace(*nb).empty()) {
        Tracef("java proxy retry after 401 url=%s", c.url);
        c.headers = {{"Authorization", "Bearer " + *nb}};
        if (enqueueAndWait(c, tmp, proxy)) {
          KX_CHECK(place(tmp));
          Tracef("java download ok url=%s (after token refresh)", c.url);
          return Ok();
        }
        drop(tmp);
      }
    }
  }
  if (notes.empty()) return Fail("no download candidates");
  std::string text;
  for (size_t i = 0; i < notes.size(); ++i) text += (i ? " | " : "") + notes[i];
  return Fail(text);
}

// Works in a folder named after the normalized version: a request for 16 uses "java/17" under the
// storage root. A failed search before the download counts as nothing found and the install goes
// on, whereas after unpacking a failed or empty search is an error.
Result<std::string> Installer::Ensure(int requested) {
  int major = KX_TRY(NormalizeMajor(requested));
  std::string dir = JoinPath({StorageRoot(opts_.gameDirectory), "java", std::to_string(major)});
  KX_CHECK(MkdirAll(dir, 0755));
  if (auto found = FindJavaExecutable(dir); found && !found->empty()) return *found;
  std::string archive = JoinPath({dir, Sprintf("temurin-jre-%d.tar.gz", major)});
  auto exists = KX_TRY(FileExists(archive));
  // An archive already in place skips the candidates and their network calls and goes straight to
  // unpacking.
  if (!exists) {
    auto list = candidates(major);
    if (auto st = download(archive, list); !st)
      return Fail(Errorf("java download failed (major=%d): %w", major, st.error()));
  }
  KX_CHECK(archive::ExtractArchive(archive, dir));
  auto found = KX_TRY(FindJavaExecutable(dir));
  if (found.empty()) return Fail(Errorf("java не найдена после распаковки в %s", dir));
  return found;
}

// Walks the tree depth-first and leaves the last match in found, so entries are sorted by name to
// make the choice the same on each run: with "a/bin/java" and "b/bin/java" the one under "b" wins.
Status walkForJava(const std::filesystem::path& dir, std::string& found) {
  std::error_code ec;
  std::vector<std::filesystem::directory_entry> entries;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return Fail(PathError("open", dir.string(), ec.value()));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(PathError("readdirent", dir.string(), ec.value()));
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  for (const auto& e : entries) {
    // Links to folders are not entered, which keeps a link to a parent from causing endless
    // recursion. Such a link is instead checked by name like a file.
    bool isDir = e.is_directory(ec) && !e.is_symlink(ec);
    if (isDir) {
      KX_CHECK(walkForJava(e.path(), found));
      continue;
    }
    std::string path = e.path().string();
    if (strings::ToLower(e.path().filename().string()) == "java" && strings::Contains(strings::ToLower(path), "/bin/"))
      found = path;
  }
  return Ok();
}

}  // namespace

// Reaches installations created later; one already running holds its own pointer. Setting null
// brings back AccountSession as the source.
void SetSessionAccess(std::shared_ptr<SessionAccess> access) {
  std::lock_guard lock(accessMu());
  accessSlot() = std::move(access);
}

std::shared_ptr<SessionAccess> InstalledSessionAccess() {
  std::lock_guard lock(accessMu());
  // AccountSession runs with the mutex held, so it must not call back into this function or
  // SetSessionAccess: the mutex is not recursive and would deadlock.
  return accessSlot() ? accessSlot() : AccountSession();
}

// Requests in one band share a folder and a package: 11 and 16 give 17, 19 gives 21, and 22 stays
// 22. Zero and negative versions are errors.
Result<int> NormalizeMajor(int major) {
  if (major <= 0) return Fail(Errorf("bad java major: %d", major));
  if (major <= 8) return 8;
  if (major <= 17) return 17;
  if (major <= 20) return 21;
  return major;
}

// Packs stored side by side share their runtimes: "/g/modpacks/foo" gives "/g", while "/g/foo" is
// returned as set. The direct parent alone is checked, so "/g/modpacks/a/b" also stays as it is.
// With no setting the default folder is used, or an empty string if that can't be found.
std::string StorageRoot(std::string_view gameDirectory) {
  std::string setting = TrimSpace(gameDirectory);
  if (setting.empty()) {
    auto def = config::DefaultMinecraftDir();
    return def ? TrimSpace(*def) : std::string();
  }
  std::string clean = CleanPath(setting);
  std::string parent = DirName(clean);
  std::string parentName = std::filesystem::path(parent).filename().string();
  if (strings::ToLower(parentName) == "modpacks") return DirName(parent);
  return setting;
}

// The option wins over the environment variable, and that over the built-in host; a blank value
// counts as unset at each step. Trailing slashes go, because isProxy and the path builders add
// their own.
std::string ProxyBase(const Options& opts) {
  std::string base = TrimSpace(opts.proxyBase);
  if (base.empty()) {
    if (const char* env = std::getenv("JAVA_API_BASE_URL")) base = TrimSpace(env);
  }
  if (base.empty()) base = config::ZoneHost("mp") + std::string(kProxyPath);
  return stripSlashes(base);
}

// Success with an empty string means that no java was found, while a failure means that a folder
// couldn't be read; callers need to check both.
Result<std::string> FindJavaExecutable(const std::string& dir) {
  std::string found;
  KX_CHECK(walkForJava(dir, found));
  return found;
}

Result<std::string> EnsureBundledJava(int major, const Options& opts) {
  // Must come before the Installer is built, as its constructor dereferences the manager.
  if (!opts.manager) return Fail(downloader::ErrNoManager());
  KX_TRY(config::RequireGameDirectory(opts.gameDirectory));
  Installer in(opts);
  return in.Ensure(major);
}

}  // namespace kx::mine::install::java
