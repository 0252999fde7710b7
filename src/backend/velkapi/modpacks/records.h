/*
 * Declares plain data records, each with a field table that pairs JSON keys with members, and the
 * codecs for those records that need more than their table to be read. Such a record is split in
 * two: a shape base that holds the members and the table, and an empty or nearly empty derived
 * type that gives the special reader something to attach to. Writing passes the derived value to
 * the base's codec, and reading goes through Decode in the source file. The publish records move
 * from init to finalize, the others serve the catalog, its reviews and its edits. A member added
 * to a record with a wire form of its own must be added there as well, or it will be written but
 * not read.
 */
#pragma once
// The records the published-pack catalog and the upload service exchange
// with us. The servers vary the shapes they send (ids as texts or numbers,
// the author and the loader as a text or an object, categories as objects
// or names), so the records that need it read tolerantly through a codec
// of their own, and every record writes one fixed shape from its field
// table. The tolerant records keep their written table on a base struct so
// the table stays the one encoder.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace kx::velkapi::modpacks {

// An identifier the server sends as a text or as a number; read by the
// text-like rule, written as a JSON text.
struct IDString {
  // The codec stores trimmed text here. Code that assigns it directly may not, which is why
  // String() trims again.
  std::string value;
  std::string String() const;
  // Compares the stored text exactly, so "7" and "07" are different ids, as are "7" and " 7".
  bool operator==(const IDString&) const = default;
};

// The text-like reading of one raw JSON value: texts trimmed, numbers as
// written, null or nothing empty, anything else its raw JSON trimmed.
std::string decodeStringLike(std::string_view raw);

// The flexible boolean: the value and whether it was recognised.
struct FlexBool {
  // Means something only when recognised is true; an unrecognised input leaves it false as well.
  bool value = false;
  bool recognised = false;
};
// Takes the raw JSON of one value, with quotes if it is a text. It does not fail: input it cannot
// interpret comes back with recognised false.
FlexBool unmarshalFlexibleBool(std::string_view raw);

// Serves both the author_info key and an author sent as an object. The two ids are text-like
// because servers send either JSON type; the count is an ordinary number.
struct PublishedAuthor {
  IDString UserID;
  IDString PublicID;
  std::string Login;
  std::string Username;
  std::string Avatar;
  std::int64_t PublishedModpacksCount = 0;

  // Keys with omitempty are left out on writing when the member is empty, so an unknown detail is
  // absent from the output and not an empty text.
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = PublishedAuthor;
    return fields(field("user_id", &R::UserID, omitempty), field("public_id", &R::PublicID, omitempty),
                  field("login", &R::Login, omitempty), field("username", &R::Username, omitempty),
                  field("avatar", &R::Avatar, omitempty),
                  field("published_modpacks_count", &R::PublishedModpacksCount, omitempty));
  }
};

// Read from a loader sent as an object, and used again as ModloaderInfo in the pack, where its
// texts are trimmed.
struct PublishedModloader {
  std::string Type;
  std::string Version;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = PublishedModloader;
    return fields(field("type", &R::Type, omitempty), field("version", &R::Version, omitempty));
  }
};

// An entry of a pack's published file list, not to be confused with PublishBuildFile, which tracks
// uploads. The pack codec trims these texts except the description, and fills IconURL from Icon
// when it is empty.
struct PublishedBuildFile {
  std::string Type;
  std::string IconURL;
  std::string Icon;
  std::string Name;
  std::string Description;
  std::string URL;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = PublishedBuildFile;
    return fields(field("type", &R::Type, omitempty), field("icon_url", &R::IconURL, omitempty),
                  field("icon", &R::Icon, omitempty), field("name", &R::Name, omitempty),
                  field("description", &R::Description, omitempty), field("url", &R::URL, omitempty));
  }
};

