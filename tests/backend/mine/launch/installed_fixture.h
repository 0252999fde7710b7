/*
 * Builds whole fake releases in memory and publishes each one twice, as Mojang's version
 * description and as a loader-meta component, so that a launch can download what it needs over
 * loopback. serve puts one version on the hosts and appends it to the shared versions array,
 * publishManifest turns that array into the manifest, and launchEnv gives the launch the addresses
 * of the same hosts. Call publishManifest after the last serve, since it takes the array as it
 * stands at that moment. Hashes and sizes come from the served bytes, so the descriptions agree
 * with the files.
 */
#pragma once
// Versions served by loopback fakes of the loader-meta server, Mojang's
// hosts and a Maven repository, for launches that install before they
// start this machine's JVM.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/mine/install/metainstaller/meta_fixture.h"
#include "backend/mine/launch.h"
#include "launch_fixture.h"

namespace kx::mine::testing {

namespace mi = install::metainstaller;
using Json = nlohmann::json;
using kx::testing::Slurp;
using mi::testing::Sha1Hex;

// A main class that prints its name, its arguments and whether the
// natives folder holds the LWJGL library.
inline std::string printer(const std::string& pkg, const std::string& cls) {
  // The raw string closes twice to splice cls in, the second time inside the Java literal: cls
  // "Game" with the arguments --username and Steve prints "GAME Game --username Steve
  // natives=false".
  return "package " + pkg + ";\npublic class " + cls + R"( {
  public static void main(String[] a) {
    java.io.File nat = new java.io.File(System.getProperty("java.library.path"), "liblwjgl64.so");
    System.out.println("GAME )" + cls + R"( " + String.join(" ", a) + " natives=" + nat.exists());
  }
}
)";
}

class InstalledVersionsFixture : public LaunchRootFixture {
 protected:
  // Describing an artifact also publishes it: Serve puts data on the maven host and its result
  // fills url. launchEnv uses the same /m/ prefix for mojangLibraries, so base plus path leads
  // there too.
  Json artifact(const std::string& path, const std::string& data) {
    return {{"path", path}, {"sha1", Sha1Hex(data)}, {"size", data.size()}, {"url", maven.Serve("/m/" + path, data)}};
  }
  // Serves one version: Mojang's description, the meta component, the
  // client jar, an asset index with one object.
  void serve(const std::string& id, const std::string& mainClass, const std::string& assets, const Json& libraries,
             const Json& args, int java) {
    // The client jar holds only an empty stub; the class that prints comes in through libraries.
    std::string client = Slurp(mi::testing::BuildJavaJar("client-" + id, "kx.Client", "package kx;\npublic class Client {}\n", false));
    std::string object = "object of " + id;
    std::string h = Sha1Hex(object);
    // Asset objects are addressed by their hash, under a folder named by its first two digits:
    // ab12... is served at /objects/ab/ab12...
    mojang.Serve("/objects/" + h.substr(0, 2) + "/" + h, object);
    std::string index = Json{{"objects", {{"a/b.txt", {{"hash", h}, {"size", object.size()}}}}}}.dump();
    Json assetIndex = {{"id", assets}, {"sha1", Sha1Hex(index)}, {"size", index.size()}, {"totalSize", object.size()},
                       {"url", mojang.Serve("/indexes/" + assets + ".json", index)}};
    Json clientDl = {{"sha1", Sha1Hex(client)}, {"size", client.size()}, {"url", mojang.Serve("/client/" + id + ".jar", client)}};
    Json v = {{"id", id}, {"type", "release"}, {"time", "2023-06-12T13:25:51+00:00"},
              {"releaseTime", "2023-06-12T13:25:51+00:00"}, {"mainClass", mainClass}, {"assets", assets},
              {"assetIndex", assetIndex}, {"downloads", {{"client", clientDl}}}, {"libraries", libraries},
              {"javaVersion", {{"component", "x"}, {"majorVersion", java}}}};
    // Merged last, so a key in args replaces one set above. v is serialised in the next statement,
    // and later changes to it would not be served.
    for (auto& [k, val] : args.items()) v[k] = val;
    versions.push_back({{"id", id}, {"type", "release"}, {"url", mojang.Serve("/v1/packages/" + id + ".json", v.dump())},
                        {"time", "2023-06-12T13:25:51+00:00"}, {"releaseTime", "2023-06-12T13:25:51+00:00"}});
    Json mc = {{"uid", "net.minecraft"}, {"version", id}, {"order", -2}, {"releaseTime", "2023-06-12T13:25:51+00:00"},
               {"mainClass", mainClass}, {"assetIndex", assetIndex},
               {"mainJar", {{"name", "com.mojang:minecraft:" + id + ":client"}, {"downloads", {{"artifact", clientDl}}}}},
               {"libraries", libraries}, {"compatibleJavaMajors", {java}}};
    // Only the old argument string crosses over to the component; a version with "arguments", such
    // as 1.20.1, has its lists in Mojang's description alone.
    if (args.contains("minecraftArguments")) mc["minecraftArguments"] = args["minecraftArguments"];
    meta.Put("net.minecraft/" + id + ".json", mc.dump());
  }
  void publishManifest() {
    mojang.Serve("/mc/game/version_manifest_v2.json",
                 Json{{"latest", {{"release", "1.20.1"}, {"snapshot", "1.20.1"}}}, {"versions", versions}}.dump());
  }
  VersionLaunchEnv launchEnv() {
    VersionLaunchEnv e;
    e.manager = mgr.get();
    e.java = TestOptions().java;
    e.hosts.mojangLibraries = maven.url("/m/");
    e.hosts.assetObjects = mojang.url("/objects");
    // The lambda captures this, so the environment must not outlive the fixture. Each call makes a
    // new client and redirects it, because ClientFor is given only the meta server's address.
    e.installer = [this] {
      mi::Client c = ClientFor(meta.base());
      c.Opts.mojang.pistonMetaBase = mojang.url();
      c.Opts.mojang.launcherMetaBase = mojang.url("/old");
      c.Opts.hosts.assetObjects = mojang.url("/objects/");
      return c;
    };
    return e;
  }

  mi::testing::MetaServer meta;
  mi::testing::FileHost mojang, maven;
  // An explicit array, so that a manifest published before any serve lists [] and not null.
  Json versions = Json::array();
};

}  // namespace kx::mine::testing
