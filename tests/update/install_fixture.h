#pragma once
// What the installation tests share: package-tool shims on PATH that
// record their arguments and exit as told, a recorder in place of the
// process starter, and an environment that never reaches the real system.
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/strings.h"
#include "internal/releasesig/releasesig.h"
#include "support/digest.h"
#include "support/env.h"
#include "support/eventually.h"
#include "support/tempdir.h"
#include "test_keys.h"
#include "update_check.h"
#include "update_install.h"

namespace kx::launcher::testing {

// A folder of shims that is the whole PATH while the object lives. Every
// shim appends "name arg arg..." to the folder's "calls" file, prints the
// folder's "<name>.out" when there is one and exits with "<name>.status"
// (0 when absent). pkexec and sudo run the rest of their command after
// recording (sudo dropping its "-n"); dpkg refuses a file that dpkg-deb
// cannot read as a package.
class Shims {
 public:
  Shims() { env_.Set("PATH", dir_.path()); }

  void Add(const std::string& name, int status = 0, const std::string& output = "") {
    std::string body =
        "#!/bin/sh\n"
        "d=${0%/*}; n=${0##*/}\n"
        "{ printf '%s' \"$n\"; for a in \"$@\"; do printf ' %s' \"$a\"; done; echo; } >> \"$d/calls\"\n"
        "[ -f \"$d/$n.out\" ] && /bin/cat \"$d/$n.out\"\n"
        "s=$(/bin/cat \"$d/$n.status\" 2>/dev/null || echo 0)\n";
    if (name == "pkexec") body += "[ \"$s\" = 0 ] && exec \"$@\"\n";
    if (name == "sudo") body += "[ \"$s\" = 0 ] && { shift; exec \"$@\"; }\n";
    if (name == "dpkg")
      body += "for p; do :; done\nPATH=/usr/bin:/bin /usr/bin/dpkg-deb --info \"$p\" >/dev/null 2>&1 || { echo \"dpkg: not a package: $p\"; exit 3; }\n";
    body += "exit $s\n";
    const std::string path = dir_.Write(name, body);
    ::chmod(path.c_str(), 0755);
    (void)dir_.Write(name + ".status", std::to_string(status));
    if (!output.empty()) (void)dir_.Write(name + ".out", output);
  }
  std::string Path(const std::string& name) const { return dir_ / name; }
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    for (auto& l : strings::Split(kx::testing::Slurp(dir_ / "calls"), "\n"))
      if (!l.empty()) out.push_back(l);
    return out;
  }

 private:
  kx::testing::TempDir dir_;
  kx::testing::EnvGuard env_;
};

// The detached starts an installation asked for, in place of real ones.
class Starts {
 public:
  std::function<Status(const DetachedStart&)> Fn() {
    return [this](const DetachedStart& s) {
      std::lock_guard lk(mu_);
      seen_.push_back(s);
      return Status(Ok());
    };
  }
  std::vector<DetachedStart> Seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<DetachedStart> seen_;
};

// An environment whose executable, arguments, user id and starter are the
// test's; PATH decides which tools exist.
inline UpdateEnv installEnv(Starts& starts, const std::string& executable, const std::string& updateDir,
                            unsigned euid = 0) {
  UpdateEnv env;
  env.apiBase = [] { return std::string("https://api.invalid"); };
  env.endpoints = [] { return std::map<std::string, std::string>{}; };
  env.runningVersion = [] { return std::string("0.5.5"); };
  env.osReleasePath = "/nonexistent/os-release";
  env.executable = [executable] { return executable; };
  env.updateDir = updateDir;
  env.euid = [euid] { return euid; };
  env.processArgs = [] { return std::vector<std::string>{"--show-friends", "kestrova://chat/open/5"}; };
  env.start = starts.Fn();
  env.devMode = [] { return false; };
  env.autoUpdate = [] { return std::optional<bool>(); };
  // The shims on PATH stand in for the tools.
  env.packageTools = [] { return true; };
  return env;
}

// The key the installation tests sign their packages with; QA mode lets it
// in while a SignedPackages lives.
inline const TestKey& packageKey() {
  static const TestKey key;
  return key;
}
class SignedPackages {
 public:
  SignedPackages() {
    env_.Set("KESTROVA_QA", "1");
    env_.Set("KESTROVA_QA_RELEASE_PUBKEY", packageKey().PublicBase64());
  }

 private:
  kx::testing::EnvGuard env_;
};

// A claim for content as a release list gives it, signed with packageKey.
inline packageClaim claimFor(const std::string& content, std::string kind, std::string version = "0.6.0") {
  const std::string sha = kx::testing::Sha256Hex(content);
  const std::string sig = Hex(packageKey().Sign(releasesig::Message(
      version, kLauncherPlatform, strings::ToLower(kind), sha, static_cast<std::int64_t>(content.size()))));
  return {.version = std::move(version), .kind = std::move(kind), .sha256 = sha, .signature = sig, .size = 0};
}

}  // namespace kx::launcher::testing
