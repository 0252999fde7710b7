// A friend's build rebuilt from its record, with the host's side of the
// files given by the test: what the host lists decides nothing, what
// arrives is checked against the plan, and the statuses tell the page.
#include <gtest/gtest.h>

#include "backend/server/filesync/transfer.h"
#include "published_fixture.h"

namespace kx::server::filesync {
namespace {

using namespace testing;
using Json = nlohmann::json;

class Reconstruct : public Published {
 protected:
  // The host's bytes of every file that only the host has (the friend's
  // pack has no public addresses).
  std::map<std::string, std::string> HostFiles() {
    return {{"mods/a.jar", "mod a bytes"}, {"worlds/My World.zip", Slurp(tmp / "world-first.zip")}};
  }

  struct Host {
    bool allow = true;
    std::vector<FileDescriptor> listed;  // the reply's list; empty: none
    std::string sessionMode = "direct";  // "": the session fails
    bool blankMode = false;              // the session answers no word and no error
    std::set<std::string> drop;          // files the transport never delivers
  };

  Result<RemoteSyncResult> Run(const model::Modpack& rec, const Host& host, EnsureRemotePackRequest req = {}) {
    if (req.BuildUUID.empty()) req = {.TargetUserID = 7, .BuildUUID = kUUID};
    RemoteSyncOps ops;
    ops.emit = [this](std::string_view status, kx::json::Value d) {
      d["status"] = std::string(status);
      std::lock_guard lk(mu);
      events.push_back(Json::parse(d.dump()));
    };
    ops.requestFiles = [&](const EnsureRemotePackRequest& r, const std::vector<FileDescriptor>& files) {
      EXPECT_EQ(r.TargetUserID, 7);
      asked = files;
      return Result<FilesReply>(FilesReply{host.allow, host.listed});
    };
    auto deliver = [&](const Pack& pack, const std::vector<FileDescriptor>& files) {
      auto bytes = HostFiles();
      for (const auto& f : files) {
        if (!host.drop.contains(f.path)) WriteText(pack.Folder + "/" + f.path, bytes[f.path]);
      }
    };
    ops.viaSession = [&](const EnsureRemotePackRequest&, const Pack& pack,
                         const std::vector<FileDescriptor>& files) -> Result<std::string> {
      sessionFiles = files;
      if (host.blankMode) return std::string(" ");
      if (host.sessionMode.empty()) return Fail("session_requested timeout");
      deliver(pack, files);
      return host.sessionMode;
    };
    ops.viaRelay = [&](const EnsureRemotePackRequest&, const Pack& pack,
                       const std::vector<FileDescriptor>& expected) -> Result<std::string> {
      relayFiles = expected;
      deliver(pack, expected);
      return std::string("ch-1");
    };
    return syncPackFromRemoteMeta(env, ops, kx::json::Marshal(rec), nullptr, req, rec);
  }

  std::vector<FileDescriptor> asked, sessionFiles, relayFiles;
};

TEST_F(Reconstruct, HostFilesOverSessionOrRelay) {
  const model::Modpack rec = Build();
  struct Case {
    const char* name;
    Host host;
    std::string mode;
  } cases[] = {
      {"session", {.sessionMode = "direct"}, "direct"},
      {"webrtc", {.sessionMode = "webrtc"}, "webrtc"},
      {"relay after a failed session", {.sessionMode = ""}, "relay"},
      {"relay after a session without a word", {.blankMode = true}, "relay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root + "/modpacks");
    Load();
    ClearEvents();
    auto r = Run(rec, c.host);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->PackID, kUUID);
    EXPECT_TRUE(r->Synced);
    const std::vector<FileDescriptor> hostList = {{"mods/a.jar", 11, shaA},
                                                  {"worlds/My World.zip", worldSize, worldSha}};
    EXPECT_EQ(asked, hostList);
    const auto ev = Events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back()["status"], "completed");
    EXPECT_EQ(ev.back()["mode"], c.mode);
    EXPECT_EQ(ev.front()["status"], "preparing");
    const std::string dir = root + "/modpacks/Shared_Pack-3f0c5a52";
    EXPECT_EQ(Slurp(dir + "/mods/a.jar"), "mod a bytes");
    EXPECT_EQ(Slurp(dir + "/saves/My World/level.dat"), "first");
    auto fp = mine::modload::SyncModsAndComputeFingerprint(Context::Background(), dir);
    ASSERT_TRUE(fp) << fp.error().message();
    EXPECT_EQ(*fp, rec.PackFingerprint);
  }
  // Once there, the same build is answered without asking anybody.
  ClearEvents();
  asked.clear();
  auto again = Run(rec, {});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(again->Synced);
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(Sequence(), (std::vector<std::string>{"preparing meta", "completed already_synced"}));
}

TEST_F(Reconstruct, WhatTheHostListsDecidesNothing) {
  const model::Modpack rec = Build();
  const FileDescriptor a{"mods/a.jar", 11, shaA};
  struct Case {
    const char* name;
    Host host;
    std::string err;
    bool sessionTried;
  } cases[] = {
      {"denied", {.allow = false}, "files request denied", false},
      {"a file never asked for",
       {.listed = {a, {"mods/evil.jar", 3, Sha256Hex("bad")}}},
       R"(unexpected file from host: "mods/evil.jar" size=3 sha256=")" + Sha256Hex("bad") + "\"",
       false},
      {"an asked path with other content", {.listed = {{"mods/a.jar", 11, Sha256Hex("other")}}}, "", false},
      {"a host that drops a file", {.drop = {"worlds/My World.zip"}}, "pack still has 1 missing files after transfer",
       true},
      {"a host that lists only part of it", {.listed = {a}}, "pack still has 1 missing files after transfer", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root + "/modpacks");
    Load();
    ClearEvents();
    sessionFiles.clear();
    auto r = Run(rec, c.host);
    ASSERT_FALSE(r);
    if (!c.err.empty()) {
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      EXPECT_TRUE(r.error().message().starts_with("unexpected file from host")) << r.error().message();
    }
    EXPECT_EQ(!sessionFiles.empty(), c.sessionTried);
    for (const auto& e : Events()) EXPECT_NE(e["status"], "completed") << e.dump();
    if (c.sessionTried) {
      EXPECT_EQ(Events().back()["status"], "failed");
    }
  }
}

TEST_F(Reconstruct, RecordWithoutPackIDTakesTheBuildUUID) {
  model::Modpack rec = Build();
  rec.PackID = "";
  auto r = Run(rec, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->PackID, kUUID);
  // The folder is named after the build uuid.
  const std::string dir = root + "/modpacks/Shared_Pack-3f0c5a52";
  EXPECT_EQ(Slurp(dir + "/mods/a.jar"), "mod a bytes");
  for (const auto& e : Events()) {
    if (e.contains("packId")) {
      EXPECT_EQ(e["packId"], kUUID) << e.dump();
    }
  }
}

TEST_F(Reconstruct, PublishedBuildWithHostOnlyFilesFails) {
  const model::Modpack rec = Build();
  EnsureRemotePackRequest req{.TargetUserID = 7, .BuildUUID = kUUID, .Published = true};
  auto r = Run(rec, {}, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "published pack still has 2 unresolved files after server download planning");
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(Events().back()["status"], "failed");
  EXPECT_EQ(mgr->SessionDepth(), 0);
}

}  // namespace
}  // namespace kx::server::filesync
