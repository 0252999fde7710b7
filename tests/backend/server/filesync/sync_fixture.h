#pragma once
// Receiving packs in tests: a private game root, the maker's API as a
// loopback fake selected as the endpoint, the user signed in, a download
// manager of the test's own, and archives written by python3's zipfile.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "backend/addons/config/config.h"
#include "backend/addons/downloader/download_fixture.h"
#include "backend/addons/downloader/manager.h"
#include "backend/mine/modload/identity_fixture.h"
#include "backend/mine/modload/pack_fixture.h"
#include "backend/mine/modload/store.h"
#include "backend/server/filesync/log.h"
#include "backend/server/filesync/sync.h"
#include "core/files.h"
#include "support/digest.h"

namespace kx::server::filesync::testing {

using namespace kx::mine::modload::testing;
using kx::testing::Sha256Hex;
using Entries = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::int64_t kMe = 42;

// A zip archive at path written by python3's zipfile, entries in order
// (a name ending in "/" is a folder entry).
inline void PyZip(const std::string& path, const Entries& entries) {
  nlohmann::json j = nlohmann::json::array();
  for (const auto& [n, c] : entries) j.push_back({n, c});
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  RunTool("python3",
          {"-c",
           "import json,sys,zipfile,warnings\n"
           "warnings.simplefilter('ignore')\n"
           "z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n"
           "for n,c in json.load(sys.stdin): z.writestr(n,c.encode('latin-1'))\n"
           "z.close()\n",
           path},
          "", j.dump());
}

inline void WriteText(const std::string& path, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_TRUE(WriteFile(path, data));
}

class SyncFixture : public IdentityFixture {
 protected:
  void SetUp() override {
    IdentityFixture::SetUp();
    root = tmp / "game";
    savedCfg = config::Cfg();
    config::Global().Modify([this](config::Config& c) {
      c.MinecraftDirectory = root;
      c.MinecraftDefaultSettings.Memory = 0;
    });
    SignedInAs(kMe);
    mgr = std::make_unique<downloader::Manager>(
        downloader::ManagerOptions{.threads = 4, .timings = downloader::testing::FastTimings()});
    env.downloads = mgr.get();
    env.wait.poll = std::chrono::milliseconds(10);
    env.wait.pollAll = std::chrono::milliseconds(10);
    Load();
  }
  void TearDown() override {
    mgr.reset();
    config::Global().Modify([this](config::Config& c) { c = savedCfg; });
    IdentityFixture::TearDown();
  }
  void Load() {
    ::testing::internal::CaptureStdout();
    mine::modload::Init(root);
    (void)::testing::internal::GetCapturedStdout();
  }
  std::string Url(const std::string& path) const { return api.url() + path; }
  // Serves body at path of the API fake; answers its SHA-256.
  std::string Serve(const std::string& path, const std::string& body) {
    api.Reply("GET", path, 200, body);
    return Sha256Hex(body);
  }

  std::string root;
  config::Config savedCfg;
  std::unique_ptr<downloader::Manager> mgr;
  SyncEnv env;
};

}  // namespace kx::server::filesync::testing
