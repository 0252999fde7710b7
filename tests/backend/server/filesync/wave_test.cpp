// The download wave and artifact recovery against loopback fakes of the
// content-addressed pack files, with .mrpack archives written by python3.
#include <gtest/gtest.h>

#include "sync_fixture.h"

namespace kx::server::filesync {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Sets up download and recovery items for the tests below. Each helper works out size and hash
// from the body it is given, so a test breaks one property at a time, either by passing a
// different body or by changing a field of the finished item.
class Wave : public SyncFixture {
 protected:
  directDownloadItem Direct(const std::string& rel, const std::string& body, const std::string& url,
                            const std::string& source = "") {
    return {{rel, static_cast<std::int64_t>(body.size()), Sha256Hex(body)}, url, source, "", "", std::nullopt,
            dir + "/" + rel, ""};
  }
  // The body is what the record promises, which need not be what the archive holds; origin is the
  // entry's path as recorded for the archive. A mismatch test passes "1234" here for an entry that
  // really holds "12345".
  artifactExtractItem FromArtifact(const model::Artifact& a, const std::string& rel, const std::string& body,
                                   const std::string& origin) {
    return {{rel, static_cast<std::int64_t>(body.size()), Sha256Hex(body)}, a, origin, dir + "/" + rel};
  }
  // An .mrpack whose index lies in the folder "Pack", served by the fake.
  model::Artifact Mrpack(const Entries& entries, const std::string& id = "mr", const std::string& rel = "_kxcache/src.mrpack") {
    // The id names both the local build file and the served route, so two archives in one test
    // need different ids.
    const std::string built = tmp / ("built-" + id + ".mrpack");
    PyZip(built, entries);
    const std::string bytes = Slurp(built);
    // Hash and size are taken from the finished archive's bytes, so the artifact record matches
    // exactly what the fake serves.
    const std::string sha = Serve("/artifacts/" + id, bytes);
    return {.ID = id, .Type = "modpack_archive", .Name = "Source", .Path = rel, .SHA256 = sha,
            .Size = static_cast<std::int64_t>(bytes.size()), .URL = Url("/artifacts/" + id)};
  }
  // tmp belongs to the base class and is already constructed when this initialiser runs.
  const std::string dir = tmp / "game/modpacks/p";
};

TEST_F(Wave, DownloadsOncePerPathAndArchive) {
  const std::string a = "first file", b = "second file";
  // The content's hash is part of the URL. The second file's space is written %20 there, while its
  // target path keeps a real space.
  const std::string shaA = Serve("/modpacks/files/" + Sha256Hex(a) + "/a.jar", a);
  Serve("/modpacks/files/" + Sha256Hex(b) + "/my%20b.jar", b);
  model::Artifact art = Mrpack({{"Pack/modrinth.index.json", "{}"}, {"Pack/overrides/config/x.txt", "x"}});

  std::vector<directDownloadItem> direct = {
      Direct("mods/a.jar", a, Url("/modpacks/files/" + shaA + "/a.jar")),
      Direct("mods/my b.jar", b, Url("/modpacks/files/" + Sha256Hex(b) + "/my%20b.jar")),
  };
  // The same targets again: different in letter case, "." and doubled separators.
  auto twin = direct[0];
  // The first twin differs from its original in folder case and a "." segment, the next one in a
  // doubled slash. Just the absolute target is altered, so that must be what duplicates are
  // recognised by.
  twin.DestAbs = dir + "/MODS/./a.jar";
  direct.push_back(twin);
  auto twin2 = direct[1];
  twin2.DestAbs = dir + "//mods/my b.jar";
  direct.push_back(twin2);
  std::vector<artifactExtractItem> artifacts;
  // Ten files out of one archive must cost a single archive download, checked below through the
  // fake's hit count.
  for (int i = 0; i < 10; ++i) artifacts.push_back(FromArtifact(art, "config/f" + std::to_string(i), "x", "config/x.txt"));
  // A direct item for the archive's own target wins over its archive task.
  model::Modpack rec = Record("P", "p");

  auto wave = startPackDownloads(env, "p", dir, direct, rec, artifacts);
  ASSERT_TRUE(wave) << wave.error().message();
  // Direct targets come first and the archive last, each in the spelling of its first appearance;
  // the two twins add nothing.
  EXPECT_EQ(wave->paths, (std::vector<std::string>{dir + "/mods/a.jar", dir + "/mods/my b.jar", dir + "/_kxcache/src.mrpack"}));
  ASSERT_TRUE(wave->wait(env, Context::Background()));
  EXPECT_EQ(Slurp(dir + "/mods/a.jar"), a);
  EXPECT_EQ(Slurp(dir + "/mods/my b.jar"), b);
  EXPECT_EQ(api.Hits("/artifacts/mr"), 1);
  auto snap = mgr->TaskSnapshot(dir + "/mods/my b.jar");
  ASSERT_TRUE(snap);

  // Present and correct now: no task for the archive, nothing queued at all.
  auto again = startPackDownloads(env, "p", dir, {}, rec, artifacts);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->paths.empty());
  EXPECT_TRUE(again->wait(env, Context::Background()));
  // The count is still 1: the archive already on disk matched its record and was not fetched
  // again.
  EXPECT_EQ(api.Hits("/artifacts/mr"), 1);

