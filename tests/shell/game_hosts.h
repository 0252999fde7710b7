#pragma once
// The hosts a game install talks to, faked on loopback under their real
// names with small hand-made content in the real wire formats: Mojang's
// version manifest, one version description ("1.20.1") with its client
// jar, logging configuration, asset index and objects, libraries (one of
// them a natives jar, one for another system only), the Adoptium API with
// a runtime archive whose java hands over to this machine's JDK, and the
// loader-meta servers with the game's components in the meta format.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "hosted_fixture.h"
#include "support/digest.h"
#include "support/tempdir.h"

namespace kx::launcher::testing {


// Standard output of a shell command that must succeed.
inline std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << cmd << "\n" << out;
  return out;
}

inline const std::vector<std::string>& GameHostNames() {
  static const std::vector<std::string> names = {
      // The maker's API bases (the console's endpoint selection dials them)
      // and the Java proxy host.
      "api.kestrova.ru", "velkapi.net", "mp.kestrova.ru",
      // Loader metadata: the maker's two servers, then the public one.
      "meta.kestrova.ru", "meta.velkapi.net", "meta.prismlauncher.org",
      // Mojang.
      "piston-meta.mojang.com", "launchermeta.mojang.com", "piston-data.mojang.com", "libraries.minecraft.net",
      "resources.download.minecraft.net",
      // Adoptium.
      "api.adoptium.net"};
  return names;
}

// One file on a fake host.
struct Served {
  std::string host;
  std::string path;
  std::string data;
  std::string sha1;
  std::string url() const { return "https://" + host + path; }
  std::string size() const { return std::to_string(data.size()); }
  // {"sha1":..,"size":..,"url":..}, with "path" first when given.
  std::string Download(const std::string& libPath = "") const {
    std::string out = "{";
    if (!libPath.empty()) out += R"("path":")" + libPath + R"(",)";
    return out + R"("sha1":")" + sha1 + R"(","size":)" + size() + R"(,"url":")" + url() + R"("})";
  }
};

class GameHostsTest : public HostedConsoleTest {
 protected:
  static constexpr const char* kVersion = "1.20.1";

  GameHostsTest() : HostedConsoleTest(GameHostNames()) {}

  void SetUp() override {
    HostedConsoleTest::SetUp();
    if (HasFatalFailure()) return;
    BuildWorld();
  }

  Served Serve(const std::string& host, const std::string& path, std::string data) {
    Served s{host, path, data, kx::testing::Sha1Hex(data)};
    Host(host).Reply("GET", path, 200, std::move(data));
    return s;
  }
  int Hits(const Served& s) { return Host(s.host).Hits(s.path); }

  // A library served at its Maven path on Mojang's library host.
  Served Library(const std::string& mavenPath, std::string data) {
    return Serve("libraries.minecraft.net", "/" + mavenPath, std::move(data));
  }

