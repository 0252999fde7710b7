#pragma once
// The process-wide pack store: the local packs found in the "modpacks"
// folder of the game root, each a folder holding its record "meta.vekta",
// keyed by pack id. Readers get copies; changes go through the store's
// operations, which write the record crash-safely and replace the copy.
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

 private:
  friend void Init(std::string_view gameRoot);
  // Held around every change of one pack; never re-entered.
  std::shared_ptr<std::mutex> packLock(std::string_view packID);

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

}  // namespace kx::mine::modload
