// The pack record file against real files: pending files and their
// markers, promotion, restores, plain-JSON records, blocked and failing
// writes, and a writer killed at random moments.
#include "backend/mine/modload/meta.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>

#include <random>
#include <regex>
#include <thread>

#include "backend/mine/modload/carryover.h"
#include "core/json.h"
#include "core/strings.h"
#include "pack_fixture.h"
#include "support/digest.h"
#include "support/env.h"

namespace kx::mine::modload {
namespace {

using namespace testing;
using kx::testing::Sha256Hex;

// A pending file written as a blocked writer leaves it, with its marker.
void WritePending(const TempDir& tmp, const std::string& pack, int seq, const model::Modpack& rec,
                  std::optional<std::string> sha = std::nullopt, bool managed = true, bool marker = true) {
  const std::string path = tmp / (pack + "/meta-updated-" + std::to_string(seq) + ".vekta");
  ASSERT_TRUE(squeeze::EncodeToFile(path, rec, squeeze::SystemOptions()));
  if (!marker) return;
  // The digest defaults to that of the bytes just written, so the marker matches its file unless
  // the caller passes another sum. Passing an empty string is different from passing nothing: it
  // is written as an empty sum.
  PendingMarker m{managed, "2024-01-01T00:00:00Z", "test", sha.value_or(Sha256Hex(Slurp(path))), seq};
  tmp.Write(pack + "/meta-updated-" + std::to_string(seq) + ".vekta.launcher.json", json::MarshalIndent(m, "", "  "));
}

// The sequence is read as a trimmed signed number, so " 3 " gives 3, "+4" gives 4 and "007" gives
// 7. Zero, negative numbers, text without digits and the marker's own longer name give no
// sequence.
TEST(RecordFile, PendingNames) {
  struct Case {
    std::string name;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"meta-updated-1.vekta", 1},   {"meta-updated-007.vekta", 7}, {"meta-updated- 3 .vekta", 3},
      {"meta-updated-+4.vekta", 4},  {"meta-updated-0.vekta", {}},  {"meta-updated--2.vekta", {}},
      {"meta-updated-abc.vekta", {}}, {"meta-updated-.vekta", {}},  {"meta-updated-1.vekta.launcher.json", {}},
      {"meta.vekta", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePendingMetaSequence(c.name), c.want) << c.name;

  // The next path takes the lowest free number, not the highest plus one: with 1 and 3 taken it is
  // 2, and once 2 exists it is 4. The "abc" file counts for nothing.
  TempDir tmp;
  tmp.Write("p/meta-updated-1.vekta", "x");
  tmp.Write("p/meta-updated-3.vekta", "x");
  tmp.Write("p/meta-updated-abc.vekta", "x");
  EXPECT_EQ(*nextPendingMetaPathLocked(tmp / "p"), tmp / "p/meta-updated-2.vekta");
  tmp.Write("p/meta-updated-2.vekta", "x");
  EXPECT_EQ(*nextPendingMetaPathLocked(tmp / "p"), tmp / "p/meta-updated-4.vekta");
}

// An error is recognised by its text alone, wherever the phrase stands and in either letter case.
// The answer decides whether a failed write may turn into a pending file.
TEST(RecordFile, BlockedErrorTexts) {
  for (const char* yes : {"open x: permission denied", "  write x: TEXT FILE BUSY ", "Access is denied.",
                          "The process cannot access the file because it is being used by another process."}) {
    EXPECT_TRUE(isMetaBlockedErr(Error(yes))) << yes;
  }
  // These failures would hit a pending file in the same folder just as well, so they must stay
  // plain errors. An empty text does not count as blocked either.
  for (const char* no : {"write x: no space left on device", "open x: read-only file system", ""}) {
    EXPECT_FALSE(isMetaBlockedErr(Error(no))) << no;
  }
}

TEST(RecordFile, CanonicalWriteVerifiesAndKeepsALastGoodCopy) {
  TempDir tmp;
  const std::string pack = tmp / "p";
  model::Modpack rec = Record("Alpha", "id-1");
  rec.Files.push_back({.Type = "mod", .Path = "mods/a.jar", .SHA256 = "aa", .Size = 3, .Source = "modrinth"});
  // The folder is passed with blanks around it and a trailing slash; the returned path below shows
  // that both are stripped before use.
  auto w = PersistMetaModel(" " + pack + "/ ", "test", rec);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->Mode, "canonical");
  EXPECT_EQ(w->Path, pack + "/meta.vekta");
  // Zero means that no pending file was made, since real sequence numbers start at 1.
  EXPECT_EQ(w->PendingSeq, 0);
  EXPECT_EQ(w->Modpack, rec);
  // The last-good copy is byte for byte the record, so a later restore brings back exactly what
  // was verified.
  EXPECT_EQ(Slurp(pack + "/meta.vekta.lastgood.bak"), Slurp(pack + "/meta.vekta"));
  EXPECT_TRUE(fs::is_directory(pack + "/_kxcache/worlds")) << "cache folders are made with the record";
  // The remembered copy is found with and without the trailing slash, so both spellings of a
  // folder share one entry.
  ASSERT_TRUE(readRememberedMeta(pack + "/"));
  EXPECT_EQ(readRememberedMeta(pack)->Files, rec.Files);
  // The write goes through a temporary name, and a finished write must not leave that name in the
  // folder.
  for (const auto& n : Names(pack)) EXPECT_EQ(n.find(".tmp"), std::string::npos) << n;

