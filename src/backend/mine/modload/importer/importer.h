#pragma once
// Importing packs made by other tools: a Modrinth .mrpack, a CurseForge
// modpack zip, a Prism Launcher, PolyMC or MultiMC instance (folder or
// zip) and a plain folder or zip of game files. Detect reads a source and
// builds the preview the page shows, Enrich completes it from the
// catalogs, and Run creates the local pack and fills it.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/mine/modload/methods/create.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace kx::downloader {
class Manager;
}
namespace kx::mine::install::metainstaller {
class Client;
}

namespace kx::mine::modload::importer {

using Format = std::string;  // "mrpack", "curseforge", "mmc", "plain"

struct Preview {
  Format format;
  std::string formatLabel;
  std::string sourcePath;
  bool isDirectory = false;
  std::string name;
  std::string packVersion;
  std::string summary;
  std::string description;  // HTML
  std::string iconDataUrl;
  std::string iconUrl;
  std::string minecraftVersion;
  std::string modloaderType;
  std::string modloaderVersion;
  std::int64_t modCount = 0;
  std::int64_t overrideCount = 0;
  bool needsMinecraftVersion = false;
  bool needsModloader = false;
  std::vector<std::string> warnings;

  bool operator==(const Preview&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using P = Preview;
    return fields(field("format", &P::format), field("formatLabel", &P::formatLabel),
                  field("sourcePath", &P::sourcePath), field("isDirectory", &P::isDirectory),
                  field("name", &P::name), field("packVersion", &P::packVersion, omitempty),
                  field("summary", &P::summary, omitempty), field("description", &P::description, omitempty),
                  field("iconDataUrl", &P::iconDataUrl, omitempty), field("iconUrl", &P::iconUrl, omitempty),
                  field("minecraftVersion", &P::minecraftVersion, omitempty),
                  field("modloaderType", &P::modloaderType, omitempty),
                  field("modloaderVersion", &P::modloaderVersion, omitempty), field("modCount", &P::modCount),
                  field("overrideCount", &P::overrideCount),
                  field("needsMinecraftVersion", &P::needsMinecraftVersion),
                  field("needsModloader", &P::needsModloader), field("warnings", &P::warnings, omitempty));
  }
};

struct Request {
  std::string sourcePath;
  std::string name;
  std::string shortDescription;
  std::string description;
  std::string iconDataUrl;
  std::string iconUrl;
  std::string minecraftVersion;
  std::string modloaderType;
  std::string modloaderVersion;
  std::int64_t recommendedRam = 0;
  std::string clientTempId;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = Request;
    return fields(field("sourcePath", &R::sourcePath), field("name", &R::name, omitempty),
                  field("shortDescription", &R::shortDescription, omitempty),
                  field("description", &R::description, omitempty),
                  field("iconDataUrl", &R::iconDataUrl, omitempty), field("iconUrl", &R::iconUrl, omitempty),
                  field("minecraftVersion", &R::minecraftVersion, omitempty),
                  field("modloaderType", &R::modloaderType, omitempty),
                  field("modloaderVersion", &R::modloaderVersion, omitempty),
                  field("recommendedRam", &R::recommendedRam, omitempty),
                  field("clientTempId", &R::clientTempId, omitempty));
  }
};

// One instance of another launcher on this machine.
struct MMCInstance {
  std::string dir;
  std::string name;
  std::string minecraftVersion;
  std::string modloaderType;
  std::string modloaderVersion;
  std::int64_t modCount = 0;

  bool operator==(const MMCInstance&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using M = MMCInstance;
    return fields(field("dir", &M::dir), field("name", &M::name),
                  field("minecraftVersion", &M::minecraftVersion, omitempty),
                  field("modloaderType", &M::modloaderType, omitempty),
                  field("modloaderVersion", &M::modloaderVersion, omitempty), field("modCount", &M::modCount));
  }
};

// What a CurseForge import needs from the CurseForge catalog side, which
// the process installs here at start (CatalogCurseForgeImporter); without
// it a CurseForge import is refused before any pack is made and enrichment
// leaves such previews alone.
struct CurseForgeMeta {
  std::string summary;
  std::string iconUrl;
  std::string description;  // HTML
};
class CurseForgeImporter {
 public:
  virtual ~CurseForgeImporter() = default;
  // The warnings name manifest entries that were passed over; the import
  // still succeeds and shows them with its completed status.
  virtual Result<std::vector<std::string>> InstallLocalManifestArchive(downloader::Manager& dl, const Context& ctx,
                                                                       std::string_view packID,
                                                                       std::string_view archivePath) = 0;
  // nullopt when no catalog project matches the name.
  virtual Result<std::optional<CurseForgeMeta>> FindModpackMetaByName(const Context& ctx, std::string_view name) = 0;
};
// Installs the CurseForge side for the process (nullptr removes it);
// returns the previous one.
std::shared_ptr<CurseForgeImporter> SetCurseForgeImporter(std::shared_ptr<CurseForgeImporter> cf);
std::shared_ptr<CurseForgeImporter> curseForgeImporter();
// The CurseForge side through the catalog's proxy client.
std::shared_ptr<CurseForgeImporter> CatalogCurseForgeImporter();