// One released build of a pack. It has no tolerant codec, so its members are read by the plain
// table and the build id is a number here, unlike the IDString ids elsewhere.
struct PublishedVersion {
  std::uint64_t BuildID = 0;
  std::string VersionLabel;
  std::string MinecraftVersion;
  std::string ModloaderType;
  std::string ModloaderVersion;
  std::string FingerprintHash;
  std::string MetaURL;
  std::int64_t TotalSize = 0;
  std::uint64_t ModCount = 0;
  std::int64_t RecommendedRAM = 0;
  std::uint64_t DownloadCount = 0;
  bool Current = false;
  // Optional, so a version without a publish time differs from one stamped 0. It is an integer
  // here, whereas the pack's own PublishedAt is text.
  std::optional<std::int64_t> PublishedAt;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = PublishedVersion;
    // Keys without omitempty are written even when they are zero or false, so a reader of our
    // output can count on finding them, for instance current on an older version.
    return fields(field("build_id", &R::BuildID), field("version_label", &R::VersionLabel),
                  field("minecraft_version", &R::MinecraftVersion), field("modloader_type", &R::ModloaderType),
                  field("modloader_version", &R::ModloaderVersion, omitempty),
                  field("fingerprint_hash", &R::FingerprintHash), field("meta_url", &R::MetaURL, omitempty),
                  field("total_size", &R::TotalSize), field("mod_count", &R::ModCount),
                  field("recommended_ram", &R::RecommendedRAM, omitempty),
                  field("download_count", &R::DownloadCount), field("current", &R::Current),
                  field("published_at", &R::PublishedAt, omitempty));
  }
};

// Who a pack belongs to, as the catalog reports it. Kind, name and both counts are written even
// when empty; the key and the addresses only when present.
struct PublishedOwner {
  std::string Kind;
  std::string Key;
  std::string Name;
  std::string PageURL;
  std::string IconURL;
  std::int64_t Modpacks = 0;
  std::int64_t Projects = 0;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = PublishedOwner;
    return fields(field("kind", &R::Kind), field("key", &R::Key, omitempty), field("name", &R::Name),
                  field("page_url", &R::PageURL, omitempty), field("icon_url", &R::IconURL, omitempty),
                  field("modpacks", &R::Modpacks), field("projects", &R::Projects));
  }
};

// Close to PublishedOwner, but identified by a slug that is always written, and with a website
// address besides the page address.
struct PublishedOrganization {
  std::string Slug;
  std::string Name;
  std::string IconURL;
  std::string WebsiteURL;
  std::string PageURL;
  std::int64_t Modpacks = 0;
  std::int64_t Projects = 0;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = PublishedOrganization;
    return fields(field("slug", &R::Slug), field("name", &R::Name), field("icon_url", &R::IconURL, omitempty),
                  field("website_url", &R::WebsiteURL, omitempty), field("page_url", &R::PageURL, omitempty),
                  field("modpacks", &R::Modpacks), field("projects", &R::Projects));
  }
};

// Position is written even when 0, so the first entry of a zero-based order keeps its place. The
// media details and the vertical flag appear only when set.
struct PackScreenshotDTO {
  std::uint64_t ID = 0;
  std::string URL;
  std::int64_t Position = 0;
  std::string MediaType;
  std::string Embed;
  std::string Provider;
  bool Vertical = false;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = PackScreenshotDTO;
    return fields(field("id", &R::ID), field("url", &R::URL), field("position", &R::Position),
                  field("media_type", &R::MediaType, omitempty), field("embed", &R::Embed, omitempty),
                  field("provider", &R::Provider, omitempty), field("vertical", &R::Vertical, omitempty));
  }
};

// Holds the written form of a category: the id as text, the parent and the sort order as numbers,
// whatever types they were read from.
struct ModpackCategoryShape {
  IDString ID;
  std::string Name;
  std::string NameEn;
  std::string Slug;
  std::string Description;
  // Unset for a top-level category. The reader never stores 0 here, so no separate check for 0 is
  // needed on decoded records.
  std::optional<std::uint64_t> ParentID;
  std::string Icon;
  std::int64_t SortOrder = 0;
  std::string SeoPhrase;
  std::string IconURL;
  std::string Color;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = ModpackCategoryShape;
    return fields(field("id", &R::ID, omitempty), field("name", &R::Name, omitempty),
                  field("name_en", &R::NameEn, omitempty), field("slug", &R::Slug, omitempty),
                  field("description", &R::Description, omitempty), field("parent_id", &R::ParentID, omitempty),
                  field("icon", &R::Icon, omitempty), field("sort_order", &R::SortOrder, omitempty),
                  field("seo_phrase", &R::SeoPhrase, omitempty), field("icon_url", &R::IconURL, omitempty),
                  field("color", &R::Color, omitempty));
  }
};
// Reads every member text-like; must be a JSON object.
struct ModpackCategory : ModpackCategoryShape {};

