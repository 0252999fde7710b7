#pragma once
// Forge and NeoForge ship an installer jar whose install profile lists
// processors: Java programs that patch and remap the game jar and produce
// further libraries. They run here, one at a time on the Java runtime of
// the install, with retries for the ones that fail for network reasons.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backend/mine/install/metainstaller/client.h"
#include "backend/mine/install/metainstaller/records.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace kx::mine::install::metainstaller {

struct installProfileDataEntry {
  std::string Client;
  std::string Server;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("client", &installProfileDataEntry::Client, omitempty),
                  field("server", &installProfileDataEntry::Server, omitempty));
  }
};

struct installProcessor {
  std::vector<std::string> Sides;
  std::string Jar;
  std::vector<std::string> Classpath;
  std::vector<std::string> Args;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("sides", &installProcessor::Sides, omitempty), field("jar", &installProcessor::Jar),
                  field("classpath", &installProcessor::Classpath, omitempty),
                  field("args", &installProcessor::Args, omitempty));
  }
};

// "install_profile.json" at the root of the installer jar.
struct installProfile {
  std::map<std::string, installProfileDataEntry> Data;
  std::vector<installProcessor> Processors;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("data", &installProfile::Data, omitempty),
                  field("processors", &installProfile::Processors, omitempty));
  }
};

// Where processor arguments are resolved.
struct processorArgResolver {
  std::string Root;
  std::string LibrariesDir;
  std::string TempDir;  // the installer's data was unpacked here
  std::string MCVersion;
  std::string MainJarPath;
  std::map<std::string, installProfileDataEntry> Data;

  Result<std::string> resolveArg(std::string_view arg) const;
  Result<std::vector<std::string>> resolveArgs(const std::vector<std::string>& args) const;
  Result<std::string> resolveDataValue(std::string_view value) const;
};

// The jar of a processor or a class path entry: an absolute path, a
// bracketed coordinate or a bare coordinate.
Result<std::string> resolveProcessorPath(std::string_view librariesDir, std::string_view coordOrPath);

bool processorAppliesToClient(const installProcessor& p);
bool isTransientProcessorError(const Error& err);
// The value after the first "--output", trimmed.
std::string processorOutputPath(const std::vector<std::string>& args);

// The Main-Class of a manifest, with continuation lines joined.
std::string manifestMainClass(std::string_view manifest);
Result<std::string> jarMainClass(const std::string& jarPath);

Status runInstallProfileProcessors(const Context& ctx, const std::string& javaPath, const std::string& root,
                                   const std::string& librariesDir, const mergedProfile& p,
                                   const std::string& mcVersion, const std::string& mainJarPath,
                                   const Options& opts);

Status runInstallProcessor(const Context& ctx, const std::string& javaPath, const std::string& librariesDir,
                           const processorArgResolver& r, const installProcessor& proc, const Options& opts);

}  // namespace kx::mine::install::metainstaller
