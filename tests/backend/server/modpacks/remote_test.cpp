// Install badges of catalog packs, bringing a local copy up to date through
// an installer double, the download count, reviews behind the bans, and
// deleting a publication.
#include "core/strings.h"
#include "fixture.h"

namespace kx::server::modpacks::testing {
namespace {

// Installs by rewriting the local pack's record with the catalog's build,
// reporting the statuses pack file sync reports.
class InstallerDouble final : public PublishedBuildInstaller {
 public:
  // Runs after the record is rewritten and before completed is reported, so a test can change the
  // catalog in the middle of an install.
  std::function<void()> duringInstall;
  // Has to equal the fingerprint the catalog offers, otherwise the pack would still differ from
  // the catalog after the install.
  std::string newFingerprint = "ffff";
  std::string dir;
  int calls = 0;
  Result<std::string> InstallPublishedBuildWithProgress(const Context&, const std::string& uuid, std::uint64_t build,
                                                        const InstallProgress& progress) override {
    ++calls;
    // The installs that reach this double name no build, and that arrives as 0.
    EXPECT_EQ(build, 0u);
    for (auto st : {"waiting", "preparing", "installing"})
      progress(st, {{"buildUuid", uuid}, {"mode", "published"}, {"percent", 50}, {"message", st}});
    // The pack must already be in the store, so the double can update a pack but not add one.
    auto m = mine::modload::GetPack(uuid);
    if (!m) return Fail(m.error());
    m->Modpack.PackFingerprint = newFingerprint;
    m->Modpack.Published = true;
    // The record is written first and the pack then refreshed, so that the store's view matches
    // the new file before the install reports success.
    KX_CHECK(mine::modload::PersistMetaModel(m->Folder, "test", m->Modpack));
    KX_CHECK(mine::modload::RefreshPack(uuid));
    if (duringInstall) duringInstall();
    progress("completed", {{"buildUuid", uuid}, {"packId", uuid}, {"percent", 100}});
    return uuid;
  }
};

class Remote : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    installer = std::make_shared<InstallerDouble>();
    // The installer is shared by the whole process. The setter hands back the previous one, which
    // is kept for TearDown.
    saved = SetPublishedBuildInstaller(installer);
  }
  void TearDown() override {
    // Put back before the base fixture is taken down, so the next test does not meet this one's
    // double.
    SetPublishedBuildInstaller(saved);
    ServiceFixture::TearDown();
  }
  // With a status other than 200 the entry is ignored and an empty object is sent.
  void Catalog(const std::string& id, const Json& entry, int status = 200) {
    api.Reply("GET", "/modpacks/" + id, status, status == 200 ? Json{{"item", entry}}.dump() : "{}");
  }
  // A published local pack of another author, the kind that can fall behind the catalog. fp is the
  // build it holds.
  void Foreign(const std::string& id, const std::string& fp) {
    model::Modpack m = Record("F " + id, id);
    m.Author = "7";
    m.PackFingerprint = fp;
    m.Published = true;
    MakePack(id, m);
  }
  std::shared_ptr<InstallerDouble> installer;
  std::shared_ptr<PublishedBuildInstaller> saved;
};

TEST(InstallStatus, DecisionTable) {
  const std::vector<localPackMatchEntry> entries = {
      {"other-copy", "AAAA ", false}, {"uuid-1", "bbbb", true}, {"uuid-2", "", false}};
  // For a foreign pack the same content wins first, under whatever id; then the id is tried
  // without regard to case. When both fingerprints are known and differ, an update is offered; if
  // either is missing, the pack counts as installed. For an owned pack only the id is used.
  struct Case {
    const char* name;
    const char* uuid;
    const char* fp;
    bool owned;
    const char* status;
    const char* local;
  } cases[] = {
      {"same content under another id", "nowhere", " aaaa", false, "installed", "other-copy"},
      {"same content wins over the id", "UUID-1", "aaaa", false, "installed", "other-copy"},
      {"id match, other build", "UUID-1", "cccc", false, "update_available", "uuid-1"},
      {"id match, no catalog fingerprint", "uuid-1", "", false, "installed", "uuid-1"},
      {"id match, no local fingerprint", "uuid-2", "cccc", false, "installed", "uuid-2"},
      {"nothing", "zzz", "dddd", false, "not_installed", ""},
      {"owned ignores other copies", "nowhere", "aaaa", true, "not_installed", ""},
      {"owned, other build", "uuid-1", "cccc", true, "update_available", "uuid-1"},
      {"owned, same build", "uuid-1", "BBBB", true, "installed", "uuid-1"},
      {"blank uuid", " ", "", false, "not_installed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = resolveRemoteInstallStatus(c.uuid, c.fp, entries, c.owned);
    // The uuid comes back trimmed but in the caller's letter case, while the local id is spelled
    // as stored.
    EXPECT_EQ(r.UUID, kx::strings::TrimSpace(c.uuid));
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.LocalPackID, c.local);
  }
}

