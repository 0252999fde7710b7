#pragma once
// Shared by the loader-install tests: loopback meta servers serving files
// in the meta format (hand-made or the published ones from the fixtures),
// a fake Mojang and Maven host, a download manager with shrunk timings,
// log capture, and jars compiled and packed with the JDK of this machine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/addons/downloader/manager.h"
#include "backend/addons/downloader/trace.h"
#include "backend/addons/downloader/download_fixture.h"
#include "backend/mine/install/metainstaller/client.h"
#include "core/files.h"
#include "core/log.h"
#include "support/built_once.h"
#include "support/digest.h"
#include "support/http_server.h"
#include "support/tempdir.h"

namespace kx::mine::install::metainstaller::testing {

using namespace std::chrono_literals;
using kx::testing::HttpServer;
using kx::testing::Slurp;
using kx::testing::TempDir;

using downloader::testing::FastTimings;
using kx::testing::Sha1Hex;

inline std::string RealMetaDir() { return kx::testing::FixturesDir() + "/real/meta"; }

inline std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  EXPECT_EQ(rc, 0) << cmd << "\n" << out;
  return out;
}

inline std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// A meta server: "<url>/v1/<uid>/<file>" from a table of bodies, then from
// a folder laid out the same way; anything else is a 404.
class MetaServer {
 public:
  explicit MetaServer(std::string dir = {}) : dir_(std::move(dir)) {
    srv.HandlePrefix("GET", "/v1/", [this](const kx::testing::HttpRequest& r, kx::testing::HttpResponseWriter& w) {
      std::string rel = r.path.substr(4);
      std::string body;
      bool found = false;
      {
        std::lock_guard lock(mu_);
        if (auto it = files_.find(rel); it != files_.end()) {
          body = it->second;
          found = true;
        }
      }
      if (!found && !dir_.empty() && rel.find("..") == std::string::npos) {
        std::string path = dir_ + "/" + rel;
        if (std::filesystem::is_regular_file(path)) {
          body = Slurp(path);
          found = true;
        }
      }
      if (!found) {
        w.WriteHeader(404);
        w.Write("not found");
        return;
      }
      w.Header().Set("Content-Type", "application/json");
      w.Write(body);
    });
  }
  void Put(const std::string& rel, std::string body) {
    std::lock_guard lock(mu_);
    files_[rel] = std::move(body);
  }
  std::string base() const { return srv.url("/v1/"); }
  int Hits(const std::string& rel) const { return srv.Hits("/v1/" + rel); }
  int Total() const { return static_cast<int>(srv.Requests().size()); }

 private:
  // Declared before the server: its handler uses them until it is closed.
  std::string dir_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;

 public:
  HttpServer srv;
};

// A Maven-like file host: fixed bodies by path, with their SHA-1.
class FileHost {
 public:
  // Serves data at path and returns its URL.
  std::string Serve(const std::string& path, const std::string& data) {
    srv.Reply("GET", path, 200, data);
    return srv.url(path);
  }
  std::string url(std::string_view p = "") const { return srv.url(p); }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(srv.port()); }
  int Hits(const std::string& path) const { return srv.Hits(path); }
  HttpServer srv;
};

