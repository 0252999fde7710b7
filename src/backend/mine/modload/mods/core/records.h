/*
 * Carries catalog data between the backend and the page as plain structs, each with a json_fields
 * table that pairs a key with a member. Queries and install requests come in, while cards,
 * details, versions and plans go out. A key marked omitempty vanishes when its value is empty,
 * zero or false, so a reader has to take a missing key as that default. IDs are strings
 * throughout, whatever type a provider uses. The structs hold no logic: mapping and validation
 * belong to the code that fills them.
 */
#pragma once
// The provider-neutral catalog records the page, the catalogs and the
// installers exchange. The page reads them as JSON with camelCase keys;
// which keys are left out when empty is part of that contract.
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "core/json.h"

namespace kx::mine::modload::mods {

// One project in a list. It mixes what the catalog says about the project with what the pack holds
// of it, the latter in the three install members, so a card is valid for one pack at one moment.
struct ContentCard {
  std::string Provider;
  std::string ProjectID;
  std::string VersionID;
  std::string Type;
  std::string Title;
  std::string Summary;
  std::string IconURL;
  std::string ProjectURL;
  std::int64_t Downloads = 0;
  std::string Author;
  // Left out of the JSON when false, so a missing key and a refusal look the same to the page.
  bool AllowModDistribution = false;
  std::vector<std::string> MinecraftVersions;
  std::vector<std::string> Loaders;
  // Written even when false, together with installState, so the page can read both without a
  // default.
  bool Installed = false;
  std::string InstallState;
  std::string InstalledPath;
  // When the project last changed, as the catalog's search hit says (RFC 3339).
  std::string UpdatedAt;

  // Compares each member, install state included: the same project before and after an install
  // gives unequal cards.
  bool operator==(const ContentCard&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using C = ContentCard;
    // A default card still writes six keys: provider, projectId, type, title, installed and
    // installState. A card with Downloads 0 has no "downloads" key, so zero and unknown cannot be
    // told apart. Renaming a member leaves the JSON alone; changing a key string or its omitempty
    // changes the contract with the page.
    return fields(field("provider", &C::Provider), field("projectId", &C::ProjectID),
                  field("versionId", &C::VersionID, omitempty), field("type", &C::Type), field("title", &C::Title),
                  field("summary", &C::Summary, omitempty), field("iconUrl", &C::IconURL, omitempty),
                  field("projectUrl", &C::ProjectURL, omitempty), field("downloads", &C::Downloads, omitempty),
                  field("author", &C::Author, omitempty),
                  field("allowModDistribution", &C::AllowModDistribution, omitempty),
                  field("minecraftVersions", &C::MinecraftVersions, omitempty),
                  field("loaders", &C::Loaders, omitempty), field("installed", &C::Installed),
                  field("installState", &C::InstallState), field("installedPath", &C::InstalledPath, omitempty),
                  field("updatedAt", &C::UpdatedAt, omitempty));
  }
};

// One downloadable file of a project. ID, project and type are the keys written in every case; the
// rest appear when filled.
struct ContentVersion {
  std::string ID;
  std::string ProjectID;
  std::string Type;
  std::string Name;
  std::string Version;
  std::string PublishedAt;
  std::vector<std::string> MinecraftVersions;
  std::vector<std::string> Loaders;
  std::string FileName;
  std::string DownloadURL;
  // Empty when there is no such hash to give; the key is then left out, so a reader must not
  // expect one for each version.
  std::string SHA256;
  std::int64_t Size = 0;
  std::string ReleaseType;
  // Omitted when false, unlike the flag of the same name in DependencyItem, which is written
  // either way.
  bool Compatible = false;

  bool operator==(const ContentVersion&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using V = ContentVersion;
    return fields(field("id", &V::ID), field("projectId", &V::ProjectID), field("type", &V::Type),
                  field("name", &V::Name, omitempty), field("version", &V::Version, omitempty),
                  field("publishedAt", &V::PublishedAt, omitempty),
                  field("minecraftVersions", &V::MinecraftVersions, omitempty),
                  field("loaders", &V::Loaders, omitempty), field("fileName", &V::FileName, omitempty),
                  field("downloadUrl", &V::DownloadURL, omitempty), field("sha256", &V::SHA256, omitempty),
                  field("size", &V::Size, omitempty), field("releaseType", &V::ReleaseType, omitempty),
                  field("compatible", &V::Compatible, omitempty));
  }
};

// A short pointer to a file for one game version and loader, without address or hash. FileID is
// text here, and the release and loader types stay numbers instead of words; a zero in either is
// left out.
struct LatestFileIndex {
  std::string FileID;
  std::string FileName;
  std::string GameVersion;
  std::int64_t ReleaseType = 0;
  std::int64_t ModLoaderType = 0;

