/*
 * Turns loosely shaped server JSON into the fixed records. A codec first reads into a wire struct
 * whose varying members are held raw or as text, moves the plain members across, and then applies
 * the rules that build the rest. The steps run in a set order, because several rules fill a member
 * only if an earlier step left it empty. The small text, number and boolean helpers decide what
 * counts as absent, and most of them fall back to an empty value where the pack, author, loader
 * and category rules can fail the decode. The remaining methods choose among alternative keys that
 * carry the same fact.
 */
#include "backend/velkapi/modpacks/records.h"

#include <charconv>
#include <cmath>

#include "core/goformat.h"
#include "core/strings.h"

namespace kx::velkapi::modpacks {

using strings::TrimSpace;

namespace {

// True for no bytes, blank bytes or a JSON null. The author and loader rules rely on it before
// they look at the first character of the trimmed text.
bool isNullOrEmpty(std::string_view raw) {
  raw = strings::TrimSpaceView(raw);
  return raw.empty() || raw == "null";
}

// The text-like rule straight off the reader, so ids and dates of a long
// list cost no second parse.
Status readStringLike(json::Reader& r, std::string& out) {
  // Consumes exactly one value on the successful paths, so the reader is left at whatever follows
  // it.
  switch (r.Peek()) {
    case json::Reader::Kind::Null:
      out.clear();
      return r.ReadNull();
    case json::Reader::Kind::String: {
      KX_CHECK(r.ReadString(out));
      // Trimming builds a new string, so it is done only when an end could be a space: ASCII
      // whitespace, or a byte of 0x80 and up, which may belong to a Unicode space.
      if (!out.empty() && (std::isspace(static_cast<unsigned char>(out.front())) ||
                           std::isspace(static_cast<unsigned char>(out.back())) ||
                           static_cast<unsigned char>(out.front()) >= 0x80 ||
                           static_cast<unsigned char>(out.back()) >= 0x80))
        out = TrimSpace(out);
      return Ok();
    }
    case json::Reader::Kind::Number: {
      auto n = r.ReadNumberText();
      if (!n) return Fail(n.error());
      // The number's own text is kept instead of a parsed value, so a long id loses no digits and
      // 1.50 stays "1.50".
      out.assign(*n);
      return Ok();
    }
    default: {
      // Booleans, arrays and objects are kept as their JSON text: true becomes "true", and an
      // object keeps its braces.
      auto s = r.SkipValue();
      if (!s) return Fail(s.error());
      out = TrimSpace(*s);
      return Ok();
    }
  }
}

void trimInPlace(std::string& s) {
  if (s.empty()) return;
  const unsigned char a = s.front(), b = s.back();
  // Quick exit for the common case: if both ends are ASCII above the space character, there is
  // nothing to trim. Bytes from 0x80 up go to TrimSpace, since they may be part of a Unicode
  // space.
  if (a > 0x20 && a < 0x80 && b > 0x20 && b < 0x80) return;
  s = TrimSpace(s);
}

// ---------------------------------------------------------------- wire forms

// The keys a pack is read from: the written shape's plain members, and raw
// or text-like stand-ins for the members the rules build.
struct ModpackWire : PublishedModpackShape {
  // Held raw because their JSON type varies; the matching apply and decode steps look at the bytes
  // later.
  json::Raw author, modloader, categories;
  // Optional so that a rating of 0 that was sent can be told from one that was not: rating_average
  // is used only when rating is absent.
  std::optional<double> rating, ratingAverage;
  IDString createdAt, updatedAt, publishedAt;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using S = PublishedModpackShape;
    using W = ModpackWire;
    return fields(
        field("id", &S::ID), field("uuid", &S::UUID), field("modpack_uuid", &S::ModpackUUID),
        field("name", &S::Name), field("description", &S::Description),
        field("short_description", &S::ShortDescription), field("icon_url", &S::IconURL), field("icon", &S::Icon),
        field("cover_url", &S::CoverURL), field("status", &S::Status), field("author_id", &S::AuthorID),
        field("author", &W::author), field("author_name", &S::AuthorName), field("author_info", &S::AuthorInfo),
        field("minecraft_version", &S::MinecraftVersion), field("modloader", &W::modloader),
        field("modloader_version", &S::ModloaderVersion), field("pack_version", &S::PackVersion),
        field("version_label", &S::VersionLabel), field("pack_fingerprint", &S::Fingerprint),
        field("fingerprint_hash", &S::FingerprintHash), field("manifest_version", &S::ManifestVersion),
        field("rating", &W::rating), field("rating_average", &W::ratingAverage), field("rating_sum", &S::RatingSum),
        field("rating_count", &S::RatingCount), field("download_count", &S::DownloadCount),
        field("created_at", &W::createdAt), field("updated_at", &W::updatedAt),
        field("published_at", &W::publishedAt), field("meta_url", &S::MetaURL),
        field("custom_files_count", &S::CustomFilesCount), field("files", &S::Files),
        field("categories", &W::categories), field("keywords", &S::Keywords), field("screenshots", &S::Screenshots),
        field("owner", &S::Owner), field("organization", &S::Organization), field("versions", &S::Versions),
        field("recommended_ram", &S::RecommendedRAM), field("pack_size", &S::PackSize),
        field("config_files", &S::ConfigFiles), field("can_edit", &S::CanEdit));
  }
};

// Every member is text-like, so 7 and "7" read the same for parent_id or sort_order. The codec
// turns those two into numbers afterwards.
struct CategoryWire {
  IDString id, name, nameEn, slug, description, parentID, icon, sortOrder, seoPhrase, iconURL, color;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using W = CategoryWire;
    return fields(field("id", &W::id), field("name", &W::name), field("name_en", &W::nameEn),
                  field("slug", &W::slug), field("description", &W::description), field("parent_id", &W::parentID),
                  field("icon", &W::icon), field("sort_order", &W::sortOrder), field("seo_phrase", &W::seoPhrase),
                  field("icon_url", &W::iconURL), field("color", &W::color));
  }
};

