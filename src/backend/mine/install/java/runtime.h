#pragma once
// The Java runtimes the game runs on: one Temurin JRE per major version,
// unpacked under the game root. The archive comes from the Adoptium API,
// directly or through the maker's Adoptium proxy (which wants the account's
// launcher token), goes through the download manager, and is only accepted
// with the SHA-256 the package record gives for it.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

namespace kx::downloader {
class Manager;
}

namespace kx::mine::install::java {

// The Adoptium API; tests point it at a loopback fake.
inline constexpr std::string_view kAdoptiumAPIBase = "https://api.adoptium.net";
// Path of the proxy under the maker's "mp" host.
inline constexpr std::string_view kProxyPath = "/api/java/adoptium";

// The four tokens of the account session the proxy's bearer comes from.
struct SessionTokens {
  std::string LauncherToken;
  std::string LauncherAccessToken;
  std::string LauncherRefreshToken;
  std::string RefreshToken;
};

// A refresh of the launcher token at the maker's API.
struct LauncherRefresh {
  bool status = false;
  std::string launcherToken;
  std::string refreshToken;
};

// What the runtime installer needs of the account session: the device's
// stored session by default (AccountSession), any other source where one is
// installed (SetSessionAccess).
class SessionAccess {
 public:
  virtual ~SessionAccess() = default;
  // The stored session's tokens; empty when nothing is stored.
  virtual SessionTokens Load() = 0;
  // Stores the tokens into the session (split form, then whole); failures
  // are the store's business.
  virtual void Save(const SessionTokens& tokens) = 0;
  // Asks the selected API endpoint for a new launcher token.
  virtual Result<LauncherRefresh> RefreshLauncherToken(const std::string& refreshToken) = 0;
};

// The device's account session: LoadSession, SaveSplit and Save, and the
// launcher-token refresh at the selected API endpoint.
std::shared_ptr<SessionAccess> AccountSession();

// Replaces the access used when Options::session is empty; nullptr goes
// back to AccountSession().
void SetSessionAccess(std::shared_ptr<SessionAccess> access);
std::shared_ptr<SessionAccess> InstalledSessionAccess();

// Every duration this installer uses; tests shrink them.
struct Timings {
  std::chrono::nanoseconds probe = std::chrono::seconds(8);
  std::chrono::nanoseconds packageRecord = std::chrono::seconds(30);
  std::chrono::nanoseconds clientLimit = std::chrono::seconds(120);
  std::chrono::nanoseconds poll = std::chrono::milliseconds(500);
  std::chrono::nanoseconds directTotal = std::chrono::seconds(240);
  std::chrono::nanoseconds directStall = std::chrono::seconds(10);
  std::chrono::nanoseconds proxyTotal = std::chrono::seconds(1800);
  std::chrono::nanoseconds proxyStall = std::chrono::seconds(120);
};

struct Options {
  std::string adoptiumBase{kAdoptiumAPIBase};
  // Empty: JAVA_API_BASE_URL, else the "mp" host of the preferred zone
  // followed by kProxyPath.
  std::string proxyBase;
  // nullptr: InstalledSessionAccess().
  std::shared_ptr<SessionAccess> session;
  // Required: EnsureBundledJava fails without one.
  downloader::Manager* manager = nullptr;
  // The game directory of the caller's request, a game root or a pack
  // folder in it (see StorageRoot); required.
  std::string gameDirectory;
  Timings timings;
};

// 8 and below -> 8, 9..17 -> 17, 18..20 -> 21, above stays; 0 or less is
// "bad java major: %d".
Result<int> NormalizeMajor(int major);

// Where runtimes are kept for a game-directory setting: a pack folder
// inside "modpacks" shares the game root's runtimes. Blank: the default
// game root.
std::string StorageRoot(std::string_view gameDirectory);

// The proxy base of the options (see Options::proxyBase).
std::string ProxyBase(const Options& opts);

// The last regular entry named "java" under a "bin" folder, walking dir in
// lexical order; "" when there is none.
Result<std::string> FindJavaExecutable(const std::string& dir);

// The java executable for the major, downloading and unpacking the runtime
// when it is missing.
Result<std::string> EnsureBundledJava(int major, const Options& opts);

}  // namespace kx::mine::install::java