  EXPECT_EQ(PersistMetaModel(" ", "x", rec).error().message(), "empty pack dir");
  EXPECT_EQ(PersistMetaBytes(pack, "", "x").error().message(), "empty meta payload");
}

TEST(RecordFile, WrittenBytesThatDoNotDecodeAreReplacedByTheRememberedCopy) {
  TempDir tmp;
  const std::string pack = tmp / "p";
  // Folder "q" has never held a record, so after the failed verification there is nothing to put
  // back and the error carries no note of a restore.
  auto fresh = PersistMetaBytes(tmp / "q", "not a record", "x");
  ASSERT_FALSE(fresh);
  EXPECT_TRUE(fresh.error().message().starts_with("decode verify failed for " + tmp / "q/meta.vekta: decode kxpk failed:"))
      << fresh.error().message();
  EXPECT_FALSE(strings::Contains(fresh.error().message(), "restored")) << "nothing was remembered for that folder";

  ASSERT_TRUE(PersistMetaModel(pack, "x", Record("Good", "id")));
  // The bytes are decoded again after they are written. When that fails, the copy remembered from
  // the write above replaces them, and the call still reports an error although the file on disk
  // is good again.
  auto bad = PersistMetaBytes(pack, "{broken", "x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().ends_with(" (restored last-known-good)")) << bad.error().message();
  EXPECT_EQ(DecodeFile(pack + "/meta.vekta").Name, "Good");

  // Plain JSON passes the verification too, so a caller may hand over either form of record.
  auto plain = PersistMetaBytes(pack, R"({"name":"Plain","pack_id":"p2"})", "x");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->Modpack.Name, "Plain");
}

// Only 2 and 5 qualify: 7 has no marker, 8 has a sum that does not match and 9 is marked as not
// managed. The highest number among the valid files wins, so 5 is promoted although 9 is larger.
TEST(RecordFile, ReconcilePromotesTheNewestValidPendingFile) {
  TempDir tmp;
  const std::string pack = tmp / "p";
  ASSERT_TRUE(PersistMetaModel(pack, "x", Record("Canonical", "id")));
  WritePending(tmp, "p", 2, Record("Two", "id"));
  WritePending(tmp, "p", 5, Record("Five", "id"));
  WritePending(tmp, "p", 7, Record("No marker", "id"), std::nullopt, true, false);
  WritePending(tmp, "p", 8, Record("Wrong sum", "id"), std::string(64, '0'));
  WritePending(tmp, "p", 9, Record("Not ours", "id"), std::nullopt, false);
  tmp.Write("p/meta-updated-0.vekta", "x");
  tmp.Write("p/meta-updated-abc.vekta", "x");

  auto r = ReconcileMetaState(pack);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Name, "Five");
  EXPECT_EQ(DecodeFile(pack + "/meta.vekta").Name, "Five");
  EXPECT_EQ(Slurp(pack + "/meta.vekta.lastgood.bak"), Slurp(pack + "/meta.vekta"));
  // File 2 goes together with the promoted 5. If it stayed, the next reconcile would find it valid
  // and put the older record back over "Five".
  const auto names = Names(pack);
  for (const char* gone : {"meta-updated-2.vekta", "meta-updated-2.vekta.launcher.json", "meta-updated-5.vekta",
                           "meta-updated-5.vekta.launcher.json"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), gone), 0) << gone;
  }
  // Files that fail a check are left alone and not deleted, since they may belong to someone else.
  for (const char* kept : {"meta-updated-7.vekta", "meta-updated-8.vekta", "meta-updated-8.vekta.launcher.json",
                           "meta-updated-9.vekta", "meta-updated-0.vekta", "meta-updated-abc.vekta"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), kept), 1) << kept;
  }

  // An empty payloadSha256 accepts the file, whatever its bytes.
  WritePending(tmp, "p", 3, Record("Unsummed", "id"), "");
  // Number 3 is promoted although 5 was promoted before it: sequence numbers are compared only
  // among the pending files present, not with earlier promotions.
  auto again = ReconcileMetaState(pack);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Name, "Unsummed");
}

