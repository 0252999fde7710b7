// Whole installs into a private game root: loader metadata from a loopback
// meta server, Mojang's catalog and version file from a loopback host,
// libraries from a loopback repository, Java from the runtime folder and
// Forge-style processors on this machine's JVM.
#include "backend/mine/install/metainstaller/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "backend/mine/install/metainstaller/meta_fixture.h"
#include "backend/mine/install/metainstaller/plan.h"
#include "backend/mine/install/metainstaller/versionfiles.h"
#include "backend/mine/install/vanilla/meta/manifest.h"
#include "backend/mine/install/vanilla/meta/version.h"
#include "support/env.h"
#include "support/fake_clock.h"

namespace kx::mine::install::metainstaller {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using kx::testing::Slurp;
using testing::FileHost;
using testing::LogCapture;
using testing::MetaServer;
using kx::testing::Sha1Hex;

// Has to match the package and class name in the source below, since the jar is built from the two
// together.
constexpr const char* kPatchProcessorClass = "org.example.proc.Patch";
// Stands in for a real patching tool. Arguments are read in pairs; repeated --in files are joined
// in the order given and written to --output, whose folder is created if needed. With --log, each
// run appends one line, so the line count of the log is the number of runs. Without --output,
// Paths.get(out) throws and the run fails.
constexpr const char* kPatchProcessorSource = R"(
package org.example.proc;
import java.io.*;
import java.nio.file.*;
import java.util.*;
public class Patch {
  public static void main(String[] args) throws Exception {
    String out = null, log = null;
    ByteArrayOutputStream buf = new ByteArrayOutputStream();
    for (int i = 0; i + 1 < args.length; i += 2) {
      if (args[i].equals("--output")) out = args[i + 1];
      if (args[i].equals("--log")) log = args[i + 1];
      if (args[i].equals("--in")) buf.write(Files.readAllBytes(Paths.get(args[i + 1])));
    }
    if (log != null) Files.write(Paths.get(log), (String.join(" ", args) + "\n").getBytes(), StandardOpenOption.CREATE, StandardOpenOption.APPEND);
    Files.createDirectories(Paths.get(out).getParent());
    Files.write(Paths.get(out), buf.toByteArray());
  }
}
)";

// Taking a Json parameter lets callers pass a nested brace list directly; it is converted at the
// call and comes back as text for a server to hand out.
std::string jsonText(const Json& j) { return j.dump(); }