  bool operator==(const LatestFileIndex&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using L = LatestFileIndex;
    return fields(field("fileId", &L::FileID), field("fileName", &L::FileName, omitempty),
                  field("gameVersion", &L::GameVersion, omitempty), field("releaseType", &L::ReleaseType, omitempty),
                  field("modLoaderType", &L::ModLoaderType, omitempty));
  }
};

// Another project that a version refers to, with the nature of the tie in Relation. The curseforge
// namespace has its own struct of this name for the wire form, so code there has to write
// mods::DependencyItem to mean this one.
struct DependencyItem {
  std::string Provider;
  std::string ProjectID;
  std::string VersionID;
  std::string Type;
  std::string Title;
  std::string Summary;
  std::string IconURL;
  std::string Relation;
  bool Installed = false;
  bool Compatible = false;

  bool operator==(const DependencyItem&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using D = DependencyItem;
    // Both flags are written even when false, so "not installed" and "not compatible" reach the
    // page as explicit answers.
    return fields(field("provider", &D::Provider), field("projectId", &D::ProjectID),
                  field("versionId", &D::VersionID, omitempty), field("type", &D::Type),
                  field("title", &D::Title, omitempty), field("summary", &D::Summary, omitempty),
                  field("iconUrl", &D::IconURL, omitempty), field("relation", &D::Relation),
                  field("installed", &D::Installed), field("compatible", &D::Compatible));
  }
};

// The card's keys sit at the top level of the same object, not nested.
struct ContentDetails : ContentCard {
  // The description members travel apart from the card's Summary, and each is left out when empty,
  // so a reader picks whichever form is present.
  std::string DescriptionHTML;
  std::string DescriptionMD;
  std::string DescriptionLocale;
  std::string DescriptionFormat;
  std::vector<std::string> Gallery;
  std::vector<std::string> Categories;
  std::int64_t ClassID = 0;
  std::vector<ContentVersion> LatestFiles;
  std::vector<LatestFileIndex> LatestFileIndexes;
  std::vector<DependencyItem> Dependencies;
  std::vector<ContentVersion> Versions;

  // The defaulted comparison covers the ContentCard base as well as the members declared here.
  bool operator==(const ContentDetails&) const = default;
  // Hides the base's table, so the card's fields have to be joined in by hand: without the
  // tuple_cat a details object would lose its provider, title and the rest. A key added here must
  // not repeat one of the card's.
  static constexpr auto json_fields() {
    using namespace kx::json;
    using D = ContentDetails;
    return std::tuple_cat(
        ContentCard::json_fields(),
        fields(field("descriptionHtml", &D::DescriptionHTML, omitempty),
               field("descriptionMd", &D::DescriptionMD, omitempty),
               field("descriptionLocale", &D::DescriptionLocale, omitempty),
               field("descriptionFormat", &D::DescriptionFormat, omitempty), field("gallery", &D::Gallery, omitempty),
               field("categories", &D::Categories, omitempty), field("classId", &D::ClassID, omitempty),
               field("latestFiles", &D::LatestFiles, omitempty),
               field("latestFileIndexes", &D::LatestFileIndexes, omitempty),
               field("dependencies", &D::Dependencies, omitempty), field("versions", &D::Versions, omitempty)));
  }
};

// What the page asks of a catalog list. Each key is omitted when empty, so a default query encodes
// without any of them, and a Limit of 0 cannot be told from no limit given.
struct ListQuery {
  std::string PackID;
  std::string Query;
  std::string MinecraftVersion;
  std::string Modloader;
  std::vector<std::string> Types;
  // Categories come as slugs or as numbers, since providers name them differently; a query may
  // carry either list.
  std::vector<std::string> CategorySlugs;
  std::vector<std::int64_t> CategoryIDs;
  std::vector<std::string> Environments;
  bool OpenSourceOnly = false;
  std::int64_t Offset = 0;
  std::int64_t Limit = 0;
  std::string Sort;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using Q = ListQuery;
    return fields(field("packId", &Q::PackID, omitempty), field("query", &Q::Query, omitempty),
                  field("minecraftVersion", &Q::MinecraftVersion, omitempty),
                  field("modloader", &Q::Modloader, omitempty), field("types", &Q::Types, omitempty),
                  field("categorySlugs", &Q::CategorySlugs, omitempty),
                  field("categoryIds", &Q::CategoryIDs, omitempty), field("environments", &Q::Environments, omitempty),
                  field("openSourceOnly", &Q::OpenSourceOnly, omitempty), field("offset", &Q::Offset, omitempty),
                  field("limit", &Q::Limit, omitempty), field("sort", &Q::Sort, omitempty));
  }
};

