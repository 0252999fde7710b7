/*
 * Runs a whole install against local fakes and records the status events it emits. SetUp puts the
 * installer under test into the modpacks service's global slot and binds the service, so Install
 * goes through the same JSON call as the page does. A test calls Build to serve the bytes and get
 * a matching record, may edit that record, then calls Publish and Install in that order. Events
 * arrive through the emit callback and are read back with Sequence or Events; mu guards them on
 * both sides.
 */
#pragma once
// A published build installed through the modpack page service's install
// action: the catalog, the content-addressed pack files and the artifact
// on the API fake, Mojang and the loader metadata on the meta fake.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "backend/mine/install/metainstaller/install.h"
#include "backend/mine/modload/fingerprint.h"
#include "backend/mine/modload/meta.h"
#include "backend/mine/modload/methods/meta_world.h"
#include "backend/server/modpacks/service.h"
#include "platform/webview/bindings.h"
#include "service_bindings_modpacks.h"
#include "sync_fixture.h"

namespace kx::server::filesync::testing {

using Json = nlohmann::json;

inline constexpr const char* kUUID = "3f0c5a52-1111-4222-8333-944455556666";

class Published : public SyncFixture {
 protected:
  // A derived fixture has to choose loopbackInstaller before this runs, for example in its
  // constructor, because the flag is read once here.
  void SetUp() override {
    SyncFixture::SetUp();
    mine::install::metainstaller::resetFailingBases();
    if (loopbackInstaller) env.installer = [this] { return world.Client(*mgr, root); };
    // Empties the slot and keeps what it held. TearDown puts that back, so later tests in the
    // process do not run with this fixture's env.
    saved = modpacks::SetPublishedBuildInstaller(nullptr);
    InstallPublishedBuildInstaller(env);
    modpacks::Options o;
    o.emit = [this](const std::string& name, std::string payload) {
      std::lock_guard lk(mu);
      // A "null" payload carries no status and is left out; Sequence reads "status" and "mode"
      // from every stored event and would throw on a JSON null.
      if (name == "filesync:status" && payload != "null") events.push_back(Json::parse(payload));
    };
    // Long enough that no delayed clearing of the status falls within a test.
    o.statusClearDelay = std::chrono::hours(1);
    svc = std::make_unique<modpacks::Service>(o);
    svc->Startup(Context::Background());
    // The bindings get a plain pointer, so b must not be called once TearDown has reset svc.
    launcher::bindModpacks(b, svc.get());
  }
  void TearDown() override {
    // Goes first because the service emits into mu and events. Those are declared after svc, so
    // leaving it to the destructor would destroy them while the service still exists.
    svc.reset();
    modpacks::SetPublishedBuildInstaller(saved);
    mine::install::metainstaller::resetFailingBases();
    SyncFixture::TearDown();
  }