  // Direct before artifact for one target path.
  model::Artifact same = art;
  same.Path = "mods/a2.jar";
  // A new path and a hash that matches no file keep this artifact from counting as already
  // present. Its target mods/a2.jar then differs from the direct item's mods/A2.jar in letter case
  // alone, so the two compete for one path.
  same.SHA256 = Sha256Hex("zzz");
  auto d = Direct("mods/A2.jar", a, Url("/modpacks/files/" + shaA + "/a.jar"));
  auto both = startPackDownloads(env, "p", dir, {d}, rec, {FromArtifact(same, "config/q", "x", "q")});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->paths, (std::vector<std::string>{dir + "/mods/A2.jar"}));
  EXPECT_TRUE(both->wait(env, Context::Background()));
}

TEST_F(Wave, RefusalsBeforeAnythingIsQueued) {
  auto noURL = Direct("mods/m.jar", "m", "", "modrinth");
  auto w = startPackDownloads(env, "p", dir, {noURL}, Record("P", "p"), {});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "empty download urls for mods/m.jar");
  // The error is returned before the manager receives a task, so a refused wave leaves no
  // half-queued downloads to clean up.
  EXPECT_TRUE(mgr->Snapshots().empty());

  // The URL is left out and the archive is not on disk, so there is no way to obtain it.
  model::Artifact bare{.ID = "x", .Type = "modpack_archive", .Path = "_kxcache/x.mrpack", .SHA256 = "00", .Size = 3};
  auto w2 = startPackDownloads(env, "p", dir, {}, Record("P", "p"), {FromArtifact(bare, "a", "a", "a")});
  ASSERT_FALSE(w2);
  EXPECT_EQ(w2.error().message(), "artifact x cannot be restored without url");
  model::Artifact escape = bare;
  // The copy still has no URL, yet the error expected is about the path: the path check must come
  // before the one for a missing URL.
  escape.Path = "../x.mrpack";
  auto w3 = startPackDownloads(env, "p", dir, {}, Record("P", "p"), {FromArtifact(escape, "a", "a", "a")});
  ASSERT_FALSE(w3);
  EXPECT_TRUE(w3.error().message().starts_with("artifact x has unsafe path: ")) << w3.error().message();
}

