/*
 * Checks how version files and the version list are decoded, written back and searched. Published
 * files from the fixtures folder prove that real data survives a round trip, and small
 * hand-written JSON pins down the edge cases. Reading is lenient in places: a string, a list or
 * null all become one argument shape, and several time layouts are accepted. Writing uses one
 * fixed form for each of them. Search by id works on the decoded list and tries several spellings
 * of the wanted id.
 */
#include "backend/mine/install/vanilla/meta/version.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/tempdir.h"

namespace kx::mine::install::vanilla::meta {
namespace {

using kx::testing::FixturesDir;
using kx::testing::Slurp;

std::string mojangDir() { return FixturesDir() + "/real/mojang"; }

TEST(VersionMetaRealData, EveryPublishedVersionFileReadsAndRoundTrips) {
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(mojangDir() + "/versions")) {
    SCOPED_TRACE(e.path().string());
    std::string raw = Slurp(e.path().string());
    ASSERT_FALSE(raw.empty());
    auto m = json::Parse<VersionMeta>(raw);
    ASSERT_TRUE(m) << m.error().message();
    // Ties the decoded id to the file it came from, so a file saved under the wrong name is
    // noticed.
    EXPECT_EQ(m->id + ".json", e.path().filename().string());
    EXPECT_FALSE(m->mainClass.empty());
    EXPECT_FALSE(m->libraries.empty());
    EXPECT_TRUE(m->downloads.contains("client"));
    EXPECT_FALSE(m->releaseTime.IsZero());
    // What we write reads back as the same record.
    std::string written = EncodeVersionFile(*m);
    EXPECT_TRUE(written.ends_with("}\n"));
    // The written file is indented by two spaces and ends with a newline, so it stays readable on
    // disk.
    EXPECT_NE(written.find("\n  \"id\": "), std::string::npos);
    auto again = json::Parse<VersionMeta>(written);
    ASSERT_TRUE(again) << again.error().message();
    // Records are compared, not text: writing normalises times and argument forms, so the bytes
    // may differ from raw while the meaning must not.
    EXPECT_EQ(*again, *m);
    ++files;
  }
  // Without this count an empty fixtures folder would pass, because the loop would check nothing.
  // Adding or removing a version file means changing this number.
  EXPECT_EQ(files, 10);
}

TEST(VersionMetaRealData, ModernArgumentsKeepTheirRules) {
  auto m = json::Parse<VersionMeta>(Slurp(mojangDir() + "/versions/1.20.1.json"));
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->arguments);
  // The first game arguments are plain strings; later ones carry rules with
  // features, and the JVM list opens with OS-specific entries.
  EXPECT_EQ(m->arguments->game.front(), (ArgumentEntry{{}, {"--username"}}));
  // Picks the first game argument that has rules; the plain strings before it decode to entries
  // with an empty rule list.
  auto withFeatures = std::find_if(m->arguments->game.begin(), m->arguments->game.end(),
                                   [](const ArgumentEntry& a) { return !a.rules.empty(); });
  ASSERT_NE(withFeatures, m->arguments->game.end());
  EXPECT_TRUE(withFeatures->rules[0].features.at("is_demo_user"));
  EXPECT_EQ(withFeatures->value, (StringOrSlice{"--demo"}));
  ASSERT_TRUE(m->arguments->jvm.front().rules.at(0).os);
  EXPECT_EQ(m->arguments->jvm.front().rules[0].os->name, "osx");
  EXPECT_EQ(m->javaVersion->majorVersion, 17);
  // The published time ends in +00:00, and a zero offset is written as Z.
  EXPECT_EQ(FormatFlexTime(m->releaseTime), "2023-06-12T13:25:51Z");
}

// The entries must keep the order of the file, from the snapshot at the front to rd-132211 at the
// back. Sorting them while decoding would break the checks on both ends.
TEST(VersionManifestRealData, ReadsInServerOrder) {
  auto m = json::Parse<VersionManifest>(Slurp(mojangDir() + "/version_manifest_v2.json"));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->latest.release, "26.2");
  EXPECT_EQ(m->latest.snapshot, "26.3-snapshot-9");
  ASSERT_EQ(m->versions.size(), 907u);
  EXPECT_EQ(m->versions.front().id, "26.3-snapshot-9");
  EXPECT_EQ(m->versions.back().id, "rd-132211");
  auto r = m->FindByID("1.20.1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, "release");
  EXPECT_EQ(r->sha1.size(), 40u);
  EXPECT_TRUE(r->url.ends_with("/1.20.1.json"));
}