struct ReviewWire : ReviewShape {
  // Kept raw so that the reply is parsed apart from the review, and its failure can be dropped
  // there.
  json::Raw reply;
  IDString createdAt, updatedAt;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using S = ReviewShape;
    using W = ReviewWire;
    return fields(field("id", &S::ID), field("review_id", &S::ReviewID), field("modpack_uuid", &S::ModpackUUID),
                  field("modpack_id", &S::ModpackID), field("user_id", &S::UserID), field("public_id", &S::PublicID),
                  field("login", &S::Login), field("username", &S::Username), field("avatar", &S::Avatar),
                  field("rating", &S::Rating), field("comment", &S::Comment), field("like_count", &S::LikeCount),
                  field("liked_by_me", &S::LikedByMe), field("reply", &W::reply), field("created_at", &W::createdAt),
                  field("updated_at", &W::updatedAt));
  }
};

struct ReplyWire {
  // A plain string, unlike the dates: a comment of another JSON type makes the reply unreadable,
  // and the review then goes without it.
  std::string comment;
  IDString createdAt, updatedAt;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using W = ReplyWire;
    return fields(field("comment", &W::comment), field("created_at", &W::createdAt),
                  field("updated_at", &W::updatedAt));
  }
};

struct StatusWire {
  // Raw because a flag may arrive as a boolean, a number or a word; unmarshalFlexibleBool reads
  // them.
  json::Raw status, ok;
  std::string message, error;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using W = StatusWire;
    return fields(field("status", &W::status), field("ok", &W::ok), field("message", &W::message),
                  field("error", &W::error));
  }
};

