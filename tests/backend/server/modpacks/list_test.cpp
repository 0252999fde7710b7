// Pack arguments, the pack list by pages, the setters' two forms and the
// page state for each kind of pack, through the bound methods.
#include "fixture.h"

namespace kx::server::modpacks::testing {
namespace {

class PackList : public ServiceFixture {};

TEST_F(PackList, PackArguments) {
  // The packs are made in the order of their ids, which gives 5, a-pack, b-pack and c-pack the
  // indexes 0 to 3 used in the table.
  for (auto id : {"5", "a-pack", "b-pack", "c-pack"}) MakePack(id);
  Load();
  // A text is trimmed and first tried as an id; digits that name no pack are read as an index, so
  // " 2 " gives b-pack while "5" stays an id. A number loses its fraction, 1.9 giving index 1, and
  // 1e30 fits no index and fails like a negative one. An unknown id such as x9 passes here
  // unchecked.
  struct Case {
    const char* arg;  // raw JSON
    const char* id;   // "" when it fails
    const char* error;
  } cases[] = {
      {R"(" 2 ")", "b-pack", ""},
      {R"("5")", "5", ""},  // a text of digits naming a pack is its id
      {R"("x9")", "x9", ""},
      {"1.9", "a-pack", ""},
      {"0", "5", ""},
      {"-1", "", "packId index must be >= 0"},
      {"1e30", "", "packId index must be >= 0"},
      {"4", "", "packId index 4 out of range (packs=4)"},
      {"true", "", "packId: unsupported type bool"},
      {"[1]", "", "packId: unsupported type []interface {}"},
      {"null", "", "packId is nil"},
      {R"("   ")", "", "packId is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    auto r = svc->resolvePackIDArg(kx::json::Raw{c.arg});
    // Tests the first character of the expected error: a non-empty text means that the case must
    // fail.
    if (*c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.id);
    }
  }
  // Through a bound method: an index reaches the pack, an id of no pack
  // fails at the lookup.
  auto full = call("GetFull", Json::array({2}));
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ((*full)["packId"], "b-pack");
  // The id passes the argument step and is refused only when the pack is looked up, hence the
  // different message.
  EXPECT_EQ(callErr("VerifyPack", Json::array({"x9"})), "pack x9 not found");

  // Paths in the pack folder.
  const std::string dir = root + "/modpacks/a-pack";
  // The path is cleaned before it is judged. In mods/../../x the first .. cancels mods and the
  // second leaves the pack, so it is refused, while a//b/./c becomes a/b/c although no such file
  // was made.
  struct PathCase {
    const char* rel;
    const char* out;  // "!" for refused
  } paths[] = {{"/mods", "mods"}, {".", ""}, {"", ""}, {"mods/../../x", "!"}, {"..", "!"}, {"a//b/./c", "a/b/c"}};
  for (const auto& p : paths) {
    SCOPED_TRACE(p.rel);
    auto r = safePackPath(dir, p.rel);
    // Made into a std::string because comparing two const char pointers would compare addresses,
    // not text.
    if (std::string(p.out) == "!") {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "path escapes pack folder");
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->rel, p.out);
    }
  }
}

TEST_F(PackList, PagesOfFortyFivePacks) {
  // Two digits keep the order of the names equal to the order of the numbers; without the padding
  // p10 would sort before p2.
  for (int i = 1; i <= 45; ++i) MakePack(Sprintf("p%02d", i));
  Load();
  // Limit 0 becomes 20, 500 is cut to 200, and page -2 becomes 1. Page 3 with 20 a page starts at
  // item 2 * 20 + 1 = 41 and holds the last five. Page 4 lies past the end and answers with no
  // items, keeping its number.
  struct Case {
    int page, limit;
    int want_page, want_limit, count, first;  // first: number of the first item, 0 for none
  } cases[] = {
      {3, 20, 3, 20, 5, 41}, {4, 20, 4, 20, 0, 0}, {1, 0, 1, 20, 20, 1}, {1, 500, 1, 200, 45, 1}, {-2, 20, 1, 20, 20, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Sprintf("page %d limit %d", c.page, c.limit));
    auto r = call("ListPage", Json::array({c.page, c.limit}));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["page"], c.want_page);
    EXPECT_EQ((*r)["limit"], c.want_limit);
    EXPECT_EQ((*r)["count"], c.count);
    EXPECT_EQ((*r)["total"], 45);
    // Division rounded up: (45 + 19) / 20 gives 3 pages, and (45 + 199) / 200 gives 1.
    EXPECT_EQ((*r)["totalPages"], (45 + c.want_limit - 1) / c.want_limit);
    ASSERT_EQ((*r)["items"].size(), static_cast<size_t>(c.count));
    // An empty page has no first item to look at.
    if (c.first) {
      EXPECT_EQ((*r)["items"][0]["packId"], Sprintf("p%02d", c.first));
      EXPECT_EQ((*r)["items"][0]["catEdit"], true);
    }
  }
}