// The pack as we write it. ModpackWire repeats nearly the same keys for reading, so a new key
// usually has to go into both tables.
struct PublishedModpackShape {
  IDString ID;
  std::string UUID;
  std::string ModpackUUID;
  std::string Name;
  std::string Description;
  std::string ShortDescription;
  std::string IconURL;
  std::string Icon;
  std::string CoverURL;
  // A text state of the pack itself, not the boolean success flag that the response records carry
  // under the same name.
  std::string Status;
  IDString AuthorID;
  // An identity and not always a name: from an author object it is the public id if there is one,
  // then the login or username. AuthorName is the member meant for display.
  std::string Author;
  std::string AuthorName;
  // Present when the server sent author_info, or else an author object; a plain text author leaves
  // it unset.
  std::optional<PublishedAuthor> AuthorInfo;
  std::string MinecraftVersion;
  std::string Modloader;
  std::string ModloaderVersion;
  // Written without omitempty, so the key is there even if both parts are empty. The reader does
  // not take this key; it fills the member from a loader sent as an object.
  PublishedModloader ModloaderInfo;
  // Falls back to VersionLabel on reading, just as Fingerprint below falls back to
  // FingerprintHash. The alternative keys keep their own values too.
  std::string PackVersion;
  std::string VersionLabel;
  std::string Fingerprint;
  std::string FingerprintHash;
  std::int64_t ManifestVersion = 0;
  // After reading this is the sent rating, the sent average, or RatingSum divided by RatingCount,
  // in that order. A 0 means that none of them gave a value.
  double Rating = 0;
  std::int64_t RatingSum = 0;
  std::int64_t RatingCount = 0;
  std::int64_t DownloadCount = 0;
  // The three dates are kept as text because they may arrive as texts or numbers. A number keeps
  // its digits, so code that shows a date must cope with both forms.
  std::string CreatedAt;
  std::string UpdatedAt;
  std::string PublishedAt;
  std::string MetaURL;
  std::int64_t CustomFilesCount = 0;
  std::vector<PublishedBuildFile> Files;
  // Read from a list of objects or a list of names. In the second case only Name and Slug are set.
  std::vector<ModpackCategory> Categories;
  std::vector<std::string> Keywords;
  std::vector<PackScreenshotDTO> Screenshots;
  std::optional<PublishedOwner> Owner;
  std::optional<PublishedOrganization> Organization;
  std::vector<PublishedVersion> Versions;
  std::int64_t RecommendedRAM = 0;
  std::int64_t PackSize = 0;
  std::int64_t ConfigFiles = 0;
  bool CanEdit = false;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = PublishedModpackShape;
    return fields(
        field("id", &R::ID, omitempty), field("uuid", &R::UUID, omitempty),
        field("modpack_uuid", &R::ModpackUUID, omitempty), field("name", &R::Name, omitempty),
        field("description", &R::Description, omitempty),
        field("short_description", &R::ShortDescription, omitempty), field("icon_url", &R::IconURL, omitempty),
        field("icon", &R::Icon, omitempty), field("cover_url", &R::CoverURL, omitempty),
        field("status", &R::Status, omitempty), field("author_id", &R::AuthorID, omitempty),
        field("author", &R::Author, omitempty), field("author_name", &R::AuthorName, omitempty),
        field("author_info", &R::AuthorInfo, omitempty), field("minecraft_version", &R::MinecraftVersion, omitempty),
        field("modloader", &R::Modloader, omitempty), field("modloader_version", &R::ModloaderVersion, omitempty),
        field("modloader_info", &R::ModloaderInfo), field("pack_version", &R::PackVersion, omitempty),
        field("version_label", &R::VersionLabel, omitempty), field("pack_fingerprint", &R::Fingerprint, omitempty),
        field("fingerprint_hash", &R::FingerprintHash, omitempty),
        field("manifest_version", &R::ManifestVersion, omitempty), field("rating", &R::Rating, omitempty),
        field("rating_sum", &R::RatingSum, omitempty), field("rating_count", &R::RatingCount, omitempty),
        field("download_count", &R::DownloadCount, omitempty), field("created_at", &R::CreatedAt, omitempty),
        field("updated_at", &R::UpdatedAt, omitempty), field("published_at", &R::PublishedAt, omitempty),
        field("meta_url", &R::MetaURL, omitempty), field("custom_files_count", &R::CustomFilesCount, omitempty),
        field("files", &R::Files, omitempty), field("categories", &R::Categories, omitempty),
        field("keywords", &R::Keywords, omitempty), field("screenshots", &R::Screenshots, omitempty),
        field("owner", &R::Owner, omitempty), field("organization", &R::Organization, omitempty),
        field("versions", &R::Versions, omitempty), field("recommended_ram", &R::RecommendedRAM, omitempty),
        field("pack_size", &R::PackSize, omitempty), field("config_files", &R::ConfigFiles, omitempty),
        field("can_edit", &R::CanEdit, omitempty));
  }
};
// One published pack; reads by the author, loader, categories, rating and
// build-file rules.
struct PublishedModpack : PublishedModpackShape {
  // The uuid to address this pack by: modpack_uuid first, then uuid, trimmed, and empty if neither
  // was sent.
  std::string EffectiveUUID() const;
};

