/*
 * Carries out the client steps listed in an installer jar's install_profile.json, each as a Java
 * process of its own. runInstallProfileProcessors finds the jar through the maven files, reads the
 * profile, unpacks the jar's data folder to a temporary place and passes the steps on in listed
 * order. runInstallProcessor resolves paths and arguments through processorArgResolver, skips a
 * step whose output file exists, and otherwise starts Java. The installer, the processor jars and
 * the Java runtime have to be on disk before this begins. Error texts matter beyond logging,
 * because the retry decision reads them.
 */
#include "backend/mine/install/metainstaller/processors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>

#include "backend/mine/install/metainstaller/plan.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strings.h"
#include "platform/proc/process.h"

namespace kx::mine::install::metainstaller {

namespace {

using strings::TrimSpace;

// 32 MiB for the install profile; the manifest limit below is 1 MiB. Both are passed as the limit
// when the entry is read into memory.
constexpr std::int64_t kInstallProfileLimit = std::int64_t{32} << 20;
constexpr std::int64_t kManifestLimit = std::int64_t{1} << 20;

// The search resumes after the inserted text, so a value that contains the placeholder itself is
// not expanded again and the loop ends. An empty search text would match at every position, hence
// the early return.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
}

// The length is tested first because front() and back() are undefined on an empty view.
bool bracketed(std::string_view s) { return s.size() >= 2 && s.front() == '[' && s.back() == ']'; }

Result<std::string> libraryPath(std::string_view librariesDir, std::string_view coord) {
  std::string rel = KX_TRY(mavenPath(coord));
  return SafeJoin(librariesDir, rel);
}

// True for whatever exists and is not a directory; stat follows links, so a link to a file counts
// as well.
bool isRegularFile(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

const Clock& clockOf(const Options& opts) { return opts.clock ? *opts.clock : SystemClock(); }


Status writeStreamFile(const archive::ZipReader& zip, std::int64_t i, const std::string& target) {
  // The jar's entries are written without a separate pass for folders, so each file makes its own
  // parent first.
  KX_CHECK(MkdirAll(DirName(target), 0755));
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(PathError("open", target, errno));
  Status st = zip.ReadTo(i, [&](std::string_view chunk) -> Status {
    while (!chunk.empty()) {
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(PathError("write", target, errno));
      }
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  });
  // close runs in every case, but its error is reported only if the copy went well, so that an
  // earlier write error is not hidden.
  if (::close(fd) != 0 && st) return Fail(PathError("close", target, errno));
  return st;
}

// The "data/" prefix stays in the target path. That is why resolveDataValue can turn
// "/data/client.lzma" into a file of the same relative path under the temporary folder.
Status extractInstallerData(const archive::ZipReader& zip, const std::string& dest) {
  for (std::int64_t i = 0; i < zip.Count(); ++i) {
    std::string name = zip.Name(i);
    if (!name.starts_with("data/") || name.ends_with("/")) continue;
    std::string target = KX_TRY(SafeJoin(dest, name));
    KX_CHECK(writeStreamFile(zip, i, target));
  }
  return Ok();
}

// found tells a jar without a profile from one whose profile is simply empty.
struct readProfileResult {
  installProfile profile;
  bool found = false;
};

// Only an entry with exactly this name at the top of the jar counts. Its absence is a normal
// result with found left false; unreadable or malformed content is an error.
Result<readProfileResult> readInstallProfile(const archive::ZipReader& zip) {
  readProfileResult out;
  for (std::int64_t i = 0; i < zip.Count(); ++i) {
    if (zip.Name(i) != "install_profile.json") continue;
    std::string body = KX_TRY(zip.Read(i, kInstallProfileLimit));
    KX_CHECK(json::Unmarshal(body, out.profile));
    out.found = true;
    break;
  }
  return out;
}

// Mirrors just the path downloads, client_mappings, url of a version file.
struct mappingsDownloads {
  struct Entry {
    std::string URL;
    static constexpr auto json_fields() {
      using namespace kx::json;
      return fields(field("url", &Entry::URL));
    }
  };
  struct Downloads {
    Entry ClientMappings;
    static constexpr auto json_fields() {
      using namespace kx::json;
      return fields(field("client_mappings", &Downloads::ClientMappings));
    }
  };
  Downloads Downloads_;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("downloads", &mappingsDownloads::Downloads_));
  }
};

