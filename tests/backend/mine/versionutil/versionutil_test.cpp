/*
 * Runs tables of id strings through the version helpers and compares exact results. The first two
 * tests send each id through ParseReleaseID, LooksLikeReleaseID and BaseReleaseID together, so the
 * three have to agree on what a release id is. The other tables pin the answers built on such ids:
 * quick play support, the Java major and the ids to try in a lookup.
 */
#include "backend/mine/versionutil/versionutil.h"

#include <gtest/gtest.h>

namespace kx::mine::versionutil {
namespace {

TEST(ParseReleaseID, ReadsNumbersOfBothSchemes) {
  struct Case {
    std::string id;
    ReleaseID want;
  };
  const Case cases[] = {
      {"  1.20.4 \t", {"1.20.4", 1, 20, 4, 3, true, false}},
      {"1.7.10-forge", {"1.7.10", 1, 7, 10, 3, true, false}},
      {"1.7.10-forge-10.13.4.1614", {"1.7.10", 1, 7, 10, 3, true, false}},
      {"26.1", {"26.1", 26, 1, 0, 2, false, true}},
      {"25.0.1.7", {"25.0.1.7", 25, 0, 1, 4, false, true}},
      {"24.3", {"24.3", 24, 3, 0, 2, false, false}},
      {"+1.8", {"+1.8", 1, 8, 0, 2, true, false}},
      {"1. 8 . 9", {"1. 8 . 9", 1, 8, 9, 3, true, false}},
  };
  for (const auto& c : cases) {
    auto r = ParseReleaseID(c.id);
    EXPECT_TRUE(r.parsed) << c.id;
    EXPECT_EQ(r.id, c.want) << c.id;
    EXPECT_TRUE(LooksLikeReleaseID(c.id)) << c.id;
    EXPECT_EQ(BaseReleaseID(c.id), c.want.Base) << c.id;
  }
}

TEST(ParseReleaseID, RefusesWhatIsNotAReleaseID) {
  // An overflowing number is refused, not wrapped or clamped.
  for (std::string id : {"1", "1.", "1.x", "24w14a", "", "   ", "-1.2", "b1.7.3", "rd-132211", "1..2",
                         "1.99999999999999999999", "1.2a"}) {
    auto r = ParseReleaseID(id);
    EXPECT_FALSE(r.parsed) << id;
    EXPECT_EQ(r.id, ReleaseID{}) << id;
    EXPECT_FALSE(LooksLikeReleaseID(id)) << id;
    EXPECT_EQ(BaseReleaseID(id), "") << id;
  }
}

TEST(SupportsQuickPlay, Table) {
  // The first number decides before the second: "0.30" is refused although 30 is above 20, and
  // "2.0" passes.
  const std::pair<std::string, bool> cases[] = {
      {"1.19.4", false}, {"1.20", true},  {"1.20.1-forge-47.2.0", true}, {"26.1", true},
      {"0.30", false},   {"2.0", true},   {"24w14a", false},             {"", false},
  };
  for (auto& [id, want] : cases) EXPECT_EQ(SupportsQuickPlay(id), want) << id;
}

TEST(InferJavaMajor, Table) {
  // The patch matters inside 1.20: a missing one counts as 0 and gives 17, and 1.20.5 starts 21. 0
  // means no answer.
  const std::pair<std::string, int> cases[] = {
      {"1.8.9", 8},  {"1.16.5", 8},  {"1.17.1", 16}, {"1.18", 17},   {"1.20.4", 17}, {"1.20.5", 21},
      {"1.20", 17},  {"1.21.1", 21}, {"1.25", 21},   {"1.26", 25},   {"26.1", 25},   {"2.0", 0},
      {"24w14a", 0}, {"0.5", 0},
      {"1.7.10-forge", 8}, {"", 0},
  };
  for (auto& [id, want] : cases) EXPECT_EQ(InferJavaMajor(id), want) << id;
}

TEST(CandidateIDs, Table) {
  using L = std::vector<std::string>;
  // Order counts: the trimmed id, then its base, then the twin with "1." added or removed.
  // "26.1-rc1" gives itself, "26.1" and "1.26.1"; two-part "1.26" gets no twin.
  const std::pair<std::string, L> cases[] = {
      {"1.20.1", {"1.20.1"}},
      {" 1.20.1\n", {"1.20.1"}},
      {"1.20.1-forge-47.2.0", {"1.20.1-forge-47.2.0", "1.20.1"}},
      {"26.1", {"26.1", "1.26.1"}},
      {"1.26.1", {"1.26.1", "26.1"}},
      {"1.26", {"1.26"}},
      {"26.1-rc1", {"26.1-rc1", "26.1", "1.26.1"}},
      {"1.26.1-pre2", {"1.26.1-pre2", "1.26.1", "26.1"}},
      {"24w14a", {"24w14a"}},
      {"", {}},
  };
  for (auto& [id, want] : cases) EXPECT_EQ(CandidateIDs(id), want) << id;
}

}  // namespace
}  // namespace kx::mine::versionutil