// Filters for the public catalog. Its keys are camel case, unlike the snake case of the catalog
// records. A member left at 0 or empty is omitted when written, so it stands for no preference.
struct PublicListQuery {
  std::int64_t Page = 0;
  std::int64_t PerPage = 0;
  std::string Search;
  std::string AuthorID;
  std::string CategoryID;
  std::string MinecraftVersion;
  std::string SortBy;
  std::string Order;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = PublicListQuery;
    return fields(field("page", &R::Page, omitempty), field("perPage", &R::PerPage, omitempty),
                  field("search", &R::Search, omitempty), field("authorId", &R::AuthorID, omitempty),
                  field("categoryId", &R::CategoryID, omitempty),
                  field("minecraftVersion", &R::MinecraftVersion, omitempty), field("sortBy", &R::SortBy, omitempty),
                  field("order", &R::Order, omitempty));
  }
};

// One page of packs with its place in the whole. Every key is omitted when empty, so an empty page
// has no items key instead of an empty array.
struct PublishedModpackListResponse {
  bool Status = false;
  std::string Message;
  std::string Error;
  std::vector<PublishedModpack> Items;
  std::int64_t Page = 0;
  std::int64_t PerPage = 0;
  std::int64_t Total = 0;
  std::int64_t TotalPages = 0;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = PublishedModpackListResponse;
    return fields(field("status", &R::Status, omitempty), field("message", &R::Message, omitempty),
                  field("error", &R::Error, omitempty), field("items", &R::Items, omitempty),
                  field("page", &R::Page, omitempty), field("per_page", &R::PerPage, omitempty),
                  field("total", &R::Total, omitempty), field("total_pages", &R::TotalPages, omitempty));
  }
};

struct PublishedModpackDetailResponse {
  bool Status = false;
  std::string Message;
  std::string Error;
  // Two places for the same kind of record, one for each key the pack may come under. Nothing in
  // the record merges them, so a reader has to check which one is filled, and both are written
  // even when empty.
  PublishedModpack Item;
  PublishedModpack Modpack;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = PublishedModpackDetailResponse;
    return fields(field("status", &R::Status, omitempty), field("message", &R::Message, omitempty),
                  field("error", &R::Error, omitempty), field("item", &R::Item), field("modpack", &R::Modpack));
  }
};

// As with the detail response, the list may arrive under items or categories, and each key has its
// own member. The entries go through the tolerant category codec.
struct CategoriesResponse {
  bool Status = false;
  std::string Message;
  std::string Error;
  std::vector<ModpackCategory> Items;
  std::vector<ModpackCategory> Categories;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = CategoriesResponse;
    return fields(field("status", &R::Status, omitempty), field("message", &R::Message, omitempty),
                  field("error", &R::Error, omitempty), field("items", &R::Items, omitempty),
                  field("categories", &R::Categories, omitempty));
  }
};

struct UpdatePublishedResponse {
  bool Status = false;
  std::string Message;
  std::string Error;
  // Read by the pack codec, so all its fallbacks apply to the echo of an update as well. A null
  // here leaves a default pack.
  PublishedModpack Modpack;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = UpdatePublishedResponse;
    return fields(field("status", &R::Status, omitempty), field("message", &R::Message, omitempty),
                  field("error", &R::Error, omitempty), field("modpack", &R::Modpack));
  }
};

struct UpdateLogoResponse {
  bool Status = false;
  std::string Message;
  std::string Error;
  // The key is iconUrl in camel case, while the pack inside uses icon_url; the two are separate
  // values, and this record does not copy one to the other.
  std::string IconURL;
  PublishedModpack Modpack;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = UpdateLogoResponse;
    return fields(field("status", &R::Status, omitempty), field("message", &R::Message, omitempty),
                  field("error", &R::Error, omitempty), field("iconUrl", &R::IconURL, omitempty),
                  field("modpack", &R::Modpack));
  }
};

