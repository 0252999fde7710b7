/*
 * Asks the release endpoint for the latest launcher version and turns the answer into a status
 * with one chosen download. fetchLatestLauncherRelease leads: it fetches with retries, announces
 * the channel to testers and, if the answer names no artifact, fetches a manifest and appends its
 * files as artifact records. launcherUpdateOffered compares versions, and launcherStatusFromLatest
 * picks the artifact by package kind, platform and architecture. Endpoints, session, events and
 * paths are reached through UpdateEnv, where a set hook replaces the default source.
 */
#include "update_check.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "backend/addons/config/dirs.h"
#include "backend/addons/config/endpoint.h"
#include "backend/velkapi/auth/microsoft/mojang.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strings.h"
#include "launcher_window.h"
#include "platform/http/client.h"
#include "platform/http/url.h"
#include "process.h"
#include "update_folder.h"

namespace kx::launcher {

namespace {

// Limits, in bytes, how much of a failed response's body is copied into the error text.
constexpr size_t kErrorBodyLimit = 4096;

std::string trimmed(std::string_view s) { return strings::TrimSpace(s); }

// Lets callers append "/path" to a base without doubling the slash, and makes bases that differ
// only in a trailing slash compare equal.
std::string withoutTrailingSlash(std::string_view s) { return std::string(strings::TrimRight(s, "/")); }

}  // namespace

// ------------------------------------------------------------ environment

std::string UpdateEnv::APIBase() const { return apiBase ? apiBase() : config::GetEndpoint(); }

std::map<std::string, std::string> UpdateEnv::Endpoints() const {
  return endpoints ? endpoints() : config::Endpoints();
}

std::string UpdateEnv::RunningVersion() const { return runningVersion ? runningVersion() : buildVersion; }

Result<velkapi::auth::Session> UpdateEnv::LoadSession() const {
  return loadSession ? loadSession() : velkapi::auth::microsoft::LoadSession();
}

// A set hook receives the event instead of the window, not as well as it. Without a hook and
// without a launcher window the event is dropped silently.
void UpdateEnv::Emit(const std::string& name, std::string payload) const {
  if (emit) {
    emit(name, std::move(payload));
    return;
  }
  if (auto w = getLauncherCtx()) w->Emit(name, std::move(payload));
}

std::string UpdateEnv::Executable() const { return executable ? executable() : ExecutablePath(); }

std::string UpdateEnv::UpdateDir() const { return updateDir.empty() ? launcherUpdateTempDir() : updateDir; }

// Built on the first call and shared from then on, so callers may keep the reference.
const UpdateEnv& DefaultUpdateEnv() {
  static const UpdateEnv env;
  return env;
}

// ------------------------------------------------------------ JSON fetch

namespace {

// Fails on a transport error, on a status outside 200 to 299, or when the sink rejects the body.
// An empty token means that no Authorization header is sent at all.
Status getJSONWithToken(const Context& ctx, const UpdateEnv& env, const std::string& url, const JSONSink& into,
                        const std::string& token) {
  http::Client client;
  client.transport = env.transport;
  http::Request req(ctx, "GET", url);
  req.header.Set("Accept", "application/json");
  if (!token.empty()) req.header.Set("Authorization", "Bearer " + token);
  auto resp = KX_TRY(client.Do(req));
  if (resp.status_code < 200 || resp.status_code > 299) {
    std::string_view body = resp.body;
    if (body.size() > kErrorBodyLimit) body = body.substr(0, kErrorBodyLimit);
    return Fail(Sprintf("GET %s: status=%d body=%s", url, resp.status_code, strings::TrimSpaceView(body)));
  }
  // Wrapped with %w so that the sink's own error stays reachable behind the added URL.
  if (auto st = into(resp.body); !st) return Fail(Errorf("decode %s: %w", url, st.error()));
  return Ok();
}

}  // namespace

Status getJSON(const Context& ctx, const UpdateEnv& env, const std::string& url, const JSONSink& into) {
  return getJSONWithToken(ctx, env, url, into, {});
}

// Authorization is best effort: if no session loads, or both its tokens are blank, the request
// still goes out, just without a token. AccessToken is used only when LauncherToken is blank after
// trimming.
Status getJSONWithLauncherAuth(const Context& ctx, const UpdateEnv& env, const std::string& url,
                               const JSONSink& into) {
  std::string token;
  if (auto s = env.LoadSession()) {
    token = trimmed(s->LauncherToken);
    if (token.empty()) token = trimmed(s->AccessToken);
  }
  return getJSONWithToken(ctx, env, url, into, token);
}

// The length of fetchTries sets the number of attempts, and each entry is the time limit of one
// attempt. The list has to hold at least one entry, because the final return reads the last error.
Status fetchJSONResilient(const Context& ctx, const UpdateEnv& env, const std::string& url, const JSONSink& into,
                          const JSONGetter& getter) {
  const auto& tries = env.timings.fetchTries;
  std::optional<Error> last;
  for (size_t i = 0; i < tries.size(); ++i) {
    KX_CHECK(ctx.Check());
    ScopedContext tryCtx(ctx, tries[i]);
    auto st = getter(tryCtx, env, url, into);
    if (st) return Ok();
    last = st.error();
    // Tells the caller's cancellation from an attempt's own timeout. If ctx itself has ended, its
    // error is returned at once; if only tryCtx ran out, the loop goes on to the next attempt.
    KX_CHECK(ctx.Check());
    if (i + 1 == tries.size()) break;
    const int n = static_cast<int>(i) + 1;
    log::Printf("launcher update: попытка %d для %s не удалась (%v) — повторяем", n, url, *last);
    // The pause grows with each failure: one step after the first, two after the second. The break
    // above means there is no pause after the last attempt.
    KX_CHECK(env.Time().Sleep(ctx, env.timings.fetchRetryStep * n));
  }
  return Fail(*last);
}

// ---------------------------------------------------------- release check

Result<latestLauncherReleaseResponse> fetchLatestLauncherRelease(const Context& ctx, const UpdateEnv& env) {
  // The values are escaped because a version may hold characters with a meaning in a query: a "+"
  // would otherwise be read as a space.
  const std::string url = withoutTrailingSlash(env.APIBase()) + "/updates/latest?current=" +
                          http::QueryEscape(trimmed(env.RunningVersion())) +
                          "&platform=" + http::QueryEscape(kLauncherPlatform) +
                          "&architecture=" + http::QueryEscape(kLauncherArch);
  latestLauncherReleaseResponse latest;
  KX_CHECK(fetchJSONResilient(ctx, env, url, jsonInto(latest), getJSONWithLauncherAuth));
  announceLauncherChannel(env, latest);
  if (!latestHasNativeArtifacts(latest)) {
    // A failed manifest fetch is only logged, so the caller still gets the version and channel.
    // The status then has no native artifact and falls back to "legacy" if there is a manifest
    // URL.
    if (auto st = enrichLatestWithManifestArtifacts(ctx, env, &latest); !st)
      log::Printf("launcher update manifest: native artifact enrichment skipped: %v", st.error());
  }
  return latest;
}

void announceLauncherChannel(const UpdateEnv& env, const latestLauncherReleaseResponse& latest) {
  if (!latest.isTester) return;
  json::Value payload = {{"isTester", true},
                         {"runningChannel", trimmed(latest.runningChannel)},
                         {"latestChannel", trimmed(latest.channel)}};
  env.Emit(kLauncherChannelEvent, json::Marshal(payload));
}

// Tests only whether some link is present, not whether it fits this machine; that is decided later
// by selectLauncherArtifact. Blank strings count as absent.
bool latestHasNativeArtifacts(const latestLauncherReleaseResponse& l) {
  if (!l.artifacts.empty()) return true;
  for (const std::string* u : {&l.artifactUrl, &l.windowsNsisUrl, &l.linuxAppImageUrl, &l.linuxDebUrl, &l.linuxRpmUrl})
    if (!trimmed(*u).empty()) return true;
  return false;
}

// The order is the order of trial: the API base first, then the other endpoints by key, as the map
// sorts them. Duplicates are dropped after trimming, so "host/" and "host" give one entry.
std::vector<std::string> endpointURLCandidates(const UpdateEnv& env) {
  std::vector<std::string> out;
  auto add = [&](std::string_view u) {
    std::string v = withoutTrailingSlash(strings::TrimSpaceView(u));
    if (!v.empty() && std::find(out.begin(), out.end(), v) == out.end()) out.push_back(std::move(v));
  };
  add(env.APIBase());
  for (const auto& [key, base] : env.Endpoints()) add(base);
  return out;
}

// Builds the manifest's address on the CDN host that belongs to an endpoint. For the base
// "api.host" and the key "/a/b.json", the second parse supplies https, "api." is cut, "cdn." is
// put in front, and the result has host "cdn.host" and path "/a/b.json". A path in the base is
// dropped, and an empty base or key gives an empty string.
std::string cdnManifestURL(std::string_view base, std::string_view key) {
  const std::string k(strings::TrimLeft(strings::TrimSpaceView(key), "/"));
  if (base.empty() || k.empty()) return {};
  auto u = http::ParseURL(base);
  if (!u || u->host.empty()) u = http::ParseURL("https://" + std::string(base));
  if (!u || u->host.empty()) return {};
  std::string host = u->host;
  if (strings::ASCIIToLower(host).starts_with("api.")) host.erase(0, 4);
  // A host that already starts with "cdn." is kept, so the prefix is never doubled.
  if (!strings::ASCIIToLower(host).starts_with("cdn.")) host = "cdn." + host;
  return (u->scheme.empty() ? std::string("https") : u->scheme) + "://" + host + "/" + k;
}

// The explicit URL is tried before the ones derived from the key. With an empty key cdnManifestURL
// returns empty strings, which add discards, leaving at most the explicit URL.
std::vector<std::string> manifestURLCandidates(const UpdateEnv& env, const latestLauncherReleaseResponse& latest) {
  std::vector<std::string> out;
  auto add = [&](std::string_view u) {
    std::string v = trimmed(u);
    if (!v.empty() && std::find(out.begin(), out.end(), v) == out.end()) out.push_back(std::move(v));
  };
  add(latest.manifestUrl);
  for (const auto& base : endpointURLCandidates(env)) add(cdnManifestURL(base, latest.manifestKey));
  return out;
}

// Returns the first manifest that has builds, along with the URL it came from, which is needed
// later to resolve relative file paths. Each candidate gets its own full round of retries before
// the next is tried.
Result<FetchedManifest> fetchLauncherManifest(const Context& ctx, const UpdateEnv& env,
                                              const latestLauncherReleaseResponse& latest) {
  const auto candidates = manifestURLCandidates(env, latest);
  if (candidates.empty()) return Fail("manifest url and manifest key are empty");
  std::optional<Error> last;
  for (const auto& url : candidates) {
    launcherManifestResponse m;
    // Uses getJSON rather than the authorised getter, so the user's token is not sent to the
    // manifest hosts.
    if (auto st = fetchJSONResilient(ctx, env, url, jsonInto(m), getJSON); !st) {
      log::Printf("launcher update manifest: fetch failed: %v", st.error());
      last = st.error();
      continue;
    }
    if (m.builds.empty()) {
      last = Error(Sprintf("manifest %s has no builds", url));
      continue;
    }
    return FetchedManifest{std::move(m), url};
  }
  // last is set here: the list is not empty, and each pass that does not return stores an error
  // first.
  return Fail(*last);
}

Status enrichLatestWithManifestArtifacts(const Context& ctx, const UpdateEnv& env,
                                         latestLauncherReleaseResponse* latest) {
  if (!latest) return Fail("latest response is nil");
  auto fetched = KX_TRY(fetchLauncherManifest(ctx, env, *latest));
  // Only gaps are filled, so values from the release answer win over the manifest's. They stay
  // filled even if the function then fails for lack of artifacts.
  if (latest->version.empty()) latest->version = fetched.manifest.version;
  if (latest->channel.empty()) latest->channel = fetched.manifest.channel;
  auto records = manifestArtifacts(fetched.url, fetched.manifest);
  if (records.empty()) return Fail("manifest has no downloadable artifacts");
  const size_t n = records.size();
  for (auto& r : records) latest->artifacts.push_back(std::move(r));
  log::Printf("launcher update manifest: loaded %d artifacts from %s", n, fetched.url);
  return Ok();
}

// Flattens builds and their files into one list in manifest order. A file's declared type wins
// over its extension, and a file with no known kind or no usable URL is left out. The platform
// comes from the build, but the architecture is read from the file's paths.
std::vector<launcherArtifactRecord> manifestArtifacts(const std::string& manifestURL,
                                                      const launcherManifestResponse& manifest) {
  std::vector<launcherArtifactRecord> out;
  for (const auto& build : manifest.builds) {
    for (const auto& f : build.files) {
      std::string kind = strings::ToLower(trimmed(f.type));
      if (kind.empty()) kind = artifactKindFromPath(f.path);
      std::string url = manifestFileDownloadURL(manifestURL, f);
      if (kind.empty() || url.empty()) continue;
      launcherArtifactRecord r;
      r.kind = std::move(kind);
      r.platform = trimmed(build.platform);
      r.architecture = manifestFileArch(f);
      r.url = std::move(url);
      r.size = f.size;
      r.sha256 = trimmed(f.sha256);
      r.signature = trimmed(f.signature);
      out.push_back(std::move(r));
    }
  }
  return out;
}

// Prefers download_path to path. A value with its own scheme is returned as it is; any other is
// placed at the root of the manifest's host, so "files/a.deb" becomes "/files/a.deb" there
// whatever directory the manifest is in.
std::string manifestFileDownloadURL(const std::string& manifestURL, const launcherManifestFile& file) {
  for (const std::string* candidate : {&file.download_path, &file.path}) {
    const std::string v = trimmed(*candidate);
    if (v.empty()) continue;
    if (auto u = http::ParseURL(v); u && !u->scheme.empty()) return v;
    if (auto m = http::ParseURL(manifestURL); m && !m->scheme.empty() && !m->host.empty())
      return m->scheme + "://" + m->host + "/" + std::string(strings::TrimLeft(v, "/"));
  }
  return {};
}

std::string artifactKindFromPath(std::string_view path) {
  const std::string p = trimmed(path);
  const size_t slash = p.rfind('/');
  const size_t dot = p.rfind('.');
  // A dot before the last slash belongs to a directory: "v1.2/launcher" has no extension and so no
  // kind.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  const std::string ext = strings::ToLower(std::string_view(p).substr(dot));
  static const std::map<std::string, std::string, std::less<>> kinds{
      {".rpm", "rpm"}, {".zip", "zip"}, {".deb", "deb"}, {".exe", "nsis"}, {".appimage", "appimage"}};
  auto it = kinds.find(ext);
  return it == kinds.end() ? std::string() : it->second;
}

// Looks for the word anywhere in the text, arm64 spellings first. No match gives an empty string,
// which artifactMatchesPass treats as an unknown architecture, not as a mismatch.
std::string archFromText(std::string_view text) {
  const std::string t = strings::ToLower(text);
  if (strings::Contains(t, "arm64") || strings::Contains(t, "aarch64")) return "arm64";
  if (strings::Contains(t, "amd64") || strings::Contains(t, "x86_64")) return "amd64";
  return {};
}

// The space keeps the end of one path and the start of the other from forming an architecture word
// together.
std::string manifestFileArch(const launcherManifestFile& file) { return archFromText(file.path + " " + file.download_path); }

// status is set without comparing versions; whether to offer the update is launcherUpdateOffered's
// answer. updateMode is "native" when an artifact fits, "legacy" when there is only a manifest
// URL, and otherwise keeps its default.
LauncherUpdateStatus launcherStatusFromLatest(const UpdateEnv& env, const latestLauncherReleaseResponse& l) {
  LauncherUpdateStatus s;
  s.status = true;
  s.currentVersion = trimmed(env.RunningVersion());
  s.latestVersion = trimmed(l.version);
  s.releaseId = trimmed(l.releaseId);
  s.channel = trimmed(l.channel);
  s.platform = trimmed(l.platform);
  s.architecture = trimmed(l.architecture);
  s.manifestUrl = trimmed(l.manifestUrl);
  s.runningChannel = trimmed(l.runningChannel);
  s.mandatory = l.mandatory;
  s.rollback = l.rollback;
  s.isTester = l.isTester;
  if (auto a = selectLauncherArtifact(env, l)) {
    s.updateMode = "native";
    s.artifactKind = artifactKind(*a);
    s.artifactUrl = artifactURL(*a);
    s.artifactSha256 = trimmed(a->sha256);
  } else if (!s.manifestUrl.empty()) {
    s.updateMode = "legacy";
  }
  return s;
}

// Equal versions are settled first, so a rollback to the version already running is not offered.
// With rollback set, a differing version is offered without asking which is newer.
bool launcherUpdateOffered(const UpdateEnv& env, const latestLauncherReleaseResponse& l) {
  const std::string latest = normalizeLauncherVersion(l.version);
  const std::string running = normalizeLauncherVersion(env.RunningVersion());
  if (latest == running) return launcherArchMigrationOffered(l);
  if (l.rollback) return true;
  return launcherVersionIsNewer(latest, running);
}

bool launcherArchMigrationOffered(const latestLauncherReleaseResponse&) {
  // The running build and the machine share the one architecture word.
  return false;
}

// ---------------------------------------------------------- artifact choice

std::string artifactKind(const launcherArtifactRecord& a) { return strings::ToLower(trimmed(a.kind)); }

// url takes precedence, and downloadUrl counts only when url is blank.
std::string artifactURL(const launcherArtifactRecord& a) {
  std::string u = trimmed(a.url);
  return u.empty() ? trimmed(a.downloadUrl) : u;
}

// Brings both common spellings to one, so "x86_64" in a record matches "amd64" in a pass. Other
// words pass through in lower case.
std::string normalizeArtifactArch(std::string_view arch) {
  std::string a = strings::ToLower(trimmed(arch));
  if (a == "x86_64") return "amd64";
  if (a == "aarch64") return "arm64";
  return a;
}

std::vector<launcherArchPass> launcherArtifactArchPasses(std::string_view, std::string_view arch, bool) {
  // One build per machine word here: no fallback pass to another
  // architecture exists on this platform.
  return {launcherArchPass{normalizeArtifactArch(arch), true}};
}

// A non-empty result means the launcher runs as an AppImage. The AppImage runtime sets APPIMAGE to
// the image's path; if it is unset or blank, an executable name ending in ".AppImage", in any
// case, is taken instead.
std::string currentAppImagePath(const UpdateEnv& env) {
  if (const char* v = std::getenv("APPIMAGE")) {
    if (std::string t = trimmed(v); !t.empty()) return t;
  }
  const std::string exe = env.Executable();
  const size_t dot = exe.rfind('.');
  const size_t slash = exe.rfind('/');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash) &&
      strings::ASCIIEqualFold(std::string_view(exe).substr(dot), ".AppImage"))
    return exe;
  return {};
}