TEST_F(Remote, StatusesThroughTheService) {
  model::Modpack own = Record("Own", "own-pack");
  own.PackFingerprint = "1111";
  MakePack("own-pack", own);
  Foreign("their-pack", "2222");
  Load();
  // The query for this pack names no author, so the catalog has to tell that it belongs to the
  // user.
  Catalog("no-author", {{"uuid", "no-author"}, {"author_id", "42"}});
  auto r = call("ResolveRemoteInstallStatuses",
                Json::array({Json::array({{{"uuid", "OWN-PACK"}, {"fingerprint", "9999"}, {"authorId", "42"}},
                             {{"uuid", "their-pack"}, {"fingerprint", " 2222 "}, {"authorId", "7"}},
                             {{"uuid", "x"}, {"fingerprint", "2222"}, {"authorId", "7"}},
                             {{"uuid", "no-author"}, {"fingerprint", "1111"}},
                             {{"uuid", " "}, {"fingerprint", ""}}})}));
  ASSERT_TRUE(r) << r.error().message();
  // x has the content of their-pack and counts as installed through it. no-author has the
  // fingerprint of own-pack, yet it turns out to be the user's own, and for those a copy under
  // another id does not count. Blank queries keep their place in the answer.
  EXPECT_EQ(*r, Json::parse(R"([
    {"uuid":"OWN-PACK","status":"update_available","localPackId":"own-pack"},
    {"uuid":"their-pack","status":"installed","localPackId":"their-pack"},
    {"uuid":"x","status":"installed","localPackId":"their-pack"},
    {"uuid":"no-author","status":"not_installed"},
    {"uuid":"","status":"not_installed"}])"));
  EXPECT_EQ(api.Hits("/modpacks/no-author"), 1) << "only the query without author asks the catalog";
}

TEST_F(Remote, LocalPublishedUpdateStatuses) {
  Foreign("newer", "aaaa");
  Foreign("same", "bbbb");
  Foreign("gone", "cccc");
  MakePack("mine");
  Load();
  Catalog("newer", {{"uuid", "newer"}, {"fingerprint_hash", "ZZZZ"}});
  // Uses another field name for the fingerprint than the entry above, and capitals, and must still
  // match the local bbbb.
  Catalog("same", {{"uuid", "same"}, {"pack_fingerprint", "BBBB"}});
  // The catalog offers a different build here as well, so the absence of mine from the answer
  // comes from its being the user's own.
  Catalog("mine", {{"uuid", "mine"}, {"fingerprint_hash", "zzzz"}});
  auto r = call("ResolveLocalPublishedUpdateStatuses", Json::array({Json::array({"newer", " ", "same", "gone",
                                                                                 "mine", "nothing"})}));
  ASSERT_TRUE(r) << r.error().message();
  // Only two of the six ids are answered. The blank id, the pack with no catalog answer, the
  // user's own pack and the unknown id are left out and do not fail the call.
  EXPECT_EQ(*r, Json::parse(R"([{"uuid":"newer","status":"update_available","localPackId":"newer"},
                                {"uuid":"same","status":"installed","localPackId":"same"}])"));
}