TEST_F(PackList, OneArgumentSetters) {
  MakePack("a-pack");
  MakePack("b-pack");
  Load();
  // No pack named yet: the one-argument form has no target.
  EXPECT_EQ(callErr("SetMetaName", Json::array({"New name", ""})),
            "empty name (and no active pack context); call SetMetaName(packId, name)");
  // A blank second argument counts as missing, just like an empty one, so the version setter also
  // falls into its one-argument form.
  EXPECT_EQ(callErr("SetMetaPackVersion", Json::array({"v2.0.0", " "})),
            "empty packVersion (and no active pack context); call SetMetaPackVersion(packId, packVersion)");
  // The two-argument form records the pack ...
  ASSERT_EQ(callErr("SetMetaDescription", Json::array({"b-pack", "  about  "})), "ok");
  // The text is stored trimmed. The call also leaves b-pack as the active pack, and the next calls
  // depend on that, so their order matters.
  EXPECT_EQ(Stored("b-pack").Description, "about");
  // ... which the one-argument form then changes, even when its text is
  // another pack's id.
  ASSERT_EQ(callErr("SetMetaName", Json::array({" a-pack ", ""})), "ok");
  // With an empty second argument the first one is the new name, even though a-pack is also an id.
  // The active pack b-pack is renamed.
  EXPECT_EQ(Stored("b-pack").Name, "a-pack");
  // The pack whose id was used as a name must keep its own name.
  EXPECT_EQ(Stored("a-pack").Name, "Pack a-pack");
  ASSERT_EQ(callErr("SetMetaPackVersion", Json::array({"v2.0.1", ""})), "ok");
  EXPECT_EQ(Stored("b-pack").PackVersion, "v2.0.1");
  // A number and a blank name reach the pack operation; a blank pack text
  // is refused.
  EXPECT_EQ(callErr("SetMetaName", Json::array({0, ""})), "empty name");
  // The active pack is still set here, but a blank first text is not taken as a new name and is
  // refused as an empty id.
  EXPECT_EQ(callErr("SetMetaName", Json::array({" ", ""})), "packId is empty");
  // Null is accepted as a value for the recommended memory, while a negative number is refused.
  ASSERT_EQ(callErr("SetMetaRecommendedRam", Json::array({"a-pack", nullptr})), "ok");
  EXPECT_EQ(callErr("SetMetaRecommendedRam", Json::array({"a-pack", -1})), "recommended ram must be >= 0");
}

class PageState : public ServiceFixture {
 protected:
  // Sets the catalog's answer for one pack. The entry is wrapped in item with a true status, the
  // shape the page state reads.
  void Catalog(const std::string& id, const Json& entry) {
    api.Reply("GET", "/modpacks/" + id, 200, Json{{"status", true}, {"item", entry}}.dump());
  }
  // Only the publishing ban varies. The reason is sent even while the ban is off, so a reason
  // alone must not block publishing.
  void Bans(bool publishBan) {
    api.Reply("GET", "/api/profile/moderation-bans", 200,
              Json{{"status", true},
                   {"bans", {{"review", {{"active", false}}},
                             {"modpack_publish", {{"active", publishBan}, {"reason", "публикация закрыта"}}}}}}
                  .dump());
  }
  // Gives an empty value when the call fails, after recording the failure, so the calling test
  // goes on to its own checks.
  Json State(const std::string& id) {
    auto r = call("GetPageState", Json::array({id}));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Json();
  }
};