  void BuildWorld() {
    clientJar = Serve("piston-data.mojang.com", "/v1/objects/c1/client.jar", "client jar of " + std::string(kVersion));
    logConfig = Serve("piston-data.mojang.com", "/v1/objects/l1/client-1.12.xml", "<Configuration status=\"WARN\"/>");

    const std::string objA = "a small icon", objB = std::string(3000, 's') + " a sound";
    objects = {Serve("resources.download.minecraft.net", "/" + kx::testing::Sha1Hex(objA).substr(0, 2) + "/" +
                                                              kx::testing::Sha1Hex(objA),
                     objA),
               Serve("resources.download.minecraft.net", "/" + kx::testing::Sha1Hex(objB).substr(0, 2) + "/" +
                                                              kx::testing::Sha1Hex(objB),
                     objB)};
    assetIndex = Serve("piston-meta.mojang.com", "/v1/packages/ai/5.json",
                       R"({"objects":{"icons/icon_16x16.png":{"hash":")" + objects[0].sha1 + R"(","size":)" +
                           objects[0].size() + R"(},"minecraft/sounds/ambient/cave/cave1.ogg":{"hash":")" +
                           objects[1].sha1 + R"(","size":)" + objects[1].size() + "}}}");

    logging = Library("com/mojang/logging/1.1.1/logging-1.1.1.jar", "logging library");
    lwjgl = Library("org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1.jar", "lwjgl classes");
    lwjglNatives = Library("org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-linux.jar", NativesJar());
    // For another system only: never asked for (and not served).
    osxOnly = Served{"libraries.minecraft.net", "/ca/weblite/java-objc-bridge/1.1/java-objc-bridge-1.1.jar",
                     "not served", kx::testing::Sha1Hex("not served")};

    versionJSON = R"({
  "id": "1.20.1",
  "type": "release",
  "mainClass": "net.minecraft.client.main.Main",
  "arguments": {"game": ["--username", "${auth_player_name}", "--version", "${version_name}"],
                "jvm": ["-Djava.library.path=${natives_directory}", "-cp", "${classpath}"]},
  "assetIndex": {"id": "5", "sha1": ")" + assetIndex.sha1 + R"(", "size": )" + assetIndex.size() +
                  R"(, "totalSize": )" + std::to_string(objects[0].data.size() + objects[1].data.size()) +
                  R"(, "url": ")" + assetIndex.url() + R"("},
  "assets": "5",
  "downloads": {"client": )" + clientJar.Download() + R"(},
  "javaVersion": {"component": "java-runtime-gamma", "majorVersion": 17},
  "libraries": [
    {"name": "com.mojang:logging:1.1.1", "downloads": {"artifact": )" +
                  logging.Download("com/mojang/logging/1.1.1/logging-1.1.1.jar") + R"(}},
    {"name": "org.lwjgl:lwjgl:3.3.1", "downloads": {"artifact": )" +
                  lwjgl.Download("org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1.jar") + R"(}},
    {"name": "org.lwjgl:lwjgl:3.3.1:natives-linux", "downloads": {"artifact": )" +
                  lwjglNatives.Download("org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-linux.jar") +
                  R"(}, "rules": [{"action": "allow", "os": {"name": "linux"}}]},
    {"name": "ca.weblite:java-objc-bridge:1.1", "downloads": {"artifact": )" +
                  osxOnly.Download("ca/weblite/java-objc-bridge/1.1/java-objc-bridge-1.1.jar") +
                  R"(}, "rules": [{"action": "allow", "os": {"name": "osx"}}]}
  ],
  "logging": {"client": {"argument": "-Dlog4j.configurationFile=${path}",
                         "file": {"id": "client-1.12.xml", "sha1": ")" +
                  logConfig.sha1 + R"(", "size": )" + logConfig.size() + R"(, "url": ")" + logConfig.url() +
                  R"("}, "type": "log4j2-xml"}},
  "releaseTime": "2023-06-12T13:25:51+00:00",
  "time": "2023-06-12T13:25:51+00:00"
}
)";
    versionFile = Serve("piston-meta.mojang.com", "/v1/packages/vf/1.20.1.json", versionJSON);

    auto entry = [](const std::string& id, const std::string& type, const std::string& url, const std::string& sha1) {
      return R"({"id":")" + id + R"(","type":")" + type + R"(","url":")" + url +
             R"(","time":"2023-06-12T13:25:51+00:00","releaseTime":"2023-06-12T13:25:51+00:00","sha1":")" + sha1 +
             R"(","complianceLevel":1})";
    };
    const std::string unused = "https://piston-meta.mojang.com/v1/packages/none/x.json";
    manifest = Serve("piston-meta.mojang.com", "/mc/game/version_manifest_v2.json",
                     R"({"latest":{"release":"1.20.1","snapshot":"23w31a"},"versions":[)" +
                         entry("23w31a", "snapshot", unused, "") + "," +
                         entry("1.20.1", "release", versionFile.url(), versionFile.sha1) + "," +
                         entry("1.19.4", "release", unused, "") + "," + entry("b1.7.3", "old_beta", unused, "") +
                         "," + entry("rd-132211", "old_alpha", unused, "") + "]}");

    ServeJava();
    ServeLoaderMeta();
  }

  // The game and LWJGL as components in the meta format on the maker's
  // primary meta server (the other two answer 404 to everything).
  void ServeLoaderMeta() {
    metaGame = Serve("meta.kestrova.ru", "/v1/net.minecraft/1.20.1.json", R"({
  "formatVersion": 1, "uid": "net.minecraft", "version": "1.20.1", "name": "Minecraft", "order": -2,
  "type": "release", "releaseTime": "2023-06-12T13:25:51+00:00",
  "mainClass": "net.minecraft.client.main.Main",
  "minecraftArguments": "--username ${auth_player_name} --version ${version_name}",
  "compatibleJavaMajors": [17],
  "assetIndex": {"id": "5", "sha1": ")" + assetIndex.sha1 + R"(", "size": )" + assetIndex.size() +
                        R"(, "totalSize": )" + std::to_string(objects[0].data.size() + objects[1].data.size()) +
                        R"(, "url": ")" + assetIndex.url() + R"("},
  "logging": {"argument": "-Dlog4j.configurationFile=${path}", "file": {"id": "client-1.12.xml", "sha1": ")" +
                        logConfig.sha1 + R"(", "size": )" + logConfig.size() + R"(, "url": ")" + logConfig.url() +
                        R"("}, "type": "log4j2-xml"},
  "mainJar": {"downloads": {"artifact": )" + clientJar.Download() + R"(}, "name": "com.mojang:minecraft:1.20.1:client"},
  "libraries": [
    {"downloads": {"artifact": )" + logging.Download() + R"(}, "name": "com.mojang:logging:1.1.1"},
    {"downloads": {"artifact": )" + osxOnly.Download() + R"(}, "name": "ca.weblite:java-objc-bridge:1.1",
     "rules": [{"action": "allow", "os": {"name": "osx"}}]}
  ],
  "requires": [{"suggests": "3.3.1", "uid": "org.lwjgl3"}]
})");
    metaLwjgl = Serve("meta.kestrova.ru", "/v1/org.lwjgl3/3.3.1.json", R"({
  "formatVersion": 1, "uid": "org.lwjgl3", "version": "3.3.1", "name": "LWJGL 3", "order": -1, "type": "release",
  "releaseTime": "2022-07-21T16:25:50+00:00", "conflicts": [{"uid": "org.lwjgl"}],
  "libraries": [
    {"downloads": {"artifact": )" + lwjgl.Download() + R"(}, "name": "org.lwjgl:lwjgl:3.3.1"},
    {"downloads": {"artifact": )" + lwjglNatives.Download() + R"(}, "name": "org.lwjgl:lwjgl-natives-linux:3.3.1",
     "rules": [{"action": "allow", "os": {"name": "linux"}}]}
  ]
})");
  }

  // A natives jar (a zip made by the system's zip tool) with a shared
  // library and a file under META-INF that must not be extracted.
  std::string NativesJar() {
    std::filesystem::create_directories(work / "natives/META-INF");
    std::filesystem::create_directories(work / "natives/linux/x64/org/lwjgl");
    work.Write("natives/linux/x64/org/lwjgl/liblwjgl.so", "ELF shared object of lwjgl");
    work.Write("natives/META-INF/libsigned.so", "must stay inside");
    const std::string jar = work / "natives.jar";
    Shell("cd '" + work.path() + "/natives' && python3 -m zipfile -c '" + jar + "' linux META-INF");
    return kx::testing::Slurp(jar);
  }

  // A Temurin-shaped JRE archive whose bin/java hands over to this
  // machine's JDK, with its package record on the Adoptium API.
  void ServeJava() {
    std::string realJava = Shell("readlink -f \"$(command -v java)\"");
    while (!realJava.empty() && (realJava.back() == '\n' || realJava.back() == ' ')) realJava.pop_back();
    ASSERT_FALSE(realJava.empty()) << "no java on this machine";
    const std::string java =
        work.Write("jre/jdk-17.0.9+9-jre/bin/java", "#!/bin/sh\nexec '" + realJava + "' \"$@\"\n");
    ::chmod(java.c_str(), 0755);
    work.Write("jre/jdk-17.0.9+9-jre/release", "JAVA_VERSION=\"17.0.9\"\n");
    Shell("tar -czf '" + (work / "jre.tar.gz") + "' -C '" + (work / "jre") + "' jdk-17.0.9+9-jre");
    javaArchive = Serve("api.adoptium.net", "/v3/binary/latest/17/ga/linux/x64/jre/hotspot/normal/eclipse",
                        kx::testing::Slurp(work / "jre.tar.gz"));
    Serve("api.adoptium.net", "/v3/info/available_releases", R"({"available_releases":[8,11,17,21]})");
    Serve("api.adoptium.net", "/v3/assets/latest/17/hotspot",
          R"([{"binary":{"package":{"checksum":")" + kx::testing::Sha256Hex(javaArchive.data) +
              R"(","name":"OpenJDK17U-jre_x64_linux_hotspot_17.0.9_9.tar.gz","size":)" + javaArchive.size() +
              R"(}},"version":{"major":17}}])");
  }

  // Where a version's files land under a vanilla root.
  std::string VanillaRoot() const { return GameRoot() + "/vanilla"; }
  std::string LibraryPath(const Served& lib) const { return VanillaRoot() + "/libraries" + lib.path; }

  kx::testing::TempDir work;
  Served clientJar, logConfig, assetIndex, logging, lwjgl, lwjglNatives, osxOnly, versionFile, manifest,
      javaArchive, metaGame, metaLwjgl;
  std::vector<Served> objects;
  std::string versionJSON;
};

}  // namespace kx::launcher::testing