TEST(RecordFile, ReconcileRestoresAMissingRecordFromTheLastGoodCopy) {
  TempDir tmp;
  const std::string pack = tmp / "p";
  ASSERT_TRUE(PersistMetaModel(pack, "x", Record("Kept", "id")));
  // Only the canonical file goes; the last-good copy written with it stays and is the source of
  // the restore.
  fs::remove(pack + "/meta.vekta");
  // The capture starts after the first write, so the single line expected below can come only from
  // the reconcile.
  LogCapture logs;
  auto r = ReconcileMetaState(pack);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Name, "Kept");
  EXPECT_EQ(DecodeFile(pack + "/meta.vekta").Name, "Kept");
  ASSERT_EQ(logs.lines.size(), 1u);
  EXPECT_EQ(logs.lines[0], "modload: restored missing meta.vekta for \"Kept\" from last-good backup \"" + pack +
                               "/meta.vekta.lastgood.bak\"");

  // Nothing at all: not found.
  auto none = ReconcileMetaState(tmp / "empty");
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrMetaNotExist()));
}

TEST(RecordFile, AnUndecodableRecordIsMovedAside) {
  TempDir tmp;
  const std::string pack = tmp / "p";
  // The garbage is written straight to disk, so this folder has neither a last-good copy nor a
  // remembered one, and the decode error has to reach the caller.
  tmp.Write("p/meta.vekta", "garbage");
  auto r = ReconcileMetaState(pack);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("decode kxpk failed: ")) << r.error().message();
  EXPECT_FALSE(fs::exists(pack + "/meta.vekta"));
  std::vector<std::string> broken;
  for (const auto& n : Names(pack)) {
    if (n.starts_with("meta.vekta.broken-")) broken.push_back(n);
  }
  ASSERT_EQ(broken.size(), 1u);
  // The 36 characters of hex digits and dashes give each file moved aside its own name, so a
  // second failure does not overwrite the evidence of the first.
  EXPECT_TRUE(std::regex_match(broken[0], std::regex(R"(meta\.vekta\.broken-[0-9a-f-]{36}\.bak)"))) << broken[0];
  EXPECT_EQ(Slurp(pack + "/" + broken[0]), "garbage");

  // With a last-good copy beside it, the record comes back from there.
  ASSERT_TRUE(PersistMetaModel(pack, "x", Record("Good", "id")));
  // This write bypasses the persist call, so the last-good copy still holds "Good" while the
  // canonical file is unreadable.
  tmp.Write("p/meta.vekta", "garbage again");
  LogCapture logs;
  auto back = ReconcileMetaState(pack);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Name, "Good");
  ASSERT_EQ(logs.lines.size(), 1u);
  EXPECT_TRUE(logs.lines[0].starts_with("modload: restored meta.vekta for \"Good\" from last-good backup "));
  EXPECT_TRUE(logs.lines[0].ends_with(" after decode failure"));

  // Without a last-good copy, an older record moved aside serves.
  fs::remove(pack + "/meta.vekta.lastgood.bak");
  // The garbage from the first step already sits in the folder under a similar name, so the search
  // has to pass over backups that do not decode until it finds this one.
  const std::string older = pack + "/meta.vekta.broken-older.bak";
  ASSERT_TRUE(squeeze::EncodeToFile(older, Record("From backup", "id"), squeeze::SystemOptions()));
  tmp.Write("p/meta.vekta", "garbage a third time");
  auto fromBackup = ReconcileMetaState(pack);
  ASSERT_TRUE(fromBackup) << fromBackup.error().message();
  // The process wrote "Good" earlier in this test, yet the result is the backup's record: the file
  // on disk is what gets restored.
  EXPECT_EQ(fromBackup->Name, "From backup");
  EXPECT_TRUE(fs::exists(older)) << "backups stay where they are";
  // The restore also rebuilds the last-good copy that was removed above, so the next failure has a
  // direct source again.
  EXPECT_EQ(DecodeFile(pack + "/meta.vekta.lastgood.bak").Name, "From backup");
}