// Publishes one small but complete game version with two loaders. The files' bytes are kept in
// members next to their URLs, so that sizes and SHA-1 sums in the metadata are computed from what
// is really served. A test that changes such a member must publish the metadata built from it
// again.
class InstallTest : public testing::MetaFixture {
 protected:
  // The order matters: a file is served first, which yields its URL, and the JSON that names that
  // URL, hash and size is built afterwards.
  void SetUp() override {
    MetaFixture::SetUp();
    clientJar = "CLIENT JAR BYTES";
    clientURL = mojang.Serve("/objects/client.jar", clientJar);
    logXML = "<Configuration/>";
    logURL = mojang.Serve("/objects/client-1.12.xml", logXML);
    assetObject = "asset object bytes";
    std::string h = Sha1Hex(assetObject);
    // Objects are addressed by content: the folder is the first two hex digits of the hash and the
    // file name is the whole hash. The install uses the same layout under assets/objects.
    mojang.Serve("/objects/" + h.substr(0, 2) + "/" + h, assetObject);
    assetIndex = jsonText({{"objects", {{"icons/icon.png", {{"hash", h}, {"size", assetObject.size()}}}}}});
    assetIndexURL = mojang.Serve("/indexes/5.json", assetIndex);

    // The game's own version file. Its library list is empty, so a library found in a written
    // version file must have come from the components. The Java component name and the argument
    // lists occur here and not in the component files, which lets tests tell the two sources
    // apart.
    Json version = {
        {"id", "1.20.1"},
        {"type", "release"},
        {"time", "2023-06-12T13:25:51+00:00"},
        {"releaseTime", "2023-06-12T13:25:51+00:00"},
        {"mainClass", "net.minecraft.client.main.Main"},
        {"assets", "5"},
        {"assetIndex", assetIndexJSON()},
        {"complianceLevel", 1},
        {"minimumLauncherVersion", 21},
        {"downloads", {{"client", {{"sha1", Sha1Hex(clientJar)}, {"size", clientJar.size()}, {"url", clientURL}}}}},
        {"arguments", {{"game", {"--username", "${auth_player_name}"}}, {"jvm", {"-Djava.library.path=${natives_directory}"}}}},
        {"libraries", Json::array()},
        {"logging", {{"client", logClientJSON()}}},
        {"javaVersion", {{"component", "java-runtime-gamma"}, {"majorVersion", 17}}},
    };
    // Served before the catalog, because the catalog entry below has to carry this file's URL.
    std::string versionURL = mojang.Serve("/v1/packages/1.20.1.json", version.dump());
    mojang.Serve("/mc/game/version_manifest_v2.json",
                 jsonText({{"latest", {{"release", "1.20.1"}, {"snapshot", "1.20.1"}}},
                           {"versions", {{{"id", "1.20.1"},
                                          {"type", "release"},
                                          {"url", versionURL},
                                          {"time", "2023-06-12T13:25:51+00:00"},
                                          {"releaseTime", "2023-06-12T13:25:51+00:00"}}}}}));

    // Libraries.
    brigadier = "brigadier jar";
    // The artifact made for this jar has no "path", so the installer takes the path from the URL,
    // including its leading "libraries" folder.
    brigadierURL = maven.Serve("/libraries/com/mojang/brigadier/1.1.8/brigadier-1.1.8.jar", brigadier);
    lwjgl = "lwjgl jar";
    lwjglURL = maven.Serve("/lwjgl/lwjgl-3.3.1.jar", lwjgl);
    std::string nativesZip = tmp / "natives-src.jar";
    // Two entries share the base name liblwjgl.so. Extraction must skip the one under META-INF and
    // place the other without its folders; the different contents show which one ended up in the
    // natives folder.
    testing::WriteZip(tmp, nativesZip,
                      {{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"},
                       {"META-INF/liblwjgl.so", "signature copy"},
                       {"linux/x64/org/lwjgl/liblwjgl.so", "native lwjgl"}});
    // The archive is read back as bytes because the metadata needs the size and hash of the
    // finished zip.
    nativesJar = Slurp(nativesZip);
    nativesURL = maven.Serve("/lwjgl/lwjgl-3.3.1-natives-linux.jar", nativesJar);
    // The libraries below are published by repository address alone, so their metadata has neither
    // a size nor a checksum.
    maven.Serve("/fabric/net/fabricmc/fabric-loader/0.16.10/fabric-loader-0.16.10.jar", "fabric loader");
    maven.Serve("/fabric/net/fabricmc/sponge-mixin/0.15.4/sponge-mixin-0.15.4.jar", "mixin");
    maven.Serve("/fabric/net/fabricmc/intermediary/1.20.1/intermediary-1.20.1.jar", "intermediary");
    maven.Serve("/quilt/org/quiltmc/quilt-loader/0.26.4/quilt-loader-0.26.4.jar", "quilt loader");

    putMinecraft(Json::array({17}));
    // 3.3.3 is the newer release, while the game's component suggests 3.3.1. A resolver that took
    // the newest would ask for 3.3.3.json, which is not published.
    meta.Put("org.lwjgl3/index.json", jsonText({{"uid", "org.lwjgl3"},
                                                {"versions",
                                                 {{{"version", "3.3.1"}, {"releaseTime", "2022-07-21T16:25:50+00:00"}},
                                                  {{"version", "3.3.3"}, {"releaseTime", "2025-02-19T13:41:43+00:00"}}}}}));
    // The natives entry has its own "path", which differs from what its Maven name would give, and
    // that path must win. The macOS entry points to a file that no server has, so on Linux the
    // install succeeds only if its rule keeps it out of the downloads.
    meta.Put("org.lwjgl3/3.3.1.json",
             jsonText({{"uid", "org.lwjgl3"},
                       {"version", "3.3.1"},
                       {"order", -1},
                       {"libraries",
                        {{{"name", "org.lwjgl:lwjgl:3.3.1"},
                          {"downloads", {{"artifact", artifact(lwjglURL, lwjgl, "org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1.jar")}}}},
                         {{"name", "org.lwjgl:lwjgl-natives-linux:3.3.1"},
                          {"downloads", {{"artifact", artifact(nativesURL, nativesJar, "org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-linux.jar")}}},
                          {"rules", {{{"action", "allow"}, {"os", {{"name", "linux"}}}}}}},
                         {{"name", "org.lwjgl:lwjgl-natives-macos:3.3.1"},
                          {"downloads", {{"artifact", {{"url", maven.url("/lwjgl/not-served-macos.jar")}}}}},
                          {"rules", {{{"action", "allow"}, {"os", {{"name", "osx"}}}}}}}}}}));
    // The loaders require this component without naming a version. 1.20.2 is the newer entry, so
    // 1.20.1 is found only if the game version is applied as a pin.
    meta.Put("net.fabricmc.intermediary/index.json",
             jsonText({{"versions",
                        {{{"version", "1.20.1"},
                          {"releaseTime", "2023-06-12T14:22:16+00:00"},
                          {"requires", {{{"uid", "net.minecraft"}, {"equals", "1.20.1"}}}}},
                         {{"version", "1.20.2"},
                          {"releaseTime", "2023-09-21T00:00:00+00:00"},
                          {"requires", {{{"uid", "net.minecraft"}, {"equals", "1.20.2"}}}}}}}}));
    // Order 11 places it behind the loaders, which use 10. With just a repository address, the
    // file's path is built from the Maven name:
    // net/fabricmc/intermediary/1.20.1/intermediary-1.20.1.jar.
    meta.Put("net.fabricmc.intermediary/1.20.1.json",
             jsonText({{"uid", "net.fabricmc.intermediary"},
                       {"version", "1.20.1"},
                       {"order", 11},
                       {"libraries", {{{"name", "net.fabricmc:intermediary:1.20.1"}, {"url", maven.url("/fabric")}}}}}));
    // The repository addresses end in one slash and in two, while the intermediary's has none. All
    // three must lead to a request with exactly one slash before the path. No index is published
    // for the loader, as the requests name its version outright.
    meta.Put("net.fabricmc.fabric-loader/0.16.10.json",
             jsonText({{"uid", "net.fabricmc.fabric-loader"},
                       {"version", "0.16.10"},
                       {"order", 10},
                       {"mainClass", "net.fabricmc.loader.impl.launch.knot.KnotClient"},
                       {"requires", {{{"uid", "net.fabricmc.intermediary"}}}},
                       {"libraries",
                        {{{"name", "net.fabricmc:sponge-mixin:0.15.4"}, {"url", maven.url("/fabric/")}},
                         {{"name", "net.fabricmc:fabric-loader:0.16.10"}, {"url", maven.url("/fabric//")}}}}}));
    // "-traits" takes away a trait that the game's component adds, and "+traits" brings a new one,
    // so merging has to apply both in component order.
    meta.Put("org.quiltmc.quilt-loader/0.26.4.json",
             jsonText({{"uid", "org.quiltmc.quilt-loader"},
                       {"version", "0.26.4"},
                       {"order", 10},
                       {"mainClass", "org.quiltmc.loader.impl.launch.knot.KnotClient"},
                       {"requires", {{{"uid", "net.fabricmc.intermediary"}}}},
                       {"-traits", {"FirstThreadOnMacOS"}},
                       {"+traits", {"quilt:loader"}},
                       {"libraries", {{{"name", "org.quiltmc:quilt-loader:0.26.4"}, {"url", maven.url("/quilt")}}}}}));
  }

  // Computed from the current members at each call. After assetIndex changes, the component has to
  // be published again or its hash no longer matches the served bytes.
  Json assetIndexJSON() const {
    return {{"id", "5"}, {"sha1", Sha1Hex(assetIndex)}, {"size", assetIndex.size()}, {"totalSize", 649224297}, {"url", assetIndexURL}};
  }
  // ${path} is a placeholder for the launcher to fill in; the version file must carry it through
  // unreplaced.
  Json logClientJSON() const {
    return {{"argument", "-Dlog4j.configurationFile=${path}"},
            {"file", {{"id", "client-1.12.xml"}, {"sha1", Sha1Hex(logXML)}, {"size", logXML.size()}, {"url", logURL}}},
            {"type", "log4j2-xml"}};
  }
  // Leaving "path" out is meaningful: the installer then has to derive the path from the URL.
  Json artifact(const std::string& url, const std::string& data, const std::string& path = "") const {
    Json a = {{"url", url}, {"sha1", Sha1Hex(data)}, {"size", data.size()}};
    if (!path.empty()) a["path"] = path;
    return a;
  }

  // The game's component; majors null leaves "compatibleJavaMajors" out.
  void putMinecraft(const Json& majors) {
    // The argument string has spaces at both ends to check trimming, and mainJar has no path,
    // since the game jar goes to the versions folder and not among the libraries.
    Json mc = {{"uid", "net.minecraft"},
               {"version", "1.20.1"},
               {"order", -2},
               {"releaseTime", "2023-06-12T13:25:51+00:00"},
               {"mainClass", "net.minecraft.client.main.Main"},
               {"minecraftArguments", " --username ${auth_player_name} --version ${version_name} "},
               {"mainJar",
                {{"name", "com.mojang:minecraft:1.20.1:client"}, {"downloads", {{"artifact", artifact(clientURL, clientJar)}}}}},
               {"assetIndex", assetIndexJSON()},
               // The published files carry the client record itself.
               {"logging", logClientJSON()},
               {"+traits", {"FirstThreadOnMacOS", "XR:Initial"}},
               {"requires", {{{"uid", "org.lwjgl3"}, {"suggests", "3.3.1"}}}},
               {"libraries",
                {{{"name", "com.mojang:brigadier:1.1.8"},
                  {"downloads", {{"artifact", artifact(brigadierURL, brigadier)}}}}}}};
    if (!majors.is_null()) mc["compatibleJavaMajors"] = majors;
    // Publishing again under the same name replaces the earlier file, which is how tests alter the
    // component after SetUp.
    meta.Put("net.minecraft/1.20.1.json", mc.dump());
  }

  // Points the client at the loopback hosts. Nothing is served under /old, so an install that
  // needed the older catalog address would fail. The clock is passed by pointer to a fixture
  // member, which outlives the clients made in a test body.
  Client TestClient() {
    Client c = ClientFor(meta.base());
    c.Opts.mojang.pistonMetaBase = mojang.url();
    c.Opts.mojang.launcherMetaBase = mojang.url("/old");
    c.Opts.hosts.assetObjects = mojang.url("/objects/");
    c.Opts.clock = &clock;
    return c;
  }

  // Parsing throws on malformed JSON, so a damaged version file fails the test right here.
  Json readJSON(const std::string& rel) const { return Json::parse(Slurp(R(rel))); }

  // Joins every file of the log folder. Directory order is unspecified, so callers search for
  // single lines and must not rely on the order between files.
  std::string traceText() const {
    std::string s;
    for (const auto& e : std::filesystem::directory_iterator(tmp / "logs")) s += Slurp(e.path());
    return s;
  }

  MetaServer meta;
  FileHost mojang, maven;
  kx::testing::FakeClock clock;  // 2023-11-14T22:13:20Z
  std::string clientJar, clientURL, logXML, logURL, assetObject, assetIndex, assetIndexURL;
  std::string brigadier, brigadierURL, lwjgl, lwjglURL, nativesJar, nativesURL;
};

TEST_F(InstallTest, FabricWritesAnInheritingVersionTheBaseVersionAndTheMarker) {
  // With a runtime already in place, the install has no need to download one.
  testing::PlaceJava(root(), 17);
  LogCapture logs;
  Client c = TestClient();
  auto res = Install(c, Context(),
                     {.Dir = root(), .MinecraftVersion = "1.20.1", .LoaderUID = "net.fabricmc.fabric-loader",
                      .LoaderVersion = "0.16.10"});
  ASSERT_TRUE(res) << res.error().message();
  // The name is the game version, the last dotted part of the loader's uid and the loader version:
  // net.fabricmc.fabric-loader gives fabric-loader.
  const std::string id = "1.20.1-fabric-loader-0.16.10";
  const std::string libs = R("libraries");
  EXPECT_EQ(res->VersionID, id);
  EXPECT_EQ(res->Dir, root());
  EXPECT_EQ(res->LibrariesDir, libs);
  EXPECT_EQ(res->AssetsDir, R("assets"));
  EXPECT_EQ(res->VersionsDir, R("versions"));
  std::vector<std::string> resolved;
  for (const auto& cv : res->Resolved) resolved.push_back(cv.UID + "@" + cv.Version);
  // Only the first and third were requested. LWJGL follows from the game's suggestion and the
  // intermediary from the loader's requirement. The sequence agrees with the order values -2, -1,
  // 10 and 11.
  EXPECT_EQ(resolved, (std::vector<std::string>{"net.minecraft@1.20.1", "org.lwjgl3@3.3.1",
                                                "net.fabricmc.fabric-loader@0.16.10", "net.fabricmc.intermediary@1.20.1"}));

  // What launch gets.
  const LaunchConfig& l = res->Launch;
  EXPECT_EQ(l.MainClass, "net.fabricmc.loader.impl.launch.knot.KnotClient");
  // The component's string without its outer spaces; the placeholders stay for the launcher.
  EXPECT_EQ(l.GameArgs, "--username ${auth_player_name} --version ${version_name}");
  // "libraries" appears twice for brigadier because its path comes from the URL, which itself
  // starts with that folder. The macOS natives are absent because of their rule, and the game jar
  // is the last entry.
  EXPECT_EQ(l.Classpath, (std::vector<std::string>{
                             libs + "/libraries/com/mojang/brigadier/1.1.8/brigadier-1.1.8.jar",
                             libs + "/org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1.jar",
                             libs + "/org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-linux.jar",
                             libs + "/net/fabricmc/sponge-mixin/0.15.4/sponge-mixin-0.15.4.jar",
                             libs + "/net/fabricmc/fabric-loader/0.16.10/fabric-loader-0.16.10.jar",
                             libs + "/net/fabricmc/intermediary/1.20.1/intermediary-1.20.1.jar",
                             R("versions/1.20.1/1.20.1.jar")}));
  EXPECT_TRUE(l.JVMProps.empty());
  EXPECT_EQ(l.NativesDir, R("natives/linux-x86_64"));
  EXPECT_EQ(l.JavaMajors, std::vector<int>{17});
  EXPECT_EQ(l.Traits, (std::vector<std::string>{"FirstThreadOnMacOS", "XR:Initial"}));

  // The files, with exactly one slash after each repository base.
  for (const auto& p : l.Classpath) EXPECT_TRUE(std::filesystem::is_regular_file(p)) << p;
  EXPECT_EQ(Slurp(libs + "/net/fabricmc/fabric-loader/0.16.10/fabric-loader-0.16.10.jar"), "fabric loader");
  // The repository address ended in two slashes, and the request still arrived at the path with
  // one.
  EXPECT_EQ(maven.Hits("/fabric/net/fabricmc/fabric-loader/0.16.10/fabric-loader-0.16.10.jar"), 1);
  EXPECT_EQ(Slurp(R("versions/1.20.1/1.20.1.jar")), clientJar);
  EXPECT_EQ(Slurp(R("assets/indexes/5.json")), assetIndex);
  EXPECT_EQ(Slurp(R("assets/log_configs/client-1.12.xml")), logXML);
  // Without IncludeAssets the asset index and the logging configuration are fetched, but none of
  // the objects that the index names.
  EXPECT_FALSE(std::filesystem::exists(R("assets/objects/" + Sha1Hex(assetObject).substr(0, 2))));
  // The content shows that the library came from linux/x64/org/lwjgl and not from the copy under
  // META-INF.
  EXPECT_EQ(Slurp(R("natives/linux-x86_64/liblwjgl.so")), "native lwjgl");

  // The version file inherits from the game version.
  Json v = readJSON("versions/" + id + "/" + id + ".json");
  EXPECT_EQ(v["id"], id);
  EXPECT_EQ(v["inheritsFrom"], "1.20.1");
  EXPECT_EQ(v["jar"], "1.20.1");
  // Empty on purpose: the "jar" entry points to the base version, whose own file describes the
  // client download.
  EXPECT_EQ(v["downloads"], Json::object());
  EXPECT_EQ(v["mainClass"], "net.fabricmc.loader.impl.launch.knot.KnotClient");
  EXPECT_EQ(v["type"], "release");
  // The same moment as "+00:00" in the source, written in the short UTC form.
  EXPECT_EQ(v["releaseTime"], "2023-06-12T13:25:51Z");
  EXPECT_EQ(v["minecraftArguments"], "--username ${auth_player_name} --version ${version_name}");
  // Plain strings from the game's own file come out as objects with a value list. The component's
  // argument string is kept beside them under minecraftArguments.
  EXPECT_EQ(v["arguments"]["game"], Json::parse(R"([{"value":["--username"]},{"value":["${auth_player_name}"]}])"));
  EXPECT_EQ(v["assets"], "5");
  EXPECT_EQ(v["assetIndex"]["url"], assetIndexURL);
  EXPECT_EQ(v["logging"]["client"]["file"]["url"], logURL);
  EXPECT_EQ(v["logging"]["client"]["argument"], "-Dlog4j.configurationFile=${path}");
  // The merged list of Java versions overrides the game's requirement, and the component name
  // java-runtime-gamma goes with it, since it need not fit the new major version.
  EXPECT_EQ(v["javaVersion"], Json({{"component", ""}, {"majorVersion", 17}}));
  std::vector<std::string> names;
  for (const auto& lib : v["libraries"]) names.push_back(lib["name"]);
  // The macOS entry is listed although its file was never fetched: the file describes all
  // platforms and leaves the choice to the rules.
  EXPECT_EQ(names, (std::vector<std::string>{"com.mojang:brigadier:1.1.8", "org.lwjgl:lwjgl:3.3.1",
                                             "org.lwjgl:lwjgl-natives-linux:3.3.1", "org.lwjgl:lwjgl-natives-macos:3.3.1",
                                             "net.fabricmc:sponge-mixin:0.15.4", "net.fabricmc:fabric-loader:0.16.10",
                                             "net.fabricmc:intermediary:1.20.1"}));
  // Rules are carried over; paths come from the URL when the artifact has none.
  EXPECT_EQ(v["libraries"][3]["rules"], Json::parse(R"([{"action":"allow","os":{"name":"osx"}}])"));
  EXPECT_EQ(v["libraries"][3]["downloads"]["artifact"]["path"], "lwjgl/not-served-macos.jar");
  EXPECT_EQ(v["libraries"][0]["downloads"]["artifact"]["path"], "libraries/com/mojang/brigadier/1.1.8/brigadier-1.1.8.jar");
  // The repository address is written exactly as published; the double slash is dealt with when a
  // request URL is built.
  EXPECT_EQ(v["libraries"][5]["url"], maven.url("/fabric//"));
  EXPECT_TRUE(Slurp(R("versions/" + id + "/" + id + ".json")).ends_with("}\n"));

  // The base game version, in Mojang's shape.
  Json base = readJSON("versions/1.20.1/1.20.1.json");
  EXPECT_EQ(base["id"], "1.20.1");
  EXPECT_FALSE(base.contains("inheritsFrom"));
  EXPECT_EQ(base["downloads"]["client"]["url"], clientURL);

  // The merged profile for diagnostics, and the marker last.
  std::string merged = Slurp(R("versions/" + id + "/" + id + ".merged.json"));
  EXPECT_FALSE(merged.ends_with("\n"));
  Json m = Json::parse(merged);
  EXPECT_EQ(m["MainClass"], "net.fabricmc.loader.impl.launch.knot.KnotClient");
  EXPECT_EQ(m["Logging"]["client"]["type"], "log4j2-xml");
  // An empty list is written as null in this file, unlike the "libraries" array of the version
  // file.
  EXPECT_EQ(m["MavenFiles"], nullptr);
  // The time comes from the fake clock, in UTC and whole seconds, followed by one line break.
  EXPECT_EQ(Slurp(R("versions/" + id + "/.kestrova-install-complete")), "2023-11-14T22:13:20Z\n");
  struct stat st{};
  ASSERT_EQ(::stat(R("versions/" + id + "/.kestrova-install-complete").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(IsVersionInstalled(root(), id));
  // The base version's JSON and jar are both on disk, but this install put no marker there. Files
  // alone do not make a version installed.
  EXPECT_FALSE(IsVersionInstalled(root(), "1.20.1"));

  // Diagnostics, and the session is closed again.
  std::string trace = traceText();
  EXPECT_NE(trace.find("metainstaller install begin version=1.20.1 loader=net.fabricmc.fabric-loader dir=" + root()),
            std::string::npos);
  // Nine files: six libraries, the client jar, the asset index and the logging configuration. The
  // macOS library is not among them.
  EXPECT_NE(trace.find("metainstaller planned=9 assets=false version=1.20.1"), std::string::npos) << trace;
  EXPECT_NE(trace.find("metainstaller downloads complete versionID=" + id), std::string::npos);
  EXPECT_NE(trace.find("metainstaller ensuring java major=17"), std::string::npos);
  EXPECT_EQ(logs.Count("metainstaller: planned downloads=9 version=1.20.1 loader=net.fabricmc.fabric-loader"), 1)
      << logs.All();
  EXPECT_EQ(logs.Count("metainstaller: Java ready: " + R("java/17/jdk-17-jre/bin/java")), 1);
  // Without an installer jar there are no processors to run, and this counts as a normal end and
  // not as an error.
  EXPECT_EQ(logs.Count("metainstaller: no installer jar in mavenFiles"), 1);
  EXPECT_EQ(mgr->SessionDepth(), 0);

  // Again: nothing is fetched twice, the marker gets the new time.
  clock.Advance(1h);
  ASSERT_TRUE(Install(c, Context(),
                      {.Dir = root(), .MinecraftVersion = "1.20.1", .LoaderUID = "net.fabricmc.fabric-loader",
                       .LoaderVersion = "0.16.10"}));
  EXPECT_EQ(maven.Hits("/fabric/net/fabricmc/fabric-loader/0.16.10/fabric-loader-0.16.10.jar"), 1);
  EXPECT_EQ(mojang.Hits("/objects/client.jar"), 1);
  EXPECT_EQ(Slurp(R("versions/" + id + "/.kestrova-install-complete")), "2023-11-14T23:13:20Z\n");
}

// LWJGL 3.2.2's published file lists some artifacts twice (the library
// once plain and once with its natives, text2speech twice); an asset index
// names one object under several names. Each file is one task, and the
// game's catalog and description are read once per install.
TEST_F(InstallTest, ArtifactsListedTwiceAreOneTaskAndMojangIsReadOnce) {
  const std::string speech = "text2speech jar";
  const std::string speechURL = maven.Serve("/libraries/com/mojang/text2speech/1.11.3/text2speech-1.11.3.jar", speech);
  const Json lwjglArtifact = artifact(lwjglURL, lwjgl, "org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1.jar");
  const Json speechArtifact = artifact(speechURL, speech, "com/mojang/text2speech/1.11.3/text2speech-1.11.3.jar");
  // Replaces the component from SetUp. The four entries name two files. The second lwjgl entry
  // asks for a natives classifier but has no "classifiers" download, so its plain artifact is all
  // there is to fetch.
  meta.Put("org.lwjgl3/3.3.1.json",
           jsonText({{"uid", "org.lwjgl3"},
                     {"version", "3.3.1"},
                     {"order", -1},
                     {"libraries",
                      {{{"name", "org.lwjgl:lwjgl:3.3.1"}, {"downloads", {{"artifact", lwjglArtifact}}}},
                       {{"name", "com.mojang:text2speech:1.11.3"}, {"downloads", {{"artifact", speechArtifact}}}},
                       {{"name", "org.lwjgl:lwjgl:3.3.1"},
                        {"downloads", {{"artifact", lwjglArtifact}}},
                        {"natives", {{"linux", "natives-linux"}}}},
                       {{"name", "com.mojang:text2speech:1.11.3"},
                        {"downloads", {{"artifact", speechArtifact}}},
                        {"rules", {{{"action", "allow"}, {"os", {{"name", "linux"}}}}}}}}}}));
  const std::string h = Sha1Hex(assetObject);
  // Two names with one hash mean one object on disk, so planning has to count paths and not names.
  assetIndex = jsonText({{"objects",
                          {{"icons/icon.png", {{"hash", h}, {"size", assetObject.size()}}},
                           {"icons/icon-copy.png", {{"hash", h}, {"size", assetObject.size()}}}}}});
  assetIndexURL = mojang.Serve("/indexes/5.json", assetIndex);
  // Needed because the index has changed: the component from SetUp still holds the old hash and
  // size.
  putMinecraft(Json::array({17}));
  testing::PlaceJava(root(), 17);

  auto res = Install(TestClient(), Context(),
                     {.Dir = root(), .MinecraftVersion = "1.20.1", .LoaderUID = "net.fabricmc.fabric-loader",
                      .LoaderVersion = "0.16.10", .IncludeAssets = true});
  ASSERT_TRUE(res) << res.error().message();
  const std::string libs = R("libraries");
  const std::string objectPath = R("assets/objects/" + h.substr(0, 2) + "/" + h);
  const std::string trace = traceText();
  for (const std::string& path : {libs + "/org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1.jar",
                                  libs + "/com/mojang/text2speech/1.11.3/text2speech-1.11.3.jar", objectPath}) {
    size_t queued = 0;
    // The space after the path ends the match, so a longer path that starts the same way is not
    // counted. Searching on from at + 1 finds further occurrences.
    for (size_t at = trace.find("enqueue path=" + path + " "); at != std::string::npos;
         at = trace.find("enqueue path=" + path + " ", at + 1))
      ++queued;
    EXPECT_EQ(queued, 1u) << path;
  }
  EXPECT_EQ(Slurp(libs + "/com/mojang/text2speech/1.11.3/text2speech-1.11.3.jar"), speech);
  EXPECT_EQ(maven.Hits("/libraries/com/mojang/text2speech/1.11.3/text2speech-1.11.3.jar"), 1);
  EXPECT_EQ(maven.Hits("/lwjgl/lwjgl-3.3.1.jar"), 1);
  EXPECT_EQ(Slurp(objectPath), assetObject);
  // The duplicate must also be gone from the classpath, not just from the downloads.
  EXPECT_EQ(std::count(res->Launch.Classpath.begin(), res->Launch.Classpath.end(),
                       libs + "/com/mojang/text2speech/1.11.3/text2speech-1.11.3.jar"),
            1);

  // Planning, the base version and the new version file all draw on the catalog and the
  // description, so the install has to share one copy between them.
  EXPECT_EQ(mojang.Hits("/mc/game/version_manifest_v2.json"), 1);
  EXPECT_EQ(mojang.Hits("/v1/packages/1.20.1.json"), 1);
}

TEST_F(InstallTest, QuiltWithAssetsAndNoJavaListEnsuresJava17) {
  // Null leaves the list out of the component, and the loader brings none of its own, so the merge
  // ends up without Java versions.
  putMinecraft(nullptr);
  testing::PlaceJava(root(), 17);
  LogCapture logs;
  auto res = Install(TestClient(), Context(),
                     {.Dir = root(), .MinecraftVersion = "1.20.1", .LoaderUID = "org.quiltmc.quilt-loader",
                      .LoaderVersion = "0.26.4", .IncludeAssets = true});
  ASSERT_TRUE(res) << res.error().message();
  const std::string id = "1.20.1-quilt-loader-0.26.4";
  EXPECT_EQ(res->VersionID, id);
  EXPECT_EQ(res->Launch.MainClass, "org.quiltmc.loader.impl.launch.knot.KnotClient");
  // The loader took a trait away and added its own.
  EXPECT_EQ(res->Launch.Traits, (std::vector<std::string>{"XR:Initial", "quilt:loader"}));
  // The list stays empty although Java 17 is made ready: the choice made for the install is not
  // written back as if the components had asked for it.
  EXPECT_TRUE(res->Launch.JavaMajors.empty());
  EXPECT_EQ(logs.Count("metainstaller: ensuring bundled Java 17"), 1) << logs.All();

  std::string h = Sha1Hex(assetObject);
  EXPECT_EQ(Slurp(R("assets/objects/" + h.substr(0, 2) + "/" + h)), assetObject);
  // Again nine, but made up differently: five libraries, the client jar, the asset index, the
  // logging configuration and one asset object.
  EXPECT_NE(traceText().find("metainstaller planned=9 assets=true version=1.20.1"), std::string::npos);

  Json v = readJSON("versions/" + id + "/" + id + ".json");
  EXPECT_EQ(v["inheritsFrom"], "1.20.1");
  EXPECT_EQ(v["jar"], "1.20.1");
  // Without a merged list the game's own Java requirement stays.
  EXPECT_EQ(v["javaVersion"], Json({{"component", "java-runtime-gamma"}, {"majorVersion", 17}}));
  EXPECT_TRUE(std::filesystem::is_regular_file(R("versions/1.20.1/1.20.1.json")));
  EXPECT_EQ(Slurp(R("versions/1.20.1/1.20.1.jar")), clientJar);
  EXPECT_TRUE(IsVersionInstalled(root(), id));
}

TEST_F(InstallTest, PlainGameVersionFileReplacesTheBaseFile) {
  testing::PlaceJava(root(), 17);
  // No loader means that the version id equals the game version, so the base file and the final
  // file share one path and the later write decides its content.
  auto res = Install(TestClient(), Context(), {.Dir = root(), .MinecraftVersion = "1.20.1"});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->VersionID, "1.20.1");
  Json v = readJSON("versions/1.20.1/1.20.1.json");
  EXPECT_EQ(v["id"], "1.20.1");
  EXPECT_FALSE(v.contains("inheritsFrom"));
  EXPECT_FALSE(v.contains("jar"));
  // Without a parent version to inherit from, the file has to describe the client download itself.
  EXPECT_EQ(v["downloads"]["client"], Json({{"sha1", Sha1Hex(clientJar)}, {"size", clientJar.size()}, {"url", clientURL}}));
  EXPECT_EQ(v["mainClass"], "net.minecraft.client.main.Main");
  EXPECT_EQ(v["libraries"].size(), 4u);  // brigadier and the three LWJGL entries, not Mojang's empty list
  // The same id is reported as not installed after a loader install; here the marker belongs to
  // the game version itself.
  EXPECT_TRUE(IsVersionInstalled(root(), "1.20.1"));
}

TEST_F(InstallTest, BaseVersionStepKeepsAnExistingFileAndRepairsTheJar) {
  Client c = TestClient();
  const std::string custom = R"({"id":"1.20.1","custom":true})";
  std::filesystem::create_directories(R("versions/1.20.1"));
  // A file that is valid JSON but lacks nearly everything a version needs. Keeping it shows that
  // an existing file is left alone without judging its content.
  ASSERT_TRUE(WriteFile(R("versions/1.20.1/1.20.1.json"), custom));
  ASSERT_TRUE(WriteFile(R("versions/1.20.1/1.20.1.jar"), "corrupted"));
  // The spaces around the version must be trimmed, or the folder and the catalog lookup would use
  // a different name. The jar, unlike the JSON, is compared with the published description:
  // "corrupted" has 9 bytes, the real one 16.
  ASSERT_TRUE(ensureBaseMinecraftMetaOnDisk(Context(), c, R("versions"), " 1.20.1 "));
  EXPECT_EQ(Slurp(R("versions/1.20.1/1.20.1.json")), custom);
  EXPECT_EQ(Slurp(R("versions/1.20.1/1.20.1.jar")), clientJar);
  EXPECT_EQ(mojang.Hits("/objects/client.jar"), 1);
  // A valid jar is not fetched again.
  ASSERT_TRUE(ensureBaseMinecraftMetaOnDisk(Context(), c, R("versions"), "1.20.1"));
  EXPECT_EQ(mojang.Hits("/objects/client.jar"), 1);

  // A missing file is written from Mojang's description.
  std::filesystem::remove(R("versions/1.20.1/1.20.1.json"));
  ASSERT_TRUE(ensureBaseMinecraftMetaOnDisk(Context(), c, R("versions"), "1.20.1"));
  auto written = Json::parse(Slurp(R("versions/1.20.1/1.20.1.json")));
  EXPECT_EQ(written["mainClass"], "net.minecraft.client.main.Main");
  // No temporary file may stay behind next to the finished one.
  EXPECT_FALSE(std::filesystem::exists(R("versions/1.20.1/1.20.1.json.tmp")));

  struct Case {
    std::string mc, want;
  };
  for (const auto& k : std::vector<Case>{{" ", "empty mcVersion"},
                                         {"9.9.9", "version id not found: \"9.9.9\""}}) {
    auto st = ensureBaseMinecraftMetaOnDisk(Context(), c, R("versions"), k.mc);
    ASSERT_FALSE(st) << k.mc;
    // Searches for the text instead of comparing the whole message, so context added around it
    // does not matter.
    EXPECT_NE(st.error().message().find(k.want), std::string::npos) << st.error().message();
  }
}

TEST_F(InstallTest, VersionFileDetails) {
  Client c = TestClient();
  mergedProfile p;
  p.MainClass = " io.github.zekerzhayard.forgewrapper.installer.Main ";
  // The file holds a single major version, and the highest is taken: 21 is last here and first in
  // the Forge list {21, 17}, with the same result.
  p.CompatibleJavaMajors = {8, 17, 21};
  // The entry with a blank name has to disappear. The other one has spaces around most of its
  // values, plus details that the version file does not carry: the SHA-256, the OS version of the
  // rule and its feature condition.
  p.Libraries = {{.name = "  "},
                 {.name = " g:a:1 ",
                  .downloads = LibraryDownloads{
                      LibraryDownload{.sha1 = " s ", .sha256 = "x", .size = 3, .url = " https://r/releases/g/a/1/a-1.jar "},
                      std::map<std::string, LibraryDownload>{
                          {"natives-linux", LibraryDownload{.path = "p/n.jar", .url = "https://r/n.jar"}}}},
                  .natives = {{"linux", "natives-linux"}},
                  .extract = LibraryExtract{{"META-INF/"}},
                  .rules = {{" allow ", RuleOS{" linux ", "1.2", " x86 "}, {{"has_custom_resolution", true}}}},
                  .url = " https://r/ "}};
  // Given out of order, to show that the arguments come out sorted by name. The entry whose value
  // is only a space produces no argument.
  std::map<std::string, std::string> props = {{"forgewrapper.minecraft", "/m.jar"},
                                              {"forgewrapper.installer", "/i.jar"},
                                              {"forgewrapper.librariesDir", "/libs"},
                                              {"blank.value", " "}};
  std::filesystem::create_directories(R("versions/x"));
  // Gives the writer the real description, the source of the first JVM argument checked below.
  auto mojangMeta = vanilla::meta::FetchVersionMetaByID(Context(), &c.HTTPClient, "1.20.1", c.Opts.mojang);
  ASSERT_TRUE(mojangMeta) << mojangMeta.error().message();
  ASSERT_TRUE(writeVersionMetaJSON("1.20.1", R("versions/x"), "x", p, props, &*mojangMeta));
  Json v = readJSON("versions/x/x.json");
  EXPECT_EQ(v["mainClass"], "io.github.zekerzhayard.forgewrapper.installer.Main");
  EXPECT_EQ(v["javaVersion"]["majorVersion"], 21);
  // The version is called "x" and the game "1.20.1"; because the two differ, the file inherits.
  EXPECT_EQ(v["inheritsFrom"], "1.20.1");
  // Mojang's JVM arguments first, then the three definitions by name.
  EXPECT_EQ(v["arguments"]["jvm"], Json::parse(R"([{"value":["-Djava.library.path=${natives_directory}"]},
      {"value":["-Dforgewrapper.installer=/i.jar"]},{"value":["-Dforgewrapper.librariesDir=/libs"]},
      {"value":["-Dforgewrapper.minecraft=/m.jar"]}])"));
  ASSERT_EQ(v["libraries"].size(), 1u);
  // Here the path drops the leading "releases" folder of the URL, while the Fabric case keeps
  // "libraries" and "lwjgl". A classifier without hash and size is still written, with an empty
  // string and 0.
  EXPECT_EQ(v["libraries"][0], Json::parse(R"({"name":"g:a:1","url":"https://r/",
      "downloads":{"artifact":{"path":"g/a/1/a-1.jar","sha1":"s","size":3,"url":"https://r/releases/g/a/1/a-1.jar"},
                   "classifiers":{"natives-linux":{"path":"p/n.jar","sha1":"","size":0,"url":"https://r/n.jar"}}},
      "natives":{"linux":"natives-linux"},"extract":{"exclude":["META-INF/"]},
      "rules":[{"action":"allow","os":{"name":"linux","arch":"x86"}}]})"));
  // Logging of Mojang's description is not copied when the merge has none.
  EXPECT_FALSE(v.contains("logging"));
  // Without Mojang's description: nothing copied, the file still written.
  ASSERT_TRUE(writeVersionMetaJSON("7.7.7", R("versions/x"), "x", mergedProfile{}, {}, nullptr));
  Json bare = readJSON("versions/x/x.json");
  // Without a description there is no time to copy, and the key stays with a null value, whereas
  // "arguments" is left out and "libraries" is an empty array.
  EXPECT_EQ(bare["time"], nullptr);
  EXPECT_FALSE(bare.contains("arguments"));
  EXPECT_EQ(bare["libraries"], Json::array());
}

TEST_F(InstallTest, RequestsThatCannotInstall) {
  Client c = TestClient();
  for (auto req : {MetaInstallRequest{.Dir = "", .MinecraftVersion = "1.20.1"},
                   MetaInstallRequest{.Dir = root(), .MinecraftVersion = ""}}) {
    auto res = Install(c, Context(), req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), "Dir and MinecraftVersion are required");
  }
  // The check comes before the download manager is started and before any request, so a bad
  // request leaves no trace.
  EXPECT_FALSE(mgr->Running());
  EXPECT_EQ(meta.Total(), 0);

  // Version names from a request (a pack record may carry them) that
  // would leave the versions folder or nest inside it are refused before
  // anything is written under them.
  for (std::string mc : {"..", "a/b"}) {
    // Published so that resolving succeeds. Otherwise the install would end with a 404 and the
    // name check would never be reached.
    meta.Put("net.minecraft/" + mc + ".json", R"({"uid":"net.minecraft","version":"x","order":-2})");
    auto res = Install(c, Context(), {.Dir = root(), .MinecraftVersion = mc});
    ASSERT_FALSE(res) << mc;
    EXPECT_EQ(res.error().message(), "invalid version name " + Quote(mc));
    // The single hit proves that the refusal came after the metadata had been read.
    EXPECT_EQ(meta.Hits("net.minecraft/" + mc + ".json"), 1) << mc;
  }
  std::vector<std::string> top;
  for (const auto& e : std::filesystem::directory_iterator(root())) top.push_back(e.path().filename().string());
  // Sorted because a directory is listed in no particular order.
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"assets", "libraries", "natives", "versions"}));
  // The standard folders may exist by the time the name is refused, but nothing has been put into
  // versions, and the list above shows that ".." left nothing beside them.
  EXPECT_TRUE(std::filesystem::is_empty(R("versions")));
  EXPECT_EQ(mgr->SessionDepth(), 0);
}