// The author's answer to a review. The dates are text for the same reason as in the pack: the
// reader accepts texts and numbers alike.
struct ReviewReplyShape {
  std::string Comment;
  std::string CreatedAt;
  std::string UpdatedAt;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = ReviewReplyShape;
    return fields(field("comment", &R::Comment, omitempty), field("created_at", &R::CreatedAt, omitempty),
                  field("updated_at", &R::UpdatedAt, omitempty));
  }
};
// Adds nothing to the shape; the distinct type exists so that its codec can read the dates
// text-like while the shape stays the written form.
struct ReviewReply : ReviewReplyShape {};

// The ids are text-like, while rating, likes and the like flag are read as plain JSON numbers and
// a boolean.
struct ReviewShape {
  IDString ID;
  IDString ReviewID;
  std::string ModpackUUID;
  IDString ModpackID;
  IDString UserID;
  IDString PublicID;
  std::string Login;
  std::string Username;
  std::string Avatar;
  std::int64_t Rating = 0;
  std::string Comment;
  std::int64_t LikeCount = 0;
  bool LikedByMe = false;
  // Set only when the server sent a reply that could be read and whose comment is not blank, so a
  // present reply has text to show.
  std::optional<ReviewReply> Reply;
  std::string CreatedAt;
  std::string UpdatedAt;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = ReviewShape;
    return fields(field("id", &R::ID, omitempty), field("review_id", &R::ReviewID, omitempty),
                  field("modpack_uuid", &R::ModpackUUID, omitempty), field("modpack_id", &R::ModpackID, omitempty),
                  field("user_id", &R::UserID, omitempty), field("public_id", &R::PublicID, omitempty),
                  field("login", &R::Login, omitempty), field("username", &R::Username, omitempty),
                  field("avatar", &R::Avatar, omitempty), field("rating", &R::Rating, omitempty),
                  field("comment", &R::Comment, omitempty), field("like_count", &R::LikeCount, omitempty),
                  field("liked_by_me", &R::LikedByMe, omitempty), field("reply", &R::Reply, omitempty),
                  field("created_at", &R::CreatedAt, omitempty), field("updated_at", &R::UpdatedAt, omitempty));
  }
};
// Its codec accepts null and leaves the review unchanged, and it reads the reply separately from
// the other members.
struct Review : ReviewShape {};

// Reviews may arrive under items or reviews, and no step here joins the two lists. The page
// counters are the same as in the pack list.
struct ReviewsResponse {
  bool Status = false;
  std::string Message;
  std::string Error;
  std::vector<Review> Items;
  std::vector<Review> Reviews;
  std::int64_t Page = 0;
  std::int64_t PerPage = 0;
  std::int64_t Total = 0;
  std::int64_t TotalPages = 0;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = ReviewsResponse;
    return fields(field("status", &R::Status, omitempty), field("message", &R::Message, omitempty),
                  field("error", &R::Error, omitempty), field("items", &R::Items, omitempty),
                  field("reviews", &R::Reviews, omitempty), field("page", &R::Page, omitempty),
                  field("per_page", &R::PerPage, omitempty), field("total", &R::Total, omitempty),
                  field("total_pages", &R::TotalPages, omitempty));
  }
};

// One file of a build under upload. Several members are alternative names for one fact, so use the
// three methods below in place of the raw members for the path, the id and the hash.
struct PublishBuildFile {
  IDString ID;
  IDString BuildFileID;
  // Issued by the service for this file and sent back with its chunks and with the complete
  // request.
  std::string UploadToken;
  std::string Path;
  std::string FilePath;
  std::string RelativePath;
  std::string Name;
  std::string FileName;
  std::string Hash;
  std::string SHA256;
  std::int64_t Size = 0;
  bool Required = false;
  // Decides what is uploaded when the server sends no explicit missing list: empty, "waiting" and
  // "partial" count as still missing. The storage and scan statuses play no part in that choice.
  std::string UploadStatus;
  std::string StorageStatus;
  std::string ScanStatus;
  std::string URL;