  // The build: two mods (one from the content-addressed files, one out of
  // an .mrpack with a root folder), a plain override archive and a world.
  // extra: more files with their bytes (the caller serves them).
  model::Modpack Build(const std::vector<std::pair<model::File, std::string>>& extra = {}) {
    const std::string a = "mod a bytes", bmod = "mod b bytes";
    // The record gives a.jar no URL, so the installer has to build this address from the hash and
    // the file name.
    shaA = Serve("/modpacks/files/" + Sha256Hex(a) + "/a.jar", a);
    const std::string mrpack = tmp / "src.mrpack";
    // The entries sit under "Src/", while the record's origin path is just "mods/b.jar": the
    // unpacking must find it below the root folder and "overrides/".
    PyZip(mrpack, {{"Src/modrinth.index.json", "{}"}, {"Src/overrides/mods/b.jar", bmod}});
    const std::string mrBytes = Slurp(mrpack);
    Serve("/artifacts/src.mrpack", mrBytes);
    const std::string ov = tmp / "cfg.zip";
    PyZip(ov, {{"config/pack.cfg", "v1"}});
    const std::string ovBytes = Slurp(ov);
    Serve("/ov/cfg.zip", ovBytes);
    WorldZip("first");

    model::Modpack rec = Record("Shared Pack", kUUID);
    rec.Author = "200";
    rec.MinecraftVersion = "1.20.1";
    rec.Modloader = {"fabric", "0.16.10", {}};
    rec.Artifacts = {{.ID = "src", .Type = "modpack_archive", .Name = "Source", .Path = "_kxcache/modpacks/src.mrpack",
                      .SHA256 = Sha256Hex(mrBytes), .Size = static_cast<std::int64_t>(mrBytes.size()),
                      .URL = Url("/artifacts/src.mrpack")}};
    // Both literals, "mod a bytes" and "mod b bytes", are 11 bytes long; a changed text needs its
    // Size changed here as well.
    rec.Files = {{.Type = "mod", .Name = "A", .Path = "mods/a.jar", .SHA256 = shaA, .Size = 11},
                 {.Type = "mod", .Name = "B", .Path = "mods/b.jar", .SHA256 = Sha256Hex(bmod), .Size = 11,
                  .ArtifactID = "src", .Provision = "artifact", .OriginPath = "mods/b.jar"}};
    for (const auto& [f, bytes] : extra) rec.Files.push_back(f);
    rec.Overrides = {{.ID = "cfg", .SHA256 = Sha256Hex(ovBytes), .Size = static_cast<std::int64_t>(ovBytes.size()),
                      .URL = Url("/ov/cfg.zip")}};
    // WorldZip must have run before this, since it sets worldSha and worldSize. The world has
    // neither name nor URL, so both have to come from its path and hash.
    rec.Worlds = {{.Name = "", .Path = "worlds/My World.zip",
                   .Download = {.SHA256 = worldSha, .Size = worldSize, .Format = "ZIP"}}};
    // The fingerprint the author's launcher computed over the same content.
    const std::string author = tmp / "author";
    // A folder separate from the install target, so an equal fingerprint later means that two
    // independently filled folders agree.
    WriteText(author + "/mods/a.jar", a);
    WriteText(author + "/mods/b.jar", bmod);
    for (const auto& [f, bytes] : extra) WriteText(author + "/" + f.Path, bytes);
    EXPECT_TRUE(mine::modload::PersistMetaModel(author, "test", rec));
    auto fp = mine::modload::SyncModsAndComputeFingerprint(Context::Background(), author);
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is only recorded
    // here and the record goes on with an empty fingerprint.
    EXPECT_TRUE(fp) << fp.error().message();
    rec.PackFingerprint = fp.value_or("");
    return rec;
  }
  // Each call replaces worldSha and worldSize, so they describe the latest archive only.
  void WorldZip(const std::string& level) {
    const std::string w = tmp / ("world-" + level + ".zip");
    PyZip(w, {{"level.dat", level}});
    const std::string bytes = Slurp(w);
    worldSha = Serve("/modpacks/files/" + Sha256Hex(bytes) + "/My%20World.zip", bytes);
    worldSize = static_cast<std::int64_t>(bytes.size());
  }
  // The catalog lists the build; its own record address fails, so the
  // record comes from the API's record path.
  void Publish(const model::Modpack& rec) {
    // The record is serialised during this call; edits made to rec afterwards are not served.
    api.Reply("GET", std::string("/modpacks/") + kUUID, 200,
              Json{{"item",
                    {{"uuid", kUUID},
                     {"fingerprint_hash", rec.PackFingerprint},
                     {"meta_url", Url("/broken/meta.vekta")}}}}
                  .dump());
    api.Reply("GET", "/broken/meta.vekta", 500, "down");
    api.Reply("GET", std::string("/api/modpacks/") + kUUID + "/meta.vekta", 200, kx::json::Marshal(rec));
  }
  Result<Json> Install() {
    auto r = b.Call("modpacks", "Service", "InstallRemotePublishedBuild", Json::array({kUUID, 0}).dump());
    if (!r) return Fail(r.error());
    return Json::parse(*r);
  }
  // Gives one "status mode" string per event, such as "installing download", in the order of
  // arrival.
  std::vector<std::string> Sequence() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["status"].get<std::string>() + " " + e["mode"].get<std::string>());
    return out;
  }
  std::vector<Json> Events() {
    std::lock_guard lk(mu);
    return events;
  }
  void ClearEvents() {
    std::lock_guard lk(mu);
    events.clear();
  }

  // false: the product's own installer, its default host names.
  bool loopbackInstaller = true;
  mine::modload::testing::MetaWorld world;
  std::shared_ptr<modpacks::PublishedBuildInstaller> saved;
  std::unique_ptr<modpacks::Service> svc;
  webview::Bindings b;
  std::mutex mu;
  std::vector<Json> events;
  std::string shaA, worldSha;
  std::int64_t worldSize = 0;
};

}  // namespace kx::server::filesync::testing