TEST_F(Wave, URLCandidates) {
  directDownloadItem cf{{"mods/c.jar", 1, "ab"}, " https://edge.forgecdn.net/files/1/2/c.jar ", "", "11", "22",
                        std::nullopt, "", ""};
  Strings urls = resolveDirectDownloadURLs(cf);
  // Asserted rather than expected, because the lines below index into the list.
  ASSERT_GE(urls.size(), 2u);
  EXPECT_EQ(urls[0], "https://edge.forgecdn.net/files/1/2/c.jar");
  EXPECT_NE(urls[1].find("/api/mods/curseforge/project/11/file/22/download"), std::string::npos) << urls[1];
  auto task = directDownloadTask("p", cf);
  ASSERT_TRUE(task);
  // The first candidate becomes the task's main URL and the rest, in the same order, its
  // fallbacks.
  EXPECT_EQ(task->FallbackURLs, Strings(urls.begin() + 1, urls.end()));
  EXPECT_EQ(task->Context->Kind, "filesync");
  EXPECT_EQ(task->Context->Title, "c.jar");

  directDownloadItem mr{{"mods/m.jar", 1, "ab"}, "https://cdn.modrinth.com/data/AA/versions/BB/m.jar", "modrinth",
                        "", "", std::nullopt, "", "M"};
  Strings m = resolveDirectDownloadURLs(mr);
  ASSERT_GE(m.size(), 2u);
  EXPECT_EQ(m[0], "https://cdn.modrinth.com/data/AA/versions/BB/m.jar");
  directDownloadItem plain{{"f", 1, "ab"}, " https://example.org/f ", "direct", "", "", std::nullopt, "", ""};
  // A plain host gets no extra candidates; the surrounding spaces are trimmed and that one URL is
  // the whole list.
  EXPECT_EQ(resolveDirectDownloadURLs(plain), Strings{"https://example.org/f"});
}

TEST_F(Wave, DirectStageCallsBackPerItem) {
  const std::string body = "curse bytes";
  Serve("/dl/c.jar", body);
  std::vector<std::string> seen;
  auto st = runDirectDownloads(env, Context::Background(), "p", {Direct("mods/c.jar", body, Url("/dl/c.jar"))},
                               [&](const directDownloadItem& it) { seen.push_back(it.Desc.path); });
  ASSERT_TRUE(st) << st.error().message();
  // seen is filled without a lock and read right after the call, so the stage must have finished
  // its callbacks by the time it returns.
  EXPECT_EQ(seen, Strings{"mods/c.jar"});
  EXPECT_EQ(Slurp(dir + "/mods/c.jar"), body);
}

TEST_F(Wave, RecoveryFromMrpackWithRootFolder) {
  // The index sits in "Pack", which makes that folder the archive's root: "config/a.txt" is found
  // as "Pack/overrides/config/a.txt". "config/top.txt" exists both at the top level and under
  // overrides, to show which one wins.
  model::Artifact art = Mrpack({{"Pack/", ""},
                                {"Pack/modrinth.index.json", "{}"},
                                {"Pack/overrides/config/a.txt", "from overrides"},
                                {"config/top.txt", "top level"},
                                {"Pack/overrides/config/top.txt", "not this"},
                                {"Pack/overrides/long.txt", "12345"},
                                {"Pack/overrides/res/pack.zip", "zip"}});
  // The second origin starts with a slash, which must be ignored for the lookup to match. The last
  // two items cannot be restored: one has the wrong length, the other has no entry.
  std::vector<artifactExtractItem> items = {
      FromArtifact(art, "config/a.txt", "from overrides", "config/a.txt"),
      FromArtifact(art, "config/top.txt", "top level", "/config/top.txt"),
      FromArtifact(art, "long.txt", "1234", "long.txt"),  // one byte too long in the archive
      FromArtifact(art, "gone.txt", "g", "nowhere/gone.txt"),
  };
  std::vector<std::string> calls;
  auto st = runArtifactRecovery(env, Context::Background(), dir, "p", items,
                                [&](const artifactExtractItem& it) { calls.push_back(it.Desc.path); });
  ASSERT_TRUE(st) << st.error().message();
  // The callback runs for each item in order, including the two that were not restored, so a call
  // means "dealt with" and not "written".
  EXPECT_EQ(calls, (Strings{"config/a.txt", "config/top.txt", "long.txt", "gone.txt"}));
  EXPECT_EQ(Slurp(dir + "/config/a.txt"), "from overrides");
  EXPECT_EQ(Slurp(dir + "/config/top.txt"), "top level");
  EXPECT_FALSE(fs::exists(dir + "/long.txt"));
  EXPECT_FALSE(fs::exists(dir + "/long.txt.kxpart"));
  EXPECT_FALSE(fs::exists(dir + "/gone.txt"));

  // Every item missing still succeeds.
  EXPECT_TRUE(runArtifactRecovery(env, Context::Background(), dir, "p",
                                  {FromArtifact(art, "x1", "x", "no/x1"), FromArtifact(art, "x2", "x", "no/x2")},
                                  nullptr));
}