  // Gives a path with forward slashes and without a leading "./" or "/", from the first of five
  // members that is not blank, or an empty text if all are.
  std::string RelativeFilePath() const;
  // The text to pass to CompleteUpload, which accepts it only if it is a decimal number.
  std::string EffectiveBuildFileID() const;
  // In lower case, so a locally computed digest must be in lower case too before the two are
  // compared.
  std::string EffectiveHash() const;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = PublishBuildFile;
    return fields(field("id", &R::ID, omitempty), field("build_file_id", &R::BuildFileID, omitempty),
                  field("upload_token", &R::UploadToken, omitempty), field("path", &R::Path, omitempty),
                  field("file_path", &R::FilePath, omitempty), field("relative_path", &R::RelativePath, omitempty),
                  field("name", &R::Name, omitempty), field("file_name", &R::FileName, omitempty),
                  field("hash", &R::Hash, omitempty), field("sha256", &R::SHA256, omitempty),
                  field("size", &R::Size, omitempty), field("required", &R::Required, omitempty),
                  field("upload_status", &R::UploadStatus, omitempty),
                  field("storage_status", &R::StorageStatus, omitempty),
                  field("scan_status", &R::ScanStatus, omitempty), field("url", &R::URL, omitempty));
  }
};

// The cleaned-up state handed to the caller. Its camel-case keys are our own output form; the
// snake-case replies of the service are decoded through a separate envelope.
struct PublishSessionState {
  std::string SessionID;
  std::string BuildID;
  std::string ModpackUUID;
  std::string BuildStatus;
  std::string ModpackStatus;
  // The build's files when the service lists them, otherwise just the missing ones, so it cannot
  // be relied on as the full set.
  std::vector<PublishBuildFile> Files;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = PublishSessionState;
    return fields(field("sessionId", &R::SessionID, omitempty), field("buildId", &R::BuildID, omitempty),
                  field("modpackUUID", &R::ModpackUUID, omitempty), field("buildStatus", &R::BuildStatus, omitempty),
                  field("modpackStatus", &R::ModpackStatus, omitempty), field("files", &R::Files, omitempty));
  }
};

struct PublishInitResponse {
  bool Status = false;
  std::string Message;
  std::string Error;
  // Filled only from a conflict answer, where Status is false and Session is empty. Check it
  // before treating the response as an open session.
  std::string SuggestedUUID;
  PublishSessionState Session;
  // The files to upload before finalize. Empty means that nothing is left to send.
  std::vector<PublishBuildFile> MissingFiles;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = PublishInitResponse;
    return fields(field("status", &R::Status, omitempty), field("message", &R::Message, omitempty),
                  field("error", &R::Error, omitempty), field("suggestedUUID", &R::SuggestedUUID, omitempty),
                  field("session", &R::Session), field("missingFiles", &R::MissingFiles, omitempty));
  }
};

// The outcome of finalize with the session's last known state. It carries no missing list; the
// file statuses are found in Session.Files.
struct PublishFinalizeResponse {
  bool Status = false;
  std::string Message;
  std::string Error;
  PublishSessionState Session;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = PublishFinalizeResponse;
    return fields(field("status", &R::Status, omitempty), field("message", &R::Message, omitempty),
                  field("error", &R::Error, omitempty), field("session", &R::Session));
  }
};

// Both keys are written even when empty. The build id is text here and turned into a number only
// when PublishFinalize builds its request.
struct PublishFinalizeRequestShape {
  std::string SessionID;
  std::string BuildID;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = PublishFinalizeRequestShape;
    return fields(field("sessionId", &R::SessionID), field("buildId", &R::BuildID));
  }
};
// Reads "sessionId" else "session_id", "buildId" else "build_id".
struct PublishFinalizeRequest : PublishFinalizeRequestShape {};

// Generic answer of the upload steps. Status and OK are two spellings of success: validation
// accepts either, and raises both only for a reply with no flag set and no text.
struct StatusResponseShape {
  bool Status = false;
  bool OK = false;
  std::string Message;
  std::string Error;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = StatusResponseShape;
    return fields(field("status", &R::Status, omitempty), field("ok", &R::OK, omitempty),
                  field("message", &R::Message, omitempty), field("error", &R::Error, omitempty));
  }
};
// Reads its two flags as flexible booleans.
struct StatusResponse : StatusResponseShape {};