struct FinalizeRequestWire {
  // Both spellings of each key get a member of their own, so the codec can prefer one without
  // depending on the key order in the JSON.
  std::string sessionId, session_id;
  IDString buildId, build_id;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using W = FinalizeRequestWire;
    return fields(field("sessionId", &W::sessionId), field("session_id", &W::session_id),
                  field("buildId", &W::buildId), field("build_id", &W::build_id));
  }
};

// ---------------------------------------------------------------- rules

std::string authorIdentity(const PublishedAuthor& a) {
  // The public id comes first, then the login, then the username, and the result is empty when all
  // three are blank. authorDisplayName leaves the id out, since it yields a name to show.
  if (auto s = a.PublicID.String(); !s.empty()) return s;
  if (auto s = TrimSpace(a.Login); !s.empty()) return s;
  return TrimSpace(a.Username);
}

std::string authorDisplayName(const PublishedAuthor& a) {
  if (auto s = TrimSpace(a.Login); !s.empty()) return s;
  return TrimSpace(a.Username);
}

Status applyPublishedAuthor(PublishedModpack& p, std::string_view raw) {
  if (isNullOrEmpty(raw)) return Ok();
  raw = strings::TrimSpaceView(raw);
  // A text author sets Author alone; AuthorInfo and AuthorName keep what their own keys gave.
  if (raw.front() == '"') {
    p.Author = decodeStringLike(raw);
    return Ok();
  }
  auto a = json::Parse<PublishedAuthor>(raw);
  if (!a) return Fail(Wrap(a.error(), "decode published modpack author"));
  // An object fills only what is still missing, so author_info and author_name win over it. An
  // author with public_id 7 and login "ann" gives Author "7" and, with no author_name sent,
  // AuthorName "ann".
  if (!p.AuthorInfo) p.AuthorInfo = *a;
  if (p.Author.empty()) p.Author = authorIdentity(*a);
  if (p.AuthorName.empty()) p.AuthorName = authorDisplayName(*a);
  return Ok();
}

Status applyPublishedModloader(PublishedModpack& p, std::string_view raw) {
  if (isNullOrEmpty(raw)) return Ok();
  raw = strings::TrimSpaceView(raw);
  // A text loader names just the type, so ModloaderInfo stays empty in this case.
  if (raw.front() == '"') {
    p.Modloader = decodeStringLike(raw);
    return Ok();
  }
  auto m = json::Parse<PublishedModloader>(raw);
  if (!m) return Fail(Wrap(m.error(), "decode published modpack modloader"));
  p.ModloaderInfo.Type = TrimSpace(m->Type);
  p.ModloaderInfo.Version = TrimSpace(m->Version);
  p.Modloader = p.ModloaderInfo.Type;
  // A modloader_version sent beside the object takes precedence. ModloaderInfo.Version keeps the
  // object's own value, so the two may differ.
  if (p.ModloaderVersion.empty()) p.ModloaderVersion = p.ModloaderInfo.Version;
  return Ok();
}

Status decodePublishedCategories(PublishedModpack& p, std::string_view raw) {
  p.Categories.clear();
  if (isNullOrEmpty(raw)) return Ok();
  // Objects are tried first. The category codec refuses anything but an object, and that refusal
  // leads a list of names on to the second reading.
  if (json::Unmarshal(raw, p.Categories)) return Ok();
  // The failed attempt may have left some entries behind, so the list is emptied before the names
  // are added.
  p.Categories.clear();
  auto names = json::Parse<std::vector<std::string>>(raw);
  if (!names) return Fail(Wrap(names.error(), "decode published modpack categories"));
  for (const auto& n : *names) {
    std::string name = TrimSpace(n);
    if (name.empty()) continue;
    ModpackCategory c;
    c.Slug = strings::ToLower(name);
    // Builds a slug from the name: " Tech Magic " gives the name "Tech Magic" and the slug
    // "tech-magic". Only the space character is replaced, one dash for each, and blank names were
    // skipped above.
    for (char& ch : c.Slug)
      if (ch == ' ') ch = '-';
    c.Name = std::move(name);
    p.Categories.push_back(std::move(c));
  }
  return Ok();
}