TEST(RecordFile, PlainLegacyJSONDecodes) {
  TempDir tmp;
  // The padded id comes out trimmed as "abc-1". The blank "pack_version" does not block the
  // camel-case "packVersion", so the version becomes "2.0".
  const std::string legacy =
      R"({"name":"Old","packId":"  abc-1 ","minecraftVersion":"1.20.1","packVersion":"2.0","pack_version":""})";
  const std::string path = tmp.Write("meta.vekta", legacy);
  model::Modpack m;
  // The returned flag tells whether the JSON fallback was used; it is true here because the file
  // is no container.
  auto used = decodeMetaFlexible(path, m);
  ASSERT_TRUE(used) << used.error().message();
  EXPECT_TRUE(*used);
  EXPECT_EQ(m.Name, "Old");
  EXPECT_EQ(m.PackID, "abc-1");
  EXPECT_EQ(m.MinecraftVersion, "1.20.1");
  EXPECT_EQ(m.PackVersion, "2.0");

  // Camel-case keys fill only blank fields; other JSON types are ignored.
  model::Modpack own;
  // The model is still blank, and the fixups do not read "pack_id", so "packId" fills the field
  // with "other". The decoder proper would have to supply "own" first.
  applyLegacyJSONFixups(R"({"pack_id":"own","packId":"other","minecraftVersion":7})", own);
  EXPECT_EQ(own.PackID, "other");
  // With the field filled beforehand, the same key changes nothing. The numeric "minecraftVersion"
  // is skipped instead of being turned into text.
  own.PackID = "own";
  applyLegacyJSONFixups(R"({"packId":"other","minecraftVersion":7})", own);
  EXPECT_EQ(own.PackID, "own");
  EXPECT_EQ(own.MinecraftVersion, "");

  EXPECT_EQ(decodeMetaFlexible(" ", m).error().message(), "empty metaPath");
  // For a missing file both attempts fail, and the error joins the two causes: first the container
  // decode, then the read for the fallback.
  auto missing = decodeMetaFlexible(tmp / "none", m);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(strings::Contains(missing.error().message(), "; fallback read failed: open ")) << missing.error().message();
}

TEST(RecordFile, DecodeMetaBytesLeavesNoTemporaryFile) {
  TempDir tmp;
  kx::testing::EnvGuard env;
  // Temporary files follow TMPDIR, so pointing it at the test's own folder makes a leftover
  // visible in the listing at the end.
  env.Set("TMPDIR", tmp.path());
  EXPECT_EQ(DecodeMetaBytes("").error().message(), "empty meta bytes");
  auto plain = DecodeMetaBytes(R"({"name":"N","packId":"P"})");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->PackID, "P");
  ASSERT_TRUE(squeeze::EncodeToFile(tmp / "c.vekta", Record("Container", "C"), squeeze::SystemOptions()));
  auto container = DecodeMetaBytes(Slurp(tmp / "c.vekta"));
  ASSERT_TRUE(container);
  EXPECT_EQ(container->Name, "Container");
  // These bytes are neither a container nor JSON. This is the path with both decoders failing,
  // where cleaning up is easiest to miss.
  auto bad = DecodeMetaBytes("%%%");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(strings::Contains(bad.error().message(), "; fallback json decode failed: ")) << bad.error().message();
  // Only the container encoded by the test itself may remain, after successful and failed decodes
  // alike.
  EXPECT_EQ(Names(tmp.path()), std::vector<std::string>{"c.vekta"});
}