// Edits to a published pack. Empty members are left out when written, so the request names only
// what is to change and cannot ask for a text or a list to be emptied.
struct UpdatePublishedRequest {
  std::string Name;
  std::string ShortDescription;
  std::string Description;
  std::string VersionLabel;
  std::string MinecraftVersion;
  std::string Status;
  std::vector<std::int64_t> CategoryIDs;
  std::vector<std::string> Keywords;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = UpdatePublishedRequest;
    return fields(field("name", &R::Name, omitempty), field("short_description", &R::ShortDescription, omitempty),
                  field("description", &R::Description, omitempty),
                  field("version_label", &R::VersionLabel, omitempty),
                  field("minecraft_version", &R::MinecraftVersion, omitempty), field("status", &R::Status, omitempty),
                  field("category_ids", &R::CategoryIDs, omitempty), field("keywords", &R::Keywords, omitempty));
  }
};

struct UpdateLogoRequest {
  // The image can be given as base64 text or, in FileBytes, as raw bytes; the record itself does
  // not say which is used if both are set.
  std::string IconBase64;
  std::string FileName;
  json::Bytes FileBytes;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = UpdateLogoRequest;
    return fields(field("iconBase64", &R::IconBase64, omitempty), field("fileName", &R::FileName, omitempty),
                  field("fileBytes", &R::FileBytes, omitempty));
  }
};

// The rating is written even when 0, while an empty comment is left out, so a rating without words
// is a valid request.
struct ReviewUpsertRequest {
  std::int64_t Rating = 0;
  std::string Comment;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = ReviewUpsertRequest;
    return fields(field("rating", &R::Rating), field("comment", &R::Comment, omitempty));
  }
};

struct ReviewReplyRequest {
  std::string Comment;

  static constexpr auto json_fields() {
    using namespace kx::json;
    // Written even when empty, so the request body always has its one key.
    return fields(field("comment", &ReviewReplyRequest::Comment));
  }
};

// Only the reason is written in every case; the free-text parts are added when they hold
// something.
struct ReportRequest {
  std::string Reason;
  std::string OtherReason;
  std::string Details;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = ReportRequest;
    return fields(field("reason", &R::Reason), field("other_reason", &R::OtherReason, omitempty),
                  field("details", &R::Details, omitempty));
  }
};

// The flag is written even when false, so a failed record is visible in the output and not just
// absent.
struct DownloadRecordResponse {
  bool Status = false;

  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("status", &DownloadRecordResponse::Status));
  }
};

}  // namespace kx::velkapi::modpacks

// The tolerant readers. Writing goes through the shape's table.
namespace kx::json {

// Specialised so that an id can be read from either JSON type and is written as one. The number 42
// is read as "42" and goes out as the text "42".
template <>
struct Codec<velkapi::modpacks::IDString> {
  static void Encode(Writer& w, const velkapi::modpacks::IDString& v) { w.String(v.value); }
  static Status Decode(Reader& r, velkapi::modpacks::IDString& v);
  // Lets omitempty treat an id without text as absent. The check is on the stored value, so it
  // does not trim.
  static bool IsEmpty(const velkapi::modpacks::IDString& v) { return v.value.empty(); }
};

// Declares the codec of one tolerant record: Encode hands the value to the shape's codec, which
// slices nothing because it binds to the base by reference, and Decode is defined in the source
// file. The derived type inherits the shape's table, so the specialisation has to be declared
// before any code uses the codec for that type.
#define KX_MODPACKS_TOLERANT(T, Shape)                                                       \
  template <>                                                                                \
  struct Codec<velkapi::modpacks::T> {                                                       \
    static void Encode(Writer& w, const velkapi::modpacks::T& v) {                           \
      Codec<velkapi::modpacks::Shape>::Encode(w, v);                                         \
    }                                                                                        \
    static Status Decode(Reader& r, velkapi::modpacks::T& v);                                \
  };
// A record listed here needs a matching Decode definition, or linking fails as soon as it is read.
KX_MODPACKS_TOLERANT(PublishedModpack, PublishedModpackShape)
KX_MODPACKS_TOLERANT(ModpackCategory, ModpackCategoryShape)
KX_MODPACKS_TOLERANT(Review, ReviewShape)
KX_MODPACKS_TOLERANT(ReviewReply, ReviewReplyShape)
KX_MODPACKS_TOLERANT(StatusResponse, StatusResponseShape)
KX_MODPACKS_TOLERANT(PublishFinalizeRequest, PublishFinalizeRequestShape)
#undef KX_MODPACKS_TOLERANT

}  // namespace kx::json