void normalizePublishedBuildFiles(std::vector<PublishedBuildFile>& files) {
  for (auto& f : files) {
    trimInPlace(f.Type);
    trimInPlace(f.IconURL);
    trimInPlace(f.Icon);
    trimInPlace(f.Name);
    trimInPlace(f.URL);
    // Runs after both members are trimmed, so an icon_url made of spaces counts as missing and
    // takes the value of icon.
    if (f.IconURL.empty()) f.IconURL = f.Icon;
  }
}

std::optional<std::uint64_t> parseUint(std::string_view s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be digits. A sign, a trailing character, overflow or empty text gives no
  // value, which the category codec treats as having no parent.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::int64_t parseSortOrder(const std::string& s) {
  std::int64_t v = 0;
  // The integer reading comes first because a double could round a large value. Only text it
  // cannot take whole goes on to the floating-point one.
  if (auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      ec == std::errc() && p == s.data() + s.size() && !s.empty())
    return v;
  double d = 0;
  // Fractions are cut toward zero and exponents are understood: "3.7" gives 3, "-1.5" gives -1 and
  // "1e2" gives 100. Text that is no number sorts as 0.
  if (auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
      ec == std::errc() && p == s.data() + s.size() && !s.empty() && std::isfinite(d))
    return static_cast<std::int64_t>(std::trunc(d));
  return 0;
}

}  // namespace

std::string IDString::String() const { return TrimSpace(value); }

std::string decodeStringLike(std::string_view raw) {
  raw = strings::TrimSpaceView(raw);
  if (raw.empty() || raw == "null") return {};
  json::Reader r(raw);
  std::string out;
  // Text that does not read as JSON is returned as it came, trimmed, so the caller gets a string
  // in every case.
  if (!readStringLike(r, out)) return std::string(raw);
  return out;
}

// An empty result means not recognised, which differs from a recognised false: null, blank text,
// arrays and malformed values give the former, and a caller can then keep its default.
FlexBool unmarshalFlexibleBool(std::string_view raw) {
  raw = strings::TrimSpaceView(raw);
  if (raw.empty() || raw == "null") return {};
  if (raw == "true") return {true, true};
  if (raw == "false") return {false, true};
  if (raw.front() == '"') {
    auto s = json::Parse<std::string>(raw);
    if (!s) return {};
    std::string t = strings::ToLower(TrimSpace(*s));
    if (t.empty()) return {};
    // The listed words are true in any letter case. Any other non-blank text, such as "no" or
    // "pending", is a recognised false.
    return {t == "1" || t == "y" || t == "ok" || t == "yes" || t == "true" || t == "success", true};
  }
  if (raw.front() == '-' || (raw.front() >= '0' && raw.front() <= '9')) {
    std::int64_t i = 0;
    // Integers are tried before doubles, and any non-zero number is true: 0 is false, 2 is true,
    // and 0.5 reaches the double reading and is true as well. A number too large for a double,
    // such as 1e400, is not recognised.
    if (auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), i);
        ec == std::errc() && p == raw.data() + raw.size())
      return {i != 0, true};
    double d = 0;
    if (auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), d);
        ec == std::errc() && p == raw.data() + raw.size() && std::isfinite(d))
      return {d != 0, true};
  }
  return {};
}

std::string PublishedModpack::EffectiveUUID() const {
  // modpack_uuid wins over uuid; the result is empty when both are blank.
  if (auto s = TrimSpace(ModpackUUID); !s.empty()) return s;
  return TrimSpace(UUID);
}

