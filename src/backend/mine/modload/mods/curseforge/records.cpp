// The proxy's dependency items and replies arrive in several shapes (its
// own keys, CurseForge's, a nested project); they are read into one.
#include <optional>

#include "backend/mine/modload/mods/curseforge/api.h"
#include "core/strings.h"

namespace kx::mine::modload::mods::curseforge {

namespace {

// An absent key leaves its field at zero or empty, and that is what firstPositive and
// firstNonEmpty pass over when Decode chooses between the spellings.
struct nestedProject {
  std::int64_t ProjectID = 0, ID = 0;
  std::string Title, Name, Summary, IconURL, IconURLCamel;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using P = nestedProject;
    return fields(field("project_id", &P::ProjectID), field("id", &P::ID), field("title", &P::Title),
                  field("name", &P::Name), field("summary", &P::Summary), field("icon_url", &P::IconURL),
                  field("iconUrl", &P::IconURLCamel));
  }
};

// Every key the proxy has been seen to use; the first usable one wins.
struct dependencyWire {
  // Priority is set by the order of the lists in Decode, not by the order of the fields here, so a
  // new key has to be added in both places to have an effect.
  std::int64_t ProjectID = 0, ProjectIDCamel = 0, ModID = 0, ID = 0;
  std::string Title, Name, Relation, DependencyType, Summary, Description, IconURL, IconURLCamel;
  bool Available = false;
  std::optional<nestedProject> Project;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using D = dependencyWire;
    return fields(field("project_id", &D::ProjectID), field("projectId", &D::ProjectIDCamel),
                  field("mod_id", &D::ModID), field("id", &D::ID), field("title", &D::Title),
                  field("name", &D::Name), field("relation", &D::Relation),
                  field("dependency_type", &D::DependencyType), field("summary", &D::Summary),
                  field("description", &D::Description), field("icon_url", &D::IconURL),
                  field("iconUrl", &D::IconURLCamel), field("available", &D::Available),
                  field("project", &D::Project));
  }
};

// Items are written under a single set of keys, all of which dependencyWire also reads, so an
// encoded item can be decoded again. Encode fills this struct by position: reordering the fields
// here without changing that call would swap texts silently.
struct dependencyOut {
  std::int64_t ProjectID = 0;
  std::string Title, Relation, Summary, IconURL;
  bool Available = false;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using D = dependencyOut;
    return fields(field("project_id", &D::ProjectID), field("title", &D::Title, omitempty),
                  field("relation", &D::Relation), field("summary", &D::Summary, omitempty),
                  field("icon_url", &D::IconURL, omitempty), field("available", &D::Available));
  }
};

// Zero and negative ids count as missing: {0, -1, 42, 7} gives 42. A result of 0 means none was
// usable.
std::int64_t firstPositive(std::initializer_list<std::int64_t> values) {
  for (auto v : values) {
    if (v > 0) return v;
  }
  return 0;
}

// Being optional separates a reply without "items" from one whose list is empty. The empty list is
// a valid answer of no dependencies, while the missing key sends the decoder on to the bare array
// form.
struct dependenciesObject {
  std::optional<std::vector<DependencyItem>> Items;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("items", &dependenciesObject::Items));
  }
};

}  // namespace

// Returns a trimmed copy of the winning text, so the result does not depend on how long the
// arguments live.
std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    if (auto t = strings::TrimSpaceView(v); !t.empty()) return std::string(t);
  }
  return "";
}

// Tries the object with "items" first, then a bare array. When both fail, the error returned is
// that of the array read, even if the body was meant as an object.
Result<std::vector<DependencyItem>> decodeDependenciesResponse(std::string_view body) {
  dependenciesObject obj;
  if (json::Unmarshal(body, obj) && obj.Items) return std::move(*obj.Items);
  std::vector<DependencyItem> list;
  KX_CHECK(json::Unmarshal(body, list));
  return list;
}

}  // namespace kx::mine::modload::mods::curseforge

namespace kx::json {

using mine::modload::mods::curseforge::DependencyItem;

void Codec<DependencyItem>::Encode(Writer& w, const DependencyItem& v) {
  json::Encode(w, mine::modload::mods::curseforge::dependencyOut{v.ProjectID, v.Title, v.Relation, v.Summary,
                                                                  v.IconURL, v.Available});
}

// Flattens the wire shapes into one record. No id is demanded here: an item with no positive one
// is left with ProjectID 0, for the caller to deal with.
Status Codec<DependencyItem>::Decode(Reader& r, DependencyItem& v) {
  using namespace mine::modload::mods::curseforge;
  dependencyWire w;
  KX_CHECK(json::Decode(r, w));
  nestedProject p = w.Project.value_or(nestedProject{});
  // The item's own keys come before the nested project's: {"id": 7, "project": {"id": 42}} gives
  // 7, and 42 is used only when none of the outer four is positive.
  v.ProjectID = firstPositive({w.ProjectID, w.ProjectIDCamel, w.ModID, w.ID, p.ProjectID, p.ID});
  v.Title = firstNonEmpty({w.Title, w.Name, p.Title, p.Name});
  v.Relation = firstNonEmpty({w.Relation, w.DependencyType});
  v.Summary = firstNonEmpty({w.Summary, w.Description, p.Summary});
  v.IconURL = firstNonEmpty({w.IconURL, w.IconURLCamel, p.IconURL, p.IconURLCamel});
  v.Available = w.Available;
  return Ok();
}

}  // namespace kx::json