Result<Preview> Detect(std::string_view path);
void Enrich(const Context& ctx, Preview* preview);

// What Run needs besides the request: the loader-meta client that
// creation installs with and the download manager of the archive installs.
struct RunDeps {
  const install::metainstaller::Client& installer;
  downloader::Manager& downloads;
};
struct RunResult {
  std::string packID;
  std::string dir;
};
// The new pack's id and folder. Any failure after the pack was made
// deletes it again; every failure makes one "failed" report.
Result<RunResult> Run(const Context& ctx, const methods::InstallProgress& progress, const Request& req,
               const RunDeps& deps);

std::vector<std::string> DefaultMMCInstanceDirs();
Result<std::vector<MMCInstance>> ListMMCInstances(std::string_view dir);

// ------------------------------------------------------------ internal

// One file of a source, read front to back; closed when destroyed.
class SourceReader {
 public:
  virtual ~SourceReader() = default;
  // Up to n bytes; 0 at the end.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};
struct SourceFile {
  std::unique_ptr<SourceReader> reader;
  std::int64_t declaredSize = 0;
};
// A zip file or a folder seen as a sorted list of file names ("/"
// separated, no folders).
class Source {
 public:
  virtual ~Source() = default;
  virtual const std::vector<std::string>& list() const = 0;
  virtual Result<SourceFile> open(const std::string& name) = 0;
  virtual void close() = 0;
};
Result<std::unique_ptr<Source>> openZipSource(std::string_view path);
Result<std::unique_ptr<Source>> openDirSource(std::string_view path);

inline constexpr std::int64_t kIndexLimit = std::int64_t{32} << 20;
inline constexpr std::int64_t kInstanceCfgLimit = std::int64_t{1} << 20;
inline constexpr std::int64_t kIconLimit = std::int64_t{4} << 20;
inline constexpr std::int64_t kJarLimit = std::int64_t{96} << 20;
inline constexpr std::int64_t kJarEntryLimit = std::int64_t{4} << 20;
inline constexpr int kMaxScannedJars = 60;

// limit <= 0: no limit.
Result<std::string> readSourceFile(Source& src, const std::string& name, std::int64_t limit);
std::string instanceCfgValue(std::string_view cfg, std::string_view key);
std::string detectRootPrefix(const std::vector<std::string>& names);
std::string mmcContentRoot(const std::vector<std::string>& names, std::string_view prefix);
std::int64_t countJars(const std::vector<std::string>& names, std::string_view prefix);
// What an instance's "mmc-pack.json" says: the last game version
// component and the first loader component.
struct MMCComponents {
  std::string minecraftVersion;
  std::string loader;  // "" when there is none
  std::string loaderVersion;
};
Result<MMCComponents> readMMCComponents(std::string_view mmcPackJSON);
bool hasVersionShape(std::string_view v);
std::string formatLabel(std::string_view format);

struct JarInfo {
  std::string loader;
  std::string minecraftVersion;
};
JarInfo inspectModJar(const std::string& bytes);
struct JarScan {
  std::string loader;
  std::string minecraftVersion;
  std::vector<std::string> warnings;
  int jarsRead = 0;
};
JarScan scanJars(Source& src, std::string_view prefix);
std::string fabricMinecraftDep(std::string_view modJSON);
std::string tomlMinecraftDep(std::string_view toml);
std::string imageBytesToDataURL(std::string_view bytes);

std::string pickLoaderVersion(const std::vector<methods::ModloaderVersionInfo>& versions);
bool shouldSkipImportRel(std::string_view rel);
Status writeSourceFile(Source& src, const std::string& name, const std::string& dest);
Result<int> extractContent(Source& src, std::string_view prefix, const std::string& packDir);

Result<MMCInstance> statMMCInstance(const std::string& dir);

Result<std::string> fileSHA1(const std::string& path);
std::string markdownToHTML(std::string_view markdown);
// Keeps headings, paragraphs, lists, tables, emphasis, code, quotes,
// links and images (http and https addresses, data:image/ for images);
// every other element goes, its text kept.
std::string cleanDescriptionHTML(std::string_view html);

}  // namespace kx::mine::modload::importer