TEST_F(Wave, EntryOneByteTooLongLeavesTargetAlone) {
  const std::string archive = tmp / "one.zip";
  PyZip(archive, {{"e", "abcd"}});
  auto zr = archive::ZipReader::Open(archive);
  ASSERT_TRUE(zr);
  const std::string target = tmp / "out/e";
  WriteText(target, "old");
  // The hash is that of the first three bytes, "abc", so a reader that merely cut the entry at the
  // limit would accept it. The length has to be checked too. The outer result reports read errors,
  // the inner bool whether the entry matched.
  auto w = writeZipEntryVerified(*zr, 0, target, 3, Sha256Hex("abc"));
  ASSERT_TRUE(w);
  EXPECT_FALSE(*w);
  // The old content outlives a mismatch, so the target may be replaced only once size and hash
  // have both been confirmed.
  EXPECT_EQ(Slurp(target), "old");
  EXPECT_FALSE(fs::exists(target + ".kxpart"));
  auto wrongHash = writeZipEntryVerified(*zr, 0, target, 4, Sha256Hex("abce"));
  ASSERT_TRUE(wrongHash);
  EXPECT_FALSE(*wrongHash);
  auto ok = writeZipEntryVerified(*zr, 0, target, 4, Sha256Hex("abcd"));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
  EXPECT_EQ(Slurp(target), "abcd");
  // Size 0 means no known size, not an empty entry: the four bytes are accepted.
  auto any = writeZipEntryVerified(*zr, 0, tmp / "out/any", 0, "");
  ASSERT_TRUE(any);
  EXPECT_TRUE(*any);
}

TEST_F(Wave, EntryStopsInflatingAtItsLimit) {
  // 4 MiB of one byte deflates to a few KiB; its stored CRC is broken, so
  // only a reader that goes on to the end of the entry ever sees the fault.
  const std::string archive = tmp / "bomb.zip";
  PyZip(archive, {{"e", std::string(4 << 20, 'a')}});
  std::string bytes = Slurp(archive);
  const size_t central = bytes.find(std::string("PK\x01\x02", 4));
  ASSERT_NE(central, std::string::npos);
  // Both copies of the checksum get the same change in the same byte, so the headers still agree
  // with each other and the fault lies between them and the data.
  bytes[14] ^= 0x5a;            // the local header's CRC-32
  bytes[central + 16] ^= 0x5a;  // the central directory's
  WriteText(archive, bytes);
  auto zr = archive::ZipReader::Open(archive);
  ASSERT_TRUE(zr);
  for (std::int64_t size : {std::int64_t{10}, std::int64_t{0}}) {
    SCOPED_TRACE(size);
    // For size 10 the hash fits the first ten bytes, so the mismatch can come only from the
    // eleventh. For size 0 an error is expected before any hash comparison matters.
    const std::string want = size ? Sha256Hex(std::string(size, 'a')) : Sha256Hex("a");
    auto w = writeZipEntryVerified(*zr, 0, tmp / "out/bomb", size, want);
    if (size) {
      // Stopped one byte past the size the record gives: a mismatch, not a
      // read to the end.
      ASSERT_TRUE(w) << w.error().message();
      EXPECT_FALSE(*w);
    } else {
      // Without a size the entry is read whole, and the broken CRC shows.
      EXPECT_FALSE(w);
    }
    EXPECT_FALSE(fs::exists(tmp / "out/bomb"));
    EXPECT_FALSE(fs::exists(tmp / "out/bomb.kxpart"));
  }
}

TEST_F(Wave, ZipModpackArchiveRefused) {
  model::Artifact art = Mrpack({{"modrinth.index.json", "{}"}}, "z", "_kxcache/src.zip");
  auto st = runArtifactRecovery(env, Context::Background(), dir, "p", {FromArtifact(art, "a", "a", "a")}, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unsupported artifact type for recovery: modpack_archive");
}

}  // namespace
}  // namespace kx::server::filesync
