#pragma once
// Transfers between a host folder and a receiver's pack in one process:
// the host's files on disk, the pack they go to, and a transfer link whose
// page statuses are recorded, signed in as the fixture's user.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "backend/server/filesync/transfer.h"
#include "sync_fixture.h"

namespace kx::server::filesync::testing {

class TransferFixture : public SyncFixture {
 protected:
  using Content = std::vector<std::pair<std::string, std::string>>;

  explicit TransferFixture(Content c) : content(std::move(c)) {}
  void SetUp() override {
    SyncFixture::SetUp();
    for (const auto& [path, bytes] : content) {
      WriteText(hostDir + "/" + path, bytes);
      files.push_back({path, static_cast<std::int64_t>(bytes.size()), Sha256Hex(bytes)});
    }
    pack.Folder = tmp / "receiver";
    link.emit = [this](std::string_view status, kx::json::Value d) {
      d["status"] = std::string(status);
      std::lock_guard lk(mu);
      events.push_back(nlohmann::json::parse(d.dump()));
    };
    link.launcherToken = [] { return Result<std::string>("T"); };
    link.currentUserID = [] { return Result<std::int64_t>(kMe); };
  }
  void ExpectReceived() {
    for (const auto& [path, bytes] : content) EXPECT_EQ(Slurp(pack.Folder + "/" + path), bytes) << path;
  }

  const Content content;
  std::string hostDir = tmp / "host";
  std::vector<FileDescriptor> files;
  Pack pack;
  TransferLink link;
  std::mutex mu;
  std::vector<nlohmann::json> events;
};

}  // namespace kx::server::filesync::testing