TEST(RecordFile, RememberedCopiesMergeCatalogFiles) {
  // The folder need not exist, because remembered copies live in memory under the normalised path.
  const std::string dir = "/nonexistent/remember-test";
  model::Modpack first = Record("First", "id");
  first.Files.push_back({.Type = "mod", .Name = "Catalog title", .Path = "mods/a.jar", .Source = "modrinth"});
  RememberPackMeta(dir, first);
  model::Modpack second = Record("Second", "id");
  second.Files.push_back({.Type = "mod", .Path = "mods/a.jar", .Size = 9, .Source = "local"});
  second.Files.push_back({.Type = "mod", .Path = "mods/b.jar"});
  // The trailing slash leads to the same entry, so this call merges into the first copy instead of
  // starting a second one.
  RememberPackMeta(dir + "/", second);
  auto r = readRememberedMeta(dir);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Name, "First") << "only the file list merges";
  // Both records list "mods/a.jar", which stays one entry, while "mods/b.jar" is added. The merged
  // entry keeps its catalog title and source against "local", and takes the size 9 that it lacked.
  ASSERT_EQ(r->Files.size(), 2u);
  EXPECT_EQ(r->Files[0].Name, "Catalog title");
  EXPECT_EQ(r->Files[0].Source, "modrinth");
  EXPECT_EQ(r->Files[0].Size, 9);
  // A blank folder name is ignored, so nothing can be read back under the empty key.
  RememberPackMeta(" ", first);
  EXPECT_FALSE(readRememberedMeta(""));
}

