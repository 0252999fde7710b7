#pragma once
// Shared by the install tests: a loopback stand-in for Mojang's hosts (the
// version manifest, version files, libraries, asset objects) and Adoptium,
// a download manager with shrunk timings, a private game root and the
// download trace pointed into it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backend/addons/downloader/manager.h"
#include "backend/addons/downloader/trace.h"
#include "backend/addons/downloader/download_fixture.h"
#include "backend/mine/install/vanilla/vanilla.h"
#include "support/digest.h"
#include "support/http_server.h"
#include "support/tempdir.h"

namespace kx::mine::install::testing {

using namespace std::chrono_literals;

using downloader::testing::FastTimings;
using kx::testing::Sha1Hex;
using kx::testing::Sha256Hex;

inline std::int64_t FileSize(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}
inline ino_t Inode(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A file a fake host serves, and the record fields describing it.
struct Blob {
  std::string path;  // on the server
  std::string data;
  std::string url;
  std::string sha1;
  // {"sha1":..,"size":..,"url":..} with an optional leading "path".
  std::string Download(std::string_view libPath = {}) const {
    std::string out = "{";
    if (!libPath.empty()) out += R"("path":")" + std::string(libPath) + R"(",)";
    return out + R"("sha1":")" + sha1 + R"(","size":)" + std::to_string(data.size()) + R"(,"url":")" + url + R"("})";
  }
};

class FakeHost {
 public:
  Blob Serve(const std::string& path, std::string data) {
    Blob b{path, data, srv.url(path), Sha1Hex(data)};
    srv.Reply("GET", path, 200, std::move(data));
    return b;
  }
  int Hits(const std::string& path) const { return srv.Hits(path); }
  int Total() const { return static_cast<int>(srv.Requests().size()); }
  std::string url(std::string_view p = "") const { return srv.url(p); }
  kx::testing::HttpServer srv;
};

// Standard output of a shell command.
inline std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A JRE archive as Temurin lays it out, whose bin/java hands over to the
// JDK installed on this machine.
inline std::string buildRuntimeArchive(const kx::testing::TempDir& t) {
  std::string realJava = run("readlink -f \"$(command -v java)\"");
  while (!realJava.empty() && (realJava.back() == '\n' || realJava.back() == ' ')) realJava.pop_back();
  EXPECT_FALSE(realJava.empty()) << "no java on this machine";
  std::string src = t / "archive-src";
  std::string java = t.Write("archive-src/jdk-17.0.9+9-jre/bin/java", "#!/bin/sh\nexec " + realJava + " \"$@\"\n");
  std::filesystem::permissions(java, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
  t.Write("archive-src/jdk-17.0.9+9-jre/lib/release", "JAVA_VERSION=\"17.0.9\"\n");
  t.Write("archive-src/jdk-17.0.9+9-jre/legal/java.base/bin/notes", "not the executable\n");
  std::string out = t / "jre.tar.gz";
  EXPECT_EQ(std::system(("tar -czf '" + out + "' -C '" + src + "' jdk-17.0.9+9-jre").c_str()), 0);
  return kx::testing::Slurp(out);
}

inline std::string packageRecord(const std::string& archive) {
  return R"([{"binary":{"package":{"checksum":")" + Sha256Hex(archive) +
         R"(","name":"OpenJDK17U-jre_x64_linux_hotspot_17.0.9_9.tar.gz","size":)" + std::to_string(archive.size()) +
         R"(}},"version":{"major":17}}])";
}

// An account session with no tokens: the proxy has no bearer and the
// device's real session store is never touched.
class NoSession : public java::SessionAccess {
 public:
  java::SessionTokens Load() override { return {}; }
  void Save(const java::SessionTokens&) override {}
  Result<java::LauncherRefresh> RefreshLauncherToken(const std::string&) override {
    return Fail("launcher refresh token is empty");
  }
};

class InstallFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    savedTrace_ = downloader::DownloadTrace().SetOptions(DayTraceOptions{tmp.path() + "/logs", nullptr});
    mgr = std::make_unique<downloader::Manager>(
        downloader::ManagerOptions{.threads = 4, .timings = FastTimings()});
  }
  void TearDown() override {
    mgr.reset();
    downloader::DownloadTrace().SetOptions(savedTrace_);
  }

  // Options that send every host to the fakes and keep the game root in
  // the test's folder.
  vanilla::Options Options() {
    vanilla::Options o;
    o.hosts.mojangLibraries = mojang.url("/libraries/");
    o.hosts.forgeMaven = mojang.url("/forge/");
    o.hosts.mavenCentral = mojang.url("/central/maven2/");
    o.hosts.assetObjects = mojang.url("/assets");
    o.meta.pistonMetaBase = mojang.url();
    o.meta.launcherMetaBase = mojang.url("/old");
    o.meta.cachePath = tmp / "cache/version_manifest.json";
    o.java.adoptiumBase = adoptium.url();
    o.java.proxyBase = proxy.url("/api/java/adoptium");
    o.java.session = std::make_shared<NoSession>();
    o.java.timings.poll = 10ms;
    o.java.timings.probe = 2s;
    o.manager = mgr.get();
    std::string root = gameRoot();
    o.gameDirectory = root;
    o.timings.queueFullRetry = 5ms;
    o.timings.wait.poll = 10ms;
    o.timings.wait.pollAll = 10ms;
    return o;
  }

  std::string gameRoot() const { return tmp / "games"; }
  std::string R(const std::string& rel) const { return gameRoot() + "/" + rel; }

  kx::testing::TempDir tmp;
  FakeHost mojang, adoptium, proxy;
  std::unique_ptr<downloader::Manager> mgr;

 private:
  DayTraceOptions savedTrace_;
};

}  // namespace kx::mine::install::testing