TEST_F(PageState, KindsTable) {
  Bans(false);
  auto local = [&](const std::string& id, const std::string& author, bool published) {
    model::Modpack m = Record("P " + id, id);
    m.Author = author;
    m.Published = published;
    MakePack(id, m);
  };
  const std::string me = std::to_string(kMe);
  // The user's own local pack keeps its local kind whatever the catalog holds: an own entry marks
  // it published, a foreign one is ignored. For another author's local pack, or none at all, the
  // catalog entry's author decides. The reason is empty exactly where publishing is allowed.
  struct Case {
    const char* name;
    const char* localAuthor;  // nullptr: no local pack
    bool published;
    const char* catalogAuthor;  // nullptr: not in the catalog
    const char* kind;
    bool canEdit, canPublish, canEditPublication, canInstallMods;
    const char* reason;
  } cases[] = {
      {"own unpublished", "42", false, nullptr, "local_own_unpublished", true, true, false, true, ""},
      {"own published", "42", true, nullptr, "local_own_published", true, false, true, true, "Сборка уже опубликована"},
      {"own, own entry", "42", false, "42", "local_own_published", true, false, true, true, "Сборка уже опубликована"},
      {"own, foreign entry", "42", false, "7", "local_own_unpublished", true, true, false, true, ""},
      {"foreign local", "7", false, nullptr, "local_other", false, false, false, false,
       "Публиковать может только владелец сборки"},
      {"foreign local, own entry", "7", false, "42", "remote_own_published", true, false, true, true,
       "Сборка уже опубликована"},
      {"foreign local, foreign entry", "7", false, "7", "remote_other", false, false, false, false,
       "Это чужая опубликованная сборка"},
      {"own entry only", nullptr, false, "42", "remote_own_published", true, false, true, true,
       "Сборка уже опубликована"},
      {"foreign entry only", nullptr, false, "7", "remote_other", false, false, false, false,
       "Это чужая опубликованная сборка"},
      {"nowhere", nullptr, false, nullptr, "remote_other", false, false, false, false,
       "Сборка не найдена локально или в каталоге"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets an id of its own, so packs and catalog answers left by earlier cases cannot
    // decide it.
    const std::string id = Sprintf("case-%d", ++n);
    if (c.localAuthor) local(id, c.localAuthor, c.published);
    // Repeated in the loop because a case may just have added a pack.
    Load();
    if (c.catalogAuthor)
      Catalog(id, {{"uuid", id}, {"status", "published"}, {"author_id", c.catalogAuthor}});
    Json s = State(id);
    EXPECT_EQ(s["kind"], c.kind);
    EXPECT_EQ(s["canEdit"], c.canEdit);
    EXPECT_EQ(s["canPublish"], c.canPublish);
    EXPECT_EQ(s["canEditPublication"], c.canEditPublication);
    // The right to delete a publication goes together with the right to edit it, so the table has
    // no column for it.
    EXPECT_EQ(s["canDeletePublication"], c.canEditPublication);
    EXPECT_EQ(s["canInstallMods"], c.canInstallMods);
    // Read with a default, because the key may be left out when nothing blocks publishing.
    EXPECT_EQ(s.value("publishBlockReason", ""), c.reason);
    // Resource packs may be installed in every case, including packs where mods may not.
    EXPECT_EQ(s["canInstallResourcepacks"], true);
    EXPECT_EQ(s["currentPublicId"], me);
    EXPECT_EQ(s["installStatus"], c.localAuthor ? "installed" : "not_installed");
  }
}

TEST_F(PageState, CustomModsBanFingerprintsAndItemShapes) {
  model::Modpack m = Record("Mine", "mine");
  for (auto src : {"local", "", "modrinth"}) {
    model::File f;
    f.Type = "mod";
    // The blank source gets the name blank.jar, so the three files keep distinct readable paths.
    f.Path = std::string("mods/") + (*src ? src : "blank") + ".jar";
    f.Source = src;
    m.Files.push_back(f);
  }
  MakePack("mine", m);
  model::Modpack other = Record("Theirs", "theirs");
  other.Author = "7";
  other.PackFingerprint = "aaaa";
  MakePack("theirs", other);
  Load();

  Bans(false);
  Json s = State("mine");
  EXPECT_EQ(s["kind"], "local_own_unpublished");
  // Two of the three mods count as custom. They bring a warning and the permission flag, but
  // publishing stays allowed.
  EXPECT_EQ(s["customModsCount"], 2);
  EXPECT_EQ(s["requiresCustomModPermission"], true);
  EXPECT_EQ(s["canPublish"], true);
  EXPECT_EQ(s.value("publishWarning", ""),
            "В сборке есть кастомные моды: VelkAPI может потребовать отдельный доступ на публикацию таких файлов.");
  Bans(true);
  s = State("mine");
  EXPECT_EQ(s["canPublish"], false);
  // The text comes from the bans answer as it stands, not from the launcher's own messages.
  EXPECT_EQ(s["publishBlockReason"], "публикация закрыта");
  // A failing bans request changes nothing.
  api.Reply("GET", "/api/profile/moderation-bans", 500, "{}");
  // The last answer that could be read had the ban on, so true here shows that it is not
  // remembered: a failed request counts as no ban.
  EXPECT_EQ(State("mine")["canPublish"], true);

  // Another author's published pack installed here with another build.
  Catalog("theirs", {{"uuid", "theirs"}, {"status", "Published"}, {"author_id", "7"}, {"fingerprint_hash", " BBBB "}});
  // The status is written with a capital and the fingerprint with spaces and capitals. Both are
  // normalized first, so BBBB is compared as bbbb with the local aaaa and differs.
  s = State("theirs");
  EXPECT_EQ(s["kind"], "remote_other");
  EXPECT_EQ(s["isInstalledLocal"], true);
  EXPECT_EQ(s["remoteFingerprint"], "bbbb");
  EXPECT_EQ(s["remoteUpdateAvailable"], true);
  EXPECT_EQ(s["installStatus"], "update_available");

  // An item without uuid or id: the detail's pack entry stands in.
  vm::PublishedModpackDetailResponse d;
  // A name alone does not make the item usable, so the pack entry with its uuid is chosen. Once
  // the item has an id below, it is used again and its name shell returns.
  d.Item.Name = "shell";
  d.Modpack.ModpackUUID = "U-1";
  EXPECT_EQ(effectivePublishedModpack(d).EffectiveUUID(), "U-1");
  d.Item.ID.value = "17";
  EXPECT_EQ(effectivePublishedModpack(d).Name, "shell");
}

// A blank user id owns nothing, even if the entry says it can be edited. Otherwise the edit flag
// is enough, and without it the author's public id, trimmed, has to match.
TEST(PublishHelpers, OwnershipAndCustomMods) {
  vm::PublishedModpack p;
  p.CanEdit = true;
  EXPECT_FALSE(isRemoteOwnedBy("  ", p));
  EXPECT_TRUE(isRemoteOwnedBy("42", p));
  p.CanEdit = false;
  EXPECT_FALSE(isRemoteOwnedBy("42", p));
  // The author block is optional and must be created before its id can be set.
  p.AuthorInfo.emplace();
  p.AuthorInfo->PublicID.value = " 42 ";
  EXPECT_TRUE(isRemoteOwnedBy("42", p));
  model::Modpack m;
  // Types and sources vary in letter case, and one file is no mod at all. Only the total is
  // checked: two of the four count.
  for (auto [type, src] : {std::pair{"mod", "github"}, {"MOD", ""}, {"mod", "CurseForge"}, {"resourcepack", "x"}}) {
    model::File f;
    f.Type = type;
    f.Source = src;
    m.Files.push_back(f);
  }
  EXPECT_EQ(countCustomMods(m), 2);
}

}  // namespace
}  // namespace kx::server::modpacks::testing