// A record file held by someone else (here: a temporary name the writer
// may not open, as another user's file) turns the write into a pending
// file; the next reconcile promotes it.
TEST(RecordFile, ABlockedWriteBecomesAPendingFile) {
  TempDir tmp;
  const std::string pack = tmp / "p";
  ASSERT_TRUE(PersistMetaModel(pack, "x", Record("Before", "id")));
  // Number 1 is occupied by a file without a marker. The blocked write must take 2, and the
  // reconcile must not touch 1.
  tmp.Write("p/meta-updated-1.vekta", "taken number, no marker");
  // The writer below runs as another user, who needs to pass through the parent folder and to
  // create files in the pack folder. Without these two changes the pending write would be refused
  // as well.
  fs::permissions(tmp.path(), fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(pack, fs::perms::all);
  // The temporary name already exists, owned by the test's user and read-only, so opening it for
  // writing gives "permission denied" while the folder itself stays writable.
  const std::string blocker = tmp.Write("p/meta.vekta.tmp", "");
  fs::permissions(blocker, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

  // The user is changed in a child because the test process has to keep its rights for the
  // clean-up and the later steps. The result comes back as one string, since assertions made in
  // the child would not count here.
  std::string out = InChild([&]() -> std::string {
    if (!BecomeNobody()) return "setuid failed";
    auto w = PersistMetaModel(pack, " blocked-test ", Record("After", "id"));
    if (!w) return "error: " + w.error().message();
    return w->Mode + "|" + w->Path + "|" + std::to_string(w->PendingSeq) + "|" + w->Modpack.Name;
  });
  EXPECT_EQ(out, "pending|" + pack + "/meta-updated-2.vekta|2|After");
  EXPECT_EQ(DecodeFile(pack + "/meta.vekta").Name, "Before") << "the canonical file stays";
  PendingMarker marker;
  ASSERT_TRUE(json::Unmarshal(Slurp(pack + "/meta-updated-2.vekta.launcher.json"), marker));
  // The marker is what lets a later reconcile accept the file: it must say managed, and its sum
  // must match the pending file's bytes. The source label is stored trimmed.
  EXPECT_TRUE(marker.LauncherManaged);
  EXPECT_EQ(marker.Source, "blocked-test");
  EXPECT_EQ(marker.Sequence, 2);
  EXPECT_EQ(marker.PayloadSha256, Sha256Hex(Slurp(pack + "/meta-updated-2.vekta")));
  EXPECT_TRUE(std::regex_match(marker.CreatedAt,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))")))
      << marker.CreatedAt;
  // This pins the layout on disk: two-space indent, with the managed flag as the first key.
  EXPECT_TRUE(Slurp(pack + "/meta-updated-2.vekta.launcher.json").starts_with("{\n  \"launcherManaged\": true,\n"));

  // The reconcile writes the canonical file itself, so the blocker has to go before a promotion
  // can succeed.
  fs::remove(blocker);
  auto r = ReconcileMetaState(pack);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Name, "After");
  EXPECT_FALSE(fs::exists(pack + "/meta-updated-2.vekta"));
  EXPECT_TRUE(fs::exists(pack + "/meta-updated-1.vekta")) << "not ours: it stays";
}

// A full disk is no blocked file: the write fails and leaves no pending file.
TEST(RecordFile, AFullDiskFailsTheWrite) {
  TempDir tmp;
  const std::string mnt = tmp / "small";
  fs::create_directories(mnt);
  std::string out = InChild([&]() -> std::string {
    // A private mount namespace makes the small file system visible to the child alone, and it
    // vanishes when the child ends. Both unshare and mount need administrator rights.
    if (::unshare(CLONE_NEWNS) != 0) return "unshare failed";
    // Mounts are often shared by default, and a new namespace alone does not change that. Marking
    // the whole tree private keeps the mount below from spreading back to the host.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "private failed";
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) return "mount failed";
    const std::string pack = mnt + "/p";
    model::Modpack rec = Record("Full", "id");
    // Random names and digests hardly compress, so the 400 entries stay large in any encoding. The
    // fixed seed makes the record the same in every run.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 400; ++i) {
      rec.Files.push_back({.Type = "mod", .Path = "mods/" + std::to_string(rng()) + ".jar",
                           .SHA256 = Sha256Hex(std::to_string(rng()))});
    }
    // A small record has to be in place before the disk is filled, or there would be nothing to
    // prove intact afterwards.
    if (!PersistMetaModel(pack, "x", Record("Small", "id"))) return "first write failed";
    // Fill what is left.
    int fd = ::open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
    std::string block(4096, 'f');
    // The loop runs until a write stops making progress, which on this file system means that no
    // space is left.
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
    auto w = PersistMetaModel(pack, "x", rec);
    std::string res = w ? "ok" : w.error().message();
    for (const auto& n : Names(pack)) {
      if (n.starts_with("meta-updated-")) res += "|pending " + n;
    }
    // The file is decoded directly, without a reconcile, so that a restore cannot hide damage done
    // by the failed write.
    model::Modpack still;
    if (squeeze::DecodeInto(pack + "/meta.vekta", still, squeeze::SystemOptions())) res += "|kept " + still.Name;
    return res;
  });
  EXPECT_TRUE(out.starts_with("encode vekta: write ")) << out;
  EXPECT_TRUE(strings::Contains(out, ": no space left on device")) << out;
  EXPECT_FALSE(strings::Contains(out, "|pending")) << out;
  EXPECT_TRUE(out.ends_with("|kept Small")) << out;
}

// The record depends on n alone, so the parent can rebuild what the child wrote from the number in
// its name. The file count is n % 40: 45 gives 5 files and 40 gives none. Sizes and digests differ
// between numbers, so a mixture of two records cannot compare equal.
model::Modpack Numbered(int n) {
  model::Modpack m = Record("rec-" + std::to_string(n), "kill-loop");
  for (int i = 0; i < n % 40; ++i) {
    m.Files.push_back({.Type = "mod", .Path = "mods/m" + std::to_string(i) + ".jar",
                       .SHA256 = Sha256Hex(std::to_string(n * 1000 + i)), .Size = n});
  }
  return m;
}

