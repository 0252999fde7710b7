/*
 * Runs CheckInstalled, ResolveVanillaRoot and ListInstalledVersions against temporary folders,
 * with fake Mojang and Adoptium servers answering the downloads. An install test typically puts
 * files on the fakes first, then writes a version description built from their digests, sizes and
 * URLs, and then runs the check, which fetches what that description calls for. The order matters
 * because the description embeds values that exist once a file has been served. Outcomes are
 * judged from two sides: the bytes on disk, and the request count per path, which reveals a file
 * that was skipped, fetched twice or wrongly asked for. Repeated runs over the same tree show what
 * is kept, repaired or refused.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "backend/addons/config/config.h"
#include "backend/mine/install/install_fixture.h"
#include "backend/mine/install/vanilla/vanilla.h"
#include "core/files.h"

namespace kx::mine::install::vanilla {
namespace {

using kx::testing::Slurp;
using testing::Blob;
using testing::FileSize;

// An asset index with a few objects, and the objects on the asset host.
struct Assets {
  // The served index document; its sha1, size and url go into the version description through
  // assetIndexJSON.
  Blob index;
  // Kept in creation order, so objects[i] is the object built with i * 37 bytes of padding and
  // tests can pick one by position.
  std::vector<std::pair<std::string, Blob>> objects;  // name -> object
};

// Adds builders for served content and version descriptions to the install fixture. They only
// prepare servers and files; a test still has to call CheckInstalled itself.
class CheckInstalledTest : public testing::InstallFixture {
 protected:
  // Serves count objects and the index listing them. Object i is a short label plus i * 37 padding
  // bytes, so contents, digests and lengths all differ: for id m1idx, object 0 has 14 bytes and
  // object 3 has 14 + 111 = 125. Object 0 gets no padding but is still not empty, which matters
  // because an empty file counts as damaged. mapToResources decides whether the index asks for the
  // virtual tree.
  Assets serveAssets(const std::string& id, bool mapToResources, int count) {
    Assets a;
    std::string objects;
    for (int i = 0; i < count; ++i) {
      std::string name = "minecraft/sounds/" + id + "/s" + std::to_string(i) + ".ogg";
      std::string data = "object " + id + " " + std::to_string(i) + std::string(static_cast<size_t>(i * 37), 'x');
      std::string hash = kx::testing::Sha1Hex(data);
      // The path starts with the first two characters of the digest, so the data must be hashed
      // before it can be served. The tests expect the same two-level layout below assets/objects
      // on disk.
      auto blob = mojang.Serve("/assets/" + hash.substr(0, 2) + "/" + hash, data);
      // The separator goes before each entry except the first, because JSON allows no trailing
      // comma.
      if (i) objects += ",";
      objects += "\"" + name + R"(":{"hash":")" + hash + R"(","size":)" + std::to_string(data.size()) + "}";
      a.objects.emplace_back(name, blob);
    }
    // The collected entries have no braces of their own. The first closing brace ends the objects
    // map, map_to_resources then becomes a sibling of that map, and the last brace ends the
    // document.
    std::string json = R"({"objects":{)" + objects + "}" +
                       (mapToResources ? R"(,"map_to_resources":true)" : "") + "}";
    // The index has to be served after its objects, since its body carries their digests and
    // sizes.
    a.index = mojang.Serve("/indexes/" + id + ".json", json);
    return a;
  }

  // Builds the assetIndex member of a version description. size is the length of the index
  // document itself, while totalSize is the sum of the object lengths: the 12 objects of m1idx add
  // up to 2612 bytes.
  std::string assetIndexJSON(const std::string& id, const Assets& a) {
    std::int64_t total = 0;
    for (auto& [n, b] : a.objects) total += static_cast<std::int64_t>(b.data.size());
    return R"({"id":")" + id + R"(","sha1":")" + a.index.sha1 + R"(","size":)" + std::to_string(a.index.data.size()) +
           R"(,"totalSize":)" + std::to_string(total) + R"(,"url":")" + a.index.url + R"("})";
  }

  // The runtime of major 17 on the Adoptium fake.
  void serveRuntime() {
    // The package record is derived from the archive, so both must come from the same build or the
    // download would not match its record. Only major 17 is answered, so a description naming
    // another major succeeds only if it is mapped to 17.
    std::string archive = testing::buildRuntimeArchive(tmp);
    adoptium.srv.Reply("GET", "/v3/info/available_releases", 200, "{}");
    adoptium.srv.Reply("GET", "/v3/assets/latest/17/hotspot", 200, testing::packageRecord(archive));
    adoptium.srv.Reply("GET", "/v3/binary/latest/17/ga/linux/x64/jre/hotspot/normal/eclipse", 200, archive);
  }

  // Folder and file name both come from id, but the JSON is written as given and not checked.
  // Tests use this to store a description whose inner id differs from its folder, or text that is
  // not JSON at all.
  void writeVersion(const std::string& id, const std::string& json) {
    tmp.Write("games/versions/" + id + "/" + id + ".json", json);
  }

  // A modern description: argument objects, a natives-linux-${arch}
  // classifier, an OS-only library, a library found by its Maven name only,
  // a logging configuration and an asset index.
  struct Modern {
    // natives32 and osxOnly are served although Linux x86-64 must not request them. A wrong
    // request would therefore succeed, and the zero hit counts on their paths are what would
    // expose it.
    Blob client, core, natives64, natives32, osxOnly, mavenOnly, log;
    Assets assets;
  };
  // Serves the files first and then splices their download records into the description. The
  // Maven-only library has no downloads entry, so its URL and target must both be derived from its
  // name: org.example:plain:2.0 becomes org/example/plain/2.0/plain-2.0.jar.
  Modern serveModern() {
    Modern m;
    m.client = mojang.Serve("/v1/m1/client.jar", "client jar of m1");
    m.core = mojang.Serve("/libraries/com/example/core/1.0/core-1.0.jar", "core library");
    // On x86-64 the ${arch} in the classifier name becomes 64, which selects this file and leaves
    // the 32 one unused.
    m.natives64 = mojang.Serve("/libraries/org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-linux-64.jar", "natives 64");
    m.natives32 = mojang.Serve("/libraries/org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-linux-32.jar", "natives 32");
    m.osxOnly = mojang.Serve("/libraries/ca/weblite/bridge/1.1/bridge-1.1.jar", "osx bridge");
    m.mavenOnly = mojang.Serve("/central/maven2/org/example/plain/2.0/plain-2.0.jar", "plain maven jar");
    m.log = mojang.Serve("/v1/log/client-1.12.xml", "<Configuration/>");
    m.assets = serveAssets("m1idx", false, 12);
    // The size of the logging file is written as a literal 16, the length of the XML text served
    // above. Changing that text means changing this number too, while the other sizes follow their
    // content.
    writeVersion("m1", R"({
  "id": "m1", "type": "release", "releaseTime": "2024-01-01T00:00:00+00:00",
  "mainClass": "net.minecraft.client.main.Main",
  "arguments": {
    "game": ["--username", "${auth_player_name}",
             {"rules": [{"action": "allow", "features": {"is_demo_user": true}}], "value": "--demo"}],
    "jvm": [{"rules": [{"action": "allow", "os": {"name": "osx"}}], "value": ["-XstartOnFirstThread"]},
            "-cp", "${classpath}"]
  },
  "assetIndex": )" + assetIndexJSON("m1idx", m.assets) + R"(,
  "assets": "m1idx",
  "downloads": {"client": )" + m.client.Download() + R"(},
  "libraries": [
    {"name": "com.example:core:1.0",
     "downloads": {"artifact": )" + m.core.Download("com/example/core/1.0/core-1.0.jar") + R"(}},
    {"name": "org.lwjgl:lwjgl:3.3.1", "natives": {"linux": "natives-linux-${arch}"},
     "downloads": {"classifiers": {
        "natives-linux-64": )" + m.natives64.Download("org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-linux-64.jar") + R"(,
        "natives-linux-32": )" + m.natives32.Download("org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-linux-32.jar") + R"(}}},
    {"name": "ca.weblite:bridge:1.1", "rules": [{"action": "allow", "os": {"name": "osx"}}],
     "downloads": {"artifact": )" + m.osxOnly.Download("ca/weblite/bridge/1.1/bridge-1.1.jar") + R"(}},
    {"name": "org.example:plain:2.0"}
  ],
  "logging": {"client": {"argument": "-Dlog4j.configurationFile=${path}",
    "file": {"id": "client-1.12.xml", "sha1": ")" + m.log.sha1 + R"(", "size": 16, "url": ")" + m.log.url + R"("},
    "type": "log4j2-xml"}}
})");
    return m;
  }
};

// Covers both halves of the contract on one tree: a first run has to produce each expected file
// with the served content, and a second run has to find them valid without a single request.
TEST_F(CheckInstalledTest, FullInstallProducesTheTreeAndASecondRunQueuesNothing) {
  auto m = serveModern();
  auto opts = Options();
  auto ok = CheckInstalled("m1", opts);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(*ok);

  // Relative target paths with the bytes expected there. The list mixes the ways a target is
  // determined: by version id, by an explicit library path, by a native classifier, by Maven name,
  // by logging file id and by asset index id.
  const std::pair<std::string, std::string> files[] = {
      {"versions/m1/m1.jar", m.client.data},
      {"libraries/com/example/core/1.0/core-1.0.jar", m.core.data},
      {"libraries/org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-linux-64.jar", m.natives64.data},
      {"libraries/org/example/plain/2.0/plain-2.0.jar", m.mavenOnly.data},
      {"assets/log_configs/client-1.12.xml", m.log.data},
      {"assets/indexes/m1idx.json", m.assets.index.data},
  };
  for (const auto& [rel, data] : files) EXPECT_EQ(Slurp(R(rel)), data) << rel;
  for (const auto& [name, obj] : m.assets.objects)
    EXPECT_EQ(Slurp(R("assets/objects/" + obj.sha1.substr(0, 2) + "/" + obj.sha1)), obj.data) << name;
  // What the rules keep off Linux x86-64 is never asked for.
  EXPECT_EQ(mojang.Hits(m.natives32.path), 0);
  EXPECT_EQ(mojang.Hits(m.osxOnly.path), 0);
  EXPECT_FALSE(std::filesystem::exists(R("libraries/ca")));
  // No map_to_resources: no virtual tree.
  EXPECT_FALSE(std::filesystem::exists(R("assets/virtual")));
  // Version tasks are labelled for the downloads view.
  auto snap = mgr->TaskSnapshot(R("versions/m1/m1.jar"));
  // This must be a fatal assertion, as must the one on Context, because the lines after them
  // dereference the values. The lookup also shows that a finished task can still be found by its
  // target path once the check has returned.
  ASSERT_TRUE(snap);
  ASSERT_TRUE(snap->Task.Context);
  EXPECT_EQ(snap->Task.Context->Kind, "minecraft");
  EXPECT_EQ(snap->Task.Context->Version, "m1");
  // Asset objects carry their own label instead of the version's, so the downloads view can group
  // them. They too are looked up by target path, which here is built from the digest.
  auto obj = mgr->TaskSnapshot(R("assets/objects/" + m.assets.objects[0].second.sha1.substr(0, 2) + "/" +
                                 m.assets.objects[0].second.sha1));
  ASSERT_TRUE(obj && obj->Task.Context);
  EXPECT_EQ(obj->Task.Context->Kind, "assets");
  EXPECT_EQ(obj->Task.Context->Title, "Minecraft assets");

  // Second run: everything is valid, nothing is queued or fetched, and the
  // planned asset bytes were taken back.
  int before = mojang.Total();
  // Any request at all would raise the total, including one for the asset index, so an unchanged
  // count means the index was read back from disk.
  auto again = CheckInstalled("m1", opts);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(*again);
  EXPECT_EQ(mojang.Total(), before);
  // The first run's finished tasks could still be looked up after it returned; by the end of this
  // run they are gone and no new ones have been added.
  EXPECT_TRUE(mgr->Snapshots().empty());
  // The check may announce the expected asset bytes before it knows how many are needed. Without
  // taking them back, progress would show a remainder that never gets downloaded.
  EXPECT_EQ(mgr->Stats().BytesKnown, 0);
}

// Damages installed files one at a time and expects the next check to restore the content with
// exactly one more request for that file.
TEST_F(CheckInstalledTest, DamagedAndEmptyFilesAreFetchedAgain) {
  auto m = serveModern();
  auto opts = Options();
  // value_or(false) turns an error into false, so this one assertion covers both a failed check
  // and one that answers not installed, at the price of losing the error message.
  ASSERT_TRUE(CheckInstalled("m1", opts).value_or(false));
  const auto& obj = m.assets.objects[3].second;
  // An absolute path. The table below needs paths relative to the game root, so it cuts off the
  // root's length plus one for the separator.
  const std::string objPath = R("assets/objects/" + obj.sha1.substr(0, 2) + "/" + obj.sha1);
  struct Damage {
    std::string rel;  // under the game root
    std::string path; // on the server
    std::string bytes;
  };
  // The rows run in sequence on one tree, and several hit the same file. Each row relies on the
  // previous one having been repaired, because the expected content is read from disk just before
  // the damage.
  const Damage cases[] = {
      {"versions/m1/m1.jar", m.client.path, "corrupted"},
      // The right length with the wrong bytes: only the digest tells.
      {"versions/m1/m1.jar", m.client.path, std::string(m.client.data.size(), '#')},
      {"versions/m1/m1.jar", m.client.path, ""},
      {"libraries/com/example/core/1.0/core-1.0.jar", m.core.path, ""},
      {"libraries/org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-linux-64.jar", m.natives64.path, "xx"},
      {objPath.substr(gameRoot().size() + 1), obj.path, ""},
      {objPath.substr(gameRoot().size() + 1), obj.path, "not the object"},
      {objPath.substr(gameRoot().size() + 1), obj.path, std::string(obj.data.size(), '#')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel + " <- \"" + c.bytes + "\"");
    const std::string want = Slurp(R(c.rel));
    ASSERT_TRUE(WriteFile(R(c.rel), c.bytes));
    // Taken just before the check, since earlier rows have already raised the count for the same
    // path.
    int hits = mojang.Hits(c.path);
    auto ok = CheckInstalled("m1", opts);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_TRUE(*ok);
    EXPECT_EQ(Slurp(R(c.rel)), want);
    // Exactly one more: zero would mean the damage was missed, and two would mean the file was
    // queued twice or retried.
    EXPECT_EQ(mojang.Hits(c.path), hits + 1);
  }
  // A library found only by its Maven name has no digest: any non-empty
  // file passes, an empty one is fetched again.
  ASSERT_TRUE(WriteFile(R("libraries/org/example/plain/2.0/plain-2.0.jar"), "anything"));
  // The text differs in content and length from the served jar and still has to survive, since
  // there is nothing to compare it with.
  ASSERT_TRUE(CheckInstalled("m1", opts).value_or(false));
  EXPECT_EQ(Slurp(R("libraries/org/example/plain/2.0/plain-2.0.jar")), "anything");
  ASSERT_TRUE(WriteFile(R("libraries/org/example/plain/2.0/plain-2.0.jar"), ""));
  ASSERT_TRUE(CheckInstalled("m1", opts).value_or(false));
  EXPECT_EQ(Slurp(R("libraries/org/example/plain/2.0/plain-2.0.jar")), m.mavenOnly.data);
}

// The server answers status 200 with 11 bytes where the description promises 12, so the failure
// has to come from verifying the content and not from the HTTP status. The message must name both
// the target file and the reason.
TEST_F(CheckInstalledTest, AFileTheServerCannotDeliverFailsTheCheck) {
  auto m = serveModern();
  // Replaces the reply set up by serveModern, so it has to come after that call. The description
  // keeps the digest of the original content.
  mojang.srv.Reply("GET", m.core.path, 200, "wrong bytes");
  auto ok = CheckInstalled("m1", Options());
  ASSERT_FALSE(ok);
  EXPECT_NE(ok.error().message().find("download failed: " + R("libraries/com/example/core/1.0/core-1.0.jar")),
            std::string::npos)
      << ok.error().message();
  EXPECT_NE(ok.error().message().find("hash mismatch"), std::string::npos) << ok.error().message();
}

// With map_to_resources set, objects must also appear under their readable names. The tree's
// folder is called legacy even though the index id here is pre-1.6, so the folder name does not
// follow the id.
TEST_F(CheckInstalledTest, LegacyIndexGetsItsVirtualTree) {
  auto assets = serveAssets("pre-1.6", true, 6);
  auto client = mojang.Serve("/v1/l1/client.jar", "legacy client");
  auto lwjgl = mojang.Serve("/libraries/org/lwjgl/lwjgl/lwjgl-platform/2.9.0/lwjgl-platform-2.9.0-natives-linux.jar",
                            "old natives");
  // This older form has a single minecraftArguments string and a natives classifier without
  // ${arch}, so the classifier name is used as it stands.
  writeVersion("l1", R"({"id":"l1","type":"old_beta","releaseTime":"2011-07-07T22:00:00+00:00",
    "mainClass":"net.minecraft.launchwrapper.Launch",
    "minecraftArguments":"${auth_player_name} ${auth_session} --gameDir ${game_directory}",
    "assets":"pre-1.6","assetIndex":)" + assetIndexJSON("pre-1.6", assets) + R"(,
    "downloads":{"client":)" + client.Download() + R"(},
    "libraries":[{"name":"org.lwjgl.lwjgl:lwjgl-platform:2.9.0","natives":{"linux":"natives-linux","osx":"natives-osx"},
      "extract":{"exclude":["META-INF/"]},
      "downloads":{"classifiers":{"natives-linux":)" +
               lwjgl.Download("org/lwjgl/lwjgl/lwjgl-platform/2.9.0/lwjgl-platform-2.9.0-natives-linux.jar") + R"(}}}]})");
  auto opts = Options();
  auto ok = CheckInstalled("l1", opts);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(*ok);
  for (const auto& [name, obj] : assets.objects) {
    // The object's name is used as a relative path below the tree, so its subfolders have to be
    // created as well.
    std::string target = R("assets/virtual/legacy/" + name);
    EXPECT_EQ(FileSize(target), static_cast<std::int64_t>(obj.data.size())) << name;
    EXPECT_EQ(Slurp(target), obj.data) << name;
  }
  EXPECT_EQ(Slurp(R("libraries/org/lwjgl/lwjgl/lwjgl-platform/2.9.0/lwjgl-platform-2.9.0-natives-linux.jar")),
            lwjgl.data);

  // A second run leaves correctly sized targets alone and replaces one
  // whose length differs.
  const std::string keep = R("assets/virtual/legacy/" + assets.objects[1].first);
  const std::string bad = R("assets/virtual/legacy/" + assets.objects[2].first);
  // An entry can share its inode with the object, so writing through it in place would damage the
  // object too. Removing it first gives the wrong file an inode of its own and leaves the object
  // intact.
  std::filesystem::remove(bad);
  ASSERT_TRUE(WriteFile(bad, "short"));
  // Equal content could not tell an untouched entry from one that was rewritten, but the inode
  // can. The other entry is 5 bytes long where 90 are expected, so its length alone gives it away.
  auto keepInode = testing::Inode(keep);
  ASSERT_TRUE(CheckInstalled("l1", opts).value_or(false));
  EXPECT_EQ(testing::Inode(keep), keepInode);
  EXPECT_EQ(Slurp(bad), assets.objects[2].second.data);
}

// An old version's tree entries are hard links of their objects. A repair
// replaces a damaged object with a new file; every entry of it must then
// hold the new content, even where the damaged one had the right size.
TEST_F(CheckInstalledTest, RepairLeavesNoLegacyEntryOnADamagedObject) {
  // Four objects, one for each state set up below: damaged object, wrong entry, separate correct
  // copy, and an untouched link as the control.
  auto assets = serveAssets("legacy", true, 4);
  auto client = mojang.Serve("/v1/r1/client.jar", "legacy client r1");
  writeVersion("r1", R"({"id":"r1","type":"old_alpha","mainClass":"net.minecraft.client.Minecraft",
    "assets":"legacy","assetIndex":)" + assetIndexJSON("legacy", assets) + R"(,
    "downloads":{"client":)" + client.Download() + R"(},"libraries":[]})");
  auto opts = Options();
  ASSERT_TRUE(CheckInstalled("r1", opts).value_or(false));
  auto entry = [&](int i) { return R("assets/virtual/legacy/" + assets.objects[i].first); };
  auto object = [&](int i) {
    const std::string& h = assets.objects[i].second.sha1;
    return R("assets/objects/" + h.substr(0, 2) + "/" + h);
  };
  // Returns void because ASSERT_NE needs that, and a failure there leaves only this lambda, not
  // the test. The content check after the call catches that case.
  auto damage = [](const std::string& path) {
    // Overwrite in place at the same length, as a failing disk would.
    std::string bytes = Slurp(path);
    // XOR with a nonzero constant changes each byte and keeps the length, so a size comparison
    // cannot notice the damage.
    for (auto& c : bytes) c = static_cast<char>(c ^ 0x5a);
    // Opens the existing file for update, which keeps its inode, so the damage shows through the
    // linked entry as well. Writing a new file and renaming it would break the link and miss the
    // case.
    FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  };
  // The setup depends on entry and object being one file; if the tree were made of copies,
  // damaging the object would leave the entry correct.
  ASSERT_EQ(testing::Inode(entry(0)), testing::Inode(object(0)));

  // 0: the object (and so its linked entry) damaged; 1: the entry alone
  // replaced by a wrong file of the right size; 2: the entry a correct copy.
  damage(object(0));
  ASSERT_NE(Slurp(entry(0)), assets.objects[0].second.data);
  std::filesystem::remove(entry(1));
  // This file has the right size and no tie to the damaged object, so neither a size check nor
  // following the repaired object alone would find it.
  ASSERT_TRUE(WriteFile(entry(1), std::string(assets.objects[1].second.data.size(), '?')));
  std::filesystem::remove(entry(2));
  ASSERT_TRUE(WriteFile(entry(2), assets.objects[2].second.data));
  // A correct copy is not a link to its object, yet it has to stay. Comparing inodes with the
  // object is therefore no reason to replace an entry; the content decides.
  const auto copyInode = testing::Inode(entry(2));
  const auto linkedInode = testing::Inode(entry(3));
  const int fetched = mojang.Hits(assets.objects[0].second.path);

  auto ok = CheckInstalled("r1", opts);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(*ok);
  EXPECT_EQ(mojang.Hits(assets.objects[0].second.path), fetched + 1);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Slurp(entry(i)), assets.objects[i].second.data) << i;
  // The repaired object is a new file, so a link to the old one would still hold the damaged
  // bytes. Matching inodes show that the entry was linked again.
  EXPECT_EQ(testing::Inode(entry(0)), testing::Inode(object(0)));
  EXPECT_EQ(testing::Inode(entry(1)), testing::Inode(object(1)));
  // Entries that were right are left as they are.
  EXPECT_EQ(testing::Inode(entry(2)), copyInode);
  EXPECT_EQ(testing::Inode(entry(3)), linkedInode);
}

// The child names a parent that is not on disk, so the check must find it in the version manifest,
// fetch and store it, and merge both descriptions before it decides which libraries to download.
TEST_F(CheckInstalledTest, ChildProfileGetsItsParentAndItsOwnLibrariesWin) {
  auto parentClient = mojang.Serve("/v1/p1/client.jar", "parent client jar");
  auto asmOld = mojang.Serve("/central/maven2/org/ow2/asm/asm/9.3/asm-9.3.jar", "asm 9.3");
  auto asmNew = mojang.Serve("/central/maven2/org/ow2/asm/asm/9.5/asm-9.5.jar", "asm 9.5");
  auto guava = mojang.Serve("/central/maven2/com/google/guava/guava/31/guava-31.jar", "guava");
  auto demo = mojang.Serve("/central/maven2/org/example/demo/1/demo-1.jar", "demo only");
  auto notLinux = mojang.Serve("/central/maven2/org/example/nolinux/1/nolinux-1.jar", "not on linux");
  auto forge = mojang.Serve("/forge/net/minecraftforge/forge/47/forge-47.jar", "forge");
  auto assets = serveAssets("5", false, 3);
  std::string parentJSON = R"({"id":"p1","type":"release","releaseTime":"2023-06-12T13:25:51+00:00",
    "mainClass":"net.minecraft.client.main.Main","assets":"5","assetIndex":)" + assetIndexJSON("5", assets) + R"(,
    "downloads":{"client":)" + parentClient.Download() + R"(},
    "arguments":{"game":["--version","${version_name}"],"jvm":["-cp","${classpath}"]},
    "libraries":[{"name":"org.ow2.asm:asm:9.3","downloads":{"artifact":)" +
                           asmOld.Download("org/ow2/asm/asm/9.3/asm-9.3.jar") + R"(}},
                 {"name":"com.google.guava:guava:31"}],
    "unknownKey":{"kept":false}})";
  auto parentFile = mojang.Serve("/v1/packages/p1.json", parentJSON);
  // The manifest leads from the parent's id to its URL and digest, so it can be built only after
  // the parent description has been served.
  mojang.srv.Reply("GET", "/mc/game/version_manifest_v2.json", 200,
                   R"({"latest":{"release":"p1","snapshot":"p1"},"versions":[{"id":"p1","type":"release","url":")" +
                       parentFile.url + R"(","time":"2023-06-12T13:25:51+00:00",)" +
                       R"("releaseTime":"2023-06-12T13:25:51+00:00","sha1":")" + parentFile.sha1 + R"("}]})");
  // The first asm entry here shares group and artifact with the parent's and differs only in
  // version, so it must replace that one instead of joining it. For nolinux the rules apply in
  // order: the first allows it everywhere, the second then matches Linux and disallows it. The
  // forge entry has no download record and is served from a different repository path than guava.
  writeVersion("c1", R"({"id":"c1","inheritsFrom":"p1","type":"release","mainClass":"cpw.mods.bootstraplauncher.BootstrapLauncher",
    "arguments":{"game":["--launchTarget","forgeclient"]},
    "libraries":[
      {"name":"org.ow2.asm:asm:9.5","downloads":{"artifact":)" + asmNew.Download("org/ow2/asm/asm/9.5/asm-9.5.jar") + R"(}},
      {"name":"net.minecraftforge:forge:47"},
      {"name":"org.example:demo:1","rules":[{"action":"allow","features":{"is_demo_user":true}}]},
      {"name":"org.example:nolinux:1","rules":[{"action":"allow"},{"action":"disallow","os":{"name":"linux"}}]}
    ]})");

  auto ok = CheckInstalled("c1", Options());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(*ok);

  // The parent's description was fetched and written from the record.
  std::string written = Slurp(R("versions/p1/p1.json"));
  auto pm = json::Parse<meta::VersionMeta>(written);
  ASSERT_TRUE(pm) << written;
  EXPECT_EQ(pm->id, "p1");
  // The key was present in the served JSON, so its absence shows that the raw response was not
  // simply copied to disk.
  EXPECT_EQ(written.find("unknownKey"), std::string::npos);
  EXPECT_TRUE(written.ends_with("}\n"));
  EXPECT_FALSE(std::filesystem::exists(R("versions/p1/p1.json.tmp")));
  // The parent's jar lands in the parent's folder; the child has none.
  EXPECT_EQ(Slurp(R("versions/p1/p1.jar")), parentClient.data);
  // The child has no client download of its own; it uses the jar kept with its parent.
  EXPECT_FALSE(std::filesystem::exists(R("versions/c1/c1.jar")));
  // The child's asm replaces the parent's; the parent's guava stays.
  EXPECT_EQ(Slurp(R("libraries/org/ow2/asm/asm/9.5/asm-9.5.jar")), asmNew.data);
  // The parent carries a complete download record for the old version, so it would have been
  // fetched if downloads were planned before the merge.
  EXPECT_EQ(mojang.Hits(asmOld.path), 0);
  EXPECT_EQ(Slurp(R("libraries/com/google/guava/guava/31/guava-31.jar")), guava.data);
  EXPECT_EQ(Slurp(R("libraries/net/minecraftforge/forge/47/forge-47.jar")), forge.data);
  // Feature and OS rules keep these off.
  EXPECT_EQ(mojang.Hits(demo.path), 0);
  EXPECT_EQ(mojang.Hits(notLinux.path), 0);
  // Each library was fetched once.
  EXPECT_EQ(mojang.Hits(asmNew.path), 1);
  EXPECT_EQ(mojang.Hits(guava.path), 1);
  // The parent's assets came through the merge.
  for (const auto& [name, obj] : assets.objects)
    EXPECT_EQ(Slurp(R("assets/objects/" + obj.sha1.substr(0, 2) + "/" + obj.sha1)), obj.data);

  // Second run: the stored parent is read from disk, nothing is fetched.
  int before = mojang.Total();
  ASSERT_TRUE(CheckInstalled("c1", Options()).value_or(false));
  EXPECT_EQ(mojang.Total(), before);
}

// The description asks for major 16 while the fake has only 17. A successful check therefore
// depends on mapping the request to a newer runtime, which then lands in a folder named after 17.
TEST_F(CheckInstalledTest, TheDeclaredJavaRuntimeIsInstalledToo) {
  serveRuntime();
  auto client = mojang.Serve("/v1/j1/client.jar", "client with java");
  writeVersion("j1", R"({"id":"j1","mainClass":"M","downloads":{"client":)" + client.Download() +
                         R"(},"libraries":[],"javaVersion":{"component":"java-runtime-gamma","majorVersion":16}})");
  auto ok = CheckInstalled("j1", Options());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(*ok);
  // Major 16 runs on the runtime of 17.
  std::string java = R("java/17/jdk-17.0.9+9-jre/bin/java");
  ASSERT_TRUE(std::filesystem::exists(java));
  // The quotes keep a path with spaces in one piece, and stderr is redirected because java prints
  // its version there.
  EXPECT_NE(testing::run("'" + java + "' -version 2>&1").find("version \""), std::string::npos);
}

// Two requests with two game roots on one download manager, both in flight
// together (the client jar is answered only once both asked for it): each
// tree, its runtime included, is complete in its own root, and the root in
// the settings is never looked at.
TEST_F(CheckInstalledTest, TwoInstallsIntoTwoRootsAtOnceEachLandInTheirOwn) {
  serveRuntime();
  auto client = mojang.Serve("/v1/two/client.jar", "client jar of two");
  auto lib = mojang.Serve("/libraries/com/example/two/1.0/two-1.0.jar", "library of two");
  auto assets = serveAssets("twoidx", false, 3);
  // The mutex guards both counters, since the server may run the two handlers at the same time.
  // asked counts jar requests; alone counts those that waited without a second one arriving.
  std::mutex mu;
  std::condition_variable cv;
  int asked = 0, alone = 0;
  // Acts as a rendezvous. The first request raises asked to 1 and waits, which releases the lock;
  // the second raises it to 2 and wakes the first, and then both are answered. If the installs ran
  // one after the other, the wait would end after 60 seconds and raise alone, so the test fails
  // instead of hanging.
  mojang.srv.Handle("GET", client.path, [&](const kx::testing::HttpRequest&, kx::testing::HttpResponseWriter& w) {
    std::unique_lock lk(mu);
    ++asked;
    cv.notify_all();
    if (!cv.wait_for(lk, std::chrono::seconds(60), [&] { return asked >= 2; })) ++alone;
    w.Write(client.data);
  });
  const std::string json = R"({"id":"two","mainClass":"M","assets":"twoidx","assetIndex":)" +
                           assetIndexJSON("twoidx", assets) + R"(,"downloads":{"client":)" + client.Download() +
                           R"(},"libraries":[{"name":"com.example:two:1.0","downloads":{"artifact":)" +
                           lib.Download("com/example/two/1.0/two-1.0.jar") +
                           R"(}}],"javaVersion":{"component":"java-runtime-gamma","majorVersion":17}})";
  const std::string names[] = {"games", "second root"};
  const std::string roots[] = {tmp / names[0], tmp / names[1]};
  // Both roots get the same description, so the two installs share URLs and differ only in their
  // target folders. Merging downloads by URL would leave one root incomplete.
  for (const auto& name : names) tmp.Write(name + "/versions/two/two.json", json);

  // Points the process-wide setting at a folder that does not exist. An install that consulted the
  // setting would create it, which the last assertion would notice.
  const std::string decoy = tmp / "settings root";
  const std::string savedSetting = config::Cfg().MinecraftDirectory;
  config::Global().Modify([&](config::Config& c) { c.MinecraftDirectory = decoy; });
  // Each thread writes only its own element, and the elements are read after the threads have been
  // joined, so no lock is needed.
  Result<bool> results[2];
  {
    // The vector's destructor joins the threads at the end of this block. Without the block, the
    // setting would be restored and the results read while installs were still running.
    std::vector<std::jthread> installs;
    for (int i = 0; i < 2; ++i) {
      // i is captured by value because the loop goes on changing it; the other captures outlive
      // the joined threads and can be references.
      installs.emplace_back([&, i] {
        auto opts = Options();
        opts.gameDirectory = roots[i];
        results[i] = CheckInstalled("two", opts);
      });
    }
  }
  // Restored before the first assertion, since a fatal one would leave the test early and pass the
  // changed setting on to later tests.
  config::Global().Modify([&](config::Config& c) { c.MinecraftDirectory = savedSetting; });

  EXPECT_EQ(asked, 2);
  EXPECT_EQ(alone, 0) << "both installs were in flight together";
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(roots[i]);
    ASSERT_TRUE(results[i]) << results[i].error().message();
    EXPECT_TRUE(*results[i]);
    const std::string& root = roots[i];
    EXPECT_EQ(Slurp(root + "/versions/two/two.jar"), client.data);
    EXPECT_EQ(Slurp(root + "/libraries/com/example/two/1.0/two-1.0.jar"), lib.data);
    EXPECT_EQ(Slurp(root + "/assets/indexes/twoidx.json"), assets.index.data);
    for (const auto& [name, obj] : assets.objects)
      EXPECT_EQ(Slurp(root + "/assets/objects/" + obj.sha1.substr(0, 2) + "/" + obj.sha1), obj.data) << name;
    EXPECT_TRUE(std::filesystem::exists(root + "/java/17/jdk-17.0.9+9-jre/bin/java"));
  }
  // Every file was fetched once per root: nothing one install needed came
  // from (or went to) the other's folder.
  EXPECT_EQ(mojang.Hits(lib.path), 2);
  for (const auto& [name, obj] : assets.objects) EXPECT_EQ(mojang.Hits(obj.path), 2) << name;
  EXPECT_FALSE(std::filesystem::exists(decoy));
}

// The manifest is valid but lists only another id. The check has to report an error that names the
// missing parent, instead of answering false, and must leave no folder behind for it.
TEST_F(CheckInstalledTest, ParentThatCannotBeFetchedStopsTheCheck) {
  mojang.srv.Reply("GET", "/mc/game/version_manifest_v2.json", 200,
                   R"({"latest":{},"versions":[{"id":"other","type":"release","url":"http://x",)"
                   R"("time":"2023-06-12T13:25:51+00:00","releaseTime":"2023-06-12T13:25:51+00:00"}]})");
  writeVersion("c2", R"({"id":"c2","inheritsFrom":"p2","libraries":[]})");
  auto ok = CheckInstalled("c2", Options());
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message(), "version id not found: \"p2\"");
  EXPECT_FALSE(std::filesystem::exists(R("versions/p2")));
}

// The child asks for 1.26.1 while the manifest lists 26.1, so the two spellings must be treated as
// the same version. Files are stored under the name the child uses.
TEST_F(CheckInstalledTest, AParentNamedInTheOtherSchemeIsAcceptedOnTheNextRun) {
  auto client = mojang.Serve("/v1/26.1/client.jar", "client 26.1");
  auto parentFile = mojang.Serve("/v1/packages/26.1.json", R"({"id":"26.1","mainClass":"M","downloads":{"client":)" +
                                                                client.Download() + R"(},"libraries":[]})");
  mojang.srv.Reply("GET", "/mc/game/version_manifest_v2.json", 200,
                   R"({"latest":{},"versions":[{"id":"26.1","type":"release","url":")" + parentFile.url +
                       R"(","time":"2026-03-01T00:00:00+00:00","releaseTime":"2026-03-01T00:00:00+00:00"}]})");
  writeVersion("fabric-1.26.1", R"({"id":"fabric-1.26.1","inheritsFrom":"1.26.1","libraries":[]})");
  // The second run matters because it meets the stored parent on disk and must accept it there
  // too. The parent's hit count of 1 afterwards shows that it was not fetched again.
  for (int run = 0; run < 2; ++run) {
    auto ok = CheckInstalled("fabric-1.26.1", Options());
    ASSERT_TRUE(ok) << "run " << run << ": " << ok.error().message();
    EXPECT_TRUE(*ok);
  }
  EXPECT_EQ(Slurp(R("versions/1.26.1/1.26.1.jar")), client.data);
  EXPECT_EQ(mojang.Hits(parentFile.path), 1);

  // 1.20.1 is a different version and not another spelling, so the stored parent is rejected with
  // an error naming its file.
  writeVersion("1.26.1", R"({"id":"1.20.1","libraries":[]})");
  auto bad = CheckInstalled("fabric-1.26.1", Options());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "meta is invalid: " + R("versions/1.26.1/1.26.1.json"));
}

// Separates two outcomes. A missing version, or a folder holding another id, is an ordinary answer
// of false; unreadable JSON, an unusable version name, or a missing root or manager is an error.
TEST_F(CheckInstalledTest, VersionsThatAreNotInstalledAnswerFalse) {
  auto opts = Options();
  auto none = CheckInstalled("nothing", opts);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);

  writeVersion("renamed", R"({"id":"original","libraries":[]})");
  auto other = CheckInstalled("renamed", opts);
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_FALSE(*other);

  writeVersion("broken", "{not json");
  auto broken = CheckInstalled("broken", opts);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("decode meta json: ")) << broken.error().message();

  auto empty = CheckInstalled("  ", opts);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty version");

  // This looks at the Result itself, not at a bool inside it, so it demands an error: a name that
  // leads out of the versions folder must not be treated as merely not installed.
  auto escape = CheckInstalled("../outside", opts);
  EXPECT_FALSE(escape);

  // The root and the manager come from the caller; without them nothing
  // falls back to the settings or the process-wide manager.
  opts.gameDirectory = " ";
  // m1 was not written in this test, so a lookup would answer false. Getting an error instead
  // shows that the root is checked before the version.
  auto unset = CheckInstalled("m1", opts);
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().message(), "empty minecraftRoot");
  // Restores the root so that the manager is the one thing missing in the next call.
  opts.gameDirectory = gameRoot();
  opts.manager = nullptr;
  auto noManager = CheckInstalled("m1", opts);
  ASSERT_FALSE(noManager);
  EXPECT_TRUE(Is(noManager.error(), downloader::ErrNoManager())) << noManager.error().message();
  // Every way out closes the download session.
  EXPECT_EQ(mgr->SessionDepth(), 0);
}

// A table of folder layouts and the root expected for each. An existing vanilla subfolder selects
// it whatever the parent is called, and certain parent names select it even when it does not exist
// yet, as the fifth row shows in capitals. In the other rows the given folder is returned.
TEST(ResolveVanillaRoot, Table) {
  kx::testing::TempDir t;
  struct Case {
    std::string root;                 // under the temp folder
    std::vector<std::string> dirs;    // folders made under root
    std::string want;                 // relative to root ("" = root itself)
  };
  const Case cases[] = {
      {".kestrova", {"vanilla", "versions"}, "vanilla"},
      {"kestrova", {"vanilla/versions"}, "vanilla"},
      {"games", {"versions"}, ""},
      {"plain", {}, ""},
      {"KESTROVA", {}, "vanilla"},
      {"other", {"vanilla"}, "vanilla"},
      {".kestrova2", {"vanilla"}, "vanilla"},
  };
  for (const auto& c : cases) {
    std::string root = t / c.root;
    std::filesystem::create_directories(root);
    for (const auto& d : c.dirs) std::filesystem::create_directories(root + "/" + d);
    // The added spaces must be trimmed, because the expected path is compared without them.
    auto r = ResolveVanillaRoot(" " + root + " ");
    ASSERT_TRUE(r) << c.root;
    EXPECT_EQ(*r, c.want.empty() ? root : root + "/" + c.want) << c.root;
  }
  auto blank = ResolveVanillaRoot(" \t");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "empty minecraftRoot");
}

// A version is listed when a real folder below versions holds a JSON file of the same name. The
// files contain just an empty object, so listing does not depend on the id inside.
TEST(ListInstalledVersions, OnlyFoldersWithTheirJSON) {
  kx::testing::TempDir t;
  Options opts;
  std::string root = t / "games";
  opts.gameDirectory = root;
  std::filesystem::create_directories(root);
  // The root exists but has no versions folder yet, which must give an empty list and not an
  // error.
  auto none = ListInstalledVersions(opts);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());

  t.Write("games/versions/1.20.1/1.20.1.json", "{}");
  t.Write("games/versions/1.12.2/1.12.2.json", "{}");
  t.Write("games/versions/B/B.json", "{}");
  // The folder has a JSON file, but its name does not match the folder's; the next entry is a file
  // where a folder is needed. Neither may be listed.
  t.Write("games/versions/nojson/other.json", "{}");
  t.Write("games/versions/file.json", "{}");
  // The link has to exist before link.json is written, so that the write goes through it. The path
  // link/link.json then exists, and the entry can be left out only for being a symbolic link.
  std::filesystem::create_directory_symlink(root + "/versions/1.20.1", root + "/versions/link");
  t.Write("games/versions/link/link.json", "{}");  // through the link, into 1.20.1
  auto list = ListInstalledVersions(opts);
  ASSERT_TRUE(list) << list.error().message();
  // The result is sorted as text and not in creation order: 1.20.1 was written first, but 1.12.2
  // precedes it because the strings first differ at 1 against 2, and digits sort before the letter
  // B.
  EXPECT_EQ(*list, (std::vector<std::string>{"1.12.2", "1.20.1", "B"}));
}

}  // namespace
}  // namespace kx::mine::install::vanilla