TEST(VersionManifest, ATimeStampOutsideRFC3339FailsTheWholeDecode) {
  // Only "time" is malformed here: it has a fraction and an offset without a colon. The
  // releaseTime of a version file accepts that same layout, but a list entry does not, and one bad
  // entry fails the whole list.
  auto bad = json::Parse<VersionManifest>(
      R"({"latest":{},"versions":[{"id":"a","type":"release","url":"u","time":"2023-06-12T13:25:51.123+0000",)"
      R"("releaseTime":"2023-06-12T13:25:51+00:00"}]})");
  EXPECT_FALSE(bad);
}

TEST(ArgumentEntry, MixedFormsReadIntoOneShapeAndWriteAsObjects) {
  auto a = json::Parse<Arguments>(
      R"({"game":["--a",{"rules":[{"action":"allow","features":{"has_custom_resolution":true}}],"value":["--w","${w}"]},)"
      R"({"rules":[{"action":"allow","os":{"name":"linux","arch":"x86"}}],"value":"-Xss1M"},null],"jvm":[]})");
  ASSERT_TRUE(a) << a.error().message();
  // The null at the end still takes a place, so four entries come out and the last one equals a
  // default ArgumentEntry.
  ASSERT_EQ(a->game.size(), 4u);
  EXPECT_EQ(a->game[0], (ArgumentEntry{{}, {"--a"}}));
  EXPECT_EQ(a->game[1].value, (StringOrSlice{"--w", "${w}"}));
  EXPECT_TRUE(a->game[1].rules[0].features.at("has_custom_resolution"));
  EXPECT_EQ(a->game[2].value, (StringOrSlice{"-Xss1M"}));
  EXPECT_EQ(a->game[2].rules[0].os->arch, "x86");
  EXPECT_EQ(a->game[3], ArgumentEntry{});
  // Writing always gives an object with a list: "--a" comes back as {"value":["--a"]}, and empty
  // rules are left out.
  EXPECT_EQ(json::Marshal(a->game[0]), R"({"value":["--a"]})");
  EXPECT_EQ(json::Marshal(a->game[2]),
            R"({"rules":[{"action":"allow","os":{"name":"linux","arch":"x86"}}],"value":["-Xss1M"]})");
}

TEST(ArgumentEntry, OtherJSONValuesAreErrors) {
  // A number, a nested list and a boolean are no argument forms. They are refused rather than
  // skipped, since a silently dropped argument would change the launch command.
  for (std::string in : {R"({"game":[5]})", R"({"game":[["x"]]})", R"({"game":[true]})"}) {
    auto a = json::Parse<Arguments>(in);
    EXPECT_FALSE(a) << in;
  }
}

TEST(StringOrSlice, ReadsStringsListsAndNull) {
  struct Case {
    std::string in;
    StringOrSlice want;
  };
  // Null, an empty list and a missing key all end as the same empty list, so readers cannot and
  // need not tell them apart.
  const Case cases[] = {
      {R"({"value":"x"})", {"x"}},
      {R"({"value":["x","y"]})", {"x", "y"}},
      {R"({"value":null})", {}},
      {R"({"value":[]})", {}},
      {R"({})", {}},
  };
  for (const auto& c : cases) {
    auto e = json::Parse<ArgumentEntry>(c.in);
    ASSERT_TRUE(e) << c.in << ": " << e.error().message();
    EXPECT_EQ(e->value, c.want) << c.in;
  }
}

TEST(StringOrSlice, RefusesOtherValuesWithTheRawInput) {
  // The message quotes the complete value, not just the part that failed: in [1,"a"] only the 1 is
  // wrong, yet the whole list appears.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"value":5})", "StringOrSlice: unexpected json: 5"},
      {R"({"value":[1,"a"]})", R"(StringOrSlice: unexpected json: [1,"a"])"},
      {R"({"value":{"a":1}})", R"(StringOrSlice: unexpected json: {"a":1})"},
  };
  for (const auto& [in, want] : cases) {
    auto e = json::Parse<ArgumentEntry>(in);
    ASSERT_FALSE(e) << in;
    EXPECT_EQ(e.error().message(), want);
  }
}