// The client mappings URL from the first version file beside the game that
// names one.
std::string clientMappingsURL(const processorArgResolver& r) {
  // With version "1.20.1" the order is "1.20.1.json" beside the main jar, then the one under
  // "versions/1.20.1", then the main jar's path with ".json" as its extension. The last matters
  // when the jar is not named after the version; otherwise it repeats the first.
  std::vector<std::string> candidates;
  std::string mc = r.MCVersion;
  if (!r.MainJarPath.empty()) candidates.push_back(JoinPath({DirName(r.MainJarPath), mc + ".json"}));
  candidates.push_back(JoinPath({r.Root, "versions", mc, mc + ".json"}));
  if (!r.MainJarPath.empty()) {
    std::string p = r.MainJarPath;
    std::string ext = std::filesystem::path(p).extension().string();
    std::string stem = p.substr(0, p.size() - ext.size());
    if (!std::filesystem::path(stem).filename().empty()) candidates.push_back(stem + ".json");
  }
  for (const auto& c : candidates) {
    auto body = ReadFile(c);
    // A file that is absent, malformed or without the URL only moves the search on to the next
    // candidate.
    if (!body) continue;
    mappingsDownloads m;
    if (!json::Unmarshal(*body, m)) continue;
    std::string url = TrimSpace(m.Downloads_.ClientMappings.URL);
    if (!url.empty()) return url;
  }
  return "";
}

// Makes three attempts, the second after one retry step and the third after two, since 1 <<
// (attempt - 2) gives 1 and then 2. Any status outside 200 to 299 is retried like a network error.
Result<std::string> httpGetWithRetry(const std::string& url, const Options& opts) {
  http::Client client;
  client.timeout = opts.timings.mappingsClientTimeout;
  Context bg = Context::Background();
  std::optional<Error> last;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (attempt > 1) (void)clockOf(opts).Sleep(bg, opts.timings.mappingsRetryStep * (1 << (attempt - 2)));
    auto resp = client.Get(bg, url);
    if (!resp) {
      last = resp.error();
      continue;
    }
    if (resp->status_code < 200 || resp->status_code > 299) {
      last = Errorf("HTTP %d for %s", resp->status_code, url);
      continue;
    }
    return std::move(resp->body);
  }
  // Set by now: each pass either returned a body or stored its error.
  return Fail(*last);
}

// Fetches the mappings ahead of the step that would download them. Nothing here is reported as a
// failure, because the processor can still do the work itself.
void maybePredownloadMojmaps(const processorArgResolver& r, const std::vector<std::string>& args,
                             const Options& opts) {
  bool wants = std::any_of(args.begin(), args.end(),
                           [](const std::string& a) { return strings::Contains(strings::ToUpper(a), "DOWNLOAD_MOJMAPS"); });
  if (!wants) return;
  std::string out = processorOutputPath(args);
  if (out.empty()) return;
  // A file that is already there is left alone; runInstallProcessor will then skip the step.
  if (auto exists = FileExists(out); exists && *exists) return;
  std::string url = clientMappingsURL(r);
  if (url.empty()) {
    log::Printf("metainstaller: mojmaps predownload skipped, client_mappings url not found");
    return;
  }
  auto body = httpGetWithRetry(url, opts);
  if (!body) {
    log::Printf("metainstaller: mojmaps predownload failed (processor will retry itself): %v", body.error());
    return;
  }
  if (auto st = MkdirAll(DirName(out), 0755); !st) {
    log::Printf("metainstaller: mojmaps predownload mkdir failed: %v", st.error());
  }
  // Through a temporary file: a half-written file would pass for the
  // processor's finished output on the next install.
  if (auto st = WriteFileAtomic(out, *body, WriteOptions{.mode = 0644}); !st) {
    log::Printf("metainstaller: mojmaps predownload write failed: %v", st.error());
    return;
  }
  log::Printf("metainstaller: mojmaps predownloaded by launcher (%d bytes): %s", body->size(), out);
}

}  // namespace

// An absolute path is used as given. Anything else is read as a Maven coordinate, with or without
// brackets, so "[net.sample:tool:1.2]" and "net.sample:tool:1.2" name the same jar under the
// libraries folder.
Result<std::string> resolveProcessorPath(std::string_view librariesDir, std::string_view raw) {
  std::string s = TrimSpace(raw);
  if (s.empty()) return Fail("empty processor artifact");
  if (s.starts_with("/")) return s;
  if (bracketed(s)) s = s.substr(1, s.size() - 2);
  return libraryPath(librariesDir, s);
}