// A writer killed at random moments, canonical and blocked by turns: every
// reconcile afterwards gives a record that decodes and is one that was
// written.
TEST(RecordFile, SurvivesAWriterKilledAtRandom) {
  TempDir tmp;
  const std::string pack = tmp / "p";
  fs::create_directories(pack);
  fs::permissions(tmp.path(), fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(pack, fs::perms::all);
  std::random_device rd;
  const unsigned seed = rd();
  // The seed is new in each run, and the trace prints it with a failure so that the same choices
  // can be replayed. The exact moment of the kill still depends on scheduling.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::string blocker = pack + "/meta.vekta.tmp";

  int next = 1;
  int completedTotal = 0;
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Rounds 1, 4, 7 and so on up to 22 are blocked, 8 of the 24, so pending files and canonical
    // writes follow each other.
    const bool blocked = round % 3 == 1;
    if (blocked) {
      tmp.Write("p/meta.vekta.tmp", "");
      fs::permissions(blocker, fs::perms::owner_read);
    } else {
      // Removing a missing file is no error, so this also works in the first round. It also clears
      // a temporary file that a killed writer left.
      fs::remove(blocker);
    }
    // The child sends each number through the pipe once its record is stored, which tells the
    // parent what was surely completed before the kill.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int start = next;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      // The child leaves through _exit so that it does not run the test program's own exit
      // handlers. The codes 3, 4 and 5 tell apart a failed user change, a failed write of a record
      // and a failed report.
      if (!BecomeNobody()) ::_exit(3);
      for (int n = start;; ++n) {
        model::Modpack rec = Numbered(n);
        // Even numbers go through the model and odd ones through raw JSON bytes, so kills hit both
        // entry points and both file forms.
        bool ok = n % 2 == 0 ? bool(PersistMetaModel(pack, "kill-loop", rec))
                             : bool(PersistMetaBytes(pack, json::Marshal(rec), "kill-loop"));
        if (!ok) ::_exit(4);
        // The number is sent only after the persist call returned. Writes this small to a pipe are
        // atomic, so the parent never sees half a number.
        std::int32_t done = n;
        if (::write(fds[1], &done, sizeof done) != sizeof done) ::_exit(5);
      }
    }
    ::close(fds[1]);
    const int want = std::uniform_int_distribution<int>(1, 4)(rng);
    int last = start - 1;
    for (int got = 0; got < want;) {
      std::int32_t done = 0;
      // The parent has closed its own write end. If the writer dies early, the read therefore
      // returns 0 and fails here instead of waiting for ever.
      ASSERT_EQ(::read(fds[0], &done, sizeof done), static_cast<ssize_t>(sizeof done)) << "writer died";
      last = done;
      ++got;
    }
    // The kill lands at a random point of a later write.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The child's loop has no normal end, so any plain exit means that one of its own steps
    // failed, and the status shows which.
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself: " << status;
    // The child may have finished more records between the last read and the kill. Draining the
    // pipe to its end brings the last completed number up to date.
    for (std::int32_t done; ::read(fds[0], &done, sizeof done) == sizeof done;) last = done;
    ::close(fds[0]);
    completedTotal += last - start + 1;

    auto r = ReconcileMetaState(pack);
    ASSERT_TRUE(r) << r.error().message();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r->Name, m, std::regex(R"(rec-(\d+))"))) << r->Name;
    const int n = std::stoi(m[1]);
    EXPECT_GE(n, 1);
    // The record after the last reported one may be in place already, when the kill fell between
    // storing it and sending its number; hence the bound of one more.
    EXPECT_LE(n, last + 1) << "a record nobody wrote";
    EXPECT_EQ(*r, Numbered(n));
    model::Modpack onDisk;  // plain JSON when the last write was one of bytes
    ASSERT_TRUE(decodeMetaFlexible(pack + "/meta.vekta", onDisk));
    EXPECT_EQ(onDisk, Numbered(n));
    // Number last + 1 may have been written in part or in full, so it is not used again: after a
    // last of 7 the next round starts at 9.
    next = last + 2;
  }
  // Each of the 24 rounds waits for at least one completed record, so a smaller total would mean
  // that the counting went wrong.
  EXPECT_GE(completedTotal, 24);
}

}  // namespace
}  // namespace kx::mine::modload