// A Forge-shaped install: ForgeWrapper, an installer jar among the maven
// files and processors that run on the Java the component list asks for.
class ForgeInstallTest : public InstallTest {
 protected:
  // Adds the loader on top of the game from the base fixture. The installer jar is built first
  // because the component needs its hash, size and URL.
  void SetUp() override {
    InstallTest::SetUp();
    std::string procJar = Slurp(testing::BuildJavaJar("patch", kPatchProcessorClass, kPatchProcessorSource));
    std::string installerPath = tmp / "installer.jar";
    // Three processors, of which only the second has work to do: the first is for servers, and the
    // third's output arrives with the downloads. A data value that begins with a slash names a
    // file inside the installer; one in brackets is a Maven name that stands for a path under the
    // libraries folder. No processor declares outputs separately, so --output is the only sign of
    // what it makes.
    testing::WriteZip(tmp, installerPath,
                      {{"install_profile.json", R"({
                         "data": {"BINPATCH": {"client": "/data/client.lzma"},
                                  "PATCHED": {"client": "[net.minecraftforge:forge:1.20.1-47.3.0:client]"}},
                         "processors": [
                           {"sides": ["server"], "jar": "org.example:patch:1.0",
                            "args": ["--log", "{ROOT}/server.log", "--output", "{ROOT}/server.out"]},
                           {"jar": "org.example:patch:1.0",
                            "args": ["--log", "{ROOT}/proc.log", "--in", "{MINECRAFT_JAR}", "--in", "{BINPATCH}",
                                     "--output", "{PATCHED}"]},
                           {"jar": "org.example:patch:1.0",
                            "args": ["--log", "{ROOT}/proc.log", "--output", "[org.example:shipped:1.0]"]}]})"},
                       {"data/client.lzma", "+PATCH"}});
    std::string installer = Slurp(installerPath);
    std::string installerURL =
        maven.Serve("/maven/net/minecraftforge/forge/1.20.1-47.3.0/forge-1.20.1-47.3.0-installer.jar", installer);
    std::string procURL = maven.Serve("/maven/org/example/patch/1.0/patch-1.0.jar", procJar);
    std::string shippedURL = maven.Serve("/maven/org/example/shipped/1.0/shipped-1.0.jar", "shipped output");
    std::string wrapperURL = maven.Serve("/wrapper/ForgeWrapper-1.jar", "forge wrapper");
    // The Java list {21, 17} takes over from the game's {17}, and the argument string replaces the
    // game's. The entries under mavenFiles are what the processors need: the installer, the tool
    // itself and the output that is delivered ready-made. The tool has just a repository address,
    // so its path comes from its name.
    meta.Put("net.minecraftforge/47.3.0.json",
             jsonText({{"uid", "net.minecraftforge"},
                       {"version", "47.3.0"},
                       {"order", 5},
                       {"mainClass", "io.github.zekerzhayard.forgewrapper.installer.Main"},
                       {"minecraftArguments", "--launchTarget forgeclient --fml.forgeVersion 47.3.0"},
                       {"compatibleJavaMajors", {21, 17}},
                       {"requires", {{{"uid", "net.minecraft"}, {"equals", "1.20.1"}}}},
                       {"libraries",
                        {{{"name", "io.github.zekerzhayard:ForgeWrapper:1"},
                          {"downloads", {{"artifact", artifact(wrapperURL, "forge wrapper")}}}}}},
                       {"mavenFiles",
                        {{{"name", "net.minecraftforge:forge:1.20.1-47.3.0:installer"},
                          {"downloads", {{"artifact", artifact(installerURL, installer)}}}},
                         {{"name", "org.example:patch:1.0"}, {"url", maven.url("/maven/")}},
                         {{"name", "org.example:shipped:1.0"},
                          {"downloads", {{"artifact", artifact(shippedURL, "shipped output")}}}}}}}));
  }
  MetaInstallRequest forgeRequest() const {
    return {.Dir = root(), .MinecraftVersion = "1.20.1", .LoaderUID = "net.minecraftforge", .LoaderVersion = "47.3.0"};
  }
  // Counts line breaks, which for a processor log is the number of runs, as each run appends one
  // line.
  int lines(const std::string& rel) const {
    std::string s = Slurp(R(rel));
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
  }
};