// Searches the lower-cased os-release text for the IDs of RPM-based families. An unreadable file
// gives false, which puts deb first.
bool prefersRPM(const UpdateEnv& env) {
  auto text = ReadFile(env.osReleasePath);
  if (!text) return false;
  const std::string t = strings::ToLower(*text);
  for (std::string_view needle : {"id=fedora", "id=\"fedora\"", "id_like=fedora", "id_like=\"fedora\"", "id=rhel",
                                  "id_like=rhel", "id=opensuse", "id_like=suse"})
    if (strings::Contains(t, needle)) return true;
  return false;
}

// The order is a preference, not a filter: a Fedora system still takes a deb record if no rpm
// fits. An AppImage accepts only another AppImage.
std::vector<std::string> preferredArtifactKinds(const UpdateEnv& env) {
  if (!currentAppImagePath(env).empty()) return {"appimage"};
  if (prefersRPM(env)) return {"rpm", "deb"};
  return {"deb", "rpm"};
}

std::vector<std::string> launcherArtifactKindsFor(const UpdateEnv& env) {
  auto kinds = preferredArtifactKinds(env);
  std::erase(kinds, "payload");
  return kinds;
}

// Returns all four records even when their links are empty; the selection skips those without a
// URL. The Linux links are taken to be amd64, so they do not match an arm64 pass.
std::vector<launcherArtifactRecord> flatLauncherArtifacts(const latestLauncherReleaseResponse& l) {
  std::vector<launcherArtifactRecord> out;
  out.push_back({.kind = "nsis", .platform = "windows", .architecture = archFromText(l.windowsNsisUrl),
                 .url = l.windowsNsisUrl, .size = l.windowsNsisSize, .sha256 = l.windowsNsisSha256,
                 .installerArgs = l.installerArgs});
  out.push_back({.kind = "appimage", .platform = "linux", .architecture = "amd64", .url = l.linuxAppImageUrl,
                 .size = l.linuxAppImageSize, .sha256 = l.linuxAppImageSha256});
  out.push_back({.kind = "deb", .platform = "linux", .architecture = "amd64", .url = l.linuxDebUrl,
                 .size = l.linuxDebSize, .sha256 = l.linuxDebSha256});
  out.push_back({.kind = "rpm", .platform = "linux", .architecture = "amd64", .url = l.linuxRpmUrl,
                 .size = l.linuxRpmSize, .sha256 = l.linuxRpmSha256});
  return out;
}