// The form decides the meaning: "[net.sample:tool:1.2]" is a library path, "'abc'" is the plain
// text abc, and "/data/client.lzma" is a file unpacked from the installer. An empty value stays
// empty, and "/" alone is the temporary folder.
Result<std::string> processorArgResolver::resolveDataValue(std::string_view raw) const {
  std::string v = TrimSpace(raw);
  if (v.empty()) return v;
  if (bracketed(v)) return libraryPath(LibrariesDir, v.substr(1, v.size() - 2));
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return v.substr(1, v.size() - 2);
  std::string rel = v.starts_with("/") ? v.substr(1) : v;
  if (rel.empty()) return TempDir;
  return SafeJoin(TempDir, rel);
}

// The built-in names are replaced before the data table is read, so they take precedence over a
// data entry with the same key.
Result<std::string> processorArgResolver::resolveArg(std::string_view arg) const {
  std::string s(arg);
  replaceAll(s, "{SIDE}", "client");
  replaceAll(s, "{ROOT}", Root);
  replaceAll(s, "{LIBRARY_DIR}", LibrariesDir);
  replaceAll(s, "{MINECRAFT_VERSION}", MCVersion);
  replaceAll(s, "{MINECRAFT_JAR}", MainJarPath);
  for (const auto& [key, entry] : Data) {
    std::string ph = "{" + key + "}";
    // A data value is resolved only when the argument uses it, so a bad entry that no argument
    // names does no harm.
    if (s.find(ph) == std::string::npos) continue;
    std::string value = KX_TRY(resolveDataValue(entry.Client));
    replaceAll(s, ph, value);
  }
  // Brackets are looked for after the replacements, so an argument may also become a coordinate
  // through them. Other arguments are returned with their spaces intact.
  std::string t = TrimSpace(s);
  if (bracketed(t)) return libraryPath(LibrariesDir, t.substr(1, t.size() - 2));
  return s;
}

// Order and count are kept, which processorOutputPath depends on to find the value after
// "--output".
Result<std::vector<std::string>> processorArgResolver::resolveArgs(const std::vector<std::string>& args) const {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const auto& a : args) out.push_back(KX_TRY(resolveArg(a)));
  return out;
}

// A step that names no sides applies to all of them.
bool processorAppliesToClient(const installProcessor& p) {
  if (p.Sides.empty()) return true;
  return std::any_of(p.Sides.begin(), p.Sides.end(),
                     [](const std::string& s) { return strings::EqualFold(TrimSpace(s), "client"); });
}

// Looks for network failures by text. runInstallProcessor puts the process output into its error
// message, so Java exception names printed by the processor are seen here; they are listed in
// lower case because the message is lowered first.
bool isTransientProcessorError(const Error& err) {
  std::string text = strings::ToLower(err.message());
  for (std::string_view needle :
       {"unknownhostexception", "sockettimeoutexception", "connectexception", "connection reset",
        "connection timed out", "timed out", "temporary failure in name resolution", "failed to download"}) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

// The first "--output" counts. The bound i + 1 leaves out a last argument, so a flag without a
// value gives "".
std::string processorOutputPath(const std::vector<std::string>& args) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--output") return TrimSpace(args[i + 1]);
  }
  return "";
}

// Manifest lines are limited in length, and a line that begins with a space continues the one
// before. "Main-Class: net.sample.To" followed by " ol" therefore gives "net.sample.Tool".
std::string manifestMainClass(std::string_view manifest) {
  std::string text(manifest);
  replaceAll(text, "\r\n", "\n");
  std::string value;
  bool found = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (line.starts_with(" ")) {
      if (found) value += TrimSpace(line);
      continue;
    }
    if (strings::ToLower(line).starts_with("main-class:")) {
      // 11 is the length of "main-class:"; the value is cut from the original line, so its case is
      // kept.
      value = TrimSpace(line.substr(11));
      found = true;
      continue;
    }
    // The first line that is not a continuation ends the value.
    if (found) break;
  }
  return value;
}

// A jar without a manifest gives an empty name, not an error; runInstallProcessor turns that into
// one.
Result<std::string> jarMainClass(const std::string& jarPath) {
  auto zip = KX_TRY(openJar(jarPath));
  for (std::int64_t i = 0; i < zip.Count(); ++i) {
    if (!strings::EqualFold(zip.Name(i), "META-INF/MANIFEST.MF")) continue;
    std::string body = KX_TRY(zip.Read(i, kManifestLimit));
    return manifestMainClass(body);
  }
  return std::string();
}