std::string PublishBuildFile::RelativeFilePath() const {
  std::string pick;
  // Takes the first candidate that is not blank, from the most path-like member to the bare file
  // name. If all are blank, pick ends up empty and so does the result.
  for (const std::string* s : {&RelativePath, &Path, &FilePath, &Name, &FileName}) {
    pick = TrimSpace(*s);
    if (!pick.empty()) break;
  }
  for (char& c : pick)
    if (c == '\\') c = '/';
  // Slashes are unified first, so a backslash form of the prefix is recognised too: ".\mods\a.jar"
  // becomes "./mods/a.jar" and then "mods/a.jar". One "./" and then one "/" are removed. The view
  // points into pick, hence the copy on return.
  std::string_view v = strings::TrimPrefix(pick, "./");
  v = strings::TrimPrefix(v, "/");
  return std::string(v);
}

std::string PublishBuildFile::EffectiveBuildFileID() const {
  // build_file_id is the more specific key; the plain id serves when it is blank.
  if (auto s = BuildFileID.String(); !s.empty()) return s;
  return ID.String();
}

std::string PublishBuildFile::EffectiveHash() const {
  // sha256 is preferred over hash. Lower case lets callers compare hex digests as plain strings.
  if (auto s = TrimSpace(SHA256); !s.empty()) return strings::ToLower(s);
  return strings::ToLower(TrimSpace(Hash));
}

}  // namespace kx::velkapi::modpacks