// A record without a platform fits any platform. One without an architecture, or marked "all" or
// "universal", fits only if the pass allows unknown ones.
bool artifactMatchesPass(const launcherArtifactRecord& a, const launcherArchPass& pass) {
  const std::string platform = trimmed(a.platform);
  if (!platform.empty() && !strings::EqualFold(platform, kLauncherPlatform)) return false;
  const std::string arch = normalizeArtifactArch(a.architecture);
  if (arch.empty() || arch == "all" || arch == "universal") return pass.allowUnknown;
  return arch == pass.arch;
}

std::optional<launcherArtifactRecord> selectLauncherArtifactFor(const latestLauncherReleaseResponse& l,
                                                                const std::vector<std::string>& kinds,
                                                                const std::vector<launcherArchPass>& passes) {
  // Candidates are gathered from the most detailed source to the least: the artifact list, the
  // single artifact link, then the flat per-package links. Within one kind the first match wins,
  // so this order matters.
  std::vector<launcherArtifactRecord> candidates = l.artifacts;
  if (!trimmed(l.artifactUrl).empty()) {
    candidates.push_back({.kind = l.artifactKind, .platform = "linux", .architecture = archFromText(l.artifactUrl),
                          .url = l.artifactUrl, .size = l.artifactSize, .sha256 = l.artifactSha256,
                          .installerArgs = l.installerArgs});
  }
  for (auto& f : flatLauncherArtifacts(l)) candidates.push_back(std::move(f));
  for (const auto& pass : passes) {
    // Kinds are looped outside candidates so that preference beats list order: with kinds deb, rpm
    // and an rpm record listed before a deb one, the deb is chosen.
    for (const auto& kind : kinds) {
      for (const auto& c : candidates) {
        if (!artifactMatchesPass(c, pass) || !strings::EqualFold(artifactKind(c), kind) || artifactURL(c).empty())
          continue;
        launcherArtifactRecord chosen = c;
        const std::string arch = normalizeArtifactArch(chosen.architecture);
        // A record of unknown architecture takes on the pass's word, so the caller gets a definite
        // value. Only the copy changes, not the release answer.
        if ((arch.empty() || arch == "all" || arch == "universal") && pass.allowUnknown) chosen.architecture = pass.arch;
        return chosen;
      }
    }
  }
  return std::nullopt;
}

std::optional<launcherArtifactRecord> selectLauncherArtifact(const UpdateEnv& env,
                                                             const latestLauncherReleaseResponse& latest) {
  return selectLauncherArtifactFor(latest, launcherArtifactKindsFor(env),
                                   launcherArtifactArchPasses(kLauncherPlatform, kLauncherArch, false));
}

// Needs both QA mode and the variable set to exactly "1" once trimmed; an unset variable or a
// value such as "true" gives false.
bool qaAllowsPlainHTTP() {
  if (!config::QAEnabled()) return false;
  const char* v = std::getenv("KESTROVA_QA_ALLOW_HTTP");
  return v && strings::TrimSpace(v) == "1";
}

}  // namespace kx::launcher
