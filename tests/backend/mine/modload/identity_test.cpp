// Edit rights and the current user's public id against a loopback fake of
// the API server's "/api/profile" and "/api/content/organizations/mine",
// with the caches' clock in the test's hand.
#include "backend/mine/modload/identity.h"

#include <gtest/gtest.h>

#include "backend/mine/modload/loadpack.h"
#include "backend/mine/modload/meta.h"
#include "backend/mine/modload/store.h"
#include "identity_fixture.h"

namespace kx::mine::modload {
namespace {

using namespace std::chrono_literals;
using testing::IdentityFixture;
using testing::LogLines;

// Scripts the server's replies and checks who the current user is taken to be and what that user
// may edit. A test starts signed out, with both identity caches, the profile cache and the UI
// memory cleared by the fixture, so it calls SignIn or SignedInAs itself. Most cache checks step
// the fake clock to either side of a time limit and compare the server's hit counts, which tell a
// stored answer from a fresh request. The later tests build records with Rec and Own and pass them
// to the edit and author rules, which rest on the same look-ups.
class Identity : public IdentityFixture {};

TEST_F(Identity, PublicIDIsCachedFor30SecondsAndRemembered) {
  SignIn();
  PublicID(777);
  const Context bg;
  EXPECT_EQ(CurrentPublicID(bg).value_or(0), 777);
  EXPECT_EQ(ProfileHits(), 1);
  // The id is also kept as text in the UI memory, which is what a look-up falls back on when the
  // server fails.
  EXPECT_EQ(uimemory::Get("identity.publicID").value_or(""), "777");
  // The profile reply has its own longer cache; forget it so every look-up
  // that passes ours reaches the server.
  velkapi::ClearProfileCache();
  // 29 s stays inside the 30 s life of the id. The 2 s added further down bring it to 31 s, so the
  // next question goes out and finds 778.
  clock.Advance(29s);
  EXPECT_EQ(CurrentPublicIDString(bg).value_or(""), "777");
  EXPECT_EQ(ProfileHits(), 1) << "within 30 s the cached id answers";
  clock.Advance(2s);
  PublicID(778);
  EXPECT_EQ(CurrentPublicID(bg).value_or(0), 778);
  EXPECT_EQ(ProfileHits(), 2);
  EXPECT_EQ(uimemory::Get("identity.publicID").value_or(""), "778");
}

TEST_F(Identity, ServerDownAnswersTheRememberedIdAndBacksOffFor20Seconds) {
  // The remembered text carries blanks and the fallback still yields 777, because it is trimmed
  // before it is parsed.
  ASSERT_TRUE(uimemory::Set("identity.publicID", " 777 "));
  SignIn();
  Profile(500, "down");
  LogLines logs;
  const Context bg;
  EXPECT_EQ(CurrentPublicID(bg).value_or(0), 777);
  // The log line is matched in two pieces because the cause stands between them in brackets, and
  // its wording is not fixed here.
  EXPECT_EQ(logs.Count("CurrentPublicID: velkapi недоступен ("), 1);
  EXPECT_EQ(logs.Count("), используем сохранённый public_id"), 1);
  // The failing look-up may take more than one request, so later counts are compared with this one
  // instead of a fixed number.
  const int hits = ProfileHits();
  EXPECT_GE(hits, 1);
  clock.Advance(19s);
  EXPECT_EQ(CurrentPublicID(bg).value_or(0), 777);
  EXPECT_EQ(ProfileHits(), hits) << "no request within 20 s of a failure";
  // 21 s after the failure the wait is over, and the answer given at 19 s did not start it anew.
  // The 500 left nothing in the profile cache, so 900 arrives without that cache being forgotten
  // first.
  clock.Advance(2s);
  PublicID(900);
  EXPECT_EQ(CurrentPublicID(bg).value_or(0), 900);
  EXPECT_EQ(ProfileHits(), hits + 1);
}

TEST_F(Identity, FailuresWithoutARememberedId) {
  const Context bg;
  // No session at all: no request.
  auto none = CurrentPublicID(bg);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "empty launcher token");
  EXPECT_EQ(ProfileHits(), 0);

