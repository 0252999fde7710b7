#pragma once
// The pack record: what "meta.vekta" in every pack folder holds, what is
// published and what peers exchange during pack file sync. Its JSON shape
// is shared with every other installation, so keys, their order and which
// of them are left out when empty are fixed here for the whole system.
//
// The kind fields (Type, Source, Sync, Provision, Side, Format, the
// owner's Kind) get their meaning in the areas that use them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace kx::model {

// One content file of the pack; Path is relative to the pack folder.
struct File {
  std::string Type;
  std::string IconURL;
  std::string LocalIcon;
  std::string Name;
  std::string Description;
  std::string Version;
  std::string Path;
  std::string SHA256;
  std::int64_t Size = 0;
  std::string Source;
  std::string URL;
  bool Required = false;
  bool Disabled = false;
  std::string ArtifactID;
  std::string Provision;
  std::string OriginPath;
  std::string ProjectID;
  std::string VersionID;
  std::string Side;

  bool operator==(const File&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("type", &File::Type), field("icon_url", &File::IconURL),
                  field("local_icon", &File::LocalIcon), field("name", &File::Name),
                  field("description", &File::Description), field("version", &File::Version),
                  field("path", &File::Path), field("sha256", &File::SHA256), field("size", &File::Size),
                  field("source", &File::Source), field("url", &File::URL), field("required", &File::Required),
                  field("disabled", &File::Disabled, omitempty), field("artifact_id", &File::ArtifactID, omitempty),
                  field("provision", &File::Provision, omitempty),
                  field("origin_path", &File::OriginPath, omitempty),
                  field("project_id", &File::ProjectID, omitempty),
                  field("version_id", &File::VersionID, omitempty), field("side", &File::Side, omitempty));
  }
};

struct Modloader {
  std::string Type;
  std::string Version;
  std::vector<File> Custom;

  bool operator==(const Modloader&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("type", &Modloader::Type), field("version", &Modloader::Version),
                  field("custom", &Modloader::Custom, omitempty));
  }
};

struct Artifact {
  std::string ID;
  std::string Type;
  std::string Source;
  std::string Name;
  std::string Description;
  std::string Path;
  std::string SHA256;
  std::int64_t Size = 0;
  std::string URL;
  bool Required = false;

  bool operator==(const Artifact&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("id", &Artifact::ID), field("type", &Artifact::Type), field("source", &Artifact::Source),
                  field("name", &Artifact::Name), field("description", &Artifact::Description),
                  field("path", &Artifact::Path), field("sha256", &Artifact::SHA256), field("size", &Artifact::Size),
                  field("url", &Artifact::URL), field("required", &Artifact::Required));
  }
};

struct Config {
  std::string Path;
  std::string SHA256;
  std::string Sync;
  std::string URL;
  std::int64_t Size = 0;

  bool operator==(const Config&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("path", &Config::Path), field("sha256", &Config::SHA256), field("sync", &Config::Sync),
                  field("url", &Config::URL), field("size", &Config::Size));
  }
};

struct WorldDownload {
  std::string URL;
  std::string SHA256;
  std::int64_t Size = 0;
  std::string Format;

  bool operator==(const WorldDownload&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("url", &WorldDownload::URL), field("sha256", &WorldDownload::SHA256),
                  field("size", &WorldDownload::Size), field("format", &WorldDownload::Format));
  }
};

struct World {
  std::string WorldID;
  std::string Name;
  std::string Path;
  std::string Sync;
  WorldDownload Download;

  bool operator==(const World&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("world_id", &World::WorldID), field("name", &World::Name), field("path", &World::Path),
                  field("sync", &World::Sync), field("download", &World::Download));
  }
};

struct MultiplayerServer {
  std::string Name;
  std::string IP;
  std::int64_t Port = 0;
  // Absent means yes; an explicit false is kept and written.
  std::optional<bool> AutoAdd;
  bool AutoJoin = false;

  bool AutoAddEnabled() const { return AutoAdd.value_or(true); }

  bool operator==(const MultiplayerServer&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("name", &MultiplayerServer::Name), field("ip", &MultiplayerServer::IP),
                  field("port", &MultiplayerServer::Port), field("auto_add", &MultiplayerServer::AutoAdd, omitempty),
                  field("auto_join", &MultiplayerServer::AutoJoin, omitempty));
  }
};

struct Multiplayer {
  std::string Name;
  std::string Description;
  std::string URL;
  std::string KestrovaURL;
  bool AutoJoin = false;
  std::string OnlineMod;
  bool AuthoDob = false;
  std::vector<MultiplayerServer> Servers;