// Collects the process log while alive.
class LogCapture {
 public:
  LogCapture() { log::SetCaptureSink(&LogCapture::sink, this); }
  ~LogCapture() { log::SetCaptureSink(nullptr, nullptr); }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int Count(std::string_view needle) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }
  std::string All() const {
    std::lock_guard lock(mu_);
    std::string s;
    for (const auto& l : lines_) s += l + "\n";
    return s;
  }

 private:
  static void sink(std::string_view line, void* user) {
    auto* self = static_cast<LogCapture*>(user);
    std::lock_guard lock(self->mu_);
    self->lines_.emplace_back(line);
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A zip written by Python's zipfile (an implementation we did not write)
// with the given entries in order; names are stored as given.
inline void WriteZip(const TempDir& t, const std::string& out, const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string script = "import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n";
  int i = 0;
  for (const auto& [name, data] : entries) {
    std::string src = t.Write("zipsrc/" + std::to_string(i++), data);
    script += "z.writestr(" + json::Marshal(name) + ",open(" + json::Marshal(src) + ",'rb').read())\n";
  }
  script += "z.close()\n";
  std::string py = t.Write("zipsrc/make.py", script);
  Shell("python3 " + Quoted(py) + " " + Quoted(out));
}

// Compiles one Java source file (class `mainClass`, possibly in a package)
// and packs it into a jar whose manifest names it as Main-Class (or names
// none). The compiler costs seconds of CPU, so each jar is built once per
// build folder.
inline std::string BuildJavaJar(const std::string& name, const std::string& mainClass, const std::string& source,
                                bool mainClassInManifest = true) {
  const std::string key = std::string("java-jar") + '\0' + name + '\0' + mainClass + '\0' + source + '\0' +
                          (mainClassInManifest ? "main" : "nomain");
  const std::string dir = kx::testing::BuiltOnce(key, [&](const std::string& work) {
    const std::filesystem::path w = work;
    std::string simple = mainClass.substr(mainClass.find_last_of('.') + 1);
    std::filesystem::create_directories(w / "src");
    std::filesystem::create_directories(w / "classes");
    std::string src = w / "src" / (simple + ".java");
    EXPECT_TRUE(WriteFile(src, source));
    Shell("javac -d " + Quoted(w / "classes") + " " + Quoted(src));
    Shell("jar --create --file " + Quoted(w / (name + ".jar")) +
          (mainClassInManifest ? " --main-class " + mainClass : std::string()) + " -C " + Quoted(w / "classes") + " .");
    std::filesystem::remove_all(w / "src");
    std::filesystem::remove_all(w / "classes");
  });
  return dir + "/" + name + ".jar";
}

// A java executable where the runtime installer looks for major `major`
// under root; it records each start in "<root>/java-<major>.log" and hands
// over to this machine's JDK.
inline std::string PlaceJava(const std::string& root, int major) {
  std::string real = Shell("readlink -f \"$(command -v java)\"");
  while (!real.empty() && (real.back() == '\n' || real.back() == ' ')) real.pop_back();
  std::string dir = root + "/java/" + std::to_string(major) + "/jdk-" + std::to_string(major) + "-jre/bin";
  std::filesystem::create_directories(dir);
  std::string path = dir + "/java";
  std::string log = root + "/java-" + std::to_string(major) + ".log";
  EXPECT_TRUE(WriteFile(path, "#!/bin/sh\necho run >> '" + log + "'\nexec '" + real + "' \"$@\"\n", 0755));
  return path;
}

// A game root in a private folder, a download manager of its own, the
// download trace redirected, and no memory of failing bases.
class MetaFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    resetFailingBases();
    savedTrace_ = downloader::DownloadTrace().SetOptions(DayTraceOptions{tmp.path() + "/logs", nullptr});
    mgr = std::make_unique<downloader::Manager>(
        downloader::ManagerOptions{.threads = 4, .timings = FastTimings()});
  }
  void TearDown() override {
    mgr.reset();
    downloader::DownloadTrace().SetOptions(savedTrace_);
    resetFailingBases();
  }

  // Options with every host on loopback and shrunk timings.
  Options TestOptions() {
    Options o;
    o.hosts.publicMeta = "http://127.0.0.1:9/v1/";
    o.hosts.neoForgeMaven = "neo.invalid";
    o.hosts.forgeMaven = "forge.invalid";
    o.hosts.mavenCentral = "http://127.0.0.1:9/maven2/";
    o.hosts.assetObjects = "http://127.0.0.1:9/objects/";
    o.timings.metaAttempt = 5s;
    o.timings.processorRetryStep = 10ms;
    o.timings.mappingsRetryStep = 10ms;
    o.timings.wait.poll = 10ms;
    o.timings.wait.pollAll = 10ms;
    o.manager = mgr.get();
    o.mojang.pistonMetaBase = "http://127.0.0.1:9";
    o.mojang.launcherMetaBase = "http://127.0.0.1:9";
    o.mojang.cachePath = tmp / "cache/version_manifest.json";
    o.java.adoptiumBase = "http://127.0.0.1:9";
    o.java.proxyBase = "http://127.0.0.1:9/api/java/adoptium";
    o.java.manager = mgr.get();
    std::string r = root();
    o.java.gameDirectory = r;
    return o;
  }

  // A client asking only the given bases.
  Client ClientFor(std::string primary, std::vector<std::string> fallbacks = {}) {
    Client c = New(TestOptions());
    c.PrimaryBase = std::move(primary);
    c.FallbackBases = std::move(fallbacks);
    c.HTTPClient.timeout = 10s;
    return c;
  }

  std::string root() const { return tmp / "games"; }
  std::string R(const std::string& rel) const { return root() + "/" + rel; }

  TempDir tmp;
  std::unique_ptr<downloader::Manager> mgr;

 private:
  DayTraceOptions savedTrace_;
};

}  // namespace kx::mine::install::metainstaller::testing