TEST_F(ForgeInstallTest, ProcessorsRunOnTheFirstJavaOfTheListAndTheVersionFileGetsWrapperProperties) {
  testing::PlaceJava(root(), 21);  // no Java 17 here: asking for it would fail
  kx::testing::EnvGuard env;
  // Points programs that honour TMPDIR at the test's own folder, so their temporary files stay out
  // of the system's.
  env.Set("TMPDIR", tmp.path());
  LogCapture logs;
  auto res = Install(TestClient(), Context(), forgeRequest());
  ASSERT_TRUE(res) << res.error().message() << "\n" << logs.All();
  const std::string id = "1.20.1-minecraftforge-47.3.0";
  const std::string libs = R("libraries");
  EXPECT_EQ(logs.Count("metainstaller: ensuring bundled Java 21"), 1);

  // The client processor ran once on Java 21; the server one and the one
  // whose output came with the downloads did not.
  EXPECT_EQ(Slurp(libs + "/net/minecraftforge/forge/1.20.1-47.3.0/forge-1.20.1-47.3.0-client.jar"), clientJar + "+PATCH");
  EXPECT_EQ(lines("proc.log"), 1);
  EXPECT_EQ(lines("java-21.log"), 1);
  EXPECT_FALSE(std::filesystem::exists(R("server.log")));
  // The third processor has no --in, so running it would have left an empty file here.
  EXPECT_EQ(Slurp(libs + "/org/example/shipped/1.0/shipped-1.0.jar"), "shipped output");
  EXPECT_EQ(logs.Count("metainstaller: installer processors complete"), 1);

  const std::string installer = libs + "/net/minecraftforge/forge/1.20.1-47.3.0/forge-1.20.1-47.3.0-installer.jar";
  const std::string mainJar = R("versions/1.20.1/1.20.1.jar");
  // The wrapper at launch gets the paths of the installer, the libraries folder and the game jar.
  // These properties were empty for the loader without an installer.
  EXPECT_EQ(res->Launch.JVMProps, (std::map<std::string, std::string>{{"forgewrapper.installer", installer},
                                                                      {"forgewrapper.librariesDir", libs},
                                                                      {"forgewrapper.minecraft", mainJar}}));
  EXPECT_EQ(res->Launch.JavaMajors, (std::vector<int>{21, 17}));
  // The loader's string has replaced the game's; the two are not joined.
  EXPECT_EQ(res->Launch.GameArgs, "--launchTarget forgeclient --fml.forgeVersion 47.3.0");
  Json v = readJSON("versions/" + id + "/" + id + ".json");
  EXPECT_EQ(v["javaVersion"]["majorVersion"], 21);
  auto jvm = v["arguments"]["jvm"];
  // Has to be an ASSERT: the size is unsigned, and with fewer than three entries the subtraction
  // below would wrap around to a huge index.
  ASSERT_GE(jvm.size(), 3u);
  // The definitions are the last three arguments, behind those of the game's description, and
  // sorted by name.
  EXPECT_EQ(jvm[jvm.size() - 3], Json({{"value", {"-Dforgewrapper.installer=" + installer}}}));
  EXPECT_EQ(jvm[jvm.size() - 2], Json({{"value", {"-Dforgewrapper.librariesDir=" + libs}}}));
  EXPECT_EQ(jvm[jvm.size() - 1], Json({{"value", {"-Dforgewrapper.minecraft=" + mainJar}}}));
  EXPECT_TRUE(IsVersionInstalled(root(), id));

  // A second install finds every output in place and starts no processor.
  ASSERT_TRUE(Install(TestClient(), Context(), forgeRequest()));
  EXPECT_EQ(lines("proc.log"), 1);
}