  SignIn();
  Profile(500, "down");
  auto down = CurrentPublicID(bg);
  ASSERT_FALSE(down);
  // The first failure carries the server's own error, which also shows that the signed-out failure
  // above started no back-off. The second question comes at the same clock time and is answered by
  // the back-off.
  EXPECT_NE(down.error().message(), "velkapi recently unreachable");
  auto backoff = CurrentPublicID(bg);
  ASSERT_FALSE(backoff);
  EXPECT_EQ(backoff.error().message(), "velkapi recently unreachable");

  // A reply without a public id records no failure: the next question asks.
  clock.Advance(21s);
  PublicID(0);
  auto empty = CurrentPublicID(bg);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "public_id is empty");
  // The reply with id 0 was a successful one and sits in the profile cache. Without this call the
  // next look-up would read it again and still find no id.
  velkapi::ClearProfileCache();
  const int hits = ProfileHits();
  PublicID(5);
  EXPECT_EQ(CurrentPublicID(bg).value_or(0), 5);
  EXPECT_EQ(ProfileHits(), hits + 1);
}

TEST_F(Identity, ARejectedTokenGetsNoFallbackButTheBackOffAnswersAfterwards) {
  ASSERT_TRUE(uimemory::Set("identity.publicID", "777"));
  SignIn();
  Profile(401, R"({"status":false,"message":"invalid token"})");
  const Context bg;
  // A 401 is an answer about the token, not an outage, so the remembered 777 is held back on this
  // call. The failure still starts the back-off, and 10 s later that path gives 777 without a
  // request.
  auto r = CurrentPublicID(bg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(isInvalidTokenErr(r.error())) << r.error().message();
  const int hits = ProfileHits();
  clock.Advance(10s);
  EXPECT_EQ(CurrentPublicID(bg).value_or(0), 777);
  EXPECT_EQ(ProfileHits(), hits);
}

TEST_F(Identity, InvalidTokenErrorsAndPublicIDTexts) {
  // A rejected token is recognised through a wrapped error and also from plain text holding http
  // 401 or http 403. An http 500 must not count, or an outage would lose its fallback to the
  // remembered id.
  EXPECT_TRUE(isInvalidTokenErr(velkapi::ErrInvalidToken()));
  EXPECT_TRUE(isInvalidTokenErr(Wrap(velkapi::ErrInvalidToken(), "get profile")));
  EXPECT_TRUE(isInvalidTokenErr(Error("profile: http 401: no")));
  EXPECT_TRUE(isInvalidTokenErr(Error("http 403")));
  EXPECT_FALSE(isInvalidTokenErr(Error("http 500")));

  // Blanks at the ends are trimmed, then digits alone are taken: no sign, inner blank or trailing
  // letter. The number must be above zero and fit a signed 64-bit integer, so 9223372036854775807
  // is read and the next one is refused, not wrapped. Leading zeros are allowed: 00042 gives 42.
  struct Case {
    const char* author;
    std::optional<std::int64_t> id;
  } cases[] = {{"777", 777},        {" 777 \t", 777}, {"+777", std::nullopt}, {"-5", std::nullopt},
               {"777a", std::nullopt}, {"0", std::nullopt}, {"", std::nullopt},  {"7 7", std::nullopt},
               {"9223372036854775807", INT64_MAX}, {"9223372036854775808", std::nullopt}, {"00042", 42}};
  for (const auto& c : cases) EXPECT_EQ(parsePublicID(c.author), c.id) << c.author;
}

TEST_F(Identity, RememberedIdReadsOnlyPositiveNumbers) {
  EXPECT_EQ(loadPersistedPublicID(), std::nullopt);
  for (const char* bad : {"abc", "0", "-3", ""}) {
    ASSERT_TRUE(uimemory::Set("identity.publicID", bad));
    EXPECT_EQ(loadPersistedPublicID(), std::nullopt) << bad;
  }
  persistPublicID(0);
  EXPECT_EQ(uimemory::Get("identity.publicID").value_or("?"), "");
  persistPublicID(12);
  EXPECT_EQ(loadPersistedPublicID(), 12);
}

TEST_F(Identity, OrganisationsAreCachedAndA404MeansNone) {
  SignIn();
  // The handler reads status and body through references, so the assignments below change the next
  // reply without a new handler. No request may reach it once this test body has returned.
  int status = 404;
  std::string body;
  api.Handle("GET", "/api/content/organizations/mine", [&](const auto& r, auto& w) {
    EXPECT_EQ(r.header.Get("Authorization"), "Bearer T");
    EXPECT_EQ(r.header.Get("Accept"), "application/json");
    w.WriteHeader(status);
    w.Write(body);
  });
  const Context bg;
  LogLines logs;
  EXPECT_TRUE(myOrganizations(bg).empty());
  EXPECT_EQ(logs.Count("organizations/mine: http 404"), 1);
  // 119 s after the 404 the empty set still answers. The 2 s added below make it 121 s, and by
  // then the set has run out.
  clock.Advance(119s);
  EXPECT_FALSE(IsOrganizationMember(bg, "acme"));
  EXPECT_EQ(api.Hits("/api/content/organizations/mine"), 1) << "an empty set is cached too";

  clock.Advance(2s);
  status = 200;
  body = R"({"items":[{"slug":" Acme "},{"slug":""},{"slug":"beta","name":"B"}],"total":2})";
  // Slugs are trimmed and lower-cased when the set is built, and the name looked up is treated the
  // same way, so "  ACME " finds the slug sent as " Acme ".
  EXPECT_EQ(myOrganizations(bg), (std::set<std::string>{"acme", "beta"}));
  EXPECT_TRUE(IsOrganizationMember(bg, "  ACME "));
  EXPECT_FALSE(IsOrganizationMember(bg, "   "));

  // A failing server keeps the last set and is not asked for 20 s.
  clock.Advance(121s);
  status = 500;
  EXPECT_EQ(myOrganizations(bg), (std::set<std::string>{"acme", "beta"}));
  const int hits = api.Hits("/api/content/organizations/mine");
  clock.Advance(19s);
  EXPECT_TRUE(IsOrganizationMember(bg, "beta"));
  EXPECT_EQ(api.Hits("/api/content/organizations/mine"), hits);
  // 21 s after the failure the server is asked once more. It still answers 500, so the old set
  // goes on answering for beta.
  clock.Advance(2s);
  EXPECT_TRUE(IsOrganizationMember(bg, "beta"));
  EXPECT_EQ(api.Hits("/api/content/organizations/mine"), hits + 1);

  // A reply that does not decode fails the fetch.
  status = 200;
  body = "not json";
  EXPECT_FALSE(fetchMyOrganizations(bg));
}

TEST_F(Identity, WithoutACachedSetAFailureIsAskedAgain) {
  SignIn();
  api.Reply("GET", "/api/content/organizations/mine", 500, "x");
  const Context bg;
  // Both questions come at the same clock time, yet both reach the server: with no earlier set to
  // keep, a failure is neither cached nor followed by a back-off. A 404 differs, since its empty
  // set is kept.
  EXPECT_TRUE(myOrganizations(bg).empty());
  EXPECT_TRUE(myOrganizations(bg).empty());
  EXPECT_EQ(api.Hits("/api/content/organizations/mine"), 2);
}

model::Modpack Rec(std::string author, std::optional<model::Owner> owner = std::nullopt) {
  model::Modpack m;
  m.Author = std::move(author);
  m.Owner = std::move(owner);
  return m;
}
model::Owner Own(std::string kind, std::string key = "") {
  model::Owner o;
  o.Kind = std::move(kind);
  o.Key = std::move(key);
  return o;
}

TEST_F(Identity, EditRightTable) {
  SignedInAs(777);
  api.Reply("GET", "/api/content/organizations/mine", 200, R"({"items":[{"slug":"acme"}]})");
  // Owners of kind system or external refuse even the author 777. An organisation only adds a way
  // in: a member may edit a pack by author 1, and the author 777 may edit without being a member.
  // Kinds are trimmed but compared by case, so System falls through to the author rule, while
  // organisation keys ignore case.
  struct Case {
    const char* name;
    model::Modpack pack;
    bool editable;
  } cases[] = {
      {"own author", Rec("777"), true},
      {"own author with blanks", Rec(" 777\t"), true},
      {"other author", Rec("778"), false},
      {"signed author", Rec("+777"), false},
      {"letter after digits", Rec("777x"), false},
      {"zero", Rec("0"), false},
      {"empty", Rec(""), false},
      {"system owner", Rec("777", Own("system")), false},
      {"system with blanks", Rec("777", Own(" system ")), false},
      {"external owner", Rec("777", Own("external")), false},
      {"capital System is no rule", Rec("777", Own("System")), true},
      {"member of the organisation", Rec("1", Own("organization", " ACME ")), true},
      {"non-member author", Rec("777", Own("organization", "other")), true},
      {"non-member, not the author", Rec("1", Own("organization", "other")), false},
      {"key is never the public id", Rec("", Own("organization", "777")), false},
      {"unknown kind", Rec("777", Own("user")), true},
  };
  for (const auto& c : cases) EXPECT_EQ(CanCurrentUserEditPack(c.pack), c.editable) << c.name;
}

TEST_F(Identity, NoRightWithoutAnIdentity) {
  // Signed out: even the author's own record is not editable.
  EXPECT_FALSE(CanCurrentUserEditPack(Rec("777")));
  // With a session, the 503 makes the look-up fall back on this id. The right is still decided by
  // comparing ids, so 778 stays refused.
  ASSERT_TRUE(uimemory::Set("identity.publicID", "777"));
  SignIn();
  Profile(503, "down");
  EXPECT_TRUE(CanCurrentUserEditPack(Rec("777"))) << "the remembered id stands in";
  EXPECT_FALSE(CanCurrentUserEditPack(Rec("778")));
}

TEST_F(Identity, EnsureCurrentAuthorFillsOnlyTheUsersOwnNewPacks) {
  const Context bg;
  model::Modpack blank;
  EXPECT_FALSE(EnsureCurrentAuthor(bg, blank)) << "signed out";
  EXPECT_EQ(blank.Author, "");

  SignedInAs(777);
  model::Modpack published;
  published.Published = true;
  model::Modpack external = Rec("", Own("external"));
  model::Modpack authored = Rec(" 5 ");
  // Each of the three has its own bar: published, owned externally, or already given an author.
  // The copy shows that a refusal leaves the whole record alone, down to the blanks in " 5 ".
  for (model::Modpack* m : {&published, &external, &authored}) {
    const model::Modpack before = *m;
    EXPECT_FALSE(EnsureCurrentAuthor(bg, *m));
    EXPECT_EQ(*m, before);
  }
  // An owner kind made of blanks counts as no owner, and an author made of blanks as no author, so
  // 777 is filled in.
  model::Modpack blankKind = Rec("  ", Own("  "));
  EXPECT_TRUE(EnsureCurrentAuthor(bg, blankKind));
  EXPECT_EQ(blankKind.Author, "777");
}

TEST_F(Identity, LoadingAPackGivesABlankAuthorTheCurrentIdAndWritesIt) {
  SignedInAs(4242);
  model::Modpack m;
  m.Name = "A";
  m.PackID = "id-1";
  ASSERT_TRUE(PersistMetaModel(tmp / "p", "x", m));
  auto p = loadPackFromDir(tmp / "p");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Modpack.Author, "4242");
  // The record is read from the folder again because p alone would show 4242 even if the id had
  // been filled in only in memory.
  auto stored = ReconcileMetaState(tmp / "p");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Author, "4242");
}

}  // namespace
}  // namespace kx::mine::modload
