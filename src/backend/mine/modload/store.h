#pragma once
// The process-wide pack store: the local packs found in the "modpacks"
// folder of the game root, each a folder holding its record "meta.vekta",
// keyed by pack id. Readers get copies; changes go through the store's
// operations, which write the record crash-safely and replace the copy.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/mine/modload/meta.h"
#include "backend/model/modpack.h"
#include "core/error.h"
#include "core/json.h"

namespace kx::mine::install::metainstaller {
class Client;
}

namespace kx::mine::modload {

struct Pack {
  std::string PackID;
  std::string Folder;  // cleaned; empty for a pack that exists only in memory
  model::Modpack Modpack;
};

// One pack as lists show it.
struct PackInfo {
  std::string Name;
  std::string Icon;
  std::string Version;
  std::string PackVersion;
  std::string Modloader;
  std::string Author;
  std::string PackID;
  bool CatEdit = false;  // callers that show edit rights fill it in
  std::string ShortDescription;

  bool operator==(const PackInfo&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using P = PackInfo;
    return fields(field("name", &P::Name), field("icon", &P::Icon, omitempty),
                  field("version", &P::Version, omitempty), field("packVersion", &P::PackVersion, omitempty),
                  field("modloader", &P::Modloader, omitempty), field("author", &P::Author, omitempty),
                  field("packId", &P::PackID, omitempty), field("catEdit", &P::CatEdit),
                  field("shortDescription", &P::ShortDescription, omitempty));
  }
};

class Manager {
 public:
  // In ascending order of pack id.
  std::vector<PackInfo> AllPacks() const;
  Result<Pack> GetPack(std::string_view packID) const;
  bool HasPack(std::string_view packID) const;
  // Letter case and surrounding blanks of the fingerprint do not matter.
  std::optional<Pack> FindPackByFingerprint(std::string_view fingerprint) const;
  // Loads the pack's folder again.
  Result<Pack> RefreshPack(std::string_view packID);
  // Registers a folder that was just made or filled.
  Result<Pack> AddPackFromDir(std::string_view folder);
  // Copy of the whole table, by pack id.
  std::map<std::string, Pack> Packs() const;

  // The update operations write the record first and replace the stored
  // copy only when that succeeded. A stored pack whose author is another
  // user's public id is refused.
  // A record whose pack id is not stored is added in memory only.
  Status UpdatePack(const model::Modpack& pack);
  // change gets its own copy of the stored record; its error changes
  // nothing. It must not call back into the store for the same pack.
  using Mutation = std::function<Status(model::Modpack&)>;
  Status MutatePack(std::string_view packID, const Mutation& change);
  Status SetPackRecommendedRam(std::string_view packID, std::int64_t megabytes);
  // Removes the pack's folder (only inside "modpacks") and the entry.
  Status DeletePack(std::string_view packID);
  // A folder-less pack with the user as author and its loader installed.
  Result<Pack> CreatePack(std::string_view name, std::string_view icon, std::string_view description,
                          std::string_view minecraftVersion, std::string_view loaderType,
                          std::string_view loaderVersion, const install::metainstaller::Client& installer);
  // Installs the game and the loader into the pack folder, then records
  // the loader on the record as it is at the end of the install.
  Status InstallModloader(std::string_view packID, std::string_view loaderType, std::string_view loaderVersion,
                          const install::metainstaller::Client& installer);
  // Brings the record's tracked non-content entries in line with the folder.
  Status RefreshTrackedFilesForPack(std::string_view packID);

  // The game root the store was loaded from.
  const std::string& root() const { return root_; }

 private:
  friend void Init(std::string_view gameRoot);
  friend struct CloneAccess;
  // The stored pack S updated with record R: ownership and author.
  Result<Pack> normalizeUpdatedPack(const Pack& stored, const model::Modpack& next) const;
  // Writes the record (packs with a folder only), then stores the pack.
  Status persistAndStore(const std::string& id, const Pack& pack);
  // Held around every change of one pack; never re-entered.
  std::shared_ptr<std::mutex> packLock(std::string_view packID);

  std::string root_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Pack> packs_;
  std::mutex locksMu_;
  std::map<std::string, std::shared_ptr<std::mutex>> packLocks_;
};

// Loads every pack folder of "modpacks" in the game root into a new store
// and makes it the process-wide one. Reports go to standard output; on a
// blank root or a folder that cannot be made or listed the previous store
// stays.
void Init(std::string_view gameRoot);
// The process-wide store; nullptr before the first Init that got past its
// checks.
std::shared_ptr<Manager> PackManager();

// The same operations on the process-wide store.
Result<std::vector<PackInfo>> AllPacks();
Result<Pack> GetPack(std::string_view packID);
bool HasPack(std::string_view packID);
std::optional<Pack> FindPackByFingerprint(std::string_view fingerprint);
Result<Pack> RefreshPack(std::string_view packID);
Result<Pack> AddPackFromDir(std::string_view folder);
Status UpdatePack(const model::Modpack& pack);
Status MutatePack(std::string_view packID, const Manager::Mutation& change);
Status SetPackRecommendedRam(std::string_view packID, std::int64_t megabytes);
Status DeletePack(std::string_view packID);
Status RefreshTrackedFilesForPack(std::string_view packID);

// The loader type's component uid: nullopt for the plain game; an error
// for a type that names no loader.
Result<std::optional<std::string>> loaderComponentForType(std::string_view loaderType);

// The store's refusal of an update to a pack authored by another public
// id (0: the current id is unknown, which refuses nothing); the second
// form asks for the current id itself.
Status ownershipAllowsUpdate(const model::Modpack& stored, std::int64_t currentPublicID);
Status ownershipAllowsUpdate(const model::Modpack& stored);

// Removes a pack folder; read-only entries are made writable between up
// to four attempts.
Status removePackDirRobust(const std::string& dir);

}  // namespace kx::mine::modload