Status runInstallProcessor(const Context& ctx, const std::string& javaPath, const std::string& librariesDir,
                           const processorArgResolver& r, const installProcessor& proc, const Options& opts) {
  std::string jar = KX_TRY(resolveProcessorPath(librariesDir, proc.Jar));
  if (!isRegularFile(jar)) return Fail(Errorf("installer processor jar is missing: %s", jar));
  std::vector<std::string> args = KX_TRY(r.resolveArgs(proc.Args));
  // Has to come before the output check: if the mappings were fetched, the output now exists and
  // the step ends there without starting Java.
  maybePredownloadMojmaps(r, args, opts);
  std::string out = processorOutputPath(args);
  // Existence alone marks the step as done, which lets a repeated install pass over finished
  // steps.
  if (!out.empty() && isRegularFile(out)) return Ok();

  std::string mainClass = KX_TRY(jarMainClass(jar));
  if (TrimSpace(mainClass).empty()) return Fail(Errorf("installer processor has no Main-Class: %s", jar));
  std::string cp = jar;
  for (const auto& c : proc.Classpath) cp += ":" + KX_TRY(resolveProcessorPath(librariesDir, c));

  proc::Command cmd;
  cmd.path = javaPath;
  // The main class is read from the manifest and named outright because Java ignores -cp when it
  // is started with -jar, and the step needs its extra class path.
  cmd.args = {"-cp", cp, mainClass};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.dir = r.Root;
  std::mutex outMu;
  std::string combined;
  // Both output streams feed one text, in the order their lines arrive; the lock covers callbacks
  // that come from different threads.
  auto collect = [&](std::string_view line) {
    std::lock_guard lock(outMu);
    combined.append(line);
    combined.push_back('\n');
  };
  cmd.stdoutMode = proc::Output::Lines;
  cmd.stderrMode = proc::Output::Lines;
  cmd.onStdoutLine = collect;
  cmd.onStderrLine = collect;
  // Made anew in each call, so every attempt has the full run time to itself.
  ScopedContext run(ctx, opts.timings.processorRun);
  auto done = proc::Run(run, cmd);
  if (!done) {
    std::lock_guard lock(outMu);
    // The collected output belongs in this message: besides helping the reader, it is what
    // isTransientProcessorError searches.
    return Fail(Errorf("installer processor %s failed: %w: %s", proc.Jar, done.error(), TrimSpace(combined)));
  }
  return Ok();
}

// No installer jar, an unreadable profile or an empty processor list each count as nothing to do
// and return Ok. From the temporary folder on, errors are returned to the caller.
Status runInstallProfileProcessors(const Context& ctx, const std::string& javaPath, const std::string& root,
                                   const std::string& librariesDir, const mergedProfile& p,
                                   const std::string& mcVersion, const std::string& mainJarPath,
                                   const Options& opts) {
  std::string installer = findInstallerJarPath(librariesDir, p.MavenFiles);
  if (installer.empty()) {
    log::Printf("metainstaller: no installer jar in mavenFiles");
    return Ok();
  }
  if (!isRegularFile(installer)) {
    log::Printf("metainstaller: installer jar not found, skip processors: %s", installer);
    return Ok();
  }
  auto zip = openJar(installer);
  Result<readProfileResult> read = zip ? readInstallProfile(*zip) : Result<readProfileResult>(Fail(zip.error()));
  if (!read) {
    log::Printf("metainstaller: install_profile read failed, skip processors: %v", read.error());
    return Ok();
  }
  if (!read->found || read->profile.Processors.empty()) {
    log::Printf("metainstaller: install_profile has no processors");
    return Ok();
  }
  const installProfile& prof = read->profile;

  // Has to outlive the loop below, as resolved arguments point to files inside it.
  TempFolder tmp = KX_TRY(TempFolder::Make("", "kestrova-installer-profile-"));
  KX_CHECK(extractInstallerData(*zip, tmp.path()));
  log::Printf("metainstaller: installer processors found=%d installer=%s", prof.Processors.size(), installer);

  processorArgResolver r{root, librariesDir, tmp.path(), mcVersion, mainJarPath, prof.Data};
  for (const auto& proc : prof.Processors) {
    if (!processorAppliesToClient(proc)) continue;
    log::Printf("metainstaller: processor start jar=%s", proc.Jar);
    // Up to three attempts for each step. Network errors wait one retry step after the first
    // failure and two after the second; any other error, or a third failure, ends the run, and
    // later steps are not started.
    for (int attempt = 1;; ++attempt) {
      Status st = runInstallProcessor(ctx, javaPath, librariesDir, r, proc, opts);
      if (st) break;
      if (attempt >= 3 || !isTransientProcessorError(st.error())) return st;
      log::Printf("metainstaller: processor network error, retry %d/2: %v", attempt, st.error());
      KX_CHECK(clockOf(opts).Sleep(ctx, opts.timings.processorRetryStep * attempt));
    }
    log::Printf("metainstaller: processor done jar=%s", proc.Jar);
  }
  return Ok();
}

}  // namespace kx::mine::install::metainstaller
