// Verification, the drift test and the tracked refresh against real
// folders, including records from other users that name paths outside the
// pack or special files.
#include "backend/mine/modload/verify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/json.h"
#include "pack_fixture.h"
#include "support/digest.h"

namespace kx::mine::modload {
namespace {

using namespace testing;
using kx::testing::Sha256Hex;

model::File Content(std::string path, const std::string& bytes, std::string sha = "") {
  model::File f;
  f.Type = path.starts_with("resourcepacks/") ? "resourcepack" : "mod";
  f.Path = std::move(path);
  f.Size = static_cast<std::int64_t>(bytes.size());
  f.SHA256 = sha.empty() ? Sha256Hex(bytes) : sha;
  return f;
}

TEST(Verify, ContentFilesAgainstTheRecord) {
  TempDir tmp;
  const std::string pack = tmp / "p";
  tmp.Write("p/mods/same.jar", "same");
  tmp.Write("p/mods/rehashed.jar", "abcd");
  tmp.Write("p/mods/resized.jar", "longer now");
  tmp.Write("p/mods/off.jar.disabled", "off");
  tmp.Write("p/mods/unknown.jar", "?");
  tmp.Write("p/mods/.hidden", "skipped");
  tmp.Write("p/mods/sub/nested.jar", "nested");
  tmp.Write("p/resourcepacks/rp.zip", "rp");
  fs::create_directories(pack + "/shaderpacks/folder-only");
  model::Modpack rec = Record("P", "id");
  rec.Files = {Content("mods/same.jar", "same"),
               Content("mods/rehashed.jar", "abcd", std::string(64, 'F')),
               Content("mods/resized.jar", "short"),
               Content("mods/off.jar.disabled", "off"),
               Content("mods/gone.jar", "x"),
               Content("bare.jar", "b"),
               Content("mods/sub/nested.jar", "nested"),
               Content("mods/sub/changed.jar", "x"),
               Content("resourcepacks/rp.zip", "rp", " "),
               {.Type = "config", .Path = "mods/not-content.jar"}};
  tmp.Write("p/mods/sub/changed.jar", "y");

  auto v = VerifyPackFiles(pack, &rec);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_FALSE(v->Verified);
  EXPECT_EQ(v->UnknownFiles, (std::vector<std::string>{"mods/unknown.jar"}));
  EXPECT_EQ(v->MissingFiles, (std::vector<std::string>{"bare.jar", "mods/gone.jar"}));
  EXPECT_EQ(v->ModifiedFiles,
            (std::vector<std::string>{"mods/rehashed.jar", "mods/resized.jar", "mods/sub/changed.jar"}));
  EXPECT_EQ(json::Marshal(PackVerifyResult{true}), R"({"verified":true})");

  // The drift test sees names and sizes only.
  model::Modpack onlyRehashed = Record("P", "id");
  onlyRehashed.Files = {Content("mods/same.jar", "same"), Content("mods/rehashed.jar", "abcd", std::string(64, 'F')),
                        Content("mods/resized.jar", "longer now"), Content("mods/off.jar.disabled", "off"),
                        Content("mods/unknown.jar", "?"), Content("resourcepacks/rp.zip", "rp")};
  EXPECT_FALSE(*NeedsFilesSync(pack, &onlyRehashed));
  auto v2 = VerifyPackFiles(pack, &onlyRehashed);
  EXPECT_EQ(v2->ModifiedFiles, (std::vector<std::string>{"mods/rehashed.jar"}));

  // Renaming a disabled mod back: the recorded path is missing, the new
  // name unknown, and a rescan is due.
  fs::rename(pack + "/mods/off.jar.disabled", pack + "/mods/off.jar");
  auto v3 = VerifyPackFiles(pack, &onlyRehashed);
  EXPECT_EQ(v3->MissingFiles, (std::vector<std::string>{"mods/off.jar.disabled"}));
  EXPECT_EQ(v3->UnknownFiles, (std::vector<std::string>{"mods/off.jar"}));
  EXPECT_TRUE(*NeedsFilesSync(pack, &onlyRehashed));
}

TEST(Verify, EmptyAndMissingRecords) {
  TempDir tmp;
  fs::create_directories(tmp / "p/mods");
  model::Modpack empty;
  auto v = VerifyPackFiles(tmp / "p", &empty);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Verified);
  auto none = VerifyPackFiles(tmp / "p", nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Verified);
  EXPECT_TRUE(*NeedsFilesSync(tmp / "p", nullptr));
  EXPECT_FALSE(*NeedsFilesSync(tmp / "p", &empty));
  EXPECT_EQ(VerifyPackFiles(" ", &empty).error().message(), "empty packDir");
  EXPECT_EQ(NeedsFilesSync("", &empty).error().message(), "empty packDir");
}

// A record from another user may name any nested path. Paths that leave
// the pack folder, and special files, count as missing: nothing outside is
// hashed and nothing blocks.
TEST(Verify, NestedPathsStayInsideThePackAndOnRegularFiles) {
  TempDir tmp;
  const std::string pack = tmp / "home/p";
  const std::string secret = "outside the pack";
  tmp.Write("x", secret);
  tmp.Write("home/p/mods/a/placeholder", "");
  ASSERT_EQ(::mkfifo((pack + "/mods/a/fifo").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", pack + "/mods/a/zero");
  tmp.Write("home/p/mods/a/ok.jar", "ok");
  model::Modpack rec = Record("P", "id");
  rec.Files = {Content("mods/a/../../../x", secret), Content("mods/a/fifo", ""), Content("mods/a/zero", "", "aa"),
               Content("mods/a/ok.jar", "ok"), Content("mods/a/..", "")};
  auto v = VerifyPackFiles(pack, &rec);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->MissingFiles, (std::vector<std::string>{"mods/a/..", "mods/a/../../../x", "mods/a/fifo", "mods/a/zero"}));
  EXPECT_TRUE(v->ModifiedFiles.empty());

  EXPECT_EQ(resolvePackPath(" /a/b/ ", " mods/x "), std::optional<std::string>("/a/b/mods/x"));
  EXPECT_FALSE(resolvePackPath("/a/b", "../b2/x"));
  EXPECT_FALSE(resolvePackPath("/a/b", "."));
  EXPECT_FALSE(resolvePackPath("", "x"));
  EXPECT_FALSE(resolvePackPath("/a/b", " "));
}

TEST(Verify, DriftOfOtherTrackedFiles) {
  TempDir tmp;
  const std::string pack = tmp / "p";
  tmp.Write("p/config/a.toml", "abc");
  model::Modpack rec = Record("P", "id");
  rec.Files = {{.Type = "file", .Path = "config/a.toml", .Size = 3},
               {.Type = "file", .Path = "options.txt", .Size = 9, .URL = "https://x/o"}};
  rec.Configs = {{.Path = "config/a.toml", .Size = 3}};
  EXPECT_FALSE(*NeedsFilesSync(pack, &rec));
  rec.Configs[0].Size = 4;
  EXPECT_TRUE(*NeedsFilesSync(pack, &rec));
  rec.Configs[0].Size = 3;
  rec.Files[0].Path = "../p/config/a.toml";
  EXPECT_FALSE(*NeedsFilesSync(pack, &rec)) << "inside after cleaning";
  rec.Files[0].Path = "../q/a.toml";
  tmp.Write("q/a.toml", "abc");
  EXPECT_TRUE(*NeedsFilesSync(pack, &rec)) << "outside the pack counts as absent";
}

TEST(Verify, TrackedRefresh) {
  TempDir tmp;
  const std::string pack = tmp / "p";
  tmp.Write("p/config/owned.toml", "edited by the owner");
  tmp.Write("p/config/plain.toml", "x");
  tmp.Write("p/kubejs/script.js", "js");
  tmp.Write("outside.txt", "o");
  model::Modpack rec = Record("P", "id");
  rec.Files = {
      {.Type = "mod", .Path = "mods/gone.jar", .Size = 1},
      {.Type = "config", .Path = "config/owned.toml", .SHA256 = "old", .Size = 1, .Source = "modrinth",
       .URL = "https://x", .Provision = "Owner"},
      {.Type = "file", .Path = "config/plain.toml", .Provision = ""},
      {.Type = "file", .Path = "config/missing.toml", .Provision = "owner"},
      {.Type = "script", .Path = "kubejs/script.js", .SHA256 = "stale", .Size = 1},
      {.Type = "script", .Path = "kubejs/remote.js", .URL = "https://x/r.js"},
      {.Type = "script", .Path = "kubejs/absent.js"},
      {.Type = "mod", .Path = "logs/latest.log"},
  };
  rec.Configs = {{.Path = "../outside.txt"}, {.Path = "config/plain.toml", .SHA256 = Sha256Hex("x"), .Size = 1},
                 {.Path = "servers.dat"}, {.Path = "gone.cfg", .URL = "https://c"}};
  model::Modpack before = rec;
  auto changed = refreshTrackedFileEntries(pack, &rec);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_TRUE(*changed);
  std::vector<std::string> paths;
  for (const auto& f : rec.Files) paths.push_back(f.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"mods/gone.jar", "config/owned.toml", "kubejs/script.js",
                                             "kubejs/remote.js"}));
  const model::File& owned = rec.Files[1];
  EXPECT_EQ(owned.SHA256, Sha256Hex("edited by the owner"));
  EXPECT_EQ(owned.Size, 19);
  EXPECT_EQ(owned.Source, "local");
  EXPECT_EQ(owned.URL, "");
  EXPECT_EQ(rec.Files[2].SHA256, Sha256Hex("js"));
  ASSERT_EQ(rec.Configs.size(), 2u);
  EXPECT_EQ(rec.Configs[0].Path, "config/plain.toml");
  EXPECT_EQ(rec.Configs[1].Path, "gone.cfg");

  // Nothing left to change.
  EXPECT_FALSE(*refreshTrackedFileEntries(pack, &rec));
  EXPECT_EQ(refreshTrackedFileEntries(pack, nullptr).error().message(), "nil modpack meta");
}

}  // namespace
}  // namespace kx::mine::modload