namespace kx::json {

using namespace velkapi::modpacks;

Status Codec<IDString>::Decode(Reader& r, IDString& v) { return velkapi::modpacks::readStringLike(r, v.value); }

Status Codec<PublishedModpack>::Decode(Reader& r, PublishedModpack& v) {
  // A null is consumed and leaves the record as it was, which for a freshly made pack means its
  // defaults.
  if (r.Peek() == Reader::Kind::Null) return r.ReadNull();
  ModpackWire w;
  KX_CHECK(Codec<ModpackWire>::Decode(r, w));
  // Moves the plain members in one step, and with that overwrites every member of the target. The
  // rules below must therefore come after it. Description is the one free text not trimmed here.
  static_cast<PublishedModpackShape&>(v) = std::move(static_cast<PublishedModpackShape&>(w));
  for (std::string* s : {&v.UUID, &v.ModpackUUID, &v.Name, &v.ShortDescription, &v.IconURL, &v.Icon, &v.CoverURL,
                         &v.Status, &v.AuthorName, &v.MinecraftVersion, &v.ModloaderVersion, &v.PackVersion,
                         &v.VersionLabel, &v.Fingerprint, &v.FingerprintHash, &v.MetaURL})
    trimInPlace(*s);
  // The fallbacks follow the trimming, so a value of spaces gives way to the alternative key.
  if (v.PackVersion.empty()) v.PackVersion = v.VersionLabel;
  if (v.Fingerprint.empty()) v.Fingerprint = v.FingerprintHash;
  v.CreatedAt = std::move(w.createdAt.value);
  v.UpdatedAt = std::move(w.updatedAt.value);
  v.PublishedAt = std::move(w.publishedAt.value);
  v.ModloaderInfo = {};
  v.Author.clear();
  v.Modloader.clear();
  // The order is rating, then rating_average, then 0. A result of 0 is worked out from the totals
  // when both are positive: a sum of 45 over 10 ratings gives 4.5. The count check also prevents a
  // division by zero.
  v.Rating = w.rating ? *w.rating : w.ratingAverage.value_or(0);
  if (v.Rating == 0 && v.RatingCount > 0 && v.RatingSum > 0)
    v.Rating = static_cast<double>(v.RatingSum) / static_cast<double>(v.RatingCount);
  normalizePublishedBuildFiles(v.Files);
  // These rules come last because they respect AuthorName, AuthorInfo and ModloaderVersion as set
  // above. The first failure ends the decode and leaves the pack partly filled.
  KX_CHECK(applyPublishedAuthor(v, w.author.bytes));
  KX_CHECK(applyPublishedModloader(v, w.modloader.bytes));
  return decodePublishedCategories(v, w.categories.bytes);
}

Status Codec<ModpackCategory>::Decode(Reader& r, ModpackCategory& v) {
  if (r.Peek() != Reader::Kind::Object) {
    // The kind is noted before the value is skipped, since afterwards the reader stands on the
    // next one. Skipping it also leaves the reader past the bad value when the error is returned.
    auto k = r.Peek();
    KX_TRY(r.SkipValue());
    return Fail(Sprintf("json: cannot unmarshal %s into Go value of type modpacks.ModpackCategory",
                        std::string(Reader::KindName(k))));
  }
  CategoryWire w;
  KX_CHECK(Codec<CategoryWire>::Decode(r, w));
  v = {};
  v.ID = std::move(w.id);
  v.Name = std::move(w.name.value);
  v.NameEn = std::move(w.nameEn.value);
  v.Slug = std::move(w.slug.value);
  v.Description = std::move(w.description.value);
  // ParentID stays unset for 0 and for text that is not a number, so a set value always names a
  // parent.
  if (auto p = parseUint(w.parentID.value); p && *p != 0) v.ParentID = *p;
  v.Icon = std::move(w.icon.value);
  v.SortOrder = parseSortOrder(w.sortOrder.value);
  v.SeoPhrase = std::move(w.seoPhrase.value);
  v.IconURL = std::move(w.iconURL.value);
  v.Color = std::move(w.color.value);
  return Ok();
}

Status Codec<ReviewReply>::Decode(Reader& r, ReviewReply& v) {
  ReplyWire w;
  KX_CHECK(Codec<ReplyWire>::Decode(r, w));
  v.Comment = std::move(w.comment);
  v.CreatedAt = std::move(w.createdAt.value);
  v.UpdatedAt = std::move(w.updatedAt.value);
  return Ok();
}

Status Codec<Review>::Decode(Reader& r, Review& v) {
  if (r.Peek() == Reader::Kind::Null) return r.ReadNull();
  ReviewWire w;
  KX_CHECK(Codec<ReviewWire>::Decode(r, w));
  static_cast<ReviewShape&>(v) = std::move(static_cast<ReviewShape&>(w));
  v.CreatedAt = std::move(w.createdAt.value);
  v.UpdatedAt = std::move(w.updatedAt.value);
  // A record that is reused must not keep the reply of the review read before it.
  v.Reply.reset();
  if (!isNullOrEmpty(w.reply.bytes)) {
    // A reply the server garbled costs the reply, not the review.
    if (auto reply = json::Parse<ReviewReply>(w.reply.bytes); reply && !TrimSpace(reply->Comment).empty())
      v.Reply = std::move(*reply);
  }
  return Ok();
}

Status Codec<StatusResponse>::Decode(Reader& r, StatusResponse& v) {
  StatusWire w;
  KX_CHECK(Codec<StatusWire>::Decode(r, w));
  v = {};
  v.Message = TrimSpace(w.message);
  v.Error = TrimSpace(w.error);
  // An unrecognised flag stays false from the reset above. If both stay false and there is no text
  // either, normalizeAndValidateStatusResponse later reads the reply as success.
  if (auto b = unmarshalFlexibleBool(w.status.bytes); b.recognised) v.Status = b.value;
  if (auto b = unmarshalFlexibleBool(w.ok.bytes); b.recognised) v.OK = b.value;
  return Ok();
}

Status Codec<PublishFinalizeRequest>::Decode(Reader& r, PublishFinalizeRequest& v) {
  FinalizeRequestWire w;
  KX_CHECK(Codec<FinalizeRequestWire>::Decode(r, w));
  // The camel-case spelling wins, and the other is used only when it is blank after trimming.
  v.SessionID = TrimSpace(w.sessionId);
  if (v.SessionID.empty()) v.SessionID = TrimSpace(w.session_id);
  v.BuildID = w.buildId.String();
  if (v.BuildID.empty()) v.BuildID = w.build_id.String();
  return Ok();
}

}  // namespace kx::json