TEST_F(ForgeInstallTest, FailingBeforeProcessorsStopsTheInstallBeforeAnyProcessor) {
  testing::PlaceJava(root(), 21);
  bool called = false;
  MetaInstallRequest req = forgeRequest();
  // The hook runs between the downloads and the processors. The tool's jar being on disk shows the
  // first half, the absence of proc.log the second.
  req.BeforeProcessors = [&](const Context&) -> Status {
    called = true;
    // An EXPECT because ASSERT macros return without a value, which a function returning Status
    // does not allow.
    EXPECT_TRUE(std::filesystem::is_regular_file(R("libraries/org/example/patch/1.0/patch-1.0.jar")));
    return Fail("pack downloads failed");
  };
  auto res = Install(TestClient(), Context(), req);
  ASSERT_FALSE(res);
  EXPECT_TRUE(called);
  // The hook's own message reaches the caller with nothing added.
  EXPECT_EQ(res.error().message(), "pack downloads failed");
  EXPECT_FALSE(std::filesystem::exists(R("proc.log")));
  // The marker is what makes a version count as installed, so a stopped install must not leave
  // one, even though its libraries stay on disk.
  EXPECT_FALSE(std::filesystem::exists(R("versions/1.20.1-minecraftforge-47.3.0/.kestrova-install-complete")));
  EXPECT_FALSE(IsVersionInstalled(root(), "1.20.1-minecraftforge-47.3.0"));
  EXPECT_EQ(mgr->SessionDepth(), 0);
}

// Differs from the first Forge case in having no runtime placed beforehand. The components ask for
// 21 first, so the error has to name that version, no processor may start, and the download
// session must be closed on this way out too.
TEST_F(ForgeInstallTest, MissingJavaFailsTheInstallWithTheRuntimeError) {
  // Nothing under java/21 and the runtime servers are unreachable.
  auto res = Install(TestClient(), Context(), forgeRequest());
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().message().find("java download failed (major=21)"), std::string::npos) << res.error().message();
  EXPECT_FALSE(std::filesystem::exists(R("proc.log")));
  EXPECT_EQ(mgr->SessionDepth(), 0);
}

}  // namespace
}  // namespace kx::mine::install::metainstaller