  bool operator==(const Multiplayer&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    // "online_mod" and "autho_dob" are spelled so on the wire.
    return fields(field("name", &Multiplayer::Name), field("description", &Multiplayer::Description),
                  field("url", &Multiplayer::URL), field("kestrova_url", &Multiplayer::KestrovaURL),
                  field("auto_join", &Multiplayer::AutoJoin), field("online_mod", &Multiplayer::OnlineMod),
                  field("autho_dob", &Multiplayer::AuthoDob), field("servers", &Multiplayer::Servers, nullempty));
  }
};

struct GalleryItem {
  std::string Type;
  std::string Path;
  std::string URL;

  bool operator==(const GalleryItem&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("type", &GalleryItem::Type), field("path", &GalleryItem::Path, omitempty),
                  field("url", &GalleryItem::URL, omitempty));
  }
};

// An archive of extra pack files.
struct Override {
  std::string ID;
  std::string Path;
  std::string SHA256;
  std::int64_t Size = 0;
  std::string Source;
  std::string ArtifactID;
  std::string URL;
  std::string Format;
  std::int64_t Files = 0;  // files in the archive
  std::int64_t UnpackedSize = 0;

  bool operator==(const Override&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("id", &Override::ID), field("path", &Override::Path), field("sha256", &Override::SHA256),
                  field("size", &Override::Size), field("source", &Override::Source),
                  field("artifact_id", &Override::ArtifactID, omitempty), field("url", &Override::URL),
                  field("format", &Override::Format), field("files", &Override::Files, omitempty),
                  field("unpacked_size", &Override::UnpackedSize, omitempty));
  }
};

struct Owner {
  std::string Kind;
  std::string Key;
  std::string Name;
  std::string URL;

  bool operator==(const Owner&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("kind", &Owner::Kind), field("key", &Owner::Key, omitempty),
                  field("name", &Owner::Name, omitempty), field("url", &Owner::URL, omitempty));
  }
};

struct Modpack {
  std::string Name;
  std::string ShortDescription;
  std::string Description;
  std::string Icon;
  std::string Author;
  bool Published = false;
  bool InsteadVanilla = false;
  std::string MinecraftVersion;
  std::string PackID;  // text UUID
  std::string PackVersion;
  std::string PackFingerprint;  // lowercase hex
  std::int64_t ManifestVersion = 0;  // 1 for records this system creates
  std::int64_t RecommendedRam = 0;   // MiB
  model::Modloader Modloader;
  std::vector<Artifact> Artifacts;
  std::vector<Config> Configs;
  std::vector<File> Files;
  std::vector<World> Worlds;
  model::Multiplayer Multiplayer;
  std::vector<GalleryItem> Gallery;
  std::vector<Override> Overrides;
  std::optional<model::Owner> Owner;

  // Whether someone other than a user owns the pack (a kind other than
  // exactly "user"); a record without an owner kind is not foreign.
  bool OwnerIsForeign() const;

  bool operator==(const Modpack&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using M = Modpack;
    return fields(field("name", &M::Name), field("short_description", &M::ShortDescription, omitempty),
                  field("description", &M::Description), field("icon", &M::Icon), field("author", &M::Author),
                  field("published", &M::Published), field("instead_vanilla", &M::InsteadVanilla),
                  field("minecraft_version", &M::MinecraftVersion), field("pack_id", &M::PackID),
                  field("pack_version", &M::PackVersion), field("pack_fingerprint", &M::PackFingerprint),
                  field("manifest_version", &M::ManifestVersion), field("recommended_ram", &M::RecommendedRam),
                  field("modloader", &M::Modloader), field("artifacts", &M::Artifacts, omitempty),
                  field("configs", &M::Configs, omitempty), field("files", &M::Files, nullempty),
                  field("worlds", &M::Worlds, omitempty), field("multiplayer", &M::Multiplayer),
                  field("gallery", &M::Gallery, omitempty), field("overrides", &M::Overrides, omitempty),
                  field("owner", &M::Owner, omitempty));
  }
};

// The same question for a record that may be absent: an absent record is
// not foreign.
bool OwnerIsForeign(const Modpack* pack);

// Where overrides archives lie inside a pack folder.
inline constexpr std::string_view kOverridesDir = "_kxcache/overrides/";

// Whether a pack-relative path is one player's own runtime file (server
// list, logs, screenshots, ...). Areas that fingerprint, publish, share or
// sync a pack leave such paths out.
bool IsPersonalRuntimePath(std::string_view path);
// The pack-relative path of an overrides archive: its own path, else one
// named after its id under kOverridesDir, else "".
std::string OverridePath(const Override& o);
// Whether a pack-relative path names a file inside kOverridesDir.
bool IsOverridesArchivePath(std::string_view path);

}  // namespace kx::model