TEST(FlexTime, ReadsLooselyAndWritesStrictly) {
  struct Case {
    std::string json;      // the releaseTime value as it appears in the file
    std::string written;   // what writing it gives
  };
  // Fractions are dropped on writing and +0200 gains its colon, while a non-zero offset is kept
  // instead of being converted to UTC. Blanks and newlines around the value are trimmed; if
  // nothing is left, the time counts as unset and is written as null.
  const Case cases[] = {
      {R"("2023-06-12T13:25:51+00:00")", R"("2023-06-12T13:25:51Z")"},
      {R"("2023-06-12T13:25:51.123+0000")", R"("2023-06-12T13:25:51Z")"},
      {R"("2023-06-12T13:25:51+0200")", R"("2023-06-12T13:25:51+02:00")"},
      {R"("2023-06-12T13:25:51.123456789-05:30")", R"("2023-06-12T13:25:51-05:30")"},
      {R"("2023-06-12T13:25:51Z")", R"("2023-06-12T13:25:51Z")"},
      {R"(" 2023-06-12T13:25:51Z\n")", R"("2023-06-12T13:25:51Z")"},
      {R"("")", "null"},
      {R"("  ")", "null"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    auto m = json::Parse<VersionMeta>(R"({"releaseTime":)" + c.json + "}");
    ASSERT_TRUE(m) << c.json << ": " << m.error().message();
    std::string out = json::Marshal(m->releaseTime);
    EXPECT_EQ(out, c.written) << c.json;
  }
  // The offset is kept, the instant is the same.
  auto a = ParseFlexTime("2023-06-12T13:25:51+02:00");
  // 13:25:51 at +02:00 is 11:25:51 in UTC, so both values name the same moment although they would
  // be written differently.
  auto b = ParseFlexTime("2023-06-12T11:25:51Z");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->time, b->time);
}

TEST(FlexTime, RefusesNumbersAndUnknownLayouts) {
  // Refused are bare numbers and booleans, a blank instead of the T, month 13 and a missing
  // offset. The years 1600, 2263 and 9999 lie outside what signed 64-bit nanoseconds since 1970
  // can hold, roughly 1677 to 2262, and must fail rather than wrap to a wrong date.
  for (std::string v : {"1686576351", R"("2023-06-12 13:25:51")", R"("2023-13-12T13:25:51Z")", R"("yesterday")",
                        R"("2023-06-12T13:25:51")", "true", R"("2263-01-01T00:00:00Z")", R"("9999-12-31T23:59:59+0000")",
                        R"("1600-01-01T00:00:00.5Z")"}) {
    auto m = json::Parse<VersionMeta>(R"({"releaseTime":)" + v + "}");
    EXPECT_FALSE(m) << v;
  }
}

TEST(FindByID, TrimsAndTriesTheOtherForms) {
  auto manifest = [](std::vector<std::string> ids) {
    VersionManifest m;
    for (auto& id : ids) m.versions.push_back(VersionRef{.id = id, .url = "u/" + id});
    return m;
  };
  struct Case {
    std::vector<std::string> ids;
    std::string want;
    std::optional<std::string> found;
  };
  // An exact match comes first, which is why "26.1" finds itself even when "1.26.1" is listed too.
  // Failing that, a leading "1." is added or removed, and a suffix such as "-rc1" is cut off:
  // "1.20.1-rc1" finds "1.20.1". Listed ids are trimmed for the comparison but returned as they
  // stand, and letter case counts, so "A" does not find "a".
  const Case cases[] = {
      {{"1.20", "1.20.1", "1.20.2"}, " 1.20.1\n", "1.20.1"},
      {{"26.1", "1.21"}, "1.26.1", "26.1"},
      {{"1.26.1", "1.21"}, "26.1", "1.26.1"},
      {{"26.1", "1.26.1"}, "26.1", "26.1"},
      {{"1.20.1", "1.20.1-rc1"}, "1.20.1-rc1", "1.20.1-rc1"},
      {{"1.20.1"}, "1.20.1-rc1", "1.20.1"},
      {{" 1.20.1 "}, "1.20.1", " 1.20.1 "},
      {{"1.20.1"}, "1.20.2", std::nullopt},
      {{"1.20.1"}, "  ", std::nullopt},
      {{"1.20.1"}, "1.20.1-RC1", "1.20.1"},
      {{"a"}, "A", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = manifest(c.ids).FindByID(c.want);
    // Stopping here when the two disagree is what makes reading *c.found below valid: if r holds a
    // value, found does too.
    ASSERT_EQ(r.has_value(), c.found.has_value()) << c.want;
    if (r) {
      EXPECT_EQ(r->id, *c.found) << c.want;
    }
  }
}

}  // namespace
}  // namespace kx::mine::install::vanilla::meta
