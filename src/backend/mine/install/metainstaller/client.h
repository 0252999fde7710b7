#pragma once
// Reading loader metadata from a list of meta servers: each file is asked
// of the healthy servers first and of the recently failed ones last, and a
// server that fails (other than with a 404) is remembered for a while by
// the whole process. Also which versions of a component fit the versions
// already chosen.
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backend/addons/downloader/wait.h"
#include "backend/mine/install/java/runtime.h"
#include "backend/mine/install/metainstaller/records.h"
#include "backend/mine/install/vanilla/meta/manifest.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "platform/http/client.h"

namespace kx::downloader {
class Manager;
}

namespace kx::mine::install::metainstaller {

// The public meta server, asked last (and alone when no base is set).
inline constexpr std::string_view kPublicMetaBase = "https://meta.prismlauncher.org/v1/";
inline constexpr std::string_view kAssetObjectsBase = "https://resources.download.minecraft.net/";

// Repositories and object servers the install talks to; tests point them
// at loopback fakes.
struct Hosts {
  std::string publicMeta{kPublicMetaBase};
  // Host names (a port may follow) whose URLs get mirror addresses.
  std::string neoForgeMaven{"maven.neoforged.net"};
  std::string forgeMaven{"maven.minecraftforge.net"};
  // Maven Central's base, ending in "/maven2/".
  std::string mavenCentral{"https://repo1.maven.org/maven2/"};
  // Asset objects are fetched from <base><hh>/<hash>.
  std::string assetObjects{kAssetObjectsBase};
};

// Every duration of the loader install; tests shrink them.
struct Timings {
  // Limit on one meta file from one base.
  Duration metaAttempt = std::chrono::seconds(20);
  // How long a failed base is asked only after the healthy ones.
  Duration demoteFor = std::chrono::seconds(120);
  // Overall limit of the client New makes.
  Duration clientTimeout = std::chrono::seconds(60);
  // Limit on one run of an installer processor.
  Duration processorRun = std::chrono::minutes(10);
  // A processor that failed for network reasons waits this times its
  // attempt number before running again.
  Duration processorRetryStep = std::chrono::seconds(3);
  // The client mappings fetch: limit per attempt and the first pause
  // (the second is twice as long).
  Duration mappingsClientTimeout = std::chrono::seconds(90);
  Duration mappingsRetryStep = std::chrono::seconds(2);
  downloader::WaitTimings wait;
};

struct Options {
  Hosts hosts;
  Timings timings;
  // Time of the failing-base records; nullptr: the system clock.
  const Clock* clock = nullptr;
  // Required by Install, which fails without one.
  downloader::Manager* manager = nullptr;
  // Mojang's version catalog and descriptions.
  vanilla::meta::Options mojang;
  // The Java runtime installer; its manager follows the one above when
  // left unset, its game directory is the caller's game root.
  java::Options java;
};

class Client {
 public:
  std::string PrimaryBase;
  std::vector<std::string> FallbackBases;
  http::Client HTTPClient;
  Options Opts;

  // Versions of the component that fit the game version, newest first.
  Result<std::vector<ComponentIndexVersion>> ListCompatibleVersionsForMinecraft(const Context& ctx,
                                                                                std::string_view uid,
                                                                                std::string_view mcVersion) const;

  // Fetches "<base><path>" from the bases in their current order and
  // decodes it into dst.
  template <class T>
  Status getMetaJSON(const Context& ctx, std::string_view path, T& dst) const {
    return getMetaWith(ctx, path, [&dst](std::string_view body) { return json::Unmarshal(body, dst); });
  }

  // The newest version of uid that fits every pin.
  Result<std::string> chooseCompatible(const Context& ctx, std::string_view uid,
                                       const std::map<std::string, std::string>& pins) const;

  std::vector<std::string> metaBases() const;

  // One GET; a 2xx body is decoded into dst.
  template <class T>
  Status getJSON(const Context& ctx, const std::string& url, T& dst) const {
    return getWith(ctx, url, [&dst](std::string_view body) { return json::Unmarshal(body, dst); });
  }

  const Clock& clock() const { return Opts.clock ? *Opts.clock : SystemClock(); }

 private:
  using Decoder = std::function<Status(std::string_view body)>;
  Status getMetaWith(const Context& ctx, std::string_view path, const Decoder& decode) const;
  Status getWith(const Context& ctx, const std::string& url, const Decoder& decode) const;
};

// The maker's meta server in the main zone, then the one in the second
// zone, then the public one; a client time-out of 60 s.
Client New(const Options& opts = {});

// Whether a version's requirements agree with the pins.
bool isCompatible(const ComponentIndexVersion& v, const std::map<std::string, std::string>& pins);

// RFC 3339 release time; text that does not parse is the zero time.
std::chrono::system_clock::time_point parseTime(std::string_view text);

// The process-wide memory of failing bases, for tests.
void resetFailingBases();
std::map<std::string, WallTime> failingBasesSnapshot();

}  // namespace kx::mine::install::metainstaller
