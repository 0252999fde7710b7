// What a host hands out of a files request: the request checked against the
// pack's own record, never personal or launcher files.
#include <gtest/gtest.h>

#include "backend/server/filesync/transfer.h"

namespace kx::server::filesync {
namespace {

TEST(ServePathKey, CleansSlashesAndCase) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" Mods\\A.jar ", "mods/a.jar"}, {"mods//./a.jar/", "mods/a.jar"}, {"", "."}, {"a/b/../c", "a/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(servePathKey(c.in), c.want) << c.in;
}

TEST(UnservableReason, RefusedPathsInOrder) {
  struct Case {
    std::string path, reason;
  } cases[] = {
      {"  ", "empty path"},
      {"config/../options.txt", "path contains .."},
      {"C:/x", "absolute path"},
      {"/etc/passwd", "absolute path"},
      {"\\server\\share", "absolute path"},
      {"vanilla/servers.dat", "personal runtime file"},
      {"logs/latest.log", "personal runtime file"},
      {"Screenshots/a.png", "personal runtime file"},
      {"saves/w/meta.vekta.lastgood.bak", "launcher internal file"},
      {"versions/1.20/1.20.json", "launcher runtime folder"},
      {"run/jvm.args", "launch arguments file"},
      {"vanilla/versions", "launcher runtime folder"},
      {"crash-reports", "launcher runtime folder"},
      {".kestrova-install-complete", "launcher internal file"},
      {"mods/meta-updated-1.json", "launcher internal file"},
      {"meta.recovery.json", "launcher internal file"},
      {"versionsx/a.json", ""},
      {"mods/a.jar", ""},
      {"config\\sodium.json", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unservableReason(c.path), c.reason) << c.path;
}

model::Modpack record() {
  model::Modpack rec;
  rec.Files = {{.Type = "mod", .Path = "mods/a.jar"},
               {.Type = "config", .Path = "config/owned.toml", .Provision = "owner"},
               {.Type = "config", .Path = "config/auto.toml"},
               {.Type = "file", .Path = "config/listed.toml", .Provision = "download"},
               {.Type = "mod", .Path = "logs/sneaky.log"}};
  rec.Configs = {{.Path = "config\\listed.toml"}};
  rec.Worlds = {{.Name = "W", .Path = "worlds/W.zip"}};
  rec.Overrides = {{.ID = "own"},
                   {.ID = "art", .Source = "artifact"},
                   {.ID = "mr", .Format = "MRPACK"},
                   {.ID = "linked", .ArtifactID = "src"},
                   {.Path = "_kxcache/overrides/named.zip"}};
  return rec;
}

TEST(ServableManifestPaths, WhatTheRecordLetsAHostServe) {
  std::map<std::string, std::string> want = {
      {"mods/a.jar", "mods/a.jar"},
      {"config/owned.toml", "config/owned.toml"},
      {"config/listed.toml", "config/listed.toml"},
      {"worlds/w.zip", "worlds/W.zip"},
      {"_kxcache/overrides/own.zip", "_kxcache/overrides/own.zip"},
      {"_kxcache/overrides/named.zip", "_kxcache/overrides/named.zip"},
  };
  EXPECT_EQ(servableManifestPaths(record()), want);
}

TEST(ServableFiles, RequestAgainstRecord) {
  const std::vector<FileDescriptor> req = {
      {"mods/A.jar", 3, "AB"},
      {"MODS/a.jar", 3, "ab"},
      {"config/auto.toml", 1, "x"},
      {"config/owned.toml", 2, "y"},
      {"config/listed.toml", 2, "z"},
      {"_kxcache/overrides/art.zip", 9, "a"},
      {"_kxcache/overrides/mr.zip", 9, "a"},
      {"_kxcache/overrides/own.zip", 9, "b"},
      {"logs/sneaky.log", 1, "c"},
      {"Worlds/w.zip", 5, "d"},
      {"config/../options.txt", 1, "e"},
  };
  const ServableFiles got = servableFiles(req, record());
  const std::vector<FileDescriptor> want = {
      {"mods/a.jar", 3, "AB"},
      {"config/owned.toml", 2, "y"},
      {"config/listed.toml", 2, "z"},
      {"_kxcache/overrides/own.zip", 9, "b"},
      {"worlds/W.zip", 5, "d"},
  };
  EXPECT_EQ(got.Files, want);
  EXPECT_EQ(got.Dropped, (Strings{R"("MODS/a.jar": duplicate)", R"("config/auto.toml": not in pack manifest)",
                                  R"("_kxcache/overrides/art.zip": not in pack manifest)",
                                  R"("_kxcache/overrides/mr.zip": not in pack manifest)",
                                  R"("logs/sneaky.log": personal runtime file)",
                                  R"("config/../options.txt": path contains ..)"}));
}

}  // namespace
}  // namespace kx::server::filesync