TEST_F(Remote, EnsurePublishedPackCurrent) {
  Foreign("theirs", "aaaa");
  MakePack("mine");
  Load();
  EXPECT_EQ(callErr("EnsurePublishedPackCurrent", Json::array({" "})), "packId is empty");
  // The user's own pack: nothing to check.
  auto r = call("EnsurePublishedPackCurrent", Json::array({"mine"}));
  ASSERT_TRUE(r);
  // Skipped is a status of its own, so a caller can tell an unchecked pack from one found up to
  // date.
  EXPECT_EQ(*r, (Json{{"uuid", "mine"}, {"status", "skipped"}}));
  // Same build: answered as it is, nothing installed.
  Catalog("theirs", {{"uuid", "theirs"}, {"author_id", "7"}, {"fingerprint_hash", "aaaa"}});
  r = call("EnsurePublishedPackCurrent", Json::array({"theirs"}));
  EXPECT_EQ(*r, (Json{{"uuid", "theirs"}, {"status", "installed"}, {"localPackId", "theirs"}}));
  EXPECT_EQ(installer->calls, 0);
  // A newer build installs and the download is counted.
  Catalog("theirs", {{"uuid", "theirs"}, {"author_id", "7"}, {"fingerprint_hash", "ffff"}});
  // The catalog now offers ffff, the build the double writes, while the local copy holds aaaa. The
  // download address needs an answer because the count is sent after the install.
  api.Reply("POST", "/api/modpacks/theirs/downloads", 200, R"({"status":true})");
  r = call("EnsurePublishedPackCurrent", Json::array({"theirs"}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (Json{{"uuid", "theirs"}, {"status", "installed"}, {"localPackId", "theirs"}}));
  EXPECT_EQ(installer->calls, 1);
  // The answer alone could say installed without any change, so the stored record is checked as
  // well.
  EXPECT_EQ(Stored("theirs").PackFingerprint, "ffff");
  EXPECT_EQ(api.Hits("/api/modpacks/theirs/downloads"), 1);
  auto ev = Events();
  ASSERT_GE(ev.size(), 8u);
  // The double's four reports are only part of the events; the final one is expected at index 6.
  EXPECT_EQ(ev[6].data["status"], "completed");
  // Updated again while the catalog goes away during the install: still
  // "installed", and a failing count is one log line.
  Catalog("theirs", {{"uuid", "theirs"}, {"author_id", "7"}, {"fingerprint_hash", "eeee"}});
  // The local copy holds ffff from the previous step, so the double must move on to eeee for a
  // real update.
  installer->newFingerprint = "eeee";
  // From here the catalog fails, so the final status cannot rest on asking it again.
  installer->duringInstall = [&] { Catalog("theirs", {}, 500); };
  api.Reply("POST", "/api/modpacks/theirs/downloads", 500, "{}");
  LogLines logs;
  r = call("EnsurePublishedPackCurrent", Json::array({"theirs"}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (Json{{"uuid", "theirs"}, {"status", "installed"}, {"localPackId", "theirs"}}));
  EXPECT_EQ(logs.Count("[modpacks] download record failed uuid=theirs:"), 1);
  // Counts by the bare prefix, which the line above also carries, so one means that nothing else
  // was logged under it.
  EXPECT_EQ(logs.Count("[modpacks]"), 1);
}

TEST_F(Remote, InstallRemotePublished) {
  Foreign("theirs", "aaaa");
  Load();
  api.Reply("POST", "/api/modpacks/theirs/downloads", 200, R"({"status":true})");
  LogLines logs;
  auto r = call("InstallRemotePublished", Json::array({"theirs"}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["packId"], "theirs");
  // The answer names the real folder, so the caller need not build the path from the id.
  EXPECT_EQ((*r)["dir"], root + "/modpacks/theirs");
  EXPECT_EQ(logs.Count("[modpacks] download record uuid=theirs status=true"), 1);
  // Without an installer the call has to end in a readable error. TearDown restores the saved one
  // whatever is set here.
  SetPublishedBuildInstaller(nullptr);
  EXPECT_EQ(callErr("InstallRemotePublishedBuild", Json::array({"theirs", 3})),
            "published pack installs are not available: pack file sync is not started");
}

// The bans are asked before anything is sent. An active ban stops the review, and so does a failed
// bans request, whereas the page state treats such a failure as no ban.
TEST_F(Remote, ReviewsBehindTheBans) {
  api.Reply("POST", "/api/modpacks/u1/reviews", 200, R"({"status":true})");
  auto bans = [&](bool active) {
    api.Reply("GET", "/api/profile/moderation-bans", 200,
              Json{{"status", true}, {"bans", {{"review", {{"active", active}}}, {"modpack_publish", Json::object()}}}}
                  .dump());
  };
  bans(true);
  EXPECT_EQ(callErr("UpsertRemoteReview", Json::array({"u1", {{"rating", 5}, {"comment", "hi"}}})),
            "Написание отзывов временно недоступно");
  api.Reply("GET", "/api/profile/moderation-bans", 503, "{}");
  EXPECT_NE(callErr("UpsertRemoteReview", Json::array({"u1", {{"rating", 5}}})), "ok");
  // The review address would have answered 200, so zero hits shows that the calls stopped before
  // sending.
  EXPECT_EQ(api.Hits("/api/modpacks/u1/reviews"), 0) << "no review is sent while blocked";
  bans(false);
  auto r = call("UpsertRemoteReview", Json::array({"u1", {{"rating", 5}, {"comment", "hi"}}}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["status"], true);
  std::vector<kx::testing::HttpRequest> sent;
  for (auto& q : api.Requests())
    if (q.path == "/api/modpacks/u1/reviews") sent.push_back(q);
  ASSERT_EQ(sent.size(), 1u);
  // The body is compared after parsing, so the order of keys and the spacing do not matter.
  EXPECT_EQ(Json::parse(sent[0].body), (Json{{"rating", 5}, {"comment", "hi"}}));
}

TEST_F(Remote, DeletePublication) {
  model::Modpack m = Record("Mine", "pub");
  m.Published = true;
  MakePack("pub", m);
  Load();
  api.Reply("DELETE", "/api/modpacks/pub", 200, "{}");
  // This id has no local pack: the deletion still succeeds, with no local record to change.
  api.Reply("DELETE", "/api/modpacks/catalog-only", 200, "{}");
  ASSERT_EQ(callErr("DeleteRemotePublished", Json::array({"pub"})), "ok");
  // The local pack stays and only its published mark is cleared, which the page state reads as
  // unpublished again unless the catalog says otherwise.
  EXPECT_FALSE(Stored("pub").Published);
  EXPECT_EQ(callErr("DeleteRemotePublished", Json::array({"catalog-only"})), "ok");
  api.Reply("DELETE", "/api/modpacks/pub", 500, "{}");
  // A refusal by the server must reach the caller, not be reported as a deletion.
  EXPECT_NE(callErr("DeleteRemotePublished", Json::array({"pub"})), "ok");
}

}  // namespace
}  // namespace kx::server::modpacks::testing