// A page of cards plus a count. Total is kept separately, as it need not equal the number of items
// in this reply.
struct ListResponse {
  std::vector<ContentCard> Items;
  std::int64_t Total = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    // The list is marked nullempty where the card's lists use omitempty, so the two kinds of empty
    // list are encoded by different rules; keep the marker when editing.
    return fields(field("items", &ListResponse::Items, nullempty), field("total", &ListResponse::Total));
  }
};

// Asks for the versions of one project. The project ID is the one key without omitempty; the
// others narrow or page the result.
struct VersionsQuery {
  std::string PackID;
  std::string ProjectID;
  std::string Loader;
  std::string GameVersion;
  std::vector<std::string> ReleaseTypes;
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using Q = VersionsQuery;
    return fields(field("packId", &Q::PackID, omitempty), field("projectId", &Q::ProjectID),
                  field("loader", &Q::Loader, omitempty), field("gameVersion", &Q::GameVersion, omitempty),
                  field("releaseTypes", &Q::ReleaseTypes, omitempty), field("limit", &Q::Limit, omitempty),
                  field("offset", &Q::Offset, omitempty));
  }
};

struct VersionsResponse {
  std::vector<ContentVersion> Items;
  std::int64_t Total = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("items", &VersionsResponse::Items, nullempty), field("total", &VersionsResponse::Total));
  }
};

// Names what to install and where. Pack and project are written in every case, while a missing
// version, dependency mode or world name arrives as an empty string that the installer has to
// handle.
struct InstallRequest {
  std::string PackID;
  std::string ProjectID;
  std::string VersionID;
  std::string DepsMode;
  std::string WorldName;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = InstallRequest;
    return fields(field("packId", &R::PackID), field("projectId", &R::ProjectID),
                  field("versionId", &R::VersionID, omitempty), field("depsMode", &R::DepsMode, omitempty),
                  field("worldName", &R::WorldName, omitempty));
  }
};

// One step of a plan. Project, type and action are written even when empty, so each step states
// what it does; target, address, hash and size appear when known.
struct InstallPlanItem {
  std::string ProjectID;
  std::string VersionID;
  std::string Type;
  std::string Title;
  std::string TargetPath;
  std::string DownloadURL;
  std::string SHA256;
  std::int64_t Size = 0;
  std::string Action;
  std::string Relation;
  std::string Reason;

  bool operator==(const InstallPlanItem&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using I = InstallPlanItem;
    return fields(field("projectId", &I::ProjectID), field("versionId", &I::VersionID, omitempty),
                  field("type", &I::Type), field("title", &I::Title, omitempty),
                  field("targetPath", &I::TargetPath, omitempty), field("downloadUrl", &I::DownloadURL, omitempty),
                  field("sha256", &I::SHA256, omitempty), field("size", &I::Size, omitempty),
                  field("action", &I::Action), field("relation", &I::Relation, omitempty),
                  field("reason", &I::Reason, omitempty));
  }
};

// A project left out of an install, with the reason written even if empty. Plans and outcomes
// share this record, so a change to its keys shows in both.
struct SkippedMod {
  std::string ProjectID;
  std::string Title;
  std::string Reason;

  bool operator==(const SkippedMod&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("projectId", &SkippedMod::ProjectID), field("title", &SkippedMod::Title, omitempty),
                  field("reason", &SkippedMod::Reason));
  }
};

// What an install would do, worked out before anything is changed. CanInstall starts false and is
// written in every case, so a plan says no until code sets it.
struct InstallPlan {
  std::vector<InstallPlanItem> Items;
  std::vector<std::string> Warnings;
  std::vector<std::string> Conflicts;
  std::vector<SkippedMod> Skipped;
  bool CanInstall = false;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using P = InstallPlan;
    return fields(field("items", &P::Items, nullempty), field("warnings", &P::Warnings, omitempty),
                  field("conflicts", &P::Conflicts, omitempty), field("skipped", &P::Skipped, omitempty),
                  field("canInstall", &P::CanInstall));
  }
};

// The result after an install was tried. OK starts false, and a success can still carry warnings
// and skipped projects, so OK alone does not mean that everything asked for was installed.
struct ModrinthInstallOutcome {
  bool OK = false;
  std::vector<std::string> Warnings;
  std::vector<SkippedMod> Skipped;
  std::string Notice;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using O = ModrinthInstallOutcome;
    return fields(field("ok", &O::OK), field("warnings", &O::Warnings, omitempty),
                  field("skipped", &O::Skipped, omitempty), field("notice", &O::Notice, omitempty));
  }
};

}  // namespace kx::mine::modload::mods
