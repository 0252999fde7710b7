#pragma once
// The process-wide pack store: the local packs found in the "modpacks"
// folder of the game root, each a folder holding its record "meta.vekta".
// Readers get copies; the operations that change packs come with the mod
// manager subsystem, which completes this store in place.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "backend/model/modpack.h"
#include "core/error.h"

namespace kx::mine::modload {

inline constexpr std::string_view kRecordFile = "meta.vekta";

struct Pack {
  std::string PackID;
  std::string Dir;
  model::Modpack Modpack;
};

class Manager {
 public:
  // Reads every pack folder under root; a folder without a readable
  // record is not a pack. A missing root is an empty store.
  Status Load(const std::string& modpacksRoot);
  // Copy of the table, by pack id.
  std::map<std::string, Pack> Packs() const;
  std::string Root() const;

 private:
  mutable std::mutex mu_;
  std::string root_;
  std::map<std::string, Pack> packs_;
};

// Loads (or loads again) the process-wide store from "modpacks" in the
// game root the caller resolved.
Status Init(std::string_view gameRoot);
// The process-wide store; nullptr before the first successful Init.
std::shared_ptr<Manager> PackManager();

}  // namespace kx::mine::modload
